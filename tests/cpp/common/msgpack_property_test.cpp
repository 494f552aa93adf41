/*
 * Checks the MessagePack form of property values and property maps. Values are written as tagged
 * variants, and maps are written with sorted keys. Reading is more lenient than writing and names
 * each refusal with the reader's exact message. Canonical keys make numerically equal numbers of
 * any kind share bytes, while other values are keyed by their encoding. Single-property lookup and
 * projection walk an encoded map without decoding the other entries. A shared depth budget limits
 * reading, and the writer refuses anything the reader would refuse. The helpers convert between
 * hex text and bytes so that cases can be written and compared as strings.
 */
#include "common/msgpack_property.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/prop_value_testing.hpp"
#include "common/property_value_semantics.hpp"

namespace velvaroot {
namespace {

using testing::array_of;
using testing::identical;
using testing::map_of;
using testing::nested_arrays;
using Bytes = std::vector<std::uint8_t>;

// Used for the bits of an infinite float, which is encoded like any other but gets the non-number
// canonical key.
constexpr double kInf = std::numeric_limits<double>::infinity();

// "81 a4 4e" -> bytes; spaces are ignored.
Bytes hex(std::string_view text) {
  // Expects lowercase hex digits in pairs. High holds the first digit of a pair, or -1 between
  // pairs, so a lone digit at the end is dropped.
  Bytes out;
  int high = -1;
  for (const char c : text) {
    if (c == ' ') continue;
    const int nibble = c <= '9' ? c - '0' : c - 'a' + 10;
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + nibble));
      high = -1;
    }
  }
  return out;
}

// Writes lowercase pairs separated by single spaces, the same layout hex reads, so expected bytes
// can be compared as strings.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

// A failed encode is recorded as a test failure, but the partial bytes are still returned so the
// calling test keeps running.
Bytes encode(const PropValue& v) {
  Bytes out;
  MsgpackSerializer ser(out);
  const auto r = v.serialize_msgpack(ser);
  if (!r) ADD_FAILURE() << "encode failed: " << r.error().display();
  return out;
}

Bytes encode_map(const PropMap& m) {
  Bytes out;
  const Status s = prop_map_encode_msgpack(m, out);
  if (!s) ADD_FAILURE() << "encode failed: " << s.error().display();
  return out;
}

// Each call uses a fresh deserializer, so no depth or position carries over between decodes.
MsgpackReadResult<PropValue> decode(std::span<const std::uint8_t> bytes) {
  MsgpackDeserializer de(bytes);
  return PropValue::deserialize_msgpack(de);
}

// Returns "decoded" on success, so one string comparison can check either a refusal message or
// acceptance.
std::string decode_error(std::span<const std::uint8_t> bytes) {
  const auto r = decode(bytes);
  return r ? "decoded" : r.error().display();
}

std::string map_decode_error(std::span<const std::uint8_t> bytes) {
  const auto r = prop_map_decode_msgpack(bytes);
  return r ? "decoded" : r.error().display();
}

struct EncodeCase {
  PropValue value;
  const char* bytes;
};

// Each variant except Null is a one-entry map (81) from the variant's name string to its payload.
// Null is the name string alone. Integers take the smallest MessagePack form: 5 is a fixint, 200
// takes cc, and the Int minimum takes d3. Floats are always 8-byte cb with their bits kept, NaN
// payload included. Bytes are an array of integers rather than bin. Map keys are sorted.
TEST(MsgpackPropertyTest, WritesTheTaggedFormOfEveryVariant) {
  const EncodeCase cases[] = {
      {PropValue::null(), "a4 4e 75 6c 6c"},
      {PropValue::boolean(true), "81 a4 42 6f 6f 6c c3"},
      {PropValue::boolean(false), "81 a4 42 6f 6f 6c c2"},
      {PropValue::integer(-1), "81 a3 49 6e 74 ff"},
      {PropValue::integer(5), "81 a3 49 6e 74 05"},
      {PropValue::integer(200), "81 a3 49 6e 74 cc c8"},
      {PropValue::integer(std::numeric_limits<std::int64_t>::min()), "81 a3 49 6e 74 d3 80 00 00 00 00 00 00 00"},
      {PropValue::uinteger(5), "81 a4 55 49 6e 74 05"},
      {PropValue::uinteger(200), "81 a4 55 49 6e 74 cc c8"},
      {PropValue::uinteger(std::numeric_limits<std::uint64_t>::max()), "81 a4 55 49 6e 74 cf ff ff ff ff ff ff ff ff"},
      {PropValue::floating(1.0), "81 a5 46 6c 6f 61 74 cb 3f f0 00 00 00 00 00 00"},
      {PropValue::floating(-0.0), "81 a5 46 6c 6f 61 74 cb 80 00 00 00 00 00 00 00"},
      {PropValue::floating(-kInf), "81 a5 46 6c 6f 61 74 cb ff f0 00 00 00 00 00 00"},
      {PropValue::floating(std::bit_cast<double>(0x7ff8000000000123ULL)),
       "81 a5 46 6c 6f 61 74 cb 7f f8 00 00 00 00 01 23"},
      {PropValue::string("hi"), "81 a6 53 74 72 69 6e 67 a2 68 69"},
      {PropValue::bytes({0x01, 0xff}), "81 a5 42 79 74 65 73 92 01 cc ff"},
      {PropValue::bytes({}), "81 a5 42 79 74 65 73 90"},
      {array_of({}), "81 a5 41 72 72 61 79 90"},
      {array_of({PropValue::integer(1), PropValue::null()}),
       "81 a5 41 72 72 61 79 92 81 a3 49 6e 74 01 a4 4e 75 6c 6c"},
      {map_of({}), "81 a3 4d 61 70 80"},
      {map_of({{"b", PropValue::null()}, {"a", PropValue::integer(1)}}),
       "81 a3 4d 61 70 82 a1 61 81 a3 49 6e 74 01 a1 62 a4 4e 75 6c 6c"},
  };
  for (const EncodeCase& c : cases) {
    EXPECT_EQ(to_hex(encode(c.value)), c.bytes) << c.value.debug_repr();
  }
}

// A property map is written as a bare MessagePack map without the Map tag, with keys sorted. That
// is why both insertion orders give the same bytes, and why the empty map is the single byte 80.
TEST(MsgpackPropertyTest, PropertyMapFormIsIndependentOfInsertionOrder) {
  PropMap ba;
  ba.set("b", PropValue::null());
  ba.set("a", PropValue::integer(1));
  PropMap ab;
  ab.set("a", PropValue::integer(1));
  ab.set("b", PropValue::null());
  EXPECT_EQ(to_hex(encode_map(ba)), "82 a1 61 81 a3 49 6e 74 01 a1 62 a4 4e 75 6c 6c");
  EXPECT_EQ(encode_map(ab), encode_map(ba));
  EXPECT_EQ(to_hex(encode_map(PropMap{})), "80");

  // Appends to what the buffer already holds.
  Bytes out = {0xaa};
  ASSERT_TRUE(prop_map_encode_msgpack(PropMap{}, out).has_value());
  EXPECT_EQ(to_hex(out), "aa 80");
}

// A number's key is 22 bytes beginning with 01, and Int, UInt and Float values that are equal
// numbers share it: 0.0 and -0.0 both match integer 0. Every other value, an infinite float
// included, gets the prefix 02 followed by its tagged encoding.
TEST(MsgpackPropertyTest, CanonicalKeysOfNumbersAndOtherValues) {
  const std::string one = "01 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01";
  const std::string zero = "01 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
  const EncodeCase cases[] = {
      {PropValue::integer(1), one.c_str()},
      {PropValue::uinteger(1), one.c_str()},
      {PropValue::floating(1.0), one.c_str()},
      {PropValue::integer(0), zero.c_str()},
      {PropValue::uinteger(0), zero.c_str()},
      {PropValue::floating(0.0), zero.c_str()},
      {PropValue::floating(-0.0), zero.c_str()},
      {PropValue::floating(0.5), "01 02 ff ff ff ff 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
      {PropValue::integer(-12), "01 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03"},
      {PropValue::integer(std::numeric_limits<std::int64_t>::min()),
       "01 00 00 00 00 3f 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
      {PropValue::uinteger(std::numeric_limits<std::uint64_t>::max()),
       "01 02 00 00 00 00 00 00 00 00 00 00 00 00 ff ff ff ff ff ff ff ff"},
      {PropValue::floating(5e-324), "01 02 ff ff fb ce 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
      {PropValue::null(), "02 a4 4e 75 6c 6c"},
      {PropValue::boolean(true), "02 81 a4 42 6f 6f 6c c3"},
      {PropValue::floating(kInf), "02 81 a5 46 6c 6f 61 74 cb 7f f0 00 00 00 00 00 00"},
      {array_of({PropValue::integer(1)}), "02 81 a5 41 72 72 61 79 91 81 a3 49 6e 74 01"},
      {array_of({PropValue::floating(1.0)}),
       "02 81 a5 41 72 72 61 79 91 81 a5 46 6c 6f 61 74 cb 3f f0 00 00 00 00 00 00"},
  };
  for (const EncodeCase& c : cases) {
    EXPECT_EQ(to_hex(prop_value_canonical_key(c.value)), c.bytes) << c.value.debug_repr();
  }

  // Appending keeps what the buffer holds.
  Bytes key = {0xee};
  append_prop_value_canonical_key(PropValue::null(), key);
  EXPECT_EQ(to_hex(key), "ee 02 a4 4e 75 6c 6c");

  // Two NaNs with the same bits share a key; different payload bits do not.
  const double nan_a = std::bit_cast<double>(0x7ff8000000000001ULL);
  const double nan_b = std::bit_cast<double>(0x7ff8000000000002ULL);
  EXPECT_EQ(prop_value_canonical_key(PropValue::floating(nan_a)), prop_value_canonical_key(PropValue::floating(nan_a)));
  EXPECT_NE(prop_value_canonical_key(PropValue::floating(nan_a)), prop_value_canonical_key(PropValue::floating(nan_b)));
}

// For finite numbers of any kinds, keys are equal exactly when the numbers are; checked over every pair
// of a pool of boundary values in all three kinds.
TEST(MsgpackPropertyTest, CanonicalKeysAreEqualExactlyForEqualNumbers) {
  // Each integer goes into the pool as an Int, as a UInt when non-negative, and as a Float.
  // Casting can round: (1LL << 53) + 1 becomes the double 2^53, so that Int and its Float must get
  // different keys, while the double literal 9007199254740993.0 already equals 2^53.
  std::vector<PropValue> pool;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t ints[] = {0, 1, -1, 2, 3, -12, 1LL << 53, (1LL << 53) + 1, kMax, kMin};
  for (const std::int64_t i : ints) {
    pool.push_back(PropValue::integer(i));
    if (i >= 0) pool.push_back(PropValue::uinteger(static_cast<std::uint64_t>(i)));
    pool.push_back(PropValue::floating(static_cast<double>(i)));
  }
  for (const double f : {0.5, -0.0, 0.1, 1e300, 5e-324, 9007199254740993.0, 18446744073709551616.0}) {
    pool.push_back(PropValue::floating(f));
  }
  pool.push_back(PropValue::uinteger(std::numeric_limits<std::uint64_t>::max()));
  for (const PropValue& a : pool) {
    for (const PropValue& b : pool) {
      // prop_value_numeric_cmp is the reference: keys must be equal exactly when it reports equal.
      const bool same_number = prop_value_numeric_cmp(a, b) == std::strong_ordering::equal;
      EXPECT_EQ(prop_value_canonical_key(a) == prop_value_canonical_key(b), same_number)
          << a.debug_repr() << " vs " << b.debug_repr();
    }
  }
  // A number and a non-number never share a key, nor does a number nested in an array.
  EXPECT_NE(prop_value_canonical_key(PropValue::integer(1)), prop_value_canonical_key(PropValue::boolean(true)));
  // Inside an array the key is the tagged encoding, so Int 1 and UInt 1 differ there even though
  // their top-level keys are equal.
  EXPECT_NE(prop_value_canonical_key(array_of({PropValue::integer(1)})),
            prop_value_canonical_key(array_of({PropValue::uinteger(1)})));
}

struct DecodeCase {
  const char* bytes;
  PropValue value;
};

// Reading accepts variants named by a string, by bin, or by index in variant order, where 0 is
// Null and 2 is Int. It also accepts any integer marker that fits, integers or float32 as a Float,
// bin or an integer array as Bytes, and bin as a String. Repeated map keys keep the last value.
// Only the first value is consumed, so trailing bytes are ignored.
TEST(MsgpackPropertyTest, ReadsEveryAcceptedForm) {
  // Builds a negative NaN as a 32-bit float and widens it, so the case checks that the reader's
  // widening keeps the sign.
  const double neg_nan32 = static_cast<double>(std::bit_cast<float>(0xffc00000U));
  const DecodeCase cases[] = {
      {"a4 4e 75 6c 6c", PropValue::null()},
      {"00", PropValue::null()},                              // bare variant index
      {"81 a4 4e 75 6c 6c c0", PropValue::null()},            // Null with an explicit nil
      {"c4 04 4e 75 6c 6c", PropValue::null()},               // name as bin
      {"81 02 05", PropValue::integer(5)},                    // variant by position
      {"81 cc 03 05", PropValue::uinteger(5)},                // position in a wider unsigned form
      {"81 a3 49 6e 74 d3 ff ff ff ff ff ff ff fe", PropValue::integer(-2)},
      {"81 a3 49 6e 74 cf 7f ff ff ff ff ff ff ff", PropValue::integer(std::numeric_limits<std::int64_t>::max())},
      {"81 a4 55 49 6e 74 d0 05", PropValue::uinteger(5)},   // signed marker, non-negative value
      {"de 00 01 a4 42 6f 6f 6c c3", PropValue::boolean(true)},  // map16 around the variant
      {"81 a5 46 6c 6f 61 74 03", PropValue::floating(3.0)},
      {"81 a5 46 6c 6f 61 74 ff", PropValue::floating(-1.0)},
      {"81 a5 46 6c 6f 61 74 ca 3f c0 00 00", PropValue::floating(1.5)},
      {"81 a5 46 6c 6f 61 74 ca ff c0 00 00", PropValue::floating(neg_nan32)},
      {"81 a5 46 6c 6f 61 74 cf ff ff ff ff ff ff ff ff", PropValue::floating(18446744073709551616.0)},
      {"81 a6 53 74 72 69 6e 67 c4 02 68 69", PropValue::string("hi")},  // String from bin
      {"81 a5 42 79 74 65 73 c4 02 00 ff", PropValue::bytes({0x00, 0xff})},
      {"81 a5 42 79 74 65 73 92 cd 00 01 d0 02", PropValue::bytes({1, 2})},  // any integer form in range
      {"81 a5 41 72 72 61 79 c4 00", array_of({})},           // empty bin as the empty list
      {"81 a3 4d 61 70 82 a1 62 00 a1 61 00", map_of({{"a", PropValue::null()}, {"b", PropValue::null()}})},
      {"81 a3 4d 61 70 82 a1 61 81 02 01 a1 61 81 02 02", map_of({{"a", PropValue::integer(2)}})},
      {"a4 4e 75 6c 6c ff ff", PropValue::null()},            // bytes after the value are left unread
  };
  for (const DecodeCase& c : cases) {
    const auto r = decode(hex(c.bytes));
    ASSERT_TRUE(r.has_value()) << c.bytes << ": " << r.error().display();
    EXPECT_TRUE(identical(*r, c.value)) << c.bytes << " gave " << r->debug_repr();
  }
  // The 32-bit NaN keeps its sign when widened.
  EXPECT_TRUE(std::isnan(neg_nan32) && std::signbit(neg_nan32));
}

struct RefusalCase {
  const char* bytes;
  const char* message;
};

// The messages are compared in full. A signed marker is refused as a variant index whatever its
// value, and short input is reported as an IO error from the marker or data read that ran out.
TEST(MsgpackPropertyTest, RefusesValuesWithTheReaderMessages) {
  const RefusalCase cases[] = {
      {"81 a4 4e 75 6c 6c 00", "wrong msgpack marker FixPos(0)"},
      {"a3 49 6e 74", "invalid type: unit variant, expected newtype variant"},
      {"c0", "invalid type: unit value, expected variant identifier"},
      {"c3", "invalid type: boolean `true`, expected variant identifier"},
      {"ff", "invalid type: integer `-1`, expected variant identifier"},
      {"d0 01", "invalid type: integer `1`, expected variant identifier"},  // signed marker, whatever the value
      {"09", "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {"81 09 05", "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {"82 a3 49 6e 74 01 a3 49 6e 74 02", "array had incorrect length, expected 2"},
      {"80", "array had incorrect length, expected 0"},
      {"81 a3 69 6e 74 01", "unknown variant `int`, expected one of `Null`, `Bool`, `Int`, `UInt`, `Float`, `String`, "
                            "`Bytes`, `Array`, `Map`"},
      {"81 a2 c3 28 01", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"81 a3 49 6e 74 cf ff ff ff ff ff ff ff ff", "invalid value: integer `18446744073709551615`, expected i64"},
      {"81 a4 55 49 6e 74 ff", "invalid value: integer `-1`, expected u64"},
      {"81 a4 55 49 6e 74 cb 3f f0 00 00 00 00 00 00", "invalid type: floating point `1.0`, expected u64"},
      {"81 a4 42 6f 6f 6c 01", "invalid type: integer `1`, expected a boolean"},
      {"81 a5 46 6c 6f 61 74 a1 31", "wrong msgpack marker FixStr(1)"},
      {"81 a5 46 6c 6f 61 74 c0", "invalid type: unit value, expected f64"},
      {"81 a5 42 79 74 65 73 91 cd 01 00", "invalid value: integer `256`, expected u8"},
      {"81 a5 42 79 74 65 73 a2 68 69", "invalid type: string \"hi\", expected a sequence"},
      {"81 a5 41 72 72 61 79 c4 01 05", "invalid type: integer `5`, expected enum PropValue"},
      {"81 a5 41 72 72 61 79 a1 78", "invalid type: string \"x\", expected a sequence"},
      {"81 a5 41 72 72 61 79 80", "invalid type: map, expected a sequence"},
      {"81 a5 41 72 72 61 79 91 c0", "invalid type: unit value, expected variant identifier"},
      {"81 a3 4d 61 70 90", "invalid type: sequence, expected a map"},
      {"81 a3 4d 61 70 81 01 a4 4e 75 6c 6c", "invalid type: integer `1`, expected a string"},
      {"81 a6 53 74 72 69 6e 67 c4 01 ff", "invalid value: byte array, expected a string"},
      // Short input: a missing marker, a cut fixed-width field, a payload longer than the input.
      {"", "IO error while reading marker: failed to fill whole buffer"},
      {"81 a3 49 6e 74", "IO error while reading marker: failed to fill whole buffer"},
      {"81 a3 49 6e 74 cd 01", "IO error while reading data: failed to fill whole buffer"},
      {"81 a6 53 74 72 69 6e 67 a5 68 69", "IO error while reading data: unexpected end of file"},
      {"de 00", "IO error while reading data: failed to fill whole buffer"},
      {"c1", "wrong msgpack marker Reserved"},
  };
  for (const RefusalCase& c : cases) {
    EXPECT_EQ(decode_error(hex(c.bytes)), c.message) << c.bytes;
  }
}

// The property map reader requires a map at the top level. The single-property lookup and the
// projection refuse the same array with their own wording.
TEST(MsgpackPropertyTest, RefusesNonMapsAsPropertyMaps) {
  const RefusalCase cases[] = {
      {"05", "invalid type: integer `5`, expected a map"},
      {"c0", "invalid type: unit value, expected a map"},
      {"90", "invalid type: sequence, expected a map"},
      {"a1 78", "invalid type: string \"x\", expected a map"},
      {"a1 ff", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"c4 01 78", "invalid type: byte array, expected a map"},
      {"d4 01 00", "invalid type: newtype struct, expected a map"},
      {"c1", "wrong msgpack marker Reserved"},
      {"81 01 a4 4e 75 6c 6c", "invalid type: integer `1`, expected a string"},
      {"82 a1 61 a4 4e 75 6c 6c", "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const RefusalCase& c : cases) {
    EXPECT_EQ(map_decode_error(hex(c.bytes)), c.message) << c.bytes;
  }
  // The single-property lookup and the projection name their own expectations.
  const Bytes array = hex("90");
  MsgpackDeserializer de(array);
  const auto got = prop_map_msgpack_get(de, "a");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "invalid type: sequence, expected a node property map");
  MsgpackDeserializer de2(array);
  const std::string_view wanted[] = {"a"};
  const auto projected = prop_map_msgpack_project(de2, wanted);
  ASSERT_FALSE(projected.has_value());
  EXPECT_EQ(projected.error().display(), "invalid type: sequence, expected a property map");
}

// Every entry is found by its exact key, including the empty key.
TEST(MsgpackPropertyTest, LooksUpOnePropertyWithoutDecodingTheOthers) {
  const PropMap props = map_of({{"a", PropValue::integer(1)},
                                {"ab", array_of({PropValue::string("x"), PropValue::bytes({1, 2})})},
                                {"b", map_of({{"k", PropValue::floating(2.5)}})},
                                {"", PropValue::boolean(false)}})
                            .as_map();
  const Bytes bytes = encode_map(props);
  for (const PropMapEntry& e : props) {
    MsgpackDeserializer de(bytes);
    const auto got = prop_map_msgpack_get(de, e.key);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_TRUE(got->has_value()) << e.key;
    EXPECT_TRUE(identical(**got, e.value)) << e.key;
    // The lookup walks the whole map, consuming every byte and giving back all the depth budget it
    // used.
    EXPECT_TRUE(de.rest().empty());  // the whole map was walked
    EXPECT_EQ(de.depth_budget(), kMsgpackDepthBudget);
  }
  // A miss is a success holding an empty optional, and the keys must match exactly: "A", "a " and
  // "abc" all miss.
  for (const char* absent : {"c", "A", "a ", "abc"}) {
    MsgpackDeserializer de(bytes);
    const auto got = prop_map_msgpack_get(de, absent);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_FALSE(got->has_value()) << absent;
  }

  // Other values are only skipped: broken strings inside them go unnoticed, while a full read refuses them.
  // {x: String <invalid utf-8>, y: Int 7, y: Int 8}
  const Bytes broken = hex("83 a1 78 81 a6 53 74 72 69 6e 67 a2 c3 28 a1 79 81 a3 49 6e 74 07 a1 79 81 a3 49 6e 74 08");
  // Only the wanted key is decoded. The invalid UTF-8 under x is skipped unchecked, and the second
  // y entry wins over the first.
  MsgpackDeserializer de(broken);
  const auto got = prop_map_msgpack_get(de, "y");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE(identical(**got, PropValue::integer(8)));  // the last occurrence wins
  EXPECT_EQ(map_decode_error(broken),
            "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0");

  // The projection decodes the wanted entries only.
  MsgpackDeserializer de2(broken);
  const std::string_view wanted[] = {"y", "z"};
  const auto projected = prop_map_msgpack_project(de2, wanted);
  ASSERT_TRUE(projected.has_value()) << projected.error().display();
  EXPECT_TRUE(identical(PropValue::map(*projected), map_of({{"y", PropValue::integer(8)}})));
}

// The reader's budget of 1024 lets 1023 containers be open; a property map takes one, so its values hold
// at most 1022 nested Arrays or Maps, a Bytes payload counting as one more. The writer refuses exactly
// what the reader would refuse.
TEST(MsgpackPropertyTest, NestingBeyondTheReaderBudgetIsRefusedWhenWriting) {
  // Wraps a value as property "p", so the map itself takes one level of the budget.
  auto in_map = [](PropValue v) {
    PropMap m;
    m.set("p", std::move(v));
    return m;
  };
  auto nested_maps = [](std::size_t levels) {
    PropValue v = PropValue::integer(1);
    for (std::size_t i = 0; i < levels; ++i) {
      PropMap m;
      m.set("k", std::move(v));
      v = PropValue::map(std::move(m));
    }
    return v;
  };
  struct DepthCase {
    const char* name;
    PropMap map;
    bool storable;
  };
  // Worked through: 1021 arrays around Bytes means the map, 1021 arrays and the Bytes payload,
  // which is 1023 open containers and fits. 1022 arrays around Bytes needs 1024 and is refused.
  const DepthCase cases[] = {
      {"1022 arrays", in_map(nested_arrays(1022)), true},
      {"1023 arrays", in_map(nested_arrays(1023)), false},
      {"1022 maps", in_map(nested_maps(1022)), true},
      {"1023 maps", in_map(nested_maps(1023)), false},
      {"1021 arrays around bytes", in_map(nested_arrays(1021, PropValue::bytes({1}))), true},
      {"1022 arrays around bytes", in_map(nested_arrays(1022, PropValue::bytes({}))), false},
      {"1021 arrays around an empty array", in_map(nested_arrays(1021, array_of({}))), true},
  };
  for (const DepthCase& c : cases) {
    // The leading 0x42 shows that a refused encode leaves the buffer as it was, and that a
    // successful one appends after it. That is why the round trip decodes from subspan(1).
    Bytes out = {0x42};
    const Status s = prop_map_encode_msgpack(c.map, out);
    EXPECT_EQ(s.has_value(), c.storable) << c.name;
    if (!c.storable) {
      EXPECT_EQ(s.error().kind(), ErrorKind::SerializationError) << c.name;
      EXPECT_NE(s.error().display().find("depth limit exceeded"), std::string::npos) << s.error().display();
      EXPECT_EQ(out, Bytes{0x42}) << c.name;  // nothing of the refused map is left behind
      continue;
    }
    const auto back = prop_map_decode_msgpack(std::span(out).subspan(1));
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().display();
    EXPECT_TRUE(identical(PropValue::map(*back), PropValue::map(c.map))) << c.name;
  }

  // The reader's side of the same limit, on bytes the writer would not produce: 81 a1 70, then 1023 levels
  // of 81 a5 "Array" 91, then Int 1.
  Bytes deep = hex("81 a1 70");
  for (int i = 0; i < 1023; ++i) {
    const Bytes level = hex("81 a5 41 72 72 61 79 91");
    deep.insert(deep.end(), level.begin(), level.end());
  }
  const Bytes leaf = hex("81 a3 49 6e 74 01");
  deep.insert(deep.end(), leaf.begin(), leaf.end());
  EXPECT_EQ(map_decode_error(deep), "depth limit exceeded");
  // One level less reads.
  Bytes shallower = hex("81 a1 70");
  // Skips the header and the first 8-byte level of deep, leaving 1022 levels under a new header.
  shallower.insert(shallower.end(), deep.begin() + 3 + 8, deep.end());
  EXPECT_EQ(map_decode_error(shallower), "decoded");

  // A value on its own has the whole budget: 1023 levels write and read back.
  Bytes alone;
  MsgpackSerializer ser(alone);
  ASSERT_TRUE(nested_arrays(1023).serialize_msgpack(ser).has_value());
  EXPECT_TRUE(decode(alone).has_value());
  Bytes too_deep;
  MsgpackSerializer ser2(too_deep);
  const auto refused = nested_arrays(1024).serialize_msgpack(ser2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), MsgpackEncodeError::Kind::DepthLimitExceeded);

  // The canonical key is never read back and has no limit; depth still tells keys apart.
  const Bytes key_deep = prop_value_canonical_key(nested_arrays(5000));
  EXPECT_EQ(key_deep.size(), 1 + 5000 * 8 + 6);
  EXPECT_NE(key_deep, prop_value_canonical_key(nested_arrays(4999)));
}

// Every growth limit below the full encoded size must fail with InvalidValueWrite, wherever in the
// value the limit is reached.
TEST(MsgpackPropertyTest, FailedBufferGrowthIsReported) {
  const PropValue v = array_of({PropValue::string("abcdefgh"), PropValue::integer(1)});
  const std::size_t full = encode(v).size();
  for (std::size_t limit = 0; limit < full; ++limit) {
    Bytes out;
    MsgpackSerializer ser(out, limit);
    const auto r = v.serialize_msgpack(ser);
    ASSERT_FALSE(r.has_value()) << limit;
    EXPECT_EQ(r.error().kind(), MsgpackEncodeError::Kind::InvalidValueWrite);
  }
}

// Random nested values of every variant: the written form reads back identically (float bits included),
// uses exactly its own bytes, is refused when cut short anywhere, and keeps its canonical key. Mutated
// encodings must either be refused or decode to a value that itself round-trips.
TEST(MsgpackPropertyTest, RandomValuesRoundTrip) {
  // For each random value, the decode must consume every byte, give back all the depth budget and
  // keep the canonical key, and every strict prefix must be refused.
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  testing::RandomPropValues gen(seed);
  for (int i = 0; i < 1500; ++i) {
    const PropValue v = gen.value(5);
    const Bytes bytes = encode(v);
    {
      MsgpackDeserializer de(bytes);
      const auto back = PropValue::deserialize_msgpack(de);
      ASSERT_TRUE(back.has_value()) << to_hex(bytes) << ": " << back.error().display();
      ASSERT_TRUE(identical(*back, v)) << to_hex(bytes);
      ASSERT_TRUE(de.rest().empty());
      ASSERT_EQ(de.depth_budget(), kMsgpackDepthBudget);
      ASSERT_EQ(prop_value_canonical_key(*back), prop_value_canonical_key(v));
    }
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      ASSERT_FALSE(decode(std::span(bytes).first(cut)).has_value()) << to_hex(bytes) << " cut at " << cut;
    }
    // The three mutations build on one another in the same buffer. Any decode that survives must
    // encode and decode again to an identical value.
    Bytes mutated = bytes;
    for (int m = 0; m < 3; ++m) {
      mutated[gen.pick(mutated.size())] = static_cast<std::uint8_t>(gen.rng()());
      const auto r = decode(mutated);
      if (!r) continue;
      const auto again = decode(encode(*r));
      ASSERT_TRUE(again.has_value()) << to_hex(mutated);
      ASSERT_TRUE(identical(*again, *r)) << to_hex(mutated);
    }
  }
}

// Only generated values that are maps are used. Every key must be found by lookup, and a key
// holding invalid UTF-8 can never match a decoded key, so its lookup must miss.
TEST(MsgpackPropertyTest, RandomPropertyMapsRoundTripAndLookUp) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  testing::RandomPropValues gen(seed);
  for (int i = 0; i < 300; ++i) {
    const PropValue as_value = gen.value(4);
    if (as_value.kind() != PropKind::Map) continue;
    const PropMap& props = as_value.as_map();
    const Bytes bytes = encode_map(props);
    const auto back = prop_map_decode_msgpack(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    ASSERT_TRUE(identical(PropValue::map(*back), as_value));
    for (const PropMapEntry& e : props) {
      MsgpackDeserializer de(bytes);
      const auto got = prop_map_msgpack_get(de, e.key);
      ASSERT_TRUE(got.has_value() && got->has_value()) << to_hex(bytes);
      ASSERT_TRUE(identical(**got, e.value));
    }
    MsgpackDeserializer de(bytes);
    const auto missing = prop_map_msgpack_get(de, "\xff not a key");
    ASSERT_TRUE(missing.has_value());
    ASSERT_FALSE(missing->has_value());
  }
}

}  // namespace
}  // namespace velvaroot
