// Starts the real tavrin binary for browser tests, the way the Python integration harness does:
// its own HOME in a temporary folder, a config.json with a free port, a fixed token and the
// given overrides, standard output captured line by line. The binary comes from TAVRIN_BIN.

import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const TOKEN = "0123456789abcdef".repeat(4);
export const REPO = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");

export function binary() {
  return resolve(process.env.TAVRIN_BIN ?? join(REPO, "build", "asan", "tavrin"));
}

export function freePort() {
  return new Promise((ok, fail) => {
    const srv = net.createServer();
    srv.once("error", fail);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => ok(port));
    });
  });
}

export class Tavrin {
  /**
   * @param {object} opts
   * @param {object} [opts.config] overrides of config.json members
   * @param {(root: string) => void} [opts.seed] fills the library folder before start
   */
  constructor({ config = {}, seed } = {}) {
    this.overrides = config;
    this.seed = seed;
    this.lines = [];
    this.waiters = new Set();
  }

  get url() {
    return `http://127.0.0.1:${this.config.port}`;
  }

  get root() {
    return this.config.rootPath;
  }

  async start(timeoutMs = 30_000) {
    this.home = mkdtempSync(join(tmpdir(), "tavrin-web-"));
    this.config = {
      rootPath: join(this.home, "Tavrin"),
      port: await freePort(),
      token: TOKEN,
      ollamaUrl: "http://127.0.0.1:9",
      ollamaTextModel: "",
      ollamaVisionModel: "",
      ollamaEmbeddingModel: "",
      autostart: false,
      ...this.overrides,
    };
    mkdirSync(join(this.home, ".tavrin"), { recursive: true });
    writeFileSync(join(this.home, ".tavrin", "config.json"), JSON.stringify(this.config, null, 2) + "\n");
    for (const d of ["inbox", "assets", "thumbnails"]) mkdirSync(join(this.root, d), { recursive: true });
    this.seed?.(this.root);

    const env = { ...process.env, HOME: this.home, TAVRIN_LOG: process.env.TAVRIN_LOG ?? "info" };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    this.proc = spawn(binary(), ["--headless"], { env, cwd: this.home, stdio: ["ignore", "pipe", "pipe"] });
    this.exited = new Promise((ok) => this.proc.once("exit", (code, signal) => ok({ code, signal })));
    let buffer = "";
    const onData = (chunk) => {
      buffer += chunk.toString("utf8");
      let nl;
      while ((nl = buffer.indexOf("\n")) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        this.lines.push(line);
        if (process.env.TAVRIN_ECHO) console.log(line);
        for (const w of this.waiters) w();
      }
    };
    this.proc.stdout.on("data", onData);
    this.proc.stderr.on("data", onData);
    await this.waitForLog(/Tavrin ready/, timeoutMs);
    // The HTTP server starts in the background right after.
    const line = await this.waitForLog(/Server listening on|Server error: /, 10_000);
    if (/Server error: /.test(line)) throw new Error(`the server did not start:\n${this.tail()}`);
    return this;
  }

  /** Resolves with the first log line matching `pattern`. */
  waitForLog(pattern, timeoutMs = 10_000) {
    return new Promise((ok, fail) => {
      let i = 0;
      const check = () => {
        for (; i < this.lines.length; i++) {
          if (pattern.test(this.lines[i])) {
            done();
            ok(this.lines[i]);
            return;
          }
        }
        if (!this.running) {
          done();
          fail(new Error(`tavrin exited (${this.proc.exitCode}) before a line matching ${pattern}:\n${this.tail()}`));
        }
      };
      const timer = setTimeout(() => {
        done();
        fail(new Error(`no log line matching ${pattern} within ${timeoutMs} ms:\n${this.tail()}`));
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        this.waiters.delete(check);
        this.proc.off("exit", check);
      };
      this.waiters.add(check);
      this.proc.on("exit", check);
      check();
    });
  }

  get running() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }

  tail(n = 40) {
    return this.lines.slice(-n).join("\n");
  }

  /** One API request with the token; resolves with { status, body }. */
  async api(method, path, body) {
    const res = await fetch(this.url + path, {
      method,
      headers: {
        Authorization: `Bearer ${TOKEN}`,
        ...(body === undefined ? {} : { "Content-Type": "application/json" }),
      },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    return { status: res.status, body: text ? JSON.parse(text) : null };
  }

  async stop() {
    if (this.running) {
      this.proc.kill("SIGTERM");
      const timer = setTimeout(() => this.proc.kill("SIGKILL"), 15_000);
      await this.exited;
      clearTimeout(timer);
    }
    if (this.home && !process.env.TAVRIN_KEEP_HOME) rmSync(this.home, { recursive: true, force: true });
  }
}
