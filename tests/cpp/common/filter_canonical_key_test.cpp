/*
 * Checks the byte keys built for node and edge filters against expected bytes assembled by hand.
 * The helpers cat, be, u64 and lp build those expectations from three pieces: a one-byte tag per
 * filter kind, fixed-width big-endian integers, and strings, values or child keys written with an
 * 8-byte length prefix. The tests cover each leaf's layout, how equality and range bounds embed
 * value keys, and how And, Or and Not nest their children. They also cover the separate tag
 * numbering for edge filters, and a recursive reference definition checked against random and very
 * deep trees.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "common/msgpack_property.hpp"
#include "common/normalized_filter.hpp"

namespace velvaroot {
namespace {

using Key = std::vector<std::uint8_t>;
using V = PropValue;
using NF = NormalizedNodeFilter;
using EF = NormalizedEdgeFilter;

// Joins the parts in the order given; an empty list gives an empty key.
Key cat(std::initializer_list<Key> parts) {
  Key out;
  for (const Key& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Writes the low `width` bytes of v, most significant first, so be(0x0102, 2) gives {0x01, 0x02}
// and be(0x1ff, 1) gives {0xff}.
Key be(std::uint64_t v, int width) {
  Key out;
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  return out;
}
Key u64(std::uint64_t v) { return be(v, 8); }
// The prefix is the size as 8 big-endian bytes, so lp("bc") is seven zero bytes, then 0x02, then
// 'b' and 'c'.
Key lp(const Key& x) { return cat({u64(x.size()), x}); }
Key lp(const std::string& s) { return lp(Key(s.begin(), s.end())); }

TEST(FilterCanonicalKey, LeafLayouts) {
  struct Case {
    const char* name;
    NF filter;
    Key key;
  };
  // Optional bounds take a presence byte followed by a fixed-width value that is zero when absent.
  // The inclusivity flags come last, in field order. Signed times such as -1 and -2 appear as
  // their two's-complement 64-bit patterns. A present property-range bound is 0x01 plus a 22-byte
  // length-prefixed key: 2 flag bytes, 4 bytes and two 8-byte words, each absent bound being a
  // single 0x00.
  const Case cases[] = {
      {"AlwaysTrue", NF{FilterAlwaysTrue{}}, {0x00}},
      {"AlwaysFalse", NF{FilterAlwaysFalse{}}, {0x01}},
      {"KeyEquals", NF{FilterKeyEquals{"a"}}, {0x0c, 0, 0, 0, 0, 0, 0, 0, 1, 0x61}},
      {"KeyIn", NF{FilterKeyIn{{"a", "bc"}}}, cat({{0x0d}, lp(std::string("a")), lp(std::string("bc"))})},
      {"IdRange lower only", NF{FilterIdRange{5, std::nullopt, false, true}},
       cat({{0x0b, 1}, u64(5), {0}, u64(0), {0, 1}})},
      {"IdRange both", NF{FilterIdRange{1, ~std::uint64_t{0}, true, false}},
       cat({{0x0b, 1}, u64(1), {1}, u64(~std::uint64_t{0}), {1, 0}})},
      {"PropertyExists", NF{FilterPropertyExists{"p"}}, cat({{0x05}, lp(std::string("p"))})},
      {"PropertyMissing", NF{FilterPropertyMissing{"p"}}, cat({{0x06}, lp(std::string("p"))})},
      {"UpdatedAtRange", NF{FilterUpdatedAtRange{-1, 7}}, cat({{0x07}, u64(~std::uint64_t{0}), u64(7)})},
      {"WeightRange", NF{FilterWeightRange{std::nullopt, 1.5f, true, false}},
       cat({{0x0e, 0}, be(0, 4), {1}, be(0x3fc00000, 4), {1, 0}})},
      {"CreatedAtRange", NF{FilterCreatedAtRange{-2, std::nullopt, true, true}},
       cat({{0x0f, 1}, u64(static_cast<std::uint64_t>(-2)), {0}, u64(0), {1, 1}})},
      {"PropertyIn", NF{FilterPropertyIn{"p", {Key{1, 2}, Key{3}}}},
       cat({{0x03}, lp(std::string("p")), lp(Key{1, 2}), lp(Key{3})})},
      {"PropertyRange unbounded", NF{FilterPropertyRange{"p", std::nullopt, std::nullopt}},
       cat({{0x04}, lp(std::string("p")), {0x00, 0x00}})},
      {"PropertyRange",
       NF{FilterPropertyRange{"p", RangeBound::excluded(V::floating(-0.75)), RangeBound::included(V::integer(0))}},
       cat({{0x04}, lp(std::string("p")),
            // Excluded, negative, exponent -2, significand 3
            cat({{0x01}, u64(22), {0x00, 0x00}, be(static_cast<std::uint32_t>(-2), 4), u64(0), u64(3)}),
            // Included zero
            cat({{0x01}, u64(22), {0x01, 0x01}, be(0, 4), u64(0), u64(0)})})},
  };
  // The case name is streamed into each failure, so a mismatch says which layout broke.
  for (const Case& c : cases) {
    EXPECT_EQ(node_filter_canonical_key(c.filter), c.key) << c.name;
  }
}

// The property value is not laid out inline; its own canonical key is embedded with a length
// prefix. Node and edge filters both use tag 0x02 here.
TEST(FilterCanonicalKey, PropertyEqualsCarriesCanonicalValueKey) {
  const V value = V::array({V::string("x"), V::integer(1)});
  EXPECT_EQ(node_filter_canonical_key(NF{FilterPropertyEquals{"p", value}}),
            cat({{0x02}, lp(std::string("p")), lp(prop_value_canonical_key(value))}));
  EXPECT_EQ(edge_filter_canonical_key(EF{FilterPropertyEquals{"p", value}}),
            cat({{0x02}, lp(std::string("p")), lp(prop_value_canonical_key(value))}));
}

TEST(FilterCanonicalKey, RangeBoundsKeyByExactValue) {
  // Only the lower bound varies, so any difference between two keys comes from the bound alone.
  auto range_key = [](RangeBound lower) {
    return node_filter_canonical_key(NF{FilterPropertyRange{"p", std::move(lower), std::nullopt}});
  };
  // Integer 1, floating 1.0 and unsigned 1 must give identical keys: bounds are keyed by numeric
  // value, not by their type.
  const Key int_key = range_key(RangeBound::included(V::integer(1)));
  EXPECT_EQ(int_key, range_key(RangeBound::included(V::floating(1.0))));
  EXPECT_EQ(int_key, range_key(RangeBound::included(V::uinteger(1))));
  // Included and excluded bounds give keys of equal length that differ in exactly one byte, the
  // inclusion flag.
  const Key excluded = range_key(RangeBound::excluded(V::integer(1)));
  ASSERT_EQ(excluded.size(), int_key.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < int_key.size(); ++i) differing += int_key[i] != excluded[i];
  EXPECT_EQ(differing, 1u);
  // 3 and the next double above 3.0 must key apart, so no rounding may merge nearby bounds.
  EXPECT_NE(range_key(RangeBound::included(V::integer(3))),
            range_key(RangeBound::included(V::floating(3.0000000000000004))));

  Key out;
  // A non-numeric bound is rejected with InternalFault rather than being encoded.
  EXPECT_THROW(encode_range_bound_key(out, RangeBound::included(V::string("1"))), InternalFault);
  // NaN is numeric in type but must still be refused, with the same message as a non-numeric
  // bound.
  try {
    encode_range_bound_key(out, RangeBound::included(V::floating(std::numeric_limits<double>::quiet_NaN())));
    ADD_FAILURE() << "NaN bound accepted";
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "validated range bound must be numeric");
  }
}

// A combinator key is its tag followed by each child's key with a length prefix. Child order is
// kept, so And(a, t) and And(t, a) differ, and an empty And is the tag byte alone.
TEST(FilterCanonicalKey, CombinatorsLengthPrefixChildren) {
  const NF a{FilterKeyEquals{"a"}};
  const NF t{FilterAlwaysTrue{}};
  const Key ka = node_filter_canonical_key(a);
  const Key kt = node_filter_canonical_key(t);
  const Key and_key = node_filter_canonical_key(NF{FilterAnd<NF>{{a, t}}});
  EXPECT_EQ(and_key, cat({{0x08}, lp(ka), lp(kt)}));
  EXPECT_NE(and_key, node_filter_canonical_key(NF{FilterAnd<NF>{{t, a}}}));
  EXPECT_EQ(node_filter_canonical_key(NF{FilterOr<NF>{{a, t}}}), cat({{0x09}, lp(ka), lp(kt)}));
  EXPECT_EQ(node_filter_canonical_key(NF{FilterAnd<NF>{}}), Key{0x08});
  // Not wraps one child, Or holds a leaf and an And of one leaf, so the expected key nests three
  // length prefixes.
  const NF nested{FilterNot<NF>(NF{FilterOr<NF>{{a, NF{FilterAnd<NF>{{t}}}}}})};
  EXPECT_EQ(node_filter_canonical_key(nested),
            cat({{0x0a}, lp(cat({{0x09}, lp(ka), lp(cat({{0x08}, lp(kt)}))}))}));
  // Copies are deep and key the same.
  const NF copy = nested;
  EXPECT_EQ(node_filter_canonical_key(copy), node_filter_canonical_key(nested));
}

// Edge filters have their own tag numbers, for example IdRange is 15 here but 0x0b for nodes.
// Default-constructed ranges key as two absent bounds with both inclusivity flags 1. An empty
// PropertyIn is only its tag and the property name.
TEST(FilterCanonicalKey, EdgeTags) {
  struct Case {
    const char* name;
    EF filter;
    Key key;
  };
  const EF t{FilterAlwaysTrue{}};
  const Case cases[] = {
      {"AlwaysTrue", t, {0}},
      {"AlwaysFalse", EF{FilterAlwaysFalse{}}, {1}},
      {"IdRange", EF{FilterIdRange{}}, cat({{15, 0}, u64(0), {0}, u64(0), {1, 1}})},
      {"PropertyIn", EF{FilterPropertyIn{"p", {}}}, cat({{3}, lp(std::string("p"))})},
      {"PropertyRange", EF{FilterPropertyRange{"p", std::nullopt, std::nullopt}},
       cat({{4}, lp(std::string("p")), {0, 0}})},
      {"PropertyExists", EF{FilterPropertyExists{"p"}}, cat({{5}, lp(std::string("p"))})},
      {"PropertyMissing", EF{FilterPropertyMissing{"p"}}, cat({{6}, lp(std::string("p"))})},
      {"WeightRange", EF{FilterWeightRange{1.0f, std::nullopt, true, false}},
       cat({{7, 1}, be(0x3f800000, 4), {0}, be(0, 4), {1, 0}})},
      {"UpdatedAtRange", EF{FilterUpdatedAtRange{1, 2}}, cat({{8}, u64(1), u64(2)})},
      {"CreatedAtRange", EF{FilterCreatedAtRange{}}, cat({{16, 0}, u64(0), {0}, u64(0), {1, 1}})},
      {"ValidAt", EF{FilterValidAt{-1}}, cat({{9}, u64(~std::uint64_t{0})})},
      {"ValidFromRange", EF{FilterValidFromRange{3, 4}}, cat({{10}, u64(3), u64(4)})},
      {"ValidToRange", EF{FilterValidToRange{5, 6}}, cat({{11}, u64(5), u64(6)})},
      {"And", EF{FilterAnd<EF>{{t}}}, cat({{12}, lp(Key{0})})},
      {"Or", EF{FilterOr<EF>{{t}}}, cat({{13}, lp(Key{0})})},
      {"Not", EF{FilterNot<EF>(t)}, cat({{14}, lp(Key{0})})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(edge_filter_canonical_key(c.filter), c.key) << c.name;
  }
}

// The builder writes child keys in place and patches their lengths afterwards; this checks it against
// the plain definition (each child key built on its own, then appended with its length) on random
// trees, including deep ones.
Key reference_key(const NF& f) {
  // A new buffer is built per child with cat, with none of the builder's in-place patching.
  if (const auto* a = std::get_if<FilterAnd<NF>>(&f.node)) {
    Key out{0x08};
    for (const NF& c : a->children) out = cat({out, lp(reference_key(c))});
    return out;
  }
  if (const auto* o = std::get_if<FilterOr<NF>>(&f.node)) {
    Key out{0x09};
    for (const NF& c : o->children) out = cat({out, lp(reference_key(c))});
    return out;
  }
  if (const auto* n = std::get_if<FilterNot<NF>>(&f.node)) return cat({{0x0a}, lp(reference_key(*n->child))});
  // Leaves go to the code under test, so only the framing of combinators is compared with this
  // reference.
  return node_filter_canonical_key(f);  // leaves
}

NF random_tree(std::mt19937_64& rng, int depth) {
  // At depth 0 only the three leaf kinds are picked, which ends the recursion. Above that, 3 gives
  // Not, 4 And and 5 Or. And and Or get 0 to 3 children, so empty combinators also occur.
  const std::uint64_t pick = depth == 0 ? rng() % 3 : rng() % 6;
  switch (pick) {
    case 0: return NF{FilterAlwaysTrue{}};
    // Key strings of 0 to 299 bytes make the child length prefixes vary.
    case 1: return NF{FilterKeyEquals{std::string(rng() % 300, 'k')}};
    case 2: {
      const auto bound = RangeBound::included(V::integer(static_cast<std::int64_t>(rng())));
      return NF{FilterPropertyRange{"p", bound, std::nullopt}};
    }
    case 3: return NF{FilterNot<NF>(random_tree(rng, depth - 1))};
    default: {
      std::vector<NF> children;
      for (std::uint64_t i = rng() % 4; i > 0; --i) children.push_back(random_tree(rng, depth - 1));
      if (pick == 4) return NF{FilterAnd<NF>{std::move(children)}};
      return NF{FilterOr<NF>{std::move(children)}};
    }
  }
}

TEST(FilterCanonicalKey, RandomTreesMatchRecursiveDefinition) {
  // A fresh seed each run widens coverage; SCOPED_TRACE prints it so a failing tree can be
  // reproduced.
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 300; ++i) {
    const NF tree = random_tree(rng, 1 + static_cast<int>(rng() % 7));
    ASSERT_EQ(node_filter_canonical_key(tree), reference_key(tree)) << "tree " << i;
  }
  // A long chain of Not around one leaf.
  NF chain{FilterAlwaysFalse{}};
  Key expected{0x01};
  for (int i = 0; i < 500; ++i) {
    chain = NF{FilterNot<NF>(std::move(chain))};
    expected = cat({{0x0a}, lp(expected)});
  }
  EXPECT_EQ(node_filter_canonical_key(chain), expected);
}

}  // namespace
}  // namespace velvaroot
