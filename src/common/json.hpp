#pragma once
// The one JSON value type of the program. Object keys keep their insertion order so records
// can be written in their declared field order; duplicate keys read from text are kept as
// separate members so strict readers can reject them.
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

namespace studio {

using Json = nlohmann::ordered_json;

// Parses JSON text. Unlike Json::parse, a key given twice inside one object is kept twice
// (the first occurrence is what find() returns); `count_key` tells the strict readers.
std::expected<Json, std::string> parse_json(std::string_view text);

// An exception's text without the JSON library's internal id ("[json.exception.type_error.316] ").
std::string json_error_text(const std::exception& ex);

// A parsed document that knows where each of its values ends in the text, for messages that
// name the line and column of a value a reader refuses.
struct LocatedJson {
  std::unique_ptr<Json> root;  // by pointer: the places are keyed by the values' addresses
  std::unordered_map<const Json*, std::pair<std::size_t, std::size_t>> places;  // line, column (1-based)
  // " at line L column C" for a value of this document, else empty.
  std::string where(const Json* value) const;
};
std::expected<LocatedJson, std::string> parse_json_located(std::string_view text);

// How many members of `object` carry `key` (0 when `object` is not an object).
std::size_t count_key(const Json& object, std::string_view key);

// The first member under `key`, or nullptr.
const Json* find_member(const Json& object, std::string_view key);

// Free-form objects (event payloads) are written with their keys in ascending byte order;
// nested values keep their own order, so records inside stay in field order.
Json sorted_object(Json object);

// Compact text, invalid UTF-8 replaced rather than thrown on.
std::string to_json_text(const Json& value);

// serde-style description of a value for error messages: `string "x"`, `integer `5``, ...
std::string describe_json_value(const Json& value);

}  // namespace studio
