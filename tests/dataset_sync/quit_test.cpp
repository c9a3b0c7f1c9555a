// Quitting while a transmission waits on a stalled API: the request is aborted, the program's
// runtime ends at once, and the row stays due for the next run.
#include <condition_variable>
#include <future>

#include "core/application.hpp"
#include "dataset_sync_fixture.hpp"
#include "modules/dataset_sync/controllers/upload_controller.hpp"
#include "shell/headless/headless_shell.hpp"

namespace studio {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

// Registers the installation, then never answers a presign request until the test ends.
class StalledPresignApi {
 public:
  StalledPresignApi() {
    server_.Post("/api/v1/dataset-sync/installations/register", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"installation_token":"tok-1"})", "application/json");
    });
    server_.Post("/api/v1/dataset-sync/uploads/presign", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      presign_arrived_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      res.status = 503;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(test_support::wait_until([this] { return server_.is_running(); }, test_support::kWaitBound,
                                          "the stalled presign server to listen"));
  }
  ~StalledPresignApi() {
    release();
    server_.stop();
    thread_.join();
  }
  // Lets a held presign request end (with 503).
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool wait_for_presign(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return presign_arrived_; });
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool presign_arrived_ = false;
  bool released_ = false;
};

TEST(QuitDuringTransmission, AbortsTheRequestAndKeepsTheRowDue) {
  ScopedEnv no_override("HALVEX_DATASET_SYNC_API_BASE_URL", std::nullopt);
  struct Case {
    const char* what;
    const char* state_before;
  };
  const Case cases[] = {{"a queued row", "queued"}, {"a row whose retry is due", "failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StalledPresignApi api;
    TempDir data;
    auto db = open_dataset_sync_database(data.path());
    ASSERT_TRUE(db);
    auto env = DatasetSyncEnvironment::standard();
    // The request's own limits (an hour in total, 30 s without a byte) are longer than the
    // bound below: only the quit can end it in time.
    env.make_client = [](std::chrono::seconds, std::stop_token cancel)
        -> std::expected<std::unique_ptr<HttpTransport>, std::string> {
      return make_http_transport(std::chrono::seconds(3600), {}, std::move(cancel));
    };
    env.graphql_api_url = [base = api.base()]() -> std::expected<std::string, std::string> { return base; };
    auto row = UploadService::queue_metadata(*db, "r", "d", Json{{"n", 1}}, env);
    ASSERT_TRUE(row) << row.error();
    ASSERT_TRUE(db->execute("UPDATE dataset_metadata_upload SET state = ? WHERE id = ?", std::string(c.state_before),
                            row->id));

    HeadlessShell shell(data.path());
    auto app = std::make_unique<Application>(shell);
    app->states().manage(std::make_shared<DatasetSyncEnvironment>(env));
    std::promise<std::expected<MetadataTransmissionReport, std::string>> outcome;
    app->runtime().spawn([&] { outcome.set_value(UploadController::transmit_queued_metadata(*app, *db, 20)); });
    ASSERT_TRUE(api.wait_for_presign(120s));
    EXPECT_EQ(column_text(*db, "state", row->id), "uploading");

    auto quitting = std::async(std::launch::async, [&] { app.reset(); });
    const bool quit_in_time = quitting.wait_for(20s) == std::future_status::ready;
    // Ends the request, and with it the quit, before the test leaves and waits for both.
    if (!quit_in_time) api.release();
    ASSERT_TRUE(quit_in_time) << "timed out after 20 s waiting for the quit: it waited on the stalled request";
    auto reported = outcome.get_future();
    auto report = get_within(reported, kWaitBound, "the transmission's report after the quit")
                      .value_or(std::expected<MetadataTransmissionReport, std::string>(std::unexpect, "no report"));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->failed, 0u);
    EXPECT_EQ(column_text(*db, "state", row->id), c.state_before);
    EXPECT_EQ(column_text(*db, "last_error", row->id), "NULL");
  }
}

}  // namespace
}  // namespace studio
