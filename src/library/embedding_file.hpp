// The file form of the embedding store, embeddings.json:
//   {"model": <string>, "dimension": <unsigned integer>, "vectors": {<id>: [<number>, ...]}}
// Reading is strict (all three members required, every vector element a number, no member given
// twice; other members are ignored) and streams, so a large file is never held in memory as a
// whole nor as a document tree. Writing uses two-space indentation, one element per line, the
// members in the order above, every number in the shortest decimal form that reads back to the
// same single-precision value, and a line feed at the end.
//
// Thread-safety: reentrant.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace tavrin {

struct EmbeddingData {
  std::string model;
  uint64_t dimension = 0;
  std::vector<std::pair<std::string, std::vector<float>>> vectors;
};

// Receives each vector as it is read; returns false (with a message) to stop reading.
using VectorSink =
    std::function<bool(std::string id, std::vector<float> vector, std::string& error)>;

struct EmbeddingHeader {
  std::string model;
  uint64_t dimension = 0;
};

// Reads the file form from `path` (or `text`), handing every vector to `sink` in file order.
// A repeated id is for the sink to refuse.
Result<EmbeddingHeader> read_embedding_file(const fs::path& path, const VectorSink& sink);
Result<EmbeddingHeader> read_embedding_text(std::string_view text, const VectorSink& sink);

// Whole-value forms (tests, tools).
Result<EmbeddingData> parse_embedding_data(std::string_view text);
std::string serialize_embedding_data(const EmbeddingData& data);

// Pieces of the written form, for writers that produce it directly.
void append_shortest_float(std::string& out, float v);
void append_embedding_header(std::string& out, std::string_view model, uint64_t dimension);
// One member of "vectors", indented, without a separator after it.
void append_embedding_vector(std::string& out, std::string_view id, const float* v, size_t n);

}  // namespace tavrin
