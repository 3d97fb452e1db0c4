/*
 * Checks that a ProcessingQueue restarted on the same queue file resumes work after its process is
 * killed mid-task. A forked child queues two items: the first task stores progress and a
 * "transcribing" status, then blocks forever, while the second waits behind it. The parent polls
 * the JSON file until that state is stored, then kills the child with SIGKILL. A fresh queue then
 * resumes from the file and must run both items from the start, in order. Each item must show the
 * statuses queued, processing and done.
 */
#include "core/toolkit_ops/processing_queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "core/json_file.h"
#include "queue_harness.h"

using vantrel::Json;
using vantrel::ProcessingQueue;
using vantrel::QueueTask;
using vantrel::test::TempDir;
using vantrel::test::wait_until;
using vantrel::test::work_item;

namespace {

// Only the task name "transcribe" resolves, to one whisper_transcribe step; zero pauses keep the
// test fast.
ProcessingQueue::Options options_for(const std::filesystem::path& file, std::function<Json(const Json&)> task) {
  ProcessingQueue::Options o;
  o.queue_file_path = file;
  o.find_task = [task](const std::string& name) -> std::optional<std::vector<QueueTask>> {
    if (name != "transcribe") return std::nullopt;
    return std::vector<QueueTask>{QueueTask{"whisper_transcribe", task}};
  };
  o.add_pause = std::chrono::milliseconds(0);
  o.task_end_pause = std::chrono::milliseconds(0);
  return o;
}

// The child: one item running (stored as "transcribing" with progress), one
// waiting behind it on the same device; then it waits to be killed.
[[noreturn]] void run_child(const std::filesystem::path& file) {
  // Set after construction; the task captures the pointer by reference and only runs after items
  // are added.
  ProcessingQueue* queue = nullptr;
  ProcessingQueue q(options_for(file, [&queue](const Json& a) -> Json {
    std::string id = a["queue_id"].get<std::string>();
    queue->update_queue_item(id, {{"progress", 40}}, false);
    queue->update_status(id, "transcribing");
    // Blocks so the item stays running until the parent kills the process.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }));
  queue = &q;
  Json running = work_item("running", "cpu", "transcribe");
  running["queue_id"] = "running-1.0";
  Json waiting = work_item("waiting", "cpu", "transcribe");
  waiting["queue_id"] = "waiting-2.0";
  // Exits with code 3 if either add fails. _exit skips atexit handlers and static destructors
  // inherited from the test process.
  if (!q.add_to_queue(running) || !q.add_to_queue(waiting)) _exit(3);
  // Sleeps until a signal arrives; the parent's SIGKILL ends it.
  for (;;) ::pause();
}

}  // namespace

TEST(QueueCrash, KilledWhileRunningResumesTheItemFromTheStart) {
  TempDir dir;
  auto file = dir / "queue.json";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // run_child never returns, so only the parent continues past here.
  if (child == 0) run_child(file);

  auto running_was_stored = [&] {
    auto stored = vantrel::read_json_file(file);
    // The file must hold exactly the two items.
    if (!stored || !stored->is_array() || stored->size() != 2) return false;
    const Json& first = (*stored)[0];
    return first.value("status", "") == "transcribing" && first.value("progress", 0) == 40 &&
           (*stored)[1].value("status", "") == "queued";
  };
  // Waits up to 20 s for the child's running state to reach disk.
  bool stored = wait_until(running_was_stored, std::chrono::seconds(20));
  ::kill(child, SIGKILL);
  int wait_status = 0;
  ::waitpid(child, &wait_status, 0);
  ASSERT_TRUE(stored) << vantrel::test::read_file(file);
  // Confirms the child died by a signal rather than exiting, for example with code 3.
  ASSERT_TRUE(WIFSIGNALED(wait_status));

  // The next start.
  std::mutex mutex;
  std::vector<Json> runs;
  std::map<std::string, std::vector<std::string>> seen_statuses;
  ProcessingQueue* queue = nullptr;
  auto options = options_for(file, [&](const Json& a) -> Json {
    {
      std::lock_guard lock(mutex);
      runs.push_back(a);
    }
    // Each resumed task marks its own item done.
    queue->update_status(a["queue_id"].get<std::string>(), "done");
    return Json();
  });
  // Records each distinct status per item, skipping repeats, since notify may run many times for
  // the same state.
  options.notify = [&](const std::string&) {
    for (const std::string id : {"running-1.0", "waiting-2.0"}) {
      auto status = queue->get_status(id);
      std::lock_guard lock(mutex);
      auto& list = seen_statuses[id];
      if (status && (list.empty() || list.back() != *status)) list.push_back(*status);
    }
  };
  ProcessingQueue q(options);
  queue = &q;
  EXPECT_TRUE(q.resume_queue_from_file());
  ASSERT_TRUE(wait_until([&] { return q.get_status("waiting-2.0") == std::optional<std::string>("done"); }));
  ASSERT_TRUE(wait_until([&] { return q.running_items().empty(); }));

  std::lock_guard lock(mutex);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["queue_id"], "running-1.0");
  // The stored progress of 40 is not passed back to the rerun task.
  EXPECT_FALSE(runs[0].contains("progress"));
  EXPECT_EQ(runs[1]["queue_id"], "waiting-2.0");
  // "transcribing" does not appear: the interrupted item restarts as queued.
  const std::vector<std::string> expected = {"queued", "processing", "done"};
  EXPECT_EQ(seen_statuses["running-1.0"], expected);
  EXPECT_EQ(seen_statuses["waiting-2.0"], expected);
  Json after = *vantrel::read_json_file(file);
  EXPECT_EQ(after[0]["status"], "done");
  EXPECT_EQ(after[1]["status"], "done");
}
