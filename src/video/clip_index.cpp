#include "video/clip_index.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "core/logger.h"
#include "models/resnet_features.h"
#include "video/frame_measures.h"
#include "video/video_file.h"

namespace vantrel::video {

DeepSimilarity resnet_similarity(std::function<std::shared_ptr<models::ResnetFeatures>()> load) {
  struct State {
    std::mutex mutex;
    std::function<std::shared_ptr<models::ResnetFeatures>()> load;
    std::shared_ptr<models::ResnetFeatures> model;
    bool tried = false;
  };
  auto state = std::make_shared<State>();
  state->load = std::move(load);
  return [state](const cv::Mat& a, const cv::Mat& b) -> std::optional<double> {
    std::shared_ptr<models::ResnetFeatures> model;
    {
      std::lock_guard lock(state->mutex);
      if (!state->tried) {
        state->tried = true;
        if (state->load) state->model = state->load();
        if (!state->model) QLOG_WARNING("The image-feature model is not available: deep frame comparisons are skipped.");
      }
      model = state->model;
    }
    if (!model) return std::nullopt;
    return calculate_similarity(a, b, *model);
  };
}

DeepSimilarity resnet_similarity_from_hub(const models::HubOptions& hub, const std::string& device,
                                          const std::string& model_name) {
  return resnet_similarity([hub, device, model_name]() -> std::shared_ptr<models::ResnetFeatures> {
    std::string error;
    const auto folder = models::resolve_resnet_model(model_name, hub, &error);
    if (!folder) {
      QLOG_ERROR("Cannot get the image-feature model {}: {}", model_name, error);
      return nullptr;
    }
    // One thread: the decoder's threads have the cores, and a second model
    // thread would mostly wait for them.
    return models::ResnetFeatures::load(*folder, {.device = device, .threads = 1});
  });
}

namespace {

// Every comparison allocates frame-sized buffers (6 MB at 1080p); glibc
// would map and unmap each and fault its pages in again.
void keep_frames_in_heap() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::mallopt(M_MMAP_THRESHOLD, 256 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
  });
}

}  // namespace

ClipIndex::ClipIndex(std::filesystem::path path, std::string device, DeepSimilarity deep)
    : source_path(std::move(path)), device(std::move(device)), deep_(std::move(deep)) {
  keep_frames_in_heap();
}

std::optional<double> ClipIndex::deep_similarity(const cv::Mat& a, const cv::Mat& b) const {
  if (!deep_ || a.empty() || b.empty()) return std::nullopt;
  try {
    return deep_(a, b);
  } catch (const std::exception& e) {
    QLOG_ERROR("Deep frame comparison failed: {}", e.what());
    return std::nullopt;
  }
}

namespace {

// A frame of the sampling pass at full size and at the size the fast test compares.
class Sample {
 public:
  Sample() = default;
  Sample(VideoFile& video, int64_t index, double factor) : state_(std::make_shared<State>()) {
    state_->video = &video;
    state_->index = index;
    // Scaled from the full picture exactly as the fast test scales it, so
    // its measures see the pixels they always saw.
    state_->full = video.read(index);
    state_->scaled = factor > 0 && factor < 1 && !state_->full.empty() ? scale_frame(state_->full, factor)
                                                                      : state_->full;
  }
  bool empty() const { return !state_ || state_->scaled.empty(); }
  const cv::Mat& scaled() const { return state_->scaled; }
  const cv::Mat& full() const {
    if (state_->full.empty()) state_->full = state_->video->read(state_->index);
    return state_->full;
  }

 private:
  // Shared by copies, so a frame is converted to full size at most once.
  struct State {
    VideoFile* video = nullptr;
    int64_t index = -1;
    cv::Mat scaled, full;
  };
  std::shared_ptr<State> state_;
};

// The sampling pass's deep checks, run beside it on one thread: an answer
// only adds a scene start at a frame the pass has left behind, and nothing
// the pass does next depends on it, so decoding goes on meanwhile.
class BackgroundChecks {
 public:
  using Check = std::function<std::optional<double>(const cv::Mat&, const cv::Mat&)>;
  explicit BackgroundChecks(Check check) : check_(std::move(check)) {}
  ~BackgroundChecks() { stop(); }

  // Compares the pair later; waits while a few pairs are still waiting (each holds two full frames).
  void add(int64_t frame, cv::Mat a, cv::Mat b) {
    std::unique_lock lock(mutex_);
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    changed_.wait(lock, [&] { return jobs_.size() < kPending; });
    jobs_.push_back({frame, std::move(a), std::move(b)});
    changed_.notify_all();
  }
  // The frames whose pair looked different, once every pair is compared.
  std::vector<int64_t> finish() {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return jobs_.empty() && !busy_; });
    }
    stop();
    std::sort(starts_.begin(), starts_.end());
    return starts_;
  }
  // Drops the pairs not compared yet.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
      jobs_.clear();
      changed_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
  }

 private:
  static constexpr std::size_t kPending = 3;
  struct Job {
    int64_t frame;
    cv::Mat a, b;
  };
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      changed_.notify_all();
      lock.unlock();
      const std::optional<double> similarity = check_(job.a, job.b);
      lock.lock();
      busy_ = false;
      if (similarity && *similarity < 0.85) starts_.push_back(job.frame);
      changed_.notify_all();
    }
  }
  Check check_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::vector<int64_t> starts_;
  bool busy_ = false, ending_ = false;
  std::thread worker_;
};

}  // namespace

std::optional<std::vector<int64_t>> ClipIndex::get_scene_changes(const std::filesystem::path& path_given,
                                                                 const SceneChangeOptions& options,
                                                                 const FrameProgressCallback& callback) {
  const std::filesystem::path path = path_given.empty() ? source_path : path_given;
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
    QLOG_ERROR("File not found or path is not a file: {}", path.string());
    return std::nullopt;
  }
  source_path = path;
  QLOG_INFO("Detecting scene changes in video: {}", path.string());

  std::string error;
  auto video = VideoFile::open(path, &error);
  if (!video) {
    QLOG_ERROR("{}", error);
    return std::nullopt;
  }
  const int64_t jump = std::max<int64_t>(1, options.jump_every_frames);
  const int64_t analysis_every = std::max<int64_t>(1, options.content_analysis_every);
  const int64_t start = std::max<int64_t>(0, options.trim_before_frame);
  // A container without a frame count is read until its frames run out.
  const int64_t end = options.trim_after_frame       ? *options.trim_after_frame
                      : video->frame_count() > 0 ? video->frame_count()
                                                  : std::numeric_limits<int64_t>::max();
  const int64_t total = end == std::numeric_limits<int64_t>::max() ? 0 : std::max<int64_t>(0, end - start);
  const std::map<std::string, double> stats;
  // The frames since the last sample stay decoded, so a walk back never seeks.
  video->keep_recent(static_cast<int>(std::min<int64_t>(jump + 2, 1 << 20)));
  auto sample = [&](int64_t at) { return Sample(*video, at, options.resize_factor); };

  std::vector<int64_t> changes{start};
  // Scene starts found by the deep check join the list at the end (the
  // progress callback shows those of the fast test only).
  BackgroundChecks checks([this](const cv::Mat& a, const cv::Mat& b) { return deep_similarity(a, b); });
  Sample previous, scene_start;
  int64_t previous_index = -1, scene_start_index = -1, last_deep_check = -1;
  int64_t position = start;
  Sample current = sample(position);
  if (current.empty()) QLOG_ERROR("Cannot read frame {} of {}", position, path.string());

  auto changed = [&](const Sample& a, const Sample& b) {
    return fast_detect_change_scaled(
               a.scaled(), b.scaled(), [&] { return a.full(); }, [&] { return b.full(); }, options.hist_threshold)
        .value_or(false);
  };
  // Steps stop at the last frame once, so a change in the final stretch is not lost.
  auto advance = [&](int64_t from) {
    if (end != std::numeric_limits<int64_t>::max() && from < end - 1) return std::min(from + jump, end - 1);
    return from + jump;
  };

  try {
    while (!current.empty()) {
      if (options.trim_after_frame && position >= *options.trim_after_frame) {
        QLOG_DEBUG("Reached trim frame {}. Stopping indexing here.", *options.trim_after_frame);
        break;
      }
      if (callback && !callback({position, &current.scaled(), scene_start_index,
                                 scene_start.empty() ? nullptr : &scene_start.scaled(), total, &stats})) {
        video->close();
        return std::nullopt;
      }
      auto start_scene = [&] {
        scene_start = current;
        scene_start_index = position;
        changes.push_back(position);
      };
      if (previous.empty()) {
        start_scene();
      } else if (changed(current, previous)) {
        // Walk from just after the last sample to the first frame that differs.
        const int64_t stop = position;
        const Sample stop_frame = current, sample_before = previous;
        bool found = false;
        for (position = std::max(stop - jump + 1, previous_index + 1); position <= stop; ++position) {
          const Sample frame = position == stop ? stop_frame : sample(position);
          if (frame.empty()) break;
          if (changed(frame, previous)) {
            current = frame;
            found = true;
            break;
          }
          previous = frame;
        }
        if (found) {
          start_scene();
        } else {
          // No single step stood out: a gradual change (a zoom, a pan, a
          // dissolve). The content decides whether a shot starts at the stop point.
          position = stop;
          current = stop_frame;
          last_deep_check = stop;
          if (deep_) checks.add(stop, stop_frame.full(), sample_before.full());
        }
      } else if (position - std::max(scene_start_index, last_deep_check) >= analysis_every) {
        // The costly deep check catches slow changes the histograms let
        // through; once per `content_analysis_every` frames is enough.
        last_deep_check = position;
        if (deep_) checks.add(position, current.full(), previous.full());
      }
      previous = current;
      previous_index = position;
      position = advance(position);
      current = sample(position);
    }
    const std::vector<int64_t> deep_starts = checks.finish();
    changes.insert(changes.end(), deep_starts.begin(), deep_starts.end());
    std::sort(changes.begin(), changes.end());
  } catch (const std::exception& e) {
    QLOG_ERROR("Scene detection in {} failed at frame {}: {}", path.string(), position, e.what());
    return std::nullopt;
  }
  if (changes.size() <= 1) {
    QLOG_INFO("No shot changes detected.");
    return std::vector<int64_t>{};
  }
  return changes;
}

std::optional<NeighborShots> ClipIndex::analyze_neighbor_shots(const std::vector<int64_t>& scene_changes,
                                                               const std::filesystem::path& path_given,
                                                               const std::string& shot_frequency,
                                                               const FrameProgressCallback& callback) {
  const std::filesystem::path path = path_given.empty() ? source_path : path_given;
  if (path.empty()) {
    QLOG_ERROR("You need to provide a path or a cap object.");
    return std::nullopt;
  }
  if (scene_changes.empty()) return std::nullopt;
  std::string error;
  auto video = VideoFile::open(path, &error);
  if (!video) {
    QLOG_ERROR("{}", error);
    return std::nullopt;
  }
  return analyze_neighbor_shots(scene_changes, *video, shot_frequency, callback);
}

std::optional<NeighborShots> ClipIndex::analyze_neighbor_shots(const std::vector<int64_t>& input, VideoFile& video,
                                                               const std::string& shot_frequency,
                                                               const FrameProgressCallback& callback) {
  if (input.empty()) return std::nullopt;
  int64_t fps = static_cast<int64_t>(video.fps());
  if (fps <= 0) {
    QLOG_WARNING("No frame rate in {}; shots are compared as at 25 frames per second", video.path().string());
    fps = 25;
  }
  const int64_t closeness = shot_frequency == "high" ? fps / 2 : shot_frequency == "low" ? fps * 2 : fps;

  NeighborShots result{input, {}};
  std::map<std::string, double> stats;
  cv::Mat last_stood;
  int64_t last_stood_index = -1;
  auto kept_has = [&](int64_t f) { return std::find(result.kept.begin(), result.kept.end(), f) != result.kept.end(); };

  try {
    for (std::size_t i = 0; i < input.size(); ++i) {
      int64_t f = input[i];
      if (!kept_has(f)) continue;
      cv::Mat a = video.read(f);
      if (a.empty()) {
        QLOG_WARNING("Cannot read frame {} of {}; its shot is kept as found", f, video.path().string());
        continue;
      }
      double window = static_cast<double>(closeness);
      std::size_t j = i;
      while (j + 1 < input.size() && static_cast<double>(f) + window >= static_cast<double>(input[j + 1])) {
        const int64_t n = input[j + 1];
        if (callback && !callback({f, &a, last_stood_index, last_stood.empty() ? nullptr : &last_stood,
                                   video.frame_count(), &stats})) {
          video.close();
          return std::nullopt;
        }
        const cv::Mat b_read = video.read(n);
        if (b_read.empty()) break;
        auto [a_matched, b] = use_cropped_frames(a, b_read);
        a = a_matched;
        if (a.size() != b.size()) break;
        const double s = ssim(a, b);
        const double o = compare_using_orb(a, b, 500).value_or(0.0);
        stats = {{"ssim_index", s}, {"points_matching_ratio", o}};
        bool same = (s > 0.65 && o > 0.5) || (s > 0.75 && o > 0.1) || s > 0.79 || o > 0.5;
        if (!same) {
          const std::optional<double> similarity = deep_similarity(a, b);
          if (similarity) stats["similarity"] = *similarity;
          same = similarity && *similarity > 0.85;
        }
        if (same) {
          if (auto it = std::find(result.kept.begin(), result.kept.end(), n); it != result.kept.end())
            result.kept.erase(it);
          window = static_cast<double>(n - f) + 1.1 * static_cast<double>(closeness);
          ++j;
        } else {
          result.uncertain.push_back(n);
          last_stood_index = f;
          last_stood = a;
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    QLOG_ERROR("Neighbour shot analysis of {} failed: {}", video.path().string(), e.what());
    return std::nullopt;
  }
  scene_change_frames = result.kept;
  return result;
}

}  // namespace vantrel::video
