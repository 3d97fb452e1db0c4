// The Debian package as a user gets it: built by scripts/package, checked by
// lintian, installed on this machine, used from /usr/bin and removed again.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

#include "../jobs/golden_results.h"
#include "core/json_file.h"
#include "core/subprocess.h"
#include "test_support.h"
#include "version.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Every program listed here must ship in /usr/bin with a gzipped man page and, once installed,
// report its own name and version.
const std::vector<std::string> kPrograms = {"vantrel", "vantrel-transcribe", "vantrel-search",
                                            "vantrel-index-video", "vantrel-batch"};

// The timeout is five minutes unless the caller gives a longer one, as the package build and
// lintian do.
ProcessResult run(const std::vector<std::string>& argv, std::chrono::minutes timeout = std::chrono::minutes(5)) {
  ProcessOptions o;
  o.timeout = timeout;
  return run_process(argv, o);
}

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

std::string describe(const ProcessResult& r) { return "stdout:\n" + r.out + "\nstderr:\n" + r.err; }

// Builds the package from this build tree once per test program.
const fs::path& built_package() {
  // The lambda runs once, at the first call. It uses EXPECT rather than ASSERT because it must
  // return a path, so callers check themselves that the file exists. The expected name joins the
  // version and the dpkg architecture, as in vantrel_<version>_amd64.deb.
  static const fs::path deb = [] {
    const ProcessResult built = run({(fs::path(VANTREL_SOURCE_DIR) / "scripts" / "package").string(),
                                     test::binary_dir().string()},
                                    std::chrono::minutes(30));
    EXPECT_EQ(built.exit_code, 0) << describe(built);
    const std::string arch = trimmed(run({"dpkg", "--print-architecture"}).out);
    const fs::path path = test::binary_dir() / "package" / ("vantrel_" + std::string(kVersion) + "_" + arch + ".deb");
    // The script names what it made last.
    EXPECT_NE(built.out.find(path.string()), std::string::npos) << built.out;
    return path;
  }();
  return deb;
}

// Paths in the package, without the leading "." and trailing "/".
std::set<std::string> package_paths(const fs::path& deb) {
  const ProcessResult listed = run({"dpkg-deb", "--contents", deb.string()});
  EXPECT_EQ(listed.exit_code, 0) << describe(listed);
  std::set<std::string> paths;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    // dpkg-deb lists entries in tar style, each line ending in a path such as "
    // ./usr/bin/vantrel". Taking the text from two characters past the space keeps
    // "/usr/bin/vantrel". The root entry "./" becomes "/" and is skipped, and directories lose
    // their trailing slash.
    auto at = line.find(" ./");
    if (at == std::string::npos) continue;
    std::string path = line.substr(at + 2);
    if (path == "/") continue;
    if (path.back() == '/') path.pop_back();
    paths.insert(path);
  }
  return paths;
}

bool installed(const std::string& package) {
  const ProcessResult r = run({"dpkg-query", "-W", "-f=${Status}", package});
  // dpkg-query fails for a package it does not know, and a package that is known but not installed
  // reports another status, so both the exit code and the status text are checked.
  return r.exit_code == 0 && r.out.find("install ok installed") != std::string::npos;
}

TEST(Package, HoldsTheProgramsAndTheirDataAndPassesLintian) {
  const fs::path& deb = built_package();
  ASSERT_TRUE(fs::is_regular_file(deb)) << deb;

  const auto paths = package_paths(deb);
  std::vector<std::string> wanted = {"/usr/share/vantrel/UI/Vantrel.png",
                                     "/usr/share/vantrel/UI/Vantrel.ico",
                                     "/usr/share/applications/vantrel.desktop",
                                     "/usr/share/icons/hicolor/scalable/apps/vantrel.svg",
                                     "/usr/share/doc/vantrel/copyright",
                                     "/usr/share/doc/vantrel/changelog.gz"};
  for (const auto& p : kPrograms) {
    wanted.push_back("/usr/bin/" + p);
    wanted.push_back("/usr/share/man/man1/" + p + ".1.gz");
  }
  for (const auto& p : wanted) EXPECT_TRUE(paths.count(p)) << p << " is missing";
  for (const auto& p : paths) {
    // rfind from position 0 tests for a prefix: it returns 0 only when the path starts with /usr.
    EXPECT_EQ(p.rfind("/usr", 0), 0u) << p << " lies outside /usr";
    // The Resolve stand-in and other test material stay out.
    for (const char* word : {"fake_resolve", ".py", "test", "golden", "/usr/local"})
      EXPECT_EQ(p.find(word), std::string::npos) << p;
  }

  struct Field {
    std::string name;
    std::string pattern;
  };
  // regex_match must match the whole field, so Package must be exactly vantrel and the version has
  // its dots escaped to match literally. Each Depends pattern is wrapped in .* to find one package
  // within the full list.
  const std::vector<Field> fields = {
      {"Package", "vantrel"},
      {"Version", std::regex_replace(kVersion, std::regex("\\."), "\\.")},
      {"Architecture", trimmed(run({"dpkg", "--print-architecture"}).out)},
      // From dpkg-shlibdeps on the programs, plus FFmpeg, which they run.
      {"Depends", ".*\\bffmpeg\\b.*"},
      {"Depends", ".*\\blibtorch[0-9.]+\\b.*"},
      {"Depends", ".*\\blibqt6widgets6\\b.*"},
      {"Depends", ".*\\blibopencv-videoio[0-9.]+\\b.*"},
      {"Depends", ".*\\blibpython3\\.[0-9]+\\b.*"},
  };
  for (const auto& f : fields) {
    const std::string value = trimmed(run({"dpkg-deb", "--field", deb.string(), f.name}).out);
    EXPECT_TRUE(std::regex_match(value, std::regex(f.pattern))) << f.name << ": " << value << " !~ " << f.pattern;
  }

  // --fail-on error makes lintian exit non-zero on errors, and the output is also searched for
  // error lines. started is false when lintian could not be run at all.
  const ProcessResult lint = run({"lintian", "--fail-on", "error", "--tag-display-limit", "0", deb.string()},
                                 std::chrono::minutes(20));
  ASSERT_TRUE(lint.started) << "lintian is missing: run scripts/setup";
  EXPECT_EQ(lint.exit_code, 0) << describe(lint);
  EXPECT_EQ(lint.out.find("E: "), std::string::npos) << lint.out;
}

TEST(Package, InstallsTranscribesFromTheInstalledProgramsAndRemovesCleanly) {
  // Installing and purging change the real system, so without root the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "installing the package needs root";
  const fs::path& deb = built_package();
  ASSERT_TRUE(fs::is_regular_file(deb)) << deb;
  const auto paths = package_paths(deb);

  // Whatever happens below, the machine ends without the package.
  struct Purge {
    ~Purge() {
      if (installed("vantrel")) run({"dpkg", "--purge", "vantrel"});
    }
  } purge;
  const ProcessResult dpkg = run({"dpkg", "-i", deb.string()});
  // Missing libraries leave the package unconfigured until apt-get brings them.
  const ProcessResult apt =
      run({"env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-f", "install", "-y", "-q"}, std::chrono::minutes(20));
  ASSERT_TRUE(installed("vantrel")) << describe(dpkg) << describe(apt);

  test::TempDir dir;
  fs::create_directories(dir / "home");
  // Each program runs with HOME pointed into the temporary folder, so nothing it writes under HOME
  // reaches the real home.
  const std::string home = "HOME=" + (dir / "home").string();
  for (const auto& p : kPrograms) {
    const ProcessResult v = run({"env", home, "/usr/bin/" + p, "--version"});
    EXPECT_EQ(v.exit_code, 0) << p << "\n" << describe(v);
    EXPECT_EQ(trimmed(v.out), p + " " + kVersion) << p;
  }

  // The recording is copied into the temporary folder because the transcriber also writes files
  // next to its input, and those files are checked below.
  fs::copy_file(test::shared_dir() / "media" / "jfk.wav", dir / "jfk.wav");
  const ProcessResult t = run({"env", home, "/usr/bin/vantrel-transcribe", (dir / "jfk.wav").string(), "--model",
                               test::golden_model_dir().string(), "--precision", "float32", "--language", "en",
                               "--temperature", "0", "--word-timestamps", "--output-json",
                               (dir / "result.json").string()});
  ASSERT_EQ(t.exit_code, 0) << describe(t);
  const auto result = read_json_file(dir / "result.json");
  ASSERT_TRUE(result);
  test::expect_same_result(*result, test::read_golden_json("transcribe_jfk.json")["result"], "installed");
  for (const char* written : {"jfk.wav.transcription.json", "jfk.wav.srt", "jfk.wav.txt"})
    EXPECT_TRUE(fs::is_regular_file(dir / written)) << written;

  const ProcessResult removed = run({"dpkg", "--purge", "vantrel"});
  EXPECT_EQ(removed.exit_code, 0) << describe(removed);
  EXPECT_FALSE(installed("vantrel"));
  // Only listed paths containing vantrel are checked. After this explicit purge, the Purge guard
  // finds nothing installed and does nothing.
  for (const auto& p : paths) {
    // Shared folders such as /usr/bin stay; everything of ours goes.
    if (p.find("vantrel") == std::string::npos) continue;
    EXPECT_FALSE(fs::exists(p)) << p << " is left after removal";
  }
}

}  // namespace
}  // namespace vantrel
