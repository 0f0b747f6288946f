// What a fetched file really is, and whether the library takes it. The library files an item by
// the extension of the name it is uploaded under, so that name must carry the extension of the
// real type: the bytes decide first, then the response's media type, then the address.

/** The kinds the library records for the files this extension sends. */
export type Kind = "image" | "video" | "pdf" | "vector";

export interface FileType {
  /** Extension without the dot, lower case. */
  ext: string;
  mime: string;
  /** Set when the library catalogues this type; absent for types it refuses. */
  kind?: Kind;
  /** How a person would name the type in a message ("a JPEG XL picture"). */
  label: string;
  /** For taken types, the name the list of what the library takes gives it ("HEIC"). */
  short?: string;
}

const T = (ext: string, mime: string, label: string, kind?: Kind, short?: string): FileType => ({ ext, mime, label, kind, short });

// The types the library catalogues, each with the short name the refusal message lists it by.
const TAKEN: FileType[] = [
  T("jpg", "image/jpeg", "a JPEG picture", "image", "JPEG"),
  T("png", "image/png", "a PNG picture", "image", "PNG"),
  T("gif", "image/gif", "a GIF picture", "image", "GIF"),
  T("webp", "image/webp", "a WebP picture", "image", "WebP"),
  T("avif", "image/avif", "an AVIF picture", "image", "AVIF"),
  // HEIF files are filed as HEIC: the library decodes both alike, and a name ending in .heif is
  // kept as it is (an alias, below).
  T("heic", "image/heic", "a HEIC picture", "image", "HEIC"),
  T("tif", "image/tiff", "a TIFF picture", "image", "TIFF"),
  T("bmp", "image/bmp", "a BMP picture", "image", "BMP"),
  T("svg", "image/svg+xml", "an SVG drawing", "vector", "SVG"),
  T("mp4", "video/mp4", "an MP4 video", "video", "MP4"),
  T("webm", "video/webm", "a WebM video", "video", "WebM"),
  T("mov", "video/quicktime", "a QuickTime video", "video", "MOV"),
  T("mkv", "video/x-matroska", "a Matroska video", "video", "MKV"),
  T("avi", "video/x-msvideo", "an AVI video", "video", "AVI"),
  T("pdf", "application/pdf", "a PDF document", "pdf", "PDF"),
];

// Types that are recognised only to be named in a refusal.
const REFUSED: FileType[] = [
  T("ico", "image/x-icon", "an icon file"),
  T("jxl", "image/jxl", "a JPEG XL picture"),
  T("ogv", "video/ogg", "an Ogg video"),
  T("m4a", "audio/mp4", "an audio file"),
  T("mp3", "audio/mpeg", "an audio file"),
  T("html", "text/html", "a web page"),
  T("zip", "application/zip", "a ZIP archive"),
  T("m3u8", "application/vnd.apple.mpegurl", "a stream playlist"),
  T("mpd", "application/dash+xml", "a stream playlist"),
];

const BY_EXT = new Map<string, FileType>();
const BY_MIME = new Map<string, FileType>();
for (const t of [...TAKEN, ...REFUSED]) {
  BY_EXT.set(t.ext, t);
  BY_MIME.set(t.mime, t);
}
for (const [alias, ext] of [
  ["jpeg", "jpg"],
  ["jpe", "jpg"],
  ["jfif", "jpg"],
  ["m4v", "mp4"],
  ["tiff", "tif"],
  ["heif", "heic"],
  ["htm", "html"],
  ["qt", "mov"],
] as const) {
  BY_EXT.set(alias, BY_EXT.get(ext)!);
}
for (const [alias, ext] of [
  ["image/jpg", "jpg"],
  ["image/pjpeg", "jpg"],
  ["image/x-png", "png"],
  // An animated PNG is a PNG file; browsers name it so in <source type>.
  ["image/apng", "png"],
  ["image/svg", "svg"],
  ["image/vnd.microsoft.icon", "ico"],
  ["image/heif", "heic"],
  ["image/heic-sequence", "heic"],
  ["image/heif-sequence", "heic"],
  ["image/x-ms-bmp", "bmp"],
  ["video/avi", "avi"],
  ["video/msvideo", "avi"],
  ["application/x-pdf", "pdf"],
  ["application/xhtml+xml", "html"],
  ["application/x-mpegurl", "m3u8"],
  ["audio/mpegurl", "m3u8"],
  ["audio/x-mpegurl", "m3u8"],
] as const) {
  BY_MIME.set(alias, BY_EXT.get(ext)!);
}

const shortNames = (kind: Kind) =>
  TAKEN.filter((t) => t.kind === kind)
    .map((t) => t.short)
    .join(", ");

/** The list of what the library takes, for messages; made from the table so it stays true. */
export const TAKEN_TEXT = `pictures (${shortNames("image")}), ${shortNames("vector")} drawings, videos (${shortNames("video")}) and ${shortNames("pdf")} documents`;

export function typeForExtension(ext: string): FileType | undefined {
  return BY_EXT.get(ext.toLowerCase());
}

/** The media type without parameters, lower case ("image/png; q=1" → "image/png"). */
export function essence(contentType: string | null | undefined): string {
  return (contentType ?? "").split(";")[0].trim().toLowerCase();
}

export function typeForMime(contentType: string | null | undefined): FileType | undefined {
  return BY_MIME.get(essence(contentType));
}

const ascii = (bytes: Uint8Array, at: number, text: string) => {
  if (bytes.length < at + text.length) return false;
  for (let i = 0; i < text.length; i++) if (bytes[at + i] !== text.charCodeAt(i)) return false;
  return true;
};

/** The type named by the file's first bytes, when they identify one. */
export function sniff(bytes: Uint8Array): FileType | undefined {
  const b = bytes;
  if (b.length >= 3 && b[0] === 0xff && b[1] === 0xd8 && b[2] === 0xff) return BY_EXT.get("jpg");
  if (ascii(b, 0, "\x89PNG\r\n\x1a\n")) return BY_EXT.get("png");
  if (ascii(b, 0, "GIF87a") || ascii(b, 0, "GIF89a")) return BY_EXT.get("gif");
  if (ascii(b, 0, "RIFF") && ascii(b, 8, "WEBP")) return BY_EXT.get("webp");
  if (ascii(b, 0, "RIFF") && ascii(b, 8, "AVI ")) return BY_EXT.get("avi");
  if (ascii(b, 4, "ftyp")) return sniffFtyp(b);
  if (b.length >= 4 && b[0] === 0x1a && b[1] === 0x45 && b[2] === 0xdf && b[3] === 0xa3) {
    // EBML: the DocType element (0x42 0x82) near the start says WebM or Matroska.
    const head = String.fromCharCode(...b.subarray(0, Math.min(b.length, 64)));
    return head.includes("\x42\x82\x84webm") || !head.includes("matroska") ? BY_EXT.get("webm") : BY_EXT.get("mkv");
  }
  if (ascii(b, 0, "%PDF-")) return BY_EXT.get("pdf");
  if (ascii(b, 0, "BM") && b.length >= 14) return BY_EXT.get("bmp");
  if (b.length >= 4 && b[0] === 0 && b[1] === 0 && b[2] === 1 && b[3] === 0) return BY_EXT.get("ico");
  if (ascii(b, 0, "II*\0") || ascii(b, 0, "MM\0*")) return BY_EXT.get("tif");
  if (ascii(b, 0, "\xff\x0a") || ascii(b, 4, "JXL ")) return BY_EXT.get("jxl");
  if (ascii(b, 0, "ID3") || (b.length >= 2 && b[0] === 0xff && (b[1] & 0xe0) === 0xe0)) return BY_EXT.get("mp3");
  if (ascii(b, 0, "PK\x03\x04")) return BY_EXT.get("zip");
  return sniffText(b);
}

// Brands of the ISO media file family: AV1 stills and sequences; HEVC stills and sequences;
// and the bare HEIF structure, which says nothing of the coding, so its compatible brands decide.
const AVIF_BRANDS = new Set(["avif", "avis"]);
const HEIC_BRANDS = new Set(["heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs"]);
const HEIF_BRANDS = new Set(["mif1", "msf1"]);

// An ISO media file (its first box is "ftyp"): the major brand names the type; any brand not
// known here is taken for MP4, the most common member of the family.
function sniffFtyp(b: Uint8Array): FileType | undefined {
  const brand = (at: number) => String.fromCharCode(...b.subarray(at, at + 4));
  const major = brand(8);
  if (AVIF_BRANDS.has(major)) return BY_EXT.get("avif");
  if (HEIC_BRANDS.has(major)) return BY_EXT.get("heic");
  if (HEIF_BRANDS.has(major)) {
    // The compatible brands follow the minor version, to the end of the box.
    const boxEnd = Math.min(b.length, ((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]) >>> 0);
    for (let at = 16; at + 4 <= boxEnd; at += 4) if (AVIF_BRANDS.has(brand(at))) return BY_EXT.get("avif");
    return BY_EXT.get("heic");
  }
  if (major === "qt  ") return BY_EXT.get("mov");
  if (major === "M4A " || major === "M4B ") return BY_EXT.get("m4a");
  return BY_EXT.get("mp4");
}

// Markup: an SVG document, an HTML page or a stream playlist, told apart by their opening text.
function sniffText(b: Uint8Array): FileType | undefined {
  let text = new TextDecoder("utf-8", { fatal: false }).decode(b.subarray(0, 4096));
  text = text.replace(/^\uFEFF/, "").trimStart();
  if (text.startsWith("#EXTM3U")) return BY_EXT.get("m3u8");
  if (!text.startsWith("<")) return undefined;
  // Skip the XML declaration, comments, processing instructions and a doctype before the root.
  const root = /^(?:\s*(?:<\?[\s\S]*?\?>|<!--[\s\S]*?-->|<!DOCTYPE[^>[]*(?:\[[\s\S]*?\])?\s*>))*\s*<([A-Za-z][\w:.-]*)/i.exec(text);
  const name = root?.[1].toLowerCase();
  if (name === "svg" || name?.endsWith(":svg")) return BY_EXT.get("svg");
  if (name === "mpd") return BY_EXT.get("mpd");
  if (name === "html" || /^<!doctype html/i.test(text) || /^<(head|body|p|div|meta|title)\b/i.test(text)) return BY_EXT.get("html");
  return undefined;
}

/** The extension of an address's last path segment ("" when it has none). */
export function urlExtension(address: string): string {
  let path: string;
  try {
    path = new URL(address).pathname;
  } catch {
    return "";
  }
  const last = path.slice(path.lastIndexOf("/") + 1);
  const dot = last.lastIndexOf(".");
  return dot > 0 ? last.slice(dot + 1).toLowerCase() : "";
}

/**
 * The real type of a file: its bytes when they identify it, else the response's media type
 * (unless it says nothing, like application/octet-stream), else the address's extension.
 * Undefined when none of them names a type.
 */
export function decideType(bytes: Uint8Array, contentType: string | null, address: string): FileType | undefined {
  return sniff(bytes) ?? typeForMime(contentType) ?? typeForExtension(urlExtension(address));
}
