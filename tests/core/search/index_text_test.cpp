/*
 * Tests the "index_text" queue task, which encodes a text file's phrases for search. The tests
 * cover progress reports and the done observer, cancellation leaving no cache, failure on
 * undecodable text, and the progress formula. IndexHub builds an app over a temporary home and a
 * search engine whose loader hands out a Forward to one shared BagOfWordsEmbedder. It also builds
 * a ToolkitOps hub that registers the task and resolves text-search info through that engine. A
 * test can then hook before_batch to watch or stall the worker in the middle of a run.
 */
#include "core/search/index_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "../toolkit_ops/queue_harness.h"
#include "bag_of_words_embedder.h"
#include "core/app_paths.h"
#include "core/toolkit_ops/toolkit_ops.h"
#include "core/vantrel.h"
#include "test_support.h"

namespace fs = std::filesystem;
using vantrel::Json;
using vantrel::ToolkitOps;
using vantrel::Vantrel;
using vantrel::search::TextEmbedder;
using vantrel::search::TextSearch;
using vantrel::search::TextSearchOptions;
using vantrel::search::ToolkitSearch;
using vantrel::test::BagOfWordsEmbedder;
using vantrel::test::Forward;
using vantrel::test::TempDir;
using vantrel::test::wait_until;
using vantrel::test::write_file;

namespace {


// A hub over a temporary home whose "index_text" task embeds with the stand-in.
struct IndexHub {
  TempDir home;
  // Shared so the test keeps a handle to the embedder that the engine only sees through Forward,
  // for counting calls and hooking batches.
  std::shared_ptr<BagOfWordsEmbedder> model = std::make_shared<BagOfWordsEmbedder>();
  std::shared_ptr<ToolkitSearch> engine;
  std::unique_ptr<Vantrel> app;
  std::unique_ptr<ToolkitOps> hub;
  std::string text_file;

  explicit IndexHub(int sentences) {
    Vantrel::Options o;
    o.paths = vantrel::compute_app_paths(home.path() / "program", home.path());
    fs::create_directories(o.paths.user_data_dir);
    app = std::make_unique<Vantrel>(o);
    ToolkitSearch::Options so;
    so.default_model_name = "bag-of-words";
    so.load_embedder = [this](const std::string&, std::string*) -> std::unique_ptr<TextEmbedder> {
      return std::make_unique<Forward>(model);
    };
    engine = std::make_shared<ToolkitSearch>(so);
    ToolkitOps::Options options;
    // All queue pauses are zero so items start and finish without waiting.
    options.ingest_pause = options.queue_add_pause = options.queue_task_end_pause = std::chrono::milliseconds(0);
    options.register_queue_tasks = [this](ToolkitOps& ops) { vantrel::search::register_index_text_task(ops, engine); };
    options.text_search_info = [this](const std::vector<std::string>& paths) {
      TextSearchOptions t;
      t.search_file_paths = paths;
      auto item = TextSearch::get(engine, t);
      // The queue learns the item's id and analyzer from the TextSearch that the engine returns
      // for these paths.
      return std::optional<ToolkitOps::TextSearchInfo>({item->search_file_path_id(), item->use_analyzer()});
    };
    hub = std::make_unique<ToolkitOps>(app.get(), options);
    std::string text;
    // One phrase per sentence; with 100 sentences the corpus is split across several batches.
    for (int i = 0; i < sentences; ++i) text += "Sentence number " + std::to_string(i) + " about the sea. ";
    text_file = (home / "notes.txt").string();
    write_file(text_file, text);
  }
  // Destroys the hub before any other member.
  ~IndexHub() { hub.reset(); }
  vantrel::ProcessingQueue& q() { return hub->processing_queue(); }
  std::shared_ptr<TextSearch> item() {
    TextSearchOptions t;
    t.search_file_paths = {text_file};
    return TextSearch::get(engine, t);
  }
};

}  // namespace

TEST(IndexText, QueueItemReportsProgressAndAnnouncesTheEnd) {
  IndexHub h(100);
  const std::string id = h.item()->search_file_path_id();
  std::atomic<int> done_calls{0};
  // The done observer's name is built from the search item's id.
  h.hub->attach_observer("update_done_indexing_search_file_path_" + id, [&] { ++done_calls; });
  std::vector<int> progress;
  std::mutex progress_mutex;
  std::string queue_id;
  std::mutex id_mutex;
  // Runs on the worker thread before each batch. It takes id_mutex so it cannot read queue_id
  // while the main thread is still assigning it, then records the item's stored progress.
  h.model->before_batch = [&](int) {
    std::lock_guard lock(id_mutex);
    auto item = h.q().get_item(queue_id);
    if (item && item->contains("progress") && (*item)["progress"].is_number()) {
      std::lock_guard plock(progress_mutex);
      progress.push_back((*item)["progress"].get<int>());
    }
  };
  {
    std::lock_guard lock(id_mutex);
    // The lock is held across the add, so a batch that starts at once still sees the final id.
    queue_id = h.hub->add_index_text_to_queue("Indexing text of notes", {h.text_file}).value();
  }
  auto item = h.q().get_item(queue_id).value();
  EXPECT_EQ(item["item_type"], "search");
  // Stopping the item announces the fail observer of the same id.
  EXPECT_EQ(item["on_stop_action_name"], "update_fail_indexing_search_file_path_" + id);
  ASSERT_TRUE(wait_until([&] { return h.q().get_status(queue_id) == std::optional<std::string>("done"); }));
  ASSERT_TRUE(wait_until([&] { return done_calls.load() == 1; }));
  std::lock_guard plock(progress_mutex);
  // The progress values seen before each batch, in order.
  EXPECT_EQ(progress, (std::vector<int>{0, 32, 64}));
  ASSERT_TRUE(h.item()->corpus_cache_file_path());
  EXPECT_TRUE(fs::exists(*h.item()->corpus_cache_file_path()));
  EXPECT_TRUE(h.item()->cache_exists());
}

TEST(IndexText, CanceledIndexingLeavesNoCacheFile) {
  IndexHub h(100);
  const std::string id = h.item()->search_file_path_id();
  std::atomic<int> fail_calls{0};
  h.hub->attach_observer("update_fail_indexing_search_file_path_" + id, [&] { ++fail_calls; });
  std::atomic<bool> second_batch{false}, release{false};
  // Blocks the second batch until released, so the cancel lands while the task is running.
  h.model->before_batch = [&](int n) {
    if (n != 2) return;
    second_batch = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  auto queue_id = h.hub->add_index_text_to_queue("Indexing text of notes", {h.text_file}).value();
  ASSERT_TRUE(wait_until([&] { return second_batch.load(); }));
  h.q().cancel_item(queue_id);
  release = true;
  ASSERT_TRUE(wait_until([&] { return h.q().get_status(queue_id) == std::optional<std::string>("canceled"); }));
  ASSERT_TRUE(wait_until([&] { return fail_calls.load() == 1; }));
  // At most the batch in flight and one more run after the cancel.
  EXPECT_LE(h.model->calls.load(), 3);  // stops after the running batch
  auto cache_dir = fs::path(h.text_file).parent_path() / "cache";
  // The cache folder beside the text file must be absent or empty: no partial cache is kept.
  bool any = fs::exists(cache_dir) && !fs::is_empty(cache_dir);
  EXPECT_FALSE(any);
  EXPECT_FALSE(h.item()->cache_exists());
}

TEST(IndexText, UnreadableFilesFailTheItem) {
  IndexHub h(3);
  // Starts with bytes that are not valid UTF-8, so reading the text fails the queue item.
  write_file(h.text_file, std::string("\xff\xfe broken. text."));
  auto queue_id = h.hub->add_index_text_to_queue("Indexing text of notes", {h.text_file}).value();
  ASSERT_TRUE(wait_until([&] { return h.q().get_status(queue_id) == std::optional<std::string>("failed"); }));
}

TEST(IndexText, ProgressStaysBelowAHundredUntilDone) {
  // Zero of zero gives 0 rather than a division by zero.
  EXPECT_EQ(vantrel::search::indexing_progress(0, 0), 0);
  // 32 done of 64 gives 50.
  EXPECT_EQ(vantrel::search::indexing_progress(32, 64), 50);
  // 999 of 1000 gives 99, not a rounded 100, so 100 is reached only at completion.
  EXPECT_EQ(vantrel::search::indexing_progress(999, 1000), 99);
}
