#include "models/torch_checkpoint.h"

#include <caffe2/serialize/inline_container.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "peak_memory.h"
#include "test_support.h"

namespace vantrel::models {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;  // the pickles hold NUL bytes

// Pickle pieces, written out as torch.save writes them.
std::string integer(int64_t v) {
  std::string out;
  const bool small = v >= INT32_MIN && v <= INT32_MAX;
  out += small ? "J" : "\x8a\x08";
  for (int i = 0; i < (small ? 4 : 8); ++i) out += static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff);
  return out;
}
std::string text(const std::string& t) {
  std::string out = "X";
  for (int i = 0; i < 4; ++i) out += static_cast<char>((t.size() >> (8 * i)) & 0xff);
  return out + t;
}
std::string short_text(const std::string& t) { return "\x8c" + std::string(1, static_cast<char>(t.size())) + t; }
std::string tuple(const std::vector<int64_t>& values) {
  std::string out = "(";
  for (int64_t v : values) out += integer(v);
  return out + "t";
}

// {"w": a float tensor of the given shape over storage "0" of `storage_numel` floats}.
std::string tensor_pickle(int64_t storage_numel, const std::vector<int64_t>& size, const std::vector<int64_t>& stride) {
  return "\x80\x02}(" + text("w") + "ctorch._utils\n_rebuild_tensor_v2\n(" + "(" + text("storage") +
         "ctorch\nFloatStorage\n" + text("0") + text("cpu") + integer(storage_numel) + "tQ" + integer(0) + tuple(size) +
         tuple(stride) + "\x89" + "ccollections\nOrderedDict\n)R" + "tRu.";
}

std::string floats(const std::vector<float>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

// A checkpoint archive as torch.save writes it, with its storages.
fs::path write_checkpoint(const fs::path& dir, const std::string& name, const std::string& pickle,
                          const std::vector<std::pair<std::string, std::string>>& records) {
  const fs::path file = dir / (name + ".bin");
  caffe2::serialize::PyTorchStreamWriter writer(file.string());
  writer.writeRecord("data.pkl", pickle.data(), pickle.size());
  for (const auto& [record, bytes] : records) writer.writeRecord(record, bytes.data(), bytes.size());
  writer.writeEndOfFile();
  return file;
}

std::string reason_for(const fs::path& file) {
  try {
    (void)read_torch_checkpoint(file);
  } catch (const CheckpointError& e) {
    return e.what();
  }
  return "(read)";
}

// A few bytes of storage with zero or overlapping strides stand for a huge
// tensor that making it contiguous would allocate (2 GB and 16 GB here): no
// tensor may hold more elements than the storage behind it. Tensors that
// torch.save writes with strides still read, as their values.
TEST(TorchCheckpoint, TensorsLargerThanTheirStorageAreRefusedBeforeAllocating) {
  test::TempDir dir;
  struct Case {
    std::string name;
    int64_t storage;
    std::vector<int64_t> size, stride;
    std::string reason;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"zero strides, 2 GB", 1, {1 << 14, 1 << 15}, {0, 0}, "needs more elements than its storage holds"},
      {"zero strides, 16 GB", 1, {1 << 16, 1 << 16}, {0, 0}, "needs more elements"},
      {"an element count past 64 bits", 1, {int64_t(1) << 40, int64_t(1) << 40}, {0, 0}, "needs more elements"},
      {"rows over the same bytes", 7, {4, 4}, {1, 1}, "needs more elements"},
      {"one broadcast row", 4, {3, 4}, {0, 1}, "needs more elements"},
      {"past the end", 4, {5}, {1}, "reaches past its storage"},
      {"transposed", 6, {2, 3}, {1, 2}, ""},
      {"a scalar", 6, {}, {}, ""},
  };
  for (const Case& c : cases) {
    std::vector<float> values(static_cast<std::size_t>(c.storage));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    const fs::path file = write_checkpoint(dir.path(), "t", tensor_pickle(c.storage, c.size, c.stride), {{"data/0", floats(values)}});
    if (!c.reason.empty()) {
      EXPECT_NE(reason_for(file).find(c.reason), std::string::npos) << c.name << ": " << reason_for(file);
      continue;
    }
    const auto tensors = read_torch_checkpoint(file);
    ASSERT_EQ(tensors.count("w"), 1u) << c.name;
    const at::Tensor& w = tensors.at("w");
    EXPECT_EQ(w.sizes().vec(), c.size) << c.name;
    EXPECT_TRUE(w.is_contiguous()) << c.name;
    if (c.name == "transposed") {
      const std::vector<float> want{0, 2, 4, 1, 3, 5};
      EXPECT_EQ(std::vector<float>(w.data_ptr<float>(), w.data_ptr<float>() + 6), want);
    }
  }
  EXPECT_LT(test::peak_rss_mb(), 300);
}

// A caller that allows expanded tensors gets them as the values they repeat,
// within the bytes it allowed for all of them together.
TEST(TorchCheckpoint, ExpandedTensorsReadWithinTheAllowance) {
  test::TempDir dir;
  struct Case {
    std::string name;
    int64_t storage;
    std::vector<int64_t> size, stride;
    uint64_t allowed;
    std::vector<float> want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"one broadcast row", 4, {3, 4}, {0, 1}, 32, {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}},
      {"rows over the same bytes", 4, {3, 2}, {1, 1}, 8, {0, 1, 1, 2, 2, 3}},
      {"one value everywhere", 4, {2, 3}, {0, 0}, 8, {0, 0, 0, 0, 0, 0}},
      {"zero strides, 2 GB", 1, {1 << 14, 1 << 15}, {0, 0}, 1 << 20, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> values(static_cast<std::size_t>(c.storage));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
    const fs::path file = write_checkpoint(dir.path(), "e", tensor_pickle(c.storage, c.size, c.stride), {{"data/0", floats(values)}});
    if (c.want.empty()) {
      EXPECT_THROW((void)read_torch_checkpoint(file, c.allowed), CheckpointError);
      continue;
    }
    const at::Tensor w = read_torch_checkpoint(file, c.allowed).at("w");
    EXPECT_EQ(w.sizes().vec(), c.size);
    EXPECT_EQ(std::vector<float>(w.data_ptr<float>(), w.data_ptr<float>() + w.numel()), c.want);
    EXPECT_THROW((void)read_torch_checkpoint(file, c.allowed - 4), CheckpointError) << "one element short";
  }
  EXPECT_LT(test::peak_rss_mb(), 300);
}

// What the shapes say is known before any tensor's bytes are read.
TEST(TorchCheckpoint, ShapesAreKnownBeforeTheBytesAreRead) {
  test::TempDir dir;
  const fs::path file =
      write_checkpoint(dir.path(), "s", tensor_pickle(6, {3, 2}, {2, 1}), {{"data/0", floats({1, 2, 3, 4, 5, 6})}});
  TorchCheckpoint checkpoint = TorchCheckpoint::open(file);
  EXPECT_EQ(checkpoint.shapes(), (std::map<std::string, std::vector<int64_t>>{{"w", {3, 2}}}));
  const auto tensors = checkpoint.read();
  EXPECT_FLOAT_EQ(tensors.at("w")[2][1].item<float>(), 6.0f);
}

// A small zip writer for archives torch.save does not write: compressed
// records and records over the same bytes.
struct ZipEntry {
  std::string name;
  std::string data;          // what the record holds
  bool deflate = false;
  int64_t zero_bytes = 0;    // deflate: this many zero bytes instead of data
  int same_bytes_as = -1;    // a directory entry pointing at another entry's record
};

void put(std::string& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string deflate_zeros(int64_t n) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> zeros(1 << 20, 0), buffer(1 << 16);
  std::string out;
  for (int64_t left = n; left > 0 || z.avail_in;) {
    if (!z.avail_in && left > 0) {
      const int64_t chunk = std::min<int64_t>(left, static_cast<int64_t>(zeros.size()));
      z.next_in = zeros.data();
      z.avail_in = static_cast<uInt>(chunk);
      left -= chunk;
    }
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    deflate(&z, Z_NO_FLUSH);
    out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
  }
  int status;
  do {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    status = deflate(&z, Z_FINISH);
    out.append(reinterpret_cast<char*>(buffer.data()), buffer.size() - z.avail_out);
  } while (status != Z_STREAM_END);
  deflateEnd(&z);
  return out;
}

// zip64: sizes, offsets and counts in the ZIP64 records, as for archives past 4 GB.
std::string zip(const std::vector<ZipEntry>& entries, bool zip64 = false) {
  std::string body, directory;
  std::vector<uint64_t> offsets;
  for (const ZipEntry& e : entries) {
    if (e.same_bytes_as >= 0) {
      offsets.push_back(offsets[static_cast<std::size_t>(e.same_bytes_as)]);
      continue;
    }
    offsets.push_back(body.size());
    const std::string stored = e.deflate ? deflate_zeros(e.zero_bytes) : e.data;
    const uint64_t size = e.deflate ? static_cast<uint64_t>(e.zero_bytes) : e.data.size();
    put(body, 0x04034b50, 4);
    put(body, 20, 2);
    put(body, 0, 2);
    put(body, e.deflate ? 8 : 0, 2);
    put(body, 0, 4);  // time and date
    put(body, 0, 4);  // the checksum is not read
    put(body, stored.size(), 4);
    put(body, size, 4);
    put(body, e.name.size(), 2);
    put(body, 0, 2);
    body += e.name + stored;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    const ZipEntry& bytes = e.same_bytes_as >= 0 ? entries[static_cast<std::size_t>(e.same_bytes_as)] : e;
    const uint64_t stored = bytes.deflate ? deflate_zeros(bytes.zero_bytes).size() : bytes.data.size();
    const uint64_t size = bytes.deflate ? static_cast<uint64_t>(bytes.zero_bytes) : bytes.data.size();
    put(directory, 0x02014b50, 4);
    put(directory, 20, 2);
    put(directory, 20, 2);
    put(directory, 0, 2);
    put(directory, bytes.deflate ? 8 : 0, 2);
    put(directory, 0, 8);
    put(directory, zip64 ? 0xffffffff : stored, 4);
    put(directory, zip64 ? 0xffffffff : size, 4);
    put(directory, e.name.size(), 2);
    put(directory, zip64 ? 28 : 0, 2);
    put(directory, 0, 4);   // comment, disk
    put(directory, 0, 6);   // attributes
    put(directory, zip64 ? 0xffffffff : offsets[i], 4);
    directory += e.name;
    if (zip64) {
      put(directory, 1, 2);
      put(directory, 24, 2);
      put(directory, size, 8);
      put(directory, stored, 8);
      put(directory, offsets[i], 8);
    }
  }
  std::string out = body + directory;
  if (zip64) {
    const uint64_t record = out.size();
    put(out, 0x06064b50, 4);
    put(out, 44, 8);
    put(out, 45, 2);
    put(out, 45, 2);
    put(out, 0, 8);  // disks
    put(out, entries.size(), 8);
    put(out, entries.size(), 8);
    put(out, directory.size(), 8);
    put(out, body.size(), 8);
    put(out, 0x07064b50, 4);
    put(out, 0, 4);
    put(out, record, 8);
    put(out, 1, 4);
  }
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, zip64 ? 0xffff : entries.size(), 2);
  put(out, zip64 ? 0xffff : entries.size(), 2);
  put(out, zip64 ? 0xffffffff : directory.size(), 4);
  put(out, zip64 ? 0xffffffff : body.size(), 4);
  put(out, 0, 2);
  return out;
}

// A small archive whose records would inflate far beyond it, or whose
// directory names the same bytes many times, is refused without reading it
// whole; the same archive with plain records reads.
TEST(TorchCheckpoint, CompressedAndSharedRecordsAreRefused) {
  test::TempDir dir;
  constexpr int64_t kZeroBytes = int64_t(512) << 20;
  const int64_t numel = kZeroBytes / 4;
  const std::string pickle = tensor_pickle(numel, {numel}, {1});
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string reason;
    bool zip64 = false;
  };
  const std::vector<Case> cases = {
      {"a compressed storage", {{"c/data.pkl", pickle}, {"c/data/0", "", true, kZeroBytes}}, "compressed"},
      {"a compressed pickle", {{"c/data.pkl", "", true, 1 << 20}}, "compressed"},
      {"one record under two names",
       {{"c/data.pkl", tensor_pickle(2, {2}, {1})}, {"c/data/0", floats({1, 2})}, {"c/data/1", "", false, 0, 1}},
       "share bytes"},
      {"plain records", {{"c/data.pkl", tensor_pickle(2, {2}, {1})}, {"c/data/0", floats({1, 2})}}, "(read)"},
      {"plain records, ZIP64", {{"c/data.pkl", tensor_pickle(2, {2}, {1})}, {"c/data/0", floats({1, 2})}}, "(read)", true},
      {"a compressed storage, ZIP64", {{"c/data.pkl", pickle}, {"c/data/0", "", true, 1 << 20}}, "compressed", true},
  };
  for (const Case& c : cases) {
    const fs::path file = dir / "z.bin";
    test::write_file(file, zip(c.entries, c.zip64));
    EXPECT_NE(reason_for(file).find(c.reason), std::string::npos) << c.name << ": " << reason_for(file);
  }
  EXPECT_LT(test::peak_rss_mb(), 300);
}

// Archives libtorch's own reader opens (TorchScript models) are checked the
// same way first, and their tensors against their storages after.
TEST(TorchCheckpoint, ArchivesForLibtorchAreCheckedFirst) {
  test::TempDir dir;
  const fs::path script = fs::path(VANTREL_SOURCE_DIR) / "tests/golden/clip-random/rn.pt";
  const auto records = torch_archive_records(script);
  EXPECT_NE(std::find(records.begin(), records.end(), "constants.pkl"), records.end());
  test::write_file(dir / "z.pt", zip({{"z/constants.pkl", "", true, 1 << 20}}));
  EXPECT_THROW((void)torch_archive_records(dir / "z.pt"), CheckpointError);

  EXPECT_NO_THROW(check_tensor_fits_storage("w", at::zeros({2, 3}).t()));
  try {
    check_tensor_fits_storage("w", at::zeros({1}).expand({1 << 14, 1 << 15}));
    ADD_FAILURE() << "a broadcast tensor passed";
  } catch (const CheckpointError& e) {
    EXPECT_NE(std::string(e.what()).find("w needs more elements (536870912) than its storage holds (1)"),
              std::string::npos) << e.what();
  }
}

// Protocol 4 (Python 3.8's default for pickle.dump) frames the pickle,
// memoizes without indexes and names globals from the stack: a state dict
// written so reads, with the same globals allowed.
TEST(TorchCheckpoint, ProtocolFourPicklesRead) {
  test::TempDir dir;
  const std::string m = "\x94";  // MEMOIZE
  auto global = [&](const std::string& module, const std::string& name) {
    return short_text(module) + m + short_text(name) + m + "\x93" + m;
  };
  const std::string body = "}" + m + "(" + short_text("w") + m + global("torch._utils", "_rebuild_tensor_v2") + "((" +
                           short_text("storage") + m + global("torch", "FloatStorage") + short_text("0") + m +
                           short_text("cpu") + m + "K\x04t" + m + "QK\x00K\x02K\x02\x86"s + m + "K\x02K\x01\x86" + m +
                           "\x89" + global("collections", "OrderedDict") + ")R" + m + "t" + m + "R" + m + "u.";
  std::string frame = "\x80\x04\x95";
  put(frame, body.size(), 8);
  const auto tensors = read_torch_checkpoint(
      write_checkpoint(dir.path(), "p4", frame + body, {{"data/0", floats({1, 2, 3, 4})}}));
  ASSERT_EQ(tensors.count("w"), 1u);
  EXPECT_FLOAT_EQ(tensors.at("w")[1][0].item<float>(), 3.0f);

  const std::string code = "\x80\x04" + global("os", "system") + short_text("ls") + "\x85R.";
  EXPECT_NE(reason_for(write_checkpoint(dir.path(), "p4", code, {})).find("os system, which is not read"),
            std::string::npos);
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
      // Operations we do not read are named as the protocol names them.
      {"a set", "\x80\x04\x8f.", "unsupported pickle operation EMPTY_SET (0x8f)"},
      {"an object", proto + "cdatetime\ndate\n)\x81.", "NEWOBJ (0x81)"},
      {"no operation at all", proto + "\xff.", "unknown pickle operation 0xff"},
      {"a flood of values", proto + std::string(3'000'000, 'N') + ".", "too many values"},
      // One text copied through the memo until it fills the memory.
      {"memo copies", proto + text(std::string(1 << 20, 'x')) + "q\x00"s + [] {
         std::string gets;
         for (int i = 0; i < 100; ++i) gets += "h\x00"s;
         return gets;
       }() + ".",
       "too much text"},
  };
  for (const Case& c : cases) {
    const fs::path file = write_checkpoint(dir.path(), "c", c.pickle, {});
    try {
      (void)read_torch_checkpoint(file);
      ADD_FAILURE() << c.name << " was read";
    } catch (const CheckpointError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.reason), std::string::npos) << c.name << ": " << message;
      // The file and what it is not are said once.
      EXPECT_EQ(message.find("c.bin cannot be read as a PyTorch checkpoint: "), 0u) << message;
      EXPECT_EQ(message.find("cannot be read", 20), std::string::npos) << message;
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
  const auto tensors = read_torch_checkpoint(write_checkpoint(dir.path(), "nested", pickle, {}));
  EXPECT_TRUE(tensors.empty());
}

// A refused archive gives its file back: a program that is shown many
// damaged checkpoints must not run out of file descriptors.
TEST(TorchCheckpoint, RefusedArchivesCloseTheirFiles) {
  test::TempDir dir;
  const auto open_files = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"no directory", "PK\x03\x04" + std::string(60, 'x')},
      {"an empty archive", zip({})},
      {"a compressed pickle", zip({{"c/data.pkl", "", true, 1 << 10}})},
      {"a directory past the end", zip({{"c/data.pkl", "x"}}).substr(0, 40) + "PK\x05\x06" + std::string(18, '\xff')},
  };
  const auto before = open_files();
  for (int round = 0; round < 50; ++round)
    for (const auto& [name, bytes] : damaged) {
      const fs::path file = dir / "d.bin";
      test::write_file(file, bytes);
      EXPECT_THROW((void)TorchCheckpoint::open(file), CheckpointError) << name;
      EXPECT_THROW((void)torch_archive_records(file), CheckpointError) << name;
    }
  EXPECT_EQ(open_files(), before);
}

}  // namespace
}  // namespace vantrel::models
