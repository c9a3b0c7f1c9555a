#pragma once
// The canonical text of a metadata payload: stored, hashed and sent byte for byte, so two
// builds of the program must write the same bytes for the same value.
//
//   - compact, no trailing line break;
//   - object members sorted by key, bytes compared as unsigned; a key given twice keeps its
//     last value (as a JSON map would);
//   - only '"', '\\' and characters below 0x20 escaped (\b \f \n \r \t, else \u00xx in lower
//     case); '/' and non-ASCII characters written as they are;
//   - integers (those held as signed or unsigned 64-bit values) in plain decimal;
//   - every other number in its shortest round-trip digits, laid out like this: with the
//     decimal point at position p of the digits (value = 0.DIGITS x 10^p),
//       0 < p <= 16 and the number whole   -> the digits, zeros to p, then ".0"  (1.0, 1e15 -> "1000000000000000.0")
//       0 < p <= 16                        -> the point inside the digits        (2.5, 123.456)
//       -5 < p <= 0                        -> "0." then -p zeros and the digits  (0.001, 0.00001)
//       otherwise                          -> d[.ddd]e<p-1>, no '+', no padding  (1e16, 1.5e-7, 1e100)
//     a negative number gets a leading '-' (also -0.0); a non-finite number is written null.
#include <string>

#include "common/json.hpp"

namespace studio {

std::string canonical_json_text(const Json& value);

}  // namespace studio
