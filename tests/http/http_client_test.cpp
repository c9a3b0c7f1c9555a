// The one HTTP client against loopback servers: time-outs, the reply cap, the redirect policy,
// TLS under a CA the test makes, and cancellation of a transfer in flight, also of a name
// lookup that never ends.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "services/http/http_client.hpp"
#include "support/silent_resolver.hpp"
#include "support/support.hpp"
#include "support/test_certificates.hpp"

namespace studio {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

// The name the test certificate is made for. Requests reach it through the address entry in
// trusted(), not through a name server.
const std::string kTestHost = "peer.studio.test";

// A server whose handlers can stall until the test ends (never on the clock), and that counts
// what was asked of it.
template <class Server>
class LoopbackServer {
 public:
  // The arguments go to the server's constructor: none for plain HTTP, the certificate and key
  // files for TLS.
  template <class... Args>
  explicit LoopbackServer(Args&&... args) : server_(std::forward<Args>(args)...) {
    server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
    server_.Get("/stall-head", [this](const httplib::Request&, httplib::Response& res) {
      // Stalling before the handler returns holds back the whole response, so the client does not
      // even get a status line.
      stall();
      res.set_content("late", "text/plain");
    });
    server_.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        // The head and five bytes go out before the stall, so the client has a reply that has
        // begun and then falls silent. Returning false afterwards breaks the body off instead of
        // finishing it.
        sink.write("first", 5);
        stall();
        return false;
      });
    });
    server_.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        std::string chunk(16 * 1024, 'x');
        // Ends on release or when the client has gone; without the second check a cancelled
        // download would keep this handler busy until the test ends.
        while (!released() && sink.is_writable()) {
          if (!sink.write(chunk.data(), chunk.size())) break;
          std::this_thread::sleep_for(10ms);
        }
        return false;
      });
    });
    // Ten bytes a second: never idle, but it would take 40 s to end on its own.
    server_.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        const auto end = std::chrono::steady_clock::now() + 40s;
        while (!released() && std::chrono::steady_clock::now() < end) {
          if (!sink.write("t", 1)) return false;
          std::this_thread::sleep_for(100ms);
        }
        sink.done();
        return true;
      });
    });
    // "bps" bytes a second for "seconds", kept to a schedule rather than to sleeps: each tick
    // sends what is due by then, so a server held up by the machine catches up at once and
    // the body's pace does not drift with the machine's speed.
    server_.Get("/paced", [this](const httplib::Request& req, httplib::Response& res) {
      const auto bps = std::stoull(req.get_param_value("bps"));
      const auto total = bps * std::stoull(req.get_param_value("seconds"));
      res.set_chunked_content_provider("application/octet-stream", [this, bps, total](std::size_t, httplib::DataSink& sink) {
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t sent = 0;
        while (!released() && sent < total) {
          const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
          // At 3072 bytes a second, 1536 bytes are due after 500 ms. If the thread next wakes at
          // 700 ms, 2150 are due and the chunk is the missing 614. The minimum keeps the last
          // chunk from running past the total, so a completed body has exactly the promised size.
          const std::uint64_t due = std::min<std::uint64_t>(total, bps * static_cast<std::uint64_t>(elapsed.count()) / 1000);
          if (due > sent) {
            const std::string chunk(due - sent, 'p');
            if (!sink.write(chunk.data(), chunk.size())) return false;
            sent = due;
          }
          std::this_thread::sleep_for(20ms);
        }
        sink.done();
        return true;
      });
    });
    // Far above any low speed of ours, for three seconds.
    server_.Get("/steady", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        const std::string chunk(16 * 1024, 's');
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (!released() && std::chrono::steady_clock::now() < end) {
          if (!sink.write(chunk.data(), chunk.size())) return false;
          std::this_thread::sleep_for(50ms);
        }
        sink.done();
        return true;
      });
    });
    // Makes the handlers for four routes that each send 2 MiB. An announced body has its length in
    // the head, so a client can refuse it before reading; a chunked one shows its size only as it
    // arrives.
    auto big = [](int status, bool announced) {
      return [status, announced](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        if (announced) {
          res.set_content(std::string(2 * 1024 * 1024, 'a'), "application/json");
          return;
        }
        res.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
          // The server calls the provider again with the bytes sent so far as offset. After 32
          // chunks of 64 KiB the offset reaches 2 MiB and the body is closed.
          if (offset >= 2u * 1024 * 1024) {
            sink.done();
            return true;
          }
          std::string chunk(64 * 1024, 'b');
          return sink.write(chunk.data(), chunk.size());
        });
      };
    };
    server_.Get("/big-announced", big(200, true));
    server_.Get("/big-chunked", big(200, false));
    server_.Get("/big-refusal", big(401, true));
    server_.Get("/big-refusal-chunked", big(404, false));
    server_.Get("/target", [this](const httplib::Request& req, httplib::Response& res) {
      // Tests use this count to show that a request did, or did not, get as far as the target.
      ++target_hits;
      target_authorization = req.get_header_value("Authorization");
      res.set_content("target", "text/plain");
    });
    server_.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    // n redirects, then the target.
    server_.Get("/hops", [](const httplib::Request& req, httplib::Response& res) {
      // The count falls by one with each hop: n=2 leads to n=1 and that to the target, which makes
      // two redirects.
      int left = std::stoi(req.get_param_value("n"));
      res.set_redirect(left > 1 ? "/hops?n=" + std::to_string(left - 1) : "/target");
    });
    server_.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("url"));
    });
    // Binding happens before the thread starts, so the port is known when the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits until the server is listening, so neither a test's first request nor a stop() from the
    // destructor can come too early.
    for (int i = 0; i < 30000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
    if (!server_.is_running()) {
      // The destructor does not run when a constructor throws, and destroying a joinable
      // std::thread ends the program, so the thread is stopped and joined here first.
      server_.stop();
      thread_.join();
      throw std::runtime_error("the loopback server did not start within 30 s");
    }
  }
  ~LoopbackServer() {
    // The release must come first: a handler still waiting in stall() would keep the server from
    // finishing, and the join would not return.
    release();
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

  void release() {
    // The flag is set under the lock so that a handler between its check and its wait cannot miss
    // the notification.
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Atomic because the handlers count on server threads while the test reads and resets the value.
  std::atomic<int> target_hits{0};
  std::string target_authorization;

 private:
  void stall() {
    std::unique_lock lock(mutex_);
    // The condition guards against spurious wake-ups and returns at once when the release came
    // earlier. The flag is not reset, so after release() no handler of this server stalls again.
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
    // Gives the test's CA file and an entry of the form name:port:address, which sends the test
    // host on this server's port to loopback.
    return {certificates_.ca.string(), {kTestHost + ":" + std::to_string(https_.port()) + ":127.0.0.1"}};
  }

  // Runs an exchange on a thread of its own and waits for it at most `bound`. One still
  // running then fails the test naming what was awaited; the servers let go of it, so the
  // test ends instead of hanging.
  std::optional<std::expected<HttpReply, HttpFailure>> within(
      std::chrono::seconds bound, const std::string& what,
      std::function<std::expected<HttpReply, HttpFailure>()> exchange) {
    // A future from std::async waits for its task when it is destroyed, so a late exchange cannot
    // simply be left behind; it has to be brought to an end below.
    auto running = std::async(std::launch::async, std::move(exchange));
    if (running.wait_for(bound) == std::future_status::ready) return running.get();
    ADD_FAILURE() << what << ": still running after " << bound.count() << " s";
    // The release lasts for the rest of the test, so later rows on these servers no longer meet a
    // stalled handler; the failure is already recorded by then.
    http_.release();
    https_.release();
    if (running.wait_for(60s) != std::future_status::ready) {
      std::fprintf(stderr, "%s: still running after the servers let go of it\n", what.c_str());
      // Returning would block in the future's destructor with no limit, so the process is ended
      // with a message that names the exchange.
      std::abort();
    }
    (void)running.get();
    // Callers treat nullopt as a failure already reported and go on to the next row or stop.
    return std::nullopt;
  }

  // The order of these members matters: the certificates are written into the directory, and the
  // TLS server loads them when it is built. Destruction runs backwards, so both servers stop
  // before the directory goes.
  TempDir dir_;
  TestCertificates certificates_;
  LoopbackServer<httplib::Server> http_;
  LoopbackServer<httplib::SSLServer> https_;
};

// Each limit is 1 s and every other one stays at its default (30 s and more), so a request
// still running after 20 s was ended by nothing, or by another limit than its own.
TEST_F(HttpClientTest, StalledAndTricklingPeersEndAtTheirOwnLimit) {
  struct Case {
    const char* what;
    std::string path;
    HttpTimeouts timeouts;
    bool head_received;
    std::string cause;  // the failure's cause starts with it
  };
  // The trickling route sends a byte every 100 ms, so an idle limit would not end it; the total
  // time and the low speed have to do so. Both rows on that route use the same traffic and differ
  // in the limit that is set.
  const Case cases[] = {
      {"no head within the total time", "/stall-head", {.total = 1s}, false, ""},
      {"a body that stops arriving, no total time", "/stall-body", {.idle = 1s}, true, ""},
      {"a body that trickles past the total time", "/trickle", {.total = 1s}, true, ""},
      {"a body below the low speed", "/trickle", {.low_speed = HttpLowSpeed{1024, 1s}}, true,
       "transfer slower than 1024 bytes a second for 1000 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = within(20s, c.what, [&] { return HttpClient::send({.url = http_url(c.path), .timeouts = c.timeouts}); });
    if (!reply) continue;
    ASSERT_FALSE(*reply) << "status " << (*reply)->status;
    EXPECT_EQ(reply->error().kind, HttpFailureKind::TimedOut) << reply->error().cause;
    // This tells a peer that sent nothing from one that began its reply and then stalled or slowed
    // down.
    EXPECT_EQ(reply->error().head_received, c.head_received);
    EXPECT_TRUE(reply->error().cause.starts_with(c.cause)) << reply->error().cause;
  }
}

TEST_F(HttpClientTest, ASteadyBodyIsNotTakenForATrickle) {
  // The body lasts three times the one-second window, so the speed is judged more than once. The
  // cap is lifted so that size cannot be what ends it.
  HttpClientRequest request{.url = http_url("/steady"), .timeouts = {.low_speed = HttpLowSpeed{1024, 1s}},
                            .max_reply_bytes = HttpClient::kUnlimitedReply};
  auto reply = within(30s, "a steady download", [&] { return HttpClient::send(request); });
  ASSERT_TRUE(reply);
  ASSERT_TRUE(*reply) << reply->error().cause;
  EXPECT_EQ((*reply)->status, 200);
  // How much arrives depends on how the server's sleeps fall, so this is a loose floor: about 60
  // chunks of 16 KiB are expected, and five are enough to pass.
  EXPECT_GT((*reply)->body.size(), 64u * 1024);
}

// The low-speed floor at its edge: a body paced a quarter under it fails once its window has
// passed, one a quarter over it completes. The pace is a schedule the server keeps, so only a
// stall of the client or the server of over a quarter of the window could mislead it.
TEST_F(HttpClientTest, TheLowSpeedFloorHoldsAtItsEdge) {
  // A quarter of 4096 is 1024, which gives the two paces 3072 and 5120.
  const HttpLowSpeed floor{4096, 2s};
  struct Case {
    const char* what;
    std::uint64_t bytes_per_second;
    bool completes;
  };
  const Case cases[] = {
      {"a quarter under the floor", 3072, false},
      {"a quarter over the floor", 5120, true},
  };
  // Five seconds is two and a half windows, so the slow body is still being sent when its first
  // full window has been judged.
  constexpr std::uint64_t kSeconds = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpClientRequest request{.url = http_url(fmt::format("/paced?bps={}&seconds={}", c.bytes_per_second, kSeconds)),
                              .timeouts = {.low_speed = floor},
                              .max_reply_bytes = HttpClient::kUnlimitedReply};
    auto reply = within(30s, c.what, [&] { return HttpClient::send(request); });
    if (!reply) continue;
    if (c.completes) {
      ASSERT_TRUE(*reply) << reply->error().cause;
      // The schedule stops exactly at the total, 5120 * 5 = 25600 bytes, so the size can be
      // compared for equality.
      EXPECT_EQ((*reply)->body.size(), c.bytes_per_second * kSeconds);
    } else {
      ASSERT_FALSE(*reply) << "the whole body came, " << (*reply)->body.size() << " bytes";
      EXPECT_EQ(reply->error().kind, HttpFailureKind::TimedOut);
      EXPECT_EQ(reply->error().cause, "transfer slower than 4096 bytes a second for 2000 ms");
    }
  }
}

TEST_F(HttpClientTest, DownloadsAreHeldToTheLowSpeedUnlessTheyNameTheirOwn) {
  auto standard = HttpClient::download_request(http_url("/ok"));
  // Nothing is sent in this test; it looks at the request that was built. The assertion guards the
  // dereferences that follow.
  ASSERT_TRUE(standard.timeouts.low_speed);
  EXPECT_EQ(standard.timeouts.low_speed->bytes_per_second, HttpClient::kDownloadLowSpeed.bytes_per_second);
  EXPECT_EQ(standard.timeouts.low_speed->window, HttpClient::kDownloadLowSpeed.window);
  // A low speed given by the caller must be kept rather than replaced by the standard one.
  auto own = HttpClient::download_request(http_url("/ok"), {.low_speed = HttpLowSpeed{10, 2s}});
  EXPECT_EQ(own.timeouts.low_speed->window, 2s);
}

TEST_F(HttpClientTest, ABodyTheCallerDoesNotReadIsDrainedNotCapped) {
  struct Case {
    const char* what;
    std::string path;
    HttpBodyUse use;
    int status;  // 0: refused as too large
  };
  // Each body is 2 MiB, twice the cap used below. Where the body is to be read, that must end in a
  // refusal; where it is not, the status must still come back. With OnSuccess the same setting
  // therefore refuses a large 200 but hands back a large 401 or 404.
  const Case cases[] = {
      {"a read body past the cap", "/big-announced", HttpBodyUse::Always, 0},
      {"a success body read on success", "/big-chunked", HttpBodyUse::OnSuccess, 0},
      {"an error body read only on success", "/big-refusal", HttpBodyUse::OnSuccess, 401},
      {"a chunked error body read only on success", "/big-refusal-chunked", HttpBodyUse::OnSuccess, 404},
      {"a success body never read", "/big-announced", HttpBodyUse::Never, 200},
      {"a chunked success body never read", "/big-chunked", HttpBodyUse::Never, 200},
      {"an error body never read", "/big-refusal", HttpBodyUse::Never, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = HttpClient::send({.url = http_url(c.path), .max_reply_bytes = 1024 * 1024, .read_body = c.use});
    if (c.status == 0) {
      ASSERT_FALSE(reply) << "status " << reply->status;
      EXPECT_EQ(reply.error().kind, HttpFailureKind::ReplyTooLarge) << reply.error().cause;
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().cause;
    EXPECT_EQ(reply->status, c.status);
    // A drained body is thrown away, so the reply must not contain even its beginning.
    EXPECT_EQ(reply->body, "") << "a body not read was held";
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
    // The sink returns true each time, so the cap alone can end the transfer.
    auto reply = c.streamed ? HttpClient::send_streamed(request, [&](std::string_view chunk) {
      sunk += chunk.size();
      return true;
    })
                            : HttpClient::send(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpFailureKind::ReplyTooLarge);
    EXPECT_EQ(reply.error().cause, "response body exceeds 1048576 bytes");
    // The part of a streamed body handed over before the refusal must stay within the cap. In the
    // rows kept whole no sink is used and the count stays 0.
    EXPECT_LE(sunk, request.max_reply_bytes);
  }
  // The body "hello" has five bytes, so a reply exactly as long as its cap is accepted.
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
    // Hits are counted for each server separately, so a row can show which of the two a redirect
    // ended at.
    int plain_target_hits;
    int tls_target_hits;
  };
  // A redirect that is not followed ends in one of two ways. Without permission to follow, or with
  // a secret carried, the 302 itself is the reply. A step from https to http, or one more than
  // five redirects, is a failure: n=5 reaches the target, while n=6 stops before it.
  const std::vector<Case> cases = {
      {"not asked to follow", http_url("/to?url=/target"), false, false, 302, std::nullopt, 0, 0},
      {"followed on the same server", http_url("/to?url=/target"), false, true, 200, std::nullopt, 1, 0},
      {"refused while a secret is carried", http_url("/to?url=/target"), true, true, 302, std::nullopt, 0, 0},
      {"from http to https", http_url("/to?url=" + https_url("/target")), false, true, 200,
       std::nullopt, 0, 1},
      {"never from https to http", https_url(to_plain_target), false, true, 0, HttpFailureKind::RedirectRefused, 0,
       0},
      {"a loop ends after the maximum", http_url("/loop"), false, true, 0, HttpFailureKind::RedirectRefused, 0, 0},
      {"five redirects are followed", http_url("/hops?n=5"), false, true, 200, std::nullopt, 1, 0},
      {"a sixth is refused", http_url("/hops?n=6"), false, true, 0, HttpFailureKind::RedirectRefused, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The servers are shared by all the rows, so the counts start from zero for each.
    http_.target_hits = 0;
    https_.target_hits = 0;
    // The TLS options are set even when the first URL is plain http, because the redirect to https
    // needs the CA and the name's address.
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
    // The reply alone would not show that a refused target was nevertheless contacted; the counts
    // do.
    EXPECT_EQ(http_.target_hits.load(), c.plain_target_hits);
    EXPECT_EQ(https_.target_hits.load(), c.tls_target_hits);
  }
}

TEST_F(HttpClientTest, TlsIsVerifiedAgainstTheStoreOrTheGivenCa) {
  auto verified = HttpClient::send({.url = https_url("/ok"), .tls = trusted()});
  ASSERT_TRUE(verified) << verified.error().cause;
  EXPECT_EQ(verified->body, "hello");

  HttpTlsOptions system_store = trusted();
  // Only the CA is taken away. The name still leads to the server, so what must fail is the check
  // of a certificate the system store does not know.
  system_store.ca_file.reset();
  auto unknown_ca = HttpClient::send({.url = https_url("/ok"), .tls = system_store});
  ASSERT_FALSE(unknown_ca);
  EXPECT_EQ(unknown_ca.error().kind, HttpFailureKind::Transport);
  EXPECT_EQ(https_.target_hits.load(), 0);

  // With https_only a plain URL must fail even though this server would answer it.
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
    // Both counters are written on the exchange's thread and read here without a lock. That works
    // because within returns only after the exchange has ended.
    std::uint64_t progressed = 0;
    std::size_t sunk = 0;
    HttpClientRequest request{.url = http_url(c.path),
                              .max_reply_bytes = HttpClient::kMaxDownloadBytes,
                              .cancel = quit.get_token(),
                              .on_progress = [&](std::uint64_t received, std::optional<std::uint64_t>) {
                                progressed = received;
                              }};
    auto ended = within(30s, std::string("the cancelled download (") + c.what + ")", [&] {
      return HttpClient::send_streamed(request, [&](std::string_view chunk) {
        sunk += chunk.size();
        // The stop is requested after the chunk is counted, and the sink still returns true, so
        // the transfer must end because of the token and not because the sink refused data.
        quit.request_stop();
        return true;
      });
    });
    if (!ended) continue;
    auto& reply = *ended;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpFailureKind::Cancelled) << reply.error().cause;
    // Tells a caller that part of the body had already been handed over when the cancel took
    // effect.
    EXPECT_TRUE(reply.error().body_started);
    EXPECT_GT(sunk, 0u);
    // Progress must include the chunk during which the stop was requested, so both totals agree at
    // the end.
    EXPECT_EQ(progressed, sunk);
  }
  std::stop_source already;
  // The token is stopped before the request exists, and the target's count below shows that
  // nothing was sent.
  already.request_stop();
  auto sent = within(30s, "a request cancelled before it began",
                     [&] { return HttpClient::send({.url = http_url("/target"), .cancel = already.get_token()}); });
  ASSERT_TRUE(sent);
  auto& never_sent = *sent;
  ASSERT_FALSE(never_sent);
  EXPECT_EQ(never_sent.error().kind, HttpFailureKind::Cancelled);
  EXPECT_EQ(http_.target_hits.load(), 0);
}

TEST_F(HttpClientTest, HeadersThatCannotBeSentAreRefused) {
  struct Case {
    HttpHeaderList headers;
    std::string cause;
  };
  // The line break in the second value would start a header line of its own if it were sent. The
  // message quotes the header's name but leaves its value out.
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
  // Both requests were refused before they reached the server.
  EXPECT_EQ(http_.target_hits.load(), 0);
}

// Runs in a death test's child, under a name server that never answers. The cancel or the quit
// must end the request, not the resolver.
[[noreturn]] void cancel_a_lookup_nobody_answers() {
  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::fflush(stderr);
    // Leaves without running destructors, since the future's would wait for a request that may
    // still hang in its lookup. The flush comes first because _Exit need not write out buffered
    // text.
    std::_Exit(1);
  };
  auto silenced = silence_the_resolver();
  if (!silenced) fail(silenced.error());
  auto& asked = **silenced;

  // The request's own token, and the program's quit for a request that carries none.
  for (const bool own_token : {true, false}) {
    const std::string what = own_token ? "its cancel" : "the program's quit";
    std::stop_source quit;
    // Built only in the second pass, where the request has no token of its own and the quit has to
    // reach it by way of the watch.
    std::optional<HttpClient::QuitWatch> watch;
    if (!own_token) watch.emplace(quit.get_token());
    // Clears the names recorded so far; otherwise the query from the first pass would satisfy the
    // check in the second before its lookup had begun.
    if (!asked.forget(30s)) fail("the name server did not read its marker query within 30 s");
    auto request = std::async(std::launch::async, [&] {
      // Ten minutes for connecting is far beyond the 30 s waits here, so that time-out cannot be
      // what ends the request.
      return HttpClient::send({.url = "http://registry.studio.test/", .timeouts = {.connect = 10min},
                               .cancel = own_token ? quit.get_token() : std::stop_token()});
    });
    // The stop must come while the lookup is under way, so this waits up to 3000 * 10 ms = 30 s
    // for the name server to see the query. A stop before that would test no more than a request
    // cancelled at its start.
    for (int i = 0; i < 3000 && !asked.contains("registry.studio.test"); ++i) std::this_thread::sleep_for(10ms);
    if (!asked.contains("registry.studio.test")) fail("the name server was never asked within 30 s");
    quit.request_stop();
    if (request.wait_for(30s) != std::future_status::ready)
      fail("the request did not end within 30 s of " + what + " while its name lookup went unanswered");
    auto reply = request.get();
    if (reply) fail("an answer came: status " + std::to_string(reply->status));
    // An early end is not enough: a failed lookup or a time-out would end the request too, so the
    // kind must be Cancelled.
    if (reply.error().kind != HttpFailureKind::Cancelled)
      fail("after " + what + " it ended otherwise than cancelled: " + reply.error().cause);
  }
  // Status 0 is what the parent expects as success, and leaving this way does not wait for any
  // thread that remains.
  std::_Exit(0);
}

TEST(HttpClientLookup, ACancelOrTheQuitEndsALookupTheNameServerNeverAnswers) {
  // In this style the child runs the test program afresh instead of continuing from a fork, so it
  // does not inherit a state left by other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(cancel_a_lookup_nobody_answers(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace studio
