/*
 * Writes a JSON value as text by one recursive walk that appends to a single string. `write_value`
 * picks the form by the value's type and calls itself for array items and object members, while
 * strings and floating-point numbers have writers of their own. Nothing here depends on the locale
 * or on the order in which members are stored, so equal content gives equal bytes.
 */
#include "modules/dataset_sync/services/canonical_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace studio {
namespace {

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Where `char` is signed, a UTF-8 byte such as 0xC3 would be negative, fall below 0x20 and be
    // escaped; the cast lets it through unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The sign bit is tested rather than `value < 0`, which is false for -0.0; that value thus
  // becomes "-0.0".
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]x.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  // `from_chars` accepts a '-' but no '+', so a plus is stepped over: "1e+16" is read from "16".
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int length = static_cast<int>(digits.size());
  // 123.456 arrives as 1.23456e+02: digits "123456", exponent 2, point 3, hence three digits
  // before the point.
  const int point = exponent + 1;  // value = 0.DIGITS x 10^point
  if (point > 0 && point <= 16) {
    if (length <= point) {
      out += digits;
      out.append(static_cast<std::size_t>(point - length), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(point));
    }
  } else if (point > -5 && point <= 0) {
    // 0.001 is 1e-03, so point is -2 and two zeros precede the digit.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    // The exponent counts from the first digit, one less than point: 1.5e-7 has point -6 and ends
    // in "e-7".
    out += std::to_string(point - 1);
  }
}

void write_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: write_double(out, value.get<double>()); break;
    case Json::value_t::string: write_string(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      const auto* members = value.get_ptr<const Json::object_t*>();
      std::vector<const std::pair<const std::string, Json>*> sorted;
      // Pointers are sorted, so no member value is copied; they stay valid because `value` is not
      // changed meanwhile.
      for (const auto& m : *members) sorted.push_back(&m);
      // std::string compares as unsigned bytes; stable, so the last of equal keys is last.
      std::stable_sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return a->first < b->first; });
      out.push_back('{');
      bool first = true;
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i + 1 < sorted.size() && sorted[i + 1]->first == sorted[i]->first) continue;
        if (!first) out.push_back(',');
        // A separate flag is needed because index 0 may be skipped: for keys a, a, b the first
        // item written is index 1, without a comma.
        first = false;
        write_string(out, sorted[i]->first);
        out.push_back(':');
        write_value(out, sorted[i]->second);
      }
      out.push_back('}');
      break;
    }
    // Binary and discarded values have no JSON text and end up here.
    default: out += "null"; break;
  }
}

}  // namespace

std::string canonical_json_text(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

}  // namespace studio
