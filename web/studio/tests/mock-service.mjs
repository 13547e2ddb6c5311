// A small stand-in for the service, for the page tests: it serves the page
// files from the table exactly as the service does and answers the routes
// the page calls from songs the tests script. Real HTTP on a loopback port.
import http from "node:http";
import { pageVersion } from "../build.mjs";

export const RATE = 48000;

export const SAMPLING_DEFAULTS = {
  plan: { temperature: 1, top_k: 30, top_p: 0.9, penalty: 1, window: 0 },
  abc: { temperature: 0.7, top_k: 30, top_p: 0.9, penalty: 1.005, window: 100 },
  music: { temperature: 1, top_k: 100, top_p: 0.95, penalty: 1.2, window: 50 },
};

// A 440 Hz tone at a quarter of full scale: frame f of the song.
export function tone(start, end) {
  const samples = new Float32Array((end - start) * 2);
  for (let f = start, i = 0; f < end; f++, i += 2) {
    const value = 0.25 * Math.sin((2 * Math.PI * 440 * f) / RATE);
    samples[i] = value;
    samples[i + 1] = value;
  }
  return samples;
}

let counter = 0;
export const songId = () => (++counter).toString(16).padStart(32, "0");

// A song of the mock: its public record and its event log.
export class Song {
  constructor(fields = {}) {
    this.id = fields.id ?? songId();
    this.status = fields.status ?? "running";
    this.options = { caption: "a song", lyrics: "", abc: false, music: true, streaming: true, seed: 7, ...fields.options };
    this.song = { title: "a song", rating: 0, workspace: "default", cover: null, ...fields.song };
    this.events = [];
    this.frames = 0;
    this.progress = fields.progress ?? null;
    this.polls = []; // the `since` of every events request
    this.reads = []; // [start, end, mix] of every PCM read
    this.readsOpen = 0; // PCM reads being answered now
    this.mostReadsOpen = 0;
    this.controls = []; // {action, body, raw, type}
  }

  add(event) {
    const record = { seq: this.events.length + 1, elapsed: 0, ...event };
    this.events.push(record);
    if (event.event === "audio") this.frames = Math.max(this.frames, event.end);
    if (event.event === "status") this.status = event.status;
    return record;
  }

  public() {
    return { id: this.id, status: this.status, options: this.options, song: this.song, samples: this.frames };
  }
}

export async function startMock(files) {
  const mock = {
    version: pageVersion(files),
    info: {
      mode: "live",
      readiness: "ready",
      model: "brevix",
      lm_backend: "mock",
      audio_backend: "mock",
      brevix_precision: "BF16",
      loop_depth: 2,
      fixed_window: true,
      lora: null,
      playback_gain: 1,
      sampling_defaults: SAMPLING_DEFAULTS,
    },
    songs: new Map(),
    requests: [], // bodies of POST /api/sessions
    metrics: [],
    settingsProbes: 0,
    served: [], // the paths of the page files asked for
    asked: [], // the paths of every GET below /api/
    failPolls: 0, // the next N event polls fail
    dropPolls: 0, // the next N event polls lose their connection
    pcm: tone,
    onCreate: null, // (body) => Song
    onControl: null, // (song, action, body) => reply or undefined
    launch: null, // the launch document, or null for a 404
    startup: null, // the start-up document, or null for a 404
    config: null, // the service's start options, or null for a 404
    installed: null, // the installed-models document, or null for a 404
    folders: {}, // what GET /api/settings answers, or null for a 404
    update: null, // the release status, or null for a 404
    release: null, // what a release check answers: {latest, available, notes, url} or {error}
    desktop: null, // the desktop settings, or null for a 404
    posts: [], // {route, body} of every POST to a route below /api/ but the song routes
    onPost: null, // (route, body) => {status, body} to answer a POST in place of the mock
    // A settings write answers 202 and the service "restarts": for
    // `restartMs` nothing answers, then `onRestart(mock, body)` gives the
    // new service its documents.
    restartMs: 600,
    restarting: false,
    onRestart: null,
  };
  mock.addSong = (song) => {
    mock.songs.set(song.id, song);
    return song;
  };

  const reply = (res, status, body, type = "application/json; charset=utf-8") => {
    const bytes = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === "string" ? body : JSON.stringify(body));
    res.writeHead(status, {
      "Content-Type": type,
      "Content-Length": bytes.length,
      "Cache-Control": "no-store",
      "X-Page-Version": mock.version,
    });
    res.end(bytes);
  };
  const readText = (req) =>
    new Promise((resolve) => {
      const parts = [];
      req.on("data", (part) => parts.push(part));
      req.on("end", () => resolve(Buffer.concat(parts).toString("utf8")));
    });

  // The service's own answers to the settings, update, desktop, shutdown and
  // model routes, or null for a route the mock does not know.
  const servicePost = (route, body) => {
    if (route === "/api/settings") {
      mock.restarting = true;
      setTimeout(() => {
        mock.onRestart?.(mock, body);
        mock.restarting = false;
      }, mock.restartMs);
      return { status: 202, body: { restarting: true } };
    }
    if (route === "/api/update" && mock.update) {
      if (body.check === true) mock.update = { ...mock.update, checked: mock.release ?? { latest: mock.update.current, available: false, notes: null, url: null } };
      for (const key of ["auto", "auto_download"]) if (typeof body[key] === "boolean") mock.update = { ...mock.update, [key]: body[key] };
      if (typeof body.skip === "string") mock.update = { ...mock.update, skipped: body.skip };
      return { status: 200, body: mock.update };
    }
    if (route === "/api/desktop" && mock.desktop) {
      if (typeof body.close_to_tray !== "boolean") return { status: 400, body: { error: "close_to_tray must be true or false" } };
      mock.desktop = { close_to_tray: body.close_to_tray };
      return { status: 200, body: mock.desktop };
    }
    if (route === "/api/shutdown") return { status: 202, body: { shutting_down: true } };
    if (route === "/api/model/wake") return { status: 200, body: {} };
    if (route === "/api/model/initialize") return { status: 202, body: mock.info };
    return null;
  };

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://mock");
    const route = url.pathname;
    const raw = req.method === "POST" ? await readText(req) : "";
    let body = null;
    if (req.method === "POST") {
      try {
        body = raw ? JSON.parse(raw) : {};
      } catch {
        body = { raw };
      }
    }
    if (req.method === "GET") {
      const file = files.find((row) => row.path === route);
      if (file) {
        mock.served.push(route);
        return reply(res, 200, file.body, file.type);
      }
    }
    if (req.method === "GET" && route.startsWith("/api/")) mock.asked.push(route);
    if (mock.restarting && route.startsWith("/api/")) return req.socket.destroy();
    if (req.method === "POST" && route.startsWith("/api/") && !route.startsWith("/api/sessions")) {
      mock.posts.push({ route, body });
      const answer = mock.onPost?.(route, body);
      if (answer) return reply(res, answer.status, answer.body);
      const handled = servicePost(route, body);
      if (handled) return reply(res, handled.status, handled.body);
    }
    if (route === "/api/info") return reply(res, 200, mock.info);
    if (route === "/api/settings") {
      mock.settingsProbes += 1;
      return mock.folders ? reply(res, 200, mock.folders) : reply(res, 404, "Not found", "text/html;charset=utf-8");
    }
    if (route === "/api/profile/options") return reply(res, 200, {});
    for (const [path, document] of [
      ["/api/launch", mock.launch],
      ["/api/startup", mock.startup],
      ["/api/service/config", mock.config],
      ["/api/models/installed", mock.installed],
      ["/api/update", mock.update],
      ["/api/desktop", mock.desktop],
    ]) {
      if (route === path) return document ? reply(res, 200, document) : reply(res, 404, "Not found", "text/html;charset=utf-8");
    }
    if (route === "/api/sessions" && req.method === "GET") {
      // As the service lists them: with `source=1` each row has the song's options.
      const sessions = [...mock.songs.values()].map((song) => ({
        id: song.id,
        title: song.song.title,
        status: song.status,
        seconds: song.frames / RATE,
        ...(url.searchParams.get("source") === "1" ? { source: song.options } : {}),
      }));
      return reply(res, 200, { sessions, more: false });
    }
    if (route === "/api/sessions" && req.method === "POST") {
      mock.requests.push(body);
      if (!mock.onCreate) return reply(res, 503, { error: "Models are not ready" });
      const song = mock.addSong(mock.onCreate(body));
      return reply(res, 200, { ...song.public(), batch: [song.id] });
    }
    const match = /^\/api\/sessions\/([0-9a-f]{32})(?:\/(\w+))?$/.exec(route);
    const song = match && mock.songs.get(match[1]);
    if (!song) return reply(res, 404, { error: "unknown session or range" });
    const action = match[2];
    if (!action) return reply(res, 200, song.public());
    if (action === "events") {
      const since = Number(url.searchParams.get("since"));
      song.polls.push(since);
      if (mock.dropPolls > 0) {
        mock.dropPolls -= 1;
        return req.socket.destroy();
      }
      if (mock.failPolls > 0) {
        mock.failPolls -= 1;
        return reply(res, 502, "upstream gone", "text/plain");
      }
      const events = song.events.filter((event) => event.seq > since).slice(0, 256);
      return reply(res, 200, { events, status: song.status, progress: song.progress });
    }
    if (action === "pcm") {
      const start = Number(url.searchParams.get("start"));
      const end = Number(url.searchParams.get("end"));
      song.reads.push([start, end, url.searchParams.get("mix")]);
      song.mostReadsOpen = Math.max(song.mostReadsOpen, ++song.readsOpen);
      if (mock.pcmDelay) await new Promise((resolve) => setTimeout(resolve, mock.pcmDelay));
      song.readsOpen -= 1;
      if (!(end >= start && start >= 0 && end <= song.frames)) return reply(res, 400, { error: "PCM range is outside committed samples" });
      const samples = mock.pcm(start, end);
      return reply(res, 200, Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength), "application/octet-stream");
    }
    if (action === "mp3") return reply(res, 200, Buffer.alloc(0), "audio/mpeg");
    if (action === "metrics") {
      mock.metrics.push({ id: song.id, ...body });
      return reply(res, 200, { recorded: true });
    }
    if (["pause", "resume", "stop", "retake"].includes(action)) {
      song.controls.push({ action, body, raw, type: req.headers["content-type"] });
      const answer = mock.onControl?.(song, action, body);
      return reply(res, 200, answer ?? song.public());
    }
    return reply(res, 404, "Not found", "text/html;charset=utf-8");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  mock.port = server.address().port;
  mock.url = `http://127.0.0.1:${mock.port}`;
  mock.close = () =>
    new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    });
  return mock;
}
