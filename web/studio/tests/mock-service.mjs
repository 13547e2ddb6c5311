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
    this.updated = fields.updated ?? Date.now() / 1000 - counter;
    this.orphaned = Boolean(fields.orphaned);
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
      // Each pass of the service names itself, so a page can tell the next from the one that ends.
      pass_id: "pass-1",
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
    passes: 1,
    restarting: false,
    down: false, // nothing answers, not even the page's files: between two passes of a restart
    onRestart: null,
    collections: { workspaces: [{ id: "default", name: "" }], playlists: [] },
    library: [], // bodies of POST /api/library
    historyReads: [], // the query of every GET /api/sessions
    historyDelay: null, // (query) => ms to hold that history reply
    prompts: [],
    promptPosts: [],
    refusePrompts: null, // the error text every prompt change gets, or null
    refuseDelete: null, // the error text every song deletion gets, or null
    uploads: [], // {headers, bytes} of every upload
    onUpload: null, // (upload) => Song, or a refusal {status, error}
    scores: new Map(), // song id -> reply of POST /score, or {status, body}
    cover: { folder: "", ready: false, error: null },
    coverSetups: [],
    // (method, route, query, body) => {status, body} of a benchmark route,
    // or null for the default answers below; `profileAsked` keeps each
    // benchmark request with its query.
    profile: null,
    profileAsked: [],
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
        mock.passes += 1;
        mock.info = { ...mock.info, pass_id: `pass-${mock.passes}` };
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
    if (mock.down) return req.socket.destroy();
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
    if (route.startsWith("/api/profile")) {
      mock.profileAsked.push(`${req.method} ${route}${url.search}`);
      const answer = mock.profile?.(req.method, route, url.searchParams, body);
      if (answer) return reply(res, answer.status, answer.body, answer.type);
    }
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
      const query = Object.fromEntries(url.searchParams);
      mock.historyReads.push(query);
      const delay = mock.historyDelay?.(query);
      if (delay) await new Promise((resolve) => setTimeout(resolve, delay));
      return reply(res, 200, historyPage(mock, query));
    }
    if (route === "/api/library" && req.method === "GET") return reply(res, 200, mock.collections);
    if (route === "/api/library" && req.method === "POST") {
      mock.library.push(body);
      const refused = libraryAction(mock, body);
      return refused ? reply(res, 400, { error: refused }) : reply(res, 200, mock.collections);
    }
    if (route === "/api/library/upload") {
      const upload = { headers: req.headers, bytes: Buffer.from(raw, "utf8") };
      mock.uploads.push(upload);
      const made = mock.onUpload?.(upload);
      if (!made) return reply(res, 400, { error: "The file could not be read as audio" });
      if (!(made instanceof Song)) return reply(res, made.status, { error: made.error });
      return reply(res, 200, mock.addSong(made).public());
    }
    if (route === "/api/prompts") {
      if (req.method === "GET") return reply(res, 200, { prompts: mock.prompts });
      mock.promptPosts.push(body);
      if (mock.refusePrompts) return reply(res, 400, { error: mock.refusePrompts });
      return reply(res, 200, promptAction(mock, body));
    }
    if (route === "/api/cover") return reply(res, 200, mock.cover);
    if (route === "/api/cover/setup") {
      mock.coverSetups.push(body);
      return reply(res, 200, mock.cover);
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
    if (action === "song" && req.method === "POST") {
      Object.assign(song.song, body);
      return reply(res, 200, song.song);
    }
    if (action === "cover" && req.method === "POST") {
      song.song.cover = `/api/sessions/${song.id}/cover?v=upload1`;
      song.coverType = req.headers["content-type"];
      return reply(res, 200, song.song);
    }
    if (action === "score" && req.method === "POST") {
      const answer = mock.scores.get(song.id);
      if (!answer) return reply(res, 400, { error: "This version has no score" });
      if (answer.status) return reply(res, answer.status, answer.body);
      return reply(res, 200, answer);
    }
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

const ROWS_PER_PAGE = 20;

// One page of the library as the service lists it: newest first unless
// asked otherwise, filtered by workspace, playlist and search text; with
// `source=1` each row has the song's options.
function historyPage(mock, query) {
  const needle = (query.q ?? "").trim().toLowerCase();
  const playlist = query.playlist ? mock.collections.playlists.find((item) => item.id === query.playlist) : null;
  let songs = [...mock.songs.values()].filter(
    (song) =>
      (song.song.workspace ?? "default") === (query.workspace || "default") &&
      (!playlist || playlist.songs.includes(song.id)) &&
      (!needle || `${song.song.title} ${song.options.caption}`.toLowerCase().includes(needle)),
  );
  songs.sort((a, b) => (query.sort === "oldest" ? a.updated - b.updated : b.updated - a.updated));
  if (query.sort === "liked") songs.sort((a, b) => (b.song.rating ?? 0) - (a.song.rating ?? 0));
  const offset = Number(query.offset ?? 0);
  const page = songs.slice(offset, offset + ROWS_PER_PAGE).map((song) => ({
    id: song.id,
    title: song.song.title,
    caption: song.options.caption,
    rating: song.song.rating,
    workspace: song.song.workspace,
    cover: song.song.cover,
    status: song.status,
    updated: song.updated,
    seconds: song.frames / RATE,
    ...(song.orphaned ? { orphaned: true } : {}),
    ...(query.source === "1" ? { source: song.options } : {}),
  }));
  return { sessions: page, more: offset + ROWS_PER_PAGE < songs.length };
}

let made = 0;
function libraryAction(mock, body) {
  const { workspaces, playlists } = mock.collections;
  const kind = body.action.endsWith("_workspace") ? workspaces : playlists;
  switch (body.action) {
    case "create_workspace":
    case "create_playlist":
      kind.push({ id: `made${++made}`, name: body.name, ...(kind === playlists ? { songs: [] } : {}) });
      return null;
    case "rename_workspace":
    case "rename_playlist": {
      const item = kind.find((entry) => entry.id === body.id);
      if (!item) return "Unknown playlist";
      item.name = body.name;
      return null;
    }
    case "delete_workspace":
    case "delete_playlist":
      mock.collections[kind === workspaces ? "workspaces" : "playlists"] = kind.filter((entry) => entry.id !== body.id || entry.id === "default");
      return null;
    case "add_song":
    case "remove_song": {
      const list = playlists.find((entry) => entry.id === body.id);
      if (!list) return "Unknown playlist";
      list.songs = list.songs.filter((id) => id !== body.song);
      if (body.action === "add_song") list.songs.push(body.song);
      return null;
    }
    case "delete_song":
      if (mock.refuseDelete) return mock.refuseDelete;
      mock.songs.delete(body.id);
      return null;
    default:
      return "Unknown library action";
  }
}

let promptCounter = 0;
function promptAction(mock, body) {
  if (body.action === "save") {
    if (!String(body.caption ?? "").trim()) return { error: "A prompt needs a description" };
    const prompt = { id: `p${++promptCounter}`, name: body.name ?? "", caption: body.caption, lyrics: body.lyrics ?? "", language: "", style: "" };
    mock.prompts.unshift(prompt);
    return { prompt };
  }
  const prompt = mock.prompts.find((entry) => entry.id === body.id);
  if (body.action === "update" && prompt) Object.assign(prompt, { name: body.name, language: body.language, style: body.style });
  if (body.action === "delete") mock.prompts = mock.prompts.filter((entry) => entry.id !== body.id);
  return { prompt: prompt ?? null };
}
