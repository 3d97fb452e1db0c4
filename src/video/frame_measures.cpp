/*
 * Image measures over 8-bit OpenCV frames: pair scores (histogram correlation, SSIM, ORB matches,
 * ResNet feature cosine, pixel differences, optical flow), single-frame tests (empty, dark, single
 * colour, sharpness) and crop and pad helpers. Each public measure checks its input with `usable`,
 * and most run their OpenCV work inside `guarded`. Bad input therefore gives a neutral value (0,
 * false, absent or the frame itself) instead of an exception. fast_detect_change_scaled combines
 * several of them: it crops black bars, compares histograms, confirms with SSIM, and lets ORB
 * overrule a low SSIM. fast_detect_change downsizes the frames and passes lambdas, so the full
 * frames reach ORB only when it runs.
 */
#include "video/frame_measures.h"

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <cmath>
#include <string>

#include "core/logger.h"
#include "models/resnet_features.h"

namespace vantrel::video {

namespace {

// Formats as "(rows, cols, channels)" for log messages; a 720×1280 BGR frame gives "(720, 1280,
// 3)".
std::string shape(const cv::Mat& m) {
  return "(" + std::to_string(m.rows) + ", " + std::to_string(m.cols) + ", " + std::to_string(m.channels()) + ")";
}

// Only 8-bit frames with 1, 3 or 4 channels pass; the measures below read pixels as uint8_t and
// choose colour conversions on that basis.
bool usable(const cv::Mat& m) {
  return !m.empty() && m.depth() == CV_8U && (m.channels() == 1 || m.channels() == 3 || m.channels() == 4);
}

// Runs one measure; an OpenCV failure on odd input is logged and gives `fallback`.
template <class Result, class Body>
Result guarded(const char* what, Result fallback, Body&& body) {
  try {
    return body();
  } catch (const cv::Exception& e) {
    QLOG_ERROR("{} failed: {}", what, e.what());
  } catch (const std::exception& e) {
    QLOG_ERROR("{} failed: {}", what, e.what());
  }
  // Reached only after a caught exception, which has already been logged.
  return fallback;
}

}  // namespace

// Computed in double; different lengths, empty vectors or an all-zero vector give 0. For a={1,0}
// and b={1,1}: dot 1, norms 1 and √2, giving 0.707.
double cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  if (na == 0 || nb == 0) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// A one-channel frame is returned as the same matrix header, sharing its pixels. Four channels are
// read as BGRA, and anything else as BGR.
cv::Mat to_grey(const cv::Mat& frame) {
  if (frame.channels() == 1) return frame;
  cv::Mat grey;
  cv::cvtColor(frame, grey, frame.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY);
  return grey;
}

// Each side is rounded and kept at least 1. For example, 1920×1080 at 0.25 gives 480×270, and 3×3
// at 0.1 gives 1×1. When the size is unchanged, the input is returned without resampling.
cv::Mat scale_frame(const cv::Mat& frame, double factor, int interpolation) {
  const cv::Size size(std::max(1, static_cast<int>(std::lround(frame.cols * factor))),
                      std::max(1, static_cast<int>(std::lround(frame.rows * factor))));
  if (size == frame.size()) return frame;
  cv::Mat out;
  cv::resize(frame, out, size, 0, 0, interpolation);
  return out;
}

// Only the first channel's 256-bin histogram is used; after L2 normalisation the correlation lies
// in −1…1, with identical histograms giving 1.
double compare_histograms(const cv::Mat& frame1, const cv::Mat& frame2) {
  if (!usable(frame1) || !usable(frame2)) return 0.0;
  return guarded("Histogram comparison", 0.0, [&] {
    auto histogram = [](const cv::Mat& frame) {
      cv::Mat hist;
      const int channels[] = {0};
      const int bins[] = {256};
      const float range[] = {0, 256};
      const float* ranges[] = {range};
      cv::calcHist(&frame, 1, channels, cv::Mat(), hist, 1, bins, ranges);
      cv::normalize(hist, hist, 1.0, 0.0, cv::NORM_L2);
      return hist;
    };
    return cv::compareHist(histogram(frame1), histogram(frame2), cv::HISTCMP_CORREL);
  });
}

namespace {

#if defined(__GNUC__) && !defined(__clang__)
// With GCC, the two loops are built at O3 with an AVX2 clone and a default clone, and the choice
// between them is made at run time; with other compilers the macro is empty.
#define VANTREL_VECTORISE __attribute__((optimize("O3"), target_clones("avx2", "default")))
#else
#define VANTREL_VECTORISE
#endif

// Sums over three rows of 8-bit values, of their squares and of their
// products, for each element of a row: exact integers.
VANTREL_VECTORISE void column_sums(const uint8_t* x0, const uint8_t* x1, const uint8_t* x2, const uint8_t* y0,
                                   const uint8_t* y1, const uint8_t* y2, int n, int32_t* sx, int32_t* sy,
                                   int32_t* sxx, int32_t* syy, int32_t* sxy) {
  // Values fit easily in int32: the largest, a sum of three squares, is 3×255² = 195075.
  for (int i = 0; i < n; ++i) {
    const int32_t a0 = x0[i], a1 = x1[i], a2 = x2[i], b0 = y0[i], b1 = y1[i], b2 = y2[i];
    sx[i] = a0 + a1 + a2;
    sy[i] = b0 + b1 + b2;
    sxx[i] = a0 * a0 + a1 * a1 + a2 * a2;
    syy[i] = b0 * b0 + b1 * b1 + b2 * b2;
    sxy[i] = a0 * b0 + a1 * b1 + a2 * b2;
  }
}

// SSIM of the elements begin…end of a row from the column sums of the
// elements `cn` before, at and after each (its 3×3 window).
VANTREL_VECTORISE void ssim_values(const int32_t* sx, const int32_t* sy, const int32_t* sxx, const int32_t* syy,
                                   const int32_t* sxy, int cn, int begin, int end, double* out) {
  // Standard SSIM stabilisers for 8-bit data: C1 = 6.5025, C2 = 58.5225.
  constexpr double C1 = (0.01 * 255) * (0.01 * 255), C2 = (0.03 * 255) * (0.03 * 255);
  constexpr double cov_norm = 9.0 / 8.0;  // sample covariance over the 3×3 window
  for (int i = begin; i < end; ++i) {
    // Because channels are interleaved, offsets −cn and +cn reach the same channel in the
    // neighbouring pixels. Callers must keep begin ≥ cn and end + cn ≤ row width.
    const double mx = (sx[i - cn] + sx[i] + sx[i + cn]) / 9.0, my = (sy[i - cn] + sy[i] + sy[i + cn]) / 9.0;
    const double vx = cov_norm * ((sxx[i - cn] + sxx[i] + sxx[i + cn]) / 9.0 - mx * mx);
    const double vy = cov_norm * ((syy[i - cn] + syy[i] + syy[i + cn]) / 9.0 - my * my);
    const double vxy = cov_norm * ((sxy[i - cn] + sxy[i] + sxy[i + cn]) / 9.0 - mx * my);
    // Identical windows give vx = vy = vxy, so the value is exactly 1; two flat windows of equal
    // mean also give 1.
    out[i - begin] = ((2 * mx * my + C1) * (2 * vxy + C2)) / ((mx * mx + my * my + C1) * (vx + vy + C2));
  }
}

}  // namespace

// Mean SSIM over 3×3 windows, averaged per channel and then over channels. Frames that cannot be
// compared are logged and give 0.
double ssim(const cv::Mat& frame1, const cv::Mat& frame2) {
  if (!usable(frame1) || !usable(frame2) || frame1.size() != frame2.size() ||
      frame1.channels() != frame2.channels()) {
    QLOG_ERROR("Cannot compute SSIM of frames of shapes {} and {}", shape(frame1), shape(frame2));
    return 0.0;
  }
  return guarded("SSIM", 0.0, [&] {
    // The one-pixel border is left out of the mean, so every window lies
    // inside the frame; frames of 2 pixels or less keep everything, their
    // windows reaching into mirrored edges.
    const bool inner = frame1.rows > 2 && frame1.cols > 2;
    // Assignment shares pixels; only frames of 2 pixels or less per side are copied, with a
    // one-pixel mirrored border.
    cv::Mat a = frame1, b = frame2;
    if (!inner) {
      cv::copyMakeBorder(frame1, a, 1, 1, 1, 1, cv::BORDER_REFLECT);
      cv::copyMakeBorder(frame2, b, 1, 1, 1, 1, cv::BORDER_REFLECT);
    }
    const int cn = a.channels();
    const int width = a.cols * cn;
    // For a 4×5 three-channel frame: rows 1–2 and elements 3…12, i.e. 3 inner pixels × 3 channels
    // per row. A 2×2 frame padded to 4×4 covers exactly its original 4 pixels.
    const int r0 = 1, r1 = a.rows - 1, begin = cn, end = (a.cols - 1) * cn;
    // The five column-sum rows share one allocation and are refilled for every output row.
    std::vector<int32_t> sums(static_cast<std::size_t>(width) * 5);
    int32_t* sx = sums.data();
    int32_t *sy = sx + width, *sxx = sy + width, *syy = sxx + width, *sxy = syy + width;
    std::vector<double> values(static_cast<std::size_t>(end - begin));
    std::vector<double> channel_sums(static_cast<std::size_t>(cn), 0.0);
    for (int r = r0; r < r1; ++r) {
      column_sums(a.ptr<uint8_t>(r - 1), a.ptr<uint8_t>(r), a.ptr<uint8_t>(r + 1), b.ptr<uint8_t>(r - 1),
                  b.ptr<uint8_t>(r), b.ptr<uint8_t>(r + 1), width, sx, sy, sxx, syy, sxy);
      ssim_values(sx, sy, sxx, syy, sxy, cn, begin, end, values.data());
      for (int c = 0; c < cn; ++c) {
        double row = 0;
        // begin is a multiple of cn, so value index i belongs to channel i mod cn.
        for (int i = c; i < end - begin; i += cn) row += values[static_cast<std::size_t>(i)];
        channel_sums[static_cast<std::size_t>(c)] += row;
      }
    }
    // Inner pixels per channel: for 4×5 that is 2 rows × 3 columns = 6.
    const double count = static_cast<double>(r1 - r0) * (a.cols - 2);
    double total = 0;
    for (double sum : channel_sums) total += sum / count;
    return total / cn;
  });
}

// Result is good matches divided by the requested `points`, not by the features found; with 500
// points and 150 matches under distance 32 it is 0.3. Frames under 16 pixels on a side, or with no
// usable descriptors, give absent.
std::optional<double> compare_using_orb(const cv::Mat& frame1, const cv::Mat& frame2, int points) {
  if (!usable(frame1) || !usable(frame2) || points <= 0) return std::nullopt;
  // ORB's image pyramid cannot be built for tiny frames, which hold no features anyway.
  constexpr int kSmallest = 16;
  if (std::min({frame1.rows, frame1.cols, frame2.rows, frame2.cols}) < kSmallest) return std::nullopt;
  return guarded("Feature matching", std::optional<double>(), [&]() -> std::optional<double> {
    auto prepare = [](const cv::Mat& frame) {
      // The clone matters: to_grey returns a grey input itself, and equalizeHist and the blur work
      // in place, which would alter the caller's frame.
      cv::Mat grey = to_grey(frame).clone();
      cv::equalizeHist(grey, grey);
      cv::GaussianBlur(grey, grey, cv::Size(0, 0), 3);
      return grey;
    };
    const cv::Ptr<cv::ORB> orb = cv::ORB::create(points);
    std::vector<cv::KeyPoint> k1, k2;
    cv::Mat d1, d2;
    orb->detectAndCompute(prepare(frame1), cv::noArray(), k1, d1);
    orb->detectAndCompute(prepare(frame2), cv::noArray(), k2, d2);
    // No descriptors, or only all-zero ones, leaves nothing meaningful to match.
    if (d1.empty() || d2.empty() || cv::countNonZero(d1) == 0 || cv::countNonZero(d2) == 0) return std::nullopt;
    cv::BFMatcher matcher(cv::NORM_HAMMING);
    std::vector<cv::DMatch> matches;
    matcher.match(d1, d2, matches);
    // Hamming distance below 32 bits counts a match as good.
    const auto good = std::count_if(matches.begin(), matches.end(), [](const cv::DMatch& m) { return m.distance < 32; });
    return static_cast<double>(good) / points;
  });
}

// Cosine similarity of the model's features for two frames; absent unless the model returns
// exactly two vectors.
std::optional<double> calculate_similarity(const cv::Mat& frame1, const cv::Mat& frame2,
                                           const models::ResnetFeatures& model) {
  if (!usable(frame1) || !usable(frame2)) return std::nullopt;
  // BGRA is converted to BGR because the view offers only Gray or BGR order. `keep` holds the
  // pixels the view points at until features() has run.
  auto view = [](const cv::Mat& frame, cv::Mat& keep) {
    keep = frame.channels() == 4 ? [&] {
      cv::Mat bgr;
      cv::cvtColor(frame, bgr, cv::COLOR_BGRA2BGR);
      return bgr;
    }() : frame;
    return models::ImageView{keep.data, keep.cols, keep.rows, keep.step[0],
                             keep.channels() == 1 ? models::PixelOrder::Gray : models::PixelOrder::BGR};
  };
  cv::Mat keep1, keep2;
  const models::ImageView views[] = {view(frame1, keep1), view(frame2, keep2)};
  const auto features = model.features(views);
  if (!features || features->size() != 2) return std::nullopt;
  return cosine_similarity((*features)[0], (*features)[1]);
}

// Crops to the bounding box of the largest lit region, where lit means grey level above 1. The
// result is a view into the same pixels.
cv::Mat remove_black_bars(const cv::Mat& frame) {
  if (!usable(frame)) return frame;
  return guarded("Black bar removal", frame, [&] {
    cv::Mat mask;
    cv::threshold(to_grey(frame), mask, 1, 255, cv::THRESH_BINARY);
    // A picture that reaches every edge is one region enclosing the whole
    // frame, which is then the largest: no contours need tracing.
    const bool edges_lit = cv::countNonZero(mask.row(0)) == mask.cols &&
                           cv::countNonZero(mask.row(mask.rows - 1)) == mask.cols &&
                           cv::countNonZero(mask.col(0)) == mask.rows &&
                           cv::countNonZero(mask.col(mask.cols - 1)) == mask.rows;
    if (edges_lit) return frame;
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(mask, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    // An all-black frame has no contours and is returned whole.
    if (contours.empty()) return frame;
    // Each area once: noisy pictures give many thousands of contours.
    std::vector<double> areas(contours.size());
    for (std::size_t i = 0; i < contours.size(); ++i) areas[i] = cv::contourArea(contours[i]);
    // On equal areas the first contour found is taken.
    const auto largest = std::max_element(areas.begin(), areas.end()) - areas.begin();
    return frame(cv::boundingRect(contours[static_cast<std::size_t>(largest)]));
  });
}

// Both frames are cropped. Equal sizes are returned as cropped; sizes within 4 pixels on each side
// get the second resized to the first. For example, 716×1280 and 720×1280 become two 716×1280
// frames. Larger gaps return the original frames.
std::pair<cv::Mat, cv::Mat> use_cropped_frames(const cv::Mat& frame1, const cv::Mat& frame2) {
  if (!usable(frame1) || !usable(frame2)) return {frame1, frame2};
  using Pair = std::pair<cv::Mat, cv::Mat>;
  return guarded("Frame size matching", Pair(frame1, frame2), [&]() -> Pair {
    cv::Mat a = remove_black_bars(frame1), b = remove_black_bars(frame2);
    if (a.size() == b.size()) return {a, b};
    if (std::abs(a.rows - b.rows) < 5 && std::abs(a.cols - b.cols) < 5) {
      cv::Mat resized;
      cv::resize(b, resized, a.size());
      return {a, resized};
    }
    return {frame1, frame2};
  });
}

// Pads bottom and right with black up to the larger size on each side; 480×640 and 720×600 both
// become 720×640. Differing types return the inputs unchanged.
std::pair<cv::Mat, cv::Mat> pad_frames(const cv::Mat& frame1, const cv::Mat& frame2) {
  if (!usable(frame1) || !usable(frame2) || frame1.type() != frame2.type()) return {frame1, frame2};
  const int rows = std::max(frame1.rows, frame2.rows), cols = std::max(frame1.cols, frame2.cols);
  auto pad = [&](const cv::Mat& f) {
    cv::Mat out;
    cv::copyMakeBorder(f, out, 0, rows - f.rows, 0, cols - f.cols, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    return out;
  };
  return {pad(frame1), pad(frame2)};
}

// True means the frames differ. A factor outside (0, 1) compares the frames at full size. The
// lambdas hand back the originals, so ORB sees full resolution when it is reached.
std::optional<bool> fast_detect_change(const cv::Mat& frame1, const cv::Mat& frame2, double resize_factor,
                                       double hist_threshold) {
  if (frame1.empty() || frame2.empty()) return std::nullopt;
  if (!usable(frame1) || !usable(frame2)) {
    QLOG_ERROR("Cannot compare frames of shapes {} and {}", shape(frame1), shape(frame2));
    return std::nullopt;
  }
  const bool scale = resize_factor < 1 && resize_factor > 0;
  return fast_detect_change_scaled(
      scale ? scale_frame(frame1, resize_factor) : frame1, scale ? scale_frame(frame2, resize_factor) : frame2,
      [&] { return frame1; }, [&] { return frame2; }, hist_threshold);
}

std::optional<bool> fast_detect_change_scaled(const cv::Mat& scaled1, const cv::Mat& scaled2,
                                              const std::function<cv::Mat()>& full1,
                                              const std::function<cv::Mat()>& full2, double hist_threshold) {
  if (scaled1.empty() || scaled2.empty()) return std::nullopt;
  if (!usable(scaled1) || !usable(scaled2)) {
    QLOG_ERROR("Cannot compare frames of shapes {} and {}", shape(scaled1), shape(scaled2));
    return std::nullopt;
  }
  auto [a, b] = use_cropped_frames(scaled1, scaled2);
  // Crops whose sizes still differ count as a change.
  if (a.size() != b.size()) return true;
  const double h = compare_histograms(a, b);
  bool ssim_counts = false;
  double s = 0;
  // SSIM is consulted only when the histograms nearly match (above 0.97) and the frames are not
  // both flat colour blocks.
  if (h > 0.97 && !(is_single_color_block(a) && is_single_color_block(b))) {
    s = ssim(a, b);
    ssim_counts = true;
    if (s < 0.75) {
      const std::optional<double> o = compare_using_orb(full1 ? full1() : scaled1, full2 ? full2() : scaled2, 500);
      // Enough ORB matches (over 0.4, or over 0.1 with SSIM above 0.65) override a low SSIM.
      if (o && ((s > 0.65 && *o > 0.1) || *o > 0.4)) ssim_counts = false;
    }
  }
  // Example: h = 0.99, SSIM 0.7, ORB 0.2, threshold 0.9: SSIM is overridden, the frames count as
  // the same, and the result is false.
  const bool same = h >= hist_threshold && (!ssim_counts || s > 0.75);
  return !same;
}

// A standard deviation of the grey level below `threshold` means empty; a threshold of 0 or less
// never does.
bool is_empty_frame(const cv::Mat& frame, double resize_factor, double threshold) {
  if (threshold <= 0 || !usable(frame)) return false;
  return guarded("Empty frame test", false, [&] {
    cv::Scalar mean, deviation;
    cv::meanStdDev(to_grey(scale_frame(frame, resize_factor)), mean, deviation);
    return deviation[0] < threshold;
  });
}

bool is_dark_frame(const cv::Mat& frame, double ire) {
  if (!usable(frame)) return false;
  return guarded("Dark frame test", false, [&] {
    cv::Mat grey = to_grey(frame);
    // Frames taller than 720 rows are halved first, which barely moves the mean.
    if (grey.rows > 720) grey = scale_frame(grey, 0.5);
    return cv::mean(grey)[0] < ire;
  });
}

// Absent as soon as any channel's range reaches `threshold`; otherwise the frame's mean colour.
std::optional<cv::Scalar> single_color_block_color(const cv::Mat& frame, double threshold) {
  if (!usable(frame)) return std::nullopt;
  return guarded("Colour block test", std::optional<cv::Scalar>(), [&]() -> std::optional<cv::Scalar> {
    std::vector<cv::Mat> channels;
    cv::split(frame, channels);
    for (const cv::Mat& c : channels) {
      double lo = 0, hi = 0;
      cv::minMaxLoc(c, &lo, &hi);
      if (hi - lo >= threshold) return std::nullopt;
    }
    return cv::mean(frame);
  });
}

bool is_single_color_block(const cv::Mat& frame, double threshold) {
  return single_color_block_color(frame, threshold).has_value();
}

double get_frame_sharpness_laplacian(const cv::Mat& frame) {
  if (!usable(frame)) return 0.0;
  return guarded("Sharpness", 0.0, [&] {
    cv::Mat lap;
    // Variance of the Laplacian of the half-size grey frame, divided by 1000; more edges give a
    // larger value.
    cv::Laplacian(scale_frame(to_grey(frame), 0.5, cv::INTER_AREA), lap, CV_64F);
    cv::Scalar mean, deviation;
    cv::meanStdDev(lap, mean, deviation);
    return deviation[0] * deviation[0] / 1000.0;
  });
}

double get_frame_sharpness_gaussian(const cv::Mat& frame) {
  if (!usable(frame)) return 0.0;
  return guarded("Sharpness", 0.0, [&] {
    // Mean absolute difference between the quarter-size grey frame and its 3×3 blur; sharper
    // frames lose more to the blur.
    const cv::Mat grey = scale_frame(to_grey(frame), 0.25);
    cv::Mat blurred, diff;
    cv::GaussianBlur(grey, blurred, cv::Size(3, 3), 0);
    cv::absdiff(grey, blurred, diff);
    return cv::mean(diff)[0];
  });
}

std::optional<double> compare_rgb(const cv::Mat& frame1, const cv::Mat& frame2) {
  if (!usable(frame1) || !usable(frame2) || frame1.size() != frame2.size() || frame1.type() != frame2.type())
    return std::nullopt;
  cv::Mat diff;
  cv::absdiff(frame1, frame2, diff);
  const cv::Scalar sums = cv::sum(diff);
  double total = 0;
  for (int c = 0; c < frame1.channels(); ++c) total += sums[c];
  // Normalised to 0…1: a 2×2 grey pair that differs by 255 in one pixel gives 255 / (4×255) =
  // 0.25.
  return total / (static_cast<double>(frame1.rows) * frame1.cols * 255.0 * frame1.channels());
}

// Mean grey-level difference on the 0–255 scale; sizes must match, but channel counts may differ.
std::optional<double> compare_greyscale(const cv::Mat& frame1, const cv::Mat& frame2) {
  if (!usable(frame1) || !usable(frame2) || frame1.size() != frame2.size()) return std::nullopt;
  cv::Mat diff;
  cv::absdiff(to_grey(frame1), to_grey(frame2), diff);
  return cv::mean(diff)[0];
}

std::optional<double> compare_using_optical_flow_dense_motion(const cv::Mat& frame1, const cv::Mat& frame2) {
  if (!usable(frame1) || !usable(frame2) || frame1.size() != frame2.size()) return std::nullopt;
  return guarded("Dense optical flow", std::optional<double>(), [&]() -> std::optional<double> {
    cv::Mat flow;
    cv::calcOpticalFlowFarneback(to_grey(frame1), to_grey(frame2), flow, 0.5, 3, 15, 3, 5, 1.2, 0);
    std::vector<cv::Mat> xy;
    cv::split(flow, xy);
    cv::Mat magnitude;
    cv::magnitude(xy[0], xy[1], magnitude);
    // Min-max scaling makes the result relative to the largest motion in the pair, not an absolute
    // pixel distance.
    cv::normalize(magnitude, magnitude, 0, 1, cv::NORM_MINMAX);
    return cv::mean(magnitude)[0];
  });
}

std::optional<double> compare_using_optical_flow_sparse_motion(const cv::Mat& frame1, const cv::Mat& frame2) {
  if (!usable(frame1) || !usable(frame2) || frame1.size() != frame2.size()) return std::nullopt;
  return guarded("Sparse optical flow", std::optional<double>(), [&]() -> std::optional<double> {
    const cv::Mat g1 = to_grey(frame1), g2 = to_grey(frame2);
    std::vector<cv::Point2f> p0, p1;
    // Up to 100 corners, with quality level 0.3, spacing 7 and block size 7. No corners gives 0.
    cv::goodFeaturesToTrack(g1, p0, 100, 0.3, 7, cv::noArray(), 7);
    if (p0.empty()) return 0.0;
    std::vector<uchar> status;
    std::vector<float> err;
    cv::calcOpticalFlowPyrLK(g1, g2, p0, p1, status, err, cv::Size(15, 15), 2,
                             cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 10, 0.3));
    double total = 0;
    int tracked = 0;
    for (std::size_t i = 0; i < p0.size(); ++i)
      if (status[i]) {
        total += cv::norm(p1[i] - p0[i]);
        ++tracked;
      }
    if (tracked == 0) return 0.0;
    // Mean displacement of the tracked points over the frame diagonal: a shift of 8 pixels on
    // 640×480 (diagonal 800) gives 0.01.
    return total / tracked / std::hypot(frame1.cols, frame1.rows);
  });
}

}  // namespace vantrel::video
