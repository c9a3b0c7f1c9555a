/*
 * Each function decodes UTF-8 into ICU's UTF-16 string and works on that; three of them encode the
 * result back. They share no state and do not call one another. Invalid bytes decode to U+FFFD,
 * which counts as visible, so they are neither dropped nor taken for marks.
 */
#include "common/unicode_fold.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace studio {

std::string fold_compatibility(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // NFKC_Casefold removes the default ignorables itself.
  const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
  // When ICU fails, the caller gets the input back unfolded, invalid bytes included.
  if (U_FAILURE(status)) return std::string(text);
  const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString folded = fold->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  folded.toUTF8String(out);
  return out;
}

std::string without_invisible(std::string_view text) {
  const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString kept;
  // moveIndex32 steps over a whole surrogate pair; a plain at++ would land on its second half and
  // append the same character twice.
  for (int32_t at = 0; at < source.length(); at = source.moveIndex32(at, 1)) {
    const UChar32 c = source.char32At(at);
    // Neither test covers the other: U+0600 is a format character but not default ignorable,
    // U+FE0F is default ignorable but a mark.
    if (u_charType(c) != U_FORMAT_CHAR && !u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) kept.append(c);
  }
  std::string out;
  kept.toUTF8String(out);
  return out;
}

std::string without_mapped_to_nothing(std::string_view text) {
  auto mapped_to_nothing = [](UChar32 c) {
    return c == 0x00AD || c == 0x034F || c == 0x1806 || (c >= 0x180B && c <= 0x180D) || (c >= 0x200B && c <= 0x200D) ||
           c == 0x2060 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF;
  };
  const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString kept;
  for (int32_t at = 0; at < source.length(); at = source.moveIndex32(at, 1))
    if (const UChar32 c = source.char32At(at); !mapped_to_nothing(c)) kept.append(c);
  std::string out;
  kept.toUTF8String(out);
  return out;
}

bool shows_no_letter(std::string_view text) {
  const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  for (int32_t at = 0; at < source.length(); at = source.moveIndex32(at, 1)) {
    const UChar32 c = source.char32At(at);
    // U+2800 is a symbol by category, so the mark mask misses it. U+0301 alone gives true; after
    // an "e" the loop already stopped with false.
    if (c != 0x2800 && (U_GET_GC_MASK(c) & U_GC_M_MASK) == 0) return false;
  }
  return true;
}

}  // namespace studio
