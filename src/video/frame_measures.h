#pragma once

// Comparisons and tests of decoded video frames (8-bit, 3 channels in
// blue-green-red order, or 1 grey channel). All are pure; on frames they
// cannot handle they log and give their failure value instead of throwing.

#include <opencv2/core.hpp>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vantrel::models {
class ResnetFeatures;
}

namespace vantrel::video {

// Correlation (−1…1) of the 256-bin histograms of channel 0 (blue, or grey).
double compare_histograms(const cv::Mat& frame1, const cv::Mat& frame2);

// Mean structural similarity over the channels (3×3 uniform window,
// K1 0.01, K2 0.03, data range 255, sample covariance, one-pixel border
// left out); 0 for frames of different sizes or channel counts.
double ssim(const cv::Mat& frame1, const cv::Mat& frame2);

// Good ORB matches (Hamming distance below 32) ÷ `points`; absent when
// either frame has no usable descriptors.
std::optional<double> compare_using_orb(const cv::Mat& frame1, const cv::Mat& frame2, int points = 500);

// Cosine similarity of the two frames' ResNet-18 features; absent when the
// model cannot compute them.
std::optional<double> calculate_similarity(const cv::Mat& frame1, const cv::Mat& frame2,
                                           const models::ResnetFeatures& model);

// True for a change of shot, false for the same shot, absent when a frame is missing.
std::optional<bool> fast_detect_change(const cv::Mat& frame1, const cv::Mat& frame2, double resize_factor = 0.5,
                                       double hist_threshold = 0.92);
// The same test on frames already scaled by the resize factor; the
// full-size frames, which only feature matching needs, are asked for when it runs.
std::optional<bool> fast_detect_change_scaled(const cv::Mat& scaled1, const cv::Mat& scaled2,
                                              const std::function<cv::Mat()>& full1,
                                              const std::function<cv::Mat()>& full2, double hist_threshold = 0.92);

// The frame cropped to its picture (the largest area brighter than 1); the
// whole frame when nothing is brighter.
cv::Mat remove_black_bars(const cv::Mat& frame);
// Both frames without black bars when the crops agree in size (within 5
// pixels, the second then resized to the first); else the frames as given.
std::pair<cv::Mat, cv::Mat> use_cropped_frames(const cv::Mat& frame1, const cv::Mat& frame2);
// Both frames padded with black at the bottom and right to the larger size.
std::pair<cv::Mat, cv::Mat> pad_frames(const cv::Mat& frame1, const cv::Mat& frame2);

// Grey deviation below `threshold` after scaling by `resize_factor`; a
// threshold of 0 disables the test.
bool is_empty_frame(const cv::Mat& frame, double resize_factor = 0.5, double threshold = 2);
// Mean grey value (0–255) below `ire`.
bool is_dark_frame(const cv::Mat& frame, double ire = 10);
// Every channel spans less than `threshold` values.
bool is_single_color_block(const cv::Mat& frame, double threshold = 2);
// The block's mean colour (blue, green, red) when it is one; else absent.
std::optional<cv::Scalar> single_color_block_color(const cv::Mat& frame, double threshold = 2);

// Variance of the Laplacian of the half-size grey frame ÷ 1000 (above 1 counts as sharp).
double get_frame_sharpness_laplacian(const cv::Mat& frame);
// Mean absolute difference of the quarter-size grey frame from its 3×3 Gaussian blur.
double get_frame_sharpness_gaussian(const cv::Mat& frame);

// Mean absolute difference over all channels ÷ 255, in 0–1; absent for different sizes.
std::optional<double> compare_rgb(const cv::Mat& frame1, const cv::Mat& frame2);
// Mean absolute difference of the grey frames, in 0–255; absent for different sizes.
std::optional<double> compare_greyscale(const cv::Mat& frame1, const cv::Mat& frame2);
// Mean of the min–max normalised magnitudes of Farnebäck dense flow, in 0–1.
std::optional<double> compare_using_optical_flow_dense_motion(const cv::Mat& frame1, const cv::Mat& frame2);
// Mean displacement of up to 100 tracked corners ÷ the frame diagonal; 0 without corners.
std::optional<double> compare_using_optical_flow_sparse_motion(const cv::Mat& frame1, const cv::Mat& frame2);

// 1 − cosine distance; 0 when either vector is all zeros or they differ in length.
double cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);

// The frame scaled by `factor`, never below 1×1.
cv::Mat scale_frame(const cv::Mat& frame, double factor, int interpolation = 1 /* cv::INTER_LINEAR */);
// The frame as one grey channel (8-bit).
cv::Mat to_grey(const cv::Mat& frame);

}  // namespace vantrel::video
