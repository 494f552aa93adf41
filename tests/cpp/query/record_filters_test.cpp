// Edge record filters as every edge verifier reads them: the metadata decides what it can, the record the
// rest, and IN-list membership gives the same answer whatever the length of the list.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/msgpack_property.hpp"
#include "query/query_filters.hpp"
#include "query/record_filters.hpp"

namespace velvaroot {
namespace {

using EF = EdgeFilter;
using NEF = NormalizedEdgeFilter;

PropValue I(std::int64_t v) { return PropValue::integer(v); }
PropValue U(std::uint64_t v) { return PropValue::uinteger(v); }
PropValue D(double v) { return PropValue::floating(v); }
PropValue S(std::string v) { return PropValue::string(std::move(v)); }
PropValue A(std::vector<PropValue> v) { return PropValue::array(std::move(v)); }
PropValue M(std::string k, PropValue v) {
  PropMap m;
  m.set(std::move(k), std::move(v));
  return PropValue::map(std::move(m));
}

// A pool of 40 values, semantically distinct from each other, holding the values the probes below may meet
// under another kind: Float 5.0, Float -0.0, arrays holding -0.0 and Int 5, a map holding Int 5.
std::vector<PropValue> pool() {
  std::vector<PropValue> out{D(5.0),        D(-0.0),       A({D(-0.0)}), A({I(5)}), M("a", I(5)), S("s"),
                             U(77),         I(-3),         D(2.5),       S(""),     PropValue::boolean(true),
                             PropValue::null(), A({}),     D(std::numeric_limits<double>::infinity())};
  for (std::int64_t i = 0; out.size() < 40; ++i) {
    out.push_back(i % 2 == 0 ? I(1000 + i) : S("v" + std::to_string(i)));
  }
  return out;
}

// Probes, with a name for failure messages.
struct Probe {
  const char* name;
  PropValue value;
};
std::vector<Probe> probes() {
  return {{"Int 5", I(5)},
          {"UInt 5", U(5)},
          {"Float 5.0", D(5.0)},
          {"Float 0.0", D(0.0)},
          {"Int 0", I(0)},
          {"UInt 0", U(0)},
          {"[0.0]", A({D(0.0)})},
          {"[-0.0]", A({D(-0.0)})},
          {"[5]", A({I(5)})},
          {"[5.0]", A({D(5.0)})},
          {"{a: 5}", M("a", I(5))},
          {"{a: 5.0}", M("a", D(5.0))},
          {"NaN", D(std::nan(""))},
          {"inf", D(std::numeric_limits<double>::infinity())},
          {"UInt 77", U(77)},
          {"Float 77.0", D(77.0)},
          {"Int -3", I(-3)},
          {"absent Int 6", I(6)},
          {"String s", S("s")},
          {"null", PropValue::null()}};
}

// The first n values of the pool rotated by `start`.
std::vector<PropValue> list_of(std::size_t n, std::size_t start) {
  const std::vector<PropValue> all = pool();
  std::vector<PropValue> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(all[(start + i) % all.size()]);
  return out;
}

EdgeRecord record_with(const PropValue& value) {
  EdgeRecord r;
  r.id = 1;
  r.props.set("p", value);
  return r;
}

TEST(PropValueInList, AnswerNeverDependsOnTheListLength) {
  // Every length from 1 to 40 and several rotations, so each probe's equal value sits in short lists (scanned)
  // and long ones (probed by key), at different positions. The oracle is semantic equality against the list.
  for (std::size_t n = 1; n <= 40; ++n) {
    for (std::size_t start : {std::size_t{0}, std::size_t{7}, std::size_t{23}}) {
      const std::vector<PropValue> list = list_of(n, start);
      auto normalized = normalize_edge_filter(EF{FilterPropertyValues{"p", list}});
      ASSERT_TRUE(normalized) << normalized.error().display();
      for (const Probe& probe : probes()) {
        bool expected = false;
        for (const PropValue& v : list) expected = expected || prop_value_semantic_eq(probe.value, v);
        EXPECT_EQ(edge_filter_matches_record(*normalized, record_with(probe.value)), expected)
            << probe.name << " in a list of " << n << " from " << start;
      }
    }
  }
}

TEST(PropValueInList, LongListsMatchAcrossNumericKinds) {
  // The fault this guards: a long list searched by a kind-tagged encoding missed Int 5 for Float 5.0 and
  // 0.0 for -0.0, which the short-list scan matches.
  std::vector<PropValue> values{D(5.0), D(-0.0), I(9)};
  for (int i = 0; i < 20; ++i) values.push_back(S("filler" + std::to_string(i)));
  std::vector<std::pair<std::vector<std::uint8_t>, PropValue>> keyed;
  for (const PropValue& v : values) keyed.emplace_back(prop_value_canonical_key(v), v);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::vector<std::uint8_t>> keys;
  std::vector<PropValue> sorted;
  for (auto& [k, v] : keyed) {
    keys.push_back(k);
    sorted.push_back(v);
  }
  struct Case {
    PropValue value;
    bool in;
  };
  const Case cases[] = {{I(5), true},  {U(5), true},         {D(5.0), true},       {I(0), true},
                        {D(0.0), true}, {U(9), true},        {D(9.0), true},       {D(9.5), false},
                        {A({D(5.0)}), false}, {S("filler3"), true}, {S("filler33"), false}};
  for (const Case& c : cases) {
    EXPECT_EQ(prop_value_in_list(c.value, sorted, keys), c.in) << c.value.debug_repr();
    // Keys that do not pair with the values one to one fall back to the scan, with the same answer.
    EXPECT_EQ(prop_value_in_list(c.value, sorted, std::span<const std::vector<std::uint8_t>>()), c.in);
  }
}

EdgeMetadata metadata(EdgeId id, float weight, std::int64_t valid_from, std::int64_t valid_to) {
  EdgeMetadata m;
  m.id = id;
  m.from = 10;
  m.to = 20;
  m.label_id = 1;
  m.weight = weight;
  m.updated_at = 500;
  m.valid_from = valid_from;
  m.valid_to = valid_to;
  return m;
}

NEF leaf(NEF::Variant v) { return NEF{std::move(v)}; }
NEF and_of(std::vector<NEF> c) { return NEF{FilterAnd<NEF>{std::move(c)}}; }
NEF or_of(std::vector<NEF> c) { return NEF{FilterOr<NEF>{std::move(c)}}; }
NEF not_of(NEF c) { return NEF{FilterNot<NEF>(std::move(c))}; }

TEST(EdgeFilterMetadata, DecidesFixedFieldsAndLeavesThePropertiesUnknown) {
  const NEF exists = leaf(FilterPropertyExists{"k"});
  const NEF heavy = leaf(FilterWeightRange{2.0f, std::nullopt, true, true});
  const NEF light = leaf(FilterWeightRange{std::nullopt, 2.0f, true, true});
  const NEF created = leaf(FilterCreatedAtRange{0, 10, true, true});
  const EdgeMetadata m = metadata(7, 1.0f, 100, 200);
  struct Case {
    const char* name;
    NEF filter;
    EdgeMetadata edge;
    Tristate expected;
  };
  const Case cases[] = {
      {"not exists", not_of(exists), m, Tristate::Unknown},
      {"and unknown false", and_of({exists, heavy}), m, Tristate::False},
      {"and unknown true", and_of({exists, light}), m, Tristate::Unknown},
      {"or unknown true", or_of({exists, light}), m, Tristate::True},
      {"or unknown false", or_of({exists, heavy}), m, Tristate::Unknown},
      {"created at", created, m, Tristate::Unknown},
      {"not of false", not_of(heavy), m, Tristate::True},
      {"valid at valid_from", leaf(FilterValidAt{100}), m, Tristate::True},
      {"valid at valid_to", leaf(FilterValidAt{200}), m, Tristate::False},
      {"NaN weight, no bounds met", leaf(FilterWeightRange{-1e30f, 1e30f, true, true}),
       metadata(7, std::nanf(""), 0, 1), Tristate::False},
      {"NaN weight, lower only", leaf(FilterWeightRange{-1e30f, std::nullopt, true, true}),
       metadata(7, std::nanf(""), 0, 1), Tristate::False},
      {"id exclusive upper", leaf(FilterIdRange{std::nullopt, 7, true, false}), m, Tristate::False},
      {"id inclusive upper", leaf(FilterIdRange{std::nullopt, 7, true, true}), m, Tristate::True},
      {"updated at", leaf(FilterUpdatedAtRange{500, 500}), m, Tristate::True},
      {"valid from range", leaf(FilterValidFromRange{101, 300}), m, Tristate::False},
      {"valid to range", leaf(FilterValidToRange{-5, 200}), m, Tristate::True},
      {"always false", leaf(FilterAlwaysFalse{}), m, Tristate::False},
  };
  for (const Case& c : cases) EXPECT_EQ(edge_filter_check_metadata(c.filter, c.edge), c.expected) << c.name;
}

TEST(EdgeFilterRecord, MissingPartsReadAsAbsent) {
  ProjectedEdge bare;
  bare.id = 3;
  bare.valid_to = 100;
  ProjectedEdge loaded = bare;
  loaded.created_at = 5;
  loaded.props.set("k", I(1));
  const NEF exists = leaf(FilterPropertyExists{"k"});
  const NEF created = leaf(FilterCreatedAtRange{0, 10, true, true});
  // Not over Exists is unknown on metadata and true on a record without the key.
  EXPECT_TRUE(edge_filter_matches_record(not_of(exists), bare));
  EXPECT_FALSE(edge_filter_matches_record(not_of(exists), loaded));
  EXPECT_TRUE(edge_filter_matches_record(leaf(FilterPropertyMissing{"k"}), bare));
  // A record loaded without created_at fails every created_at range, even one holding 0.
  EXPECT_FALSE(edge_filter_matches_record(leaf(FilterCreatedAtRange{-10, 10, true, true}), bare));
  EXPECT_TRUE(edge_filter_matches_record(created, loaded));
  EXPECT_FALSE(edge_filter_matches_record(leaf(FilterPropertyRange{"k", RangeBound::included(S("a")), std::nullopt}),
                                          loaded));
  EXPECT_TRUE(edge_filter_matches_record(leaf(FilterPropertyRange{"k", RangeBound::included(D(0.5)), std::nullopt}),
                                         loaded));
}

TEST(EdgeFilterReads, KeysInFirstSeenOrderAndCreatedAtThroughEveryCombinator) {
  const NEF filter = and_of({leaf(FilterPropertyEquals{"b", I(1)}),
                             or_of({leaf(FilterPropertyMissing{"a"}), not_of(leaf(FilterPropertyExists{"b"}))}),
                             not_of(or_of({leaf(FilterValidAt{3}),
                                           not_of(leaf(FilterCreatedAtRange{1, 2, true, true}))})),
                             leaf(FilterPropertyRange{"c", RangeBound::included(I(0)), std::nullopt})});
  std::vector<std::string> keys{"c"};
  edge_filter_property_keys(filter, keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_TRUE(edge_filter_reads_created_at(filter));
  EXPECT_FALSE(edge_filter_reads_created_at(leaf(FilterValidAt{3})));
  const EdgeRecordProjection projection = edge_filter_projection(filter);
  EXPECT_TRUE(projection.created_at);
  ASSERT_TRUE(std::holds_alternative<PropertyProjection::Keys>(projection.props.value));
  EXPECT_EQ(std::get<PropertyProjection::Keys>(projection.props.value).names,
            (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace
}  // namespace velvaroot
