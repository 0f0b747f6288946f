// The scriptable stand-in model server (tests/fake_ollama.py) as a child process, for browser
// tests and benchmarks: start it on a free port, ask it for embeddings (the same deterministic
// vectors the program gets from it), read back the requests it received, and stop it.

import { spawn } from "node:child_process";
import { join } from "node:path";
import { REPO } from "./tavrin.mjs";

export async function startModelServer({ dim = 256, timeoutMs = 15_000 } = {}) {
  const proc = spawn(process.env.PYTHON ?? "python3", [join(REPO, "tests", "fake_ollama.py"), "--port", "0", "--dim", String(dim)], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const exited = new Promise((ok) => proc.once("exit", ok));
  const port = await new Promise((ok, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error(`the model server did not start within ${timeoutMs} ms`)), timeoutMs);
    proc.stdout.on("data", (chunk) => {
      out += chunk.toString("utf8");
      const m = /^LISTENING (\d+)$/m.exec(out);
      if (m) {
        clearTimeout(timer);
        ok(Number(m[1]));
      }
    });
    proc.once("exit", (code) => {
      clearTimeout(timer);
      fail(new Error(`the model server exited (${code}) before listening`));
    });
  });
  const url = `http://127.0.0.1:${port}`;
  const call = async (method, path, body) => {
    const res = await fetch(url + path, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`model server ${method} ${path}: ${res.status}`);
    return res.json();
  };
  return {
    url,
    /** The vector the server gives this text (what the program would store for it). */
    embed: async (text) => (await call("POST", "/api/embed", { model: "test", input: text })).embeddings[0],
    /** Every model request received so far, in order of arrival. */
    requests: () => call("GET", "/_fake/requests"),
    close: async () => {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGTERM");
      await exited;
    },
  };
}
