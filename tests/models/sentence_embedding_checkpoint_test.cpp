/*
 * Runs read_torch_checkpoint on the golden sentence-transformer weights. It covers both a state
 * dict saved with metadata and a Dense layer's plain dict, checking names, shapes, tensor types
 * and, where pinned, counts. Damaged or missing files must throw runtime_error with a non-empty
 * message.
 */
#include "models/torch_checkpoint.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace vantrel::models {
namespace {

namespace fs = std::filesystem;

// VANTREL_SOURCE_DIR is a compile-time macro, so the golden files are found wherever the test
// binary runs.
fs::path golden(const std::string& file) { return fs::path(VANTREL_SOURCE_DIR) / "tests" / "golden" / file; }

// The checkpoint reader on what sentence-transformers repositories publish:
// transformers' save_pretrained (an OrderedDict with `_metadata`) and a
// Dense layer's plain dict saved by torch.save.
TEST(SentenceEmbeddingCheckpoint, ReadsStateDictsAndPlainDicts) {
  struct Case {
    std::string file;
    std::size_t count;
    std::string name;
    std::vector<int64_t> shape;
  };
  const std::vector<Case> cases = {
      {"sentence-bert-random/pytorch_model.bin", 0, "embeddings.word_embeddings.weight", {140, 48}},
      {"sentence-bert-random/2_Dense/pytorch_model.bin", 2, "linear.weight", {16, 96}},
  };
  for (const Case& c : cases) {
    const auto tensors = read_torch_checkpoint(golden(c.file));
    // A count of 0 means the case does not pin the number of tensors, which is the case for the
    // full BERT state dict.
    if (c.count) EXPECT_EQ(tensors.size(), c.count) << c.file;
    const auto it = tensors.find(c.name);
    ASSERT_NE(it, tensors.end()) << c.file;
    // sizes().vec() turns the tensor's sizes into a std::vector so it compares directly with the
    // expected shape.
    EXPECT_EQ(it->second.sizes().vec(), c.shape) << c.file;
    EXPECT_EQ(it->second.scalar_type(), at::kFloat);
  }
  const auto bert = read_torch_checkpoint(golden("sentence-bert-random/pytorch_model.bin"));
  // Every layer of the two is there, and the integer position ids keep their type.
  EXPECT_TRUE(bert.count("encoder.layer.1.output.LayerNorm.bias"));
  ASSERT_TRUE(bert.count("embeddings.position_ids"));
  // The position ids must stay 64-bit integers rather than being converted to float like the
  // weights.
  EXPECT_EQ(bert.at("embeddings.position_ids").scalar_type(), at::kLong);
}

TEST(SentenceEmbeddingCheckpoint, DamagedFilesThrowWithAReason) {
  test::TempDir dir;
  const std::string whole = test::read_file(golden("sentence-bert-random/pytorch_model.bin"));
  struct Case {
    std::string name;
    std::string bytes;
  };
  // Cases range from no bytes and plain text to a checkpoint cut in half and its first 64 bytes
  // only.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"text", "not a checkpoint"},
      {"first half", whole.substr(0, whole.size() / 2)},
      {"zip header only", whole.substr(0, 64)},
  };
  for (const Case& c : cases) {
    const fs::path file = dir / (c.name + ".bin");
    test::write_file(file, c.bytes);
    // Returning normally counts as a failure. Only runtime_error is caught, so any other exception
    // escapes and fails the test.
    try {
      (void)read_torch_checkpoint(file);
      ADD_FAILURE() << c.name << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_STRNE(e.what(), "") << c.name;
    }
  }
  // A path that does not exist must throw as well.
  EXPECT_THROW((void)read_torch_checkpoint(dir / "missing.bin"), std::runtime_error);
}

}  // namespace
}  // namespace vantrel::models
