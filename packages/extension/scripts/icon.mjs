// Draws the extension's icon as a PNG: a blue rounded square holding the library's picture mark
// (a frame with a sun and two hills, as on the tray icon), supersampled for smooth edges.
import { deflateSync } from "node:zlib";

const SS = 4; // samples per pixel along each axis

function roundedRect(x, y, x0, y0, x1, y1, r) {
  if (x < x0 || x > x1 || y < y0 || y > y1) return false;
  const cx = Math.min(Math.max(x, x0 + r), x1 - r);
  const cy = Math.min(Math.max(y, y0 + r), y1 - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
}

function polygon(x, y, pts) {
  let inside = false;
  for (let i = 0, j = pts.length - 1; i < pts.length; j = i++) {
    const [xi, yi] = pts[i];
    const [xj, yj] = pts[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

// Coordinates on a 0..1 square.
function tile(x, y) {
  return roundedRect(x, y, 0.02, 0.02, 0.98, 0.98, 0.2);
}
function mark(x, y) {
  const outer = roundedRect(x, y, 0.2, 0.26, 0.8, 0.76, 0.08);
  const inner = roundedRect(x, y, 0.26, 0.32, 0.74, 0.7, 0.04);
  if (outer && !inner) return true;
  if (!inner) return false;
  if ((x - 0.6) ** 2 + (y - 0.43) ** 2 <= 0.055 ** 2) return true;
  return polygon(x, y, [[0.26, 0.7], [0.42, 0.48], [0.55, 0.62], [0.62, 0.55], [0.74, 0.68], [0.74, 0.7]]);
}

const CRC = new Int32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c;
});
function crc32(buf) {
  let c = -1;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "latin1");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

export function drawIcon(size) {
  const rows = Buffer.alloc(size * (size * 4 + 1));
  const blue = [0x3b, 0x5b, 0xdb];
  for (let py = 0; py < size; py++) {
    rows[py * (size * 4 + 1)] = 0; // filter: none
    for (let px = 0; px < size; px++) {
      let covered = 0;
      let white = 0;
      for (let sy = 0; sy < SS; sy++)
        for (let sx = 0; sx < SS; sx++) {
          const x = (px + (sx + 0.5) / SS) / size;
          const y = (py + (sy + 0.5) / SS) / size;
          if (!tile(x, y)) continue;
          covered++;
          if (mark(x, y)) white++;
        }
      const n = SS * SS;
      const a = covered / n;
      const w = covered ? white / covered : 0;
      const at = py * (size * 4 + 1) + 1 + px * 4;
      for (let c = 0; c < 3; c++) rows[at + c] = Math.round(blue[c] + (255 - blue[c]) * w);
      rows[at + 3] = Math.round(a * 255);
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}
