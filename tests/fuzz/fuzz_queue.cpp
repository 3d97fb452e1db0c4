// libFuzzer target for the saved queue: the input is read as "queue.json"
// and resumed. No task is known, so nothing runs; resumed items fail.
#include <cstdint>
#include <string>

#include "core/toolkit_ops/processing_queue.h"
#include "fuzz_support.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::clear_scratch();
  ProcessingQueue::Options options;
  options.queue_file_path = fuzz::write_input("queue.json", fuzz::as_text(data, size));
  options.find_task = [](const std::string&) -> std::optional<std::vector<QueueTask>> { return std::nullopt; };
  options.notify = [](const std::string&) {};
  // Odd-sized inputs keep the finished items too.
  const bool keep_finished = size % 2;
  options.get_setting = [keep_finished](const std::string& name, const Json& fallback) {
    return name == "queue_ignore_finished" ? Json(!keep_finished) : fallback;
  };
  options.add_pause = std::chrono::milliseconds(0);
  options.task_end_pause = std::chrono::milliseconds(0);
  ProcessingQueue queue(options);
  (void)queue.resume_queue_from_file();
  auto items = queue.get_all_queue_items();
  for (const auto& id : queue.waiting_ids()) {
    (void)queue.get_item(id);
    (void)queue.get_task_queue(id);
  }
  (void)items;
  (void)queue.save_queue_to_file();
  queue.stop();
  return 0;
}
