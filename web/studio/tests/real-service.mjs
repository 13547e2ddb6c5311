// The real `tunewick serve` for the page tests, as the README runs it
// offline: the worker on Debian's Python with the tiny model processes, its
// own configuration, data and song folders, port 0.
import { spawn } from "node:child_process";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { existsSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const BUILD = process.env.TUNEWICK_BUILD_DIR || path.join(ROOT, "build");
export const PROGRAM = path.join(BUILD, "tunewick", "tunewick");
export const PAGE_DIR = path.join(BUILD, "web", "studio");
export const haveProgram = () => existsSync(PROGRAM);

const PYTHON = "/usr/bin/python3";

// `lm` and `audio` configure the tiny model processes (for example
// `{fail: "text"}` fails every song whose prompt holds that text); `env`
// is laid over the service's environment; `settings` is written as the
// settings file before the start; `folders` are made in the models folder.
export async function startService({ timeoutMs = 60000, lm = {}, audio = {}, env: extra = {}, settings, folders = [] } = {}) {
  const home = await mkdtemp(path.join(os.tmpdir(), "tunewick-page-"));
  const settingsFile = path.join(home, "config", "tunewick", "settings.json");
  if (settings) {
    await mkdir(path.dirname(settingsFile), { recursive: true });
    await writeFile(settingsFile, JSON.stringify(settings, null, 2));
  }
  for (const folder of folders) await mkdir(path.join(home, "models", folder), { recursive: true });
  const tiny = path.join(ROOT, "worker", "tests", "tiny");
  const commands = path.join(home, "commands.json");
  await writeFile(commands, JSON.stringify({ lm: [PYTHON, path.join(tiny, "lm.py"), JSON.stringify(lm)], audio: [PYTHON, path.join(tiny, "audio.py"), JSON.stringify(audio)] }));
  // The programs' settings of the terminal the tests run in (a catalogue
  // folder, a runtime folder, a service address) are not the test's.
  const own = Object.entries(process.env).filter(([name]) => !name.startsWith("TUNEWICK_"));
  const env = {
    ...Object.fromEntries(own),
    TUNEWICK_PYTHON: PYTHON,
    PYTHONPATH: `${path.join(ROOT, "worker")}:${path.join(ROOT, "worker", "standins")}`,
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_DATA_HOME: path.join(home, "data"),
    ...extra,
  };
  const args = (port) => ["serve", "--port", String(port), "--commands", commands, "--out", path.join(home, "songs"), "--models", path.join(home, "models")];
  let run = await spawnService(PROGRAM, args(0), env, timeoutMs);
  const port = new URL(run.url).port;
  const ended = async (signal) => {
    const { child } = run;
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((resolve) => child.once("exit", resolve));
    child.kill(signal);
    const timer = setTimeout(() => child.kill("SIGKILL"), 20000);
    await exited;
    clearTimeout(timer);
  };
  return {
    url: run.url,
    settingsFile,
    output: () => run.output(),
    async ready(limitMs = 60000) {
      const until = Date.now() + limitMs;
      while (Date.now() < until) {
        const info = await fetch(`${run.url}/api/info`).then((r) => r.json(), () => null);
        if (info?.readiness === "ready") return info;
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
      throw new Error(`models not ready:\n${run.output()}`);
    },
    // The service goes away at once (SIGKILL, as a crash or a closed
    // terminal would end it); its folders stay for the next start.
    async kill() {
      await ended("SIGKILL");
    },
    // Starts the service again on the same port and folders.
    async startAgain() {
      run = await spawnService(PROGRAM, args(port), env, timeoutMs);
    },
    async stop() {
      await ended("SIGTERM");
      await rm(home, { recursive: true, force: true });
    },
  };
}

// Starts the program and resolves once it prints its address.
async function spawnService(program, args, env, timeoutMs) {
  const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      // A program that never said where it listens is not left running.
      child.kill("SIGKILL");
      reject(new Error(`tunewick serve did not start:\n${output}`));
    }, timeoutMs);
    const read = (chunk) => {
      output += chunk;
      const found = /tunewick service at (http:\/\/127\.0\.0\.1:\d+)/.exec(output);
      if (found) {
        clearTimeout(timer);
        resolve(found[1]);
      }
    };
    child.stdout.on("data", read);
    child.stderr.on("data", read);
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`tunewick serve exited with ${code}:\n${output}`));
    });
  });
  return { child, url, output: () => output };
}
