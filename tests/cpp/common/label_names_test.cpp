// Label token names: which names pass, and which rule refuses the others (the first broken rule names
// the fault, so a name that breaks two reports the earlier one).
#include "common/label_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velvaroot {
namespace {

TEST(LabelTokenNames, ValidationTable) {
  const std::string kEmpty = "label token name must not be empty";
  const std::string kUtf8 = "label token name must be valid UTF-8";
  const std::string kSpace = "label token name must not contain leading or trailing whitespace";
  const std::string kControl = "label token name must not contain ASCII control characters or NUL";
  struct Case {
    std::string name;
    std::string fault;  // empty: valid
  };
  const Case cases[] = {
      {"Person", ""},
      {"a b", ""},
      {"~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./", ""},
      {"caf\xc3\xa9", ""},
      {"\xe6\x97\xa5\xe6\x9c\xac", ""},
      {std::string(kMaxLabelNameBytes, 'x'), ""},
      {"", kEmpty},
      {std::string(kMaxLabelNameBytes + 1, 'x'), "label token name must be at most 255 UTF-8 bytes, got 256"},
      {" a", kSpace},
      {"a ", kSpace},
      {"\ta", kSpace},
      {"a\n", kSpace},
      {"\u00a0a", kSpace},
      {"a\xe3\x80\x80", kSpace},
      {"a\tb", kControl},
      {std::string("a\0b", 3), kControl},
      {"a\x7f", kControl},
      {"\xff", kUtf8},
      {"a\xc3", kUtf8},
      {"\xc0\xaf", kUtf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name of " + std::to_string(c.name.size()) + " bytes: " + c.name.substr(0, 20));
    const Status got = validate_label_token_name(c.name);
    if (c.fault.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().display();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), "invalid operation: " + c.fault);
    }
  }
}

}  // namespace
}  // namespace velvaroot
