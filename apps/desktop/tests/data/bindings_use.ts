// Uses of the generated command bindings as the interface will make them. Every line
// compiles except the one after each @ts-expect-error, which must be refused.
import { BackgroundSettings, Failure, invokeCommand, Invoke, PingReply } from "./commands";

declare const invoke: Invoke;
declare function keep(...values: unknown[]): void;

export async function uses(): Promise<void> {
  const reply: PingReply = await invokeCommand(invoke, "ping", { message: "hi" });
  const version: string = reply.coreVersion;
  const pending: string | null = await invokeCommand(invoke, "update_pending", {});
  const supported: boolean = await invokeCommand(invoke, "web_view_supported", {});
  const recorded: null = await invokeCommand(invoke, "troubleshoot_record", { area: "app", message: "m", fix: false });
  await invokeCommand(invoke, "troubleshoot_record", {
    area: "ai",
    message: "m",
    detail: null,
    provider: "openai",
    fix: true,
  });
  const failure: Failure | null = await invokeCommand(invoke, "troubleshoot_take_pending", {});
  const detail: string | null = failure ? failure.detail : null;
  keep(version, pending, supported, recorded, detail);
  const background: BackgroundSettings = await invokeCommand(invoke, "background_settings", {});
  const route: string | null = await invokeCommand(invoke, "take_pending_route", {});
  await invokeCommand(invoke, "web_view_show", { url: "https://example.org", x: 0, y: 0, width: 10, height: 10 });
  await invokeCommand(invoke, "web_view_set_bounds", { x: 0, y: 0, width: 10, height: 10, dpr: null });
  const exported: string | null = await invokeCommand(invoke, "export_references", { ids: ["a"], format: "ris" });
  const attached: string | null = await invokeCommand(invoke, "reference_add_file", { id: "a" });
  const language: null = await invokeCommand(invoke, "app_set_language", { code: "fr" });
  keep(background.keep_running, background.open_at_login, route, exported, attached, language);

  // @ts-expect-error: `message` is required
  await invokeCommand(invoke, "ping", {});
  // @ts-expect-error: `message` is text
  await invokeCommand(invoke, "ping", { message: 5 });
  // @ts-expect-error: the reply has no member `version`
  keep(reply.version);
  // @ts-expect-error: `fix` is required
  await invokeCommand(invoke, "troubleshoot_record", { area: "app", message: "m" });
  // @ts-expect-error: the command takes no arguments
  await invokeCommand(invoke, "update_pending", { slot: 1 });
  // @ts-expect-error: the answer may be null
  const always: string = await invokeCommand(invoke, "update_pending", {});
  // @ts-expect-error: a name of the index that this build does not serve
  await invokeCommand(invoke, "chat_send", {});
  // @ts-expect-error: no command has this name
  await invokeCommand(invoke, "Ping", { message: "hi" });
  // @ts-expect-error: the rectangle is required
  await invokeCommand(invoke, "web_view_show", { url: "https://example.org" });
  // @ts-expect-error: the ids are a list
  await invokeCommand(invoke, "export_references", { ids: "a", format: "ris" });
  // @ts-expect-error: `on` is a boolean
  await invokeCommand(invoke, "set_keep_running", { on: "yes" });
  keep(always);
}
