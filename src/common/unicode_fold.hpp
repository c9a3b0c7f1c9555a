#pragma once
// Text as a resolver reads it after compatibility mapping: what looks different on the page may
// name the same host or robot.
#include <string>
#include <string_view>

namespace studio {

// NFKC with case folding, and the characters that are ignored by default (zero-width spaces,
// joiners, variation selectors, soft hyphens) removed. Invalid UTF-8 reads as U+FFFD.
std::string fold_compatibility(std::string_view text);

// `text` without its format characters and the characters ignored by default: what is left
// of it on the page.
std::string without_invisible(std::string_view text);

// `text` without the characters a host name's nameprep maps to nothing (soft hyphens, the
// Mongolian todo soft hyphen and free variation selectors, zero-width spaces and joiners,
// variation selectors, the byte order mark); some are not ignored by default.
std::string without_mapped_to_nothing(std::string_view text);

// Whether every character of `text` is a combining mark or the blank braille pattern: a text
// that shows no letter of its own (also an empty one).
bool shows_no_letter(std::string_view text);

}  // namespace studio
