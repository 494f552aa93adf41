// Filter normalization: canonical shapes, exact numeric ranges, contradictions inside And, constant
// folding, error texts, and order independence (the same tree written any way normalizes alike).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "query/query_filters.hpp"

namespace velvaroot {
namespace {

using NF = NodeFilter;
using EF = EdgeFilter;

// Tests for filter normalization. One-letter helpers build values, and short builders build node
// filter trees. describe turns a normalized node or edge tree into compact text, and outcome
// returns either that text or the error display, so each case compares one string. The tables
// cover node shapes, folding and error texts, and where edge filters differ. Further tests check
// that shuffling and nesting do not change the result, that And children are ordered by canonical
// key, that nesting depth is limited, and that numeric range containment and intersection are
// exact.
PropValue I(std::int64_t v) {
  return PropValue::integer(v);
}
PropValue U(std::uint64_t v) {
  return PropValue::uinteger(v);
}
PropValue D(double v) {
  return PropValue::floating(v);
}
PropValue S(std::string v) {
  return PropValue::string(std::move(v));
}

NF eq(std::string k, PropValue v) {
  return NF{FilterPropertyEquals{std::move(k), std::move(v)}};
}
// Builds a FilterPropertyValues. The expected strings show normalization turning it into a
// FilterPropertyIn, or into a single equality once duplicates are removed.
NF in(std::string k, std::vector<PropValue> v) {
  return NF{FilterPropertyValues{std::move(k), std::move(v)}};
}
NF range(std::string k, std::optional<FilterBound> lo, std::optional<FilterBound> hi) {
  return NF{FilterPropertyRange{std::move(k), std::move(lo), std::move(hi)}};
}
NF exists(std::string k) {
  return NF{FilterPropertyExists{std::move(k)}};
}
NF missing(std::string k) {
  return NF{FilterPropertyMissing{std::move(k)}};
}
NF key_in(std::vector<std::string> keys) {
  return NF{FilterKeyIn{std::move(keys)}};
}
// Both ends are included unless the last two flags say otherwise. id_range(3, 3, true, false), for
// example, is the point 3 with its upper end excluded.
NF id_range(std::optional<std::uint64_t> lo, std::optional<std::uint64_t> hi, bool li = true, bool hi_inc = true) {
  return NF{FilterIdRange{lo, hi, li, hi_inc}};
}
FilterBound inc(PropValue v) {
  return FilterBound::included(std::move(v));
}
FilterBound exc(PropValue v) {
  return FilterBound::excluded(std::move(v));
}

// A kind letter prefixes each value so that I1, U1 and F1.000000 stay distinct in the expected
// text. std::to_string writes a double with six decimals. Kinds not listed print as "?".
std::string describe_value(const PropValue& v) {
  switch (v.kind()) {
    case PropKind::Int:
      return "I" + std::to_string(v.as_int());
    case PropKind::UInt:
      return "U" + std::to_string(v.as_uint());
    case PropKind::Float:
      return "F" + std::to_string(v.as_float());
    case PropKind::String:
      return "'" + v.as_string() + "'";
    default:
      return "?";
  }
}

// An absent bound prints as "-". Otherwise "[" marks an included bound and "(" an excluded one,
// followed by the value. No closing mark is written, so "[I1 (I5" means 1 <= x < 5.
std::string describe_bound(const std::optional<RangeBound>& b) {
  if (!b) return "-";
  return (b->is_included() ? "[" : "(") + describe_value(b->value);
}

// One visitor serves both the node and the edge normalized trees. And and Or children are joined
// with "; " in their stored order, so an expected string also pins down the order of the children.
template <class Tree>
std::string describe(const Tree& f) {
  struct V {
    std::string operator()(const FilterAlwaysTrue&) const { return "true"; }
    std::string operator()(const FilterAlwaysFalse&) const { return "false"; }
    // Only the ends are printed, not whether they are included, so "id(3,3)" is the closed point.
    std::string operator()(const FilterIdRange& r) const {
      return "id(" + (r.lower ? std::to_string(*r.lower) : "-") + "," + (r.upper ? std::to_string(*r.upper) : "-") +
             ")";
    }
    std::string operator()(const FilterKeyEquals& k) const { return "key=" + k.key; }
    std::string operator()(const FilterKeyIn& k) const {
      std::string s = "key in";
      for (const auto& key : k.keys) s += " " + key;
      return s;
    }
    std::string operator()(const FilterPropertyEquals& e) const { return e.property + "=" + describe_value(e.value); }
    std::string operator()(const FilterPropertyIn& e) const {
      std::string s = e.property + " in";
      for (const auto& v : e.values) s += " " + describe_value(v);
      return s;
    }
    std::string operator()(const FilterPropertyRange& r) const {
      return r.property + " range " + describe_bound(r.lower) + " " + describe_bound(r.upper);
    }
    std::string operator()(const FilterPropertyExists& e) const { return e.property + " exists"; }
    std::string operator()(const FilterPropertyMissing& e) const { return e.property + " missing"; }
    // Both ends are plain numbers here. An updated-at filter given only an upper bound therefore
    // prints the int64 minimum as its lower end.
    std::string operator()(const FilterUpdatedAtRange& r) const {
      return "updated(" + std::to_string(r.lower) + "," + std::to_string(r.upper) + ")";
    }
    std::string operator()(const FilterWeightRange& r) const {
      return "weight(" + (r.lower ? std::to_string(*r.lower) : "-") + "," + (r.upper ? std::to_string(*r.upper) : "-") +
             ")";
    }
    // Created, valid-from and valid-to ranges print only their kind name. The tables check them
    // through folding to "false" or through error texts.
    std::string operator()(const FilterCreatedAtRange&) const { return "created"; }
    std::string operator()(const FilterValidAt& v) const { return "valid_at " + std::to_string(v.at); }
    std::string operator()(const FilterValidFromRange&) const { return "valid_from"; }
    std::string operator()(const FilterValidToRange&) const { return "valid_to"; }
    std::string operator()(const FilterAnd<Tree>& a) const { return join("and", a.children); }
    std::string operator()(const FilterOr<Tree>& o) const { return join("or", o.children); }
    std::string operator()(const FilterNot<Tree>& n) const { return "not(" + describe(*n.child) + ")"; }
    static std::string join(const char* word, const std::vector<Tree>& children) {
      std::string s = std::string(word) + "(";
      for (std::size_t i = 0; i < children.size(); ++i) s += (i ? "; " : "") + describe(children[i]);
      return s + ")";
    }
  };
  return std::visit(V{}, f.node);
}

// An error prints as "error: " followed by its display text, so failures and shapes can share one
// expected-string column.
std::string outcome(const Result<NormalizedNodeFilter>& r) {
  return r ? describe(*r) : "error: " + r.error().display();
}
std::string outcome(const Result<NormalizedEdgeFilter>& r) {
  return r ? describe(*r) : "error: " + r.error().display();
}

// Node normalization cases. Duplicates collapse, single-value lists become equalities, empty
// ranges and contradictions inside an And fold to false, Or drops false children and becomes true
// when any child is true, and Nots cancel in pairs.
TEST(NormalizeNodeFilter, CanonicalShapesFoldsAndErrors) {
  // 2^53 is the last point where every integer is exactly a double. 2^53 + 1 would round to 2^53
  // if converted, so only an exact comparison keeps it above a double bound of 2^53.
  const std::int64_t two53 = std::int64_t{1} << 53;
  // name labels a failure, and expected holds either the describe text or "error: " plus the error
  // display.
  struct Case {
    const char* name;
    NF input;
    std::string expected;
  };
  // Worked examples from the table. I1, F1.0 and U1 are one number and collapse to a=I1. The range
  // [5, 5.0) is empty and folds to false, while [U5, F5.0] stays with its bounds as written. An
  // And stops at the first child that decides it: a false child before a malformed one gives
  // false, and the malformed one first gives its error. An exists test is dropped only for a
  // property fixed by an equality, so b exists stays beside a=I1.
  const Case cases[] = {
      {"in dedupes", in("age", {I(1), I(1), I(2)}), "age in I1 I2"},
      {"in of one value", in("age", {I(1), I(1)}), "age=I1"},
      {"in of equal numbers", in("age", {I(1), D(1.0), U(1)}), "age=I1"},
      {"in empty", in("age", {}), "error: invalid operation: property in filters must contain at least one value"},
      {"in empty key", in("", {I(1)}), "error: invalid operation: property in filter property key must be non-empty"},
      {"key in sorted", key_in({"b", "a", "b"}), "key in a b"},
      {"key in of one", key_in({"a"}), "key=a"},
      {"key in empty", key_in({}), "error: invalid operation: node key in filters must contain at least one value"},
      {"key in empty key", key_in({"a", ""}), "error: invalid operation: node key in filters require non-empty keys"},
      {"key equals empty", NF{FilterKeyEquals{""}},
       "error: invalid operation: node key equals filters require a non-empty key"},
      {"int vs excluded float point", range("a", inc(I(5)), exc(D(5.0))), "false"},
      {"uint vs included float point", range("a", inc(U(5)), inc(D(5.0))), "a range [U5 [F5.000000"},
      {"exact above 2^53", range("a", inc(I(two53 + 1)), inc(D(static_cast<double>(two53)))), "false"},
      {"string bound", range("a", inc(S("x")), std::nullopt),
       "error: invalid operation: range bound must be a finite numeric scalar"},
      {"infinite bound", range("a", std::nullopt, inc(D(std::numeric_limits<double>::infinity()))),
       "error: invalid operation: non-finite float is not valid for numeric range bounds"},
      {"no bound", range("a", std::nullopt, std::nullopt),
       "error: invalid operation: range query requires at least one finite numeric bound"},
      {"eq contradiction", node_filter_and({eq("a", I(1)), eq("a", I(2))}), "false"},
      {"eq same number twice", node_filter_and({eq("a", I(1)), eq("a", D(1.0))}), "a=I1"},
      {"eq outside range", node_filter_and({eq("a", I(3)), range("a", inc(I(5)), std::nullopt)}), "false"},
      {"string eq beside range", node_filter_and({eq("a", S("x")), range("a", std::nullopt, inc(I(9)))}), "false"},
      {"exists dropped beside eq", node_filter_and({exists("a"), eq("a", I(1))}), "a=I1"},
      {"exists and missing", node_filter_and({exists("a"), missing("a")}), "false"},
      {"eq and missing", node_filter_and({missing("a"), eq("a", I(1))}), "false"},
      {"only the fixed property's exists goes",
       node_filter_and({exists("b"), exists("a"), eq("c", I(2)), eq("a", I(1)), exists("c")}),
       "and(a=I1; c=I2; b exists)"},
      {"eq inside a range of another property", node_filter_and({eq("a", I(3)), range("b", inc(I(5)), std::nullopt)}),
       "and(a=I3; b range [I5 -)"},
      {"eq inside its range", node_filter_and({range("a", inc(I(1)), exc(I(5))), eq("a", I(3))}),
       "and(a=I3; a range [I1 (I5)"},
      {"ranges meeting at a point",
       node_filter_and({range("a", inc(I(1)), inc(I(5))), range("a", inc(I(5)), inc(I(9)))}),
       "and(a range [I1 [I5; a range [I5 [I9)"},
      {"ranges meeting at an excluded point",
       node_filter_and({range("a", inc(I(1)), exc(I(5))), range("a", inc(I(5)), inc(I(9)))}), "false"},
      {"empty child first", node_filter_and({id_range(5, 4), in("", {})}), "false"},
      {"malformed child first", node_filter_and({in("", {}), id_range(5, 4)}),
       "error: invalid operation: property in filter property key must be non-empty"},
      {"node in beside missing stays", node_filter_and({in("a", {I(1), I(2)}), missing("a")}),
       "and(a in I1 I2; a missing)"},
      {"and empty", node_filter_and({}), "error: invalid operation: and filters must contain at least one child"},
      {"and of one", node_filter_and({eq("a", I(1))}), "a=I1"},
      {"or with true child", node_filter_or({eq("a", I(1)), node_filter_not(id_range(5, 4))}), "true"},
      {"or with false child", node_filter_or({eq("a", I(1)), id_range(5, 4)}), "a=I1"},
      {"or all false", node_filter_or({id_range(5, 4)}), "false"},
      {"or empty", node_filter_or({}), "error: invalid operation: or filters must contain at least one child"},
      {"or flattens and orders", node_filter_or({exists("b"), node_filter_or({eq("a", I(1)), exists("b")})}),
       "or(a=I1; b exists)"},
      {"double negation", node_filter_not(node_filter_not(exists("a"))), "a exists"},
      {"not missing", node_filter_not(missing("a")), "a exists"},
      {"not eq", node_filter_not(eq("a", I(1))), "not(a=I1)"},
      {"updated upper only", NF{FilterUpdatedAtBounds{std::nullopt, 100}},
       "updated(" + std::to_string(std::numeric_limits<std::int64_t>::min()) + ",100)"},
      {"updated inverted", NF{FilterUpdatedAtBounds{5, 4}}, "false"},
      {"updated none", NF{FilterUpdatedAtBounds{}},
       "error: invalid operation: updated-at range filters require at least one bound"},
      {"weight point excluded", NF{FilterWeightRange{1.0f, 1.0f, false, true}}, "false"},
      {"weight nan", NF{FilterWeightRange{std::numeric_limits<float>::quiet_NaN(), std::nullopt, true, true}},
       "error: invalid operation: node weight range bounds must not be NaN"},
      {"weight none", NF{FilterWeightRange{}},
       "error: invalid operation: node weight range filters require at least one bound"},
      {"id none", id_range(std::nullopt, std::nullopt),
       "error: invalid operation: node id range filters require at least one bound"},
      {"id point excluded", id_range(3, 3, true, false), "false"},
      {"id point", id_range(3, 3), "id(3,3)"},
      {"created none", NF{FilterCreatedAtRange{}},
       "error: invalid operation: node created-at range filters require at least one bound"},
      {"created inverted", NF{FilterCreatedAtRange{10, -10, true, true}}, "false"},
      {"exists empty key", exists(""),
       "error: invalid operation: property exists filter property key must be non-empty"},
  };
  // Every case runs, and its name is streamed into the failure message.
  for (const Case& c : cases) EXPECT_EQ(outcome(normalize_node_filter(c.input)), c.expected) << c.name;
}

// Edge normalization cases where edge results differ from node results. An empty value list folds
// to false instead of failing. A weight range that is a single point stays. A value list beside
// missing on the same property folds to false. The error texts name edge filters.
TEST(NormalizeEdgeFilter, DiffersFromNodesWhereItShould) {
  struct Case {
    const char* name;
    EF input;
    std::string expected;
  };
  // Both children test property a: one asks for a value in {1, 2}, the other asks that a be
  // missing. For edges this folds to false, while the node table keeps both children.
  std::vector<EF> in_and_missing;
  in_and_missing.push_back(EF{FilterPropertyValues{"a", {I(1), I(2)}}});
  in_and_missing.push_back(EF{FilterPropertyMissing{"a"}});
  const Case cases[] = {
      {"in empty", EF{FilterPropertyValues{"a", {}}}, "false"},
      {"in empty key", EF{FilterPropertyValues{"", {}}},
       "error: invalid operation: edge property in filter property key must be non-empty"},
      {"weight point kept", EF{FilterEdgeWeightBounds{1.0f, 1.0f}}, "weight(1.000000,1.000000)"},
      {"weight inverted", EF{FilterEdgeWeightBounds{2.0f, 1.0f}}, "false"},
      {"weight none", EF{FilterEdgeWeightBounds{}},
       "error: invalid operation: edge weight range filters require at least one bound"},
      {"valid from none", EF{FilterValidFromBounds{}},
       "error: invalid operation: edge valid-from range filters require at least one bound"},
      {"valid to inverted", EF{FilterValidToBounds{9, 8}}, "false"},
      {"updated none", EF{FilterUpdatedAtBounds{}},
       "error: invalid operation: edge updated-at range filters require at least one bound"},
      {"valid at", EF{FilterValidAt{42}}, "valid_at 42"},
      {"in beside missing", EF{FilterAnd<EF>{in_and_missing}}, "false"},
      {"and empty", EF{FilterAnd<EF>{}}, "error: invalid operation: edge and filters must contain at least one child"},
      {"or empty", EF{FilterOr<EF>{}}, "error: invalid operation: edge or filters must contain at least one child"},
      {"id none", EF{FilterIdRange{}}, "error: invalid operation: edge id range filters require at least one bound"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(normalize_edge_filter(c.input)), c.expected) << c.name;
}

// Normalizing the same set of leaves must give one result whatever the order, nesting or
// repetition. The fixed seed makes every round repeatable and is printed with any failure.
TEST(NormalizeNodeFilter, ShapeDoesNotDependOnHowTheTreeIsWritten) {
  const std::uint32_t seed = 20261212;
  std::mt19937 rng(seed);
  std::vector<NF> leaves = {
      eq("a", I(1)), exists("b"),      range("c", inc(I(1)), exc(I(9))), in("d", {S("x"), S("y")}),
      missing("e"),  id_range(1, 100), node_filter_not(eq("f", I(2))),   key_in({"k2", "k1"})};
  // The reference comes from the flat, unshuffled And. It must still be an And, so no leaf was
  // folded away and the comparison checks the order of all the children.
  const std::string reference = outcome(normalize_node_filter(node_filter_and(leaves)));
  ASSERT_EQ(reference.rfind("and(", 0), 0u) << reference;
  for (int round = 0; round < 50; ++round) {
    std::vector<NF> shuffled = leaves;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    // Nest a random prefix into an inner And and repeat one leaf: neither may change the result.
    const std::size_t split = 1 + rng() % (shuffled.size() - 1);
    std::vector<NF> inner(shuffled.begin(), shuffled.begin() + static_cast<std::ptrdiff_t>(split));
    std::vector<NF> outer(shuffled.begin() + static_cast<std::ptrdiff_t>(split), shuffled.end());
    outer.push_back(node_filter_and(std::move(inner)));
    // The repeated leaf can be any of the shuffled ones, including one already moved into the
    // inner And.
    outer.push_back(shuffled[rng() % shuffled.size()]);
    EXPECT_EQ(outcome(normalize_node_filter(node_filter_and(outer))), reference)
        << "seed " << seed << " round " << round;
    // The same for Or.
    std::vector<NF> or_leaves = shuffled;
    // The Or result is compared with the unshuffled Or rather than a fixed string, since this test
    // does not pin down its shape.
    EXPECT_EQ(outcome(normalize_node_filter(node_filter_or(or_leaves))),
              outcome(normalize_node_filter(node_filter_or(leaves))))
        << "seed " << seed << " round " << round;
  }
}

// A conjunction of two tests keeps them in the order of their canonical keys, whichever way it is written
// and on either side: equality pairs on properties of different lengths, of one length (also bytes above
// 0x7f, which sort unsigned) or sharing a prefix, and an equality beside other kinds of test.
TEST(NormalizeNodeFilter, PairsOrderByCanonicalKey) {
  // a and b are the two tests combined. Each pair is tried in both orders.
  struct Case {
    const char* name;
    NF a, b;
  };
  const Case cases[] = {
      {"shorter property first", eq("city", I(3)), eq("age", I(1))},
      {"same length, bytes", eq("ab", I(1)), eq("aa", I(2))},
      {"bytes above 0x7f", eq("\xc3\xa9t\xc3\xa9", I(1)), eq("zzzzz", I(1))},
      {"one a prefix of the other", eq("ab", S("x")), eq("a", I(2))},
      {"equality beside an exists test", exists("b"), eq("a", I(1))},
      {"equality beside a range", eq("b", I(1)), range("a", inc(I(1)), exc(I(9)))},
  };
  for (const Case& c : cases) {
    for (const bool swapped : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (swapped ? ", swapped" : ""));
      const NF& first = swapped ? c.b : c.a;
      const NF& second = swapped ? c.a : c.b;
      auto n = normalize_node_filter(node_filter_and({first, second}));
      ASSERT_TRUE(n.has_value());
      const auto* both = std::get_if<FilterAnd<NormalizedNodeFilter>>(&n->node);
      ASSERT_NE(both, nullptr);
      ASSERT_EQ(both->children.size(), 2u);
      // Strictly less than, so two children with equal keys would fail the check as well as a
      // wrong order.
      EXPECT_LT(node_filter_canonical_key(both->children[0]), node_filter_canonical_key(both->children[1]));
      const auto* x = std::get_if<FilterPropertyEquals>(&first.node);
      const auto* y = std::get_if<FilterPropertyEquals>(&second.node);
      // The same pair is checked for edges only when both tests are property equalities, by
      // wrapping each in an edge filter.
      if (x == nullptr || y == nullptr) continue;
      auto e = normalize_edge_filter(EF{FilterAnd<EF>{{EF{*x}, EF{*y}}}});
      ASSERT_TRUE(e.has_value());
      const auto* edge_both = std::get_if<FilterAnd<NormalizedEdgeFilter>>(&e->node);
      ASSERT_NE(edge_both, nullptr);
      ASSERT_EQ(edge_both->children.size(), 2u);
      EXPECT_LT(edge_filter_canonical_key(edge_both->children[0]), edge_filter_canonical_key(edge_both->children[1]));
    }
  }
}

// Checks that the depth limit applies both to chains of Not and to repeated And.
TEST(NormalizeNodeFilter, NestingIsBounded) {
  // chain(depth) yields depth levels: one equality under depth - 1 Nots. chain(128) has 127 Nots,
  // which pair off down to a single not.
  auto chain = [](int depth) {
    NF f = eq("a", I(1));
    for (int i = 1; i < depth; ++i) f = node_filter_not(std::move(f));
    return f;
  };
  // 128 levels are accepted (an even count of Not cancels out), 129 are refused before any deep walk.
  EXPECT_EQ(outcome(normalize_node_filter(chain(128))), "not(a=I1)");
  EXPECT_EQ(outcome(normalize_node_filter(chain(129))),
            "error: invalid operation: filters must not nest more than 128 levels deep");
  // Each loop pass adds one And level, giving 201 levels in all. An And could flatten them, but
  // the expected error shows depth is counted on the tree as written.
  NF nested = eq("a", I(1));
  for (int i = 0; i < 200; ++i) nested = node_filter_and({std::move(nested), exists("b")});
  EXPECT_EQ(outcome(normalize_node_filter(nested)),
            "error: invalid operation: filters must not nest more than 128 levels deep");
}

// Containment is checked exactly across int, uint and float values. Narrowing an entry in a
// per-property range table is checked afterwards.
TEST(NumericRanges, ExactContainmentAndIntersection) {
  const std::int64_t two53 = std::int64_t{1} << 53;
  // Builds a range that is expected to be valid, and reports the error display if it is not.
  auto r = [](std::optional<FilterBound> lo, std::optional<FilterBound> hi) {
    auto range = exact_numeric_range(lo, hi);
    EXPECT_TRUE(range) << range.error().display();
    return *range;
  };
  struct Case {
    const char* name;
    PropValue value;
    NormalizedNumericRange range;
    bool inside;
  };
  // For "max uint", the literal 1.8446744073709550e19 rounds to the double 2^64 - 2048. UINT64_MAX
  // is 2047 above that, so it lies inside the excluded lower bound. -0.0 counts as 0, inside [0,
  // 0].
  const Case cases[] = {
      {"int at included lower", I(5), r(inc(D(5.0)), std::nullopt), true},
      {"int at excluded lower", I(5), r(exc(U(5)), std::nullopt), false},
      {"2^53+1 above float 2^53", I(two53 + 1), r(std::nullopt, inc(D(static_cast<double>(two53)))), false},
      {"2^53 at float 2^53", I(two53), r(std::nullopt, inc(D(static_cast<double>(two53)))), true},
      {"negative", I(-3), r(inc(I(-4)), exc(D(-2.5))), true},
      {"negative zero is zero", D(-0.0), r(inc(I(0)), inc(I(0))), true},
      {"string never", S("1"), r(inc(I(0)), std::nullopt), false},
      {"nan never", D(std::numeric_limits<double>::quiet_NaN()), r(inc(I(0)), std::nullopt), false},
      {"max uint", U(UINT64_MAX), r(exc(D(1.8446744073709550e19)), std::nullopt), true},
  };
  for (const Case& c : cases) EXPECT_EQ(numeric_range_contains(c.value, c.range), c.inside) << c.name;

  // cases[6].value is the string "1". Passing it as the third argument makes the call fail with
  // the non-numeric bound error, even though both bounds are numeric.
  auto probe_error = exact_numeric_range(inc(I(1)), std::nullopt, &cases[6].value);
  ASSERT_FALSE(probe_error);
  EXPECT_EQ(probe_error.error().display(), "invalid operation: range bound must be a finite numeric scalar");

  // Each call narrows the entry for "a" and returns false when the result would be empty. [1, 10]
  // meets (1, inf) and gives (1, 10], which excludes 1 and includes 10. Adding [11, inf) is
  // refused. Adding (-inf, 2.0] then gives (1, 2], which holds 2 but not 2.5.
  std::map<std::string, NormalizedNumericRange> table;
  EXPECT_TRUE(intersect_property_range(table, "a", r(inc(I(1)), inc(I(10)))));
  EXPECT_TRUE(intersect_property_range(table, "a", r(exc(I(1)), std::nullopt)));
  EXPECT_FALSE(numeric_range_contains(I(1), table["a"]));
  EXPECT_TRUE(numeric_range_contains(I(10), table["a"]));
  EXPECT_FALSE(intersect_property_range(table, "a", r(inc(I(11)), std::nullopt)));
  // A refused narrowing leaves the entry as it was.
  EXPECT_TRUE(numeric_range_contains(I(10), table["a"]));
  EXPECT_TRUE(intersect_property_range(table, "a", r(std::nullopt, inc(D(2.0)))));
  EXPECT_TRUE(numeric_range_contains(I(2), table["a"]));
  EXPECT_FALSE(numeric_range_contains(D(2.5), table["a"]));
}

}  // namespace
}  // namespace velvaroot
