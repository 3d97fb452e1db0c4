/*
 * Indexes a video for text search: it picks one frame per detected shot, cuts it into overlapping
 * square patches, encodes each patch with a CLIP image encoder and appends the unit-length rows to
 * a VideoIndexData. FrameIndexer keeps the patch geometry of the last frame size, so encode_frame
 * recomputes it only when the size changes, and the indexer appends one FrameRecord per row so
 * records and embedding rows stay aligned. index_video_task chains scene detection, shot analysis
 * and indexing, which report progress from bases 0, 33 and 66, then saves the index and links it
 * into transcriptions. default_index_video_setup caches loaded models, and
 * register_index_video_task exposes the task on the queue.
 */
#include "video/frame_index.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "core/logger.h"
#include "core/toolkit_ops/job_context.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/toolkit_ops/transcription.h"
#include "core/vantrel.h"
#include "models/hub_job.h"
#include "models/clip_model.h"
#include "video/frame_measures.h"
#include "video/video_file.h"

namespace vantrel::video {

namespace fs = std::filesystem;

// Worked example for 720×1280 with divider 1.9: size ⌊720/1.9⌋=378, across ⌈1280/378⌉=4, down
// ⌈720/378⌉=2, col_step 902/3=300, row_step 342, giving 2 rows × 4 cols; the last column spans
// 900–1277, a couple of pixels short of the edge because the steps round down.
PatchGeometry calculate_patch_dims(int height, int width, double divider) {
  PatchGeometry g;
  // A non-positive dimension yields the all-zero geometry, whose count() is 0.
  if (height <= 0 || width <= 0) return g;
  // The negated test also replaces a NaN divider, not only zero or negative ones.
  if (!(divider > 0)) divider = kDefaultPatchDivider;
  const int s = std::min(height, width);
  // The size is kept between 1 and the short side, so a divider below 1 still gives a patch that
  // fits.
  g.size = std::max(1, static_cast<int>(std::min(std::floor(s / divider), static_cast<double>(s))));
  const int across = static_cast<int>(std::ceil(static_cast<double>(width) / g.size));
  const int down = static_cast<int>(std::ceil(static_cast<double>(height) / g.size));
  // When only one patch fits along an axis, the step becomes the full extent, so exactly one patch
  // is placed there.
  g.col_step = across > 1 ? (width - g.size) / (across - 1) : width;
  g.row_step = down > 1 ? (height - g.size) / (down - 1) : height;
  if (g.col_step <= 0) g.col_step = width;
  if (g.row_step <= 0) g.row_step = height;
  // Counting from the chosen steps guarantees (rows−1)·row_step + size ≤ height, so every patch
  // lies inside the frame.
  g.rows = (height - g.size) / g.row_step + 1;
  g.cols = (width - g.size) / g.col_step + 1;
  return g;
}

std::vector<std::pair<int, int>> patch_corners(const PatchGeometry& g) {
  std::vector<std::pair<int, int>> out;
  for (int i = 0; i < g.rows; ++i)
    for (int j = 0; j < g.cols; ++j) out.emplace_back(i * g.row_step, j * g.col_step);
  return out;
}

namespace {

// Slope of the least-squares line through (i, scores[i]).
double slope(const std::vector<double>& scores) {
  const double n = static_cast<double>(scores.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const double x = static_cast<double>(i);
    sx += x, sy += scores[i], sxx += x * x, sxy += x * scores[i];
  }
  // The denominator is zero with fewer than two scores, and the slope is then taken as flat.
  const double den = n * sxx - sx * sx;
  return den == 0 ? 0 : (n * sxy - sx * sy) / den;
}

}  // namespace

std::optional<int64_t> choose_sharp_frame(int64_t start, int64_t end,
                                          const std::function<std::optional<double>(int64_t)>& score) {
  std::vector<double> scores;
  for (int64_t f = start; f < end; ++f) {
    // The trend is checked before scoring every 24th frame: with 24 scores whose fitted line
    // falls, the search stops at start+24 without reading it.
    if (!scores.empty() && scores.size() % 24 == 0 && slope(scores) < 0) break;
    const std::optional<double> s = score(f);
    if (!s) break;
    // A score above 1 wins immediately and is not added to the scores.
    if (*s > 1) return f;
    scores.push_back(*s);
  }
  if (scores.empty()) return std::nullopt;
  const auto best = std::max_element(scores.begin(), scores.end());  // the first of equals
  // Maps the position back to a frame: start 100 with the best at position 3 gives 103.
  return start + (best - scores.begin());
}

// The lambda holds the shared_ptr, so the model lives as long as any copy of the encoder; a null
// model makes every call absent.
PatchEncoder clip_patch_encoder(std::shared_ptr<const models::ClipModel> model) {
  return [model](const std::vector<cv::Mat>& patches) -> std::optional<FloatMatrix> {
    if (!model) return std::nullopt;
    std::vector<models::ClipImageView> views;
    for (const cv::Mat& p : patches)
      views.push_back({p.data, p.cols, p.rows, static_cast<std::size_t>(p.step[0]), false});
    auto rows = model->encode_images(views);
    if (!rows) return std::nullopt;
    return FloatMatrix{rows->rows, rows->dims, std::move(rows->values)};
  };
}

// Rows are normalised here so that a dot product with the unit-length patch rows is a cosine
// similarity; each row is copied into its own vector.
QueryEncoder clip_query_encoder(std::shared_ptr<const models::ClipModel> model) {
  return [model](const std::vector<std::string>& texts,
                 std::string* error) -> std::optional<std::vector<std::vector<float>>> {
    if (!model) return std::nullopt;
    auto m = model->encode_texts(texts, error);
    if (!m) return std::nullopt;
    models::normalize_rows(*m);
    std::vector<std::vector<float>> rows;
    for (std::size_t r = 0; r < m->rows; ++r) rows.emplace_back(m->row(r), m->row(r) + m->dims);
    return rows;
  };
}

FrameIndexer::FrameIndexer(PatchEncoder encoder, std::string clip_model_name, double patch_divider)
    : encoder_(std::move(encoder)), divider_(patch_divider > 0 ? patch_divider : kDefaultPatchDivider) {
  data_.clip_model = std::move(clip_model_name);
}

std::optional<FloatMatrix> FrameIndexer::encode_frame(const cv::Mat& frame, const fs::path& path, int64_t frame_idx,
                                                      const FloatMatrix* last_frame_features,
                                                      double skip_similar_threshold) {
  std::error_code ec;
  // The path is only checked for existence and used for the base name stored in each FrameRecord;
  // the pixels come from frame.
  if (!fs::is_regular_file(path, ec)) {
    QLOG_ERROR("Cannot encode frame - file {} not found or is not a file.", path.string());
    return std::nullopt;
  }
  // The cvtColor below treats the three channels as BGR.
  if (frame.empty() || frame.channels() != 3) return std::nullopt;
  // The first call (count 0) or a change of frame size recomputes the geometry; otherwise the
  // stored one is reused.
  if (frame.rows != frame_height_ || frame.cols != frame_width_ || geometry_.count() == 0) {
    frame_height_ = frame.rows;
    frame_width_ = frame.cols;
    geometry_ = calculate_patch_dims(frame.rows, frame.cols, divider_);
  }
  std::vector<cv::Mat> patches;
  for (const auto& [top, left] : patch_corners(geometry_)) {
    cv::Mat rgb;
    // cv::Rect takes (x, y), so left comes before top; the ROI is a view and cvtColor writes a
    // fresh contiguous RGB Mat.
    cv::cvtColor(frame(cv::Rect(left, top, geometry_.size, geometry_.size)), rgb, cv::COLOR_BGR2RGB);
    patches.push_back(std::move(rgb));
  }
  std::optional<FloatMatrix> rows = encoder_ ? encoder_(patches) : std::nullopt;
  // The encoder must give one row per patch; otherwise nothing is appended and the frame counts as
  // failed.
  if (!rows || rows->rows != patches.size()) {
    QLOG_ERROR("Frame features and metadata do not match. Aborting.");
    return std::nullopt;
  }
  // Each row is L2-normalised in place; an all-zero row stays zero instead of dividing by zero.
  for (std::size_t r = 0; r < rows->rows; ++r) {
    float* row = rows->values.data() + r * rows->cols;
    double sum = 0;
    for (std::size_t k = 0; k < rows->cols; ++k) sum += static_cast<double>(row[k]) * row[k];
    const float inv = sum > 0 ? static_cast<float>(1.0 / std::sqrt(sum)) : 0.f;
    for (std::size_t k = 0; k < rows->cols; ++k) row[k] *= inv;
  }
  // The comparison runs only when shapes match. With unit rows each dot is a cosine; for example,
  // 8 patches whose dots sum to 7.6 give a mean of 0.95 > 0.9, so the frame is skipped and the
  // caller sees absent, as for a failure.
  if (last_frame_features && last_frame_features->rows == rows->rows && last_frame_features->cols == rows->cols) {
    double total = 0;
    for (std::size_t r = 0; r < rows->rows; ++r) {
      double dot = 0;
      for (std::size_t k = 0; k < rows->cols; ++k) dot += static_cast<double>(rows->row(r)[k]) * last_frame_features->row(r)[k];
      total += dot;
    }
    if (total / static_cast<double>(rows->rows) > skip_similar_threshold) return std::nullopt;
  }
  FloatMatrix& all = data_.embeddings;
  // The first stored frame fixes the width of the whole matrix.
  if (all.rows == 0) all.cols = rows->cols;
  if (all.cols != rows->cols) {
    QLOG_ERROR("Frame features have {} values, earlier ones {}. Aborting.", rows->cols, all.cols);
    return std::nullopt;
  }
  all.values.insert(all.values.end(), rows->values.begin(), rows->values.end());
  all.rows += rows->rows;
  const std::string base = path.filename().string();
  // One record per patch row keeps frames.size() equal to embeddings.rows, which save_embeddings
  // requires.
  for (std::size_t r = 0; r < rows->rows; ++r) data_.frames.push_back({base, frame_idx});
  return rows;
}

bool FrameIndexer::index_video(const fs::path& path, const std::vector<int64_t>& detected_shots,
                               const IndexingOptions& options, const FrameProgressCallback& frame_progress_callback) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    QLOG_ERROR("File not found or path is not a file: {}", path.string());
    return false;
  }
  QLOG_INFO("Indexing video: {}", path.string());
  std::string error;
  auto video = VideoFile::open(path, &error);
  if (!video) {
    QLOG_ERROR("Unable to open video file: {} {}", path.string(), error);
    return false;
  }
  const cv::Mat first = video->read(0);
  if (first.empty()) {
    QLOG_ERROR("Unable to read frame at specified frame: 0 of {}", path.string());
    return false;
  }
  // The geometry is set from frame 0, so encode_frame recomputes it only if later frames differ in
  // size.
  frame_height_ = first.rows;
  frame_width_ = first.cols;
  geometry_ = calculate_patch_dims(first.rows, first.cols, divider_);
  // The frame rate is taken only while unset, so a second video on the same indexer keeps the
  // first one's rate.
  if (data_.video_fps <= 0) data_.video_fps = video->fps();
  // The total is used only for progress and the final log line.
  const int64_t total = video->frame_count();

  // Without detected shots, only frame 0 is considered.
  const std::vector<int64_t> shots = detected_shots.empty() ? std::vector<int64_t>{0} : detected_shots;
  std::optional<FloatMatrix> last;
  for (std::size_t i = 0; i < shots.size(); ++i) {
    const int64_t entry = shots[i];
    // Progress is reported before each shot; a false answer closes the video and ends indexing
    // with false, keeping what was already encoded.
    if (frame_progress_callback) {
      FrameProgress p;
      p.current_frame_index = entry;
      p.total_frames = total;
      if (!frame_progress_callback(p)) {
        video->close();
        return false;
      }
    }
    cv::Mat frame = video->read(entry);
    if (frame.empty()) {
      QLOG_WARNING("Unable to read frame at specified frame: {} of {}", entry, path.string());
      continue;
    }
    // Any enabled test that matches drops the whole shot; no other frame of it is tried.
    if ((options.skip_color_blocks && is_single_color_block(frame)) ||
        (options.skip_empty > 0 && is_empty_frame(frame, 0.5, options.skip_empty)) ||
        (options.skip_dark > 0 && is_dark_frame(frame, options.skip_dark))) {
      QLOG_DEBUG("Skipping empty, color block or dark frame {}", entry);
      continue;
    }
    int64_t chosen = entry;
    // The sharp-frame search needs the next shot start as its end, so the last shot always uses
    // its first frame.
    if (options.prefer_sharp && i + 1 < shots.size() && shots[i + 1] > entry) {
      std::map<int64_t, cv::Mat> seen;
      video->read(entry);  // positions the reader; frames follow one by one
      int64_t expected = entry;
      // Consecutive frames come from read_next and any jump seeks with read; the entry frame
      // reuses the Mat read above. Every scored frame is kept in seen so the chosen one need not
      // be read again, at the cost of holding all of them.
      auto score = [&](int64_t f) -> std::optional<double> {
        cv::Mat m = f == entry ? frame : (expected == f ? video->read_next() : video->read(f));
        expected = f + 1;
        if (m.empty()) return std::nullopt;
        const double s = get_frame_sharpness_laplacian(m);
        seen[f] = m;
        return s;
      };
      if (auto best = choose_sharp_frame(entry, shots[i + 1], score)) {
        chosen = *best;
        frame = seen[chosen];
      }
    }
    QLOG_DEBUG("Encoding frame {}", chosen);
    // The comparison is with the last stored frame, because last changes only when a frame is
    // stored, not when one is skipped.
    auto rows = encode_frame(frame, path, chosen, options.skip_similar_neighbors && last ? &*last : nullptr,
                             options.skip_similar_threshold);
    if (rows) {
      last = std::move(rows);
      // indexed_frames gets the shot's start frame, while the FrameRecords carry the chosen,
      // possibly later, frame.
      data_.indexed_frames.push_back(entry);
      ++encoded_;
    }
  }
  // encoded_ accumulates over every index_video call on this indexer.
  QLOG_INFO("Finished indexing: {}. Encoded {} out of {} frames.", path.string(), encoded_, total);
  return true;
}

// Example: base 33 with 500 of 1000 frames gives 50% → ⌊16.67⌋ = 16 → 49; a non-positive total
// reports the base alone.
int stage_progress(int base, int64_t current, int64_t total) {
  if (total <= 0) return base;
  const double percent = static_cast<double>(current) / static_cast<double>(total) * 100.0;
  return base + static_cast<int>(std::floor(percent / 3.0));
}

bool add_video_index_paths_to_transcription(const std::string& transcription_file_path,
                                            const fs::path& video_index_path) {
  auto t = Transcription::open(transcription_file_path);
  if (!t || !t->exists()) {
    QLOG_WARNING("Cannot link the video index {} to transcription {} - it does not exist.", video_index_path.string(),
                 transcription_file_path);
    return false;
  }
  // Only the file name is stored; index_paths_from_transcriptions resolves a relative name against
  // the transcription's folder.
  t->set("video_index_path", video_index_path.filename().string());
  SaveOptions now;
  now.delay_seconds = 0;
  t->save_soon(now);
  return true;
}

namespace {

// Absent for a missing key, a non-string value or an empty string, so callers' value_or defaults
// cover all three.
std::optional<std::string> text_arg(const Json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// A non-object options value, a missing or null key, or a value that get<T> rejects by throwing
// all yield the fallback.
template <typename T>
T option_of(const Json& options, const char* key, T fallback) {
  if (!options.is_object()) return fallback;
  const auto it = options.find(key);
  if (it == options.end() || it->is_null()) return fallback;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

std::optional<bool> index_video_task(const Json& args, JobContext& context, const IndexVideoSetup& setup) {
  // Failure is logged, added to the job output and marked as "failed"; the task then returns
  // absent.
  auto fail = [&](const std::string& why) -> std::optional<bool> {
    QLOG_ERROR("Video indexing failed: {}", why);
    context.add_output(why);
    context.set_status("failed");
    return std::nullopt;
  };
  const std::optional<std::string> video_arg = text_arg(args, "video_file_path");
  if (!video_arg) return fail("no video file was given");
  const fs::path video(*video_arg);
  // The target folder defaults to the video's own folder, and the transcription to
  // "<target>/<video name>.transcription.json".
  const fs::path target_dir = text_arg(args, "target_dir").value_or(video.parent_path().string());
  const std::string transcription =
      text_arg(args, "transcription_file_path").value_or((target_dir / (video.filename().string() + ".transcription.json")).string());
  std::vector<std::string> transcription_paths;
  bool has_list = false;
  // Any array, even an empty one, replaces the single-path link below, so an empty array links no
  // transcription.
  if (auto it = args.find("transcription_file_paths"); it != args.end() && it->is_array()) {
    has_list = true;
    for (const Json& p : *it)
      if (p.is_string()) transcription_paths.push_back(p.get<std::string>());
  }
  const Json indexing = args.value("indexing_options", Json::object());
  const Json detection = args.value("detection_options", Json::object());
  const std::string device = text_arg(args, "device").value_or("cpu");

  context.set_status("loading");
  std::error_code ec;
  if (!fs::is_regular_file(video, ec)) return fail("File not found or path is not a file: " + video.string());

  // A step asked while the item is being cancelled stops the running pass.
  auto progress = [&](const char* status, int base) {
    // The inner callback copies the status pointer and base, and clamps progress to 99 so that
    // only the finished task reports 100.
    return [&context, status, base](const FrameProgress& p) {
      if (context.cancel_requested()) return false;
      context.set_status(status);
      context.set_progress(std::min(99, stage_progress(base, p.current_frame_index, p.total_frames)));
      return true;
    };
  };
  // A cancelled job returns absent without being marked failed; any other stop is a failure with
  // the given reason.
  auto stopped = [&](const std::string& why) -> std::optional<bool> {
    if (context.cancelled()) return std::nullopt;
    return fail(why);
  };

  ClipIndex detector(video, device, setup.deep_similarity ? setup.deep_similarity(device) : DeepSimilarity{});
  SceneChangeOptions scene;
  scene.content_analysis_every = option_of<int64_t>(detection, "content_analysis_every", 40);
  // The jump is clamped to at least 1 frame.
  scene.jump_every_frames = std::max<int64_t>(1, option_of<int64_t>(detection, "jump_every_frames", 20));
  auto changes = detector.get_scene_changes(video, scene, progress("detecting scenes", 0));
  if (!changes) return stopped("shot detection found no readable frames in " + video.string());
  auto shots = detector.analyze_neighbor_shots(*changes, video, "medium", progress("analyzing scenes", 33));
  if (!shots) return stopped("no shots were found in " + video.string());
  if (context.cancelled()) return std::nullopt;

  std::string default_model = setup.clip_model_name;
  // Precedence is the setup's default, then a non-empty app setting, then the job's "clip_model"
  // option below.
  if (!setup.clip_model_setting.empty()) {
    const Json chosen = context.app_setting(setup.clip_model_setting, Json(default_model));
    if (chosen.is_string() && !chosen.get<std::string>().empty()) default_model = chosen.get<std::string>();
  }
  const std::string model_name = option_of<std::string>(indexing, "clip_model", default_model);
  std::string error;
  const Json chosen = context.app_setting(models::kComputePrecisionSetting, Json("auto"));
  const models::ComputePrecision precision =
      models::requested_precision({setup.precision, chosen.is_string() ? chosen.get<std::string>() : ""});
  QLOG_INFO("Loading CLIP Model \"{}\" to {}", model_name, device);
  auto model = setup.load_clip ? setup.load_clip(model_name, precision, &error) : nullptr;
  if (!model) return fail("the CLIP model " + model_name + " cannot be loaded: " + error);

  FrameIndexer indexer(clip_patch_encoder(model), model_name,
                       option_of<double>(indexing, "patch_divider", kDefaultPatchDivider));
  IndexingOptions o;
  o.prefer_sharp = option_of<bool>(indexing, "prefer_sharp", true);
  o.skip_color_blocks = option_of<bool>(indexing, "skip_color_blocks", true);
  o.skip_similar_neighbors = option_of<bool>(indexing, "skip_similar_neighbors", true);
  // Empty-frame skipping is always on here at level 2; skip_dark and the similarity threshold keep
  // the struct defaults.
  o.skip_empty = 2;
  if (!indexer.index_video(video, shots->kept, o, progress("indexing", 66)))
    return stopped("indexing " + video.string() + " stopped");
  if (context.cancelled()) return std::nullopt;

  // Nothing indexed is not a finished index: the user must learn why.
  if (indexer.data().frames.empty())
    return fail("no frame of " + video.string() + " could be indexed (every shot was empty, dark, a single colour or unreadable)");

  context.set_status("saving index");
  // The kept shot starts are stored just before saving so they reach the sidecar.
  indexer.data().scene_change_frames = shots->kept;
  // The array is named "<video file name>.npy" in the target folder.
  const fs::path npy = target_dir / (video.filename().string() + ".npy");
  auto saved = save_embeddings(indexer.data(), video, npy);
  if (!saved) return fail("the video index of " + video.string() + " could not be saved (see the log)");

  // Link results are ignored; the default transcription is linked only if it exists as a file.
  if (has_list) {
    for (const std::string& t : transcription_paths) add_video_index_paths_to_transcription(t, saved->first);
  } else if (fs::is_regular_file(transcription, ec)) {
    add_video_index_paths_to_transcription(transcription, saved->first);
  }
  context.set_progress(100);
  context.set_status("done");
  return true;
}

IndexVideoSetup default_index_video_setup(const models::HubOptions& hub, const std::string& device) {
  // The cache is shared by every copy of load_clip, keyed by name and precision.
  struct Cache {
    std::mutex mutex;
    std::map<std::pair<std::string, models::ComputePrecision>, std::shared_ptr<const models::ClipModel>> models;
  };
  auto cache = std::make_shared<Cache>();
  IndexVideoSetup setup;
  setup.load_clip = [cache, hub, device](const std::string& name, models::ComputePrecision precision,
                                         std::string* error) -> std::shared_ptr<const models::ClipModel> {
    // The lock is held through the whole load, so concurrent requests wait for one another, and a
    // failed load is not cached, so it is retried on the next request.
    std::lock_guard lock(cache->mutex);
    const auto key = std::make_pair(name, precision);
    if (auto it = cache->models.find(key); it != cache->models.end()) return it->second;
    auto folder = models::resolve_clip_model(name, hub, error);
    if (!folder) return nullptr;
    models::ClipOptions options;
    options.device = device;
    options.precision = precision;
    auto model = models::ClipModel::load(*folder, options, error);
    if (model) cache->models[key] = model;
    return model;
  };
  setup.deep_similarity = [hub](const std::string& dev) { return resnet_similarity_from_hub(hub, dev); };
  return setup;
}

models::HubOptions app_hub_options(Vantrel* app) {
  // Without an application, settings are not consulted and models go to a folder under the system
  // temp directory.
  if (!app) return models::hub_options_from_settings({}, fs::temp_directory_path() / "vantrel-models");
  return models::hub_options_from_settings(
      [app](const std::string& name, const Json& fallback) { return app->get_app_setting(name, fallback).value_or(fallback); },
      app->user_data_path / "models");
}

void register_index_video_task(ToolkitOps& hub, IndexVideoSetup setup) {
  // The raw pointer requires the ToolkitOps to outlive the registered task; the setup is moved
  // into a shared_ptr so every copy of the task shares it.
  ToolkitOps* ops = &hub;
  auto shared = std::make_shared<IndexVideoSetup>(std::move(setup));
  hub.register_queue_task("index_video", QueueTask{"index_video", [ops, shared](const Json& args) -> Json {
                                            auto context = ops->job_context(args);
                                            auto done = index_video_task(args, *context, *shared);
                                            // Success becomes JSON true, and a failure or
                                            // cancellation becomes JSON null.
                                            return done ? Json(true) : Json();
                                          }});
}

}  // namespace vantrel::video
