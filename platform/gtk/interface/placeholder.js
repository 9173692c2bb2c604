// The interface's stand-in until the real one is built: it asks the backend who it is
// through the invoke bridge and shows the place a deep link opens.
const bridge = window.__QUILO_INTERNALS__;
const version = document.getElementById("version");
const route = document.getElementById("route");

bridge.listen("navigate", (event) => {
  route.hidden = false;
  route.textContent = `Opened: ${event.payload}`;
  document.body.dataset.route = String(event.payload);
});

try {
  const [name, ping] = await Promise.all([bridge.invoke("plugin:app|name"), bridge.invoke("ping", { message: "" })]);
  document.getElementById("name").textContent = name;
  version.textContent = `Version ${ping.coreVersion}`;
  document.body.dataset.ready = "true";
} catch (error) {
  version.textContent = `The backend did not answer: ${error && error.message ? error.message : JSON.stringify(error)}`;
  document.body.dataset.ready = "failed";
}
