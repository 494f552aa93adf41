/*
 * Implements the UTF-8 text helpers. Lowering and uppering take a byte-wise ASCII path when no
 * byte is 0x80 or above, and otherwise hand the whole text to the Unicode case mappers. Trimming
 * decodes whole code points with decode_forward and tests them for White_Space. Counting and
 * slicing never decode: they only tell lead bytes from continuation bytes (10xxxxxx).
 */
#include "rows/expr/text.hpp"


#include "common/unicode_text.hpp"

namespace velvaroot {

namespace {

// Empty text counts as ASCII.
bool is_ascii(std::string_view text) noexcept {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Decodes the code point starting at `i`; returns it and advances `i`.
char32_t decode_forward(std::string_view text, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // The length comes from the lead byte alone. For example, 0xC3 0xA9 gives len 2, and cp = (0x03
  // << 6) | 0x29 = 0xE9.
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is shortened so reads stay in bounds; the caller
  // must ensure i < size.
  if (i + len > text.size()) len = text.size() - i;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_continuation(char c) noexcept {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string graph_text_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // A single non-ASCII byte sends the entire text to the full mapping, which may change its byte
  // length.
  return unicode_to_lower(text);
}

std::string graph_text_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return unicode_to_upper(text);
}

std::string_view graph_text_trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    // Advances one code point at a time; `next` is only committed when that code point is white
    // space.
    if (!is_white_space(decode_forward(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    std::size_t probe = start;
    if (!is_white_space(decode_forward(text, probe))) break;
    end = start;
  }
  // The result views the caller's buffer and is valid only while that buffer lives.
  return text.substr(begin, end - begin);
}

std::uint64_t graph_text_char_count(std::string_view text) {
  std::uint64_t n = 0;
  // Counts every byte that is not a continuation byte; "héllo" is 6 bytes and counts 5.
  for (char c : text) n += is_continuation(c) ? 0 : 1;
  return n;
}

// Each index step moves past one byte plus any continuation bytes after it. When end <= start, the
// second advance does nothing and the slice is empty. Indices past the text stop at its end.
std::string_view graph_text_slice(std::string_view text, std::uint64_t start, std::uint64_t end) {
  std::size_t i = 0;
  std::uint64_t index = 0;
  auto advance_to = [&](std::uint64_t target) {
    while (i < text.size() && index < target) {
      ++i;
      while (i < text.size() && is_continuation(text[i])) ++i;
      ++index;
    }
  };
  advance_to(start);
  const std::size_t begin = i;
  advance_to(end);
  return text.substr(begin, i - begin);
}

}  // namespace velvaroot
