/*
 * Answers character questions from compiled-in tables: the general category by binary search over
 * run starts, and range properties by binary search over sorted ranges. map_case walks UTF-8 text,
 * maps ASCII inline and decodes other characters with utf8_decode_at. It looks each one up in the
 * lower or upper mapping table and appends the pool's code points with append_utf8. When lowering,
 * a capital sigma takes its form from the characters around it in the input. Malformed bytes are
 * copied as they stand.
 */
#include "common/unicode_text.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "common/utf8.hpp"

namespace velvaroot {

namespace {

// Inclusive range of code points. in_ranges searches the tables by first, so each table must be
// sorted and its ranges must not overlap.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// A character whose mapping differs from itself: `length` code points of kCaseMappingPool from `at`.
struct CaseMapping {
  char32_t code;
  std::uint16_t at;
  std::uint8_t length;
};

#include "common/unicode_tables.inc"

// upper_bound finds the first range that starts after cp, and only the range just before it can
// hold cp. Example: with ranges [0x41,0x5A] and [0x61,0x7A], cp 0x62 lands after the second, whose
// last 0x7A covers it. Cp 0x5F lands after the first and fails the test 0x5F <= 0x5A.
bool in_ranges(std::span<const CodeRange> ranges, char32_t cp) noexcept {
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                                   [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != ranges.begin() && cp <= std::prev(it)->last;
}

// The table is sorted by code. lower_bound plus the equality test gives the entry for cp, or null
// when cp has no entry and maps to itself.
const CaseMapping* find_mapping(std::span<const CaseMapping> table, char32_t cp) noexcept {
  const auto it = std::lower_bound(table.begin(), table.end(), cp,
                                   [](const CaseMapping& m, char32_t c) { return m.code < c; });
  return it != table.end() && it->code == cp ? &*it : nullptr;
}

// What the sigma context looks for around a character: a case-ignorable one is skipped (also when it is
// cased too, as U+0345 is), a cased one ends the search with success, anything else with failure.
enum class SigmaContext { Ignorable, Cased, Other };

SigmaContext sigma_context(char32_t cp) noexcept {
  if (in_ranges(kCaseIgnorableRanges, cp)) return SigmaContext::Ignorable;
  return in_ranges(kCasedRanges, cp) ? SigmaContext::Cased : SigmaContext::Other;
}

// Final_Sigma: the sigma at [pos, pos + length) follows a cased letter (case-ignorable characters between
// them allowed) and is not followed by one (the same allowance).
bool is_final_sigma(std::string_view text, std::size_t pos, std::size_t length) noexcept {
  bool preceded = false;
  for (std::size_t end = pos; end > 0;) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const Utf8Char c = utf8_decode_at(text, start);
    // The backward search stops with preceded false on a malformed character, or on one whose
    // decoded length does not reach back exactly to end.
    if (!c.valid || start + c.length != end) break;
    const SigmaContext kind = sigma_context(c.code);
    if (kind == SigmaContext::Ignorable) {
      end = start;
      continue;
    }
    preceded = kind == SigmaContext::Cased;
    break;
  }
  if (!preceded) return false;
  for (std::size_t i = pos + length; i < text.size();) {
    const Utf8Char c = utf8_decode_at(text, i);
    // Looking forward, malformed bytes count as the end of the word, and so does the end of the
    // text.
    if (!c.valid) return true;
    const SigmaContext kind = sigma_context(c.code);
    // Example: lowering ΟΔΟΣ, the last Σ follows the cased Ο and nothing follows it, so it becomes
    // ς. In ΣΑ nothing precedes the Σ, so it becomes σ.
    if (kind != SigmaContext::Ignorable) return kind != SigmaContext::Cased;
    i += c.length;
  }
  return true;
}

std::string map_case(std::string_view text, std::span<const CaseMapping> table, bool lower) {
  std::string out;
  // Reserves only the input size. Expansions, where one character maps to several, grow the string
  // past it.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // ASCII bytes are mapped without decoding or a table search. The sigma check reads text, not
    // out, so it sees the input's own neighbours.
    if (b0 < 0x80) {
      char c = static_cast<char>(b0);
      if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (!lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      out.push_back(c);
      ++i;
      continue;
    }
    const Utf8Char c = utf8_decode_at(text, i);
    if (!c.valid) {
      // Malformed bytes go through unchanged, c.length at a time, so the walk resumes at the next
      // byte that may start a character.
      out.append(text.substr(i, c.length));
    } else if (lower && c.code == U'\u03A3') {
      append_utf8(out, is_final_sigma(text, i, c.length) ? U'\u03C2' : U'\u03C3');
    } else if (const CaseMapping* m = find_mapping(table, c.code)) {
      // An entry may expand: one input character appends m->length code points taken from the pool
      // starting at m->at.
      for (std::size_t k = 0; k < m->length; ++k) append_utf8(out, kCaseMappingPool[m->at + k]);
    } else {
      out.append(text.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

}  // namespace

UnicodeCategory unicode_general_category(char32_t cp) noexcept {
  if (cp > 0x10FFFF) return UnicodeCategory::Cn;
  // kCategoryRunStart holds the first code point of each run of one category. upper_bound gives
  // the run after cp, and the entry before it holds cp's category. The first run must start at 0,
  // or cp 0 would index before the table.
  const auto it = std::upper_bound(kCategoryRunStart.begin(), kCategoryRunStart.end(), cp);
  return static_cast<UnicodeCategory>(kCategoryRunValue[static_cast<std::size_t>(it - kCategoryRunStart.begin()) - 1]);
}

bool unicode_is_grapheme_extend(char32_t cp) noexcept {
  return in_ranges(kGraphemeExtendRanges, cp);
}

std::string unicode_to_lower(std::string_view text) {
  return map_case(text, kLowerMappings, true);
}

std::string unicode_to_upper(std::string_view text) {
  return map_case(text, kUpperMappings, false);
}

// Only A–Z fold. The bytes of non-ASCII characters compare as they are, so É and é differ.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace velvaroot
