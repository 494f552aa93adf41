// The scan's row filter against the general record test: over random filters and random property maps
// (numbers of every kind and width, the same number in other kinds, NaN and infinities, strings, bools and
// null, repeated keys, and damaged bytes), every row it decides must be decided as node_filter_matches_record
// decides it on the decoded record, it must decide every map the writer produces, and it must never decide
// bytes the general reader refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "../common/prop_value_testing.hpp"
#include "common/msgpack_property.hpp"
#include "common/msgpack_reader.hpp"
#include "query/node_execution.hpp"
#include "query/query_filters.hpp"
#include "query/scan_row_filter.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {
namespace {

using Bytes = std::vector<std::uint8_t>;
const char* const kNames[] = {"a", "b", "c"};

class RowFilterModel {
 public:
  explicit RowFilterModel(std::uint64_t seed) : gen_(seed), rng_(seed) {}

  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  // Numbers near the edges where kinds and exactness part ways, and in other kinds.
  PropValue number() {
    const std::int64_t small = pick(7) - 3;
    switch (pick(9)) {
      case 0:
        return PropValue::integer(small);
      case 1:
        return PropValue::uinteger(static_cast<std::uint64_t>(pick(4)));
      case 2:
        return PropValue::floating(static_cast<double>(small) + (pick(2) ? 0.5 : 0.0));
      case 3:
        return PropValue::floating(pick(2) ? -0.0 : 9007199254740992.0);
      case 4:
        return PropValue::integer(pick(2) ? std::numeric_limits<std::int64_t>::min()
                                          : std::numeric_limits<std::int64_t>::max());
      case 5:
        return PropValue::uinteger(pick(2) ? std::numeric_limits<std::uint64_t>::max() : 9007199254740993ULL);
      case 6:
        return PropValue::floating(pick(2) ? 18446744073709551616.0 : -9223372036854775808.0);
      case 7:
        return PropValue::integer(9007199254740993LL);
      default: {
        // Any scalar but bytes, which the byte reader leaves to the general one.
        PropValue v = gen_.value(0);
        while (v.kind() == PropKind::Bytes) v = gen_.value(0);
        return v;
      }
    }
  }

  PropValue stored() {
    switch (pick(6)) {
      case 0:
        return PropValue::floating(pick(2) ? std::nan("") : -std::numeric_limits<double>::infinity());
      case 1:
        return PropValue::string(pick(2) ? "x" : "5");
      case 2:
        return pick(2) ? PropValue::null() : PropValue::boolean(true);
      default:
        return number();
    }
  }

  std::string name() { return kNames[pick(3)]; }

  std::optional<FilterBound> bound() {
    if (pick(3) == 0) return std::nullopt;
    PropValue v = number();
    while (!prop_value_is_finite_number(v)) v = number();
    return pick(2) ? FilterBound::included(std::move(v)) : FilterBound::excluded(std::move(v));
  }

  NodeFilter filter(int depth) {
    switch (pick(depth > 0 ? 12 : 8)) {
      case 0:
        return NodeFilter{FilterPropertyEquals{name(), number()}};
      case 1: {
        auto lo = bound();
        auto hi = bound();
        if (!lo && !hi) lo = FilterBound::included(PropValue::integer(0));
        return NodeFilter{FilterPropertyRange{name(), lo, hi}};
      }
      case 2:
        return NodeFilter{FilterPropertyExists{name()}};
      case 3:
        return NodeFilter{FilterPropertyMissing{name()}};
      case 4:
        return NodeFilter{FilterIdRange{static_cast<std::uint64_t>(1 + pick(9)), std::nullopt, pick(2) == 0, true}};
      case 5:
        return NodeFilter{FilterUpdatedAtBounds{1000 + pick(20), std::nullopt}};
      case 6:
        return NodeFilter{FilterWeightRange{0.5f, 2.0f, pick(2) == 0, pick(2) == 0}};
      case 7:
        return NodeFilter{FilterPropertyEquals{name(), number()}};
      case 8:
        return node_filter_and({filter(depth - 1), filter(depth - 1)});
      case 9:
        return node_filter_or({filter(depth - 1), filter(depth - 1), filter(depth - 1)});
      case 10:
        // A conjunction of equalities only, the shape decided by comparing integers directly.
        return node_filter_and({NodeFilter{FilterPropertyEquals{name(), number()}},
                                NodeFilter{FilterPropertyEquals{name(), number()}}});
      default:
        return node_filter_not(filter(depth - 1));
    }
  }

  testing::RandomPropValues gen_;
  std::mt19937_64 rng_;
};

TEST(ScanRowFilterTest, DecidesRowsAsTheRecordTestDoes) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  RowFilterModel m(seed);
  int compiled = 0;
  int decided = 0;
  int passed = 0;
  for (int round = 0; round < 3000; ++round) {
    auto normalized = normalize_node_filter(m.filter(3));
    if (!normalized) continue;  // a request the normalizer refuses has no row test to compare
    auto fast = ScanRowFilter::compile(*normalized);
    if (!fast) continue;
    ++compiled;
    for (int row = 0; row < 8; ++row) {
      ProjectedNode record;
      record.id = static_cast<NodeId>(1 + m.pick(9));
      record.updated_at = 1000 + m.pick(20);
      const float weights[] = {0.25f, 0.5f, 1.0f, 2.0f, std::nanf("")};
      record.weight = weights[m.pick(5)];
      for (int i = 0, n = m.pick(4); i < n; ++i) record.props.set(m.name(), m.stored());
      Bytes bytes;
      ASSERT_TRUE(prop_map_encode_msgpack(record.props, bytes));
      const bool damaged = m.pick(6) == 0;
      if (damaged && !bytes.empty()) bytes[static_cast<std::size_t>(m.pick(static_cast<int>(bytes.size())))] ^= 0x5a;
      const ScanRowFilter::Verdict verdict = fast->test(record.id, record.updated_at, record.weight, bytes);
      if (!damaged) {
        ASSERT_NE(verdict, ScanRowFilter::Verdict::Undecided) << "round " << round << ": the writer's maps are decided";
      }
      if (verdict == ScanRowFilter::Verdict::Undecided) continue;
      // Decided rows are judged against the record the general road reads from the same bytes: the
      // properties the filter names, picked by the general reader, or none when the filter names none.
      std::vector<std::string> keys;
      node_filter_property_keys(*normalized, keys);
      record.props = PropMap();
      if (!keys.empty()) {
        const std::vector<std::string_view> wanted(keys.begin(), keys.end());
        std::vector<std::optional<PropValue>> values(wanted.size());
        MsgpackDeserializer de(bytes);
        ASSERT_TRUE(prop_map_msgpack_pick(de, wanted, values))
            << "round " << round << ": decided bytes the general reader refuses";
        for (std::size_t i = 0; i < keys.size(); ++i) {
          if (values[i]) record.props.set(keys[i], std::move(*values[i]));
        }
      }
      ++decided;
      const bool want = node_filter_matches_record(*normalized, record);
      passed += want ? 1 : 0;
      ASSERT_EQ(verdict == ScanRowFilter::Verdict::Pass, want) << "round " << round << " row " << row;
    }
  }
  // Most random filters compile, and the rows split between both answers.
  EXPECT_GT(compiled, 1500);
  EXPECT_GT(passed, decided / 10);
  EXPECT_LT(passed, decided - decided / 10);
}

TEST(ScanRowFilterTest, LeavesOtherFiltersToTheGeneralTest) {
  struct Case {
    const char* name;
    NodeFilter filter;
    bool compiles;
  };
  const Case cases[] = {
      {"number equality", NodeFilter{FilterPropertyEquals{"a", PropValue::floating(2.5)}}, true},
      {"string equality", NodeFilter{FilterPropertyEquals{"a", PropValue::string("x")}}, false},
      {"bool equality under not", node_filter_not(NodeFilter{FilterPropertyEquals{"a", PropValue::boolean(true)}}),
       false},
      {"key", NodeFilter{FilterKeyEquals{"k1"}}, false},
      {"created_at", NodeFilter{FilterCreatedAtRange{std::nullopt, 5, true, true}}, false},
      {"IN list", NodeFilter{FilterPropertyValues{"a", {PropValue::integer(1), PropValue::integer(2)}}}, false},
      {"ranges and presence", node_filter_or({NodeFilter{FilterPropertyMissing{"a"}},
                                              NodeFilter{FilterPropertyRange{"b", FilterBound::included(
                                                                                      PropValue::integer(1)),
                                                                             std::nullopt}}}),
       true},
  };
  for (const Case& c : cases) {
    auto normalized = normalize_node_filter(c.filter);
    ASSERT_TRUE(normalized) << c.name;
    EXPECT_EQ(ScanRowFilter::compile(*normalized).has_value(), c.compiles) << c.name;
  }
}

// The verifier of listed candidates tests segment rows with the byte-level filter when it compiles and
// with the general reader otherwise; either way a row must pass exactly when the record test passes it.
TEST(ScanRowFilterTest, VersionCheckOfRowsAgreesWithTheRecordTest) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  RowFilterModel m(seed);
  int fast = 0;
  int general = 0;
  for (int round = 0; round < 1500; ++round) {
    auto normalized = normalize_node_filter(m.filter(3));
    if (!normalized) continue;
    (ScanRowFilter::compile(*normalized) ? fast : general) += 1;
    NormalizedNodeQuery query;
    query.filter = std::move(*normalized);
    const NodeRecordProjection projection = node_verify_projection(query);
    NodeVersionCheck check(query, projection);
    for (int row = 0; row < 6; ++row) {
      ProjectedNode record;
      record.id = static_cast<NodeId>(1 + m.pick(9));
      record.updated_at = 1000 + m.pick(20);
      record.weight = m.pick(2) ? 0.5f : 2.0f;
      for (int i = 0, n = m.pick(4); i < n; ++i) record.props.set(m.name(), m.stored());
      Bytes bytes;
      ASSERT_TRUE(prop_map_encode_msgpack(record.props, bytes));
      NodeRowView view;
      view.id = record.id;
      view.updated_at = record.updated_at;
      view.weight = record.weight;
      view.props = bytes;
      auto matched = check.row_matches(view);
      ASSERT_TRUE(matched) << "round " << round << " row " << row;
      // A repeated key keeps its last value in the stored map, as in the record's own map.
      auto decoded = prop_map_decode_msgpack(bytes);
      ASSERT_TRUE(decoded);
      record.props = std::move(*decoded);
      ASSERT_EQ(*matched, node_filter_matches_record(query.filter, record)) << "round " << round << " row " << row;
    }
  }
  // Both roads are taken.
  EXPECT_GT(fast, 300);
  EXPECT_GT(general, 5);
}

}  // namespace
}  // namespace velvaroot
