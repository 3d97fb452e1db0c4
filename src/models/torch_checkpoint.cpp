#include "models/torch_checkpoint.h"

#include <caffe2/serialize/inline_container.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vantrel::models {
namespace {

struct Value;
using Items = std::shared_ptr<std::vector<Value>>;
using Dict = std::shared_ptr<std::vector<std::pair<Value, Value>>>;
struct Global {
  std::string name;  // "module name"
};
struct Mark {};
struct None {};

struct Value {
  std::variant<None, Mark, bool, int64_t, double, std::string, Items, Dict, Global, at::Tensor> v;
  bool is_tuple = false;
};

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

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

class Unpickler {
 public:
  Unpickler(const char* data, std::size_t size, caffe2::serialize::PyTorchStreamReader& archive)
      : p_(data), end_(data + size), archive_(archive) {}

  Value run() {
    while (true) {
      const uint8_t op = byte();
      switch (op) {
        case 0x80: byte(); break;                                   // PROTO
        case 0x95: take(8); break;                                  // FRAME
        case '.': return pop();                                     // STOP
        case '(': push({Mark{}}); break;                            // MARK
        case 'N': push({None{}}); break;
        case 0x88: push({true}); break;
        case 0x89: push({false}); break;
        case 'K': push({int64_t(byte())}); break;                   // BININT1
        case 'M': push({int64_t(uint16_t(le(2)))}); break;          // BININT2
        case 'J': push({int64_t(int32_t(le(4)))}); break;           // BININT
        case 0x8a: {                                                // LONG1
          const std::size_t n = byte();
          if (n > 8) fail("integer too large");
          int64_t v = n ? int64_t(le(n)) : 0;
          if (n && n < 8 && (v >> (8 * n - 1)) & 1) v -= int64_t(1) << (8 * n);
          push({v});
          break;
        }
        case 'G': {                                                 // BINFLOAT, big-endian
          uint64_t bits = 0;
          for (int i = 0; i < 8; ++i) bits = (bits << 8) | byte();
          double d;
          std::memcpy(&d, &bits, 8);
          push({d});
          break;
        }
        case 'X': push({text(le(4))}); break;                       // BINUNICODE
        case 0x8c: push({text(byte())}); break;                     // SHORT_BINUNICODE
        case 'c': {                                                 // GLOBAL
          const std::string module = line(), name = line();
          push({Global{module + " " + name}});
          break;
        }
        case ')': push(sequence({}, true)); break;
        case 0x85: push(sequence(popn(1), true)); break;
        case 0x86: push(sequence(popn(2), true)); break;
        case 0x87: push(sequence(popn(3), true)); break;
        case 't': push(sequence(pop_to_mark(), true)); break;
        case ']': push(sequence({}, false)); break;
        case 'l': push(sequence(pop_to_mark(), false)); break;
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
        case 'q': memo_[byte()] = top(); break;                     // BINPUT
        case 'r': memo_[le(4)] = top(); break;                      // LONG_BINPUT
        case 0x94: memo_[memo_.size()] = top(); break;              // MEMOIZE
        case 'h': push(memo(byte())); break;                        // BINGET
        case 'j': push(memo(le(4))); break;                         // LONG_BINGET
        case 'Q': push(persistent(pop())); break;                   // BINPERSID
        case 'R': {                                                 // REDUCE
          Value args = pop(), callable = pop();
          push(reduce(callable, args));
          break;
        }
        case 'b': pop(); break;  // BUILD: only a state dict's _metadata, which we do not need
        default: fail("unsupported pickle operation " + std::to_string(op));
      }
    }
  }

 private:
  uint8_t byte() {
    if (p_ >= end_) fail("the pickle ends early");
    return static_cast<uint8_t>(*p_++);
  }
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
  std::string text(uint64_t n) { return std::string(take(n), n); }
  std::string line() {
    std::string s;
    for (char c; (c = static_cast<char>(byte())) != '\n';) s += c;
    return s;
  }
  void push(Value v) { stack_.push_back(std::move(v)); }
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
  std::vector<Value> popn(std::size_t n) {
    if (stack_.size() < n) fail("pickle stack underflow");
    std::vector<Value> out(std::make_move_iterator(stack_.end() - n), std::make_move_iterator(stack_.end()));
    stack_.resize(stack_.size() - n);
    return out;
  }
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
  struct Shape {
    int depth = 1;
    bool finished = false;
  };
  static const void* container_of(const Value& v) {
    if (const auto* l = std::get_if<Items>(&v.v)) return l->get();
    if (const auto* d = std::get_if<Dict>(&v.v)) return d->get();
    return nullptr;
  }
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
  Value sequence(std::vector<Value> items, bool is_tuple) {
    Value v{std::make_shared<std::vector<Value>>()};
    v.is_tuple = is_tuple;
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
  static std::vector<int64_t> integers(const Value& v) {
    std::vector<int64_t> out;
    for (const auto& x : items(v)) out.push_back(integer(x));
    return out;
  }

  Value persistent(const Value& pid) {
    const auto& t = items(pid);
    if (t.size() < 5 || !std::holds_alternative<std::string>(t[0].v) || std::get<std::string>(t[0].v) != "storage")
      fail("unknown persistent id");
    const auto* type = std::get_if<Global>(&t[1].v);
    const auto* key = std::get_if<std::string>(&t[2].v);
    if (!type || !key) fail("malformed storage reference");
    auto cached = storages_.find(*key);
    if (cached != storages_.end()) return {cached->second};
    const at::ScalarType dtype = storage_type(type->name);
    const int64_t numel = integer(t[4]);
    const std::string record = "data/" + *key;
    if (!archive_.hasRecord(record)) fail("the archive lacks " + record);
    auto [data, size] = archive_.getRecord(record);
    std::size_t need = 0;
    if (numel < 0 || __builtin_mul_overflow(static_cast<std::size_t>(numel), at::elementSize(dtype), &need) ||
        size < need)
      fail(record + " is shorter than its tensor");
    at::Tensor storage = at::empty({numel}, at::TensorOptions().dtype(dtype));
    if (need) std::memcpy(storage.data_ptr(), data.get(), need);
    storages_[*key] = storage;
    return {storage};
  }

  Value reduce(const Value& callable, const Value& args) {
    const auto* g = std::get_if<Global>(&callable.v);
    if (!g) fail("pickle calls something that is not a known function");
    const auto& a = items(args);
    if (g->name == "collections OrderedDict") return new_dict();
    if (g->name == "torch._utils _rebuild_tensor_v2") {
      if (a.size() < 4) fail("malformed tensor");
      const auto* storage = std::get_if<at::Tensor>(&a[0].v);
      if (!storage) fail("tensor without storage");
      const int64_t offset = integer(a[1]);
      const auto size = integers(a[2]), stride = integers(a[3]);
      if (size.size() != stride.size()) fail("malformed tensor shape");
      int64_t last = offset;
      for (std::size_t i = 0; i < size.size(); ++i) {
        if (size[i] < 0 || stride[i] < 0) fail("malformed tensor shape");
        if (size[i] == 0) last = -1;
        int64_t reach = 0;
        if (last >= 0 && (__builtin_mul_overflow(size[i] - 1, stride[i], &reach) ||
                          __builtin_add_overflow(last, reach, &last)))
          fail("a tensor reaches past its storage");
      }
      if (offset < 0 || last >= storage->numel()) fail("a tensor reaches past its storage");
      return {storage->as_strided(size, stride, offset)};
    }
    if (g->name == "torch._utils _rebuild_parameter") {
      if (a.empty() || !std::holds_alternative<at::Tensor>(a[0].v)) fail("malformed parameter");
      return a[0];
    }
    fail("the checkpoint uses " + g->name + ", which is not read");
  }

  const char* p_;
  const char* end_;
  caffe2::serialize::PyTorchStreamReader& archive_;
  std::vector<Value> stack_;
  std::unordered_map<uint64_t, Value> memo_;
  std::map<std::string, at::Tensor> storages_;
  std::unordered_map<const void*, Shape> shapes_;
};

void collect(const Value& v, const std::string& prefix, std::map<std::string, at::Tensor>& out, int depth) {
  if (depth > 8) return;
  if (const auto* t = std::get_if<at::Tensor>(&v.v)) {
    out[prefix] = t->contiguous();
    return;
  }
  if (const auto* d = std::get_if<Dict>(&v.v))
    for (const auto& [k, x] : **d)
      if (const auto* key = std::get_if<std::string>(&k.v)) collect(x, prefix.empty() ? *key : prefix + "." + *key, out, depth + 1);
}

}  // namespace

std::map<std::string, at::Tensor> read_torch_checkpoint(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(name + " is missing or unreadable");
    char magic[4] = {};
    in.read(magic, 4);
    // What torch.save writes is a zip archive; anything else is not worth unpickling.
    if (in.gcount() != 4 || std::memcmp(magic, "PK\x03\x04", 4) != 0)
      fail(name + " is not a PyTorch checkpoint (no zip archive)");
  }
  try {
    caffe2::serialize::PyTorchStreamReader archive(path.string());
    if (!archive.hasRecord("data.pkl")) fail("no data.pkl");
    auto [data, size] = archive.getRecord("data.pkl");
    Unpickler unpickler(static_cast<const char*>(data.get()), size, archive);
    std::map<std::string, at::Tensor> out;
    collect(unpickler.run(), "", out, 0);
    return out;
  } catch (const c10::Error& e) {
    fail(name + " cannot be read as a PyTorch checkpoint: " + e.what_without_backtrace());
  } catch (const std::exception& e) {
    fail(name + " cannot be read as a PyTorch checkpoint: " + e.what());
  }
}

}  // namespace vantrel::models
