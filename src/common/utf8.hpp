// UTF-8 decoding by the well-formed byte sequences of Unicode (no overlong forms, no surrogates, nothing
// above U+10FFFF) and the White_Space property: shared by label-name checks, the GQL lexer and the GQL
// expression text, which must agree on what a character is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velvaroot {

// One decoded character. When `valid` is false, `code` is 0 and `length` covers the undecodable bytes: the
// longest start of a well-formed sequence at that place, or the one byte that cannot start or continue one.
struct Utf8Char {
  char32_t code = 0;
  std::uint32_t length = 1;
  bool valid = true;
};

// Decodes the character at text[pos]; pos must be below text.size(). Never reads at or past text.size().
Utf8Char utf8_decode_at(std::string_view text, std::size_t pos) noexcept;

// The characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp) noexcept;

// Appends the UTF-8 form of `cp` (at most U+10FFFF; the caller has checked it is not a surrogate).
void append_utf8(std::string& out, char32_t cp);

}  // namespace velvaroot
