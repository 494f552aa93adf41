/*
 * Checks UTF-8 case conversion and the code point classifiers against tables of expected results.
 * Each case row runs through both unicode_to_lower and unicode_to_upper, so one row pins both
 * directions. The classifier checks probe single code points at the edges of ranges, including a
 * surrogate, unassigned points and a value beyond the code space.
 */
#include "common/unicode_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velvaroot {
namespace {

// One row of the case table: a name that labels failures, the input, and the expected result of
// each direction. An expected string may be longer or shorter in bytes than its input.
struct CaseCase {
  const char* name;
  std::string input;
  std::string lower;
  std::string upper;
};

// Full mappings that change a string's length, the sigma's context rules (case-ignorable characters such
// as the apostrophe and U+0345 are looked through, other characters end the look), and bytes that are not
// UTF-8, which pass through untouched.
TEST(UnicodeText, CaseMappings) {
  // Where a hex escape is followed by a letter that is also a hex digit, the literal is split into
  // two adjacent strings. Otherwise the escape would keep consuming hex digits and take that
  // letter into the byte.
  const CaseCase cases[] = {
      {"ascii", "MiXeD 123", "mixed 123", "MIXED 123"},
      {"sharp s grows", "stra\xc3\x9f" "e", "stra\xc3\x9f" "e", "STRASSE"},
      {"dotted capital I lowers to i and a dot", "\xc4\xb0", "i\xcc\x87", "\xc4\xb0"},
      {"ligature ff", "\xef\xac\x80", "\xef\xac\x80", "FF"},
      {"alpha with ypogegrammeni", "\xe1\xbe\xb3", "\xe1\xbe\xb3", "\xce\x91\xce\x99"},
      {"n preceded by apostrophe", "\xc5\x89", "\xc5\x89", "\xca\xbcN"},
      {"titlecase digraph", "\xc7\x85", "\xc7\x86", "\xc7\x84"},
      {"final sigma", "\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82", "\xce\x9f\xce\x94\xce\x9f\xce\xa3"},
      {"medial sigma", "\xce\xa3\xce\x91", "\xcf\x83\xce\xb1", "\xce\xa3\xce\x91"},
      {"lone sigma", "\xce\xa3", "\xcf\x83", "\xce\xa3"},
      {"sigma after apostrophe", "A'\xce\xa3", "a'\xcf\x82", "A'\xce\xa3"},
      {"sigma before apostrophe and letter", "A\xce\xa3'B", "a\xcf\x83'b", "A\xce\xa3'B"},
      {"sigma after a digit", "1\xce\xa3", "1\xcf\x83", "1\xce\xa3"},
      {"sigma after ypogegrammeni", "\xcd\x85\xce\xa3", "\xcd\x85\xcf\x83", "\xce\x99\xce\xa3"},
      {"sigma then space", "A\xce\xa3 b", "a\xcf\x82 b", "A\xce\xa3 B"},
      {"ill-formed bytes kept", "A\xff\xce\xa3\xc3", "a\xff\xcf\x83\xc3", "A\xff\xce\xa3\xc3"},
      {"astral letter", "\xf0\x90\x90\x80", "\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode_to_lower(c.input), c.lower) << c.name;
    EXPECT_EQ(unicode_to_upper(c.input), c.upper) << c.name;
  }
}

// 0xD800 and 0x110000 are built with char32_t{...} because a universal character name may not name
// a surrogate or a value past the code space. 0x110000 is one beyond the last code point and is
// expected as Cn.
TEST(UnicodeText, CategoriesAndGraphemeExtend) {
  const std::pair<char32_t, UnicodeCategory> categories[] = {
      {U'\0', UnicodeCategory::Cc},        {U' ', UnicodeCategory::Zs},       {U'A', UnicodeCategory::Lu},
      {U'\u00AD', UnicodeCategory::Cf},    {U'\u0378', UnicodeCategory::Cn},  {U'\u01C5', UnicodeCategory::Lt},
      {U'\u2028', UnicodeCategory::Zl},    {U'\u2029', UnicodeCategory::Zp},  {U'\u3000', UnicodeCategory::Zs},
      {U'\u4E00', UnicodeCategory::Lo},    {U'\u9FFF', UnicodeCategory::Lo},  {U'\uE000', UnicodeCategory::Co},
      {char32_t{0xD800}, UnicodeCategory::Cs}, {U'\uFFFF', UnicodeCategory::Cn}, {U'\U0001F600', UnicodeCategory::So},
      {U'\U0010FFFD', UnicodeCategory::Co}, {U'\U0010FFFF', UnicodeCategory::Cn}, {char32_t{0x110000}, UnicodeCategory::Cn},
  };
  for (const auto& [cp, category] : categories) {
    // The code point is cast to unsigned because streaming a char32_t is deleted in C++20, so a
    // failure prints it in hex.
    EXPECT_EQ(unicode_general_category(cp), category) << std::hex << static_cast<unsigned>(cp);
  }
  EXPECT_TRUE(unicode_is_grapheme_extend(U'\u0301'));   // combining acute accent
  EXPECT_TRUE(unicode_is_grapheme_extend(U'\u200C'));   // zero width non-joiner
  EXPECT_TRUE(unicode_is_grapheme_extend(U'\uFF9E'));   // halfwidth voiced sound mark
  EXPECT_FALSE(unicode_is_grapheme_extend(U'\U0001F3FB'));  // a skin tone modifier extends clusters by another rule
  EXPECT_FALSE(unicode_is_grapheme_extend(U'a'));
  // Adding one gives the code point right after U+200D, which is expected not to extend.
  EXPECT_FALSE(unicode_is_grapheme_extend(U'\u200D' + 1));
}

}  // namespace
}  // namespace velvaroot
