/*
 * Lets a test run the whole upload path without leaving the machine. A test queues rows in the
 * database and passes the environment from test_environment to the upload service. Registration
 * and presign requests go over real loopback HTTP to FakeDatasetSyncApi, whose presign answer
 * names an upload address; the PUT to that address is caught by ObjectStoreClient and recorded in
 * a Store the test keeps. FakeTlsStorage takes the place of that Store where a real TLS connection
 * is wanted. The servers answer on their own threads, so their records are guarded by a mutex.
 */
#pragma once
// Fixtures of the dataset-sync suite: a migrated database with its installation identity, a
// loopback dataset-sync API, an object store seen through an injected client or served over
// TLS on loopback under a CA made by the test, a settable clock and a fake upload module (a
// python script and its package directory).
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/json.hpp"
#include "database/connection.hpp"
#include "database/database_manager.hpp"
#include "migration/src/migrator.hpp"
#include "modules/dataset_sync/services/upload_service.hpp"
#include "services/process/program_runner.hpp"
#include "support/bounded_wait.hpp"
#include "support/support.hpp"
#include "support/test_certificates.hpp"

namespace studio::test_support {

// A failed open is reported as a test failure and gives a null pointer, so a caller that goes on
// to use the connection must check it first. The manager is gone when this returns; the shared
// pointer keeps the connection alive.
inline std::shared_ptr<Connection> open_dataset_sync_database(const std::filesystem::path& dir) {
  auto db = DatabaseManager::open_in(dir, Migrator::migrations());
  if (!db) {
    ADD_FAILURE() << db.error();
    return nullptr;
  }
  return db->connection();
}

// One recorded PUT. The url is the full address when ObjectStoreClient records it, but only the
// path when FakeTlsStorage does.
struct StoredObject {
  std::string url;
  HttpHeaderList headers;
  std::string body;
};

// The dataset-sync API on loopback HTTP. Registration and presign answers are settable.
class FakeDatasetSyncApi {
 public:
  FakeDatasetSyncApi() {
    server_.Post("/api/v1/dataset-sync/installations/register", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++registrations;
      registration_bodies.push_back(req.body);
      res.status = register_status;
      res.set_content(register_body, "application/json");
    });
    server_.Post("/api/v1/dataset-sync/uploads/presign", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      presign_authorizations.push_back(req.get_header_value("Authorization"));
      presign_bodies.push_back(req.body);
      // The object key follows the hash in the request: "sha256":"ab" gives cloud/ab.json. It
      // differs on purpose from the key a row is queued with, so a test can tell which of the two
      // a row holds. A body that is not JSON falls back to cloud/x.json.
      auto body = parse_json(req.body);
      std::string key = body ? "cloud/" + (*body)["sha256"].get<std::string>() + ".json" : "cloud/x.json";
      res.status = presign_status;
      // A set presign_body replaces the whole answer, which lets a test send malformed or
      // incomplete replies.
      res.set_content(presign_body ? *presign_body
                                   : to_json_text(Json{{"upload_url", upload_url + "/" + key},
                                                       {"object_key", key},
                                                       {"required_headers", required_headers}}),
                      "application/json");
    });
    // Binding comes before the thread starts, so the port is already known when the constructor
    // returns and base() is valid.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(test_support::wait_until([this] { return server_.is_running(); }, test_support::kWaitBound,
                                          "the fake dataset API to listen"));
  }
  // stop() makes listen_after_bind return; without it join() would wait forever, and destroying an
  // unjoined thread would end the program.
  ~FakeDatasetSyncApi() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The handlers hold this mutex while they use the public members below. A test that changes or
  // reads them while a request may be running must hold it too.
  std::mutex mutex_;
  int registrations = 0;
  std::vector<std::string> registration_bodies, presign_bodies, presign_authorizations;
  int register_status = 200;
  std::string register_body = R"({"installation_token":"tok-1","ignored":true})";
  int presign_status = 200;
  std::optional<std::string> presign_body;
  std::string upload_url = "https://bucket." STUDIO_DATASET_SYNC_STORAGE_DOMAIN;
  Json required_headers = Json{{"Content-Type", "application/json"}};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// The object store behind presigned addresses: PUTs are answered here, everything else goes
// through the real HTTP client to the loopback API.
class ObjectStoreClient : public HttpTransport {
 public:
  // Shared and kept outside the client, because make_client builds a new client at each call and
  // hands over its ownership; the records have to outlast it.
  struct Store {
    std::mutex mutex;
    std::vector<StoredObject> objects;
    int status = 200;
    std::optional<std::string> etag = "\"etag-1\"";
    std::atomic<int> requests{0};
  };
  ObjectStoreClient(std::unique_ptr<HttpTransport> api, std::shared_ptr<Store> store)
      : api_(std::move(api)), store_(std::move(store)) {}
  std::expected<HttpReply, std::string> send(const HttpClientRequest& request) override {
    // Counts the requests passed on to the API as well as the PUTs. It is atomic because it is
    // raised before the lock is taken.
    ++store_->requests;
    if (request.method != "PUT") return api_->send(request);
    std::lock_guard lock(store_->mutex);
    store_->objects.push_back({request.url, request.headers, request.body});
    HttpReply response;
    response.status = store_->status;
    // Clearing etag produces a reply without that header, whatever the status.
    if (store_->etag) response.headers.emplace_back("ETag", *store_->etag);
    return response;
  }

 private:
  std::unique_ptr<HttpTransport> api_;
  std::shared_ptr<Store> store_;
};

// A clock the test moves.
struct TestClock {
  std::mutex mutex;
  Timestamp now = *Timestamp::from_unix(1'800'000'000);
  Timestamp read() {
    std::lock_guard lock(mutex);
    return now;
  }
  // The fraction of the second is kept. The result is dereferenced unchecked, so the moved time
  // must stay within the range of Timestamp.
  void advance(std::int64_t seconds) {
    std::lock_guard lock(mutex);
    now = *Timestamp::from_unix(now.unix_seconds() + seconds, now.subsec_nanoseconds());
  }
};

// The lambdas hold their own shared pointers to the store and clock, so the environment may
// outlive the caller's. Without a graphql address the standard environment's address lookup stays
// in place.
inline DatasetSyncEnvironment test_environment(std::shared_ptr<ObjectStoreClient::Store> store,
                                               std::shared_ptr<TestClock> clock,
                                               std::optional<std::string> graphql = std::nullopt) {
  DatasetSyncEnvironment env = DatasetSyncEnvironment::standard();
  env.make_client = [store](std::chrono::seconds timeout,
                            std::stop_token cancel) -> std::expected<std::unique_ptr<HttpTransport>, std::string> {
    return std::make_unique<ObjectStoreClient>(make_http_transport(timeout, {}, std::move(cancel)), store);
  };
  env.clock = [clock] { return clock->read(); };
  if (graphql) env.graphql_api_url = [g = *graphql]() -> std::expected<std::string, std::string> { return g; };
  return env;
}

// The column name is pasted into the SQL, so pass only fixed names from test code. SQL NULL comes
// back as "NULL" and a failed query as its error in angle brackets, so a comparison shows the
// reason instead of crashing.
inline std::string column_text(Connection& db, const std::string& column, const std::string& id) {
  auto value = db.query_value<std::optional<std::string>>(
      "SELECT " + column + " FROM dataset_metadata_upload WHERE id = ?", id);
  if (!value) return "<" + value.error() + ">";
  return value->value_or("NULL");
}

// The object store on loopback HTTPS: records each PUT and answers with an ETag.
class FakeTlsStorage {
 public:
  explicit FakeTlsStorage(const TestCertificates& certs)
      : server_(certs.cert.string().c_str(), certs.key.string().c_str()) {
    server_.Put(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      StoredObject object{req.path, {}, req.body};
      // Host and Accept, and the address entries that httplib's server adds itself, are left out,
      // so that the list can be compared with the headers the upload was asked to send.
      for (const auto& [name, value] : req.headers)
        if (name != "Host" && name != "Accept" && name != "REMOTE_ADDR" && name != "REMOTE_PORT" &&
            name != "LOCAL_ADDR" && name != "LOCAL_PORT")
          object.headers.emplace_back(name, value);
      objects_.push_back(std::move(object));
      res.status = status;
      // The object is stored before it is counted, so the first PUT is answered with "etag-1" and
      // the second with "etag-2".
      res.set_header("ETag", "\"etag-" + std::to_string(objects_.size()) + "\"");
      if (!answer_body.empty()) res.set_content(answer_body, "application/xml");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(test_support::wait_until([this] { return server_.is_running(); }, test_support::kWaitBound,
                                          "the fake storage to listen"));
  }
  // The thread is joined before any member is destroyed. This matters because the mutex and the
  // list are declared after the thread and so are destroyed first.
  ~FakeTlsStorage() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, so the caller can walk it while more uploads arrive.
  std::vector<StoredObject> objects() {
    std::lock_guard lock(mutex_);
    return objects_;
  }

  // Atomic, so a test may change it while the server runs; answer_body is a plain string and may
  // not be changed that way.
  std::atomic<int> status{200};
  std::string answer_body;  // set before the upload

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<StoredObject> objects_;
};

// The same host as in FakeDatasetSyncApi's default upload_url, without the scheme.
inline const std::string kStorageHost = std::string("bucket.") + STUDIO_DATASET_SYNC_STORAGE_DOMAIN;

}  // namespace studio::test_support
