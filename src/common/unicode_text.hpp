// Unicode character data the string functions and the GQL explain text need: full case mapping and the
// general category. Compiled-in tables (src/common/unicode_tables.inc, Unicode 15.0) instead of a Unicode
// library: the tables are about 60 KB, where the library's data alone is 30 MB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velvaroot {

enum class UnicodeCategory : std::uint8_t {
  Lu, Ll, Lt, Lm, Lo, Mn, Mc, Me, Nd, Nl, No, Pc, Pd, Ps, Pe, Pi,
  Pf, Po, Sm, Sc, Sk, So, Zs, Zl, Zp, Cc, Cf, Cs, Co, Cn,
};

// The general category of a code point; Cn (unassigned) above U+10FFFF.
UnicodeCategory unicode_general_category(char32_t cp) noexcept;

// The Grapheme_Extend property: combining marks and the other characters that extend a grapheme cluster.
bool unicode_is_grapheme_extend(char32_t cp) noexcept;

// Full case mapping without language tailoring (no Turkish dotless i, no Lithuanian dot): one character may
// become several (ß to SS, İ to i and a combining dot), and a capital sigma lowers to the final form ς at
// the end of a word. Bytes that are not well-formed UTF-8 are copied unchanged.
std::string unicode_to_lower(std::string_view text);
std::string unicode_to_upper(std::string_view text);

// Equality of two names ignoring the case of ASCII letters only: keywords and function names, whose
// spellings are ASCII, compare this way without a full case mapping.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace velvaroot
