// Video frames with FFmpeg: the first frame the decoder returns after a seek towards 1 s,
// converted to RGB24 and written as a thumbnail.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavdevice/version_major.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <dlfcn.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "media/media.hpp"
#include "media/row_sink.hpp"
#include "media/thumbnail_builder.hpp"

namespace tavrin::media {

namespace {

// FFMPEG_INIT: FFmpeg's process-wide set-up, run by the first video thumbnail and never again.
std::once_flag FFMPEG_INIT;

constexpr std::int64_t kSeekTargetUs = 1'000'000;
// A read error that repeats this many times without the input moving means the source will never
// yield anything more.
constexpr int kMaxStalledReadErrors = 64;
// Only local files are read, and only by the demuxers of real video containers: a file whose
// content is a playlist or a concatenation script must not make FFmpeg open other files or URLs.
constexpr const char* kProtocols = "file";
constexpr const char* kDemuxers =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,flv,ogg,mpeg,mpegts,asf,m4v,h264,hevc";

struct InputClose {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScalerFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct DictFree {
  void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

bool scalable(AVPixelFormat format, int width, int height) {
  return format > AV_PIX_FMT_NONE && format < AV_PIX_FMT_NB && width > 0 && height > 0 &&
         sws_isSupportedInput(format) > 0;
}

// libavdevice, which registers FFmpeg's devices, brings some sixty libraries of its own (sound
// servers, cameras, SDL): linking it made every start of the program bind them all. It is loaded
// here instead, by the first video, in the media worker; the library it links is the libavformat
// already loaded, whose list it fills. Without it (it is a dependency of the package) files still
// open: devices are never probed from a file's content.
void register_devices() {
  const std::string soname = "libavdevice.so." + std::to_string(LIBAVDEVICE_VERSION_MAJOR);
  void* lib = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!lib) return;
  if (auto fn =
          reinterpret_cast<decltype(&avdevice_register_all)>(::dlsym(lib, "avdevice_register_all")))
    fn();
}

void init_ffmpeg() {
  register_devices();
  // FFmpeg prints to standard error by default; these functions log nothing.
  av_log_set_level(AV_LOG_QUIET);
}

// Converts `frame` to RGB24 with the bilinear scaler and hands its rows (3 * width bytes each,
// rows a line size apart) to `sink`. The scaler is rebuilt when the frame's size or format
// differs from the one it was made for, so a stream that changes size cannot make it read past
// the frame.
bool convert_frame(const AVFrame* frame, SwsContext*& scaler, RowSink& sink) {
  if (!scalable(static_cast<AVPixelFormat>(frame->format), frame->width, frame->height)) {
    return false;
  }
  const auto w = static_cast<std::uint32_t>(frame->width);
  const auto h = static_cast<std::uint32_t>(frame->height);
  if (!decoded_size_allowed(w, h, PixelLayout::Rgb8)) return false;
  scaler = sws_getCachedContext(
      scaler, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
      frame->height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (scaler == nullptr) return false;
  std::unique_ptr<AVFrame, FrameFree> rgb(av_frame_alloc());
  if (!rgb) return false;
  rgb->format = AV_PIX_FMT_RGB24;
  rgb->width = frame->width;
  rgb->height = frame->height;
  if (av_frame_get_buffer(rgb.get(), 0) < 0) return false;
  if (sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, rgb->data, rgb->linesize) <=
      0) {
    return false;
  }
  if (!sink.begin(w, h, PixelLayout::Rgb8)) return false;
  for (std::uint32_t y = 0; y < h; ++y)
    sink.row(y, rgb->data[0] + std::ptrdiff_t{rgb->linesize[0]} * y);
  return true;
}

bool decode_first_frame(const std::filesystem::path& source, RowSink& sink) {
  std::call_once(FFMPEG_INIT, init_ffmpeg);

  AVFormatContext* raw_input = avformat_alloc_context();
  if (raw_input == nullptr) return false;
  raw_input->format_whitelist = av_strdup(kDemuxers);
  AVDictionary* raw_options = nullptr;
  av_dict_set(&raw_options, "protocol_whitelist", kProtocols, 0);
  std::unique_ptr<AVDictionary, DictFree> options(raw_options);
  // "file:" keeps a name containing a colon from being read as another protocol.
  const std::string url = "file:" + source.native();
  raw_options = options.release();
  const int opened = avformat_open_input(&raw_input, url.c_str(), nullptr, &raw_options);
  options.reset(raw_options);
  if (opened < 0) return false;  // avformat_open_input freed the context
  std::unique_ptr<AVFormatContext, InputClose> input(raw_input);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return false;

  const int stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream < 0) return false;
  const AVCodecParameters* params = input->streams[stream]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(params->codec_id);
  if (codec == nullptr) return false;
  std::unique_ptr<AVCodecContext, CodecFree> decoder(avcodec_alloc_context3(codec));
  if (!decoder) return false;
  if (avcodec_parameters_to_context(decoder.get(), params) < 0) return false;
  // Frames over the decode limit are refused by the decoder itself.
  decoder->max_pixels = static_cast<std::int64_t>(kMaxDecodedBytes / 3);
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return false;

  // libswscale aborts the process (an internal assertion) on formats it does not support instead
  // of failing; hand it only what it says it supports.
  if (!scalable(decoder->pix_fmt, decoder->width, decoder->height)) return false;
  SwsContext* raw_scaler =
      sws_getContext(decoder->width, decoder->height, decoder->pix_fmt, decoder->width,
                     decoder->height, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (raw_scaler == nullptr) return false;
  std::unique_ptr<SwsContext, ScalerFree> scaler(raw_scaler);

  // Towards the key frame nearest 1 s in either direction; a file that cannot seek, or is
  // shorter, is read from where the demuxer stands.
  avformat_seek_file(input.get(), -1, std::numeric_limits<std::int64_t>::min(), kSeekTargetUs,
                     std::numeric_limits<std::int64_t>::max(), 0);

  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!frame || !packet) return false;

  std::int64_t stalled_at = -1;
  int stalled = 0;
  for (;;) {
    const int rc = av_read_frame(input.get(), packet.get());
    if (rc == AVERROR_EOF) return false;
    if (rc < 0) {
      const std::int64_t position = input->pb != nullptr ? avio_tell(input->pb) : -1;
      if (input->pb != nullptr && input->pb->eof_reached && input->pb->error == 0) return false;
      if (position == stalled_at) {
        if (++stalled >= kMaxStalledReadErrors) return false;
      } else {
        stalled_at = position;
        stalled = 1;
      }
      continue;
    }
    const bool ours = packet->stream_index == stream;
    const bool sent = ours && avcodec_send_packet(decoder.get(), packet.get()) >= 0;
    av_packet_unref(packet.get());
    if (!sent) continue;
    if (avcodec_receive_frame(decoder.get(), frame.get()) < 0) continue;
    SwsContext* s = scaler.release();
    const bool converted = convert_frame(frame.get(), s, sink);
    scaler.reset(s);
    return converted;
  }
}

}  // namespace

VideoAnalysis analyze_video(const std::filesystem::path& source,
                            const std::filesystem::path& thumbnails_dir, std::string_view id) {
  VideoAnalysis out;
  try {
    ThumbnailSink sink;
    if (!decode_first_frame(source, sink)) return out;
    auto image = sink.take();
    if (!image) return out;
    out.perceptual_hash = thumbnail_hash(*image);
    out.thumbnail = write_thumbnail(*image, thumbnails_dir, id);
  } catch (const std::bad_alloc&) {
    return VideoAnalysis{};
  }
  return out;
}

ThumbnailResult generate_video_thumbnail(const std::filesystem::path& source,
                                         const std::filesystem::path& thumbnails_dir,
                                         std::string_view id) {
  return analyze_video(source, thumbnails_dir, id).thumbnail;
}

}  // namespace tavrin::media
