/*
 * Checks what queueing dataset metadata writes and answers, without sending anything. Each test
 * queues through UploadService against a fresh migrated database, then compares the returned
 * record with the stored columns. The payload is put in canonical form and hashed, and that hash
 * both detects duplicates and names the object. The object key also carries the installation id,
 * so a row cannot be queued without an installation identity.
 */
#include "dataset_sync_fixture.hpp"

namespace studio {
namespace {

using namespace test_support;

class MetadataQueue : public ::testing::Test {
 protected:
  std::expected<QueuedDatasetMetadata, std::string> queue(const std::string& robot, const std::string& dataset,
                                                          const char* metadata) {
    // The parsed metadata is dereferenced unchecked, so callers must pass valid JSON text.
    return UploadService::queue_metadata(*db_, robot, dataset, *parse_json(metadata), env_);
  }
  std::int64_t rows() { return *db_->query_value<std::int64_t>("SELECT COUNT(*) FROM dataset_metadata_upload"); }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  std::shared_ptr<Connection> db_ = open_dataset_sync_database(dir_.path());
  DatasetSyncEnvironment env_ = test_environment(std::make_shared<ObjectStoreClient::Store>(), std::make_shared<TestClock>());
};

TEST_F(MetadataQueue, SamePayloadIsOneRowWhateverTheMemberOrder) {
  auto first = queue("r", "d", R"({"b":{"y":1,"x":[1,2]},"a":true})");
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->duplicate);
  EXPECT_EQ(first->state, "queued");
  auto identity = UploadService::get_identity(*db_);
  EXPECT_EQ(first->object_key, identity->installation_id + "/r/d/metadata/" + first->payload_sha256 + ".json");
  // The payload wraps the metadata with the ids and the schema version, and its keys are sorted at
  // every depth: "x" comes before "y" although the input had them the other way round.
  EXPECT_EQ(column_text(*db_, "payload_json", first->id),
            R"({"customerId":null,"datasetId":"d","installationId":")" + identity->installation_id +
                R"(","metadata":{"a":true,"b":{"x":[1,2],"y":1}},"robotId":"r","schemaVersion":1})");
  EXPECT_EQ(column_text(*db_, "customer_id", first->id), "NULL");

  auto again = queue("r", "d", R"({"a":true,"b":{"x":[1,2],"y":1}})");
  ASSERT_TRUE(again);
  // The second call finds the first row by its payload and returns that row's id, marked as a
  // duplicate, instead of adding another.
  EXPECT_TRUE(again->duplicate);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(rows(), 1);

  // 1 and 1.0 are different payloads.
  auto integer = queue("r", "d2", R"({"n":1})");
  auto fraction = queue("r", "d2", R"({"n":1.0})");
  ASSERT_TRUE(integer && fraction);
  EXPECT_NE(integer->payload_sha256, fraction->payload_sha256);
  // One row for dataset d and two for d2.
  EXPECT_EQ(rows(), 3);

  // A completed row answers with the key the cloud gave it.
  ASSERT_TRUE(db_->execute("UPDATE dataset_metadata_upload SET state = 'completed', object_key = 'cloud/k' WHERE id = ?",
                           first->id));
  // The key comes from the stored row and is not worked out again from the ids and the hash.
  auto completed = queue("r", "d", R"({"a":true,"b":{"x":[1,2],"y":1}})");
  EXPECT_EQ(completed->state, "completed");
  EXPECT_EQ(completed->object_key, "cloud/k");
}

TEST_F(MetadataQueue, SegmentsOfRobotAndDatasetIds) {
  struct Case {
    std::string robot, dataset;
    std::string segment_or_error;  // robot segment "/" dataset segment, or the error
  };
  // Ids are trimmed, then each byte other than ASCII letters, digits, ".", "-" and "_" becomes "~"
  // and two upper-case hex digits: "lab/arm 2" gives lab~2Farm~202, and the two UTF-8 bytes of "é"
  // give ~C3~A9. "~" is escaped as well, so different trimmed ids cannot share a segment. 256
  // characters pass and 257 fail; "..." passes while "." and ".." do not. With both ids bad, the
  // robot's error is reported. U+3000 counts as white space.
  const std::vector<Case> cases = {
      {" lab/arm 2 ", "pick_cube", "lab~2Farm~202/pick_cube"},
      {"...", "é", ".../~C3~A9"},
      {"a~b", "x.y-z_1", "a~7Eb/x.y-z_1"},
      {std::string(256, 'r'), "d", std::string(256, 'r') + "/d"},
      {std::string(257, 'r'), "d", "robotId is too long"},
      {".", "d", "robotId cannot be a relative path segment"},
      {"r", "..", "datasetId cannot be a relative path segment"},
      {" \t ", "..", "robotId cannot be empty"},
      {"r", "\u3000", "datasetId cannot be empty"},
  };
  for (const auto& c : cases) {
    auto queued = queue(c.robot, c.dataset, "null");
    if (!queued) {
      EXPECT_EQ(queued.error(), c.segment_or_error) << c.robot;
      continue;
    }
    auto identity = UploadService::get_identity(*db_);
    EXPECT_EQ(queued->object_key, identity->installation_id + "/" + c.segment_or_error + "/metadata/" +
                                      queued->payload_sha256 + ".json");
    // The row and payload keep the ids as given.
    EXPECT_EQ(column_text(*db_, "robot_id", queued->id), c.robot);
  }
}

TEST_F(MetadataQueue, MissingIdentityFailsBeforeAnyRowIsWritten) {
  ASSERT_TRUE(db_->execute("DELETE FROM installation_identity"));
  auto queued = queue("r", "d", "{}");
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error(), "Failed to load installation identity: installation identity is missing");
  // The identity is needed for both the payload and the key, so its absence must leave the table
  // untouched.
  EXPECT_EQ(rows(), 0);
}

TEST_F(MetadataQueue, IdentityCreatedAtUsesTheNumericOffset) {
  auto identity = UploadService::get_identity(*db_);
  ASSERT_TRUE(identity);
  EXPECT_TRUE(identity->created_at.ends_with("+00:00")) << identity->created_at;
  // A new installation belongs to no customer yet, which is why the queued payload has a null
  // customerId.
  EXPECT_FALSE(identity->customer_id);
}

}  // namespace
}  // namespace studio
