#pragma once

// The frame index of a video: one sharp frame per shot cut into overlapping
// square patches, each encoded with a CLIP image encoder into a unit-length
// row; and the `index_video` queue task that runs shot detection, indexing,
// saving and the link into the transcription as one job.

#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "models/model_hub.h"
#include "models/runtime.h"
#include "video/clip_index.h"
#include "video/frame_index_files.h"

namespace vantrel {
class JobContext;
class ToolkitOps;
class Vantrel;
}  // namespace vantrel
namespace vantrel::models {
class ClipModel;
}

namespace vantrel::video {

inline constexpr double kDefaultPatchDivider = 1.9;
inline constexpr double kDetailsPatchDivider = 3.9;

// Square patches over a frame: `size` pixels, `rows` × `cols` of them,
// `row_step` and `col_step` apart.
struct PatchGeometry {
  int size = 0;
  int row_step = 0;
  int col_step = 0;
  int rows = 0;
  int cols = 0;
  int count() const { return rows * cols; }
};
PatchGeometry calculate_patch_dims(int height, int width, double divider = kDefaultPatchDivider);
// Top-left corners (top, left), row by row.
std::vector<std::pair<int, int>> patch_corners(const PatchGeometry& g);

// The frame of a shot to encode: from `start` towards `end` (exclusive), the
// first frame scoring above 1; the search stops when a least-squares line
// through the scores so far (fitted at 24, 48, … scores) falls; without a
// frame above 1 the first with the highest score. `score` gives absent when
// the frame cannot be read, which ends the search. Absent when nothing scored.
std::optional<int64_t> choose_sharp_frame(int64_t start, int64_t end,
                                          const std::function<std::optional<double>(int64_t)>& score);

// Image rows for RGB patches (8-bit, size × size × 3 each), one per patch,
// as the encoder gives them (normalised afterwards).
using PatchEncoder = std::function<std::optional<FloatMatrix>(const std::vector<cv::Mat>& rgb_patches)>;
PatchEncoder clip_patch_encoder(std::shared_ptr<const models::ClipModel> model);

// Query texts as unit-length rows of the model's text encoder (77-token limit).
QueryEncoder clip_query_encoder(std::shared_ptr<const models::ClipModel> model);

struct IndexingOptions {
  bool prefer_sharp = true;
  bool skip_color_blocks = true;
  double skip_empty = 0;  // 0: no test
  double skip_dark = 11;  // 0: no test
  bool skip_similar_neighbors = true;
  double skip_similar_threshold = 0.9;
};

// Indexing state of one video.
class FrameIndexer {
 public:
  FrameIndexer(PatchEncoder encoder, std::string clip_model_name, double patch_divider = kDefaultPatchDivider);

  // Encodes the representative frame of every shot start. False when the
  // file is missing or unreadable or the callback stopped it.
  bool index_video(const std::filesystem::path& path, const std::vector<int64_t>& detected_shots,
                   const IndexingOptions& options = {}, const FrameProgressCallback& frame_progress_callback = {});

  // The frame's unit-length patch rows, stored unless it looks like
  // `last_frame_features` (mean patch similarity above the threshold);
  // absent when skipped or failed.
  std::optional<FloatMatrix> encode_frame(const cv::Mat& frame, const std::filesystem::path& path, int64_t frame_idx,
                                          const FloatMatrix* last_frame_features = nullptr,
                                          double skip_similar_threshold = 0.9);

  VideoIndexData& data() { return data_; }
  const VideoIndexData& data() const { return data_; }
  const PatchGeometry& geometry() const { return geometry_; }
  int64_t encoded_count() const { return encoded_; }

 private:
  PatchEncoder encoder_;
  double divider_;
  PatchGeometry geometry_;
  int frame_height_ = 0, frame_width_ = 0;
  VideoIndexData data_;
  int64_t encoded_ = 0;
};

// Stage progress of the task: ⌊(current ÷ total × 100) ÷ 3⌋ on top of the stage's base (0, 33, 66).
int stage_progress(int base, int64_t current, int64_t total);

// What the task needs from outside.
struct IndexVideoSetup {
  // The CLIP model for a name at a requested precision (loaded once and kept
  // by the caller); absent, with a reason, when it cannot be had.
  std::function<std::shared_ptr<const models::ClipModel>(const std::string& name, models::ComputePrecision precision,
                                                         std::string* error)>
      load_clip;
  // The deep similarity of the shot detection; empty skips that check.
  std::function<DeepSimilarity(const std::string& device)> deep_similarity;
  std::string clip_model_name = "RN50x4";
  // An application setting that names the CLIP model instead when it holds
  // a name (the program's Preferences); empty: `clip_model_name` alone.
  std::string clip_model_setting;
  // The compute precision ("auto", "float32" or "bfloat16"); empty: the
  // app-wide setting "compute_precision" as the task's context gives it.
  std::string precision;
};

// The `index_video` task on one queue item's arguments (`video_file_path`,
// `indexing_options`, `detection_options`, `target_dir`,
// `transcription_file_path`, `transcription_file_paths`). True when done;
// absent when it failed or was cancelled (no index file is written then).
std::optional<bool> index_video_task(const Json& args, JobContext& context, const IndexVideoSetup& setup);

// Sets the transcription's `video_index_path` to the array's base name and saves it at once.
bool add_video_index_paths_to_transcription(const std::string& transcription_file_path,
                                            const std::filesystem::path& video_index_path);

// The CLIP model by name or folder through the hub cache, loaded once per name.
IndexVideoSetup default_index_video_setup(const models::HubOptions& hub, const std::string& device = "cpu");

// The hub address, plain-http permission and cache folder of the application's settings.
models::HubOptions app_hub_options(Vantrel* app);

void register_index_video_task(ToolkitOps& hub, IndexVideoSetup setup);

}  // namespace vantrel::video
