/*
 * Runs a real HTTP server on a loopback port in a thread of its own and answers GET and POST from
 * per-route queues that the test fills. The handler notes a request and takes its reply in one
 * locked step, so the server's threads and the test thread can share the queues and the log. A
 * test scripts a route first, lets the program call base_url(), then reads the log through copies.
 */
#pragma once
// A loopback stand-in for the cloud relay: each test scripts the replies per route and reads
// back what the kiosk sent.
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/bounded_wait.hpp"

namespace studio::test_support {

struct RelayReply {
  RelayReply(int status, std::string body, std::chrono::milliseconds delay = {}, std::string location = {})
      : status(status), body(std::move(body)), delay(delay), location(std::move(location)) {}
  int status;
  std::string body;
  std::chrono::milliseconds delay;
  std::string location;  // a Location header when set
};

struct RelayRequest {
  std::string method;
  std::string path;  // as sent, before decoding
  std::string query_device_id;
  std::string authorization;
  std::string content_type;
  std::string body;
};

class FakeRelay {
 public:
  static constexpr const char* kStart = "POST /api/v1/robot/bootstrap/start";
  static constexpr const char* kActive = "GET /api/v1/robot/session/active";
  // Polls of any session.
  static constexpr const char* kPoll = "GET /api/v1/robot/bootstrap/";

  FakeRelay() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    // Binding before the thread starts fixes the port, so base_url() is valid as soon as
    // construction ends.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits for the accept loop, so neither a first request nor an early stop() can come before
    // it.
    EXPECT_TRUE(test_support::wait_until([this] { return server_.is_running(); }, test_support::kWaitBound,
                                          "the fake relay to listen"));
  }
  ~FakeRelay() {
    // stop() makes listen_after_bind() return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replies are used in order; the last one repeats. A route without replies answers 599.
  void script(const std::string& route, std::vector<RelayReply> replies) {
    std::lock_guard lock(mutex_);
    // Replaces what was left of the route's earlier replies; the request log is kept.
    scripts_[route] = std::deque<RelayReply>(replies.begin(), replies.end());
  }

  std::vector<RelayRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<RelayRequest> requests_to(const std::string& route) const {
    std::vector<RelayRequest> out;
    for (auto& r : requests())
      if (route_of(r) == route) out.push_back(r);
    return out;
  }

 private:
  static std::string route_of(const RelayRequest& r) {
    std::string key = r.method + " " + r.path;
    // Polls carry a session id in their path, so they share one key: GET
    // /api/v1/robot/bootstrap/sess-1 becomes kPoll. The POST that starts a session has the same
    // prefix but keeps its own key.
    if (r.method == "GET" && r.path.starts_with("/api/v1/robot/bootstrap/")) return kPoll;
    return key;
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    RelayRequest seen{req.method, req.target.substr(0, req.target.find('?')), req.get_param_value("device_id"),
                      req.get_header_value("Authorization"), req.get_header_value("Content-Type"), req.body};
    RelayReply reply{599, ""};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(seen);
      auto it = scripts_.find(route_of(seen));
      if (it != scripts_.end() && !it->second.empty()) {
        reply = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    // Slept outside the lock, so a slow reply holds up neither other requests nor the test's
    // reads.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    if (!reply.location.empty()) res.set_header("Location", reply.location);
    res.set_content(reply.body, "application/json");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<RelayReply>> scripts_;
  std::vector<RelayRequest> requests_;
};

}  // namespace studio::test_support
