/*
 * Turns a model name or a local folder into a directory that holds a model, downloading missing
 * files from a hub with libcurl into a per-repository cache folder. download_model first checks
 * the folder's completion marker. Otherwise it takes each listed file in order: a file from an
 * earlier download is kept if it still matches its record, and any other goes through fetch_file,
 * which retries fetch_once. A Transfer carries one attempt's state through curl's header, data and
 * progress callbacks into a ".part" file. That file is renamed only after its size and digest
 * check out. The marker is written last and records each file's size, SHA-256 and modification
 * time, so later loads can trust the files without reading them again.
 */
#include "models/model_hub.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include "core/json.h"
#include "core/json_file.h"
#include "core/logger.h"
#include "core/url_redact.h"
#include "models/file_digest.h"

namespace vantrel::models {

namespace fs = std::filesystem;

namespace {

// A folder only counts as usable once this file exists in it and names the right repository;
// is_model_cached and recorded_files both read it.
constexpr const char* kCompleteMarker = ".complete.json";
// Data goes to NAME.part until it is complete and checked, so a partial file never sits under the
// name a loader would open.
constexpr const char* kPartSuffix = ".part";


// curl_global_init must run before any handle is made; call_once gives concurrent first downloads
// a single initialization.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// An all-whitespace string gives an empty result, and " \tab\r\n" gives "ab".
std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// A 64-digit hex digest from an entity tag ("abc…", W/"abc…"); empty otherwise.
std::string sha256_from_etag(std::string etag) {
  // For example, W/"ABC…" with 64 hex digits becomes "abc…". A 32-digit tag or any other length
  // gives empty, so it is never taken as a SHA-256.
  etag = trim(etag);
  if (etag.rfind("W/", 0) == 0) etag = etag.substr(2);
  etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
  etag = lower(etag);
  if (etag.size() != 64 || !std::all_of(etag.begin(), etag.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return {};
  return etag;
}

// 0 covers both a missing file and an empty one; to the resume logic both mean nothing is there to
// continue from.
uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto s = fs::file_size(p, ec);
  return ec ? 0 : static_cast<uint64_t>(s);
}

// Only lower-case digits pass, which matches what file_sha256 produces, so a recorded upper-case
// digest is rejected.
bool is_sha256_hex(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
         });
}

// A name is weights if it is one of the alternative weight files or a file entry flagged as
// weights; weights need a published checksum and drive overall progress.
bool is_weights_file(const ModelFileSet& set, std::string_view name) {
  if (std::find(set.weights_any_of.begin(), set.weights_any_of.end(), name) != set.weights_any_of.end()) return true;
  return std::any_of(set.files.begin(), set.files.end(), [&](const ModelFile& f) { return f.weights && f.name == name; });
}

bool is_model_file(const ModelFileSet& set, std::string_view name) {
  return is_weights_file(set, name) ||
         std::any_of(set.files.begin(), set.files.end(), [&](const ModelFile& f) { return f.name == name; });
}

// File names come from our own tables, but they become paths and addresses:
// only plain relative names are accepted.
bool is_safe_file_name(std::string_view name) {
  // Leading or trailing slashes, and any character outside letters, digits, '.', '_', '-' and '/',
  // reject the name at once.
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' || c == '/')) return false;
  std::size_t start = 0;
  // Each pass takes the text up to the next '/' or the end. For "a/b" the parts are "a" and then
  // "b", and start becomes 4, which ends the loop. "a//b", "./a" and "a/../b" each produce a
  // refused part.
  while (start <= name.size()) {
    const auto end = std::min(name.find('/', start), name.size());
    const auto part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Refused: the server broke a rule (no checksum, too long a body); asking
// again would not help.
enum class Outcome { Done, NotFound, Cancelled, Corrupt, Broken, Refused, Failed };

// One HTTP transfer of one file into its ".part" file.
struct Transfer {
  // The folder of the .part file, created just before the file is first opened.
  fs::path dir;
  fs::path part;
  std::string file;
  const HubOptions* options = nullptr;
  // Bytes already in the .part file when the attempt starts. It becomes the Range start, and it is
  // reset to 0 when the server answers with a full body.
  uint64_t resume_from = 0;
  // Sizes of the files obtained before this one, so on_progress can report progress for the whole
  // model.
  uint64_t base_done = 0;  // bytes of earlier files, for overall progress
  uint64_t ceiling = 0;          // the most this file may have
  bool needs_checksum = false;   // weights come with the hub's SHA-256 or not at all

  // From the responses.
  long status = 0;
  // Taken from X-Linked-Size; expected_size prefers it over every other size source.
  uint64_t linked_size = 0;
  // Set only from a tag that is 64 hex digits; empty means there is no published digest to compare
  // with.
  std::string linked_sha256;
  uint64_t content_length = 0;
  uint64_t range_total = 0;
  bool got_length = false;

  // Opened on the first body bytes, not before, so a refused response leaves the existing .part
  // untouched; fetch_once closes it.
  std::FILE* out = nullptr;
  uint64_t written = 0;
  bool write_failed = false;
  bool cancelled = false;
  bool too_large = false;
  bool no_checksum = false;

  // Uses the first known value among the hub's linked size, the Content-Range total and
  // Content-Length. A 206 Content-Length counts only the remaining bytes, so resuming at 400 with
  // a length of 600 gives 1000. A result of 0 means unknown.
  uint64_t expected_size() const {
    if (linked_size) return linked_size;
    if (range_total) return range_total;
    if (got_length) return (status == 206 ? resume_from : 0) + content_length;
    return 0;
  }

  // The most the file may have: what the hub lists, within the ceiling.
  uint64_t allowed_size() const {
    // With a ceiling of 500 and no known size the limit is 500. A listed 300 lowers it to 300, and
    // a listed 800 is still capped at 500.
    const uint64_t expected = expected_size();
    return expected ? std::min(expected, ceiling) : ceiling;
  }

  // curl calls this once per header line, redirect responses included. Returning anything other
  // than size * n would abort the transfer, so every path returns it.
  static size_t on_header(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::string line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new response (after a redirect): its own length fields.
      self->got_length = false;
      // linked_size and linked_sha256 are not reset here, so values seen on an earlier response in
      // the redirect chain carry through.
      self->range_total = 0;
      return size * n;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) return size * n;
    const std::string key = lower(trim(line.substr(0, colon)));
    const std::string value = trim(line.substr(colon + 1));
    try {
      // stoull throws on a value that is not a number; the catch below turns that into a skipped
      // header.
      if (key == "x-linked-size") self->linked_size = std::stoull(value);
      else if (key == "x-linked-etag") self->linked_sha256 = sha256_from_etag(value);
      else if (key == "content-length") self->content_length = std::stoull(value), self->got_length = true;
      else if (key == "content-range") {
        const auto slash = value.rfind('/');
        // For "bytes 400-999/1000" the total is 1000. A total of "*" means unknown and is skipped.
        if (slash != std::string::npos && value.substr(slash + 1) != "*") self->range_total = std::stoull(value.substr(slash + 1));
      } else if (key == "etag" && self->linked_sha256.empty()) {
        self->linked_sha256 = sha256_from_etag(value);
      }
    } catch (const std::exception&) {
      // A malformed header only loses that check.
    }
    return size * n;
  }

  // curl hands over the body in chunks. Returning fewer bytes than it gave makes curl stop with a
  // write error, and fetch_once reads the reason from the flags set here.
  static size_t on_data(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const size_t bytes = size * n;
    if (!self->out) {
      // The first bytes decide: a partial response appends, a full one starts over.
      self->status = 0;
      // The status is read at the first body byte, after any redirects, so it belongs to the
      // response that actually carries the data.
      curl_easy_getinfo(self->handle, CURLINFO_RESPONSE_CODE, &self->status);
      // Weights without a published digest are refused before any byte reaches the disk.
      if (self->needs_checksum && self->linked_sha256.empty()) {
        self->no_checksum = true;
        return 0;
      }
      // A 200 answer to a ranged request means the range was ignored, so the .part is rewritten
      // from byte 0 and resume_from is cleared for the size checks.
      const bool append = self->status == 206 && self->resume_from > 0;
      if (!append) self->resume_from = 0;
      if (self->expected_size() > self->ceiling) {
        self->too_large = true;
        return 0;
      }
      std::error_code ec;
      // The error is ignored here because a failed fopen below reports the same problem as
      // write_failed.
      fs::create_directories(self->dir, ec);
      self->out = std::fopen(self->part.c_str(), append ? "ab" : "wb");
      if (!self->out) {
        self->write_failed = true;
        return 0;
      }
    }
    // Counts what the file held before plus what this attempt wrote. Resuming at 900 with 50
    // written, a 100-byte chunk against 1000 allowed gives 1050, and the transfer stops.
    if (self->resume_from + self->written + bytes > self->allowed_size()) {
      self->too_large = true;
      return 0;
    }
    if (std::fwrite(data, 1, bytes, self->out) != bytes) {
      self->write_failed = true;
      return 0;
    }
    self->written += bytes;
    return bytes;
  }

  // curl calls this periodically even while no data arrives. A non-zero return aborts the
  // transfer, and the cancelled flag lets fetch_once tell that apart from other errors.
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const HubOptions& o = *self->options;
    if (o.cancelled && o.cancelled()) {
      self->cancelled = true;
      return 1;
    }
    if (o.progress) {
      DownloadProgress p;
      p.file = self->file;
      p.file_done = self->resume_from + self->written;
      p.file_total = self->expected_size();
      p.done = self->base_done + p.file_done;
      // The weights come last: their size completes the model's.
      p.total = self->needs_checksum && p.file_total ? self->base_done + p.file_total : 0;
      if (!o.progress(p)) {
        self->cancelled = true;
        return 1;
      }
    }
    return 0;
  }

  // Set by fetch_once for the length of one perform, so on_data can ask the live handle for the
  // response code.
  CURL* handle = nullptr;
};

// The result for one file: an outcome with a reason and, when Done, the size and digest that go
// into the marker.
struct Fetched {
  Outcome outcome = Outcome::Failed;
  std::string message;
  uint64_t size = 0;
  std::string sha256;
};

Fetched fetch_once(const std::string& url, Transfer& t) {
  Fetched r;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    r.message = "cannot start an HTTP transfer";
    return r;
  }
  t.handle = curl.get();
  const HubOptions& o = *t.options;
  // curl writes into this buffer during perform, so it has to live until the message is read
  // below.
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string range;
  // An open-ended range "N-" asks for everything from byte N onward.
  if (t.resume_from > 0) range = std::to_string(t.resume_from) + "-";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // The same list limits the first request and every redirect. An https hub redirecting to http is
  // then refused as CURLE_UNSUPPORTED_PROTOCOL unless http is allowed.
  const char* protocols = o.allow_insecure_http ? "http,https" : "https";
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, std::max(0L, o.max_redirects));
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // A timeout of 0 means no overall limit in curl, and the max turns a negative setting into 0.
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, std::max(0L, o.transfer_timeout_seconds));
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  // With this set, a status of 400 or above ends the transfer with CURLE_HTTP_RETURNED_ERROR, and
  // the error body never reaches on_data.
  curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "Vantrel");
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, o.connect_timeout_seconds);
  // The transfer is aborted once it runs below 1 byte per second for stall_timeout_seconds.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, o.stall_timeout_seconds);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Transfer::on_data);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t);
  // curl's progress callback is off by default, and without it cancellation would not be noticed
  // until data or headers arrived.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &t);
  if (!range.empty()) curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.c_str());

  const CURLcode code = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // The file is closed before the outcome is judged, so the size check and the hash below see
  // every byte written.
  if (t.out) {
    if (std::fflush(t.out) != 0) t.write_failed = true;
    std::fclose(t.out);
    t.out = nullptr;
  }
  // The flags come first because they explain why curl aborted; the curl code alone would only say
  // that a callback or write failed.
  if (t.cancelled) {
    r.outcome = Outcome::Cancelled;
    r.message = "the download was cancelled";
    return r;
  }
  if (t.write_failed) {
    r.message = "cannot write " + t.part.string();
    return r;
  }
  if (t.no_checksum) {
    r.outcome = Outcome::Refused;
    r.message = "the hub published no SHA-256 checksum for it";
    return r;
  }
  if (t.too_large) {
    r.outcome = Outcome::Refused;
    const uint64_t expected = t.expected_size();
    r.message = expected > t.ceiling ? "the hub lists " + std::to_string(expected) + " bytes, more than the " +
                                           std::to_string(t.ceiling) + " accepted for it"
                                     : "the server sent more than the " + std::to_string(t.allowed_size()) +
                                           " bytes expected";
    return r;
  }
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    if (status == 404) {
      r.outcome = Outcome::NotFound;
      r.message = "not on the hub (HTTP 404)";
    } else if (status == 416) {
      // Treated as Corrupt so that fetch_file deletes the .part and the next attempt starts from
      // byte 0.
      r.outcome = Outcome::Corrupt;  // the partial file does not fit: start over
      r.message = "the server refused to resume (HTTP 416)";
    } else {
      // A 5xx is Broken and is retried with a resume. Any other error status is Failed and ends
      // the download.
      r.outcome = status >= 500 ? Outcome::Broken : Outcome::Failed;
      r.message = "HTTP " + std::to_string(status);
    }
    return r;
  }
  if (code == CURLE_TOO_MANY_REDIRECTS || code == CURLE_UNSUPPORTED_PROTOCOL) {
    r.outcome = Outcome::Refused;
    r.message = code == CURLE_TOO_MANY_REDIRECTS ? "too many redirects"
                                                 : "redirected to an address that is not https";
    return r;
  }
  if (code != CURLE_OK) {
    // Data that arrived stays for the next attempt to resume from.
    r.outcome = t.written > 0 ? Outcome::Broken : Outcome::Failed;
    r.message = errbuf[0] ? errbuf : curl_easy_strerror(code);
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY)
      r.message = "no connection to the model hub (" + r.message + ")";
    return r;
  }
  // An empty body never reaches the write callback.
  if (!fs::exists(t.part)) {
    std::error_code ec;
    fs::create_directories(t.dir, ec);
    std::FILE* f = std::fopen(t.part.c_str(), "wb");
    if (!f) {
      r.message = "cannot write " + t.part.string();
      return r;
    }
    std::fclose(f);
  }
  r.size = file_size_or_zero(t.part);
  const uint64_t expected = t.expected_size();
  if (expected && r.size != expected) {
    // Expected 1000 and got 700 gives Broken, and the next attempt resumes at 700. Getting 1200
    // gives Corrupt, and the file is fetched again from scratch.
    r.outcome = r.size < expected ? Outcome::Broken : Outcome::Corrupt;
    r.message = "got " + std::to_string(r.size) + " bytes of " + std::to_string(expected);
    return r;
  }
  // Every file's digest is recorded, so the cached copy can be checked later
  // even where the hub published none.
  r.sha256 = file_sha256(t.part);
  if (r.sha256.empty()) {
    r.message = "cannot read " + t.part.string();
    return r;
  }
  // Files with no published digest pass here; their own digest is still returned for the record.
  if (!t.linked_sha256.empty() && r.sha256 != t.linked_sha256) {
    r.outcome = Outcome::Corrupt;
    r.message = "the SHA-256 checksum does not match";
    return r;
  }
  r.outcome = Outcome::Done;
  return r;
}

// Fetches one file with retries: broken transfers resume, corrupt ones restart.
Fetched fetch_file(const std::string& repository, const std::string& file, const fs::path& dir,
                   const HubOptions& options, uint64_t base_done, bool weights) {
  std::string base = options.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/" + repository + "/resolve/" + options.revision + "/" + file;
  // For a nested name such as "a/b.json", the .part sits in "a", and Transfer creates that folder.
  const fs::path part = dir / (file + kPartSuffix);
  Fetched last;
  // There is at least one attempt even when attempts is 0 or less. Each Corrupt or Broken result
  // uses up an attempt, and when they run out the last result is returned.
  for (int attempt = 0; attempt < std::max(1, options.attempts); ++attempt) {
    Transfer t;
    t.dir = part.parent_path();
    t.part = part;
    t.file = file;
    t.options = &options;
    t.ceiling = weights ? options.max_weights_file_bytes : options.max_small_file_bytes;
    t.needs_checksum = weights;
    // Continues from whatever .part remains, including one left by an earlier run.
    t.resume_from = file_size_or_zero(part);
    // A .part already at or over the ceiling could never finish, so it is deleted and the file is
    // fetched from the start.
    if (t.resume_from >= t.ceiling) {
      std::error_code ec;
      fs::remove(part, ec);
      t.resume_from = 0;
    }
    t.base_done = base_done;
    last = fetch_once(url, t);
    if (last.outcome == Outcome::Done) {
      std::error_code ec;
      // The file gets its real name only after the size and digest checks have passed.
      fs::rename(part, dir / file, ec);
      if (ec) {
        last.outcome = Outcome::Failed;
        last.message = "cannot rename " + part.string() + ": " + ec.message();
      }
      return last;
    }
    if (last.outcome == Outcome::Corrupt) {
      QLOG_WARNING("Discarding the download of {} from {}: {}", file, repository, last.message);
      std::error_code ec;
      fs::remove(part, ec);
      continue;
    }
    if (last.outcome == Outcome::Broken) {
      QLOG_WARNING("The download of {} from {} broke off ({}); resuming", file, repository, last.message);
      continue;
    }
    if (last.outcome == Outcome::Refused) {
      // A refused file's partial data is dropped, since asking again would not change the answer.
      std::error_code ec;
      fs::remove(part, ec);
    }
    return last;  // not found, cancelled, refused or a hard failure
  }
  return last;
}

std::string folder_name(std::string_view repository) {
  std::string name(repository);
  // "openai/whisper-tiny" becomes "openai--whisper-tiny", giving one flat folder for each
  // repository.
  for (auto p = name.find('/'); p != std::string::npos; p = name.find('/')) name.replace(p, 1, "--");
  return name;
}


std::string string_field(const Json& object, const char* key) {
  const auto it = object.find(key);
  // A missing key or a value that is not a string both give an empty string.
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The files the cache marker records for a repository (and revision, when
// given); empty when there is no usable marker.
Json recorded_files(const fs::path& dir, std::string_view repository, const std::optional<std::string>& revision) {
  const auto marker = read_json_file(dir / kCompleteMarker);
  // An unreadable, mistyped or foreign marker gives an empty object, which callers treat as
  // nothing recorded.
  if (!marker || !marker->is_object()) return Json::object();
  const auto files = marker->find("files");
  if (files == marker->end() || !files->is_object()) return Json::object();
  if (string_field(*marker, "repository") != repository) return Json::object();
  // is_model_cached passes no revision, so a cached model of any revision counts. download_model
  // passes its own revision, so files recorded for another revision are fetched again.
  if (revision && string_field(*marker, "revision") != *revision) return Json::object();
  return *files;
}

// A file's modification time in nanoseconds; 0 when it cannot be read.
int64_t file_mtime_ns(const fs::path& file) {
  std::error_code ec;
  const auto time = fs::last_write_time(file, ec);
  if (ec) return 0;
  // Only compared for equality with a value recorded earlier by this function, so the clock's
  // epoch does not matter.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

enum class RecordMatch { No, Unchanged, Rehashed };

// Whether a cached file is still the one whose size and digest were
// recorded when it was downloaded. A file whose size and modification time
// are as recorded is taken as unchanged without reading it again (the
// weights run to gigabytes); any other is hashed again.
RecordMatch match_record(const ModelFileSet& set, const fs::path& dir, const std::string& name, const Json& info,
                         bool report = true) {
  // A marker entry naming a file outside the set, or a path such as "../x", is never trusted.
  if (!is_model_file(set, name) || !is_safe_file_name(name) || !info.is_object()) return RecordMatch::No;
  const auto size = info.find("size");
  const auto sha = info.find("sha256");
  if (size == info.end() || !size->is_number_unsigned() || sha == info.end() || !sha->is_string() ||
      !is_sha256_hex(sha->get<std::string>()))
    return RecordMatch::No;
  std::error_code ec;
  const fs::path file = dir / name;
  // The size is compared before any hashing, so a changed length is rejected cheaply.
  if (!fs::is_regular_file(file, ec) || file_size_or_zero(file) != size->get<uint64_t>()) return RecordMatch::No;
  const auto mtime = info.find("mtime_ns");
  // A recorded 0 is ignored, because file_mtime_ns also returns 0 when the time cannot be read,
  // and two failures must not count as a match.
  if (mtime != info.end() && mtime->is_number_integer() && mtime->get<int64_t>() != 0 &&
      mtime->get<int64_t>() == file_mtime_ns(file))
    return RecordMatch::Unchanged;
  if (file_sha256(file) == sha->get<std::string>()) return RecordMatch::Rehashed;
  if (report) QLOG_WARNING("The cached model file {} no longer matches its recorded SHA-256", file.string());
  return RecordMatch::No;
}

}  // namespace

const ModelFileSet& whisper_model_files() {
  // Small files first; the weights come last.
  static const ModelFileSet files = {
      {{"config.json"},
       {"generation_config.json"},
       {"vocab.json"},
       {"merges.txt"},
       {"added_tokens.json", false},
       {"preprocessor_config.json", false}},
      {"model.safetensors", "pytorch_model.bin"}};
  return files;
}

const std::vector<std::string>& whisper_model_names() {
  static const std::vector<std::string> names = {"tiny",     "tiny.en",  "base",     "base.en",
                                                 "small",    "small.en", "medium",   "medium.en",
                                                 "large-v1", "large-v2", "large-v3", "large-v3-turbo",
                                                 "turbo"};
  return names;
}

std::optional<std::string> whisper_repository(std::string_view name) {
  const auto& names = whisper_model_names();
  if (std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
  // "turbo" is an alias; every other known name maps to "openai/whisper-" followed by the name.
  if (name == "turbo") return std::string("openai/whisper-large-v3-turbo");
  return "openai/whisper-" + std::string(name);
}

fs::path cached_model_dir(const fs::path& cache_dir, std::string_view repository) {
  return cache_dir / folder_name(repository);
}

bool is_model_cached(const fs::path& cache_dir, std::string_view repository, const ModelFileSet& set) {
  const fs::path dir = cached_model_dir(cache_dir, repository);
  Json files = recorded_files(dir, repository, std::nullopt);
  if (files.empty()) return false;
  // A required file missing from the record, or none of the weight alternatives recorded, means
  // the folder is not a complete model.
  for (const ModelFile& spec : set.files)
    if (spec.required && !files.contains(spec.name)) return false;
  if (!set.weights_any_of.empty() &&
      std::none_of(set.weights_any_of.begin(), set.weights_any_of.end(),
                   [&](const std::string& w) { return files.contains(w); }))
    return false;
  bool rehashed = false;
  // items() yields references, so the updated times land in the files object that is written back
  // below.
  for (auto& [name, info] : files.items()) {
    const RecordMatch match = match_record(set, dir, name, info);
    if (match == RecordMatch::No) return false;
    if (match == RecordMatch::Rehashed) {
      info["mtime_ns"] = file_mtime_ns(dir / name);
      rehashed = true;
    }
  }
  // Files hashed again because their time changed (a copy, a restore) are
  // recorded with the new time, so the next load reads none of them.
  if (rehashed) {
    // The marker is read again and only "files" is replaced, so its repository and revision fields
    // stay as they were.
    auto marker = read_json_file(dir / kCompleteMarker);
    if (marker && marker->is_object()) {
      (*marker)["files"] = files;
      std::string err;
      if (!write_json_file(dir / kCompleteMarker, *marker, 2, &err))
        QLOG_WARNING("Cannot record the checked model files of {}: {}", repository, err);
    }
  }
  return true;
}

std::optional<fs::path> download_model(std::string_view repository, const HubOptions& options, std::string* error,
                                       bool* cancelled, const ModelFileSet& set) {
  init_curl();
  const std::string repo(repository);
  const fs::path dir = cached_model_dir(options.cache_dir, repo);
  auto fail = [&](const std::string& why, bool was_cancelled = false) -> std::optional<fs::path> {
    if (was_cancelled) QLOG_INFO("The download of {} was cancelled", repo);
    else QLOG_ERROR("Cannot download the model {}: {}", repo, why);
    if (error) *error = why;
    if (cancelled) *cancelled = was_cancelled;
    return std::nullopt;
  };
  // Cleared first so a caller never sees a stale value from an earlier call.
  if (cancelled) *cancelled = false;
  if (options.cache_dir.empty()) return fail("no model cache folder is set");
  // Every name is checked before any path or address is built from it.
  for (const ModelFile& f : set.files)
    if (!is_safe_file_name(f.name)) return fail("the file name \"" + f.name + "\" is not a plain relative name");
  for (const std::string& w : set.weights_any_of)
    if (!is_safe_file_name(w)) return fail("the file name \"" + w + "\" is not a plain relative name");
  // The cache is checked before the hub address, so a cached model stays usable even when the hub
  // setting is wrong.
  if (is_model_cached(options.cache_dir, repo, set)) return dir;

  if (!options.setting_error.empty()) return fail(options.setting_error);
  const std::string shown_url = redact_url(options.base_url);
  const std::string scheme = lower(options.base_url.substr(0, options.base_url.find("://")));
  if (options.base_url.find("://") == std::string::npos || (scheme != "https" && scheme != "http"))
    return fail("the model hub address " + shown_url + " is not an https address");
  if (scheme == "http") {
    if (!options.allow_insecure_http)
      return fail("the model hub address " + shown_url +
                  " uses plain http, which anyone on the network can alter; use https, or allow http for a "
                  "local mirror in the settings");
    QLOG_WARNING("Downloading the model {} over plain http from {}: nothing protects it in transit", repo,
                 shown_url);
  }

  QLOG_INFO("Downloading the model {} from {}", repo, shown_url);
  // The reason names the file and the (redacted) address it came from.
  auto fetch_failed = [&](const std::string& name, const Fetched& f) {
    return fail(name + " from " + shown_url + ": " + f.message, f.outcome == Outcome::Cancelled);
  };
  // Files of an earlier download of the same revision that still match
  // their record are kept.
  const Json previous = recorded_files(dir, repo, options.revision);
  Json files = Json::object();
  uint64_t done = 0;
  // Files kept from before are not fetched again. done still grows by their size, so progress
  // offsets cover them.
  auto obtain = [&](const std::string& name) {
    if (previous.contains(name) && match_record(set, dir, name, previous[name], /*report=*/false) != RecordMatch::No) {
      Fetched kept;
      kept.outcome = Outcome::Done;
      kept.size = previous[name]["size"].get<uint64_t>();
      kept.sha256 = previous[name]["sha256"].get<std::string>();
      return kept;
    }
    return fetch_file(repo, name, dir, options, done, is_weights_file(set, name));
  };
  auto record = [&](const std::string& name, const Fetched& f) {
    files[name] = {{"size", f.size}, {"sha256", f.sha256}, {"mtime_ns", file_mtime_ns(dir / name)}};
    done += f.size;
  };
  for (const ModelFile& spec : set.files) {
    const Fetched f = obtain(spec.name);
    if (f.outcome == Outcome::Done) {
      record(spec.name, f);
    } else if (f.outcome == Outcome::NotFound && !spec.required) {
      continue;
    } else {
      return fetch_failed(spec.name, f);
    }
  }
  bool have_weights = set.weights_any_of.empty();
  // Alternatives are tried in order, and only NotFound moves on to the next one. Any other failure
  // stops the download.
  for (const std::string& name : set.weights_any_of) {
    const Fetched f = obtain(name);
    if (f.outcome == Outcome::Done) {
      record(name, f);
      have_weights = true;
      break;
    }
    if (f.outcome != Outcome::NotFound) return fetch_failed(name, f);
  }
  if (!have_weights) return fail("the repository has no model weights");

  // Written last: only a folder with this marker counts as a usable model.
  const Json marker = {{"repository", repo}, {"revision", options.revision}, {"files", files}};
  std::string err;
  if (!write_json_file(dir / kCompleteMarker, marker, 2, &err)) return fail(err);
  QLOG_INFO("Downloaded the model {} into {}", repo, dir.string());
  return dir;
}

void apply_hub_url_setting(HubOptions& options, const Json& value) {
  // A null leaves the default address. A non-string stores an error that stops downloads but not
  // the use of cached models.
  if (value.is_null()) return;
  if (value.is_string()) {
    options.base_url = value.get<std::string>();
    return;
  }
  options.setting_error = "the setting whisper_model_hub_url must be an address in quotes, not " +
                          std::string(value.type_name()) + " (" + value.dump().substr(0, 80) + ")";
  QLOG_WARNING("Models can only come from the cache or a local folder: {}", options.setting_error);
}

bool is_local_model_path(std::string_view name_or_path) {
  auto starts = [&](std::string_view prefix) { return name_or_path.substr(0, prefix.size()) == prefix; };
  // Plain names such as "tiny" or "owner/name" are not local; "~/x", "./x" and absolute paths are.
  return fs::path(name_or_path).is_absolute() || starts("./") || starts("../") || starts("~/") ||
         name_or_path == "." || name_or_path == "..";
}

fs::path local_model_path(std::string_view name_or_path) {
  if (name_or_path.substr(0, 2) == "~/") {
    // When HOME is unset or empty, the path is kept as written, with "~" as an ordinary folder
    // name.
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / name_or_path.substr(2);
  }
  return fs::path(name_or_path);
}

std::optional<fs::path> resolve_whisper_model(const std::string& name_or_path, const HubOptions& options,
                                              std::string* error, bool* cancelled) {
  if (cancelled) *cancelled = false;
  std::error_code ec;
  // Local paths are tested first, so "./tiny" means a folder and not the model named tiny.
  const auto repository = is_local_model_path(name_or_path) ? std::nullopt : whisper_repository(name_or_path);
  if (!repository) {
    if (is_local_model_path(name_or_path)) {
      const fs::path folder = local_model_path(name_or_path);
      std::string why;
      if (!fs::is_directory(folder, ec))
        why = "the model folder " + name_or_path + " does not exist";
      else if (!fs::exists(folder / "config.json", ec))
        why = "the folder " + name_or_path + " holds no config.json";
      if (!why.empty()) {
        QLOG_ERROR("Cannot use the Whisper model: {}", why);
        if (error) *error = why;
        return std::nullopt;
      }
      return folder;
    }
    const std::string why = "unknown Whisper model \"" + name_or_path +
                            "\" (a local model folder is given as a path: absolute, or starting with ./)";
    QLOG_ERROR("Cannot use the Whisper model: {}", why);
    if (error) *error = why;
    return std::nullopt;
  }
  return download_model(*repository, options, error, cancelled);
}

}  // namespace vantrel::models

namespace vantrel::models {

namespace {

bool is_repository_part(std::string_view part) {
  // A part may have at most 96 characters and may not start with '-' or '.'; empty, "." and ".."
  // are refused.
  if (part.empty() || part.size() > 96 || part == "." || part == ".." || part.front() == '-' || part.front() == '.')
    return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

}  // namespace

std::optional<fs::path> resolve_hub_model(const std::string& name_or_path, std::string_view default_owner,
                                          const ModelFileSet& files, std::string_view marker_file,
                                          std::string_view what, const HubOptions& options, std::string* error,
                                          bool* cancelled) {
  if (cancelled) *cancelled = false;
  auto fail = [&](const std::string& why) -> std::optional<fs::path> {
    QLOG_ERROR("Cannot use the {} model: {}", what, why);
    if (error) *error = why;
    return std::nullopt;
  };
  if (name_or_path.empty()) return fail("no model name is set");
  std::error_code ec;
  if (is_local_model_path(name_or_path)) {
    const fs::path folder = local_model_path(name_or_path);
    if (!fs::is_directory(folder, ec)) return fail("the model folder " + name_or_path + " does not exist");
    if (!fs::exists(folder / marker_file, ec))
      return fail("the folder " + name_or_path + " holds no " + std::string(marker_file));
    return folder;
  }
  std::string repository = name_or_path;
  // A name without a slash gets the default owner, so "small" with owner "x" becomes "x/small".
  if (repository.find('/') == std::string::npos) repository = std::string(default_owner) + "/" + repository;
  const auto slash = repository.find('/');
  // Exactly one slash is allowed, and both sides must pass is_repository_part.
  if (repository.find('/', slash + 1) != std::string::npos ||
      !is_repository_part(std::string_view(repository).substr(0, slash)) ||
      !is_repository_part(std::string_view(repository).substr(slash + 1)))
    return fail("\"" + name_or_path + "\" is neither a model folder nor a model name such as owner/name");
  return download_model(repository, options, error, cancelled, files);
}

}  // namespace vantrel::models
