/*
 * Runs a ResNet-18 backbone on images to produce feature vectors, calling ATen operations directly
 * instead of building a module. resolve_resnet_model finds a weights file or folder, either
 * locally or through the hub. load reads safetensors or a torch.save archive, checks every
 * non-classifier tensor against the table from resnet18_tensor_shapes, moves the tensors to the
 * chosen device and arranges them in Impl as a stem and eight residual blocks. features then turns
 * each image into a normalized square tensor, runs the whole batch through the network and returns
 * each image's pooled output; the classifier head is never applied.
 */
#include "models/resnet_features.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <torch/cuda.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <thread>

#include "core/logger.h"
#include "models/clip_image.h"
#include "models/torch_checkpoint.h"
#include "models/weights.h"

namespace vantrel::models {

namespace {

// c10 errors append a backtrace to what(), and messages here take the text without it. Other
// exceptions give what() unchanged.
std::string runtime_message(const std::exception& e) {
  if (const auto* c10_error = dynamic_cast<const c10::Error*>(&e)) return c10_error->what_without_backtrace();
  return e.what();
}

// Checkpoints saved from a wrapped model carry a "module." prefix.
std::string plain_name(std::string name) {
  // Only one leading prefix is removed: "module.conv1.weight" becomes "conv1.weight", and names
  // without the prefix pass through.
  if (name.rfind("module.", 0) == 0) name.erase(0, 7);
  return name;
}

// torch.save archives through our own unpickler, which builds tensors only
// and checks each against the bytes behind it.
std::optional<WeightMap> read_pickle(const std::filesystem::path& path, std::string& error) {
  // A state dict of expanded views (a few values standing for whole
  // tensors) may unfold to the network's size, even in double precision,
  // but no further.
  uint64_t network_bytes = 0;
  // For one tensor, conv1.weight has 64*3*7*7 = 9408 elements, or 75264 bytes at eight bytes each.
  // The sum covers every tensor in the table, the classifier included.
  for (const auto& [name, shape] : resnet18_tensor_shapes()) {
    uint64_t n = sizeof(double);
    for (int64_t d : shape) n *= static_cast<uint64_t>(d);
    network_bytes += n;
  }
  try {
    WeightMap out;
    for (auto& [name, t] : read_torch_checkpoint(path, network_bytes)) {
      std::string key = name;
      // "state_dict." is stripped before "module.", so a checkpoint that nests both still maps to
      // plain names. Non-floating entries are dropped, and every kept tensor becomes float32 and
      // contiguous.
      if (key.rfind("state_dict.", 0) == 0) key.erase(0, 11);
      if (t.is_floating_point()) out[plain_name(key)] = t.to(at::kFloat).contiguous();
    }
    return out;
  } catch (const CheckpointError& e) {
    error = e.what();  // it names the file already
    return std::nullopt;
  }
}

// The four tensors of a batch norm in evaluation mode, named in the checkpoint as weight, bias,
// running_mean and running_var.
struct BatchNorm {
  at::Tensor weight, bias, mean, var;
};
// One basic residual block: two 3x3 convolutions, plus a 1x1 shortcut convolution in blocks that
// change width and resolution. down_conv stays undefined otherwise, and forward tests for that.
struct Block {
  at::Tensor conv1, conv2, down_conv;
  BatchNorm bn1, bn2, down_bn;
  int64_t stride = 1;
};

// The output channels of the four stages. Each stage's first block takes the previous stage's
// width as its input.
constexpr int64_t kWidths[4] = {64, 128, 256, 512};

at::Tensor batch_norm(const at::Tensor& x, const BatchNorm& n) {
  // With training false, the running statistics are used, so the momentum 0.1 has no effect. 1e-5
  // is PyTorch's default BatchNorm epsilon.
  return at::batch_norm(x, n.weight, n.bias, n.mean, n.var, /*training=*/false, 0.1, 1e-5, /*cudnn=*/true);
}

}  // namespace

// The table has 102 entries: 5 for the stem, 10 for each of the 8 blocks, 5 more for each of the
// three shortcuts, and 2 for the classifier. For example, layer2.0.conv1.weight is {128, 64, 3, 3}
// and layer2.0.downsample.0.weight is {128, 64, 1, 1}, because `in` is still 64 from layer1.
std::vector<std::pair<std::string, std::vector<int64_t>>> resnet18_tensor_shapes() {
  std::vector<std::pair<std::string, std::vector<int64_t>>> out;
  auto bn = [&](const std::string& p, int64_t c) {
    for (const char* leaf : {"weight", "bias", "running_mean", "running_var"}) out.push_back({p + "." + leaf, {c}});
  };
  out.push_back({"conv1.weight", {64, 3, 7, 7}});
  bn("bn1", 64);
  int64_t in = 64;
  for (int layer = 0; layer < 4; ++layer) {
    const int64_t width = kWidths[layer];
    for (int b = 0; b < 2; ++b) {
      const std::string p = "layer" + std::to_string(layer + 1) + "." + std::to_string(b);
      out.push_back({p + ".conv1.weight", {width, b == 0 ? in : width, 3, 3}});
      bn(p + ".bn1", width);
      out.push_back({p + ".conv2.weight", {width, width, 3, 3}});
      bn(p + ".bn2", width);
      // layer1 gets no shortcut projection because its input already has 64 channels at the same
      // resolution.
      if (b == 0 && layer > 0) {
        out.push_back({p + ".downsample.0.weight", {width, in, 1, 1}});
        bn(p + ".downsample.1", width);
      }
    }
    in = width;
  }
  out.push_back({"fc.weight", {1000, 512}});
  out.push_back({"fc.bias", {1000}});
  return out;
}

// config.json is optional. For the weights, the hub's model.safetensors is tried before
// pytorch_model.bin.
const ModelFileSet& resnet_model_files() {
  static const ModelFileSet files{{{"config.json", /*required=*/false, /*weights=*/false}},
                                  {"model.safetensors", "pytorch_model.bin"}};
  return files;
}

std::optional<std::filesystem::path> resolve_resnet_model(const std::string& name_or_path,
                                                          const HubOptions& options, std::string* error,
                                                          bool* cancelled) {
  // Filesystem errors land in ec and are ignored. An unreadable path therefore counts as neither a
  // file nor a folder and falls through to the hub lookup.
  std::error_code ec;
  const std::filesystem::path local = local_model_path(name_or_path);
  // torchvision publishes its weights as one .pth file, taken as it is.
  if (is_local_model_path(name_or_path) && std::filesystem::is_regular_file(local, ec)) return local;
  // A local folder may hold either weights file, which one marker cannot say.
  if (is_local_model_path(name_or_path) && std::filesystem::is_directory(local, ec)) {
    for (const char* name : {"model.safetensors", "pytorch_model.bin"})
      if (std::filesystem::is_regular_file(local / name, ec)) return local;
    if (error) *error = "the folder " + local.string() + " holds neither model.safetensors nor pytorch_model.bin";
    return std::nullopt;
  }
  // Everything else goes to the hub, including a local-looking path that is neither a file nor a
  // folder. A bare name gets the owner "timm", and model.safetensors is passed as the marker file.
  return resolve_hub_model(name_or_path, "timm", resnet_model_files(), "model.safetensors", "image-feature",
                           options, error, cancelled);
}

// Owns the loaded network so that the public class exposes no ATen types. threads is the intra-op
// thread count that features applies for the duration of a call.
struct ResnetFeatures::Impl {
  at::Device device = at::kCPU;
  int threads = 1;
  at::Tensor conv1;
  BatchNorm bn1;
  std::vector<Block> blocks;

  at::Tensor prepare(const ImageView& image) const;
  at::Tensor forward(const at::Tensor& x) const;
};

ResnetFeatures::ResnetFeatures(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ResnetFeatures::~ResnetFeatures() = default;

std::string ResnetFeatures::device() const { return impl_->device.is_cuda() ? "cuda" : "cpu"; }

std::shared_ptr<ResnetFeatures> ResnetFeatures::load(const std::filesystem::path& folder_or_file,
                                                     const ResnetOptions& options, std::string* error) {
  auto fail = [&](const std::string& why) -> std::shared_ptr<ResnetFeatures> {
    const std::string message = "Cannot load the image-feature model from " + folder_or_file.string() + ": " + why;
    QLOG_ERROR("{}", message);
    if (error) *error = message;
    return nullptr;
  };
  auto impl = std::make_unique<Impl>();
  if (options.device == "cuda") {
    if (!torch::cuda::is_available()) return fail("CUDA was asked for but is not available");
    impl->device = at::Device(at::kCUDA);
  } else if (options.device != "cpu") {
    return fail("unknown device " + options.device);
  }
  // hardware_concurrency may report 0, so at least one thread is always used.
  impl->threads = options.threads > 0 ? options.threads
                                      : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

  std::error_code ec;
  std::filesystem::path file = folder_or_file;
  // A folder prefers model.safetensors and falls back to pytorch_model.bin. A file path is used as
  // it is, whatever its name.
  if (std::filesystem::is_directory(folder_or_file, ec)) {
    file = folder_or_file / "model.safetensors";
    if (!std::filesystem::is_regular_file(file, ec)) file = folder_or_file / "pytorch_model.bin";
  }
  if (!std::filesystem::is_regular_file(file, ec)) return fail("no model.safetensors or pytorch_model.bin");

  // Inference mode for the whole load keeps the checks and device copies out of autograd tracking.
  c10::InferenceMode guard;
  try {
    std::string err;
    // Only the .safetensors extension selects the safetensors reader. Any other file, such as a
    // torchvision .pth, goes through the checkpoint unpickler.
    std::optional<WeightMap> weights =
        file.extension() == ".safetensors" ? read_safetensors_weights(file, err, plain_name) : read_pickle(file, err);
    if (!weights) return fail(err);
    for (const auto& [name, shape] : resnet18_tensor_shapes()) {
      // forward never uses the 1000-class classifier, so its tensors may be absent or have any
      // shape.
      if (name.rfind("fc.", 0) == 0) continue;
      auto it = weights->find(name);
      if (it == weights->end()) return fail("missing tensor " + name);
      if (it->second.sizes() != at::IntArrayRef(shape)) return fail("tensor " + name + " has an unexpected shape");
      // This runs before the tensors are moved, so a single NaN or infinity rejects the file
      // instead of appearing later as NaN features.
      if (!at::isfinite(it->second).all().item<bool>()) return fail("tensor " + name + " holds values that are not finite");
      it->second = it->second.to(impl->device).contiguous();
    }
    // Every name looked up below was checked for presence and shape in the loop above.
    auto& w = *weights;
    auto bn = [&](const std::string& p) {
      return BatchNorm{w[p + ".weight"], w[p + ".bias"], w[p + ".running_mean"], w[p + ".running_var"]};
    };
    impl->conv1 = w["conv1.weight"];
    impl->bn1 = bn("bn1");
    for (int layer = 0; layer < 4; ++layer)
      for (int b = 0; b < 2; ++b) {
        const std::string p = "layer" + std::to_string(layer + 1) + "." + std::to_string(b);
        Block block;
        block.conv1 = w[p + ".conv1.weight"];
        block.bn1 = bn(p + ".bn1");
        block.conv2 = w[p + ".conv2.weight"];
        block.bn2 = bn(p + ".bn2");
        // Stages 2 to 4 halve the resolution in their first block, and those are exactly the
        // blocks that carry a shortcut projection.
        block.stride = (b == 0 && layer > 0) ? 2 : 1;
        if (b == 0 && layer > 0) {
          block.down_conv = w[p + ".downsample.0.weight"];
          block.down_bn = bn(p + ".downsample.1");
        }
        impl->blocks.push_back(std::move(block));
      }
  } catch (const std::exception& e) {
    // Reading, checking and device transfer can all throw. The message names the file and leaves
    // out any c10 backtrace.
    return fail(file.filename().string() + " cannot be read: " + runtime_message(e));
  }
  // Its few convolutions per frame pair run in float32 whatever the app-wide precision.
  QLOG_INFO("Image-feature model loaded from {} on {} (float32)", file.string(), options.device);
  return std::shared_ptr<ResnetFeatures>(new ResnetFeatures(std::move(impl)));
}

// [1, 3, 224, 224] float32 on the model's device, or undefined for a malformed image.
at::Tensor ResnetFeatures::Impl::prepare(const ImageView& image) const {
  // Pixel orders other than Gray and BGR are read as RGB. Gray pixels are copied into all three
  // channels.
  const std::size_t channels = image.order == PixelOrder::Gray ? 1 : 3;
  if (!image.data || image.width <= 0 || image.height <= 0) return {};
  const std::size_t row = static_cast<std::size_t>(image.width) * channels;
  // A stride of 0 means tightly packed rows, so a 640-pixel RGB row is 1920 bytes. A stride
  // shorter than the row would make rows overlap, so it is refused.
  const std::size_t stride = image.stride == 0 ? row : image.stride;
  if (stride < row) return {};
  RgbImage rgb{image.width, image.height,
               std::vector<uint8_t>(static_cast<std::size_t>(image.width) * image.height * 3)};
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* src = image.data + static_cast<std::size_t>(y) * stride;
    uint8_t* dst = rgb.pixels.data() + static_cast<std::size_t>(y) * image.width * 3;
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = src + static_cast<std::size_t>(x) * channels;
      dst[x * 3 + 0] = image.order == PixelOrder::Gray ? p[0] : image.order == PixelOrder::BGR ? p[2] : p[0];
      dst[x * 3 + 1] = image.order == PixelOrder::Gray ? p[0] : p[1];
      dst[x * 3 + 2] = image.order == PixelOrder::Gray ? p[0] : image.order == PixelOrder::BGR ? p[0] : p[2];
    }
  }
  // The published features come from frames resized as 8-bit images with
  // the imaging library's antialiased bilinear filter; a float resize lands
  // a level off in a few percent of the values.
  const RgbImage resized = resize_bilinear(rgb, kResnetInputSize, kResnetInputSize);
  constexpr int64_t n = int64_t{kResnetInputSize} * kResnetInputSize;
  // The ImageNet mean and standard deviation for each RGB channel.
  static constexpr float mean_values[3] = {0.485f, 0.456f, 0.406f};
  static constexpr float std_values[3] = {0.229f, 0.224f, 0.225f};
  at::Tensor x = at::empty({1, 3, kResnetInputSize, kResnetInputSize}, at::TensorOptions().dtype(at::kFloat));
  float* out = x.data_ptr<float>();
  // Interleaved RGB is split into planes: channel ch of pixel i goes to ch*n + i. For example, a
  // red value of 255 becomes (1 - 0.485) / 0.229 ≈ 2.249.
  for (int64_t i = 0; i < n; ++i)
    for (int ch = 0; ch < 3; ++ch)
      out[ch * n + i] = (resized.pixels[static_cast<std::size_t>(i) * 3 + ch] / 255.0f - mean_values[ch]) / std_values[ch];
  // The tensor is filled through a host pointer on the CPU and only then moved to the model's
  // device.
  return x.to(device);
}

at::Tensor ResnetFeatures::Impl::forward(const at::Tensor& input) const {
  // For a 224 input, the 7x7 stride-2 convolution with padding 3 gives 112x112, and the 3x3
  // stride-2 max pooling gives 56x56. The four stages then work at 56, 28, 14 and 7.
  at::Tensor x = at::conv2d(input, conv1, {}, 2, 3);
  x = batch_norm(x, bn1).relu_();
  x = at::max_pool2d(x, {3, 3}, {2, 2}, {1, 1});
  for (const Block& b : blocks) {
    at::Tensor out = batch_norm(at::conv2d(x, b.conv1, {}, b.stride, 1), b.bn1).relu_();
    out = batch_norm(at::conv2d(out, b.conv2, {}, 1, 1), b.bn2);
    // The shortcut must match the block's output shape. Where the first convolution strides and
    // widens, a 1x1 convolution with the same stride projects x; elsewhere x is added unchanged.
    const at::Tensor identity = b.down_conv.defined() ? batch_norm(at::conv2d(x, b.down_conv, {}, b.stride), b.down_bn) : x;
    x = (out + identity).relu_();
  }
  // Global average pooling leaves one value per channel, so the result is [N, 512].
  return at::adaptive_avg_pool2d(x, {1, 1}).flatten(1);
}

// Returns the same normalized tensor that forward would receive, flattened to 3 * size * size
// floats on the CPU. It is absent for a malformed image or an ATen error.
std::optional<std::vector<float>> ResnetFeatures::input(const ImageView& image) const {
  c10::InferenceMode guard;
  try {
    at::Tensor x = impl_->prepare(image);
    if (!x.defined()) return std::nullopt;
    x = x.to(at::kCPU).contiguous();
    return std::vector<float>(x.data_ptr<float>(), x.data_ptr<float>() + x.numel());
  } catch (const std::exception& e) {
    QLOG_ERROR("Image-feature input failed: {}", runtime_message(e));
    return std::nullopt;
  }
}

std::optional<std::vector<std::vector<float>>> ResnetFeatures::features(std::span<const ImageView> images) const {
  // An empty batch succeeds with no rows instead of failing.
  if (images.empty()) return std::vector<std::vector<float>>{};
  c10::InferenceMode guard;
  // ATen's thread count is process-wide. It is changed only for this call and restored after the
  // try block, so the restore also runs after a caught exception.
  const int previous = at::get_num_threads();
  if (impl_->threads != previous) at::set_num_threads(impl_->threads);
  std::optional<std::vector<std::vector<float>>> result;
  try {
    std::vector<at::Tensor> inputs;
    for (const ImageView& image : images) {
      at::Tensor x = impl_->prepare(image);
      // One bad image fails the whole batch: the inputs are dropped, forward never runs and result
      // stays absent.
      if (!x.defined()) {
        QLOG_ERROR("Image features: the image is empty or malformed ({}×{})", image.width, image.height);
        inputs.clear();
        break;
      }
      inputs.push_back(std::move(x));
    }
    if (!inputs.empty()) {
      // All images go through the network together as one [N, 3, size, size] tensor built by
      // at::cat.
      const at::Tensor f = impl_->forward(at::cat(inputs)).to(at::kCPU).contiguous();
      result.emplace();
      // Each row copies kResnetFeatureSize floats starting at that image's pooled features.
      for (int64_t i = 0; i < f.size(0); ++i)
        result->emplace_back(f[i].data_ptr<float>(), f[i].data_ptr<float>() + kResnetFeatureSize);
    }
  } catch (const std::exception& e) {
    QLOG_ERROR("Image features failed: {}", runtime_message(e));
    result.reset();
  }
  if (impl_->threads != previous) at::set_num_threads(previous);
  return result;
}

std::optional<std::vector<float>> ResnetFeatures::features(const ImageView& image) const {
  // Runs as a batch of one and is absent whenever that batch fails.
  auto all = features(std::span<const ImageView>(&image, 1));
  if (!all || all->empty()) return std::nullopt;
  return std::move(all->front());
}

}  // namespace vantrel::models
