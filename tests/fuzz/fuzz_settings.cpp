// libFuzzer target for the settings files: the input is read as the
// application's "config.json" and as a project's "project.json", then a
// setting is written into each and read back.
#include <cstdint>
#include <string>

#include "core/vantrel.h"
#include "fuzz_support.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  fuzz::clear_scratch();
  AppPaths paths;
  paths.user_home = fuzz::scratch_dir();
  paths.app_dir = fuzz::scratch_dir();
  paths.initial_target_dir = fuzz::scratch_dir();
  paths.user_data_dir = fuzz::scratch_dir() / "Vantrel";
  Vantrel app({.paths = paths});
  // A damaged configuration ends the program; here it only returns.
  app.set_fatal_handler([] {});
  fuzz::write_input("Vantrel/config.json", text);
  auto project_file = app.project_settings_path(std::string("Fuzz"));
  fuzz::check(project_file.has_value(), "a project has a settings path");
  fuzz::write_input(std::filesystem::relative(*project_file, fuzz::scratch_dir()).string(), text);

  (void)app.get_config();
  (void)app.get_app_setting("last_target_dir", Json("."));
  (void)app.get_app_setting("backup_transcription_saves_every_n_hours", Json(2));
  (void)app.get_project_settings(std::string("Fuzz"));
  (void)app.get_project_setting("Fuzz", "timelines");
  (void)app.get_timeline_setting("Fuzz", "Timeline 1", "transcription_files");

  if (app.save_config(std::string("fuzz_key"), Json(1))) {
    auto value = app.get_app_setting("fuzz_key");
    fuzz::check(value && *value == Json(1), "a saved setting reads back");
  }
  if (app.save_project_setting("Fuzz", std::string("fuzz_key"), Json("v"))) {
    auto value = app.get_project_setting("Fuzz", "fuzz_key");
    fuzz::check(value && *value == Json("v"), "a saved project setting reads back");
  }
  return 0;
}
