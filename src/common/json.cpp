#include "common/json.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/format.h>

namespace studio {
namespace {

// Containers nested deeper than this are a parse error: every reader of outside text then
// gives its usual unreadable-input answer instead of overflowing the stack later.
constexpr std::size_t kMaxJsonDepth = 128;

// A text iterator that remembers the last character the parser took, so the builder knows
// where each value ends.
struct TrackingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char** last = nullptr;

  const char& operator*() const {
    if (last) *last = at;
    return *at;
  }
  TrackingIterator& operator++() {
    ++at;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++at;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return at == other.at; }
};

// Builds the DOM like nlohmann's own SAX DOM parser, but appends object members directly so
// a repeated key is not silently merged, and refuses nesting beyond kMaxJsonDepth: the
// library's own copy, dump and comparison recurse once per level.
class DuplicateKeepingBuilder : public nlohmann::json_sax<Json> {
 public:
  // With `last_read` set, the end of every value is kept, in document order.
  explicit DuplicateKeepingBuilder(Json& root, const char* const* last_read = nullptr)
      : root_(root), last_read_(last_read) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  // A number is known only once the character after it was read.
  bool number_integer(number_integer_t v) override { return put(Json(v), true); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v), true); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v), true); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = json_error_text(ex);
    return false;
  }

  const std::string& error() const { return error_; }
  // The last character of each value, in the order the values begin.
  const std::vector<const char*>& ends() const { return ends_; }

 private:
  // A container still open. Its members are gathered in a vector of movable pairs (the
  // object's own storage has const keys, so growing it copies every member, recursively)
  // and handed to the value once, when it closes.
  struct Frame {
    bool object = false;
    std::string key;  // its own key in the enclosing object
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;
  };

  void place(Json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& parent = frames_.back();
    if (parent.object)
      parent.members.emplace_back(std::move(pending_key_), std::move(value));
    else
      parent.items.push_back(std::move(value));
  }
  bool put(Json value, bool read_past = false) {
    place(std::move(value));
    if (last_read_) {
      const char* end = *last_read_;
      if (read_past && end && !number_character(*end)) --end;
      ends_.push_back(end);
    }
    return true;
  }
  bool open(bool object) {
    if (frames_.size() >= kMaxJsonDepth) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    Frame frame;
    frame.object = object;
    if (!frames_.empty() && frames_.back().object) frame.key = std::move(pending_key_);
    frames_.push_back(std::move(frame));
    if (last_read_) {
      open_slots_.push_back(ends_.size());
      ends_.push_back(nullptr);
    }
    return true;
  }
  bool close() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    Json value;
    if (frame.object) {
      value = Json::object();
      auto& members = value.get_ref<Json::object_t&>();
      members.reserve(frame.members.size());
      for (auto& [key, member] : frame.members) members.emplace_back(std::move(key), std::move(member));
    } else {
      value = Json::array();
      value.get_ref<Json::array_t&>() = std::move(frame.items);
    }
    pending_key_ = std::move(frame.key);
    place(std::move(value));
    if (last_read_) {
      ends_[open_slots_.back()] = *last_read_;
      open_slots_.pop_back();
    }
    return true;
  }
  static bool number_character(char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
  }

  Json& root_;
  const char* const* last_read_;
  std::vector<Frame> frames_;
  std::string pending_key_;
  std::string error_;
  std::vector<const char*> ends_;
  std::vector<std::size_t> open_slots_;
};

// Visits the values of a finished document in the order their text begins.
template <class F>
void each_in_document_order(const Json& value, F& visit) {
  visit(value);
  if (value.is_array()) {
    for (const auto& item : value) each_in_document_order(item, visit);
  } else if (value.is_object()) {
    for (const auto& member : *value.get_ptr<const Json::object_t*>()) each_in_document_order(member.second, visit);
  }
}

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text) {
  Json root;
  DuplicateKeepingBuilder builder(root);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return root;
}

std::string json_error_text(const std::exception& ex) {
  // The library's texts start with its internal exception id, "[json.exception.parse_error.101] ",
  // which means nothing to an operator.
  std::string text = ex.what();
  if (text.starts_with("[json.exception.")) {
    if (auto close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

std::expected<LocatedJson, std::string> parse_json_located(std::string_view text) {
  LocatedJson out;
  out.root = std::make_unique<Json>();
  const char* last_read = nullptr;
  DuplicateKeepingBuilder builder(*out.root, &last_read);
  TrackingIterator first{text.data(), &last_read}, end{text.data() + text.size(), nullptr};
  bool ok = Json::sax_parse(first, end, &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());

  // Offsets become lines and columns in one pass over the text, the ends being visited in order
  // of their offsets only per nesting level; a sorted copy keeps the pass linear.
  const auto& ends = builder.ends();
  std::vector<std::pair<std::size_t, std::size_t>> places(ends.size());
  std::vector<std::size_t> order(ends.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto offset = [&](std::size_t i) { return ends[i] ? static_cast<std::size_t>(ends[i] - text.data()) : 0; };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return offset(a) < offset(b); });
  std::size_t line = 1, line_start = 0, scanned = 0;
  for (std::size_t i : order) {
    const std::size_t at = offset(i);
    for (; scanned < at && scanned < text.size(); ++scanned)
      if (text[scanned] == '\n') ++line, line_start = scanned + 1;
    places[i] = {line, at - line_start + 1};
  }
  std::size_t next = 0;
  auto visit = [&](const Json& value) {
    if (next < places.size()) out.places.emplace(&value, places[next++]);
  };
  each_in_document_order(*out.root, visit);
  return out;
}

std::string LocatedJson::where(const Json* value) const {
  auto found = places.find(value);
  if (found == places.end()) return {};
  return fmt::format(" at line {} column {}", found->second.first, found->second.second);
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
