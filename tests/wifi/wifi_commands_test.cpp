/*
 * Runs the program's WiFi, access point and credentials commands with fake nmcli and sudo tools on
 * the PATH, so no radio or robot is touched. A test leaves an answer under the exact command line
 * it expects, runs a command and compares the reply; calls() then tells what the tools were given
 * as arguments and on standard input. Where a password is involved, the tests also search what was
 * printed or recorded for it. The credentials tests work on the saved file and check its text and
 * mode.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../configuration/invoke_fixture.hpp"
#include "common/text.hpp"

namespace studio::test_support {
namespace {
namespace fs = std::filesystem;

// Stands in for nmcli and sudo alike: records its arguments (NUL-separated) and standard input
// per call, then plays the answer the test left under responses/<its arguments>.
const char* kFakeTool = R"SH(#!/bin/bash
calls="$FAKE_TOOL_DIR/calls"
mkdir -p "$calls"
call="$calls/$(ls "$calls" | wc -l)"
mkdir "$call"
printf '%s\0' "$(basename "$0")" "$@" > "$call/args"
cat > "$call/stdin"
key="$(basename "$0") $*"
key="${key//\//_}"
answer="$FAKE_TOOL_DIR/responses/$key"
[ -f "$answer/stdout" ] && cat "$answer/stdout"
[ -f "$answer/stderr" ] && cat "$answer/stderr" >&2
exit "$(cat "$answer/exit" 2>/dev/null || echo 0)"
)SH";

// One recognisable value, so a leak can be found by a plain text search.
constexpr const char* kSecret = "s3cret-Passw0rd";

class WiFiCommandTest : public InvokeFixture {
 protected:
  // The same script under two names: it tells from its own file name which tool it stands for.
  void SetUp() override {
    write_script(fake_dir() / "bin" / "nmcli", kFakeTool);
    write_script(fake_dir() / "bin" / "sudo", kFakeTool);
  }

  fs::path fake_dir() const { return home.path() / "fake"; }
  fs::path robot_dir() const { return home.path() / "robot"; }
  fs::path script(const std::string& name) const { return robot_dir() / "scripts" / "connection" / "local" / name; }
  fs::path credentials() const { return cache_dir() / "settings" / "access_point_credentials.json"; }

  // The key is the tool name and its arguments joined by single spaces; slashes become underscores
  // here and in the fake, because the key names a folder. A command line that matches no key gets
  // empty output and exit status 0, so a misspelt key looks like a silent success. A second answer
  // for the same key replaces the first.
  void answer(const std::string& key, const std::string& out, const std::string& err = "", int exit_code = 0) const {
    std::string dir_name = key;
    for (auto& c : dir_name)
      if (c == '/') c = '_';
    auto dir = fake_dir() / "responses" / dir_name;
    fs::create_directories(dir);
    write_file(dir / "stdout", out);
    write_file(dir / "stderr", err);
    write_file(dir / "exit", std::to_string(exit_code));
  }

  // The fake script itself needs ls, cat and the like, hence /usr/bin and /bin behind the fakes.
  // Without tools the PATH leads nowhere, so starting nmcli fails with error 2. Everything printed
  // is added to all_output for the password search.
  Invocation run(const std::string& command, const std::string& args = "{}", bool with_tools = true) const {
    std::string path = with_tools ? (fake_dir() / "bin").string() + ":/usr/bin:/bin" : "/nonexistent";
    auto result = invoke(command, args,
                         {"PATH=" + path, "FAKE_TOOL_DIR=" + fake_dir().string(),
                          "TANDRELL_ROBOT_APP_DIR=" + robot_dir().string()});
    all_output += result.out + result.err;
    return result;
  }

  struct Call {
    std::vector<std::string> argv;
    std::string stdin_text;
  };
  // The fake numbers its calls from 0 by counting the folders already there, so the first missing
  // number ends the list. Calls add up, in order, over the runs of a test.
  std::vector<Call> calls() const {
    std::vector<Call> out;
    for (int i = 0; fs::exists(fake_dir() / "calls" / std::to_string(i)); ++i) {
      auto dir = fake_dir() / "calls" / std::to_string(i);
      std::string raw = read_file(dir / "args");
      Call call;
      // Each argument ends with a NUL, the last one too, so an empty argument comes back as an
      // empty string and is not lost.
      for (std::size_t start = 0; start < raw.size();) {
        std::size_t end = raw.find('\0', start);
        call.argv.push_back(raw.substr(start, end - start));
        start = end + 1;
      }
      call.stdin_text = read_file(dir / "stdin");
      out.push_back(std::move(call));
    }
    return out;
  }

  // The password may reach nmcli only on its standard input: never an argument, never a line
  // the program printed or a file it logged to.
  void expect_password_kept_off_command_lines_and_logs() const {
    for (const auto& call : calls())
      for (const auto& a : call.argv) EXPECT_EQ(a.find(kSecret), std::string::npos) << "argument " << a;
    EXPECT_EQ(all_output.find(kSecret), std::string::npos) << all_output;
    std::error_code ec;
    // A missing data folder sets ec and ends the loop at once, so a run without logs passes.
    for (auto it = fs::recursive_directory_iterator(data_dir(), ec); !ec && it != fs::end(it); ++it)
      if (it->is_regular_file() && it->path().extension() == ".log") {
        EXPECT_EQ(read_file(it->path()).find(kSecret), std::string::npos) << it->path();
      }
  }

  mutable std::string all_output;
};

const std::string kScan = "nmcli -t -f SSID,SIGNAL,SECURITY device wifi list";
const std::string kCurrent = "nmcli -t -f ACTIVE,SIGNAL,SSID device wifi list --rescan no";

TEST_F(WiFiCommandTest, ScanMergesNamesAndSortsByStrengthThenName) {
  // Fields are split at colons, and "\:" is a colon within a name. Home Net appears twice and
  // keeps its stronger entry, 70, with that entry's security. The unnamed network is dropped
  // although it is the strongest at 95, and an empty security and "--" both become Open. Alpha and
  // beta tie at 50, so the name decides.
  answer(kScan, "beta:50:WPA2\nHome Net:40:WPA2\n:95:WPA2\nAlpha:50:\nHome Net:70:WPA1 WPA2\nCafe\\:2:10:--\n");
  auto result = run("scan_wifi_networks");
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.reply, parse_json(R"([{"ssid":"Home Net","signal_strength":70,"security":"WPA1 WPA2"},
      {"ssid":"Alpha","signal_strength":50,"security":"Open"},{"ssid":"beta","signal_strength":50,"security":"WPA2"},
      {"ssid":"Cafe:2","signal_strength":10,"security":"Open"}])").value());

  // The same key now answers with a failure; the tool's error text goes into the reply unchanged,
  // line end included.
  answer(kScan, "", "Error: NetworkManager is not running.\n", 8);
  result = run("scan_wifi_networks");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.reply, "WiFi scan failed: Error: NetworkManager is not running.\n");
  result = run("scan_wifi_networks", "{}", false);
  EXPECT_EQ(result.reply, "Failed to scan WiFi: No such file or directory (os error 2)");
}

TEST_F(WiFiCommandTest, CurrentConnectionOrNull) {
  struct Case { std::string out; int exit_code; Json expected; };
  // The query asks for no security, hence "Unknown". A failing nmcli counts as not connected: the
  // third row has an active line, but its status 10 makes the reply null with exit code 0. A tool
  // that cannot be started is an error, as checked below.
  const Case cases[] = {
      {"no:95:Other\nyes:88:Home Net\n", 0, parse_json(R"({"ssid":"Home Net","signal_strength":88,"security":"Unknown"})").value()},
      {"no:95:Other\n", 0, Json(nullptr)},
      {"yes:88:Home\n", 10, Json(nullptr)},
  };
  for (const auto& c : cases) {
    answer(kCurrent, c.out, "", c.exit_code);
    auto result = run("get_current_wifi_connection");
    EXPECT_EQ(result.exit_code, 0) << c.out;
    EXPECT_EQ(result.reply, c.expected) << c.out;
  }
  EXPECT_EQ(run("get_current_wifi_connection", "{}", false).reply,
            "Failed to get current WiFi: No such file or directory (os error 2)");
}

TEST_F(WiFiCommandTest, ConnectHandsThePasswordOnStandardInput) {
  answer("nmcli --ask device wifi connect Home Net", "Password: Device 'wlan0' successfully activated.\n");
  auto result = run("connect_to_wifi", std::string(R"({"ssid":"Home Net","password":")") + kSecret +
                                           R"(","security":"WPA2"})");
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.reply, "Successfully connected to Home Net");
  EXPECT_NE(all_output.find("Connecting to WiFi: Home Net with password: [REDACTED] and security: Some(\"WPA2\")"),
            std::string::npos);
  auto recorded = calls();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].argv,
            (std::vector<std::string>{"nmcli", "--ask", "device", "wifi", "connect", "Home Net"}));
  // The line end finishes the answer to nmcli's password prompt.
  EXPECT_EQ(recorded[0].stdin_text, std::string(kSecret) + "\n");
  expect_password_kept_off_command_lines_and_logs();
}

TEST_F(WiFiCommandTest, ConnectFailuresIncludingOnesReportedWithStatusZero) {
  struct Case { const char* what; std::string out, err; int exit_code; std::string expected; };
  // The second row exits with 0 and writes its error to standard output behind the prompt, so the
  // status alone does not prove a connection. The reply then starts at "Error:" and loses the
  // final line end, while the first row's standard error is passed on as it is.
  const Case cases[] = {
      {"failure status", "", "Error: No network with SSID 'Home' found.\n", 10,
       "Connection failed: Error: No network with SSID 'Home' found.\n"},
      {"status 0 but an error text", "Password: \nError: Connection activation failed: Secrets were required.\n", "",
       0, "Connection failed: Error: Connection activation failed: Secrets were required."},
  };
  for (const auto& c : cases) {
    answer("nmcli --ask device wifi connect Home", c.out, c.err, c.exit_code);
    auto result = run("connect_to_wifi", std::string(R"({"ssid":"Home","password":")") + kSecret + R"("})");
    EXPECT_EQ(result.exit_code, 1) << c.what;
    EXPECT_EQ(result.reply, c.expected) << c.what;
  }
  expect_password_kept_off_command_lines_and_logs();
  EXPECT_EQ(run("connect_to_wifi", R"({"ssid":"Home","password":""})", false).reply,
            "Failed to connect to WiFi: No such file or directory (os error 2)");
}

TEST_F(WiFiCommandTest, ConnectToANameBeginningWithADashGoesByItsAccessPoint) {
  // nmcli would read a name such as "-a" as an option, so the command first lists the access
  // points and connects by address. Of the two entries for the name, the one at 80 wins over the
  // one at 30, and its escaped colons are turned back into plain ones.
  answer("nmcli -t -f SSID,BSSID,SIGNAL device wifi list", "-a:AA\\:BB\\:CC\\:00\\:00\\:01:30\n"
                                                           "-a:AA\\:BB\\:CC\\:00\\:00\\:02:80\n");
  answer("nmcli device wifi connect AA:BB:CC:00:00:02", "Device 'wlan0' successfully activated.\n");
  auto result = run("connect_to_wifi", R"({"ssid":"-a","password":""})");
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.reply, "Successfully connected to -a");
  auto recorded = calls();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].argv, (std::vector<std::string>{"nmcli", "device", "wifi", "connect", "AA:BB:CC:00:00:02"}));
  for (const auto& call : recorded)
    for (const auto& a : call.argv) EXPECT_NE(a, "-a");

  // The list still holds only "-a", so there is no address to connect to for "-b".
  result = run("connect_to_wifi", R"({"ssid":"-b","password":""})");
  EXPECT_EQ(result.reply, "Connection failed: No network with SSID \"-b\" found");
}

TEST_F(WiFiCommandTest, DisconnectTurnsTheRadioBackOnAndChecksIt) {
  struct Case { const char* what; int off_exit; int on_exit; std::string state; Json expected; };
  // Disconnecting means switching the radio off and on again, then asking for its state. The last
  // row shows why the state is asked: both switches report success and the radio is still
  // disabled, which must not pass as a success.
  const Case cases[] = {
      {"cycled", 0, 0, "enabled\n", "Successfully disconnected from WiFi"},
      {"off fails", 1, 0, "enabled\n", "Disconnect failed: no permission\n"},
      {"on fails", 0, 1, "disabled\n", "Failed to turn WiFi back on: no permission\n"},
      {"radio stays off", 0, 0, "disabled\n", "Failed to turn WiFi back on: WiFi radio is disabled"},
  };
  for (const auto& c : cases) {
    answer("nmcli radio wifi off", "", c.off_exit ? "no permission\n" : "", c.off_exit);
    answer("nmcli radio wifi on", "", c.on_exit ? "no permission\n" : "", c.on_exit);
    answer("nmcli -t -f WIFI radio", c.state);
    auto result = run("disconnect_from_wifi");
    EXPECT_EQ(result.reply, c.expected) << c.what;
  }
}

TEST_F(WiFiCommandTest, SetWifiRunsTheRobotScriptThroughSudo) {
  fs::create_directories(script("x").parent_path());
  // An empty file will do: the command looks for the script, but the fake sudo never runs it.
  write_file(script("set_wifi.py"), "");
  // Ends in a space because the requests in the table's loop send an empty name, which adds
  // nothing after the separator.
  std::string sudo_key = "sudo python " + script("set_wifi.py").string() + " --ssid ";
  struct Case { const char* what; std::string out, err; int exit_code; bool ok; Json expected; };
  // An "ERROR:" line, trimmed, is preferred to the bare exit status. Exit status 0 is not enough
  // either: the script's JSON must say SUCCESS.
  const Case cases[] = {
      {"success", "{\"status\": \"SUCCESS\"}\n", "", 0, true, "SUCCESS"},
      {"failure without ERROR:", "", "boom\n", 1, false, "Script failed w ith status: exit status: 1"},
      {"failure with ERROR:", "", "trying\n ERROR: wlan0 missing\n", 2, false, "ERROR: wlan0 missing"},
      {"other status", "{\"status\":\"FAILED\"}", "", 0, false, "Script returned status: FAILED"},
  };
  for (const auto& c : cases) {
    answer(sudo_key, c.out, c.err, c.exit_code);
    auto result = run("set_wifi", R"({"ssid":""})");
    EXPECT_EQ(result.exit_code, c.ok ? 0 : 1) << c.what;
    EXPECT_EQ(result.reply, c.expected) << c.what;
  }
  auto recorded = calls();
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded[0].argv,
            (std::vector<std::string>{"sudo", "python", script("set_wifi.py").string(), "--ssid", ""}));
  EXPECT_EQ(recorded[0].stdin_text, "");

  // A name that reads as an option is joined to its flag.
  run("set_wifi", R"({"ssid":"-x"})");
  EXPECT_EQ(calls().back().argv.back(), "--ssid=-x");

  fs::remove(script("set_wifi.py"));
  // The count must stay the same: with the script gone, sudo is not started at all.
  auto before = calls().size();
  auto result = run("set_wifi", R"({"ssid":"Home"})");
  EXPECT_EQ(result.reply, "Script not found at: " + debug_quoted(script("set_wifi.py").string()));
  EXPECT_EQ(calls().size(), before);
}

TEST_F(WiFiCommandTest, SetAccessPointReturnsItsAddress) {
  fs::create_directories(script("x").parent_path());
  write_file(script("set_access_point.py"), "");
  std::string sudo_key =
      "sudo python " + script("set_access_point.py").string() + " --ssid tandrell --password " + kSecret;
  struct Case { const char* what; std::string out, err; int exit_code; Json expected; };
  // Only a non-empty text counts as an address; an empty one or a number gives a null reply rather
  // than an error text. An "ERROR:" on standard output outweighs exit status 0, and silence has
  // its own message.
  const Case cases[] = {
      {"address", R"({"status":"SUCCESS","ip_address":"10.42.0.1"})", "", 0, "10.42.0.1"},
      {"empty address", R"({"status":"SUCCESS","ip_address":""})", "", 0, Json(nullptr)},
      {"numeric address", R"({"status":"SUCCESS","ip_address":7})", "", 0, Json(nullptr)},
      {"failure", "", "nope\n", 1, "Script failed with status: exit status: 1"},
      {"exit 0 with ERROR:", "ERROR: hostapd failed\n", "", 0, "ERROR: hostapd failed"},
      {"no output", "", "", 0, "Script produced no output"},
  };
  for (const auto& c : cases) {
    answer(sudo_key, c.out, c.err, c.exit_code);
    auto result = run("set_access_point", std::string(R"({"ssid":"tandrell","password":")") + kSecret + R"("})");
    EXPECT_EQ(result.reply, c.expected) << c.what;
  }
  // The script's own interface takes the password as an argument; nothing of ours prints it.
  EXPECT_EQ(calls().front().argv, (std::vector<std::string>{"sudo", "python", script("set_access_point.py").string(),
                                                            "--ssid", "tandrell", "--password", kSecret}));
  // Only the printed output is searched here, since the recorded arguments do hold the password,
  // as checked above.
  EXPECT_EQ(all_output.find(kSecret), std::string::npos);
  EXPECT_NE(all_output.find("[AccessPoint] Setting access point mode for robot SSID: tandrell"), std::string::npos);
}

TEST_F(WiFiCommandTest, HotspotCheckLooksForTheHotspotConnection) {
  const std::string key = "nmcli -t -f NAME connection show --active";
  struct Case { std::string out; int exit_code; bool active; };
  // The exit status does not decide: the second row has status 4 and still counts as active. Case
  // matters, so "hotspot" is another connection.
  const Case cases[] = {{"Wired connection 1\nHotspot\n", 0, true}, {"Hotspot\n", 4, true}, {"home-wifi\n", 0, false},
                        {"hotspot\n", 0, false}};
  for (const auto& c : cases) {
    answer(key, c.out, "", c.exit_code);
    EXPECT_EQ(run("is_access_point_active").reply, Json(c.active)) << c.out;
  }
  auto result = run("is_access_point_active", "{}", false);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.reply, "Failed to check if access point is active: No such file or directory (os error 2)");
}

TEST_F(WiFiCommandTest, CredentialsAreSavedOwnerOnlyAndReadBack) {
  EXPECT_EQ(run("get_access_point_credentials").reply, Json(nullptr));

  struct Refusal { std::string args; std::string error; };
  const Refusal refusals[] = {
      {R"({"ssid":"   ","password":"x"})", "SSID is required"},
      {R"({"ssid":"ap","password":""})", "Password is required"},
      {R"({"ssid":"a\np","password":"x"})", "SSID/password cannot contain control characters"},
      {R"({"ssid":"ap","password":"x\r"})", "SSID/password cannot contain control characters"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(run("save_access_point_credentials", r.args).reply, r.error) << r.args;
    // Refusals come before anything is written: not even the settings folder is created.
    EXPECT_FALSE(fs::exists(credentials().parent_path())) << r.args;
  }

  // A file left readable by others is narrowed before anything new goes in.
  fs::create_directories(credentials().parent_path());
  write_file(credentials(), "old");
  ::chmod(credentials().c_str(), 0644);
  // The name loses its outer blanks but keeps the tab inside, so a tab is not among the refused
  // control characters. A password of blanks only is kept as it is.
  auto saved = run("save_access_point_credentials", R"({"ssid":"  my\tap  ","password":"   "})");
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  EXPECT_EQ(saved.reply, Json(nullptr));
  EXPECT_EQ(read_file(credentials()), "{\n  \"ssid\": \"my\\tap\",\n  \"password\": \"   \"\n}");
  struct stat st{};
  ASSERT_EQ(::stat(credentials().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto read = run("get_access_point_credentials");
  EXPECT_EQ(read.reply, parse_json(R"({"ssid":"my\tap","password":"   "})").value());

  write_file(credentials(), "not json");
  // rfind from position 0 tests for a prefix, which leaves the parser's own wording after the
  // colon open.
  EXPECT_EQ(run("get_access_point_credentials").reply.get<std::string>().rfind(
                "Failed to parse access point credentials " + debug_quoted(credentials().string()) + ": ", 0),
            0u);
  // Reading checks the content too, so a file changed by hand cannot bring in an empty password.
  write_file(credentials(), R"({"ssid":"ap","password":""})");
  EXPECT_EQ(run("get_access_point_credentials").reply, "Password is required");
  // Bytes that are not UTF-8 fail the reading of the text, before any parsing.
  write_file(credentials(), "{\"ssid\":\"ap\xff\",\"password\":\"x\"}");
  EXPECT_EQ(run("get_access_point_credentials").reply,
            "Failed to read access point credentials " + debug_quoted(credentials().string()) +
                ": stream did not contain valid UTF-8");
}

TEST_F(WiFiCommandTest, ANewCredentialsFileIsOwnerOnlyFromItsCreation) {
  // Under a umask that would leave a plain new file readable by all, the file is still 0600
  // when the first byte is written: its mode comes from the create call.
  mode_t old_mask = ::umask(0);
  // The umask of 0 takes no bits off the mode asked for at creation, so a file made without an
  // explicit 0600 would show here. The old value is put back before the first assertion, which
  // could leave the test early.
  auto result = run("save_access_point_credentials", std::string(R"({"ssid":"ap","password":")") + kSecret + R"("})");
  ::umask(old_mask);
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  struct stat st{};
  ASSERT_EQ(::stat(credentials().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  expect_password_kept_off_command_lines_and_logs();
}

}  // namespace
}  // namespace studio::test_support
