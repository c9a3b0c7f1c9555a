/*
 * Runs UploadService against a throwaway project tree whose python is a shell script, so a test
 * decides what the upload module prints and how it exits. The service turns the project root into
 * a command line, a working directory and a PYTHONPATH; the script stores all three beside the
 * project, where the discovery test compares them with the expected values. The last two tests
 * start no process: they check which metadata files may be read under a dataset root, and how a
 * dataset name is taken from a repo id and looked up.
 */
#include <fmt/format.h>

#include "dataset_sync_fixture.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

// A project root with the library fork's virtual environment and the dataset-sync module; the
// fake python records its arguments, working directory and PYTHONPATH, then plays a script.
class UploadModule : public ::testing::Test {
 protected:
  // Makes directories only. No python exists until a test calls fake_python, and the
  // missing-python check relies on that.
  void SetUp() override {
    fs::create_directories(root() / "modules" / "lerobot-halvex" / ".venv" / "bin");
    fs::create_directories(package());
  }
  fs::path root() const { return dir_.path() / "project"; }
  fs::path package() const { return root() / "modules" / "lerobot-dataset-sync" / "src" / "halvex_hf_upload"; }
  fs::path python() const { return root() / "modules" / "lerobot-halvex" / ".venv" / "bin" / "python"; }
  // Each call replaces the script, and each run of the script overwrites the three records, so
  // they describe the latest run. `$*` joins the arguments with blanks into one line. The args and
  // cwd records end in a newline and the PYTHONPATH record does not, which is why the expected
  // texts differ. The body comes last, so its exit status becomes the status of the module.
  void fake_python(const std::string& body) {
    write_script(python(), "#!/bin/sh\nprintf '%s\\n' \"$*\" > \"" + (dir_.path() / "args").string() +
                               "\"\npwd > \"" + (dir_.path() / "cwd").string() + "\"\nprintf '%s' \"$PYTHONPATH\" > \"" +
                               (dir_.path() / "pythonpath").string() + "\"\n" + body);
  }

  TempDir dir_;
  // Reads dir_ while the members are being initialised, so it must stay declared after it.
  ScopedEnv project_root_{"TANDRELL_PROJECT_ROOT", (dir_.path() / "project").string()};
  // A value the service has to replace: the discovery test expects the module's src directory
  // alone, so an inherited entry left in the path would show.
  ScopedEnv inherited_{"PYTHONPATH", "/elsewhere"};
};

TEST_F(UploadModule, DiscoveryRunsTheModuleAndReadsItsReport) {
  // The report carries two unknown keys, `extra` and `more`, and the script also writes to stderr
  // while exiting with 0. None of this may fail the call or turn up in the result.
  fake_python(R"(cat <<'JSON'
{"protocolVersion":1,"root":"/data","extra":{"x":1},
 "datasets":[{"name":"cube","path":"/data/cube","infoPath":"/data/cube/meta/info.json","codebaseVersion":"v3.0","totalEpisodes":2,"totalFrames":60,"more":1}],
 "skipped":[{"name":"half","path":"/data/half","reason":"no episodes"}]}
JSON
echo progress >&2
)");
  auto report = UploadService::discover_datasets();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(to_json_text(write_json(*report)),
            R"({"protocolVersion":1,"root":"/data","datasets":[{"name":"cube","path":"/data/cube","infoPath":"/data/cube/meta/info.json","codebaseVersion":"v3.0","totalEpisodes":2,"totalFrames":60}],"skipped":[{"name":"half","path":"/data/half","reason":"no episodes"}]})");
  EXPECT_EQ(read_file(dir_.path() / "args"), "-m halvex_hf_upload discover\n");
  EXPECT_EQ(read_file(dir_.path() / "cwd"), (root() / "modules" / "lerobot-dataset-sync").string() + "\n");
  EXPECT_EQ(read_file(dir_.path() / "pythonpath"), (root() / "modules" / "lerobot-dataset-sync" / "src").string());
}

TEST_F(UploadModule, JobsPassTheDatabasePathAndNullTheAbsentFields) {
  // The job leaves out six optional fields, from startedAt to lastError; the expected text below
  // has each of them as an explicit null.
  fake_python(R"(echo '{"protocolVersion":1,"jobs":[{"id":"j","sourcePath":"/s","repoId":"me/x","revision":"main","state":"queued","createdAt":"t","updatedAt":"t","attemptCount":0,"nextAttemptAt":1.5}]}')");
  auto report = UploadService::list_jobs("/data dir/uploads/uploads.sqlite3");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(read_file(dir_.path() / "args"), "-m halvex_hf_upload jobs --database /data dir/uploads/uploads.sqlite3\n");
  EXPECT_EQ(to_json_text(write_json(report->jobs[0])),
            R"({"id":"j","sourcePath":"/s","repoId":"me/x","revision":"main","state":"queued","createdAt":"t","updatedAt":"t","startedAt":null,"completedAt":null,"attemptCount":0,"nextAttemptAt":1.5,"filesTotal":null,"bytesTotal":null,"remoteUrl":null,"lastError":null})");
}

TEST_F(UploadModule, FailuresOfTheModuleAndItsReport) {
  struct Case {
    const char* what;
    std::string script;
    std::string error;  // the message starts with this
  };
  // Whitespace on stderr counts as no message, so the exit status is reported instead. Version 2
  // parses as a number and fails the comparison with 1, whereas -1 already fails as JSON of the
  // wrong shape, hence the two different errors.
  const std::vector<Case> cases = {
      {"blank stderr", "printf '  \\n\\n' >&2; exit 2", "Upload module exited with status exit status: 2"},
      {"long stderr", "head -c 10000 /dev/zero | tr '\\0' x >&2; exit 1", "Upload module failed: " + std::string(4096, 'x')},
      {"a log line before the report", "echo starting; echo '{\"protocolVersion\":1,\"root\":\"/\",\"datasets\":[],\"skipped\":[]}'",
       "Upload module returned invalid JSON: "},
      {"version 2", "echo '{\"protocolVersion\":2,\"root\":\"/\",\"datasets\":[],\"skipped\":[]}'",
       "Unsupported upload protocol version 2; expected 1"},
      {"negative version", "echo '{\"protocolVersion\":-1,\"root\":\"/\",\"datasets\":[],\"skipped\":[]}'",
       "Upload module returned invalid JSON: "},
      {"a count as text",
       "echo '{\"protocolVersion\":1,\"root\":\"/\",\"datasets\":[{\"name\":\"a\",\"path\":\"/a\",\"infoPath\":\"/i\",\"codebaseVersion\":\"v\",\"totalEpisodes\":\"2\",\"totalFrames\":1}],\"skipped\":[]}'",
       "Upload module returned invalid JSON: "},
      {"a key twice", "echo '{\"protocolVersion\":1,\"root\":\"/\",\"root\":\"/x\",\"datasets\":[],\"skipped\":[]}'",
       "Upload module returned invalid JSON: duplicate field `root`"},
  };
  for (const auto& c : cases) {
    fake_python(c.script + "\n");
    auto report = UploadService::discover_datasets();
    ASSERT_FALSE(report) << c.what;
    EXPECT_TRUE(report.error().starts_with(c.error)) << c.what << ": " << report.error().substr(0, 200);
    // The prefix check alone would also accept an uncut message. Of the 10000 bytes written, 4096
    // may remain, so the whole error is 22 + 4096 = 4118 characters.
    if (std::string(c.what) == "long stderr") { EXPECT_EQ(report.error().size(), c.error.size()) << c.what; }
  }
}

TEST_F(UploadModule, MissingPackageIsReportedBeforeAMissingPython) {
  // Package and python are both missing at this point, so the error shows which is checked first.
  // Restoring the package then uncovers the python error.
  fs::remove_all(package());
  auto report = UploadService::discover_datasets();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), fmt::format("LeRobot Dataset Sync module is unavailable at \"{}\"",
                                        (root() / "modules" / "lerobot-dataset-sync").string()));
  fs::create_directories(package());
  report = UploadService::discover_datasets();
  EXPECT_EQ(report.error(), fmt::format("Tandrell Python environment is unavailable at \"{}\"", python().string()));
}

TEST(DiscoveredInfo, OnlyRegularFilesUnderTheRootUpToOneMebibyte) {
  TempDir dir;
  fs::path root = dir / "root";
  write_file(root / "a" / "info.json", R"({"fps":30})");
  write_file(root / "array.json", "[1,2]");
  // 1048574 blanks and the two bytes of `{}` make exactly 1048576, the largest size accepted; the
  // next file is one byte longer and is refused.
  write_file(root / "big.json", std::string(1048576 - 2, ' ') + "{}");
  write_file(root / "bigger.json", std::string(1048577 - 2, ' ') + "{}");
  write_file(root / "bad.json", "{");
  // The name root2 begins with root, so comparing paths as plain text would wrongly place this
  // file inside.
  write_file(dir / "root2" / "info.json", "{}");
  write_file(dir / "outside.json", "{}");
  // Directory links are followed and judged by where they lead: this one stays under the root,
  // escape_dir leaves it. A link in place of the file itself is refused even when its target would
  // be accepted.
  fs::create_directory_symlink(root / "a", root / "linked_dir");
  fs::create_directory_symlink(dir / "root2", root / "escape_dir");
  fs::create_symlink(root / "a" / "info.json", root / "link.json");
  fs::create_directory(root / "dir.json");

  struct Case {
    std::string info;
    std::string result;  // the JSON text, or the error's start
  };
  const std::vector<Case> cases = {
      {"a/info.json", R"({"fps":30})"},
      {"array.json", "[1,2]"},
      {"big.json", "{}"},
      {"linked_dir/info.json", R"({"fps":30})"},
      {"bigger.json", "Dataset metadata exceeds the 1 MiB safety limit"},
      {"link.json", "Dataset metadata must be a regular, non-symlink file"},
      {"dir.json", "Dataset metadata must be a regular, non-symlink file"},
      {"escape_dir/info.json", "Dataset metadata path escapes the approved LeRobot root"},
      {"../outside.json", "Dataset metadata path escapes the approved LeRobot root"},
      {"../root2/info.json", "Dataset metadata path escapes the approved LeRobot root"},
      {"missing.json", "Failed to inspect dataset metadata: "},
      {"bad.json", "Completed dataset metadata is invalid JSON: "},
  };
  for (const auto& c : cases) {
    auto value = UploadService::read_discovered_info(root, root / c.info);
    // Value and error share one string, so success where an error is expected fails the prefix
    // check too.
    std::string got = value ? to_json_text(*value) : value.error();
    EXPECT_TRUE(got.starts_with(c.result)) << c.info << ": " << got.substr(0, 200);
  }
  // The metadata file exists; what is missing is the root.
  auto no_root = UploadService::read_discovered_info(dir / "nothing", root / "a" / "info.json");
  EXPECT_TRUE(no_root.error().starts_with("Failed to validate dataset root: ")) << no_root.error();
}

TEST(RepoIdName, LastSegmentOrAnError) {
  // Outer blanks and trailing slashes are dropped before the last segment is taken, so ` / `
  // leaves nothing. The segments `.` and `..` are refused because they are not names.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" lab/pick_cube ", "pick_cube"}, {"lab/pick_cube//", "pick_cube"}, {"cube", "cube"},
      {"a/b/c", "c"},
      {"", "Recording repo ID does not contain a valid dataset name"},
      {" / ", "Recording repo ID does not contain a valid dataset name"},
      {"lab/..", "Recording repo ID does not contain a valid dataset name"},
      {"lab/./", "Recording repo ID does not contain a valid dataset name"},
  };
  for (const auto& [repo, expected] : cases) {
    auto name = UploadService::dataset_name_from_repo_id(repo);
    EXPECT_EQ(name ? *name : name.error(), expected) << repo;
  }
  // Names match by exact case, the first of two equal names wins, and no match gives a null
  // pointer.
  std::vector<UploadDataset> datasets{{.name = "Cube"}, {.name = "cube", .path = "first"}, {.name = "cube", .path = "second"}};
  EXPECT_EQ(UploadService::find_discovered_dataset(datasets, "cube")->path, "first");
  EXPECT_EQ(UploadService::find_discovered_dataset(datasets, "CUBE"), nullptr);
}

}  // namespace
}  // namespace studio
