// The pairing state file and the device credentials file of one environment.
#include <atomic>
#include <functional>
#include <thread>

#include "pairing_fixture.hpp"

namespace studio {
namespace {

using namespace studio::test_support;
namespace Pairing = KioskPairingService;

class PairingFiles : public PairingFixture {};

// A complete claim: each field the credentials file depends on is filled, while the pairing code
// and expiry stay unset. Tests copy it and break one field at a time, so a changed result can be
// traced to that field.
PersistedCloudPairingState claimed_state() {
  PersistedCloudPairingState s;
  s.device_id = "dev-1";
  s.active_session_id = "sess-1";
  s.owned_robot_id = "robot-9";
  s.claimed_at_ms = 1700000000123;
  s.status = "claimed";
  s.api_base_url = "https://relay.example";
  s.portal_base_url = "https://app.example";
  s.robot_model_name = "tandrell";
  s.device_auth_token = "tok-secret";
  return s;
}

TEST_F(PairingFiles, LoadReadsTheStoredStateOrAnEmptyOne) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    std::string error_start;             // empty: success with `device_id`
    std::optional<std::string> device_id;
  };
  // A missing file, an empty object and explicit nulls all load as success with no device id, and
  // unknown keys are ignored. Times must be whole numbers from zero up, so -1 and 1.5 are
  // rejected. A repeated key is an error too, rather than the last value winning.
  const Case cases[] = {
      {"no file", std::nullopt, "", std::nullopt},
      {"empty object", "{}", "", std::nullopt},
      {"only nulls and unknown keys", R"({"device_id":null,"status":null,"extra":[1]})", "", std::nullopt},
      {"device id", R"({"device_id":"d-7","expires_at_ms":12})", "", "d-7"},
      {"negative time", R"({"expires_at_ms":-1})", "Failed to parse cloud pairing state file ", std::nullopt},
      {"fractional time", R"({"claimed_at_ms":1.5})", "Failed to parse cloud pairing state file ", std::nullopt},
      {"key twice", R"({"device_id":"a","device_id":"b"})", "Failed to parse cloud pairing state file ", std::nullopt},
      {"wrong type", R"({"status":3})", "Failed to parse cloud pairing state file ", std::nullopt},
      {"not JSON", "{\"device_id\":\"d", "Failed to parse cloud pairing state file ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file left by the previous case, otherwise "no file" would not be tested if it
    // were moved down the table.
    std::filesystem::remove(state_file());
    if (c.content) write_file(state_file(), *c.content);
    auto loaded = Pairing::load_persisted_cloud_pairing_state(env);
    if (c.error_start.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(loaded->device_id, c.device_id);
    } else {
      ASSERT_FALSE(loaded);
      // The message must quote the full path of the file. Its tail is the parser's own text, so
      // the comparison stops at the colon.
      EXPECT_TRUE(loaded.error().starts_with(c.error_start + "\"" + state_file().string() + "\": ")) << loaded.error();
    }
  }
}

TEST_F(PairingFiles, SaveWritesElevenKeysInOrderOwnerOnlyAndReadsBack) {
  auto state = claimed_state();
  state.pairing_code.reset();
  ASSERT_TRUE(Pairing::save_persisted_cloud_pairing_state(state, env));
  // Pins the exact bytes: two-space indent, fixed key order and no newline at the end. An unset
  // field is written as null instead of being left out, so the file has the same eleven keys
  // whatever the state holds.
  EXPECT_EQ(read_file(state_file()),
            "{\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"active_session_id\": \"sess-1\",\n"
            "  \"pairing_code\": null,\n"
            "  \"expires_at_ms\": null,\n"
            "  \"owned_robot_id\": \"robot-9\",\n"
            "  \"claimed_at_ms\": 1700000000123,\n"
            "  \"status\": \"claimed\",\n"
            "  \"api_base_url\": \"https://relay.example\",\n"
            "  \"portal_base_url\": \"https://app.example\",\n"
            "  \"robot_model_name\": \"tandrell\",\n"
            "  \"device_auth_token\": \"tok-secret\"\n"
            "}");
  EXPECT_EQ(mode_of(state_file()), 0600u);
  // Compares the whole struct, so a field that is written but not read back fails here even though
  // the text above matched.
  EXPECT_EQ(*Pairing::load_persisted_cloud_pairing_state(env), state);

  // An existing file with wider permissions is replaced by an owner-only one; no temporary
  // file is left beside it.
  std::filesystem::permissions(state_file(), std::filesystem::perms(0644));
  ASSERT_TRUE(Pairing::save_persisted_cloud_pairing_state(state, env));
  EXPECT_EQ(mode_of(state_file()), 0600u);
  // Counts the entries of the folder. One means the state file alone: a leftover temporary file
  // would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pairing_dir()), {}), 1);
}

// An empty storage_key makes the fixture's key lookup fail. The key names the folder of both
// files, so no operation can go on without it, and each must hand the lookup's message on
// unchanged.
TEST_F(PairingFiles, EveryOperationFailsWithTheStorageKeyError) {
  storage_key.clear();
  const std::string error = "Local kiosk environment URL must include a port";
  EXPECT_EQ(Pairing::load_persisted_cloud_pairing_state(env).error(), error);
  EXPECT_EQ(Pairing::save_persisted_cloud_pairing_state({}, env).error(), error);
  EXPECT_EQ(Pairing::sync_cloud_device_credentials(claimed_state(), env).error(), error);
  EXPECT_EQ(Pairing::delete_cloud_device_credentials(env).error(), error);
  EXPECT_EQ(Pairing::should_refresh_cloud_pairing_before_host_start(env).error(), error);
  // The failed saves must not have created any part of the cache path, not even its first folder.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "home" / ".cache"));
}

TEST_F(PairingFiles, ACompleteClaimWritesTheCredentialsFile) {
  auto state = claimed_state();
  // A blank session id does not make the claim incomplete. The file is still written, with null in
  // place of the spaces, unlike a blank owner or token, which stops the write.
  state.active_session_id = "  ";
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(Pairing::sync_cloud_device_credentials(state, env));
  auto written = parse_json(read_file(credentials_file()));
  ASSERT_TRUE(written);
  auto saved_at = (*written)["saved_at_ms"].get<std::int64_t>();
  // The save time comes from the system clock, so it can only be bounded from below. It is then
  // set to 0 in the parsed copy to let the rest be compared as fixed text.
  EXPECT_GE(saved_at, before);
  (*written)["saved_at_ms"] = 0;
  EXPECT_EQ(written->dump(2),
            "{\n"
            "  \"version\": 1,\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"owned_robot_id\": \"robot-9\",\n"
            "  \"robot_model_name\": \"tandrell\",\n"
            "  \"relay_http_base_url\": \"https://relay.example\",\n"
            "  \"relay_ws_base_url\": \"wss://relay.example\",\n"
            "  \"active_session_id\": null,\n"
            "  \"device_auth_token\": \"tok-secret\",\n"
            "  \"claimed_at_ms\": 1700000000123,\n"
            "  \"saved_at_ms\": 0\n"
            "}");
  // Dumping the parsed copy says nothing about trailing bytes, so the raw file is read again to
  // show that it ends at the brace with no newline.
  EXPECT_EQ(read_file(credentials_file()).back(), '}');
  EXPECT_EQ(mode_of(credentials_file()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(pairing_log()));
}

// Anything but the exact status "claimed" is no claim at all and is passed over silently. A claim
// with a gap is logged, but it is still a success for the caller, because the sync returns no
// error for it.
TEST_F(PairingFiles, AnIncompleteClaimLogsItsFirstGapAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(PersistedCloudPairingState&)> change;
    std::optional<std::string> line;  // nothing: neither log nor file
  };
  // Fields are checked in a fixed order and the first gap ends the check: with both device id and
  // owner missing, the log names device_id alone. A tab or a run of spaces counts as missing.
  const Case cases[] = {
      {"status differs in case", [](auto& s) { s.status = "Claimed"; }, std::nullopt},
      {"no status", [](auto& s) { s.status.reset(); }, std::nullopt},
      {"device id and owner missing", [](auto& s) { s.device_id.reset(); s.owned_robot_id.reset(); },
       "Cloud pairing claim is missing device_id; skipping credential file update."},
      {"blank owner", [](auto& s) { s.owned_robot_id = "\t"; },
       "Cloud pairing claim is missing owned_robot_id; skipping credential file update."},
      {"no api base", [](auto& s) { s.api_base_url.reset(); },
       "Cloud pairing claim is missing api_base_url; skipping credential file update."},
      {"token of spaces", [](auto& s) { s.device_auth_token = "   "; },
       "Cloud pairing claim is missing device_auth_token; skipping credential file update."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case expects either no log or exactly one line, so lines from the case before must go.
    // The credentials file needs no such cleanup, since no case here writes it.
    std::filesystem::remove(pairing_log());
    auto state = claimed_state();
    c.change(state);
    ASSERT_TRUE(Pairing::sync_cloud_device_credentials(state, env));
    EXPECT_FALSE(std::filesystem::exists(credentials_file()));
    if (!c.line) {
      EXPECT_FALSE(std::filesystem::exists(pairing_log()));
      continue;
    }
    auto lines = read_lines(pairing_log());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" [pairing] " + *c.line)) << lines[0];
  }
}

TEST_F(PairingFiles, WebSocketBaseFollowsTheSchemeExactly) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://10.0.0.5:5200", "ws://10.0.0.5:5200"},
      {"https://relay.example", "wss://relay.example"},
      {"HTTPS://relay.example", "HTTPS://relay.example"},
      {" https://relay.example", " https://relay.example"},
      {"ftp://x", "ftp://x"},
  };
  for (const auto& [api, ws] : cases) {
    SCOPED_TRACE(api);
    auto state = claimed_state();
    state.api_base_url = api;
    ASSERT_TRUE(Pairing::sync_cloud_device_credentials(state, env));
    auto written = parse_json(read_file(credentials_file()));
    EXPECT_EQ((*written)["relay_http_base_url"], api);
    EXPECT_EQ((*written)["relay_ws_base_url"], ws);
  }
}

TEST_F(PairingFiles, DeleteAndReset) {
  // Deleting is repeatable: a file that is already gone counts as success, so callers need not
  // check for it first.
  EXPECT_TRUE(Pairing::delete_cloud_device_credentials(env));  // nothing to delete
  ASSERT_TRUE(Pairing::sync_cloud_device_credentials(claimed_state(), env));
  EXPECT_TRUE(Pairing::delete_cloud_device_credentials(env));
  EXPECT_FALSE(std::filesystem::exists(credentials_file()));

  PersistedCloudPairingState state = claimed_state();
  state.pairing_code = "X";
  state.expires_at_ms = 5;
  state.api_base_url.reset();
  // Works on the struct in memory and takes no environment, so the caller has to save the result.
  // The device id survives, the addresses and model name come from the arguments, and everything
  // else is cleared, including the pairing code and expiry set above.
  Pairing::reset_claimed_cloud_pairing_state(state, "http://api", "http://portal", "tandrell-2");
  PersistedCloudPairingState expected;
  expected.device_id = "dev-1";
  expected.api_base_url = "http://api";
  expected.portal_base_url = "http://portal";
  expected.robot_model_name = "tandrell-2";
  EXPECT_EQ(state, expected);
}

// A link planted at either file is replaced by an owner-only file: the token never lands in
// whatever the link names.
TEST_F(PairingFiles, ALinkAtEitherFileIsReplacedNotFollowed) {
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::function<std::expected<void, std::string>()> save;
  };
  // Both saves use the same claim, so either file must contain tok-secret, which is what the check
  // on the content looks for.
  const Case cases[] = {
      {"state", state_file(), [this] { return Pairing::save_persisted_cloud_pairing_state(claimed_state(), env); }},
      {"credentials", credentials_file(), [this] { return Pairing::sync_cloud_device_credentials(claimed_state(), env); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path victim = root.path() / "victim" / c.name;
    write_file(victim, "not yours");
    // The link can only be created in an existing folder, and nothing has been saved yet to create
    // it. In the second case the folder is there already and the call does nothing.
    std::filesystem::create_directories(pairing_dir());
    std::filesystem::create_symlink(victim, c.path);
    auto saved = c.save();
    ASSERT_TRUE(saved) << saved.error();
    // Looks at the path itself without following it. The mode and content checks below do follow
    // links, so on their own they could not tell a new file from one written through the link.
    EXPECT_FALSE(std::filesystem::is_symlink(c.path));
    EXPECT_EQ(mode_of(c.path), 0600u);
    EXPECT_NE(read_file(c.path).find("tok-secret"), std::string::npos);
    EXPECT_EQ(read_file(victim), "not yours");
  }
}

// Readers racing a writer see the old state or the new one, never a torn file.
TEST_F(PairingFiles, ReadersNeverSeeAPartlyWrittenState) {
  auto state = claimed_state();
  // Makes the file more than 64 KiB long, so that a write straight into it would take long enough
  // for the reader to catch it half done.
  state.portal_base_url = std::string(64 * 1024, 'p');
  // The first save has to come before the reader starts: a missing file loads as an empty state,
  // which the reader would count as a failure.
  ASSERT_TRUE(Pairing::save_persisted_cloud_pairing_state(state, env));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (!stop) {
      auto loaded = Pairing::load_persisted_cloud_pairing_state(env);
      // Catches both ways a save could go wrong: a torn file does not parse, and a moment without
      // any file loads successfully but has no device id.
      if (!loaded || loaded->device_id != "dev-1") ++failures;
    }
  });
  for (int i = 0; i < 200; ++i) {
    state.claimed_at_ms = i;
    ASSERT_TRUE(Pairing::save_persisted_cloud_pairing_state(state, env));
  }
  // Must be set before the join, since the reader loops until it sees it.
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace studio
