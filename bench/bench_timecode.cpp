// Timecode text -> frame count -> text, the conversion every export line and
// every playhead update goes through.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/toolkit_ops/timecode.h"

namespace {

using vantrel::FrameRate;
using vantrel::Timecode;

// A spread of texts across the day so that the field arithmetic varies.
std::vector<std::string> sample_texts(const FrameRate& rate) {
  std::vector<std::string> texts;
  for (std::int64_t count = 1; count < 2'000'000; count += 7919)
    texts.push_back(Timecode::from_frames(rate, count).str());
  return texts;
}

void run(benchmark::State& state, const FrameRate& rate) {
  const std::vector<std::string> texts = sample_texts(rate);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& text = texts[i++ % texts.size()];
    Timecode parsed(rate, text);
    std::string back = Timecode::from_frames(rate, parsed.frames()).str();
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TextToCountToText_25(benchmark::State& state) { run(state, FrameRate(25)); }
void BM_TextToCountToText_29_97_DropFrame(benchmark::State& state) { run(state, FrameRate("29.97")); }
void BM_TextToCountToText_23_976(benchmark::State& state) { run(state, FrameRate(23.976)); }

// The same through the program's conversion helpers, as exports use them.
void BM_SecToTcToSec_24(benchmark::State& state) {
  double seconds = 0.0;
  for (auto _ : state) {
    seconds += 0.37;
    if (seconds > 80000) seconds = 0.0;
    double back = vantrel::tc_to_sec(vantrel::sec_to_tc(seconds, 24).str(), 24);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_TextToCountToText_25);
BENCHMARK(BM_TextToCountToText_29_97_DropFrame);
BENCHMARK(BM_TextToCountToText_23_976);
BENCHMARK(BM_SecToTcToSec_24);

BENCHMARK_MAIN();
