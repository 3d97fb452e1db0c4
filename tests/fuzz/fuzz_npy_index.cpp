// libFuzzer target for a video index: the input is the ".npy" array, then
// the marker "#sidecar#", then its ".npy.json" sidecar. Two videos share the
// same files so that stacking is tried too. What loads holds one finite row
// per frame, names the video beside the array, and can be searched.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "video/frame_index_files.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::clear_scratch();
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t marker = input.find("#sidecar#");
  const std::string_view array = input.substr(0, marker);
  const std::string_view sidecar = marker == std::string_view::npos ? std::string_view() : input.substr(marker + 9);
  std::vector<std::filesystem::path> paths;
  for (const char* video : {"a.mp4", "b.mov"}) {
    paths.push_back(fuzz::write_input(std::string(video) + ".npy", array));
    fuzz::write_input(std::string(video) + ".npy.json", sidecar);
  }

  std::string error;
  if (auto matrix = video::read_npy_matrix(paths[0], &error)) {
    fuzz::check(matrix->values.size() == matrix->rows * matrix->cols, "the values fill the array");
  } else {
    fuzz::check(!error.empty(), "a refused array says why");
  }

  const video::LoadedIndex index = video::load_index_files(paths);
  fuzz::check(index.files.size() + index.errors.size() == paths.size(), "each file loads or says why not");
  fuzz::check(index.embeddings.rows == index.frames.size(), "one frame per row");
  fuzz::check(index.embeddings.values.size() == index.embeddings.rows * index.embeddings.cols, "the rows are whole");
  for (float v : index.embeddings.values) fuzz::check(std::isfinite(v), "every value is finite");
  for (const auto& frame : index.frames) {
    fuzz::check(frame.frame >= 0, "frames are not negative");
    fuzz::check(std::filesystem::path(frame.full_path).parent_path() == fuzz::scratch_dir(),
                "the video lies beside its index");
  }
  if (index.embeddings.rows == 0 || index.embeddings.cols == 0 || index.embeddings.cols > 4096) return 0;

  const float unit = 1.0f / std::sqrt(static_cast<float>(index.embeddings.cols));
  const std::vector<float> query(index.embeddings.cols, unit);
  for (bool combine : {true, false}) {
    const auto results = video::search_index(index, query, 6, combine ? 35 : -100, combine);
    for (const auto& result : results) {
      fuzz::check(std::isfinite(result.score), "scores are numbers");
      (void)result.to_json().dump();
    }
  }
  return 0;
}
