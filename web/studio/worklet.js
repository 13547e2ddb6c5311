// The audio-thread side of streaming playback. The page hands it chunks of
// 48 kHz stereo PCM through the message port; it plays only frames it was
// given, waits at the edge of what has arrived and reports its state.
const RATE = 48000;
const REPORT_BLOCKS = 36; // about ten reports a second at 128 frames a block

class StreamPlayer extends AudioWorkletProcessor {
  constructor() {
    super();
    this.chunks = []; // {start, end, samples}, in order and continuous
    this.cursor = 0; // index of the chunk that holds the next frame
    this.position = 0; // frame number of the playhead, may be fractional
    this.step = RATE / sampleRate; // nearest-frame resampling to the device rate
    this.playing = false;
    this.finished = false;
    this.state = null;
    this.blocks = 0;
    this.port.onmessage = (event) => this.receive(event.data);
  }

  receive(message) {
    switch (message.kind) {
      case "chunk":
        this.chunks.push({ start: message.start, end: message.end, samples: message.samples });
        break;
      case "play":
        this.playing = Boolean(message.value);
        break;
      case "seek":
        this.position = Math.max(0, message.position);
        this.cursor = 0;
        this.state = null; // the new position is reported with the next block
        break;
      case "end":
        this.finished = true;
        break;
      case "reset":
        this.chunks = [];
        this.cursor = 0;
        this.position = 0;
        this.playing = false;
        this.finished = false;
        this.state = "paused";
        this.port.postMessage({ state: "paused", position: 0 });
        break;
    }
  }

  process(_inputs, outputs) {
    const channels = outputs[0];
    const frames = channels[0].length;
    const last = this.chunks[this.chunks.length - 1];
    const atEnd = this.finished && this.position >= (last ? last.end : 0);
    let state = this.playing ? "buffering" : atEnd ? "ended" : "paused";
    if (this.playing) {
      for (let i = 0; i < frames; i++) {
        const frame = Math.floor(this.position);
        while (this.cursor < this.chunks.length && this.chunks[this.cursor].end <= frame) this.cursor++;
        const chunk = this.chunks[this.cursor];
        if (!chunk || frame < chunk.start) {
          // The rest of the block stays silent: the output arrays start zeroed.
          if (this.finished) {
            state = "ended";
            this.playing = false;
          } else {
            state = "buffering";
          }
          break;
        }
        const at = (frame - chunk.start) * 2;
        const left = chunk.samples[at];
        const right = chunk.samples[at + 1];
        channels[0][i] = left;
        for (let c = 1; c < channels.length; c++) channels[c][i] = right;
        this.position += this.step;
        state = "playing";
      }
    }
    this.blocks++;
    if (state !== this.state || (state === "playing" && this.blocks % REPORT_BLOCKS === 0)) {
      this.state = state;
      this.port.postMessage({ state, position: this.position });
    }
    return true;
  }
}

registerProcessor("tunewick-stream-player", StreamPlayer);
