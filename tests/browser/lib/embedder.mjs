// A stand-in model server for search by meaning: POST /api/embed answers a deterministic
// embedding, a hashed bag of lower-case words, normalised, so texts that share words are close
// and texts that share none score 0. It records the inputs it was asked to embed.

import { createHash } from "node:crypto";
import http from "node:http";

export const DIMENSION = 256;

export function embed(text) {
  const v = new Array(DIMENSION).fill(0);
  for (const word of text.toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? []) {
    v[createHash("sha256").update(word).digest().readUInt32BE(0) % DIMENSION] += 1;
  }
  const norm = Math.hypot(...v) || 1;
  return v.map((x) => x / norm);
}

export async function startEmbedder() {
  const inputs = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      if (req.method !== "POST" || req.url !== "/api/embed") {
        res.writeHead(404, { "content-type": "application/json" });
        res.end(JSON.stringify({ error: "not found" }));
        return;
      }
      const { input } = JSON.parse(body);
      inputs.push(input);
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ embeddings: [embed(String(input))] }));
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    inputs,
    close: () => new Promise((ok) => server.close(ok)),
  };
}
