/*
 * Decodes one video stream with FFmpeg's demuxer and decoder and turns decoded pictures into
 * OpenCV blue-green-red images. open() builds the Decoder, which holds the format, codec, packet
 * and scaler contexts, and derives the frame rate and frame count. picture() is the one path
 * behind read and read_next: it looks the frame up among the recent decoded frames, otherwise
 * decodes forward or seeks, and then converts the frame with a cached scaler. Frame numbers come
 * from next_ as frames are decoded; after a seek they are worked out again from timestamps
 * relative to the first frame's, so a seek falls back to rewinding until a frame has been decoded.
 * The recent deque owns its AVFrames and frees them when trimmed, flushed or destroyed.
 */
#include "video/video_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <utility>

#include "core/logger.h"

namespace vantrel::video {

namespace {
// Decoding on costs less than a seek up to about this many frames ahead
// when the file has no key-frame index to tell.
constexpr int64_t kReadOnLimit = 48;
// Decoded frames kept for reading back, at most this many bytes.
constexpr std::size_t kRecentBytes = std::size_t{256} << 20;
// Decoder errors in a row after which the rest of the file is given up.
constexpr int kErrorsInARow = 64;

// Formats an FFmpeg error code as text for the failure messages and debug log; the buffer starts
// zero-filled.
std::string av_error(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}
}  // namespace

// Owns the FFmpeg objects of the open file. The destructor also runs when open() gives up part
// way, because the half-built VideoFile is then destroyed by its unique_ptr.
struct VideoFile::Decoder {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  AVPacket* packet = nullptr;
  // Colour conversion at full size and to a smaller size, each kept.
  SwsContext* full = nullptr;
  SwsContext* scaled = nullptr;
  // Set once the demuxer has no more packets and a null packet has gone to the decoder; from then
  // on EAGAIN means the decoder is empty.
  bool draining = false;
  // Latched at the decoder's end or after too many errors; receive() returns null until restart()
  // clears it.
  bool ended = false;
  // The first frame's timestamp: frame numbers after a seek count from it.
  int64_t first_pts = AV_NOPTS_VALUE;
  bool first_seen = false;
  // Decoded frames with their frame numbers, oldest first; each AVFrame is owned here.
  std::deque<std::pair<int64_t, AVFrame*>> recent;
  // How many frames push() keeps; keep_limit caps it by picture size so the deque stays near
  // kRecentBytes.
  std::size_t keep = 2;
  std::size_t keep_limit = 2;

  ~Decoder() {
    clear_recent();
    sws_freeContext(full);
    sws_freeContext(scaled);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }
  void clear_recent() {
    for (auto& [n, f] : recent) av_frame_free(&f);
    recent.clear();
  }
  // Runs after every seek: it flushes the decoder's buffered frames and drops the recent ones,
  // whose numbers no longer match what is decoded next.
  void restart() {
    avcodec_flush_buffers(codec);
    clear_recent();
    draining = false;
    ended = false;
  }
  // Searches newest first; a linear scan over at most keep frames.
  AVFrame* find(int64_t number) const {
    for (auto it = recent.rbegin(); it != recent.rend(); ++it)
      if (it->first == number) return it->second;
    return nullptr;
  }
  void push(int64_t number, AVFrame* frame) {
    recent.emplace_back(number, frame);
    // Trims the oldest frames beyond keep but never below one, so the frame just pushed can always
    // be found.
    while (recent.size() > std::max<std::size_t>(1, keep)) {
      av_frame_free(&recent.front().second);
      recent.pop_front();
    }
  }
  // The next decoded picture in display order; null at the end.
  AVFrame* receive() {
    if (ended) return nullptr;
    // One frame is allocated per call and reused across failed receives; it is freed if nothing
    // arrives.
    AVFrame* frame = av_frame_alloc();
    int errors = 0;
    for (;;) {
      const int r = avcodec_receive_frame(codec, frame);
      if (r == 0) return frame;
      // Stops at the decoder's end, or once errors passes kErrorsInARow; failed receives and
      // rejected packets both count toward it.
      if (r == AVERROR_EOF || errors > kErrorsInARow) break;
      if (r != AVERROR(EAGAIN)) {
        ++errors;
        continue;
      }
      // Once draining, EAGAIN cannot be answered with more input, so the loop ends.
      if (draining) break;
      const int read = av_read_frame(format, packet);
      if (read < 0) {
        // End of the file (or of what can be read of it): take what the decoder still holds.
        avcodec_send_packet(codec, nullptr);
        draining = true;
        continue;
      }
      // Packets of other streams are skipped here; they are also marked discarded in open().
      if (packet->stream_index == stream->index) {
        const int sent = avcodec_send_packet(codec, packet);
        // A rejected packet counts toward the error limit; an accepted one resets the count.
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
          QLOG_DEBUG("Skipping a damaged packet: {}", av_error(sent));
          ++errors;
        } else {
          errors = 0;
        }
      }
      // Every packet that is read gets released, sent or not, so the same AVPacket can take the
      // next read.
      av_packet_unref(packet);
    }
    av_frame_free(&frame);
    ended = true;
    return nullptr;
  }
  // Prefers FFmpeg's best-effort timestamp and uses pts only when that is unset.
  int64_t time_of(const AVFrame* frame) const {
    return frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
  }
};

VideoFile::VideoFile() : decoder_(std::make_unique<Decoder>()) {}
VideoFile::~VideoFile() = default;

// Freeing the Decoder releases every FFmpeg object; picture() and keep_recent() check decoder_, so
// later reads give empty frames.
void VideoFile::close() { decoder_.reset(); }

std::unique_ptr<VideoFile> VideoFile::open(const std::filesystem::path& path, std::string* error) {
  // Every failure sets *error when a pointer is given and returns null.
  auto fail = [&](const std::string& why) -> std::unique_ptr<VideoFile> {
    if (error) *error = why;
    return nullptr;
  };
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return fail("File not found or path is not a file: " + path.string());
  static std::once_flag quiet;
  // Lowers FFmpeg's global log level once per process, even when several threads open files at
  // once.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });

  std::unique_ptr<VideoFile> video(new VideoFile());
  video->path_ = path;
  Decoder& d = *video->decoder_;
  const std::string opening = "Unable to open video file: " + path.string();
  // The file protocol only: a name must never be taken for a device or another protocol.
  const std::string url = "file:" + std::filesystem::absolute(path, ec).string();
  int r = avformat_open_input(&d.format, url.c_str(), nullptr, nullptr);
  if (r < 0) return fail(opening + " (" + av_error(r) + ")");
  if ((r = avformat_find_stream_info(d.format, nullptr)) < 0) return fail(opening + " (" + av_error(r) + ")");
  const AVCodec* codec = nullptr;
  r = av_find_best_stream(d.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (r < 0 || !codec) return fail(opening + " (no video stream that can be decoded)");
  d.stream = d.format->streams[r];
  // The other streams are discarded so the demuxer stops returning their packets.
  for (unsigned i = 0; i < d.format->nb_streams; ++i)
    if (static_cast<int>(i) != r) d.format->streams[i]->discard = AVDISCARD_ALL;
  d.codec = avcodec_alloc_context3(codec);
  d.packet = av_packet_alloc();
  if (!d.codec || !d.packet) return fail(opening + " (out of memory)");
  avcodec_parameters_to_context(d.codec, d.stream->codecpar);
  // The decoder's own frame and slice threads, one per core.
  d.codec->thread_count = 0;
  d.codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  if ((r = avcodec_open2(d.codec, codec, nullptr)) < 0) return fail(opening + " (" + av_error(r) + ")");

  // The average rate is preferred; r_frame_rate stands in when it is unset.
  AVRational rate = d.stream->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = d.stream->r_frame_rate;
  const double fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
  // Rates that are not finite, not positive or at least 1000 become 0. That makes seek() rewind
  // and decode_on_to() refuse long read-ons.
  video->fps_ = std::isfinite(fps) && fps > 0 && fps < 1000 ? fps : 0;
  // The container's frame count wins. Otherwise it is duration × rate, rounded: 10.02 s at 25 fps
  // gives floor(250.5 + 0.5) = 251. The format's duration is in AV_TIME_BASE units; the stream's
  // is in its own time base.
  if (d.stream->nb_frames > 0) {
    video->frame_count_ = d.stream->nb_frames;
  } else if (video->fps_ > 0) {
    double seconds = d.format->duration > 0 ? static_cast<double>(d.format->duration) / AV_TIME_BASE : 0;
    if (seconds <= 0 && d.stream->duration > 0) seconds = static_cast<double>(d.stream->duration) * av_q2d(d.stream->time_base);
    video->frame_count_ = static_cast<int64_t>(std::floor(seconds * video->fps_ + 0.5));
  }
  const int bytes = av_image_get_buffer_size(d.codec->pix_fmt, std::max(1, d.codec->width), std::max(1, d.codec->height), 1);
  // For example, 1920×1080 yuv420p needs 3,110,400 bytes a frame, so 268,435,456 ÷ 3,110,400
  // allows 86 frames; never fewer than 2.
  d.keep_limit = std::max<std::size_t>(2, kRecentBytes / static_cast<std::size_t>(std::max(1, bytes)));
  return video;
}

void VideoFile::keep_recent(int frames) {
  // Clamped to at least 2 and at most keep_limit: keep_recent(500) on that 1080p file keeps 86.
  if (decoder_) decoder_->keep = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(frames, 2)), 2, decoder_->keep_limit);
}

// Gives each decoded frame the number next_, and takes the first frame's timestamp as the origin
// for every later timestamp-to-number conversion.
bool VideoFile::decode_next() {
  AVFrame* frame = decoder_->receive();
  if (!frame) return false;
  if (!decoder_->first_seen) {
    decoder_->first_seen = true;
    decoder_->first_pts = decoder_->time_of(frame);
  }
  decoder_->push(next_++, frame);
  ++decoded_;
  return true;
}

// Tries three ways back to the start, in turn: a backward seek to the stream's start time, a seek
// to timestamp 0 or before across all streams, and a byte seek to offset 0. After any of them
// succeeds, numbering restarts at 0.
bool VideoFile::rewind() {
  Decoder& d = *decoder_;
  const int64_t start = d.stream->start_time != AV_NOPTS_VALUE ? d.stream->start_time : 0;
  if (av_seek_frame(d.format, d.stream->index, start, AVSEEK_FLAG_BACKWARD) < 0 &&
      avformat_seek_file(d.format, -1, INT64_MIN, 0, INT64_MAX, 0) < 0 &&
      av_seek_frame(d.format, d.stream->index, 0, AVSEEK_FLAG_BYTE) < 0)
    return false;
  d.restart();
  next_ = 0;
  return true;
}

bool VideoFile::seek(int64_t frame) {
  Decoder& d = *decoder_;
  // Without frame times a frame is found by counting from the start.
  if (fps_ <= 0 || !d.first_seen || d.first_pts == AV_NOPTS_VALUE) return rewind();
  // For example, 25 fps with a 1/12800 time base gives 512 ticks per frame.
  const double ticks_per_frame = 1.0 / fps_ / av_q2d(d.stream->time_base);
  // Aims at the frame itself, then 4, 8, 16… frames earlier, until the first decoded frame lands
  // at or before it; a target at or below 0 rewinds instead.
  for (int64_t back = 0;; back = back == 0 ? 4 : back * 2) {
    const int64_t target = frame - back;
    if (target <= 0) return rewind();
    const int64_t ts = d.first_pts + std::llround(static_cast<double>(target) * ticks_per_frame);
    if (av_seek_frame(d.format, d.stream->index, ts, AVSEEK_FLAG_BACKWARD) < 0) return rewind();
    d.restart();
    AVFrame* first = d.receive();
    // Nothing after the seek point: the frame lies past the end.
    if (!first) return false;
    const int64_t t = d.time_of(first);
    if (t == AV_NOPTS_VALUE) {
      av_frame_free(&first);
      return rewind();
    }
    // The landed frame's number from its timestamp: at 512 ticks a frame, t − first_pts = 51200
    // gives frame 100.
    const int64_t n = std::llround(static_cast<double>(t - d.first_pts) / ticks_per_frame);
    // The demuxer may land after the frame (a late key frame): seek further back.
    if (n > frame) {
      av_frame_free(&first);
      continue;
    }
    // Numbering resumes at the landed frame; picture() then decodes forward to the frame asked
    // for.
    next_ = n;
    d.push(next_++, first);
    ++decoded_;
    return true;
  }
}

// Whether to decode on from next_ rather than seek: never for a frame already passed, always
// within kReadOnLimit frames, and beyond that only when the index's key frame at or before the
// target is not past next_. With next_ 100, target 200 and a key frame at 90, it reads on.
bool VideoFile::decode_on_to(int64_t frame) const {
  if (frame < next_) return false;
  if (frame - next_ <= kReadOnLimit) return true;
  // A key frame at or before where decoding stands: a seek would decode the same frames again.
  const Decoder& d = *decoder_;
  if (fps_ <= 0 || !d.first_seen || d.first_pts == AV_NOPTS_VALUE) return false;
  const double ticks_per_frame = 1.0 / fps_ / av_q2d(d.stream->time_base);
  const int64_t ts = d.first_pts + std::llround(static_cast<double>(frame) * ticks_per_frame);
  const AVIndexEntry* key = avformat_index_get_entry_from_timestamp(d.stream, ts, AVSEEK_FLAG_BACKWARD);
  if (!key) return false;
  const int64_t key_frame = std::llround(static_cast<double>(key->timestamp - d.first_pts) / ticks_per_frame);
  return key_frame <= next_;
}

// position_ moves only when a frame is found, so read_next() after a failure asks for the same
// frame again.
cv::Mat VideoFile::picture(int64_t frame, double factor) {
  if (frame < 0 || !decoder_) return {};
  Decoder& d = *decoder_;
  AVFrame* found = d.find(frame);
  if (!found) {
    if (!decode_on_to(frame)) {
      // Counted before the seek, so failed seeks are counted too.
      ++seeks_;
      if (!seek(frame)) return {};
    }
    while (next_ <= frame)
      if (!decode_next()) return {};
    found = d.find(frame);
    if (!found) return {};
  }
  position_ = frame + 1;

  const int width = found->width, height = found->height;
  if (width <= 0 || height <= 0) return {};
  int out_width = width, out_height = height;
  // Only factors strictly between 0 and 1 shrink the picture; any other value gives full size. At
  // 0.5, 1920×1080 becomes 960×540; at 0.0001 both sides round to 0 and are raised to 1.
  if (factor > 0 && factor < 1) {
    out_width = std::max(1, static_cast<int>(std::lround(width * factor)));
    out_height = std::max(1, static_cast<int>(std::lround(height * factor)));
  }
  const bool full = out_width == width && out_height == height;
  // Separate cached contexts keep full-size and scaled conversions from replacing each other.
  // sws_getCachedContext reuses a context whose parameters match and replaces it otherwise.
  SwsContext*& context = full ? d.full : d.scaled;
  // Full size as OpenCV's reader converts; smaller sizes average the pixels they cover.
  context = sws_getCachedContext(context, width, height, static_cast<AVPixelFormat>(found->format), out_width,
                                 out_height, AV_PIX_FMT_BGR24, full ? SWS_BICUBIC : SWS_AREA, nullptr, nullptr,
                                 nullptr);
  if (!context) {
    QLOG_ERROR("Cannot convert frame {} of {} (pixel format {})", frame, path_.string(), found->format);
    return {};
  }
  cv::Mat out(out_height, out_width, CV_8UC3);
  // A single packed BGR24 plane is written straight into the Mat's rows, with its row step as the
  // stride.
  uint8_t* planes[4] = {out.data, nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(out.step[0]), 0, 0, 0};
  if (sws_scale(context, found->data, found->linesize, 0, height, planes, strides) <= 0) return {};
  return out;
}

cv::Mat VideoFile::read(int64_t frame) { return picture(frame, 1.0); }
cv::Mat VideoFile::read_next() { return picture(position_, 1.0); }

}  // namespace vantrel::video
