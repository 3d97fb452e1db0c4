/*
 * Connects the program to a video editing host through an embedded Python interpreter and the
 * host's scripting module. It reads project, bin and timeline state, writes markers, imports
 * media, and queues and runs renders. Host objects are held as shared ResolveHandle values, and
 * the last release of each takes the interpreter lock, so a handle can be dropped on any thread.
 * get_resolve loads the scripting module once and fetches the application object;
 * initialize_resolve walks from it down to project manager, project, media pool, timeline and bin,
 * and stores that set under state_mutex_. Nearly every public method starts from
 * initialize_resolve, runs its host calls under a scoped interpreter lock, and catches exceptions,
 * logging the first line and answering with an empty or absent result.
 */
#include "integrations/zuvo_resolve.h"

#include <pybind11/embed.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/json_file.h"
#include "core/logger.h"
#include "core/subprocess.h"
#include "core/toolkit_ops/timecode.h"
#include "core/toolkit_ops/timecode_json.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace vantrel {

// Holds a host object; the interpreter lock is taken to let it go, since the
// last reference may be dropped on any thread.
class ResolveObject {
 public:
  // Takes over the reference the object holds.
  explicit ResolveObject(py::object object) : ptr_(object.release().ptr()) {}
  // The reference is dropped only while the interpreter is running; once the interpreter is
  // finalized, the pointer is left alone because no interpreter lock can be taken then.
  ~ResolveObject() {
    if (!ptr_ || !Py_IsInitialized()) return;
    py::gil_scoped_acquire gil;
    Py_DECREF(ptr_);
  }
  // Not copyable, because two owners of the one raw reference would each drop it; sharing goes
  // through ResolveHandle instead.
  ResolveObject(const ResolveObject&) = delete;
  ResolveObject& operator=(const ResolveObject&) = delete;
  // A new reference; the interpreter lock must be held.
  py::object object() const { return py::reinterpret_borrow<py::object>(ptr_); }

 private:
  // The owned reference, taken from the object at construction; it is never null for objects made
  // by wrap.
  PyObject* ptr_;
};

namespace {

// Logs through the member logger_ with the caller's file, line and function, so these macros work
// only inside ZuvoResolve members, and OwnChannelSink can print the source position.
#define RLOG(level, ...) logger_->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, __VA_ARGS__)
#define RLOG_DEBUG(...) RLOG(spdlog::level::debug, __VA_ARGS__)
#define RLOG_INFO(...) RLOG(spdlog::level::info, __VA_ARGS__)
#define RLOG_WARNING(...) RLOG(spdlog::level::warn, __VA_ARGS__)
#define RLOG_ERROR(...) RLOG(spdlog::level::err, __VA_ARGS__)

// The class's own channel: "LEVEL: message (file:line)".
class OwnChannelSink : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // Only the file's base name is printed, so src/integrations/zuvo_resolve.cpp appears as
  // zuvo_resolve.cpp. The payload is not null-terminated, hence %.*s with an explicit length.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string file = msg.source.filename ? fs::path(msg.source.filename).filename().string() : "";
    std::fprintf(stderr, "%s: %.*s (%s:%d)\n", logging::level_name(msg.level), static_cast<int>(msg.payload.size()),
                 msg.payload.data(), file.c_str(), msg.source.line);
  }
  void flush_() override { std::fflush(stderr); }
};

// Returns the one fallback logger shared by every instance built without a logger. The level is
// set again on each call, so the debug flag of the latest such instance applies to all of them;
// the mutex keeps those calls from overlapping.
std::shared_ptr<spdlog::logger> own_channel(bool debug) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  static std::shared_ptr<spdlog::logger> channel =
      std::make_shared<spdlog::logger>("ZuvoResolve", std::make_shared<OwnChannelSink>());
  channel->set_level(debug ? spdlog::level::debug : spdlog::level::info);
  return channel;
}

// One interpreter for the process, started on first use. Its lock is given
// up at once: the polling thread, the GUI thread and render processes each
// take it around their host calls.
void ensure_python() {
  // call_once makes concurrent first callers wait until start-up is done. If the process already
  // runs an interpreter, nothing is started and its lock state is left as found.
  static std::once_flag once;
  std::call_once(once, [] {
    if (Py_IsInitialized()) return;
    // false: the interpreter installs no signal handlers of its own.
    py::initialize_interpreter(false);
    // Releases the lock the starting thread holds; without this, every other thread's
    // gil_scoped_acquire would block forever.
    PyEval_SaveThread();
  });
}

// Null and None both become an empty handle, so callers test whether a handle is present instead
// of inspecting host values.
ResolveHandle wrap(py::object object) {
  if (!object || object.is_none()) return nullptr;
  return std::make_shared<ResolveObject>(std::move(object));
}

// Calls a host method by name under the caller's interpreter lock. An empty handle throws
// runtime_error. That error, like Python errors, which pybind11 raises as std::exception
// subclasses, lands in the calling method's catch.
template <typename... Args>
py::object call(const ResolveHandle& handle, const char* method, Args&&... args) {
  if (!handle) throw std::runtime_error(std::string("no host object for ") + method);
  return handle->object().attr(method)(std::forward<Args>(args)...);
}

// Turns a host dictionary key into the text of a JSON object key. bool is tested before int
// because Python's bool is a subclass of int. A float key with no fraction, such as 120.0, becomes
// "120"; 120.5 falls through to Python's str and becomes "120.5".
std::string key_text(const py::handle& key) {
  if (py::isinstance<py::str>(key)) return key.cast<std::string>();
  if (py::isinstance<py::bool_>(key)) return key.cast<bool>() ? "True" : "False";
  if (py::isinstance<py::int_>(key)) return std::to_string(key.cast<long long>());
  if (py::isinstance<py::float_>(key)) {
    const double v = key.cast<double>();
    if (v == static_cast<double>(static_cast<long long>(v))) return std::to_string(static_cast<long long>(v));
  }
  return py::str(key).cast<std::string>();
}

// Converts a host value into Json recursively, with bool again tested before int. Tuples become
// arrays, and any other kind of object, such as a host handle, is kept only as its Python str
// text.
Json to_json(const py::handle& o) {
  if (!o || o.is_none()) return nullptr;
  if (py::isinstance<py::bool_>(o)) return o.cast<bool>();
  if (py::isinstance<py::int_>(o)) return o.cast<long long>();
  if (py::isinstance<py::float_>(o)) return o.cast<double>();
  if (py::isinstance<py::str>(o)) return o.cast<std::string>();
  if (py::isinstance<py::dict>(o)) {
    Json out = Json::object();
    for (auto item : o.cast<py::dict>()) out[key_text(item.first)] = to_json(item.second);
    return out;
  }
  if (py::isinstance<py::list>(o) || py::isinstance<py::tuple>(o)) {
    Json out = Json::array();
    for (auto item : o) out.push_back(to_json(item));
    return out;
  }
  return py::str(o).cast<std::string>();
}

// The inverse of to_json for values sent to the host: objects become dicts with string keys, and
// unsigned integers keep their full range as Python int.
py::object to_py(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return py::none();
    case Json::value_t::boolean:
      return py::bool_(j.get<bool>());
    case Json::value_t::number_integer:
      return py::int_(j.get<long long>());
    case Json::value_t::number_unsigned:
      return py::int_(j.get<unsigned long long>());
    case Json::value_t::number_float:
      return py::float_(j.get<double>());
    case Json::value_t::string:
      return py::str(j.get<std::string>());
    case Json::value_t::array: {
      py::list out;
      for (const auto& v : j) out.append(to_py(v));
      return out;
    }
    case Json::value_t::object: {
      py::dict out;
      for (const auto& [k, v] : j.items()) out[py::str(k)] = to_py(v);
      return out;
    }
    default:
      return py::none();
  }
}

// A marker key or id as the host's frame number.
py::object frame_number(const Json& frame) {
  if (frame.is_number_integer()) return py::int_(frame.get<long long>());
  if (frame.is_number()) return py::float_(frame.get<double>());
  // Values that are not JSON numbers are parsed as text. "120" gives int 120. "120.5" stops stoll
  // after three characters, so stod yields float 120.5. "abc" makes stoll throw; the catch ignores
  // that, and the runtime_error below names the value.
  const std::string text = frame.is_string() ? frame.get<std::string>() : frame.dump();
  std::size_t used = 0;
  try {
    const long long whole = std::stoll(text, &used);
    if (used == text.size()) return py::int_(whole);
    const double value = std::stod(text, &used);
    if (used == text.size()) return py::float_(value);
  } catch (const std::exception&) {
  }
  throw std::runtime_error("marker frame " + text + " is not a number");
}

// The frame as a whole number: the Python int conversion truncates a fractional frame, so "120.5"
// gives 120.
long long frame_value(const Json& frame) { return py::cast<long long>(py::int_(frame_number(frame))); }

// A missing or null key gives the fallback. Values that are not strings are sent as their JSON
// text, so a numeric field 5 becomes "5".
std::string text_of(const Json& j, const char* key, const std::string& fallback = "") {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Numbers pass through unchanged, and a string such as "48" becomes 48.0. Text that stod rejects
// gives the fallback, and so do values that are neither number nor string, like true, whose
// get<std::string> throws.
Json number_of(const Json& j, const char* key, const Json& fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if (it->is_number()) return *it;
  try {
    return Json(std::stod(it->get<std::string>()));
  } catch (const std::exception&) {
    return fallback;
  }
}

// Seconds since the epoch as decimal text, used both in render names and in render records.
std::string unix_seconds_text() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

// Both kinds of slash become spaces, so "Act 1/Scene 2" becomes "Act 1 Scene 2" and the render
// name holds no folder separator.
std::string blank_slashes(std::string name) {
  std::replace(name.begin(), name.end(), '\\', ' ');
  std::replace(name.begin(), name.end(), '/', ' ');
  return name;
}

// The render data's frame rate: 24 (in the caller's form) for every rate
// whose whole part is 24, else the rate as the host gave it.
Json render_data_fps(const Json& fps, const Json& twenty_four) {
  // The rate is compared by its text up to the first dot. "23.976" cuts to "23" and stays. "24.0"
  // and 24 both cut to "24" and become twenty_four. "240" has no dot, stays "240" and is kept.
  const std::string text = fps.is_string() ? fps.get<std::string>() : fps.dump();
  return text.substr(0, text.find('.')) == "24" ? twenty_four : fps;
}

// Python truth value: None, False, 0 and empty lists are all false, as is a null object.
bool truthy(const py::object& o) { return o && !o.is_none() && py::bool_(o); }

std::string error_text(const std::exception& e) {
  std::string text = e.what();
  // Python's messages come with a trace; the first line says what happened.
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text;
}

}  // namespace

// Holds the scripting module apart from the application handles, so clear_resolve and
// store_handles never drop it once it is loaded.
struct ZuvoResolve::Impl {
  ResolveHandle bmd;  // the host's scripting module
};

// Built-in presets used when the host lacks a preset of that name. They are parsed once, on the
// first call, through thread-safe static initialization. SaveAfterLoad and BasePreset steer
// select_render_preset; the remaining keys go to the host as render settings.
const Json& ZuvoResolve::ZUVO_RENDER_PRESET_SETTINGS() {
  static const Json settings = Json::parse(R"({
    "Still_TIFF": {"SaveAfterLoad": true, "ExportVideo": true, "ExportAudio": false},
    "transcription_WAV": {"BasePreset": "Audio Only", "ExportVideo": false, "ExportAudio": true,
                          "AudioCodec": "LinearPCM"}
  })");
  return settings;
}

// Format and codec for each built-in preset; an empty entry leaves the host's current format and
// codec in place.
const Json& ZuvoResolve::ZUVO_RENDER_PRESET_FORMAT_CODEC() {
  static const Json formats = Json::parse(R"({
    "Still_TIFF": {"format": "tif", "codec": "RGB16LZW"},
    "transcription_WAV": {}
  })");
  return formats;
}

const std::vector<std::pair<std::string, std::string>>& ZuvoResolve::RESOLVE_MARKER_COLORS() {
  return resolve_marker_colors();
}

// Extracts version numbers from the interpreter launcher's listing. Only lines whose first
// non-blank character is '-' count. " -3.9-64 *" loses "-64", leaves "3.9 *", and yields "3.9". A
// line whose text after the dash does not start with a digit yields nothing.
std::vector<std::string> parse_interpreter_versions(const std::string& listing) {
  std::vector<std::string> versions;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] != '-') continue;
    std::string rest = line.substr(first + 1);
    if (auto p = rest.find("-64"); p != std::string::npos) rest.erase(p, 3);
    // What follows the version (a "*" for the default, a path) is not part of it.
    rest.erase(0, rest.find_first_not_of(" \t"));
    std::string version;
    for (char c : rest) {
      if (std::isdigit(static_cast<unsigned char>(c)) || c == '.')
        version += c;
      else
        break;
    }
    while (!version.empty() && version.back() == '.') version.pop_back();
    if (!version.empty() && std::isdigit(static_cast<unsigned char>(version.front()))) versions.push_back(version);
  }
  return versions;
}

// Compares dotted versions as vectors of numbers, part by part. "3.12.1" gives {3,12,1}, which
// beats {3,9,7} because 12 > 9, where a text comparison would say otherwise. "3.10" is not higher
// than "3.10.0", since a shorter equal prefix sorts first. An empty part counts as 0.
bool version_higher(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& v) {
    std::vector<long long> out;
    std::istringstream in(v);
    std::string piece;
    while (std::getline(in, piece, '.')) out.push_back(piece.empty() ? 0 : std::stoll(piece));
    return out;
  };
  return parts(a) > parts(b);
}

// The order matters: the logger is settled first because the version check and get_resolve both
// log. The check always runs, and skip_python_check only overrides its result. A failed check
// marks the module unavailable, which makes every later get_resolve return an empty handle without
// touching Python.
ZuvoResolve::ZuvoResolve(Options options) : impl_(std::make_unique<Impl>()), options_(std::move(options)) {
  logger_ = options_.logger;
  if (!logger_) {
    logger_ = own_channel(options_.debug);
    RLOG_WARNING("No logger was passed to the ZuvoResolve class, using default logger.");
  }
  RLOG_DEBUG("ZuvoResolve module initialized.");
  if (python_version_check() || options_.skip_python_check) {
    get_resolve();
  } else {
    RLOG_ERROR("The Python version check failed: the Resolve API connection is disabled.");
    api_module_available_ = false;
  }
}

ZuvoResolve::~ZuvoResolve() {
  std::lock_guard lock(state_mutex_);
  handles_ = {};
  api_ = nullptr;
}

// Returns a copy of the stored handles; copying shared handles only bumps reference counts and
// needs no interpreter lock.
ResolveHandles ZuvoResolve::handles() const {
  std::lock_guard lock(state_mutex_);
  return handles_;
}

ResolveHandle ZuvoResolve::api() const {
  std::lock_guard lock(state_mutex_);
  return api_;
}

void ZuvoResolve::store_handles(const ResolveHandles& handles) {
  // Letting go of host objects takes the interpreter lock: never under ours.
  ResolveHandles old;
  // old is declared before the lock, so it is destroyed after the lock is released. The replaced
  // handles' last references, whose release takes the interpreter lock, are therefore dropped
  // outside state_mutex_.
  std::lock_guard lock(state_mutex_);
  old = std::exchange(handles_, handles);
}

// Returns true when nothing speaks against loading the host module, including when the launcher
// cannot be started. It fails only when an installed version is higher, by version_higher, than
// the version this program was built against. The 20-second timeout bounds a launcher that hangs.
bool ZuvoResolve::python_version_check() {
  ProcessOptions run;
  run.timeout = std::chrono::seconds(20);
  const ProcessResult listed = run_process({options_.interpreter_launcher, "-0"}, run);
  if (!listed.started) {
    RLOG_DEBUG("The Python launcher {} is not available: {}", options_.interpreter_launcher, listed.error);
    return true;
  }
  const std::vector<std::string> versions = parse_interpreter_versions(listed.out);
  // The compile-time version of the embedded interpreter, for example "3.11.4".
  const std::string running = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION) + "." +
                              std::to_string(PY_MICRO_VERSION);
  std::vector<std::string> higher;
  for (const auto& v : versions)
    if (version_higher(v, running)) higher.push_back(v);
  if (higher.empty()) return true;
  auto joined = [](const std::vector<std::string>& list) {
    std::string out;
    for (const auto& v : list) out += (out.empty() ? "" : ", ") + v;
    return out;
  };
  RLOG_WARNING("Installed Python versions: {}", joined(versions));
  RLOG_WARNING("Running Python version: {}", running);
  RLOG_WARNING("The DaVinci Resolve API on Windows might not work when a newer Python version is installed.");
  RLOG_WARNING("Please uninstall these higher Python versions: {}", joined(higher));
  RLOG_WARNING("The --skip-python-check switch skips this check, but the tool might then not start.");
  RLOG_WARNING("Or install the tool into an environment that runs the highest installed Python version.");
  return false;
}

// Loads the scripting module on the first successful call, then asks it for the application object
// on every call. An empty handle means the module is unavailable, the host is not running, or a
// call failed. A module that cannot be found sets api_module_available_ to false, after which this
// returns at once for the rest of the object's life.
ResolveHandle ZuvoResolve::get_resolve() {
  if (!api_module_available_) return nullptr;
  try {
    ensure_python();
    py::gil_scoped_acquire gil;
    if (!api_module_loaded_) {
      py::module_ sys = py::module_::import("sys");
      py::list path = sys.attr("path");
      // Inserting at index 0 while walking backwards leaves the paths at the front in their given
      // order: with {a, b}, b goes first, then a before it, giving a, b, and then the rest.
      for (auto it = options_.module_search_paths.rbegin(); it != options_.module_search_paths.rend(); ++it)
        path.insert(0, py::str(it->string()));
      try {
        // A failed import is not yet an error; the default folders for the platform are tried
        // next.
        impl_->bmd = wrap(py::module_::import("DaVinciResolveScript"));
      } catch (const py::error_already_set&) {
        impl_->bmd = nullptr;
      }
      if (!impl_->bmd) {
        // Empty option values fall back to the platform's default install and module folders. The
        // executable is only checked for existence; it is never started.
        fs::path install = options_.install_dir, modules = options_.modules_dir, executable;
#if defined(_WIN32)
        if (install.empty()) install = "C:\\Program Files\\Blackmagic Design\\DaVinci Resolve\\";
        executable = install / "Resolve.exe";
        if (modules.empty()) {
          const char* data = std::getenv("PROGRAMDATA");
          modules = std::string(data ? data : "") +
                    "\\Blackmagic Design\\DaVinci Resolve\\Support\\Developer\\Scripting\\Modules\\";
        }
#elif defined(__APPLE__)
        if (install.empty()) install = "/Applications/DaVinci Resolve/";
        executable = install / "DaVinci Resolve.app";
        if (modules.empty())
          modules = "/Library/Application Support/Blackmagic Design/DaVinci Resolve/Developer/Scripting/Modules/";
#elif defined(__linux__)
        if (install.empty()) install = "/opt/resolve/";
        executable = install / "bin" / "resolve";
        if (modules.empty()) modules = "/opt/resolve/libs/Fusion/Modules/";
#else
        RLOG_ERROR("Unable to determine default DaVinci Resolve path for this system (not Windows, Mac or Linux).");
        api_module_available_ = false;
        return nullptr;
#endif
        std::error_code ec;
        // Without the host's executable at the expected place, the module is not searched for and
        // the connection stays off for good.
        if (!fs::exists(executable, ec)) {
          RLOG_WARNING("DaVinci Resolve not installed at the default location: {}", install.string());
          RLOG_WARNING("Resolve API connection disabled");
          api_module_available_ = false;
          return nullptr;
        }
        RLOG_DEBUG("Found DaVinci Resolve at the default location: {}", install.string());
        try {
          py::module_ util = py::module_::import("importlib.util");
          const fs::path file = modules / "DaVinciResolveScript.py";
          py::object spec = util.attr("spec_from_file_location")("DaVinciResolveScript", file.string());
          // spec_from_file_location returns None for an unusable location; throwing here routes
          // that case into the same error path as a failed load.
          if (spec.is_none()) throw std::runtime_error("no module file");
          py::object module = util.attr("module_from_spec")(spec);
          spec.attr("loader").attr("exec_module")(module);
          impl_->bmd = wrap(module);
        } catch (const std::exception&) {
          RLOG_ERROR("Unable to find module DaVinciResolveScript");
          RLOG_ERROR("For a default DaVinci Resolve installation, the module is expected to be located in: {}",
                     modules.string());
          RLOG_ERROR("Resolve API connection disabled");
          api_module_available_ = false;
          return nullptr;
        }
      }
      // Both flags are set only once a module is in hand; from here on, later calls skip straight
      // to scriptapp.
      api_module_available_ = true;
      api_module_loaded_ = true;
      RLOG_INFO("Resolve API module found and loaded");
    }
    // scriptapp gives None when the host is not running. wrap turns that into an empty handle, and
    // the empty handle is still stored in api_.
    ResolveHandle app = wrap(call(impl_->bmd, "scriptapp", "Resolve"));
    // The replaced application handle is released after the state lock's block ends, while this
    // thread still holds the interpreter lock.
    ResolveHandle old;
    {
      std::lock_guard lock(state_mutex_);
      old = std::exchange(api_, app);
    }
    return app;
  } catch (const std::exception& e) {
    RLOG_DEBUG("Resolve API exception: {}", error_text(e));
    return nullptr;
  }
}

// Rebuilds the full handle set from the application object down, each level only when the one
// above exists: no project means no media pool, timeline or bin. silent only suppresses the debug
// messages. The result replaces the stored set; if a host call throws, the previous set is put
// back and returned.
ResolveHandles ZuvoResolve::initialize_resolve(bool silent) {
  const ResolveHandles before = handles();
  try {
    ResolveHandles h;
    h.resolve = get_resolve();
    // Without a loaded module the application handle is empty, so the stored set is all empty
    // handles and no interpreter lock is taken.
    if (!api_module_loaded_) {
      store_handles(h);
      return h;
    }
    py::gil_scoped_acquire gil;
    if (h.resolve)
      h.projectManager = wrap(call(h.resolve, "GetProjectManager"));
    else if (!silent)
      RLOG_DEBUG("Resolve is not started.");
    if (h.projectManager) h.project = wrap(call(h.projectManager, "GetCurrentProject"));
    if (h.project) {
      h.mediaPool = wrap(call(h.project, "GetMediaPool"));
      h.currentTimeline = wrap(call(h.project, "GetCurrentTimeline"));
    } else if (!silent) {
      RLOG_DEBUG("No Resolve project is loaded.");
    }
    if (h.mediaPool)
      h.currentBin = wrap(call(h.mediaPool, "GetCurrentFolder"));
    else if (!silent)
      RLOG_DEBUG("Resolve Media Pool not available.");
    if (!silent) {
      if (!h.currentTimeline) RLOG_DEBUG("Resolve Timeline not loaded or unavailable.");
      if (!h.currentBin) RLOG_DEBUG("Resolve Bins not loaded or unavailable.");
    }
    store_handles(h);
    return h;
  } catch (const std::exception& e) {
    RLOG_DEBUG("Resolve API exception: {}", error_text(e));
    store_handles(before);
    return before;
  }
}

ResolveHandles ZuvoResolve::clear_resolve() {
  store_handles({});
  return {};
}

// Collects a JSON picture of the host's state. The result is absent when the module is
// unavailable, and an object without currentProject when the module was never loaded. Keys appear
// only for the handles that exist. On a host exception, the handles are cleared and the data
// gathered so far is returned.
std::optional<Json> ZuvoResolve::get_resolve_data(bool silent) {
  if (!api_module_available_) return std::nullopt;
  const ResolveHandles h = initialize_resolve(silent);
  Json data = Json::object();
  data["currentProject"] = "";
  if (!api_module_loaded_) {
    data.erase("currentProject");
    return data;
  }
  try {
    py::gil_scoped_acquire gil;
    // A handle has no place in a record; its presence is what callers compare.
    if (h.resolve) data["resolve"] = true;
    if (h.project) {
      data["currentProject"] = to_json(call(h.project, "GetName"));
      data["renderPresets"] = to_json(call(h.project, "GetRenderPresetList"));
    } else {
      data.erase("currentProject");
    }
    if (h.currentBin) {
      data["currentBin"] = to_json(call(h.currentBin, "GetName"));
      py::object clips = call(h.currentBin, "GetClipList");
      if (truthy(clips)) {
        Json bin_clips = Json::object();
        // Clips whose names contain ".srt" are left out. Every other clip is keyed by name, so of
        // two clips with the same name only the later one is kept.
        for (auto clip : clips) {
          const std::string name = clip.attr("GetName")().cast<std::string>();
          if (name.find(".srt") != std::string::npos) continue;
          bin_clips[name] = {{"name", name},
                             {"metadata", to_json(clip.attr("GetMetadata")())},
                             {"markers", to_json(clip.attr("GetMarkers")())},
                             {"property", to_json(clip.attr("GetClipProperty")())}};
        }
        data["binClips"] = std::move(bin_clips);
      }
    }
    if (h.currentTimeline) {
      const ResolveHandle& t = h.currentTimeline;
      data["currentTimeline"] = {{"name", to_json(call(t, "GetName"))},
                                 {"markers", to_json(call(t, "GetMarkers"))},
                                 {"startTC", to_json(call(t, "GetStartTimecode"))},
                                 {"uid", to_json(call(t, "GetUniqueId"))}};
      data["currentTC"] = to_json(call(t, "GetCurrentTimecode"));
      Json fps = to_json(call(t, "GetSetting", "timelineFrameRate"));
      // A rate reported as 23 is recorded as 24 in the same form: "23" becomes "24" and 23 becomes
      // 24. "23.976" matches neither and stays.
      if (fps == Json("23") || fps == Json(23)) fps = fps.is_string() ? Json("24") : Json(24);
      data["currentTimelineFPS"] = fps;
    }
  } catch (const std::exception& e) {
    RLOG_DEBUG("Resolve API exception: {}", error_text(e));
    // Clearing drops the stored handles, so the next call rebuilds them from scratch.
    clear_resolve();
  }
  return data;
}

// Walks the host afresh from the application object rather than using the stored handles, moves
// the playhead, then returns the refreshed state from get_resolve_data. The result is absent if
// any step is missing or fails.
std::optional<Json> ZuvoResolve::set_resolve_tc(const std::string& new_tc) {
  ResolveHandle app = get_resolve();
  if (!app) return std::nullopt;
  try {
    py::gil_scoped_acquire gil;
    ResolveHandle manager = wrap(call(app, "GetProjectManager"));
    ResolveHandle project = manager ? wrap(call(manager, "GetCurrentProject")) : nullptr;
    ResolveHandle timeline = project ? wrap(call(project, "GetCurrentTimeline")) : nullptr;
    if (!timeline) return std::nullopt;
    call(timeline, "SetCurrentTimecode", new_tc);
  } catch (const std::exception& e) {
    RLOG_DEBUG("Resolve API exception: {}", error_text(e));
    return std::nullopt;
  }
  return get_resolve_data();
}

// Replaces one marker only when a timeline name and a non-empty id are given and the current
// timeline has that name; otherwise it only reports. Either way, it answers with the timeline's
// markers after the call, or with an empty object when there is no timeline or on error.
Json ZuvoResolve::save_timeline_marker(const std::string& timeline_name, const Json& marker_id,
                                       const Json& marker_data) {
  const ResolveHandles h = initialize_resolve();
  if (!h.currentTimeline) return Json::object();
  try {
    py::gil_scoped_acquire gil;
    const bool id_given = !marker_id.is_null() && !(marker_id.is_string() && marker_id.get<std::string>().empty());
    if (!timeline_name.empty() && id_given &&
        call(h.currentTimeline, "GetName").cast<std::string>() == timeline_name) {
      // Defaults for the fields marker_data leaves out. marker_data's own keys override them,
      // including extra keys that this AddMarker call never reads.
      Json marker = {{"color", ""}, {"name", ""}, {"note", ""}, {"duration", 1}};
      if (marker_data.is_object())
        for (const auto& [k, v] : marker_data.items()) marker[k] = v;
      py::object frame = frame_number(marker_id);
      // Deleting first frees the frame, because the new marker goes to the same frame as the old
      // one.
      call(h.currentTimeline, "DeleteMarkerAtFrame", frame);
      call(h.currentTimeline, "AddMarker", frame, text_of(marker, "color"), text_of(marker, "name"),
           text_of(marker, "note"), to_py(number_of(marker, "duration", Json(1))));
    }
    return to_json(call(h.currentTimeline, "GetMarkers"));
  } catch (const std::exception& e) {
    RLOG_DEBUG("Resolve API exception: {}", error_text(e));
    return Json::object();
  }
}

// Reads markers from the current timeline, which must carry source_name, or from a clip in the
// current bin, then writes them to a timeline or a clip. It returns false for an unknown type, a
// missing source, or a source without markers. A true answer means the writing step was called;
// the result of add_timeline_markers or add_clip_markers is not checked.
bool ZuvoResolve::copy_markers(const std::string& source_type, const std::string& destination_type,
                               const std::string& source_name, const std::string& destination_name,
                               bool delete_destination_markers) {
  Json markers;
  if (source_type == "timeline") {
    const ResolveHandles h = initialize_resolve();
    try {
      py::gil_scoped_acquire gil;
      if (!h.currentTimeline || call(h.currentTimeline, "GetName").cast<std::string>() != source_name) {
        RLOG_ERROR("Timeline {} not found", source_name);
        return false;
      }
      markers = to_json(call(h.currentTimeline, "GetMarkers"));
    } catch (const std::exception& e) {
      RLOG_DEBUG("Resolve API exception: {}", error_text(e));
      return false;
    }
    if (!markers.is_object() || markers.empty()) {
      RLOG_WARNING("Timeline {} does not have any markers", source_name);
      return false;
    }
  } else if (source_type == "clip") {
    auto clip_markers = get_clip_markers(source_name);
    if (!clip_markers) {
      RLOG_ERROR("Source clip {} not found in current bin", source_name);
      return false;
    }
    if (!clip_markers->is_object() || clip_markers->empty()) {
      RLOG_WARNING("Source clip {} does not have any markers", source_name);
      return false;
    }
    markers = std::move(*clip_markers);
  } else {
    RLOG_ERROR("Source clip type unknown");
    return false;
  }

  if (destination_type == "timeline") {
    RLOG_INFO("Copying markers from {} {} to timeline", source_name, source_type);
    add_timeline_markers(destination_name, markers, delete_destination_markers);
    return true;
  }
  if (destination_type == "clip") {
    // The destination's marker list is read only to confirm that the clip exists in the current
    // bin.
    if (!get_clip_markers(destination_name)) {
      RLOG_ERROR("Destination clip {} not found in current bin", destination_name);
      return false;
    }
    RLOG_INFO("Copying markers from {} {} to clip", source_name, source_type);
    add_clip_markers(destination_name, markers, delete_destination_markers);
    return true;
  }
  RLOG_ERROR("Destination clip type unknown");
  return false;
}

namespace {

// Returns the first clip in the current bin whose name matches exactly, as a new owning reference.
// It returns None when there is no bin, no clip list, or no match. The caller holds the
// interpreter lock.
py::object find_clip(const ResolveHandles& h, const std::string& clip_name) {
  if (!h.currentBin) return py::none();
  py::object clips = call(h.currentBin, "GetClipList");
  if (!truthy(clips)) return py::none();
  for (auto clip : clips)
    if (clip.attr("GetName")().cast<std::string>() == clip_name) return py::reinterpret_borrow<py::object>(clip);
  return py::none();
}

// Adds each marker in turn, with no rollback. JSON object keys are text, so each frame key goes
// back through frame_number to become a number.
void add_markers_to(const py::object& target, const Json& markers) {
  for (const auto& [frame, marker] : markers.items()) {
    target.attr("AddMarker")(frame_number(Json(frame)), text_of(marker, "color"), text_of(marker, "name"),
                             text_of(marker, "note"), to_py(number_of(marker, "duration", Json(1))),
                             text_of(marker, "customData"));
  }
}

}  // namespace

std::optional<Json> ZuvoResolve::get_clip_markers(const std::string& clip_name) {
  const ResolveHandles h = initialize_resolve();
  try {
    py::gil_scoped_acquire gil;
    py::object clip = find_clip(h, clip_name);
    if (clip.is_none()) return std::nullopt;
    return to_json(clip.attr("GetMarkers")());
  } catch (const std::exception& e) {
    RLOG_DEBUG("Resolve API exception: {}", error_text(e));
    return std::nullopt;
  }
}

// Returns false when the clip is not in the current bin. When asked, DeleteMarkersByColor("All")
// clears the clip first. A markers value that is not an object then adds nothing, and the call
// still counts as done.
bool ZuvoResolve::add_clip_markers(const std::string& clip_name, const Json& markers, bool delete_clip_markers) {
  const ResolveHandles h = initialize_resolve();
  try {
    py::gil_scoped_acquire gil;
    py::object clip = find_clip(h, clip_name);
    if (clip.is_none()) return false;
    if (delete_clip_markers) clip.attr("DeleteMarkersByColor")("All");
    if (markers.is_object()) add_markers_to(clip, markers);
    return true;
  } catch (const std::exception& e) {
    RLOG_DEBUG("Resolve API exception: {}", error_text(e));
    return false;
  }
}

// Works only when the current timeline carries timeline_name. Markers are added one at a time,
// each frame key parsed back from its text.
bool ZuvoResolve::add_timeline_markers(const std::string& timeline_name, const Json& markers,
                                       bool delete_timeline_markers) {
  const ResolveHandles h = initialize_resolve();
  try {
    py::gil_scoped_acquire gil;
    if (!h.currentTimeline || call(h.currentTimeline, "GetName").cast<std::string>() != timeline_name) return false;
    if (delete_timeline_markers) call(h.currentTimeline, "DeleteMarkersByColor", "All");
    if (!markers.is_object()) return true;
    // All or none: a refused marker takes back those this call added.
    std::vector<py::object> added;
    const py::object timeline = h.currentTimeline->object();
    for (const auto& [frame, marker] : markers.items()) {
      py::object at = frame_number(Json(frame));
      // A falsy return and a thrown error both count as a refusal.
      bool ok = false;
      try {
        ok = truthy(timeline.attr("AddMarker")(at, text_of(marker, "color"), text_of(marker, "name"),
                                               text_of(marker, "note"), to_py(number_of(marker, "duration", Json(1))),
                                               text_of(marker, "customData")));
      } catch (const std::exception& e) {
        RLOG_DEBUG("Resolve API exception: {}", error_text(e));
      }
      if (!ok) {
        RLOG_ERROR("The host refused the marker at frame {} on timeline {}.", frame, timeline_name);
        // Only the markers added by this call are removed; markers cleared by
        // delete_timeline_markers are not restored.
        for (const auto& done : added) timeline.attr("DeleteMarkerAtFrame")(done);
        return false;
      }
      added.push_back(at);
    }
    return true;
  } catch (const std::exception& e) {
    RLOG_DEBUG("Resolve API exception: {}", error_text(e));
    return false;
  }
}

// Returns the names of the media pool items the host created from the file. The result is absent
// when the file does not exist, there is no media pool, or the host imports nothing.
std::optional<std::vector<std::string>> ZuvoResolve::import_media(const std::string& file_path) {
  RLOG_DEBUG("Importing {} into media pool.", file_path);
  std::error_code ec;
  if (!fs::exists(file_path, ec)) {
    RLOG_ERROR("File {} not found", file_path);
    return std::nullopt;
  }
  const ResolveHandles h = initialize_resolve();
  if (!h.mediaPool) return std::nullopt;
  try {
    py::gil_scoped_acquire gil;
    // ImportMedia takes a list of paths (or clip records), never a bare path.
    py::list paths;
    paths.append(file_path);
    py::object items = call(h.mediaPool, "ImportMedia", paths);
    if (!truthy(items)) return std::nullopt;
    std::vector<std::string> names;
    for (auto item : items) names.push_back(item.attr("GetName")().cast<std::string>());
    return names;
  } catch (const std::exception& e) {
    RLOG_DEBUG("Resolve API exception: {}", error_text(e));
    return std::nullopt;
  }
}

// Imports the file into the media pool and appends the new items to the current timeline.
bool ZuvoResolve::import_media_into_timeline(const std::string& file_path) {
  RLOG_DEBUG("Importing {} into media pool.", file_path);
  std::error_code ec;
  if (!fs::exists(file_path, ec)) {
    RLOG_ERROR("File {} not found", file_path);
    return false;
  }
  const ResolveHandles h = initialize_resolve();
  if (!h.mediaPool) return false;
  try {
    py::gil_scoped_acquire gil;
    py::list paths;
    paths.append(file_path);
    py::object items = call(h.mediaPool, "ImportMedia", paths);
    if (truthy(items)) call(h.mediaPool, "AppendToTimeline", items);
  } catch (const std::exception& e) {
    RLOG_DEBUG("Resolve API exception: {}", error_text(e));
  }
  return false;
}

// Prefers a preset that the host already lists under exactly that name. Otherwise a built-in entry
// is applied in steps: base preset, then format and codec, then the remaining keys as render
// settings. For Still_TIFF, SaveAfterLoad then stores the result as a host preset of that name, so
// the next call finds it in the host's list.
bool ZuvoResolve::select_render_preset(const std::string& render_preset, const ResolveHandle& project) {
  if (!project) return false;
  try {
    py::gil_scoped_acquire gil;
    const Json presets = to_json(call(project, "GetRenderPresetList"));
    if (presets.is_array() && std::find(presets.begin(), presets.end(), Json(render_preset)) != presets.end()) {
      RLOG_DEBUG("Found render preset {} in available presets list in Resolve", render_preset);
      call(project, "LoadRenderPreset", render_preset);
      return true;
    }
    const Json& settings = ZUVO_RENDER_PRESET_SETTINGS();
    const Json& formats = ZUVO_RENDER_PRESET_FORMAT_CODEC();
    if (settings.contains(render_preset) && formats.contains(render_preset)) {
      RLOG_DEBUG("Found render preset {} in zuvo_resolve settings", render_preset);
      const Json& entry = settings[render_preset];
      if (entry.contains("BasePreset")) {
        RLOG_DEBUG("Loading base preset {}", text_of(entry, "BasePreset"));
        call(project, "LoadRenderPreset", text_of(entry, "BasePreset"));
      }
      const Json& format = formats[render_preset];
      if (format.contains("format") && format.contains("codec")) {
        RLOG_DEBUG("Setting render format and codec to {} and {}", text_of(format, "format"),
                   text_of(format, "codec"));
        call(project, "SetCurrentRenderFormatAndCodec", text_of(format, "format"), text_of(format, "codec"));
      }
      // The copy keeps ExportVideo, ExportAudio and the like; only the two steering keys are
      // removed before it goes to the host. For transcription_WAV this sends ExportVideo false,
      // ExportAudio true and AudioCodec LinearPCM.
      Json render_settings = entry;
      render_settings.erase("SaveAfterLoad");
      render_settings.erase("BasePreset");
      RLOG_DEBUG("Setting other preset related render settings: {}", render_settings.dump());
      call(project, "SetRenderSettings", to_py(render_settings));
      if (entry.contains("SaveAfterLoad")) {
        RLOG_INFO("Saving render preset {}", render_preset);
        call(project, "SaveAsNewRenderPreset", render_preset);
      }
      return true;
    }
    RLOG_DEBUG("Selected render preset {} not available in Resolve nor in zuvo_resolve settings.", render_preset);
    return false;
  } catch (const std::exception& e) {
    RLOG_DEBUG("Resolve API exception: {}", error_text(e));
    return false;
  }
}

// Adds one render job per matching timeline marker, then either renders the jobs or leaves them
// queued. A marker must match the color, when one is given, and start with starts_with, when that
// is given; at least one of the two is required. The answer is the rendered file paths, or the job
// ids when rendering is not started. It is absent when no marker qualifies or any step fails.
std::optional<Json> ZuvoResolve::render_markers(const RenderMarkersOptions& o) {
  const ResolveHandles h = initialize_resolve();
  try {
    std::string page;
    Json markers;
    {
      py::gil_scoped_acquire gil;
      // The page in view now is reopened after the jobs are queued or rendered.
      if (h.resolve) page = to_json(call(h.resolve, "GetCurrentPage")).get<std::string>();
    }
    if (o.marker_color.empty() && !o.starts_with) {
      RLOG_DEBUG("No marker color or starts_with string was passed. Exiting.");
      return std::nullopt;
    }
    if (!h.currentTimeline) {
      RLOG_ERROR("Unable to get current Resolve timeline.");
      return std::nullopt;
    }
    {
      py::gil_scoped_acquire gil;
      markers = to_json(call(h.currentTimeline, "GetMarkers"));
    }
    if (!markers.is_object() || markers.empty()) {
      RLOG_DEBUG("No {} markers were found.", o.marker_color);
      return std::nullopt;
    }
    std::string preset = o.render_preset;
    // An empty preset uses DEFAULT_RENDER_PRESET even for stills; only a named preset is replaced
    // by Still_TIFF in stills mode.
    if (preset.empty())
      preset = DEFAULT_RENDER_PRESET;
    else if (o.stills)
      preset = "Still_TIFF";
    if (!select_render_preset(preset, h.project)) return std::nullopt;

    std::vector<std::string> job_ids;
    Json render_data = Json::object();
    {
      py::gil_scoped_acquire gil;
      const long long start_frame = call(h.currentTimeline, "GetStartFrame").cast<long long>();
      // Here, rates whose whole part is 24 are recorded as the text "24".
      const Json fps = render_data_fps(to_json(call(h.currentTimeline, "GetSetting", "timelineFrameRate")), "24");
      const std::string project_name = h.project ? call(h.project, "GetName").cast<std::string>() : "";
      const std::string timeline_name = call(h.currentTimeline, "GetName").cast<std::string>();
      const std::string start_tc = to_json(call(h.currentTimeline, "GetStartTimecode")).get<std::string>();
      for (const auto& [frame, marker] : markers.items()) {
        const std::string name = text_of(marker, "name");
        if (!o.marker_color.empty() && text_of(marker, "color") != o.marker_color) continue;
        if (o.starts_with && name.rfind(*o.starts_with, 0) != 0) continue;
        const long long duration = static_cast<long long>(number_of(marker, "duration", Json(1)).get<double>());
        // Markers one frame long are skipped unless stills are being exported.
        if (duration == 1 && !o.stills) continue;
        const long long marker_frame = frame_value(Json(frame));
        // Marker keys are offsets from the timeline start. With start frame 86400 and a marker at
        // 120 with duration 48, MarkIn is 86520 and MarkOut is 86567. For stills, MarkOut equals
        // MarkIn, a single frame.
        const long long mark_in = start_frame + marker_frame;
        const long long mark_out = o.stills ? mark_in : mark_in + duration - 1;
        // Each marker gets its own timestamp, so markers added across a change of second get
        // different ones.
        const std::string timestamp = unix_seconds_text();
        std::string custom_name = name + (o.add_timestamp ? " " + timestamp : "");
        custom_name = blank_slashes(custom_name);
        Json settings = {{"MarkIn", mark_in}, {"MarkOut", mark_out}, {"CustomName", custom_name},
                         {"TargetDir", o.target_dir}};
        // Settings are set afresh before each job is added, one marker at a time.
        call(h.project, "SetRenderSettings", to_py(settings));
        RLOG_DEBUG("Adding marker {} render job", name);
        const std::string job_id = py::str(call(h.project, "AddRenderJob")).cast<std::string>();
        job_ids.push_back(job_id);
        if (o.save_marker_data) {
          render_data[job_id] = {{"project_name", project_name},
                                 {"timeline_name", timeline_name},
                                 {"timeline_start_tc", start_tc},
                                 {"render_name", custom_name},
                                 {"marker_name", name},
                                 {"in_offset", marker_frame},
                                 {"duration", duration},
                                 {"fps", fps},
                                 {"render_timestamp", timestamp}};
        }
        RLOG_DEBUG("Added render job {} from marker {}", job_id, name);
        RLOG_DEBUG("Render settings: {}", settings.dump());
      }
    }
    // No qualifying marker means no job and no page switch.
    if (job_ids.empty()) return std::nullopt;
    // Runs both after rendering and when only queueing. It takes the interpreter lock itself
    // because none is held at this point.
    auto switch_back = [&] {
      py::gil_scoped_acquire gil;
      if (h.resolve && !page.empty()) call(h.resolve, "OpenPage", page);
    };
    if (o.start_render) {
      RLOG_DEBUG("Starting render");
      // render is called without the interpreter lock held, so other threads can use the host
      // while it waits.
      auto rendered = render(job_ids, h, o.stills, render_data);
      switch_back();
      if (!rendered) return std::nullopt;
      return Json(*rendered);
    }
    RLOG_INFO("Render jobs added to queue. Waiting for user to start render in Resolve.");
    switch_back();
    return Json(job_ids);
  } catch (const std::exception& e) {
    RLOG_DEBUG("Resolve API exception: {}", error_text(e));
    return std::nullopt;
  }
}

// Queues one job covering the timeline from its start frame to its end frame under the given
// preset. With return_render_job, it returns the host's job records for the new job, each with the
// render data attached, without starting anything or reopening the page. Otherwise the job is
// rendered or left queued as in render_markers, and the earlier page is reopened.
std::optional<Json> ZuvoResolve::render_timeline(const RenderTimelineOptions& o) {
  const ResolveHandles h = initialize_resolve();
  try {
    std::string page;
    {
      py::gil_scoped_acquire gil;
      if (h.resolve) page = to_json(call(h.resolve, "GetCurrentPage")).get<std::string>();
    }
    if (!h.currentTimeline) {
      RLOG_ERROR("Unable to get current Resolve timeline");
      return std::nullopt;
    }
    if (!select_render_preset(o.render_preset, h.project)) return std::nullopt;

    py::gil_scoped_acquire gil;
    const long long mark_in = call(h.currentTimeline, "GetStartFrame").cast<long long>();
    const long long mark_out = call(h.currentTimeline, "GetEndFrame").cast<long long>();
    const std::string timestamp = unix_seconds_text();
    const std::string timeline_name = call(h.currentTimeline, "GetName").cast<std::string>();

    std::string name;
    // Only the base name is used, so "exports/final.mov" becomes "final.mov" with a warning.
    // Without a file name, the name is built from the timeline name, suffix, formatted local date
    // and timestamp, each added after a space.
    if (!o.file_name.empty()) {
      name = fs::path(o.file_name).filename().string();
      if (name != o.file_name)
        RLOG_WARNING(
            "The file name you passed contains a folder path, but that will be ignored and target_dir will be used "
            "instead.");
    } else {
      name = timeline_name;
      if (!o.add_file_suffix.empty()) name += " " + o.add_file_suffix;
      if (!o.add_date.empty()) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char buffer[256];
        // strftime returns 0 when the result would be empty or exceed 255 characters, and then no
        // date is added.
        if (std::strftime(buffer, sizeof buffer, o.add_date.c_str(), &local) > 0) name += " " + std::string(buffer);
      }
      if (o.add_timestamp) name += " " + timestamp;
    }
    name = blank_slashes(name);
    Json settings = {{"MarkIn", mark_in}, {"MarkOut", mark_out}, {"CustomName", name}, {"TargetDir", o.target_dir}};
    RLOG_DEBUG("Setting render settings: {}", settings.dump());
    call(h.project, "SetRenderSettings", to_py(settings));
    RLOG_DEBUG("Adding render job to queue");
    const std::string job_id = py::str(call(h.project, "AddRenderJob")).cast<std::string>();
    // Here a rate whose whole part is 24 is recorded as the number 24, unlike the text "24" in
    // render_markers.
    const Json fps = render_data_fps(to_json(call(h.currentTimeline, "GetSetting", "timelineFrameRate")), 24);
    Json render_data = Json::object();
    // duration is the end frame minus the start frame: 86400 to 88800 gives 2400, with in_offset 0
    // since the job starts at the timeline start.
    render_data[job_id] = {{"project_name", h.project ? call(h.project, "GetName").cast<std::string>() : ""},
                           {"timeline_name", timeline_name},
                           {"timeline_start_tc", to_json(call(h.currentTimeline, "GetStartTimecode"))},
                           {"render_name", name},
                           {"in_offset", 0},
                           {"duration", mark_out - mark_in},
                           {"fps", fps},
                           {"render_timestamp", timestamp}};

    if (o.return_render_job) {
      Json jobs = Json::array();
      for (Json job : to_json(call(h.project, "GetRenderJobList"))) {
        if (text_of(job, "JobId") != job_id) continue;
        job["render_data"] = render_data;
        jobs.push_back(std::move(job));
      }
      return jobs;
    }
    if (o.start_render) {
      RLOG_INFO("Starting render");
      std::optional<std::vector<std::string>> rendered;
      {
        py::gil_scoped_release unlocked;  // render waits a second at a time
        rendered = render({job_id}, h, false, render_data);
      }
      if (h.resolve && !page.empty()) call(h.resolve, "OpenPage", page);
      if (!rendered) return std::nullopt;
      return Json(*rendered);
    }
    RLOG_INFO("Render jobs added to queue. Waiting for user to start render in Resolve.");
    if (h.resolve && !page.empty()) call(h.resolve, "OpenPage", page);
    return Json(job_id);
  } catch (const std::exception& e) {
    RLOG_DEBUG("Resolve API exception: {}", error_text(e));
    return std::nullopt;
  }
}

// Starts the given jobs and polls every render_poll_interval until the host reports no render in
// progress. It then returns TargetDir/OutputFilename for each job in the host's list whose id was
// requested. When render data is given, a JSON record is written next to each output as its name
// plus ".json"; jobs without a record get an empty object. Each host call takes the interpreter
// lock itself, so the waits run without it when the caller holds none.
std::optional<std::vector<std::string>> ZuvoResolve::render(const std::vector<std::string>& render_jobs,
                                                            const std::optional<ResolveHandles>& resolve_objects,
                                                            bool stills, const Json& render_data) {
  // Handles passed by the caller are used as given; otherwise they are fetched afresh.
  const ResolveHandles h = resolve_objects ? *resolve_objects : initialize_resolve();
  if (render_jobs.empty()) {
    RLOG_WARNING("No jobs were sent for render");
    return std::nullopt;
  }
  if (!h.project) return std::nullopt;
  try {
    {
      py::gil_scoped_acquire gil;
      py::list ids;
      for (const auto& id : render_jobs) ids.append(id);
      call(h.project, "StartRendering", ids);
    }
    // There is no time limit: the loop ends only when the host stops reporting rendering or a call
    // throws.
    for (;;) {
      bool rendering = false;
      {
        py::gil_scoped_acquire gil;
        rendering = truthy(call(h.project, "IsRenderingInProgress"));
      }
      if (!rendering) break;
      std::this_thread::sleep_for(options_.render_poll_interval);
    }
    std::vector<std::string> rendered;
    Json jobs;
    {
      py::gil_scoped_acquire gil;
      jobs = to_json(call(h.project, "GetRenderJobList"));
    }
    for (const Json& job : jobs) {
      const std::string id = text_of(job, "JobId");
      // Jobs in the host's list that were not requested, such as ones queued earlier, are ignored.
      if (std::find(render_jobs.begin(), render_jobs.end(), id) == render_jobs.end()) continue;
      const std::string target_dir = text_of(job, "TargetDir");
      const std::string output = text_of(job, "OutputFilename");
      // Host text is joined with "/" as is: TargetDir "/renders" and OutputFilename "shot.mov"
      // give "/renders/shot.mov".
      rendered.push_back(target_dir + "/" + output);
      if (render_data.is_object() && !render_data.empty()) {
        std::string error;
        const Json record = render_data.contains(id) ? render_data[id] : Json::object();
        if (!write_json_file(fs::path(target_dir) / (output + ".json"), record, 4, &error))
          RLOG_ERROR("Cannot write the render data of {}: {}", output, error);
      }
    }
#if defined(__APPLE__)
    // On macOS, each still is also converted to JPEG at top quality beside the original, with
    // ".jpg" appended to its full name, and a system notification is shown afterwards.
    if (stills) {
      for (const auto& file : rendered)
        run_process({"ffmpeg", "-y", "-i", file, "-qmin", "1", "-qscale:v", "1", file + ".jpg"});
      run_process({"osascript", "-e",
                   "display notification \"Stills based on Markers exported to JPEG.\" with title \"Stills "
                   "Rendered\""});
    }
#else
    (void)stills;
#endif
    return rendered;
  } catch (const std::exception& e) {
    RLOG_DEBUG("Resolve API exception: {}", error_text(e));
    return std::nullopt;
  }
}

// For each clip in the current bin, moves Start TC by offset frames when the clip's type is "Video
// + Audio" and its start is later than tc_larger_than, both read at the clip's own FPS. Slate TC
// follows when update_slate is set. A clip whose rate or timecode cannot be parsed is logged and
// skipped without stopping the others.
bool ZuvoResolve::offset_start_tc_bin_item(long long offset, const std::string& tc_larger_than, bool update_slate) {
  const ResolveHandles h = initialize_resolve();
  if (!h.currentBin) return false;
  try {
    py::gil_scoped_acquire gil;
    py::object clips = call(h.currentBin, "GetClipList");
    if (!truthy(clips)) return false;
    for (auto clip : clips) {
      const Json props = to_json(clip.attr("GetClipProperty")());
      const std::string name = clip.attr("GetName")().cast<std::string>();
      try {
        // The threshold is parsed again for each clip, since its frame count depends on that
        // clip's rate.
        const FrameRate rate = frame_rate_from_json(props.value("FPS", Json()));
        const Timecode start(rate, text_of(props, "Start TC"));
        const Timecode threshold(rate, tc_larger_than);
        RLOG_INFO("Offsetting clip {}", name);
        if (text_of(props, "Type") == "Video + Audio" && start.frames() > threshold.frames()) {
          const Timecode updated = Timecode::from_frames(rate, start.frames() + offset);
          RLOG_INFO(" - Current Start TC: {}", start.str());
          RLOG_INFO(" - Updated to: {}", updated.str());
          clip.attr("SetClipProperty")("Start TC", updated.str());
          if (update_slate) clip.attr("SetClipProperty")("Slate TC", updated.str());
        } else {
          RLOG_INFO("Skipping clip {} (not video+audio or Start TC is lower needed)", name);
        }
      } catch (const TimecodeError& e) {
        RLOG_ERROR("Cannot offset clip {}: {}", name, e.what());
      }
    }
  } catch (const std::exception& e) {
    RLOG_DEBUG("Resolve API exception: {}", error_text(e));
  }
  return false;
}

}  // namespace vantrel
