/*
 * Exercises the setup service's three archive steps: fetching a zip over HTTP, finding and
 * checking its SHA-256, and unpacking it. The download and digest tests share a fixture whose
 * loopback server offers whole, failing, cut, stalled and endless bodies. Each expected result is
 * compared with what is on disk as well as with the error text. The extraction tests build small
 * archives in a temporary folder and then look for stale, escaped or half-written files. The
 * recurring rule is that a failed step leaves the earlier destination in place and no temporary
 * entry beside it.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <stop_token>

#include <gtest/gtest.h>

#include "services/setup/release_archive.hpp"
#include "setup/setup_fixtures.hpp"
#include "support/bounded_wait.hpp"
#include "support/support.hpp"
#include "support/zip_fixture.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::LoopbackServer;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
using test_support::ZipFixtureEntry;
using test_support::ZipMethod;

// sha256("hello\n")
const std::string kHelloDigest = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

// Each test gets its own server and folder. The handlers that hold a connection open poll
// `stop_stall_`, so a test or TearDown can release them from another thread.
class ArchiveServer : public ::testing::Test {
 protected:
  // The routes are registered before `start()`, which picks the port. `url()` gives a usable
  // address from then on, so the tests may call it but a route set up here may not.
  void SetUp() override {
    server_.serve("/lerobot.zip", "archive bytes");
    server_.serve("/error.zip", "server error page", 500);
    server_.serve("/empty.zip", "");
    server_.routes().Get("/moved.zip", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/lerobot.zip");
    });
    // Promises 1 MiB, sends a part of it, then closes the connection.
    server_.routes().Get("/cut.zip", [](const httplib::Request&, httplib::Response& res) {
      // The declared length is 1,048,576 bytes, but the first call supplies 65,536 of them. The
      // provider is then called again at offset 65,536 and returns false, which makes httplib drop
      // the connection. The client sees a body shorter than its Content-Length, which must count
      // as a failure even though the status was 200.
      res.set_content_provider(1 << 20, "application/zip", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;
        std::string part(64 * 1024, 'x');
        sink.write(part.data(), part.size());
        return true;
      });
    });
    // Sends a few bytes and then nothing for 15 s.
    server_.routes().Get("/stalled.zip", [this](const httplib::Request&, httplib::Response& res) {
      // The length is promised up front, so three bytes are clearly not the whole body and the
      // client has to go on waiting. The second call arrives at offset 3 and does the stalling.
      res.set_content_provider(1 << 20, "application/zip", [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("abc", 3);
          return true;
        }
        // 1500 naps of 10 ms make the 15 s. The wait is cut into naps so that raising the flag
        // ends it within about 10 ms, where one long sleep would hold up the server's shutdown.
        for (int i = 0; i < 1500 && !stop_stall_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
      });
    });
    // Sends a few bytes and then nothing until the test ends.
    server_.routes().Get("/held.zip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1 << 20, "application/zip", [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("abc", 3);
          // Set after the write, so a test that sees it true knows the transfer has reached the
          // body. A stop requested from then on interrupts a running download and not one that has
          // yet to connect.
          held_started_ = true;
          return true;
        }
        while (!stop_stall_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Reached once the flag is raised. False aborts the response, because the promised 1 MiB
        // can no longer be delivered.
        return false;
      });
    });
    // Ten bytes a second, never idle, for 40 s.
    server_.routes().Get("/trickle.zip", [this](const httplib::Request&, httplib::Response& res) {
      // Chunked, so no length is announced and the client cannot tell how long the body will take.
      // 400 bytes at one per 100 ms give the 40 s. `done()` closes the body properly, so a client
      // without a speed limit would end with a success, not an error.
      res.set_chunked_content_provider("application/zip", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= 400 || stop_stall_) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return sink.write("z", 1);
      });
    });
    // A checksum file in the usual two-column form, digest first and then a file name. The digest
    // has to be picked out of the line. The name in it differs from the served path and plays no
    // part in the expected result.
    server_.serve("/digest.sha256", kHelloDigest + "  lerobot-halvex.zip\n");
    // A leading tab and capital letters: the expected digest is 64 small `a`s, so both trimming
    // and lower-casing are needed to pass.
    server_.serve("/upper.sha256", "\t" + std::string(64, 'A') + "\n");
    server_.serve("/blank.sha256", " \n\t ");
    // Dropping the first character leaves 63 hex digits, one short of a SHA-256.
    server_.serve("/short.sha256", kHelloDigest.substr(1));
    server_.serve("/bad.sha256", std::string("\xff\xfe", 2));
    server_.serve("/gone.sha256", "", 404);
    server_.start();
  }
  // The flag goes up before the server stops. Stopping waits for the handlers still running, and
  // the one behind `/held.zip` has no other way out, so the reverse order would hang.
  void TearDown() override {
    stop_stall_ = true;
    server_.stop();
  }

  TempDir dir_;
  // Atomic because the test's thread writes it while server threads read it.
  std::atomic<bool> stop_stall_{false};
  std::atomic<bool> held_started_{false};
  // Declared last and so destroyed first: the handlers capture `this` and read the two flags
  // above, which must outlive the server's threads.
  LoopbackServer server_;
};

// Every case starts from a destination that holds `previous`. A success must replace it, even with
// an empty body, and a failure must leave exactly that text.
TEST_F(ArchiveServer, DownloadReplacesTheDestinationOnlyWithAWholeBody) {
  struct Case {
    const char* name;
    const char* path;
    std::string error_prefix;  // empty: success
    std::string expected_content;
  };
  // The file gets a folder of its own, so the count of files at the end of each round covers
  // nothing but the download's traces.
  const fs::path dest = dir_ / "setup" / "lerobot-halvex.zip";
  const Case cases[] = {
      {"plain body", "/lerobot.zip", "", "archive bytes"},
      {"redirect followed", "/moved.zip", "", "archive bytes"},
      {"empty body makes an empty file", "/empty.zip", "", ""},
      {"error status", "/error.zip", "Download failed (500 Internal Server Error): " + server_.url("/error.zip"),
       "previous"},
      {"cut mid-body", "/cut.zip", "Failed to write download to \"" + dest.string() + "\": ", "previous"},
      {"nothing listening", nullptr, "Failed to download http://127.0.0.1:1/x.zip: ", "previous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dest, "previous");
    // A null path stands for the case without a server. Port 1 on the loopback address is expected
    // to refuse the connection, so the error comes from connecting and not from a status.
    std::string url = c.path ? server_.url(c.path) : "http://127.0.0.1:1/x.zip";
    auto result = LocalSetupService::download_file(url, dest);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
    }
    EXPECT_EQ(read_file(dest), c.expected_content);
    // No temporary sibling is left behind.
    std::size_t files = 0;
    // The bool adds 1 for each regular file. A partial download left next to the destination would
    // make the count 2.
    for (const auto& e : fs::directory_iterator(dest.parent_path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
  }
}

// The server gives up by itself after 15 s, and that would also produce a write error. The 10 s
// bound is therefore what shows that the client's idle limit of 1 s ended the transfer.
TEST_F(ArchiveServer, StalledTransferEndsAtTheIdleLimit) {
  const fs::path dest = dir_ / "lerobot-halvex.zip";
  write_file(dest, "previous");
  HttpTimeouts quick;
  quick.idle = std::chrono::milliseconds(1000);
  auto started = std::chrono::steady_clock::now();
  auto result = LocalSetupService::download_file(server_.url("/stalled.zip"), dest, quick);
  ASSERT_FALSE(result);
  // libcurl averages the rate over a few seconds, so the end comes a little after the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(result.error().starts_with("Failed to write download to")) << result.error();
  EXPECT_EQ(read_file(dest), "previous");
}

// A body that keeps coming, too slowly to end in any sane time, fails at the low speed (its
// window shortened here) and leaves the destination as it was.
TEST_F(ArchiveServer, ATricklingTransferEndsAtTheLowSpeed) {
  const fs::path dest = dir_ / "lerobot-halvex.zip";
  write_file(dest, "previous");
  HttpTimeouts quick;
  // The body brings about 10 bytes a second, far below the 1024 asked for, but a byte arrives
  // every 100 ms, so an idle limit alone would not trigger. The one-second window keeps the test
  // short.
  quick.low_speed = HttpLowSpeed{1024, std::chrono::seconds(1)};
  // Run on a second thread so that this one can bound the wait. 30 s is less than the 40 s the
  // body lasts, so a download that ignores the limit is still running when the wait ends.
  auto download = std::async(std::launch::async, [&] {
    return LocalSetupService::download_file(server_.url("/trickle.zip"), dest, quick);
  });
  if (download.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Raised before waiting, so the handler finishes the body and the download can return.
    // Otherwise the wait would last for the rest of the body.
    stop_stall_ = true;
    download.wait();
    FAIL() << "the trickling download still ran after 30 s";
  }
  auto result = download.get();
  ASSERT_FALSE(result);
  // The wording matters here: it tells the speed limit apart from an idle time-out or a dropped
  // connection.
  EXPECT_NE(result.error().find("transfer slower than 1024 bytes a second"), std::string::npos) << result.error();
  EXPECT_EQ(read_file(dest), "previous");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left";
}

// The program's quit ends a download the peer holds open, long before any time-out would.
TEST_F(ArchiveServer, QuitEndsAHeldDownloadAndLeavesNothing) {
  const fs::path dest = dir_ / "lerobot-halvex.zip";
  write_file(dest, "previous");
  HttpTimeouts patient;
  // Ten minutes is well beyond both 60 s waits below, so an end within them can be credited to the
  // stop request.
  patient.idle = std::chrono::minutes(10);
  std::stop_source quit;
  // The lambda borrows the locals by reference. The future from `std::async` blocks in its
  // destructor until the thread ends, so those locals outlive the download on every way out of the
  // test.
  auto download = std::async(std::launch::async, [&] {
    return LocalSetupService::download_file(server_.url("/held.zip"), dest, patient, quit.get_token());
  });
  const bool held = test_support::wait_until([&] { return held_started_.load(); }, std::chrono::seconds(60),
                                             "the held download to begin");
  if (held) quit.request_stop();
  // If the download never began, `&&` skips the second wait and `ended` is false, which leads to
  // the release of the server below.
  const bool ended = held && download.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The server ends the transfer, so the download's thread ends before the test leaves and waits for it.
  if (!ended) stop_stall_ = true;
  // The fatal checks come after the server has been released. A failed ASSERT returns at once and
  // destroys `download`, which would block on a transfer that nobody ends.
  ASSERT_TRUE(held);
  ASSERT_TRUE(ended) << "timed out after 60 s waiting for the quit to end the held download";
  EXPECT_FALSE(download.get());
  EXPECT_EQ(read_file(dest), "previous");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left";
}

// The digest variable comes first, then the checksum file, whose address is either the second
// variable or the archive's address plus `.sha256`. A blank digest variable counts as not given,
// but a malformed one is an error and does not fall back to the file.
TEST_F(ArchiveServer, DigestComesFromTheVariableOrTheChecksumFile) {
  struct Case {
    const char* name;
    std::optional<std::string> digest_env;
    std::optional<std::string> url_env;  // a server path
    std::string expected;                // digest, or the error text
    bool ok;
  };
  std::string upper(kHelloDigest);
  // The cast to unsigned char is needed because `std::toupper` is undefined for negative values,
  // which a plain char can hold.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Nothing is served at `/digest` itself. The default lookup adds the suffix and reaches
  // `/digest.sha256`, so the cases without a second variable get the fixture's two-column file.
  const std::string zip = server_.url("/digest");  // its ".sha256" is served
  const Case cases[] = {
      {"variable in upper case with blanks", "  " + upper + " ", std::nullopt, kHelloDigest, true},
      {"variable of 63 characters", upper.substr(1), std::nullopt,
       "Invalid SHA-256 checksum format: " + upper.substr(1), false},
      {"blank variable falls back to the file", "   ", std::nullopt, kHelloDigest, true},
      {"file named by its variable", std::nullopt, "/upper.sha256", std::string(64, 'a'), true},
      {"empty file", std::nullopt, "/blank.sha256", "Checksum payload is empty: " + server_.url("/blank.sha256"),
       false},
      {"short digest in the file", std::nullopt, "/short.sha256",
       "Invalid SHA-256 checksum format: " + kHelloDigest.substr(1), false},
      {"file not UTF-8", std::nullopt, "/bad.sha256",
       "Failed to read checksum payload " + server_.url("/bad.sha256") + ": stream did not contain valid UTF-8", false},
      {"file missing", std::nullopt, "/gone.sha256",
       "Checksum download failed (404 Not Found): " + server_.url("/gone.sha256") +
           ". Set TANDRELL_LEROBOT_ZIP_SHA256 or provide a valid TANDRELL_LEROBOT_ZIP_SHA256_URL.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both objects live for one round of the loop, so a case's settings do not carry over into the
    // next one.
    ScopedEnv digest("TANDRELL_LEROBOT_ZIP_SHA256", c.digest_env);
    ScopedEnv url("TANDRELL_LEROBOT_ZIP_SHA256_URL",
                  c.url_env ? std::optional<std::string>(server_.url(*c.url_env)) : std::nullopt);
    auto result = LocalSetupService::resolve_lerobot_zip_sha256(zip);
    if (c.ok) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, c.expected);
    } else {
      // The streamed text is evaluated only when the assertion fails, that is when `result` does
      // hold a value, so the dereference is valid. The `result.error()` messages elsewhere rely on
      // the same behaviour.
      ASSERT_FALSE(result) << *result;
      EXPECT_EQ(result.error(), c.expected);
    }
  }
}

TEST(VerifyFileSha256, ComparesTheNormalisedDigest) {
  TempDir dir;
  write_file(dir / "f", "hello\n");
  EXPECT_TRUE(LocalSetupService::verify_file_sha256(dir / "f", " " + kHelloDigest + "\n"));
  // 64 hex digits, so it passes the format check and the failure comes from the comparison. `xyz`
  // below covers the format check itself.
  std::string wrong = std::string(64, '0');
  auto mismatch = LocalSetupService::verify_file_sha256(dir / "f", wrong);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "Checksum verification failed for \"" + (dir / "f").string() + "\": expected " + wrong +
                                  ", got " + kHelloDigest);
  auto missing = LocalSetupService::verify_file_sha256(dir / "missing", kHelloDigest);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to open \"" + (dir / "missing").string() +
                                          "\" for checksum verification: No such file"))
      << missing.error();
  EXPECT_EQ(LocalSetupService::verify_file_sha256(dir / "f", "xyz").error(), "Invalid SHA-256 checksum format: xyz");
}

// Uses `lstat`, so a symbolic link reports its own mode and not its target's. Returns 0 when the
// path cannot be read, a value no existing file has because the type bits are never all zero.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(ExtractZip, EveryCompressionMethodUnpacks) {
  const std::pair<const char*, ZipMethod> methods[] = {
      {"stored", ZipMethod::Stored}, {"deflate", ZipMethod::Deflate},
      {"bzip2", ZipMethod::Bzip2},   {"zstd", ZipMethod::Zstd}};
  std::string big;
  // The lines add up to 208,890 bytes: 120,000 for the fixed text and line ends, 88,890 for the
  // digits. That is large and repetitive enough for each compressor to do real work.
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  for (auto [name, method] : methods) {
    SCOPED_TRACE(name);
    // A new folder for each method, so a file unpacked by an earlier round cannot satisfy the
    // checks of this one.
    TempDir dir;
    test_support::write_zip((dir / "a.zip").string(),
                       {{"lerobot-halvex/", "", ZipMethod::Stored, 040755},
                        {"lerobot-halvex/big.txt", big, method},
                        {"lerobot-halvex/empty", "", method}});
    auto result = LocalSetupService::extract_zip(dir / "a.zip", dir / "modules");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(dir / "modules" / "lerobot-halvex" / "big.txt"), big);
    EXPECT_TRUE(fs::is_regular_file(dir / "modules" / "lerobot-halvex" / "empty"));
  }
}

// The octal modes carry the file type: 0100755 is an executable regular file and 0120777 a
// symbolic link whose content is its target. Bad entries are passed over one by one, and the
// extraction as a whole still succeeds.
TEST(ExtractZip, UnsafeAndLinkEntriesAreSkippedAndModesAreNotRestored) {
  TempDir dir;
  test_support::write_zip((dir / "a.zip").string(),
                     {
                         // No directory entries at all: parents come from the file names.
                         {"lerobot-halvex/src/pkg/__init__.py", "init"},
                         {"lerobot-halvex/bin/run.sh", "#!/bin/sh\n", ZipMethod::Deflate, 0100755},
                         {"/abs-escape", "no"},
                         {"../up-escape", "no"},
                         {"lerobot-halvex/../../deep-escape", "no"},
                         {"lerobot-halvex/a/../inside.txt", "yes"},
                         {"lerobot-halvex/link", "/etc/passwd", ZipMethod::Stored, 0120777},
                         // Would be written through the link above if it had been created.
                         {"lerobot-halvex/link/passwd", "no"},
                     });
  auto result = LocalSetupService::extract_zip(dir / "a.zip", dir / "modules");
  ASSERT_TRUE(result) << result.error();
  const fs::path fork = dir / "modules" / "lerobot-halvex";
  EXPECT_EQ(read_file(fork / "src" / "pkg" / "__init__.py"), "init");
  // `lerobot-halvex/a/../inside.txt` contains a `..` but stays within the destination, so it is
  // kept under its resolved name, `lerobot-halvex/inside.txt`.
  EXPECT_EQ(read_file(fork / "inside.txt"), "yes");
  EXPECT_EQ(mode_of(fork / "bin" / "run.sh") & 0111, 0u);
  // Asks for a link and not for mere existence, since the later entry `link/passwd` may turn
  // `link` into an ordinary directory.
  EXPECT_FALSE(fs::is_symlink(fork / "link"));
  EXPECT_FALSE(fs::exists(dir / "abs-escape"));
  EXPECT_FALSE(fs::exists("/abs-escape"));
  EXPECT_FALSE(fs::exists(dir / "up-escape"));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "deep-escape"));
  // Only the destination is left beside the archive: no staging directory.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison. The
  // exact list also catches an entry that climbed one level out of `modules`.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.zip", "modules"}));
}

TEST(ExtractZip, FailedUnpackLeavesTheDestinationAsItWas) {
  TempDir dir;
  std::string good = test_support::make_zip({{"lerobot-halvex/a.txt", std::string(100000, 'a'), ZipMethod::Deflate},
                                        {"lerobot-halvex/b.txt", std::string(100000, 'b'), ZipMethod::Deflate}});
  // The second entry's compressed bytes are overwritten: its data cannot be inflated.
  std::string corrupt = good;
  // The name occurs twice in the archive, in the entry's local header and in the central directory
  // at the end. `find` returns the first, so the offset just past it leads into the entry's data.
  auto second = corrupt.find("lerobot-halvex/b.txt") + std::string("lerobot-halvex/b.txt").size();
  // Changes 50 bytes, from 10 to 59 past the name. The central directory stays intact, so the
  // archive opens and `a.txt` can be read before `b.txt` fails. This covers a failure halfway
  // through the unpacking.
  for (std::size_t i = second + 10; i < second + 60; ++i) corrupt[i] = '\x5a';
  struct Case {
    const char* name;
    std::string bytes;
    std::string error_prefix;
  };
  // The corrupt case expects the path `b.txt` would have had in the destination, not one in a
  // staging directory. Cutting the archive in half loses the central directory at its end, so that
  // case already fails on opening, like plain text.
  const Case cases[] = {
      {"corrupt entry data", corrupt, "Failed to write \"" + (dir / "modules" / "lerobot-halvex" / "b.txt").string()},
      {"truncated archive", good.substr(0, good.size() / 2), "Failed to read zip: "},
      {"not a zip", "plain text", "Failed to read zip: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "modules");
    // An unrelated module that must survive each failure. It also makes `modules` exist
    // beforehand, so the counts below have a known start: two entries in the folder, one inside
    // `modules`.
    write_file(dir / "modules" / "other" / "keep.txt", "keep");
    write_file(dir / "a.zip", c.bytes);
    auto result = LocalSetupService::extract_zip(dir / "a.zip", dir / "modules");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
    EXPECT_FALSE(fs::exists(dir / "modules" / "lerobot-halvex"));
    EXPECT_EQ(read_file(dir / "modules" / "other" / "keep.txt"), "keep");
    std::size_t siblings = 0, inside = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++siblings;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "modules")) ++inside;
    EXPECT_EQ(siblings, 2u) << "a staging directory was left behind";
    EXPECT_EQ(inside, 1u) << "a staging directory was left behind";
  }
  auto missing = LocalSetupService::extract_zip(dir / "missing.zip", dir / "modules");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to open \"" + (dir / "missing.zip").string() + "\": No such file"));
}

// The old tree is replaced and not merged: a file missing from the new archive must disappear. The
// exchange is limited to the archive's top folder, so `other` beside it is untouched.
TEST(ExtractZip, ANewTreeReplacesTheOldOneWhole) {
  TempDir dir;
  write_file(dir / "modules" / "lerobot-halvex" / "stale.py", "old");
  write_file(dir / "modules" / "other" / "keep.txt", "keep");
  test_support::write_zip((dir / "a.zip").string(), {{"lerobot-halvex/new.py", "new"}});
  ASSERT_TRUE(LocalSetupService::extract_zip(dir / "a.zip", dir / "modules"));
  EXPECT_EQ(read_file(dir / "modules" / "lerobot-halvex" / "new.py"), "new");
  EXPECT_FALSE(fs::exists(dir / "modules" / "lerobot-halvex" / "stale.py"));
  EXPECT_EQ(read_file(dir / "modules" / "other" / "keep.txt"), "keep");
}

// A rename cannot cross filesystems. Staging next to the link would put the new tree on the wrong
// side of that border, so it has to be staged where the link leads.
TEST(ExtractZip, ADestinationLinkedToAnotherFilesystemUnpacksOnThatFilesystem) {
  TempDir dir;
  // /dev/shm is a memory filesystem on most systems; the temporary folder usually is not.
  std::string pattern = "/dev/shm/studio-modules-XXXXXX";
  // `mkdtemp` replaces the six X's inside `pattern` itself, which is why it gets the string's
  // writable buffer. It runs only if the folder exists, so a skip at this point leaves nothing to
  // remove.
  if (!fs::is_directory("/dev/shm") || !::mkdtemp(pattern.data())) GTEST_SKIP() << "no /dev/shm";
  fs::path elsewhere = pattern;
  struct stat here {}, there {};
  ::stat(dir.path().c_str(), &here);
  ::stat(elsewhere.c_str(), &there);
  // Equal device numbers mean one filesystem, where a rename would work anyway and the test would
  // show nothing.
  if (here.st_dev == there.st_dev) {
    fs::remove_all(elsewhere);
    GTEST_SKIP() << "/dev/shm is on the temporary folder's filesystem";
  }
  fs::create_directory_symlink(elsewhere, dir / "modules");
  test_support::write_zip((dir / "a.zip").string(), {{"lerobot-halvex/pkg/a.py", "a"}});
  auto result = LocalSetupService::extract_zip(dir / "a.zip", dir / "modules");
  // Everything the checks need is copied out first. `elsewhere` lies outside the `TempDir`, and a
  // fatal assertion returns at once, so the removal has to come before the first ASSERT.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(elsewhere)) names.push_back(e.path().filename().string());
  std::string text = result ? "" : result.error();
  std::string written = fs::exists(elsewhere / "lerobot-halvex" / "pkg" / "a.py")
                            ? read_file(elsewhere / "lerobot-halvex" / "pkg" / "a.py")
                            : "";
  fs::remove_all(elsewhere);
  ASSERT_TRUE(result) << text;
  EXPECT_EQ(written, "a");
  EXPECT_EQ(names, (std::vector<std::string>{"lerobot-halvex"})) << "a staging directory was left behind";
}

TEST(EnclosedEntryPath, KeepsOnlyNamesInsideTheDestination) {
  // An empty result means that the name is refused. `a/../b` goes down one level and back, leaving
  // `b`, while `a/../../b` climbs one level above the start. `./` names the destination itself and
  // no file. The NUL case passes its length, since the literal would otherwise end at `a`.
  const std::pair<std::string, std::string> cases[] = {
      {"a/b.txt", "a/b.txt"}, {"./a//b/", "a/b"},   {"a/../b", "b"}, {"/etc/passwd", ""},
      {"..", ""},             {"a/../../b", ""},    {"./", ""},      {std::string("a\0b", 3), ""},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(LocalSetupService::enclosed_entry_path(name).string(), expected) << name;
}

}  // namespace
}  // namespace studio
