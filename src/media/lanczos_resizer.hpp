// LanczosResizer: streaming separable Lanczos3 resampling to an 8-bit picture.
//
// Rows are pushed top to bottom; each output row finishes its vertical pass as soon as the last
// input row it depends on has arrived, so only a handful of accumulator rows is ever held, never
// the whole source. The vertical pass runs first (on full-width rows), the horizontal pass once
// per output row. Input rows are taken in batches of kBatch, which each accumulator row absorbs
// in one pass, column block by column block: the accumulators are read and written once per
// batch instead of once per input row, which is what bounds the speed of the vertical pass. Sample
// positions follow pixel centres: output pixel i covers input
// [(i + 0.5) * in / out - 3 * max(in / out, 1), ... + ...], weights normalised to sum 1.
//
// Thread-safety: one object per thread; distinct objects are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/raster.hpp"

namespace tavrin::media {

class LanczosResizer {
 public:
  // Prepares resampling of in_w x in_h pixels in `layout`, keeping the first `out_channels`
  // samples of every pixel (so RGBA -> RGB drops alpha without compositing), to out_w x out_h
  // pixels of 8-bit samples; 16-bit samples are scaled (not clipped) to 8 bits. All sizes must be
  // at least 1 and out_channels at most the layout's channel count. Returns false when the
  // memory it needs cannot be allocated.
  bool init(std::uint32_t in_w, std::uint32_t in_h, PixelLayout layout, unsigned out_channels,
            std::uint32_t out_w, std::uint32_t out_h) noexcept;

  // Takes the next input row (in_w pixels in the layout). Extra rows beyond in_h are ignored.
  void push_row(const std::uint8_t* row) noexcept;

  // True once every output row is final.
  bool done() const { return finished_ == out_h_; }

  // The output, out_w * out_h * out_channels bytes; complete once done().
  std::vector<std::uint8_t>& output() { return out_; }

 private:
  struct Taps {
    std::vector<std::uint32_t> start;  // first input index per output index
    std::vector<std::uint32_t> count;  // taps used per output index
    std::vector<float> weights;        // `stride` weights per output index, zero past `count`
    std::uint32_t stride = 0;          // a multiple of 8
  };
  static void make_taps(std::uint32_t in, std::uint32_t out, Taps& taps);
  static constexpr unsigned kBatch = 8;
  void load_line(const std::uint8_t* row, float* line) noexcept;
  void flush_batch() noexcept;
  void finish_row(std::uint32_t y, const float* acc) noexcept;

  std::uint32_t in_w_ = 0, in_h_ = 0, out_w_ = 0, out_h_ = 0;
  PixelLayout layout_ = PixelLayout::Rgb8;
  unsigned in_channels_ = 0, out_channels_ = 0;
  Taps horizontal_, vertical_;
  std::vector<float> batch_;              // kBatch input rows as floats, out_channels wide
  std::uint32_t batch_first_ = 0;         // input index of the batch's first row
  unsigned batch_rows_ = 0;               // rows in the batch so far
  std::vector<float*> active_;            // scratch for flush_batch: accumulators touched
  std::vector<float> active_weights_;     // and their kBatch weights each
  std::vector<float> plane_;              // one channel of a finished row, zero-padded
  std::vector<std::vector<float>> ring_;  // accumulators of the open output rows
  std::uint32_t next_input_ = 0;
  std::uint32_t opened_ = 0;  // output rows [finished_, opened_) are accumulating
  std::uint32_t finished_ = 0;
  std::vector<std::uint8_t> out_;
};

}  // namespace tavrin::media
