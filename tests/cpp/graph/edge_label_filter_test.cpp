/*
 * Checks how edge label names resolve against a name-to-token map. Known names become ascending
 * tokens with duplicates removed. Unknown names are dropped with a single warning, and a list
 * where every name is unknown gives a filter that matches no label. An invalid name fails the
 * whole call wherever it appears. A resolved filter's accepts must also agree with the walk filter
 * it produces.
 */
#include "graph/edge_label_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velvaroot {
namespace {

// The tokens are not in name order (KNOWS 3, LIKES 1, OWNS 7), so sorting by token is visible in
// the results.
LabelTokenMap catalogue() {
  LabelTokenMap map;
  map.insert("KNOWS", 3);
  map.insert("LIKES", 1);
  map.insert("OWNS", 7);
  return map;
}

using Kind = ResolvedEdgeLabelFilter::Kind;

TEST(ResolveEdgeLabelFilter, ResolvesNamesToSortedUniqueTokens) {
  struct Case {
    std::vector<std::string> names;
    Kind kind;
    std::vector<LabelId> tokens;
    bool warned;
  };
  // "knows" in lower case counts as unknown, so only OWNS survives in the last case; two unknown
  // names still give one warning, not one per name.
  const Case cases[] = {
      {{}, Kind::Unfiltered, {}, false},
      {{"KNOWS"}, Kind::Labels, {3}, false},
      {{"KNOWS", "KNOWS"}, Kind::Labels, {3}, false},
      // Names in descending token order still give ascending tokens.
      {{"OWNS", "KNOWS", "LIKES"}, Kind::Labels, {1, 3, 7}, false},
      {{"NOPE"}, Kind::NoKnownLabel, {}, true},
      {{"NOPE", "ALSO_NOPE"}, Kind::NoKnownLabel, {}, true},
      {{"NOPE", "OWNS", "knows"}, Kind::Labels, {7}, true},
  };
  const LabelTokenMap map = catalogue();
  for (const Case& c : cases) {
    auto got = resolve_edge_label_filter(map, std::span<const std::string>(c.names));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->filter.kind(), c.kind) << c.names.size();
    EXPECT_EQ(std::vector<LabelId>(got->filter.tokens().begin(), got->filter.tokens().end()), c.tokens);
    const std::vector<QueryPlanWarningKind> expected_warnings =
        c.warned ? std::vector{QueryPlanWarningKind::UnknownEdgeLabel} : std::vector<QueryPlanWarningKind>{};
    EXPECT_EQ(got->warnings, expected_warnings);
  }
}

// Forty names, each listed twice and in descending token order, must come out as the forty tokens
// 1 to 40 in ascending order, with no repeats.
TEST(ResolveEdgeLabelFilter, ManyTokensTakeTheGeneralSort) {
  LabelTokenMap map;
  std::vector<std::string> names;
  for (LabelId id = 40; id >= 1; --id) {
    map.insert("L" + std::to_string(id), id);
    names.push_back("L" + std::to_string(id));
    names.push_back("L" + std::to_string(id));
  }
  auto got = resolve_edge_label_filter(map, std::span<const std::string>(names));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->filter.tokens().size(), 40u);
  for (LabelId id = 1; id <= 40; ++id) EXPECT_EQ(got->filter.tokens()[id - 1], id);
}

TEST(ResolveEdgeLabelFilter, InvalidNameFailsEvenAfterAnUnknownOrBeforeAKnownName) {
  struct Case {
    std::vector<std::string> names;
    std::string message;
  };
  // The empty name fails even after the unknown "NOPE", and " x" fails even after the known
  // "KNOWS"; 256 bytes is one over the limit the message states.
  const Case cases[] = {
      {{"", "KNOWS"}, "invalid operation: label token name must not be empty"},
      {{"NOPE", ""}, "invalid operation: label token name must not be empty"},
      {{"KNOWS", " x"}, "invalid operation: label token name must not contain leading or trailing whitespace"},
      {{"a\tb"}, "invalid operation: label token name must not contain ASCII control characters or NUL"},
      {{std::string(256, 'x')}, "invalid operation: label token name must be at most 255 UTF-8 bytes, got 256"},
  };
  const LabelTokenMap map = catalogue();
  for (const Case& c : cases) {
    auto got = resolve_edge_label_filter(map, std::span<const std::string>(c.names));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidOperation);
    EXPECT_EQ(got.error().display(), c.message);
  }
}

TEST(ResolvedEdgeLabelFilter, AcceptsAndWalkFilterAgree) {
  const ResolvedEdgeLabelFilter all = ResolvedEdgeLabelFilter::unfiltered();
  // Built from {7, 3, 7}, the filter holds two tokens, as the walk filter check below confirms.
  const ResolvedEdgeLabelFilter some = ResolvedEdgeLabelFilter::labels({7, 3, 7});
  // Matches no label, yet its walk filter counts as given with an empty label list; that differs
  // from unfiltered, whose walk filter is not given.
  const ResolvedEdgeLabelFilter none = ResolvedEdgeLabelFilter::no_known_label();
  for (LabelId id : {1u, 3u, 5u, 7u}) {
    EXPECT_TRUE(all.accepts(id));
    EXPECT_EQ(some.accepts(id), id == 3 || id == 7);
    EXPECT_FALSE(none.accepts(id));
  }
  EXPECT_FALSE(all.walk_filter().given());
  EXPECT_TRUE(some.walk_filter().given());
  EXPECT_EQ(some.walk_filter().labels().size(), 2u);
  EXPECT_TRUE(none.walk_filter().given());
  EXPECT_TRUE(none.walk_filter().labels().empty());
}

}  // namespace
}  // namespace velvaroot
