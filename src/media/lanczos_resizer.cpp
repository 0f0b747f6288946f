#include "media/lanczos_resizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace tavrin::media {

namespace {

// The resampler's inner loops are where thumbnails spend their time; give optimised builds on
// x86-64 an AVX2/FMA variant chosen at load time.
#if defined(__x86_64__) && defined(NDEBUG) && defined(__GNUC__) && !defined(__clang__)
#define TAVRIN_HOT_LOOP __attribute__((target_clones("arch=haswell", "default")))
#else
#define TAVRIN_HOT_LOOP
#endif

constexpr double kPi = 3.14159265358979323846;

double lanczos3(double x) {
  if (x == 0.0) return 1.0;
  if (x <= -3.0 || x >= 3.0) return 0.0;
  double px = kPi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

TAVRIN_HOT_LOOP void scale_into(float* __restrict acc, const float* __restrict line, float w,
                                std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) acc[i] = w * line[i];
}

TAVRIN_HOT_LOOP void add_scaled(float* __restrict acc, const float* __restrict line, float w,
                                std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) acc[i] += w * line[i];
}

TAVRIN_HOT_LOOP void bytes_to_floats(const std::uint8_t* __restrict in, float* __restrict out,
                                     std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
}

inline std::uint8_t to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

template <unsigned C>
TAVRIN_HOT_LOOP void horizontal_pass(const float* __restrict acc, std::uint8_t* __restrict out,
                                     std::uint32_t out_w, const std::uint32_t* start,
                                     const std::uint32_t* count, const float* weights,
                                     std::uint32_t stride) {
  for (std::uint32_t x = 0; x < out_w; ++x) {
    const float* w = weights + std::size_t{x} * stride;
    const float* src = acc + std::size_t{start[x]} * C;
    float sum[C] = {};
    for (std::uint32_t k = 0; k < count[x]; ++k) {
      for (unsigned c = 0; c < C; ++c) sum[c] += w[k] * src[k * C + c];
    }
    for (unsigned c = 0; c < C; ++c) out[x * C + c] = to_byte(sum[c]);
  }
}

}  // namespace

void LanczosResizer::make_taps(std::uint32_t in, std::uint32_t out, Taps& taps) {
  const double ratio = static_cast<double>(in) / out;
  const double scale = std::max(ratio, 1.0);
  const double support = 3.0 * scale;
  taps.stride = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 1;
  taps.start.assign(out, 0);
  taps.count.assign(out, 0);
  taps.weights.assign(std::size_t{out} * taps.stride, 0.0f);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * ratio;
    auto lo = static_cast<std::int64_t>(std::floor(center - support + 0.5));
    auto hi = static_cast<std::int64_t>(std::floor(center + support + 0.5));
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, in);
    if (hi - lo > taps.stride) hi = lo + taps.stride;
    if (hi <= lo) {  // cannot happen for in, out >= 1; keep the nearest pixel regardless
      lo = std::min<std::int64_t>(static_cast<std::int64_t>(center), in - 1);
      hi = lo + 1;
    }
    double weights[2048];
    double* wbuf = weights;
    std::vector<double> big;
    if (hi - lo > 2048) {
      big.resize(static_cast<std::size_t>(hi - lo));
      wbuf = big.data();
    }
    double total = 0.0;
    for (std::int64_t x = lo; x < hi; ++x) {
      double w = lanczos3((static_cast<double>(x) + 0.5 - center) / scale);
      wbuf[x - lo] = w;
      total += w;
    }
    if (total == 0.0) total = 1.0;
    float* out_w = taps.weights.data() + std::size_t{i} * taps.stride;
    for (std::int64_t x = lo; x < hi; ++x) out_w[x - lo] = static_cast<float>(wbuf[x - lo] / total);
    taps.start[i] = static_cast<std::uint32_t>(lo);
    taps.count[i] = static_cast<std::uint32_t>(hi - lo);
  }
}

bool LanczosResizer::init(std::uint32_t in_w, std::uint32_t in_h, PixelLayout layout,
                          unsigned out_channels, std::uint32_t out_w,
                          std::uint32_t out_h) noexcept {
  in_w_ = in_w;
  in_h_ = in_h;
  out_w_ = out_w;
  out_h_ = out_h;
  layout_ = layout;
  in_channels_ = channel_count(layout);
  out_channels_ = out_channels;
  next_input_ = opened_ = finished_ = 0;
  if (in_w == 0 || in_h == 0 || out_w == 0 || out_h == 0 || out_channels == 0 ||
      out_channels > in_channels_) {
    return false;
  }
  try {
    make_taps(in_w, out_w, horizontal_);
    make_taps(in_h, out_h, vertical_);
    // The most output rows open at once: for each row y, the later rows that start before y's
    // last input row.
    std::size_t ring = 1;
    std::uint32_t later = 0;
    for (std::uint32_t y = 0; y < out_h; ++y) {
      const std::uint64_t end = std::uint64_t{vertical_.start[y]} + vertical_.count[y];
      later = std::max(later, y);
      while (later + 1 < out_h && vertical_.start[later + 1] < end) ++later;
      ring = std::max<std::size_t>(ring, later - y + 1);
    }
    const std::size_t line_floats = std::size_t{in_w} * out_channels;
    line_.assign(line_floats, 0.0f);
    ring_.resize(ring);
    for (auto& acc : ring_) acc.assign(line_floats, 0.0f);
    out_.assign(std::size_t{out_w} * out_h * out_channels, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void LanczosResizer::load_line(const std::uint8_t* row) noexcept {
  float* line = line_.data();
  const std::size_t n = std::size_t{in_w_} * out_channels_;
  if (bytes_per_sample(layout_) == 1) {
    if (in_channels_ == out_channels_) {
      bytes_to_floats(row, line, n);
      return;
    }
    for (std::uint32_t x = 0; x < in_w_; ++x) {
      for (unsigned c = 0; c < out_channels_; ++c) {
        line[x * out_channels_ + c] = row[std::size_t{x} * in_channels_ + c];
      }
    }
    return;
  }
  constexpr float k16to8 = 255.0f / 65535.0f;
  for (std::uint32_t x = 0; x < in_w_; ++x) {
    for (unsigned c = 0; c < out_channels_; ++c) {
      std::uint16_t v;
      std::memcpy(&v, row + (std::size_t{x} * in_channels_ + c) * 2, 2);
      line[x * out_channels_ + c] = v * k16to8;
    }
  }
}

void LanczosResizer::push_row(const std::uint8_t* row) noexcept {
  if (next_input_ >= in_h_ || finished_ == out_h_) return;
  const std::uint32_t j = next_input_++;
  load_line(row);
  const std::size_t n = line_.size();
  const std::size_t ring = ring_.size();
  while (opened_ < out_h_ && vertical_.start[opened_] <= j) ++opened_;
  for (std::uint32_t y = finished_; y < opened_; ++y) {
    const std::uint32_t first = vertical_.start[y];
    if (j >= first + vertical_.count[y]) continue;
    const float w = vertical_.weights[std::size_t{y} * vertical_.stride + (j - first)];
    float* acc = ring_[y % ring].data();
    if (j == first) {
      scale_into(acc, line_.data(), w, n);
    } else {
      add_scaled(acc, line_.data(), w, n);
    }
  }
  while (finished_ < opened_ && vertical_.start[finished_] + vertical_.count[finished_] <= j + 1) {
    finish_row(finished_, ring_[finished_ % ring].data());
    ++finished_;
  }
}

void LanczosResizer::finish_row(std::uint32_t y, const float* acc) noexcept {
  std::uint8_t* out = out_.data() + std::size_t{y} * out_w_ * out_channels_;
  const std::uint32_t* start = horizontal_.start.data();
  const std::uint32_t* count = horizontal_.count.data();
  const float* weights = horizontal_.weights.data();
  const std::uint32_t stride = horizontal_.stride;
  switch (out_channels_) {
    case 1:
      horizontal_pass<1>(acc, out, out_w_, start, count, weights, stride);
      break;
    case 2:
      horizontal_pass<2>(acc, out, out_w_, start, count, weights, stride);
      break;
    case 3:
      horizontal_pass<3>(acc, out, out_w_, start, count, weights, stride);
      break;
    default:
      horizontal_pass<4>(acc, out, out_w_, start, count, weights, stride);
      break;
  }
}

}  // namespace tavrin::media
