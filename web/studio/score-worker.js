// Reads scores off the page's thread: {source, closed, epoch} in, {model,
// closed, epoch} or {error, closed, epoch} out. The notation library and
// the score module are loaded with the first score, not when the page
// starts; a library that fails to load is tried again with the next one.
let reading = null;

function reader() {
  reading ??= (async () => {
    try {
      importScripts("/abcjs.js");
    } catch {
      // inspectABC says the notation library is missing.
    }
    return (await import("./score.js")).inspectABC;
  })();
  return reading;
}

onmessage = async (event) => {
  const { source, closed, epoch } = event.data;
  try {
    const inspectABC = await reader();
    if (!self.ABCJS) reading = null;
    postMessage({ model: inspectABC(source, closed), closed, epoch });
  } catch (failure) {
    postMessage({ error: String(failure?.message ?? failure), closed, epoch });
  }
};
