// The login relay against a loopback fake of the web studio.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "../configuration/invoke_fixture.hpp"
#include "common/json_codec.hpp"
#include "modules/settings/services/desktop_auth_service.hpp"
#include "modules/settings/services/desktop_environment_service.hpp"
#include "settings/settings_fixture.hpp"
#include "support/bounded_wait.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake web studio: one handler per path below "/case/", each answering one way.
class FakeStudio {
 public:
  FakeStudio() {
    server_.Post("/case/ok/api/relay-auth/login", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        last_body_ = req.body;
        last_content_type_ = req.get_header_value("Content-Type");
        last_accept_ = req.get_header_value("Accept");
      }
      res.set_content(R"({"token":"t-123","user":{"id":7}})", "application/json");
    });
    server_.Post("/case/refused/api/relay-auth/login", [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_content(R"({"error":"invalid_credentials"})", "application/json");
    });
    server_.Post("/case/empty/api/relay-auth/login", [](const httplib::Request&, httplib::Response& res) {
      res.status = 204;
    });
    server_.Post("/case/blank/api/relay-auth/login", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(" \r\n\t \n", "application/json");
    });
    server_.Post("/case/html/api/relay-auth/login", [](const httplib::Request&, httplib::Response& res) {
      res.status = 502;
      res.set_content("<html><body>Bad gateway</body></html>", "text/html");
    });
    server_.Post("/case/redirect/api/relay-auth/login", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", base_url() + "/stolen");
    });
    server_.Post("/stolen", [this](const httplib::Request&, httplib::Response& res) {
      ++stolen_;
      res.set_content("{}", "application/json");
    });
    server_.Post("/case/oversized/api/relay-auth/login", [](const httplib::Request&, httplib::Response& res) {
      std::string huge = "{\"pad\":\"" + std::string(8 * 1024 * 1024, 'x') + "\"}";
      res.set_content(huge, "application/json");
    });
    server_.Post("/case/silent/api/relay-auth/login", [this](const httplib::Request&, httplib::Response& res) {
      wait_for_release();
      res.set_content("{}", "application/json");
    });
    server_.Post("/case/stalled/api/relay-auth/login", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
        sink.write("{\"partial\":", 11);
        wait_for_release();
        sink.done();
        return true;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(test_support::wait_until([this] { return server_.is_running(); }, test_support::kWaitBound,
                                          "the fake studio to listen"));
  }
  ~FakeStudio() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string case_url(const std::string& name) const { return base_url() + "/case/" + name; }
  int stolen() const { return stolen_; }
  std::string last_body() {
    std::lock_guard lock(mutex_);
    return last_body_;
  }
  std::pair<std::string, std::string> last_headers() {
    std::lock_guard lock(mutex_);
    return {last_content_type_, last_accept_};
  }

 private:
  void wait_for_release() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return released_; });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> stolen_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::string last_body_, last_content_type_, last_accept_;
};

DesktopStudioLoginRequest login(std::optional<std::string> intent = std::nullopt) {
  return {"op@example.test", "correct horse", 0, std::move(intent)};
}

class LoginRelay : public test_support::SettingsFixture {
 protected:
  // Points the developer environment's studio address at one of the fake's cases.
  void use_case(const std::string& name) {
    SaveDesktopEnvironmentSettingsRequest r;
    r.environment = "local";
    r.custom_studio_web_url = studio.case_url(name);
    ASSERT_TRUE(DesktopEnvironmentService::save_settings(r));
  }
  std::string endpoint(const std::string& name) const { return studio.case_url(name) + "/api/relay-auth/login"; }

  FakeStudio studio;
};

TEST_F(LoginRelay, SendsTheRequestAsJsonAndRelaysStatusAndBody) {
  use_case("ok");
  auto reply = DesktopStudioAuthService::login_via_studio(login());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(to_json_text(write_json(*reply)), R"({"status":200,"body":{"token":"t-123","user":{"id":7}}})");
  EXPECT_EQ(studio.last_body(), R"({"email":"op@example.test","password":"correct horse","provider":0,"intent":null})");
  EXPECT_EQ(studio.last_headers(), std::make_pair(std::string("application/json"), std::string("application/json")));

  ASSERT_TRUE(DesktopStudioAuthService::login_via_studio(login("link-account")));
  EXPECT_EQ(studio.last_body(),
            R"({"email":"op@example.test","password":"correct horse","provider":0,"intent":"link-account"})");
}

TEST_F(LoginRelay, EveryStatusIsAResultAndOnlyJsonBodiesAreAccepted) {
  struct Case {
    const char* name;
    const char* reply;  // the result as JSON, or the error
  };
  const Case cases[] = {
      {"refused", R"({"status":401,"body":{"error":"invalid_credentials"}})"},
      {"empty", R"({"status":204,"body":{}})"},
      {"blank", R"({"status":200,"body":{}})"},
      // Never followed: the password stays with the origin it was meant for.
      {"redirect", R"({"status":307,"body":{}})"},
      {"html", "Studio login returned invalid JSON from ENDPOINT (HTTP 502): parse error"},
  };
  for (const auto& c : cases) {
    use_case(c.name);
    auto reply = DesktopStudioAuthService::login_via_studio(login());
    std::string expected(c.reply);
    if (auto at = expected.find("ENDPOINT"); at != std::string::npos) expected.replace(at, 8, endpoint(c.name));
    if (reply) {
      EXPECT_EQ(to_json_text(write_json(*reply)), expected) << c.name;
    } else {
      EXPECT_TRUE(reply.error().starts_with(expected)) << c.name << ": " << reply.error();
    }
  }
  EXPECT_EQ(studio.stolen(), 0);
}

TEST_F(LoginRelay, WithoutASettingsFileTheProductionStudioIsAsked) {
  auto cloud = test_support::loopback_cloud();
  cloud.production_studio_web_origin = studio.case_url("refused");
  override_cloud_addresses_for_testing(cloud);
  auto reply = DesktopStudioAuthService::login_via_studio(login());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 401);
  EXPECT_FALSE(fs::exists(desktop_file()));
}

// Held whole, a reply of any size came back as the command's result.
TEST_F(LoginRelay, AReplyBeyondTheCapIsRefused) {
  use_case("oversized");
  auto reply = DesktopStudioAuthService::login_via_studio(login());
  ASSERT_FALSE(reply) << "status " << reply->status;
  EXPECT_EQ(reply.error(), "Failed to read Studio login response from " + endpoint("oversized") +
                               ": response body exceeds 1048576 bytes");
}

TEST_F(LoginRelay, FailuresToReachOrReadTheRelay) {
  struct Case {
    const char* name;
    const char* prefix;
  };
  const Case cases[] = {
      {"silent", "Failed to reach Studio login at "},
      {"stalled", "Failed to read Studio login response from "},
  };
  for (const auto& c : cases) {
    use_case(c.name);
    auto started = std::chrono::steady_clock::now();
    auto reply = DesktopStudioAuthService::login_via_studio(login(), 300ms);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(reply.error().starts_with(std::string(c.prefix) + endpoint(c.name) + ": ")) << reply.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;
  }

  // Nobody listening.
  SaveDesktopEnvironmentSettingsRequest r{"local", std::nullopt, std::string("http://127.0.0.1:1"), std::nullopt,
                                          std::nullopt};
  ASSERT_TRUE(DesktopEnvironmentService::save_settings(r));
  auto refused = DesktopStudioAuthService::login_via_studio(login());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to reach Studio login at http://127.0.0.1:1/api/relay-auth/login: "))
      << refused.error();

  // Settings that cannot be read are passed on unchanged.
  test_support::write_file(desktop_file(), R"({"environment":"moon"})");
  EXPECT_EQ(DesktopStudioAuthService::login_via_studio(login()).error(), "Unknown desktop environment 'moon'");
}

// Through the real program: the reply arrives, and the password is in no output and no file.
class LoginCommand : public test_support::InvokeFixture {
 protected:
  FakeStudio studio;
};

TEST_F(LoginCommand, PasswordAppearsInNoOutputAndNoFile) {
  std::string settings = R"({"settings":{"environment":"local","customStudioWebUrl":")" + studio.case_url("ok") + R"("}})";
  ASSERT_EQ(invoke("save_desktop_environment_settings", settings).exit_code, 0);
  auto run = invoke("desktop_login_via_studio",
                    R"({"request":{"email":"op@example.test","password":"s3cret-Pa55","provider":0}})");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.reply["status"], 200);
  EXPECT_EQ(run.err.find("s3cret-Pa55"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("s3cret-Pa55"), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(test_support::read_file(entry.path()).find("s3cret-Pa55"), std::string::npos) << entry.path();
  }

  auto refused = invoke("desktop_login_via_studio", R"({"request":{"email":"op@example.test","password":"x"}})");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.reply.get<std::string>().starts_with("invalid args `request` for command `desktop_login_via_studio`"))
      << refused.out;
}

}  // namespace
}  // namespace studio
