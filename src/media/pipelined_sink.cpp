/*
 * Copies rows into a ring of batches that a worker thread empties into the downstream sink.
 * begin() decides whether there is a worker, row() fills a slot outside the lock, publish() hands
 * it over, and finish() flushes and joins. mu_ guards head_, count_ and closing_, while the fill
 * fields belong to the decoder's thread.
 */
#include "media/pipelined_sink.hpp"

#include <cstring>
#include <system_error>

namespace tavrin::media {

PipelinedSink::PipelinedSink(RowSink& downstream, std::uint64_t min_pixels)
    : downstream_(downstream), min_pixels_(min_pixels) {}

PipelinedSink::~PipelinedSink() { finish(); }

bool PipelinedSink::begin(std::uint32_t width, std::uint32_t height, PixelLayout layout) noexcept {
  if (!downstream_.begin(width, height, layout)) return false;
  // A picture of at most 16 rows fits one batch, so a worker could not start before the last row
  // had arrived.
  if (std::uint64_t{width} * height < min_pixels_ || height <= kBatchRows) return true;
  row_bytes_ = std::size_t{width} * channel_count(layout) * bytes_per_sample(layout);
  try {
    // All buffers are allocated before the thread starts, so row() only has to copy.
    for (auto& slot : slots_) slot.bytes.resize(row_bytes_ * kBatchRows);
    worker_ = std::thread([this] { consume(); });
  } catch (...) {
    // No memory or no thread: deliver on this thread instead.
    for (auto& slot : slots_) std::vector<std::uint8_t>().swap(slot.bytes);
  }
  return true;
}

void PipelinedSink::row(std::uint32_t y, const std::uint8_t* pixels) noexcept {
  if (!worker_.joinable()) {
    downstream_.row(y, pixels);
    return;
  }
  if (fill_rows_ == 0) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return count_ < kSlots; });
    // With head_ 3 and count_ 2 the next free slot is 1. Only this thread raises count_, so the
    // slot stays free until publish().
    fill_ = (head_ + count_) % kSlots;
    fill_first_y_ = y;
  }
  std::memcpy(slots_[fill_].bytes.data() + fill_rows_ * row_bytes_, pixels, row_bytes_);
  if (++fill_rows_ == kBatchRows) publish();
}

void PipelinedSink::publish() {
  {
    std::lock_guard lk(mu_);
    slots_[fill_].first_y = fill_first_y_;
    slots_[fill_].rows = fill_rows_;
    ++count_;
  }
  cv_.notify_all();
  fill_rows_ = 0;
}

void PipelinedSink::finish() noexcept {
  if (!worker_.joinable()) return;
  // A height that is not a multiple of 16 leaves a partial batch: 100 rows make six full ones and
  // 4 rows published here.
  if (fill_rows_ > 0) publish();
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void PipelinedSink::consume() noexcept {
  for (;;) {
    unsigned slot;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return count_ > 0 || closing_; });
      if (count_ == 0) return;  // closing, and everything delivered
      slot = head_;
    }
    // The slot stays counted while its rows are delivered, so the decoder never refills it.
    const Batch& batch = slots_[slot];
    for (std::uint32_t i = 0; i < batch.rows; ++i)
      downstream_.row(batch.first_y + i, batch.bytes.data() + i * row_bytes_);
    {
      std::lock_guard lk(mu_);
      head_ = (head_ + 1) % kSlots;
      --count_;
    }
    cv_.notify_all();
  }
}

}  // namespace tavrin::media
