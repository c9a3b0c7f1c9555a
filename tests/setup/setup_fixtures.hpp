#pragma once
// A loopback HTTP server for the setup suites: handlers by path, a count of requests per
// path, started on a free port and stopped with the object.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "support/bounded_wait.hpp"

namespace studio::test_support {

class LoopbackServer {
 public:
  LoopbackServer() {
    // Counted before the handler answers: a logger runs after the answer went out, so a
    // client could read the count before its own request was in it.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      ++requests_[req.path];
      last_headers_[req.path] = req.headers;
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~LoopbackServer() { stop(); }

  httplib::Server& routes() { return server_; }

  // Serves `body` with `status` at `path`.
  void serve(const std::string& path, std::string body, int status = 200) {
    server_.Get(path, [body = std::move(body), status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/octet-stream");
    });
  }

  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(test_support::wait_until([this] { return server_.is_running(); }, test_support::kWaitBound,
                                          "the loopback server to listen"));
  }
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    return requests_[path];
  }
  std::string header(const std::string& path, const std::string& name) {
    std::lock_guard lock(mutex_);
    auto& headers = last_headers_[path];
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, int> requests_;
  std::map<std::string, httplib::Headers> last_headers_;
};

}  // namespace studio::test_support
