// PDF first pages with MuPDF. MuPDF reports errors through fz_try/fz_catch (setjmp), so the
// function that renders keeps only plain pointers in its frame and hands the page's rows to a
// sink that never throws.
//
// Each thread keeps its own MuPDF context (created on first use, dropped at thread exit) with an
// allocator that refuses to go beyond a fixed budget, so a hostile document fails instead of
// exhausting memory.
#include <mupdf/fitz.h>

#include <cstdlib>
#include <cstring>

#include "media/media.hpp"
#include "media/row_sink.hpp"
#include "media/thumbnail_builder.hpp"

namespace tavrin::media {

namespace {

constexpr float kPdfScale = 2.0f;  // 72 units per inch -> 144 pixels per inch
constexpr std::size_t kStoreBytes = 64u << 20;
constexpr std::size_t kBudgetBytes = kMaxDecodedBytes + (128u << 20);
constexpr std::size_t kHeader = 16;  // keeps malloc's alignment for the block after the size

struct Budget {
  std::size_t used = 0;
};

void* budget_malloc(void* user, std::size_t size) {
  auto* budget = static_cast<Budget*>(user);
  if (size > kBudgetBytes - budget->used) return nullptr;
  auto* base = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (base == nullptr) return nullptr;
  std::memcpy(base, &size, sizeof size);
  budget->used += size;
  return base + kHeader;
}

void budget_free(void* user, void* ptr) {
  if (ptr == nullptr) return;
  auto* base = static_cast<unsigned char*>(ptr) - kHeader;
  std::size_t size;
  std::memcpy(&size, base, sizeof size);
  static_cast<Budget*>(user)->used -= size;
  std::free(base);
}

void* budget_realloc(void* user, void* old, std::size_t size) {
  if (old == nullptr) return budget_malloc(user, size);
  if (size == 0) {
    budget_free(user, old);
    return nullptr;
  }
  auto* budget = static_cast<Budget*>(user);
  auto* base = static_cast<unsigned char*>(old) - kHeader;
  std::size_t old_size;
  std::memcpy(&old_size, base, sizeof old_size);
  if (size > old_size && size - old_size > kBudgetBytes - budget->used) return nullptr;
  auto* grown = static_cast<unsigned char*>(std::realloc(base, size + kHeader));
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, &size, sizeof size);
  budget->used = budget->used - old_size + size;
  return grown + kHeader;
}

void ignore_message(void*, const char*) {}

class ThreadContext {
 public:
  ~ThreadContext() {
    if (ctx_ != nullptr) fz_drop_context(ctx_);
  }
  fz_context* get() {
    if (ctx_ == nullptr && !failed_) {
      alloc_ = {&budget_, budget_malloc, budget_realloc, budget_free};
      ctx_ = fz_new_context(&alloc_, nullptr, kStoreBytes);
      if (ctx_ == nullptr || !register_handlers(ctx_)) {
        failed_ = true;
        return nullptr;
      }
      fz_set_error_callback(ctx_, ignore_message, nullptr);
      fz_set_warning_callback(ctx_, ignore_message, nullptr);
    }
    return ctx_;
  }

 private:
  static bool register_handlers(fz_context* ctx) {
    bool ok = true;
    fz_try(ctx) { fz_register_document_handlers(ctx); }
    fz_catch(ctx) { ok = false; }
    return ok;
  }
  Budget budget_;
  fz_alloc_context alloc_{};
  fz_context* ctx_ = nullptr;
  bool failed_ = false;
};

thread_local ThreadContext thread_context;

// Appends code point `c` to `out` as UTF-8; white space and control characters become one space
// (never two in a row, none at the start). Characters that are not Unicode scalar values are
// dropped.
void append_text_char(std::string& out, int c) {
  const bool space = c <= 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0x1680 ||
                     (c >= 0x2000 && c <= 0x200B) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
                     c == 0x205F || c == 0x3000 || c == 0xFEFF;
  if (space) {
    if (!out.empty() && out.back() != ' ') out.push_back(' ');
    return;
  }
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return;
  const auto u = static_cast<std::uint32_t>(c);
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xC0 | u >> 6));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else if (u < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | u >> 12));
    out.push_back(static_cast<char>(0x80 | (u >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | u >> 18));
    out.push_back(static_cast<char>(0x80 | (u >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

// Cuts `s` to at most `max` bytes on a character boundary, without a space at its end.
void cut_text(std::string& s, std::size_t max) {
  if (s.size() > max) {
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

// The words of one page in the order the page draws them, lines and blocks apart by a space, until
// `out` holds more than `max` bytes. Touches no MuPDF function that can throw.
void collect_page_text(const fz_stext_page* page, std::string& out, std::size_t max) {
  for (const fz_stext_block* b = page->first_block; b != nullptr; b = b->next) {
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (const fz_stext_line* l = b->u.t.first_line; l != nullptr; l = l->next) {
      for (const fz_stext_char* ch = l->first_char; ch != nullptr; ch = ch->next) {
        append_text_char(out, ch->c);
        if (out.size() > max) return;
      }
      append_text_char(out, ' ');
    }
  }
}

// What read_document() is asked for: the first page's rows (sink), the document's words (text),
// or both.
struct DocumentRequest {
  RowSink* sink = nullptr;
  PdfText* text = nullptr;
};

// Opens the document once and serves `request`: renders page 0 at scale 2 in device RGB without
// alpha (annotations and widgets included) into the sink; reads the title and the words of the
// first pages into the text. Returns false on any MuPDF error (the text may then be partly
// filled; the caller drops it).
bool read_document(fz_context* ctx, const char* path, const DocumentRequest& request) {
  fz_document* doc = nullptr;
  fz_page* page = nullptr;
  fz_pixmap* pix = nullptr;
  fz_stext_page* words = nullptr;
  bool ok = false;
  fz_var(doc);
  fz_var(page);
  fz_var(pix);
  fz_var(words);
  fz_var(ok);
  fz_try(ctx) {
    doc = fz_open_document(ctx, path);
    // Without its password the page cannot be decrypted and would render as a blank sheet;
    // that is no picture of the document.
    if (fz_needs_password(ctx, doc)) fz_throw(ctx, FZ_ERROR_GENERIC, "password required");
    page = fz_load_page(ctx, doc, 0);
    if (request.sink != nullptr) {
      const fz_matrix ctm = fz_scale(kPdfScale, kPdfScale);
      // Refuse pages whose picture would exceed the decode limit before MuPDF allocates it.
      const fz_irect box = fz_round_rect(fz_transform_rect(fz_bound_page(ctx, page), ctm));
      const std::int64_t bw = std::int64_t{box.x1} - box.x0;
      const std::int64_t bh = std::int64_t{box.y1} - box.y0;
      if (bw <= 0 || bh <= 0 || bw > 0xFFFFFFFF || bh > 0xFFFFFFFF ||
          !decoded_size_allowed(static_cast<std::uint32_t>(bw), static_cast<std::uint32_t>(bh),
                                PixelLayout::Rgb8)) {
        fz_throw(ctx, FZ_ERROR_GENERIC, "page too large");
      }
      pix = fz_new_pixmap_from_page(ctx, page, ctm, fz_device_rgb(ctx), 0);
      const int w = fz_pixmap_width(ctx, pix);
      const int h = fz_pixmap_height(ctx, pix);
      const int n = fz_pixmap_components(ctx, pix);
      const std::ptrdiff_t stride = fz_pixmap_stride(ctx, pix);
      // Three bytes per pixel in rows of at least 3w bytes: anything else is not device RGB.
      if (!(w > 0 && h > 0 && n == 3 && stride >= std::ptrdiff_t{w} * 3 &&
            request.sink->begin(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                PixelLayout::Rgb8))) {
        fz_throw(ctx, FZ_ERROR_GENERIC, "not a device RGB picture");
      }
      const unsigned char* samples = fz_pixmap_samples(ctx, pix);
      for (int y = 0; y < h; ++y)
        request.sink->row(static_cast<std::uint32_t>(y), samples + stride * y);
      fz_drop_pixmap(ctx, pix);
      pix = nullptr;
    }
    if (request.text != nullptr) {
      char title[kPdfTitleMaxBytes * 2];
      if (fz_lookup_metadata(ctx, doc, FZ_META_INFO_TITLE, title, sizeof title) > 0) {
        title[sizeof title - 1] = '\0';
        for (const char* c = title; *c != '\0'; ++c) request.text->title.push_back(*c);
      }
      const int pages = fz_count_pages(ctx, doc);
      for (int i = 0; i < pages && i < static_cast<int>(kPdfTextMaxPages) &&
                      request.text->text.size() <= kPdfTextMaxBytes;
           ++i) {
        if (i > 0) {
          fz_drop_page(ctx, page);
          page = nullptr;
          page = fz_load_page(ctx, doc, i);
        }
        words = fz_new_stext_page_from_page(ctx, page, nullptr);
        collect_page_text(words, request.text->text, kPdfTextMaxBytes);
        append_text_char(request.text->text, ' ');
        fz_drop_stext_page(ctx, words);
        words = nullptr;
      }
    }
    ok = true;
  }
  fz_always(ctx) {
    fz_drop_stext_page(ctx, words);
    fz_drop_pixmap(ctx, pix);
    fz_drop_page(ctx, page);
    fz_drop_document(ctx, doc);
  }
  fz_catch(ctx) { ok = false; }
  return ok;
}

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The title as UTF-8 text on one line, cut to its limit; the words cut to theirs.
void tidy(PdfText& text) {
  std::string title;
  for (unsigned char c : text.title) {
    if (c < 0x20 || c == 0x7F) {
      if (!title.empty() && title.back() != ' ') title.push_back(' ');
    } else {
      title.push_back(static_cast<char>(c));
    }
  }
  // MuPDF hands the title over as UTF-8 already; a title that still is not is dropped.
  // A title longer than the lookup's buffer arrives cut, perhaps inside a character.
  std::size_t lead = title.size();
  while (lead > 0 && title.size() - lead < 4 &&
         (static_cast<unsigned char>(title[lead - 1]) & 0xC0) == 0x80)
    --lead;
  if (lead > 0 && static_cast<unsigned char>(title[lead - 1]) >= 0xC0) {
    const auto c = static_cast<unsigned char>(title[lead - 1]);
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (title.size() - (lead - 1) < need) title.resize(lead - 1);
  }
  text.title = valid_utf8(title) ? std::move(title) : std::string();
  while (!text.title.empty() && text.title.front() == ' ') text.title.erase(0, 1);
  cut_text(text.title, kPdfTitleMaxBytes);
  cut_text(text.text, kPdfTextMaxBytes);
}

PdfAnalysis run_pdf(const std::filesystem::path& source,
                    const std::filesystem::path* thumbnails_dir, std::string_view id,
                    bool want_text) {
  PdfAnalysis out;
  const std::string& path = source.native();
  if (!valid_utf8(path)) return out;
  fz_context* ctx = thread_context.get();
  if (ctx == nullptr) return out;
  ThumbnailSink sink;
  PdfText text;
  const bool read = read_document(
      ctx, path.c_str(),
      DocumentRequest{thumbnails_dir != nullptr ? &sink : nullptr, want_text ? &text : nullptr});
  // Documents share nothing; keep the worker's memory down between them.
  fz_empty_store(ctx);
  if (!read) return out;
  if (want_text) {
    tidy(text);
    out.text = std::move(text);
  }
  if (thumbnails_dir == nullptr) return out;
  if (auto image = sink.take()) {
    out.perceptual_hash = thumbnail_hash(*image);
    out.thumbnail = write_thumbnail(*image, *thumbnails_dir, id);
  }
  return out;
}

}  // namespace

PdfAnalysis analyze_pdf(const std::filesystem::path& source,
                        const std::filesystem::path& thumbnails_dir, std::string_view id) {
  return run_pdf(source, &thumbnails_dir, id, /*want_text=*/true);
}

std::optional<PdfText> read_pdf_text(const std::filesystem::path& source) {
  return run_pdf(source, nullptr, {}, /*want_text=*/true).text;
}

ThumbnailResult generate_pdf_thumbnail(const std::filesystem::path& source,
                                       const std::filesystem::path& thumbnails_dir,
                                       std::string_view id) {
  return run_pdf(source, &thumbnails_dir, id, /*want_text=*/false).thumbnail;
}

}  // namespace tavrin::media
