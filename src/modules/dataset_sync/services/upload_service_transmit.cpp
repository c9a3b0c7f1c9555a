// Transmission of due queue rows: registration, presign, the checked upload, and the outcome
// of each row with its retry time.
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "common/text.hpp"
#include "database/connection.hpp"
#include "modules/dataset_sync/services/upload_service.hpp"

namespace studio {
namespace {

// Any 2xx status counts, so 200 and 204 pass while 199 and 300 do not; a redirect answer that
// reaches this check is a failure.
bool success(int status) { return status >= 200 && status <= 299; }

// Works on its own copy and removes every trailing slash, not just one: "host//" becomes "host".
// Text made only of slashes becomes empty, which dataset_sync_api_base_url uses to tell that an
// override holds nothing usable.
std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Moves the whole seconds and keeps the nanoseconds. If the sum is no valid timestamp, t comes
// back unchanged, so the caller still has a time to store.
Timestamp seconds_after(const Timestamp& t, std::int64_t seconds) {
  auto moved = Timestamp::from_unix(t.unix_seconds() + seconds, t.subsec_nanoseconds());
  return moved ? *moved : t;
}

// Joins two failures into one error text: a body that is not JSON, and JSON that does not fit T.
// Callers put their own context in front of it.
template <class T>
std::expected<T, std::string> read_body(const std::string& body) {
  auto json = parse_json(body);
  if (!json) return std::unexpected(json.error());
  return read_json<T>(*json);
}

// Plain values of one claimed row, filled after its columns have proved readable, so
// transmit_metadata_row has no column errors to handle.
struct DueRow {
  std::string id;
  std::string installation_id;
  std::string robot_id;
  std::string dataset_id;
  std::string payload_json;
  std::string payload_sha256;
  std::int32_t attempt_count = 0;
};

// What a finished upload leaves for the row: the key named by the presign answer, and the
// storage's etag if it gave a usable one.
struct UploadedObject {
  std::string object_key;
  std::optional<std::string> etag;
};

// Visible ASCII, blanks and tabs only.
bool is_plain_header_text(std::string_view value) {
  // The cast matters where char is signed: byte 0xC3 would compare as a negative number, but as
  // 195 it is plainly above 0x7e and refused. An empty value passes.
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

// Sends one row in two requests: the API is asked for an upload URL, then the payload is PUT to
// that URL. Nothing is written to the database here; the caller turns the result or the error text
// into the row's new state.
std::expected<UploadedObject, std::string> transmit_metadata_row(HttpTransport& client, const std::string& api_base,
                                                                 const std::string& token, const DueRow& row,
                                                                 const DatasetSyncEnvironment& env) {
  // The length is the byte count of the same string that is sent as the PUT body below, and the
  // hash is the one stored with the row. The payload must not be altered between the two requests,
  // or the announced size and hash no longer describe it.
  PresignMetadataRequest presign{.installation_id = row.installation_id,
                                 .robot_id = row.robot_id,
                                 .dataset_id = row.dataset_id,
                                 .content_length = row.payload_json.size(),
                                 .sha256 = row.payload_sha256};
  auto answer = client.send({.method = "POST",
                             .url = api_base + "/api/v1/dataset-sync/uploads/presign",
                             .headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                             .body = to_json_text(write_json(presign)),
                             .read_body = HttpBodyUse::OnSuccess});
  if (!answer) return std::unexpected(fmt::format("Failed to request metadata upload URL: {}", answer.error()));
  if (!success(answer->status))
    return std::unexpected(fmt::format("Metadata upload URL request failed with status {}", answer->status_text()));
  auto presigned = read_body<PresignedUpload>(answer->body);
  if (!presigned) return std::unexpected(fmt::format("Metadata upload URL response was invalid: {}", presigned.error()));
  // This has to come before the PUT, because the URL is chosen by the answer and the payload goes
  // wherever it points.
  if (auto checked = UploadService::validate_spaces_upload_url(presigned->upload_url, env.storage_domain); !checked)
    return std::unexpected(checked.error());

  // The storage's answer is judged by its status and etag: its body is dropped, never held.
  HttpClientRequest upload{.method = "PUT",
                           .url = presigned->upload_url,
                           .body = row.payload_json,
                           .https_only = true,
                           .read_body = HttpBodyUse::Never};
  // The answer may ask for content-type and content-length only, in any letter case; another name
  // fails the row before any payload is sent. Accepted headers keep the spelling they came with.
  // The bearer token is not added to this request.
  for (const auto& [name, value] : presigned->required_headers.entries) {
    std::string lower = ascii_lowercase(name);
    if (lower != "content-type" && lower != "content-length")
      return std::unexpected(fmt::format("Backend returned an unsupported required header: {}", name));
    upload.headers.emplace_back(name, value);
  }
  auto stored = client.send(upload);
  if (!stored) return std::unexpected(fmt::format("Failed to upload metadata to object storage: {}", stored.error()));
  if (!success(stored->status))
    return std::unexpected(fmt::format("Object storage rejected metadata with status {}", stored->status_text()));
  std::optional<std::string> etag = stored->header("etag");
  // An etag with other characters is dropped rather than failing the row, since the object is
  // already stored by then.
  if (etag && !is_plain_header_text(*etag)) etag.reset();
  return UploadedObject{presigned->object_key, std::move(etag)};
}

}  // namespace

// Slashes are stripped before the suffix test, so "host/v1/graphql/" is recognised and gives
// "host". They are stripped again afterwards because "host//v1/graphql" leaves "host/". A URL
// without that suffix loses only its trailing slashes.
std::string UploadService::api_base_from_graphql_url(std::string_view graphql_api_url) {
  std::string base = strip_trailing_slashes(std::string(graphql_api_url));
  if (base.ends_with("/v1/graphql")) base.resize(base.size() - std::string_view("/v1/graphql").size());
  return strip_trailing_slashes(std::move(base));
}

std::expected<std::string, std::string> UploadService::dataset_sync_api_base_url(const DatasetSyncEnvironment& env) {
  // The environment variable wins over the GraphQL URL. An unset variable, invalid UTF-8, blanks
  // or bare slashes all fall through to the GraphQL URL: " // " is trimmed to "//", then stripped
  // to nothing. An override is used as the base itself, so no "/v1/graphql" is cut from it.
  if (const char* value = std::getenv("HALVEX_DATASET_SYNC_API_BASE_URL"); value && is_valid_utf8(value)) {
    std::string base = strip_trailing_slashes(trim_unicode_whitespace(value));
    if (!base.empty()) return base;
  }
  auto graphql = env.graphql_api_url();
  if (!graphql) return std::unexpected(graphql.error());
  return api_base_from_graphql_url(*graphql);
}

// Trades the installation id for the bearer token that the presign requests carry. This request is
// sent without authorization, and a refusal quotes at most 1024 characters of the answer to keep
// the error text bounded.
std::expected<std::string, std::string> UploadService::register_installation(HttpTransport& client,
                                                                             const std::string& api_base,
                                                                             const std::string& installation_id) {
  auto answer = client.send({.method = "POST",
                             .url = api_base + "/api/v1/dataset-sync/installations/register",
                             .headers = {{"Content-Type", "application/json"}},
                             .body = to_json_text(write_json(InstallationRegistrationRequest{installation_id}))});
  if (!answer) return std::unexpected(fmt::format("Failed to register dataset sync installation: {}", answer.error()));
  if (!success(answer->status))
    return std::unexpected(fmt::format("Dataset sync registration failed ({}): {}", answer->status_text(),
                                       first_characters(answer->body, 1024)));
  auto registered = read_body<InstallationRegistrationResponse>(answer->body);
  if (!registered) return std::unexpected(fmt::format("Dataset sync registration returned invalid JSON: {}", registered.error()));
  return registered->installation_token;
}

std::expected<void, std::string> UploadService::validate_spaces_upload_url(std::string_view url,
                                                                           std::string_view storage_domain) {
  // Parsed with the same parser the upload goes through, so the host checked is the host
  // connected to.
  auto parsed = parse_url(std::string(url));
  if (!parsed) return std::unexpected(fmt::format("Backend returned an invalid upload URL: {}", parsed.error().text));
  const std::string& scheme = parsed->scheme;
  std::string host = ascii_lowercase(parsed->host);
  std::string domain = ascii_lowercase(storage_domain);
  // The dot in front of the domain forces a match on a whole label: for "store.test",
  // "a.store.test" passes while "notstore.test" and "store.test" itself do not. An empty domain is
  // refused first, since the suffix would then be a lone dot. Host and domain are lowercased
  // above, so case does not matter.
  if (scheme != "https" || domain.empty() || !host.ends_with("." + domain))
    return std::unexpected(std::string("Backend returned an untrusted upload URL"));
  return {};
}

// Doubles the wait with each earlier attempt: 0 gives 30 s, 1 gives 60 s, 3 gives 240 s, and from
// 8 on it stays at 7680 s. The clamp also keeps the shift count from being negative or too large.
std::int64_t UploadService::retry_delay_seconds(std::int32_t attempt_count) {
  std::int32_t n = std::clamp(attempt_count, 0, 8);
  return std::int64_t{30} << n;
}

// Selects due rows, registers once for the whole batch, then claims, sends and settles the rows
// one after another. A failed transmission is recorded on its row and the loop goes on; a database
// error ends the call with an error, and outcomes already written stay written.
std::expected<MetadataTransmissionReport, std::string> UploadService::transmit_queued_metadata(
    Connection& db, std::uint64_t limit, const DatasetSyncEnvironment& env) {
  // A limit of 0 becomes 1 and 500 becomes 100, which also makes the later cast to a signed
  // integer exact.
  limit = std::clamp<std::uint64_t>(limit, 1, 100);
  // One reading of the clock serves both the selection and the claims. A row that another call
  // fails in between gets a retry time later than this, so the claim no longer matches it.
  Timestamp now = env.clock();
  static constexpr const char* kDue =
      "(state = 'queued' OR (state = 'failed' AND (next_attempt_at IS NULL OR next_attempt_at <= ?)))";
  // Columns are read one by one at the steps that need them, so rows are kept as results.
  struct Selected {
    // A column that cannot be read keeps its error in its own member, so one bad value does not
    // fail the whole selection.
    std::expected<std::string, std::string> id, state, installation_id, robot_id, dataset_id, payload_json,
        payload_sha256;
    std::expected<std::int32_t, std::string> attempt_count;
  };
  auto selected = db.query_rows(
      fmt::format("SELECT id, state, installation_id, robot_id, dataset_id, payload_json, payload_sha256, attempt_count "
                  "FROM dataset_metadata_upload WHERE {} ORDER BY created_at ASC LIMIT ?",
                  kDue),
      [](const Statement& s) -> std::expected<Selected, std::string> {
        return Selected{s.get<std::string>("id"),           s.get<std::string>("state"),
                        s.get<std::string>("installation_id"),
                        s.get<std::string>("robot_id"),     s.get<std::string>("dataset_id"),
                        s.get<std::string>("payload_json"), s.get<std::string>("payload_sha256"),
                        s.get<std::int32_t>("attempt_count")};
      },
      now, static_cast<std::int64_t>(limit));
  if (!selected) return std::unexpected(fmt::format("Failed to load pending metadata: {}", selected.error()));
  MetadataTransmissionReport report;
  // With nothing due, the call ends before a client is made or a registration is sent.
  if (selected->empty()) return report;

  auto identity = get_identity(db);
  if (!identity) return std::unexpected(fmt::format("Failed to load installation identity: {}", identity.error()));
  auto api_base = dataset_sync_api_base_url(env);
  if (!api_base) return std::unexpected(api_base.error());
  auto client = env.make_client(kTransmitRequestTimeout, env.cancel);
  if (!client) return std::unexpected(fmt::format("Failed to initialize dataset sync client: {}", client.error()));
  // The token serves this call only: neither stored nor logged.
  auto token = register_installation(**client, *api_base, identity->installation_id);
  if (!token) return std::unexpected(token.error());

  for (auto& row : *selected) {
    // Once the program quits, no further row is claimed only to be released again.
    if (env.cancel.stop_requested()) break;
    // Without an id no row can be claimed or marked, so this ends the call instead of counting as
    // a failed row.
    if (!row.id) return std::unexpected(row.id.error());
    const std::string& id = *row.id;
    // The due condition is repeated so a row another call finished or failed since the
    // selection is not sent twice.
    auto claimed = db.execute(fmt::format("UPDATE dataset_metadata_upload SET state = 'uploading', updated_at = ? "
                                          "WHERE id = ? AND {}",
                                          kDue),
                              env.clock(), id, now);
    if (!claimed) return std::unexpected(fmt::format("Failed to claim metadata upload {}: {}", id, claimed.error()));
    // No row changed means it is no longer due, so it is skipped and left out of the report.
    if (*claimed == 0) continue;
    ++report.attempted;
    if (!row.attempt_count) return std::unexpected(row.attempt_count.error());
    const std::int32_t attempts = *row.attempt_count;

    // The lambda gives column errors and transmission errors one common result, so an unreadable
    // payload is recorded and retried like a refused upload.
    std::expected<UploadedObject, std::string> uploaded = [&]() -> std::expected<UploadedObject, std::string> {
      for (auto* column : {&row.payload_json, &row.installation_id, &row.robot_id, &row.dataset_id,
                           &row.payload_sha256})
        if (!*column) return std::unexpected(column->error());
      DueRow due{id, *row.installation_id, *row.robot_id, *row.dataset_id, *row.payload_json, *row.payload_sha256,
                 attempts};
      return transmit_metadata_row(**client, *api_base, *token, due, env);
    }();

    // The program is quitting: the request was aborted, not refused, so the row goes back to
    // how it was selected and stays due for the next run.
    if (!uploaded && env.cancel.stop_requested() && row.state) {
      // The attempt count and retry time are left alone, so an aborted request costs the row no
      // longer wait. The row stays in the attempted count but enters neither completed nor failed.
      auto released = db.execute("UPDATE dataset_metadata_upload SET state = ?, updated_at = ? WHERE id = ?", *row.state,
                                 env.clock(), id);
      if (!released) return std::unexpected(fmt::format("Failed to release metadata upload {}: {}", id, released.error()));
      break;
    }
    if (uploaded) {
      Timestamp done = env.clock();
      // The retry time and last error are cleared here, so a row that succeeds on a later attempt
      // keeps no trace of its earlier failures. Adding one in 64 bits cannot overflow the 32-bit
      // count.
      auto completed = db.execute(
          "UPDATE dataset_metadata_upload SET state = 'completed', object_key = ?, etag = ?, uploaded_at = ?, "
          "updated_at = ?, attempt_count = ?, next_attempt_at = NULL, last_error = NULL WHERE id = ?",
          uploaded->object_key, uploaded->etag, done, done, std::int64_t{attempts} + 1, id);
      if (!completed) return std::unexpected(fmt::format("Failed to complete metadata upload: {}", completed.error()));
      ++report.completed;
    } else {
      Timestamp failed_at = env.clock();
      // The delay uses the count before this attempt: a first failure stores 1 and waits 30 s, a
      // second stores 2 and waits 60 s. The wait runs from the moment of failure, not from the
      // start of the call, and the error text is cut to 2048 characters.
      auto failed = db.execute(
          "UPDATE dataset_metadata_upload SET state = 'failed', attempt_count = ?, last_error = ?, "
          "next_attempt_at = ?, updated_at = ? WHERE id = ?",
          std::int64_t{attempts} + 1, first_characters(uploaded.error(), 2048),
          seconds_after(failed_at, retry_delay_seconds(attempts)), failed_at, id);
      if (!failed) return std::unexpected(fmt::format("Failed to record metadata upload error: {}", failed.error()));
      ++report.failed;
    }
  }
  return report;
}

}  // namespace studio
