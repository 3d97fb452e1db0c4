#pragma once

// The video index files and searching them, free of the tensor runtime and
// of OpenCV: a plain NPY array of unit-length patch embeddings beside each
// video ("<video>.npy") with its JSON sidecar ("<video>.npy.json") saying
// which frame each row belongs to.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace vantrel::video {

inline constexpr const char* kVideoAnalysisVersion = "0.1";

// Row-major float32 matrix.
struct FloatMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> values;
  const float* row(std::size_t i) const { return values.data() + i * cols; }
};

// A two-dimensional little-endian float32 array in NPY format 1.0.
std::string npy_bytes(const FloatMatrix& m);
// Reads a two-dimensional float16/32/64 NPY array (C order) as float32;
// nothing but plain numbers is accepted. Absent, with a reason, otherwise.
std::optional<FloatMatrix> read_npy_matrix(const std::filesystem::path& path, std::string* error = nullptr);

// One row's frame: `path` (the video's base name) and `frame`.
struct FrameRecord {
  std::string path;
  int64_t frame = 0;
};

// What one index holds before it is written.
struct VideoIndexData {
  std::string clip_model;
  double video_fps = 0;
  std::vector<int64_t> indexed_frames;
  std::vector<int64_t> scene_change_frames;
  FloatMatrix embeddings;            // one unit-length row per patch
  std::vector<FrameRecord> frames;   // one per row
};

// "<video>.npy" and "<video>.npy.json".
std::filesystem::path default_index_path(const std::filesystem::path& video);
std::filesystem::path sidecar_path(const std::filesystem::path& npy_path);

// Writes the array, then the sidecar, each through a temporary file renamed
// over the old one. Refuses (absent, logged) empty data, a metadata list that
// does not match the rows, and array and sidecar in different folders.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> save_embeddings(
    const VideoIndexData& data, const std::filesystem::path& video_path,
    std::optional<std::filesystem::path> npy_path = std::nullopt,
    std::optional<std::filesystem::path> metadata_path = std::nullopt);

// A loaded frame's record.
struct LoadedFrame {
  std::string path;       // base name of the video
  std::string full_path;  // the array file's folder joined with `path`
  int64_t frame = 0;
  double video_fps = 0;
  std::string videoanalysis_version;
  std::size_t offset = 0;  // rows loaded from earlier files
};

// Several index files stacked, rows in file order.
struct LoadedIndex {
  std::string clip_model;
  FloatMatrix embeddings;
  std::vector<LoadedFrame> frames;
  std::vector<std::filesystem::path> files;  // those that loaded
  // Why each refused file was refused, for the window that asked.
  std::vector<std::string> errors;
};

// Loads each file in order; a file without sidecar, with a sidecar that does
// not match its rows, or made with another CLIP model than the first loaded
// one is skipped with a logged error.
LoadedIndex load_index_files(const std::vector<std::filesystem::path>& npy_paths);

// A search result.
struct VideoSearchResult {
  int64_t frame = 0;
  double score = 0;  // cosine similarity × 100
  std::string path;
  std::string full_path;
  double video_fps = 0;
  std::string videoanalysis_version;
  Json to_json() const;
};

// Scores every row against the unit-length query vector. Combined: mean per
// (video, frame), best `n` first. Per patch: the best n × 10 patches, taking
// those above `threshold` whose frame differs from the previous result's.
std::vector<VideoSearchResult> search_index(const LoadedIndex& index, const std::vector<float>& query, int n = 6,
                                            double threshold = 35, bool combine_patches = true);

// "[10] red car" sets 10 results; bracketed parts go, the rest is trimmed;
// "a|b" becomes two texts.
struct VideoQuery {
  std::vector<std::string> texts;
  int max_results = 5;
};
VideoQuery prepare_video_query(const std::string& query, int max_results = 5);

// Index files named by transcriptions (their `video_index_path`, resolved
// against their folder); files that are missing are logged and left out.
// Sorted, without repeats.
std::vector<std::filesystem::path> index_paths_from_transcriptions(const std::vector<std::string>& transcription_paths);

// Encodes query texts into unit-length rows (one per text); absent on failure.
using QueryEncoder = std::function<std::optional<std::vector<std::vector<float>>>(const std::vector<std::string>&,
                                                                                  std::string* error)>;

// The search item over index files: loads them once, answers text queries.
class VideoSearch {
 public:
  // `search_file_paths`: transcriptions (their index files are used) or index files.
  VideoSearch(std::vector<std::string> search_file_paths, QueryEncoder encoder);

  static bool is_file_searchable(const std::string& file_path);
  const std::vector<std::filesystem::path>& index_paths() const { return index_paths_; }
  // False when there is nothing to load or nothing loaded.
  bool load_index_paths();
  const LoadedIndex& loaded() const { return index_; }

  // Results of the query's first text, or absent (with a reason when given).
  std::optional<std::vector<VideoSearchResult>> search(const std::string& query, int max_results = 5,
                                                       double threshold = 35, bool combine_patches = true,
                                                       std::string* error = nullptr) const;

 private:
  std::vector<std::filesystem::path> index_paths_;
  QueryEncoder encoder_;
  LoadedIndex index_;
  bool loaded_ = false;
};

}  // namespace vantrel::video
