/*
 * Defines the records that pass between the queue, the frontend and the dataset-sync API, and the
 * tables that map them to JSON. Each RecordFields specialisation ties JSON keys to struct members:
 * camelCase keys for the frontend's records, snake_case keys for the API's. In a transmission the
 * registration pair yields a token, and the presign request is then answered by a PresignedUpload
 * that directs the upload. RequiredHeaders has a codec of its own because its keys are header
 * names not known in advance.
 */
#pragma once
// Records of the metadata queue and its transmission, as the frontend sees them, and the wire
// records of the dataset-sync API.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_codec.hpp"

namespace studio {

struct DatasetSyncIdentity {
  std::string installation_id;
  std::optional<std::string> customer_id;
  std::string created_at;  // RFC 3339 with +00:00
};

struct QueueDatasetMetadataRequest {
  std::string robot_id;
  std::string dataset_id;
  // Held as a JSON value rather than a record, so its inner shape is not fixed by this type.
  Json metadata;
};

struct QueuedDatasetMetadata {
  std::string id;
  std::string object_key;
  std::string payload_sha256;
  std::string state;
  bool duplicate = false;
};

// Counts of one transmission call. A row is attempted once it is claimed; one that is released
// because the program quits is neither completed nor failed, so attempted can exceed the sum of
// the other two.
struct MetadataTransmissionReport {
  std::uint64_t attempted = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  friend bool operator==(const MetadataTransmissionReport&, const MetadataTransmissionReport&) = default;
};

struct InstallationRegistrationRequest {
  std::string installation_id;
};

struct InstallationRegistrationResponse {
  // Sent as the bearer token of the presign requests that follow the registration.
  std::string installation_token;
};

// Describes the upload before it happens. The transmission sets the ids, length and hash and
// leaves kind, relative_path and content_type at the defaults given here, so changing a default
// changes what is sent.
struct PresignMetadataRequest {
  std::string installation_id;
  std::string robot_id;
  std::string dataset_id;
  std::string kind = "metadata";
  std::optional<std::string> relative_path;
  std::string content_type = "application/json";
  // Size in bytes of the payload text, not a count of characters.
  std::uint64_t content_length = 0;
  std::string sha256;
};

// Header names in the order the answer gave them; a name given twice makes the answer invalid.
struct RequiredHeaders {
  // A list of pairs instead of a map, which keeps both the order and the spelling of the names.
  std::vector<std::pair<std::string, std::string>> entries;
};

struct PresignedUpload {
  std::string upload_url;
  std::string object_key;
  RequiredHeaders required_headers;
};

template <>
struct JsonCodec<RequiredHeaders> {
  static std::string expecting() { return "a map"; }
  // Reads all or nothing: a value that is not an object, a repeated name or a header value that is
  // not a string fails the whole record.
  static std::expected<RequiredHeaders, std::string> read(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type<RequiredHeaders>(v));
    RequiredHeaders out;
    for (const auto& [name, value] : v.items()) {
      // Repeats have to be looked for explicitly, because the list would accept both entries
      // without complaint.
      if (count_key(v, name) > 1) return std::unexpected(fmt::format("duplicate field `{}`", name));
      auto text = JsonCodec<std::string>::read(value);
      if (!text) return std::unexpected(text.error());
      out.entries.emplace_back(name, std::move(*text));
    }
    return out;
  }
  static Json write(const RequiredHeaders& v) {
    // Starting from an object makes an empty list come out as an empty object.
    Json out = Json::object();
    // Assignment by name keeps one value per name. Entries that came from read hold no repeats, so
    // nothing is lost for them.
    for (const auto& [name, value] : v.entries) out[name] = value;
    return out;
  }
};

template <>
struct RecordFields<DatasetSyncIdentity> {
  using R = DatasetSyncIdentity;
  static constexpr std::string_view name = "DatasetSyncIdentity";
  // The quoted keys are the contract with the frontend. A struct member can be renamed freely as
  // long as its key stays the same.
  static constexpr auto fields = std::make_tuple(field("installationId", &R::installation_id),
                                                 field("customerId", &R::customer_id),
                                                 field("createdAt", &R::created_at));
};

template <>
struct RecordFields<QueueDatasetMetadataRequest> {
  using R = QueueDatasetMetadataRequest;
  static constexpr std::string_view name = "QueueDatasetMetadataRequest";
  static constexpr auto fields = std::make_tuple(field("robotId", &R::robot_id), field("datasetId", &R::dataset_id),
                                                 field("metadata", &R::metadata));
};

template <>
struct RecordFields<QueuedDatasetMetadata> {
  using R = QueuedDatasetMetadata;
  static constexpr std::string_view name = "QueuedDatasetMetadata";
  static constexpr auto fields =
      std::make_tuple(field("id", &R::id), field("objectKey", &R::object_key),
                      field("payloadSha256", &R::payload_sha256), field("state", &R::state),
                      field("duplicate", &R::duplicate));
};

template <>
struct RecordFields<MetadataTransmissionReport> {
  using R = MetadataTransmissionReport;
  static constexpr std::string_view name = "MetadataTransmissionReport";
  static constexpr auto fields = std::make_tuple(field("attempted", &R::attempted), field("completed", &R::completed),
                                                 field("failed", &R::failed));
};

template <>
struct RecordFields<InstallationRegistrationRequest> {
  using R = InstallationRegistrationRequest;
  static constexpr std::string_view name = "InstallationRegistrationRequest";
  // Keys of the API records are in snake_case, unlike the frontend records above; the two styles
  // must not be mixed when a field is added.
  static constexpr auto fields = std::make_tuple(field("installation_id", &R::installation_id));
};

template <>
struct RecordFields<InstallationRegistrationResponse> {
  using R = InstallationRegistrationResponse;
  static constexpr std::string_view name = "InstallationRegistrationResponse";
  static constexpr auto fields = std::make_tuple(field("installation_token", &R::installation_token));
};

template <>
struct RecordFields<PresignMetadataRequest> {
  using R = PresignMetadataRequest;
  static constexpr std::string_view name = "PresignMetadataRequest";
  // The three defaulted members are listed too, so they belong to the wire record although the
  // transmission never sets them.
  static constexpr auto fields = std::make_tuple(
      field("installation_id", &R::installation_id), field("robot_id", &R::robot_id),
      field("dataset_id", &R::dataset_id), field("kind", &R::kind), field("relative_path", &R::relative_path),
      field("content_type", &R::content_type), field("content_length", &R::content_length),
      field("sha256", &R::sha256));
};

template <>
struct RecordFields<PresignedUpload> {
  using R = PresignedUpload;
  static constexpr std::string_view name = "PresignedUpload";
  // The headers member relies on the codec above, which must stay declared ahead of any use that
  // would instantiate the general template for it.
  static constexpr auto fields = std::make_tuple(field("upload_url", &R::upload_url),
                                                 field("object_key", &R::object_key),
                                                 field("required_headers", &R::required_headers));
};

}  // namespace studio
