// The quick reader of catalog.json in the form this program writes it (catalog_text.hpp).
//
// It reads only that exact form: every byte must be where the serialiser would put it, with its
// layout, member order, escapes (the short ones where there is one, else \u00xx in lower case,
// and only for what must be escaped), numbers without leading zeros and valid UTF-8. So a text it
// accepts is, byte for byte, what serialize_catalog gives for the records it read, and reads to
// the same records through the general parser (parse_catalog): there is nothing left to check.
// Anything else (a file written by hand or by another program, a damaged one) makes it give up,
// and the caller reads the text with the general parser, which also explains what is wrong.
// Reading the store's own form this way takes about 40% less time than the general parser and the
// check of each record's text together, and holds no more than a window of the text at a time.
//
// Thread-safety: reentrant.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "library/asset.hpp"
#include "library/catalog_text.hpp"

namespace tavrin {

struct ExactCatalogText {
  uint32_t version = 1;
  std::vector<TextSpan> spans;  // where each record's text lies, in order
  uint64_t bytes = 0;           // the size of the whole text
};

// Where the text comes from, in order: fills `to` with up to `room` bytes and says how many (0 at
// the end of the text, -1 when reading failed).
using TextSource = std::function<ssize_t(char* to, size_t room)>;

// Reads the text through a window of about `window` bytes (it grows only for a record larger
// than that), so that a large file is never held whole; hands each record to `each` as it is
// read. nullopt as soon as the text is not in the exact form or cannot be read (records may have
// been handed over by then: the caller discards them).
std::optional<ExactCatalogText> read_exact_catalog(const TextSource& source,
                                                   const std::function<void(Asset&&)>& each,
                                                   size_t window = size_t{1} << 20);

// Where the text comes from by position: fills `to` with up to `room` bytes of the text from `at`
// on and says how many (0 past its end, -1 when reading failed). Called from several threads at
// once.
using TextAt = std::function<ssize_t(uint64_t at, char* to, size_t room)>;

// The same for a text of `size` bytes read by position in up to `runs` runs of records side by
// side, each on a thread of its own (the first on the caller's): a large catalog is mostly fresh
// memory for its records and the work of parsing them, and both spread over the cores. A run
// begins between the two records nearest after an equal share of the text (fewer runs when there
// is no such place). `each` is called with the run's number, on that run's thread: the records of
// run 0 come first in the text, then those of run 1, and so on. The runs together read exactly
// what one reader would, and take exactly the texts it takes.
std::optional<ExactCatalogText> read_exact_catalog_runs(
    const TextAt& source, uint64_t size, unsigned runs,
    const std::function<void(unsigned run, Asset&&)>& each, size_t window = size_t{1} << 20);

// The same for a text in memory.
std::optional<ExactCatalogText> read_exact_catalog_text(std::string_view text,
                                                        const std::function<void(Asset&&)>& each,
                                                        size_t window = size_t{1} << 20);

}  // namespace tavrin
