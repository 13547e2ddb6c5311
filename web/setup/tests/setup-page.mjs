// The setup page in headless Chromium against a scripted desktop: the page
// is served on loopback with the desktop's content security policy, and its
// command bridge is a stand-in whose commands the test answers (and
// records). Each test gets a page of its own.
import http from "node:http";
import path from "node:path";
import { buildPage } from "../build.mjs";

export const POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' data:";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".jpg": "image/jpeg",
};

export const pageFiles = async () => new Map((await buildPage()).map((file) => [file.path, file.body]));

// Serves the page files (of `pageFiles`); HTML answers carry the policy. A
// server of its own gives a test an origin, and so a local storage, of its
// own.
export async function servePage(files) {
  const server = http.createServer((req, res) => {
    const key = new URL(req.url, "http://x").pathname;
    // Chromium asks for an icon the desktop never serves.
    if (key === "/favicon.ico") {
      res.writeHead(204).end();
      return;
    }
    const body = files.get(key);
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    const headers = { "Content-Type": TYPES[path.extname(key)] || "application/octet-stream" };
    if (key.endsWith(".html")) headers["Content-Security-Policy"] = POLICY;
    res.writeHead(200, headers).end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: (suffix = "") => `http://127.0.0.1:${server.address().port}/index.html${suffix}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// A scripted desktop: `answers` maps a command to a function of its
// arguments whose value (or promise) is the reply; a thrown value is the
// command's error. Calls are recorded in order.
export class Desktop {
  constructor(answers) {
    this.answers = answers;
    this.calls = [];
  }
  of(command) {
    return this.calls.filter(([name]) => name === command).map(([, args]) => args);
  }
  async attach(page) {
    await page.exposeBinding("__desktopCall", async (_source, command, args) => {
      this.calls.push([command, args]);
      const answer = this.answers[command];
      if (!answer) return { error: `no answer for ${command}` };
      try {
        const value = await answer(args, this);
        return { value: value === undefined ? null : value };
      } catch (error) {
        return { error: error instanceof Error ? error.message : error };
      }
    });
    await page.addInitScript(() => {
      const invoke = (command, args) =>
        window.__desktopCall(command, args).then((reply) => ("error" in reply ? Promise.reject(reply.error) : reply.value));
      Object.defineProperty(window, "tunewickDesktop", { value: Object.freeze({ invoke }) });
    });
  }
}

const GIB = 2 ** 30;

// A snapshot of a computer with one card: `gib` of memory, `free` GiB free
// (null: unknown), the launch recommendation the service would give for it.
export function snapshot({ gib = 24, free = null, simulated = true, recommended = "default", settings = {}, cards = {}, running = false, models = null, gpus } = {}) {
  const plan = recommended === "default"
    ? { runtime: "vllm", supported: true, tier: "24 GB", precision: "bf16", staged: false, drafter: "yes",
        low_vram: false, split_vocab: false, decoder_half: true, basis: "estimate" }
    : recommended;
  return {
    running,
    audio_models: cards,
    audio_pin: "97ec89001d49",
    saved_engine: null,
    hardware: {
      os: "linux", arch: "x86_64", ram_bytes: 64 * GIB, unified_memory: false,
      gpus: gpus ?? [{ index: 0, vendor: "nvidia", name: "NVIDIA GeForce RTX 4090", family: "ada", total_bytes: gib * GIB,
        free_bytes: free === null ? null : free * GIB, driver: "550.54.14" }],
      simulated,
    },
    recommended: plan,
    settings: { models: null, mlx_bits: null, managed_sheet: false, launch: null, onboarded: false, language: null, ...settings },
    models,
  };
}

// What a models folder holds: `precisions` installed, DiT and decoder when
// `complete`, and the named extras.
export function inspection(path, { precisions = [], complete = false, exists = true, ...extras } = {}) {
  const base = {
    path, weights: { orv10: false, yue2: false, sheetsage2: false, orv15: [] }, exists,
    precisions, mlx: [], mlx_bits: null, orv10: false, yue2: false, sheetsage2: false, orv15: [],
    dit: complete, decoder: complete, drafter: false, complete, loads: precisions[0] ?? null, note: null,
    audiocpp: [], audio_engine_ready: false,
  };
  return { ...base, ...extras, weights: { ...base.weights, ...(extras.weights || {}) } };
}

// An offer of `remaining` of `bytes` into `path`.
export function offer(path, { folders = ["lm", "dit", "decoder"], bytes = 3 * GIB, remaining = bytes, install = false, unknown = false, source = "huggingface" } = {}) {
  return { source, repository: "tunewick/models", path, folders, unknown_size: unknown, needs_install: install, bytes, remaining_bytes: remaining };
}

// The answers of a desktop with this snapshot and nothing else going on.
export function quietDesktop(state, extra = {}) {
  const idle = { running: false, done: false, stopped: false, error: null, path: null,
    progress: { file: "", checking: false, files_done: 0, files: 0, bytes_done: 0, bytes: 0, retries: 0 }, installing: null };
  return new Desktop({
    onboarding_state: () => state,
    set_language: () => null,
    inspect_models: (args) => inspection(args.path),
    models_offer: (args) => offer(args.request.path || "/home/me/.local/share/tunewick/models"),
    download_status: () => idle,
    begin_setup: () => null,
    apply_setup: () => null,
    setup_status: () => ({ lines: [], error: null, ready: false, busy: true }),
    open_studio: () => null,
    pick_folder: () => null,
    ...extra,
  });
}

// Opens the page with the desktop; `problems` gathers the page's errors.
export async function openPage(browser, server, desktop, { suffix = "", before } = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (failure) => problems.push(failure.message));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(message.text());
  });
  await desktop.attach(page);
  if (before) await before(page);
  await page.goto(server.url(suffix));
  return { page, problems };
}

export const visible = (page, id) => page.locator(`#${id}`).isVisible();
export const text = (page, id) => page.locator(`#${id}`).textContent();
