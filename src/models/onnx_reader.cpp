/*
 * Decodes an ONNX model from protobuf wire bytes into the OnnxModel structures by hand, with no
 * protobuf library. read_onnx_model walks the top-level ModelProto fields and hands each embedded
 * message to the reader for its type: graph, node, attribute, tensor, value info or opset. Each of
 * those readers builds a fresh Reader over only that message's bytes, so no length can reach
 * beyond its parent. Any inconsistency throws Malformed, which only read_onnx_model catches and
 * turns into an error string, and allocation failure is reported the same way. Graph nesting
 * through attributes is counted and capped.
 */
#include "models/onnx_reader.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace vantrel::models {

namespace {

// Subgraphs (If and Loop bodies) nest; a file that nests deeper than any real
// model would otherwise run the reader out of stack.
constexpr int kMaxGraphDepth = 32;

// Thrown by every reader below on bad input and caught only in read_onnx_model, so a reader may
// abort from any nesting depth without cleanup.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The protobuf wire types this reader accepts. The group types 3 and 4 are absent, so skip()
// rejects them as unknown.
enum Wire : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// One message's bytes; every read stays inside them.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  // Each read advances by a checked amount, so a message is fully read exactly when the cursor
  // lands on its end.
  bool done() const { return p_ == end_; }

  // Decodes a base-128 varint, low seven bits first: the bytes 0x96 0x01 give 0x16 | (1 << 7) =
  // 150. The tenth byte arrives at shift 63, where only one bit still fits, so any value above 1
  // there would overflow 64 bits and is refused. Together with the shift limit, this caps a number
  // at ten bytes.
  uint64_t varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (p_ == end_) throw Malformed("a number runs past the end of the data");
      const auto byte = static_cast<unsigned char>(*p_++);
      if (shift == 63 && byte > 1) throw Malformed("a number is too long");
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return value;
    }
    throw Malformed("a number is too long");
  }

  // A field's number and wire type.
  std::pair<uint32_t, uint32_t> key() {
    // The key packs the field number above three wire-type bits, so key 0x12 is field 2 with wire
    // type 2. Field 0 and numbers above 2^29 - 1 are outside protobuf's range.
    const uint64_t k = varint();
    const uint64_t field = k >> 3;
    if (field == 0 || field > 0x1fffffff) throw Malformed("a field number is invalid");
    return {static_cast<uint32_t>(field), static_cast<uint32_t>(k & 7)};
  }

  // Returns a view into the caller's buffer, not a copy, so it stays valid only as long as the
  // original bytes do.
  std::string_view bytes() {
    const uint64_t n = varint();
    // The length is compared with the remaining byte count before the pointer moves, so even a
    // huge length cannot carry p_ past the end.
    if (n > static_cast<uint64_t>(end_ - p_)) throw Malformed("a field's length runs past the end of the data");
    std::string_view out(p_, static_cast<std::size_t>(n));
    p_ += n;
    return out;
  }

  uint32_t fixed32() {
    // The bytes are copied with memcpy because a field inside a message need not be aligned.
    if (end_ - p_ < 4) throw Malformed("a value runs past the end of the data");
    uint32_t v;
    std::memcpy(&v, p_, 4);
    p_ += 4;
    return v;
  }

  // Passes over a field this reader does not keep, checking its length exactly as a read would, so
  // a damaged unknown field still fails instead of being silently stepped over.
  void skip(uint32_t wire) {
    switch (wire) {
      case kVarint: varint(); return;
      case kFixed64:
        if (end_ - p_ < 8) throw Malformed("a value runs past the end of the data");
        p_ += 8;
        return;
      case kBytes: bytes(); return;
      case kFixed32: fixed32(); return;
      default: throw Malformed("a field has an unknown wire type " + std::to_string(wire));
    }
  }

 private:
  const char* p_;
  const char* end_;
};

void expect_wire(uint32_t wire, uint32_t expected, const char* what) {
  if (wire != expected) throw Malformed(std::string("the field ") + what + " has the wrong wire type");
}

// Copies the bytes into a std::string, so the result outlives the input buffer.
std::string text(Reader& r, uint32_t wire, const char* what) {
  expect_wire(wire, kBytes, what);
  return std::string(r.bytes());
}

// Reinterprets the 32 bits as a float through memcpy rather than through a pointer cast.
float as_float(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Repeated integers come packed (one length-delimited run) or one per field.
void read_ints(Reader& r, uint32_t wire, std::vector<int64_t>& out) {
  // A lone varint is one element, and a length-delimited field is a packed run of varints. Both
  // forms append to `out`, so a repeated field written partly in each form accumulates.
  if (wire == kVarint) {
    out.push_back(static_cast<int64_t>(r.varint()));
    return;
  }
  expect_wire(wire, kBytes, "of integers");
  Reader packed(r.bytes());
  while (!packed.done()) out.push_back(static_cast<int64_t>(packed.varint()));
}

void read_floats(Reader& r, uint32_t wire, std::vector<float>& out) {
  if (wire == kFixed32) {
    out.push_back(as_float(r.fixed32()));
    return;
  }
  expect_wire(wire, kBytes, "of floats");
  const std::string_view run = r.bytes();
  // Packed floats take four bytes each, so a run of 10 bytes is refused up front instead of
  // leaving a two-byte tail.
  if (run.size() % 4) throw Malformed("a run of floats is not a whole number of values");
  Reader packed(run);
  out.reserve(out.size() + run.size() / 4);
  while (!packed.done()) out.push_back(as_float(packed.fixed32()));
}

// Element size of the types whose values are kept; 0 for the others.
std::size_t element_size(int32_t type) {
  // A type number outside the enum still reaches the switch and falls through to 0, which makes
  // read_tensor keep only the shape.
  switch (static_cast<OnnxType>(type)) {
    case OnnxType::Float:
    case OnnxType::Int32: return 4;
    case OnnxType::Int64: return 8;
    case OnnxType::Bool: return 1;
  }
  return 0;
}

// Field numbers follow ONNX's TensorProto: 1 dims, 2 data_type, 4 float_data, 5 int32_data, 7
// int64_data, 8 name, 9 raw_data, 13 external_data, 14 data_location. Values are gathered first
// and checked against the shape only after the whole message is read, because fields may come in
// any order.
OnnxTensor read_tensor(std::string_view message) {
  OnnxTensor t;
  Reader r(message);
  std::string_view raw;
  bool has_raw = false;
  std::vector<int64_t> typed_ints;
  while (!r.done()) {
    const auto [field, wire] = r.key();
    switch (field) {
      case 1: read_ints(r, wire, t.dims); break;
      case 2:
        expect_wire(wire, kVarint, "data_type");
        t.data_type = static_cast<int32_t>(r.varint());
        break;
      case 3: throw Malformed("a tensor is split in segments, which is not supported");
      case 4: read_floats(r, wire, t.floats); break;
      case 5:  // int32_data, also the carrier of bool
      case 7: read_ints(r, wire, typed_ints); break;
      case 8: t.name = text(r, wire, "name"); break;
      case 9:
        expect_wire(wire, kBytes, "raw_data");
        raw = r.bytes();
        has_raw = true;
        break;
      // Any external_data entry is refused outright. data_location is accepted only when it is 0,
      // the in-file location.
      case 13: throw Malformed("a tensor keeps its values in another file, which is not supported");
      case 14:
        expect_wire(wire, kVarint, "data_location");
        if (r.varint() != 0) throw Malformed("a tensor keeps its values in another file, which is not supported");
        break;
      default: r.skip(wire);
    }
  }
  const std::string who = t.name.empty() ? "a tensor" : "the tensor " + t.name;
  // The product of the non-zero dimensions must fit, so that numel() never overflows.
  uint64_t count = 1;
  bool empty = false;
  // With dims [2, 3, 4], count is 24; with [5, 0], the tensor is marked empty; with no dims, count
  // stays 1, a scalar. A zero dimension is skipped before the division, so the overflow test never
  // divides by zero.
  for (int64_t d : t.dims) {
    if (d < 0) throw Malformed(who + " has a negative dimension");
    if (d == 0) {
      empty = true;
      continue;
    }
    if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / static_cast<uint64_t>(d))
      throw Malformed(who + " has more elements than can be counted");
    count *= static_cast<uint64_t>(d);
  }
  if (empty) count = 0;
  const std::size_t size = element_size(t.data_type);
  // Other element types keep only name, type and dims: any float_data read is cleared, and the
  // integer list is never moved into the tensor.
  if (size == 0) {
    t.floats.clear();
    return t;
  }
  if (has_raw) {
    if (!t.floats.empty() || !typed_ints.empty()) throw Malformed(who + " has its values twice");
    // The first test keeps count * size from wrapping: once count is at most the byte count,
    // multiplying it by at most 8 fits. For example, dims [2, 3] of Float need exactly 24 bytes.
    if (count > raw.size() || raw.size() != count * size)
      throw Malformed(who + " has " + std::to_string(raw.size()) + " bytes of values for " + std::to_string(count) +
                      " elements");
    const char* p = raw.data();
    // Float raw bytes are copied as a block. Integer types are widened one element at a time into
    // int64, and Bool bytes become 0 or 1.
    if (t.data_type == static_cast<int32_t>(OnnxType::Float)) {
      t.floats.resize(count);
      std::memcpy(t.floats.data(), p, count * 4);
    } else {
      t.ints.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        if (size == 8) {
          int64_t v;
          std::memcpy(&v, p + 8 * i, 8);
          t.ints[i] = v;
        } else if (size == 4) {
          int32_t v;
          std::memcpy(&v, p + 4 * i, 4);
          t.ints[i] = v;
        } else {
          t.ints[i] = p[i] != 0;
        }
      }
    }
    return t;
  }
  // Without raw_data, the values must come from the list that matches the type and number exactly
  // count, which means none for an empty tensor.
  if (t.data_type == static_cast<int32_t>(OnnxType::Float)) {
    if (!typed_ints.empty()) throw Malformed(who + " has integer values for a float type");
    if (t.floats.size() != count)
      throw Malformed(who + " has " + std::to_string(t.floats.size()) + " values for " + std::to_string(count) +
                      " elements");
    return t;
  }
  if (!t.floats.empty()) throw Malformed(who + " has float values for an integer type");
  if (typed_ints.size() != count)
    throw Malformed(who + " has " + std::to_string(typed_ints.size()) + " values for " + std::to_string(count) +
                    " elements");
  t.ints = std::move(typed_ints);
  // Each int32_data value is read as a 64-bit varint and cast back to 32 bits. A value above the
  // int32 range therefore wraps into it rather than staying a larger number.
  if (t.data_type == static_cast<int32_t>(OnnxType::Int32))
    for (int64_t& v : t.ints) v = static_cast<int32_t>(v);
  return t;
}

// Declared ahead because an attribute can hold a subgraph, which makes the graph and attribute
// readers recursive.
OnnxGraph read_graph(std::string_view message, int depth);

// Reads AttributeProto fields 1 to 8: name, f, i, s, t, g, floats and ints. A repeated
// single-valued field overwrites its earlier value. A subgraph is read one level deeper, and that
// is the only place the depth grows.
OnnxAttribute read_attribute(std::string_view message, int depth) {
  OnnxAttribute a;
  Reader r(message);
  while (!r.done()) {
    const auto [field, wire] = r.key();
    switch (field) {
      case 1: a.name = text(r, wire, "name"); break;
      case 2:
        expect_wire(wire, kFixed32, "f");
        a.f = as_float(r.fixed32());
        break;
      case 3:
        expect_wire(wire, kVarint, "i");
        a.i = static_cast<int64_t>(r.varint());
        break;
      case 4: a.s = text(r, wire, "s"); break;
      case 5:
        expect_wire(wire, kBytes, "t");
        a.t = std::make_shared<const OnnxTensor>(read_tensor(r.bytes()));
        break;
      case 6:
        expect_wire(wire, kBytes, "g");
        a.g = std::make_shared<const OnnxGraph>(read_graph(r.bytes(), depth + 1));
        break;
      case 7: read_floats(r, wire, a.floats); break;
      case 8: read_ints(r, wire, a.ints); break;
      default: r.skip(wire);
    }
  }
  return a;
}

// Inputs and outputs keep their order, which is what tells operands apart. Repeated attribute
// names are all kept, and attribute() returns the first one.
OnnxNode read_node(std::string_view message, int depth) {
  OnnxNode n;
  Reader r(message);
  while (!r.done()) {
    const auto [field, wire] = r.key();
    switch (field) {
      case 1: n.inputs.push_back(text(r, wire, "input")); break;
      case 2: n.outputs.push_back(text(r, wire, "output")); break;
      case 3: n.name = text(r, wire, "name"); break;
      case 4: n.op_type = text(r, wire, "op_type"); break;
      case 5:
        expect_wire(wire, kBytes, "attribute");
        n.attributes.push_back(read_attribute(r.bytes(), depth));
        break;
      case 7: n.domain = text(r, wire, "domain"); break;
      default: r.skip(wire);
    }
  }
  return n;
}

// ValueInfoProto: only the name is kept.
std::string read_value_name(std::string_view message) {
  Reader r(message);
  std::string name;
  while (!r.done()) {
    const auto [field, wire] = r.key();
    if (field == 1)
      name = text(r, wire, "name");
    else
      r.skip(wire);
  }
  return name;
}

OnnxGraph read_graph(std::string_view message, int depth) {
  // The top graph is depth 0, so up to 32 nested If or Loop bodies are read, and the 33rd level
  // fails before any of its bytes are parsed.
  if (depth > kMaxGraphDepth) throw Malformed("its graphs nest more than " + std::to_string(kMaxGraphDepth) + " deep");
  OnnxGraph g;
  Reader r(message);
  while (!r.done()) {
    const auto [field, wire] = r.key();
    switch (field) {
      case 1:
        expect_wire(wire, kBytes, "node");
        g.nodes.push_back(read_node(r.bytes(), depth));
        break;
      case 2: g.name = text(r, wire, "name"); break;
      case 5:
        expect_wire(wire, kBytes, "initializer");
        g.initializers.push_back(read_tensor(r.bytes()));
        break;
      case 11:
        expect_wire(wire, kBytes, "input");
        g.inputs.push_back(read_value_name(r.bytes()));
        break;
      case 12:
        expect_wire(wire, kBytes, "output");
        g.outputs.push_back(read_value_name(r.bytes()));
        break;
      case 15: throw Malformed("it has sparse initializers, which are not supported");
      default: r.skip(wire);
    }
  }
  return g;
}

// Field 1 is the domain and field 2 the version. An absent domain stays empty and an absent
// version stays 0.
std::pair<std::string, int64_t> read_opset(std::string_view message) {
  Reader r(message);
  std::pair<std::string, int64_t> out;
  while (!r.done()) {
    const auto [field, wire] = r.key();
    if (field == 1) {
      out.first = text(r, wire, "domain");
    } else if (field == 2) {
      expect_wire(wire, kVarint, "version");
      out.second = static_cast<int64_t>(r.varint());
    } else {
      r.skip(wire);
    }
  }
  return out;
}

}  // namespace

// Returns 0 at the first zero dimension and 1 when there are no dims. For tensors built by
// read_tensor, the product has already been shown to fit in int64.
int64_t OnnxTensor::numel() const {
  int64_t n = 1;
  for (int64_t d : dims) {
    if (d == 0) return 0;
    n *= d;
  }
  return n;
}

// Linear search by name that returns the first match, or null when there is none. The pointer
// stays valid only while the node's attribute vector is unchanged.
const OnnxAttribute* OnnxNode::attribute(std::string_view attribute_name) const {
  for (const auto& a : attributes)
    if (a.name == attribute_name) return &a;
  return nullptr;
}

// Scans every node's outputs, so each call costs time in proportion to the graph. Graph inputs and
// initializers have no producing node and give null.
const OnnxNode* OnnxGraph::producer(std::string_view value) const {
  for (const auto& n : nodes)
    for (const auto& o : n.outputs)
      if (o == value) return &n;
  return nullptr;
}

// Reads ModelProto fields 1 ir_version, 2 producer_name, 7 graph and 8 opset_import. Every other
// field is skipped, but its framing is still validated.
std::optional<OnnxModel> read_onnx_model(std::string_view bytes, std::string* error) {
  try {
    OnnxModel model;
    bool has_graph = false;
    Reader r(bytes);
    while (!r.done()) {
      const auto [field, wire] = r.key();
      switch (field) {
        case 1:
          expect_wire(wire, kVarint, "ir_version");
          model.ir_version = static_cast<int64_t>(r.varint());
          break;
        case 2: model.producer_name = text(r, wire, "producer_name"); break;
        case 7:
          expect_wire(wire, kBytes, "graph");
          // A second graph field is refused rather than merged with the first or allowed to
          // replace it.
          if (has_graph) throw Malformed("it has two graphs");
          model.graph = read_graph(r.bytes(), 0);
          has_graph = true;
          break;
        case 8:
          expect_wire(wire, kBytes, "opset_import");
          model.opsets.push_back(read_opset(r.bytes()));
          break;
        default: r.skip(wire);
      }
    }
    // An ir_version of zero or less, including an absent one, is reported with the same message as
    // a missing graph.
    if (!has_graph || model.ir_version <= 0) throw Malformed("it has no model graph");
    return model;
  } catch (const Malformed& e) {
    if (error) *error = std::string("not a readable ONNX model: ") + e.what();
  } catch (const std::bad_alloc&) {
    if (error) *error = "not a readable ONNX model: it is too large to read";
  }
  return std::nullopt;
}

}  // namespace vantrel::models
