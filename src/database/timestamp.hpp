#pragma once
// A UTC date-time with nanosecond resolution, the time stamp of every record.
//
// Database form: 2025-07-15T10:20:30.123456+00:00 (fraction of 0, 3, 6 or 9 digits, as the
// nanoseconds need); JSON form: the same with Z in place of +00:00. Every stored time stamp
// carries +00:00, so comparing the stored texts compares the times.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json_codec.hpp"

namespace studio {

class Timestamp {
 public:
  Timestamp() = default;  // 1970-01-01T00:00:00Z

  // The system clock, now.
  static Timestamp now();

  // Years 0000 to 9999 only; anything else is "input is out of range".
  static std::expected<Timestamp, std::string> from_unix(std::int64_t seconds, std::uint32_t nanoseconds = 0);
  // 2440587.5 is 1970-01-01T00:00:00Z; kept to the millisecond, as SQLite computes them.
  static std::expected<Timestamp, std::string> from_julian_day(double day);

  // RFC 3339 with its zone, converted to UTC (the JSON reading form). Also accepted: t or a
  // space between date and time, blanks before the zone and at the end, the zone "UTC" in
  // any letter case.
  static std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);
  // Every text form a column may hold: the RFC 3339 forms above, and date, space or T,
  // HH:MM[:SS[.fraction]], optionally followed by Z or +HH:MM; no zone means UTC.
  static std::expected<Timestamp, std::string> parse_stored(std::string_view text);

  std::string database_text() const;
  std::string json_text() const;

  std::int64_t unix_seconds() const { return seconds_; }
  std::uint32_t subsec_nanoseconds() const { return nanos_; }
  // Whole milliseconds from `earlier` to this time, truncated toward zero (negative when
  // `earlier` is later).
  std::int64_t milliseconds_since(const Timestamp& earlier) const;

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  Timestamp(std::int64_t seconds, std::uint32_t nanos) : seconds_(seconds), nanos_(nanos) {}
  std::string format(std::string_view zone) const;

  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

template <>
struct JsonCodec<Timestamp> {
  static std::string expecting() { return "a formatted date and time string"; }
  static std::expected<Timestamp, std::string> read(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type<Timestamp>(v));
    return Timestamp::parse_rfc3339(v.get_ref<const std::string&>());
  }
  static Json write(const Timestamp& v) { return v.json_text(); }
};

}  // namespace studio
