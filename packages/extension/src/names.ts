// File names for saved items: taken from the server's Content-Disposition or the address, made
// safe, and given the extension of the file's real type.

import { typeForExtension, type FileType } from "./file_types";

const MAX_NAME = 120;

/** The file name a Content-Disposition header offers (filename* preferred), or "". */
export function dispositionName(header: string | null): string {
  if (!header) return "";
  const star = /filename\*\s*=\s*([^']*)'[^']*'([^;]+)/i.exec(header);
  if (star) {
    try {
      return decodeURIComponent(star[2].trim().replace(/^"|"$/g, ""));
    } catch {
      // fall through to the plain parameter
    }
  }
  const plain = /(?:^|;)\s*filename\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^;]*))/i.exec(header);
  if (!plain) return "";
  return (plain[1] !== undefined ? plain[1].replace(/\\(.)/g, "$1") : plain[2]).trim();
}

/** The decoded last segment of an address's path, or "" (data: and blob: addresses have none). */
export function addressName(address: string): string {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return "";
  }
  if (url.protocol !== "http:" && url.protocol !== "https:" && url.protocol !== "file:") return "";
  const last = url.pathname.slice(url.pathname.lastIndexOf("/") + 1);
  try {
    return decodeURIComponent(last);
  } catch {
    return last;
  }
}

/** A name without path separators, control characters or quotes, and not too long. */
export function safeName(name: string): string {
  let s = name
    .replace(/\s+/g, " ")
    .replace(/[\u0000-\u001f\u007f"\\/:*?<>|]+/g, "_")
    .trim()
    .replace(/^\.+/, "");
  if (s.length > MAX_NAME) {
    const dot = s.lastIndexOf(".");
    const ext = dot > 0 && s.length - dot <= 10 ? s.slice(dot) : "";
    s = s.slice(0, MAX_NAME - ext.length).trimEnd() + ext;
  }
  return s;
}

/**
 * The name to save a file under: `candidate` (or `fallback` when it is empty) with its extension
 * made that of `type`. A name whose extension names another media type has it replaced
 * ("photo.png" holding JPEG bytes → "photo.jpg"); any other name keeps it and gets the right one
 * appended ("download.php" → "download.php.jpg"); an alias of the right one is kept ("a.jpeg").
 */
export function nameWithExtension(candidate: string, fallback: string, type: FileType): string {
  let name = safeName(candidate) || safeName(fallback) || "item";
  const dot = name.lastIndexOf(".");
  const ext = dot > 0 ? name.slice(dot + 1) : "";
  const known = ext ? typeForExtension(ext) : undefined;
  if (known === type) return name;
  if (known) name = name.slice(0, dot);
  return `${name}.${type.ext}`;
}
