export function connected() { return true; }
