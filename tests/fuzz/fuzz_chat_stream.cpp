// libFuzzer target for the assistant's server-sent-event reader: a loopback
// server answers a streamed chat request with the input as its body, sent in
// pieces whose size the first byte picks. Whatever the server says, the
// query ends with text or a reason, the pieces shown add up to the text,
// and the key never appears in what the user sees.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/app_paths.h"
#include "core/assistant/assistant.h"
#include "core/vantrel.h"
#include "fuzz_support.h"

using namespace vantrel;

namespace {

constexpr const char* kKey = "sk-fuzz-secret-5151";

// Answers one request per input; the body is whatever the input says.
class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  int port() const { return port_; }
  void answer_with(std::string body, std::size_t piece) {
    std::lock_guard lock(mutex_);
    body_ = std::move(body);
    piece_ = piece;
  }

 private:
  void serve() {
    while (true) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      read_request(client);
      std::string body;
      std::size_t piece;
      {
        std::lock_guard lock(mutex_);
        body = body_;
        piece = piece_;
      }
      send_all(client, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
      for (std::size_t at = 0; at < body.size(); at += piece) send_all(client, std::string_view(body).substr(at, piece));
      ::shutdown(client, SHUT_WR);
      char drain[256];
      while (::recv(client, drain, sizeof drain, 0) > 0) {
      }
      ::close(client);
    }
  }
  static void read_request(int client) {
    std::string request;
    char buffer[4096];
    std::size_t need = std::string::npos;
    while (request.size() < need) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
      const std::size_t end = request.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::string head = request.substr(0, end);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      const std::size_t field = head.find("content-length:");
      need = end + 4 + (field == std::string::npos ? 0 : std::stoul(head.substr(field + 15)));
    }
  }
  static void send_all(int client, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::string body_;
  std::size_t piece_ = 1;
};

struct Setup {
  LoopbackServer server;
  std::unique_ptr<Vantrel> app;
  Setup() {
    // The settings live beside the scratch folder, which each input empties.
    const auto home = fuzz::scratch_dir().string() + "_home";
    std::filesystem::create_directories(home);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(fuzz::scratch_dir().string() + "_home", ec);
    });
    Vantrel::Options options;
    options.paths = compute_app_paths(std::filesystem::path(home) / "program", home);
    std::filesystem::create_directories(options.paths.user_data_dir);
    app = std::make_unique<Vantrel>(options);
    app->save_config("openai_base_url", "http://127.0.0.1:" + std::to_string(server.port()) + "/v1");
    app->save_config("openai_api_key", kKey);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static Setup setup;
  setup.server.answer_with(std::string(fuzz::as_text(data + 1, size - 1)), 1 + data[0] % 97);
  auto assistant = AssistantUtils::assistant_handler(setup.app.get(), "OpenAI", "gpt-4");
  fuzz::check(assistant != nullptr, "the assistant is made");
  std::string shown;
  QueryControl control;
  control.on_delta = [&](const std::string& piece) { shown += piece; };
  const auto [response, sent] = assistant->send_query("Where is the budget?", Json{{"timeout", 5}}, std::nullopt, true, control);
  fuzz::check(response.completion || response.error, "the query ends with text or a reason");
  if (response.completion) fuzz::check(*response.completion == shown, "the pieces shown add up to the text");
  if (response.error) fuzz::check(response.error->find(kKey) == std::string::npos, "the key is never shown");
  return 0;
}
