// The streaming audio player: keeps a song's PCM in memory as chunks, feeds
// it to the audio worklet (or, where the browser withholds worklets, to
// scheduled Web Audio buffers), draws the compact waveform and reports the
// playhead to the play bar.
//
// PCM is 48 kHz stereo, 32-bit floats interleaved left and right; positions
// are absolute frame numbers from the song's first frame.
export const RATE = 48000;
// Frames per PCM read: playback can start and go on while a long stretch of
// audio is still being fetched.
export const PIECE_FRAMES = 480000;
// One waveform peak per 10 ms of audio.
const PEAK_FRAMES = 480;
const GAP = "The audio samples are not continuous";

// "mm:ss" of whole seconds (rounded down, never below zero).
export function clock(seconds) {
  const whole = Math.max(0, Math.floor(Number(seconds) || 0));
  const pad = (n) => String(n).padStart(2, "0");
  return `${pad(Math.floor(whole / 60))}:${pad(whole % 60)}`;
}

// Whether a song that should play by itself starts after one stretch of an
// audio event was appended. The product model sends its first window as a
// short packet and then the rest once the decoder has finished it: starting
// with the whole first window gives the second one that much more time.
export function startsPlayback(event, windowDecoded, last, model) {
  if (event && event.retained) return true;
  return Boolean(last) && (Boolean(windowDecoded) || model === "orvane-1.5");
}

// The reads an audio event needs: from the larger of its start and the frames
// already held, in pieces of at most PIECE_FRAMES, up to its end.
export function pcmPieces(start, end, held) {
  const pieces = [];
  for (let from = Math.max(start, held); from < end; from += PIECE_FRAMES) {
    pieces.push([from, Math.min(end, from + PIECE_FRAMES)]);
  }
  return pieces;
}

// The reads of every audio event of one reply of the event log, in the order
// they are consumed: each event starts from what the ones before it leave
// held, as reading them one after another would.
export function plannedPieces(events, held) {
  const pieces = [];
  for (const event of events) {
    if (event.event !== "audio") continue;
    pieces.push(...pcmPieces(event.start, event.end, held));
    held = Math.max(held, event.end);
  }
  return pieces;
}

// The output protocol on scheduled audio buffers, for browsers without an
// audio worklet. Each chunk becomes one two-channel buffer once, so seeking
// never copies the rest of the song.
export class BufferedOutput {
  constructor(context) {
    this.context = context;
    this.out = context.createGain();
    this.chunks = [];
    this.position = 0; // frames, while not running
    this.playing = false;
    this.finished = false;
    this.running = false;
    this.sources = [];
    this.base = 0; // audio-clock time at which frame `from` sounds
    this.from = 0;
    this.timer = null;
    this.port = { postMessage: (message) => this.receive(message), onmessage: null };
  }

  connect(node) {
    this.out.connect(node);
  }

  end() {
    return this.chunks.length ? this.chunks[this.chunks.length - 1].end : 0;
  }

  current() {
    if (!this.running) return this.position;
    return Math.min(this.end(), this.from + (this.context.currentTime - this.base) * RATE);
  }

  report(state) {
    this.port.onmessage?.({ data: { state, position: this.current() } });
  }

  receive(message) {
    switch (message.kind) {
      case "chunk": {
        const frames = message.end - message.start;
        const buffer = this.context.createBuffer(2, Math.max(1, frames), RATE);
        const left = buffer.getChannelData(0);
        const right = buffer.getChannelData(1);
        for (let i = 0; i < frames; i++) {
          left[i] = message.samples[2 * i];
          right[i] = message.samples[2 * i + 1];
        }
        const chunk = { start: message.start, end: message.end, buffer };
        this.chunks.push(chunk);
        if (this.running) this.schedule(chunk);
        else if (this.playing) this.start();
        break;
      }
      case "play":
        if (message.value) {
          this.playing = true;
          this.start();
        } else {
          this.position = this.current();
          this.stopAll();
          this.playing = false;
          this.report("paused");
        }
        break;
      case "seek":
        this.stopAll();
        this.position = Math.max(0, message.position);
        if (this.playing) this.start();
        else this.report("paused");
        break;
      case "end":
        this.finished = true;
        if (this.playing && !this.running) this.start();
        break;
      case "reset":
        this.stopAll();
        this.chunks = [];
        this.position = 0;
        this.playing = false;
        this.finished = false;
        this.report("paused");
        break;
    }
  }

  start() {
    this.stopAll();
    if (this.position >= this.end()) {
      if (this.finished) {
        this.playing = false;
        this.report("ended");
      } else {
        this.report("buffering");
      }
      return;
    }
    this.base = this.context.currentTime;
    this.from = this.position;
    this.running = true;
    for (const chunk of this.chunks) if (chunk.end > this.position) this.schedule(chunk);
    this.report("playing");
    this.timer = setInterval(() => this.report("playing"), 250);
  }

  schedule(chunk) {
    const source = this.context.createBufferSource();
    source.buffer = chunk.buffer;
    source.connect(this.out);
    if (chunk.start < this.from) {
      source.start(this.base, (this.from - chunk.start) / RATE);
    } else {
      let when = this.base + (chunk.start - this.from) / RATE;
      const now = this.context.currentTime;
      if (when < now) {
        // Late: play it now and move the time base so the clock stays true.
        this.base += now - when;
        when = now;
      }
      source.start(when);
    }
    source.onended = () => {
      this.sources = this.sources.filter((s) => s !== source);
      if (this.sources.length === 0 && this.running) {
        this.position = this.end();
        this.running = false;
        clearInterval(this.timer);
        this.start();
      }
    };
    this.sources.push(source);
  }

  stopAll() {
    if (this.running) this.position = this.current();
    this.running = false;
    clearInterval(this.timer);
    for (const source of this.sources) {
      source.onended = null;
      try {
        source.stop();
      } catch {
        // A source that never started has nothing to stop.
      }
    }
    this.sources = [];
  }
}

export class AudioPlayer {
  constructor(canvas, onPosition) {
    this.canvas = canvas;
    this.onPosition = onPosition || (() => {});
    this.onLog = () => {};
    this.beforePlay = null;
    this.volume = 1;
    this.playbackGain = 1;
    this.context = null;
    this.output = null;
    this.node = null;
    this.built = null;
    this.drawn = "";
    this.frame = 0;
    this.clear();
    if (canvas && typeof ResizeObserver === "function") new ResizeObserver(() => this.paint()).observe(canvas);
  }

  clear() {
    this.position = 0;
    this.frontier = 0;
    this.cut = 0;
    this.state = "paused";
    this.requested = false;
    this.finished = false;
    this.peaks = [];
    this.data = [];
    this.pending = null;
  }

  notify() {
    this.onPosition(this.state, this.position, this.frontier);
  }

  post(message, transfer = []) {
    if (this.node) this.node.port.postMessage(message, transfer);
  }

  // Builds the output on first use; always called first inside a click,
  // since browsers start audio only from a gesture.
  initialize() {
    if (!this.built) this.built = this.build();
    const resumed = this.context ? this.context.resume().catch(() => {}) : Promise.resolve();
    return Promise.all([this.built, resumed]);
  }

  // Whether a request can take effect at once: the output exists and the
  // browser lets the context run.
  running() {
    return Boolean(this.node) && this.context?.state === "running";
  }

  async build() {
    let context;
    try {
      context = new AudioContext({ sampleRate: RATE, latencyHint: "interactive" });
    } catch {
      // The device refuses 48 kHz: its own rate, and both outputs resample.
      context = new AudioContext({ latencyHint: "interactive" });
    }
    this.context = context;
    const resumed = context.resume().catch(() => {});
    this.output = context.createGain();
    let node = null;
    if (context.audioWorklet) {
      try {
        await context.audioWorklet.addModule("/worklet.js");
        node = new AudioWorkletNode(context, "tunewick-stream-player", {
          numberOfInputs: 0,
          numberOfOutputs: 1,
          outputChannelCount: [2],
        });
      } catch {
        node = null;
      }
    }
    if (!node) {
      this.onLog("Could not start AudioWorklet, using buffered playback");
      node = new BufferedOutput(context);
    }
    this.output.gain.value = this.volume * this.playbackGain;
    node.connect(this.output);
    this.output.connect(context.destination);
    node.port.onmessage = (event) => this.receive(event.data);
    this.node = node;
    for (const chunk of this.data) this.post(chunk, [chunk.samples.buffer]);
    this.data = [];
    if (this.finished) this.post({ kind: "end" });
    if (this.position > 0) this.post({ kind: "seek", position: Math.round(this.position * RATE) });
    await resumed;
  }

  receive(report) {
    this.state = report.state;
    this.position = Math.min(report.position / RATE, this.frontier);
    if (report.state === "ended") this.requested = false;
    this.notify();
    this.draw();
  }

  // Whether playing is asked for, counting a request still in progress.
  get wanted() {
    return this.pending ? this.pending.play : this.requested;
  }

  // Each call is the latest request; one overtaken by a later click or a
  // song switch does nothing once the output is ready.
  async setPlaying(play, restart = false) {
    const request = { play };
    this.pending = request;
    // Waiting on a context that already runs would only hold back the sound.
    if (!this.running()) await this.initialize();
    if (this.pending !== request) return;
    if (play && this.beforePlay) await this.beforePlay();
    if (this.pending !== request) return;
    this.pending = null;
    this.requested = play;
    if (play && (restart || (this.finished && this.position >= this.frontier))) this.seek(0);
    this.post({ kind: "play", value: play });
    this.notify();
  }

  toggle() {
    return this.setPlaying(!this.requested);
  }

  replay() {
    return this.setPlaying(true, true);
  }

  // At once, even while the browser still holds the context's resume.
  pause() {
    this.pending = null;
    this.requested = false;
    this.post({ kind: "play", value: false });
    this.state = "paused";
    this.notify();
  }

  seek(seconds) {
    this.position = Math.min(Math.max(0, Number(seconds) || 0), this.frontier);
    this.post({ kind: "seek", position: Math.round(this.position * RATE) });
    this.notify();
    this.draw();
  }

  reset() {
    this.clear();
    this.post({ kind: "reset" });
    this.notify();
    this.draw();
  }

  append(start, end, samples) {
    if (start !== Math.round(this.frontier * RATE) || samples.length !== (end - start) * 2) throw new Error(GAP);
    const peaks = this.peaks;
    for (let frame = start; frame < end; ) {
      const at = Math.floor(frame / PEAK_FRAMES);
      const stop = Math.min(end, (at + 1) * PEAK_FRAMES);
      while (peaks.length <= at) peaks.push(0);
      let peak = peaks[at];
      for (let i = (frame - start) * 2, last = (stop - start) * 2; i < last; i++) {
        const level = Math.abs(samples[i]);
        if (level > peak) peak = level;
      }
      peaks[at] = peak;
      frame = stop;
    }
    const chunk = { kind: "chunk", start, end, samples };
    if (this.node) this.post(chunk, [samples.buffer]);
    else this.data.push(chunk);
    this.frontier = end / RATE;
    this.notify();
    this.draw();
  }

  finish() {
    this.finished = true;
    this.post({ kind: "end" });
    this.notify();
    this.draw();
  }

  setVolume(volume, playbackGain = this.playbackGain) {
    this.volume = volume;
    this.playbackGain = playbackGain;
    if (this.output) this.output.gain.setTargetAtTime(volume * playbackGain, this.context.currentTime, 0.01);
  }

  // Asks for the waveform to be drawn with the next frame: the changes of one
  // frame draw once, and the canvas size is read when the page is laid out
  // anyway, so that appending audio never waits on a layout of its own.
  draw() {
    if (typeof requestAnimationFrame !== "function") {
      this.paint();
      return;
    }
    this.frame ||= requestAnimationFrame(() => {
      this.frame = 0;
      this.paint();
    });
  }

  // The waveform: one bar per three CSS pixels, light up to the playhead,
  // and the retake cut as a blue line. Redrawn only when a visible value moves.
  paint() {
    const canvas = this.canvas;
    if (!canvas || !canvas.getContext) return;
    const ratio = globalThis.devicePixelRatio || 1;
    const width = Math.round(canvas.clientWidth * ratio);
    const height = Math.round(canvas.clientHeight * ratio);
    if (!width || !height) return;
    const bars = Math.max(1, Math.floor(width / (3 * ratio)));
    const scale = Math.max(this.frontier, this.finished ? 1 : 10);
    const played = Math.floor((this.position / scale) * bars);
    const key = [width, height, ratio, bars, scale, played, this.peaks.length, this.cut].join();
    if (key === this.drawn && canvas.width === width && canvas.height === height) return;
    this.drawn = key;
    canvas.width = width;
    canvas.height = height;
    const g = canvas.getContext("2d");
    g.clearRect(0, 0, width, height);
    const barWidth = Math.max(1, ratio);
    for (let i = 0; i < bars; i++) {
      const from = Math.floor((i * scale * 100) / bars);
      const to = Math.max(from + 1, Math.floor(((i + 1) * scale * 100) / bars));
      let peak = 0;
      for (let p = from; p < to && p < this.peaks.length; p++) if (this.peaks[p] > peak) peak = this.peaks[p];
      const h = Math.min(height, Math.max(2, peak * height * 1.3));
      g.fillStyle = i < played ? "#f6f6f6" : "#3d3d3d";
      g.fillRect(Math.floor((i * width) / bars), (height - h) / 2, barWidth, h);
    }
    if (this.cut > 0 && this.cut <= this.frontier) {
      g.fillStyle = "#2f5bff";
      g.fillRect(Math.min(width - 1, Math.floor((this.cut / scale) * width)), 0, barWidth, height);
    }
  }
}
