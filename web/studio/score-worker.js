// Parses scores off the page's thread with the notation library.
importScripts("/abcjs.js");
onmessage = (event) => {
  const { id, text } = event.data;
  try {
    const tunes = self.ABCJS.parseOnly(text);
    postMessage({ id, tunes: tunes.length, warnings: tunes.flatMap((tune) => tune.warnings || []).map(String) });
  } catch (failure) {
    postMessage({ id, tunes: 0, error: String(failure && failure.message) });
  }
};
