/*
 * Turns audio samples into timestamped transcript lines by decoding one spectrogram window at a
 * time, in the manner of Whisper's own transcription loop. zuvo_whisper_transcribe picks the
 * language and task, parses the clip ranges into frame pairs, then repeatedly encodes the window
 * at `seek`, decodes it through decode_with_fallback and splits the tokens at timestamp pairs into
 * lines. With word timestamps on, it can also skip lines that look like hallucinations. Every kept
 * line is stored, and its tokens are appended to `all_tokens`, which becomes the next window's
 * prompt. Cancellation, timing, progress and output go through the reporter's callbacks;
 * CancelProbe throttles the cancel queries and ModelTimer adds up the model time.
 */
#include "jobs/zuvo_whisper.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "core/logger.h"
#include "models/device.h"
#include "models/whisper_audio.h"
#include "models/whisper_languages.h"
#include "models/whisper_model.h"

namespace vantrel {

namespace {

using models::DecodingOptions;
using models::DecodingResult;
using models::TimedSegment;
using models::WordTiming;

// A timestamp token step covers this many mel frames, so a timestamp position p moves `seek` by 2p
// frames.
constexpr int kInputStride = 2;  // mel frames per encoder position
constexpr double kTimePrecision = kInputStride * models::kHopLength / double(models::kSampleRate);  // 0.02 s

// The product is taken in integers before the division, so large frame counts do not lose
// precision.
double frames_to_seconds(long long frames) {
  return static_cast<double>(frames * models::kHopLength) / models::kSampleRate;
}

// Python's round() on a float: halves go to the even neighbour.
long long round_half_even(double x) { return static_cast<long long>(std::nearbyint(x)); }

// Uppercases an ASCII lowercase letter at the start and after each space; "haitian creole" becomes
// "Haitian Creole", and any other byte is left as it is.
std::string title_case(const std::string& name) {
  std::string out = name;
  bool start = true;
  for (char& c : out) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = c == ' ';
  }
  return out;
}

// Negative times clamp to zero. For example, 3725.5 s gives 3725500 ms, which prints
// "1:02:05.500", and 65.25 s prints "01:05.250". The hour field is shown only when nonzero and is
// not padded.
std::string format_time(double seconds) {
  const long long ms = round_half_even(std::max(0.0, seconds) * 1000.0);
  const long long h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, rest = ms % 1000;
  char buffer[32];
  if (h > 0)
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld.%03lld", h, m, s, rest);
  else
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld.%03lld", m, s, rest);
  return buffer;
}

// Decode ranges as (start, end) frame pairs.
std::vector<std::pair<long long, long long>> seek_clips(const std::string& text, long long content_frames) {
  // Comma-separated seconds, with blank items skipped, each rounded to frames. For example,
  // "5,10,20" gives (5 s, 10 s) and (20 s, end of content) as frame pairs. An item that stod
  // rejects throws invalid_argument naming that item.
  std::vector<long long> points;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    if (item.find_first_not_of(" \t") == std::string::npos) continue;
    try {
      points.push_back(round_half_even(std::stod(item) * models::kFramesPerSecond));
    } catch (const std::exception&) {
      throw std::invalid_argument("Invalid decode range: " + item);
    }
  }
  // Empty or all-blank text becomes one clip from frame 0 to the end of the content.
  if (points.empty()) points.push_back(0);
  if (points.size() % 2 == 1) points.push_back(content_frames);
  std::vector<std::pair<long long, long long>> clips;
  for (std::size_t i = 0; i + 1 < points.size(); i += 2) clips.emplace_back(points[i], points[i + 1]);
  return clips;
}

// The end of the last word of the last line that has words.
std::optional<double> last_word_end(const std::vector<TimedSegment>& lines) {
  // Scans from the back; absent when no line has words.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (!it->words.empty()) return it->words.back().end;
  return std::nullopt;
}

// Returns a pointer into `lines`, so it is valid only until `lines` changes; null when no line at
// or after `from` has words.
const TimedSegment* next_words_segment(const std::vector<TimedSegment>& lines, std::size_t from) {
  for (std::size_t i = from; i < lines.size(); ++i)
    if (!lines[i].words.empty()) return &lines[i];
  return nullptr;
}

// Asks the reporter at the first step of a window, then at most every 50 ms.
class CancelProbe {
 public:
  // Keeps a reference to the callback, so the reporter must outlive the probe.
  explicit CancelProbe(const std::function<bool()>& canceled) : canceled_(canceled) {}
  // Resetting to the epoch makes the next call query the callback at once.
  void new_window() { last_ = {}; }
  bool operator()() {
    // No callback means never cancelled.
    if (!canceled_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(50)) return false;
    last_ = now;
    return canceled_();
  }

 private:
  const std::function<bool()>& canceled_;
  std::chrono::steady_clock::time_point last_{};
};

// Adds the time of a model call to the reporter's count.
class ModelTimer {
 public:
  // Times from construction to destruction, so the time is reported even when the model call
  // throws.
  explicit ModelTimer(const WhisperLoopReporter& reporter)
      : reporter_(reporter), start_(std::chrono::steady_clock::now()) {}
  ~ModelTimer() {
    if (reporter_.model_seconds)
      reporter_.model_seconds(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  const WhisperLoopReporter& reporter_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

// For example, probability 0.1 and duration 0.05 s give 1 + (0.133 − 0.05) × 15 ≈ 2.25, and a 3 s
// word adds 1.
double word_anomaly_score(const WordTiming& word) {
  const double duration = word.end - word.start;
  double score = 0.0;
  if (word.probability < 0.15) score += 1.0;
  if (duration < 0.133) score += (0.133 - duration) * 15;
  if (duration > 2.0) score += duration - 2.0;
  return score;
}

// Scores at most the first 8 non-punctuation words. A null line or a line without words is never
// an anomaly, but a line whose words are all punctuation is one, because 0 + 0.01 ≥ 0.
bool is_segment_anomaly(const TimedSegment* segment, std::string_view punctuation) {
  if (!segment || segment->words.empty()) return false;
  std::vector<const WordTiming*> words;
  for (const auto& w : segment->words) {
    // A word that occurs inside the punctuation text is punctuation.
    if (punctuation.find(w.word) != std::string_view::npos) continue;
    words.push_back(&w);
    if (words.size() == 8) break;
  }
  double score = 0.0;
  for (const auto* w : words) score += word_anomaly_score(*w);
  // An anomaly when the total reaches 3 or the average is about 1 per word; for example, two words
  // scoring 1.0 each give 2 ≥ 2.
  return score >= 3 || score + 0.01 >= static_cast<double>(words.size());
}

// Tries the temperatures in order and stops at the first result that passes the thresholds. If
// none passes, the last temperature's result is returned.
std::optional<DecodingResult> decode_with_fallback(const WindowDecoder& decode, const DecodingOptions& base,
                                                   const WhisperLoopOptions& options) {
  std::vector<double> temperatures = options.temperatures;
  // An empty list means one decode at temperature 0.
  if (temperatures.empty()) temperatures.push_back(0.0);
  std::optional<DecodingResult> result;
  for (double t : temperatures) {
    DecodingOptions o = base;
    o.temperature = t;
    // Sampling turns beam search off; temperature 0 turns best-of sampling off instead.
    if (t > 0) {
      o.beam_size = 0;
      o.patience = 0.0;
    } else {
      o.best_of = 0;
    }
    result = decode(o);
    // The decoder gave nothing, for example when stopped by the cancel probe; no further
    // temperature is tried.
    if (!result) return std::nullopt;
    bool needs_fallback = false;
    if (options.compression_ratio_threshold && result->compression_ratio > *options.compression_ratio_threshold)
      needs_fallback = true;
    if (options.logprob_threshold && result->avg_logprob < *options.logprob_threshold) needs_fallback = true;
    // Likely silence: a poor decoding of it is not worth another temperature.
    if (options.no_speech_threshold && result->no_speech_prob > *options.no_speech_threshold &&
        options.logprob_threshold && result->avg_logprob < *options.logprob_threshold)
      needs_fallback = false;
    if (!needs_fallback) break;
  }
  return result;
}

// Throws on a spectrogram failure, an unsupported language, an unknown task, a bad clip range or a
// decoder that stops without being cancelled. On cancellation it returns the lines stored so far,
// marked cancelled.
WhisperLoopResult zuvo_whisper_transcribe(const models::WhisperModel& model, std::span<const float> samples,
                                          const WhisperLoopOptions& options, const WhisperLoopReporter& reporter) {
  const auto& tokenizer = model.tokenizer();
  const auto& dims = model.dims();

  // Precision: this runtime's CPU path computes in float32.
  if (model.device() == "cpu") {
    if (models::cuda_available()) QLOG_WARNING("Performing inference on CPU when CUDA is available");
    if (options.fp16) QLOG_DEBUG("FP16 is not supported on CPU; using FP32 instead");
  }

  std::string mel_error;
  auto mel = models::log_mel_spectrogram(samples, dims.n_mels, models::kChunkSamples, &mel_error);
  if (!mel) throw std::runtime_error("Unable to compute the audio spectrogram: " + mel_error);
  // The last kChunkFrames frames are not counted as content; the count is clamped at zero for
  // short input.
  const long long content_frames = std::max(0, mel->n_frames - models::kChunkFrames);
  const double content_duration = frames_to_seconds(content_frames);

  std::string language;
  // A named language must map to a code, and a multilingual tokenizer must also have a token for
  // it. An English-only model always uses "en"; otherwise the language is detected from the first
  // window, padded or trimmed to one chunk.
  if (!options.language.empty()) {
    auto code = models::whisper_language_code(options.language);
    if (!code || (tokenizer.multilingual() && !tokenizer.language_token(*code)))
      throw std::invalid_argument("Unsupported language: " + options.language);
    language = *code;
  } else if (!model.is_multilingual()) {
    language = "en";
  } else {
    QLOG_INFO("Detecting language using up to the first 30 seconds.");
    models::LanguageDetection detection;
    {
      ModelTimer timer(reporter);
      detection = model.detect_language(model.encode(models::pad_or_trim(*mel)));
    }
    language = detection.language;
    QLOG_INFO("Detected language: {}", title_case(models::whisper_language_name(language)));
  }
  // An empty task means "transcribe".
  const std::string task = options.task.empty() ? "transcribe" : options.task;
  if (task != "transcribe" && task != "translate") throw std::invalid_argument("Unknown task: " + task);

  const auto clips = seek_clips(options.clip_timestamps, content_frames);
  // Joined so is_segment_anomaly can skip words found in either set.
  const std::string punctuation = options.prepend_punctuations + options.append_punctuations;
  if (options.word_timestamps && task == "translate")
    QLOG_WARNING("Word-level timestamps on translations may not be reliable.");

  std::vector<int> all_tokens;
  // The prompt sits at the front of `all_tokens`, so the first window is conditioned on it, while
  // result_record leaves it out of the returned text.
  if (options.initial_prompt)
    all_tokens = tokenizer.encode(" " + models::strip_whitespace(*options.initial_prompt));
  const std::size_t initial_prompt_size = all_tokens.size();
  std::size_t prompt_reset_since = 0;
  double last_speech_timestamp = 0.0;

  models::WordTimestampOptions word_options;
  word_options.task = task;
  word_options.prepend_punctuations = options.prepend_punctuations;
  word_options.append_punctuations = options.append_punctuations;

  DecodingOptions base;
  base.task = task;
  base.language = language;
  base.beam_size = options.beam_size;
  base.best_of = options.best_of;
  base.patience = options.patience;

  std::vector<TranscriptLine> segments;
  // Called once, on the way out.
  auto result_record = [&](bool canceled) {
    WhisperLoopResult out;
    // Only tokens decoded in this call go into the text.
    std::vector<int> produced(all_tokens.begin() + static_cast<std::ptrdiff_t>(initial_prompt_size),
                              all_tokens.end());
    out.text = tokenizer.decode(produced);
    out.segments = std::move(segments);
    out.language = language;
    out.canceled = canceled;
    return out;
  };

  CancelProbe probe(reporter.canceled);
  std::size_t clip_index = 0;
  // Decoding starts at the first clip's start.
  long long seek = clips.empty() ? 0 : clips.front().first;
  int window_index = 0;
  const int eot = tokenizer.eot();
  const int timestamp_begin = tokenizer.timestamp_begin();

  // Each pass either moves on to the next clip, once `seek` has reached the current clip's end, or
  // decodes one window.
  while (clip_index < clips.size()) {
    const auto [clip_start, clip_end] = clips[clip_index];
    // Seeks inside a gap between clips jump forward to the clip start.
    if (seek < clip_start) seek = clip_start;
    if (seek >= clip_end) {
      ++clip_index;
      if (clip_index < clips.size()) seek = clips[clip_index].first;
      continue;
    }
    // Checked once per window; a cancel returns the lines stored so far.
    if (reporter.canceled && reporter.canceled()) return result_record(true);

    const double time_offset = frames_to_seconds(seek);
    const double window_end_time = frames_to_seconds(seek + models::kChunkFrames);
    // The window is cut to the chunk, the remaining content and the remaining clip, while
    // window_end_time still assumes a full chunk.
    const long long segment_size =
        std::min<long long>({models::kChunkFrames, content_frames - seek, clip_end - seek});
    const double segment_duration = frames_to_seconds(segment_size);
    const models::MelSpectrogram window = mel->window(static_cast<int>(seek), static_cast<int>(segment_size));
    models::AudioFeatures features;
    {
      ModelTimer timer(reporter);
      features = model.encode(window);
    }

    // Reported after encoding and before decoding; the index counts the windows of this call from
    // 0.
    if (reporter.window_started) reporter.window_started(window_index, seek);
    ++window_index;
    probe.new_window();
    DecodingOptions window_options = base;
    // The prompt is everything decoded since the last reset.
    window_options.prompt_tokens.assign(all_tokens.begin() + static_cast<std::ptrdiff_t>(prompt_reset_since),
                                        all_tokens.end());
    auto result = decode_with_fallback(
        [&](const DecodingOptions& o) {
          ModelTimer timer(reporter);
          return model.decode(features, o, [&] { return probe(); });
        },
        window_options, options);
    // A missing result after a cancel returns the partial record; otherwise it is an error.
    if (!result) {
      if (reporter.canceled && reporter.canceled()) return result_record(true);
      throw std::runtime_error("The decoder stopped without a result.");
    }
    const std::vector<int>& tokens = result->tokens;

    // A likely silent window, where the no-speech probability is high and avg_logprob does not
    // exceed its threshold (or no such threshold is set), is skipped whole and adds no lines.
    if (options.no_speech_threshold && result->no_speech_prob > *options.no_speech_threshold) {
      const bool speech = options.logprob_threshold && result->avg_logprob > *options.logprob_threshold;
      if (!speech) {
        seek += segment_size;
        continue;
      }
    }

    const long long previous_seek = seek;
    std::vector<TimedSegment> lines;
    auto is_timestamp = [&](std::size_t i) { return tokens[i] >= timestamp_begin; };
    // Text followed by a single timestamp means the last line closed without a new one starting,
    // so the whole window counts as used.
    const bool single_timestamp_ending =
        tokens.size() >= 2 && !is_timestamp(tokens.size() - 2) && is_timestamp(tokens.size() - 1);
    std::vector<std::size_t> consecutive;
    for (std::size_t i = 1; i < tokens.size(); ++i)
      if (is_timestamp(i - 1) && is_timestamp(i)) consecutive.push_back(i);

    if (!consecutive.empty()) {
      std::vector<std::size_t> slices = consecutive;
      if (single_timestamp_ending) slices.push_back(tokens.size());
      std::size_t last_slice = 0;
      for (std::size_t current : slices) {
        TimedSegment line;
        line.tokens.assign(tokens.begin() + static_cast<std::ptrdiff_t>(last_slice),
                           tokens.begin() + static_cast<std::ptrdiff_t>(current));
        line.start = time_offset + (line.tokens.front() - timestamp_begin) * kTimePrecision;
        line.end = time_offset + (line.tokens.back() - timestamp_begin) * kTimePrecision;
        lines.push_back(std::move(line));
        last_slice = current;
      }
      if (single_timestamp_ending) {
        seek += segment_size;
      } else {
        // Without a single ending, the text after the last pair is decoded again; an end timestamp
        // of T50 moves `seek` by 50 × 2 = 100 frames.
        const long long last_timestamp_pos = tokens[last_slice - 1] - timestamp_begin;
        seek += last_timestamp_pos * kInputStride;
      }
    } else {
      // With no timestamp pair, the whole window becomes one line, ending at the last timestamp
      // when there is one past T0; for example, T120 gives 2.4 s.
      double duration = segment_duration;
      std::optional<int> last_timestamp;
      for (int t : tokens)
        if (t >= timestamp_begin) last_timestamp = t;
      if (last_timestamp && *last_timestamp != timestamp_begin)
        duration = (*last_timestamp - timestamp_begin) * kTimePrecision;
      TimedSegment line;
      line.tokens = tokens;
      line.start = time_offset;
      line.end = time_offset + duration;
      lines.push_back(std::move(line));
      seek += segment_size;
    }

    // Text of each line as decoded, before any words are attached.
    std::vector<std::string> texts;
    // Keeps only ids below eot, which drops the end token and every id at or above it, timestamps
    // included.
    auto text_of = [&](const TimedSegment& line) {
      std::vector<int> text_tokens;
      for (int t : line.tokens)
        if (t < eot) text_tokens.push_back(t);
      return tokenizer.decode(text_tokens);
    };

    if (options.word_timestamps) {
      // The aligner moves its own copy of the last speech time; the loop
      // decides below what carries into the next window.
      double speech_so_far = last_speech_timestamp;
      {
        ModelTimer timer(reporter);
        model.add_word_timestamps(lines, features, static_cast<int>(segment_size), time_offset, language,
                                  speech_so_far, word_options);
      }
      // The next window starts at the last word's end, when that end lies past the window start.
      if (!single_timestamp_ending) {
        auto end = last_word_end(lines);
        if (end && *end > time_offset) seek = round_half_even(*end * models::kFramesPerSecond);
      }
      if (options.hallucination_silence_threshold) {
        const double threshold = *options.hallucination_silence_threshold;
        // If more than `threshold` seconds of silence follow the last word, the next window starts
        // at that word; otherwise it starts after the whole window.
        if (!single_timestamp_ending) {
          auto end = last_word_end(lines);
          if (end && *end > time_offset) {
            const double remaining = window_end_time - *end;
            seek = remaining > threshold ? round_half_even(*end * models::kFramesPerSecond)
                                         : previous_seek + segment_size;
          }
        }
        // A likely hallucination after leading silence: start the next window at it.
        const TimedSegment* first = next_words_segment(lines, 0);
        // Leaves the window without storing any line or moving last_speech_timestamp. For example,
        // a gap of 4.2 s with a threshold of 2 resumes 4.2 s after the window start.
        if (first && is_segment_anomaly(first, punctuation)) {
          const double gap = first->start - time_offset;
          if (gap > threshold) {
            seek = previous_seek + round_half_even(gap * models::kFramesPerSecond);
            continue;
          }
        }
        // A likely hallucination surrounded by silence or by more of them.
        double hal_last_end = last_speech_timestamp;
        for (std::size_t si = 0; si < lines.size(); ++si) {
          const TimedSegment& line = lines[si];
          if (line.words.empty()) continue;
          if (is_segment_anomaly(&line, punctuation)) {
            const TimedSegment* next = next_words_segment(lines, si + 1);
            const double hal_next_start = next ? next->words.front().start : time_offset + segment_duration;
            // Silence before counts as a gap since the previous speech longer than the threshold,
            // a start within the first `threshold` seconds of the audio, or a start within 2 s of
            // the window start.
            const bool silence_before = line.start - hal_last_end > threshold || line.start < threshold ||
                                        line.start - time_offset < 2.0;
            // With no later line that has words, the next start is the window's content end, and
            // the anomaly test on a null line is false.
            const bool silence_after = hal_next_start - line.end > threshold ||
                                       is_segment_anomaly(next, punctuation) || window_end_time - line.end < 2.0;
            if (silence_before && silence_after) {
              // Resumes at the suspect line, but at least 1 s past the window start so the loop
              // moves forward. A line ending within the threshold of the audio's end ends the
              // decoding. The suspect line and everything after it are dropped.
              seek = round_half_even(std::max(time_offset + 1, line.start) * models::kFramesPerSecond);
              if (content_duration - line.end < threshold) seek = content_frames;
              lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(si), lines.end());
              break;
            }
          }
          // Updated for every line with words that was not cut, anomalous or not.
          hal_last_end = line.end;
        }
      }
      // Only kept lines carry speech time into the next window; the aligner's copy, speech_so_far,
      // is discarded.
      if (auto end = last_word_end(lines)) last_speech_timestamp = *end;
    }

    // Texts are taken after any lines were dropped, so they match `lines` index by index.
    for (const auto& line : lines) texts.push_back(text_of(line));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (options.print_lines)
        QLOG_INFO("[{} --> {}] {}", format_time(lines[i].start), format_time(lines[i].end), texts[i]);
      if (reporter.output) reporter.output(texts[i]);
    }

    for (std::size_t i = 0; i < lines.size(); ++i) {
      TimedSegment& line = lines[i];
      // Zero-length or blank lines still get a record, so ids stay consecutive, but they add no
      // tokens to the prompt.
      if (line.start == line.end || models::strip_whitespace(texts[i]).empty()) {
        texts[i].clear();
        line.tokens.clear();
        line.words.clear();
      }
      TranscriptLine record;
      // Ids count every record of this call, across windows.
      record.id = static_cast<long long>(segments.size());
      record.start = line.start;
      record.end = line.end;
      record.text = std::move(texts[i]);
      // Each record stores the window's start frame, not the line's own start.
      record.decoding = DecodingFigures{previous_seek,          line.tokens,
                                        result->temperature,    result->avg_logprob,
                                        result->compression_ratio, result->no_speech_prob};
      if (options.word_timestamps) {
        // Word lists exist (possibly empty) only when word timestamps are on.
        record.words.emplace();
        for (const auto& w : line.words) record.words->push_back({w.word, w.start, w.end, w.probability});
      }
      segments.push_back(std::move(record));
      // These tokens feed the next window's prompt and the final text.
      all_tokens.insert(all_tokens.end(), line.tokens.begin(), line.tokens.end());
    }

    // The count passed is the number of windows started so far, and the list holds every record so
    // far.
    if (reporter.lines_decoded) reporter.lines_decoded(window_index, segments);

    // A high temperature means the text is unreliable: the next window
    // starts without it as a prompt.
    if (!options.condition_on_previous_text || result->temperature > 0.5) prompt_reset_since = all_tokens.size();

    // Percent of the content passed, capped at 100. With both durations given, it is scaled to
    // this stretch's share: at 50 %, a 60 s stretch of 600 s with previous_progress 30 reports 30
    // + 50 × 60 / 600 = 35.
    if (reporter.progress && content_frames > 0) {
      int progress = static_cast<int>(std::min(100.0, static_cast<double>(seek) / content_frames * 100.0));
      if (options.total_duration && options.audio_segment_duration && *options.total_duration > 0)
        progress = options.previous_progress +
                   static_cast<int>(progress * *options.audio_segment_duration / *options.total_duration);
      reporter.progress(progress);
    }
  }
  // Normal end; all clips are done.
  return result_record(false);
}

}  // namespace vantrel
