/*
 * Checks how a uv program is found or installed, with real files, small shell scripts and a
 * loopback server standing for the outside. Resolution goes from the managed copy in the data
 * directory to the copies among the resources, then to a search of PATH and HOME, and finally to a
 * downloaded installer script. The tests arrange files so that the returned path, content or error
 * shows which stage decided. They share a fixture that redirects HOME and PATH into a temporary
 * directory, and the installer tests extend it with the server.
 */
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include "core/application.hpp"
#include "services/setup/local_setup_service.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/bounded_wait.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_script;

// Succeeds for --version alone; a call with other arguments ends with 3 and would show up as a
// failure.
const char* kWorkingUv = "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nexit 3\n";
const char* kBrokenUv = "#!/bin/sh\nexit 1\n";
const char* kNotFound = "Bundled uv binary not found for this platform.";

// The mask keeps the setuid, setgid and sticky bits beside the nine permission bits. A failed stat
// gives 0, the same as a file without permissions.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Two digits per byte keep leading zeros, so the 32 bytes give 64 lower-case characters.
std::string sha256_of(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

// A temporary application data directory, resource directory, HOME and PATH. The PATH keeps
// the system directories so bash and sh are found; none of them holds a uv.
class UvResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    // A uv in a system directory could be found in place of the test's own, so the test is skipped
    // rather than left to depend on the machine.
    for (const char* p : {"/usr/local/bin/uv", "/usr/bin/uv", "/bin/uv"})
      if (fs::exists(p)) GTEST_SKIP() << p << " exists on this machine";
    shell_.set_resource_dir(root_ / "res");
    fs::create_directories(root_ / "res");
    fs::create_directories(home());
  }

  fs::path app_data() const { return root_ / "data"; }
  fs::path managed() const { return app_data() / "bin" / "uv"; }
  fs::path home() const { return root_ / "home"; }
  // Creates the directory as well as naming it, so a test can use the result in a PATH or as a
  // parent right away.
  fs::path dir(const std::string& name) const {
    fs::create_directories(root_ / name);
    return root_ / name;
  }
  // Emplacing destroys an earlier override before the new one is made, so two calls in one test
  // don't nest.
  void set_path(const std::string& front) { path_.emplace("PATH", front + ":/usr/bin:/bin"); }

  std::expected<fs::path, std::string> ensure(const UvInstallerSource& source = {}) {
    return LocalSetupService::ensure_uv_binary(app_, app_data(), source);
  }

  // Declared first because the members below take their paths from it, and destroyed last, after
  // the shell and application that use it.
  TempDir root_;
  ScopedEnv home_env_{"HOME", (root_.path() / "home").string()};
  std::optional<ScopedEnv> path_;
  HeadlessShell shell_{root_.path() / "data"};
  Application app_{shell_};
};

TEST_F(UvResolution, ManagedCopyWithoutExecuteBitsGetsThemAndIsReturned) {
  write_file(managed(), kWorkingUv);
  fs::permissions(managed(), fs::perms(0640), fs::perm_options::replace);
  set_path(dir("empty").string());
  auto uv = ensure();
  ASSERT_TRUE(uv) << uv.error();
  EXPECT_EQ(*uv, managed());
  // The bits are added, not replaced: 0640 | 0755 gives 0755.
  EXPECT_EQ(mode_of(managed()), 0640u | 0755u);
}

// A managed copy that exists but doesn't run ends resolution. It is neither bypassed for the good
// one on PATH nor overwritten, as the unchanged content shows.
TEST_F(UvResolution, ManagedCopyThatFailsIsAnErrorEvenWithAGoodUvOnPath) {
  write_script(managed(), kBrokenUv);
  write_script(dir("good") / "uv", kWorkingUv);
  set_path((root_ / "good").string());
  auto uv = ensure();
  ASSERT_FALSE(uv);
  EXPECT_EQ(uv.error(), "Existing uv binary is not usable: " + managed().string());
  EXPECT_EQ(read_file(managed()), kBrokenUv);
}

TEST_F(UvResolution, ResourceCopiesInTheirOrderAndUnprobed) {
  struct Case {
    const char* name;
    bool under_resources;
    bool under_uv;
    std::string expected_content;
  };
  const Case cases[] = {
      {"both present", true, true, "#!/bin/sh\n# resources/uv\nexit 1\n"},
      {"only uv/uv", false, true, "#!/bin/sh\n# uv\nexit 1\n"},
  };
  set_path(dir("empty").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the managed copy made by the previous case would be found first, and the
    // resources would not be consulted.
    fs::remove_all(app_data());
    fs::remove_all(root_ / "res");
    // Neither copy would pass the probe, and neither carries execute bits.
    if (c.under_resources) write_file(root_ / "res" / "resources" / "uv" / "uv", "#!/bin/sh\n# resources/uv\nexit 1\n");
    if (c.under_uv) write_file(root_ / "res" / "uv" / "uv", "#!/bin/sh\n# uv\nexit 1\n");
    auto uv = ensure();
    ASSERT_TRUE(uv) << uv.error();
    EXPECT_EQ(*uv, managed());
    EXPECT_EQ(read_file(managed()), c.expected_content);
    EXPECT_NE(mode_of(managed()) & 0111, 0u);
  }
}

// The good uv on PATH would satisfy the search, so the error shows that the resources are asked
// about first and that their failure is final.
TEST_F(UvResolution, UnknownResourceDirectoryEndsResolution) {
  shell_.set_resource_dir(std::unexpected(std::string("no bundle")));
  write_script(dir("good") / "uv", kWorkingUv);
  set_path((root_ / "good").string());
  auto uv = ensure();
  ASSERT_FALSE(uv);
  EXPECT_EQ(uv.error(), "Failed to get resource directory: no bundle");
}

// A probe that never ends is stopped at its limit and the program is not taken, even when it
// printed its version first; one that answers in time is.
TEST_F(UvResolution, AVersionProbeIsStoppedAtItsLimitAndCountsAsFailed) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    std::string tail;
    milliseconds limit;
    bool usable;
  };
  const Case cases[] = {
      {"answers in time", "exit 0\n", LocalSetupService::kVersionProbeLimit, true},
      {"never ends", "exec sleep 600\n", milliseconds(300), false},
      {"prints its version, then never ends", "echo 'uv 0.9.0'\nexec sleep 600\n", milliseconds(300), false},
  };
  const fs::path pid_file = root_ / "probe.pid";
  for (const auto& c : cases) {
    fs::remove(pid_file);
    const fs::path uv = dir("probe") / "uv";
    // The shell writes its own process number, and exec keeps that number when sleep takes the
    // shell's place, so the file names the process that has to be gone later.
    write_script(uv, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\n" + c.tail);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(LocalSetupService::is_command_usable(uv, c.limit), c.usable) << c.what;
    if (c.usable) continue;
    // Well above the 300 ms limit to allow for a busy machine, and far below the 600 s the script
    // would sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << c.what;
    // Under load the probe may be stopped before it wrote its number: stopped all the same.
    const std::string pid = fs::exists(pid_file) ? read_file(pid_file) : "";
    // The closing newline shows that the number was written completely; a partial one could name
    // some other process.
    if (!pid.empty() && pid.back() == '\n') {
      // Signal 0 delivers nothing and only asks whether the process exists. A killed child that
      // nobody has waited for still exists, so ESRCH also shows that it was reaped.
      EXPECT_TRUE(::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH) << c.what << ": still runs";
    }
  }
}

TEST_F(UvResolution, SearchTakesARunningUvAndPassesOverABrokenOne) {
  write_script(dir("second") / "uv", kWorkingUv);
  set_path(dir("first").string() + ":" + (root_ / "second").string());
  auto uv = ensure();
  ASSERT_TRUE(uv) << uv.error();
  EXPECT_EQ(*uv, root_ / "second" / "uv");
  // A uv found by the search is used where it lies and isn't copied into the data directory.
  EXPECT_FALSE(fs::exists(managed()));

  // A broken first find goes straight to the installer, past the good one under HOME.
  write_script(root_ / "first" / "uv", kBrokenUv);
  // This one would work, but the search stops at its first find, and when that is broken it
  // doesn't go on to later candidates.
  write_script(home() / ".local" / "bin" / "uv", kWorkingUv);
  uv = ensure();
  ASSERT_FALSE(uv);
  EXPECT_TRUE(uv.error().starts_with(kNotFound)) << uv.error();
}

TEST_F(UvResolution, SearchListFollowsPathThenHomeAndTakesOnlyRegularFiles) {
  struct Case {
    const char* name;
    std::string path;
    bool home_set;
    std::optional<fs::path> expected;
  };
  fs::create_directories(dir("dironly") / "uv");
  // The content is no program, so a hit shows that the search looks at the kind of file and leaves
  // running it to the caller.
  write_file(dir("cwd") / "uv", "x");
  write_file(home() / ".local" / "bin" / "uv", "x");
  write_file(home() / ".cargo" / "bin" / "uv", "x");
  // Both home candidates exist in the first row, and .local comes before .cargo. In the last row
  // the double colon makes an empty PATH entry, which yields the bare relative name.
  const Case cases[] = {
      {"directory named uv skipped, HOME used", (root_ / "dironly").string(), true, home() / ".local" / "bin" / "uv"},
      {"HOME unset leaves out the home candidates", (root_ / "dironly").string(), false, std::nullopt},
      {"empty entry means the relative uv", (root_ / "dironly").string() + "::/nonexistent", false, fs::path("uv")},
  };
  // The relative uv can be found only from a directory that holds one, so the working directory
  // moves there for the loop.
  auto old_cwd = fs::current_path();
  fs::current_path(root_ / "cwd");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", c.path);
    std::optional<ScopedEnv> no_home;
    // Present only for rows that need HOME unset, and gone at the end of the iteration, so the
    // next row sees the fixture's HOME again.
    if (!c.home_set) no_home.emplace("HOME", std::nullopt);
    EXPECT_EQ(LocalSetupService::find_binary_in_path(), c.expected);
  }
  // The checks in the loop don't abort the test, so this is reached after a mismatch too and the
  // process doesn't stay in a directory about to be deleted.
  fs::current_path(old_cwd);
}

TEST_F(UvResolution, UnknownAppDataDirectoryStopsBeforeAnythingIsLookedAt) {
  HeadlessShell no_data(std::nullopt);
  // If resolution asked for the resources, this text would turn up in the error; the expected one
  // names the data directory instead.
  no_data.set_resource_dir(std::unexpected(std::string("must not be asked")));
  Application app(no_data);
  auto uv = LocalSetupService::resolve_uv_binary(app);
  ASSERT_FALSE(uv);
  EXPECT_EQ(uv.error(), "Failed to get app data directory: unknown path");
}

TEST_F(UvResolution, ResolveUsesTheShellsAppDataDirectory) {
  write_script(managed(), kWorkingUv);
  auto uv = LocalSetupService::resolve_uv_binary(app_);
  ASSERT_TRUE(uv) << uv.error();
  EXPECT_EQ(*uv, managed());
}

TEST(EnsureExecutable, AddsBitsOnlyWhenNoneIsSet) {
  TempDir d;
  struct Case {
    mode_t before;
    mode_t after;
  };
  // One execute bit for anybody is enough to leave the mode alone, as 0601 shows. Otherwise 0755
  // is merged in: 0620 becomes 0775, keeping the group's write bit, and 04600 becomes 04755,
  // keeping setuid.
  const Case cases[] = {{0600, 0755}, {0620, 0775}, {0700, 0700}, {0601, 0601}, {04600, 04755}};
  for (const auto& c : cases) {
    write_file(d / "f", "");
    ::chmod((d / "f").c_str(), c.before);
    ASSERT_TRUE(LocalSetupService::ensure_executable(d / "f"));
    EXPECT_EQ(mode_of(d / "f"), c.after) << std::oct << c.before;
  }
  auto missing = LocalSetupService::ensure_executable(d / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to read uv binary permissions: No such file")) << missing.error();
}

// The installer served from loopback. The script writes a uv without execute bits into
// UV_INSTALL_DIR and leaves what it saw beside it.
class UvInstaller : public UvResolution {
 protected:
  void SetUp() override {
    UvResolution::SetUp();
    // A skip in the base setup returns only from that function, so it has to be checked here
    // before a server is started.
    if (IsSkipped()) return;
    set_path(dir("empty").string());
    // The handlers run on the server's thread, which is why the counter is atomic. They read the
    // script at request time, so a test that replaces it must do so before asking for a uv.
    server_.Get("/install.sh", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(script_, "text/x-shellscript");
    });
    server_.Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_redirect("/install.sh");
    });
    server_.Get("/missing", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.status = 404;
      // The body is the genuine script with a matching digest, so the status alone can be the
      // reason for refusing it.
      res.set_content(script_, "text/plain");
    });
    // The system picks a free port, and it has to be known before the addresses are built.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(test_support::wait_until([this] { return server_.is_running(); }, test_support::kWaitBound,
                                          "the installer server to listen"));
  }
  void TearDown() override {
    server_.stop();
    // After a skipped setup the thread was never started, and joining it then would throw.
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const char* path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  UvInstallerSource source(const char* path, std::string digest, bool https_only = false) const {
    return {url(path), std::move(digest), https_only};
  }

  fs::path marker() const { return root_ / "installer-ran"; }
  // The marker records the two variables the script was given, which also proves that it ran. The
  // uv is left at 0644, so making it executable falls to the code under test.
  std::string script_ = "printf '%s %s' \"$UV_INSTALL_DIR\" \"$UV_NO_PROMPT\" > '" + marker().string() +
                        "'\nmkdir -p \"$UV_INSTALL_DIR\"\nprintf '#!/bin/sh\\nexit 0\\n' > \"$UV_INSTALL_DIR/uv\"\n"
                        "chmod 0644 \"$UV_INSTALL_DIR/uv\"\n";
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

TEST_F(UvInstaller, RunsTheScriptOnlyWhenItsDigestMatches) {
  struct Case {
    const char* name;
    const char* path;
    std::string digest;
    bool https_only;
    bool installs;
    int requests;
  };
  std::string good = sha256_of(script_);
  std::string upper;
  for (char ch : good) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  // One changed digit keeps the length at 64, so this row tests the comparison and the 63-digit
  // row the length.
  std::string wrong = good;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  const Case cases[] = {
      {"digest matches", "/install.sh", good, false, true, 1},
      {"digest in upper case", "/install.sh", upper, false, true, 1},
      {"redirect followed", "/moved", good, false, true, 2},
      {"digest mismatch", "/install.sh", wrong, false, false, 1},
      {"digest too short", "/install.sh", good.substr(0, 63), false, false, 1},
      {"no digest configured", "/install.sh", "", false, false, 0},
      {"http error status", "/missing", good, false, false, 1},
      {"plain http refused when https is required", "/install.sh", good, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(app_data());
    fs::remove(marker());
    requests_ = 0;
    auto uv = ensure(source(c.path, c.digest, c.https_only));
    // Zero requests shows that a missing digest or a plain http address is refused before anything
    // is fetched; a followed redirect counts as two.
    EXPECT_EQ(requests_.load(), c.requests);
    if (c.installs) {
      ASSERT_TRUE(uv) << uv.error();
      EXPECT_EQ(*uv, managed());
      EXPECT_EQ(mode_of(managed()), 0755u);
      EXPECT_EQ(read_file(marker()), (app_data() / "bin").string() + " 1");
    } else {
      ASSERT_FALSE(uv);
      EXPECT_TRUE(uv.error().starts_with(kNotFound)) << uv.error();
      // An error alone would not show this, since a script could run and be reported as failed
      // afterwards.
      EXPECT_FALSE(fs::exists(marker())) << "the script ran";
    }
  }
}

TEST_F(UvInstaller, FailingScriptIsReportedAsNotFound) {
  script_ = "exit 7\n";
  auto uv = ensure(source("/install.sh", sha256_of(script_)));
  ASSERT_FALSE(uv);
  EXPECT_TRUE(uv.error().starts_with(kNotFound));
  // The script creates nothing, so the directory was made by the resolution before the script ran.
  EXPECT_TRUE(fs::is_directory(app_data() / "bin"));
}

// The broken copy under HOME is passed over before the installer runs. Once the script ends with 0
// but leaves no managed copy, the search is repeated and its result is returned without a probe,
// so the same file is now accepted.
TEST_F(UvInstaller, ScriptThatInstallsElsewhereYieldsTheSearchResultUnprobed) {
  write_script(home() / ".cargo" / "bin" / "uv", kBrokenUv);
  script_ = "exit 0\n";
  auto uv = ensure(source("/install.sh", sha256_of(script_)));
  ASSERT_TRUE(uv) << uv.error();
  EXPECT_EQ(*uv, home() / ".cargo" / "bin" / "uv");
}

}  // namespace
}  // namespace studio
