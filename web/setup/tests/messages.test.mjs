// The label tables and the desktop's messages: every language has every
// label with the same parts, the messages turn into labels as the desktop
// words them, and every message the desktop can show the page has its
// entry, word for word.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { pageScripts } from "./page-scripts.mjs";

const ROOT = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
const scripts = await pageScripts();
const parts = (text) => [...String(text).matchAll(/\{([A-Za-z_][A-Za-z0-9_]*)\}/g)].map((m) => m[1]).sort();

test("every language has every English label, with the same parts", () => {
  const english = Object.keys(scripts.tables.en);
  assert.deepEqual(Object.keys(scripts.tables).sort(), Object.keys(scripts.languageNames).sort());
  for (const [language, table] of Object.entries(scripts.tables)) {
    assert.deepEqual(Object.keys(table).sort(), [...english].sort(), language);
    for (const key of english) {
      assert.deepEqual(parts(table[key]), parts(scripts.tables.en[key]), `${language} ${key}`);
      assert.ok(table[key].trim() || key === "mark.missing", `${language} ${key} is empty`);
    }
  }
});

test("every native message has a label with the message's parts", () => {
  const keys = new Set();
  for (const [message, key] of scripts.messages) {
    assert.ok(key in scripts.tables.en, key);
    assert.ok(!keys.has(key), `${key} twice`);
    keys.add(key);
    assert.deepEqual(parts(scripts.tables.en[key]), [...new Set(parts(message))].sort(), key);
  }
});

const NATIVE_CASES = [
  { name: "uv path in Chinese", message: "Using uv: /opt/uv/bin/uv", language: "zh", shown: "使用 uv：/opt/uv/bin/uv" },
  { name: "known head, system cause", message: "Could not start the requested program: No such file or directory (os error 2)",
    language: "zh", shown: "无法启动所需的程序：No such file or directory (os error 2)" },
  { name: "known head, known cause", message: "Could not check the local music service: Service is not ready",
    language: "fr", shown: "Impossible de vérifier le service musical local : Le service n’est pas prêt." },
  { name: "exit status in the parenthesis", message: "Command failed (exit status: 1). See the output above; retry after fixing the reported error.",
    language: "en", shown: "A command failed (exit status: 1). Its output is in the log; retry after fixing the error it reports." },
  { name: "part must not be empty", message: "No folder at ", language: "zh", shown: "No folder at " },
  { name: "final full stop counts", message: "Service is not ready.", language: "zh", shown: "Service is not ready." },
  { name: "path with pattern characters", message: "No folder at /tmp/a.b(c)[d]$e^f|g+h*i?", language: "ja",
    shown: "/tmp/a.b(c)[d]$e^f|g+h*i? にフォルダーがありません。" },
  { name: "part spans lines", message: "No folder at /a\n/b", language: "en", shown: "There is no folder at /a\n/b." },
  { name: "a head with a part is no head", message: "No folder at {path}: gone", language: "en", shown: "There is no folder at {path}: gone." },
  { name: "part translated itself", message: "Python environment verification failed: Service is not ready", language: "es",
    shown: "Falló la comprobación del entorno de Python: El servicio no está listo." },
  { name: "unknown message", message: "Something else happened", language: "zh", shown: "Something else happened" },
  { name: "colon at the very start", message: ": Service is not ready", language: "zh", shown: ": Service is not ready" },
];
for (const c of NATIVE_CASES) {
  test(`native message: ${c.name}`, () => {
    assert.equal(scripts.nativeText(c.message, c.language), c.shown);
  });
}

// The desktop's sources whose texts reach the setup page: the launcher's log
// lines and start errors, the commands' refusals and the setup choices' own;
// the environment setup that `tunewick service start` relays into the log
// (or that add-on downloads report); and the progress notes of `tunewick
// service start`, the log's usual last line. `calls` narrows a file to the
// call forms that reach the page.
const SOURCES = [
  { file: "tunewick-desktop/launch.cpp" },
  { file: "tunewick-desktop/commands.cpp" },
  { file: "tunewick-desktop/onboarding.cpp" },
  { file: "shared/runtime/uv.cpp" },
  { file: "shared/runtime/prepare.cpp" },
  { file: "shared/runtime/environment.cpp" },
  { file: "shared/command.cpp" },
  { file: "tunewick/service/service_start.cpp", calls: ["note"] },
];

// Texts of those sources that never reach the page, and why.
const NEVER_SHOWN = new Map([
  ["The desktop client requires a local HTTP service address, for example http://127.0.0.1:23765", "ends start-up before any window"],
  ["Missing executable directory", "ends start-up before any window"],
  ["Unknown language {}", "the page sends only its own codes and ignores set_language's errors"],
  ["The window shows no page", "a window without a page has no caller"],
  ["HTTP status {}", "a status code as cause, shown as it comes"],
  ["Missing setup stdout", "the streams are always asked for as pipes"],
  ["Missing setup stderr", "the streams are always asked for as pipes"],
  ["Using the running service for the benchmark.", "only a benchmark's start"],
  ["Waiting for the benchmark service… {} s", "only a benchmark's start"],
  ["tunewick service stop", "a command's own name, the same in every language"],
]);

// Entries for messages that only the desktop's builds for other systems
// produce.
const OTHER_SYSTEMS = ["nvidia-smi did not answer and no AMD adapter is among the display adapters"];

// C++ string literals, adjacent ones joined, with what precedes each.
function literals(source) {
  const found = [];
  const pattern = /"((?:[^"\\\n]|\\.)*)"/g;
  let last = null;
  for (let match; (match = pattern.exec(source));) {
    const text = match[1].replace(/\\(.)/g, (_, c) => ({ n: "\n", t: "\t" })[c] ?? c);
    if (last && /^\s*$/.test(source.slice(last.end, match.index))) {
      last.text += text;
      last.end = pattern.lastIndex;
      continue;
    }
    last = { text, before: source.slice(Math.max(0, match.index - 80), match.index), end: pattern.lastIndex };
    found.push(last);
  }
  return found;
}

const CALL_FORMS = {
  fail: /\bfail\(\s*(?:Error\(\s*)?(?:fmt::format\(\s*)?$/,
  error: /\bError\(\s*(?:fmt::format\(\s*)?$/,
  refuse: /\brefuse\(\s*(?:fmt::format\(\s*)?$/,
  line: /\bline\(\s*(?:fmt::format\(\s*)?$/,
  note: /\bnot(?:e|ice)\([^,()]*,\s*(?:fmt::format\(\s*)?$/,
  context: /\.context\(\s*(?:fmt::format\(\s*)?$/,
  constant: /\b(?:std::string_view|const char\*)\s+k?\w+\s*=\s*$/,
};

// The messages in a call that reaches the page, and every whole literal of
// the sources (a message may also be a part that fills another).
async function desktopMessages() {
  const out = new Map();
  const all = new Set();
  for (const { file, calls } of SOURCES) {
    const source = await readFile(path.join(ROOT, file), "utf8");
    const forms = calls ?? Object.keys(CALL_FORMS);
    for (const { text, before } of literals(source)) {
      all.add(text);
      if (!forms.some((form) => CALL_FORMS[form].test(before))) continue;
      if (text.trim().split(/\s+/).length < 2) continue;
      out.set(text, file);
    }
  }
  return { produced: out, all };
}

const { produced, all } = await desktopMessages();

test("every message of the desktop that reaches the page has its entry", () => {
  const missing = [];
  for (const [message, file] of produced) {
    if (NEVER_SHOWN.has(message)) continue;
    let n = 0;
    const sample = message.replace(/\{\}/g, () => `<part ${++n}>`);
    if (scripts.nativeText(sample, "zh") === sample) missing.push(`${file}: ${message}`);
  }
  assert.deepEqual(missing, []);
});

test("every entry is worded as the desktop words it", () => {
  const stale = [];
  for (const [message] of scripts.messages) {
    const written = message.replace(/\{[A-Za-z_][A-Za-z0-9_]*\}/g, "{}");
    if (!all.has(written) && !OTHER_SYSTEMS.includes(message)) stale.push(message);
  }
  assert.deepEqual(stale, []);
  for (const message of NEVER_SHOWN.keys()) assert.ok(produced.has(message), `no longer produced: ${message}`);
});
