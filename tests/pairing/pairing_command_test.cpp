// The two pairing commands through the real program in kiosk mode, with the kiosk settings
// pointing the API base at a loopback relay.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "fake_relay.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

using namespace studio::test_support;
namespace fs = std::filesystem;

// Gives each test its own home, data and project directories and its own relay. What the program
// keeps between calls lives in files under dir_, so separate runs can carry one pairing forward.
class PairingCommands : public ::testing::Test {
 protected:
  PairingCommands() {
    fs::create_directories(dir_.path() / "root" / "modules" / "lerobot-halvex");
    // The members are built before this body runs, so the relay already has its port and the
    // settings can name it before the first program start.
    write_file(cache() / "settings" / "kiosk_environment.json",
               R"({"environment":"local","custom_app_base_url":"http://127.0.0.1:3000",)"
               R"("custom_api_base_url":")" + relay.base_url() + R"("})");
  }

  fs::path cache() const { return dir_.path() / "home" / ".cache" / "huggingface" / "lerobot"; }
  fs::path pairing_dir() const {
    // The last colon is the one before the port; the first belongs to the scheme.
    std::string port = relay.base_url().substr(relay.base_url().rfind(':') + 1);
    return cache() / "pairing" / ("local-app-http-127-0-0-1-3000-api-http-127-0-0-1-" + port);
  }
  fs::path credentials_file() const { return pairing_dir() / "cloud_device_credentials.json"; }
  Json stored() const { return parse_json(read_file(pairing_dir() / "cloud_pairing_state.json")).value(); }

  // One program start per call, as a restart would be.
  Json invoke(const std::string& command) {
    // HOME points into dir_, which is what makes cache() the place where the program reads its
    // settings and keeps its pairing state.
    auto run = run_process({studio_invoke_path(), "--kiosk", "--data-dir", (dir_.path() / "data").string(), command},
                           {"HOME=" + (dir_.path() / "home").string(),
                            "TANDRELL_PROJECT_ROOT=" + (dir_.path() / "root").string()});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // Replaced by each call, so it holds the error output of the latest run.
    last_err_ = run.err;
    return parse_json(run.out).value_or(Json());
  }

  TempDir dir_;
  FakeRelay relay;
  std::string last_err_;
};

// One pairing followed through its whole life. The steps depend on their order: each starts from
// the state the previous program run left on disk, and a newly scripted reply decides the next
// change.
TEST_F(PairingCommands, FromIdleThroughClaimToRevocation) {
  // Fresh robot: idle, and the same device id after a restart.
  Json idle = invoke("get_kiosk_cloud_pairing_status");
  EXPECT_EQ(idle["status"], "idle");
  EXPECT_EQ(idle["environment"], "local");
  EXPECT_EQ(idle["apiBaseUrl"], relay.base_url());
  EXPECT_EQ(idle["pairingCode"], nullptr);
  const std::string device_id = idle["deviceId"];
  EXPECT_EQ(invoke("get_kiosk_cloud_pairing_status")["deviceId"], device_id);
  // Asking for the status while idle must not contact the relay; only the info command opens a
  // session.
  EXPECT_TRUE(relay.requests().empty());

  // Info starts a session with the exact body.
  relay.script(FakeRelay::kStart, {{201, R"({"session_id":"sess-1","pairing_code":"QX7P","status":"pending",)"
                                         R"("expires_at_utc":"2026-01-01T00:10:00Z"})"}});
  Json pending = invoke("get_kiosk_cloud_pairing_info");
  // Compared as text, so the order of the keys and the explicit nulls count too. The expiry
  // 2026-01-01T00:10:00Z becomes 1767226200000, its milliseconds since the Unix epoch.
  EXPECT_EQ(to_json_text(pending),
            R"({"environment":"local","portalBaseUrl":"http://127.0.0.1:3000","apiBaseUrl":")" + relay.base_url() +
                R"(","deviceId":")" + device_id +
                R"(","robotModelName":"tandrell","pairingCode":"QX7P","expiresAtMs":1767226200000,)"
                R"("status":"pending","ownedRobotId":null,"claimedAtMs":null,"errorMessage":null})");
  // Asserted, not expected, because the next check reads element 0.
  ASSERT_EQ(relay.requests_to(FakeRelay::kStart).size(), 1u);
  EXPECT_EQ(relay.requests_to(FakeRelay::kStart)[0].body,
            R"({"device_id":")" + device_id +
                R"(","robot_model_name":"tandrell","default_nickname":"tandrell","agent_version":null,)"
                R"("last_known_address":null})");

  // Poll failures keep the session and show their texts.
  const std::string page = "<html>\n<body>" + std::string(400, 'x') + "</body></html>";
  // Two replies for the two status calls below: the first takes the 404 and the second the 502.
  // The empty body of the 404 adds nothing after the reason, while the 502 page is long enough to
  // be cut.
  relay.script(FakeRelay::kPoll, {{404, ""}, {502, page}});
  EXPECT_EQ(invoke("get_kiosk_cloud_pairing_status")["errorMessage"],
            "Relay bootstrap status request failed (404 Not Found)");
  Json bad_gateway = invoke("get_kiosk_cloud_pairing_status");
  EXPECT_EQ(bad_gateway["status"], "pending");
  // The newline is shown as a space and the body is cut to 300 characters before the dots: 13 for
  // "<html> <body>" and then 287 of the 400 x's.
  EXPECT_EQ(bad_gateway["errorMessage"], "Relay bootstrap status request failed (502 Bad Gateway): " +
                                             ("<html> <body>" + std::string(400, 'x')).substr(0, 300) + "...");

  // The claim lands with a poll and is written for the host program.
  relay.script(FakeRelay::kPoll, {{200, R"({"status":"claimed","owned_robot_id":"robot-9",)"
                                        R"("device_auth_token":"tok-secret","claimed_at_utc":"2026-01-01T00:05:00Z"})"}});
  Json claimed = invoke("get_kiosk_cloud_pairing_status");
  EXPECT_EQ(claimed["status"], "claimed");
  // The code has served its purpose once claimed, so it is no longer shown.
  EXPECT_EQ(claimed["pairingCode"], nullptr);
  // Five minutes before the expiry above, so 300000 ms less than 1767226200000.
  EXPECT_EQ(claimed["claimedAtMs"], 1767225900000u);
  auto credentials = parse_json(read_file(credentials_file()));
  ASSERT_TRUE(credentials);
  EXPECT_EQ((*credentials)["device_id"], device_id);
  EXPECT_EQ((*credentials)["device_auth_token"], "tok-secret");
  EXPECT_EQ((*credentials)["relay_ws_base_url"], "ws://" + relay.base_url().substr(7));

  // A relay in trouble keeps the claim.
  relay.script(FakeRelay::kActive, {{503, ""}});
  // Once claimed, a status call checks the claim on the active-session route instead of polling
  // the bootstrap one. A 503 says nothing about the claim itself, so the status and the
  // credentials file stay and only the error text changes.
  Json unavailable = invoke("get_kiosk_cloud_pairing_status");
  EXPECT_EQ(unavailable["status"], "claimed");
  EXPECT_EQ(unavailable["errorMessage"], "Cloud pairing validation returned 503 Service Unavailable");
  EXPECT_TRUE(fs::exists(credentials_file()));
  // The token the claim delivered is what the program now identifies itself with.
  EXPECT_EQ(relay.requests_to(FakeRelay::kActive).back().authorization, "Bearer tok-secret");

  // A revoked claim is forgotten, down to the credentials file.
  relay.script(FakeRelay::kActive, {{401, ""}});
  // Unlike the 503, a 401 is taken as the relay's refusal of the token, so the robot goes back to
  // idle.
  Json revoked = invoke("get_kiosk_cloud_pairing_status");
  EXPECT_EQ(revoked["status"], "idle");
  EXPECT_EQ(revoked["ownedRobotId"], nullptr);
  // The device id outlives the claim, so a later pairing is still for the same device.
  EXPECT_EQ(revoked["deviceId"], device_id);
  EXPECT_FALSE(fs::exists(credentials_file()));
  Json after = stored();
  EXPECT_EQ(after["device_id"], device_id);
  // The stored status is null as well, although the command answers "idle": with nothing stored,
  // the robot counts as idle.
  for (const char* key : {"active_session_id", "pairing_code", "owned_robot_id", "status", "device_auth_token"})
    EXPECT_EQ(after[key], nullptr) << key;

  // The secrets stay out of every log the program wrote.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    // Only logs are searched; the state files under the same directory hold these values on
    // purpose while a pairing lasts.
    if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
    std::string text = read_file(entry.path());
    EXPECT_EQ(text.find("tok-secret"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("QX7P"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(last_err_.find("tok-secret"), std::string::npos);
}

}  // namespace
}  // namespace studio
