// Building a new segment's statistics: a randomized flush checked against plain counting, the bounded
// structures at their limits, the compaction's sampling of stored records, and the index statistics
// computed from sidecar content.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/fnv1a.hpp"
#include "common/msgpack_property.hpp"
#include "common/numeric_range_key.hpp"
#include "common/secondary_index_key.hpp"
#include "segment/node_record_components.hpp"
#include "stats/planner_stats_codec.hpp"
#include "stats/planner_stats_collect.hpp"
#include "stats/planner_stats_index.hpp"

namespace velvaroot {
namespace {

// Builds a node whose key is "k" followed by its id. The result of from_ids is dereferenced with
// no check, so callers must pass label lists it accepts.
NodeRecord node(NodeId id, std::vector<LabelId> labels, std::int64_t updated_at = 0, PropMap props = {}) {
  NodeRecord n;
  n.id = id;
  n.labels = *NodeLabelSet::from_ids(labels);
  n.key = "k" + std::to_string(id);
  n.updated_at = updated_at;
  n.props = std::move(props);
  return n;
}

EdgeRecord edge(NodeId from, NodeId to, LabelId label) {
  EdgeRecord e;
  e.from = from;
  e.to = to;
  e.label_id = label;
  return e;
}

PropMap props(std::vector<std::pair<std::string, PropValue>> entries) {
  PropMap m;
  for (auto& [k, v] : entries) m.set(k, v);
  return m;
}

// Builds a manifest entry that targets a single (label, property key) pair with the given index
// id, kind and state.
SecondaryIndexManifestEntry node_property_index(std::uint64_t id, LabelId label, std::string key,
                                                SecondaryIndexKind kind, SecondaryIndexState state) {
  SecondaryIndexManifestEntry d;
  d.index_id = id;
  d.target.target = SecondaryIndexTarget::NodeProperty{label, std::move(key)};
  d.kind = kind;
  d.state = state;
  return d;
}

// Walks the tracked pairs one by one. A null result is how the tests assert that a (label, key)
// pair was not tracked at all.
const PropertyPlannerStats* find_property(const PlannerStatsCollection& c, LabelId label, const std::string& key) {
  for (const auto& p : c.property_stats) {
    if (p.label_id == label && p.prop_key == key) return &p;
  }
  return nullptr;
}

// Hashes a value's canonical key bytes with 64-bit FNV-1a. The random test counts distinct values
// with this hash, so two values with equal canonical keys count as one.
std::uint64_t value_hash(const PropValue& v) {
  std::vector<std::uint8_t> bytes;
  append_prop_value_canonical_key(v, bytes);
  return fnv1a64(bytes);
}

// Whatever a build produces must pass the reader's checks once assembled.
void expect_valid(const PlannerStatsCollection& c) {
  // Assembles a flush section for segment 3 with every other input empty. It is then validated
  // against that same segment id and the collection's own node and edge counts; nullopt means no
  // complaint.
  SegmentPlannerStatsV1 s = planner_stats_assemble(3, PlannerStatsBuildKind::Flush, {}, c, {}, {}, {});
  EXPECT_EQ(planner_stats_validate(s, 3, c.node_count, c.edge_count), std::nullopt);
}

TEST(PlannerStatsCollect, RandomFlushMatchesPlainCounting) {
  // A fresh seed on every run widens coverage. SCOPED_TRACE prints the seed on failure so the run
  // can be repeated with the seed fixed.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::vector<NodeRecord> nodes;
  for (NodeId id = 1; id <= 400; ++id) {
    std::set<LabelId> labels;
    // Each node gets 1 to 3 labels drawn from 1..4. Duplicate draws are absorbed by the set, so
    // the loop keeps drawing until the set reaches the chosen size.
    const int n_labels = 1 + static_cast<int>(rng() % 3);
    while (static_cast<int>(labels.size()) < n_labels) labels.insert(1 + rng() % 4);
    PropMap p;
    for (const char* key : {"a", "b", "c"}) {
      // Each of keys a, b and c is, with equal odds, absent, an integer in -5..14, a one-character
      // string x, y or z, or null.
      switch (rng() % 4) {
        case 0:
          break;
        case 1:
          p.set(key, PropValue::integer(static_cast<std::int64_t>(rng() % 20) - 5));
          break;
        case 2:
          p.set(key, PropValue::string(std::string(1, static_cast<char>('x' + rng() % 3))));
          break;
        default:
          p.set(key, PropValue::null());
          break;
      }
    }
    // Update times fall in -300..699, so negative timestamps are exercised too.
    nodes.push_back(node(id, {labels.begin(), labels.end()}, static_cast<std::int64_t>(rng() % 1000) - 300, p));
  }
  std::vector<EdgeRecord> edges;
  // Endpoints are drawn from 1..400 and labels from 1..3. Self-loops and repeated edges can occur,
  // and the plain model below counts each of them.
  for (int i = 0; i < 700; ++i) edges.push_back(edge(1 + rng() % 400, 1 + rng() % 400, 1 + rng() % 3));

  // No index declarations are passed, so every tracked property must come from the general
  // ranking.
  const PlannerStatsCollection c = planner_stats_build_flush(nodes, edges, {});
  expect_valid(c);
  EXPECT_EQ(c.node_count, 400u);
  EXPECT_EQ(c.edge_count, 700u);
  EXPECT_TRUE(c.general_property_stats_complete);
  EXPECT_FALSE(c.truncated);

  // Labels.
  std::map<LabelId, std::vector<const NodeRecord*>> by_label;
  // Nodes were pushed in ascending id order, so each label's member list is also ascending.
  for (const NodeRecord& n : nodes) {
    for (LabelId l : n.labels.ids()) by_label[l].push_back(&n);
  }
  ASSERT_EQ(c.node_label_stats.size(), by_label.size());
  for (const NodeLabelPlannerStats& l : c.node_label_stats) {
    const auto& members = by_label[l.label_id];
    EXPECT_EQ(l.node_count, members.size());
    // Because members are ascending, front and back give the label's smallest and largest node
    // ids.
    EXPECT_EQ(*l.min_node_id, members.front()->id);
    EXPECT_EQ(*l.max_node_id, members.back()->id);
    std::int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (const NodeRecord* n : members) lo = std::min(lo, n->updated_at), hi = std::max(hi, n->updated_at);
    EXPECT_EQ(*l.min_updated_at_ms, lo);
    EXPECT_EQ(*l.max_updated_at_ms, hi);
  }
  // Properties: every (label, key) met is tracked, counted exactly.
  for (const auto& [label, members] : by_label) {
    for (const char* key : {"a", "b", "c"}) {
      std::uint64_t present = 0, nulls = 0;
      std::set<std::uint64_t> distinct;
      for (const NodeRecord* n : members) {
        // A property that holds null still counts as present. It is counted as null as well, and
        // null is one distinct value among the others.
        if (const PropValue* v = n->props.find(key)) {
          ++present;
          nulls += v->is_null();
          distinct.insert(value_hash(*v));
        }
      }
      const PropertyPlannerStats* p = find_property(c, label, key);
      // A key that no node under this label carries must produce no entry, not an entry with zero
      // counts.
      if (present == 0) {
        EXPECT_EQ(p, nullptr);
        continue;
      }
      ASSERT_NE(p, nullptr) << label << key;
      EXPECT_EQ(p->tracked_reason, PropertyStatsTrackedReason::GeneralTopProperty);
      EXPECT_EQ(p->present_count, present);
      EXPECT_EQ(p->null_count, nulls);
      EXPECT_EQ(p->exact_distinct_count, distinct.size());
    }
  }
  // Adjacency: per (direction, label) the number of distinct endpoints and of edges.
  std::map<std::pair<PlannerStatsDirection, std::optional<std::uint32_t>>, std::map<NodeId, std::uint32_t>> model;
  // Each edge is counted four times: outgoing from its source and incoming to its target, under
  // its own label and under nullopt, which stands for all labels together.
  for (const EdgeRecord& e : edges) {
    ++model[{PlannerStatsDirection::Outgoing, std::nullopt}][e.from];
    ++model[{PlannerStatsDirection::Outgoing, e.label_id}][e.from];
    ++model[{PlannerStatsDirection::Incoming, std::nullopt}][e.to];
    ++model[{PlannerStatsDirection::Incoming, e.label_id}][e.to];
  }
  ASSERT_EQ(c.adjacency_stats.size(), model.size());
  // The model is a std::map, so its keys are in order: direction first, then nullopt before any
  // label. Walking it beside adjacency_stats requires the section to be sorted the same way.
  auto it = model.begin();
  for (const AdjacencyPlannerStats& a : c.adjacency_stats) {
    EXPECT_EQ(std::make_pair(a.direction, a.edge_label_id), it->first);
    // The source node count is the number of distinct endpoints on that side, not the number of
    // edges.
    EXPECT_EQ(a.source_node_count, it->second.size());
    std::uint64_t total = 0;
    std::uint32_t max = 0;
    for (const auto& [n, count] : it->second) total += count, max = std::max(max, count);
    EXPECT_EQ(a.total_edges, total);
    EXPECT_EQ(a.max_fanout, max);
    ++it;
  }
}

TEST(PlannerStatsCollect, FanoutPercentilesAndHubs) {
  // A single edge 7→9 with label 3 yields four sections. They come in this order: outgoing for all
  // labels, outgoing for label 3, incoming for all labels, incoming for label 3.
  std::vector<EdgeRecord> edges{edge(7, 9, 3)};
  PlannerStatsCollection one = planner_stats_build_flush({}, edges, {});
  ASSERT_EQ(one.adjacency_stats.size(), 4u);
  const std::vector<std::pair<PlannerStatsDirection, std::optional<std::uint32_t>>> keys{
      {PlannerStatsDirection::Outgoing, std::nullopt},
      {PlannerStatsDirection::Outgoing, 3},
      {PlannerStatsDirection::Incoming, std::nullopt},
      {PlannerStatsDirection::Incoming, 3}};
  for (std::size_t i = 0; i < 4; ++i) {
    const AdjacencyPlannerStats& a = one.adjacency_stats[i];
    EXPECT_EQ(std::make_pair(a.direction, a.edge_label_id), keys[i]);
    // The first two sections are outgoing, so their hub is the source node 7. The last two are
    // incoming, so their hub is the target node 9. Each has fanout 1.
    EXPECT_EQ(a.top_hubs, (std::vector<NodeFanoutFrequency>{{i < 2 ? 7u : 9u, 1}}));
  }

  edges.clear();
  // Sources 1, 2, 3 and 4 send 1, 2, 3 and 10 edges to node 100. Section 0 is outgoing for all
  // labels, so its sorted fanouts are [1, 2, 3, 10]. A nearest-rank reading gives p50 as the 2nd
  // value (2) and both p90 and p99 as the 4th value (10).
  const std::vector<std::pair<NodeId, int>> fanout{{1, 1}, {2, 2}, {3, 3}, {4, 10}};
  for (const auto& [n, count] : fanout) {
    for (int i = 0; i < count; ++i) edges.push_back(edge(n, 100, 1));
  }
  const AdjacencyPlannerStats a = planner_stats_build_flush({}, edges, {}).adjacency_stats[0];
  EXPECT_EQ(a.min_fanout, 1u);
  EXPECT_EQ(a.p50_fanout, 2u);
  EXPECT_EQ(a.p90_fanout, 10u);
  EXPECT_EQ(a.p99_fanout, 10u);
  EXPECT_EQ(a.max_fanout, 10u);
  // Hubs are ordered by fanout, highest first, so node 4 with fanout 10 leads.
  EXPECT_EQ(a.top_hubs.front(), (NodeFanoutFrequency{4, 10}));

  // Ties among hubs by ascending node id; at most 32 kept.
  edges.clear();
  // Forty sources each have fanout 1 and are added in descending id order. The collector must
  // order ties by id itself, and the cap of 32 keeps ids 1 through 32.
  for (NodeId n = 40; n > 0; --n) edges.push_back(edge(n, 100, 1));
  const AdjacencyPlannerStats many = planner_stats_build_flush({}, edges, {}).adjacency_stats[0];
  ASSERT_EQ(many.top_hubs.size(), 32u);
  EXPECT_EQ(many.top_hubs.front().node_id, 1u);
  EXPECT_EQ(many.top_hubs.back().node_id, 32u);
}

TEST(PlannerStatsCollect, SampleAndHistograms) {
  std::vector<NodeRecord> nodes;
  // Node ids run 10, 20, ..., 20480. The first 100 nodes have update time 5 and the rest have 6.
  for (NodeId id = 1; id <= 2048; ++id) nodes.push_back(node(id * 10, {1}, id <= 100 ? 5 : 6));
  const PlannerStatsCollection c = planner_stats_build_flush(nodes, {}, {});
  // From 2048 ids the sample keeps 1024. It takes every other id, starting at the first (10, 30,
  // ..., 20450 for k = 0..1022), and its last slot holds the largest id, 20480, instead of 20470.
  ASSERT_EQ(c.node_id_sample.size(), 1024u);
  for (std::size_t k = 0; k < 1023; ++k) EXPECT_EQ(c.node_id_sample[k], (2 * k + 1) * 10) << k;
  EXPECT_EQ(c.node_id_sample.back(), 20480u);
  expect_valid(c);

  // 100 nodes with one update time: 64 buckets, all ending at that time, counts ceil(i*100/64) steps.
  nodes.resize(100);
  const PlannerStatsCollection same = planner_stats_build_flush(nodes, {}, {});
  const TimestampPlannerStats& t = same.timestamp_stats.at(0);
  ASSERT_EQ(t.buckets.size(), 64u);
  for (std::uint64_t i = 1; i <= 64; ++i) {
    EXPECT_EQ(t.buckets[i - 1].upper_ms, 5);
    // (x + 63) / 64 is integer ceiling division. Bucket 1 holds ceil(100/64) − 0 = 2, bucket 2
    // holds ceil(200/64) − 2 = 4 − 2 = 2, and bucket 3 holds ceil(300/64) − 4 = 5 − 4 = 1. The
    // counts add up to 100.
    EXPECT_EQ(t.buckets[i - 1].count, (i * 100 + 63) / 64 - ((i - 1) * 100 + 63) / 64);
  }
  // With fewer than 1024 nodes, the sample keeps every id.
  EXPECT_EQ(same.node_id_sample.size(), 100u);
}

TEST(PlannerStatsCollect, TrackedPropertiesAndTheirLimits) {
  using K = SecondaryIndexKind;
  using S = SecondaryIndexState;
  // On label 1, "both" has a Building equality declaration and a Ready range declaration, yet it
  // is still reported as DeclaredEqualityAndRange. "never" is declared, but no node carries it.
  // Label 2 has no nodes at all.
  const std::vector<SecondaryIndexManifestEntry> declarations{
      node_property_index(1, 1, "both", K::Equality, S::Building),
      node_property_index(2, 1, "both", K::Range, S::Ready), node_property_index(3, 1, "never", K::Equality, S::Ready),
      node_property_index(4, 2, "absent_label", K::Equality, S::Ready)};
  std::vector<NodeRecord> nodes;
  PropMap p;
  p.set("both", PropValue::integer(1));
  // All 300 keys g000..g299 are set to true on every node, so the general keys tie exactly on
  // frequency.
  for (int k = 0; k < 300; ++k) p.set(fmt::format("g{:03}", k), PropValue::boolean(true));
  nodes.push_back(node(1, {1}, 0, p));
  // The same map p is reused for each node. Each set replaces only the value of "both", so every
  // node carries one "both" alongside the 300 general keys.
  p.set("both", PropValue::uinteger(1));
  nodes.push_back(node(2, {1}, 0, p));
  p.set("both", PropValue::floating(1.0));
  nodes.push_back(node(3, {1}, 0, p));
  // NaN counts as a present float, which is why float_count is 2 (1.0 and NaN). It has no numeric
  // range key, though, so the summary sees only three values.
  p.set("both", PropValue::floating(std::nan("")));
  nodes.push_back(node(4, {1}, 0, p));

  const PlannerStatsCollection c = planner_stats_build_flush(nodes, {}, declarations);
  expect_valid(c);
  const PropertyPlannerStats* both = find_property(c, 1, "both");
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->tracked_reason, PropertyStatsTrackedReason::DeclaredEqualityAndRange);
  EXPECT_EQ(both->present_count, 4u);
  EXPECT_EQ(both->value_kind_counts.float_count, 2u);
  ASSERT_EQ(both->numeric_summaries.size(), 1u);
  const RangeValueSummary& summary = both->numeric_summaries[0];
  EXPECT_EQ(summary.count, 3u);  // NaN has no key
  // The three numeric values are equal, so the summary's smallest and largest keys coincide.
  EXPECT_EQ(summary.min_key, summary.max_key);
  // Int 1, UInt 1 and Float 1.0 are one value; NaN another.
  EXPECT_EQ(both->exact_distinct_count, 2u);

  // A declared pair is tracked even though no node has it. It gets an entry with zero counts and
  // empty value lists.
  const PropertyPlannerStats* never = find_property(c, 1, "never");
  ASSERT_NE(never, nullptr);
  EXPECT_EQ(never->present_count, 0u);
  EXPECT_EQ(never->exact_distinct_count, 0u);
  EXPECT_TRUE(never->top_values.empty());
  EXPECT_TRUE(never->numeric_summaries.empty());
  // A declaration on a label with no nodes yields no entry at all.
  EXPECT_EQ(find_property(c, 2, "absent_label"), nullptr);

  // Of 300 equally frequent general keys the first 256 byte-wise stay; declared entries come first.
  std::vector<std::string> general;
  for (const auto& prop : c.property_stats) {
    if (prop.tracked_reason == PropertyStatsTrackedReason::GeneralTopProperty) general.push_back(prop.prop_key);
  }
  // The general list is capped at 256 entries. On equal frequency the byte-wise smallest keys win,
  // so g000..g255 remain.
  ASSERT_EQ(general.size(), 256u);
  EXPECT_EQ(general.front(), "g000");
  EXPECT_EQ(general.back(), "g255");
  // Within a label: declared reasons in variant order, then the general ones.
  EXPECT_EQ(c.property_stats[0].prop_key, "never");
  // "never" has only an equality declaration, and it sorts ahead of the combined reason of "both".
  // This order holds even though "both" comes first byte-wise.
  EXPECT_EQ(c.property_stats[1].prop_key, "both");
}

TEST(PlannerStatsCollect, DistinctValuesAreCountedExactlyUpTo4096) {
  // These two sizes straddle the exact-distinct limit of 4096. Every node has a different integer
  // value.
  for (const std::uint64_t n : {4096u, 4097u}) {
    std::vector<NodeRecord> nodes;
    for (NodeId id = 1; id <= n; ++id) {
      nodes.push_back(node(id, {1}, 0, props({{"v", PropValue::integer(static_cast<std::int64_t>(id))}})));
    }
    const PlannerStatsCollection c = planner_stats_build_flush(nodes, {}, {});
    const PropertyPlannerStats* v = find_property(c, 1, "v");
    ASSERT_NE(v, nullptr);
    // At most one of the two fields is set. At 4096 distinct values the count is exact; at 4097
    // the exact count is dropped and 4096 is reported as a lower bound.
    if (n == 4096) {
      EXPECT_EQ(v->exact_distinct_count, 4096u);
      EXPECT_FALSE(v->distinct_lower_bound);
    } else {
      EXPECT_FALSE(v->exact_distinct_count);
      EXPECT_EQ(v->distinct_lower_bound, 4096u);
    }
    // Every value occurs once, yet the top-value list still fills to its cap of 32.
    EXPECT_EQ(v->top_values.size(), 32u);
    // The numeric summary counts 4096 entries in both runs, so the 4097th value does not raise it.
    EXPECT_EQ(v->numeric_summaries.at(0).count, 4096u);
    EXPECT_EQ(v->numeric_summaries.at(0).buckets.size(), 64u);
    expect_valid(c);
  }
}

// ---- Compaction ---------------------------------------------------------------------------------------

struct StoredNodes {
  // All encoded node records, placed one after another.
  std::vector<std::uint8_t> data;
  // Each compaction node refers into data through an offset and a byte length.
  std::vector<PlannerStatsCompactionNode> nodes;
};

// First records the offset and size of every record while appending it to data. The compaction
// nodes are created only afterwards, so each one is handed the finished buffer.
StoredNodes store(const std::vector<NodeRecord>& records) {
  StoredNodes out;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> places;
  std::vector<std::uint8_t> buffer;
  for (const NodeRecord& r : records) {
    EXPECT_TRUE(encode_node_record(r, buffer));
    places.emplace_back(out.data.size(), static_cast<std::uint32_t>(buffer.size()));
    out.data.insert(out.data.end(), buffer.begin(), buffer.end());
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    out.nodes.push_back(
        {records[i].id, records[i].labels, records[i].updated_at, out.data, places[i].first, places[i].second});
  }
  return out;
}

TEST(PlannerStatsCollect, CompactionSamplesAtMost1024StoredRecords) {
  for (const std::size_t n : {1024u, 1025u}) {
    std::vector<NodeRecord> records;
    // Every node has label 2, update time 7 and property p = 1, so a property count shows exactly
    // how many records were sampled.
    for (NodeId id = 1; id <= n; ++id) records.push_back(node(id, {2}, 7, props({{"p", PropValue::integer(1)}})));
    const StoredNodes stored = store(records);
    // One edge, 1→2 with label 4, is enough to produce the four adjacency sections.
    auto c = planner_stats_collect_job(stored.nodes, std::vector<PlannerStatsEdgeEnds>{{1, 2, 4}}, {});
    ASSERT_TRUE(c) << c.error().display();
    // The sample stops at 1024 records in both runs. Only the 1025-node run overflows it, which
    // sets the exhausted and truncated flags and clears the complete flag.
    EXPECT_EQ(c->general_property_sampled_node_count, 1024u);
    EXPECT_EQ(c->general_property_budget_exhausted, n == 1025);
    EXPECT_EQ(c->truncated, n == 1025);
    EXPECT_EQ(c->general_property_stats_complete, n == 1024);
    EXPECT_EQ(c->node_label_stats.at(0).node_count, n);  // labels still cover every node
    // Property counts cover only the sampled records, so the count is 1024 even when there are
    // 1025 nodes.
    EXPECT_EQ(find_property(*c, 2, "p")->present_count, 1024u);
    EXPECT_EQ(c->adjacency_stats.size(), 4u);
    expect_valid(*c);
  }
}

TEST(PlannerStatsCollect, CompactionByteBudgetAndBrokenRecords) {
  // The first record carries a 4 MiB string. The results show that nothing is sampled after it,
  // not even the small second record, so the sampled node count and byte count are both 0.
  std::vector<NodeRecord> records{node(1, {1}, 0, props({{"big", PropValue::string(std::string(4194304, 'x'))}})),
                                  node(2, {1}, 0, props({{"small", PropValue::integer(1)}}))};
  const StoredNodes stored = store(records);
  const std::vector<SecondaryIndexManifestEntry> declared{
      node_property_index(1, 1, "small", SecondaryIndexKind::Equality, SecondaryIndexState::Ready)};
  auto c = planner_stats_collect_job(stored.nodes, {}, declared);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->general_property_sampled_node_count, 0u);
  EXPECT_EQ(c->general_property_sampled_raw_bytes, 0u);
  EXPECT_TRUE(c->general_property_budget_exhausted);
  // The declared pair (1, "small") is still listed, but with zero presence, because node 2 was
  // never sampled.
  ASSERT_EQ(c->property_stats.size(), 1u);  // only the declared pair, unseen
  EXPECT_EQ(c->property_stats[0].present_count, 0u);
  // Timestamp statistics ignore the sampling budget and count both nodes.
  EXPECT_EQ(c->timestamp_stats.at(0).count, 2u);

  StoredNodes broken = store({node(5, {1})});
  // The error shows the record's first byte is read as the label count. Overwriting it with 11
  // makes that count invalid.
  broken.data[0] = 11;
  auto failed = planner_stats_collect_job(broken.nodes, {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "corrupt record: node 5 record has invalid label count 11");
  // Pointing the offset at the end of the data gives a record with no bytes, too short to hold a
  // label count.
  broken.nodes[0].record_offset = broken.data.size();
  EXPECT_EQ(planner_stats_collect_job(broken.nodes, {}, {}).error().display(),
            "corrupt record: node 5 record too short for label count");
  StoredNodes cut = store({node(6, {1}, 0, props({{"a", PropValue::integer(1)}}))});
  // Dropping the last byte cuts off the end of the property bytes. source_records is then pointed
  // again at the shortened buffer, so the record's own length runs past the end of the data.
  cut.data.resize(cut.data.size() - 1);
  cut.nodes[0].source_records = cut.data;
  EXPECT_EQ(planner_stats_collect_job(cut.nodes, {}, {}).error().display(),
            "corrupt record: node 6 props range exceeds record data");
}

// The compaction's fanout against the same edges counted one by one, over edge lists whose lengths fall on
// both sides of any batch size and whose labels come in long runs, alternate edge by edge, or repeat a label
// met before: counts held back or counted under a stale label would change the section.
TEST(PlannerStatsCollect, CompactionFanoutMatchesEdgeByEdgeCounting) {
  struct Case {
    const char* name;
    std::vector<PlannerStatsEdgeEnds> edges;
  };
  std::vector<Case> cases;
  cases.push_back({"no edges", {}});
  cases.push_back({"one edge", {{1, 2, 4}}});
  // Ids 0 and UINT64_MAX, repeated pairs and label 0 check that edge values at the limits are
  // counted like any others.
  cases.push_back({"extreme ids", {{0, UINT64_MAX, 0}, {UINT64_MAX, 0, 0}, {0, 0, 1}, {UINT64_MAX, UINT64_MAX, 0}}});
  // A fixed seed makes these cases the same on every run.
  std::mt19937_64 rng(11);
  // These lengths fall just below, at and just above 32 and 64, plus one long list.
  for (const std::size_t n : {31u, 32u, 33u, 64u, 65u, 1000u}) {
    std::vector<PlannerStatsEdgeEnds> runs, alternating;
    for (std::size_t i = 0; i < n; ++i) {
      // Runs of 40 edges per label, the first label coming back after the others.
      runs.push_back({rng() % 50, rng() % 50, static_cast<LabelId>(i / 40 % 3)});
      // Even positions always use label 5 and odd positions a random label from 0..3, so the label
      // changes from edge to edge. Targets are drawn from only 0..6, so incoming counts pile up on
      // a few nodes.
      alternating.push_back({rng() % 300, rng() % 7, static_cast<LabelId>(i % 2 == 0 ? 5 : rng() % 4)});
    }
    cases.push_back({"label runs", std::move(runs)});
    cases.push_back({"labels alternating", std::move(alternating)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}, {} edges", c.name, c.edges.size()));
    PlannerStatsFanout fanout;
    // The reference is built one edge at a time. Its assembled section must equal the one the
    // compaction job produces from the whole list.
    for (const PlannerStatsEdgeEnds& e : c.edges) planner_stats_add_edge(fanout, e.from, e.to, e.label_id);
    // No nodes are given, so the result depends only on the edge list.
    auto collected = planner_stats_collect_job(std::span<const PlannerStatsCompactionNode>{}, c.edges, {});
    ASSERT_TRUE(collected) << collected.error().display();
    EXPECT_EQ(collected->edge_count, c.edges.size());
    EXPECT_EQ(collected->adjacency_stats, planner_stats_adjacency_section(fanout));
  }
}

// ---- Index statistics from sidecar content -----------------------------------------------------------

// The per-node edge counts against a plain map, over id shapes that stress an open-addressed table: dense
// runs, strides of large powers of two (equal low bits), the extreme ids (0 is also a zero slot's id), and
// enough distinct ids to make the table grow several times between repeated bumps.
TEST(PlannerStatsCollect, NodeCountsMatchAPlainMap) {
  struct Case {
    const char* name;
    std::vector<NodeId> ids;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  // Id 0 is bumped four times and UINT64_MAX three times. Because 0 is also a zero slot's id, a
  // bumped 0 must not be confused with an empty slot.
  cases.push_back({"extremes", {0, UINT64_MAX, 0, 0, UINT64_MAX, 1, UINT64_MAX - 1, 0}});
  std::vector<NodeId> dense;
  for (int round = 0; round < 3; ++round) {
    // Multipliers 1 and 3 are coprime with 5000, so rounds 1 and 3 each hit every id once. Round 2
    // hits each even id twice. The totals are 2 for each odd id and 4 for each even id.
    for (NodeId id = 0; id < 5000; ++id) dense.push_back(id * (round + 1) % 5000);
  }
  cases.push_back({"dense runs", dense});
  std::vector<NodeId> strided;
  // The first loop gives 1000 ids whose low 32 bits are zero, each bumped 3 times. The second
  // gives 700 ids whose low 20 bits are zero: ids 0..299 get 5 bumps and the rest get 4. Id 0
  // appears in both loops.
  for (NodeId i = 0; i < 3000; ++i) strided.push_back((i % 1000) << 32);
  for (NodeId i = 0; i < 3000; ++i) strided.push_back((i % 700) << 20);
  cases.push_back({"power-of-two strides", strided});
  std::mt19937_64 rng(7);
  std::vector<NodeId> skewed;
  // Half the draws land on the 16 ids 0..15, making heavy hubs. The other half are full 64-bit
  // values, almost all new, which forces the table to keep growing.
  for (int i = 0; i < 40000; ++i) skewed.push_back(rng() % 2 == 0 ? rng() % 16 : rng());
  cases.push_back({"hubs among random ids", skewed});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlannerStatsNodeCounts counts;
    std::map<NodeId, std::uint32_t> expected;
    for (NodeId id : c.ids) {
      counts.bump(id);
      ++expected[id];
    }
    std::map<NodeId, std::uint32_t> seen;
    // for_each must report each node exactly once. emplace fails on a second report, and the test
    // records that as a failure.
    counts.for_each([&](NodeId node, std::uint32_t count) {
      EXPECT_TRUE(seen.emplace(node, count).second) << "node " << node << " listed twice";
    });
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(counts.size(), expected.size());
    EXPECT_EQ(counts.empty(), expected.empty());
  }
}

TEST(PlannerStatsIndex, EqualityAndRangeFromSidecars) {
  const auto decl = node_property_index(7, 1, "v", SecondaryIndexKind::Equality, SecondaryIndexState::Ready);
  // The groups hold 1, 3 and 3 postings, for a total of 7 and a maximum of 3. Top hashes are
  // sorted by postings, highest first, with ties broken by ascending hash, so 5 comes before 9.
  const std::vector<EqualityGroupPostings> groups{{2, 1}, {5, 3}, {9, 3}};
  const EqualityIndexPlannerStats e = equality_index_stats_from_sidecar(decl, groups, true);
  EXPECT_EQ(e.total_postings, 7u);
  EXPECT_EQ(e.value_group_count, 3u);
  EXPECT_EQ(e.max_group_postings, 3u);
  EXPECT_EQ(e.top_value_hashes, (std::vector<ValueFrequency>{{5, 3}, {9, 3}, {2, 1}}));
  EXPECT_EQ(e.prop_key, "v");
  const EqualityIndexPlannerStats empty = equality_index_stats_from_sidecar(decl, {}, true);
  EXPECT_EQ(empty.total_postings + empty.value_group_count + empty.max_group_postings, 0u);

  // The sidecar-present flag is copied from the argument even when there are no keys.
  const RangeIndexPlannerStats none = range_index_stats_from_sidecar(decl, {}, false);
  EXPECT_EQ(none.total_entries, 0u);
  EXPECT_FALSE(none.min_key);
  EXPECT_TRUE(none.buckets.empty());
  EXPECT_FALSE(none.sidecar_present_at_build);
  std::vector<PlannerStatsKey> keys;
  // The keys arrive unsorted (5, −3, 9). The smallest is the key of −3 and the largest the key of
  // 9. With three entries there is one bucket per entry.
  for (int v : {5, -3, 9}) keys.push_back(NumericRangeSortKey::encode(PropValue::integer(v))->bytes());
  const RangeIndexPlannerStats r = range_index_stats_from_sidecar(decl, keys, true);
  EXPECT_EQ(r.total_entries, 3u);
  EXPECT_EQ(r.min_key, keys[1]);
  EXPECT_EQ(r.max_key, keys[2]);
  EXPECT_EQ(r.buckets.size(), 3u);
}

SecondaryIndexManifestEntry compound_decl(std::vector<SecondaryIndexFieldManifest> fields, SecondaryIndexKind kind) {
  SecondaryIndexManifestEntry d;
  d.index_id = 21;
  d.target.target = SecondaryIndexTarget::NodeFieldIndex{1, std::move(fields)};
  d.kind = kind;
  d.state = SecondaryIndexState::Ready;
  return d;
}

// Each CompoundFieldValue points at an element of values, which stays alive for the whole encode.
// If encoding fails, the failure is recorded and an empty key is returned.
std::vector<std::uint8_t> compound_key(const SecondaryIndexManifestEntry& d, const std::vector<PropValue>& values) {
  const auto fields = d.target.field_list();
  std::vector<CompoundFieldValue> fv;
  for (const PropValue& v : values) fv.push_back(CompoundFieldValue::property(&v));
  auto key = encode_compound_index_key(CompoundKeyDeclaration{fields, 1, 0}, fv);
  EXPECT_TRUE(key) << key.error().display();
  return key ? *key : std::vector<std::uint8_t>{};
}

TEST(PlannerStatsIndex, CompoundPrefixesAndRanges) {
  using F = SecondaryIndexFieldManifest;
  const auto eq = compound_decl({F::property("a"), F::property("b")}, SecondaryIndexKind::Equality);
  const PropValue a = PropValue::string("a"), b = PropValue::string("b"), x = PropValue::string("x"),
                  y = PropValue::string("y");
  // Keys (a,x) twice, (a,y) and (b,x) are sorted first, because the builder rejects input that is
  // out of order.
  std::vector<std::vector<std::uint8_t>> keys{compound_key(eq, {a, x}), compound_key(eq, {a, x}),
                                              compound_key(eq, {a, y}), compound_key(eq, {b, x})};
  std::sort(keys.begin(), keys.end());
  auto builder = CompoundStatsBuilder::check(eq);
  ASSERT_TRUE(builder);
  for (const auto& k : keys) ASSERT_TRUE(builder->add_key(k));
  // Prefix length 1 sees a three times and b once, giving 2 prefixes with a maximum of 3. Length 2
  // sees ax twice, ay once and bx once, giving 3 prefixes with a maximum of 2. There are 4
  // postings and 3 distinct full keys.
  const CompoundIndexPlannerStats c = std::move(*builder).build(DeclaredIndexRuntimeCoverageState::Available);
  EXPECT_EQ(c.total_postings, 4u);
  EXPECT_EQ(c.distinct_full_keys, 3u);
  ASSERT_EQ(c.prefix_stats.size(), 2u);
  EXPECT_EQ(c.prefix_stats[0].distinct_prefixes, 2u);
  EXPECT_EQ(c.prefix_stats[0].max_postings_per_prefix, 3u);
  EXPECT_EQ(c.prefix_stats[1].distinct_prefixes, 3u);
  EXPECT_EQ(c.prefix_stats[1].max_postings_per_prefix, 2u);
  // Each exact list must be strictly ascending and its postings must add up to the total of 4.
  for (const CompoundPrefixStats& p : c.prefix_stats) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < p.exact_prefix_postings.size(); ++i) {
      sum += p.exact_prefix_postings[i].postings;
      if (i > 0) {
        EXPECT_LT(p.exact_prefix_postings[i - 1].encoded_prefix, p.exact_prefix_postings[i].encoded_prefix);
      }
      // Each exact prefix is the start of some fed key.
      const auto& prefix = p.exact_prefix_postings[i].encoded_prefix;
      EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [&](const auto& k) {
        return k.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), k.begin());
      }));
    }
    EXPECT_EQ(sum, 4u);
  }
  // An equality index produces no range statistics.
  EXPECT_TRUE(c.range_stats.empty());

  auto out_of_order = CompoundStatsBuilder::check(eq);
  // keys[3] sorts last, so feeding keys[0] after it breaks the order, and the second add reports
  // the error.
  ASSERT_TRUE(out_of_order->add_key(keys[3]));
  EXPECT_EQ(out_of_order->add_key(keys[0]).error().display(),
            "corrupt record: compound stats input keys are not in sorted order");

  std::vector<F> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(F::property("f" + std::to_string(i)));
  EXPECT_EQ(CompoundStatsBuilder::check(compound_decl(nine, SecondaryIndexKind::Equality)).error().display(),
            "invalid operation: compound secondary index unavailable: declaration field count 9 is outside 1..=8");
  // A single-property target is not a compound declaration, so check rejects it.
  EXPECT_FALSE(CompoundStatsBuilder::check(
      node_property_index(1, 1, "v", SecondaryIndexKind::Equality, SecondaryIndexState::Ready)));

  // A range field with (K1, 100 postings) and (K2, 1): 63 buckets end at K1, the last at K2.
  const auto range = compound_decl({F::property("a"), F::property("n")}, SecondaryIndexKind::Range);
  auto rb = CompoundStatsBuilder::check(range);
  ASSERT_TRUE(rb);
  const auto k1 = compound_key(range, {a, PropValue::integer(1)});
  const auto k2 = compound_key(range, {a, PropValue::integer(2)});
  ASSERT_LT(k1, k2);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(rb->add_key(k1));
  ASSERT_TRUE(rb->add_key(k2));
  const CompoundIndexPlannerStats rc = std::move(*rb).build(DeclaredIndexRuntimeCoverageState::Available);
  ASSERT_EQ(rc.range_stats.size(), 1u);
  const CompoundRangeStats& rs = rc.range_stats[0];
  EXPECT_EQ(rs.range_field_ordinal, 1u);
  EXPECT_EQ(rs.total_numeric_entries, 101u);
  const PlannerStatsKey one = NumericRangeSortKey::encode(PropValue::integer(1))->bytes();
  const PlannerStatsKey two = NumericRangeSortKey::encode(PropValue::integer(2))->bytes();
  // The 101 entries are spread over 64 buckets. Every boundary except the last falls inside the
  // run of 100 k1 entries, so only the final bucket ends at k2.
  ASSERT_EQ(rs.buckets.size(), 64u);
  for (std::size_t i = 0; i < 63; ++i) EXPECT_EQ(rs.buckets[i].upper_key, one) << i;
  EXPECT_EQ(rs.buckets[63].upper_key, two);
  std::uint64_t sum = 0;
  for (const RangeBucket& bk : rs.buckets) sum += bk.count;
  EXPECT_EQ(sum, 101u);
  EXPECT_EQ(planner_stats_validate_range_buckets(rs.buckets, rs.total_numeric_entries), std::nullopt);
}

}  // namespace
}  // namespace velvaroot
