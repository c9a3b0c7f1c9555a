#include "common/json.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace studio {
namespace {

// Builds the DOM like nlohmann's own SAX DOM parser, but appends object members directly so
// a repeated key is not silently merged.
class DuplicateKeepingBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit DuplicateKeepingBuilder(Json& root) : root_(root) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // The library's text starts with its internal exception id, "[json.exception.parse_error.101] ",
    // which means nothing to an operator.
    error_ = ex.what();
    if (error_.starts_with("[json.exception.")) {
      if (auto close = error_.find("] "); close != std::string::npos) error_.erase(0, close + 2);
    }
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    auto* members = parent.get_ptr<Json::object_t*>();
    members->emplace_back(std::move(pending_key_), std::move(value));
    return &members->back().second;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json value) {
    stack_.push_back(place(std::move(value)));
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  std::string pending_key_;
  std::string error_;
};

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text) {
  Json root;
  DuplicateKeepingBuilder builder(root);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return root;
}

std::size_t count_key(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  const auto* members = object.get_ptr<const Json::object_t*>();
  return static_cast<std::size_t>(
      std::count_if(members->begin(), members->end(), [&](const auto& m) { return m.first == key; }));
}

const Json* find_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto* members = object.get_ptr<const Json::object_t*>();
  for (const auto& m : *members)
    if (m.first == key) return &m.second;
  return nullptr;
}

Json sorted_object(Json object) {
  if (!object.is_object()) return object;
  auto* members = object.get_ptr<Json::object_t*>();
  std::vector<std::pair<std::string, Json>> items;
  items.reserve(members->size());
  for (auto& m : *members) items.emplace_back(m.first, std::move(m.second));
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  auto* out_members = out.get_ptr<Json::object_t*>();
  for (auto& [k, v] : items) out_members->emplace_back(std::move(k), std::move(v));
  return out;
}

std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = value.get<double>();
      std::string text = fmt::format("{}", d);
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case Json::value_t::string: return fmt::format("string {}", to_json_text(value));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace studio
