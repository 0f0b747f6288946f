// MediaJob and MediaOutcome: the media step of taking in one file, as plain values that can
// cross a process boundary.
//
// A job names the source file, the thumbnails folder, the asset id, the asset type its extension
// gave and whether the file is a capture of a web page; the outcome holds what the processor
// records: dimensions, the colour palette, whether a thumbnail was written and, for a PDF, the
// title and words of its first pages. A job may also ask only for a PDF's words (text_only), to
// describe a stored document again without touching its thumbnail. Every job that reads a file
// whole (all but text_only) also gives the file's content hash and, for anything with a
// thumbnail, the thumbnail picture's perceptual hash. A hashes_only job gives just those two for
// an asset already stored: the content hash of `source` and the perceptual hash read from its
// thumbnail file `<thumbnails_dir>/<id>_thumb.jpg`, writing nothing.
// run_media_job() performs a job in the calling process; the media worker runs the very same
// function in its own process, and encode/decode carry both records through a pipe unchanged.
// run_media_job lives in the tavrin_media_job library (media_job_run.cpp), which only the media
// worker program and tests link: the main program never loads the decoders.
//
// Thread-safety: plain values; functions are reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/result.hpp"
#include "library/asset.hpp"
#include "media/media.hpp"

namespace tavrin {

struct MediaJob {
  AssetType type = AssetType::Image;  // from the extension: Image, Vector, Video or Pdf
  bool website = false;               // an Image whose sidecar says "website"
  fs::path source;
  fs::path thumbnails_dir;
  std::string id;
  bool text_only = false;    // a Pdf: read its words only, write no thumbnail
  bool hashes_only = false;  // any type: the two hashes of a stored asset, write nothing

  bool operator==(const MediaJob&) const = default;
};

struct MediaOutcome {
  // Set together, for pictures whose size could be read and for drawings that rendered.
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
  // Set only when at least one colour was found.
  std::optional<std::vector<std::string>> palette;
  bool thumbnail_written = false;
  // PDFs: what the document says; absent when it could not be read.
  std::optional<media::PdfText> pdf_text;
  // SHA-256 of the file's bytes (64 hex digits); absent when the file could not be read.
  std::optional<std::string> content_hash;
  // The thumbnail picture's difference hash (media/perceptual_hash.hpp); absent without one.
  std::optional<uint64_t> perceptual_hash;

  bool operator==(const MediaOutcome&) const = default;
};

// Blocking. Pictures: dimensions, thumbnail (the website crop when job.website) and five
// dominant colours from one decode. Drawings: rendered once, thumbnail written, dimensions and
// five colours from the rendering. Videos: the thumbnail only. PDFs: the thumbnail and the
// document's words from one opening (only the words when job.text_only). Never fails; a missing
// piece is simply absent. Any other type does nothing.
MediaOutcome run_media_job(const MediaJob& job);

// Compact binary forms for the worker pipe. Paths are carried as raw bytes, so names that are
// not UTF-8 survive.
std::string encode_media_job(const MediaJob& job);
Result<MediaJob> decode_media_job(std::string_view bytes);
std::string encode_media_outcome(const MediaOutcome& outcome);
Result<MediaOutcome> decode_media_outcome(std::string_view bytes);

}  // namespace tavrin
