// Choosing a compound index: the left-prefix rule with IN lists expanded, the range probe over the next
// field of a range declaration, and the refusals (too many expansions, an unsatisfied first field, values
// that cannot be encoded).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/numeric_range_key.hpp"
#include "common/secondary_index_key.hpp"
#include "query/node_compound_sources.hpp"

namespace velvaroot {
namespace {

using F = SecondaryIndexFieldManifest;
using K = CompoundIndexMatch::Kind;

// Builds a manifest entry for a compound node-field index with index id 9 and the given fields,
// kind and state. The state defaults to Ready, so only the "still building" case has to pass one.
// The later tests build their CompoundKeyDeclaration with the same 3 when they encode expected
// keys by hand.
SecondaryIndexManifestEntry declaration(std::vector<F> fields, SecondaryIndexKind kind,
                                        SecondaryIndexState state = SecondaryIndexState::Ready) {
  SecondaryIndexManifestEntry d;
  d.index_id = 9;
  d.target.target = SecondaryIndexTarget::NodeFieldIndex{3, std::move(fields)};
  d.kind = kind;
  d.state = state;
  return d;
}

NormalizedNodeFilter eq(const std::string& p, PropValue v) {
  return NormalizedNodeFilter{FilterPropertyEquals{p, std::move(v)}};
}
NormalizedNodeFilter in(const std::string& p, std::vector<PropValue> values) {
  FilterPropertyIn f;
  f.property = p;
  f.values = std::move(values);
  return NormalizedNodeFilter{std::move(f)};
}
NormalizedNodeFilter range(const std::string& p, std::optional<RangeBound> lo, std::optional<RangeBound> hi) {
  return NormalizedNodeFilter{FilterPropertyRange{p, std::move(lo), std::move(hi)}};
}

// A single conjunct becomes the filter itself, and two or more are wrapped in one FilterAnd.
// One-predicate cases therefore reach collect_compound_predicates without an AND around them.
NormalizedNodeQuery query_of(std::vector<NormalizedNodeFilter> conjuncts) {
  NormalizedNodeQuery q;
  q.filter = conjuncts.size() == 1 ? std::move(conjuncts.front())
                                   : NormalizedNodeFilter{FilterAnd<NormalizedNodeFilter>{std::move(conjuncts)}};
  return q;
}

PropValue S(const char* s) { return PropValue::string(s); }
PropValue I(std::int64_t v) { return PropValue::integer(v); }

// Each case feeds one conjunct list through collect_compound_predicates and choose_compound_index.
// It then checks the kind, the probe count and, for matches, how many leading fields were bound.
// For example, {fr, de} by paris gives 2 × 1 = 2 probes over a prefix of 2 fields.
TEST(NodeCompoundSources, ChoosesByTheLeftPrefixRule) {
  const std::vector<F> country_city{F::property("country"), F::property("city")};
  const std::vector<F> country_city_zip{F::property("country"), F::property("city"), F::property("zip")};
  std::vector<PropValue> zips;
  // Forty zip values, so 2 countries × 1 city × 40 zips = 80 tuples. The case expects
  // TooManyExpansions with no probes, which puts 80 above the chooser's limit.
  for (int i = 0; i < 40; ++i) zips.push_back(I(10000 + i));
  struct Case {
    const char* what;
    SecondaryIndexManifestEntry d;
    std::vector<NormalizedNodeFilter> conjuncts;
    K kind;
    std::size_t probes;
    std::uint64_t k;
  };
  // Range cases: a range on the first field satisfies no prefix, even on a range declaration. A
  // range right after an equality prefix gives K::Range with one probe. On an equality declaration
  // the same range is ignored, and the match stops at the 1-field prefix. "fr" together with IN
  // {de, it} leaves country no value, so the declaration is NotApplicable rather than refused by a
  // rule.
  const Case cases[] = {
      {"two countries and a city", declaration(country_city, SecondaryIndexKind::Equality),
       {in("country", {S("fr"), S("de")}), eq("city", S("paris"))}, K::Prefix, 2, 2},
      {"eighty tuples are too many", declaration(country_city_zip, SecondaryIndexKind::Equality),
       {in("country", {S("fr"), S("de")}), eq("city", S("x")), in("zip", zips)}, K::TooManyExpansions, 0, 0},
      {"the first field alone", declaration(country_city, SecondaryIndexKind::Equality), {eq("country", S("fr"))},
       K::Prefix, 1, 1},
      {"the first field unbound", declaration(country_city, SecondaryIndexKind::Equality), {eq("city", S("x"))},
       K::PrefixNotSatisfied, 0, 0},
      {"a range on the first field", declaration(country_city, SecondaryIndexKind::Range),
       {range("country", RangeBound::included(I(1)), std::nullopt)}, K::PrefixNotSatisfied, 0, 0},
      {"a range after the prefix of a range declaration", declaration(country_city, SecondaryIndexKind::Range),
       {eq("country", S("fr")), range("city", RangeBound::included(I(30)), std::nullopt)}, K::Range, 1, 1},
      {"the same range on an equality declaration", declaration(country_city, SecondaryIndexKind::Equality),
       {eq("country", S("fr")), range("city", RangeBound::included(I(30)), std::nullopt)}, K::Prefix, 1, 1},
      {"contradicting equalities leave no value", declaration(country_city, SecondaryIndexKind::Equality),
       {eq("country", S("fr")), in("country", {S("de"), S("it")})}, K::NotApplicable, 0, 0},
      {"a declaration still building", declaration(country_city, SecondaryIndexKind::Equality,
                                                   SecondaryIndexState::Building),
       {eq("country", S("fr"))}, K::NotApplicable, 0, 0},
  };
  for (const Case& c : cases) {
    const CompoundPredicateMap map = collect_compound_predicates(query_of(c.conjuncts));
    const CompoundIndexMatch m = choose_compound_index(c.d, map);
    EXPECT_EQ(m.kind, c.kind) << c.what;
    EXPECT_EQ(m.probes.size(), c.probes) << c.what;
    // matched_prefix_len is checked only for matches. The refusal kinds leave it unconstrained.
    if (c.kind == K::Prefix || c.kind == K::Range) {
      EXPECT_EQ(m.matched_prefix_len, c.k) << c.what;
    }
  }
}

// IN lists expand tuple-major: the tuples of the earlier fields in their order, each followed by the values
// of the next field in list order, so the last field varies fastest; each probe reads its own prefix.
TEST(NodeCompoundSources, ExpandedPrefixesAreTupleMajor) {
  const std::vector<F> fields{F::property("a"), F::property("b"), F::property("c")};
  // Encodes the expected keys independently of the chooser, with the same fields and the same 3 as
  // the declaration helper.
  const CompoundKeyDeclaration key_decl{fields, 3, 0};
  const std::vector<PropValue> as{S("x"), S("y")};
  const std::vector<PropValue> bs{I(1)};
  const std::vector<PropValue> cs{I(7), I(8), I(9)};
  // Two a values × one b × three c values gives the 6 prefixes and probes asserted below.
  const CompoundPredicateMap map = collect_compound_predicates(query_of({in("a", as), eq("b", bs[0]), in("c", cs)}));
  const CompoundIndexMatch m = choose_compound_index(declaration(fields, SecondaryIndexKind::Equality), map);
  ASSERT_EQ(m.kind, K::Prefix);
  ASSERT_EQ(m.prefixes.size(), 6u);
  ASSERT_EQ(m.probes.size(), 6u);
  // j walks the chooser's output while the loops rebuild the tuples: a in list order outside, c in
  // list order inside, so c varies fastest.
  std::size_t j = 0;
  for (const PropValue& a : as) {
    for (const PropValue& c : cs) {
      // CompoundFieldValue::property takes pointers to as, bs and c, which outlive the tuple for
      // the encoding call.
      const std::vector<CompoundFieldValue> tuple{CompoundFieldValue::property(&a),
                                                  CompoundFieldValue::property(&bs[0]),
                                                  CompoundFieldValue::property(&c)};
      // The dereference assumes that every tuple of strings and integers encodes successfully.
      const std::vector<std::uint8_t> want = *encode_compound_index_key(key_decl, tuple);
      EXPECT_EQ(m.prefixes[j], want) << "tuple " << j;
      EXPECT_EQ(m.probes[j].lower, want) << "tuple " << j;
      // An equality probe's lower bound is the prefix itself, and its upper bound is the prefix
      // followed by one 0xFF byte. For example, [x,1,7] becomes [enc, enc+FF].
      std::vector<std::uint8_t> upper = want;
      upper.push_back(0xFF);
      EXPECT_EQ(m.probes[j].upper, upper) << "tuple " << j;
      ++j;
    }
  }
}

TEST(NodeCompoundSources, RangeProbeKeys) {
  const std::vector<F> fields{F::property("country"), F::property("age")};
  const SecondaryIndexManifestEntry d = declaration(fields, SecondaryIndexKind::Range);
  const CompoundKeyDeclaration key_decl{fields, 3, 0};
  const PropValue fr = S("fr");
  const std::vector<CompoundFieldValue> prefix_values{CompoundFieldValue::property(&fr)};
  // The equality part of every probe in this test: country fr encoded alone as a one-field key.
  const std::vector<std::uint8_t> prefix = *encode_compound_index_key(key_decl, prefix_values);
  // Encodes only field ordinal 1 (age) for a given integer, so it can be appended to the prefix.
  // EXPECT_TRUE fails the test if that field value cannot be encoded.
  const auto component = [&](std::int64_t v) {
    const PropValue value = I(v);
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(compound_key_field_value(key_decl, 1, fields[1], CompoundFieldValue::property(&value), false, out));
    return out;
  };
  // Takes a by value, so join(prefix, …) leaves prefix itself unchanged for the next case.
  const auto join = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::optional<RangeBound> lo, hi;
    std::vector<std::uint8_t> lower, upper;
    bool lower_exclusive;
  };
  // Expected keys: an included lower bound is the prefix plus component(30), with lower_exclusive
  // false. An excluded lower bound keeps the same key and sets the flag instead. A missing lower
  // or upper bound becomes the prefix plus 0x10 or 0x11. An included upper bound of 40 appends
  // 0xFF after component(40), so keys that continue past 40 stay inside. An excluded upper bound
  // of 40 stops at the bare component.
  const Case cases[] = {
      {"at least 30", RangeBound::included(I(30)), std::nullopt, join(prefix, component(30)), join(prefix, {0x11}),
       false},
      {"above 30, below 40", RangeBound::excluded(I(30)), RangeBound::excluded(I(40)), join(prefix, component(30)),
       join(prefix, component(40)), true},
      {"at most 40", std::nullopt, RangeBound::included(I(40)), join(prefix, {0x10}),
       join(join(prefix, component(40)), {0xFF}), false},
  };
  for (const Case& c : cases) {
    // Country fr is the equality prefix and age the range field, which is the shape a range
    // declaration matches with exactly one probe.
    const CompoundPredicateMap map = collect_compound_predicates(query_of({eq("country", fr), range("age", c.lo, c.hi)}));
    const CompoundIndexMatch m = choose_compound_index(d, map);
    ASSERT_EQ(m.kind, K::Range) << c.what;
    ASSERT_EQ(m.probes.size(), 1u) << c.what;
    EXPECT_EQ(m.probes[0].lower, c.lower) << c.what;
    EXPECT_EQ(m.probes[0].upper, c.upper) << c.what;
    EXPECT_EQ(m.probes[0].lower_exclusive, c.lower_exclusive) << c.what;
  }
}

}  // namespace
}  // namespace velvaroot

namespace velvaroot {
namespace {

// Encodes an integer as a range sort key. The dereference assumes that integers always encode.
PlannerStatsKey key_of(std::int64_t v) { return NumericRangeSortKey::encode(PropValue::integer(v))->bytes(); }
// The bytes of a C string without its terminator, used as a raw prefix key.
std::vector<std::uint8_t> bytes_of(const char* s) { return std::vector<std::uint8_t>(s, s + std::strlen(s)); }

// Statistics for prefix length 1: the given distinct-prefix count and largest group. Two prefixes
// are listed exactly: "a" with 77 postings and "c" with 5.
CompoundIndexEngineStats prefix_stats(std::uint64_t total, std::uint64_t distinct, std::uint64_t max_postings) {
  CompoundIndexEngineStats stats;
  stats.total_postings = total;
  stats.prefix_stats.push_back({1, distinct, max_postings, {{bytes_of("a"), 77}, {bytes_of("c"), 5}}});
  return stats;
}

TEST(CompoundStatsEstimates, PrefixPostingsExactOrAveraged) {
  using Prefixes = std::vector<std::vector<std::uint8_t>>;
  struct Case {
    const char* what;
    CompoundIndexEngineStats stats;
    Prefixes prefixes;
    std::uint64_t k;
    std::uint64_t count;
    bool exact;
  };
  // Worked cases: listed prefixes are summed exactly, 77 + 5 = 82. An unlisted prefix gets
  // ceil(1000 / 30) = 34, or the largest group when that is bigger (50). Mixing the two gives 77 +
  // 34 = 111 and is not exact. No prefixes is an exact 0. A length with no statistics (k = 2)
  // falls back to all 1000 postings. With distinct = 0 the average is skipped and the largest
  // group, 3, is used.
  const Case cases[] = {
      {"a listed prefix", prefix_stats(1000, 30, 10), {bytes_of("a")}, 1, 77, true},
      {"two listed prefixes", prefix_stats(1000, 30, 10), {bytes_of("a"), bytes_of("c")}, 1, 82, true},
      {"an unlisted prefix: 1000 / 30 rounded up", prefix_stats(1000, 30, 10), {bytes_of("b")}, 1, 34, false},
      {"the largest group when above the average", prefix_stats(1000, 30, 50), {bytes_of("b")}, 1, 50, false},
      {"listed and unlisted", prefix_stats(1000, 30, 10), {bytes_of("a"), bytes_of("zz")}, 1, 111, false},
      {"no probe", prefix_stats(1000, 30, 10), {}, 1, 0, true},
      {"no statistics for the prefix length", prefix_stats(1000, 30, 10), {bytes_of("a")}, 2, 1000, false},
      {"no distinct prefix: the largest group", prefix_stats(1000, 0, 3), {bytes_of("b")}, 1, 3, false},
  };
  for (const Case& c : cases) {
    const CompoundStatsCount got = estimate_compound_prefix_from_stats(c.stats, c.prefixes, c.k);
    EXPECT_EQ(got.count, c.count) << c.what;
    EXPECT_EQ(got.exact, c.exact) << c.what;
  }
}

// Statistics of one prefix "a" holding `p` postings, and a histogram over field 1 of `w` entries between
// 0 and 100 in two buckets split at 50.
CompoundIndexEngineStats range_stats(std::uint64_t p, std::uint64_t w) {
  CompoundIndexEngineStats stats;
  stats.total_postings = w;
  stats.prefix_stats.push_back({1, 1, p, {{bytes_of("a"), p}}});
  CompoundRangeStats r;
  r.equality_prefix_len = 1;
  r.range_field_ordinal = 1;
  r.total_numeric_entries = w;
  r.min_key = key_of(0);
  r.max_key = key_of(100);
  r.buckets = {{key_of(50), w / 2}, {key_of(100), w - w / 2}};
  stats.range_stats.push_back(std::move(r));
  return stats;
}

// The range estimate is the prefix's postings scaled by the selected share of the histogram: p × S
// / W. For example, the first bucket gives 30 × 100 / 200 = 15. Bounds that miss the histogram or
// cross each other give an exact 0. Even the whole histogram (S = W, count 30) is only estimated.
TEST(CompoundStatsEstimates, RangeShareOfThePrefixPostings) {
  using Bound = std::optional<std::pair<PlannerStatsKey, bool>>;
  // A bound is an encoded key plus a flag, true for inclusive and false for exclusive. No bound at
  // all is nullopt.
  const auto incl = [](std::int64_t v) { return Bound{{key_of(v), true}}; };
  const auto excl = [](std::int64_t v) { return Bound{{key_of(v), false}}; };
  const std::vector<std::vector<std::uint8_t>> a{bytes_of("a")};
  constexpr std::uint64_t kBig = std::uint64_t{1} << 40;
  struct Case {
    const char* what;
    CompoundIndexEngineStats stats;
    Bound lower, upper;
    std::uint64_t count;
    bool exact;
  };
  const Case cases[] = {
      {"the whole histogram: S = W", range_stats(30, 200), incl(0), incl(100), 30, false},
      {"below the first key", range_stats(30, 200), std::nullopt, excl(0), 0, true},
      {"above the last key", range_stats(30, 200), excl(100), std::nullopt, 0, true},
      {"inverted bounds", range_stats(30, 200), incl(60), incl(40), 0, true},
      {"the first bucket: 100 x 30 / 200", range_stats(30, 200), std::nullopt, excl(50), 15, false},
      {"a small share is at least one", range_stats(1, 200), std::nullopt, excl(50), 1, false},
      // S = 2^40 of W = 2^41 entries over p = 2^40 postings: S x p = 2^80 wraps to 0 in 64 bits, which
      // would make the estimate 1; the share is 2^39.
      {"a product beyond 64 bits", range_stats(kBig, 2 * kBig), std::nullopt, excl(50), kBig / 2, false},
  };
  for (const Case& c : cases) {
    const CompoundStatsCount got = estimate_compound_range_from_stats(c.stats, a, 1, c.lower, c.upper);
    EXPECT_EQ(got.count, c.count) << c.what;
    EXPECT_EQ(got.exact, c.exact) << c.what;
  }
  // Without a histogram for the field the estimate is the whole index.
  const CompoundStatsCount none = estimate_compound_range_from_stats(range_stats(30, 200), a, 2, incl(0), incl(1));
  EXPECT_EQ(none.count, 200u);
  EXPECT_FALSE(none.exact);
}

}  // namespace
}  // namespace velvaroot
