#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::assistant_http {

struct Request {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; may hold secrets, never logged
  std::string body;
  long connect_timeout_seconds = 15;
  long total_timeout_seconds = 30;
  long stall_seconds = 30;  // no byte for this long ends the transfer
  std::size_t max_body_bytes = 0;
  // With a success status, the body goes here piece by piece instead of into
  // the result; returning false ends the transfer.
  std::function<bool(std::string_view)> on_data;
  const std::atomic<bool>* stop = nullptr;
};

enum class Failure { None, BadAddress, Connect, Timeout, Stopped, TooLarge, Receive, Other };

struct Result {
  long status = 0;
  std::string body;  // the whole body unless it was streamed
  Failure failure = Failure::None;
  std::string error;  // what went wrong, without secrets
};

// Addresses the assistant may post to: https anywhere, plain http only on
// this machine (a local OpenAI-compatible server), so keys never travel in
// the clear.
bool allowed_address(const std::string& url, std::string* why = nullptr);

// POSTs a JSON body. Certificates are verified, redirects are not followed
// (they would carry the key elsewhere) and proxies come from the environment.
Result post_json(const Request& request);

}  // namespace vantrel::assistant_http
