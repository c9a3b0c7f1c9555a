/*
 * Checks the way of a queued metadata row through registration, the request for an upload URL, the
 * upload and the final state in the database. The fixture queues rows through UploadService and
 * transmits them with an environment made of a loopback API, an in-memory object store and a clock
 * that tests move by hand. Afterwards the tests compare the stored row with what the API and the
 * store received. Failures fall into two groups: a failed registration ends the call, while a
 * later failure is recorded on its row. The last two tests cover how the API's base address is
 * chosen.
 */
#include <thread>

#include "dataset_sync_fixture.hpp"

namespace studio {
namespace {

using namespace test_support;

// Members are built in the order they are declared: db_ needs dir_, and env_ needs the store, the
// clock and the API's address. Moving env_ up would hand it members that do not exist yet.
class Transmission : public ::testing::Test {
 protected:
  // Only stores the row; nothing is sent until a test calls transmit. On failure the test is
  // marked failed and an empty row is returned.
  QueuedDatasetMetadata queue(const std::string& dataset) {
    auto q = UploadService::queue_metadata(*db_, "r", dataset, Json{{"n", 1}}, env_);
    EXPECT_TRUE(q) << q.error();
    return q ? *q : QueuedDatasetMetadata{};
  }
  std::expected<MetadataTransmissionReport, std::string> transmit(std::uint64_t limit = 20) {
    return UploadService::transmit_queued_metadata(*db_, limit, env_);
  }

  ScopedEnv no_override_{"HALVEX_DATASET_SYNC_API_BASE_URL", std::nullopt};
  TempDir dir_;
  std::shared_ptr<Connection> db_ = open_dataset_sync_database(dir_.path());
  FakeDatasetSyncApi api_;
  // Shared with env_, so a status that a test sets later takes effect on the next upload.
  std::shared_ptr<ObjectStoreClient::Store> store_ = std::make_shared<ObjectStoreClient::Store>();
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  // The address ends in /v1/graphql/ on purpose: that suffix and the slash have to be stripped
  // before the requests reach the API.
  DatasetSyncEnvironment env_ = test_environment(store_, clock_, api_.base() + "/v1/graphql/");
};

TEST_F(Transmission, NoDueRowMeansNoRequestEvenWithoutIdentityOrCloud) {
  // Without an identity and with a dead address, any step beyond looking for due rows would fail.
  // The zero report therefore shows that the call stops right there.
  ASSERT_TRUE(db_->execute("DELETE FROM installation_identity"));
  env_.graphql_api_url = []() -> std::expected<std::string, std::string> { return "http://127.0.0.1:9"; };
  auto report = transmit();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, (MetadataTransmissionReport{0, 0, 0}));
  EXPECT_EQ(store_->requests, 0);
}

TEST_F(Transmission, CompletedRowsCarryTheCloudKeyAndEtag) {
  auto row = queue("d");
  auto report = transmit();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, (MetadataTransmissionReport{1, 1, 0}));
  EXPECT_EQ(column_text(*db_, "state", row.id), "completed");
  EXPECT_EQ(column_text(*db_, "object_key", row.id), "cloud/" + row.payload_sha256 + ".json");
  EXPECT_EQ(column_text(*db_, "etag", row.id), "\"etag-1\"");
  EXPECT_EQ(*db_->query_value<std::int64_t>("SELECT attempt_count FROM dataset_metadata_upload WHERE id = ?", row.id), 1);

  auto identity = UploadService::get_identity(*db_);
  ASSERT_EQ(api_.registration_bodies.size(), 1u);
  EXPECT_EQ(api_.registration_bodies[0], R"({"installation_id":")" + identity->installation_id + "\"}");
  ASSERT_EQ(api_.presign_bodies.size(), 1u);
  std::string payload = column_text(*db_, "payload_json", row.id);
  // The body is compared as text, so field order and the explicit null are part of the check. The
  // content length is the byte size of the stored payload.
  EXPECT_EQ(api_.presign_bodies[0], R"({"installation_id":")" + identity->installation_id +
                                        R"(","robot_id":"r","dataset_id":"d","kind":"metadata","relative_path":null,)"
                                        R"("content_type":"application/json","content_length":)" +
                                        std::to_string(payload.size()) + R"(,"sha256":")" + row.payload_sha256 + "\"}");
  // The token from the registration answer is what authorizes the request for the upload URL.
  EXPECT_EQ(api_.presign_authorizations[0], "Bearer tok-1");
  ASSERT_EQ(store_->objects.size(), 1u);
  EXPECT_EQ(store_->objects[0].body, payload);
  // Comparing the complete list also shows that the API token is not passed on to storage.
  EXPECT_EQ(store_->objects[0].headers, (HttpHeaderList{{"Content-Type", "application/json"}}));

  // Completed rows are never picked again.
  auto again = transmit();
  EXPECT_EQ(*again, (MetadataTransmissionReport{0, 0, 0}));
}

TEST_F(Transmission, RegistrationFailuresEndTheCallWithTheStatusAndTheBodyCut) {
  auto row = queue("d");
  api_.register_status = 401;
  api_.register_body = std::string(5000, 'x');
  auto report = transmit();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), "Dataset sync registration failed (401 Unauthorized): " + std::string(1024, 'x'));
  EXPECT_EQ(column_text(*db_, "state", row.id), "queued");

  // The same row serves again: the failed registration left it queued and due, so this call gets
  // as far as registering.
  api_.register_status = 200;
  api_.register_body = R"({"installation_token":null})";
  report = transmit();
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().starts_with("Dataset sync registration returned invalid JSON: ")) << report.error();
}

// Whatever goes wrong after registration belongs to the row: the call succeeds, counts one failure
// and stores the reason. The URL cases must be caught before the upload, so the store stays empty
// for them.
TEST_F(Transmission, RowErrorsAreRecordedAndTheCallGoesOn) {
  struct Case {
    const char* what;
    std::function<void(FakeDatasetSyncApi&, ObjectStoreClient::Store&)> setup;
    std::string error;
    bool uploaded;
  };
  const std::string domain = STUDIO_DATASET_SYNC_STORAGE_DOMAIN;
  const std::vector<Case> cases = {
      {"plain http", [&](auto& a, auto&) { a.upload_url = "http://bucket." + domain; },
       "Backend returned an untrusted upload URL", false},
      {"the domain itself", [&](auto& a, auto&) { a.upload_url = "https://" + domain; },
       "Backend returned an untrusted upload URL", false},
      {"a look-alike host", [&](auto& a, auto&) { a.upload_url = "https://bucket.evil" + domain; },
       "Backend returned an untrusted upload URL", false},
      {"user info before the host", [&](auto& a, auto&) { a.upload_url = "https://bucket." + domain + "@127.0.0.1"; },
       "Backend returned an untrusted upload URL", false},
      {"an IP address", [&](auto& a, auto&) { a.upload_url = "https://127.0.0.1"; },
       "Backend returned an untrusted upload URL", false},
      {"not a URL", [&](auto& a, auto&) { a.upload_url = "::"; }, "Backend returned an invalid upload URL: ", false},
      {"a header beyond type and length",
       [&](auto& a, auto&) { a.required_headers = Json{{"content-length", "5"}, {"X-Amz-Acl", "public"}}; },
       "Backend returned an unsupported required header: X-Amz-Acl", false},
      {"presign redirect", [&](auto& a, auto&) { a.presign_status = 302; },
       "Metadata upload URL request failed with status 302 Found", false},
      {"presign refused with a body past the reply cap",
       [&](auto& a, auto&) {
         a.presign_status = 500;
         // 2 MiB of body. The error must name the status 500 and not complain about the size of
         // the answer.
         a.presign_body = std::string(2u << 20, 'x');
       },
       "Metadata upload URL request failed with status 500 Internal Server Error", false},
      {"presign answer without a key", [&](auto& a, auto&) { a.presign_body = R"({"upload_url":"https://x"})"; },
       "Metadata upload URL response was invalid: missing field `object_key`", false},
      {"storage refuses", [&](auto&, auto& s) { s.status = 403; },
       "Object storage rejected metadata with status 403 Forbidden", true},
  };
  for (const auto& c : cases) {
    // A new API and store keep one case's settings out of the next, but the database and the clock
    // are shared. Earlier failed rows are not due for another 30 s and the clock stands still, so
    // each call attempts just the new row.
    FakeDatasetSyncApi api;
    auto store = std::make_shared<ObjectStoreClient::Store>();
    c.setup(api, *store);
    auto env = test_environment(store, clock_, api.base());
    auto row = queue(c.what);
    auto report = UploadService::transmit_queued_metadata(*db_, 20, env);
    ASSERT_TRUE(report) << c.what << ": " << report.error();
    EXPECT_EQ(*report, (MetadataTransmissionReport{1, 0, 1})) << c.what;
    EXPECT_EQ(column_text(*db_, "state", row.id), "failed") << c.what;
    EXPECT_TRUE(column_text(*db_, "last_error", row.id).starts_with(c.error))
        << c.what << ": " << column_text(*db_, "last_error", row.id);
    // The fake store keeps the object even when it answers 403, which shows that the upload was
    // really tried in that case.
    EXPECT_EQ(store->objects.size(), c.uploaded ? 1u : 0u) << c.what;
  }
}

TEST_F(Transmission, RetriesBackOffFrom30To7680Seconds) {
  auto row = queue("d");
  store_->status = 500;
  std::vector<std::int64_t> delays;
  for (int attempt = 1; attempt <= 11; ++attempt) {
    auto report = transmit();
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ(report->failed, 1u) << attempt;
    auto next = db_->query_value<Timestamp>("SELECT next_attempt_at FROM dataset_metadata_upload WHERE id = ?", row.id);
    // The clock has not moved since the attempt, so the difference is exactly the delay the row
    // was given.
    std::int64_t delay = next->unix_seconds() - clock_->read().unix_seconds();
    delays.push_back(delay);
    // Not due one second before its time, due at it.
    clock_->advance(delay - 1);
    EXPECT_EQ(transmit()->attempted, 0u) << attempt;
    // Reaches the due time, so the next round of the loop makes the next attempt.
    clock_->advance(1);
  }
  // The delay is 30 s doubled once per earlier failure, so the ninth is 30 * 256 = 7680. The tenth
  // and eleventh show the upper bound.
  EXPECT_EQ(delays, (std::vector<std::int64_t>{30, 60, 120, 240, 480, 960, 1920, 3840, 7680, 7680, 7680}));
  EXPECT_EQ(*db_->query_value<std::int64_t>("SELECT attempt_count FROM dataset_metadata_upload WHERE id = ?", row.id), 11);
}

TEST_F(Transmission, LongErrorsAreStoredCutTo2048Characters) {
  auto row = queue("d");
  api_.presign_status = 200;
  // The unsupported header's name is repeated in the error, which makes the message longer than
  // 3000 characters.
  api_.required_headers = Json{{std::string(3000, 'h'), "v"}};
  ASSERT_TRUE(transmit());
  std::string stored = column_text(*db_, "last_error", row.id);
  // The limit of 5000 is above the full length of the message, so a result of 2048 shows that the
  // text was cut when stored and not by this call. The characters are ASCII, so bytes and
  // characters agree.
  EXPECT_EQ(first_characters(stored, 5000).size(), 2048u);
}

TEST_F(Transmission, ConcurrentCallsCountEachRowOnce) {
  for (int i = 0; i < 30; ++i) queue("d" + std::to_string(i));
  // Sized before the threads start and not resized after, so each thread can write its own element
  // through a reference without a lock.
  std::vector<MetadataTransmissionReport> reports(4);
  std::vector<std::thread> threads;
  for (auto& r : reports)
    threads.emplace_back([&] {
      // The limit is above the 30 rows, so each call could take the whole queue. Only the way rows
      // are claimed keeps two calls from sending the same one.
      auto got = transmit(100);
      ASSERT_TRUE(got) << got.error();
      r = *got;
    });
  // The reports may be read only after every thread has ended.
  for (auto& t : threads) t.join();
  std::uint64_t attempted = 0, completed = 0;
  for (const auto& r : reports) {
    attempted += r.attempted;
    completed += r.completed;
  }
  // How the rows are split among the calls changes from run to run; only the sums are fixed.
  EXPECT_EQ(attempted, 30u);
  EXPECT_EQ(completed, 30u);
  EXPECT_EQ(store_->objects.size(), 30u);
}

TEST_F(Transmission, LimitIsBoundedFromOneToAHundred) {
  // 103 is the sum of what the four calls below should take: 1 + 1 + 100 + 1.
  for (int i = 0; i < 103; ++i) queue("d" + std::to_string(i));
  struct Case {
    std::uint64_t limit;
    std::uint64_t attempted;  // of the rows still due
  };
  // A limit of 0 is raised to 1 and 500 is lowered to 100. The second 500 finds a single row left.
  const Case cases[] = {{0, 1}, {1, 1}, {500, 100}, {500, 1}};
  for (const auto& c : cases) {
    auto report = transmit(c.limit);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->attempted, c.attempted) << "limit " << c.limit;
  }
  EXPECT_EQ(store_->objects.size(), 103u);
}

TEST(ApiBase, FromTheVariableOrTheGraphqlAddress) {
  struct Case {
    std::optional<std::string> variable;
    std::string graphql;
    std::string base;
  };
  // An unset variable, an empty one and one with only blanks and slashes all fall back to the
  // GraphQL address. There the ending /v1/graphql is removed only in this exact spelling: with V1
  // just the trailing slashes go. A usable variable wins and loses its blanks and its last slash.
  const std::vector<Case> cases = {
      {std::nullopt, "https://api.example.test/v1/graphql", "https://api.example.test"},
      {std::nullopt, "https://api.example.test/prefix/v1/graphql/", "https://api.example.test/prefix"},
      {std::nullopt, "https://api.example.test/V1/graphql//", "https://api.example.test/V1/graphql"},
      {std::nullopt, "https://api.example.test/graphql", "https://api.example.test/graphql"},
      {"", "https://a.test/v1/graphql", "https://a.test"},
      {" // ", "https://a.test/v1/graphql", "https://a.test"},
      {" http://127.0.0.1:5200/ ", "https://a.test/v1/graphql", "http://127.0.0.1:5200"},
  };
  for (const auto& c : cases) {
    ScopedEnv variable("HALVEX_DATASET_SYNC_API_BASE_URL", c.variable);
    DatasetSyncEnvironment env = DatasetSyncEnvironment::standard();
    env.graphql_api_url = [g = c.graphql]() -> std::expected<std::string, std::string> { return g; };
    // Compares the result with a plain string, so an error instead of an address counts as
    // unequal.
    EXPECT_EQ(UploadService::dataset_sync_api_base_url(env), c.base) << c.graphql;
  }
}

TEST(ApiBase, DefaultSettingsGiveAnAddressWithoutReadingAnyFile) {
  TempDir home;
  // An empty home directory means there are no saved settings to read, so the address must come
  // from the defaults.
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv variable("HALVEX_DATASET_SYNC_API_BASE_URL", std::nullopt);
  auto base = UploadService::dataset_sync_api_base_url(DatasetSyncEnvironment::standard());
  ASSERT_TRUE(base) << base.error();
  // Only the form is checked, so the default host can change without breaking this test.
  EXPECT_TRUE(base->starts_with("https://")) << *base;
  EXPECT_FALSE(base->ends_with("/v1/graphql"));
}

}  // namespace
}  // namespace studio
