#pragma once

// A reader of ONNX model files (the protobuf ModelProto wire format) that
// keeps the graph, its nodes and attributes, and the values of initializers
// and constant tensors. It only reads: nothing in the file is executed, and
// every length is checked against the bytes that are there, so a damaged or
// hostile file gives a reason instead of a crash.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::models {

// The element types whose values are kept (TensorProto.DataType numbering).
enum class OnnxType : int32_t { Float = 1, Int32 = 6, Int64 = 7, Bool = 9 };

struct OnnxTensor {
  std::string name;
  int32_t data_type = 0;
  std::vector<int64_t> dims;
  // Float tensors fill `floats`; the integer and boolean ones fill `ints`.
  // Other element types keep only their shape.
  std::vector<float> floats;
  std::vector<int64_t> ints;
  int64_t numel() const;
};

struct OnnxGraph;

struct OnnxAttribute {
  std::string name;
  float f = 0.0f;
  int64_t i = 0;
  std::string s;
  std::vector<float> floats;
  std::vector<int64_t> ints;
  std::shared_ptr<const OnnxTensor> t;
  std::shared_ptr<const OnnxGraph> g;
};

struct OnnxNode {
  std::string name;
  std::string op_type;
  std::string domain;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<OnnxAttribute> attributes;
  const OnnxAttribute* attribute(std::string_view attribute_name) const;
};

struct OnnxGraph {
  std::string name;
  std::vector<OnnxNode> nodes;
  std::vector<OnnxTensor> initializers;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  // The node that writes `value`, if any.
  const OnnxNode* producer(std::string_view value) const;
};

struct OnnxModel {
  int64_t ir_version = 0;
  std::string producer_name;
  // (domain, version) pairs.
  std::vector<std::pair<std::string, int64_t>> opsets;
  OnnxGraph graph;
};

// Absent, with a reason, when `bytes` is not a readable ONNX model.
std::optional<OnnxModel> read_onnx_model(std::string_view bytes, std::string* error = nullptr);

}  // namespace vantrel::models
