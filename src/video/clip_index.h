#pragma once

// Shot-change detection: a sampling pass that jumps through a video and
// walks back to the exact frame of each change, and a neighbour pass that
// drops shot starts looking like the shot just before them.

#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/model_hub.h"

namespace vantrel::models {
class ResnetFeatures;
}

namespace vantrel::video {

class VideoFile;

// What a pass reports before each step.
struct FrameProgress {
  int64_t current_frame_index = 0;
  // The sampling pass shows its frames at the size it compares them (half by default).
  const cv::Mat* current_frame = nullptr;
  // The last scene start (sampling pass) or the last shot that stood (neighbour pass); -1 before the first.
  int64_t last_detected_frame_index = -1;
  const cv::Mat* last_detected_frame = nullptr;
  int64_t total_frames = 0;
  // The neighbour pass's last comparison: ssim_index, points_matching_ratio, similarity.
  const std::map<std::string, double>* stats = nullptr;
};
// False stops the pass.
using FrameProgressCallback = std::function<bool(const FrameProgress&)>;

// Similarity of two frames' deep features (1 identical content); absent
// when it cannot be computed.
using DeepSimilarity = std::function<std::optional<double>(const cv::Mat&, const cv::Mat&)>;

// Deep similarity through a ResNet-18 given on first use by `load`; a
// model that cannot be had is reported once and the similarity stays absent.
DeepSimilarity resnet_similarity(std::function<std::shared_ptr<models::ResnetFeatures>()> load);
// The same with the model named (a hub repository or a folder), fetched
// into the hub cache when missing.
inline constexpr const char* kDefaultImageFeatureModel = "timm/resnet18.tv_in1k";
DeepSimilarity resnet_similarity_from_hub(const models::HubOptions& hub, const std::string& device = "cpu",
                                          const std::string& model_name = kDefaultImageFeatureModel);

struct SceneChangeOptions {
  std::optional<int64_t> trim_after_frame;
  int64_t trim_before_frame = 0;
  int64_t content_analysis_every = 40;
  int64_t jump_every_frames = 10;
  // Handed to every fast change test.
  double resize_factor = 0.5;
  double hist_threshold = 0.92;
};

struct NeighborShots {
  std::vector<int64_t> kept;
  // Compared with an earlier neighbour and found different.
  std::vector<int64_t> uncertain;
};

class ClipIndex {
 public:
  explicit ClipIndex(std::filesystem::path path = {}, std::string device = "cpu", DeepSimilarity deep = {});

  std::filesystem::path source_path;
  std::string device;
  // The kept shot starts of the last neighbour pass.
  std::vector<int64_t> scene_change_frames;

  // Without one, the deep check of both passes is skipped.
  void set_deep_similarity(DeepSimilarity deep) { deep_ = std::move(deep); }

  // Shot start frame numbers, the first listed twice ([0, 0, 412, 980]);
  // empty when nothing could be read or found; absent when the file is
  // missing or unreadable, or the callback stopped the pass. An empty path
  // means `source_path`, and the path given becomes `source_path`.
  std::optional<std::vector<int64_t>> get_scene_changes(const std::filesystem::path& path = {},
                                                        const SceneChangeOptions& options = {},
                                                        const FrameProgressCallback& frame_progress_callback = {});

  // Merges shot starts that lie within a second or so ("medium"; "high"
  // half that, "low" twice) and look alike. Absent for an empty list, a
  // video that cannot be read, or a stop from the callback.
  std::optional<NeighborShots> analyze_neighbor_shots(const std::vector<int64_t>& scene_changes,
                                                      const std::filesystem::path& path = {},
                                                      const std::string& shot_frequency = "medium",
                                                      const FrameProgressCallback& frame_progress_callback = {});
  std::optional<NeighborShots> analyze_neighbor_shots(const std::vector<int64_t>& scene_changes, VideoFile& video,
                                                      const std::string& shot_frequency = "medium",
                                                      const FrameProgressCallback& frame_progress_callback = {});

 private:
  std::optional<double> deep_similarity(const cv::Mat& a, const cv::Mat& b) const;
  DeepSimilarity deep_;
};

}  // namespace vantrel::video
