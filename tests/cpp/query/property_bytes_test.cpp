// The fast property picker of filter tests against the general reader: wherever the fast one answers, it
// must answer exactly what prop_map_msgpack_pick answers (values by variant and bits, absences, the last
// of a repeated key), it must answer for the shapes the writer produces, and it must step aside (never
// accept) for bytes the general reader refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "../common/prop_value_testing.hpp"
#include "common/msgpack_property.hpp"
#include "common/msgpack_reader.hpp"
#include "query/property_bytes.hpp"

namespace velvaroot {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Values = std::vector<std::optional<PropValue>>;

Bytes encode_map(const PropMap& m) {
  Bytes out;
  EXPECT_TRUE(prop_map_encode_msgpack(m, out));
  return out;
}

Bytes bytes_of(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// The general reader's answer, or none when it refuses the bytes.
std::optional<Values> general_pick(const Bytes& bytes, const std::vector<std::string_view>& wanted) {
  Values values(wanted.size());
  MsgpackDeserializer de(bytes);
  if (!prop_map_msgpack_pick(de, wanted, values)) return std::nullopt;
  return values;
}

std::optional<Values> fast_pick(const Bytes& bytes, const std::vector<std::string_view>& wanted) {
  Values values(wanted.size());
  if (!pick_properties_fast(bytes, wanted, values)) return std::nullopt;
  return values;
}

::testing::AssertionResult same_values(const Values& a, const Values& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "lengths differ";
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].has_value() != b[i].has_value()) return ::testing::AssertionFailure() << "presence differs at " << i;
    if (a[i] && !testing::identical(*a[i], *b[i])) return ::testing::AssertionFailure() << "value differs at " << i;
  }
  return ::testing::AssertionSuccess();
}

// A scalar of the kinds the fast path decodes, over every integer width and odd floats.
PropValue random_scalar(testing::RandomPropValues& gen) {
  for (;;) {
    PropValue v = gen.value(0);
    if (v.kind() != PropKind::Bytes) return v;
  }
}

TEST(PropertyBytesTest, AnswersTheWritersShapesAsTheGeneralReader) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  testing::RandomPropValues gen(seed);
  const std::vector<std::string> names = {"a", "age", "city", "score", "z", "Null", "a_long_property_name_x"};
  for (int round = 0; round < 2000; ++round) {
    PropMap props;
    const std::size_t n = gen.pick(6);
    for (std::size_t i = 0; i < n; ++i) props.set(names[gen.pick(names.size())], random_scalar(gen));
    const Bytes bytes = encode_map(props);
    std::vector<std::string_view> wanted;
    // Distinct names, as the filter's property list holds them.
    for (std::size_t i = 0, k = 1 + gen.pick(3); i < k; ++i) {
      const std::string_view name = names[gen.pick(names.size())];
      if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) wanted.push_back(name);
    }
    const auto general = general_pick(bytes, wanted);
    ASSERT_TRUE(general.has_value());
    const auto fast = fast_pick(bytes, wanted);
    ASSERT_TRUE(fast.has_value()) << "the fast path must take the writer's scalar maps";
    ASSERT_TRUE(same_values(*fast, *general));
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const PropValue* stored = props.find(std::string(wanted[i]));
      ASSERT_EQ(stored != nullptr, (*fast)[i].has_value());
      if (stored != nullptr) {
        ASSERT_TRUE(testing::identical(*stored, *(*fast)[i]));
      }
    }
  }
}

TEST(PropertyBytesTest, NeverAcceptsWhatTheGeneralReaderRefusesOrReadsDifferently) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  testing::RandomPropValues gen(seed);
  int fast_answers = 0;
  for (int round = 0; round < 3000; ++round) {
    // Nested values and non-ASCII keys too, which the fast path leaves to the general reader.
    const PropValue root = gen.value(3);
    PropMap props;
    if (root.kind() == PropKind::Map) props = root.as_map();
    props.set("k", random_scalar(gen));
    Bytes bytes = encode_map(props);
    for (std::size_t m = gen.pick(4); m > 0; --m) {
      switch (gen.pick(3)) {
        case 0:
          bytes[gen.pick(bytes.size())] = static_cast<std::uint8_t>(gen.rng()());
          break;
        case 1:
          bytes.resize(gen.pick(bytes.size() + 1));
          break;
        default:
          if (!bytes.empty()) bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(gen.pick(bytes.size())));
      }
      if (bytes.empty()) break;
    }
    std::vector<std::string_view> wanted = {"k"};
    for (const PropMapEntry& e : props) {
      if (gen.pick(2) == 0 && e.key != "k") wanted.push_back(e.key);
    }
    const auto fast = fast_pick(bytes, wanted);
    if (!fast) continue;
    ++fast_answers;
    const auto general = general_pick(bytes, wanted);
    ASSERT_TRUE(general.has_value()) << "the fast path accepted bytes the general reader refuses";
    ASSERT_TRUE(same_values(*fast, *general));
  }
  EXPECT_GT(fast_answers, 0);
}

TEST(PropertyBytesTest, HandPickedForms) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool fast;  // whether the fast path answers
  };
  // {"a": {"Int": 1}, "a": {"Int": 2}}: a repeated key, the last one wins.
  const Bytes repeated = bytes_of({0x82, 0xa1, 'a', 0x81, 0xa3, 'I', 'n', 't', 0x01, 0xa1, 'a', 0x81, 0xa3, 'I', 'n',
                                   't', 0x02});
  // {"a": "Null"}: the bare unit variant.
  const Bytes bare_null = bytes_of({0x81, 0xa1, 'a', 0xa4, 'N', 'u', 'l', 'l'});
  // {"a": {"Int": 2^64 - 1}}: out of the Int range, refused by the general reader.
  const Bytes int_overflow = bytes_of({0x81, 0xa1, 'a', 0x81, 0xa3, 'I', 'n', 't', 0xcf, 0xff, 0xff, 0xff, 0xff, 0xff,
                                       0xff, 0xff, 0xff});
  // {"a": {"UInt": -1}}: refused by the general reader.
  const Bytes uint_negative = bytes_of({0x81, 0xa1, 'a', 0x81, 0xa4, 'U', 'I', 'n', 't', 0xff});
  // {"a": {"Float": 1.0f32}}: a form only the general reader takes (widened).
  const Bytes float32 = bytes_of({0x81, 0xa1, 'a', 0x81, 0xa5, 'F', 'l', 'o', 'a', 't', 0xca, 0x3f, 0x80, 0x00, 0x00});
  // {"a": {"String": "\xff"}}: broken UTF-8 in a wanted string.
  const Bytes bad_utf8 = bytes_of({0x81, 0xa1, 'a', 0x81, 0xa6, 'S', 't', 'r', 'i', 'n', 'g', 0xa1, 0xff});
  // {"a": {"Int": 1}} with the map announcing two entries.
  const Bytes truncated = bytes_of({0x82, 0xa1, 'a', 0x81, 0xa3, 'I', 'n', 't', 0x01});
  const Case cases[] = {
      {"repeated key", repeated, true}, {"bare null", bare_null, true},  {"int overflow", int_overflow, false},
      {"uint negative", uint_negative, false}, {"float32", float32, false}, {"bad utf8", bad_utf8, false},
      {"truncated", truncated, false},
  };
  const std::vector<std::string_view> wanted = {"a", "b"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fast = fast_pick(c.bytes, wanted);
    EXPECT_EQ(fast.has_value(), c.fast);
    const auto general = general_pick(c.bytes, wanted);
    if (fast) {
      ASSERT_TRUE(general.has_value());
      EXPECT_TRUE(same_values(*fast, *general));
      EXPECT_FALSE((*fast)[1].has_value());
    }
  }
  const auto last = fast_pick(repeated, wanted);
  ASSERT_TRUE(last && (*last)[0]);
  EXPECT_EQ((*last)[0]->as_int(), 2);
  const auto null = fast_pick(bare_null, wanted);
  ASSERT_TRUE(null && (*null)[0]);
  EXPECT_EQ((*null)[0]->kind(), PropKind::Null);
  // A key the picker is not asked for may hold anything the general reader would skip.
  EXPECT_TRUE(fast_pick(int_overflow, {"b"}).has_value());
  EXPECT_TRUE(general_pick(int_overflow, {"b"}).has_value());
  EXPECT_FALSE(general_pick(int_overflow, {"a"}).has_value());
  EXPECT_FALSE(general_pick(bad_utf8, {"a"}).has_value());
  EXPECT_FALSE(general_pick(truncated, {"a"}).has_value());
}

// The numeric probe's reading of one wanted value, from the general reader's value (none: absent).
NumericProbe::Kind probe_kind_of(const std::optional<PropValue>& v) {
  if (!v) return NumericProbe::Kind::Absent;
  if (v->kind() == PropKind::Int || v->kind() == PropKind::UInt) return NumericProbe::Kind::Integer;
  if (v->kind() == PropKind::Float && std::isfinite(v->as_float())) return NumericProbe::Kind::Float;
  return NumericProbe::Kind::Other;
}

// Keys on both sides of the eight bytes a short key is read in, keys that share a prefix with a wanted
// one, and a key that is not ASCII. Over the writer's maps the probe answers every map of ASCII keys; over
// damaged bytes it answers only where the general reader does, and then as it reads them.
TEST(PropertyBytesTest, NumericProbeReadsAsTheGeneralReader) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  testing::RandomPropValues gen(seed);
  const std::vector<std::string> names = {"",         "a",         "age",      "abcdefg", "abcdefgh",
                                          "abcdefgi", "abcdefghi", "\xc3\xa9", "score",   "a_long_property_name"};
  int answered = 0;
  for (int round = 0; round < 4000; ++round) {
    PropMap props;
    for (std::size_t i = 0, n = gen.pick(5); i < n; ++i) props.set(names[gen.pick(names.size())], random_scalar(gen));
    Bytes bytes = encode_map(props);
    const bool damaged = gen.pick(4) == 0;
    if (damaged && !bytes.empty()) {
      if (gen.pick(2) == 0) {
        bytes[gen.pick(bytes.size())] = static_cast<std::uint8_t>(gen.rng()());
      } else {
        bytes.resize(gen.pick(bytes.size()));
      }
    }
    std::vector<std::string_view> wanted;
    for (std::size_t i = 0, k = 1 + gen.pick(3); i < k; ++i) {
      const std::string_view name = names[gen.pick(names.size())];
      if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) wanted.push_back(name);
    }
    const ProbeNames probe_names(wanted);
    std::vector<NumericProbe> probes(wanted.size());
    const bool probed = probe_numeric_properties(bytes, probe_names, probes);
    const bool ascii_keys = std::none_of(props.begin(), props.end(), [](const PropMapEntry& e) {
      return std::any_of(e.key.begin(), e.key.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
    });
    if (!damaged && ascii_keys) {
      ASSERT_TRUE(probed) << "round " << round << ": the writer's maps are probed";
    }
    if (!probed) continue;
    ++answered;
    const auto general = general_pick(bytes, wanted);
    ASSERT_TRUE(general.has_value()) << "round " << round << ": probed bytes the general reader refuses";
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + " name '" + std::string(wanted[i]) + "'");
      const std::optional<PropValue>& v = (*general)[i];
      ASSERT_EQ(probes[i].kind, probe_kind_of(v));
      if (probes[i].kind == NumericProbe::Kind::Integer) {
        const __int128 want = v->kind() == PropKind::Int ? __int128{v->as_int()} : __int128{v->as_uint()};
        EXPECT_TRUE(probes[i].integer == want);
      }
      if (probes[i].kind == NumericProbe::Kind::Float) {
        EXPECT_EQ(probes[i].real, v->as_float());
      }
    }
  }
  EXPECT_GT(answered, 2000);
}

}  // namespace
}  // namespace velvaroot
