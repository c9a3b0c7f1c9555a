// The pairing sequence against a loopback relay scripted per test.
#include <thread>

#include "modules/settings/services/kiosk_environment_service.hpp"
#include "pairing_fixture.hpp"

namespace studio {
namespace {

using namespace std::chrono_literals;
using namespace studio::test_support;
namespace Pairing = KioskPairingService;

constexpr const char* kPending =
    R"({"session_id":"sess-1","pairing_code":"QX7P","status":"pending","expires_at_utc":"2026-01-01T00:10:00Z"})";
// The expiry in kPending as milliseconds: 2026-01-01T00:00:00Z is 1767225600 seconds, and ten
// minutes add 600, giving 1767226200 seconds.
constexpr std::uint64_t kExpiresMs = 1767226200000;
// Carries no session id, so the one already stored has to be kept. The claim time, five minutes
// and 250 ms into the year, becomes 1767225900250.
constexpr const char* kClaimedPoll =
    R"({"status":"claimed","owned_robot_id":"robot-9","device_auth_token":"tok-secret",)"
    R"("claimed_at_utc":"2026-01-01T00:05:00.250Z","expires_at_utc":null})";

class PairingFlow : public PairingFixture {
 protected:
  // Shared by all runs of one test, as it would be by callers in one process. It carries the lock
  // that keeps sequences apart; the pairing data itself is read back from the file.
  std::shared_ptr<KioskPairingState> state = Pairing::init_kiosk_pairing_state();

  // Runs the whole sequence once. With allow_start false it may poll or check an existing pairing
  // but must not open a new session. An error is recorded as a test failure and an empty result is
  // returned, so the test can carry on.
  KioskCloudPairingInfo run(bool allow_start) {
    auto info = Pairing::resolve_kiosk_cloud_pairing_info(*state, allow_start, env);
    EXPECT_TRUE(info) << info.error();
    return info.value_or(KioskCloudPairingInfo{});
  }
  PersistedCloudPairingState stored() { return Pairing::load_persisted_cloud_pairing_state(env).value(); }
  void store(const PersistedCloudPairingState& s) { ASSERT_TRUE(Pairing::save_persisted_cloud_pairing_state(s, env)); }

  // Matches the session that kPending describes, as if an earlier run had started it. Addresses
  // and model name are left unset for the sequence to fill in.
  PersistedCloudPairingState pending_state() {
    PersistedCloudPairingState s;
    s.device_id = "dev-1";
    s.active_session_id = "sess-1";
    s.pairing_code = "QX7P";
    s.expires_at_ms = kExpiresMs;
    s.status = "pending";
    return s;
  }
  // The slash after the address and the spaces around the token are deliberate: the tests using it
  // expect a request with the token trimmed. It has no session id, so a claim has to be recognised
  // without one.
  PersistedCloudPairingState claimed_state() {
    PersistedCloudPairingState s;
    s.device_id = "dev-1";
    s.owned_robot_id = "robot-9";
    s.claimed_at_ms = 1767225900250;
    s.status = "claimed";
    s.api_base_url = api_base + "/";
    s.device_auth_token = " tok-secret ";
    return s;
  }
};

TEST_F(PairingFlow, StatusOnAFreshRobotIsIdleWithAStableDeviceId) {
  auto first = run(false);
  EXPECT_EQ(first.status, "idle");
  EXPECT_EQ(first.device_id.size(), 36u);
  // The id is a UUID in its 36-character text form, and index 14 is the first digit of the third
  // group, which holds the version: 7.
  EXPECT_EQ(first.device_id[14], '7');
  EXPECT_EQ(first.pairing_code, std::nullopt);
  EXPECT_EQ(first.environment, "local");
  EXPECT_EQ(first.portal_base_url, "http://127.0.0.1:3000");
  EXPECT_EQ(first.api_base_url, api_base);
  EXPECT_EQ(first.robot_model_name, "tandrell");
  auto saved = stored();
  EXPECT_EQ(saved.device_id, first.device_id);
  EXPECT_EQ(saved.api_base_url, api_base);
  EXPECT_EQ(saved.portal_base_url, "http://127.0.0.1:3000");
  EXPECT_EQ(saved.robot_model_name, "tandrell");
  // The second run must find the id saved by the first one. A new id on each call would make the
  // robot look like a different device to the relay.
  EXPECT_EQ(run(false).device_id, first.device_id);
  // Without a session or a claim there is nothing to ask, so a status call on a fresh robot makes
  // no network request.
  EXPECT_TRUE(relay.requests().empty());

  // A blank stored id is replaced.
  auto blank = saved;
  blank.device_id = "   ";
  store(blank);
  auto replaced = run(false).device_id;
  EXPECT_EQ(replaced.size(), 36u);
  EXPECT_EQ(stored().device_id, replaced);
}

TEST_F(PairingFlow, InfoOnAFreshRobotStartsASession) {
  // The start is answered with 201 here and with 200 in other tests, and both count as success.
  relay.script(FakeRelay::kStart, {{201, kPending}});
  auto info = run(true);
  EXPECT_EQ(info.status, "pending");
  EXPECT_EQ(info.pairing_code, "QX7P");
  EXPECT_EQ(info.expires_at_ms, kExpiresMs);
  EXPECT_EQ(info.error_message, std::nullopt);
  auto sent = relay.requests_to(FakeRelay::kStart);
  ASSERT_EQ(sent.size(), 1u);
  // Compared as raw text, so key order matters and the unknown values have to be sent as null. The
  // model name doubles as the default nickname.
  EXPECT_EQ(sent[0].body, R"({"device_id":")" + info.device_id +
                              R"(","robot_model_name":"tandrell","default_nickname":"tandrell",)"
                              R"("agent_version":null,"last_known_address":null})");
  EXPECT_EQ(stored().active_session_id, "sess-1");
  EXPECT_EQ(stored().pairing_code, "QX7P");
}

TEST_F(PairingFlow, AClaimedPollWritesTheCredentials) {
  store(pending_state());
  relay.script(FakeRelay::kPoll, {{200, kClaimedPoll}});
  // Polling an open session does not need allow_start, so even a plain status call can complete
  // the claim.
  auto info = run(false);
  EXPECT_EQ(info.status, "claimed");
  EXPECT_EQ(info.pairing_code, std::nullopt);
  EXPECT_EQ(info.owned_robot_id, "robot-9");
  EXPECT_EQ(info.claimed_at_ms, 1767225900250u);
  EXPECT_EQ(info.expires_at_ms, std::nullopt);
  auto polls = relay.requests_to(FakeRelay::kPoll);
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].path, "/api/v1/robot/bootstrap/sess-1");
  EXPECT_EQ(polls[0].query_device_id, "dev-1");

  auto credentials = parse_json(read_file(credentials_file()));
  ASSERT_TRUE(credentials);
  EXPECT_EQ((*credentials)["device_auth_token"], "tok-secret");
  // The poll reply names no session, so this value comes from the stored state.
  EXPECT_EQ((*credentials)["active_session_id"], "sess-1");
  // pending_state() has no address, so the sequence must have filled in the environment's API base
  // before writing the credentials. Otherwise the claim would have been incomplete and no file
  // written.
  EXPECT_EQ((*credentials)["relay_http_base_url"], api_base);
  EXPECT_EQ(stored().pairing_code, std::nullopt);
  // The result holds a bool or an error and is compared as a whole, so an error fails this line
  // just as true would.
  EXPECT_EQ(Pairing::should_refresh_cloud_pairing_before_host_start(env), false);
}

// A reply such as "expired" drops the session and its code. An info call then goes straight on to
// a new session, while a status call stops there and reports idle.
TEST_F(PairingFlow, PollRepliesOtherThanPendingAndClaimedEndTheSession) {
  for (bool allow_start : {false, true}) {
    SCOPED_TRACE(allow_start ? "info" : "status");
    store(pending_state());
    relay.script(FakeRelay::kPoll, {{200, R"({"status":"expired"})"}});
    relay.script(FakeRelay::kStart, {{200, R"({"session_id":"sess-2","pairing_code":"NEW1","status":"pending"})"}});
    auto info = run(allow_start);
    if (allow_start) {
      EXPECT_EQ(info.status, "pending");
      EXPECT_EQ(info.pairing_code, "NEW1");
      EXPECT_EQ(stored().active_session_id, "sess-2");
    } else {
      EXPECT_EQ(info.status, "idle");
      EXPECT_EQ(info.pairing_code, std::nullopt);
      EXPECT_EQ(stored().active_session_id, std::nullopt);
      EXPECT_EQ(stored().pairing_code, std::nullopt);
      // The file keeps the status the relay gave, although the caller is told "idle". The two are
      // different values, and the shown one is worked out from the whole state.
      EXPECT_EQ(stored().status, "expired");
    }
  }
}

// A failed poll is no proof that the session is over, so the code stays visible with an error
// beside it, and no new session is started even though allow_start is true.
TEST_F(PairingFlow, PollAnswersAndFailuresShowInTheResult) {
  struct Case {
    const char* name;
    bool stored_status;
    RelayReply reply;
    std::string status;
    std::optional<std::string> error;
  };
  const std::string page = "<html>" + std::string(500, 'z') + "</html>";
  // An error object is shown as its message with the code in brackets. A body is quoted up to 300
  // characters: the page has 6 + 500 + 7 = 513, so the opening tag, 294 letters and "..." remain.
  // With no stored status to fall back on, the result reads "error".
  const Case cases[] = {
      {"pending with an error object", true,
       {200, R"({"status":"pending","error":{"message":"Clock skew","code":"SKEW"}})"}, "pending",
       "Clock skew (SKEW)"},
      {"404 without a body", true, {404, ""}, "pending", "Relay bootstrap status request failed (404 Not Found)"},
      {"502 with a long page", true, {502, page}, "pending",
       "Relay bootstrap status request failed (502 Bad Gateway): " + page.substr(0, 300) + "..."},
      {"failure without a stored status", false, {500, ""}, "error",
       "Relay bootstrap status request failed (500 Internal Server Error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = pending_state();
    if (!c.stored_status) before.status.reset();
    store(before);
    relay.script(FakeRelay::kPoll, {c.reply});
    auto info = run(true);
    EXPECT_EQ(info.status, c.status);
    EXPECT_EQ(info.error_message, c.error);
    EXPECT_EQ(info.pairing_code, "QX7P");
    // The 200 case is left out because a successful poll does save, and it fills in fields that
    // were unset before.
    if (c.reply.status != 200) {
      EXPECT_EQ(stored(), before);  // a failed poll saves nothing
    }
  }
  EXPECT_TRUE(relay.requests_to(FakeRelay::kStart).empty());
}

// Only a clear refusal, 401 or 403, or a missing token ends a claim. Server trouble or a dead
// connection keeps it and reports an error, so an outage does not unpair the robot. A 404 counts
// as confirmation.
TEST_F(PairingFlow, ClaimCheckKeepsOrRevokesTheClaim) {
  struct Case {
    const char* name;
    std::optional<RelayReply> reply;  // nothing: the relay is not asked
    std::string token;
    bool unreachable;
    bool revoked;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"confirmed", RelayReply{200, ""}, " tok-secret ", false, false, std::nullopt},
      {"404 confirms", RelayReply{404, ""}, " tok-secret ", false, false, std::nullopt},
      {"401 revokes", RelayReply{401, ""}, " tok-secret ", false, true, std::nullopt},
      {"403 revokes", RelayReply{403, ""}, " tok-secret ", false, true, std::nullopt},
      {"blank token revokes without asking", std::nullopt, "  ", false, true, std::nullopt},
      {"503 keeps the claim", RelayReply{503, "busy"}, " tok-secret ", false, false,
       "Cloud pairing validation returned 503 Service Unavailable"},
      {"unreachable keeps the claim", std::nullopt, " tok-secret ", true, false,
       "Failed to validate claimed cloud pairing: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new relay for each case, so the request count below starts from zero.
    FakeRelay check_relay;
    if (c.reply) check_relay.script(FakeRelay::kActive, {*c.reply});
    // Built before api_base changes below, so the stored address is still that of an earlier
    // relay. A check sent to the stored address would not reach check_relay, and the count would
    // be wrong.
    auto claimed = claimed_state();
    claimed.device_auth_token = c.token;
    // The check goes to the environment's API base, trimmed of its trailing slashes.
    api_base = c.unreachable ? "http://127.0.0.1:1" : check_relay.base_url() + "//";
    store(claimed);
    // Succeeds for the blank token too: the sync logs the gap and writes nothing. In that case
    // there is no file for the revocation to delete, which must not be an error.
    ASSERT_TRUE(Pairing::sync_cloud_device_credentials(stored(), env));  // a complete claim has its file

    auto info = run(false);
    auto asked = check_relay.requests_to(FakeRelay::kActive);
    EXPECT_EQ(asked.size(), c.reply ? 1u : 0u);
    if (!asked.empty()) {
      EXPECT_EQ(asked[0].authorization, "Bearer tok-secret");
    }
    if (c.revoked) {
      EXPECT_EQ(info.status, "idle");
      EXPECT_EQ(info.owned_robot_id, std::nullopt);
      EXPECT_FALSE(std::filesystem::exists(credentials_file()));
      PersistedCloudPairingState expected;
      expected.device_id = "dev-1";
      // The address is saved as the environment gives it, with both slashes. Trimming applies to
      // the request and not to the stored value.
      expected.api_base_url = api_base;
      expected.portal_base_url = "http://127.0.0.1:3000";
      expected.robot_model_name = "tandrell";
      EXPECT_EQ(stored(), expected);
    } else {
      EXPECT_EQ(info.status, "claimed");
      EXPECT_EQ(info.owned_robot_id, "robot-9");
      EXPECT_EQ(info.claimed_at_ms, 1767225900250u);
      if (c.error && c.unreachable) EXPECT_TRUE(info.error_message->starts_with(*c.error)) << *info.error_message;
      else EXPECT_EQ(info.error_message, c.error);
      EXPECT_TRUE(std::filesystem::exists(credentials_file()));
    }
    // A file kept by this case must not satisfy the existence check of the next one.
    std::filesystem::remove(credentials_file());
  }
}

// One info call runs the check, gets 401, resets the claim and starts a session. The device id
// survives the reset, so the relay sees the same robot again.
TEST_F(PairingFlow, ARevokedClaimStartsANewSessionInTheSameInfoCall) {
  store(claimed_state());
  relay.script(FakeRelay::kActive, {{401, ""}});
  relay.script(FakeRelay::kStart, {{200, kPending}});
  auto info = run(true);
  EXPECT_EQ(info.status, "pending");
  EXPECT_EQ(info.device_id, "dev-1");
  EXPECT_EQ(relay.requests_to(FakeRelay::kStart).size(), 1u);
}

TEST_F(PairingFlow, AClaimWithoutOwnerIsNotCheckedAndReadsIdle) {
  auto s = claimed_state();
  // A claim needs an owner as well as its status. Without one, the token is not sent to the relay
  // and the result is idle, not claimed.
  s.owned_robot_id.reset();
  store(s);
  EXPECT_EQ(run(false).status, "idle");
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(PairingFlow, AFailedStartReportsErrorAfterSavingTheDeviceId) {
  relay.script(FakeRelay::kStart, {{503, ""}});
  auto info = run(true);
  EXPECT_EQ(info.status, "error");
  EXPECT_EQ(info.error_message, "Relay bootstrap request failed (503 Service Unavailable)");
  // The id is saved before the request goes out, so a retry after a failed start uses the same id.
  EXPECT_EQ(stored().device_id, info.device_id);
}

// The flag makes the lock fail before any work is done, so not even a device id is saved. Status
// and info calls return the same error.
TEST_F(PairingFlow, APoisonedStateFailsBothCommands) {
  state->poisoned = true;
  for (bool allow_start : {false, true})
    EXPECT_EQ(Pairing::resolve_kiosk_cloud_pairing_info(*state, allow_start, env).error(), "Failed to lock pairing state");
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

// Two callers at once (the page and a host start) must not both start a session.
TEST_F(PairingFlow, ConcurrentSequencesStartOneSession) {
  // The delay keeps the first start in flight while the other caller arrives. The lock has to
  // cover the whole sequence, including the request: the second caller then waits, finds the
  // stored session and polls it, which gives one start and one poll.
  relay.script(FakeRelay::kStart, {{200, kPending, 300ms}});
  relay.script(FakeRelay::kPoll, {{200, R"({"status":"pending"})"}});
  std::thread other([&] { run(true); });
  run(true);
  other.join();
  EXPECT_EQ(relay.requests_to(FakeRelay::kStart).size(), 1u);
  EXPECT_EQ(relay.requests_to(FakeRelay::kPoll).size(), 1u);
}

// A folder that cannot be written: every load finds nothing, so a sequence that carried on
// would make a new device id and start a new session on each call.
TEST_F(PairingFlow, AStateThatCannotBeSavedIsAnErrorNotAFreshId) {
  struct Case {
    const char* name;
    std::optional<PersistedCloudPairingState> before;  // stored while the folder still works
    // With 2, the first and second lookups return the real key and the third returns "blocked".
    // That lets the new device id be saved but not the session started after it.
    int working_key_calls;                             // storage key lookups before it breaks
    bool allow_start;
    std::vector<std::pair<const char*, RelayReply>> replies;
    std::size_t starts;  // bootstrap sessions asked for
  };
  const Case cases[] = {
      {"status on a fresh robot", std::nullopt, 0, false, {}, 0},
      {"info on a fresh robot starts no session", std::nullopt, 0, true, {{FakeRelay::kStart, {201, kPending}}}, 0},
      {"a started session that cannot be kept", std::nullopt, 2, true, {{FakeRelay::kStart, {201, kPending}}}, 1},
      {"a claimed poll that cannot be kept", pending_state(), 1, false, {{FakeRelay::kPoll, {200, kClaimedPoll}}}, 0},
      {"a confirmed claim that cannot be kept", claimed_state(), 1, false, {{FakeRelay::kActive, {200, ""}}}, 0},
  };
  // A regular file stands where the folder would be, so creating the folder fails whatever rights
  // the user running the tests has. File permissions alone would not stop root.
  const std::filesystem::path blocked = pairing_dir().parent_path() / "blocked";
  write_file(blocked, "a file where the folder would be");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(pairing_dir());
    if (c.before) store(*c.before);
    FakeRelay case_relay;
    for (const auto& [route, reply] : c.replies) case_relay.script(route, {reply});
    api_base = case_relay.base_url();
    int key_calls = 0;
    // Keeps the fixture's settings but counts key lookups, so the folder can break in the middle
    // of a sequence.
    KioskPairingEnvironmentSource breaking{env.settings, [&]() -> std::expected<std::string, std::string> {
                                             return key_calls++ < c.working_key_calls ? storage_key : "blocked";
                                           }};

    auto info = Pairing::resolve_kiosk_cloud_pairing_info(*state, c.allow_start, breaking);
    // An answer instead of an error is the failure this test looks for. The case ends here,
    // because there is no error text to examine.
    if (info) {
      ADD_FAILURE() << "answered " << info->status << " with device id " << info->device_id;
      continue;
    }
    EXPECT_TRUE(info.error().starts_with("Failed to create cloud pairing state directory ")) << info.error();
    EXPECT_NE(info.error().find("blocked"), std::string::npos) << info.error();
    // On a fresh robot whose id cannot be saved this must be 0: asking the relay first would leave
    // a session there that the robot cannot find again.
    EXPECT_EQ(case_relay.requests_to(FakeRelay::kStart).size(), c.starts);
    if (c.before) {
      // Reads through env, whose key still works, so it sees the real folder. The failed save must
      // have left the earlier state there untouched.
      EXPECT_EQ(stored(), *c.before);
    } else if (c.working_key_calls == 0) {
      EXPECT_FALSE(std::filesystem::exists(state_file()));
    } else {
      EXPECT_EQ(stored().active_session_id, std::nullopt);  // only what was saved before the start
    }
  }
}

// A damaged settings file gives the pairing the default addresses and the default folder
// alike, so the device id made on the first call is kept there and used again.
TEST_F(PairingFlow, ADamagedEnvironmentFileKeepsOneDeviceIdInTheDefaultFolder) {
  namespace Settings = KioskEnvironmentService;
  // Taken before any settings file exists, because the same lookup fails once the file is damaged.
  const auto default_key = Settings::current_storage_key();  // no file yet: the defaults
  ASSERT_TRUE(default_key) << default_key.error();
  const auto settings_file = Settings::settings_file_path().value();
  const auto default_folder = pairing_dir().parent_path() / *default_key;
  // Text that is cut short, an unknown environment name, an address with the wrong scheme and a
  // null address. Each is enough for current_storage_key() to fail.
  const char* damaged[] = {
      "{",
      R"({"environment":"mars"})",
      R"({"environment":"production","custom_app_base_url":"ftp://10.0.0.5"})",
      R"({"environment":"local","custom_api_base_url":null})",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    // Removes the id kept for the previous text, so each kind of damage has to produce and keep
    // its own.
    std::filesystem::remove_all(default_folder);
    write_file(settings_file, text);
    ASSERT_FALSE(Settings::current_storage_key());
    // The real source is used here, not the fixture's env, because falling back to the defaults is
    // its job. The direct lookup above still reports the error.
    const auto& source = Pairing::kiosk_environment_source();
    auto first = Pairing::resolve_kiosk_cloud_pairing_info(*state, false, source);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->status, "idle");
    EXPECT_EQ(first->api_base_url, Settings::default_settings().api_base_url);
    auto second = Pairing::resolve_kiosk_cloud_pairing_info(*state, false, source);
    ASSERT_TRUE(second) << second.error();
    // Would differ if the first call had saved its id in one folder and the second had looked in
    // another.
    EXPECT_EQ(second->device_id, first->device_id);
    auto kept = parse_json(read_file(default_folder / "cloud_pairing_state.json"));
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)["device_id"], first->device_id);
  }
}

TEST_F(PairingFlow, ShouldRefreshBeforeHostStart) {
  struct Case {
    const char* name;
    std::optional<std::string> state_file_text;
    bool credentials;
    bool refresh;
  };
  // A refresh is due when there is no credentials file and the state shows an unfinished pairing:
  // a session id that is not blank, a pairing code, or the exact status "pending". A state file
  // that does not parse gives false and not an error, so it does not hold up the host start.
  const Case cases[] = {
      {"nothing stored", std::nullopt, false, false},
      {"session id", R"({"active_session_id":"s"})", false, true},
      {"blank session id", R"({"active_session_id":" "})", false, false},
      {"pairing code", R"({"pairing_code":"C"})", false, true},
      {"status pending alone", R"({"status":"pending"})", false, true},
      {"status Pending", R"({"status":"Pending"})", false, false},
      {"claimed", R"({"status":"claimed"})", false, false},
      {"unreadable state", "{", false, false},
      {"credentials present with a session", R"({"active_session_id":"s","status":"pending"})", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(pairing_dir());
    if (c.state_file_text) write_file(state_file(), *c.state_file_text);
    // The mere presence of the file decides: an empty object is enough to rule out a refresh, even
    // with a session still pending.
    if (c.credentials) write_file(credentials_file(), "{}");
    EXPECT_EQ(Pairing::should_refresh_cloud_pairing_before_host_start(env), c.refresh);
  }
}

}  // namespace
}  // namespace studio
