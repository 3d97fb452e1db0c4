/*
 * Posts a JSON body with libcurl after checking that the address is https, or plain http to this
 * machine, and turns the outcome into a Result with a failure kind and a redacted message. A
 * Transfer record lets the write and progress callbacks share state with post_json. The write
 * callback counts bytes, refuses oversized replies, and hands success data to the request's reader
 * when there is one, otherwise keeping the body. The progress callback ends the transfer once the
 * stop flag is set. After the transfer, the flags the callbacks set are checked before the curl
 * code to pick the failure.
 */
#include "core/assistant/chat_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "core/url_redact.h"

namespace vantrel::assistant_http {
namespace {

// too_large and refused_by_reader record why on_write returned 0, since curl reports both cases as
// the same write error.
struct Transfer {
  const Request* request = nullptr;
  CURL* curl = nullptr;
  Result* result = nullptr;
  std::size_t received = 0;
  bool too_large = false;
  bool refused_by_reader = false;
};

// Bytes are counted before anything else, so the limit covers the whole reply. Returning a count
// other than n makes curl abort with CURLE_WRITE_ERROR.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->received += n;
  if (t->request->max_body_bytes && t->received > t->request->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  // Only 2xx data goes to the streaming reader; an error reply's body is kept in result.body so
  // its text can be read.
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (t->request->on_data && status >= 200 && status < 300) {
    if (!t->request->on_data(std::string_view(data, n))) {
      t->refused_by_reader = true;
      return 0;
    }
    return n;
  }
  t->result->body.append(data, n);
  return n;
}

// A nonzero return makes curl abort with CURLE_ABORTED_BY_CALLBACK, which post_json maps to
// Stopped.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->request->stop && t->request->stop->load() ? 1 : 0;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

bool allowed_address(const std::string& url, std::string* why) {
  auto fail = [&](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return fail("\"" + redact_url(url) + "\" is not a valid address");
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  std::string s = scheme ? lower(scheme) : "";
  std::string h = host ? lower(host) : "";
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return true;
  if (s == "http") {
    // The "127." prefix accepts the whole 127.x.x.x loopback range.
    bool loopback = h == "localhost" || h.rfind("127.", 0) == 0 || h == "[::1]" || h == "::1";
    if (loopback) return true;
    return fail("plain http is only used on this machine; use an https address for " + redact_url(url));
  }
  return fail("\"" + redact_url(url) + "\" is not an http(s) address");
}

Result post_json(const Request& request) {
  Result result;
  std::string why;
  if (!allowed_address(request.url, &why)) {
    result.failure = Failure::BadAddress;
    result.error = why;
    return result;
  }
  // call_once runs the global init once per process, before the first handle, even when threads
  // race.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    result.failure = Failure::Other;
    result.error = "cannot start an HTTP transfer";
    return result;
  }
  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);

  Transfer transfer{&request, curl.get(), &result};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Limiting the protocols and refusing redirects keep the transfer on the address that was
  // checked.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, request.total_timeout_seconds);
  // The transfer fails as a timeout if it moves less than 1 byte per second for stall_seconds.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.stall_seconds);
  // NOSIGNAL keeps curl's timeouts from using signals, which matters when transfers run on other
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Vantrel");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  CURLcode code = curl_easy_perform(c);
  // The status is read even on failure, because the default case below uses it: a nonzero status
  // means the server answered, so the failure is Receive rather than Connect.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  if (code == CURLE_OK) return result;
  // This is checked before the switch because an oversized reply also arrives as
  // CURLE_WRITE_ERROR. For example, 4194304 / 1048576 gives "larger than 4 MB".
  if (transfer.too_large) {
    result.failure = Failure::TooLarge;
    result.error = "the reply is larger than " + std::to_string(request.max_body_bytes / (1024 * 1024)) +
                   " MB and was refused";
    return result;
  }
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK: result.failure = Failure::Stopped; break;
    case CURLE_OPERATION_TIMEDOUT: result.failure = Failure::Timeout; break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: result.failure = Failure::Connect; break;
    case CURLE_WRITE_ERROR: result.failure = transfer.refused_by_reader ? Failure::Other : Failure::Receive; break;
    default: result.failure = result.status ? Failure::Receive : Failure::Connect; break;
  }
  // curl's detailed buffer is preferred over the generic code text, and the message is redacted
  // because it may contain the address.
  result.error = redact_url(errbuf[0] ? errbuf : curl_easy_strerror(code));
  return result;
}

}  // namespace vantrel::assistant_http
