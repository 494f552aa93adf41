// Binding a call's parameters: every referenced name present, and the referenced values held to the byte,
// item and depth limits one by one and in total, each error naming the parameter being walked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql/check/options.hpp"
#include "gql/check/params.hpp"

namespace velvaroot {
namespace {

using Spans = std::map<std::string, SourceSpan, std::less<>>;

GqlParamValue str(std::string s) {
  return GqlParamValue{std::move(s)};
}
GqlParamValue bytes(std::string s) {
  return GqlParamValue{GqlParamBytes{std::move(s)}};
}
GqlParamValue list(std::vector<GqlParamValue> items) {
  return GqlParamValue{std::move(items)};
}
GqlParamValue map(std::vector<GqlParamEntry> entries) {
  return GqlParamValue{std::move(entries)};
}
GqlParamValue nested_lists(int depth) {
  GqlParamValue v = list({});
  for (int i = 1; i < depth; ++i) {
    GqlParamList outer;
    outer.push_back(std::move(v));
    v = GqlParamValue{std::move(outer)};
  }
  return v;
}

struct Outcome {
  bool ok = true;
  std::string name, expected, message;
  SourceSpan span{};
};

Outcome bind(const std::vector<std::string>& names, const GqlParamMap& params, const GqlExecutionOptions& options,
             const Spans& spans = {}) {
  auto r = gql_bind_parameters(names, spans, params, options);
  if (r) return {};
  EXPECT_EQ(r.error().kind(), ErrorKind::GqlParameter);
  return {false, r.error().name(), r.error().expected(), r.error().message(), r.error().span()};
}

GqlExecutionOptions small(std::uint64_t bytes, std::uint64_t items, std::uint64_t depth) {
  GqlExecutionOptions o;
  o.max_param_bytes = bytes;
  o.max_literal_items = items;
  o.max_ast_depth = depth;
  return o;
}

TEST(GqlParams, MissingNamesAndStatementsWithoutParameters) {
  const GqlParamMap params{{"a", str("x")}, {"unused", str(std::string(5'000'000, 'x'))}};
  // Nothing referenced: whatever the map holds is never looked at.
  EXPECT_TRUE(bind({}, params, {}).ok);
  EXPECT_TRUE(bind({"a"}, params, {}).ok);

  const SourceSpan at{7, 2, 1, 8};
  const Outcome missing = bind({"a", "b"}, params, {}, Spans{{"b", at}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.name, "b");
  EXPECT_EQ(missing.expected, "GqlParamValue");
  EXPECT_EQ(missing.message, "missing parameter '$b'");
  EXPECT_EQ(missing.span, at);
  // A name without a recorded span is reported at line 1, column 1.
  EXPECT_EQ(bind({"zz"}, params, {}).span, (SourceSpan{0, 0, 1, 1}));
  // Names are compared byte for byte.
  EXPECT_FALSE(bind({"A"}, params, {}).ok);
}

TEST(GqlParams, EachLimitAloneAndInTotal) {
  const GqlExecutionOptions o = small(10, 3, 2);
  struct Case {
    const char* what;
    GqlParamMap params;
    std::vector<std::string> names;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"string at the limit", {{"p", str(std::string(10, 's'))}}, {"p"}, {}},
      {"string one over",
       {{"p", str(std::string(11, 's'))}},
       {"p"},
       {false, "p", "max_param_bytes <= 10", "parameter '$p' string is 11 bytes, exceeding max_param_bytes of 10"}},
      {"bytes one over",
       {{"p", bytes(std::string(11, 'b'))}},
       {"p"},
       {false, "p", "max_param_bytes <= 10", "parameter '$p' bytes is 11 bytes, exceeding max_param_bytes of 10"}},
      {"map keys count as bytes",
       {{"p", map({{"abcdef", str("")}, {"ghijkl", str("")}})}},
       {"p"},
       {false, "p", "max_param_bytes <= 10",
        "referenced GQL parameters contain more than max_param_bytes=10 total string/bytes/map-key bytes"}},
      {"one long map key",
       {{"p", map({{std::string(11, 'k'), str("")}})}},
       {"p"},
       {false, "p", "max_param_bytes <= 10", "parameter '$p' map key is 11 bytes, exceeding max_param_bytes of 10"}},
      // The total runs over every referenced parameter and is blamed on the one counted second.
      {"byte total over two parameters",
       {{"a", str(std::string(6, 'a'))}, {"b", str(std::string(6, 'b'))}},
       {"a", "b"},
       {false, "b", "max_param_bytes <= 10",
        "referenced GQL parameters contain more than max_param_bytes=10 total string/bytes/map-key bytes"}},
      {"unreferenced values are not counted",
       {{"a", str(std::string(6, 'a'))}, {"b", str(std::string(6, 'b'))}},
       {"b"},
       {}},
      {"list over the item limit",
       {{"p", list({str(""), str(""), str(""), str("")})}},
       {"p"},
       {false, "p", "max_literal_items <= 3",
        "parameter '$p' list contains 4 items, exceeding max_literal_items of 3"}},
      {"map over the item limit",
       {{"p", map({{"a", {}}, {"b", {}}, {"c", {}}, {"d", {}}})}},
       {"p"},
       {false, "p", "max_literal_items <= 3", "parameter '$p' map contains 4 items, exceeding max_literal_items of 3"}},
      {"item total over nested lists",
       {{"p", list({list({str(""), str("")}), str("")})}},
       {"p"},
       {false, "p", "max_literal_items <= 3",
        "referenced GQL parameters contain more than max_literal_items=3 total list/map items"}},
      {"depth at the limit", {{"p", nested_lists(2)}}, {"p"}, {}},
      {"depth one over",
       {{"p", nested_lists(3)}},
       {"p"},
       {false, "p", "max_ast_depth <= 2", "parameter '$p' nested list/map depth exceeds max_ast_depth of 2"}},
      {"a map inside a list counts a level",
       {{"p", list({map({{"k", list({})}})})}},
       {"p"},
       {false, "p", "max_ast_depth <= 2", "parameter '$p' nested list/map depth exceeds max_ast_depth of 2"}},
      // Scalars count toward nothing; an empty list is one level and no items.
      {"scalars and an empty list",
       {{"p", list({GqlParamValue{}, GqlParamValue{true}, GqlParamValue{std::int64_t{-5}},
                    GqlParamValue{std::uint64_t{1} << 63}})},
        {"q", list({})}},
       {"p", "q"},
       {false, "p", "max_literal_items <= 3",
        "parameter '$p' list contains 4 items, exceeding max_literal_items of 3"}},
      {"scalars alone", {{"p", GqlParamValue{2.5}}, {"q", list({})}}, {"p", "q"}, {}},
  };
  for (const Case& c : cases) {
    const Outcome got = bind(c.names, c.params, o);
    EXPECT_EQ(got.ok, c.want.ok) << c.what;
    EXPECT_EQ(got.name, c.want.name) << c.what;
    EXPECT_EQ(got.expected, c.want.expected) << c.what;
    EXPECT_EQ(got.message, c.want.message) << c.what;
  }
}

// The first failing check ends the walk: elements are visited first to last, so a list whose first element
// breaks the byte limit and whose second breaks the depth limit reports bytes; reversed, depth.
TEST(GqlParams, TheFirstFailureInWalkOrderIsReported) {
  const GqlExecutionOptions o = small(4, 100, 2);
  const Outcome bytes_first = bind({"p"}, {{"p", list({str("toolong"), nested_lists(3)})}}, o);
  EXPECT_EQ(bytes_first.expected, "max_param_bytes <= 4");
  const Outcome depth_first = bind({"p"}, {{"p", list({nested_lists(3), str("toolong")})}}, o);
  EXPECT_EQ(depth_first.expected, "max_ast_depth <= 2");
  // A map's keys are all counted before any of its values is walked.
  const Outcome keys_first = bind({"p"}, {{"p", map({{"a", nested_lists(3)}, {"bbbbb", str("")}})}}, o);
  EXPECT_EQ(keys_first.expected, "max_param_bytes <= 4");
}

TEST(GqlParams, DefaultLimitsAndDeepValues) {
  const GqlExecutionOptions defaults;
  const std::string big(600'000, 'x');
  const Outcome two_big = bind({"a", "b"}, {{"a", str(big)}, {"b", str(big)}}, defaults);
  EXPECT_EQ(two_big.name, "b");
  EXPECT_EQ(two_big.message,
            "referenced GQL parameters contain more than max_param_bytes=1048576 total string/bytes/map-key bytes");
  EXPECT_TRUE(bind({"p"}, {{"p", nested_lists(256)}}, defaults).ok);
  EXPECT_EQ(bind({"p"}, {{"p", nested_lists(257)}}, defaults).message,
            "parameter '$p' nested list/map depth exceeds max_ast_depth of 256");
  // The walk keeps its own stack: a value nested far deeper than any limit is refused, not a crash.
  GqlExecutionOptions unlimited;
  unlimited.max_ast_depth = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(bind({"p"}, {{"p", nested_lists(2000)}}, unlimited).ok);
  // The running total cannot wrap around.
  GqlExecutionOptions huge;
  huge.max_param_bytes = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_FALSE(gql_check_param_bytes_limit("p", {}, 2, "string", total, huge));
  EXPECT_EQ(total, std::numeric_limits<std::uint64_t>::max() - 1);
}

}  // namespace
}  // namespace velvaroot
