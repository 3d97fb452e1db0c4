/*
 * Reads the tensors of a torch.save zip checkpoint without running its pickle. Archive parses the
 * zip central directory, ZIP64 included, into a map from record name to the place of its stored
 * bytes, and refuses records that are compressed, encrypted, outside the file or overlapping.
 * Unpickler interprets data.pkl with a small set of opcodes and a few known globals, and turns
 * storage references and tensor rebuilds into lazy StorageRef and TensorRef descriptions, each
 * checked against its record's size and a shared byte budget. collect flattens the nested
 * dictionaries into dotted names. TorchCheckpoint::open does all this once, and read() afterwards
 * loads each storage and builds the tensors, so the archive stays open between the two calls.
 */
#include "models/torch_checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vantrel::models {
namespace {

// Limits no torch.save checkpoint comes near; a hostile pickle is refused
// at them before it can ask for much memory.
constexpr uint64_t kMaxPickleBytes = 64ull << 20;
// Both pushes and memo puts count against this, so re-pushing one memo entry many times still adds
// up.
constexpr std::size_t kMaxValues = 2'000'000;      // values put on the stack or in the memo
constexpr std::size_t kMaxTextBytes = 64ull << 20;  // text copied onto the stack
// Checked against the directory's stated count before any entry is parsed; each entry must also
// have its own 46 bytes in the directory.
constexpr std::size_t kMaxRecords = 1'000'000;
// Size and stride lists longer than this are refused in reduce(), before their products are
// computed.
constexpr std::size_t kMaxRank = 32;
// Total uncompressed size of the compressed code/ records that names() accepts.
constexpr uint64_t kMaxInflatedCode = 64ull << 20;

// open() and read() catch this runtime_error and rethrow it as a CheckpointError that names the
// file.
[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

// One uncompressed record of the archive.
struct Record {
  // Points past the local header and its name and extra fields, at the data itself.
  uint64_t offset = 0;  // of its bytes in the file
  // The uncompressed size, taken from the central directory or from its ZIP64 extra field.
  uint64_t size = 0;
  // Set when the method is not "stored" or the two sizes differ; record() refuses such records and
  // names() lets them through only under code/.
  bool compressed = false;
};

// The archive's central directory, read without inflating anything: torch.save
// stores every record as it is, so its bytes can be read in place.
class Archive {
 public:
  explicit Archive(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of any program this process later executes.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail(std::strerror(errno));
    // The destructor does not run for a refused archive; each one would
    // keep its descriptor until the process ran out of them.
    try {
      // The size comes from seeking to the end; every later read uses pread with its own offset,
      // so the file position does not matter.
      const off_t end = ::lseek(fd_, 0, SEEK_END);
      if (end < 0) fail(std::strerror(errno));
      size_ = static_cast<uint64_t>(end);
      read_directory();
    } catch (...) {
      ::close(fd_);
      throw;
    }
  }
  ~Archive() {
    if (fd_ >= 0) ::close(fd_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // read() adds this to the caller's expansion budget as the limit for copies of strided tensors.
  uint64_t file_size() const { return size_; }
  // TorchScript archives compress their code; tensors and pickles are
  // always stored as they are.
  std::vector<std::string> names() const {
    // The names have the archive's folder already stripped, and they come in the unordered_map's
    // order, not the archive's.
    std::vector<std::string> out;
    uint64_t inflated = 0;
    for (const auto& [name, r] : records_) {
      if (r.compressed) {
        // rfind at position 0 is a prefix test.
        const bool code = name.rfind("code/", 0) == 0;
        if (!code) fail("the record " + name + " is compressed, which torch never writes");
        inflated += r.size;
        if (inflated > kMaxInflatedCode) fail("the archive's code inflates to more than a model's code");
      }
      out.push_back(name);
    }
    return out;
  }

  // A record by its name inside the archive's folder ("data.pkl", "data/0").
  const Record& record(const std::string& name) const {
    auto it = records_.find(name);
    if (it == records_.end()) fail("the archive lacks " + name);
    if (it->second.compressed) fail("the record " + name + " is compressed, which torch.save never writes");
    return it->second;
  }
  // Reads in chunks of at most 1 GiB; EINTR is retried, and an error or a zero-byte read fails.
  // The offset is not checked here: callers pass records whose bounds read_directory already
  // checked.
  void read(uint64_t offset, void* out, uint64_t n) const {
    auto* p = static_cast<char*>(out);
    while (n) {
      const ssize_t got = ::pread(fd_, p, std::min<uint64_t>(n, 1u << 30), static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) fail("the archive ends early");
      p += got;
      offset += static_cast<uint64_t>(got);
      n -= static_cast<uint64_t>(got);
    }
  }

 private:
  // Little-endian value of n bytes, n being at most 8.
  static uint64_t le(const unsigned char* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
  }
  std::vector<unsigned char> bytes(uint64_t offset, uint64_t n) const {
    // Written as n > size_ - offset so that offset + n cannot overflow.
    if (offset > size_ || n > size_ - offset) fail("the archive's directory points outside the file");
    std::vector<unsigned char> out(static_cast<std::size_t>(n));
    read(offset, out.data(), n);
    return out;
  }

  void read_directory() {
    // The end record sits in the last 22 bytes plus up to 64 KB of comment.
    const uint64_t tail_size = std::min<uint64_t>(size_, 22 + 65535);
    const auto tail = bytes(size_ - tail_size, tail_size);
    std::size_t eocd = std::string::npos;
    // Searches backwards from the last offset where 22 bytes still fit, so the end record nearest
    // the end of the file is taken; a tail shorter than 22 bytes leaves the loop empty.
    for (std::size_t i = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; i-- > 0;)
      if (le(&tail[i], 4) == 0x06054b50) {
        eocd = i;
        break;
      }
    if (eocd == std::string::npos) fail("the zip archive has no directory");
    const unsigned char* e = &tail[eocd];
    uint64_t count = le(e + 10, 2), dir_size = le(e + 12, 4), dir_offset = le(e + 16, 4);
    // A field filled with all ones means its real value lives in the ZIP64 end record.
    if (count == 0xffff || dir_size == 0xffffffff || dir_offset == 0xffffffff) {
      // ZIP64: the locator just before the end record points at the larger one.
      const uint64_t eocd_pos = size_ - tail_size + eocd;
      if (eocd_pos < 20) fail("the zip archive's directory is damaged");
      const auto locator = bytes(eocd_pos - 20, 20);
      if (le(locator.data(), 4) != 0x07064b50) fail("the zip archive's directory is damaged");
      // The locator's 8-byte field at offset 8 gives where the ZIP64 end record starts; bytes()
      // checks that its 56 bytes lie in the file.
      const auto z = bytes(le(locator.data() + 8, 8), 56);
      if (le(z.data(), 4) != 0x06064b50) fail("the zip archive's directory is damaged");
      count = le(z.data() + 32, 8);
      dir_size = le(z.data() + 40, 8);
      dir_offset = le(z.data() + 48, 8);
    }
    if (count > kMaxRecords) fail("the archive holds too many records");
    const auto dir = bytes(dir_offset, dir_size);
    std::vector<std::pair<std::string, Record>> entries;
    std::vector<std::pair<uint64_t, uint64_t>> spans;  // each record's local header to its end
    std::size_t at = 0;
    for (uint64_t i = 0; i < count; ++i) {
      // dir.size() - at cannot underflow, because at only grows by lengths checked against what
      // remains.
      if (dir.size() - at < 46 || le(&dir[at], 4) != 0x02014b50) fail("the zip archive's directory is damaged");
      const unsigned char* c = &dir[at];
      const uint64_t flags = le(c + 8, 2), method = le(c + 10, 2);
      uint64_t compressed_size = le(c + 20, 4), size = le(c + 24, 4), local = le(c + 42, 4);
      const std::size_t name_len = le(c + 28, 2), extra_len = le(c + 30, 2), comment_len = le(c + 32, 2);
      if (dir.size() - at - 46 < name_len + extra_len + comment_len) fail("the zip archive's directory is damaged");
      std::string name(reinterpret_cast<const char*>(c + 46), name_len);
      // ZIP64 sizes and offset, in this order, for the fields that overflowed.
      for (std::size_t x = 0; x + 4 <= extra_len;) {
        const unsigned char* f = c + 46 + name_len + x;
        const std::size_t id = le(f, 2), len = le(f + 2, 2);
        // A field running past the extra area ends the scan instead of failing.
        if (x + 4 + len > extra_len) break;
        if (id == 1) {
          std::size_t k = 0;
          // Only fields that were all ones take an 8-byte value, each from the next slot; if only
          // the local offset overflowed, it is read from the first slot.
          for (uint64_t* field : {&size, &compressed_size, &local})
            if (*field == 0xffffffff) {
              if (k + 8 > len) fail("the zip archive's directory is damaged");
              *field = le(f + 4 + k, 8);
              k += 8;
            }
        }
        x += 4 + len;
      }
      // Moves to the next entry past its name, extra field and comment.
      at += 46 + name_len + extra_len + comment_len;
      if (flags & 1) fail("the record " + name + " is encrypted");
      Record r;
      r.compressed = method != 0 || compressed_size != size;
      // The local header has 30 fixed bytes, which must lie in the file.
      if (local > size_ || size_ - local < 30) fail("the record " + name + " lies outside the file");
      const auto header = bytes(local, 30);
      if (le(header.data(), 4) != 0x04034b50) fail("the record " + name + " has no local header");
      // The data starts after the local header's own name and extra lengths (offsets 26 and 28),
      // which may differ from those in the central directory.
      r.offset = local + 30 + le(header.data() + 26, 2) + le(header.data() + 28, 2);
      if (r.offset > size_ || compressed_size > size_ - r.offset) fail("the record " + name + " lies outside the file");
      r.size = size;
      // A span runs from the local header to the end of the stored bytes, so the compressed size
      // is what counts here.
      spans.emplace_back(local, r.offset + compressed_size);
      entries.emplace_back(std::move(name), r);
    }
    // Records that share bytes would let a small file be read many times over.
    std::sort(spans.begin(), spans.end());
    // With the spans sorted by start, an overlap shows as a start before the previous end; spans
    // that only touch pass, because ends are exclusive.
    for (std::size_t i = 1; i < spans.size(); ++i)
      if (spans[i].first < spans[i - 1].second) fail("two records of the archive share bytes");
    // torch.save puts every record in one folder named after the file;
    // names are kept without it.
    if (entries.empty()) fail("the archive is empty");
    const std::string& first = entries.front().first;
    // The folder is the first name up to and including its first '/'; with no slash, npos + 1
    // wraps to 0, the folder is empty and every name is kept whole.
    const std::string folder = first.substr(0, first.find('/') + 1);
    for (auto& [name, r] : entries) {
      // Entries outside the first entry's folder are left out of records_.
      if (name.compare(0, folder.size(), folder) != 0) continue;
      // Two names that become equal once the folder is stripped are refused.
      if (!records_.emplace(name.substr(folder.size()), r).second) fail("the archive names " + name + " twice");
    }
  }

  int fd_ = -1;
  uint64_t size_ = 0;
  std::unordered_map<std::string, Record> records_;
};

// A storage the pickle names: its bytes are read only when a tensor that is
// kept needs them.
struct StorageRef {
  // "data/" followed by the pickle's storage key.
  std::string record;
  at::ScalarType dtype = at::kFloat;
  // Element count stated by the pickle; persistent() checks the record holds at least this many
  // elements of dtype.
  int64_t numel = 0;
  // Filled by TorchCheckpoint::read() and reused by every tensor that shares this storage.
  at::Tensor data;  // once read
};
// A view of a storage; offset, size and stride are in elements and reduce() has checked they stay
// inside numel.
struct TensorRef {
  std::shared_ptr<StorageRef> storage;
  int64_t offset = 0;
  std::vector<int64_t> size, stride;
};
using StoragePtr = std::shared_ptr<StorageRef>;
using TensorPtr = std::shared_ptr<const TensorRef>;

struct Value;
using Items = std::shared_ptr<std::vector<Value>>;
using Dict = std::shared_ptr<std::vector<std::pair<Value, Value>>>;
// Module and name joined by one space, compared whole against the names in storage_type() and
// reduce().
struct Global {
  std::string name;  // "module name"
};
// Pushed by MARK; pop_to_mark() searches down the stack for the topmost one.
struct Mark {};
struct None {};

// Lists and tuples are both Items, told apart by is_tuple. Containers are held by shared_ptr, so a
// memo entry and the stack share one container and changes through either show in both.
struct Value {
  std::variant<None, Mark, bool, int64_t, double, std::string, Items, Dict, Global, StoragePtr, TensorPtr> v;
  bool is_tuple = false;
};

// Maps legacy storage globals to scalar types; any other global fails, so an unknown type never
// reaches elementSize.
at::ScalarType storage_type(const std::string& global) {
  static const std::map<std::string, at::ScalarType> types = {
      {"torch FloatStorage", at::kFloat},   {"torch DoubleStorage", at::kDouble}, {"torch HalfStorage", at::kHalf},
      {"torch BFloat16Storage", at::kBFloat16}, {"torch LongStorage", at::kLong}, {"torch IntStorage", at::kInt},
      {"torch ShortStorage", at::kShort},   {"torch CharStorage", at::kChar},     {"torch ByteStorage", at::kByte},
      {"torch BoolStorage", at::kBool}};
  auto it = types.find(global);
  if (it == types.end()) fail("unknown storage type " + global);
  return it->second;
}

// What the message says of an operation we do not read, in the protocol's names.
std::string unsupported(uint8_t op) {
  static const std::map<uint8_t, const char*> names = {
      {'(', "MARK"}, {'.', "STOP"}, {'0', "POP"}, {'1', "POP_MARK"}, {'2', "DUP"}, {'F', "FLOAT"}, {'I', "INT"},
      {'J', "BININT"}, {'K', "BININT1"}, {'L', "LONG"}, {'M', "BININT2"}, {'N', "NONE"}, {'P', "PERSID"},
      {'Q', "BINPERSID"}, {'R', "REDUCE"}, {'S', "STRING"}, {'T', "BINSTRING"}, {'U', "SHORT_BINSTRING"},
      {'V', "UNICODE"}, {'X', "BINUNICODE"}, {'a', "APPEND"}, {'b', "BUILD"}, {'c', "GLOBAL"}, {'d', "DICT"},
      {'}', "EMPTY_DICT"}, {'e', "APPENDS"}, {'g', "GET"}, {'h', "BINGET"}, {'i', "INST"}, {'j', "LONG_BINGET"},
      {'l', "LIST"}, {']', "EMPTY_LIST"}, {'o', "OBJ"}, {'p', "PUT"}, {'q', "BINPUT"}, {'r', "LONG_BINPUT"},
      {'s', "SETITEM"}, {'t', "TUPLE"}, {')', "EMPTY_TUPLE"}, {'u', "SETITEMS"}, {'G', "BINFLOAT"},
      {'B', "BINBYTES"}, {'C', "SHORT_BINBYTES"}, {0x80, "PROTO"}, {0x81, "NEWOBJ"}, {0x82, "EXT1"},
      {0x83, "EXT2"}, {0x84, "EXT4"}, {0x85, "TUPLE1"}, {0x86, "TUPLE2"}, {0x87, "TUPLE3"}, {0x88, "NEWTRUE"},
      {0x89, "NEWFALSE"}, {0x8a, "LONG1"}, {0x8b, "LONG4"}, {0x8c, "SHORT_BINUNICODE"}, {0x8d, "BINUNICODE8"},
      {0x8e, "BINBYTES8"}, {0x8f, "EMPTY_SET"}, {0x90, "ADDITEMS"}, {0x91, "FROZENSET"}, {0x92, "NEWOBJ_EX"},
      {0x93, "STACK_GLOBAL"}, {0x94, "MEMOIZE"}, {0x95, "FRAME"}, {0x96, "BYTEARRAY8"}, {0x97, "NEXT_BUFFER"},
      {0x98, "READONLY_BUFFER"}};
  // Room for "0x", two hex digits and the terminator.
  char code[8];
  std::snprintf(code, sizeof code, "0x%02x", op);
  auto it = names.find(op);
  if (it == names.end()) return std::string("unknown pickle operation ") + code;
  return std::string("unsupported pickle operation ") + it->second + " (" + code + ")";
}

// Runs over [data, data + size); the archive is consulted only to check that storage records exist
// and are long enough, and expanded_bytes is the budget for tensors larger than their storage.
class Unpickler {
 public:
  Unpickler(const char* data, std::size_t size, const Archive& archive, uint64_t expanded_bytes)
      : p_(data), end_(data + size), archive_(archive), expanded_left_(expanded_bytes) {}

  // Loops until STOP and returns the top of the stack. Every opcode outside the switch fails, and
  // REDUCE only dispatches to the globals named in reduce(), so nothing in the pickle is called.
  Value run() {
    while (true) {
      const uint8_t op = byte();
      switch (op) {
        // The protocol version is read and ignored; a FRAME's 8-byte length is skipped, because
        // the whole pickle is already in memory.
        case 0x80: byte(); break;                                   // PROTO
        case 0x95: take(8); break;                                  // FRAME
        case '.': return pop();                                     // STOP
        case '(': push({Mark{}}); break;                            // MARK
        case 'N': push({None{}}); break;
        case 0x88: push({true}); break;
        case 0x89: push({false}); break;
        // BININT1 and BININT2 are unsigned; BININT is a signed 32-bit value.
        case 'K': push({int64_t(byte())}); break;                   // BININT1
        case 'M': push({int64_t(uint16_t(le(2)))}); break;          // BININT2
        case 'J': push({int64_t(int32_t(le(4)))}); break;           // BININT
        case 0x8a: {                                                // LONG1
          const std::size_t n = byte();
          if (n > 8) fail("integer too large");
          int64_t v = n ? int64_t(le(n)) : 0;
          // Sign extension for short lengths: n = 1 with byte 0xff gives 255, the top bit is set,
          // so 255 - 256 = -1. At n = 8 the cast already yields two's complement.
          if (n && n < 8 && (v >> (8 * n - 1)) & 1) v -= int64_t(1) << (8 * n);
          push({v});
          break;
        }
        case 'G': {                                                 // BINFLOAT, big-endian
          uint64_t bits = 0;
          // The bytes are taken most significant first, then the bit pattern is copied into the
          // double.
          for (int i = 0; i < 8; ++i) bits = (bits << 8) | byte();
          double d;
          std::memcpy(&d, &bits, 8);
          push({d});
          break;
        }
        case 'X': push({text(le(4))}); break;                       // BINUNICODE
        case 0x8c: push({text(byte())}); break;                     // SHORT_BINUNICODE
        case 0x8d: push({text(le(8))}); break;                      // BINUNICODE8
        case 'c': {                                                 // GLOBAL
          // GLOBAL reads two newline-terminated lines.
          const std::string module = line(), name = line();
          push({Global{module + " " + name}});
          break;
        }
        case 0x93: {                                                // STACK_GLOBAL
          // The name is popped first because the module was pushed before it.
          const Value name = pop(), module = pop();
          const auto* n = std::get_if<std::string>(&name.v);
          const auto* m = std::get_if<std::string>(&module.v);
          if (!n || !m) fail("STACK_GLOBAL expects two texts");
          push({Global{*m + " " + *n}});
          break;
        }
        // Tuples are marked finished as soon as they are built, so nothing can be added to them
        // later.
        case ')': push(sequence({}, true)); break;
        case 0x85: push(sequence(popn(1), true)); break;
        case 0x86: push(sequence(popn(2), true)); break;
        case 0x87: push(sequence(popn(3), true)); break;
        case 't': push(sequence(pop_to_mark(), true)); break;
        case ']': push(sequence({}, false)); break;
        case 'l': push(sequence(pop_to_mark(), false)); break;
        // nest() checks the depth and finished rules before the item is added; list() fails if the
        // top is not a list.
        case 'a': {
          Value v = pop();
          nest(top(), v);
          list(top()).push_back(std::move(v));
          break;
        }
        case 'e': {
          auto items = pop_to_mark();
          for (const auto& v : items) nest(top(), v);
          auto& l = list(top());
          l.insert(l.end(), items.begin(), items.end());
          break;
        }
        case '}': push(new_dict()); break;
        // The value is above the key on the stack, so it is popped first.
        case 's': {
          Value v = pop(), k = pop();
          nest(top(), k);
          nest(top(), v);
          dict(top()).emplace_back(std::move(k), std::move(v));
          break;
        }
        case 'u': {
          auto items = pop_to_mark();
          if (items.size() % 2) fail("odd SETITEMS");
          for (const auto& v : items) nest(top(), v);
          auto& d = dict(top());
          for (std::size_t i = 0; i < items.size(); i += 2) d.emplace_back(items[i], items[i + 1]);
          break;
        }
        case 'q': put(byte()); break;                               // BINPUT
        case 'r': put(le(4)); break;                                // LONG_BINPUT
        // MEMOIZE stores under the next free index, the memo's current size.
        case 0x94: put(memo_.size()); break;                        // MEMOIZE
        // A GET pushes a copy of the Value; a container in it is shared, not copied.
        case 'h': push(memo(byte())); break;                        // BINGET
        case 'j': push(memo(le(4))); break;                         // LONG_BINGET
        // BINPERSID turns the popped storage tuple into a StorageRef.
        case 'Q': push(persistent(pop())); break;                   // BINPERSID
        case 'R': {                                                 // REDUCE
          Value args = pop(), callable = pop();
          push(reduce(callable, args));
          break;
        }
        // BUILD pops the state and leaves the object below it unchanged.
        case 'b': pop(); break;  // BUILD: only a state dict's _metadata, which we do not need
        default: fail(unsupported(op));
      }
    }
  }

 private:
  uint8_t byte() {
    if (p_ >= end_) fail("the pickle ends early");
    return static_cast<uint8_t>(*p_++);
  }
  // Compares the remaining length with n, not p_ + n with end_, so a huge n cannot overflow the
  // pointer.
  const char* take(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) fail("the pickle ends early");
    const char* at = p_;
    p_ += n;
    return at;
  }
  uint64_t le(std::size_t n) {
    const char* at = take(n);
    uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= uint64_t(static_cast<uint8_t>(at[i])) << (8 * i);
    return v;
  }
  // take() fails before the string is built, so a huge length from BINUNICODE8 allocates nothing.
  std::string text(uint64_t n) { return std::string(take(n), n); }
  // Bytes up to the newline, which is dropped; reaching the end of the buffer fails.
  std::string line() {
    std::string s;
    for (char c; (c = static_cast<char>(byte())) != '\n';) s += c;
    return s;
  }
  // Memo entries are copies, and a few bytes of pickle push them again:
  // what they cost is counted.
  const Value& charge(const Value& v) {
    if (++values_ > kMaxValues) fail("the pickle builds too many values");
    if (const auto* t = std::get_if<std::string>(&v.v); t && (text_bytes_ += t->size()) > kMaxTextBytes)
      fail("the pickle builds too much text");
    return v;
  }
  void push(Value v) {
    charge(v);
    stack_.push_back(std::move(v));
  }
  // The entry copies the top of the stack and replaces any earlier entry under the same key.
  void put(uint64_t key) { memo_[key] = charge(top()); }
  Value pop() {
    if (stack_.empty()) fail("pickle stack underflow");
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return v;
  }
  Value& top() {
    if (stack_.empty()) fail("pickle stack underflow");
    return stack_.back();
  }
  // The n values come back in stack order, bottom first.
  std::vector<Value> popn(std::size_t n) {
    if (stack_.size() < n) fail("pickle stack underflow");
    std::vector<Value> out(std::make_move_iterator(stack_.end() - n), std::make_move_iterator(stack_.end()));
    stack_.resize(stack_.size() - n);
    return out;
  }
  // Returns the values above the topmost mark in their order and removes the mark along with them.
  std::vector<Value> pop_to_mark() {
    for (std::size_t i = stack_.size(); i-- > 0;)
      if (std::holds_alternative<Mark>(stack_[i].v)) {
        std::vector<Value> out(std::make_move_iterator(stack_.begin() + i + 1), std::make_move_iterator(stack_.end()));
        stack_.resize(i);
        return out;
      }
    fail("pickle MARK missing");
  }
  // A hostile pickle could nest containers deeply enough to overflow the
  // stack when they are destroyed, or put a container inside itself. A
  // container is finished once it is put into another (torch.save never
  // changes it after that), so its recorded depth stays true.
  static constexpr int kMaxDepth = 32;
  // An empty container has depth 1 and a value that is not a container has depth 0, so a list in a
  // dict in a list ends with depth 3 at the outer list.
  struct Shape {
    int depth = 1;
    bool finished = false;
  };
  static const void* container_of(const Value& v) {
    if (const auto* l = std::get_if<Items>(&v.v)) return l->get();
    if (const auto* d = std::get_if<Dict>(&v.v)) return d->get();
    return nullptr;
  }
  // Marking the child finished also prevents indirect cycles: after B is put into A, B is
  // finished, so putting A into B fails. Only a container inside itself needs the pointer test.
  void nest(const Value& parent, const Value& child) {
    const void* p = container_of(parent);
    if (!p) return;  // list() or dict() reports the wrong kind
    Shape child_shape;
    if (const void* c = container_of(child)) {
      if (c == p) fail("a pickle container holds itself");
      Shape& cs = shapes_[c];
      cs.finished = true;
      child_shape = cs;
    } else {
      child_shape.depth = 0;
    }
    Shape& ps = shapes_[p];
    if (ps.finished) fail("the pickle changes a container it already used");
    ps.depth = std::max(ps.depth, child_shape.depth + 1);
    if (ps.depth > kMaxDepth) fail("the pickle nests containers too deeply");
  }
  // The items are checked by nest() while the new container is still empty, then swapped in.
  Value sequence(std::vector<Value> items, bool is_tuple) {
    Value v{std::make_shared<std::vector<Value>>()};
    v.is_tuple = is_tuple;
    // Resetting the entry means a new container at a freed container's address does not inherit
    // its old shape.
    shapes_[container_of(v)] = Shape{};
    for (const auto& item : items) nest(v, item);
    std::get<Items>(v.v)->swap(items);
    if (is_tuple) shapes_[container_of(v)].finished = true;
    return v;
  }
  Value new_dict() {
    Value v{std::make_shared<std::vector<std::pair<Value, Value>>>()};
    shapes_[container_of(v)] = Shape{};
    return v;
  }
  static std::vector<Value>& list(Value& v) {
    if (auto* l = std::get_if<Items>(&v.v)) return **l;
    fail("pickle expects a list");
  }
  static std::vector<std::pair<Value, Value>>& dict(Value& v) {
    if (auto* d = std::get_if<Dict>(&v.v)) return **d;
    fail("pickle expects a dictionary");
  }
  // Returns a copy, which push() then charges like any other value.
  Value memo(uint64_t key) {
    auto it = memo_.find(key);
    if (it == memo_.end()) fail("pickle memo entry missing");
    return it->second;
  }
  static const std::vector<Value>& items(const Value& v) {
    if (const auto* l = std::get_if<Items>(&v.v)) return **l;
    fail("pickle expects a tuple");
  }
  static int64_t integer(const Value& v) {
    if (const auto* i = std::get_if<int64_t>(&v.v)) return *i;
    fail("pickle expects an integer");
  }
  static std::string shape_text(const std::vector<int64_t>& size) {
    std::string out = "[";
    for (std::size_t i = 0; i < size.size(); ++i) out += (i ? ", " : "") + std::to_string(size[i]);
    return out + "]";
  }
  static std::vector<int64_t> integers(const Value& v) {
    std::vector<int64_t> out;
    for (const auto& x : items(v)) out.push_back(integer(x));
    return out;
  }

  // Expects ("storage", type global, key, element 3, numel); element 3 is not read. Storages are
  // cached by key, so every tensor naming one key shares one StorageRef and its bytes are read
  // once.
  Value persistent(const Value& pid) {
    const auto& t = items(pid);
    if (t.size() < 5 || !std::holds_alternative<std::string>(t[0].v) || std::get<std::string>(t[0].v) != "storage")
      fail("unknown persistent id");
    const auto* type = std::get_if<Global>(&t[1].v);
    const auto* key = std::get_if<std::string>(&t[2].v);
    if (!type || !key) fail("malformed storage reference");
    auto cached = storages_.find(*key);
    if (cached != storages_.end()) return {cached->second};
    auto storage = std::make_shared<StorageRef>();
    storage->record = "data/" + *key;
    storage->dtype = storage_type(type->name);
    storage->numel = integer(t[4]);
    const Record& record = archive_.record(storage->record);
    uint64_t need = 0;
    // numel times element size must neither overflow nor exceed the record's size.
    if (storage->numel < 0 ||
        __builtin_mul_overflow(static_cast<uint64_t>(storage->numel), at::elementSize(storage->dtype), &need) ||
        record.size < need)
      fail(storage->record + " is shorter than its tensor");
    storages_[*key] = storage;
    return {storage};
  }

  Value reduce(const Value& callable, const Value& args) {
    const auto* g = std::get_if<Global>(&callable.v);
    if (!g) fail("pickle calls something that is not a known function");
    const auto& a = items(args);
    // An OrderedDict call becomes an empty dictionary whatever its arguments; SETITEMS fills it
    // afterwards.
    if (g->name == "collections OrderedDict") return new_dict();
    if (g->name == "torch._utils _rebuild_tensor_v2") {
      if (a.size() < 4) fail("malformed tensor");
      const auto* storage = std::get_if<StoragePtr>(&a[0].v);
      if (!storage) fail("tensor without storage");
      const int64_t offset = integer(a[1]);
      auto size = integers(a[2]), stride = integers(a[3]);
      if (size.size() != stride.size() || size.size() > kMaxRank) fail("malformed tensor shape");
      // last tracks the highest element index: offset 2, size [3, 4], stride [4, 1] reach 2 + 8 +
      // 3 = 13, so the storage needs at least 14 elements. A zero dimension makes the tensor empty
      // and sets last to -1, which passes the check.
      int64_t last = offset;
      for (std::size_t i = 0; i < size.size(); ++i) {
        if (size[i] < 0 || stride[i] < 0) fail("malformed tensor shape");
        if (size[i] == 0) last = -1;
        int64_t reach = 0;
        if (last >= 0 && (__builtin_mul_overflow(size[i] - 1, stride[i], &reach) ||
                          __builtin_add_overflow(last, reach, &last)))
          fail("a tensor reaches past its storage");
      }
      if (offset < 0 || last >= (*storage)->numel) fail("a tensor reaches past its storage");
      // Zero or overlapping strides let a few bytes stand for a huge tensor,
      // which making it contiguous would allocate: a tensor may hold more
      // elements than the storage behind it only within what the caller
      // allowed for all of them together.
      int64_t numel = 1;
      bool fits = true;
      for (int64_t d : size)
        if (__builtin_mul_overflow(numel, d, &numel)) fits = false;
      if (fits && numel > (*storage)->numel) {
        uint64_t extra = 0;
        fits = !__builtin_mul_overflow(static_cast<uint64_t>(numel - (*storage)->numel),
                                       static_cast<uint64_t>(at::elementSize((*storage)->dtype)), &extra) &&
               extra <= expanded_left_;
        if (fits) expanded_left_ -= extra;
      }
      if (!fits)
        fail("a tensor of shape " + shape_text(size) + " needs more elements than its storage holds (" +
             std::to_string((*storage)->numel) + ")");
      return {std::make_shared<const TensorRef>(TensorRef{*storage, offset, std::move(size), std::move(stride)})};
    }
    // libtorch's own pickle_save tags typed dictionaries with their type.
    if (g->name == "torch.jit._pickle restore_type_tag") {
      // The type tag is dropped and the tagged container itself is returned.
      if (a.empty() || !container_of(a[0])) fail("malformed type tag");
      return a[0];
    }
    // Only the tensor is kept; the other rebuild arguments are ignored.
    if (g->name == "torch._utils _rebuild_parameter") {
      if (a.empty() || !std::holds_alternative<TensorPtr>(a[0].v)) fail("malformed parameter");
      return a[0];
    }
    fail("the checkpoint uses " + g->name + ", which is not read");
  }

  const char* p_;
  const char* end_;
  const Archive& archive_;
  // One budget shared by every tensor of the pickle, decreased by each that exceeds its storage.
  uint64_t expanded_left_ = 0;
  std::vector<Value> stack_;
  std::unordered_map<uint64_t, Value> memo_;
  std::map<std::string, StoragePtr> storages_;
  std::size_t values_ = 0, text_bytes_ = 0;
  // Keyed by container address; new containers reset their entry in sequence() and new_dict().
  std::unordered_map<const void*, Shape> shapes_;
};

// Walks dictionaries with text keys, joining the keys with dots: {"model": {"w": T}} gives
// "model.w". Non-text keys, lists, other values and anything deeper than 8 levels are skipped, and
// a repeated name keeps the last tensor.
void collect(const Value& v, const std::string& prefix, std::map<std::string, TensorPtr>& out, int depth) {
  if (depth > 8) return;
  if (const auto* t = std::get_if<TensorPtr>(&v.v)) {
    out[prefix] = *t;
    return;
  }
  if (const auto* d = std::get_if<Dict>(&v.v))
    for (const auto& [k, x] : **d)
      if (const auto* key = std::get_if<std::string>(&k.v)) collect(x, prefix.empty() ? *key : prefix + "." + *key, out, depth + 1);
}

// Only the file name, not the full path, appears in messages.
std::string checkpoint_name(const std::filesystem::path& path) { return path.filename().string(); }

// Every failure says once which file and why.
[[noreturn]] void fail_reading(const std::filesystem::path& path, const std::string& why) {
  throw CheckpointError(checkpoint_name(path) + " cannot be read as a PyTorch checkpoint: " + why);
}

}  // namespace

// The archive stays open here after open() so that read() can fetch the storages.
struct TorchCheckpoint::Impl {
  std::filesystem::path path;
  std::unique_ptr<Archive> archive;
  std::map<std::string, TensorPtr> tensors;
  uint64_t expanded_bytes = 0;
};

TorchCheckpoint::TorchCheckpoint() : impl_(std::make_unique<Impl>()) {}
TorchCheckpoint::TorchCheckpoint(TorchCheckpoint&&) noexcept = default;
TorchCheckpoint& TorchCheckpoint::operator=(TorchCheckpoint&&) noexcept = default;
TorchCheckpoint::~TorchCheckpoint() = default;

// The first four bytes are checked through an ifstream before the archive is parsed, so a file
// that is not a zip fails with its own message.
TorchCheckpoint TorchCheckpoint::open(const std::filesystem::path& path, uint64_t expanded_bytes) {
  const std::string name = checkpoint_name(path);
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CheckpointError(name + " is missing or unreadable");
    char magic[4] = {};
    in.read(magic, 4);
    // What torch.save writes is a zip archive; anything else is not worth unpickling.
    if (in.gcount() != 4 || std::memcmp(magic, "PK\x03\x04", 4) != 0)
      throw CheckpointError(name + " is not a PyTorch checkpoint (no zip archive)");
  }
  TorchCheckpoint checkpoint;
  Impl& m = *checkpoint.impl_;
  m.path = path;
  m.expanded_bytes = expanded_bytes;
  try {
    m.archive = std::make_unique<Archive>(path);
    const Record& pkl = m.archive->record("data.pkl");
    // The pickle is read whole into memory, hence the cap.
    if (pkl.size > kMaxPickleBytes) fail("data.pkl is implausibly large");
    std::vector<char> data(static_cast<std::size_t>(pkl.size));
    m.archive->read(pkl.offset, data.data(), pkl.size);
    Unpickler unpickler(data.data(), data.size(), *m.archive, expanded_bytes);
    collect(unpickler.run(), "", m.tensors, 0);
  } catch (const c10::Error& e) {
    fail_reading(path, e.what_without_backtrace());
  } catch (const std::exception& e) {
    fail_reading(path, e.what());
  }
  return checkpoint;
}

// Shapes come from the TensorRefs, so no tensor data is read.
std::map<std::string, std::vector<int64_t>> TorchCheckpoint::shapes() const {
  std::map<std::string, std::vector<int64_t>> out;
  for (const auto& [name, t] : impl_->tensors) out[name] = t->size;
  return out;
}

// Storages loaded by an earlier call stay in their StorageRef and are reused; the done map and the
// copy count start afresh each call.
std::map<std::string, at::Tensor> TorchCheckpoint::read() {
  Impl& m = *impl_;
  try {
    std::map<std::string, at::Tensor> out;
    std::unordered_map<const TensorRef*, at::Tensor> done;  // a tensor kept under two names is made once
    // Copies of strided tensors come on top of the storages; together they
    // stay within what the file holds.
    uint64_t copied = 0;
    for (const auto& [name, ref] : m.tensors) {
      if (auto it = done.find(ref.get()); it != done.end()) {
        out[name] = it->second;
        continue;
      }
      StorageRef& s = *ref->storage;
      if (!s.data.defined()) {
        const Record& record = m.archive->record(s.record);
        // A storage with zero elements skips the read and stays an empty tensor.
        at::Tensor data = at::empty({s.numel}, at::TensorOptions().dtype(s.dtype));
        if (s.numel) m.archive->read(record.offset, data.data_ptr(), static_cast<uint64_t>(s.numel) * data.element_size());
        s.data = std::move(data);
      }
      // The offset, size and stride were checked in reduce() to stay within numel.
      at::Tensor view = s.data.as_strided(ref->size, ref->stride, ref->offset);
      // Contiguous views share the storage's memory; only strided views are copied, and only those
      // count toward the copy limit.
      if (!view.is_contiguous()) {
        copied += static_cast<uint64_t>(view.numel()) * view.element_size();
        if (copied > m.archive->file_size() + m.expanded_bytes)
          fail("its tensors need more memory than the file holds");
        view = view.contiguous();
      }
      done[ref.get()] = view;
      out[name] = std::move(view);
    }
    return out;
  } catch (const c10::Error& e) {
    fail_reading(m.path, e.what_without_backtrace());
  } catch (const std::exception& e) {
    fail_reading(m.path, e.what());
  }
}

// Opens and reads in one step; the archive closes when the temporary checkpoint is destroyed.
std::map<std::string, at::Tensor> read_torch_checkpoint(const std::filesystem::path& path, uint64_t expanded_bytes) {
  return TorchCheckpoint::open(path, expanded_bytes).read();
}

// Parses only the directory; failures come back as a CheckpointError naming the file.
std::vector<std::string> torch_archive_records(const std::filesystem::path& path) {
  try {
    return Archive(path).names();
  } catch (const std::exception& e) {
    fail_reading(path, e.what());
  }
}

// A tensor without storage passes, and an element size of zero leaves room for no elements. A
// 40-byte float storage holds 10 elements, so a tensor of 12 elements is refused; the storage
// offset is not counted.
void check_tensor_fits_storage(const std::string& name, const at::Tensor& tensor) {
  if (!tensor.has_storage()) return;
  const uint64_t item = tensor.element_size();
  const uint64_t available = item ? tensor.storage().nbytes() / item : 0;
  if (static_cast<uint64_t>(tensor.numel()) > available)
    throw CheckpointError(name + " needs more elements (" + std::to_string(tensor.numel()) +
                          ") than its storage holds (" + std::to_string(available) + ")");
}

}  // namespace vantrel::models
