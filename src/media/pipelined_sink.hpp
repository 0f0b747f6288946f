// PipelinedSink: hands a decoder's rows to another sink on a thread of its own, so that a slow
// consumer (the thumbnail resampler) works on earlier rows while the decoder produces the next
// ones. Rows are copied into a small ring of batches; the decoder waits only when the consumer is
// a whole ring behind. Pictures below a size threshold are passed straight through on the
// decoder's thread, where a second thread would cost more than it saves.
//
// The downstream sink sees exactly the calls it would have seen directly: begin once (on the
// decoder's thread, so its answer is the decoder's), then every row in order with the same bytes.
// finish() (also run by the destructor) waits until every row handed over has been delivered;
// call it before reading the downstream sink's result.
//
// Thread-safety: begin, row and finish are called by one decoder thread, like any sink; the
// downstream sink is used by one thread at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "media/row_sink.hpp"

namespace tavrin::media {

class PipelinedSink final : public RowSink {
 public:
  // Pictures of fewer than `min_pixels` pixels are not pipelined.
  explicit PipelinedSink(RowSink& downstream, std::uint64_t min_pixels = kDefaultMinPixels);
  ~PipelinedSink() override;
  PipelinedSink(const PipelinedSink&) = delete;
  PipelinedSink& operator=(const PipelinedSink&) = delete;

  bool begin(std::uint32_t width, std::uint32_t height, PixelLayout layout) noexcept override;
  void row(std::uint32_t y, const std::uint8_t* pixels) noexcept override;
  void finish() noexcept;

  // Whether the rows of the current picture go through the second thread.
  bool pipelined() const { return worker_.joinable(); }

  static constexpr std::uint64_t kDefaultMinPixels = 1u << 20;

 private:
  static constexpr unsigned kSlots = 4;
  static constexpr unsigned kBatchRows = 16;

  struct Batch {
    std::vector<std::uint8_t> bytes;
    std::uint32_t first_y = 0;
    std::uint32_t rows = 0;
  };

  void publish();
  void consume() noexcept;

  RowSink& downstream_;
  std::uint64_t min_pixels_;
  std::size_t row_bytes_ = 0;

  // The decoder's side: the slot being filled and how many rows it holds.
  unsigned fill_ = 0;
  std::uint32_t fill_rows_ = 0;
  std::uint32_t fill_first_y_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  Batch slots_[kSlots];
  unsigned head_ = 0;   // the oldest published batch (the one the consumer works on)
  unsigned count_ = 0;  // published batches not yet fully delivered
  bool closing_ = false;
  std::thread worker_;
};

}  // namespace tavrin::media
