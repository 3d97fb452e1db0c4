/*
 * Builds the search window's video search from three closures that share one State. video_files
 * picks the files whose transcriptions name a frame index. prepare loads a file set's indexes and
 * the CLIP text encoder of the model that made them. search queries a prepared set and turns its
 * hits into scored thumbnails. prepare must succeed for a file set before search finds it; sets
 * are keyed by their sorted names, so the order of files does not matter. The mutex guards only
 * the map of sets, and loading runs outside it.
 */
#include "jobs/video_search_hook.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "core/logger.h"
#include "core/toolkit_ops/transcription.h"
#include "core/vantrel.h"
#include "models/clip_model.h"
#include "video/frame_index.h"
#include "video/frame_index_files.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// Thumbnails are made no larger than the window shows them.
constexpr int kThumbWidth = 500;
constexpr int kThumbHeight = 300;

// Sorting makes ["b","a"] and ["a","b"] the same key, "a\nb\n". Duplicate names stay in it, so a
// list with a repeated file is a different set.
std::string key_of(std::vector<std::string> files) {
  std::sort(files.begin(), files.end());
  std::string key;
  for (const auto& f : files) key += f + '\n';
  return key;
}

// Index paths are compared in this form on both sides. When the absolute path cannot be had, the
// given path is normalized as it is.
std::string normal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal().string();
}

// The frame as RGB, scaled into the thumbnail box; false when it cannot be read.
bool decode_thumbnail(const std::string& video, int64_t frame, search::VideoFrameResult& out) {
  cv::VideoCapture capture(video);
  if (!capture.isOpened()) {
    QLOG_WARNING("Unable to open video file: {}", video);
    return false;
  }
  cv::Mat image;
  if (!capture.set(cv::CAP_PROP_POS_FRAMES, static_cast<double>(frame)) || !capture.read(image) || image.empty()) {
    QLOG_WARNING("Unable to read frame {} of {}", frame, video);
    return false;
  }
  // Takes the smaller of the two box ratios, never above 1, so images are only shrunk. For
  // 1920x1080, min(500/1920, 300/1080) is about 0.26, giving a 500x281 thumbnail.
  const double scale = std::min({1.0, double(kThumbWidth) / image.cols, double(kThumbHeight) / image.rows});
  if (scale < 1.0)
    cv::resize(image, image, cv::Size(std::max(1, int(image.cols * scale)), std::max(1, int(image.rows * scale))), 0,
               0, cv::INTER_AREA);
  cv::Mat rgb;
  cv::cvtColor(image, rgb,
               image.channels() == 4   ? cv::COLOR_BGRA2RGB
               : image.channels() == 1 ? cv::COLOR_GRAY2RGB
                                       : cv::COLOR_BGR2RGB);
  out.width = rgb.cols;
  out.height = rgb.rows;
  out.rgb.resize(static_cast<std::size_t>(rgb.cols) * rgb.rows * 3);
  // Copied row by row because a Mat's rows may be padded past cols*3 bytes; the output buffer is
  // tightly packed.
  for (int y = 0; y < rgb.rows; ++y)
    std::copy_n(rgb.ptr<std::uint8_t>(y), rgb.cols * 3, out.rgb.data() + static_cast<std::size_t>(y) * rgb.cols * 3);
  return true;
}

bool read_thumbnail(const std::string& video, int64_t frame, search::VideoFrameResult& out) {
  std::error_code ec;
  if (!fs::is_regular_file(video, ec)) {
    QLOG_WARNING("Cannot show frame {}: video file {} not found.", frame, video);
    return false;
  }
  // OpenCV may throw on a bad file or frame; any such exception becomes a warning and false.
  try {
    return decode_thumbnail(video, frame, out);
  } catch (const cv::Exception& e) {
    QLOG_WARNING("Unable to read frame {} of {}: {}", frame, video, e.what());
    return false;
  }
}

// One loaded file set: its index (with the encoder of the model that made
// it) and which transcription links each index file.
struct Loaded {
  // Built with a forwarding encoder whose model is set only after the index has named it.
  std::unique_ptr<video::VideoSearch> search;
  // Keys are normalized index paths; values are the transcription file that names that index.
  std::map<std::string, std::string> transcription_of_index;
};

struct State {
  QueryEncoderLoader load_encoder;
  // Guards only the sets map. The Loaded objects are shared out and used without it.
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Loaded>> sets;
};

}  // namespace

search::VideoSearchHook make_video_search_hook(Vantrel* app, const std::string& device) {
  // The CLIP loader is taken once here. Each call to the returned loader reads the current
  // app-wide precision setting.
  auto load_clip = video::default_index_video_setup(video::app_hub_options(app), device).load_clip;
  return make_video_search_hook([app, load_clip](const std::string& name,
                                                 std::string* error) -> std::optional<video::QueryEncoder> {
    // The precision the indexes were most likely made with: the app-wide one.
    const Json chosen =
        app ? app->get_app_setting(models::kComputePrecisionSetting, Json("auto")).value_or(Json()) : Json();
    // A setting that is not a string becomes an empty request.
    auto model = load_clip(name, models::requested_precision({chosen.is_string() ? chosen.get<std::string>() : ""}),
                           error);
    if (!model) return std::nullopt;
    return video::clip_query_encoder(model);
  });
}

search::VideoSearchHook make_video_search_hook(QueryEncoderLoader load_encoder) {
  auto state = std::make_shared<State>();
  state->load_encoder = std::move(load_encoder);
  search::VideoSearchHook hook;

  // A file counts only when it is searchable and its transcription names at least one index path.
  hook.video_files = [](const std::vector<std::string>& files) {
    std::vector<std::string> out;
    for (const auto& f : files)
      if (video::VideoSearch::is_file_searchable(f) && !video::index_paths_from_transcriptions({f}).empty())
        out.push_back(f);
    return out;
  };

  hook.prepare = [state](const std::vector<std::string>& files, std::string* error) {
    const std::string key = key_of(files);
    {
      std::lock_guard lock(state->mutex);
      // An already prepared set is reused as it is; nothing is reloaded for it.
      if (state->sets.count(key)) return true;
    }
    auto loaded = std::make_shared<Loaded>();
    for (const auto& f : files) {
      auto t = Transcription::open(f);
      if (!t) continue;
      // Files without a transcription or without an index path are left out of the map but still
      // passed to the search.
      if (auto index = t->video_index_path()) loaded->transcription_of_index[normal(*index)] = f;
    }
    // The encoder is known once the index says which model made it.
    auto encoder_slot = std::make_shared<video::QueryEncoder>();
    video::QueryEncoder encoder = [encoder_slot](const std::vector<std::string>& texts,
                                                 std::string* e) -> std::optional<std::vector<std::vector<float>>> {
      // Until the model is loaded below, queries get no embeddings.
      if (!*encoder_slot) return std::nullopt;
      return (*encoder_slot)(texts, e);
    };
    loaded->search = std::make_unique<video::VideoSearch>(files, encoder);
    if (!loaded->search->load_index_paths()) {
      const auto& refused = loaded->search->loaded().errors;
      if (error) {
        *error = "no video index could be loaded";
        // At most three reasons are quoted, giving for example ": a; b; c".
        for (std::size_t i = 0; i < refused.size() && i < 3; ++i) *error += (i ? "; " : ": ") + refused[i];
        if (refused.empty()) *error += " (see the log)";
      }
      return false;
    }
    std::string name = loaded->search->loaded().clip_model;
    if (name.empty()) name = std::string(models::kClipDefaultModel);
    std::string why;
    std::optional<video::QueryEncoder> loaded_encoder =
        state->load_encoder ? state->load_encoder(name, &why) : std::nullopt;
    if (!loaded_encoder || !*loaded_encoder) {
      if (error) *error = "the CLIP model " + name + " could not be loaded" + (why.empty() ? "" : ": " + why);
      return false;
    }
    *encoder_slot = std::move(*loaded_encoder);
    std::lock_guard lock(state->mutex);
    state->sets[key] = loaded;
    return true;
  };

  hook.search = [state](const std::vector<std::string>& files, const std::string& query, bool combine_patches,
                        std::string* error) -> std::optional<std::vector<search::VideoFrameResult>> {
    std::shared_ptr<Loaded> loaded;
    {
      std::lock_guard lock(state->mutex);
      // The files must match a prepared set exactly, though in any order.
      if (auto it = state->sets.find(key_of(files)); it != state->sets.end()) loaded = it->second;
    }
    if (!loaded) {
      if (error) *error = "the video search is not loaded";
      return std::nullopt;
    }
    std::string why;
    auto found = loaded->search->search(query, 5, 35, combine_patches, &why);
    if (!found) {
      // No results and a failure both come back absent; only a reason tells them apart.
      if (why.empty()) return std::vector<search::VideoFrameResult>{};
      if (error) *error = why;
      return std::nullopt;
    }
    std::vector<search::VideoFrameResult> out;
    for (const auto& r : *found) {
      search::VideoFrameResult f;
      // Uses the full path when the hit carries one, and both the thumbnail and the transcription
      // lookup use this path.
      f.video_path = r.full_path.empty() ? r.path : r.full_path;
      f.frame = r.frame;
      f.video_fps = r.video_fps;
      f.score = r.score;
      // The hit's video is mapped to its default index path and looked up in the same normalized
      // form that prepare stored.
      if (auto it = loaded->transcription_of_index.find(normal(video::default_index_path(f.video_path)));
          it != loaded->transcription_of_index.end())
        f.transcription_file_path = it->second;
      // A frame that cannot be read still leaves the hit in the results, only without image data;
      // the reason is in the log.
      read_thumbnail(f.video_path, f.frame, f);
      out.push_back(std::move(f));
    }
    // Best score first. The sort is stable, so equal scores keep the order the search gave.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    return out;
  };
  return hook;
}

}  // namespace vantrel
