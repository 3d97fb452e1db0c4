/*
 * A fake chat server on loopback for tests: the constructor registers handlers for the chat
 * completions address and the "/assistant" address, binds a free port and serves from its own
 * thread. Tests set the public fields (mode, reply, pieces, status, body) before a request, and
 * read what the server received through last_body, last_header and requests. Each handler first
 * records the request under the mutex, then answers according to the current mode. Stall handlers
 * wait on released, which the destructor sets before stopping, so a stalled request cannot block
 * shutdown for long.
 */
#pragma once

// A loopback server speaking the chat completions API (whole replies and
// server-sent events) and the hosted assistant's "/assistant" address. Each
// mode breaks or follows the protocol in one way.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace vantrel::test {

class FakeChatServer {
 public:
  // Reply answers in one piece, Stream sends events, Status sends status with body, CutStream
  // drops mid-stream, Stall waits for release, Malformed sends broken JSON, Huge sends ten
  // megabytes.
  enum class Mode { Reply, Stream, Status, CutStream, Stall, Malformed, Huge };

  FakeChatServer() {
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      chat(req, res);
    });
    server_.Post("/assistant", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // A stalled "/assistant" request returns an empty default response once released is set or
      // 60 seconds pass.
      if (mode == Mode::Stall) {
        wait_for_release();
        return;
      }
      res.status = status;
      // Unless body is set, the reply goes out under "completion" with fixed usage counts of 7
      // prompt and 3 completion tokens.
      res.set_content(body.empty() ? Json{{"completion", reply}, {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}}}}.dump()
                                   : body,
                      "application/json");
    });
    // Binding to port 0 lets the system pick a free port, so parallel tests do not collide.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The loop below waits until the server thread is listening, so a test can send its request as
    // soon as construction returns.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeChatServer() {
    // Setting released before stop lets any stalled handler return, so stop and join can finish.
    released = true;
    server_.stop();
    thread_.join();
  }

  // The address has no path, so clients append "/v1/chat/completions" or "/assistant" to it.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // What the next request gets.
  Mode mode = Mode::Reply;
  std::string reply = "The budget comes up at 00:01:10.";
  std::vector<std::string> pieces = {"The budget ", "comes up ", "at 00:01:10."};
  int status = 200;
  std::string body;  // replaces the built reply when set
  // Only Stall mode reads this flag; setting it ends the wait at once.
  std::atomic<bool> released{false};

  // What the last request carried.
  Json last_body() {
    std::lock_guard lock(mutex_);
    return last_body_;
  }
  std::string last_header(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = last_headers_.find(name);
    return it == last_headers_.end() ? std::string() : it->second;
  }
  // The count is atomic, so it can be read without the mutex while the server thread writes it.
  int requests() const { return requests_; }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    ++requests_;
    // Passing false for exceptions makes a body that is not JSON give a discarded value instead of
    // throwing on the server thread.
    last_body_ = Json::parse(req.body, nullptr, false);
    last_headers_.clear();
    for (const auto& [k, v] : req.headers) last_headers_[k] = v;
  }
  void wait_for_release() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!released && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Each event is one "data:" line holding a delta with the piece, ended by a blank line.
  static std::string event(const std::string& piece) {
    return "data: " + Json{{"choices", {{{"index", 0}, {"delta", {{"content", piece}}}}}}}.dump() + "\n\n";
  }
  void chat(const httplib::Request& req, httplib::Response& res) {
    switch (mode) {
      case Mode::Reply:
        res.set_content(Json{{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", reply}}}}}},
                             {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 20}}}}
                            .dump(),
                        "application/json");
        return;
      case Mode::Status:
        res.status = status;
        res.set_content(body, "application/json");
        return;
      case Mode::Malformed: res.set_content("{\"choices\": [", "application/json"); return;
      case Mode::Huge: res.set_content(std::string(10 * 1024 * 1024, 'x'), "application/json"); return;
      case Mode::Stream:
      case Mode::CutStream:
      case Mode::Stall: break;
    }
    // The provider runs later, after this call has returned, so it captures copies of pieces and
    // mode rather than reading fields a test may have changed.
    auto events = pieces;
    Mode m = mode;
    res.set_chunked_content_provider("text/event-stream", [this, events, m](size_t, httplib::DataSink& sink) {
      for (std::size_t i = 0; i < events.size(); ++i) {
        // With the three default pieces the stream stops at i = 3 / 2 + 1 = 2, so two events
        // arrive before the connection drops.
        if (m == Mode::CutStream && i == events.size() / 2 + 1) return false;  // the connection drops
        // Stall sends the first event, then holds the connection open until released and drops it.
        if (m == Mode::Stall && i == 1) {
          wait_for_release();
          return false;
        }
        auto e = event(events[i]);
        sink.write(e.data(), e.size());
      }
      // The last event carries an empty choices list with usage of 30 and 6, followed by the
      // "[DONE]" marker.
      std::string tail = "data: " +
                         Json{{"choices", Json::array()}, {"usage", {{"prompt_tokens", 30}, {"completion_tokens", 6}}}}.dump() +
                         "\n\ndata: [DONE]\n\n";
      sink.write(tail.data(), tail.size());
      sink.done();
      return true;
    });
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  Json last_body_;
  std::map<std::string, std::string> last_headers_;
  std::atomic<int> requests_{0};
};

}  // namespace vantrel::test
