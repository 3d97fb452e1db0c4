#include "models/torch_checkpoint.h"

#include <caffe2/serialize/inline_container.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace vantrel::models {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;  // the pickles hold NUL bytes

// A checkpoint archive as torch.save writes it, holding only the given pickle.
fs::path write_checkpoint(const fs::path& dir, const std::string& name, const std::string& pickle) {
  const fs::path file = dir / (name + ".bin");
  caffe2::serialize::PyTorchStreamWriter writer(file.string());
  writer.writeRecord("data.pkl", pickle.data(), pickle.size());
  writer.writeEndOfFile();
  return file;
}

// Pickles no checkpoint holds, made to hurt the reader: each is refused with
// a reason instead of crashing or looping.
TEST(TorchCheckpoint, HostilePicklesAreRefusedWithAReason) {
  test::TempDir dir;
  const std::string proto = "\x80\x02"s;
  const std::size_t deep = 1'000'000;
  struct Case {
    std::string name;
    std::string pickle;
    std::string reason;
  };
  const std::vector<Case> cases = {
      // A million lists each put into the one before: destroying them
      // recursively would overflow the stack.
      {"deep nesting", proto + std::string(deep, ']') + std::string(deep - 1, 'a') + ".", "too deeply"},
      {"list inside itself", proto + "]q\x00h\x00" "a."s, "holds itself"},
      // L1 goes into L2, then L1 is changed through the memo: a way to build
      // depth the reader could not see.
      {"changed after use", proto + "]q\x00]h\x00" "ah\x00Na."s, "already used"},
      {"code to run", proto + "cos\nsystem\nX\x02\x00\x00\x00ls\x85R."s, "not read"},
      {"stack underflow", proto + "a.", "underflow"},
      {"no end", proto + "]", "ends early"},
  };
  for (const Case& c : cases) {
    const fs::path file = write_checkpoint(dir.path(), "c", c.pickle);
    try {
      (void)read_torch_checkpoint(file);
      ADD_FAILURE() << c.name << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// What torch.save writes for a dict nested in a dict (openai's checkpoints)
// still reads: nesting below the limit is fine.
TEST(TorchCheckpoint, NestedDictionariesOfPlainValuesRead) {
  test::TempDir dir;
  // {"dims": {"n": 3}, "model_state_dict": {}}
  const std::string pickle = "\x80\x02}q\x00(X\x04\x00\x00\x00"s + "dims" + "}q\x01X\x01\x00\x00\x00n"s +
                             "K\x03sX\x10\x00\x00\x00model_state_dict}q\x02u."s;
  const auto tensors = read_torch_checkpoint(write_checkpoint(dir.path(), "nested", pickle));
  EXPECT_TRUE(tensors.empty());
}

}  // namespace
}  // namespace vantrel::models
