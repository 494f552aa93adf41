/*
 * Checks the byte encoding of compound secondary index keys, where each declared field adds a
 * component so that comparing keys byte by byte orders them by their field values. The tests pin
 * the component layout and show that equal numbers of any kind encode alike. They check that keys
 * sort by value class and then numerically, including after a shared leading field. They also
 * check that unorderable or oversized values are replaced by digests until a key fits, that bad
 * declarations are refused with exact messages, and how a failure reason is pulled from nested
 * error text.
 */
#include "common/secondary_index_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace velvaroot {
namespace {

using Field = SecondaryIndexFieldManifest;
using Bytes = std::vector<std::uint8_t>;

// Encodes under the given label, 7 by default, with 0 as the declaration's last member. A failure
// is recorded as a test failure and returns empty bytes, so callers can keep comparing.
Bytes encode_ok(const std::vector<Field>& fields, const std::vector<CompoundFieldValue>& values,
                LabelId label = 7) {
  auto key = encode_compound_index_key(CompoundKeyDeclaration{fields, label, 0}, values);
  EXPECT_TRUE(key.has_value()) << (key ? "" : key.error().message());
  return key ? *key : Bytes{};
}

// Encodes one value as the only component of a one-property key.
Bytes encode_prop(const PropValue& v) {
  return encode_ok({Field::property("p")}, {CompoundFieldValue::property(&v)});
}

TEST(CompoundIndexKey, ComponentLayout) {
  const PropValue text = PropValue::string("ab");
  const PropValue t = PropValue::boolean(true);
  // An absent value (nullptr), a boolean and a two-byte text each contribute one component, and
  // the components are laid end to end in field order.
  const Bytes key = encode_ok({Field::property("a"), Field::property("b"), Field::property("c")},
                              {CompoundFieldValue::property(nullptr), CompoundFieldValue::property(&t),
                               CompoundFieldValue::property(&text)});
  EXPECT_EQ(key, (Bytes{0x01, 0, 0, 0x04, 0, 0, 0x20, 0, 2, 'a', 'b'}));

  const PropValue one = PropValue::integer(1);
  const Bytes numeric = encode_prop(one);
  ASSERT_EQ(numeric.size(), 27u);
  EXPECT_EQ(numeric[0], 0x10);
  EXPECT_EQ(numeric[2], 24);
  EXPECT_EQ(numeric[3], 2);  // positive class of the sort key
}

TEST(CompoundIndexKey, EqualNumbersOfAnyKindGiveEqualKeys) {
  const PropValue i = PropValue::integer(1), u = PropValue::uinteger(1), f = PropValue::floating(1.0);
  // An integer, an unsigned integer and a float with the same numeric value must give identical
  // bytes. This includes -0.0 against integer 0.
  EXPECT_EQ(encode_prop(i), encode_prop(u));
  EXPECT_EQ(encode_prop(i), encode_prop(f));
  const PropValue z = PropValue::floating(-0.0), zi = PropValue::integer(0);
  EXPECT_EQ(encode_prop(z), encode_prop(zi));
  // A metadata number encodes like the same property number.
  const Bytes meta =
      encode_ok({Field::node_metadata(NodeMetadataField::CreatedAt)}, {CompoundFieldValue::signed_int(1)});
  const Bytes prop = encode_prop(i);
  EXPECT_EQ(meta, prop);
}

// Keys order by class first, and numeric components by number, across a field prefix.
TEST(CompoundIndexKey, ByteOrderFollowsClassesAndNumbers) {
  // The values are listed in ascending numeric order, with kinds mixed. They include the integer
  // and unsigned extremes and magnitudes on either side of zero, down to 1e-300.
  std::vector<PropValue> ordered = {PropValue::integer(std::numeric_limits<std::int64_t>::min()),
                                    PropValue::floating(-2.5),
                                    PropValue::integer(-1),
                                    PropValue::floating(-1e-300),
                                    PropValue::uinteger(0),
                                    PropValue::floating(1e-300),
                                    PropValue::floating(0.5),
                                    PropValue::integer(1),
                                    PropValue::integer(3),
                                    PropValue::uinteger(std::numeric_limits<std::uint64_t>::max()),
                                    PropValue::floating(1e300)};
  // A shared first field means the numeric ordering must hold in the second component, not only in
  // the first.
  const PropValue prefix = PropValue::string("tenant");
  std::vector<Bytes> keys;
  for (const PropValue& v : ordered) {
    keys.push_back(encode_ok({Field::property("t"), Field::property("n")},
                             {CompoundFieldValue::property(&prefix), CompoundFieldValue::property(&v)}));
  }
  // Strictly less: distinct numbers must never collide.
  for (std::size_t i = 1; i < keys.size(); ++i) {
    EXPECT_LT(keys[i - 1], keys[i]) << ordered[i].debug_repr();
  }
  // The prefix key is a byte prefix of every full key.
  const Bytes prefix_key = encode_ok({Field::property("t"), Field::property("n")},
                                     {CompoundFieldValue::property(&prefix)});
  // Giving only the first value encodes just the leading component, so this key can bound a range
  // scan over every key in the list.
  for (const Bytes& k : keys) EXPECT_TRUE(std::equal(prefix_key.begin(), prefix_key.end(), k.begin()));

  const PropValue null = PropValue::null(), f = PropValue::boolean(false), t = PropValue::boolean(true),
                  num = PropValue::integer(-5), s = PropValue::string(""), b = PropValue::bytes({}),
                  arr = PropValue::array({});
  // Empty or zero-length payloads are used so that the class alone decides the order. An absent
  // value sorts before an explicit null, followed by false, true, a number, text, bytes and an
  // array.
  const std::vector<Bytes> by_class = {encode_ok({Field::property("p")}, {CompoundFieldValue::property(nullptr)}),
                                       encode_prop(null), encode_prop(f),   encode_prop(t), encode_prop(num),
                                       encode_prop(s),    encode_prop(b),   encode_prop(arr)};
  EXPECT_TRUE(std::is_sorted(by_class.begin(), by_class.end()));
}

TEST(CompoundIndexKey, RandomNumbersSortLikeTheirValues) {
  std::mt19937_64 rng(20260512);
  std::vector<std::pair<double, Bytes>> items;
  for (int i = 0; i < 500; ++i) {
    // rng() >> 11 gives a 53-bit integer. Subtracting 4.0e15 spreads it over both signs, and ldexp
    // scales it by 2 raised to a power between -100 and 99.
    const double x = std::ldexp(static_cast<double>(static_cast<std::int64_t>(rng() >> 11)) - 4.0e15,
                                static_cast<int>(rng() % 200) - 100);
    const PropValue v = PropValue::floating(x);
    items.emplace_back(x, encode_prop(v));
  }
  // Sorting by key bytes must leave the doubles in non-decreasing order.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  for (std::size_t i = 1; i < items.size(); ++i) {
    EXPECT_LE(items[i - 1].first, items[i].first) << "seed 20260512, index " << i;
  }
}

TEST(CompoundIndexKey, UnorderedAndOversizedValuesBecomeDigests) {
  const PropValue nan = PropValue::floating(std::nan("")), arr = PropValue::array({PropValue::integer(1)});
  const PropValue long_text = PropValue::string(std::string(1025, 'x'));
  // A NaN, a non-empty array and a 1025-byte text all become 11-byte components that start with
  // the same marker byte.
  for (const PropValue* v : {&nan, &arr, &long_text}) {
    const Bytes key = encode_prop(*v);
    ASSERT_EQ(key.size(), 11u) << v->debug_repr();
    EXPECT_EQ(key[0], 0x40);
  }
  // The digest depends on the position and the label, not only on the value.
  const Bytes a = encode_ok({Field::property("p")}, {CompoundFieldValue::property(&arr)}, 7);
  const Bytes b = encode_ok({Field::property("p")}, {CompoundFieldValue::property(&arr)}, 8);
  EXPECT_NE(a, b);
  // The same value, position and label always give the same digest.
  EXPECT_EQ(a, encode_ok({Field::property("p")}, {CompoundFieldValue::property(&arr)}, 7));
}

TEST(CompoundIndexKey, LongTextsAreDigestedUntilTheKeyFits) {
  // Five texts of 1000 bytes would make a 5015-byte key; one digest (the later of equal lengths) is enough.
  std::vector<PropValue> texts(5, PropValue::string(std::string(1000, 'a')));
  std::vector<Field> fields;
  std::vector<CompoundFieldValue> values;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    fields.push_back(Field::property("f" + std::to_string(i)));
    values.push_back(CompoundFieldValue::property(&texts[i]));
  }
  const Bytes key = encode_ok(fields, values);
  EXPECT_LE(key.size(), kCompoundMaxKeyBytes);
  // Four texts are kept at 1003 bytes each, a 5015-byte total split five ways. The fifth is
  // replaced by an 11-byte digest: 4 × 1003 + 11 = 4023 bytes.
  EXPECT_EQ(key.size(), 4 * 1003u + 11u);
  EXPECT_EQ(key[4 * 1003], 0x40);  // the last text became the digest
}

TEST(CompoundIndexKey, Errors) {
  const PropValue v = PropValue::integer(1);
  const std::vector<Field> none;
  const std::vector<Field> nine(9, Field::property("p"));
  struct Case {
    std::vector<Field> fields;
    std::vector<CompoundFieldValue> values;
    std::string message;
  };
  // The field count must be between 1 and 8. A value whose kind does not suit its field is
  // refused, and the message gives the field's ordinal: 1 for the signed value under the second
  // property, 0 for an unsigned value under Key or a property value under ValidTo.
  const Case cases[] = {
      {none, {}, "compound secondary index unavailable: field count 0 is outside 1..=8"},
      {nine, {}, "compound secondary index unavailable: field count 9 is outside 1..=8"},
      {{Field::property("p"), Field::property("q")},
       {CompoundFieldValue::property(&v), CompoundFieldValue::signed_int(1)},
       "compound secondary index unavailable: value for field ordinal 1 is incompatible with declaration field"},
      {{Field::node_metadata(NodeMetadataField::Key)},
       {CompoundFieldValue::unsigned_int(3)},
       "compound secondary index unavailable: value for field ordinal 0 is incompatible with declaration field"},
      {{Field::edge_metadata(EdgeMetadataField::ValidTo)},
       {CompoundFieldValue::property(&v)},
       "compound secondary index unavailable: value for field ordinal 0 is incompatible with declaration field"},
  };
  for (const Case& c : cases) {
    auto key = encode_compound_index_key(CompoundKeyDeclaration{c.fields, 1, 0}, c.values);
    ASSERT_FALSE(key.has_value()) << c.message;
    EXPECT_EQ(key.error().kind(), ErrorKind::InvalidOperation);
    EXPECT_EQ(key.error().message(), c.message);
  }
  // Fewer values than fields encode the leading prefix; none gives the empty key.
  EXPECT_EQ(encode_ok({Field::property("p"), Field::property("q")}, {}), Bytes{});
}

TEST(CompoundFailureReason, KeepsTheLastPrefixedPart) {
  EXPECT_EQ(compound_unavailable_reason("  corrupt record: compound secondary index unavailable: x "),
            "compound secondary index unavailable: x");
  EXPECT_EQ(compound_unavailable_reason(
                "compound secondary index unavailable: a compound secondary index unavailable: b"),
            "compound secondary index unavailable: b");
  EXPECT_EQ(compound_unavailable_reason("io error"), "compound secondary index unavailable: io error");
}

}  // namespace
}  // namespace velvaroot
