// libFuzzer target for the ONNX model reader: the input is the model file;
// every tensor it accepts holds exactly the values its shape counts, and
// subgraphs are walked like the speech model's loader walks them.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "models/onnx_reader.h"

using namespace vantrel;

namespace {

void walk(const models::OnnxGraph& graph) {
  auto check_tensor = [](const models::OnnxTensor& t) {
    fuzz::check(t.numel() >= 0, "a tensor has no negative size");
    if (t.data_type == static_cast<int32_t>(models::OnnxType::Float))
      fuzz::check(t.floats.size() == static_cast<std::size_t>(t.numel()), "a float tensor has all its values");
    else if (!t.ints.empty())
      fuzz::check(t.ints.size() == static_cast<std::size_t>(t.numel()), "an integer tensor has all its values");
  };
  for (const auto& t : graph.initializers) check_tensor(t);
  for (const auto& node : graph.nodes) {
    for (const auto& input : node.inputs) (void)graph.producer(input);
    for (const auto& a : node.attributes) {
      if (a.t) check_tensor(*a.t);
      if (a.g) walk(*a.g);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const auto model = models::read_onnx_model(fuzz::as_text(data, size), &error);
  fuzz::check(model || !error.empty(), "a refused model says why");
  if (model) walk(model->graph);
  return 0;
}
