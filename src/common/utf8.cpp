/*
 * Decodes one UTF-8 character at a time by the table of well-formed sequences, tests White_Space,
 * and encodes a code point back to UTF-8. For lead bytes E0, ED, F0 and F4 the decoder narrows the
 * range allowed for the second byte. That rejects overlong forms, surrogates and values above
 * U+10FFFF without checking the decoded value afterwards.
 */
#include "common/utf8.hpp"

namespace velvaroot {

Utf8Char utf8_decode_at(std::string_view text, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::uint32_t continuation = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t code = 0;
  // C0 and C1 are absent because they could only start overlong forms of ASCII. They, F5–FF and
  // bare continuation bytes all fall to the one-byte invalid result.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    continuation = 1;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    continuation = 2;
    code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // below is overlong
    if (b0 == 0xED) hi = 0x9F;  // above is a surrogate
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    continuation = 3;
    code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // below is overlong
    if (b0 == 0xF4) hi = 0x8F;  // above is past U+10FFFF
  } else {
    return {0, 1, false};
  }
  for (std::uint32_t i = 1; i <= continuation; ++i) {
    // A truncated or broken sequence reports length i, the bytes accepted so far. For E2 82 at the
    // end of the text the result is {0, 2, false}.
    if (pos + i >= text.size()) return {0, i, false};
    const unsigned char b = byte(pos + i);
    if (b < lo || b > hi) return {0, i, false};
    // Example: E2 82 AC starts with code 0x2, then becomes 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
    code = (code << 6) | (b & 0x3F);
    // Only the second byte has a narrowed range; every later byte takes the full range 80–BF.
    lo = 0x80;
    hi = 0xBF;
  }
  return {code, continuation + 1, true};
}

bool is_unicode_white_space(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // Example: U+00E9 gives 0xC0 | 0x03 = C3, then 0x80 | 0x29 = A9.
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

}  // namespace velvaroot
