// The upload to object storage over real TLS on loopback: the one HTTP client, a CA made by the
// test, resolver entries that keep every connection on 127.0.0.1.
#include "common/text.hpp"
#include "dataset_sync_fixture.hpp"

namespace studio {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

// HTTP header names ignore case, so both sides are lowered. An absent header gives nullopt, which
// a test can tell from an empty value.
std::optional<std::string> header_of(const StoredObject& object, const std::string& name) {
  for (const auto& [n, v] : object.headers)
    if (ascii_lowercase(n) == ascii_lowercase(name)) return v;
  return std::nullopt;
}

TEST(TlsStorage, UploadsOnlyOverVerifiedHttpsToTheStorageHost) {
  // A value in this variable would win over the address set in env below and send the requests
  // elsewhere.
  ScopedEnv no_override("HALVEX_DATASET_SYNC_API_BASE_URL", std::nullopt);
  TempDir dir;
  const auto trusted = make_test_certificates(dir / "trusted", kStorageHost);
  // Carries the same host name as the trusted certificate, so only its signer can be the reason
  // for a refusal.
  const auto stranger = make_test_certificates(dir / "stranger", kStorageHost, true);
  const std::string refused = "Failed to upload metadata to object storage: ";
  // Lies inside the storage domain and so passes the URL check. The refusal has to come from the
  // certificate, which names a different host.
  const std::string other_host = std::string("other.") + STUDIO_DATASET_SYNC_STORAGE_DOMAIN;

  struct Case {
    const char* what;
    const TestCertificates* server;
    std::string scheme;
    std::string host;
    bool trust_test_ca;
    bool completed;
    std::string error;  // last_error starts with this
    std::size_t answer_bytes = 0;
  };
  const std::vector<Case> cases = {
      {"verified https to the storage host", &trusted, "https", kStorageHost, true, true, ""},
      // Only the status and the etag count: a body past any reply cap is no failure.
      {"an answer body of 2 MiB", &trusted, "https", kStorageHost, true, true, "", 2u << 20},
      {"a certificate for another host", &trusted, "https", other_host, true, false, refused},
      {"a certificate no trusted CA signed", &stranger, "https", kStorageHost, true, false, refused},
      {"the system store does not know the test CA", &trusted, "https", kStorageHost, false, false, refused},
      {"plain http to the same server", &trusted, "http", kStorageHost, true, false,
       "Backend returned an untrusted upload URL"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own database, API and storage server, so one row and at most one object
    // belong to it.
    TempDir data;
    auto db = open_dataset_sync_database(data.path());
    ASSERT_TRUE(db);
    FakeDatasetSyncApi api;
    FakeTlsStorage storage(*c.server);
    storage.answer_body.assign(c.answer_bytes, 'x');
    const std::string port = std::to_string(storage.port());
    api.upload_url = c.scheme + "://" + c.host + ":" + port;
    HttpTlsOptions client;
    // Without this file the client relies on the system's certificate store.
    if (c.trust_test_ca) client.ca_file = trusted.ca.string();
    // Both names lead to the fake server; otherwise the other host would fail at name lookup and
    // prove nothing about certificates.
    client.resolve = {kStorageHost + ":" + port + ":127.0.0.1", other_host + ":" + port + ":127.0.0.1"};
    auto env = DatasetSyncEnvironment::with_client_options(client);
    env.graphql_api_url = [base = api.base()]() -> std::expected<std::string, std::string> { return base; };

    auto row = UploadService::queue_metadata(*db, "r", "d" + std::to_string(++n), Json{{"n", n}}, env);
    ASSERT_TRUE(row) << row.error();
    auto report = UploadService::transmit_queued_metadata(*db, 20, env);
    // A refused upload is recorded on its row, while the call itself still succeeds.
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->completed, c.completed ? 1u : 0u);
    EXPECT_EQ(column_text(*db, "state", row->id), c.completed ? "completed" : "failed");
    auto objects = storage.objects();
    if (c.completed) {
      ASSERT_EQ(objects.size(), 1u);
      EXPECT_EQ(objects[0].url, "/cloud/" + row->payload_sha256 + ".json");
      // Storage must receive the exact stored text, since the key is built from its hash.
      EXPECT_EQ(objects[0].body, column_text(*db, "payload_json", row->id));
      EXPECT_EQ(header_of(objects[0], "Content-Type"), "application/json");
      EXPECT_EQ(header_of(objects[0], "Authorization"), std::nullopt) << "the API token went to storage";
      EXPECT_EQ(column_text(*db, "etag", row->id), "\"etag-1\"");
    } else {
      // Verification fails before a request is sent, and the plain http URL is turned down before
      // connecting.
      EXPECT_TRUE(objects.empty()) << "the storage server got the body";
      EXPECT_TRUE(column_text(*db, "last_error", row->id).starts_with(c.error)) << column_text(*db, "last_error", row->id);
      EXPECT_EQ(column_text(*db, "etag", row->id), "NULL");
    }
  }
}

}  // namespace
}  // namespace studio
