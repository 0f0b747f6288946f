// Library fixtures: asset records, catalog.json, and small pictures drawn by the browser itself
// (a canvas encodes them), so no image tool or committed binary is needed.

import { randomUUID } from "node:crypto";
import { copyFileSync, linkSync, writeFileSync } from "node:fs";
import { join } from "node:path";

/** A complete asset record; `over` replaces members. */
export function assetRecord(over = {}) {
  const id = over.id ?? randomUUID();
  const ext = over.ext ?? "jpg";
  const rec = {
    id,
    sourceUrl: "",
    sourceDomain: "",
    pageTitle: "",
    pageUrl: "",
    type: "image",
    mimeType: "image/jpeg",
    fileName: `${id}.${ext}`,
    originalName: `${id}.${ext}`,
    fileSize: 0,
    width: null,
    height: null,
    savedAt: "2024-05-01T10:00:00+00:00",
    tags: [],
    description: null,
    colorPalette: null,
    category: null,
    aiEnriched: false,
    ...over,
  };
  delete rec.ext;
  return rec;
}

export function writeCatalog(root, assets) {
  writeFileSync(join(root, "catalog.json"), JSON.stringify({ version: 1, assets }, null, 2) + "\n");
}

/** Writes an asset's file and, when given, its thumbnail into the library folder. */
export function writeAssetFiles(root, asset, file, thumbnail) {
  if (file) writeFileSync(join(root, "assets", asset.fileName), file);
  if (thumbnail) writeFileSync(join(root, "thumbnails", `${asset.id}_thumb.jpg`), thumbnail);
}

/**
 * The same thumbnail for many assets, as hard links (ten thousand copies cost one file). A file
 * takes at most 65,000 links on ext4: past that, the links go to a fresh copy.
 */
export function linkThumbnails(root, ids, source) {
  let from = source;
  let copies = 0;
  for (const id of ids) {
    const to = join(root, "thumbnails", `${id}_thumb.jpg`);
    try {
      linkSync(from, to);
    } catch (e) {
      if (e.code !== "EMLINK") throw e;
      from = `${source}.${++copies}`;
      copyFileSync(source, from);
      linkSync(from, to);
    }
  }
}

/**
 * Draws pictures in the page: each spec is { width, height, color, type } with type
 * "image/jpeg" or "image/png"; resolves with one Buffer per spec. The picture is `color` with a
 * white square in its middle; or, with `pattern`, "to-colour" white fading into the colour from
 * left to right, "to-white" the colour fading into white, "stripes" nine upright bands of the
 * colour and white, "steps" nine upright bands of the colour in shades that `steps` (eight
 * characters, "+" or "-") make each deeper or paler than the one before. A perceptual hash of a flat picture is noise, and colours alone do not tell
 * pictures apart: pictures that must look alike, or not, to the program's duplicate finder need
 * these patterns (each gives a different, steady hash).
 */
export async function drawPictures(page, specs) {
  const encoded = await page.evaluate(async (list) => {
    const out = [];
    for (const { width, height, color, type, label, pattern, steps } of list) {
      const c = document.createElement("canvas");
      c.width = width;
      c.height = height;
      const g = c.getContext("2d");
      if (pattern === "to-colour" || pattern === "to-white") {
        const fade = g.createLinearGradient(0, 0, width, 0);
        fade.addColorStop(0, pattern === "to-colour" ? "#ffffff" : color);
        fade.addColorStop(1, pattern === "to-colour" ? color : "#ffffff");
        g.fillStyle = fade;
        g.fillRect(0, 0, width, height);
      } else if (pattern === "steps") {
        g.fillStyle = "#ffffff";
        g.fillRect(0, 0, width, height);
        g.fillStyle = color;
        // Steps of 0.06 from half strength stay within the colour's range either way.
        let strength = 0.5;
        for (let i = 0; i < 9; i++) {
          if (i > 0) strength += steps[i - 1] === "+" ? 0.06 : -0.06;
          g.globalAlpha = strength;
          g.fillRect((i * width) / 9, 0, width / 9, height);
        }
        g.globalAlpha = 1;
      } else if (pattern === "stripes") {
        for (let i = 0; i < 9; i++) {
          g.fillStyle = i % 2 === 0 ? color : "#ffffff";
          g.fillRect((i * width) / 9, 0, width / 9, height);
        }
      } else {
        g.fillStyle = color;
        g.fillRect(0, 0, width, height);
        g.fillStyle = "#ffffff";
        g.fillRect(width / 4, height / 4, width / 2, height / 2);
      }
      if (label) {
        g.fillStyle = "#000000";
        g.font = `${Math.round(height / 6)}px sans-serif`;
        g.fillText(label, width / 4 + 4, height / 2);
      }
      const blob = await new Promise((ok) => c.toBlob(ok, type, 0.85));
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let bin = "";
      for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      out.push(btoa(bin));
    }
    return out;
  }, specs);
  return encoded.map((b64) => Buffer.from(b64, "base64"));
}

const WORDS = ["harbour", "poster", "sketch", "diagram", "portrait", "street", "texture", "icon", "map", "chart"];
const TYPES = [
  ["image", "jpg", "image/jpeg"],
  ["vector", "svg", "image/svg+xml"],
  ["pdf", "pdf", "application/pdf"],
  ["website", "png", "image/png"],
  ["video", "mp4", "video/mp4"],
];

/**
 * Writes a catalog of `n` assets (varied types, tags and palettes, one second apart) with one
 * shared thumbnail file linked for each; returns the records in catalog order (oldest first).
 */
export function seedLargeLibrary(root, n, thumbnail) {
  const assets = [];
  const start = Date.UTC(2023, 0, 1);
  for (let i = 0; i < n; i++) {
    const [type, ext, mimeType] = TYPES[i % TYPES.length];
    assets.push(
      assetRecord({
        ext,
        type,
        mimeType,
        pageTitle: `Asset ${String(i).padStart(5, "0")} ${WORDS[i % WORDS.length]}`,
        originalName: `asset-${i}.${ext}`,
        fileSize: 1000 + i,
        width: 640,
        height: 480,
        savedAt: new Date(start + i * 1000).toISOString().replace("Z", "+00:00"),
        tags: [WORDS[i % WORDS.length], WORDS[(i * 7) % WORDS.length]].filter((t, j, a) => a.indexOf(t) === j),
        description: `Item ${i}: a ${WORDS[(i * 3) % WORDS.length]} in ${WORDS[(i * 5) % WORDS.length]} style`,
        colorPalette: ["#1F5FBF", "#E65100", "#2E7D32"],
        category: WORDS[(i * 3) % WORDS.length],
        aiEnriched: true,
      }),
    );
  }
  writeCatalog(root, assets);
  const shared = join(root, "shared_thumb.jpg");
  writeFileSync(shared, thumbnail);
  linkThumbnails(
    root,
    assets.map((a) => a.id),
    shared,
  );
  return assets;
}
