/*
 * Tests read_onnx_model against ONNX messages built by hand from small protobuf wire-format
 * helpers, and against a real speech model. The helpers nest: tensor builds a TensorProto body,
 * constant_node wraps one in a Constant node, model wraps a graph body with IR version 8, producer
 * "hand" and one opset of version 16, and with_tensor makes a tensor the graph's only initializer.
 * The cases cover every tensor value encoding, graphs with attributed nodes and nested subgraphs,
 * and malformed input. Every refusal must carry a reason that starts with "not a readable ONNX
 * model: ". The shared model is also read truncated and randomly damaged.
 */
#include "models/onnx_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "test_support.h"

namespace vantrel::models {
namespace {

// Protobuf wire format, just enough to write ONNX messages by hand.
std::string varint(uint64_t v) {
  // Base-128 encoding, low seven bits first, high bit set while more bytes follow; 300 gives 0xAC
  // then 0x02, and zero still gives one byte because the loop runs once.
  std::string out;
  do {
    out += static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
    v >>= 7;
  } while (v);
  return out;
}
// The field number shifted left by three, ORed with the wire type; field 7 with wire type 2 gives
// 58.
std::string key(int field, int wire) { return varint(static_cast<uint64_t>(field) << 3 | wire); }
// The value is cast to unsigned first, so a negative number always takes ten bytes.
std::string num(int field, int64_t v) { return key(field, 0) + varint(static_cast<uint64_t>(v)); }
// Length-delimited field (wire type 2): key, varint byte count, then the bytes as they are.
std::string bytes(int field, const std::string& b) { return key(field, 2) + varint(b.size()) + b; }
// Packed repeated encoding: all varints run together inside one length-delimited field.
std::string packed(int field, const std::vector<int64_t>& values) {
  std::string run;
  for (int64_t v : values) run += varint(static_cast<uint64_t>(v));
  return bytes(field, run);
}
template <typename T>
std::string raw(const std::vector<T>& values) {
  // Copies the values in host byte order; memcpy is skipped when empty because data() may then be
  // null.
  std::string out(values.size() * sizeof(T), '\0');
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}
std::string fixed(int field, float f) {
  // Wire type 5 is a fixed 32-bit field, so the float's four bytes follow the key directly.
  std::string out = key(field, 5);
  out.append(reinterpret_cast<const char*>(&f), 4);
  return out;
}

// TensorProto fields.
constexpr int kDims = 1, kType = 2, kSegment = 3, kFloatData = 4, kInt32Data = 5, kInt64Data = 7, kName = 8,
              kRaw = 9, kExternal = 13, kLocation = 14;

std::string tensor(const std::string& name, int type, const std::vector<int64_t>& dims, const std::string& values) {
  // Dims are always packed and the value fields always come last; the case that needs one dim per
  // field builds its TensorProto without this helper.
  return packed(kDims, dims) + num(kType, type) + bytes(kName, name) + values;
}

// A graph's node field holding a Constant.
std::string constant_node(const std::string& output, const std::string& value) {
  // The outer field 1 is a graph's node; inside, 2 is the output, 4 the op type and 5 an attribute
  // whose field 5 holds the tensor.
  return bytes(1, bytes(2, output) + bytes(4, "Constant") + bytes(5, bytes(1, "value") + bytes(5, value)));
}

std::string value_info(const std::string& name) { return bytes(1, name); }

std::string model(const std::string& graph) {
  // Fields 1, 2, 7 and 8 are ir_version, producer_name, graph and opset_import, the last with an
  // empty domain and version 16.
  return num(1, 8) + bytes(2, "hand") + bytes(7, graph) + bytes(8, bytes(1, "") + num(2, 16));
}

// Field 5 of a graph is an initializer, and field 2 names the graph "g".
std::string with_tensor(const std::string& t) { return model(bytes(5, t) + bytes(2, "g")); }

std::string nested_ifs(int depth) {
  std::string g = bytes(2, "leaf");
  // Each pass wraps the graph so far in an If node's then_branch (attribute field 6), so with
  // depth d the "leaf" graph lies d subgraph levels below the top graph.
  for (int i = 0; i < depth; ++i) g = bytes(1, bytes(4, "If") + bytes(5, bytes(1, "then_branch") + bytes(6, g)));
  return g;
}

// Each case makes one tensor the only initializer and compares dims, floats and ints; int64, int32
// and bool values all land in ints.
TEST(OnnxReader, ReadsTensorsInEveryEncoding) {
  struct Case {
    const char* name;
    std::string tensor;
    std::vector<int64_t> dims;
    std::vector<float> floats;
    std::vector<int64_t> ints;
  };
  std::string unpacked_floats, unpacked_dims;
  // One fixed32 field per float and one varint field per dim, the unpacked form the reader must
  // accept next to the packed one.
  for (float f : {1.5f, -2.0f, 3.25f}) unpacked_floats += fixed(kFloatData, f);
  for (int64_t d : {3, 1}) unpacked_dims += num(kDims, d);
  // Type codes are ONNX's: 1 float, 6 int32, 7 int64, 9 bool, 11 double. A bool byte of 2 reads as
  // 1. Dims {0, 5} with no values give zero elements. The last case adds unknown fields of wire
  // types 2, 0, 1 and 5, which the reader must skip by their sizes.
  const std::vector<Case> cases = {
      {"raw floats", tensor("w", 1, {2, 2}, bytes(kRaw, raw<float>({1, 2, 3, -4}))), {2, 2}, {1, 2, 3, -4}, {}},
      {"packed float_data", tensor("w", 1, {3}, bytes(kFloatData, raw<float>({0.5f, 1, 2}))), {3}, {0.5f, 1, 2}, {}},
      {"one float per field", tensor("w", 1, {3}, unpacked_floats), {3}, {1.5f, -2, 3.25f}, {}},
      {"dims one per field", num(kType, 1) + unpacked_dims + bytes(kRaw, raw<float>({7, 8, 9})), {3, 1}, {7, 8, 9}, {}},
      {"raw int64", tensor("i", 7, {2}, bytes(kRaw, raw<int64_t>({16000, -9}))), {2}, {}, {16000, -9}},
      {"int64_data", tensor("i", 7, {3}, packed(kInt64Data, {0, -1, 1LL << 40})), {3}, {}, {0, -1, 1LL << 40}},
      {"raw int32", tensor("i", 6, {2}, bytes(kRaw, raw<int32_t>({-5, 7}))), {2}, {}, {-5, 7}},
      // int32_data carries a negative number sign-extended to ten bytes.
      {"int32_data", tensor("i", 6, {2}, packed(kInt32Data, {-5, 7})), {2}, {}, {-5, 7}},
      {"raw bool", tensor("b", 9, {3}, bytes(kRaw, std::string("\1\0\2", 3))), {3}, {}, {1, 0, 1}},
      {"scalar", tensor("s", 7, {}, packed(kInt64Data, {42})), {}, {}, {42}},
      {"empty", tensor("e", 1, {0, 5}, ""), {0, 5}, {}, {}},
      // Doubles are not kept; their shape is.
      {"other type", tensor("d", 11, {2}, bytes(kRaw, raw<double>({1, 2}))), {2}, {}, {}},
      {"unknown fields skipped",
       tensor("w", 1, {1}, bytes(kRaw, raw<float>({5}))) + bytes(12, "doc") + num(99, 3) + key(98, 1) +
           std::string(8, 'x') + key(97, 5) + std::string(4, 'y'),
       {1}, {5}, {}},
  };
  // ASSERT ends the test at the first case that fails, and each message names the case.
  for (const auto& c : cases) {
    std::string error;
    const auto m = read_onnx_model(with_tensor(c.tensor), &error);
    ASSERT_TRUE(m) << c.name << ": " << error;
    ASSERT_EQ(m->graph.initializers.size(), 1u) << c.name;
    const OnnxTensor& t = m->graph.initializers[0];
    EXPECT_EQ(t.dims, c.dims) << c.name;
    EXPECT_EQ(t.floats, c.floats) << c.name;
    EXPECT_EQ(t.ints, c.ints) << c.name;
  }
}

TEST(OnnxReader, ReadsTheGraphItsNodesAndSubgraphs) {
  // The branch subgraph holds a Constant "k" and lists k as its output (graph field 12).
  const std::string branch = constant_node("k", tensor("k", 7, {}, packed(kInt64Data, {3}))) + bytes(2, "then") +
                             bytes(12, value_info("k"));
  // Each attribute fills a different AttributeProto value field: ints in field 8 packed, f in
  // field 2 as fixed32, s in field 4, i in field 3 (ten bytes for -1), and floats in field 7 as
  // packed raw floats.
  const std::string conv_attrs = bytes(5, bytes(1, "strides") + packed(8, {2})) +
                                 bytes(5, bytes(1, "alpha") + fixed(2, 0.25f)) +
                                 bytes(5, bytes(1, "mode") + bytes(4, "reflect")) +
                                 bytes(5, bytes(1, "axis") + num(3, -1)) +
                                 bytes(5, bytes(1, "scales") + bytes(7, raw<float>({1, 2})));
  // Three nodes: Constant c, Conv from x and c to y, and If from y to z; graph fields 2, 11 and 12
  // are the name, inputs and outputs.
  const std::string graph =
      constant_node("c", tensor("c", 7, {}, packed(kInt64Data, {16000}))) +
      bytes(1, bytes(1, "x") + bytes(1, "c") + bytes(2, "y") + bytes(3, "conv0") + bytes(4, "Conv") + conv_attrs) +
      bytes(1, bytes(1, "y") + bytes(2, "z") + bytes(4, "If") + bytes(5, bytes(1, "then_branch") + bytes(6, branch))) +
      bytes(2, "main") + bytes(11, value_info("x")) + bytes(12, value_info("z"));
  std::string error;
  const auto m = read_onnx_model(model(graph), &error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(m->ir_version, 8);
  EXPECT_EQ(m->producer_name, "hand");
  ASSERT_EQ(m->opsets.size(), 1u);
  EXPECT_EQ(m->opsets[0].second, 16);
  const OnnxGraph& g = m->graph;
  EXPECT_EQ(g.name, "main");
  EXPECT_EQ(g.inputs, std::vector<std::string>{"x"});
  EXPECT_EQ(g.outputs, std::vector<std::string>{"z"});
  // Only top-level nodes count; the Constant inside the branch belongs to the subgraph.
  ASSERT_EQ(g.nodes.size(), 3u);
  // producer finds the node whose outputs include the name, and gives null for a graph input such
  // as x.
  const OnnxNode* conv = g.producer("y");
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->name, "conv0");
  EXPECT_EQ(conv->inputs, (std::vector<std::string>{"x", "c"}));
  EXPECT_EQ(conv->attribute("strides")->ints, std::vector<int64_t>{2});
  EXPECT_EQ(conv->attribute("alpha")->f, 0.25f);
  EXPECT_EQ(conv->attribute("mode")->s, "reflect");
  EXPECT_EQ(conv->attribute("axis")->i, -1);
  EXPECT_EQ(conv->attribute("scales")->floats, (std::vector<float>{1, 2}));
  // An attribute the node does not carry gives null.
  EXPECT_FALSE(conv->attribute("pads"));
  EXPECT_FALSE(g.producer("x"));
  EXPECT_EQ(g.producer("c")->attribute("value")->t->ints, std::vector<int64_t>{16000});
  const auto& then = g.producer("z")->attribute("then_branch")->g;
  ASSERT_TRUE(then);
  EXPECT_EQ(then->name, "then");
  EXPECT_EQ(then->producer("k")->attribute("value")->t->ints, std::vector<int64_t>{3});
  // Thirty-two levels of nesting are read.
  EXPECT_TRUE(read_onnx_model(model(nested_ifs(32)), &error)) << error;
}

// Each case must be refused, the reason must start with the common prefix, and it must contain the
// case's phrase.
TEST(OnnxReader, RefusesMalformedFilesWithAReason) {
  const std::string good = tensor("w", 1, {2}, bytes(kRaw, raw<float>({1, 2})));
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  };
  // Worked sizes: "number too long" is an eleven-byte varint, past the ten a 64-bit value can
  // need; three floats need 12 bytes but get 8; 2^40 × 2^40 elements overflow 64 bits; "node cut
  // short" keeps 4 of the 6 bytes of bytes(4, "Conv"), so the length of 4 points past the "Co"
  // that is left.
  const std::vector<Case> cases = {
      {"empty", "", "no model graph"},
      {"no graph", num(1, 8), "no model graph"},
      {"text", "this is not a model", "wire type"},
      {"length past the end", key(7, 2) + varint(100) + "abc", "runs past the end"},
      {"number cut short", num(1, 8) + key(1, 0) + "\x80", "past the end"},
      {"number too long", key(1, 0) + std::string(10, '\xff') + "\x01", "too long"},
      {"field number zero", key(0, 0) + varint(1), "field number"},
      {"group wire type", key(7, 3) + model(""), "wire type"},
      {"graph as a number", num(1, 8) + num(7, 5), "wrong wire type"},
      {"two graphs", model(bytes(2, "a")) + bytes(7, bytes(2, "b")), "two graphs"},
      {"raw size", with_tensor(tensor("w", 1, {3}, bytes(kRaw, raw<float>({1, 2})))), "8 bytes of values for 3"},
      {"float count", with_tensor(tensor("w", 1, {3}, bytes(kFloatData, raw<float>({1})))), "1 values for 3"},
      {"int count", with_tensor(tensor("i", 7, {2}, packed(kInt64Data, {1, 2, 3}))), "3 values for 2"},
      {"values twice", with_tensor(good + bytes(kFloatData, raw<float>({1, 2}))), "twice"},
      {"floats for ints", with_tensor(tensor("i", 7, {1}, bytes(kFloatData, raw<float>({1})))), "float values"},
      {"ragged floats", with_tensor(tensor("w", 1, {1}, bytes(kFloatData, "abcde"))), "whole number"},
      {"negative dimension", with_tensor(tensor("w", 1, {2, -1}, "")), "negative dimension"},
      {"dimensions overflow", with_tensor(tensor("w", 1, {1LL << 40, 1LL << 40}, bytes(kRaw, "abcd"))), "counted"},
      {"huge claimed size", with_tensor(tensor("w", 1, {1LL << 40}, bytes(kRaw, "abcd"))), "4 bytes of values"},
      {"external data", with_tensor(good + bytes(kExternal, bytes(1, "location"))), "another file"},
      {"data location", with_tensor(good + num(kLocation, 1)), "another file"},
      {"segments", with_tensor(good + bytes(kSegment, num(1, 0))), "segments"},
      {"sparse initializer", model(bytes(15, "")), "sparse"},
      {"name as a number", with_tensor(num(kName, 3)), "wrong wire type"},
      {"node cut short", model(bytes(1, bytes(4, "Conv").substr(0, 4))), "past the end"},
      {"nested too deep", model(nested_ifs(40)), "nest more than 32"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(read_onnx_model(c.bytes, &error)) << c.name;
    // rfind with position 0 matches only a prefix at the very start.
    EXPECT_EQ(error.rfind("not a readable ONNX model: ", 0), 0u) << c.name << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
}

std::string shared_onnx() {
  // The ONNX file comes from the shared test data folder, not from the source tree.
  return test::read_file(test::shared_dir() / "models" / "silero_vad" / "silero_vad.onnx");
}

// The real model must expose its three inputs, two outputs and one opset, then be refused when cut
// short and never crash when damaged.
TEST(OnnxReader, ReadsTheSpeechModelAndSurvivesDamageToIt) {
  const std::string file = shared_onnx();
  std::string error;
  const auto m = read_onnx_model(file, &error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(m->graph.inputs, (std::vector<std::string>{"input", "state", "sr"}));
  EXPECT_EQ(m->graph.outputs, (std::vector<std::string>{"output", "stateN"}));
  ASSERT_EQ(m->opsets.size(), 1u);
  EXPECT_EQ(m->opsets[0], (std::pair<std::string, int64_t>{"", 16}));

  // Cut inside the graph, the file is refused.
  for (int tenth = 1; tenth < 10; ++tenth) {
    // Integer arithmetic cuts at size × tenth / 10; for a 1000-byte file, tenth 3 keeps the first
    // 300 bytes.
    EXPECT_FALSE(read_onnx_model(std::string_view(file).substr(0, file.size() * tenth / 10), &error)) << tenth;
    EXPECT_NE(error.find("not a readable ONNX model"), std::string::npos) << error;
  }
  // Damaged lengths, keys and names give a model or a reason, never a crash.
  // Most of the file is weights; the bytes just before each '/' of the node
  // names are the message structure.
  std::vector<std::size_t> structure;
  // Starting at 64 keeps every damaged index at 16 or more, since back subtracts at most 48.
  for (std::size_t i = 64; i < file.size(); ++i)
    if (file[i] == '/') structure.push_back(i);
  // Guards that the file really has enough '/' positions for the damage to reach message
  // structure.
  ASSERT_GT(structure.size(), 1000u);
  // A fixed seed makes the same 300 damaged copies on every run.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, structure.size() - 1);
  std::uniform_int_distribution<int> back(0, 48), value(0, 255);
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    std::string damaged = file;
    // Three bytes per copy, each up to 48 bytes before a chosen '/', set to a random value from 0
    // to 255.
    for (int k = 0; k < 3; ++k) damaged[structure[pick(rng)] - back(rng)] = static_cast<char>(value(rng));
    error.clear();
    if (!read_onnx_model(damaged, &error)) {
      ++refused;
      EXPECT_NE(error.find("not a readable ONNX model"), std::string::npos) << error;
    }
  }
  // Damaged copies may still read as models, but at least one must take the refusal path.
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace vantrel::models
