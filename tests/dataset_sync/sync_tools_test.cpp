// Dataset sync through the developer tools and the real desktop start-up: the dataset-sync API
// on loopback HTTP, the object store on loopback HTTPS under a CA made by the test, the tools'
// client pointed at them (trust file, resolver entries), the dataset-sync clock of the session.
#include <algorithm>
#include <set>

#include "common/json_codec.hpp"
#include "dataset_sync_fixture.hpp"
#include "support/fake_uv.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace std::chrono_literals;

// Base address for the runs that must find the cloud unreachable. Those tests expect registration
// to fail there, so nothing may listen on this port.
const std::string kDeadApi = "http://127.0.0.1:9";

// Builds one command for the session tool's input. The dataset name is pasted into the JSON
// unescaped, in both datasetId and metadata, so it must not hold quotes or backslashes. The line
// has no newline at its end; callers add it.
std::string queue_line(const std::string& dataset) {
  return R"(queue_dataset_metadata {"request":{"robotId":"r-1","datasetId":")" + dataset +
         R"(","metadata":{"frames":30,"name":")" + dataset + R"("}}})";
}

// Splits the tool's output into one entry per command, so that tests can address answers by
// position. Text after the last newline is dropped, which means an answer cut off halfway does not
// count.
std::vector<std::string> answers_of(const std::string& out) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : out) {
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    // Event lines arrive between the answers at times that vary, and would shift the positions the
    // tests rely on.
    if (!line.starts_with("event ")) lines.push_back(line);
    line.clear();
  }
  return lines;
}

class SyncTools : public ::testing::Test {
 protected:
  // Runs after the members are built, when the storage server already has its port. The API hands
  // this address out as the upload URL, so without it no row could reach storage_.
  void SetUp() override {
    fs::create_directories(root_.path() / "tmp");
    api_.upload_url = "https://" + kStorageHost + ":" + std::to_string(storage_.port());
  }

  fs::path data() const { return root_.path() / "data"; }

  // Runs a tool from the directory that holds the studio-invoke program, on this test's data
  // directory, and waits for it to end. An empty api_base selects the fake API. If the run itself
  // fails, the test is marked failed and an empty output comes back, so callers still get
  // something to compare.
  ProgramOutput run_tool(const std::string& tool, std::vector<std::string> args, const std::string& input = {},
                         const std::string& api_base = {}) {
    RunOptions options;
    options.spawn.argv = {(fs::path(studio_invoke_path()).parent_path() / tool).string(), "--data-dir",
                          data().string(), "--trust-ca", certs_.ca.string(), "--resolve",
                          kStorageHost + ":" + std::to_string(storage_.port()) + ":127.0.0.1"};
    options.spawn.argv.insert(options.spawn.argv.end(), args.begin(), args.end());
    // HOME and TMPDIR lie under the test's own root, which keeps the tool away from the user's
    // files. The recording test counts on this HOME when it lays out its dataset.
    options.spawn.env = {{"HOME", (root_.path() / "home").string()},
                         {"TMPDIR", (root_.path() / "tmp").string()},
                         {"PATH", "/usr/local/bin:/usr/bin:/bin"},
                         {"TANDRELL_PROJECT_ROOT", std::nullopt},
                         {"HALVEX_DATASET_SYNC_API_BASE_URL", api_base.empty() ? api_.base() : api_base}};
    if (!input.empty()) options.input = input;
    // Bounds a tool that hangs. The scripts' own sleeps add up to a few seconds, so a normal run
    // stays well below it.
    options.timeout = 120s;
    auto out = ProgramRunner::run(std::move(options));
    EXPECT_TRUE(out) << out.error();
    return out ? *out : ProgramOutput{};
  }

  // Rows queued while the cloud cannot be reached stay due for a later run.
  std::vector<QueuedDatasetMetadata> queue_offline(int count) {
    // The names are d0, d1 and so on up to count - 1. A later script that queues one of them again
    // gets a duplicate.
    std::string script;
    for (int i = 0; i < count; ++i) script += queue_line("d" + std::to_string(i)) + "\n";
    auto out = run_tool("studio-session", {}, script, kDeadApi);
    std::vector<QueuedDatasetMetadata> rows;
    for (const auto& answer : answers_of(out.stdout_text)) {
      // Skips the "ok " in front of the JSON. The minimum keeps substr from throwing on an answer
      // shorter than three characters: "ok" gives an empty text, which is then reported as a bad
      // answer.
      auto reply = parse_json(answer.substr(std::min<std::size_t>(3, answer.size())));
      EXPECT_TRUE(answer.starts_with("ok ") && reply) << answer;
      // The expectation above does not stop the loop, and reading an empty reply would be
      // undefined behaviour.
      if (!answer.starts_with("ok ") || !reply) continue;
      auto row = read_json<QueuedDatasetMetadata>(*reply);
      EXPECT_TRUE(row) << answer;
      if (row) rows.push_back(*row);
    }
    // This does not end the calling test, so callers assert the size again before they use
    // rows[0].
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(count)) << out.stdout_text << out.stderr_text;
    return rows;
  }

  // Opens the database the tools work on, so that a test can read what a finished run left or
  // change rows between two runs.
  std::shared_ptr<Connection> database() { return open_dataset_sync_database(data()); }

  // The order of these members matters: certs_ is written below root_, and storage_ is built from
  // certs_. They are destroyed in reverse, so the directory goes last.
  TempDir root_;
  TestCertificates certs_ = make_test_certificates(root_.path() / "certs", kStorageHost);
  // Its counters run on over the tool runs of one test, while each test gets a new fixture and
  // starts from zero.
  FakeDatasetSyncApi api_;
  FakeTlsStorage storage_{certs_};
};

TEST_F(SyncTools, NoDueRowsMeansNoRequest) {
  // The sleep gives the start-up duty time to register before the command runs on an empty queue.
  auto out = run_tool("studio-session", {}, "@sleep 1500\ntransmit_queued_metadata {}\n");
  EXPECT_EQ(answers_of(out.stdout_text),
            (std::vector<std::string>{"ok @sleep", R"(ok {"attempted":0,"completed":0,"failed":0})"}))
      << out.stderr_text;
  // A transmission that registered before looking for due rows would make this 2.
  EXPECT_EQ(api_.registrations, 1) << "only the start-up duty registers";
  EXPECT_TRUE(api_.presign_bodies.empty());
  EXPECT_TRUE(storage_.objects().empty());
  EXPECT_EQ(out.stderr_text.find("Dataset metadata startup retry"), std::string::npos) << out.stderr_text;
}

// A registration failure must end the whole transmission with an error, without charging an
// attempt to the rows. The rows of earlier cases stay queued, so the second and third calls also
// find those waiting.
TEST_F(SyncTools, RegistrationErrorsEndTheCallCut) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The three cases cover a long body that is cut from 5000 to 1024 characters, an empty body that
  // leaves nothing after the colon, and a success status whose token is null.
  const std::vector<Case> cases = {
      {401, std::string(5000, 'x'), "Dataset sync registration failed (401 Unauthorized): " + std::string(1024, 'x')},
      {503, "", "Dataset sync registration failed (503 Service Unavailable): "},
      {200, R"({"installation_token":null})", "Dataset sync registration returned invalid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    api_.register_status = c.status;
    api_.register_body = c.body;
    // The status is part of the dataset name (d401, d503, d200), so each case adds a new row
    // instead of a duplicate.
    auto out = run_tool("studio-session", {},
                        queue_line("d" + std::to_string(c.status)) + "\ntransmit_queued_metadata {}\n");
    auto answers = answers_of(out.stdout_text);
    ASSERT_EQ(answers.size(), 2u) << out.stdout_text;
    EXPECT_TRUE(answers[0].starts_with(R"(ok {"id":)")) << answers[0];
    // What follows the four characters of "err " is a JSON string. Parsing it removes quotes and
    // escapes before the comparison.
    auto error = parse_json(answers[1].substr(4));
    ASSERT_TRUE(answers[1].starts_with("err ") && error) << answers[1];
    EXPECT_TRUE(error->get<std::string>().starts_with(c.error)) << answers[1];
    // The prefix check alone would also accept a body that was not cut. Comparing the whole text
    // proves that exactly 1024 characters remain.
    if (c.status == 401) {
      EXPECT_EQ(error->get<std::string>(), c.error);
    }
    // The start-up duty registers too; when the session ends first, its quit aborts that
    // request, which then says so instead of the server's answer.
    const bool duty_answered =
        out.stderr_text.find("Dataset sync startup registration deferred: " + c.error) != std::string::npos;
    const bool duty_cancelled =
        out.stderr_text.find("Dataset sync startup registration deferred: Failed to register dataset sync "
                             "installation: request cancelled") != std::string::npos;
    EXPECT_TRUE(duty_answered || duty_cancelled) << out.stderr_text;
    EXPECT_TRUE(api_.presign_bodies.empty());
  }
  auto db = database();
  // One row from each case is still queued with no attempt counted, so a cloud outage does not
  // push the rows into the retry delays.
  EXPECT_EQ(*db->query_value<std::int64_t>(
                "SELECT COUNT(*) FROM dataset_metadata_upload WHERE state = 'queued' AND attempt_count = 0"),
            3);
  EXPECT_TRUE(storage_.objects().empty());
}

// Within one program the start-up retry, the transmission after each queuing (duplicates too)
// and the command all run at once on the same queue: every row reaches storage once and ends
// with its cloud key and etag.
TEST_F(SyncTools, ConcurrentTransmitsSendEachRowOnceAndRowsCarryKeyAndEtag) {
  // Queued in a separate run against the dead address, so that all twelve rows are waiting when
  // the competing senders start.
  auto rows = queue_offline(12);
  ASSERT_EQ(rows.size(), 12u);
  std::string script;
  // Four rounds of a small transmission followed by queuing d0 to d3 again. The final command
  // comes after a pause that lets the background senders finish.
  for (int i = 0; i < 4; ++i) script += "transmit_queued_metadata {\"limit\":3}\n" + queue_line("d" + std::to_string(i)) + "\n";
  script += "@sleep 3000\ntransmit_queued_metadata {\"limit\":100}\n";
  auto out = run_tool("studio-session", {}, script);
  auto answers = answers_of(out.stdout_text);
  ASSERT_EQ(answers.size(), 10u) << out.stdout_text << out.stderr_text;
  // Four rounds give answers 0 to 7, with transmissions at even positions and duplicates at odd
  // ones; the sleep is 8 and the last command 9. The counts of the early transmissions are not
  // checked, because they depend on which sender took the rows first.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(answers[2 * i].starts_with(R"(ok {"attempted":)")) << answers[2 * i];
    EXPECT_NE(answers[2 * i + 1].find(R"("duplicate":true)"), std::string::npos) << answers[2 * i + 1];
  }
  EXPECT_EQ(answers[9], R"(ok {"attempted":0,"completed":0,"failed":0})") << "rows were left behind";
  EXPECT_EQ(out.stderr_text.find("remains queued"), std::string::npos) << out.stderr_text;

  auto objects = storage_.objects();
  std::set<std::string> paths;
  for (const auto& o : objects) paths.insert(o.url);
  // Both numbers are needed. Twelve objects alone could hide one row sent twice and another lost;
  // twelve paths alone could hide a repeated upload.
  EXPECT_EQ(objects.size(), 12u);
  EXPECT_EQ(paths.size(), 12u);
  auto db = database();
  std::set<std::string> etags;
  for (const auto& row : rows) {
    EXPECT_EQ(column_text(*db, "state", row.id), "completed");
    EXPECT_EQ(column_text(*db, "object_key", row.id), "cloud/" + row.payload_sha256 + ".json");
    EXPECT_TRUE(paths.count("/cloud/" + row.payload_sha256 + ".json")) << row.id;
    // A row taken by two senders would show a second attempt here even if the upload looked right.
    EXPECT_EQ(*db->query_value<std::int64_t>("SELECT attempt_count FROM dataset_metadata_upload WHERE id = ?", row.id), 1);
    etags.insert(column_text(*db, "etag", row.id));
    // column_text gives the text "NULL" for a column without a value.
    EXPECT_NE(column_text(*db, "uploaded_at", row.id), "NULL");
  }
  // Twelve different values show that each row kept the etag of its own upload.
  EXPECT_EQ(etags.size(), 12u);
  EXPECT_FALSE(etags.count("NULL"));
}

// The session's clock: a row refused by storage comes due again 30 s later, then 60 s, doubling
// to 7680 s where it stays.
TEST_F(SyncTools, RetriesBackOffFrom30To7680SecondsOnTheSessionClock) {
  auto rows = queue_offline(1);
  ASSERT_EQ(rows.size(), 1u);
  // Registration and the upload URL still work; only the upload itself is refused, so each attempt
  // is charged to the row.
  storage_.status = 500;
  // The delay doubles from 30 s, reaching 30 * 256 = 7680 at the ninth attempt. The second 7680
  // shows that it stops growing there.
  const std::vector<int> delays = {30, 60, 120, 240, 480, 960, 1920, 3840, 7680, 7680};
  // The start-up retry makes the first attempt; each later one is not due a second early.
  std::string script = "@sleep 3000\n";
  std::vector<std::string> expected = {"ok @sleep"};
  for (int d : delays) {
    // For the first delay this advances 29 s and expects nothing attempted, then 1 s more and
    // expects one failed attempt.
    script += "@advance " + std::to_string(d - 1) + "\ntransmit_queued_metadata {}\n@advance 1\ntransmit_queued_metadata {}\n";
    expected.insert(expected.end(), {"ok @advance", R"(ok {"attempted":0,"completed":0,"failed":0})", "ok @advance",
                                     R"(ok {"attempted":1,"completed":0,"failed":1})"});
  }
  auto out = run_tool("studio-session", {"--clock", "1800000000"}, script);
  EXPECT_EQ(answers_of(out.stdout_text), expected) << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("Dataset metadata startup retry: attempted=1, completed=0, failed=1\n"),
            std::string::npos)
      << out.stderr_text;

  auto db = database();
  const auto& id = rows[0].id;
  // One attempt at start-up and one for each of the ten delays.
  EXPECT_EQ(*db->query_value<std::int64_t>("SELECT attempt_count FROM dataset_metadata_upload WHERE id = ?", id), 11);
  EXPECT_EQ(column_text(*db, "last_error", id), "Object storage rejected metadata with status 500 Internal Server Error");
  int total = 0;
  for (int d : delays) total += d;
  auto next = db->query_value<Timestamp>("SELECT next_attempt_at FROM dataset_metadata_upload WHERE id = ?", id);
  ASSERT_TRUE(next);
  // The delays add up to 23010 s, which is when the eleventh attempt happens. It is put off by
  // another 7680 s, so the expected time is 1800030690.
  EXPECT_EQ(next->unix_seconds(), 1800000000 + total + 7680);
}

// An upload that a run left unfinished is queued again by the next start-up and sent, with the
// duties' lines on the way: only the registration deferral without due rows, both deferrals
// with the cloud down, the retry's counts once it is up.
TEST_F(SyncTools, StartUpPrintsItsLinesAndResendsInterruptedRows) {
  const std::string registration_deferred =
      "Dataset sync startup registration deferred: Failed to register dataset sync installation: ";
  const std::string retry_deferred =
      "Dataset metadata startup retry deferred: Failed to register dataset sync installation: ";

  // With an empty queue the retry has nothing to send and prints nothing, even though the cloud is
  // down.
  auto empty = run_tool("studio-session", {}, "@sleep 1500\n", kDeadApi);
  EXPECT_EQ(count_of(empty.stderr_text, registration_deferred), 1u) << empty.stderr_text;
  EXPECT_EQ(count_of(empty.stderr_text, "Dataset metadata startup retry"), 0u) << empty.stderr_text;

  auto rows = queue_offline(1);
  ASSERT_EQ(rows.size(), 1u);
  const auto& id = rows[0].id;
  {
    auto db = database();
    // Imitates a program that ended in the middle of an upload. The count of 3 makes it visible
    // later whether the reset changes it. The block closes this connection before the next run.
    ASSERT_TRUE(db->execute("UPDATE dataset_metadata_upload SET state = 'uploading', attempt_count = 3 WHERE id = ?", id));
  }

  auto down = run_tool("studio-session", {}, "@sleep 1500\n", kDeadApi);
  EXPECT_EQ(count_of(down.stderr_text, registration_deferred), 1u) << down.stderr_text;
  EXPECT_EQ(count_of(down.stderr_text, retry_deferred), 1u) << down.stderr_text;
  EXPECT_LT(down.stderr_text.find(registration_deferred), down.stderr_text.find(retry_deferred));
  {
    auto db = database();
    EXPECT_EQ(column_text(*db, "state", id), "queued");
    EXPECT_EQ(column_text(*db, "last_error", id), "Upload interrupted by application shutdown");
    // With no next attempt time the row is due at once and does not wait out a retry delay.
    EXPECT_EQ(column_text(*db, "next_attempt_at", id), "NULL");
    // Neither the reset nor the failed registration counts as an attempt.
    EXPECT_EQ(*db->query_value<std::int64_t>("SELECT attempt_count FROM dataset_metadata_upload WHERE id = ?", id), 3);
    // Puts the row back into the interrupted state, so that the next run has to reset it itself
    // before sending.
    ASSERT_TRUE(db->execute("UPDATE dataset_metadata_upload SET state = 'uploading' WHERE id = ?", id));
  }

  auto up = run_tool("studio-session", {}, "@sleep 3000\n");
  EXPECT_NE(up.stderr_text.find("Dataset metadata startup retry: attempted=1, completed=1, failed=0\n"), std::string::npos)
      << up.stderr_text;
  EXPECT_EQ(count_of(up.stderr_text, "deferred"), 0u) << up.stderr_text;
  // The earlier runs used the dead address and never reached this API, so both registrations
  // belong to this run.
  EXPECT_EQ(api_.registrations, 2) << "the duty's registration and the transmission's";
  auto db = database();
  EXPECT_EQ(column_text(*db, "state", id), "completed");
  // The 3 attempts kept over the reset plus the successful one.
  EXPECT_EQ(*db->query_value<std::int64_t>("SELECT attempt_count FROM dataset_metadata_upload WHERE id = ?", id), 4);
  EXPECT_EQ(storage_.objects().size(), 1u);

  // A kiosk start-up neither registers nor resets.
  ASSERT_TRUE(db->execute("UPDATE dataset_metadata_upload SET state = 'uploading' WHERE id = ?", id));
  // The sleep leaves as much time as the first runs had for their duties, so an unchanged count
  // and state are not just a matter of ending early.
  auto kiosk = run_tool("studio-session", {"--kiosk"}, "@sleep 1500\n");
  EXPECT_EQ(api_.registrations, 2);
  EXPECT_EQ(column_text(*db, "state", id), "uploading");
}

// A recording stopped through the session tool hands its dataset over: the upload module
// (a fake python) classifies it complete, its metadata is queued and reaches storage.
TEST_F(SyncTools, AGracefullyStoppedRecordingGetsItsDatasetQueuedAndSent) {
  const fs::path fork = data() / "modules" / "lerobot-halvex";
  const fs::path module = data() / "modules" / "lerobot-dataset-sync";
  fs::create_directories(fork / ".venv" / "bin");
  fs::create_directories(module / "src" / "halvex_hf_upload");
  // This is the cache directory below the HOME that run_tool sets, so the session finds the
  // dataset where the recorder would leave it.
  const fs::path datasets = root_.path() / "home" / ".cache" / "huggingface" / "lerobot";
  write_file(datasets / "me" / "cubes" / "meta" / "info.json",
             R"({"codebase_version":"v3.0","total_episodes":1,"total_frames":30,"fps":30})");
  // The answer the fake module gives. Its paths must match the info.json written above, and it
  // leaves out fps, which matters for a check further down.
  const std::string report = to_json_text(Json{
      {"protocolVersion", 1},
      {"root", datasets.string()},
      {"datasets", Json::array({Json{{"name", "cubes"},
                                     {"path", (datasets / "me" / "cubes").string()},
                                     {"infoPath", (datasets / "me" / "cubes" / "meta" / "info.json").string()},
                                     {"codebaseVersion", "v3.0"},
                                     {"totalEpisodes", 1},
                                     {"totalFrames", 30}}})},
      {"skipped", Json::array()}});
  // Exits with 9 unless the third argument is discover, so another kind of call fails visibly. The
  // quoted JSON marker stops the shell from expanding anything inside the report.
  write_script(fork / ".venv" / "bin" / "python",
               "#!/bin/sh\n[ \"$3\" = discover ] || exit 9\ncat <<'JSON'\n" + report + "\nJSON\n");
  FakeUv uv(data() / "bin");
  uv.set_program_for("lerobot-record", {.stdout_lines = {"Recording episode 0"}, .escape_lines = {"Saving"}});

  // The waits fix the order: the recorder must be running before it is stopped, and the dataset
  // line must appear before the session ends. The last sleep gives the upload time to reach
  // storage.
  const std::string script =
      R"(start_remote_record {"config":{"robot_id":"r-1","nickname":"arm","remote_ip":"127.0.0.1","left_arm_port":"/dev/a","right_arm_port":"/dev/b","keyboard":"k","repo_id":"me/cubes","num_episodes":1,"episode_time_s":60,"reset_time_s":0,"single_task":"pick"}}
@wait record-log 10000 Recording episode
stop_remote_record {"nickname":"arm"}
@wait record-process-finalized 10000
@wait record-log 10000 Completed dataset
@sleep 1500
)";
  auto out = run_tool("studio-session", {"--events"}, script);
  ASSERT_EQ(out.status.code, 0) << out.stderr_text;
  // The raw output is searched here, because the wanted line is an event and answers_of would drop
  // it.
  EXPECT_NE(out.stdout_text.find(R"(event record-log "[arm] Completed dataset metadata queued for sync: )"),
            std::string::npos)
      << out.stdout_text;
  EXPECT_EQ(out.stdout_text.find("remains queued"), std::string::npos) << out.stdout_text;

  auto objects = storage_.objects();
  ASSERT_EQ(objects.size(), 1u) << out.stderr_text;
  auto payload = parse_json(objects[0].body);
  ASSERT_TRUE(payload) << objects[0].body;
  EXPECT_EQ(to_json_text((*payload)["robotId"]), R"("r-1")");
  EXPECT_EQ(to_json_text((*payload)["datasetId"]), R"("me/cubes")");
  auto& metadata = (*payload)["metadata"];
  EXPECT_EQ(to_json_text(metadata["repoId"]), R"("me/cubes")");
  EXPECT_EQ(to_json_text(metadata["source"]), R"("lerobot-record")");
  EXPECT_EQ(to_json_text(metadata["totalFrames"]), "30");
  // The module's report has no fps, so this value can only come from the dataset's info.json.
  EXPECT_EQ(to_json_text(metadata["info"]["fps"]), "30");
  auto db = database();
  EXPECT_EQ(*db->query_value<std::int64_t>(
                "SELECT COUNT(*) FROM dataset_metadata_upload WHERE state = 'completed' AND robot_id = 'r-1' "
                "AND dataset_id = 'me/cubes' AND etag IS NOT NULL"),
            1);
  // The recorder must not outlive the session. Processes may need a moment to go, hence the
  // polling for up to 30 s.
  EXPECT_TRUE(eventually([&] { return processes_mentioning(uv.dir().string()).empty(); }, 30s));
}

}  // namespace
}  // namespace studio
