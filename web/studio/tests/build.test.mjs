// The build refuses a page whose modules import each other in a circle: small
// pages made for each case, and the real page, which has none.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { buildPage, pageRows } from "../build.mjs";

const JS = "text/javascript; charset=utf-8";

// A page folder whose controller is bundled from app/main.js, with each of
// `separate` served as a file of its own, as the real page serves i18n.js.
async function makePage(sources, separate = []) {
  const dir = await mkdtemp(path.join(os.tmpdir(), "tunewick-build-"));
  const rows = [{ path: "/app.js", type: JS, from: "app/main.js", bundle: true }, ...separate.map((from) => ({ path: `/${from}`, type: JS, from }))];
  await writeFile(path.join(dir, "files.json"), JSON.stringify(rows));
  for (const [name, text] of Object.entries(sources)) {
    await mkdir(path.dirname(path.join(dir, name)), { recursive: true });
    await writeFile(path.join(dir, name), text);
  }
  return dir;
}

// The modules named by a refusal, checked to close their circle.
function circleIn(message) {
  const match = /^the page's modules import each other in a circle: (.+)$/.exec(message);
  assert.ok(match, message);
  const modules = match[1].split(" → ");
  assert.equal(modules.at(-1), modules[0], message);
  return new Set(modules);
}

const CIRCLES = [
  {
    name: "bundled controller modules",
    sources: {
      "app/main.js": 'import { a } from "./a.js";\nconsole.log(a);\n',
      "app/a.js": 'import { b } from "./b.js";\nexport const a = () => b();\n',
      "app/b.js": 'import { a } from "./a.js";\nexport const b = () => a;\n',
    },
    circle: ["app/a.js", "app/b.js"],
  },
  {
    name: "separate page modules",
    separate: ["one.js", "two.js"],
    sources: {
      "app/main.js": 'import { one } from "../one.js";\nconsole.log(one);\n',
      "one.js": 'import { two } from "./two.js";\nexport const one = () => two();\n',
      "two.js": 'import { one } from "./one.js";\nexport const two = () => one;\n',
    },
    circle: ["one.js", "two.js"],
  },
  {
    name: "modules closed by a dynamic import",
    sources: {
      "app/main.js": 'import { a } from "./a.js";\nconsole.log(a);\n',
      "app/a.js": 'import { b } from "./b.js";\nexport const a = () => b();\n',
      "app/b.js": 'export const b = () => import("./main.js");\n',
    },
    circle: ["app/main.js", "app/a.js", "app/b.js"],
  },
];

for (const { name, sources, separate, circle } of CIRCLES) {
  test(`the build refuses a circle of ${name}`, async () => {
    const dir = await makePage(sources, separate);
    try {
      await assert.rejects(buildPage(dir), (failure) => {
        assert.deepEqual(circleIn(failure.message), new Set(circle));
        return true;
      });
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });
}

test("modules that share an import are no circle, and are built", async () => {
  const dir = await makePage({
    "app/main.js": 'import { a } from "./a.js";\nimport { b } from "./b.js";\nconsole.log(a() + b());\n',
    "app/a.js": 'import { c } from "./c.js";\nexport const a = () => c;\n',
    "app/b.js": 'import { c } from "./c.js";\nexport const b = () => c;\n',
    "app/c.js": "export const c = 1;\n",
  });
  try {
    const [app] = await buildPage(dir);
    assert.match(app.body.toString(), /console\.log\(a\(\) \+ b\(\)\)/);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});

test("the studio page's modules import one way", async () => {
  const files = await buildPage();
  assert.equal(files.length, (await pageRows()).length);
});
