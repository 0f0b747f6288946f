import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { decideType, sniff, typeForExtension, typeForMime, urlExtension } from "../src/file_types";
import { notTaken } from "../src/problems";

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
    ["AVIF", bytes([0, 0, 0, 0x1c], "ftypavif", [0, 0, 0, 0], "mif1miafMA1B"), "avif", "image"],
    ["AVIF sequence", bytes([0, 0, 0, 0x18], "ftypavis", [0, 0, 0, 0], "msf1"), "avif", "image"],
    ["AVIF under the bare HEIF brand", bytes([0, 0, 0, 0x1c], "ftypmif1", [0, 0, 0, 0], "mif1miafavif"), "avif", "image"],
    ...["heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs"].map(
      (brand): [string, Uint8Array, string, string] => [`HEIC brand ${brand}`, bytes([0, 0, 0, 0x18], `ftyp${brand}`, [0, 0, 0, 0], "mif1"), "heic", "image"],
    ),
    ["HEIF under the bare brand", bytes([0, 0, 0, 0x18], "ftypmif1", [0, 0, 0, 0], "heic"), "heic", "image"],
    // "avif" in the box after the ftyp box is not a compatible brand.
    ["HEIF with avif after its ftyp box", bytes([0, 0, 0, 0x14], "ftypmif1", [0, 0, 0, 0], "heic", [0, 0, 0, 0x0c], "avif"), "heic", "image"],
    ["QuickTime", bytes([0, 0, 0, 0x14], "ftypqt  ", [0, 0, 0, 0], "qt  "), "mov", "video"],
    ["AAC audio is refused", bytes([0, 0, 0, 0x18], "ftypM4A ", [0, 0, 0, 0], "isom"), "m4a", undefined],
    ["WebM", bytes([0x1a, 0x45, 0xdf, 0xa3, 0x9f, 0x42, 0x86, 0x81, 0x01, 0x42, 0x82, 0x84], "webm"), "webm", "video"],
    ["Matroska", bytes([0x1a, 0x45, 0xdf, 0xa3, 0x9f, 0x42, 0x82, 0x88], "matroska"), "mkv", "video"],
    ["AVI", bytes("RIFF", [0x24, 0, 0, 0], "AVI LIST"), "avi", "video"],
    ["TIFF, little-endian", bytes("II*\0", [8, 0, 0, 0]), "tif", "image"],
    ["TIFF, big-endian", bytes("MM\0*", [0, 0, 0, 8]), "tif", "image"],
    ["BMP", bytes("BM", [0x3a, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0]), "bmp", "image"],
    ["JPEG XL is refused", bytes([0xff, 0x0a, 0xfa, 0x1f]), "jxl", undefined],
    ["JPEG XL in its container is refused", bytes([0, 0, 0, 0x0c], "JXL ", [0x0d, 0x0a, 0x87, 0x0a]), "jxl", undefined],
    ["an icon is refused", bytes([0, 0, 1, 0, 1, 0, 16, 16]), "ico", undefined],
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
  it("reads the media types an AVI file is served under", () => {
    for (const mime of ["video/x-msvideo", "video/avi", "video/msvideo"]) assert.equal(decideType(bytes("????"), mime, "https://a.test/clip")?.ext, "avi", mime);
  });
  it("names nothing when nothing tells", () => {
    assert.equal(decideType(bytes("????"), null, "https://a.test/download"), undefined);
  });
});

describe("media types and addresses", () => {
  it("reads media types without their parameters and with aliases", () => {
    assert.equal(typeForMime("Image/JPG ; q=1")?.ext, "jpg");
    assert.equal(typeForMime("application/vnd.apple.mpegurl")?.ext, "m3u8");
    assert.equal(typeForMime("image/apng")?.ext, "png");
    assert.equal(typeForMime("image/x-ms-bmp")?.ext, "bmp");
    assert.equal(typeForMime("application/octet-stream"), undefined);
  });
  it("takes the extension of the last path segment only", () => {
    assert.equal(urlExtension("https://a.test/dir.v2/photo.JPEG?size=large#x"), "jpeg");
    assert.equal(urlExtension("https://a.test/v1.2/photo"), "");
    assert.equal(urlExtension("https://a.test/.hidden"), "");
    assert.equal(urlExtension("not an address"), "");
  });
});

describe("what the library takes", () => {
  // Every extension the program's save route accepts, with the kind the library files it as.
  const taken: [string, string][] = [
    ["jpg", "image"], ["jpeg", "image"], ["png", "image"], ["gif", "image"], ["webp", "image"],
    ["avif", "image"], ["heic", "image"], ["heif", "image"], ["tif", "image"], ["tiff", "image"], ["bmp", "image"],
    ["svg", "vector"],
    ["mp4", "video"], ["webm", "video"], ["mov", "video"], ["mkv", "video"], ["avi", "video"],
    ["pdf", "pdf"],
  ];
  for (const [ext, kind] of taken) {
    it(`takes .${ext} as ${kind}`, () => assert.equal(typeForExtension(ext.toUpperCase())?.kind, kind));
  }
  it("takes the media types of the new pictures and clips", () => {
    const cases: [string, string, string][] = [
      ["image/avif", "avif", "image"],
      ["image/heic", "heic", "image"],
      ["image/heif", "heic", "image"],
      ["image/tiff", "tif", "image"],
      ["image/bmp", "bmp", "image"],
      ["video/quicktime", "mov", "video"],
      ["video/x-matroska", "mkv", "video"],
      ["video/x-msvideo", "avi", "video"],
    ];
    for (const [mime, ext, kind] of cases) assert.deepEqual([typeForMime(mime)?.ext, typeForMime(mime)?.kind], [ext, kind], mime);
  });
  it("still refuses what the library does not take, naming it", () => {
    for (const ext of ["ico", "jxl", "ogv", "mp3", "m4a", "html", "zip", "m3u8", "mpd"]) {
      const t = typeForExtension(ext);
      assert.ok(t, ext);
      assert.equal(t.kind, undefined, ext);
    }
    assert.equal(typeForMime("video/ogg")?.label, "an Ogg video");
  });
  it("says in a refusal what the library takes", () => {
    assert.equal(
      notTaken("photo.jxl", typeForExtension("jxl")!.label).message,
      "photo.jxl is a JPEG XL picture. Tavrin takes pictures (JPEG, PNG, GIF, WebP, AVIF, HEIC, TIFF, BMP), SVG drawings, videos (MP4, WebM, MOV, MKV, AVI) and PDF documents.",
    );
  });
});
