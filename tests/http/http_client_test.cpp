// The one HTTP client against loopback servers: time-outs, the reply cap, the redirect policy,
// TLS under a CA the test makes, and cancellation of a transfer in flight.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "services/http/http_client.hpp"
#include "support/support.hpp"
#include "support/test_certificates.hpp"

namespace studio {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

const std::string kTestHost = "peer.studio.test";

// A server whose handlers can stall until the test ends (never on the clock), and that counts
// what was asked of it.
template <class Server>
class LoopbackServer {
 public:
  template <class... Args>
  explicit LoopbackServer(Args&&... args) : server_(std::forward<Args>(args)...) {
    server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    server_.Get("/stall-head", [this](const httplib::Request&, httplib::Response& res) {
      stall();
      res.set_content("late", "text/plain");
    });
    server_.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        sink.write("first", 5);
        stall();
        return false;
      });
    });
    server_.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        std::string chunk(16 * 1024, 'x');
        while (!released() && sink.is_writable()) {
          if (!sink.write(chunk.data(), chunk.size())) break;
          std::this_thread::sleep_for(10ms);
        }
        return false;
      });
    });
    server_.Get("/big-announced", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(2 * 1024 * 1024, 'a'), "application/json");
    });
    server_.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= 2u * 1024 * 1024) {
          sink.done();
          return true;
        }
        std::string chunk(64 * 1024, 'b');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    server_.Get("/target", [this](const httplib::Request& req, httplib::Response& res) {
      ++target_hits;
      target_authorization = req.get_header_value("Authorization");
      res.set_content("target", "text/plain");
    });
    server_.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    server_.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("url"));
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LoopbackServer() {
    release();
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  std::atomic<int> target_hits{0};
  std::string target_authorization;

 private:
  void stall() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return released_; });
  }
  bool released() {
    std::lock_guard lock(mutex_);
    return released_;
  }

  Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
};

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : certificates_(make_test_certificates(dir_ / "tls", kTestHost)),
                     https_(certificates_.cert.string().c_str(), certificates_.key.string().c_str()) {}

  std::string http_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(http_.port()) + path;
  }
  std::string https_url(const std::string& path) const {
    return "https://" + kTestHost + ":" + std::to_string(https_.port()) + path;
  }
  HttpTlsOptions trusted() const {
    return {certificates_.ca.string(), {kTestHost + ":" + std::to_string(https_.port()) + ":127.0.0.1"}};
  }

  TempDir dir_;
  TestCertificates certificates_;
  LoopbackServer<httplib::Server> http_;
  LoopbackServer<httplib::SSLServer> https_;
};

TEST_F(HttpClientTest, StalledPeersEndInATimeOut) {
  struct Case {
    const char* what;
    std::string path;
    HttpTimeouts timeouts;
    bool head_received;
  };
  const Case cases[] = {
      {"no head within the total time", "/stall-head", {.total = 1s}, false},
      {"a body that stops arriving, no total time", "/stall-body", {.idle = 1s}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = HttpClient::send({.url = http_url(c.path), .timeouts = c.timeouts});
    ASSERT_FALSE(reply) << "status " << reply->status;
    EXPECT_EQ(reply.error().kind, HttpFailureKind::TimedOut) << reply.error().cause;
    EXPECT_EQ(reply.error().head_received, c.head_received);
  }
}

TEST_F(HttpClientTest, ARepliesBeyondItsCapIsRefusedBeforeItIsHeld) {
  struct Case {
    const char* what;
    std::string path;
    bool streamed;
  };
  const Case cases[] = {
      {"announced length, kept whole", "/big-announced", false},
      {"chunked, kept whole", "/big-chunked", false},
      {"chunked, streamed", "/big-chunked", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpClientRequest request{.url = http_url(c.path), .max_reply_bytes = 1024 * 1024};
    std::size_t sunk = 0;
    auto reply = c.streamed ? HttpClient::send_streamed(request, [&](std::string_view chunk) {
      sunk += chunk.size();
      return true;
    })
                            : HttpClient::send(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpFailureKind::ReplyTooLarge);
    EXPECT_EQ(reply.error().cause, "response body exceeds 1048576 bytes");
    EXPECT_LE(sunk, request.max_reply_bytes);
  }
  auto small = HttpClient::send({.url = http_url("/ok"), .max_reply_bytes = 5});
  ASSERT_TRUE(small) << small.error().cause;
  EXPECT_EQ(small->body, "hello");
}

TEST_F(HttpClientTest, RedirectsFollowThePolicy) {
  const std::string to_plain_target = "/to?url=" + http_url("/target");
  struct Case {
    const char* what;
    std::string url;
    bool carries_secret;
    bool follow;
    int status;  // of the reply handed back, 0 when it fails
    std::optional<HttpFailureKind> failure;
    int plain_target_hits;
    int tls_target_hits;
  };
  const std::vector<Case> cases = {
      {"not asked to follow", http_url("/to?url=/target"), false, false, 302, std::nullopt, 0, 0},
      {"followed on the same server", http_url("/to?url=/target"), false, true, 200, std::nullopt, 1, 0},
      {"refused while a secret is carried", http_url("/to?url=/target"), true, true, 302, std::nullopt, 0, 0},
      {"from http to https", http_url("/to?url=" + https_url("/target")), false, true, 200,
       std::nullopt, 0, 1},
      {"never from https to http", https_url(to_plain_target), false, true, 0, HttpFailureKind::RedirectRefused, 0,
       0},
      {"a loop ends after the maximum", http_url("/loop"), false, true, 0, HttpFailureKind::RedirectRefused, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http_.target_hits = 0;
    https_.target_hits = 0;
    HttpClientRequest request{.url = c.url,
                              .headers = {{"Authorization", "Bearer secret-token"}},
                              .carries_secret = c.carries_secret,
                              .follow_redirects = c.follow,
                              .tls = trusted()};
    auto reply = HttpClient::send(request);
    if (c.failure) {
      ASSERT_FALSE(reply) << "status " << reply->status;
      EXPECT_EQ(reply.error().kind, *c.failure) << reply.error().cause;
    } else {
      ASSERT_TRUE(reply) << reply.error().cause;
      EXPECT_EQ(reply->status, c.status);
    }
    EXPECT_EQ(http_.target_hits.load(), c.plain_target_hits);
    EXPECT_EQ(https_.target_hits.load(), c.tls_target_hits);
  }
}

TEST_F(HttpClientTest, TlsIsVerifiedAgainstTheStoreOrTheGivenCa) {
  auto verified = HttpClient::send({.url = https_url("/ok"), .tls = trusted()});
  ASSERT_TRUE(verified) << verified.error().cause;
  EXPECT_EQ(verified->body, "hello");

  HttpTlsOptions system_store = trusted();
  system_store.ca_file.reset();
  auto unknown_ca = HttpClient::send({.url = https_url("/ok"), .tls = system_store});
  ASSERT_FALSE(unknown_ca);
  EXPECT_EQ(unknown_ca.error().kind, HttpFailureKind::Transport);
  EXPECT_EQ(https_.target_hits.load(), 0);

  auto plain = HttpClient::send({.url = http_url("/ok"), .https_only = true});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, HttpFailureKind::Transport);
}

TEST_F(HttpClientTest, ACancelEndsADownloadInFlight) {
  struct Case {
    const char* what;
    std::string path;
  };
  // Stopped from the sink: the first while data keeps coming, the second while none comes.
  const Case cases[] = {{"data still arriving", "/endless"}, {"the peer stalled", "/stall-body"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::stop_source quit;
    std::uint64_t progressed = 0;
    std::size_t sunk = 0;
    HttpClientRequest request{.url = http_url(c.path),
                              .max_reply_bytes = HttpClient::kMaxDownloadBytes,
                              .cancel = quit.get_token(),
                              .on_progress = [&](std::uint64_t received, std::optional<std::uint64_t>) {
                                progressed = received;
                              }};
    auto reply = HttpClient::send_streamed(request, [&](std::string_view chunk) {
      sunk += chunk.size();
      quit.request_stop();
      return true;
    });
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpFailureKind::Cancelled) << reply.error().cause;
    EXPECT_TRUE(reply.error().body_started);
    EXPECT_GT(sunk, 0u);
    EXPECT_EQ(progressed, sunk);
  }
  std::stop_source already;
  already.request_stop();
  auto never_sent = HttpClient::send({.url = http_url("/target"), .cancel = already.get_token()});
  ASSERT_FALSE(never_sent);
  EXPECT_EQ(never_sent.error().kind, HttpFailureKind::Cancelled);
  EXPECT_EQ(http_.target_hits.load(), 0);
}

TEST_F(HttpClientTest, HeadersThatCannotBeSentAreRefused) {
  struct Case {
    HttpHeaderList headers;
    std::string cause;
  };
  const Case cases[] = {
      {{{"Bad Name", "x"}}, "invalid HTTP header name \"Bad Name\""},
      {{{"X-Split", "a\r\nInjected: 1"}}, "invalid HTTP header value for \"X-Split\""},
  };
  for (const auto& c : cases) {
    auto reply = HttpClient::send({.url = http_url("/target"), .headers = c.headers});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpFailureKind::InvalidRequest);
    EXPECT_EQ(reply.error().cause, c.cause);
  }
  EXPECT_EQ(http_.target_hits.load(), 0);
}

}  // namespace
}  // namespace studio
