/*
 * Checks what RobotFile::write_bytes leaves on disk, namely content, permissions and links, and
 * that parse_json errors give a position but no library id.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/json.hpp"
#include "modules/control/services/configuration/robot_file.hpp"
#include "support/support.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

mode_t mode_of(const fs::path& path) {
  // lstat reports a link itself, not the file it points to, which the link checks below depend on.
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(RobotFileWrite, ReplacementKeepsPermissionsAndFollowsLinks) {
  test_support::TempDir dir;
  const fs::path secret = dir.path() / "secret.json";
  write_file(secret, "{}");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  ASSERT_TRUE(RobotFile::write_bytes(secret, "{\"a\": 1}"));
  EXPECT_EQ(read_file(secret), "{\"a\": 1}");
  // The mask drops the file type bits. If the write goes through a newly created file, the
  // original's 0600 has to be carried over to it.
  EXPECT_EQ(mode_of(secret) & 07777, 0600u);

  // A link (relative, through a second link) stays a link; the file it names gets the bytes.
  const fs::path target = dir.path() / "real" / "calibration.json";
  write_file(target, "old");
  // A relative target is resolved from the link's own directory, not from the working directory of
  // the process.
  fs::create_symlink("real/calibration.json", dir.path() / "hop");
  fs::create_symlink(dir.path() / "hop", dir.path() / "link.json");
  ASSERT_TRUE(RobotFile::write_bytes(dir.path() / "link.json", "new"));
  EXPECT_TRUE(S_ISLNK(mode_of(dir.path() / "link.json")));
  EXPECT_TRUE(S_ISLNK(mode_of(dir.path() / "hop")));
  EXPECT_EQ(read_file(target), "new");
  // One entry means no temporary file stayed beside the real target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "real"), fs::directory_iterator()), 1);
}

TEST(RobotFileWrite, ParseErrorsNameLineAndColumnWithoutLibraryIds) {
  for (const char* text : {"{\n  \"a\": ,\n}", "[1,"}) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << parsed.error();
    EXPECT_NE(parsed.error().find("line"), std::string::npos) << parsed.error();
    EXPECT_NE(parsed.error().find("column"), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace studio
