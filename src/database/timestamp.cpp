/*
 * Converts points in time between text, Unix seconds, Julian days and a Timestamp, which holds UTC
 * seconds plus nanoseconds. Parsing moves a Cursor over the text, gathers the parts in Fields, and
 * lets to_timestamp check them and subtract the zone offset. The parsers and from_julian_day
 * finish in from_unix, which enforces the year range 0000 to 9999; now() builds its value
 * directly. The nanoseconds always count forward from the second, also before 1970, so negative
 * values are rounded down when split.
 */
#include "database/timestamp.hpp"

#include <chrono>
#include <cmath>

namespace studio {

namespace {

namespace chr = std::chrono;

constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTrailing = "trailing input";
constexpr const char* kOutOfRange = "input is out of range";

// Unix seconds of 0000-01-01T00:00:00Z and of 10000-01-01T00:00:00Z.
constexpr std::int64_t kMinSeconds = -62167219200;
// Exclusive: the last second accepted is 253402300799. The range keeps the year at four digits in
// format().
constexpr std::int64_t kEndSeconds = 253402300800;

// A read position in the text. The view does not own its characters, so the text must outlive the
// cursor.
struct Cursor {
  std::string_view text;
  std::size_t at = 0;

  bool done() const { return at >= text.size(); }
  char peek() const { return done() ? '\0' : text[at]; }
  bool take(char c) {
    // peek() returns '\0' at the end as well, so without done() a take('\0') would succeed there
    // and step past the text.
    if (peek() != c || done()) return false;
    ++at;
    return true;
  }
  void skip_blanks() {
    while (!done() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  }
};

using Step = std::expected<void, std::string>;

Step fail(const char* why) { return std::unexpected(std::string(why)); }

// Reads exactly `count` digits, with no sign or blanks. Running out of text and meeting another
// character give different errors. Callers ask for at most four digits, so the int cannot
// overflow.
std::expected<int, std::string> digits(Cursor& c, int count) {
  int value = 0;
  for (int i = 0; i < count; ++i) {
    if (c.done()) return std::unexpected(std::string(kTooShort));
    char ch = c.text[c.at];
    if (ch < '0' || ch > '9') return std::unexpected(std::string(kInvalid));
    value = value * 10 + (ch - '0');
    ++c.at;
  }
  return value;
}

Step expect(Cursor& c, char ch) {
  if (c.done()) return fail(kTooShort);
  if (!c.take(ch)) return fail(kInvalid);
  return {};
}

// The parts as written, in local time of the zone given; offset_seconds is positive east of UTC.
// Apart from the offset, ranges are checked later, in to_timestamp.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  int offset_seconds = 0;
};

Step parse_date(Cursor& c, Fields& f) {
  auto y = digits(c, 4);
  if (!y) return std::unexpected(y.error());
  if (auto e = expect(c, '-'); !e) return e;
  auto m = digits(c, 2);
  if (!m) return std::unexpected(m.error());
  if (auto e = expect(c, '-'); !e) return e;
  auto d = digits(c, 2);
  if (!d) return std::unexpected(d.error());
  f.year = *y;
  f.month = *m;
  f.day = *d;
  return {};
}

// HH:MM, then :SS unless `seconds_optional` lets it go, then an optional .fraction.
Step parse_time(Cursor& c, Fields& f, bool seconds_optional) {
  auto h = digits(c, 2);
  if (!h) return std::unexpected(h.error());
  if (auto e = expect(c, ':'); !e) return e;
  auto m = digits(c, 2);
  if (!m) return std::unexpected(m.error());
  f.hour = *h;
  f.minute = *m;
  // Without seconds there is no fraction either: in "10:30.5" parsing stops at the dot, and
  // parse_plain then reports trailing input.
  if (seconds_optional && c.peek() != ':') return {};
  if (auto e = expect(c, ':'); !e) return e;
  auto s = digits(c, 2);
  if (!s) return std::unexpected(s.error());
  f.second = *s;
  if (c.take('.')) {
    int count = 0;
    std::uint32_t nanos = 0;
    while (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
      // Digits past the ninth are below a nanosecond and are dropped.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(c.peek() - '0');
      ++count;
      ++c.at;
    }
    if (count == 0) return fail(c.done() ? kTooShort : kInvalid);
    // Scales a short fraction to nanoseconds: ".5" gives 5 after one digit, and eight
    // multiplications make it 500000000.
    for (int i = count; i < 9; ++i) nanos *= 10;
    f.nanos = nanos;
  }
  return {};
}

// The caller must have seen a '+' or '-' at the cursor, since the first character is consumed
// unchecked. "-05:30" becomes -(5 * 3600 + 30 * 60) = -19800.
Step parse_numeric_offset(Cursor& c, Fields& f, bool colon_optional) {
  int sign = c.peek() == '-' ? -1 : 1;
  ++c.at;
  auto h = digits(c, 2);
  if (!h) return std::unexpected(h.error());
  // With the colon optional, "+0530" passes because the character after the hours is not ':'; a
  // colon that is present is still consumed.
  if (!(colon_optional && c.peek() != ':'))
    if (auto e = expect(c, ':'); !e) return e;
  auto m = digits(c, 2);
  if (!m) return std::unexpected(m.error());
  if (*h > 23 || *m > 59) return fail(kOutOfRange);
  f.offset_seconds = sign * (*h * 3600 + *m * 60);
  return {};
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  // Also covers a remainder shorter than "utc", for which substr returns fewer than three
  // characters.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::expected<Timestamp, std::string> to_timestamp(const Fields& f) {
  // A leap second written as :60 is refused. The day's upper limit depends on the month and is
  // left to date.ok(), which rejects 2023-02-29.
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.hour > 23 || f.minute > 59 || f.second > 59)
    return std::unexpected(std::string(kOutOfRange));
  chr::year_month_day date{chr::year{f.year}, chr::month{static_cast<unsigned>(f.month)},
                           chr::day{static_cast<unsigned>(f.day)}};
  if (!date.ok()) return std::unexpected(std::string(kOutOfRange));
  std::int64_t days = chr::sys_days(date).time_since_epoch().count();
  // Example: 2024-01-01T01:00:00+02:00 is 19723 * 86400 + 3600 - 7200 = 1704063600, which is 23:00
  // UTC on the day before. The offset can push a date at the edge out of range, so from_unix
  // checks the sum.
  std::int64_t seconds = days * 86400 + f.hour * 3600 + f.minute * 60 + f.second - f.offset_seconds;
  return Timestamp::from_unix(seconds, f.nanos);
}

// RFC 3339 in its relaxed form: date, T/t/space, HH:MM:SS[.f], blanks, zone, blanks.
std::expected<Timestamp, std::string> parse_relaxed_rfc3339(std::string_view text) {
  Cursor c{text};
  Fields f;
  if (auto e = parse_date(c, f); !e) return std::unexpected(e.error());
  if (c.done()) return std::unexpected(std::string(kTooShort));
  if (!(c.take('T') || c.take('t') || c.take(' '))) return std::unexpected(std::string(kInvalid));
  if (auto e = parse_time(c, f, false); !e) return std::unexpected(e.error());
  c.skip_blanks();
  if (c.done()) return std::unexpected(std::string(kTooShort));
  // Nothing to do: the offset is already 0, which means UTC.
  if (c.take('Z') || c.take('z')) {
  } else if (c.peek() == '+' || c.peek() == '-') {
    if (auto e = parse_numeric_offset(c, f, true); !e) return std::unexpected(e.error());
  } else if (ascii_iequal(text.substr(c.at, 3), "utc")) {
    c.at += 3;
  } else {
    return std::unexpected(std::string(kInvalid));
  }
  c.skip_blanks();
  if (!c.done()) return std::unexpected(std::string(kTrailing));
  return to_timestamp(f);
}

// The plain forms a column may hold: date, space or T, HH:MM[:SS[.f]], then Z, +HH:MM or
// nothing (UTC).
std::expected<Timestamp, std::string> parse_plain(std::string_view text) {
  Cursor c{text};
  Fields f;
  if (auto e = parse_date(c, f); !e) return std::unexpected(e.error());
  if (c.done()) return std::unexpected(std::string(kTooShort));
  if (!(c.take(' ') || c.take('T'))) return std::unexpected(std::string(kInvalid));
  if (auto e = parse_time(c, f, true); !e) return std::unexpected(e.error());
  if (c.take('Z')) {
  } else if (c.peek() == '+' || c.peek() == '-') {
    if (auto e = parse_numeric_offset(c, f, false); !e) return std::unexpected(e.error());
  }
  // A missing zone has left the offset at 0. Blanks are not skipped in this form, so one at the
  // end is an error.
  if (!c.done()) return std::unexpected(std::string(kTrailing));
  return to_timestamp(f);
}

}  // namespace

Timestamp Timestamp::now() {
  auto ns = chr::duration_cast<chr::nanoseconds>(chr::system_clock::now().time_since_epoch()).count();
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  // Division truncates toward zero: -1 ns gives 0 seconds and rest -1, corrected to second -1 with
  // 999999999 ns.
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return Timestamp(seconds, static_cast<std::uint32_t>(rest));
}

std::expected<Timestamp, std::string> Timestamp::from_unix(std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds < kMinSeconds || seconds >= kEndSeconds || nanoseconds >= 1'000'000'000)
    return std::unexpected(std::string(kOutOfRange));
  return Timestamp(seconds, nanoseconds);
}

std::expected<Timestamp, std::string> Timestamp::from_julian_day(double day) {
  // 2440587.5 is the Julian day of the Unix epoch, so 2440588.0 gives 43200000 ms, noon on
  // 1970-01-01. A double of this size resolves about 40 microseconds, so rounding to milliseconds
  // removes the noise.
  double ms = std::round((day - 2440587.5) * 86'400'000.0);
  // Must come before the cast: converting NaN or a value too large for the integer is undefined
  // behaviour.
  if (!std::isfinite(ms) || ms < static_cast<double>(kMinSeconds) * 1000.0 ||
      ms >= static_cast<double>(kEndSeconds) * 1000.0)
    return std::unexpected(std::string(kOutOfRange));
  auto total = static_cast<std::int64_t>(ms);
  std::int64_t seconds = total / 1000;
  std::int64_t rest = total % 1000;
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  return from_unix(seconds, static_cast<std::uint32_t>(rest) * 1'000'000u);
}

std::expected<Timestamp, std::string> Timestamp::parse_rfc3339(std::string_view text) {
  return parse_relaxed_rfc3339(text);
}

// The second attempt accepts what the first refuses, such as "2024-01-01 10:00" without seconds
// and zone. If both fail, the error of the first is reported.
std::expected<Timestamp, std::string> Timestamp::parse_stored(std::string_view text) {
  auto rfc = parse_relaxed_rfc3339(text);
  if (rfc) return rfc;
  auto plain = parse_plain(text);
  if (plain) return plain;
  return std::unexpected(rfc.error());
}

// The fields are UTC and `zone` is only appended, not applied, so it must be a spelling of UTC.
std::string Timestamp::format(std::string_view zone) const {
  std::int64_t days = seconds_ / 86400;
  std::int64_t in_day = seconds_ % 86400;
  // Rounds down to the day before for times before 1970: second -1 becomes day -1, second 86399,
  // or 1969-12-31T23:59:59.
  if (in_day < 0) {
    in_day += 86400;
    --days;
  }
  chr::year_month_day date{chr::sys_days{chr::days{days}}};
  std::string fraction;
  // Uses the shortest of 0, 3, 6 or 9 digits that loses nothing: 500000000 gives ".500", 1500
  // gives ".000001500".
  if (nanos_ == 0) {
  } else if (nanos_ % 1'000'000 == 0) {
    fraction = fmt::format(".{:03}", nanos_ / 1'000'000);
  } else if (nanos_ % 1'000 == 0) {
    fraction = fmt::format(".{:06}", nanos_ / 1'000);
  } else {
    fraction = fmt::format(".{:09}", nanos_);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), in_day / 3600,
                     in_day / 60 % 60, in_day % 60, fraction, zone);
}

// Compared byte by byte, these texts sort by time despite fractions of differing length, because
// '+' comes before '.' and the digits. The "Z" form lacks this property, since 'Z' comes after
// both.
std::string Timestamp::database_text() const { return format("+00:00"); }
std::string Timestamp::json_text() const { return format("Z"); }

std::int64_t Timestamp::milliseconds_since(const Timestamp& earlier) const {
  // Across the full year range the difference reaches about 3.2e20 ns, more than 64 bits hold. The
  // division below drops part milliseconds toward zero, so -1.5 ms gives -1.
  __int128 ns = static_cast<__int128>(seconds_ - earlier.seconds_) * 1'000'000'000 +
                (static_cast<__int128>(nanos_) - static_cast<__int128>(earlier.nanos_));
  return static_cast<std::int64_t>(ns / 1'000'000);
}

}  // namespace studio
