// A shown schema can be written back: random node and edge schemas are rendered as GQL maps, handed to an
// ALTER statement as a parameter, and must lower to exactly the schema they came from. Schemas that schema
// validation refuses are skipped; the rest must round-trip bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gql/ddl/schema_items.hpp"
#include "gql/ddl/schema_render.hpp"
#include "gql/gql_schema_testing.hpp"
#include "schema/schema_normalize.hpp"

namespace velvaroot {
namespace {

using gql_schema_testing::ItemsOf;
using gql_schema_testing::ParseGraphType;

// Rebuilds a rendered GqlValue as the GqlParamValue a $s binding carries, recursing through lists
// and maps; map entries are copied in the map's iteration order.
GqlParamValue ToParam(const GqlValue& value) {
  switch (value.kind()) {
    case GqlValueKind::Bool:
      return GqlParamValue{value.as<bool>()};
    case GqlValueKind::Int:
      return GqlParamValue{value.as<std::int64_t>()};
    case GqlValueKind::UInt:
      return GqlParamValue{value.as<std::uint64_t>()};
    case GqlValueKind::Float:
      return GqlParamValue{value.as<double>()};
    case GqlValueKind::String:
      return GqlParamValue{value.as<std::string>()};
    case GqlValueKind::List: {
      GqlParamList out;
      for (const GqlValue& item : value.as<GqlValueList>()) out.push_back(ToParam(item));
      return GqlParamValue{std::move(out)};
    }
    case GqlValueKind::Map: {
      GqlParamMapEntries out;
      for (const auto& [k, v] : value.as<GqlValueMap>()) out.push_back(GqlParamEntry{k, ToParam(v)});
      return GqlParamValue{std::move(out)};
    }
    // Null lands here and becomes the default GqlParamValue, which the schema readers treat as a
    // null parameter.
    default:
      return GqlParamValue{};
  }
}

// The value as GQL literal text, or none when no literal can write it (an integer beyond the signed range).
std::optional<std::string> ToText(const GqlValue& value) {
  switch (value.kind()) {
    case GqlValueKind::Null:
      return "null";
    case GqlValueKind::Bool:
      return value.as<bool>() ? "true" : "false";
    case GqlValueKind::Int: {
      const std::int64_t v = value.as<std::int64_t>();
      // INT64_MIN has a magnitude of 9223372036854775808, one past the signed maximum, so no
      // literal is written for it.
      if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
      return std::to_string(v);
    }
    case GqlValueKind::UInt: {
      const std::uint64_t v = value.as<std::uint64_t>();
      // For example, 1 << 63 gives none; the round that produced it is then skipped by the literal
      // test.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return std::to_string(v);
    }
    case GqlValueKind::Float: {
      char buf[64];
      // The %.17g format prints enough digits to round-trip a double. Text with no '.' or 'e' gets
      // ".0" appended, so -3.0, printed as "-3", becomes "-3.0" and still reads back as a float
      // rather than an integer.
      std::snprintf(buf, sizeof buf, "%.17g", value.as<double>());
      std::string text = buf;
      if (text.find_first_of(".e") == std::string::npos) text += ".0";
      return text;
    }
    case GqlValueKind::String:
      return "'" + value.as<std::string>() + "'";  // generated names need no escaping
    case GqlValueKind::List: {
      std::string out = "[";
      for (const GqlValue& item : value.as<GqlValueList>()) {
        auto text = ToText(item);
        if (!text) return std::nullopt;
        // out.size() > 1 means something already follows the "[", so every item except the first
        // is preceded by ", ".
        out += (out.size() > 1 ? ", " : "") + *text;
      }
      return out + "]";
    }
    case GqlValueKind::Map: {
      std::string out = "{";
      for (const auto& [k, v] : value.as<GqlValueMap>()) {
        auto text = ToText(v);
        if (!text) return std::nullopt;
        // Keys are written bare after the same separator rule, giving text such as {a: 1, b: 'x'}.
        out += (out.size() > 1 ? ", " : "") + k + ": " + *text;
      }
      return out + "}";
    }
    default:
      return std::nullopt;
  }
}

// Builds random schemas from one seeded mt19937_64. Every helper draws from the shared rng_, so
// the same seed and the same order of calls rebuild the same schema, and the seed printed by the
// tests is enough to replay a failure.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  bool coin() { return pick(2) == 0; }
  // Draws uniformly from 0 to n - 1; every call here passes n of at least 2.
  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  std::string name() {
    // The names include "type" and "value", the keys of the tagged forms, so generated plain maps
    // can share keys with them.
    static const char* const kNames[] = {"a", "b", "Person", "City", "x1", "type", "value"};
    return kNames[pick(std::size(kNames))];
  }
  template <class T>
  std::optional<T> maybe(T value) {
    return coin() ? std::optional<T>(value) : std::nullopt;
  }
  std::uint64_t big() {
    // The values sit on edges: the u32 maximum, the first u64 past the int64 range, and the u64
    // maximum.
    static const std::uint64_t kValues[] = {0,
                                            1,
                                            7,
                                            1000,
                                            std::numeric_limits<std::uint32_t>::max(),
                                            std::uint64_t{1} << 63,
                                            std::numeric_limits<std::uint64_t>::max()};
    return kValues[pick(std::size(kValues))];
  }

  PropValue scalar() {
    switch (pick(7)) {
      case 0:
        // Integers range from -100 to 99.
        return PropValue::integer(static_cast<std::int64_t>(pick(200)) - 100);
      case 1:
        return PropValue::uinteger(big());
      case 2:
        // pick(100) / 8 - 3 gives multiples of 1/8 from -3.0 to 9.375. All of them are exact in
        // binary, so the rendered text reads back to the same double.
        return PropValue::floating(static_cast<double>(pick(100)) / 8.0 - 3.0);
      case 3:
        return PropValue::string(name());
      case 4:
        // Three octets: a random first byte, then 0 and 255, the ends of the octet range.
        return PropValue::bytes({static_cast<std::uint8_t>(pick(256)), 0, 255});
      case 5:
        return PropValue::boolean(coin());
      // Reached only for pick value 6. It builds a nested map holding an integer and an array of a
      // uint and a null.
      default: {
        PropMap m;
        m.set(name(), PropValue::integer(1));
        m.set(name(), PropValue::array({PropValue::uinteger(big()), PropValue::null()}));
        return PropValue::map(std::move(m));
      }
    }
  }

  // Returns none half the time. Otherwise the bound value is either the integer base or the float
  // base + 0.5, so a min drawn from -5 (-5 or -4.5) always stays below a max drawn from 5 (5 or
  // 5.5).
  std::optional<SchemaNumericBound> bound(double base) {
    if (!coin()) return std::nullopt;
    PropValue v = coin() ? PropValue::integer(static_cast<std::int64_t>(base)) : PropValue::floating(base + 0.5);
    return SchemaNumericBound{std::move(v), coin()};
  }

  template <class Rule>
  std::optional<Rule> labels() {
    if (!coin()) return std::nullopt;
    Rule rule;
    // Each of the three lists gets 0 to 2 names, and repeats are possible; normalization decides
    // what to do with them.
    for (auto* list : {&rule.all_of, &rule.any_of, &rule.none_of}) {
      for (std::uint64_t k = pick(3); k > 0; --k) list->push_back(name());
    }
    return rule;
  }

  std::optional<NumericFieldSchemaRule> numeric() {
    if (!coin()) return std::nullopt;
    return NumericFieldSchemaRule{bound(-5), bound(5), coin()};
  }

  // lo is 0 to 2 and hi is 3 to 7, so when both are set lo < hi; either may be absent.
  void counts(std::optional<std::uint64_t>& lo, std::optional<std::uint64_t>& hi) {
    lo = maybe<std::uint64_t>(pick(3));
    hi = maybe<std::uint64_t>(3 + pick(5));
  }

  PropertySchemaMap properties() {
    PropertySchemaMap out;
    for (std::uint64_t n = pick(4); n > 0; --n) {
      PropertySchemaRule r;
      r.required = coin();
      r.nullable = coin();
      // Adds 0 to 2 types, each drawn from the first nine SchemaValueType values by number.
      for (std::uint64_t k = pick(3); k > 0; --k) r.types.push_back(static_cast<SchemaValueType>(pick(9)));
      r.numeric_min = bound(-10);
      r.numeric_max = bound(10);
      counts(r.string_min_bytes, r.string_max_bytes);
      counts(r.bytes_min_len, r.bytes_max_len);
      counts(r.array_min_items, r.array_max_items);
      counts(r.map_min_entries, r.map_max_entries);
      for (std::uint64_t k = pick(3); k > 0; --k) r.enum_values.push_back(scalar());
      // The property name is a generated name plus a number from 0 to 99. A repeat of an earlier
      // name replaces that entry, so a schema can end up with fewer than n properties.
      out[name() + std::to_string(pick(100))] = std::move(r);
    }
    return out;
  }

  NodeSchema node() {
    NodeSchema s;
    s.additional_properties = coin() ? AdditionalPropertiesMode::Allow : AdditionalPropertiesMode::Reject;
    s.properties = properties();
    if (coin()) {
      StringFieldSchemaRule key;
      key.min_bytes = maybe<std::uint64_t>(pick(3));
      key.max_bytes = maybe<std::uint64_t>(3 + pick(30));
      for (std::uint64_t k = pick(3); k > 0; --k) key.enum_values.push_back(name() + "key");
      s.key = std::move(key);
    }
    s.label_constraints = labels<NodeLabelConstraintRule>();
    s.weight = numeric();
    if (coin()) s.dense_vector = DenseVectorSchemaRule{maybe<std::uint64_t>(1 + pick(64)), presence()};
    if (coin()) {
      s.sparse_vector =
          SparseVectorSchemaRule{presence(), maybe<std::uint64_t>(pick(2)), maybe<std::uint64_t>(2 + pick(9)),
                                 maybe<std::uint32_t>(static_cast<std::uint32_t>(big()))};
    }
    return s;
  }

  EdgeSchema edge() {
    EdgeSchema s;
    s.additional_properties = coin() ? AdditionalPropertiesMode::Allow : AdditionalPropertiesMode::Reject;
    s.properties = properties();
    s.from = labels<EndpointLabelRule>();
    s.to = labels<EndpointLabelRule>();
    s.allow_self_loops = coin();
    s.weight = numeric();
    if (coin()) {
      // lo is INT64_MIN, INT64_MIN + 1 or INT64_MIN + 2. When lo is INT64_MIN and kept, ToText
      // refuses the schema.
      const std::int64_t lo = std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(pick(3));
      // Each of the four bounds is present or absent at random, with lo, 0, -7 and 1000 as their
      // values; the two booleans are drawn at random.
      s.validity = EdgeValiditySchemaRule{
          coin(), maybe<std::int64_t>(lo), maybe<std::int64_t>(0), maybe<std::int64_t>(-7), maybe<std::int64_t>(1000),
          coin()};
    }
    return s;
  }

 private:
  // Draws one of the first three SchemaPresence values by number.
  SchemaPresence presence() { return static_cast<SchemaPresence>(pick(3)); }
  std::mt19937_64 rng_;
};

TEST(GqlSchemaRoundTripTest, RenderedSchemasLowerBackToThemselves) {
  // A fresh seed is drawn on each run, and SCOPED_TRACE attaches it to every failure so the run
  // can be repeated.
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Gen gen(seed);
  // Both statements are parsed once and reused every round; only the parameter map bound to $s
  // changes.
  const GqlGraphTypeStatement node_statement = ParseGraphType("ALTER CURRENT GRAPH TYPE ADD {NODE L = $s}");
  const GqlGraphTypeStatement edge_statement = ParseGraphType("ALTER CURRENT GRAPH TYPE ADD {EDGE L = $s}");
  int checked = 0;
  for (int round = 0; round < 400; ++round) {
    // Rounds alternate between node schemas (even) and edge schemas (odd).
    const bool is_edge = round % 2 == 1;
    GqlParamMap params;
    NodeSchema node;
    EdgeSchema edge;
    if (is_edge) {
      edge = gen.edge();
      // Schemas that normalization refuses are skipped. The comparison below is against edge as it
      // stands after the call.
      if (!normalize_edge_schema(edge)) continue;
      params.emplace("s", ToParam(gql_edge_schema_to_map(edge)));
    } else {
      node = gen.node();
      if (!normalize_node_schema(node)) continue;
      params.emplace("s", ToParam(gql_node_schema_to_map(node)));
    }
    ++checked;
    // Lowers the ADD item, resolving $s from params, back into a node or edge schema.
    auto got = gql_schema_from_map(ItemsOf(is_edge ? edge_statement : node_statement), GqlSchemaValueContext{params});
    ASSERT_TRUE(got) << "round " << round << ": " << got.error().debug_repr();
    if (is_edge) {
      ASSERT_EQ(got->edge_schemas.size(), 1u);
      ASSERT_EQ(got->edge_schemas[0].second, edge) << "round " << round;
    } else {
      ASSERT_EQ(got->node_schemas.size(), 1u);
      ASSERT_EQ(got->node_schemas[0].second, node) << "round " << round;
    }
  }
  // Enough of the random schemas pass validation for the property to mean something.
  EXPECT_GE(checked, 40) << "only " << checked << " valid schemas generated";
}

// The same property checked through literal text instead of a parameter, parsed inside a CHECK
// statement with no parameters bound.
TEST(GqlSchemaRoundTripTest, RenderedSchemasWrittenAsLiteralsLowerBackToThemselves) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Gen gen(seed);
  int checked = 0;
  for (int round = 0; round < 300; ++round) {
    const bool is_edge = round % 2 == 1;
    NodeSchema node;
    EdgeSchema edge;
    std::optional<std::string> text;
    if (is_edge) {
      edge = gen.edge();
      if (!normalize_edge_schema(edge)) continue;
      text = ToText(gql_edge_schema_to_map(edge));
    } else {
      node = gen.node();
      if (!normalize_node_schema(node)) continue;
      text = ToText(gql_node_schema_to_map(node));
    }
    // Skipped when ToText cannot write some value, such as an INT64_MIN bound.
    if (!text) continue;
    ++checked;
    const std::string statement_text =
        std::string("CHECK CURRENT GRAPH TYPE ADD {") + (is_edge ? "EDGE" : "NODE") + " L = " + *text + "}";
    const GqlGraphTypeStatement statement = ParseGraphType(statement_text);
    auto got = gql_schema_from_map(ItemsOf(statement), GqlSchemaValueContext{GqlParamMap{}});
    ASSERT_TRUE(got) << statement_text << ": " << got.error().debug_repr();
    if (is_edge) {
      ASSERT_EQ(got->edge_schemas.at(0).second, edge) << statement_text;
    } else {
      ASSERT_EQ(got->node_schemas.at(0).second, node) << statement_text;
    }
  }
  // Fewer rounds get this far than in the parameter test, because rounds whose values cannot be
  // written as literals drop out as well, hence the lower threshold of 30.
  EXPECT_GE(checked, 30) << "only " << checked << " schemas could be written as literals";
}

}  // namespace
}  // namespace velvaroot
