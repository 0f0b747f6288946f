import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { decideType, sniff, typeForMime, urlExtension } from "../src/file_types";

const bytes = (...parts: (string | number[])[]) =>
  new Uint8Array(parts.flatMap((p) => (typeof p === "string" ? Array.from(p, (c) => c.charCodeAt(0)) : p)));

describe("sniff", () => {
  const cases: [string, Uint8Array, string | undefined, string | undefined][] = [
    ["JPEG", bytes([0xff, 0xd8, 0xff, 0xe0], "\0\x10JFIF"), "jpg", "image"],
    ["PNG", bytes("\x89PNG\r\n\x1a\n", [0, 0, 0, 13]), "png", "image"],
    ["GIF", bytes("GIF89a", [1, 0, 1, 0]), "gif", "image"],
    ["WebP", bytes("RIFF", [0x24, 0, 0, 0], "WEBPVP8 "), "webp", "image"],
    ["MP4", bytes([0, 0, 0, 0x18], "ftypmp42", [0, 0, 0, 0], "isom"), "mp4", "video"],
    ["MP4 isom brand", bytes([0, 0, 0, 0x20], "ftypisom"), "mp4", "video"],
    ["AVIF is refused", bytes([0, 0, 0, 0x1c], "ftypavif"), "avif", undefined],
    ["HEIC is refused", bytes([0, 0, 0, 0x18], "ftypheic"), "heic", undefined],
    ["QuickTime is refused", bytes([0, 0, 0, 0x14], "ftypqt  "), "mov", undefined],
    ["WebM", bytes([0x1a, 0x45, 0xdf, 0xa3, 0x9f, 0x42, 0x86, 0x81, 0x01, 0x42, 0x82, 0x84], "webm"), "webm", "video"],
    ["Matroska is refused", bytes([0x1a, 0x45, 0xdf, 0xa3, 0x9f, 0x42, 0x82, 0x88], "matroska"), "mkv", undefined],
    ["PDF", bytes("%PDF-1.7\n"), "pdf", "pdf"],
    ["SVG", bytes('<svg xmlns="http://www.w3.org/2000/svg"/>'), "svg", "vector"],
    ["SVG after a BOM, declaration, comment and doctype", bytes([0xef, 0xbb, 0xbf], '<?xml version="1.0"?>\n<!-- made by hand -->\n<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "x">\n<svg>'), "svg", "vector"],
    ["HTML page", bytes("<!DOCTYPE html><html><body>"), "html", undefined],
    ["HTML page starting at <html>", bytes("  <html lang=en>"), "html", undefined],
    ["HLS playlist", bytes("#EXTM3U\n#EXT-X-VERSION:3\n"), "m3u8", undefined],
    ["text", bytes("hello world"), undefined, undefined],
    ["empty", bytes(), undefined, undefined],
  ];
  for (const [what, input, ext, kind] of cases) {
    it(what, () => {
      const t = sniff(input);
      assert.equal(t?.ext, ext);
      assert.equal(t?.kind, kind);
    });
  }
});

describe("decideType", () => {
  const png = bytes("\x89PNG\r\n\x1a\n");
  it("trusts the bytes over the media type and the address", () => {
    assert.equal(decideType(png, "image/jpeg", "https://a.test/x.gif")?.ext, "png");
  });
  it("uses the media type when the bytes say nothing", () => {
    assert.equal(decideType(bytes("????"), "image/svg+xml; charset=utf-8", "https://a.test/x.gif")?.ext, "svg");
  });
  it("ignores a media type that names nothing and falls back to the address", () => {
    assert.equal(decideType(bytes("????"), "application/octet-stream", "https://a.test/a/B.PDF?x=1")?.ext, "pdf");
  });
  it("names nothing when nothing tells", () => {
    assert.equal(decideType(bytes("????"), null, "https://a.test/download"), undefined);
  });
});

describe("media types and addresses", () => {
  it("reads media types without their parameters and with aliases", () => {
    assert.equal(typeForMime("Image/JPG ; q=1")?.ext, "jpg");
    assert.equal(typeForMime("application/vnd.apple.mpegurl")?.ext, "m3u8");
    assert.equal(typeForMime("application/octet-stream"), undefined);
  });
  it("takes the extension of the last path segment only", () => {
    assert.equal(urlExtension("https://a.test/dir.v2/photo.JPEG?size=large#x"), "jpeg");
    assert.equal(urlExtension("https://a.test/v1.2/photo"), "");
    assert.equal(urlExtension("https://a.test/.hidden"), "");
    assert.equal(urlExtension("not an address"), "");
  });
});
