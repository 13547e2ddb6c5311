// The song's musical score. For now it shows the ABC text as the language
// model writes it and has the score worker check it; the piano roll, sheet
// view and score playback build on this object.

// The notation library is the page's largest file and the Create view does
// not need it: it is loaded once, when the first score is shown.
let notation = null;
export function loadNotation() {
  notation ??= new Promise((resolve, reject) => {
    if (globalThis.ABCJS) return resolve(globalThis.ABCJS);
    const script = document.createElement("script");
    script.src = "/abcjs.js";
    script.onload = () => resolve(globalThis.ABCJS);
    script.onerror = () => {
      notation = null;
      script.remove();
      reject(new Error("The staff notation component is not installed"));
    };
    document.head.append(script);
  });
  return notation;
}

export class Score {
  constructor(roll, source, worker) {
    this.roll = roll;
    this.source = source;
    this.worker = worker;
    this.text = "";
    this.growing = false;
    this.request = 0;
    if (worker) worker.onmessage = (event) => this.checked(event.data);
  }

  // `growing` is true while the language model is still writing the score.
  update(text, growing) {
    this.text = String(text ?? "");
    this.growing = Boolean(growing);
    if (this.source.textContent !== this.text) this.source.textContent = this.text;
    if (this.text) loadNotation().catch(() => {});
    if (this.worker && !this.growing && this.text) this.worker.postMessage({ id: ++this.request, text: this.text });
  }

  checked(reply) {
    if (reply.id !== this.request) return;
    this.roll.dataset.tunes = String(reply.tunes ?? 0);
  }

  clear() {
    this.text = "";
    this.growing = false;
    this.request += 1;
    this.source.textContent = "";
    delete this.roll.dataset.tunes;
  }
}
