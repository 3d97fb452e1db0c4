/*
 * Pushes 500 items through the processing queue on two devices at once, to check that the queue
 * never runs two items on one device and that its file stays parseable throughout. Two threads add
 * items while a third cancels random ones and a fourth reads the queue file every 25 ms. Each task
 * counts how many tasks are running on its device, so any concurrency on one device shows up as an
 * overlap. Once adding stops, the test waits up to 60 s for every item to reach a final status. It
 * then checks that done, failed and canceled outcomes all occurred, that no progress is left
 * behind, and that the file matches the in-memory statuses.
 */
#include "core/toolkit_ops/processing_queue.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <random>
#include <thread>

#include "queue_harness.h"

using vantrel::Json;
using vantrel::test::QueueHarness;
using vantrel::test::read_file;
using vantrel::test::wait_until;
using vantrel::test::work_item;

namespace {

// The two adders split the indices between them, even and odd, so each one adds 250 items.
constexpr int kItems = 500;
const std::vector<std::string> kDevices = {"cpu", "cuda"};

// Each item says how its task behaves: done after a short sleep with
// checkpoints, failed, or a thrown exception.
Json stress_item(int index, std::mt19937& rng) {
  // Three of the six entries are "done", so roughly half the items succeed. "slow" also ends done,
  // but it passes five checkpoints instead of two.
  static const std::vector<std::string> kBehaviours = {"done", "done", "done", "slow", "fail", "raise"};
  Json item = work_item("item " + std::to_string(index), kDevices[rng() % kDevices.size()], "stress");
  item["behaviour"] = kBehaviours[rng() % kBehaviours.size()];
  // Each checkpoint pauses for 0 to 1499 µs, so a "slow" item holds its device for at most about
  // 7.5 ms.
  item["sleep_us"] = static_cast<int>(rng() % 1500);
  return item;
}

// A memory-backed folder when there is one: the disk's flush time is not
// what this test measures, and it would dominate the run.
struct FastDir {
  std::filesystem::path path;
  FastDir() {
    // mkdtemp rewrites the trailing XXXXXX in place. If /dev/shm is absent or creation fails, path
    // stays empty and the harness keeps its own default location.
    std::string pattern = "/dev/shm/vantrel-stress-XXXXXX";
    if (std::filesystem::is_directory("/dev/shm") && ::mkdtemp(pattern.data())) path = pattern;
  }
  ~FastDir() {
    std::error_code ec;
    // Uses the error_code overload so that cleanup in the destructor cannot throw.
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

TEST(QueueStress, ManyItemsTwoDevicesRandomOutcomesAndCancels) {
  std::atomic<int> overlaps{0};
  // Both device keys are created before any thread starts. Later running[device] calls from tasks
  // therefore only look up existing entries, and concurrent tasks never insert into the map.
  std::map<std::string, std::atomic<int>> running;
  for (const auto& d : kDevices) running[d] = 0;
  std::atomic<int> started{0};

  FastDir fast;
  QueueHarness h;
  if (!fast.path.empty()) h.path_override = fast.path / "queue.json";
  h.add_task("stress", [&](const Json& a) -> Json {
    std::string id = a["queue_id"].get<std::string>();
    std::string device = a["device"].get<std::string>();
    ++started;
    // The queue is expected to run only one item per device, so a count above 1 means two tasks on
    // the same device overlapped.
    if (++running[device] > 1) ++overlaps;
    // The guard decrements the count on every exit: a cancel return, a normal return, or the
    // thrown exception.
    struct Leave {
      std::atomic<int>& count;
      ~Leave() { --count; }
    } leave{running[device]};

    auto& q = h.q();
    std::string behaviour = a["behaviour"];
    auto pause = std::chrono::microseconds(a["sleep_us"].get<int>());
    // Progress written at each step is step*100/steps: 0 and 50 for two steps, or 0, 20, 40, 60
    // and 80 for five.
    int steps = behaviour == "slow" ? 5 : 2;
    for (int step = 0; step < steps; ++step) {
      // Each step is a cancel checkpoint. A canceled item returns here without setting any status
      // of its own.
      if (q.cancel_if_canceled(id)) return Json();
      // The false argument keeps these frequent updates out of the file; the other test file shows
      // that such updates do not change the stored text.
      q.update_queue_item(id, {{"progress", step * 100 / steps}}, false);
      std::this_thread::sleep_for(pause);
    }
    // Thrown only after the checkpoints, so "raise" items also exercise cancel while running. The
    // queue is expected to mark them failed.
    if (behaviour == "raise") throw std::runtime_error("random failure");
    q.update_status(id, behaviour == "fail" ? "failed" : "done");
    return Json();
  });
  auto& q = h.make();

  // Every version of the file that a reader can see must parse.
  std::atomic<bool> stop_reader{false};
  std::atomic<int> versions{0};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    while (!stop_reader) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      std::string text = read_file(h.file_path());
      // An empty read is not counted as a version at all.
      if (text.empty()) continue;
      ++versions;
      try {
        // Text that parses as JSON but is not an array also counts as unreadable.
        if (!Json::parse(text).is_array()) ++unreadable;
      } catch (...) {
        ++unreadable;
      }
    }
  });

  std::mutex ids_mutex;
  std::vector<std::string> ids;
  std::vector<std::string> cancelable;
  std::vector<std::string> kept;
  // Each adder walks its own parity of indices with its own seed, so the item sequence is the same
  // on every run.
  auto adder = [&](int first, unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = first; i < kItems; i += 2) {
      Json item = stress_item(i, rng);
      // Some items wait for an earlier one that is never canceled (a canceled
      // dependency would hold its dependents back until the user cancels them).
      std::string dependency;
      {
        std::lock_guard lock(ids_mutex);
        // Every seventh index may depend on an item already in kept. Kept items are never picked
        // by the canceler, but they can still fail, which then fails the dependent and still
        // leaves it in a final status.
        if (i % 7 == 0 && !kept.empty()) dependency = kept[rng() % kept.size()];
      }
      if (!dependency.empty()) item["dependencies"] = Json::array({dependency});
      auto id = q.add_to_queue(item);
      // Inside the lambda, ASSERT_TRUE returns only from the lambda, not from the whole test.
      ASSERT_TRUE(id);
      std::lock_guard lock(ids_mutex);
      ids.push_back(*id);
      (i % 3 != 0 ? cancelable : kept).push_back(*id);
    }
  };
  std::atomic<bool> adding{true};
  std::thread canceler([&] {
    std::mt19937 rng(99);
    // The same id can be picked again. Items that are already final simply refuse the cancel.
    while (adding) {
      std::string id;
      {
        std::lock_guard lock(ids_mutex);
        if (!cancelable.empty()) id = cancelable[rng() % cancelable.size()];
      }
      if (!id.empty()) q.set_to_canceled(id);
      // Waits 0.5 to 2.5 ms between cancels.
      std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 2000));
    }
  });

  std::thread second_adder(adder, 1, 2u);
  adder(0, 1u);
  second_adder.join();
  // Cleared only after both adders have joined, so the canceler keeps running for the whole time
  // items are being added.
  adding = false;
  canceler.join();

  // Both adders have joined, so ids is complete: 250 from each adder.
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kItems));
  auto all_final = [&] {
    // The sleep inside the predicate paces the polling, because each pass reads the status of all
    // 500 items.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& id : ids)
      if (!vantrel::is_final_queue_status(q.get_status(id).value_or(""))) return false;
    return true;
  };
  EXPECT_TRUE(wait_until(all_final, std::chrono::seconds(60)));
  EXPECT_TRUE(wait_until([&] { return q.running_items().empty(); }));
  q.ping_queue();  // clears canceled ids that no ping has looked at since
  EXPECT_TRUE(q.waiting_ids().empty());
  stop_reader = true;
  reader.join();

  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(unreadable, 0);
  EXPECT_GT(versions, 0);
  std::map<std::string, int> outcomes;
  Json items = q.get_all_queue_items();
  EXPECT_EQ(items.size(), static_cast<std::size_t>(kItems));
  for (auto& [id, record] : items.items()) {
    ++outcomes[record["status"].get<std::string>()];
    // Every final status clears progress, including the progress written at checkpoints.
    EXPECT_FALSE(record.contains("progress")) << id;
  }
  EXPECT_GT(outcomes["done"], 0);
  EXPECT_GT(outcomes["failed"], 0);
  EXPECT_GT(outcomes["canceled"], 0);

  // The file holds the final state of every item.
  Json stored = h.file();
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kItems));
  // For every item, the status stored in the file must equal its status in memory.
  for (const auto& record : stored) EXPECT_EQ(record["status"], items[record["queue_id"].get<std::string>()]["status"]);
}
