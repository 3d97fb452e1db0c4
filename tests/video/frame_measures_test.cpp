/*
 * Tests the frame comparison and frame classification functions against hand-computed references
 * and against frames built for each case. Three helpers make deterministic inputs: integer-formula
 * patterns, uniform colours, and seeded 8×8 random blocks. Two reference functions recompute
 * histogram correlation and SSIM directly, so library results can be checked to 1e-9. Each test
 * builds its own frames. A LogCapture is opened before calls whose log output is checked. The last
 * test runs empty, tiny, four-channel, float and very tall frames through every measure and
 * expects none of them to throw.
 */
#include "video/frame_measures.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>

#include "log_capture.h"

namespace vantrel::video {
namespace {

// Deterministic frames: integer formulas per pixel and channel.
cv::Mat pattern(int rows, int cols, int channels, int a, int b, int c) {
  // CV_8UC(channels) gives an 8-bit type with the requested channel count, so the same helper
  // makes both grey and colour frames.
  cv::Mat m(rows, cols, CV_8UC(channels));
  // For example, with a=7, b=3, c=40 at x=2, y=1, ch=1 the value is 14+3+40+2·1·2 = 61. The x·y
  // term keeps rows and channels from being plain shifts of each other, and % 256 keeps every
  // value in byte range.
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x)
      for (int ch = 0; ch < channels; ++ch)
        m.ptr<uint8_t>(y)[x * channels + ch] = static_cast<uint8_t>((a * x + b * y + c * ch + x * y * (ch + 1)) % 256);
  return m;
}

// Always three channels, with every pixel set to the given scalar.
cv::Mat plain(int rows, int cols, cv::Scalar colour) { return cv::Mat(rows, cols, CV_8UC3, colour); }

// Blocks of random grey levels: many corners for ORB.
cv::Mat textured(int rows, int cols, uint64_t seed) {
  // Blocks start at every multiple of 8 and cv::rectangle clips at the edge, so every pixel is
  // written even when a size is not a multiple of 8.
  cv::Mat m(rows, cols, CV_8UC3);
  // A fixed seed gives the same frame on each run, and different seeds give unrelated pictures.
  cv::RNG rng(seed);
  for (int y = 0; y < rows; y += 8)
    for (int x = 0; x < cols; x += 8)
      cv::rectangle(m, cv::Rect(x, y, 8, 8), cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)),
                    cv::FILLED);
  return m;
}

// Pearson correlation of channel-0 histograms, counted by hand.
double reference_histogram_correlation(const cv::Mat& a, const cv::Mat& b) {
  // Only channel 0 is counted, because index x·channels is the first byte of pixel x.
  auto counts = [](const cv::Mat& m) {
    std::vector<double> h(256, 0);
    for (int y = 0; y < m.rows; ++y)
      for (int x = 0; x < m.cols; ++x) h[m.ptr<uint8_t>(y)[x * m.channels()]] += 1;
    return h;
  };
  const auto ha = counts(a), hb = counts(b);
  double ma = 0, mb = 0;
  // Each mean is the pixel count over 256 bins; for 12×17 = 204 pixels it is 0.796875.
  for (int i = 0; i < 256; ++i) ma += ha[i] / 256, mb += hb[i] / 256;
  double num = 0, da = 0, db = 0;
  for (int i = 0; i < 256; ++i) {
    num += (ha[i] - ma) * (hb[i] - mb);
    da += (ha[i] - ma) * (ha[i] - ma);
    db += (hb[i] - mb) * (hb[i] - mb);
  }
  // Covariance over the product of the spreads, so the result lies in [−1, 1].
  return num / std::sqrt(da * db);
}

// SSIM straight from Wang et al.'s formula: 3×3 windows around every inner
// pixel, sample (n − 1) variances, mean over inner pixels, then channels.
double reference_ssim(const cv::Mat& a, const cv::Mat& b) {
  // These constants come to 6.5025 and 58.5225.
  const double C1 = std::pow(0.01 * 255, 2), C2 = std::pow(0.03 * 255, 2);
  double total = 0;
  for (int c = 0; c < a.channels(); ++c) {
    double sum = 0;
    int count = 0;
    // Only pixels with a full 3×3 neighbourhood are used, so a 7×9 frame gives 5×7 = 35 windows
    // per channel.
    for (int y = 1; y + 1 < a.rows; ++y)
      for (int x = 1; x + 1 < a.cols; ++x) {
        double xs[9], ys[9], mx = 0, my = 0;
        for (int k = 0; k < 9; ++k) {
          // k / 3 picks the window row and k % 3 the column, so k = 0…8 covers the 3×3 block.
          xs[k] = a.ptr<uint8_t>(y - 1 + k / 3)[(x - 1 + k % 3) * a.channels() + c];
          ys[k] = b.ptr<uint8_t>(y - 1 + k / 3)[(x - 1 + k % 3) * b.channels() + c];
          mx += xs[k] / 9;
          my += ys[k] / 9;
        }
        double vx = 0, vy = 0, cxy = 0;
        for (int k = 0; k < 9; ++k) {
          // Dividing by 8 (n − 1) gives the sample variance and covariance.
          vx += (xs[k] - mx) * (xs[k] - mx) / 8;
          vy += (ys[k] - my) * (ys[k] - my) / 8;
          cxy += (xs[k] - mx) * (ys[k] - my) / 8;
        }
        sum += ((2 * mx * my + C1) * (2 * cxy + C2)) / ((mx * mx + my * my + C1) * (vx + vy + C2));
        ++count;
      }
    // Each channel's mean is added with equal weight before the final division.
    total += sum / count;
  }
  return total / a.channels();
}

TEST(FrameMeasures, HistogramCorrelationMatchesAHandCount) {
  const cv::Mat a = pattern(12, 17, 3, 7, 3, 40), b = pattern(12, 17, 3, 5, 11, 9);
  const cv::Mat grey = pattern(9, 13, 1, 17, 29, 0);
  cv::Mat inverted;
  // bitwise_not maps v to 255 − v, which mirrors the histogram.
  cv::bitwise_not(a, inverted);
  const std::vector<std::pair<cv::Mat, cv::Mat>> pairs = {{a, a}, {a, b}, {a, inverted}, {grey, pattern(9, 13, 1, 3, 2, 0)},
                                                          {a, grey}};
  // The pair {a, grey} mixes sizes and channel counts; the reference reads only channel 0 of each
  // frame.
  for (const auto& [x, y] : pairs) EXPECT_NEAR(compare_histograms(x, y), reference_histogram_correlation(x, y), 1e-9);
  EXPECT_NEAR(compare_histograms(a, a), 1.0, 1e-12);
  // Black against white: two single spikes far apart.
  EXPECT_LT(compare_histograms(plain(8, 8, cv::Scalar::all(0)), plain(8, 8, cv::Scalar::all(255))), 0.0);
}

TEST(FrameMeasures, SsimMatchesTheFormulaOnSmallImages) {
  const cv::Mat a = pattern(7, 9, 3, 7, 3, 40), b = pattern(7, 9, 3, 5, 11, 9);
  cv::Mat noisy = a.clone();
  // cv::add saturates at 255, so the offset is smaller on pixels near the top of the range.
  cv::add(noisy, cv::Scalar(3, 0, 9), noisy);
  const std::vector<std::pair<cv::Mat, cv::Mat>> pairs = {
      {a, b}, {a, noisy}, {pattern(5, 6, 1, 13, 7, 0), pattern(5, 6, 1, 2, 31, 0)}, {a, a}};
  for (const auto& [x, y] : pairs) EXPECT_NEAR(ssim(x, y), reference_ssim(x, y), 1e-9);
  EXPECT_NEAR(ssim(a, a), 1.0, 1e-12);

  // The capture collects log output while it is alive, so the mismatch message can be checked.
  test::LogCapture log;
  // A width mismatch should yield 0 and a message giving both shapes as (rows, cols, channels).
  EXPECT_EQ(ssim(a, pattern(7, 8, 3, 1, 1, 1)), 0.0);
  EXPECT_TRUE(log.contains("(7, 9, 3) and (7, 8, 3)"));
  // A channel-count mismatch also yields 0.
  EXPECT_EQ(ssim(a, pattern(7, 9, 1, 1, 1, 1)), 0.0);
}

TEST(FrameMeasures, OrbRatioOfAShiftedCopy) {
  const cv::Mat base = textured(240, 320, 7);
  const cv::Mat shifted = cv::Mat::zeros(base.size(), base.type());
  // Columns 0–307 move to 12–319, which leaves a black strip 12 columns wide on the left.
  base(cv::Rect(0, 0, 308, 240)).copyTo(shifted(cv::Rect(12, 0, 308, 240)));
  const auto same = compare_using_orb(base, base);
  const auto moved = compare_using_orb(base, shifted);
  const auto other = compare_using_orb(base, textured(240, 320, 99));
  ASSERT_TRUE(same && moved && other);
  EXPECT_GT(*same, 0.8);
  EXPECT_GT(*moved, 0.4);
  EXPECT_LT(*other, 0.1);
  // The ratio is taken over the points asked for, not those found.
  const auto many = compare_using_orb(base, base, 5000);
  ASSERT_TRUE(many);
  EXPECT_LT(*many, *same);
  // Nothing to match in plain frames.
  EXPECT_FALSE(compare_using_orb(plain(64, 64, cv::Scalar(10, 20, 30)), base));
  EXPECT_FALSE(compare_using_orb(base, plain(64, 64, cv::Scalar::all(0))));
}

TEST(FrameMeasures, FastChangeTest) {
  const cv::Mat scene = textured(120, 160, 3);
  // 20-row black bars above and below the 120-row scene give 160 rows.
  cv::Mat letterboxed = cv::Mat::zeros(160, 160, CV_8UC3);
  scene.copyTo(letterboxed(cv::Rect(0, 20, 160, 120)));
  struct Case {
    const char* what;
    cv::Mat a, b;
    // nullopt means "no answer", which is kept apart from true and false.
    std::optional<bool> change;
  };
  const std::vector<Case> cases = {
      {"identical", scene, scene, false},
      {"letterbox bars only", scene, letterboxed, false},
      {"another picture", scene, textured(120, 160, 4), true},
      {"black then white", plain(60, 80, cv::Scalar::all(0)), plain(60, 80, cv::Scalar::all(255)), true},
      {"two near-equal plain frames", plain(60, 80, cv::Scalar(100, 50, 20)), plain(60, 80, cv::Scalar(100, 52, 21)), false},
      {"a missing frame", scene, cv::Mat(), std::nullopt},
      {"sizes far apart", scene, textured(60, 80, 3), true},
      {"one pixel frames", plain(1, 1, cv::Scalar::all(90)), plain(1, 1, cv::Scalar::all(90)), false},
  };
  // The case name is printed with any failure.
  for (const auto& c : cases) EXPECT_EQ(fast_detect_change(c.a, c.b), c.change) << c.what;
}

TEST(FrameMeasures, BlackBarsAndSizeMatching) {
  const cv::Mat scene = textured(100, 200, 5);
  cv::Mat bars = cv::Mat::zeros(140, 200, CV_8UC3);
  scene.copyTo(bars(cv::Rect(0, 20, 200, 100)));
  // Bars of 20 rows on each side are removed, which recovers the 200×100 scene.
  EXPECT_EQ(remove_black_bars(bars).size(), cv::Size(200, 100));
  EXPECT_EQ(remove_black_bars(scene).size(), scene.size());
  // An all-black frame keeps its size instead of being cropped to nothing.
  EXPECT_EQ(remove_black_bars(plain(30, 40, cv::Scalar::all(0))).size(), cv::Size(40, 30));
  // Values of 1 still count as black.
  EXPECT_EQ(remove_black_bars(plain(30, 40, cv::Scalar::all(1))).size(), cv::Size(40, 30));

  struct Case {
    int pad_rows;
    cv::Size first, second;
  };
  // Bars of 3 rows: crops within 5 pixels, the second resized to the first.
  // Bars of 5 rows and more: both frames come back as given.
  const std::vector<Case> cases = {{0, {200, 100}, {200, 100}}, {3, {200, 100}, {200, 100}}, {5, {200, 100}, {200, 105}}};
  for (const auto& c : cases) {
    cv::Mat other = cv::Mat::zeros(100 + c.pad_rows, 200, CV_8UC3);
    scene(cv::Rect(0, 0, 200, 100)).copyTo(other(cv::Rect(0, 0, 200, 100)));
    // The added rows are grey 50, so the second frame is taller than the scene by pad_rows.
    if (c.pad_rows) other(cv::Rect(0, 100, 200, c.pad_rows)) = cv::Scalar(50, 50, 50);
    const auto [a, b] = use_cropped_frames(scene, other);
    EXPECT_EQ(a.size(), c.first) << c.pad_rows;
    EXPECT_EQ(b.size(), c.second) << c.pad_rows;
  }
  // The expected size is the larger of each dimension: width max(20, 12) = 20 and height max(10,
  // 15) = 15.
  const auto [p, q] = pad_frames(plain(10, 20, cv::Scalar::all(9)), plain(15, 12, cv::Scalar::all(9)));
  EXPECT_EQ(p.size(), cv::Size(20, 15));
  EXPECT_EQ(q.size(), cv::Size(20, 15));
  // The bottom-right pixel of p lies in padding added below the 10-row frame, and it is expected
  // to be black.
  EXPECT_EQ(p.at<cv::Vec3b>(14, 19), cv::Vec3b(0, 0, 0));
}

TEST(FrameMeasures, FrameTests) {
  cv::Mat half = plain(20, 20, cv::Scalar::all(10));
  // Half the pixels are 10 and half 11, so the mean is 10.5: the frame is dark at threshold 11 but
  // not at 10.
  half(cv::Rect(0, 0, 20, 10)) = cv::Scalar::all(11);  // mean grey 10.5
  EXPECT_FALSE(is_dark_frame(half, 10));
  EXPECT_TRUE(is_dark_frame(half, 11));
  EXPECT_TRUE(is_dark_frame(plain(1080, 1920, cv::Scalar::all(3))));

  // With arguments 0.5 and 0, an all-black frame is not empty, although with the defaults it is.
  EXPECT_FALSE(is_empty_frame(plain(20, 20, cv::Scalar::all(0)), 0.5, 0));
  EXPECT_TRUE(is_empty_frame(plain(20, 20, cv::Scalar::all(0))));
  EXPECT_FALSE(is_empty_frame(textured(40, 40, 1)));

  cv::Mat nearly = plain(10, 10, cv::Scalar(10, 20, 30));
  // One pixel is off by one in each channel; the default call accepts this, while passing 1
  // rejects it.
  nearly.at<cv::Vec3b>(3, 3) = cv::Vec3b(11, 21, 31);
  EXPECT_TRUE(is_single_color_block(nearly));
  EXPECT_FALSE(is_single_color_block(nearly, 1));
  // The colour comes back in the Scalar's channel order, so index 0 is 1 and index 2 is 3.
  const auto colour = single_color_block_color(plain(4, 4, cv::Scalar(1, 2, 3)));
  ASSERT_TRUE(colour);
  EXPECT_EQ((*colour)[0], 1);
  EXPECT_EQ((*colour)[2], 3);
  EXPECT_FALSE(single_color_block_color(textured(16, 16, 2)));
}

TEST(FrameMeasures, SharpnessAndDifferences) {
  cv::Mat checker(64, 64, CV_8UC3);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) checker.at<cv::Vec3b>(y, x) = cv::Vec3b::all(((x / 4 + y / 4) % 2) * 255);
  cv::Mat blurred;
  // A kernel size of zero makes OpenCV derive the kernel size from sigma 3.
  cv::GaussianBlur(checker, blurred, cv::Size(0, 0), 3);
  EXPECT_GT(get_frame_sharpness_laplacian(checker), 1.0);
  EXPECT_LT(get_frame_sharpness_laplacian(blurred), get_frame_sharpness_laplacian(checker));
  EXPECT_EQ(get_frame_sharpness_laplacian(plain(64, 64, cv::Scalar::all(77))), 0.0);
  EXPECT_GT(get_frame_sharpness_gaussian(checker), get_frame_sharpness_gaussian(blurred));

  const cv::Mat black = plain(6, 8, cv::Scalar::all(0)), white = plain(6, 8, cv::Scalar::all(255));
  // The RGB difference is expected to be scaled to 1 for black against white, while the grey
  // difference stays raw at 255.
  EXPECT_DOUBLE_EQ(*compare_rgb(black, white), 1.0);
  EXPECT_DOUBLE_EQ(*compare_rgb(black, black), 0.0);
  EXPECT_DOUBLE_EQ(*compare_greyscale(black, white), 255.0);
  // Frames whose sizes differ give an empty result.
  EXPECT_FALSE(compare_rgb(black, plain(6, 9, cv::Scalar::all(0))));

  const cv::Mat scene = textured(120, 160, 11);
  cv::Mat moved;
  // The matrix [1 0 3; 0 1 0] shifts the scene 3 pixels to the right.
  cv::warpAffine(scene, moved, cv::Mat_<double>({2, 3}, {1, 0, 3, 0, 1, 0}), scene.size());
  EXPECT_GT(*compare_using_optical_flow_sparse_motion(scene, moved), 0.0);
  EXPECT_EQ(*compare_using_optical_flow_sparse_motion(plain(50, 50, cv::Scalar::all(5)), plain(50, 50, cv::Scalar::all(5))), 0.0);
  const auto dense = compare_using_optical_flow_dense_motion(scene, moved);
  ASSERT_TRUE(dense);
  EXPECT_GE(*dense, 0.0);
  EXPECT_LE(*dense, 1.0);
}

// Frames of every odd kind through every measure: an answer, never a throw.
TEST(FrameMeasures, OddFramesNeverThrow) {
  cv::Mat bgra(30, 30, CV_8UC4, cv::Scalar(1, 2, 3, 255));
  cv::Mat floats(10, 10, CV_32FC3, cv::Scalar::all(0.5));
  const std::vector<cv::Mat> frames = {cv::Mat(), plain(1, 1, cv::Scalar::all(200)), plain(2, 3, cv::Scalar::all(1)),
                                       pattern(3, 1, 1, 1, 1, 1), bgra, floats, textured(2160, 2, 1)};
  test::LogCapture log;
  for (const auto& a : frames)
    for (const auto& b : frames) {
      // Every ordered pair is tried, 7 × 7 = 49 in all, including a frame paired with itself.
      EXPECT_NO_THROW({
        compare_histograms(a, b);
        ssim(a, b);
        compare_using_orb(a, b);
        fast_detect_change(a, b);
        use_cropped_frames(a, b);
        pad_frames(a, b);
        compare_rgb(a, b);
        compare_greyscale(a, b);
        compare_using_optical_flow_dense_motion(a, b);
        compare_using_optical_flow_sparse_motion(a, b);
      });
    }
  for (const auto& a : frames)
    EXPECT_NO_THROW({
      remove_black_bars(a);
      is_empty_frame(a);
      is_dark_frame(a);
      is_single_color_block(a);
      get_frame_sharpness_laplacian(a);
      get_frame_sharpness_gaussian(a);
    });
  // A 3840×2160 frame compared with itself must report no change.
  const cv::Mat uhd = textured(2160, 3840, 1);
  EXPECT_EQ(fast_detect_change(uhd, uhd), false);
}

}  // namespace
}  // namespace vantrel::video
