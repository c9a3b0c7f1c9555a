/*
 * Checks the whole life of a log file: lines are stamped and appended, a full file is shifted into
 * numbered copies, the tails are read back, and the folder is cleared. The size limit and the
 * number of copies come from two environment variables that are read again on use, so a test can
 * change them between calls. Copy 1 is the newest, and higher numbers are older. The merged tail
 * relies on the stamp that the writer puts at the start of a line, which timestamp_key turns into
 * a sortable number.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <fmt/format.h>

#include "services/log/log_service.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::read_lines;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// Each variable falls back on its own: in the last row the byte count overflows and becomes
// 5242880 while the file count stays 1. A leading plus is accepted, but blanks, a minus, an
// exponent or empty text are not. Zero is a valid number of files but not a valid size.
TEST(RotationSettings, ParsingOfTheTwoVariables) {
  struct Case {
    // No value means the variable is unset, which is a different case from empty text.
    std::optional<std::string> bytes, files;
    std::uint64_t max_bytes, max_files;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 5242880, 5},
      {"100", "2", 100, 2},
      {"+100", "+0", 100, 0},
      {"0", "0", 5242880, 0},
      {"-5", "-1", 5242880, 5},
      {" 100", "2 ", 5242880, 5},
      {"1e3", "x", 5242880, 5},
      {"", "", 5242880, 5},
      {"99999999999999999999999", "1", 5242880, 1},
  };
  for (const auto& c : cases) {
    ScopedEnv b{"TANDRELL_LOG_MAX_BYTES", c.bytes};
    ScopedEnv f{"TANDRELL_LOG_MAX_FILES", c.files};
    auto s = LogService::rotation_settings();
    EXPECT_EQ(s.max_bytes, c.max_bytes) << c.bytes.value_or("<unset>");
    EXPECT_EQ(s.max_files, c.max_files) << c.files.value_or("<unset>");
  }
}

TEST(LogLine, FormatWithAndWithoutPrefix) {
  TempDir dir;
  // The folder "sub" does not exist yet; the writer has to create it.
  fs::path file = dir / "sub" / "app.log";
  LogService::write_log_line(file, "frontend/warn", "x");
  LogService::write_log_line(file, std::nullopt, "two\nlines");
  auto text = read_file(file);
  // "YYYY-MM-DD HH:MM:SS.mmm " is 24 characters.
  ASSERT_GE(text.size(), 24u);
  EXPECT_EQ(text.substr(24, 18), "[frontend/warn] x\n");
  // A newline inside the message is written as it is, so one message can take up several lines.
  // Without a prefix, a single space follows the stamp.
  EXPECT_NE(text.find(" two\nlines\n"), std::string::npos);
  // Times before 1970 are held at the epoch instead of giving a negative stamp.
  EXPECT_EQ(LogService::format_timestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(-5))),
            "1970-01-01 00:00:00.000");
  // Stamps are in UTC, and the 42 milliseconds are padded to three digits.
  EXPECT_EQ(LogService::format_timestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(1741183629042))),
            "2025-03-05 14:07:09.042");
}

TEST(Rotation, ShiftsCopiesAndKeepsAtMostMaxFiles) {
  TempDir dir;
  fs::path f = dir / "app.log";
  {
    ScopedEnv b{"TANDRELL_LOG_MAX_BYTES", "100"};
    ScopedEnv n{"TANDRELL_LOG_MAX_FILES", "2"};
    // The file is exactly at the limit of 100 bytes, so the next line no longer fits and rotation
    // happens before it is written.
    write_file(f, std::string(100, 'a'));
    write_file(dir / "app.log.1", "one");
    write_file(dir / "app.log.2", "two");
    LogService::write_log_line(f, std::nullopt, "new");
    // With two copies allowed, "two" is dropped, "one" moves from 1 to 2, the full file becomes
    // copy 1, and the new line starts a fresh file.
    EXPECT_EQ(read_file(dir / "app.log.1"), std::string(100, 'a'));
    EXPECT_EQ(read_file(dir / "app.log.2"), "one");
    EXPECT_FALSE(fs::exists(dir / "app.log.3"));
    EXPECT_EQ(read_lines(f).size(), 1u);
  }
  {
    // A gap in the copies is skipped during the shift.
    ScopedEnv n{"TANDRELL_LOG_MAX_FILES", "4"};
    fs::remove(dir / "app.log.1");
    write_file(dir / "app.log.4", "four");
    // Called directly, rotation does not wait for the size limit: the file holds one short line
    // and is moved all the same. Copy 2 moves to 3, and since copy 1 was missing, place 2 stays
    // empty.
    ASSERT_TRUE(LogService::rotate_log_files(f).has_value());
    EXPECT_TRUE(fs::exists(dir / "app.log.1"));
    EXPECT_FALSE(fs::exists(dir / "app.log.2"));
    EXPECT_EQ(read_file(dir / "app.log.3"), "one");
    EXPECT_FALSE(fs::exists(dir / "app.log.5"));
  }
  {
    ScopedEnv b{"TANDRELL_LOG_MAX_BYTES", "10"};
    ScopedEnv n{"TANDRELL_LOG_MAX_FILES", "0"};
    // Each line takes 35 bytes (24 for the stamp, 10 of text and a newline), well over the limit
    // of 10. Zero copies turns rotation off, so nothing is cut or lost.
    for (int i = 0; i < 5; ++i) LogService::write_log_line(dir / "big.log", std::nullopt, "0123456789");
    EXPECT_EQ(read_lines(dir / "big.log").size(), 5u);
    EXPECT_FALSE(fs::exists(dir / "big.log.1"));
  }
}

TEST(Rotation, ConcurrentWritersLoseNoLineAndNeverInterleave) {
  TempDir dir;
  ScopedEnv b{"TANDRELL_LOG_MAX_BYTES", "4096"};
  // The limit must exceed the copies this run makes, or lines would be dropped by design. About
  // 3200 lines of some 76 bytes fill roughly 60 files of 4096 bytes.
  ScopedEnv n{"TANDRELL_LOG_MAX_FILES", "1000"};
  fs::path f = dir / "busy.log";
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) LogService::write_log_line(f, "w", fmt::format("t{}-{}-{}", t, i, std::string(40, 'x')));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  // The lines are spread over the current file and its copies, so every file in the folder is
  // read.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    for (const auto& line : read_lines(entry.path())) {
      // The first x must start the final run of 40, so a line with pieces of another one mixed in
      // fails here.
      ASSERT_TRUE(line.substr(23, 6) == " [w] t" && line.ends_with("-" + std::string(40, 'x')) &&
                  line.find('x') == line.size() - 40)
          << "partial or interleaved line: " << line;
      // Position 28 is where "t<thread>-<number>" begins. Without the stamp, each line is unique
      // by thread and number, and a missing one makes the set too small.
      seen.insert(line.substr(28));
    }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

// Lines come back oldest first. A carriage return before the newline is removed, and a last line
// without a newline still counts. A missing file gives an empty list, but bytes that are not UTF-8
// give an error.
TEST(Tail, LastLinesOfOneFile) {
  TempDir dir;
  write_file(dir / "a.log", "1\r\n2\n3\n4");
  EXPECT_EQ(*LogService::read_log_tail(dir / "a.log", 2), (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(*LogService::read_log_tail(dir / "a.log", 10), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_TRUE(LogService::read_log_tail(dir / "a.log", 0)->empty());
  EXPECT_TRUE(LogService::read_log_tail(dir / "missing.log", 5)->empty());
  write_file(dir / "bad.log", "ok\n\xff\xfe\n");
  auto bad = LogService::read_log_tail(dir / "bad.log", 5);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().rfind("Failed to read log file: ", 0), 0u);
}

// Unlike clearing, this also reads "a.logs". It skips "notes.txt" and the folder named like a log.
TEST(Tail, MergedTailOrdersByStampThenReadOrder) {
  TempDir dir;
  write_file(dir / "app.log", "2026-03-05 10:00:00.500 [a] first\n2026-03-05 10:00:02.000 [a] third\n");
  write_file(dir / "app.log.1", "2026-03-05 10:00:01.000 [b] second\nno stamp here\n");
  write_file(dir / "notes.txt", "2026-03-05 09:00:00.000 ignored\n");
  write_file(dir / "a.logs", "2026-03-05 10:00:03.000 fourth\n");
  fs::create_directories(dir / "x.log");
  auto merged = LogService::read_log_tail_all(dir.path(), 400, 200);
  ASSERT_TRUE(merged.has_value()) << merged.error();
  // A line without a stamp has the lowest key and therefore comes first.
  EXPECT_EQ(*merged, (std::vector<std::string>{"no stamp here", "2026-03-05 10:00:00.500 [a] first",
                                               "2026-03-05 10:00:01.000 [b] second",
                                               "2026-03-05 10:00:02.000 [a] third",
                                               "2026-03-05 10:00:03.000 fourth"}));
  // The total limit applies after sorting, so the two newest lines are kept although they come
  // from different files.
  EXPECT_EQ(*LogService::read_log_tail_all(dir.path(), 2, 200),
            (std::vector<std::string>{"2026-03-05 10:00:02.000 [a] third", "2026-03-05 10:00:03.000 fourth"}));
  EXPECT_TRUE(LogService::read_log_tail_all(dir / "missing", 5, 5)->empty());
}

// The key is milliseconds since the epoch. The three characters after the dot are read as a signed
// number, so ".-50" takes 50 off 1000 and gives 950. A comma, a short fraction or month 13 gives
// no key.
TEST(Tail, TimestampKeys) {
  struct Case {
    const char* line;
    std::int64_t key;
  };
  // The lowest possible value, so that it sorts before real times.
  constexpr auto kNone = std::numeric_limits<std::int64_t>::min();
  const Case cases[] = {
      {"1970-01-01 00:00:01.250 x", 1250},
      {"1970-01-01 00:00:01.-50 x", 950},
      {"1970-01-01 00:00:01.+50", 1050},
      {"1970-01-01 00:00:01,250 x", kNone},
      {"1970-01-01 00:00:01.25", kNone},
      {"1970-13-01 00:00:01.250", kNone},
      {"", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(LogService::timestamp_key(c.line), c.key) << c.line;
}

TEST(Clear, DeletesLogFilesAndRotatedCopiesOnly) {
  TempDir dir;
  for (const char* name : {"a.log", "a.log.3", "notes.txt", "a.logs"}) write_file(dir / name, "x");
  fs::create_directories(dir / "x.log");
  // The two are "a.log" and "a.log.3"; folders and other names do not count.
  EXPECT_EQ(LogService::clear_log_dir(dir.path()), 2u);
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir / "a.logs"));
  EXPECT_TRUE(fs::exists(dir / "x.log"));
  EXPECT_EQ(LogService::clear_log_dir(dir / "missing"), 0u);
}

}  // namespace
}  // namespace studio
