/*
 * Trims, splits, checks, lowercases and quotes UTF-8 text held as plain bytes, and words system
 * errors. The checking, trimming and splitting functions step through the text with decode, which
 * returns 0 for a malformed sequence; each caller then decides what that means: refuse the text,
 * replace the byte, or treat it as something other than white space. unicode_lowercase decodes by
 * itself and takes its input to be valid UTF-8.
 */
#include "common/text.hpp"

#include <clocale>
#include <cctype>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <system_error>

#include <fmt/format.h>

namespace studio {
namespace {

// Decodes one code point at `i`; returns its length or 0 when the sequence is invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  // char may be signed; without the cast, bytes from 0x80 up could be negative and pass the ASCII
  // test below.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  // The smallest code point that needs this many bytes, used below to refuse overlong forms: C0 80
  // decodes to 0, which is less than 0x80.
  char32_t min;
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + len > s.size()) return 0;
  // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Besides overlong forms, refuses surrogates and values past the end of Unicode.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The code points with Unicode's White_Space property; the zero width space U+200B is not one of
// them.
bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = decode(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = decode(text, i, cp);
    if (n == 0) {
      // One U+FFFD for each bad byte, stepping a single byte so that decoding resumes as early as
      // possible: a cut-off E2 82 gives two.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string trim_unicode_whitespace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp;
    std::size_t n = decode(text, start, cp);
    // A malformed byte is not white space, so it ends the trim and is kept.
    if (n == 0 || !is_white_space(cp)) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Walk back to the start of the last code point.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    char32_t cp;
    std::size_t n = decode(text, k, cp);
    // k + n differs from end when stray continuation bytes follow a complete character: for 20 80
    // the walk lands on the space, but it ends one byte short, so nothing is trimmed.
    if (n == 0 || k + n != end || !is_white_space(cp)) break;
    end = k;
  }
  return std::string(text.substr(start, end - start));
}

std::vector<std::string> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = decode(text, i, cp);
    if (n != 0 && is_white_space(cp)) {
      // Only non-empty pieces are stored, so leading, trailing and repeated white space yields no
      // empty strings.
      if (!current.empty()) pieces.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is emptied before reuse.
      current.clear();
    } else {
      current.append(text.substr(i, n == 0 ? 1 : n));
    }
    i += n == 0 ? 1 : n;
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::string trim_unicode_whitespace_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t k = end - 1;
    while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    char32_t cp;
    std::size_t n = decode(text, k, cp);
    if (n == 0 || k + n != end || !is_white_space(cp)) break;
    end = k;
  }
  return std::string(text.substr(0, end));
}

std::string first_unicode_word(std::string_view text) {
  std::size_t i = 0;
  // Sets length on both outcomes, so the loops below can advance by it; a malformed byte counts as
  // a one-byte letter.
  auto at_space = [&](std::size_t& length) {
    char32_t cp;
    length = decode(text, i, cp);
    if (length == 0) {
      length = 1;
      return false;
    }
    return is_white_space(cp);
  };
  std::size_t n = 0;
  while (i < text.size() && at_space(n)) i += n;
  std::size_t start = i;
  while (i < text.size() && !at_space(n)) i += n;
  return std::string(text.substr(start, i - start));
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte characters lie outside A-Z, so they pass unchanged.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += "\"";
  return out;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(items[i]);
  }
  return out + "]";
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

std::string os_error_text(const std::error_code& ec) {
  // Only these two categories hold errno values; another category's number would get an unrelated
  // strerror text.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

std::string unicode_lowercase(std::string_view text) {
  // Created once and kept for the life of the process, so the result does not depend on the global
  // locale. If it cannot be created, only ASCII letters are lowered.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + n > text.size()) n = text.size() - i;
    // 0x7F >> n leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    char32_t cp = n == 1 ? c : (c & (0x7F >> n));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    if (utf8) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    else if (cp < 0x80) cp = static_cast<char32_t>(std::tolower(static_cast<int>(cp)));
    // Encoded afresh because the lowercase form may differ in length: the Kelvin sign U+212A takes
    // three bytes, its lowercase k one. For U+00E9 the two-byte branch gives C3 A9.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace studio
