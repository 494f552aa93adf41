#include "rows/expr/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <memory>

#include "common/engine_error.hpp"

namespace velvaroot {

namespace {

bool is_ascii(std::string_view text) noexcept {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

struct CaseMapCloser {
  void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

using CaseMapFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Root-locale full case mapping: no language-specific tailoring (no Turkish dotless i), which is what
// "the Unicode case mappings" mean for text of any language. ICU takes 32-bit lengths, so a text beyond
// that is mapped in pieces cut at character boundaries, each short enough that its mapping fits too.
std::string icu_case_map(std::string_view text, CaseMapFn map) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapCloser> csm(ucasemap_open("", 0, &status));
  if (U_FAILURE(status)) internal_fault("unicode case mapping is unavailable");
  constexpr std::size_t kPiece = std::size_t{1} << 28;  // mapped, at most three times longer
  std::string out;
  while (!text.empty()) {
    std::size_t n = std::min(text.size(), kPiece);
    while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    const auto length = static_cast<int32_t>(n);
    // Preflight for the exact output length, then map once.
    status = U_ZERO_ERROR;
    const int32_t needed = map(csm.get(), nullptr, 0, text.data(), length, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) internal_fault("unicode case mapping failed");
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(needed));
    status = U_ZERO_ERROR;
    map(csm.get(), out.data() + at, needed, text.data(), length, &status);
    if (U_FAILURE(status)) internal_fault("unicode case mapping failed");
    text.remove_prefix(n);
  }
  return out;
}

// Decodes the code point starting at `i`; returns it and advances `i`.
char32_t decode_forward(std::string_view text, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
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
  return icu_case_map(text, ucasemap_utf8ToLower);
}

std::string graph_text_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return icu_case_map(text, ucasemap_utf8ToUpper);
}

std::string_view graph_text_trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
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
  return text.substr(begin, end - begin);
}

std::uint64_t graph_text_char_count(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) n += is_continuation(c) ? 0 : 1;
  return n;
}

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
