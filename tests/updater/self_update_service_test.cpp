/*
 * Runs SelfUpdateService against a loopback server that offers a manifest and packages, with a
 * small script in a temporary folder as the installed program. Most tests build an Updater, call
 * start() with a manifest and then install(), which checks first and installs what the check
 * found. They then look at the error, the bytes of the executable and the files left beside it.
 * Some routes trickle, hang or send too much, to end a download part-way. The last tests compare
 * version numbers directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "services/updater/self_update_service.hpp"
#include "setup/setup_fixtures.hpp"
#include "support/support.hpp"
#include "updater/minisign_fixture.hpp"

namespace studio {
namespace {

using test_support::LoopbackServer;
using test_support::TempDir;
using test_support::TestSigner;

const std::string kOld = "#!/bin/sh\necho old release\n";
// Same length as the old text, so a check by size alone could not tell them apart.
const std::string kNew = "#!/bin/sh\necho new release\n";
// 400 bytes: sent at ten bytes a second it takes 40 s.
const std::string kLongNew = kNew + "#" + std::string(400 - kNew.size() - 2, '-') + "\n";

std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                     const std::string& platform = SelfUpdateService::current_platform()) {
  Json m = {{"version", version}, {"notes", "Fixes"}, {"date", "2026-12-01T00:00:00Z"}, {"force", false}};
  m["platforms"][platform] = {{"url", url}, {"signature", signature}};
  return m.dump();
}

// The route handlers hold a pointer to this object and read its members, so the server must be
// stopped before the members go; the destructor sees to it.
struct Updater {
  TestSigner signer{0x21};
  TempDir dir;
  LoopbackServer server;
  std::filesystem::path executable = dir / "halvex-studio";
  std::unique_ptr<SelfUpdateService> service;
  std::vector<std::string> events;
  std::string manifest_text;

  std::atomic<bool> let_go{false};  // ends the held and trickling bodies
  std::atomic<bool> held{false};     // the held body has begun

  Updater() {
    // Mode 0750, set next, differs from the 0600 that mkostemp gives a temporary file, so a lost
    // mode shows in the install test.
    test_support::write_file(executable, kOld);
    ::chmod(executable.c_str(), 0750);
    server.serve("/release.AppImage", kNew);
    server.routes().Get("/trickle.AppImage", [this](const httplib::Request&, httplib::Response& res) {
      // The provider is called again and again with the number of bytes sent so far; one byte per
      // call after a 100 ms pause makes ten bytes a second.
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= kLongNew.size() || let_go) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return sink.write(kLongNew.data() + offset, 1);
      });
    });
    server.routes().Get("/held.AppImage", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        sink.write("#!", 2);
        held = true;
        while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Returning false breaks the transfer off, so this body never ends properly.
        return false;
      });
    });
    // Announces its length of 1 MiB up front, unlike the chunked route below, where the client
    // learns the size only by counting.
    server.routes().Get("/big-announced.AppImage", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1u << 20, 'p'), "application/octet-stream");
    });
    server.routes().Get("/big-chunked.AppImage", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= (1u << 20)) {
          sink.done();
          return true;
        }
        std::string chunk(16 * 1024, 'p');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    server.routes().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest_text, "application/json");
    });
    server.start();
  }
  // The running version is fixed at 0.1.4, so a manifest with 0.1.5 offers a newer release. An
  // empty target means the fixture's own executable.
  void start(const std::string& manifest, std::filesystem::path target = {}) {
    manifest_text = manifest;
    service = std::make_unique<SelfUpdateService>(SelfUpdateService::Settings{
        [this] { return server.url("/latest.json"); }, signer.public_key_setting(), "0.1.4",
        target.empty() ? executable : target, SelfUpdateService::current_platform()});
  }
  // The install accepts only a version the last check found, so the check runs first. Its errors
  // carry the prefix "check: ", so a test that compares the whole message also knows that the
  // check passed and the install refused.
  std::expected<void, std::string> install(const std::string& version = "0.1.5") {
    auto checked = service->check();
    if (!checked) return std::unexpected("check: " + checked.error());
    if (!*checked) return std::unexpected(std::string("check: no release"));
    return service->download_and_install(version, [this](const UpdateDownloadEvent& e) {
      // Progress events are recorded without their size, as how many arrive depends on how the
      // body is split on its way. An unannounced length is recorded as 0.
      events.push_back(e.kind == UpdateDownloadEvent::Kind::Started    ? "Started " + std::to_string(e.content_length.value_or(0))
                       : e.kind == UpdateDownloadEvent::Kind::Progress ? "Progress"
                                                                       : "Finished");
    });
  }
  ~Updater() {
    // Set first: the held handler loops until it sees this flag, and would keep its server thread
    // busy while the server stops.
    let_go = true;
    server.stop();
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (entry.path() != executable) names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST(SelfUpdate, InstallsASignedReleaseByRenamingOverTheExecutable) {
  Updater u;
  u.start(manifest("0.1.5", u.server.url("/release.AppImage"), u.signer.sign(kNew)));
  auto before = std::filesystem::status(u.executable);
  // Noted before the install. An in-place write keeps the inode number, while a new file renamed
  // over the old one exists beside it first, so the two numbers must differ.
  struct stat old_inode {};
  ::stat(u.executable.c_str(), &old_inode);

  auto installed = u.install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(test_support::read_file(u.executable), kNew);
  EXPECT_EQ(std::filesystem::status(u.executable).permissions(), before.permissions());
  struct stat new_inode {};
  ::stat(u.executable.c_str(), &new_inode);
  EXPECT_NE(new_inode.st_ino, old_inode.st_ino) << "replaced by rename, not rewritten in place";
  EXPECT_TRUE(u.leftovers().empty());
  // Started, at least one Progress, and Finished. Fatal, since front() and back() need a non-empty
  // list.
  ASSERT_GE(u.events.size(), 3u);
  EXPECT_EQ(u.events.front(), "Started " + std::to_string(kNew.size()));
  EXPECT_EQ(u.events.back(), "Finished");
  EXPECT_EQ(u.service->installed_executable(), u.executable);
}

struct RefusedCase {
  const char* what;
  std::function<std::string(Updater&)> signature;
  const char* error;
  bool downloads;
};

TEST(SelfUpdate, RefusesUnsignedAndBadlySignedReleasesAndLeavesTheExecutable) {
  // Only the second case has a readable signature under the trusted key id, so only there must the
  // package be fetched to find the mismatch; the others are refused on the signature text alone.
  // The key ids come from the seeds, last byte first: 0x60 gives 6766656463626160, and the
  // fixture's 0x21 gives 2827262524232221.
  const RefusedCase cases[] = {
      {"unsigned", [](Updater&) { return std::string(); }, "The update 0.1.5 is not signed, so it was not installed.",
       false},
      {"signature of other data", [](Updater& u) { return u.signer.sign(kNew + "tampered"); },
       "The update 0.1.5 was not installed: The update signature does not match the downloaded file.", true},
      {"signed by another key",
       [](Updater&) { return TestSigner(0x60).sign(kNew); },
       "The update 0.1.5 was not installed: The update was signed with key 6766656463626160, but this build trusts "
       "key 2827262524232221.",
       false},
      {"not a signature", [](Updater&) { return test_support::base64("garbage"); },
       "The update 0.1.5 was not installed: The update signature is not a minisign signature.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Updater u;
    u.start(manifest("0.1.5", u.server.url("/release.AppImage"), c.signature(u)));
    auto installed = u.install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(test_support::read_file(u.executable), kOld);
    EXPECT_TRUE(u.leftovers().empty());
    EXPECT_EQ(u.server.requests("/release.AppImage"), c.downloads ? 1 : 0);
    EXPECT_FALSE(u.service->installed_executable());
  }
}

// A package that trickles, or one the peer holds open until the program quits, ends the
// install with its cause; the executable stays and no temporary file is left.
TEST(SelfUpdate, ATricklingOrQuitDownloadEndsAndLeavesTheExecutable) {
  struct Case {
    const char* what;
    std::string path;
    std::optional<HttpLowSpeed> low_speed;  // the default one when not set
    bool quit;
    std::string cause;
  };
  // The trickle sends about 10 bytes a second against a floor of 1024, so it should be cut off
  // after about a second, long before its 40 s are up.
  const Case cases[] = {
      {"trickling below the low speed", "/trickle.AppImage", HttpLowSpeed{1024, std::chrono::seconds(1)}, false,
       "transfer slower than 1024 bytes a second for 1000 ms"},
      {"held open until the program quits", "/held.AppImage", std::nullopt, true, "request cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Updater u;
    // The signature fits the full long text, so a trickle that was let through to its end would
    // install and fail the test.
    u.start(manifest("0.1.5", u.server.url(c.path), u.signer.sign(kLongNew)));
    std::stop_source quit;
    u.service->change_settings([&](SelfUpdateService::Settings& s) {
      s.cancel = quit.get_token();
      if (c.low_speed) s.package_timeouts.low_speed = c.low_speed;
    });
    auto install = std::async(std::launch::async, [&] { return u.install(); });
    if (c.quit) {
      // Waits up to 30 s (3000 times 10 ms) for the body to begin. A quit asked for earlier could
      // end the manifest request instead and leave the download untested.
      for (int i = 0; i < 3000 && !u.held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(u.held) << "the package download did not begin within 30 s";
      quit.request_stop();
    }
    if (install.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the install still ran 30 s after it began (or after the quit)";
      // Ends the server's body so that the install can return; without it the wait below, and the
      // future's destructor, could block for good.
      u.let_go = true;
      install.wait();
      continue;
    }
    auto installed = install.get();
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find(c.cause), std::string::npos) << installed.error();
    EXPECT_EQ(test_support::read_file(u.executable), kOld);
    EXPECT_TRUE(u.leftovers().empty());
  }
}

// The cap is lowered here; the program's is near a real package's size.
TEST(SelfUpdate, APackageBeyondItsCapIsRefusedAsItArrives) {
  EXPECT_LE(SelfUpdateService::kMaxPackageBytes, std::uint64_t{1} << 30);
  const char* paths[] = {"/big-announced.AppImage", "/big-chunked.AppImage"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    Updater u;
    u.start(manifest("0.1.5", u.server.url(path), u.signer.sign(kNew)));
    u.service->change_settings([](SelfUpdateService::Settings& s) { s.max_package_bytes = 64 * 1024; });
    auto installed = u.install();
    ASSERT_FALSE(installed);
    // These bodies would fail the signature check too, so the message must name the cap: 64 * 1024
    // is 65536.
    EXPECT_NE(installed.error().find("response body exceeds 65536 bytes"), std::string::npos) << installed.error();
    EXPECT_EQ(test_support::read_file(u.executable), kOld);
    EXPECT_TRUE(u.leftovers().empty());
  }
}

TEST(SelfUpdate, TemporaryFilesAKilledInstallLeftAreRemovedByTheNextInstall) {
  struct Case {
    std::string name;
    bool removed;
  };
  // A leftover counts only with the whole pattern: a dot, the executable's name, ".update-" and
  // exactly six letters or digits, with nothing after them. The rows that stay each break one part
  // of it.
  const Case cases[] = {
      {".halvex-studio.update-a1B2c3", true},
      {".halvex-studio.update-ZZZZZZ", true},
      {".halvex-studio.update-a1B2c", false},    // not six characters
      {".halvex-studio.update-a1B2c3d", false},
      {".halvex-studio.update-a1B.c3", false},   // not mkostemp's letters
      {".other-app.update-a1B2c3", false},
      {"halvex-studio.update-a1B2c3", false},
      {".halvex-studio.update-a1B2c3.keep", false},
  };
  Updater u;
  for (const auto& c : cases) test_support::write_file(u.dir / c.name, "left");
  test_support::write_file(u.dir / "linked", "not ours");
  // "Link01" fits the pattern, so only its being a link spares it; its target must stay as well.
  std::filesystem::create_symlink(u.dir / "linked", u.dir / ".halvex-studio.update-Link01");
  u.start(manifest("0.1.5", u.server.url("/release.AppImage"), u.signer.sign(kNew)));
  auto installed = u.install();
  ASSERT_TRUE(installed) << installed.error();
  for (const auto& c : cases)
    EXPECT_EQ(std::filesystem::exists(u.dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_symlink(u.dir / ".halvex-studio.update-Link01")) << "a link was removed";
  EXPECT_EQ(test_support::read_file(u.dir / "linked"), "not ours");
}

TEST(SelfUpdate, AFolderThatCannotBeWrittenFailsBeforeTheDownload) {
  Updater u;
  // Even root cannot create files in /sys.
  u.start(manifest("0.1.5", u.server.url("/release.AppImage"), u.signer.sign(kNew)), "/sys/halvex-studio");
  auto installed = u.install();
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("Cannot install the update: the folder /sys is not writable"))
      << installed.error();
  // The manifest was fetched, but the folder is tried before the package is asked for, and no
  // Started event goes out.
  EXPECT_EQ(u.server.requests("/release.AppImage"), 0);
  EXPECT_TRUE(u.events.empty());
}

TEST(SelfUpdate, OffersOnlyNewerReleasesWithAPackageForThisPlatform) {
  struct Case {
    const char* what;
    std::string version;
    std::string platform;
    // The release's version, "none", or "error: " and the start of the message.
    std::string outcome;
  };
  const Case cases[] = {
      {"newer", "0.1.5", SelfUpdateService::current_platform(), "0.1.5"},
      {"newer with a v", " v0.2.0 ", SelfUpdateService::current_platform(), "v0.2.0"},
      {"same", "0.1.4", SelfUpdateService::current_platform(), "none"},
      {"older", "0.1.3", SelfUpdateService::current_platform(), "none"},
      {"newer without this platform", "0.1.5", "windows-arm", "error: The update 0.1.5 has no package for this platform"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Updater u;
    u.start(manifest(c.version, u.server.url("/release.AppImage"), u.signer.sign(kNew), c.platform));
    auto checked = u.service->check();
    std::string outcome = !checked ? "error: " + checked.error() : *checked ? (*checked)->version : "none";
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
  }
  // Installing needs the version the last check found.
  Updater u;
  u.start(manifest("0.1.5", u.server.url("/release.AppImage"), u.signer.sign(kNew)));
  // The check inside finds 0.1.5, so asking for 0.1.6 must be refused. The missing "check: "
  // prefix shows that the check itself passed.
  auto stale = u.install("0.1.6");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "No update 0.1.6 was found by the last check. Check for updates again.");
  EXPECT_EQ(test_support::read_file(u.executable), kOld);
}

TEST(SelfUpdate, ComparesVersions) {
  struct Case {
    const char* candidate;
    const char* current;
    int sign;
  };
  // Segments compare as numbers, so 0.1.10 is above 0.1.9. A "V" in front and a suffix such as
  // "-beta" do not count, and "nightly", which has no number, ranks as newer. The result is
  // exactly 1, 0 or -1.
  const Case cases[] = {
      {"0.1.5", "0.1.4", 1}, {"0.1.10", "0.1.9", 1}, {"V1.0.0", "0.9.9", 1}, {"0.1.4", "0.1.4", 0},
      {"0.1.4-beta", "0.1.4", 0}, {"0.1", "0.1.0", 0}, {"0.2", "0.1.9", 1}, {"0.1.3", "0.1.4", -1},
      {"nightly", "0.1.4", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SelfUpdateService::compare_versions(c.candidate, c.current), c.sign) << c.candidate << " vs " << c.current;
}

// A segment one side lacks counts as 0, whichever side lacks it: each pair is compared both
// ways round and must give opposite answers.
TEST(SelfUpdate, AMissingVersionSegmentCountsAsZeroOnEitherSide) {
  struct Case {
    const char* newer_or_same;
    const char* other;
    int sign;
  };
  const Case cases[] = {
      {"0.1", "0.1.0", 0},     {"1", "1.0.0", 0},       {"v0.1", "0.1.0", 0},    {"0.1.0.0", "0.1", 0},
      {"0.1.1", "0.1", 1},     {"0.2", "0.1.9", 1},     {"1", "0.9.9", 1},       {"0.1.0.1", "0.1", 1},
      {"0.1.0.1", "0.1.0", 1}, {"0.1", "0.0.9", 1},     {"2.0", "1.99.99", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SelfUpdateService::compare_versions(c.newer_or_same, c.other), c.sign)
        << c.newer_or_same << " against " << c.other;
    EXPECT_EQ(SelfUpdateService::compare_versions(c.other, c.newer_or_same), -c.sign)
        << c.other << " against " << c.newer_or_same;
  }
}

}  // namespace
}  // namespace studio
