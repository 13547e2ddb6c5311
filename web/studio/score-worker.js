// Parses scores off the page's thread with the notation library, which is
// loaded with the first score rather than when the page starts.
let loaded = false;
onmessage = (event) => {
  const { id, text } = event.data;
  try {
    if (!loaded) {
      importScripts("/abcjs.js");
      loaded = true;
    }
    const tunes = self.ABCJS.parseOnly(text);
    postMessage({ id, tunes: tunes.length, warnings: tunes.flatMap((tune) => tune.warnings || []).map(String) });
  } catch (failure) {
    postMessage({ id, tunes: 0, error: String(failure && failure.message) });
  }
};
