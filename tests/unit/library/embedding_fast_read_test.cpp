#include "library/embedding_fast_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "library/embedding_file.hpp"
#include "support/temp_dir.hpp"

namespace tavrin {
namespace {

// What a reader handed over and answered, with each float as its bits.
struct Outcome {
  std::vector<std::pair<std::string, std::vector<uint32_t>>> vectors;
  bool ok = false;
  std::string model, error;
  uint64_t dimension = 0;

  bool operator==(const Outcome&) const = default;
};

// A sink that refuses a repeated id, as the store's does.
VectorSink recording(Outcome& out) {
  return [&out](std::string id, std::vector<float> v, std::string& err) {
    for (const auto& [seen, _] : out.vectors)
      if (seen == id) {
        err = "duplicate member `" + id + "`";
        return false;
      }
    std::vector<uint32_t> bits(v.size());
    if (!v.empty()) std::memcpy(bits.data(), v.data(), v.size() * sizeof(float));
    out.vectors.emplace_back(std::move(id), std::move(bits));
    return true;
  };
}

void finish(Outcome& out, const Result<EmbeddingHeader>& r) {
  out.ok = r.has_value();
  if (r) {
    out.model = r->model;
    out.dimension = r->dimension;
  } else {
    out.error = r.error().message;
  }
}

struct Both {
  Outcome general, fast;
  bool took = false;  // the fast reader gave an answer
};

Both read_both(const std::string& text) {
  TempDir dir;
  fs::path p = dir.path() / "embeddings.json";
  EXPECT_TRUE(write_file(p, text));
  Both b;
  finish(b.general, read_embedding_file(p, recording(b.general)));
  auto fast = read_embedding_file_fast(p, recording(b.fast));
  b.took = fast.has_value();
  if (fast) finish(b.fast, *fast);
  return b;
}

// Files in the shape the program writes are read by the fast reader, with the general reader's
// vectors to the bit and its answer; everything else is handed back to the general reader.
TEST(EmbeddingFastRead, AgreesWithTheGeneralReaderOrStepsAside) {
  struct Case {
    const char* name;
    std::string text;
    bool fast;
  } cases[] = {
      {"as written",
       "{\n  \"model\": \"m\",\n  \"dimension\": 3,\n  \"vectors\": {\n    \"a\": [\n"
       "      0.1,\n      -0.25,\n      3e-2\n    ],\n    \"b\": [1,2,3]\n  }\n}\n",
       true},
      {"numbers of every form",
       R"({"vectors":{"x":[0,-0,1.5e3,1E-3,2e+2,-7,12345678901234567890,0.1234567890123]},"dimension":8,"model":""})",
       true},
      {"empty arrays and other lengths",
       R"({"model":"m","dimension":2,"vectors":{"a":[],"b":[1],"c":[1,2]}})", true},
      {"no vectors", R"( {"model":"m","dimension":0,"vectors":{}} )", true},
      {"repeated id: the sink's error",
       R"({"model":"m","dimension":1,"vectors":{"a":[1],"a":[2]}})", true},
      {"another member", R"({"model":"m","dimension":1,"extra":[1],"vectors":{"a":[1]}})", false},
      {"escaped id", R"({"model":"m","dimension":1,"vectors":{"\u0061":[1]}})", false},
      {"non-ASCII model", "{\"model\":\"caf\xc3\xa9\",\"dimension\":1,\"vectors\":{\"a\":[1]}}",
       false},
      {"numbers out of range",
       R"({"model":"m","dimension":1,"vectors":{"a":[1e999,-1e999,1e-999,1e-45]}})", true},
      {"a number too long",
       "{\"model\":\"m\",\"dimension\":1,\"vectors\":{\"a\":[0." + std::string(80, '1') + "]}}",
       false},
      {"string in a vector", R"({"model":"m","dimension":1,"vectors":{"a":["]",1]}})", false},
      {"nested array", R"({"model":"m","dimension":1,"vectors":{"a":[[1]]}})", false},
      {"trailing comma", R"({"model":"m","dimension":1,"vectors":{"a":[1,]}})", false},
      {"leading zero", R"({"model":"m","dimension":1,"vectors":{"a":[01]}})", false},
      {"bare dot", R"({"model":"m","dimension":1,"vectors":{"a":[1.]}})", false},
      {"missing member", R"({"model":"m","vectors":{"a":[1]}})", false},
      {"dimension as a fraction", R"({"model":"m","dimension":1.0,"vectors":{}})", false},
      {"trailing text", R"({"model":"m","dimension":1,"vectors":{}} x)", false},
      {"cut short", R"({"model":"m","dimension":1,"vectors":{"a":[1,2)", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    Both b = read_both(c.text);
    EXPECT_EQ(b.took, c.fast) << c.name;
    if (b.took) {
      EXPECT_EQ(b.fast, b.general) << c.name;
    }
  }
}

// Many vectors, across the blocks the reader converts on two threads, in the written form.
TEST(EmbeddingFastRead, ManyVectorsInFileOrder) {
  EmbeddingData d;
  d.model = "nomic-embed-text";
  d.dimension = 7;
  std::mt19937 rnd(3);
  std::normal_distribution<float> g;
  for (int i = 0; i < 5000; ++i) {
    std::vector<float> v(7);
    for (auto& x : v) x = g(rnd);
    d.vectors.emplace_back("id-" + std::to_string(i * 7919 % 5000), std::move(v));
  }
  Both b = read_both(serialize_embedding_data(d));
  ASSERT_TRUE(b.took);
  EXPECT_TRUE(b.fast.ok);
  EXPECT_EQ(b.fast.vectors.size(), 5000u);
  EXPECT_EQ(b.fast, b.general);
}

// Numbers of every kind the file may hold, converted to the bit as the general reader does:
// shortest forms of random floats, decimals of 1 to 20 digits with exponents, values next to a
// float midpoint, and midpoints written out in full.
TEST(EmbeddingFastRead, NumbersConvertToTheBit) {
  std::mt19937_64 rnd(5);
  std::string text = R"({"model":"m","dimension":1,"vectors":{)";
  int vectors = 0;
  std::string vec;
  auto close_vector = [&] {
    if (vectors++) text += ",";
    text += "\"" + std::to_string(vectors) + "\":[" + vec + "]";
    vec.clear();
  };
  auto add = [&](const std::string& number) {
    vec += vec.empty() ? "" : ",";
    vec += number;
    if (vec.size() > 4000) close_vector();
  };
  char buf[64];
  for (int i = 0; i < 60000; ++i) {
    // A random finite float, in the shortest form the store writes.
    uint32_t bits = static_cast<uint32_t>(rnd());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (std::isfinite(f)) {
      std::string s;
      append_shortest_float(s, f);
      add(s);
    }
    // A random decimal of 1 to 20 significant digits: ddd.ddd or 0.ddd, maybe with an exponent.
    std::string digits(1 + rnd() % 20, '0');
    for (auto& c : digits) c = static_cast<char>('0' + rnd() % 10);
    digits[0] = static_cast<char>('1' + rnd() % 9);
    size_t point = rnd() % (digits.size() + 1);
    std::string d = rnd() % 2 ? "-" : "";
    d += point ? digits.substr(0, point) : "0";
    if (point < digits.size()) d += "." + digits.substr(point);
    if (rnd() % 3 == 0)
      d += (rnd() % 2 ? "e" : "E") + std::to_string(static_cast<int>(rnd() % 61) - 30);
    add(d);
    // Next to and exactly at the midpoint of two neighbouring floats.
    float lo =
        std::ldexp(static_cast<float>(1 + rnd() % 0xFFFFFF), static_cast<int>(rnd() % 60) - 50);
    double mid = (static_cast<double>(lo) + static_cast<double>(std::nextafter(lo, 2 * lo))) / 2;
    for (const char* form : {"%.9g", "%.17g", "%.40g"}) {
      std::snprintf(buf, sizeof buf, form, mid);
      add(buf);
    }
  }
  close_vector();
  text += "}}";
  Both b = read_both(text);
  ASSERT_TRUE(b.general.ok) << b.general.error;
  ASSERT_TRUE(b.took);
  ASSERT_EQ(b.fast.vectors.size(), b.general.vectors.size());
  for (size_t i = 0; i < b.fast.vectors.size(); ++i)
    ASSERT_EQ(b.fast.vectors[i], b.general.vectors[i]) << "vector " << i;
}

}  // namespace
}  // namespace tavrin
