// Order atoms and canonical keys: the orders they define are checked against an exact reference over
// random value sets, and their byte forms against hand-written bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "rows/values/canonical_key.hpp"
#include "rows/expr/operators.hpp"
#include "rows/expr/order.hpp"
#include "rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;

// Turns a strong_ordering into -1, 0 or 1, so canonical key comparisons, atom comparisons and
// vector <=> can all be compared with the integer from ref_numeric_cmp.
int sign(std::strong_ordering o) {
  return o < 0 ? -1 : o > 0 ? 1 : 0;
}

// One quarter of the draws come from fixed edge values, where integer and float neighbours stress
// exact comparison: INT64_MIN against -2^63 as a float, 2^53 + 1 against 2^53, UINT64_MAX against
// 2^64, and -0.0 against 0.
GraphRowValue random_number(std::mt19937_64& rng) {
  static const GraphRowValue edges[] = {I(0),
                                        I(-1),
                                        I(INT64_MIN),
                                        I(INT64_MAX),
                                        I(kTwo53 + 1),
                                        U(UINT64_MAX),
                                        U(kTwo63),
                                        F(-0.0),
                                        F(0.5),
                                        F(4.9e-324),
                                        F(-1.7976931348623157e308),
                                        F(9007199254740992.0),
                                        F(18446744073709551616.0),
                                        F(-9223372036854775808.0)};
  switch (rng() % 4) {
    case 0:
      return edges[rng() % std::size(edges)];
    case 1:
      // Right-shifting a signed value keeps its sign, so a random shift of 0 to 63 spreads
      // magnitudes from full width down to 0 or -1.
      return I(static_cast<std::int64_t>(rng()) >> (rng() % 64));
    case 2:
      return U(rng() >> (rng() % 64));
    default: {
      double f = static_cast<double>(static_cast<std::int64_t>(rng()) >> (rng() % 64));
      // Half of the float draws are scaled by 2^0 down to 2^-79 so that fractional values appear;
      // without it every non-edge float would be whole.
      if (rng() % 2) f = std::ldexp(f, -static_cast<int>(rng() % 80));
      return F(f);
    }
  }
}

// For each random pair, canonical key comparison, sort atom comparison and the encoded bytes must
// all agree in sign with the exact reference.
TEST(GraphRowKeys, NumberKeysOrderLikeExactValues) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    const GraphRowValue a = random_number(rng);
    const GraphRowValue b = random_number(rng);
    const int want = ref_numeric_cmp(a, b);
    auto ka = graph_canonical_key_from_value(a);
    auto kb = graph_canonical_key_from_value(b);
    ASSERT_TRUE(ka && kb);
    ASSERT_EQ(sign(graph_canonical_key_cmp(*ka, *kb)), want) << a.debug_repr() << " vs " << b.debug_repr();
    auto oa = graph_sort_atom_for_order(a);
    auto ob = graph_sort_atom_for_order(b);
    ASSERT_TRUE(oa && ob);
    ASSERT_EQ(sign(graph_sort_atom_compare(*oa, *ob)), want);
    // The byte forms order the same way, and equal numbers have identical bytes.
    auto ea = graph_canonical_keys_encode(std::span(&*ka, 1));
    auto eb = graph_canonical_keys_encode(std::span(&*kb, 1));
    ASSERT_TRUE(ea && eb);
    // Byte vectors compare lexicographically as unsigned bytes, so this checks that the encoding
    // is order-preserving, not just the in-memory keys.
    ASSERT_EQ(sign(*ea <=> *eb), want);
  }
}

// A number key's bytes depend only on the value: int, uint and float 1 match, and -0.0 matches 0.
TEST(GraphRowKeys, NumberKeyBytes) {
  auto key = [](const GraphRowValue& v) {
    return std::get<GraphNumberKey>(graph_canonical_key_from_value(v)->payload);
  };
  const GraphNumberKey one = key(I(1));
  EXPECT_EQ(one, key(U(1)));
  EXPECT_EQ(one, key(F(1.0)));
  EXPECT_EQ(key(F(-0.0)), key(I(0)));
  // The arrays have 21 bytes with only the first six listed; the rest are zero-initialized, so the
  // later bytes must be zero too.
  const std::uint8_t want_one[21] = {2, 0x80, 0, 0, 0, 0x80};
  const std::uint8_t want_three[21] = {2, 0x80, 0, 0, 1, 0xC0};
  const std::uint8_t want_half[21] = {2, 0x7F, 0xFF, 0xFF, 0xFF, 0x80};
  EXPECT_TRUE(std::equal(one.begin(), one.end(), want_one));
  const GraphNumberKey three = key(I(3));
  EXPECT_TRUE(std::equal(three.begin(), three.end(), want_three));
  const GraphNumberKey half = key(F(0.5));
  EXPECT_TRUE(std::equal(half.begin(), half.end(), want_half));
  // Negative values invert the exponent and significand bits.
  const GraphNumberKey minus_one = key(I(-1));
  EXPECT_EQ(minus_one[0], 0);
  EXPECT_EQ(minus_one[1], 0x7F);
  EXPECT_EQ(minus_one[5], 0x7F);
  EXPECT_EQ(minus_one[20], 0xFF);
}

// Canonical keys identify a node by id whatever value it carries, put Null first, compare numbers
// inside lists and maps by value (U(1) equals I(1), F(1.0) equals I(1)), put a string prefix
// before the longer string, and refuse a NaN anywhere inside a value.
TEST(GraphRowKeys, CanonicalKeysIdentifyByIdAndHaveAByteForm) {
  auto key = [](const GraphRowValue& v) { return *graph_canonical_key_from_value(v); };
  auto cmp = [&](const GraphRowValue& a, const GraphRowValue& b) {
    return sign(graph_canonical_key_cmp(key(a), key(b)));
  };
  EXPECT_EQ(cmp(NodeRef(3), GraphRowValue(GraphNodeBinding::with_value(3, GraphNodeValue{}))), 0);
  EXPECT_EQ(cmp(N(), B(false)), -1) << "Null first";
  EXPECT_EQ(cmp(L({}), L({I(1)})), -1);
  EXPECT_EQ(cmp(PathOf({1, 2}, {5}), PathOf({1, 3}, {1})), -1);
  EXPECT_EQ(cmp(L({I(1), F(2.0)}), L({U(1), I(2)})), 0);
  EXPECT_EQ(cmp(M({{"a", I(1)}}), M({{"a", F(1.0)}})), 0);
  EXPECT_EQ(cmp(S("ab"), S("abc")), -1);
  EXPECT_EQ(cmp(S("z"), Bytes({0})), -1) << "String before Bytes";
  EXPECT_EQ(error_text(graph_canonical_key_from_value(L({I(1), F(kNaN)}))),
            "graph pipeline non-finite floats are not valid in canonical keys");

  // out is cleared before each later write, so each expectation sees only one key's bytes.
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(graph_canonical_key_write(out, key(B(true))));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 1}));
  const GraphCanonicalKey node7 = key(NodeRef(7));
  EXPECT_EQ(*graph_canonical_keys_encode(std::span(&node7, 1)),
            (std::vector<std::uint8_t>{0, 0, 0, 1, 5, 0, 0, 0, 0, 0, 0, 0, 7}));
  out.clear();
  ASSERT_TRUE(graph_canonical_key_write(out, key(M({{"k", S("v")}}))));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{9, 0, 0, 0, 1, 0, 0, 0, 1, 'k', 3, 0, 0, 0, 1, 'v'}));
  out.clear();
  ASSERT_TRUE(graph_canonical_key_write(out, key(PathOf({1}, {}))));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
  out.clear();
  ASSERT_TRUE(graph_canonical_key_write(out, key(I(1))));
  // Only the size, the first byte and the last three bytes of the written number are pinned here.
  ASSERT_EQ(out.size(), 25u);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[22] | out[23] | out[24], 0);
}

// A random value of mixed kinds for the total-order properties.
GraphRowValue random_value(std::mt19937_64& rng, int depth) {
  // Past depth 2 only cases 0 to 7 are drawn, none of them a list or map, so recursion stops.
  // Several rng() calls appear as arguments of one call, and C++ leaves their order unspecified,
  // so a seed replays the same values only with the same compiler.
  switch (rng() % (depth > 2 ? 8 : 10)) {
    case 0:
      return N();
    case 1:
      return B(rng() % 2);
    case 2:
    case 3:
      return random_number(rng);
    case 4:
      // Strings are 0 to 2 copies of one of three letters, so equal values recur often and the
      // equality checks below get exercised.
      return S(std::string(rng() % 3, static_cast<char>('a' + rng() % 3)));
    case 5:
      return Bytes({static_cast<std::uint8_t>(rng() % 3)});
    case 6:
      return rng() % 2 ? NodeRef(rng() % 4) : EdgeRef(rng() % 4);
    case 7:
      return PathOf({rng() % 3, rng() % 3}, {rng() % 3});
    case 8: {
      GraphRowList l;
      for (std::uint64_t i = rng() % 3; i > 0; --i) l.push_back(random_value(rng, depth + 1));
      return GraphRowValue(std::move(l));
    }
    default: {
      GraphRowMap m;
      for (std::uint64_t i = rng() % 3; i > 0; --i)
        m.emplace(std::string(1, static_cast<char>('a' + rng() % 3)), random_value(rng, depth + 1));
      return GraphRowValue(std::move(m));
    }
  }
}

// All 90,000 ordered pairs of 300 values, each value paired with itself too, are checked for
// antisymmetry, for keys and atoms that are equal exactly when graph_value_equals says so, and for
// encoded bytes that are equal exactly when the keys are equal.
TEST(GraphRowKeys, KeyOrdersAreTotalAndAgreeWithValueEquality) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  std::vector<GraphRowValue> values;
  for (int i = 0; i < 300; ++i) values.push_back(random_value(rng, 0));
  std::vector<GraphCanonicalKey> keys;
  std::vector<GraphSortAtom> atoms;
  for (const auto& v : values) {
    // Dereferenced unchecked: random_value produces only finite floats, so neither conversion is
    // expected to fail.
    keys.push_back(*graph_canonical_key_from_value(v));
    atoms.push_back(*graph_sort_atoms_from_value(v));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (std::size_t j = 0; j < values.size(); ++j) {
      const int k = sign(graph_canonical_key_cmp(keys[i], keys[j]));
      ASSERT_EQ(k, -sign(graph_canonical_key_cmp(keys[j], keys[i])));
      const int a = sign(graph_sort_atom_compare(atoms[i], atoms[j]));
      ASSERT_EQ(a, -sign(graph_sort_atom_compare(atoms[j], atoms[i])));
      // Equal keys exactly when the values are equal under the operators' equality (Null equal to Null).
      auto eq = graph_value_equals(values[i], values[j]);
      ASSERT_TRUE(eq);
      ASSERT_EQ(k == 0, *eq) << values[i].debug_repr() << " vs " << values[j].debug_repr();
      ASSERT_EQ(a == 0, *eq);
      // The byte form identifies keys: equal bytes exactly for equal keys.
      auto bi = graph_canonical_keys_encode(std::span(&keys[i], 1));
      auto bj = graph_canonical_keys_encode(std::span(&keys[j], 1));
      ASSERT_EQ(*bi == *bj, k == 0);
    }
  }
  // Transitivity, checked by sorting and testing every adjacent and every later pair.
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting by the key, then requiring every earlier entry to compare no greater than every later
  // one, would expose an inconsistent order as some pair in the wrong place.
  std::sort(order.begin(), order.end(),
            [&](std::size_t x, std::size_t y) { return graph_canonical_key_cmp(keys[x], keys[y]) < 0; });
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    for (std::size_t j = i + 1; j < order.size(); ++j)
      ASSERT_LE(sign(graph_canonical_key_cmp(keys[order[i]], keys[order[j]])), 0);
  }
}

// For scalar pairs the ordering operators accept, the atom comparison must match Lt and Gt; both
// false means equal. Strings may end in a two-byte sequence, and bytes are 0x7f or 0x80, values on
// either side of the signed char boundary.
TEST(GraphRowKeys, OrderAtomsAgreeWithTheOrderingOperators) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  auto scalar = [&]() -> GraphRowValue {
    switch (rng() % 4) {
      case 0:
        return B(rng() % 2);
      case 1:
        return S(std::string(rng() % 3, static_cast<char>('a' + rng() % 2)) + (rng() % 2 ? "\xc3\xa9" : ""));
      case 2:
        return Bytes({static_cast<std::uint8_t>(rng() % 2 ? 0x7f : 0x80)});
      default:
        return random_number(rng);
    }
  };
  for (int i = 0; i < 20000; ++i) {
    const GraphRowValue a = scalar();
    const GraphRowValue b = scalar();
    auto lt = graph_binary_op_apply(GraphBinaryOp::Lt, a, b);
    auto gt = graph_binary_op_apply(GraphBinaryOp::Gt, a, b);
    const int atoms = sign(graph_sort_atom_compare(*graph_sort_atom_for_order(a), *graph_sort_atom_for_order(b)));
    if (!lt) continue;  // different domains: the operators refuse, the atoms order by kind
    ASSERT_TRUE(gt);
    const int ops = lt->as<bool>() ? -1 : gt->as<bool>() ? 1 : 0;
    ASSERT_EQ(atoms, ops) << a.debug_repr() << " vs " << b.debug_repr();
  }
}

// A single order atom refuses lists, maps and non-finite floats, while graph_sort_atoms_from_value
// accepts a map holding a list but still refuses a nested NaN. Unlike canonical keys, Null sorts
// after everything, paths order by hop count before ids, and nested nulls also come last.
TEST(GraphRowKeys, OrderAtomsRules) {
  EXPECT_EQ(error_text(graph_sort_atom_for_order(L({}))), "graph row list and map values are not orderable");
  EXPECT_EQ(error_text(graph_sort_atom_for_order(F(kInf))),
            "graph row non-finite floats are not valid in order contexts");
  EXPECT_EQ(error_text(graph_sort_atoms_from_value(L({F(kNaN)}))),
            "graph row non-finite floats are not valid in order contexts");
  ASSERT_TRUE(graph_sort_atoms_from_value(M({{"a", L({})}})));
  auto atom = [](const GraphRowValue& v) { return *graph_sort_atoms_from_value(v); };
  EXPECT_EQ(sign(graph_sort_atom_compare(atom(N()), atom(M({})))), 1) << "Null after everything";
  EXPECT_EQ(sign(graph_sort_atom_compare(atom(PathOf({9, 9}, {9})), atom(PathOf({1, 1, 1}, {1, 1})))), -1)
      << "fewer hops first, whatever the ids";
  EXPECT_EQ(sign(graph_sort_atom_compare(atom(L({N()})), atom(L({I(1)})))), 1) << "nested nulls last too";
}

TEST(GraphRowKeys, SortEntriesPutNullsLastInBothDirections) {
  GraphBindingScope scope;
  ASSERT_TRUE(scope.assign_alias("x", GraphRowSlotKind::Scalar, true));
  ASSERT_TRUE(scope.assign_alias("n", GraphRowSlotKind::Node, true));
  ASSERT_TRUE(scope.assign_hidden("__hidden_edge_occurrence_0", true));
  std::vector<GraphBindingRow> rows;
  // Row i gets node id 10 - i, so the values map to ids 10, 9, 8, 7, 6, 5; the two nulls land on 9
  // and 6.
  const GraphRowValue xs[] = {I(2), N(), F(1.0), U(1), N(), F(-3.5)};
  for (std::size_t i = 0; i < std::size(xs); ++i) {
    GraphBindingRow row = GraphBindingRow::for_scope(scope);
    // Nulls are stored as null slots rather than as bound null values.
    row.scalars[0] = xs[i].is_null() ? GraphSlot<GraphRowValue>::null() : GraphSlot<GraphRowValue>::bound(xs[i]);
    row.nodes[0] = GraphSlot<GraphNodeBinding>::bound(GraphNodeBinding::unloaded(10 - i));
    row.hidden[0] = GraphSlot<GraphHiddenOccurrence>::null();
    rows.push_back(std::move(row));
  }
  const CompiledGraphExpr order_by[] = {CompiledGraphExpr(CompiledBinding{{0, GraphRowSlotKind::Scalar}})};
  // Direction 0 sorts ascending and 1 descending, as the expected lists show.
  for (std::uint8_t dir : {std::uint8_t{0}, std::uint8_t{1}}) {
    auto entries = graph_rows_build_sort_entries(rows, order_by, scope.slots(), false);
    ASSERT_TRUE(entries) << entries.error().message();
    const std::uint8_t dirs[] = {dir};
    std::sort(entries->begin(), entries->end(),
              [&](const auto& a, const auto& b) { return graph_sort_entry_compare(a, b, dirs) < 0; });
    std::vector<std::string> got;
    for (const auto& e : *entries)
      got.push_back(e.row.scalars[0].state == GraphSlotState::Null
                        ? "null@" + std::to_string(e.row.nodes[0].content.id)
                        : e.row.scalars[0].content.debug_repr() + "@" + std::to_string(e.row.nodes[0].content.id));
    // UInt 1 and Float 1.0 tie on the value; the logical key (x ties too, then the node id, always
    // ascending) breaks the tie.
    if (dir == 0) {
      // Traced: U(1)@7 and F(1.0)@8 tie on x and stay in id order in both directions, and the
      // nulls stay last in id order, null@6 before null@9.
      EXPECT_EQ(got, (std::vector<std::string>{"Float(-3.5)@5", "UInt(1)@7", "Float(1.0)@8", "Int(2)@10", "null@6",
                                               "null@9"}));
    } else {
      EXPECT_EQ(got, (std::vector<std::string>{"Int(2)@10", "UInt(1)@7", "Float(1.0)@8", "Float(-3.5)@5", "null@6",
                                               "null@9"}));
    }
  }

  // Keys of the logical row: an unbound node names its label; pipeline order keys by position.
  GraphBindingRow unbound = GraphBindingRow::for_scope(scope);
  unbound.scalars[0] = GraphSlot<GraphRowValue>::null();
  // The scalar slot holds a null here, so the error comes from the node slot n, which for_scope
  // left unbound.
  EXPECT_EQ(error_text(graph_row_logical_key(unbound, scope.slots())),
            "graph row binding 'n' is unbound in final logical row key");
  // A default slot is unbound, and this error names the scalar slot rather than n, so scalar slots
  // are checked before node slots.
  unbound.scalars[0] = GraphSlot<GraphRowValue>{};
  EXPECT_EQ(error_text(graph_row_logical_key(unbound, scope.slots())), "graph row scalar slot 0 is unbound");
  auto position = graph_row_logical_key_for_order(true, false, 0, unbound, scope.slots());
  ASSERT_TRUE(position);
  ASSERT_EQ(position->size(), 1u);
  // Order key for position 0 with these flags: one string payload of eight zero bytes.
  EXPECT_EQ(std::get<std::string>((*position)[0].payload), std::string(8, '\0'));
}

}  // namespace
}  // namespace velvaroot
