// Build step of the studio page: writes the page files exactly as the
// service serves them, one per row of files.json, and optionally the C++
// source that compiles them into the program.
//
//   node web/studio/build.mjs --out DIR [--source FILE.cpp]
//
// Every row's `from` is copied byte for byte, except app.js, which esbuild
// joins from the controller's modules in app/; the page's other modules stay
// separate files that app.js imports. A page whose modules import each other
// in a circle is refused.
import { createHash } from "node:crypto";
import { mkdir, readFile, rename, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const STUDIO = path.dirname(fileURLToPath(import.meta.url));
const ABCJS_VERSION = "6.5.2";

export async function pageRows(studio = STUDIO) {
  return JSON.parse(await readFile(path.join(studio, "files.json"), "utf8"));
}

// The built file of a row: its path without the slash; "/" is index.html.
export const builtName = (row) => (row.path === "/" ? "index.html" : row.path.slice(1));

const scripts = (rows) => rows.filter((row) => row.path.endsWith(".js"));

async function bundle(studio, row, rows) {
  const esbuild = await import("esbuild");
  const separate = new Map(scripts(rows).filter((other) => !other.bundle).map((other) => [path.resolve(studio, other.from), other.path]));
  const result = await esbuild.build({
    entryPoints: [path.join(studio, row.from)],
    bundle: true,
    format: "esm",
    target: "es2022",
    write: false,
    charset: "utf8",
    legalComments: "none",
    logLevel: "error",
    plugins: [
      {
        name: "page-modules",
        setup(build) {
          build.onResolve({ filter: /\.js$/ }, (args) => {
            const served = separate.get(path.resolve(args.resolveDir, args.path));
            return served ? { path: `.${served}`, external: true } : undefined;
          });
        },
      },
    ],
  });
  return Buffer.from(result.outputFiles[0].contents);
}

async function checkAbcjs() {
  const manifest = JSON.parse(await readFile(path.join(STUDIO, "..", "node_modules", "abcjs", "package.json"), "utf8"));
  if (manifest.version !== ABCJS_VERSION) throw new Error(`abcjs ${manifest.version} is installed; the page needs ${ABCJS_VERSION} (run npm ci in web/)`);
}

// The first circle in an import graph, as the modules along it with the first
// one again at the end; null when the graph runs one way. `imports` maps each
// module to the modules it imports.
function findCycle(imports) {
  const done = new Set();
  const trail = [];
  const visit = (module) => {
    const at = trail.indexOf(module);
    if (at >= 0) return [...trail.slice(at), module];
    if (done.has(module)) return null;
    trail.push(module);
    for (const next of imports.get(module) ?? []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    trail.pop();
    done.add(module);
    return null;
  };
  for (const module of imports.keys()) {
    const cycle = visit(module);
    if (cycle) return cycle;
  }
  return null;
}

// Modules in a circle cannot be read or changed one at a time, and the one
// evaluated first sees the others' bindings before they are set, which one
// depending on where loading starts. The graph, dynamic imports included,
// comes from esbuild's metafile of every script the page serves, the bundled
// controller and the separate modules alike, named from the page's folder.
async function checkImports(studio, rows) {
  const esbuild = await import("esbuild");
  const result = await esbuild.build({
    absWorkingDir: studio,
    entryPoints: scripts(rows).map((row) => row.from),
    bundle: true,
    format: "esm",
    target: "es2022",
    write: false,
    outdir: "graph",
    metafile: true,
    logLevel: "silent",
  });
  const inputs = result.metafile.inputs;
  const imports = new Map(
    Object.entries(inputs).map(([module, input]) => [module, input.imports.filter((edge) => !edge.external && edge.path in inputs).map((edge) => edge.path)]),
  );
  const cycle = findCycle(imports);
  if (cycle) throw new Error(`the page's modules import each other in a circle: ${cycle.join(" → ")}`);
}

// The bytes of every page file, in table order. `studio` is the folder of
// files.json and the rows' sources.
export async function buildPage(studio = STUDIO) {
  await checkAbcjs();
  const rows = await pageRows(studio);
  await checkImports(studio, rows);
  const files = [];
  for (const row of rows) {
    const body = row.bundle ? await bundle(studio, row, rows) : await readFile(path.join(studio, row.from));
    files.push({ ...row, body });
  }
  return files;
}

// SHA-256 over each row's path, its body length (unsigned 64-bit little
// endian) and its body; the first eight digest bytes in hexadecimal.
export function pageVersion(files) {
  const hash = createHash("sha256");
  for (const file of files) {
    const length = Buffer.alloc(8);
    length.writeBigUInt64LE(BigInt(file.body.length));
    hash.update(file.path, "utf8").update(length).update(file.body);
  }
  return hash.digest("hex").slice(0, 16);
}

function cppString(text) {
  return `"${text.replace(/[\\"]/g, "\\$&")}"`;
}

function cppSource(files) {
  let text = "// Generated by web/studio/build.mjs from the studio page's files; do not edit.\n";
  text += '#include "tunewick/daemon/web_files.hpp"\n\nnamespace tunewick::daemon::web_files {\nnamespace {\n';
  files.forEach((file, index) => {
    const bytes = [];
    for (const byte of file.body) bytes.push(byte > 127 ? byte - 256 : byte);
    if (bytes.length === 0) bytes.push(0);
    text += `constexpr char kFile${index}[] = {`;
    for (let i = 0; i < bytes.length; i += 24) text += `\n  ${bytes.slice(i, i + 24).join(",")},`;
    text += "\n};\n";
  });
  text += "constexpr Row kRows[] = {\n";
  files.forEach((file, index) => {
    text += `  {${cppString(file.path)}, {${cppString(file.type)}, std::string_view(kFile${index}, ${file.body.length})}},\n`;
  });
  text += "};\n}  // namespace\n\nstd::span<const Row> table() { return kRows; }\n\n}  // namespace tunewick::daemon::web_files\n";
  return text;
}

async function writeIfChanged(file, bytes) {
  try {
    if (Buffer.compare(await readFile(file), Buffer.from(bytes)) === 0) return;
  } catch {
    // Not there yet.
  }
  await writeFile(`${file}.tmp`, bytes);
  await rename(`${file}.tmp`, file);
}

async function main(argv) {
  const flag = (name) => {
    const at = argv.indexOf(name);
    return at >= 0 ? argv[at + 1] : undefined;
  };
  const out = flag("--out");
  const source = flag("--source");
  if (!out) throw new Error("usage: build.mjs --out DIR [--source FILE.cpp]");
  const files = await buildPage();
  await mkdir(out, { recursive: true });
  for (const file of files) await writeIfChanged(path.join(out, builtName(file)), file.body);
  if (source) await writeIfChanged(source, cppSource(files));
  console.log(`studio page ${pageVersion(files)}: ${files.length} files in ${out}`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2)).catch((failure) => {
    console.error(`build.mjs: ${failure.message}`);
    process.exit(1);
  });
}
