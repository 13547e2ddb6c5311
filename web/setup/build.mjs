// Build step of the setup page: writes its files, one per row of
// files.json, into a folder that the desktop's build compresses into the
// program (tunewick_embed assets).
//
//   node web/setup/build.mjs --out DIR
//
// Every row's `from` is copied byte for byte, except launcher.js, which
// esbuild joins from the controller's modules in app/ into one plain script
// (the page's scripts share their top-level names, and its policy admits
// only its own files). The files that the studio page has too (language
// names, licence links, the model tiles' style and images) are its very
// files.
import { mkdir, readFile, rename, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { checkImports } from "../import-graph.mjs";

const SETUP = path.dirname(fileURLToPath(import.meta.url));

export async function pageRows(setup = SETUP) {
  return JSON.parse(await readFile(path.join(setup, "files.json"), "utf8"));
}

async function bundle(setup, row) {
  const esbuild = await import("esbuild");
  const result = await esbuild.build({
    entryPoints: [path.join(setup, row.from)],
    bundle: true,
    format: "iife",
    target: "es2022",
    write: false,
    charset: "utf8",
    legalComments: "none",
    logLevel: "error",
  });
  return Buffer.from(result.outputFiles[0].contents);
}

// The bytes of every page file, in table order.
export async function buildPage(setup = SETUP) {
  const rows = await pageRows(setup);
  await checkImports(setup, rows.filter((row) => row.bundle).map((row) => row.from));
  const files = [];
  for (const row of rows) {
    const body = row.bundle ? await bundle(setup, row) : await readFile(path.join(setup, row.from));
    files.push({ ...row, body });
  }
  return files;
}

// Written whole and renamed into place, every run: the build compares the
// files' times, so a file left as it was would count as stale forever.
async function write(file, bytes) {
  await writeFile(`${file}.tmp`, bytes);
  await rename(`${file}.tmp`, file);
}

async function main(argv) {
  const at = argv.indexOf("--out");
  const out = at >= 0 ? argv[at + 1] : undefined;
  if (!out) throw new Error("usage: build.mjs --out DIR");
  const files = await buildPage();
  await mkdir(out, { recursive: true });
  for (const file of files) await write(path.join(out, file.path.slice(1)), file.body);
  console.log(`setup page: ${files.length} files in ${out}`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2)).catch((failure) => {
    console.error(`build.mjs: ${failure.message}`);
    process.exit(1);
  });
}
