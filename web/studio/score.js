// The song's musical score. For now it shows the ABC text as the language
// model writes it and has the score worker check it; the piano roll, sheet
// view and score playback build on this object.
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
