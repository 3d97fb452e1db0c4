// Where the program finds its read-only data: installed or in a build tree.
#include <gtest/gtest.h>

#include "core/app_paths.h"
#include "test_support.h"

namespace fs = std::filesystem;
using vantrel::compute_app_paths;
using vantrel::test::TempDir;

TEST(AppPaths, DataFolderOnlyBesideAnInstalledBinFolder) {
  TempDir root;
  struct Case {
    const char* made;     // folder created under root, if any
    const char* program;  // the running program's folder, under root
    const char* data;     // expected data folder under root, empty for none
  };
  const std::vector<Case> cases = {
      {"usr/share/vantrel", "usr/bin", "usr/share/vantrel"},
      // A package for another program, or none at all.
      {"opt/share/other", "opt/bin", ""},
      {"", "plain/bin", ""},
      // A build tree keeps using the checkout's resources.
      {"build/share/vantrel", "build/src", ""},
  };
  for (const auto& c : cases) {
    if (*c.made) fs::create_directories(root / c.made);
    fs::create_directories(root / c.program);
    const auto paths = compute_app_paths(root / c.program, root / "home");
    EXPECT_EQ(paths.data_dir, *c.data ? root / c.data : fs::path()) << c.program;
    EXPECT_EQ(paths.user_data_dir, root / "home" / "Vantrel") << c.program;
  }
  // A file where the folder belongs is no data folder.
  fs::create_directories(root / "file/bin");
  fs::create_directories(root / "file/share");
  vantrel::test::write_file(root / "file/share/vantrel", "");
  EXPECT_EQ(compute_app_paths(root / "file/bin", root / "home").data_dir, fs::path());
}
