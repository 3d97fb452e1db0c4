// libFuzzer target for the safetensors reader: the input is the weights file;
// every tensor it accepts must lie inside the file.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "models/safetensors.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::clear_scratch();
  const auto path = fuzz::write_input("model.safetensors", fuzz::as_text(data, size));
  auto file = models::SafetensorsFile::open(path);
  if (!file) return 0;
  (void)file->metadata();
  for (const auto& [name, view] : file->tensors()) {
    fuzz::check(view.numel() >= 0, "a tensor has no negative size");
    fuzz::check(view.nbytes <= size, "a tensor fits in the file");
    // Reading every byte lets the address checker see a view past the mapping.
    if (view.nbytes <= (1u << 20)) {
      auto values = view.to_float();
      fuzz::check(values.size() == static_cast<std::size_t>(view.numel()), "every element is read");
    }
    fuzz::check(file->find(name) == &view, "a tensor is found by its name");
  }
  return 0;
}
