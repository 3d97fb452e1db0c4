/*
 * Reads a model's settings file with a small line-based reader. parse keeps top-level scalars,
 * top-level tagged objects and the indented arguments under each tagged key. Reader resolves "!ref
 * <name>" chains and quotes and converts texts to numbers, whole numbers, booleans and integer
 * lists. parse_ecapa_hyperparams picks the embedding model, filterbank and normalisation sections,
 * fills an EcapaConfig, checks consistency and ceilings, and turns any thrown error into an empty
 * result plus its message. read_ecapa_hyperparams bounds the file size before parsing, and
 * cosine_similarity compares two embeddings.
 */
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "models/ecapa_model.h"

namespace vantrel::models {
namespace {

// Strips spaces, tabs and carriage returns from both ends, so " a \r" gives "a" and an all-blank
// line gives an empty string.
std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// A value without its comment; quoted texts keep their '#'.
std::string strip_comment(const std::string& s) {
  // quote holds the open quote character, 0 outside quotes. A '#' starts a comment only outside
  // quotes and at the line start or after whitespace, so "a#b" keeps its '#'.
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (quote) {
      if (s[i] == quote) quote = 0;
    } else if (s[i] == '"' || s[i] == '\'') {
      quote = s[i];
    } else if (s[i] == '#' && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t')) {
      return s.substr(0, i);
    }
  }
  return s;
}

// The tags value is the class text after the tag's colon, so "!new:a.B" is stored as "a.B".
struct Parsed {
  std::map<std::string, std::string> scalars;                             // top level
  std::map<std::string, std::string> tags;                                // top level "!new:" classes
  std::map<std::string, std::map<std::string, std::string>> arguments;    // their indented arguments
};

Parsed parse(const std::string& text) {
  Parsed out;
  std::istringstream in(text);
  std::string line, current;
  while (std::getline(in, line)) {
    line = strip_comment(line);
    if (trim(line).empty()) continue;
    // Indentation is judged only by the first character. Lines at any nesting depth therefore land
    // in the argument map of the last top-level key, keyed by their own key.
    const bool indented = line[0] == ' ' || line[0] == '\t';
    const std::string body = trim(line);
    // Only the first colon splits key from value, so a value such as "!new:a.B" keeps its own
    // colon.
    const auto colon = body.find(':');
    if (colon == std::string::npos) continue;  // list items and the like: nothing we read
    const std::string key = trim(body.substr(0, colon));
    const std::string value = trim(body.substr(colon + 1));
    if (!indented) {
      // current changes on every top-level key. Indented lines under an untagged key are dropped
      // rather than attached to an earlier tagged one.
      current = key;
      if (value.rfind("!new:", 0) == 0 || value.rfind("!name:", 0) == 0 || value.rfind("!apply:", 0) == 0)
        out.tags[key] = value.substr(value.find(':') + 1);
      else
        out.scalars[key] = value;
    } else if (!current.empty() && out.tags.count(current)) {
      out.arguments[current][key] = value;
    }
  }
  return out;
}

class Reader {
 public:
  explicit Reader(const Parsed& p) : p_(p) {}

  // Follows "!ref <name>" through top-level scalars up to 8 levels, then strips one pair of
  // matching quotes. Only the text between '<' and '>' is used. A name that is missing or tagged
  // (not a scalar) throws. Example: a: 80 and b: !ref <a> make resolve("!ref <b>") return "80".
  std::string resolve(std::string v, int depth = 0) const {
    v = trim(v);
    if (v.rfind("!ref", 0) == 0 && depth < 8) {
      const auto lt = v.find('<'), gt = v.find('>');
      if (lt != std::string::npos && gt != std::string::npos && gt > lt) {
        const std::string name = v.substr(lt + 1, gt - lt - 1);
        auto it = p_.scalars.find(name);
        if (it == p_.scalars.end()) throw std::runtime_error("\"!ref <" + name + ">\" names nothing in the file");
        return resolve(it->second, depth + 1);
      }
    }
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }

  // stod must consume the whole text and give a finite value, so "80abc", "nan" and "inf" fail.
  // stod's own exceptions are replaced by a message naming the key.
  static double number(const std::string& key, const std::string& v) {
    try {
      std::size_t used = 0;
      const double d = std::stod(v, &used);
      if (used == v.size() && std::isfinite(d)) return d;
    } catch (const std::exception&) {
    }
    throw std::runtime_error(key + " is not a number: " + v);
  }
  static int whole(const std::string& key, const std::string& v) {
    const double d = number(key, v);
    // Rejects fractions and magnitudes above 1e8 before the int cast, so "80.0" passes as 80 while
    // "80.5" throws.
    if (d != std::floor(d) || std::abs(d) > 1e8) throw std::runtime_error(key + " is not a whole number: " + v);
    return static_cast<int>(d);
  }
  static bool boolean(const std::string& key, const std::string& v) {
    if (v == "True" || v == "true") return true;
    if (v == "False" || v == "false") return false;
    throw std::runtime_error(key + " is not True or False: " + v);
  }
  // The whole value is resolved, then each comma-separated item is resolved again, so items may be
  // refs. Empty items, as from a trailing comma, are skipped: "[512, 512, 1536,]" gives {512, 512,
  // 1536}.
  std::vector<int> list(const std::string& key, const std::string& raw) const {
    const std::string v = resolve(raw);
    if (v.size() < 2 || v.front() != '[' || v.back() != ']') throw std::runtime_error(key + " is not a list: " + v);
    std::vector<int> out;
    std::istringstream items(v.substr(1, v.size() - 2));
    std::string item;
    while (std::getline(items, item, ','))
      if (!trim(item).empty()) out.push_back(whole(key, resolve(item)));
    return out;
  }

  // The arguments of the top-level object whose class name ends with `cls`.
  const std::map<std::string, std::string>* object(const std::string& cls) const {
    // Keys are visited in map order, so among several matching classes the alphabetically first
    // key wins. A match without indented arguments returns a shared empty map, so callers can tell
    // it from no match (null).
    for (const auto& [key, tag] : p_.tags)
      if (tag.size() >= cls.size() && tag.compare(tag.size() - cls.size(), cls.size(), cls) == 0) {
        static const std::map<std::string, std::string> none;
        auto it = p_.arguments.find(key);
        return it == p_.arguments.end() ? &none : &it->second;
      }
    return nullptr;
  }
  // Returns the key's arguments if any. A tagged key without arguments gives an empty map, and an
  // absent or untagged key gives null.
  const std::map<std::string, std::string>* named(const std::string& key) const {
    auto it = p_.arguments.find(key);
    if (it != p_.arguments.end()) return &it->second;
    if (p_.tags.count(key)) {
      static const std::map<std::string, std::string> none;
      return &none;
    }
    return nullptr;
  }

 private:
  // Only a reference is held, so the Parsed must outlive the Reader; in parse_ecapa_hyperparams
  // both are locals of the same scope.
  const Parsed& p_;
};

// Ceilings far above any published model. The weights bound the network's
// sizes exactly, but the filterbank is built before them and its sizes are
// not in the weights at all: a hostile file must not get far with either.
void check_ceilings(const EcapaConfig& c) {
  auto at_most = [](const std::string& what, double value, double limit) {
    if (value > limit) {
      throw std::runtime_error(what + " is " + std::to_string(std::llround(value)) + ", more than the " +
                               std::to_string(std::llround(limit)) + " a speaker model may have");
    }
  };
  at_most("n_mels (input_size)", c.n_mels, 4096);
  at_most("the number of channels layers", static_cast<double>(c.channels.size()), 64);
  for (std::size_t i = 0; i < c.channels.size(); ++i) {
    at_most("a layer's channels", c.channels[i], 65536);
    at_most("a kernel size", c.kernel_sizes[i], 1025);
    at_most("a dilation", c.dilations[i], 1024);
  }
  at_most("res2net_scale", c.res2net_scale, 64);
  at_most("attention_channels", c.attention_channels, 65536);
  at_most("se_channels", c.se_channels, 65536);
  at_most("lin_neurons", c.lin_neurons, 65536);
  at_most("sample_rate", c.sample_rate, 384000);
  at_most("n_fft", c.n_fft, 65536);
  // Window and hop are converted from milliseconds to samples. At 16000 Hz and 25 ms, win = 16 ×
  // 25 = 400 samples, which must lie between 1 and n_fft.
  const double win = c.sample_rate / 1000.0 * c.win_length_ms, hop = c.sample_rate / 1000.0 * c.hop_length_ms;
  if (std::lround(win) < 1 || std::lround(win) > c.n_fft)
    throw std::runtime_error("the window (win_length) must be between one sample and n_fft");
  if (std::lround(hop) < 1) throw std::runtime_error("hop_length must be at least one sample");
  at_most("hop_length (ms)", c.hop_length_ms, 1000);
  const double nyquist = c.sample_rate / 2.0;
  // An f_max of 0 stands for the Nyquist frequency, so at 16000 Hz with f_max None, f_min must be
  // below 8000.
  if (c.f_min < 0 || c.f_max < 0 || c.f_min >= (c.f_max > 0 ? c.f_max : nyquist))
    throw std::runtime_error("f_min must be below f_max");
}

}  // namespace

// Fields the file does not name keep EcapaConfig's defaults. Each parse or check failure throws
// and is caught at the end.
std::optional<EcapaConfig> parse_ecapa_hyperparams(const std::string& text, std::string* error) {
  try {
    const Parsed parsed = parse(text);
    const Reader r(parsed);
    EcapaConfig c;
    // A key named embedding_model is preferred. Otherwise the first object whose class ends in
    // ECAPA_TDNN is used.
    const auto* model = r.named("embedding_model");
    if (!model) model = r.object("ECAPA_TDNN");
    if (!model) throw std::runtime_error("the file describes no ECAPA_TDNN embedding_model");
    // Argument keys not listed here are ignored.
    for (const auto& [key, raw] : *model) {
      if (key == "input_size") c.n_mels = Reader::whole(key, r.resolve(raw));
      else if (key == "channels") c.channels = r.list(key, raw);
      else if (key == "kernel_sizes") c.kernel_sizes = r.list(key, raw);
      else if (key == "dilations") c.dilations = r.list(key, raw);
      else if (key == "attention_channels") c.attention_channels = Reader::whole(key, r.resolve(raw));
      else if (key == "res2net_scale") c.res2net_scale = Reader::whole(key, r.resolve(raw));
      else if (key == "se_channels") c.se_channels = Reader::whole(key, r.resolve(raw));
      else if (key == "lin_neurons") c.lin_neurons = Reader::whole(key, r.resolve(raw));
      else if (key == "global_context") c.global_context = Reader::boolean(key, r.resolve(raw));
      else if (key == "groups") {
        // groups is accepted only as a list of ones.
        for (int g : r.list(key, raw))
          if (g != 1) throw std::runtime_error("grouped convolutions are not supported");
      }
    }
    const auto* features = r.named("compute_features");
    if (!features) features = r.object("Fbank");
    // Without a filterbank section, sample rate, FFT and window settings keep their defaults.
    if (features) {
      for (const auto& [key, raw] : *features) {
        const std::string v = r.resolve(raw);
        if (key == "n_mels") {
          // This compares against n_mels as set from input_size above, or its default if the model
          // section had none.
          if (Reader::whole(key, v) != c.n_mels) throw std::runtime_error("the filterbank's n_mels differs from the model's input_size");
        } else if (key == "sample_rate") c.sample_rate = Reader::whole(key, v);
        else if (key == "n_fft") c.n_fft = Reader::whole(key, v);
        else if (key == "win_length") c.win_length_ms = Reader::number(key, v);
        else if (key == "hop_length") c.hop_length_ms = Reader::number(key, v);
        else if (key == "f_min") c.f_min = Reader::number(key, v);
        else if (key == "f_max") c.f_max = v == "None" ? 0 : Reader::number(key, v);
        else if ((key == "deltas" || key == "context") && Reader::boolean(key, v))
          throw std::runtime_error("filterbank " + key + " are not supported");
      }
    }
    if (const auto* norm = r.named("mean_var_norm")) {
      for (const auto& [key, raw] : *norm) {
        const std::string v = r.resolve(raw);
        if (key == "norm_type" && v != "sentence") throw std::runtime_error("only sentence input normalisation is supported");
        if (key == "std_norm") c.sentence_std_norm = Reader::boolean(key, v);
      }
    }

    const std::size_t n = c.channels.size();
    // The first and last layers are distinct from the inner ones, so at least three are required.
    if (n < 3 || c.kernel_sizes.size() != n || c.dilations.size() != n)
      throw std::runtime_error("channels, kernel_sizes and dilations must be lists of equal length (3 or more)");
    for (std::size_t i = 0; i < n; ++i)
      if (c.channels[i] <= 0 || c.kernel_sizes[i] <= 0 || c.kernel_sizes[i] % 2 == 0 || c.dilations[i] <= 0)
        throw std::runtime_error("channels must be positive and kernel sizes odd");
    if (c.res2net_scale <= 0) throw std::runtime_error("res2net_scale must be positive");
    // Only inner layers (index 1 to n−2) must divide. For example, channels [1024, 1024, 1024,
    // 1024, 3072] with scale 8 checks 1024 % 8 == 0 three times.
    for (std::size_t i = 1; i + 1 < n; ++i)
      if (c.channels[i] % c.res2net_scale != 0) throw std::runtime_error("channels must divide by res2net_scale");
    if (c.n_mels <= 0 || c.lin_neurons <= 0 || c.attention_channels <= 0 || c.se_channels <= 0 || c.sample_rate <= 0 ||
        c.n_fft <= 0 || c.win_length_ms <= 0 || c.hop_length_ms <= 0)
      throw std::runtime_error("dimensions must be positive");
    // Runs after the positivity checks, so the ceilings only see positive sizes.
    check_ceilings(c);
    return c;
  } catch (const std::exception& e) {
    // error may be null, in which case the empty result alone signals failure.
    if (error) *error = e.what();
    return std::nullopt;
  }
}

std::optional<EcapaConfig> read_ecapa_hyperparams(const std::filesystem::path& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + path.string();
    return std::nullopt;
  }
  // The published file is 2 KB.
  std::error_code ec;
  // The limit is 1 MiB (1048576 bytes). If file_size fails, ec is set, the check is skipped and
  // reading still proceeds.
  if (const auto size = std::filesystem::file_size(path, ec); !ec && size > (1u << 20)) {
    if (error) *error = path.filename().string() + " is too large for a model's settings (" + std::to_string(size) + " bytes)";
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string reason;
  auto config = parse_ecapa_hyperparams(text.str(), &reason);
  // The parser's message is prefixed with the file name. On success error is left untouched.
  if (!config && error) *error = path.filename().string() + ": " + reason;
  return config;
}

// Built once on first call and shared by all callers.
const ModelFileSet& ecapa_model_files() {
  static const ModelFileSet files{{{"hyperparams.yaml", true, false},
                                   {"embedding_model.ckpt", true, true},
                                   {"mean_var_norm_emb.ckpt", false, false}},
                                  {}};
  return files;
}

double cosine_similarity(std::span<const float> a, std::span<const float> b) {
  // Empty or mismatched-length inputs give 0.0 instead of throwing.
  if (a.empty() || a.size() != b.size()) return 0.0;
  // Sums run in double. A zero vector yields 0 rather than NaN thanks to the 1e-8 floor, and a = b
  // = (3, 4) gives 25 / (5 × 5) = 1.
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  // torch's CosineSimilarity floors the norms at 1e-8.
  return dot / (std::max(std::sqrt(na), 1e-8) * std::max(std::sqrt(nb), 1e-8));
}

}  // namespace vantrel::models
