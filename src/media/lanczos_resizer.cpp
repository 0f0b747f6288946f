#include "media/lanczos_resizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace tavrin::media {

namespace {

constexpr double kPi = 3.14159265358979323846;

double lanczos3(double x) {
  if (x == 0.0) return 1.0;
  if (x <= -3.0 || x >= 3.0) return 0.0;
  double px = kPi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

inline std::uint8_t to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

// Eight floats as one value: the compiler maps it to one AVX register or two SSE registers.
typedef float Floats8 __attribute__((vector_size(32)));
// Columns per block of the batched vertical pass: eight lines of it fit the first-level cache.
constexpr std::size_t kBlock = 512;

// The inner loops, compiled twice: for any x86-64 and for CPUs with AVX2 and FMA, chosen once at
// start-up. They are plain loops that the compiler vectorises; the dot product keeps eight
// partial sums so that it is vectorised without reassociating a single sum.
#define TAVRIN_RESAMPLE_KERNELS(NS, ATTR)                                                        \
  namespace NS {                                                                                 \
  /* acc_r[i] += sum over b of w[r][b] * lines[b][i] for every row r, in column blocks so  */    \
  /* that the kBatch line blocks stay in the first-level cache across the rows.           */     \
  ATTR void accumulate_batch(float* const* accs, const float* weights, unsigned rows,            \
                             const float* lines, std::size_t n) {                                \
    const float* l0 = lines;                                                                     \
    const float *l1 = l0 + n, *l2 = l1 + n, *l3 = l2 + n, *l4 = l3 + n, *l5 = l4 + n,            \
                *l6 = l5 + n, *l7 = l6 + n;                                                      \
    for (std::size_t c0 = 0; c0 < n; c0 += kBlock) {                                             \
      const std::size_t c1 = std::min(n, c0 + kBlock);                                           \
      for (unsigned r = 0; r < rows; ++r) {                                                      \
        float* __restrict acc = accs[r];                                                         \
        const float* w = weights + std::size_t{r} * 8;                                           \
        const float w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3], w4 = w[4], w5 = w[5], w6 = w[6], \
                    w7 = w[7];                                                                   \
        for (std::size_t i = c0; i < c1; ++i) {                                                  \
          acc[i] += ((w0 * l0[i] + w1 * l1[i]) + (w2 * l2[i] + w3 * l3[i])) +                    \
                    ((w4 * l4[i] + w5 * l5[i]) + (w6 * l6[i] + w7 * l7[i]));                     \
        }                                                                                        \
      }                                                                                          \
    }                                                                                            \
  }                                                                                              \
  ATTR void bytes_to_floats(const std::uint8_t* __restrict in, float* __restrict out,            \
                            std::size_t n) {                                                     \
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i];                                          \
  }                                                                                              \
  /* out[x * step] = sum of w[x][k] * plane[start[x] + k], k < stride (zero-padded). */          \
  ATTR void dot_rows(const float* __restrict plane, const std::uint32_t* __restrict start,       \
                     const float* __restrict weights, std::uint32_t stride, std::uint32_t out_w, \
                     std::uint8_t* __restrict out, unsigned step) {                              \
    for (std::uint32_t x = 0; x < out_w; ++x) {                                                  \
      const float* w = weights + std::size_t{x} * stride;                                        \
      const float* p = plane + start[x];                                                         \
      Floats8 sum = {};                                                                          \
      for (std::uint32_t k = 0; k < stride; k += 8) {                                            \
        Floats8 wv, pv;                                                                          \
        std::memcpy(&wv, w + k, sizeof wv);                                                      \
        std::memcpy(&pv, p + k, sizeof pv);                                                      \
        sum += wv * pv;                                                                          \
      }                                                                                          \
      out[std::size_t{x} * step] = to_byte(((sum[0] + sum[4]) + (sum[1] + sum[5])) +             \
                                           ((sum[2] + sum[6]) + (sum[3] + sum[7])));             \
    }                                                                                            \
  }                                                                                              \
  }

TAVRIN_RESAMPLE_KERNELS(portable, )
#if defined(__x86_64__)
TAVRIN_RESAMPLE_KERNELS(avx2, __attribute__((target("avx2,fma"))))
#endif

struct Kernels {
  void (*accumulate_batch)(float* const*, const float*, unsigned, const float*, std::size_t);
  void (*bytes_to_floats)(const std::uint8_t*, float*, std::size_t);
  void (*dot_rows)(const float*, const std::uint32_t*, const float*, std::uint32_t, std::uint32_t,
                   std::uint8_t*, unsigned);
};

const Kernels& kernels() {
  static const Kernels chosen = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
      return Kernels{avx2::accumulate_batch, avx2::bytes_to_floats, avx2::dot_rows};
    }
#endif
    return Kernels{portable::accumulate_batch, portable::bytes_to_floats, portable::dot_rows};
  }();
  return chosen;
}

}  // namespace

void LanczosResizer::make_taps(std::uint32_t in, std::uint32_t out, Taps& taps) {
  const double ratio = static_cast<double>(in) / out;
  const double scale = std::max(ratio, 1.0);
  const double support = 3.0 * scale;
  // Rounded up to whole groups of eight: the dot product runs over the full stride, the weights
  // beyond a pixel's taps being zero.
  taps.stride = (static_cast<std::uint32_t>(std::ceil(support)) * 2 + 1 + 7) / 8 * 8;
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
    // The most output rows open at once. A batch is taken when full, so a row stays open until
    // the batch holding its last input row is done: for each row y, count the later rows that
    // start before y's last input row plus a batch.
    std::size_t ring = 1;
    std::uint32_t later = 0;
    for (std::uint32_t y = 0; y < out_h; ++y) {
      const std::uint64_t end = std::uint64_t{vertical_.start[y]} + vertical_.count[y] + kBatch;
      later = std::max(later, y);
      while (later + 1 < out_h && vertical_.start[later + 1] < end) ++later;
      ring = std::max<std::size_t>(ring, later - y + 1);
    }
    const std::size_t line_floats = std::size_t{in_w} * out_channels;
    batch_.assign(line_floats * kBatch, 0.0f);
    batch_first_ = 0;
    batch_rows_ = 0;
    // A pixel's taps may reach `stride` samples past its first; the padding reads as zero.
    plane_.assign(std::size_t{in_w} + horizontal_.stride, 0.0f);
    ring_.resize(ring);
    for (auto& acc : ring_) acc.assign(line_floats, 0.0f);
    active_.assign(ring, nullptr);
    active_weights_.assign(ring * kBatch, 0.0f);
    out_.assign(std::size_t{out_w} * out_h * out_channels, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void LanczosResizer::load_line(const std::uint8_t* row, float* line) noexcept {
  const std::size_t n = std::size_t{in_w_} * out_channels_;
  if (bytes_per_sample(layout_) == 1) {
    if (in_channels_ == out_channels_) {
      kernels().bytes_to_floats(row, line, n);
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
  const std::size_t n = std::size_t{in_w_} * out_channels_;
  if (batch_rows_ == 0) batch_first_ = next_input_;
  load_line(row, batch_.data() + n * batch_rows_);
  ++batch_rows_;
  ++next_input_;
  if (batch_rows_ == kBatch || next_input_ == in_h_) flush_batch();
}

void LanczosResizer::flush_batch() noexcept {
  const std::uint32_t first = batch_first_;
  const std::uint32_t last = first + batch_rows_;  // one past the batch's last input row
  // Rows of an unfilled last batch keep their earlier contents; their weights are zero.
  const std::size_t ring = ring_.size();
  while (opened_ < out_h_ && vertical_.start[opened_] < last) {
    std::fill(ring_[opened_ % ring].begin(), ring_[opened_ % ring].end(), 0.0f);
    ++opened_;
  }
  unsigned rows = 0;
  for (std::uint32_t y = finished_; y < opened_; ++y) {
    const std::uint32_t start = vertical_.start[y];
    const std::uint32_t end = start + vertical_.count[y];
    if (end <= first || start >= last) continue;
    float* w = active_weights_.data() + std::size_t{rows} * kBatch;
    for (unsigned b = 0; b < kBatch; ++b) {
      const std::uint32_t j = first + b;
      w[b] = (b < batch_rows_ && j >= start && j < end)
                 ? vertical_.weights[std::size_t{y} * vertical_.stride + (j - start)]
                 : 0.0f;
    }
    active_[rows++] = ring_[y % ring].data();
  }
  kernels().accumulate_batch(active_.data(), active_weights_.data(), rows, batch_.data(),
                             std::size_t{in_w_} * out_channels_);
  batch_rows_ = 0;
  while (finished_ < opened_ && vertical_.start[finished_] + vertical_.count[finished_] <= last) {
    finish_row(finished_, ring_[finished_ % ring].data());
    ++finished_;
  }
}

void LanczosResizer::finish_row(std::uint32_t y, const float* acc) noexcept {
  std::uint8_t* out = out_.data() + std::size_t{y} * out_w_ * out_channels_;
  // One channel at a time from a contiguous plane, so that each output sample is a dot product
  // of contiguous weights and samples.
  float* plane = plane_.data();
  for (unsigned c = 0; c < out_channels_; ++c) {
    for (std::uint32_t x = 0; x < in_w_; ++x) plane[x] = acc[std::size_t{x} * out_channels_ + c];
    kernels().dot_rows(plane, horizontal_.start.data(), horizontal_.weights.data(),
                       horizontal_.stride, out_w_, out + c, out_channels_);
  }
}

}  // namespace tavrin::media
