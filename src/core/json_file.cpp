/*
 * Reads and writes the program's text and JSON files. write_file_atomic creates ".NAME.tmpPID_N"
 * beside the target, writes and fsyncs it, renames it over the target and fsyncs the folder;
 * remove_stale_temp_files parses that same name pattern to delete leftovers of writers that died.
 * Reads go through read_text_file and parse_json_limited, which drops a UTF-8 BOM and refuses
 * nesting deeper than kMaxJsonDepth before nlohmann parses.
 */
#include "core/json_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/canonical_json.h"

namespace vantrel {

namespace fs = std::filesystem;

std::string dump_json(const Json& value, int indent) {
  return value.dump(indent, ' ', true);
}

namespace {

bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // A short write is resumed from where it stopped; EINTR is retried and any other error ends
    // the write.
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool write_file_atomic(const fs::path& path, const std::string& content, std::string* error, bool private_file) {
  static std::atomic<unsigned long> counter{0};
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // The process id and a process-wide counter keep names apart across processes and across
  // concurrent writes in one process, e.g. ".data.json.tmp4242_0".
  fs::path tmp = dir / ("." + path.filename().string() + ".tmp" + std::to_string(::getpid()) + "_" +
                        std::to_string(counter.fetch_add(1)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, private_file ? 0600 : 0644);
  if (fd < 0) return fail(error, "cannot create " + tmp.string() + ": " + std::strerror(errno));
  // A rewrite keeps the permissions the user gave the file.
  struct stat existing {};
  // The mode given to open is reduced by the umask, so fchmod sets it explicitly: 0600 for private
  // files, otherwise the existing target's permission bits including setuid, setgid and sticky.
  if (private_file)
    ::fchmod(fd, 0600);
  else if (::stat(path.c_str(), &existing) == 0)
    ::fchmod(fd, existing.st_mode & 07777);
  bool ok = write_all(fd, content.data(), content.size()) && ::fsync(fd) == 0;
  // errno is saved before close so a successful close cannot overwrite the write or fsync error.
  int saved_errno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved_errno = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail(error, "cannot write " + tmp.string() + ": " + std::strerror(saved_errno));
  }
  // The temporary file is in the target's folder, so rename replaces the target in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    saved_errno = errno;
    ::unlink(tmp.c_str());
    return fail(error, "cannot replace " + path.string() + ": " + std::strerror(saved_errno));
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool write_json_file(const fs::path& path, const Json& value, int indent, std::string* error, bool private_file) {
  std::string text;
  try {
    text = dump_json(value, indent);
  } catch (const std::exception& e) {
    return fail(error, std::string("cannot serialise JSON: ") + e.what());
  }
  return write_file_atomic(path, text, error, private_file);
}

std::size_t remove_stale_temp_files(const fs::path& folder, const std::vector<std::string>& file_names) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // ".NAME.tmpPID_N", as write_file_atomic names them.
    const std::string name = it->path().filename().string();
    // For ".a.json.tmp123_4", at is 7, the name part compared is "a.json" and tail is "123_4".
    if (name.size() < 2 || name[0] != '.') continue;
    const auto at = name.rfind(".tmp");
    if (at == std::string::npos || at < 2) continue;
    if (!file_names.empty() && std::none_of(file_names.begin(), file_names.end(), [&](const std::string& file_name) {
          return name.compare(1, at - 1, file_name) == 0;
        }))
      continue;
    const std::string tail = name.substr(at + 4);
    const auto underscore = tail.find('_');
    // tail must be digits, one underscore, and digits on both sides of it; anything else is not a
    // file this code wrote.
    if (underscore == std::string::npos || underscore == 0 || underscore + 1 == tail.size()) continue;
    if (tail.find_first_not_of("0123456789_") != std::string::npos || tail.find('_', underscore + 1) != std::string::npos)
      continue;
    pid_t pid = 0;
    try {
      pid = static_cast<pid_t>(std::stol(tail.substr(0, underscore)));
    } catch (...) {
      continue;
    }
    // A live writer (this process or another) may still rename it.
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code remove_ec;
    if (fs::remove(it->path(), remove_ec)) ++removed;
  }
  return removed;
}

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::optional<Json> read_json_file(const fs::path& path, std::string* error) {
  std::error_code ec;
  // A missing file is reported apart from an unreadable one.
  if (!fs::exists(path, ec)) {
    if (error) *error = "file not found";
    return std::nullopt;
  }
  auto text = read_text_file(path);
  if (!text) {
    if (error) *error = "file cannot be read";
    return std::nullopt;
  }
  return parse_json_limited(*text, error);
}

std::optional<Json> parse_json_limited(std::string_view view, std::string* error) {
  if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  // Depth is checked first so nlohmann's recursive parser never sees input nested deeper than the
  // limit.
  if (json_nesting_depth(view) > kMaxJsonDepth) {
    if (error) *error = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return std::nullopt;
  }
  try {
    // nlohmann reports invalid text by throwing; the message becomes the error text.
    return Json::parse(view.begin(), view.end());
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

}  // namespace vantrel
