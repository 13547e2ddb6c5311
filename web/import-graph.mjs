// The pages' rule for their modules: they import one way. A circle of
// modules cannot be read or changed one at a time, and the one evaluated
// first sees the others' bindings before they are set, which one depending
// on where loading starts.

// The first circle in an import graph, as the modules along it with the first
// one again at the end; null when the graph runs one way. `imports` maps each
// module to the modules it imports.
export function findCycle(imports) {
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

// Refuses scripts whose modules import each other in a circle. The graph,
// dynamic imports included, comes from esbuild's metafile of the given entry
// scripts, named from `root`.
export async function checkImports(root, entryPoints) {
  const esbuild = await import("esbuild");
  const result = await esbuild.build({
    absWorkingDir: root,
    entryPoints,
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
