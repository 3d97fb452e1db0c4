/*
 * Stores a video index as an NPY float32 matrix with a JSON sidecar named "<array>.json", and
 * reads it back for search. load_index_files concatenates several array/sidecar pairs into one
 * LoadedIndex; it skips any pair that is unreadable, inconsistent or from another model or width,
 * and records why. search_index scores every row against one query row, scaled by 100, and returns
 * either single rows or per-frame averages. prepare_video_query extracts a "[n]" result count and
 * "|"-separated texts. VideoSearch gathers array paths from transcriptions and direct ".npy"
 * paths; load_index_paths must load them before search can return anything.
 */
#include "video/frame_index_files.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <set>

#include "core/json_file.h"
#include "core/logger.h"

namespace vantrel::video {

namespace fs = std::filesystem;

namespace {

// Converts IEEE 754 half-precision bits to float, handling zero, subnormals (shifted until the
// implicit bit appears, lowering the exponent each time), infinity/NaN and normal values with the
// exponent rebiased.
float half_to_float(uint16_t h) {
  const uint32_t sign = (h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      exp = 127 - 15 + 1;
      while (!(mant & 0x400)) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3FF;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 31) {
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// A string of only spaces, tabs, CR or LF becomes empty.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

// Writes NPY version 1.0 with little-endian float32 in C order. Example for shape (8, 640): the
// 61-character header gets 56 spaces and a newline, so 10 + 118 = 128 and the data starts on a
// 64-byte boundary.
std::string npy_bytes(const FloatMatrix& m) {
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(m.rows) + ", " +
                       std::to_string(m.cols) + "), }";
  // Magic, version and length take 10 bytes; the data starts 64-aligned.
  const std::size_t total = 10 + header.size() + 1;
  header.append((64 - total % 64) % 64, ' ');
  header += '\n';
  std::string out("\x93NUMPY\x01\x00", 8);
  // The header length is two bytes, low byte first, as version 1.0 requires.
  out += static_cast<char>(header.size() & 0xFF);
  out += static_cast<char>((header.size() >> 8) & 0xFF);
  out += header;
  const std::size_t start = out.size();
  // Each float is written byte by byte, low byte first, so the file is little-endian whatever the
  // host order.
  out.resize(start + m.values.size() * 4);
  for (std::size_t i = 0; i < m.values.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &m.values[i], 4);
    for (int b = 0; b < 4; ++b) out[start + i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

std::optional<FloatMatrix> read_npy_matrix(const fs::path& path, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<FloatMatrix> {
    if (error) *error = path.string() + ": " + why;
    return std::nullopt;
  };
  // The whole file is read into memory at once.
  const std::optional<std::string> bytes = read_text_file(path);
  if (!bytes) return fail("cannot be read");
  const std::string& b = *bytes;
  if (b.size() < 10 || b.compare(0, 6, "\x93NUMPY") != 0) return fail("not an NPY file");
  const int major = static_cast<unsigned char>(b[6]);
  std::size_t header_len = 0, offset = 0;
  // Version 1 keeps a two-byte header length at offset 8; versions 2 and 3 keep a four-byte one,
  // so data offsets differ.
  if (major == 1) {
    header_len = static_cast<unsigned char>(b[8]) | (static_cast<std::size_t>(static_cast<unsigned char>(b[9])) << 8);
    offset = 10;
  } else if (major == 2 || major == 3) {
    if (b.size() < 12) return fail("truncated header");
    for (int i = 0; i < 4; ++i) header_len |= static_cast<std::size_t>(static_cast<unsigned char>(b[8 + i])) << (8 * i);
    offset = 12;
  } else {
    return fail("unknown NPY version " + std::to_string(major));
  }
  if (offset + header_len > b.size()) return fail("truncated header");
  const std::string header = b.substr(offset, header_len);
  offset += header_len;
  // Returns the trimmed text from after the key's colon to the end of the header, so each caller
  // below checks only the beginning of that text.
  auto value_of = [&](const std::string& key) -> std::optional<std::string> {
    const auto p = header.find("'" + key + "'");
    if (p == std::string::npos) return std::nullopt;
    const auto colon = header.find(':', p);
    if (colon == std::string::npos) return std::nullopt;
    return trim(header.substr(colon + 1));
  };
  const auto descr_rest = value_of("descr");
  const auto order_rest = value_of("fortran_order");
  const auto shape_rest = value_of("shape");
  if (!descr_rest || !order_rest || !shape_rest) return fail("malformed header");
  if (descr_rest->size() < 5 || (*descr_rest)[0] != '\'') return fail("malformed element type");
  // The element type is the text between the first two quotes; f4, f2 and f8 are accepted and all
  // are converted to float.
  const std::string descr = descr_rest->substr(1, descr_rest->find('\'', 1) - 1);
  std::size_t width = 0;
  if (descr == "<f4") width = 4;
  else if (descr == "<f2") width = 2;
  else if (descr == "<f8") width = 8;
  else return fail("element type " + descr + " is not a little-endian float");
  if (order_rest->rfind("False", 0) != 0) return fail("Fortran order is not supported");
  if ((*shape_rest)[0] != '(') return fail("malformed shape");
  // Dimensions between the parentheses are split at commas, and empty parts are skipped so a
  // trailing comma is allowed; each part must be 1–12 digits.
  const std::string dims_text = shape_rest->substr(1, shape_rest->find(')') - 1);
  std::vector<std::size_t> dims;
  std::size_t pos = 0;
  while (pos < dims_text.size()) {
    const std::size_t comma = dims_text.find(',', pos);
    const std::string part = trim(dims_text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (!part.empty()) {
      if (!std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) || part.size() > 12)
        return fail("malformed shape");
      dims.push_back(std::stoull(part));
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (dims.size() != 2) return fail("not a two-dimensional array");
  FloatMatrix m;
  m.rows = dims[0];
  m.cols = dims[1];
  const std::size_t count = m.rows * m.cols;
  // Division checks that rows × cols did not wrap around.
  if (m.cols != 0 && count / m.cols != m.rows) return fail("shape too large");
  // The data must fill the rest of the file exactly; extra or missing bytes are refused.
  if (b.size() - offset != count * width) return fail("the data does not match the shape");
  m.values.resize(count);
  const unsigned char* d = reinterpret_cast<const unsigned char*>(b.data() + offset);
  for (std::size_t i = 0; i < count; ++i) {
    if (width == 4) {
      uint32_t bits = 0;
      for (int k = 0; k < 4; ++k) bits |= static_cast<uint32_t>(d[i * 4 + k]) << (8 * k);
      std::memcpy(&m.values[i], &bits, 4);
    } else if (width == 2) {
      m.values[i] = half_to_float(static_cast<uint16_t>(d[i * 2] | (d[i * 2 + 1] << 8)));
    } else {
      uint64_t bits = 0;
      for (int k = 0; k < 8; ++k) bits |= static_cast<uint64_t>(d[i * 8 + k]) << (8 * k);
      double v;
      std::memcpy(&v, &bits, 8);
      m.values[i] = static_cast<float>(v);
    }
  }
  return m;
}

// The default array sits beside the video as "<video>.npy", and its sidecar appends ".json" to the
// array's path.
fs::path default_index_path(const fs::path& video) { return fs::path(video.string() + ".npy"); }
fs::path sidecar_path(const fs::path& npy_path) { return fs::path(npy_path.string() + ".json"); }

std::optional<std::pair<fs::path, fs::path>> save_embeddings(const VideoIndexData& data, const fs::path& video_path,
                                                             std::optional<fs::path> npy_path,
                                                             std::optional<fs::path> metadata_path) {
  // Nothing is written for an empty matrix, missing records, a record count different from the row
  // count, or an array and sidecar in different folders.
  if (data.embeddings.rows == 0) {
    QLOG_WARNING("Cannot save embeddings for {} - no video features available", video_path.string());
    return std::nullopt;
  }
  if (data.frames.empty()) {
    QLOG_WARNING("Cannot save embeddings for {} - no video metadata available", video_path.string());
    return std::nullopt;
  }
  if (data.frames.size() != data.embeddings.rows) {
    QLOG_ERROR("Cannot save embeddings for {} - {} metadata records for {} rows", video_path.string(),
               data.frames.size(), data.embeddings.rows);
    return std::nullopt;
  }
  const fs::path npy = npy_path.value_or(default_index_path(video_path));
  const fs::path meta = metadata_path.value_or(sidecar_path(npy));
  if (fs::absolute(npy).parent_path() != fs::absolute(meta).parent_path()) {
    QLOG_ERROR("Cannot save embeddings for {} - the array {} and its metadata {} must be in the same folder",
               video_path.string(), npy.string(), meta.string());
    return std::nullopt;
  }
  std::string error;
  // Each file is written atomically, the array first, so a sidecar failure still leaves the new
  // array on disk.
  if (!write_file_atomic(npy, npy_bytes(data.embeddings), &error)) {
    QLOG_ERROR("Failed to save embeddings file {}: {}", npy.string(), error);
    return std::nullopt;
  }
  Json sidecar = Json::object();
  sidecar["clip_model"] = data.clip_model;
  sidecar["video_fps"] = data.video_fps;
  sidecar["videoanalysis_version"] = kVideoAnalysisVersion;
  sidecar["indexed_frames"] = data.indexed_frames;
  sidecar["scene_change_frames"] = data.scene_change_frames;
  Json frames = Json::array();
  for (const FrameRecord& r : data.frames) frames.push_back(Json{{"path", r.path}, {"frame", r.frame}});
  sidecar["frames"] = std::move(frames);
  if (!write_file_atomic(meta, dump_json(sidecar, 2), &error)) {
    QLOG_ERROR("Failed to save metadata file {}: {}", meta.string(), error);
    return std::nullopt;
  }
  return std::make_pair(npy, meta);
}

// Each refusal logs the reason and adds "<array name>: reason" to errors; the file contributes
// nothing, and the rest still load.
LoadedIndex load_index_files(const std::vector<fs::path>& npy_paths) {
  // Frame numbers past this are no video's (over a year at 1000 fps).
  constexpr int64_t kMaxFrame = int64_t{1} << 35;
  LoadedIndex out;
  std::error_code ec;
  for (const fs::path& npy : npy_paths) {
    auto refuse = [&](const std::string& why) {
      QLOG_ERROR("Cannot load the video index {}: {}", npy.string(), why);
      out.errors.push_back(npy.filename().string() + ": " + why);
    };
    // An exception from any step refuses only the current file.
    try {
      const fs::path meta = sidecar_path(npy);
      if (!fs::is_regular_file(meta, ec)) {
        refuse("no metadata file found at " + meta.string());
        continue;
      }
      std::string error;
      auto matrix = read_npy_matrix(npy, &error);
      if (!matrix) {
        refuse(error);
        continue;
      }
      if (!std::all_of(matrix->values.begin(), matrix->values.end(), [](float v) { return std::isfinite(v); })) {
        refuse("the index holds values that are not numbers (NaN or infinite)");
        continue;
      }
      const auto text = read_text_file(meta);
      const auto sidecar = text ? parse_json_limited(*text, &error) : std::nullopt;
      if (!sidecar || !sidecar->is_object() || !sidecar->contains("frames") || !(*sidecar)["frames"].is_array()) {
        refuse("the metadata file " + meta.string() + " is damaged " + error);
        continue;
      }
      const Json& frames = (*sidecar)["frames"];
      if (frames.size() != matrix->rows) {
        refuse(std::to_string(matrix->rows) + " rows but " + std::to_string(frames.size()) + " frame records");
        continue;
      }
      // A missing model name reads as empty; the first accepted file fixes the model, and every
      // later file must match it exactly.
      const std::string model = sidecar->value("clip_model", std::string());
      if (!out.files.empty() && model != out.clip_model) {
        refuse("model \"" + model + "\" is not \"" + out.clip_model + "\"");
        continue;
      }
      if (!out.files.empty() && matrix->cols != out.embeddings.cols) {
        refuse(std::to_string(matrix->cols) + " values per row, not " + std::to_string(out.embeddings.cols));
        continue;
      }
      // A missing or non-numeric rate reads as 0; accepted rates lie in [0, 1000].
      const Json fps_value = sidecar->value("video_fps", Json(0.0));
      const double fps = fps_value.is_number() ? fps_value.get<double>() : 0.0;
      if (!std::isfinite(fps) || fps < 0 || fps > 1000) {
        refuse("the frame rate " + fps_value.dump() + " is not a video's");
        continue;
      }
      const std::string version = (*sidecar).value("videoanalysis_version", std::string());
      // The video is the one the index is named after, beside it: a path read
      // from the metadata alone could name any file on the machine.
      const std::string npy_name = npy.filename().string();
      // Drops the last four characters, the ".npy": "talk.mp4.npy" names "talk.mp4" in the array's
      // own folder.
      const std::string video_name = npy_name.substr(0, npy_name.size() - std::min<std::size_t>(4, npy_name.size()));
      const std::string video_path = (npy.parent_path() / video_name).string();
      std::vector<LoadedFrame> loaded;
      std::string bad;
      for (const Json& f : frames) {
        const Json frame = f.is_object() ? f.value("frame", Json()) : Json();
        // One frame number that is not an integer in [0, 2^35] rejects the whole file.
        if (!frame.is_number_integer() || frame.get<int64_t>() < 0 || frame.get<int64_t>() > kMaxFrame) {
          bad = "the frame number " + frame.dump().substr(0, 40) + " is out of range";
          break;
        }
        const Json named = f.value("path", Json());
        if (named.is_string() && named.get<std::string>() != video_name)
          QLOG_WARNING("The video index {} names the video \"{}\"; using {} beside it.", npy.string(),
                       named.get<std::string>().substr(0, 200), video_path);
        LoadedFrame lf;
        lf.path = video_name;
        lf.frame = frame.get<int64_t>();
        lf.full_path = video_path;
        lf.video_fps = fps;
        lf.videoanalysis_version = version;
        // Every frame of this file gets the same offset, the row at which the file's rows start in
        // the combined matrix.
        lf.offset = out.embeddings.rows;
        loaded.push_back(std::move(lf));
      }
      if (!bad.empty()) {
        refuse(bad);
        continue;
      }
      // Merging happens only after every check has passed, so a refused file leaves the result
      // untouched.
      if (out.files.empty()) {
        out.clip_model = model;
        out.embeddings.cols = matrix->cols;
      }
      out.embeddings.values.insert(out.embeddings.values.end(), matrix->values.begin(), matrix->values.end());
      out.embeddings.rows += matrix->rows;
      out.frames.insert(out.frames.end(), loaded.begin(), loaded.end());
      out.files.push_back(npy);
    } catch (const std::exception& e) {
      refuse(e.what());
    }
  }
  return out;
}

Json VideoSearchResult::to_json() const {
  return Json{{"frame", frame},         {"score", score},         {"path", path},
              {"full_path", full_path}, {"video_fps", video_fps}, {"videoanalysis_version", videoanalysis_version}};
}

// Empty results come from an empty index, a query whose length differs from the row width, or n ≤
// 0. With unit-length rows a score is 100 × cosine.
std::vector<VideoSearchResult> search_index(const LoadedIndex& index, const std::vector<float>& query, int n,
                                            double threshold, bool combine_patches) {
  std::vector<VideoSearchResult> results;
  const FloatMatrix& m = index.embeddings;
  if (m.rows == 0 || query.size() != m.cols || n <= 0) return results;
  // One pass over the matrix; eight partial sums keep the products flowing.
  std::vector<double> scores(m.rows);
  const float* q = query.data();
  for (std::size_t r = 0; r < m.rows; ++r) {
    const float* row = m.row(r);
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t k = 0;
    for (; k + 8 <= m.cols; k += 8)
      for (int j = 0; j < 8; ++j) acc[j] += row[k + j] * q[k + j];
    double dot = 0;
    for (; k < m.cols; ++k) dot += static_cast<double>(row[k]) * q[k];
    for (float a : acc) dot += a;
    scores[r] = 100.0 * dot;
  }
  auto result_of = [&](std::size_t r, double score) {
    const LoadedFrame& f = index.frames[r];
    return VideoSearchResult{f.frame, score, f.path, f.full_path, f.video_fps, f.videoanalysis_version};
  };
  // Patch scores are averaged per (video, frame); the threshold is not applied in this mode. Each
  // result reports the group's first row and its mean score.
  if (combine_patches) {
    // Groups per (video, frame) in first-appearance order.
    std::map<std::pair<std::string, int64_t>, std::size_t> group_of;
    std::vector<std::size_t> first_row;
    std::vector<double> sum;
    std::vector<int> count;
    std::size_t group = 0;
    for (std::size_t r = 0; r < m.rows; ++r) {
      const LoadedFrame& f = index.frames[r];
      // The video key is full_path when set, otherwise path.
      const std::string& video = f.full_path.empty() ? f.path : f.full_path;
      // A frame's patches are stored together: look up only where the frame changes.
      const LoadedFrame* prev = r > 0 ? &index.frames[r - 1] : nullptr;
      // The map is consulted only when the frame or video changes from the previous row; a frame
      // met again later rejoins its earlier group.
      if (!prev || prev->frame != f.frame || (prev->full_path.empty() ? prev->path : prev->full_path) != video) {
        auto [it, added] = group_of.emplace(std::make_pair(video, f.frame), first_row.size());
        if (added) {
          first_row.push_back(r);
          sum.push_back(0);
          count.push_back(0);
        }
        group = it->second;
      }
      sum[group] += scores[r];
      count[group] += 1;
    }
    std::vector<std::size_t> order(first_row.size());
    std::iota(order.begin(), order.end(), 0);
    // The stable sort keeps first-appearance order among equal means.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sum[a] / count[a] > sum[b] / count[b]; });
    for (std::size_t i = 0; i < order.size() && static_cast<int>(results.size()) < n; ++i)
      results.push_back(result_of(first_row[order[i]], sum[order[i]] / count[order[i]]));
    return results;
  }
  std::vector<std::size_t> order(m.rows);
  std::iota(order.begin(), order.end(), 0);
  // Only the best n × 10 rows are sorted, with ties broken by lower row, so fewer than n results
  // may come back.
  const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n) * 10, m.rows);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take), order.end(),
                    [&](std::size_t a, std::size_t b) { return scores[a] > scores[b] || (scores[a] == scores[b] && a < b); });
  std::optional<int64_t> previous_frame;
  for (std::size_t i = 0; i < take && static_cast<int>(results.size()) < n; ++i) {
    const std::size_t r = order[i];
    // Scores at or below the threshold are skipped.
    if (scores[r] <= threshold) continue;
    // A row with the same frame number as the last accepted result is skipped, which merges
    // consecutive patches of one frame; only the frame number is compared, not the video.
    if (previous_frame && *previous_frame == index.frames[r].frame) continue;
    results.push_back(result_of(r, scores[r]));
    previous_frame = index.frames[r].frame;
  }
  return results;
}

// Example: "dog | cat [5]" gives texts "dog" and "cat" with 5 results. Bracketed text is always
// removed, only 1–6 digits set the count (the last such bracket wins), and an unclosed "[" stays
// in the text.
VideoQuery prepare_video_query(const std::string& query, int max_results) {
  VideoQuery out;
  out.max_results = max_results;
  std::string rest;
  std::size_t i = 0;
  while (i < query.size()) {
    const std::size_t open = query.find('[', i);
    if (open == std::string::npos) {
      rest += query.substr(i);
      break;
    }
    const std::size_t close = query.find(']', open + 1);
    if (close == std::string::npos) {
      rest += query.substr(i);
      break;
    }
    rest += query.substr(i, open - i);
    const std::string inside = query.substr(open + 1, close - open - 1);
    if (!inside.empty() && inside.size() < 7 && std::all_of(inside.begin(), inside.end(), [](char c) { return c >= '0' && c <= '9'; }))
      out.max_results = std::stoi(inside);
    i = close + 1;
  }
  rest = trim(rest);
  if (rest.find('|') != std::string::npos) {
    std::size_t p = 0;
    while (true) {
      const std::size_t bar = rest.find('|', p);
      out.texts.push_back(trim(rest.substr(p, bar == std::string::npos ? std::string::npos : bar - p)));
      if (bar == std::string::npos) break;
      p = bar + 1;
    }
  } else {
    out.texts.push_back(rest);
  }
  return out;
}

// Only "*.transcription.json" files are read; a relative "video_index_path" is resolved against
// the transcription's folder, and missing arrays are warned about and skipped. The set removes
// duplicates and sorts the normalised paths.
std::vector<fs::path> index_paths_from_transcriptions(const std::vector<std::string>& transcription_paths) {
  std::set<fs::path> found;
  std::error_code ec;
  for (const std::string& t : transcription_paths) {
    if (!VideoSearch::is_file_searchable(t)) continue;
    const auto text = read_text_file(t);
    const auto doc = text ? parse_json_limited(*text) : std::nullopt;
    if (!doc || !doc->is_object()) {
      QLOG_WARNING("Cannot read transcription {} for its video index", t);
      continue;
    }
    const auto it = doc->find("video_index_path");
    if (it == doc->end() || !it->is_string() || it->get<std::string>().empty()) continue;
    fs::path p = it->get<std::string>();
    if (p.is_relative()) p = fs::path(t).parent_path() / p;
    if (!fs::is_regular_file(p, ec)) {
      QLOG_WARNING("Cannot load video index file: {} from transcription {}", p.string(), t);
      continue;
    }
    found.insert(p.lexically_normal());
  }
  return {found.begin(), found.end()};
}

VideoSearch::VideoSearch(std::vector<std::string> search_file_paths, QueryEncoder encoder)
    : encoder_(std::move(encoder)) {
  std::vector<std::string> transcriptions;
  std::set<fs::path> direct;
  // Transcriptions are looked up for their arrays, paths ending in ".npy" are used directly, and
  // any other path is ignored.
  for (const std::string& p : search_file_paths) {
    if (is_file_searchable(p)) transcriptions.push_back(p);
    else if (p.size() > 4 && p.compare(p.size() - 4, 4, ".npy") == 0) direct.insert(fs::path(p).lexically_normal());
  }
  for (const fs::path& p : index_paths_from_transcriptions(transcriptions)) direct.insert(p);
  index_paths_.assign(direct.begin(), direct.end());
}

bool VideoSearch::is_file_searchable(const std::string& file_path) {
  static const std::string suffix = ".transcription.json";
  return file_path.size() >= suffix.size() && file_path.compare(file_path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Files load only on the first call with a non-empty list; later calls reuse that result even if
// the files change. True means at least one row was loaded.
bool VideoSearch::load_index_paths() {
  if (index_paths_.empty()) {
    QLOG_DEBUG("Cannot load index paths - the path list is empty.");
    return false;
  }
  if (!loaded_) {
    index_ = load_index_files(index_paths_);
    loaded_ = true;
  }
  return index_.embeddings.rows > 0;
}

std::optional<std::vector<VideoSearchResult>> VideoSearch::search(const std::string& query, int max_results,
                                                                  double threshold, bool combine_patches,
                                                                  std::string* error) const {
  // load_index_paths must have loaded rows before any search succeeds.
  if (index_.embeddings.rows == 0) {
    if (error) *error = "no video index is loaded";
    return std::nullopt;
  }
  const VideoQuery q = prepare_video_query(query, max_results);
  if (q.texts.empty() || q.texts.front().empty()) {
    if (error) *error = "the query is empty";
    return std::nullopt;
  }
  if (!encoder_) {
    if (error) *error = "no CLIP text encoder";
    return std::nullopt;
  }
  // The encoder reports its own failure through error.
  auto vectors = encoder_(q.texts, error);
  if (!vectors || vectors->empty()) return std::nullopt;
  // The query width must equal the index width, or every dot product would be meaningless.
  if (vectors->front().size() != index_.embeddings.cols) {
    if (error)
      *error = "the video index has " + std::to_string(index_.embeddings.cols) + " values per frame, but the model " +
               (index_.clip_model.empty() ? std::string("in use") : index_.clip_model) + " gives " +
               std::to_string(vectors->front().size()) + ": index the videos again";
    return std::nullopt;
  }
  // Only the first text's scores count.
  auto results = search_index(index_, vectors->front(), q.max_results, threshold, combine_patches);
  // No hit also returns absent, with error left untouched.
  if (results.empty()) return std::nullopt;
  return results;
}

}  // namespace vantrel::video
