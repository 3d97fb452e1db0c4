/*
 * Unit tests for ProcessingQueue, run through QueueHarness. They cover id text, adding and
 * refusing items, one-item-per-device scheduling, failures, dependencies, canceling, status rules,
 * filters, resuming from the stored file, the file format and the reasons recorded on failed
 * items. Tasks are registered on the harness by name before make() builds the queue, and they call
 * back into it through h.q() to set statuses. Workers run on their own threads, so tests poll with
 * wait_status or wait_until. Gates hold a task at a known point until the test releases it, which
 * lets a test observe intermediate states.
 */
#include "core/toolkit_ops/processing_queue.h"

#include <gtest/gtest.h>

#include <charconv>
#include <random>

#include "core/logger.h"
#include "queue_harness.h"

using vantrel::Json;
using vantrel::ProcessingQueue;
using vantrel::QueueTask;
using vantrel::test::Gates;
using vantrel::test::QueueHarness;
using vantrel::test::read_file;
using vantrel::test::wait_until;
using vantrel::test::work_item;
using vantrel::test::write_file;

namespace {

// "work": marks the item done; "fail": marks it failed; "raise": throws.
void add_simple_tasks(QueueHarness& h) {
  // The tasks reach the queue through h.q(), because the queue does not exist yet when they are
  // registered.
  h.add_task("work", [&h](const Json& a) {
    h.q().update_status(a["queue_id"].get<std::string>(), "done");
    return Json();
  });
  h.add_task("fail", [&h](const Json& a) {
    h.q().update_status(a["queue_id"].get<std::string>(), "failed");
    return Json();
  });
  // The exception text "broken task" is later expected as the item's "error".
  h.add_task("raise", [](const Json&) -> Json { throw std::runtime_error("broken task"); });
}

// "block": stays processing until released, returning at its cancel checkpoints.
void add_blocking_task(QueueHarness& h, Gates& gates) {
  h.add_task("block", [&h, &gates](const Json& a) {
    std::string id = a["queue_id"].get<std::string>();
    // Tests wait for "transcribing" to know that the item is holding its device.
    h.q().update_status(id, "transcribing");
    // Passes cancel_if_canceled to the gate as its checkpoint. A false result ends the task
    // without setting "done", which leaves the final status to the cancel path.
    if (!gates.wait(id, [&] { return h.q().cancel_if_canceled(id); })) return Json();
    h.q().update_status(id, "done");
    return Json();
  });
}

double parse_double(const std::string& text) {
  double value = 0;
  // If from_chars fails it leaves value untouched, so text that does not parse reads as 0.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

// Whole seconds keep a trailing ".0", and 0.1 + 0.2 needs all 17 significant digits to read back
// as the same double.
TEST(QueueId, TimeTextIsTheShortestDecimalThatReadsBack) {
  const std::vector<std::pair<double, std::string>> rows = {
      {1700000000.0, "1700000000.0"},
      {1700000000.5, "1700000000.5"},
      {1712345678.123456, "1712345678.123456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0.0"},
  };
  for (const auto& [seconds, text] : rows) EXPECT_EQ(vantrel::queue_id_time_text(seconds), text) << text;

  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> now(1.6e9, 1.9e9);
  // Tests 2000 random times between 1.6e9 and 1.9e9. Each must read back exactly and must never
  // use exponent form.
  for (int i = 0; i < 2000; ++i) {
    double t = now(rng);
    std::string text = vantrel::queue_id_time_text(t);
    EXPECT_EQ(parse_double(text), t) << text;
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    // One digit fewer no longer reads back.
    std::string shorter = text.substr(0, text.size() - 1);
    // Skipped when the cut leaves a trailing dot. For example, "1700000000.0" becomes
    // "1700000000.", which still reads back as the same value.
    if (shorter.back() != '.') {
      EXPECT_NE(parse_double(shorter), t) << text;
    }
  }
}

TEST(QueueId, ReservedIdsAreUniquePendingRecords) {
  QueueHarness h;
  auto& q = h.make();
  std::string id = q.generate_queue_id("My interview clip");
  // The test expects the name with its spaces removed, followed by a dash, as the prefix of the
  // id.
  ASSERT_EQ(id.rfind("Myinterviewclip-", 0), 0u) << id;
  auto record = q.get_item(id);
  ASSERT_TRUE(record);
  // A reserved id is a bare pending record with an empty name, and reserving it writes the file
  // exactly once.
  EXPECT_EQ(*record, Json({{"queue_id", id}, {"name", ""}, {"status", "pending"}}));
  EXPECT_EQ(h.count("update_queue"), 1u);

  std::string bare = q.generate_queue_id();
  // Without a name, the id is just the time text: no dash, and it parses to a non-zero number.
  EXPECT_EQ(bare.find('-'), std::string::npos) << bare;
  EXPECT_NE(parse_double(bare), 0.0);

  std::set<std::string> ids;
  // Two hundred reservations with the same name in quick succession must still all be distinct.
  for (int i = 0; i < 200; ++i) ids.insert(q.generate_queue_id("same"));
  EXPECT_EQ(ids.size(), 200u);
}

TEST(QueueAdd, RefusedItemsNeverWait) {
  QueueHarness h;
  add_simple_tasks(h);
  auto& q = h.make();
  // Returns a copy of the item with one key removed, leaving base unchanged for the other rows.
  auto without = [](Json item, const char* key) {
    item.erase(key);
    return item;
  };
  Json base = work_item("clip", "cpu");
  Json unknown_task = base;
  unknown_task["tasks"] = Json::array({"no_such_task"});
  Json empty_source = base;
  empty_source["source_file_path"] = "";
  const std::vector<std::pair<std::string, Json>> rows = {
      {"no tasks", without(base, "tasks")},
      {"unknown task", unknown_task},
      {"no source or data", without(base, "source_file_path")},
      {"empty source", empty_source},
      {"no device", without(base, "device")},
      {"not a map", Json::array({1, 2})},
  };
  // Each bad item carries a freshly reserved id. A refusal must leave that record pending rather
  // than queued.
  for (const auto& [label, item] : rows) {
    std::string reserved = q.generate_queue_id("clip");
    Json with_id = item;
    // The array row cannot carry an id; only the refusal itself is checked for it.
    if (with_id.is_object()) with_id["queue_id"] = reserved;
    EXPECT_FALSE(q.add_to_queue(with_id)) << label;
    EXPECT_EQ(h.status(reserved), "pending") << label;
  }
  EXPECT_TRUE(q.waiting_ids().empty());
}

TEST(QueueAdd, CompletesReservedRecordAndWritesTheFile) {
  QueueHarness h;
  h.add_task("work", [](const Json&) { return Json(); });
  auto& q = h.make();
  // A non-ASCII name checks both the id and the escaping in the file.
  std::string reserved = q.generate_queue_id("Müller Tape");
  Json item = work_item("Müller Tape", "cuda");
  item["queue_id"] = reserved;
  item["task_data"] = true;
  item["required_device_type"] = "cuda";
  item["model_name"] = "medium";
  // With false the item is stored and waits without being started. Later tests start such items
  // with an explicit ping_queue.
  ASSERT_EQ(q.add_to_queue(item, false), reserved);

  auto all = q.get_all_queue_items();
  ASSERT_EQ(all.size(), 1u);
  Json record = all[reserved];
  EXPECT_EQ(record["status"], "queued");
  EXPECT_EQ(record["name"], "Müller Tape");
  EXPECT_EQ(record["model_name"], "medium");
  EXPECT_EQ(record["required_device_type"], "cuda");
  EXPECT_TRUE(record.contains("last_update"));
  // The test expects the task named "work" to appear as "work_operation" in the item's task queue.
  EXPECT_EQ(q.get_task_queue(reserved), std::vector<std::string>{"work_operation"});
  EXPECT_EQ(q.waiting_ids(), std::vector<std::string>{reserved});
  // Adding the same id again does not make it wait twice.
  ASSERT_TRUE(q.add_to_queue(item, false));
  EXPECT_EQ(q.waiting_ids().size(), 1u);

  std::string text = read_file(h.file_path());
  EXPECT_EQ(text, vantrel::dump_json(h.file(), 4));
  EXPECT_NE(text.find("\n    {\n        \"queue_id\""), std::string::npos) << text;
  EXPECT_NE(text.find("M\\u00fcller Tape"), std::string::npos);
  EXPECT_EQ(text.find("task_queue"), std::string::npos);
  for (unsigned char c : text) ASSERT_LT(c, 0x80);
  EXPECT_EQ(h.file()[0]["queue_id"], reserved);
}

TEST(QueueRun, TasksGetNamedFieldsAndPassMapResultsOn) {
  std::vector<Json> seen;
  std::mutex seen_mutex;
  QueueHarness h;
  // One named task made of two steps. The first step's map result is passed to the second step,
  // except for keys the item already has; the second step's non-map result is ignored.
  h.tasks["two_step"] = {
      QueueTask{"first", [&](const Json& a) {
                  std::lock_guard lock(seen_mutex);
                  seen.push_back(a);
                  return Json({{"transcription_file_path", "/out/a.transcription.json"}, {"model_name", "tiny"}});
                }},
      QueueTask{"second", [&](const Json& a) {
                  {
                    std::lock_guard lock(seen_mutex);
                    seen.push_back(a);
                  }
                  h.q().update_status(a["queue_id"].get<std::string>(), "done");
                  return Json("ignored");
                }},
  };
  auto& q = h.make();
  Json item = work_item("clip", "cpu", "two_step");
  item["model_name"] = "medium";
  auto id = q.add_to_queue(item);
  ASSERT_TRUE(id);
  ASSERT_TRUE(h.wait_status(*id, "done"));
  ASSERT_TRUE(wait_until([&] { return q.running_items().empty(); }));

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["queue_id"], *id);
  EXPECT_EQ(seen[0]["source_file_path"], "/media/clip.wav");
  // Each task sees its item with status "processing" when it starts.
  EXPECT_EQ(seen[0]["status"], "processing");
  EXPECT_FALSE(seen[0].contains("transcription_file_path"));
  EXPECT_EQ(seen[1]["transcription_file_path"], "/out/a.transcription.json");
  EXPECT_EQ(seen[1]["model_name"], "medium");  // the item already had it
  EXPECT_EQ(q.get_last_task(*id), "second");
  // One done announcement per step, both the general one and the id-specific one, so two steps
  // give a count of 2 each.
  EXPECT_EQ(h.count("transcription_queue_item_done"), 2u);
  EXPECT_EQ(h.count(*id + "_queue_item_done"), 2u);
  // The test waits for at least two file writes before reading the file.
  EXPECT_TRUE(wait_until([&] { return h.count("update_queue") >= 2; }));
  EXPECT_EQ(h.file()[0]["status"], "done");
}

TEST(QueueRun, DeviceBusyRules) {
  Gates gates;
  QueueHarness h;
  add_blocking_task(h, gates);
  auto& q = h.make();

  auto cpu1 = q.add_to_queue(work_item("cpu1", "cpu", "block"));
  ASSERT_TRUE(h.wait_status(*cpu1, "transcribing"));
  EXPECT_FALSE(q.is_device_available("cpu"));
  EXPECT_TRUE(q.is_device_available("cuda"));

  // The first waiting item is on a free device: it starts at once.
  auto cuda1 = q.add_to_queue(work_item("cuda1", "cuda", "block"));
  ASSERT_TRUE(h.wait_status(*cuda1, "transcribing"));
  // running_items maps each busy device to the id of the item running on it.
  EXPECT_EQ(q.running_items(), (std::map<std::string, std::string>{{"cpu", *cpu1}, {"cuda", *cuda1}}));
  gates.release(*cuda1);
  ASSERT_TRUE(h.wait_status(*cuda1, "done"));
  ASSERT_TRUE(wait_until([&] { return q.is_device_available("cuda"); }));

  // The first waiting item is on the busy device: nothing starts, not even
  // the later item whose device is free.
  auto cpu2 = q.add_to_queue(work_item("cpu2", "cpu", "block"));
  auto cuda2 = q.add_to_queue(work_item("cuda2", "cuda", "block"));
  // Only the head of the waiting list is tried. cpu2 is first and its device is busy, so the ping
  // starts nothing and returns false.
  EXPECT_FALSE(q.ping_queue());
  EXPECT_EQ(h.status(*cuda2), "queued");
  EXPECT_FALSE(q.is_item_in_thread(*cuda2));
  EXPECT_EQ(q.waiting_ids(), (std::vector<std::string>{*cpu2, *cuda2}));

  // The end of the CPU worker starts the next CPU item; the CUDA item waits
  // for the next ping, which comes when that item's worker ends.
  gates.release(*cpu1);
  ASSERT_TRUE(h.wait_status(*cpu2, "transcribing"));
  gates.release_all();
  ASSERT_TRUE(h.wait_status(*cuda2, "done"));
  ASSERT_TRUE(h.wait_status(*cpu2, "done"));
}

TEST(QueueRun, FailuresEndTheItemAndFreeTheDevice) {
  Gates gates;
  QueueHarness h;
  add_simple_tasks(h);
  add_blocking_task(h, gates);
  auto& q = h.make();
  // hold keeps the CPU busy, so the next three items line up behind it and then run in the order
  // they were added.
  auto hold = q.add_to_queue(work_item("hold", "cpu", "block"));
  ASSERT_TRUE(h.wait_status(*hold, "transcribing"));

  Json raising = work_item("raising", "cpu", "raise");
  raising["on_stop_action_name"] = "stopped_raising";
  auto raised = q.add_to_queue(raising);
  // A task that marks its item failed without raising still releases
  // whoever waits for the item's stop action.
  Json failing_item = work_item("failing", "cpu", "fail");
  failing_item["on_stop_action_name"] = "stopped_failing";
  auto failing = q.add_to_queue(failing_item);
  auto after = q.add_to_queue(work_item("after", "cpu", "work"));
  gates.release(*hold);
  ASSERT_TRUE(h.wait_status(*after, "done"));
  // A thrown exception also leaves the item failed, and each stop action is announced exactly
  // once.
  EXPECT_EQ(h.status(*raised), "failed");
  EXPECT_EQ(h.status(*failing), "failed");
  EXPECT_EQ(h.count("stopped_raising"), 1u);
  EXPECT_EQ(h.count("stopped_failing"), 1u);
  // A raising task has not returned: no "done" announcement for it.
  EXPECT_EQ(h.count(*raised + "_queue_item_done"), 0u);
  EXPECT_EQ(h.count(*failing + "_queue_item_done"), 1u);
}

TEST(QueueDependencies, DependentReceivesTheResultOfItsDoneDependency) {
  std::vector<Json> detection_args;
  QueueHarness h;
  h.add_task("transcribe", [&h](const Json& a) {
    std::string id = a["queue_id"].get<std::string>();
    // Stores the output path on the item's own record; the dependent later receives it among its
    // task arguments.
    h.q().update_queue_item(id, {{"transcription_file_path", "/out/clip.transcription.json"}});
    h.q().update_status(id, "done");
    return Json();
  });
  h.add_task("speaker_detection", [&](const Json& a) {
    detection_args.push_back(a);
    h.q().update_status(a["queue_id"].get<std::string>(), "done");
    return Json();
  });
  auto& q = h.make();
  // Both items are added without being started, then linked afterwards. Linking fails when the
  // dependent id is unknown.
  auto main_id = q.add_to_queue(work_item("Transcription of clip", "cpu", "transcribe"), false);
  Json detection = work_item("Transcription of clip (Speaker Detection)", "cpu", "speaker_detection");
  auto detection_id = q.add_to_queue(detection, false);
  ASSERT_TRUE(q.add_dependency(*detection_id, *main_id));
  EXPECT_FALSE(q.add_dependency("unknown", *main_id));

  // Not done yet: the dependent cannot take the data.
  EXPECT_FALSE(q.pass_dependency_data(*detection_id, *main_id));
  // An unknown id on either side is also refused.
  EXPECT_FALSE(q.pass_dependency_data(*detection_id, "unknown"));
  EXPECT_FALSE(q.pass_dependency_data("unknown", *main_id));

  // One ping starts the main item; the dependent runs only after the main item is done.
  q.ping_queue();
  ASSERT_TRUE(h.wait_status(*detection_id, "done"));
  ASSERT_EQ(detection_args.size(), 1u);
  const Json& a = detection_args[0];
  EXPECT_EQ(a["transcription_file_path"], "/out/clip.transcription.json");
  EXPECT_EQ(a["queue_id"], *detection_id);
  EXPECT_EQ(a["name"], "Transcription of clip (Speaker Detection)");
  EXPECT_EQ(a["tasks"], Json::array({"speaker_detection"}));
  // The dependent keeps its own id, name, tasks and dependency list, while fields from the
  // dependency's record are added to its arguments.
  EXPECT_EQ(a["status"], "processing");
  EXPECT_EQ(a["dependencies"], Json::array({*main_id}));
}

TEST(QueueDependencies, PassingDataFillsOrOverrides) {
  QueueHarness h;
  h.add_task("work", [](const Json&) { return Json(); });
  auto& q = h.make();
  Json dep = work_item("dep", "cuda");
  dep["language"] = "de";
  dep["transcription_file_path"] = "/dep.json";
  auto dep_id = q.add_to_queue(dep, false);
  Json item = work_item("item", "cpu");
  item["language"] = "en";
  auto item_id = q.add_to_queue(item, false);
  // Set to processing so that passing data is accepted here, whereas the queued dependency in the
  // previous test was refused.
  q.update_status(*dep_id, "processing");

  // With the first flag false, only missing keys are filled in: "language" stays "en" while the
  // transcription path is copied over.
  EXPECT_TRUE(q.pass_dependency_data(*item_id, *dep_id, false, false, false));
  auto record = q.get_item(*item_id);
  EXPECT_EQ((*record)["language"], "en");
  EXPECT_EQ((*record)["transcription_file_path"], "/dep.json");
  // With the first flag true, existing keys are overridden, but the item's own device, status and
  // name stay as they were.
  EXPECT_TRUE(q.pass_dependency_data(*item_id, *dep_id, true, false, false));
  record = q.get_item(*item_id);
  EXPECT_EQ((*record)["language"], "de");
  EXPECT_EQ((*record)["device"], "cpu");
  EXPECT_EQ((*record)["status"], "queued");
  EXPECT_EQ((*record)["name"], "item");
}

TEST(QueueDependencies, FailedOrMissingDependencyFailsTheDependent) {
  QueueHarness h;
  add_simple_tasks(h);
  auto& q = h.make();
  // The dependent has the default task, and its dependency will fail. orphan depends on an id that
  // is not in the queue.
  auto failing = q.add_to_queue(work_item("failing", "cpu", "fail"), false);
  Json dependent = work_item("dependent", "cpu");
  dependent["on_stop_action_name"] = "dependent_stopped";
  auto dependent_id = q.add_to_queue(dependent, false);
  q.add_dependency(*dependent_id, *failing);
  Json orphan = work_item("orphan", "cuda");
  orphan["dependencies"] = Json::array({"gone-1.0"});
  auto orphan_id = q.add_to_queue(orphan, false);

  q.ping_queue();
  ASSERT_TRUE(h.wait_status(*failing, "failed"));
  ASSERT_TRUE(h.wait_status(*dependent_id, "failed"));
  // The orphan fails without ever running its task.
  EXPECT_EQ(h.status(*orphan_id), "failed");
  ASSERT_TRUE(wait_until([&] { return q.waiting_ids().empty(); }));
  // Announcements follow the status change, outside the queue's lock.
  EXPECT_TRUE(wait_until([&] { return h.count("dependent_stopped") == 1; }));
  // The dependent never ran, so it gets its stop action but no done announcement.
  EXPECT_EQ(h.count(*dependent_id + "_queue_item_done"), 0u);
}

TEST(QueueCancel, WaitingRunningAndDoneItems) {
  Gates gates;
  QueueHarness h;
  add_simple_tasks(h);
  add_blocking_task(h, gates);
  auto& q = h.make();

  Json running_item = work_item("running", "cpu", "block");
  running_item["on_stop_action_name"] = "running_stopped";
  // The blocking item holds the CPU, so the next CPU item stays waiting and can be canceled before
  // it ever starts.
  auto running = q.add_to_queue(running_item);
  ASSERT_TRUE(h.wait_status(*running, "transcribing"));
  Json waiting_item = work_item("waiting", "cpu");
  waiting_item["on_stop_action_name"] = "waiting_stopped";
  auto waiting = q.add_to_queue(waiting_item);

  // Waiting: canceled at once, announced, skipped by the next ping.
  EXPECT_TRUE(q.set_to_canceled(*waiting));
  EXPECT_EQ(h.status(*waiting), "canceled");
  EXPECT_EQ(h.count("waiting_stopped"), 1u);
  // The waiting item is second in the file, and canceling it writes the file at once.
  EXPECT_EQ(h.file()[1]["status"], "canceled");

  // Running: canceling until the task reaches its checkpoint.
  q.update_queue_item(*running, {{"progress", 30}}, false);
  EXPECT_TRUE(q.set_to_canceled(*running));
  auto record = q.get_item(*running);
  // The status is either "canceling" or already "canceled", depending on whether the task has
  // reached its checkpoint yet.
  EXPECT_TRUE((*record)["status"] == "canceling" || (*record)["status"] == "canceled");
  EXPECT_FALSE(record->contains("progress"));
  ASSERT_TRUE(h.wait_status(*running, "canceled"));
  EXPECT_TRUE(wait_until([&] { return h.count("running_stopped") == 1; }));
  ASSERT_TRUE(wait_until([&] { return q.running_items().empty(); }));
  ASSERT_TRUE(wait_until([&] { return q.waiting_ids().empty(); }));
  // Nothing is left to start, so the ping returns false.
  EXPECT_FALSE(q.ping_queue());

  // Done: nothing changes.
  auto finished = q.add_to_queue(work_item("finished", "cpu"));
  ASSERT_TRUE(h.wait_status(*finished, "done"));
  // A final item refuses all three cancel calls, just as unknown or empty ids do.
  EXPECT_FALSE(q.set_to_canceled(*finished));
  EXPECT_FALSE(q.cancel_item(*finished));
  EXPECT_FALSE(q.cancel_if_canceled(*finished));
  EXPECT_EQ(h.status(*finished), "done");

  EXPECT_FALSE(q.set_to_canceled("unknown"));
  EXPECT_FALSE(q.cancel_item("unknown"));
  EXPECT_FALSE(q.cancel_item(""));
  EXPECT_FALSE(q.cancel_if_canceled(""));
}

TEST(QueueCancel, TaskWithoutCheckpointStillEndsCanceled) {
  Gates gates;
  QueueHarness h;
  // This task has no checkpoint, so the item stays "canceling" until the task returns on its own;
  // only then does it become "canceled".
  h.add_task("busy", [&](const Json& a) {
    std::string id = a["queue_id"].get<std::string>();
    h.q().update_status(id, "indexing");
    gates.wait(id);
    return Json();
  });
  auto& q = h.make();
  auto id = q.add_to_queue(work_item("busy", "cpu", "busy"));
  ASSERT_TRUE(h.wait_status(*id, "indexing"));
  q.set_to_canceled(*id);
  EXPECT_EQ(h.status(*id), "canceling");
  gates.release(*id);
  ASSERT_TRUE(h.wait_status(*id, "canceled"));
}

TEST(QueueCancel, ItemCanceledBeforeItsWorkerStartsNeverRuns) {
  std::atomic<int> runs{0};
  QueueHarness h;
  h.add_task("count", [&](const Json&) {
    ++runs;
    return Json();
  });
  auto& q = h.make();
  // Canceled before any ping, so the worker never starts and the ping finds nothing to run.
  auto id = q.add_to_queue(work_item("x", "cpu", "count"), false);
  q.set_to_canceled(*id);
  EXPECT_FALSE(q.ping_queue());
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(h.status(*id), "canceled");
}

TEST(QueueStatus, ProgressAndOutputAreNotWritten) {
  QueueHarness h;
  h.add_task("work", [](const Json&) { return Json(); });
  auto& q = h.make();
  auto id = q.add_to_queue(work_item("clip", "cpu"), false);

  EXPECT_FALSE(q.get_progress("unknown"));
  // Missing or empty progress reads back as the string "0".
  EXPECT_EQ(q.get_progress(*id), Json("0"));
  q.update_queue_item(*id, {{"progress", ""}}, false);
  EXPECT_EQ(q.get_progress(*id), Json("0"));

  // Progress and output changes made this way leave the file text exactly as it was.
  std::string before = read_file(h.file_path());
  q.update_queue_item(*id, {{"progress", 42}}, false);
  EXPECT_TRUE(q.update_output(*id, "first line"));
  EXPECT_TRUE(q.update_output(*id, "second line"));
  EXPECT_EQ(read_file(h.file_path()), before);
  EXPECT_EQ(q.get_progress(*id), Json(42));
  EXPECT_EQ((*q.get_item(*id))["output"], Json::array({"first line", "second line"}));
  // With false, the output list is replaced instead of appended to.
  EXPECT_TRUE(q.update_output(*id, "only", false));
  EXPECT_EQ((*q.get_item(*id))["output"], Json::array({"only"}));
  EXPECT_FALSE(q.update_output("unknown", "x"));

  // A stored change writes the file, without the running output.
  EXPECT_TRUE(q.update_status(*id, "transcribing"));
  Json stored = h.file()[0];
  EXPECT_EQ(stored["progress"], 42);
  EXPECT_FALSE(stored.contains("output"));

  EXPECT_FALSE(q.update_status("unknown", "done"));
  EXPECT_FALSE(q.update_status("", "done"));
  EXPECT_FALSE(q.update_queue_item("unknown", {{"a", 1}}));
}

TEST(QueueStatus, StatusChangesAndFinalStatuses) {
  QueueHarness h;
  h.add_task("work", [](const Json&) { return Json(); });
  auto& q = h.make();
  // Progress is cleared by "canceling" and by every final status, but kept by "transcribing". Each
  // status is written, and the newest item is last in the file.
  const std::vector<std::pair<std::string, bool>> clears = {
      {"canceling", true}, {"canceled", true}, {"done", true}, {"failed", true}, {"transcribing", false}};
  for (const auto& [status, cleared] : clears) {
    auto id = q.add_to_queue(work_item("clip", "cpu"), false);
    q.update_queue_item(*id, {{"progress", 10}}, false);
    ASSERT_TRUE(q.update_status(*id, status)) << status;
    EXPECT_EQ(q.get_item(*id)->contains("progress"), !cleared) << status;
    EXPECT_EQ(h.file().back()["status"], status);
  }
  // Nothing leaves a final status.
  for (const std::string final_status : {"done", "failed", "canceled"}) {
    auto id = q.add_to_queue(work_item("clip", "cpu"), false);
    ASSERT_TRUE(q.update_status(*id, final_status));
    for (const std::string next : {"queued", "processing", "failed", "done", "canceling"}) {
      if (next == final_status) continue;
      EXPECT_FALSE(q.update_status(*id, next)) << final_status << " -> " << next;
    }
    EXPECT_EQ(h.status(*id), final_status);
  }
}

TEST(QueueStatus, AllItemsFilters) {
  QueueHarness h;
  h.add_task("work", [](const Json&) { return Json(); });
  auto& q = h.make();
  auto a = q.add_to_queue(work_item("a", "cpu"), false);
  auto b = q.add_to_queue(work_item("b", "cpu"), false);
  auto c = q.add_to_queue(work_item("c", "cpu"), false);
  q.update_status(*b, "done");
  q.update_status(*c, "failed");
  // Removes the status altogether, to show how the filters treat a record that has none.
  q.modify_queue_item(*a, [](Json& r) { r.erase("status"); });

  auto keys = [](const Json& items) {
    std::vector<std::string> out;
    for (auto& [k, v] : items.items()) out.push_back(k);
    return out;
  };
  using V = std::vector<std::string>;
  // The first list keeps only matching statuses, and the second drops matching ones. Item a, which
  // has no status, passes both filters. For example, {failed, done} minus {done} leaves c, plus a.
  EXPECT_EQ(keys(q.get_all_queue_items()), (V{*a, *b, *c}));
  EXPECT_EQ(keys(q.get_all_queue_items(V{"done"})), (V{*a, *b}));
  EXPECT_EQ(keys(q.get_all_queue_items(std::nullopt, V{"done", "failed"})), (V{*a}));
  EXPECT_EQ(keys(q.get_all_queue_items(V{"failed", "done"}, V{"done"})), (V{*a, *c}));
}

TEST(QueueResume, StoredRecordsComeBackAsSpecified) {
  struct Row {
    std::string label;
    Json record;
    bool keep_history;
    std::string expected;  // status after the resume, or "<none>"
  };
  // Every record uses the "hold" task and carries progress 40, so the test can check that resume
  // drops progress.
  auto record = [](const std::string& id, const Json& status) {
    Json r = work_item(id, "cpu", "hold");
    r["queue_id"] = id;
    if (!status.is_null()) r["status"] = status;
    r["progress"] = 40;
    return r;
  };
  Json pending = {{"queue_id", "reserved-1.0"}, {"name", ""}, {"status", "pending"}};
  Json unknown_task = record("u-1.0", "processing");
  unknown_task["tasks"] = Json::array({"gone"});
  const std::vector<Row> rows = {
      {"running item", record("run-1.0", "transcribing"), false, "queued"},
      {"running item, kept", record("run-1.0", "transcribing"), true, "queued"},
      {"waiting user", record("w-1.0", "waiting user"), false, "queued"},
      {"canceling, forgotten", record("c-1.0", "canceling"), false, "<none>"},
      {"canceling, kept", record("c-1.0", "canceling"), true, "canceled"},
      {"done, forgotten", record("d-1.0", "done"), false, "<none>"},
      {"done, kept", record("d-1.0", "done"), true, "done"},
      {"failed, kept", record("f-1.0", "failed"), true, "failed"},
      {"reserved id", pending, true, "<none>"},
      {"no status", record("n-1.0", nullptr), false, "queued"},
      {"unknown task, kept", unknown_task, true, "failed"},
      // Not dropped: an unfinished item leaves the file only once it is final.
      {"unknown task, forgotten", unknown_task, false, "failed"},
  };
  for (const auto& row : rows) {
    Gates gates;
    std::atomic<int> runs{0};
    QueueHarness h;
    h.add_task("hold", [&](const Json& a) {
      std::string id = a["queue_id"].get<std::string>();
      if (a.contains("progress")) ADD_FAILURE() << "progress came back";
      ++runs;
      gates.wait(id);
      h.q().update_status(id, "done");
      return Json();
    });
    // keep_history is the inverse of queue_ignore_finished.
    h.settings["queue_ignore_finished"] = !row.keep_history;
    // The first item holds the device, so the resumed one stays visible while it waits.
    Json blocker = record("blocker-1.0", "queued");
    // The blocker comes first, so it runs first and holds the CPU; the resumed record stays
    // visible in its resumed state meanwhile.
    write_file(h.file_path(), vantrel::dump_json(Json::array({blocker, row.record}), 4));
    auto& q = h.make();
    EXPECT_TRUE(q.resume_queue_from_file()) << row.label;
    // One run means only the blocker has started so far.
    ASSERT_TRUE(wait_until([&] { return runs == 1; })) << row.label;

    std::string id = row.record["queue_id"];
    EXPECT_EQ(h.status(id), row.expected) << row.label;
    if (auto item = q.get_item(id)) {
      EXPECT_FALSE(item->contains("progress")) << row.label;
    }
    EXPECT_EQ(q.waiting_ids(), row.expected == "queued" ? std::vector<std::string>{id} : std::vector<std::string>{})
        << row.label;
    Json stored = h.file();
    // The file holds the blocker plus the row's record, unless the resume dropped that record.
    EXPECT_EQ(stored.size(), row.expected == "<none>" ? 1u : 2u) << row.label;

    gates.release_all();
    if (row.expected == "queued") {
      EXPECT_TRUE(h.wait_status(id, "done")) << row.label;
    }
    ASSERT_TRUE(wait_until([&] { return q.running_items().empty(); })) << row.label;
    // A resumed queued item runs after the blocker, which makes two runs in total; any other row
    // makes one.
    EXPECT_EQ(runs, row.expected == "queued" ? 2 : 1) << row.label;
  }
}

TEST(QueueResume, OnlyRecordsWithAStoredStatusCount) {
  QueueHarness h;
  add_simple_tasks(h);
  Json no_status = work_item("n", "cpu");
  no_status["queue_id"] = "n-1.0";
  write_file(h.file_path(), vantrel::dump_json(Json::array({no_status}), 4));
  auto& q = h.make();
  // The record without a status still runs, but resume reports false, because no record had a
  // stored status.
  EXPECT_FALSE(q.resume_queue_from_file());
  EXPECT_TRUE(h.wait_status("n-1.0", "done"));
}

TEST(QueueResume, ResumedItemsRunAgain) {
  QueueHarness h;
  add_simple_tasks(h);
  Json running = work_item("running", "cpu");
  running["queue_id"] = "running-1.0";
  running["status"] = "transcribing";
  // Stored progress is not carried over: the item is queued again and runs its task from the
  // start.
  running["progress"] = 55;
  write_file(h.file_path(), vantrel::dump_json(Json::array({running}), 4));
  auto& q = h.make();
  EXPECT_TRUE(q.resume_queue_from_file());
  ASSERT_TRUE(h.wait_status("running-1.0", "done"));
}

TEST(QueueResume, DetectionWaitingForADoneTranscription) {
  Json transcription = work_item("Transcription of clip", "cpu");
  transcription["queue_id"] = "t-1.0";
  transcription["status"] = "done";
  transcription["transcription_file_path"] = "/out/clip.transcription.json";
  Json detection = work_item("Transcription of clip (Speaker Detection)", "cpu");
  detection["queue_id"] = "s-1.0";
  detection["status"] = "queued";
  detection["dependencies"] = Json::array({"t-1.0"});
  // When finished items are ignored, the done transcription is dropped, so the detection's
  // dependency is missing and it fails. When kept, the detection runs to done.
  const std::vector<std::pair<bool, std::string>> rows = {{false, "failed"}, {true, "done"}};
  for (const auto& [keep, expected] : rows) {
    QueueHarness h;
    add_simple_tasks(h);
    h.settings["queue_ignore_finished"] = !keep;
    write_file(h.file_path(), vantrel::dump_json(Json::array({transcription, detection}), 4));
    auto& q = h.make();
    q.resume_queue_from_file();
    EXPECT_TRUE(h.wait_status("s-1.0", expected)) << keep;
  }
}

TEST(QueueResume, UnreadableOrOddFilesStartEmpty) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"broken", "[{\"queue_id\": "}, {"object", "{\"queue_id\": \"a\"}"}, {"empty list", "[]"}, {"number", "7"}};
  for (const auto& [label, text] : rows) {
    QueueHarness h;
    write_file(h.file_path(), text);
    auto& q = h.make();
    EXPECT_FALSE(q.resume_queue_from_file()) << label;
    EXPECT_TRUE(q.get_all_queue_items().empty()) << label;
  }
  QueueHarness missing;
  EXPECT_FALSE(missing.make().resume_queue_from_file());
  // A missing file also gives false, and loading it yields an empty array.
  EXPECT_EQ(missing.q().load_queue_from_file(), Json::array());
}

TEST(QueueFile, TextIsTheArrayWithFourBlanksAndEscapes) {
  QueueHarness h;
  h.add_task("work", [](const Json&) { return Json(); });
  auto& q = h.make();
  ASSERT_TRUE(q.save_queue_to_file());
  // An empty queue is saved as the literal text "[]".
  EXPECT_EQ(read_file(h.file_path()), "[]");
  Json item = work_item("Ça va", "cpu");
  item["nested"] = {{"list", {1, 2, {{"deep", "ß"}}}}, {"empty", Json::object()}};
  auto a = q.add_to_queue(item, false);
  q.add_to_queue(work_item("b", "cpu"), false);
  // Output is added only to check that it is left out of the saved file.
  q.update_output(*a, "line \u00e9");
  ASSERT_TRUE(q.save_queue_to_file());
  std::string text = read_file(h.file_path());
  Json parsed = Json::parse(text);
  EXPECT_EQ(text, vantrel::dump_json(parsed, 4));
  EXPECT_FALSE(parsed[0].contains("output"));
  EXPECT_EQ(parsed[0]["nested"]["list"][2]["deep"], "ß");
}

TEST(QueueFile, UnwritableFileIsReportedAndTheQueueGoesOn) {
  QueueHarness h;
  h.add_task("work", [](const Json&) { return Json(); });
  // The parent folder does not exist, so saving fails, yet adding still succeeds. Once the folder
  // is created, the same queue saves normally.
  h.path_override = h.dir / "missing" / "queue.json";
  auto& q = h.make();
  auto id = q.add_to_queue(work_item("a", "cpu"), false);
  ASSERT_TRUE(id);
  EXPECT_FALSE(q.save_queue_to_file());
  std::filesystem::create_directories(h.dir / "missing");
  EXPECT_TRUE(q.save_queue_to_file());
  EXPECT_EQ(h.file()[0]["queue_id"], *id);
}

TEST(QueueDependencies, AnItemNeverWaitsForItself) {
  QueueHarness h;
  add_simple_tasks(h);
  auto& q = h.make();
  auto a = q.add_to_queue(work_item("a", "cpu"), false);
  auto b = q.add_to_queue(work_item("b", "cpu"), false);
  auto c = q.add_to_queue(work_item("c", "cpu"), false);
  // A self-dependency is refused, as is the link that would close the cycle a→c→b→a; a's record
  // gains no dependencies.
  EXPECT_FALSE(q.add_dependency(*a, *a));
  ASSERT_TRUE(q.add_dependency(*b, *a));
  ASSERT_TRUE(q.add_dependency(*c, *b));
  EXPECT_FALSE(q.add_dependency(*a, *c)) << "a -> c -> b -> a";
  EXPECT_FALSE(q.get_item(*a)->contains("dependencies"));
}

TEST(QueueResume, StoredCyclesFailInsteadOfWaitingForever) {
  QueueHarness h;
  add_simple_tasks(h);
  Json self = work_item("self", "cpu");
  self["queue_id"] = "self-1.0";
  // self depends on itself and x and y depend on each other, while free has no status and no
  // dependencies.
  self["status"] = "queued";
  self["dependencies"] = Json::array({"self-1.0"});
  Json x = work_item("x", "cpu");
  x["queue_id"] = "x-1.0";
  x["dependencies"] = Json::array({"y-1.0"});
  Json y = work_item("y", "cpu");
  y["queue_id"] = "y-1.0";
  y["dependencies"] = Json::array({"x-1.0"});
  Json free_item = work_item("free", "cpu");
  free_item["queue_id"] = "free-1.0";
  write_file(h.file_path(), vantrel::dump_json(Json::array({self, x, y, free_item}), 4));
  auto& q = h.make();
  q.resume_queue_from_file();
  // Each cycle member fails rather than waiting forever, and the unrelated item still runs to
  // done.
  for (const std::string id : {"self-1.0", "x-1.0", "y-1.0"}) EXPECT_TRUE(h.wait_status(id, "failed")) << id;
  EXPECT_TRUE(h.wait_status("free-1.0", "done"));
}

TEST(QueueResume, ThousandItemsComeBackInOrder) {
  QueueHarness h;
  Gates gates;
  h.add_task("hold", [&](const Json& a) {
    gates.wait(a["queue_id"].get<std::string>());
    return Json();
  });
  Json records = Json::array();
  for (int i = 0; i < 1000; ++i) {
    Json r = work_item("item" + std::to_string(i), "cpu", "hold");
    r["queue_id"] = "item" + std::to_string(i) + "-1.0";
    // The records alternate between transcribing and queued; both are resumed, and the file keeps
    // the original order.
    r["status"] = i % 2 ? "queued" : "transcribing";
    records.push_back(r);
  }
  write_file(h.file_path(), vantrel::dump_json(records, 4));
  auto& q = h.make();
  ASSERT_TRUE(q.resume_queue_from_file());
  Json stored = h.file();
  ASSERT_EQ(stored.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(stored[i]["queue_id"], records[i]["queue_id"]);
  gates.release_all();
  // The gates are released before stop so that the held worker can return.
  q.stop();
}

TEST(QueueFile, AnUnreadableFileIsMovedAsideBeforeTheFirstWrite) {
  QueueHarness h;
  add_simple_tasks(h);
  // A truncated file. After the failed resume, the first write moves this text aside unchanged,
  // under a name starting with "queue.json.damaged-".
  const std::string damaged = "[{\"queue_id\": \"lost-1.0\", ";
  write_file(h.file_path(), damaged);
  auto& q = h.make();
  EXPECT_FALSE(q.resume_queue_from_file());
  ASSERT_TRUE(q.add_to_queue(work_item("new", "cpu"), false));
  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(h.dir.path()))
    if (entry.path().filename().string().rfind("queue.json.damaged-", 0) == 0) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), damaged);
  EXPECT_EQ(h.file().size(), 1u);
}

// What the queue window shows under a row: why an item failed, or what its
// finished work warned of, whichever way the task reported it.
TEST(QueueReasons, FailuresAndWarningsAreKeptOnTheRecord) {
  QueueHarness h;
  add_simple_tasks(h);
  h.add_task("log_and_fail", [&h](const Json& a) {
    QLOG_WARNING("The first model file is slow to read.");
    // Says the error again in other words: not a warning of its own.
    QLOG_WARNING("Cannot download the model openai/whisper-tiny: the hub at https://hub.test/ cannot be reached");
    // The newest error line becomes the item's "error".
    QLOG_ERROR("Unable to load the Whisper model tiny: the hub at https://hub.test/ cannot be reached");
    h.q().update_status(a["queue_id"].get<std::string>(), "failed");
    return Json();
  });
  // The exception is logged inside the catch, then a different one is thrown. The expected error
  // joins the logged message, the inner exception text and the thrown text, in that order.
  h.add_task("log_and_raise", [](const Json&) -> Json {
    try {
      throw std::runtime_error("disk full");
    } catch (...) {
      QLOG_EXCEPTION("Error transcribing audio clip.wav using Whisper.");
    }
    throw std::runtime_error("the transcription could not be saved");
  });
  h.add_task("warn_and_finish", [&h](const Json& a) {
    QLOG_WARNING("No questions found in clip.transcription.json");
    // Repeated warning lines are kept only once.
    QLOG_WARNING("No questions found in clip.transcription.json");
    h.q().update_status(a["queue_id"].get<std::string>(), "done");
    return Json();
  });
  // Fails without logging anything; the recorded error still names the task, "silent_fail".
  h.add_task("silent_fail", [&h](const Json& a) {
    h.q().update_status(a["queue_id"].get<std::string>(), "failed");
    return Json();
  });
  auto& q = h.make();
  auto raised = q.add_to_queue(work_item("raised", "cpu", "raise"));
  auto logged = q.add_to_queue(work_item("logged", "cpu", "log_and_fail"));
  auto both = q.add_to_queue(work_item("both", "cpu", "log_and_raise"));
  auto warned = q.add_to_queue(work_item("warned", "cpu", "warn_and_finish"));
  auto silent = q.add_to_queue(work_item("silent", "cpu", "silent_fail"));
  auto quiet = q.add_to_queue(work_item("quiet", "cpu", "work"));
  // All items share the CPU and run in the order they were added. The wait also covers silent,
  // because its status is set by the task itself.
  ASSERT_TRUE(h.wait_status(*quiet, "done"));
  ASSERT_TRUE(wait_until([&] { return h.status(*silent) == "failed"; }));

  // value() returns null when the key is absent, so items without warnings or an error compare
  // equal to Json().
  auto field = [&](const std::string& id, const char* key) { return q.get_item(id)->value(key, Json()); };
  EXPECT_EQ(field(*raised, "error"), "broken task");
  // The newest error line wins over an earlier warning, which stays a warning.
  EXPECT_EQ(field(*logged, "error"),
            "Unable to load the Whisper model tiny: the hub at https://hub.test/ cannot be reached");
  EXPECT_EQ(field(*logged, "warnings"), Json::array({"The first model file is slow to read."}));
  // A logged trace is reduced to its innermost failure, then the raised one follows.
  EXPECT_EQ(field(*both, "error"),
            "Error transcribing audio clip.wav using Whisper. disk full the transcription could not be saved");
  EXPECT_EQ(field(*warned, "status"), "done");
  EXPECT_EQ(field(*warned, "warnings"), Json::array({"No questions found in clip.transcription.json"}));
  EXPECT_EQ(field(*warned, "error"), Json());
  EXPECT_NE(field(*silent, "error").get<std::string>().find("silent_fail"), std::string::npos);
  EXPECT_EQ(field(*quiet, "error"), Json());
  EXPECT_EQ(field(*quiet, "warnings"), Json());
}

TEST(QueueReasons, DependentsSayWhichItemFailed) {
  QueueHarness h;
  add_simple_tasks(h);
  auto& q = h.make();
  auto failing = q.add_to_queue(work_item("Interview A", "cpu", "fail"), false);
  auto dependent = q.add_to_queue(work_item("dependent", "cpu"), false);
  q.add_dependency(*dependent, *failing);
  q.ping_queue();
  ASSERT_TRUE(h.wait_status(*dependent, "failed"));
  // The dependent's error names the failed item by its display name, not by its id.
  EXPECT_EQ(q.get_item(*dependent)->value("error", Json()), "The item it depends on (Interview A) failed.");
  // Kept in the queue file, so the reason is still there after a restart.
  ASSERT_TRUE(wait_until([&] { return read_file(q.queue_file_path()).find("(Interview A) failed") != std::string::npos; }));
}
