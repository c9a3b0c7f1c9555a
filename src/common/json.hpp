#pragma once
// The one JSON value type of the program. Object keys keep their insertion order so records
// can be written in their declared field order; duplicate keys read from text are kept as
// separate members so strict readers can reject them.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace studio {

using Json = nlohmann::ordered_json;

// Parses JSON text. Unlike Json::parse, a key given twice inside one object is kept twice
// (the first occurrence is what find() returns); `count_key` tells the strict readers.
std::expected<Json, std::string> parse_json(std::string_view text);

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
