// Answers URL questions with the URL Standard's reference implementation, for the
// differential tests. Usage: node url_reference.js MODULES_DIR REQUESTS.json ANSWERS.json
// Each request is {"kind": "url", "input": text, "base": text or null} or
// {"kind": "form", "input": text}; the answers come back in the same order.
"use strict";
const fs = require("fs");
const path = require("path");

const [modules, requestsPath, answersPath] = process.argv.slice(2);
let reference;
try {
  reference = require(path.join(modules, "whatwg-url"));
} catch (e) {
  process.stderr.write(`whatwg-url is not installed in ${modules} (run ./dev setup): ${e.message}\n`);
  process.exit(3);
}

function urlAnswer(input, base) {
  let url;
  try {
    url = base === null ? new reference.URL(input) : new reference.URL(input, base);
  } catch (e) {
    return null;
  }
  return {
    href: url.href,
    protocol: url.protocol,
    username: url.username,
    password: url.password,
    host: url.host,
    hostname: url.hostname,
    port: url.port,
    pathname: url.pathname,
    search: url.search,
    hash: url.hash,
    origin: url.origin,
  };
}

function formAnswer(input) {
  const params = new reference.URLSearchParams(input);
  const pairs = [...params];
  params.sort();
  return { pairs, serialized: new reference.URLSearchParams(pairs).toString(), sorted: params.toString() };
}

const requests = JSON.parse(fs.readFileSync(requestsPath, "utf8"));
const answers = requests.map((r) => (r.kind === "form" ? formAnswer(r.input) : urlAnswer(r.input, r.base)));
fs.writeFileSync(answersPath, JSON.stringify(answers));
