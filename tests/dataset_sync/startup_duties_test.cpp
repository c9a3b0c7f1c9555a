/*
 * Runs the two duties of program start, registering the installation and retrying queued metadata,
 * against the loopback API and a clock the test moves. The retry first puts back rows left in
 * "uploading" by an earlier run, told apart from this run's by comparing updated_at with the start
 * time, and then sends what is due. Results go to one stream and failures to another, so the tests
 * compare whole lines of output.
 */
#include <sstream>

#include "dataset_sync_fixture.hpp"

namespace studio {
namespace {

using namespace test_support;

class StartupDuties : public ::testing::Test {
 protected:
  ScopedEnv no_override_{"HALVEX_DATASET_SYNC_API_BASE_URL", std::nullopt};
  TempDir dir_;
  std::shared_ptr<Connection> db_ = open_dataset_sync_database(dir_.path());
  // Must stay declared before env_, which takes the server's address when it is built.
  FakeDatasetSyncApi api_;
  std::shared_ptr<ObjectStoreClient::Store> store_ = std::make_shared<ObjectStoreClient::Store>();
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  DatasetSyncEnvironment env_ = test_environment(store_, clock_, api_.base());
};

TEST_F(StartupDuties, InterruptedRowsOfAnEarlierRunAreQueuedAgainAndSent) {
  auto earlier = UploadService::queue_metadata(*db_, "r", "earlier", Json(1), env_);
  auto held = UploadService::queue_metadata(*db_, "r", "held", Json(2), env_);
  ASSERT_TRUE(earlier && held);
  ASSERT_TRUE(db_->execute("UPDATE dataset_metadata_upload SET state = 'uploading', attempt_count = 3"));
  // The second row was claimed by a transmission of this run, after it started.
  clock_->advance(1);
  Timestamp started = clock_->read();
  clock_->advance(5);
  ASSERT_TRUE(db_->execute("UPDATE dataset_metadata_upload SET updated_at = ? WHERE id = ?", clock_->read(), held->id));

  // With the clock first at T, the start is T+1 and the held row was touched at T+6. Only the
  // earlier row, last touched at T, lies before the start and is queued again; resetting the held
  // one would send it twice.
  auto reset = UploadService::reset_interrupted_uploads(*db_, started, clock_->read());
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(*reset, 1u);
  EXPECT_EQ(column_text(*db_, "state", earlier->id), "queued");
  EXPECT_EQ(column_text(*db_, "last_error", earlier->id), "Upload interrupted by application shutdown");
  EXPECT_EQ(column_text(*db_, "state", held->id), "uploading");

  // Interrupts the earlier row once more, now stamped T+1. The retry below is given T+2 as its
  // start, so it picks this row up and still leaves the held one, at T+6, alone. Hence
  // attempted=1.
  ASSERT_TRUE(db_->execute("UPDATE dataset_metadata_upload SET state = 'uploading', updated_at = ? WHERE id = ?",
                           started, earlier->id));
  std::ostringstream out, err;
  UploadService::register_on_startup(*db_, env_, err);
  UploadService::retry_metadata_on_startup(*db_, env_, *Timestamp::from_unix(started.unix_seconds() + 1), out, err);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str(), "Dataset metadata startup retry: attempted=1, completed=1, failed=0\n");
  // The count was set to 3 above; being reset keeps it, and the one new attempt makes it 4.
  EXPECT_EQ(*db_->query_value<std::int64_t>("SELECT attempt_count FROM dataset_metadata_upload WHERE id = ?", earlier->id), 4);
  EXPECT_EQ(api_.registrations, 2);  // the duty's own and the transmission's
}

TEST_F(StartupDuties, AnUnreachableCloudDefersWithOneLinePerDuty) {
  // Nothing is expected to listen on this port, so the connection fails.
  env_.graphql_api_url = []() -> std::expected<std::string, std::string> { return "http://127.0.0.1:9"; };
  std::ostringstream out, err;
  UploadService::register_on_startup(*db_, env_, err);
  UploadService::retry_metadata_on_startup(*db_, env_, clock_->read(), out, err);
  EXPECT_TRUE(err.str().starts_with("Dataset sync startup registration deferred: Failed to register dataset sync installation: "))
      << err.str();
  const std::string lines = err.str();
  // With an empty queue the retry has nothing to send and stays silent; the single line is the
  // registration's.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
  EXPECT_EQ(out.str(), "");

  // Now the retry has a row to send. It needs the registration first, fails on it, and adds a line
  // of its own.
  ASSERT_TRUE(UploadService::queue_metadata(*db_, "r", "d", Json(1), env_));
  std::ostringstream err2;
  UploadService::register_on_startup(*db_, env_, err2);
  UploadService::retry_metadata_on_startup(*db_, env_, clock_->read(), out, err2);
  auto text = err2.str();
  // The leading line break in the searched text shows that the retry's message starts a new line
  // after the registration's.
  auto second = text.find("\nDataset metadata startup retry deferred: Failed to register dataset sync installation: ");
  EXPECT_NE(second, std::string::npos) << text;
}

}  // namespace
}  // namespace studio
