// run_media_job: the media step itself. It is built into the media worker program only, so that
// the main program never loads the decoders' libraries (media_job.hpp).
#include <utility>

#include "base/content_hash.hpp"
#include "ingest/media_job.hpp"
#include "media/media.hpp"
#include "media/perceptual_hash.hpp"

namespace tavrin {
namespace {

constexpr size_t kPaletteSize = 5;

// Turns an empty list into an absent palette; otherwise the outcome would be encoded with its
// palette flag set and a count of 0.
std::optional<std::vector<std::string>> palette_if_any(std::vector<std::string> colours) {
  if (colours.empty()) return std::nullopt;
  return colours;
}

// The reason for a failed read is dropped: the hash is simply absent and the rest of the outcome
// still stands.
std::optional<std::string> content_hash_of(const fs::path& file) {
  Result<std::string> hash = sha256_file_hex(file);
  if (!hash) return std::nullopt;
  return std::move(*hash);
}

}  // namespace

// Each case copies what its analysis found into the outcome and leaves the other fields absent.
// The content hash is taken after the switch, so a file that could not be decoded can still have
// one.
MediaOutcome run_media_job(const MediaJob& job) {
  MediaOutcome out;
  // Tested before the type, so it overrides both type and text_only, and none of the analyses that
  // write thumbnails is reached.
  if (job.hashes_only) {
    out.content_hash = content_hash_of(job.source);
    out.perceptual_hash =
        media::difference_hash_of_file(media::thumbnail_path(job.thumbnails_dir, job.id));
    return out;
  }
  switch (job.type) {
    case AssetType::Image: {
      media::PictureAnalysis a =
          media::analyze_picture(job.source, job.thumbnails_dir, job.id, job.website, kPaletteSize);
      // Each piece of a picture's result is taken on its own: one may have dimensions but no
      // thumbnail.
      if (a.dimensions) {
        out.width = a.dimensions->width;
        out.height = a.dimensions->height;
      }
      out.palette = palette_if_any(std::move(a.palette));
      out.thumbnail_written = a.thumbnail.has_value();
      out.perceptual_hash = a.perceptual_hash;
      break;
    }
    case AssetType::Vector: {
      auto a = media::analyze_svg(job.source, job.thumbnails_dir, job.id, kPaletteSize);
      // All or nothing, unlike a picture: when the drawing fails, dimensions, palette, thumbnail
      // and perceptual hash are all missing.
      if (a) {
        out.width = a->dimensions.width;
        out.height = a->dimensions.height;
        out.palette = palette_if_any(std::move(a->palette));
        out.thumbnail_written = true;
        out.perceptual_hash = a->perceptual_hash;
      }
      break;
    }
    case AssetType::Video: {
      media::VideoAnalysis a = media::analyze_video(job.source, job.thumbnails_dir, job.id);
      out.thumbnail_written = a.thumbnail.has_value();
      out.perceptual_hash = a.perceptual_hash;
      break;
    }
    case AssetType::Pdf:
      // Reads the words without being given the thumbnails folder, so the stored thumbnail stays
      // as it is.
      if (job.text_only) {
        out.pdf_text = media::read_pdf_text(job.source);
      } else {
        media::PdfAnalysis a = media::analyze_pdf(job.source, job.thumbnails_dir, job.id);
        out.thumbnail_written = a.thumbnail.has_value();
        out.pdf_text = std::move(a.text);
        out.perceptual_hash = a.perceptual_hash;
      }
      break;
    case AssetType::Website:
      break;
  }
  // The decoder has just read the file, so its bytes come from the page cache.
  if (!job.text_only) out.content_hash = content_hash_of(job.source);
  return out;
}

}  // namespace tavrin
