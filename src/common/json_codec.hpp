/*
 * Converts between JSON values and C++ types by choosing a JsonCodec specialisation at compile
 * time. read_json and write_json forward to it, and the codecs of optionals, lists, maps, pairs
 * and records call the codecs of their parts in turn. A read stops at the first refusal, and its
 * text passes up through the outer codecs unchanged. The codec that refuses also leaves the
 * address of the value in refused_json_value, which is usable only while that document lives and
 * is not cleared by a later read that succeeds.
 */
#pragma once
// Strict reading and writing of typed values as JSON, with serde-style error texts.
//
// Scalars, optionals, lists and maps have codecs here. A record declares its fields once by
// specialising `RecordFields<T>`; its reader (object or array form), writer and, in the data
// store, its row mapping are all derived from that one declaration:
//
//   template <> struct RecordFields<Camera> {
//     static constexpr std::string_view name = "Camera";
//     static constexpr auto fields = std::make_tuple(field("id", &Camera::id), ...);
//   };
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"

namespace studio {

// Declared but not defined, so using a type that has no codec fails to compile.
template <class T>
struct JsonCodec;  // read(const Json&) -> expected<T, string>; write(const T&) -> Json; expecting()

// The value the latest refusal of a reader was about, so a caller that still has the text
// can say where it stands (RobotFile::parse). Per thread, as every read runs on one.
inline thread_local const Json* refused_json_value = nullptr;
// Keeps the address, not a copy. Outer codecs pass an inner error on without calling this again,
// so the innermost refused value stays recorded.
inline void note_refused(const Json& value) { refused_json_value = &value; }

// Records the value and words the refusal: the string "x" read as a bool gives `invalid type:
// string "x", expected a boolean`.
template <class T>
inline std::string invalid_type(const Json& value) {
  note_refused(value);
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), JsonCodec<T>::expecting());
}

// T appears only in the result, so callers must name it: read_json<bool>(v).
template <class T>
std::expected<T, std::string> read_json(const Json& value) {
  return JsonCodec<T>::read(value);
}

template <class T>
Json write_json(const T& value) {
  return JsonCodec<T>::write(value);
}

// Passes a value through as it is, null included, so a member of type Json accepts whatever stands
// there.
template <>
struct JsonCodec<Json> {
  static std::string expecting() { return "any valid JSON value"; }
  static std::expected<Json, std::string> read(const Json& v) { return v; }
  static Json write(const Json& v) { return v; }
};

template <>
struct JsonCodec<bool> {
  static std::string expecting() { return "a boolean"; }
  static std::expected<bool, std::string> read(const Json& v) {
    // Nothing is coerced: 0, 1 and "true" are refused.
    if (!v.is_boolean()) return std::unexpected(invalid_type<bool>(v));
    return v.get<bool>();
  }
  static Json write(bool v) { return v; }
};

template <>
struct JsonCodec<std::string> {
  static std::string expecting() { return "a string"; }
  static std::expected<std::string, std::string> read(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type<std::string>(v));
    return v.get<std::string>();
  }
  static Json write(const std::string& v) { return v; }
};

template <class I>
constexpr std::string_view integer_type_name() {
  // The last branch takes whatever integer type the tests before it did not match.
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}

// The language counts bool as an integral type; the constraint leaves it to its own codec, so that
// true never reads as 1.
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct JsonCodec<I> {
  static std::string expecting() { return std::string(integer_type_name<I>()); }
  static std::expected<I, std::string> read(const Json& v) {
    // Must come before the signed test: is_number_integer() holds for unsigned values too, and
    // reading 2^64 - 1 as int64_t would turn it into -1. For I = u8, 300 is above 255 and is
    // refused here.
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return std::unexpected(out_of_range(v));
      return static_cast<I>(u);
    }
    // Parsed negative numbers arrive here, and so do values built in code from a signed int; hence
    // the upper bound is checked as well as the lower.
    if (v.is_number_integer()) {
      auto s = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        // The sign is tested first, so the cast to unsigned never sees a negative number: -1 for a
        // u8 stops at s < 0.
        if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<I>::max())
          return std::unexpected(out_of_range(v));
      } else {
        if (s < std::numeric_limits<I>::min() || s > std::numeric_limits<I>::max())
          return std::unexpected(out_of_range(v));
      }
      return static_cast<I>(s);
    }
    // Floating-point numbers end up here too: 5.0 is refused as the wrong type, not converted to
    // 5.
    return std::unexpected(invalid_type<I>(v));
  }
  static Json write(I v) { return v; }

 private:
  // For a number of the right kind that does not fit I, hence "invalid value" where invalid_type
  // says "invalid type".
  static std::string out_of_range(const Json& v) {
    note_refused(v);
    return fmt::format("invalid value: {}, expected {}", describe_json_value(v), expecting());
  }
};

template <>
struct JsonCodec<double> {
  static std::string expecting() { return "f64"; }
  static std::expected<double, std::string> read(const Json& v) {
    // is_number() also holds for integers, so 5 reads as 5.0; integers beyond 2^53 may be rounded.
    if (!v.is_number()) return std::unexpected(invalid_type<double>(v));
    return v.get<double>();
  }
  static Json write(double v) { return v; }
};

template <>
struct JsonCodec<float> {
  static std::string expecting() { return "f32"; }
  static std::expected<float, std::string> read(const Json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type<float>(v));
    return static_cast<float>(v.get<double>());
  }
  // Widening is exact, so the JSON number is the float's true value: 0.1f is written as
  // 0.10000000149011612.
  static Json write(float v) { return static_cast<double>(v); }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static std::string expecting() { return JsonCodec<T>::expecting(); }
  static std::expected<std::optional<T>, std::string> read(const Json& v) {
    // Tested before the inner codec runs, since most would refuse null. For optional<Json> this
    // means that null reads as an empty optional, not as a null value.
    if (v.is_null()) return std::optional<T>{};
    auto inner = JsonCodec<T>::read(v);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
  // An empty optional becomes null and is not left out, so a record's writer still emits its key.
  static Json write(const std::optional<T>& v) { return v ? JsonCodec<T>::write(*v) : Json(nullptr); }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static std::string expecting() { return "a sequence"; }
  // All or nothing: one bad element discards those already read and returns its error.
  static std::expected<std::vector<T>, std::string> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type<std::vector<T>>(v));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto x = JsonCodec<T>::read(item);
      if (!x) return std::unexpected(x.error());
      out.push_back(std::move(*x));
    }
    return out;
  }
  static Json write(const std::vector<T>& v) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(JsonCodec<T>::write(item));
    return out;
  }
};

// Maps keep their JSON key order on the way in (std::map sorts them; callers that need the
// file's order use a vector of pairs).
template <class T>
struct JsonCodec<std::map<std::string, T>> {
  static std::string expecting() { return "a map"; }
  static std::expected<std::map<std::string, T>, std::string> read(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type<std::map<std::string, T>>(v));
    std::map<std::string, T> out;
    for (const auto& [k, item] : v.items()) {
      auto x = JsonCodec<T>::read(item);
      if (!x) return std::unexpected(x.error());
      // A key given twice takes its last value here: {"a":1,"a":2} reads as a = 2, whereas
      // find_member returns the first.
      out.insert_or_assign(k, std::move(*x));
    }
    return out;
  }
  static Json write(const std::map<std::string, T>& v) {
    Json out = Json::object();
    for (const auto& [k, item] : v) out[k] = JsonCodec<T>::write(item);
    return out;
  }
};

template <class A, class B>
struct JsonCodec<std::pair<A, B>> {
  static std::string expecting() { return "a tuple of size 2"; }
  static std::expected<std::pair<A, B>, std::string> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type<std::pair<A, B>>(v));
    // The comma operator records the value first, then yields the error that is returned.
    if (v.size() != 2) return note_refused(v), std::unexpected(fmt::format("invalid length {}, expected a tuple of size 2", v.size()));
    auto a = JsonCodec<A>::read(v[0]);
    if (!a) return std::unexpected(a.error());
    auto b = JsonCodec<B>::read(v[1]);
    if (!b) return std::unexpected(b.error());
    return std::pair<A, B>(std::move(*a), std::move(*b));
  }
  static Json write(const std::pair<A, B>& v) {
    // Json::array is spelled out because the library turns a bare brace list into an object when
    // its elements are all two-element arrays that start with a string, as with a pair of pairs.
    return Json::array({JsonCodec<A>::write(v.first), JsonCodec<B>::write(v.second)});
  }
};

// ---- records ----

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Ties a JSON key to a pointer to member. The key is a view, so its text must outlive the spec, as
// a string literal does.
template <class Owner, class Member>
struct FieldSpec {
  std::string_view key;
  Member Owner::*member;
  // A field with a default may be missing from JSON even though it is not optional.
  bool has_default = false;
  using value_type = Member;
  // Follows from the member's type, so an optional member may be missing without being declared
  // so.
  static constexpr bool optional = is_optional<Member>::value;
};

template <class Owner, class Member>
constexpr FieldSpec<Owner, Member> field(std::string_view key, Member Owner::*member) {
  return {key, member, false};
}

// A field that takes the record's default value when its key is missing or null.
template <class Owner, class Member>
constexpr FieldSpec<Owner, Member> field_with_default(std::string_view key, Member Owner::*member) {
  return {key, member, true};
}

template <class T>
struct RecordFields;  // specialise: name, fields

// The RecordFields specialisation must be visible before the first use of JsonCodec<T>, because
// the compiler may settle the answer once and keep it.
template <class T>
concept Record = requires { RecordFields<T>::fields; };

template <Record T>
struct JsonCodec<T> {
  static std::string expecting() { return fmt::format("struct {}", RecordFields<T>::name); }

  // Takes the named form {"id":1,"name":"x"} or the positional form [1,"x"]; both fill the same
  // declared fields.
  static std::expected<T, std::string> read(const Json& v) {
    if (v.is_object()) return read_object(v);
    if (v.is_array()) return read_array(v);
    return std::unexpected(invalid_type<T>(v));
  }

  static Json write(const T& value) {
    Json out = Json::object();
    // Appends straight to the member list, in declared order and without a search for an existing
    // key. The keys in one declaration must therefore differ, or the output carries duplicates.
    auto* members = out.get_ptr<Json::object_t*>();
    std::apply(
        [&](const auto&... f) {
          (members->emplace_back(std::string(f.key), JsonCodec<typename std::decay_t<decltype(f)>::value_type>::write(
                                                         value.*(f.member))),
           ...);
        },
        RecordFields<T>::fields);
    return out;
  }

 private:
  static constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(RecordFields<T>::fields)>>;

  // Looks up the declared keys only, so unknown members are ignored.
  static std::expected<T, std::string> read_object(const Json& v) {
    // Value-initialised: a field that read_member skips keeps what T's own member initialisers
    // gave it, which is where field_with_default gets its default.
    T out{};
    std::string error;
    // The fold over && runs in declared order and stops at the first member that returns false.
    std::apply([&](const auto&... f) { (read_member(v, f, out, error) && ...); }, RecordFields<T>::fields);
    // Failure is known only by a non-empty text, so each path that returns false must set error.
    if (!error.empty()) return std::unexpected(error);
    return out;
  }

  template <class F>
  static bool read_member(const Json& v, const F& f, T& out, std::string& error) {
    using M = typename F::value_type;
    std::size_t n = count_key(v, f.key);
    if (n > 1) {
      note_refused(v);
      error = fmt::format("duplicate field `{}`", f.key);
      return false;
    }
    const Json* member = n == 1 ? find_member(v, f.key) : nullptr;
    // Null counts as missing only for a defaulted field that is not optional. An optional gets its
    // null through the codec and becomes empty, and a required field hands null to its codec,
    // which normally refuses it.
    if (member == nullptr || (member->is_null() && f.has_default && !F::optional)) {
      if (F::optional || f.has_default) return true;
      // A missing field has no value to point at, so the enclosing object is recorded.
      note_refused(v);
      error = fmt::format("missing field `{}`", f.key);
      return false;
    }
    auto x = JsonCodec<M>::read(*member);
    if (!x) {
      error = x.error();
      return false;
    }
    out.*(f.member) = std::move(*x);
    return true;
  }

  // The positional form needs exactly one element per declared field; optional and defaulted
  // fields cannot be left off the end.
  static std::expected<T, std::string> read_array(const Json& v) {
    if (v.size() != field_count)
      return note_refused(v), std::unexpected(
          fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), RecordFields<T>::name,
                      field_count));
    T out{};
    std::string error;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             using M = typename std::decay_t<decltype(f)>::value_type;
             // && evaluates left to right, so index++ pairs element 0 with the first declared
             // field, element 1 with the second, and so on.
             auto x = JsonCodec<M>::read(v[index++]);
             if (!x) {
               error = x.error();
               return false;
             }
             out.*(f.member) = std::move(*x);
             return true;
           }()) &&
           ...);
        },
        RecordFields<T>::fields);
    if (!error.empty()) return std::unexpected(error);
    return out;
  }
};

}  // namespace studio
