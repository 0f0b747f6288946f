// The fixed tables of accepted file extensions: which files the processor takes in at all, which
// asset type each gets and which media type is recorded for it. Only the extension decides; the
// content is never inspected.
//
// Thread-safety: stateless; every function is reentrant.
#pragma once

#include <map>
#include <string>

#include "base/fs.hpp"
#include "library/asset.hpp"

namespace tavrin {

// Extension (lower case, no dot) → asset type: jpg jpeg png gif webp heic heif avif tif tiff bmp
// are Image, svg is Vector, mp4 webm mov mkv avi are Video, pdf is Pdf. No extension maps to
// Website; that type only ever comes from a sidecar. Built anew on each call.
std::map<std::string, AssetType> ext_to_type();

// The same extensions → media type ("image/jpeg", "image/svg+xml", ...). Built anew on each call.
std::map<std::string, std::string> ext_to_mime();

// The media type recorded for an extension key: ext_to_mime's entry, else
// "application/octet-stream".
std::string mime_for_extension(const std::string& key);

// The lookup key of a path: the part of the file name after its last dot, with full Unicode
// lower-casing. Empty when the name has no dot, is a dot-file without another dot (".DS_Store"),
// or when the extension is not valid UTF-8. "photo.PNG" → "png", "archive.tar.gz" → "gz".
std::string extension_key(const fs::path& path);

}  // namespace tavrin
