// Load and save of a transcription the size of a three-hour interview.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/logger.h"
#include "core/toolkit_ops/transcription.h"
#include "core/toolkit_ops/transcription_utils.h"

namespace {

namespace fs = std::filesystem;
using vantrel::Json;
using vantrel::Transcription;

constexpr int kSegments = 6000;

struct Fixture {
  fs::path dir;
  std::string path;

  explicit Fixture(const fs::path& base) {
    vantrel::logging::get().set_level(spdlog::level::warn);
    dir = base / ("vantrel_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    path = (dir / "interview.mov.transcription.json").string();
    Json segments = Json::array();
    double t = 0.0;
    for (int i = 0; i < kSegments; ++i) {
      if (i % 40 == 0) {
        segments.push_back({{"id", segments.size()}, {"start", t}, {"end", t}, {"text", "Speaker " + std::to_string(i % 3)},
                            {"meta", true}, {"category", "speaker"}});
      }
      double length = 1.1 + (i % 7) * 0.37;
      segments.push_back({{"id", segments.size()},
                          {"start", t},
                          {"end", t + length},
                          {"text", " So this is line " + std::to_string(i) +
                                       " of the interview, where she talks about the caf\u00e9 and the shoot."}});
      t += length + 0.13;
    }
    Json record = {{"name", "Transcription of interview.mov"}, {"task", "transcribe"}, {"whisper_model", "medium"},
                   {"segments", segments}, {"audio_file_path", "interview.mov"}, {"srt_file_path", "interview.mov.srt"},
                   {"txt_file_path", "interview.mov.txt"}, {"transcription_id", "0123456789abcdef0123456789abcdef"},
                   {"incomplete", false}};
    vantrel::TranscriptionUtils::write_to_transcription_file(record, path);
    // The files the transcription names, so loading finds them.
    for (const char* name : {"interview.mov", "interview.mov.srt", "interview.mov.txt"}) std::ofstream(dir / name);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// On disk (the system temp folder), and in memory when /dev/shm exists, to
// tell the program's own time from the time the disk takes to flush.
Fixture& fixture(bool in_memory = false) {
  static Fixture disk(fs::temp_directory_path());
  static Fixture memory(fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  return in_memory ? memory : disk;
}

void BM_Load(benchmark::State& state) {
  const auto& path = fixture().path;
  for (auto _ : state) {
    auto doc = Transcription::create_unregistered(path);
    benchmark::DoNotOptimize(doc->get_num_segments());
    // Opening is what is measured; documents live until the process ends.
    state.PauseTiming();
    doc.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void save(benchmark::State& state, bool auxiliaries, bool in_memory = false) {
  auto doc = Transcription::create_unregistered(fixture(in_memory).path);
  vantrel::SaveOptions options;
  options.force = true;
  options.delay_seconds = 0;
  options.auxiliaries = auxiliaries;
  for (auto _ : state) {
    auto outcome = doc->save_soon(options);
    if (!outcome.saved()) state.SkipWithError("save failed");
  }
}

// The whole save: file, hash and the SRT and TXT companions.
void BM_Save(benchmark::State& state) { save(state, true); }
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

void BM_SaveWithoutCompanions(benchmark::State& state) { save(state, false); }
BENCHMARK(BM_SaveWithoutCompanions)->Unit(benchmark::kMillisecond);

void BM_SaveInMemory(benchmark::State& state) { save(state, true, true); }
BENCHMARK(BM_SaveInMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
