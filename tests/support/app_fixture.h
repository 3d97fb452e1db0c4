#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/toolkit_ops/toolkit_ops.h"
#include "core/vantrel.h"
#include "test_support.h"

namespace vantrel::test {

// A settings object in a temporary home.
struct AppFixture {
  TempDir home;
  std::unique_ptr<Vantrel> app;
  AppFixture() {
    Vantrel::Options o;
    o.paths = compute_app_paths(home.path() / "program", home.path());
    std::filesystem::create_directories(o.paths.user_data_dir);
    app = std::make_unique<Vantrel>(o);
  }
};

// Hub options for tests: no Resolve, no pauses, the given task operations.
inline ToolkitOps::Options quick_hub_options(std::function<void(ToolkitOps&)> register_tasks) {
  ToolkitOps::Options o;
  o.noresolve = true;
  o.ingest_pause = o.queue_add_pause = o.queue_task_end_pause = std::chrono::milliseconds(0);
  o.register_queue_tasks = std::move(register_tasks);
  return o;
}

}  // namespace vantrel::test
