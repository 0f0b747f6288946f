#include "media/pipelined_sink.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::media {
namespace {

// Records every call, and on which thread the rows arrived.
class Recorder final : public RowSink {
 public:
  bool refuse = false;
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;
  bool begin(std::uint32_t w, std::uint32_t h, PixelLayout) noexcept override {
    calls.push_back("begin " + std::to_string(w) + "x" + std::to_string(h));
    return !refuse;
  }
  void row(std::uint32_t y, const std::uint8_t* px) noexcept override {
    calls.push_back(std::to_string(y) + ":" + std::string(reinterpret_cast<const char*>(px), 6));
    threads.push_back(std::this_thread::get_id());
  }
};

// Feeds `rows` rows of a 2-pixel-wide RGB picture whose bytes name the row, stopping early after
// `stop_after` rows (a decode that failed midway).
std::vector<std::string> feed(RowSink& sink, std::uint32_t rows, std::uint32_t stop_after) {
  std::vector<std::string> expected{"begin 2x" + std::to_string(rows)};
  if (!sink.begin(2, rows, PixelLayout::Rgb8)) return expected;
  for (std::uint32_t y = 0; y < stop_after; ++y) {
    char px[7];
    std::snprintf(px, sizeof px, "%06u", y);
    sink.row(y, reinterpret_cast<const std::uint8_t*>(px));
    expected.push_back(std::to_string(y) + ":" + px);
  }
  return expected;
}

TEST(PipelinedSink, DeliversEveryRowInOrderWithItsBytes) {
  struct Case {
    std::uint32_t rows, stop_after;
    std::uint64_t min_pixels;
    bool pipelined;
  };
  const Case cases[] = {
      {1000, 1000, 0, true},      // many full batches
      {37, 37, 0, true},          // a last, partial batch
      {500, 123, 0, true},        // the decode stopped midway
      {1000, 1000, 4000, false},  // below the threshold: straight through
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows, stop after " + std::to_string(c.stop_after));
    Recorder rec;
    std::vector<std::string> expected;
    bool pipelined;
    {
      PipelinedSink sink(rec, c.min_pixels);
      expected = feed(sink, c.rows, c.stop_after);
      pipelined = sink.pipelined();
      sink.finish();
      EXPECT_EQ(rec.calls, expected);  // complete once finish returns
    }
    EXPECT_EQ(pipelined, c.pipelined);
    const bool elsewhere = !rec.threads.empty() && rec.threads[0] != std::this_thread::get_id();
    EXPECT_EQ(elsewhere, c.pipelined);
  }
}

TEST(PipelinedSink, RefusalIsTheDownstreamSinks) {
  Recorder rec;
  rec.refuse = true;
  PipelinedSink sink(rec, 0);
  EXPECT_FALSE(sink.begin(2, 100, PixelLayout::Rgb8));
  EXPECT_FALSE(sink.pipelined());
}

}  // namespace
}  // namespace tavrin::media
