// Reading the installation identity and queuing metadata payloads.
#include <fmt/format.h>

#include "common/sha256.hpp"
#include "common/text.hpp"
#include "database/connection.hpp"
#include "database/uuid.hpp"
#include "modules/dataset_sync/services/canonical_json.hpp"
#include "modules/dataset_sync/services/upload_service.hpp"

namespace studio {

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx) as the start of a character.
// The cut is made when one more character would begin, so no character is split: "aéb" with count
// 2 stops at the "b", byte 3, and returns "aé".
std::string first_characters(std::string_view text, std::size_t count) {
  std::string valid = lossy_utf8(text);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if ((static_cast<unsigned char>(valid[i]) & 0xC0) != 0x80) {
      if (characters == count) return valid.substr(0, i);
      ++characters;
    }
  }
  return valid;
}

std::expected<DatasetSyncIdentity, std::string> UploadService::get_identity(Connection& db) {
  auto statement =
      db.prepare("SELECT installation_id, customer_id, created_at FROM installation_identity WHERE singleton_key = 1");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  // Two outcomes are kept apart: a failed step is a database error, while a successful step
  // without a row means the identity was never stored.
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("installation identity is missing"));
  auto created_at = statement->get<Timestamp>("created_at");
  if (!created_at) return std::unexpected(created_at.error());
  auto installation_id = statement->get<std::string>("installation_id");
  if (!installation_id) return std::unexpected(installation_id.error());
  auto customer_id = statement->get<std::optional<std::string>>("customer_id");
  if (!customer_id) return std::unexpected(customer_id.error());
  return DatasetSyncIdentity{std::move(*installation_id), std::move(*customer_id), created_at->database_text()};
}

// Turns an ID into one path segment of an object key: "my org/data" becomes "my~20org~2Fdata". "~"
// is not among the kept characters and becomes "~7E", so two different trimmed values cannot yield
// the same segment. The limit of 256 counts bytes before escaping, so a segment can reach 768.
std::expected<std::string, std::string> UploadService::object_key_segment(std::string_view value,
                                                                          std::string_view field) {
  std::string trimmed = trim_unicode_whitespace(value);
  if (trimmed.empty()) return std::unexpected(fmt::format("{} cannot be empty", field));
  if (trimmed.size() > 256) return std::unexpected(fmt::format("{} is too long", field));
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string segment;
  for (char ch : trimmed) {
    // Without the unsigned cast, a byte above 0x7F could be negative and index kHex out of range.
    auto c = static_cast<unsigned char>(ch);
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                c == '_';
    if (kept) {
      segment.push_back(ch);
    } else {
      segment.push_back('~');
      segment.push_back(kHex[c >> 4]);
      segment.push_back(kHex[c & 0xf]);
    }
  }
  // Dots are kept as they are, so these two names come through the loop unchanged and must be
  // refused here.
  if (segment == "." || segment == "..") return std::unexpected(fmt::format("{} cannot be a relative path segment", field));
  return segment;
}

// The hash in queue_metadata is taken over this text, so adding, renaming or dropping a key makes
// already queued metadata count as new. No time or row ID goes in, which lets the same metadata
// give the same text again. A missing customer is written as null, not left out.
std::string UploadService::payload_text(const DatasetSyncIdentity& identity, const std::string& robot_id,
                                        const std::string& dataset_id, const Json& metadata) {
  Json payload = Json::object();
  payload["customerId"] = identity.customer_id ? Json(*identity.customer_id) : Json(nullptr);
  payload["datasetId"] = dataset_id;
  payload["installationId"] = identity.installation_id;
  payload["metadata"] = metadata;
  payload["robotId"] = robot_id;
  payload["schemaVersion"] = 1;
  return canonical_json_text(payload);
}

// Queuing the same metadata twice is harmless: the second call returns the row that is already
// there. The escaped segments serve only the object key; the row and the payload keep the IDs as
// given.
std::expected<QueuedDatasetMetadata, std::string> UploadService::queue_metadata(Connection& db,
                                                                                const std::string& robot_id,
                                                                                const std::string& dataset_id,
                                                                                const Json& metadata,
                                                                                const DatasetSyncEnvironment& env) {
  auto identity = get_identity(db);
  if (!identity) return std::unexpected(fmt::format("Failed to load installation identity: {}", identity.error()));
  auto robot_segment = object_key_segment(robot_id, "robotId");
  if (!robot_segment) return std::unexpected(robot_segment.error());
  auto dataset_segment = object_key_segment(dataset_id, "datasetId");
  if (!dataset_segment) return std::unexpected(dataset_segment.error());

  std::string payload = payload_text(*identity, robot_id, dataset_id, metadata);
  std::string hash = sha256_hex(payload);
  // The hash is part of the key, so changed metadata for the same dataset gets its own object
  // instead of overwriting the earlier one.
  std::string object_key =
      fmt::format("{}/{}/{}/metadata/{}.json", identity->installation_id, *robot_segment, *dataset_segment, hash);
  std::string id = new_uuid_v7();
  Timestamp now = env.clock();

  // OR IGNORE turns a constraint conflict into zero inserted rows instead of an error, so the
  // count decides between a new row and an existing one.
  auto inserted = db.execute(
      "INSERT OR IGNORE INTO dataset_metadata_upload (id, installation_id, customer_id, robot_id, dataset_id, "
      "object_key, payload_sha256, payload_json, state, attempt_count, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'queued', 0, ?, ?)",
      id, identity->installation_id, identity->customer_id, robot_id, dataset_id, object_key, hash, payload, now, now);
  if (!inserted) return std::unexpected(fmt::format("Failed to queue dataset metadata: {}", inserted.error()));
  if (*inserted == 1) return QueuedDatasetMetadata{id, object_key, hash, "queued", false};

  // The row is looked up by its content, since the ID generated above was not stored. If the
  // insert was ignored for another reason than a duplicate, no row matches and the call fails
  // below.
  auto statement = db.prepare(
      "SELECT id, object_key, state FROM dataset_metadata_upload "
      "WHERE installation_id = ? AND robot_id = ? AND dataset_id = ? AND payload_sha256 = ? LIMIT 1");
  if (!statement) return std::unexpected(fmt::format("Failed to load queued dataset metadata: {}", statement.error()));
  if (auto bound = statement->bind(identity->installation_id, robot_id, dataset_id, hash); !bound)
    return std::unexpected(fmt::format("Failed to load queued dataset metadata: {}", bound.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(fmt::format("Failed to load queued dataset metadata: {}", row.error()));
  if (!*row) return std::unexpected(std::string("Queued dataset metadata could not be found"));
  auto existing_id = statement->get<std::string>("id");
  if (!existing_id) return std::unexpected(existing_id.error());
  auto existing_key = statement->get<std::string>("object_key");
  if (!existing_key) return std::unexpected(existing_key.error());
  auto state = statement->get<std::string>("state");
  if (!state) return std::unexpected(state.error());
  // The ID, key and state are those stored with the earlier row. Its state may have moved on from
  // "queued", and nothing here sets it back.
  return QueuedDatasetMetadata{std::move(*existing_id), std::move(*existing_key), hash, std::move(*state), true};
}

}  // namespace studio
