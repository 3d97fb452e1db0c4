#pragma once

// Comparison of decoding results with the reference transcriptions of the
// random-weight micro model.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "../models/golden.h"
#include "core/json.h"

namespace vantrel::test {

// Line and word times are float64 sums; the reference gives them to the last bit.
constexpr double kTimeTol = 1e-6;

// One line against its reference: the fields that must match exactly and,
// when the reference has them, the words.
inline void expect_same_segment(const Json& got, const Json& want, const std::string& where,
                                bool compare_words = true) {
  const std::string at = where + " segment " + want["id"].dump();
  EXPECT_EQ(got.value("seek", Json()), want["seek"]) << at;
  EXPECT_NEAR(got["start"].get<double>(), want["start"].get<double>(), kTimeTol) << at;
  EXPECT_NEAR(got["end"].get<double>(), want["end"].get<double>(), kTimeTol) << at;
  EXPECT_EQ(got["text"], want["text"]) << at;
  EXPECT_EQ(got.value("tokens", Json()), want["tokens"]) << at;
  if (want.contains("temperature")) {
    EXPECT_EQ(got.value("temperature", Json()), want["temperature"]) << at;
  }
  if (!compare_words || !want.contains("words")) return;
  ASSERT_TRUE(got.contains("words")) << at;
  const Json& gw = got["words"];
  const Json& ww = want["words"];
  ASSERT_EQ(gw.size(), ww.size()) << at;
  for (std::size_t i = 0; i < ww.size(); ++i) {
    EXPECT_EQ(gw[i]["word"], ww[i]["word"]) << at << " word " << i;
    EXPECT_NEAR(gw[i]["start"].get<double>(), ww[i]["start"].get<double>(), kTimeTol) << at;
    EXPECT_NEAR(gw[i]["end"].get<double>(), ww[i]["end"].get<double>(), kTimeTol) << at;
    const double p = ww[i]["probability"].get<double>();
    EXPECT_NEAR(gw[i]["probability"].get<double>(), p, 1e-3 * p) << at;
  }
}

// A whole result record (text, segments with their ids, language) against the reference's.
inline void expect_same_result(const Json& got, const Json& want, const std::string& where) {
  EXPECT_EQ(got["text"], want["text"]) << where;
  EXPECT_EQ(got["language"], want["language"]) << where;
  ASSERT_EQ(got["segments"].size(), want["segments"].size()) << where;
  for (std::size_t i = 0; i < want["segments"].size(); ++i) {
    EXPECT_EQ(got["segments"][i]["id"], want["segments"][i]["id"]) << where;
    expect_same_segment(got["segments"][i], want["segments"][i], where);
  }
}

}  // namespace vantrel::test
