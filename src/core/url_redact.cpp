#include "core/url_redact.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace vantrel {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Query parameters whose values grant access: hub tokens and the signed
// addresses storage services redirect to.
bool is_secret_parameter(std::string_view name) {
  // Names are matched case-insensitively and in full: "Token" matches, "mytoken" does not.
  static constexpr std::array<std::string_view, 17> kSecret = {
      "token",     "access_token", "auth",       "authorization", "api_key",
      "apikey",    "key",          "password",   "passwd",        "secret",
      "signature", "sig",          "policy",     "key-pair-id",   "x-amz-signature",
      "x-amz-credential", "x-amz-security-token"};
  const std::string n = lower(name);
  return std::find(kSecret.begin(), kSecret.end(), n) != kSecret.end();
}

// Splits on '&' and keeps each name and separator. "a=1&token=xyz" becomes "a=1&token=***", and a
// pair with no '=' is copied unchanged.
std::string redact_query(std::string_view query) {
  std::string out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && is_secret_parameter(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
      out.append("***");
    } else {
      out.append(pair);
    }
    if (end == query.size()) break;
    out.push_back('&');
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string redact_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  // Without "://", the authority is taken from the start of the text.
  const std::size_t authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();

  std::string out(url.substr(0, authority_start));
  const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  // The last '@' ends the user part: a password may hold '@' itself.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out.append("***@");
    out.append(authority.substr(at + 1));
  } else {
    out.append(authority);
  }

  std::string_view rest = url.substr(authority_end);
  const std::size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    out.append(rest);
    return out;
  }
  out.append(rest.substr(0, q + 1));
  rest = rest.substr(q + 1);
  const std::size_t hash = rest.find('#');
  out.append(redact_query(rest.substr(0, hash)));
  if (hash != std::string_view::npos) out.append(rest.substr(hash));
  return out;
}

std::string redact_urls_in_text(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  auto is_scheme_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  auto ends_address = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
  };
  while (true) {
    const std::size_t mark = text.find("://", search);
    if (mark == std::string_view::npos) break;
    // The scheme is found by walking back over letters, digits, '+', '-' and '.', never into text
    // already copied. With no scheme character before "://", the run is copied unredacted.
    std::size_t start = mark;
    while (start > copied && is_scheme_char(text[start - 1])) --start;
    std::size_t end = mark + 3;
    while (end < text.size() && !ends_address(text[end])) ++end;
    out.append(text.substr(copied, start - copied));
    out.append(start == mark ? std::string(text.substr(start, end - start)) : redact_url(text.substr(start, end - start)));
    copied = end;
    search = end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace vantrel
