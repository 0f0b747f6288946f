// A fast reader of embeddings.json for the shape this program writes: a root object with exactly
// the members "model" (a string), "dimension" (an unsigned integer) and "vectors" (an object of
// arrays of numbers), every key and string printable ASCII without escapes. At 100,000 vectors
// of 768 numbers the file is about a gigabyte of text; the general reader (embedding_file.hpp)
// takes seconds over it, most of it per-number overhead. This one maps the file, finds the
// vectors with a byte scan, and converts their numbers on two threads.
//
// It decides nothing on its own: a file outside that shape — another member, an escape, a
// non-ASCII character, anything that is not valid JSON, a number out of single-precision range —
// is left to read_embedding_file, which reads every valid file and explains every invalid one.
// For a file both readers take, the sink receives the same ids and bit-identical vectors in the
// same order, and the outcome is the same.
//
// Thread-safety: reentrant. The sink is called on the calling thread, in file order.
#pragma once

#include <optional>

#include "base/fs.hpp"
#include "base/result.hpp"
#include "library/embedding_file.hpp"

namespace tavrin {

// Blocking. The outcome read_embedding_file(path, sink) would have; nullopt when the file is not
// in the shape above (or cannot be mapped). Then the sink may already have received some of the
// file's vectors: the caller discards them and reads the file with read_embedding_file.
std::optional<Result<EmbeddingHeader>> read_embedding_file_fast(const fs::path& path,
                                                                const VectorSink& sink);

}  // namespace tavrin
