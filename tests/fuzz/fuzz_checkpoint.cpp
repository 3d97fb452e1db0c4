// libFuzzer target for the checkpoint reader (torch.save's zip archive with
// a pickle). An even first byte: the rest is the archive. An odd one: the
// rest is its "data.pkl", stored beside two small storages, so mutations
// reach the unpickler rather than the zip directory. Whatever is read fits
// in the bytes behind it; anything refused is a CheckpointError.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "models/torch_checkpoint.h"

using namespace vantrel;

namespace {

void put(std::string& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A zip archive of stored records, as torch.save writes them.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& records) {
  std::string out, directory;
  for (const auto& [name, data] : records) {
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    const std::size_t local = out.size();
    put(out, 0x04034b50, 4);
    put(out, 20, 2), put(out, 0, 2), put(out, 0, 2), put(out, 0, 4);
    put(out, crc, 4), put(out, data.size(), 4), put(out, data.size(), 4);
    put(out, name.size(), 2), put(out, 0, 2);
    out += name + data;
    put(directory, 0x02014b50, 4);
    put(directory, 20, 2), put(directory, 20, 2), put(directory, 0, 2), put(directory, 0, 2), put(directory, 0, 4);
    put(directory, crc, 4), put(directory, data.size(), 4), put(directory, data.size(), 4);
    put(directory, name.size(), 2), put(directory, 0, 2), put(directory, 0, 2), put(directory, 0, 2);
    put(directory, 0, 2), put(directory, 0, 4), put(directory, local, 4);
    directory += name;
  }
  const std::size_t at = out.size();
  out += directory;
  put(out, 0x06054b50, 4);
  put(out, 0, 2), put(out, 0, 2), put(out, records.size(), 2), put(out, records.size(), 2);
  put(out, directory.size(), 4), put(out, at, 4), put(out, 0, 2);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz::clear_scratch();
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  std::string file;
  if (data[0] % 2 == 0) {
    file = std::string(rest);
  } else {
    std::string floats(16 * 4, '\0'), longs(8 * 8, '\0');
    for (int i = 0; i < 16; ++i) floats[4 * i + 3] = 0x3f;  // 0.5 and up
    for (int i = 0; i < 8; ++i) longs[8 * i] = static_cast<char>(i);
    file = stored_zip({{"archive/data.pkl", std::string(rest)},
                       {"archive/data/0", floats},
                       {"archive/data/1", longs},
                       {"archive/version", "3\n"}});
  }
  const auto path = fuzz::write_input("pytorch_model.bin", file);

  try {
    (void)models::torch_archive_records(path);
  } catch (const models::CheckpointError&) {
  }
  try {
    auto checkpoint = models::TorchCheckpoint::open(path);
    const auto shapes = checkpoint.shapes();
    const auto tensors = checkpoint.read();
    fuzz::check(tensors.size() == shapes.size(), "every tensor named is read");
    for (const auto& [name, tensor] : tensors) {
      fuzz::check(tensor.is_contiguous(), "tensors are contiguous");
      fuzz::check(tensor.sizes().vec() == shapes.at(name), "a tensor has the shape it was named with");
      fuzz::check(static_cast<std::size_t>(tensor.numel()) * tensor.element_size() <= file.size(),
                  "a tensor fits in the file");
    }
  } catch (const models::CheckpointError& e) {
    fuzz::check(std::string_view(e.what()).find("pytorch_model.bin") != std::string_view::npos,
                "a refusal names the file");
  }
  return 0;
}
