// A seeded random model of several flushed segments (overwrites, relabels, tombstones, edges that lose an
// endpoint) compacted under prune policies: the merge's winners and counts, and the output segment read
// back through the segment reader, must equal what the model says survives. Where both merges apply, the
// full and the fast merge must produce the same records, the same index components and the same planner
// statistics.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "compaction_testing.hpp"
#include "engine/ext/planner_stats_runtime.hpp"
#include "index/property_sidecar_format.hpp"
#include "index/segment_index_sidecars.hpp"
#include "index/sidecar_collectors.hpp"
#include "index/sidecar_paths.hpp"
#include "segment/payload_reader.hpp"
#include "stats/planner_stats_sidecar.hpp"

namespace velvaroot {
namespace {

using namespace velvaroot::testing;
using Field = SecondaryIndexFieldManifest;

constexpr std::int64_t kNow = 2000;

struct Model {
  std::map<NodeId, NodeRecord> nodes;  // live newest versions
  std::map<EdgeId, EdgeRecord> edges;
  std::set<NodeId> deleted_nodes;  // every id some tombstone names
  std::set<EdgeId> deleted_edges;
};

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // One segment's worth of operations applied to `m` and mirrored in `model`. With `fresh_only` every
  // record gets a new id from [id_base, ...) and nothing is deleted or overwritten.
  void fill(Memtable& m, Model& model, bool fresh_only, NodeId id_base) {
    if (fresh_only) next_node_ = next_edge_ = id_base;
    const int ops = pick(12, 40);
    for (int i = 0; i < ops; ++i) {
      const int roll = pick(0, 99);
      if (fresh_only) {
        if (roll < 50 || model.nodes.size() < 2) {
          put_node(m, model, next_node_++);
        } else {
          new_edge(m, model);
        }
        continue;
      }
      if (roll < 30 || model.nodes.empty()) {
        put_node(m, model, next_node_++);
      } else if (roll < 48) {
        put_node(m, model, any_key(model.nodes));  // overwrite: relabel, new props, weight, time
      } else if (roll < 56) {
        const NodeId victim = any_key(model.nodes);
        // Half the time the incident edges go with it, half the time they are left for the merge to drop.
        if (pick(0, 1) == 0) {
          std::vector<EdgeId> incident;
          for (const auto& [id, e] : model.edges) {
            if (e.from == victim || e.to == victim) incident.push_back(id);
          }
          for (EdgeId id : incident) delete_edge(m, model, id);
        }
        del_node(m, seq_++, victim);
        model.nodes.erase(victim);
        model.deleted_nodes.insert(victim);
      } else if (roll < 84) {
        new_edge(m, model);
      } else if (roll < 93) {
        if (!model.edges.empty()) put_edge(m, model, any_key(model.edges));
      } else if (!model.edges.empty()) {
        delete_edge(m, model, any_key(model.edges));
      }
    }
  }

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  template <class Map>
  typename Map::key_type any_key(const Map& map) {
    auto it = map.begin();
    std::advance(it, pick(0, static_cast<int>(map.size()) - 1));
    return it->first;
  }

  void put_node(Memtable& m, Model& model, NodeId id) {
    NodeRecord r;
    r.id = id;
    std::vector<LabelId> ls;
    for (LabelId l : {1u, 2u, 3u}) {
      if (pick(0, 1) == 1) ls.push_back(l);
    }
    if (ls.empty()) ls.push_back(static_cast<LabelId>(pick(1, 3)));
    r.labels = *NodeLabelSet::from_ids(ls);
    r.key = "n" + std::to_string(id);
    switch (pick(0, 3)) {
      case 0: break;  // no "p"
      case 1: r.props.set("p", PropValue::string(pick(0, 1) == 0 ? "x" : "y")); break;
      default: r.props.set("p", PropValue::integer(pick(0, 3))); break;
    }
    if (pick(0, 2) == 0) r.props.set("q", PropValue::floating(pick(0, 4) * 0.5));
    // Vectors live in their own components, copied range by range from the winning source.
    if (pick(0, 3) == 0) r.dense_vector = std::vector<float>{1.0f * pick(0, 9), 0.5f, -2.0f};
    if (pick(0, 3) == 0) {
      r.sparse_vector = std::vector<SparseEntry>{{static_cast<std::uint32_t>(pick(0, 5)), 1.5f}, {40, -0.25f}};
    }
    static constexpr float kWeights[] = {0.0f, -0.0f, 0.25f, 0.5f, 1.0f, 2.0f};
    r.weight = pick(0, 12) == 0 ? std::nanf("") : kWeights[pick(0, 5)];
    r.created_at = 10;
    r.updated_at = pick(0, 2000);
    r.seq = seq_;
    put(m, seq_++, r);
    model.nodes[id] = r;
  }

  void new_edge(Memtable& m, Model& model) {
    if (model.nodes.empty()) return;
    put_edge(m, model, next_edge_++);
  }

  void put_edge(Memtable& m, Model& model, EdgeId id) {
    EdgeRecord e = edge(id, any_key(model.nodes), any_key(model.nodes), static_cast<LabelId>(pick(1, 2)));
    if (pick(0, 1) == 0) e.props.set("w", PropValue::integer(pick(0, 2)));
    e.weight = static_cast<float>(pick(0, 4)) * 0.25f;
    e.updated_at = pick(0, 2000);
    e.valid_from = pick(-5, 5);
    e.valid_to = pick(0, 1) == 0 ? std::numeric_limits<std::int64_t>::max() : pick(10, 300);
    e.seq = seq_;
    put(m, seq_++, e);
    model.edges[id] = e;
  }

  void delete_edge(Memtable& m, Model& model, EdgeId id) {
    del_edge(m, seq_++, id);
    model.edges.erase(id);
    model.deleted_edges.insert(id);
  }

  std::mt19937 rng_;
  SeqNo seq_ = 1;
  NodeId next_node_ = 1;
  EdgeId next_edge_ = 1;
};

// Records compare field by field with the weight compared by its bits, so that a NaN weight equals itself.
template <class Record>
::testing::AssertionResult same_record(Record a, Record b) {
  if (std::bit_cast<std::uint32_t>(a.weight) != std::bit_cast<std::uint32_t>(b.weight)) {
    return ::testing::AssertionFailure() << "weights differ: " << a.weight << " vs " << b.weight;
  }
  a.weight = b.weight = 0.0f;
  if (!(a == b)) return ::testing::AssertionFailure() << "records differ";
  return ::testing::AssertionSuccess();
}

// What the model says a compaction under `policies` at kNow keeps.
struct Expected {
  std::set<NodeId> kept_nodes;
  std::set<NodeId> pruned;
  std::set<EdgeId> kept_edges;
  std::uint64_t edges_auto_pruned = 0;
};

bool matches(const ResolvedPrunePolicy& p, const NodeRecord& n) {
  if (p.node_label_id && !n.labels.contains(*p.node_label_id)) return false;
  if (p.max_age_ms && !(n.updated_at < kNow - *p.max_age_ms)) return false;
  if (p.max_weight && n.weight > *p.max_weight) return false;
  return true;
}

Expected expected_of(const Model& model, const std::vector<ResolvedPrunePolicy>& policies) {
  Expected x;
  for (const auto& [id, n] : model.nodes) {
    const bool pruned = std::any_of(policies.begin(), policies.end(), [&](const auto& p) { return matches(p, n); });
    (pruned ? x.pruned : x.kept_nodes).insert(id);
  }
  for (const auto& [id, e] : model.edges) {
    if (model.deleted_nodes.contains(e.from) || model.deleted_nodes.contains(e.to)) continue;
    if (x.kept_nodes.contains(e.from) && x.kept_nodes.contains(e.to)) {
      x.kept_edges.insert(id);
    } else if (x.pruned.contains(e.from) || x.pruned.contains(e.to)) {
      ++x.edges_auto_pruned;
    }
  }
  return x;
}

std::vector<ResolvedPrunePolicy> policies_for(int which) {
  switch (which) {
    case 0: return {};
    case 1: return {ResolvedPrunePolicy{.max_age_ms = std::nullopt, .max_weight = 0.25f, .node_label_id = std::nullopt}};
    case 2: return {ResolvedPrunePolicy{.max_age_ms = 1000, .max_weight = std::nullopt, .node_label_id = std::nullopt}};
    default:
      return {ResolvedPrunePolicy{.max_age_ms = std::nullopt, .max_weight = 0.5f, .node_label_id = 2},
              ResolvedPrunePolicy{.max_age_ms = 1500, .max_weight = std::nullopt, .node_label_id = 3}};
  }
}

// The groups of an equality sidecar payload, empty groups left out (reuse may keep them).
EqualityGroups equality_groups_of(PayloadBytes payload) {
  EqualityGroups groups;
  const std::uint64_t n = payload_detail::load_le<std::uint64_t>(payload.data());
  for (std::uint64_t g = 0; g < n; ++g) {
    const std::uint8_t* at = payload.data() + 8 + 20 * g;
    const auto hash = payload_detail::load_le<std::uint64_t>(at);
    const auto offset = payload_detail::load_le<std::uint64_t>(at + 8);
    const auto count = payload_detail::load_le<std::uint32_t>(at + 16);
    for (std::uint32_t i = 0; i < count; ++i) {
      groups[hash].push_back(payload_detail::load_le<std::uint64_t>(payload.data() + offset + 8 * i));
    }
  }
  return groups;
}

std::vector<std::uint8_t> sidecar_bytes(const SegmentReader& segment, const SecondaryIndexManifestEntry& d) {
  auto payload = segment.ensure_component(declared_index_component_kind(d));
  if (!payload) return {};
  return {payload->bytes().begin(), payload->bytes().end()};
}

// The planner statistics an output carries, decoded and checked against the output's own counts.
std::shared_ptr<const SegmentPlannerStatsV1> planner_stats_of(const SegmentReader& segment) {
  const PlannerStatsReadOutcome read = planner_stats_sidecar_read(
      segment.planner_stats_payload(), segment.segment_id(), segment.node_count(), segment.edge_count());
  EXPECT_EQ(read.state, PlannerStatsReadOutcome::State::Loaded) << "segment " << segment.segment_id() << ": "
                                                                 << read.failure;
  return read.stats;
}

// Two lists of statistics entries: the same length and the same entries, else which entry differs first.
template <class T>
::testing::AssertionResult same_entries(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << a.size() << " entries vs " << b.size();
  const auto diff = std::mismatch(a.begin(), a.end(), b.begin());
  if (diff.first == a.end()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "entry " << (diff.first - a.begin()) << " differs";
}

// The statistics of the same data merged two ways agree on every field but those that name the build:
// the segment id and the build time.
void expect_same_planner_stats(const SegmentPlannerStatsV1& full, const SegmentPlannerStatsV1& fast) {
  EXPECT_EQ(full.format_version, fast.format_version);
  EXPECT_EQ(full.build_kind, fast.build_kind);
  EXPECT_EQ(full.declaration_fingerprint, fast.declaration_fingerprint);
  EXPECT_EQ(full.node_count, fast.node_count);
  EXPECT_EQ(full.edge_count, fast.edge_count);
  EXPECT_EQ(full.truncated, fast.truncated);
  EXPECT_EQ(full.general_property_stats_complete, fast.general_property_stats_complete);
  EXPECT_EQ(full.general_property_sampled_node_count, fast.general_property_sampled_node_count);
  EXPECT_EQ(full.general_property_sampled_raw_bytes, fast.general_property_sampled_raw_bytes);
  EXPECT_EQ(full.general_property_budget_exhausted, fast.general_property_budget_exhausted);
  EXPECT_TRUE(same_entries(full.declared_indexes, fast.declared_indexes)) << "declared_indexes";
  EXPECT_TRUE(same_entries(full.node_label_stats, fast.node_label_stats)) << "node_label_stats";
  EXPECT_TRUE(same_entries(full.timestamp_stats, fast.timestamp_stats)) << "timestamp_stats";
  EXPECT_TRUE(same_entries(full.property_stats, fast.property_stats)) << "property_stats";
  EXPECT_TRUE(same_entries(full.equality_index_stats, fast.equality_index_stats)) << "equality_index_stats";
  EXPECT_TRUE(same_entries(full.range_index_stats, fast.range_index_stats)) << "range_index_stats";
  EXPECT_TRUE(same_entries(full.adjacency_stats, fast.adjacency_stats)) << "adjacency_stats";
  EXPECT_EQ(full.node_id_sample, fast.node_id_sample);
  EXPECT_TRUE(same_entries(full.compound_index_stats, fast.compound_index_stats)) << "compound_index_stats";
  // Whatever field the record gains later is compared too.
  SegmentPlannerStatsV1 renamed = fast;
  renamed.segment_id = full.segment_id;
  renamed.built_at_ms = full.built_at_ms;
  EXPECT_TRUE(renamed == full) << "the statistics differ beyond the segment id and the build time";
}

class CompactionModel : public CompactionFixture {
 protected:
  CompactionModel() {
    declarations_ = {node_property_index(11, 1, "p", SecondaryIndexKind::Equality),
                     node_property_index(12, 1, "p", SecondaryIndexKind::Range),
                     edge_property_index(13, 1, "w", SecondaryIndexKind::Equality),
                     edge_property_index(14, 2, "w", SecondaryIndexKind::Range),
                     node_field_index(15, 2, {Field::property("q"), Field::node_metadata(NodeMetadataField::Key)}),
                     edge_field_index(16, 1, {Field::edge_metadata(EdgeMetadataField::From), Field::property("w")})};
    declarations_[4].state = SecondaryIndexState::Ready;
    declarations_[5].state = SecondaryIndexState::Building;
  }

  // The writer as a database runs it: with the planner statistics of its output and of its index sidecars.
  CompactionWriterEnv stats_env() {
    CompactionWriterEnv env = writer_env();
    env.index_stats = index_sidecar_stats_fns();
    env.planner_stats_hooks = compaction_planner_stats_hooks();
    return env;
  }

  struct BothMerges {
    CompactionWriteResult full;
    CompactionWriteResult fast;
    std::shared_ptr<const SegmentReader> full_output;
    std::shared_ptr<const SegmentReader> fast_output;
  };
  // The full and the fast merge of the same segments, into outputs `full_id` and `fast_id`, opened.
  void merge_both_ways(const std::vector<std::shared_ptr<const SegmentReader>>& segments, std::uint64_t full_id,
                       std::uint64_t fast_id, BothMerges& out) {
    ASSERT_TRUE(remove_dir_all(fs_, output_segment_dir_path(kCompactionDb, full_id)));
    ASSERT_TRUE(remove_dir_all(fs_, output_segment_dir_path(kCompactionDb, fast_id)));
    auto merged = compaction_merge_with_pruning(segments, {}, {}, {}, kNow);
    ASSERT_TRUE(merged) << merged.error().display();
    const CompactionWriteInput full_input = write_input(full_id, segments);
    auto full = compaction_write_merged_segment(full_input, *merged, true, stats_env());
    ASSERT_TRUE(full) << full.error().display();
    const CompactionWriteInput fast_input = write_input(fast_id, segments);
    auto fast = compaction_fast_merge(fast_input, stats_env());
    ASSERT_TRUE(fast) << fast.error().display();
    auto full_output = open_output(full_input, *full);
    ASSERT_TRUE(full_output) << full_output.error().display();
    auto fast_output = open_output(fast_input, *fast);
    ASSERT_TRUE(fast_output) << fast_output.error().display();
    out = BothMerges{std::move(*full), std::move(*fast), std::move(*full_output), std::move(*fast_output)};
  }

  // Flushes `count` segments of generated operations; returned newest first, as a compaction takes them.
  std::vector<std::shared_ptr<const SegmentReader>> build(Generator& gen, Model& model, int count, bool fresh_only) {
    std::vector<std::shared_ptr<const SegmentReader>> segments;
    for (int i = 0; i < count; ++i) {
      auto m = memtable();
      gen.fill(*m, model, fresh_only, static_cast<NodeId>(1000 * (i + 1)));
      segments.insert(segments.begin(), flush(static_cast<std::uint64_t>(i + 1), m));
    }
    return segments;
  }

  // Every declared sidecar of the output holds exactly what a build from the output's own records gives.
  void expect_sidecars_rebuilt_exactly(const SegmentReader& out) {
    for (const SecondaryIndexManifestEntry& d : declarations_) {
      SCOPED_TRACE(d.index_id);
      const std::vector<std::uint8_t> actual = sidecar_bytes(out, d);
      ASSERT_FALSE(actual.empty()) << "no sidecar in the output";
      auto fresh = collect_declared_sidecar(out, d);
      ASSERT_TRUE(fresh) << fresh.error().display();
      if (auto* groups = std::get_if<EqualityGroups>(&*fresh)) {
        std::erase_if(*groups, [](const auto& g) { return g.second.empty(); });
        EXPECT_EQ(equality_groups_of(actual), *groups);
      } else if (auto* entries = std::get_if<std::vector<RangeEntryKey>>(&*fresh)) {
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(write_range_sidecar_payload(*entries, [&](std::span<const std::uint8_t> b) -> Status {
          bytes.insert(bytes.end(), b.begin(), b.end());
          return {};
        }));
        EXPECT_EQ(actual, bytes);
      } else {
        auto expectation = compound_sidecar_expectation(d, secondary_index_declaration_fingerprint);
        ASSERT_TRUE(expectation);
        auto bytes = compound_sidecar_encode(*expectation, std::get<std::vector<CompoundSidecarEntry>>(*fresh));
        ASSERT_TRUE(bytes) << bytes.error().display();
        EXPECT_EQ(actual, *bytes);
      }
    }
  }
};

TEST_F(CompactionModel, FullMergeOutputEqualsTheModel) {
  for (std::uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    Generator gen(seed);
    Model model;
    const auto segments = build(gen, model, gen.pick(2, 4), /*fresh_only=*/false);
    ASSERT_TRUE(remove_dir_all(fs_, output_segment_dir_path(kCompactionDb, 99)));
    const std::vector<ResolvedPrunePolicy> policies = policies_for(static_cast<int>(seed % 4));
    const Expected x = expected_of(model, policies);

    auto merged = compaction_merge_with_pruning(segments, policies, deleted_nodes_of(segments),
                                                deleted_edges_of(segments), kNow);
    ASSERT_TRUE(merged) << merged.error().display();
    std::set<NodeId> winners;
    for (const NodeWinner& w : merged->node_winners) winners.insert(w.node_id);
    EXPECT_EQ(winners, x.kept_nodes);
    EXPECT_EQ(std::set<NodeId>(merged->pruned_node_ids.begin(), merged->pruned_node_ids.end()), x.pruned);
    std::set<EdgeId> edge_winners;
    for (const EdgeWinner& w : merged->edge_winners) edge_winners.insert(w.row.id);
    EXPECT_EQ(edge_winners, x.kept_edges);
    EXPECT_EQ(merged->edges_auto_pruned, x.edges_auto_pruned);
    EXPECT_TRUE(std::is_sorted(merged->node_winners.begin(), merged->node_winners.end(),
                               [](const auto& a, const auto& b) { return a.node_id < b.node_id; }));

    CompactionWriteInput input = write_input(99, segments);
    // Half the runs share the inputs' sidecar caches with the writer, as the engine's registry does.
    std::vector<std::unique_ptr<SegmentIndexSidecars>> caches;
    std::vector<const SegmentIndexSidecars*> shared;
    if (seed % 2 == 1) {
      for (const auto& segment : segments) {
        caches.push_back(std::make_unique<SegmentIndexSidecars>(segment, secondary_index_declaration_fingerprint));
        shared.push_back(caches.back().get());
      }
      input.segment_sidecars = shared;
    }
    auto written = compaction_write_merged_segment(input, *merged, policies.empty(), writer_env());
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_TRUE(written->sidecar_report.equality_failures.empty());
    EXPECT_TRUE(written->sidecar_report.range_failures.empty());
    EXPECT_EQ(written->segment_info.node_count, x.kept_nodes.size());
    EXPECT_EQ(written->segment_info.edge_count, x.kept_edges.size());
    auto out = open_output(input, *written);
    ASSERT_TRUE(out) << out.error().display();
    const SegmentReader& r = **out;
    EXPECT_TRUE(r.deleted_node_ids().empty() && r.deleted_edge_ids().empty()) << "the output carries no tombstones";

    std::set<NodeId> every_node(model.deleted_nodes.begin(), model.deleted_nodes.end());
    for (const auto& [id, n] : model.nodes) every_node.insert(id);
    for (NodeId id : every_node) {
      auto got = r.get_node(id);
      ASSERT_TRUE(got) << got.error().display();
      if (x.kept_nodes.contains(id)) {
        ASSERT_TRUE(got->has_value()) << "node " << id;
        EXPECT_TRUE(same_record(**got, model.nodes.at(id))) << "node " << id;
      } else {
        EXPECT_FALSE(got->has_value()) << "node " << id;
      }
    }
    std::set<EdgeId> every_edge(model.deleted_edges.begin(), model.deleted_edges.end());
    for (const auto& [id, e] : model.edges) every_edge.insert(id);
    for (EdgeId id : every_edge) {
      auto got = r.read_edge(id);
      ASSERT_TRUE(got) << got.error().display();
      if (x.kept_edges.contains(id)) {
        ASSERT_TRUE(got->has_value()) << "edge " << id;
        EXPECT_TRUE(same_record(**got, model.edges.at(id))) << "edge " << id;
      } else {
        EXPECT_FALSE(got->has_value()) << "edge " << id;
      }
    }
    // Label and adjacency indexes answer from the kept records only.
    for (LabelId label : {1u, 2u, 3u}) {
      std::vector<std::uint64_t> want;
      for (NodeId id : x.kept_nodes) {
        if (model.nodes.at(id).labels.contains(label)) want.push_back(id);
      }
      auto ids = r.node_label_ids_excluding(label, {});
      ASSERT_TRUE(ids) << ids.error().display();
      EXPECT_EQ(*ids, want) << "label " << label;
    }
    for (NodeId id : x.kept_nodes) {
      std::set<EdgeId> want;
      for (EdgeId e : x.kept_edges) {
        if (model.edges.at(e).from == id) want.insert(e);
      }
      auto hits = r.collect_neighbors(id, Direction::Outgoing, EdgeLabelFilter::any());
      ASSERT_TRUE(hits) << hits.error().display();
      std::set<EdgeId> got;
      for (const auto& h : *hits) got.insert(h.edge_id);
      EXPECT_EQ(got, want) << "node " << id;
    }
    expect_sidecars_rebuilt_exactly(r);
  }
}

TEST_F(CompactionModel, FastAndFullMergeAgreeOnDisjointInputs) {
  for (std::uint32_t seed = 100; seed < 110; ++seed) {
    SCOPED_TRACE(seed);
    Generator gen(seed);
    Model model;
    const auto segments = build(gen, model, gen.pick(2, 4), /*fresh_only=*/true);
    BothMerges both;
    ASSERT_NO_FATAL_FAILURE(merge_both_ways(segments, 50, 51, both));
    EXPECT_EQ(both.fast.segment_info.node_count, model.nodes.size());
    EXPECT_EQ(both.fast.segment_info.edge_count, model.edges.size());
    EXPECT_EQ(both.full.segment_info.node_count, both.fast.segment_info.node_count);
    EXPECT_EQ(both.full.segment_info.edge_count, both.fast.segment_info.edge_count);
    const SegmentReader& a = *both.full_output;
    const SegmentReader& b = *both.fast_output;
    for (const auto& [id, n] : model.nodes) {
      auto x = a.get_node(id);
      auto y = b.get_node(id);
      ASSERT_TRUE(x && y && x->has_value() && y->has_value()) << "node " << id;
      EXPECT_TRUE(same_record(**y, n));
      EXPECT_TRUE(same_record(**x, **y));
    }
    for (const auto& [id, e] : model.edges) {
      auto y = b.read_edge(id);
      ASSERT_TRUE(y && y->has_value()) << "edge " << id;
      EXPECT_TRUE(same_record(**y, e));
    }
    // Index components do not depend on where records lie: byte for byte the same.
    const auto same = [](PayloadBytes x, PayloadBytes y) { return std::equal(x.begin(), x.end(), y.begin(), y.end()); };
    EXPECT_TRUE(same(a.key_index_payload(), b.key_index_payload()));
    EXPECT_TRUE(same(a.node_label_index_payload(), b.node_label_index_payload()));
    EXPECT_TRUE(same(a.timestamp_index_payload(), b.timestamp_index_payload()));
    EXPECT_TRUE(same(a.edge_label_index_payload(), b.edge_label_index_payload()));
    EXPECT_TRUE(same(a.edge_triple_index_payload(), b.edge_triple_index_payload()));
    EXPECT_TRUE(same(a.adjacency_payloads().out_index, b.adjacency_payloads().out_index));
    EXPECT_TRUE(same(a.adjacency_payloads().in_postings, b.adjacency_payloads().in_postings));
    for (const SecondaryIndexManifestEntry& d : declarations_) {
      EXPECT_EQ(sidecar_bytes(a, d), sidecar_bytes(b, d)) << "index " << d.index_id;
    }
    expect_sidecars_rebuilt_exactly(b);

    const auto full_stats = planner_stats_of(a);
    const auto fast_stats = planner_stats_of(b);
    ASSERT_TRUE(full_stats && fast_stats);
    // Every section has something to compare: properties, adjacency and the Ready indexes' entries.
    EXPECT_EQ(full_stats->node_count, model.nodes.size());
    EXPECT_FALSE(full_stats->property_stats.empty());
    EXPECT_FALSE(full_stats->adjacency_stats.empty());
    EXPECT_FALSE(full_stats->equality_index_stats.empty());
    EXPECT_FALSE(full_stats->range_index_stats.empty());
    EXPECT_FALSE(full_stats->compound_index_stats.empty());
    expect_same_planner_stats(*full_stats, *fast_stats);
  }
}

// The shape of a bulk load: the nodes come first, thousands of them with labels and properties, flushed a
// few times, then edges whose ends follow a power law, flushed a few times more. The statistics' bounds are
// reached: the compaction sample of 1024 nodes or of 4 MiB of records, the id sample, the hubs and the
// buckets, so that the sections built from a part of the nodes are compared where that part is chosen.
TEST_F(CompactionModel, FastAndFullMergeGiveTheSameStatisticsForABulkLoad) {
  struct Shape {
    const char* name;
    int node_segments;
    int nodes_per_segment;
    int edge_segments;
    int edges_per_segment;
    int blob_every;  // every n-th node carries a 16 KiB string (0: none), so the sample runs out of bytes
  };
  const Shape shapes[] = {
      {"sample ends at 1024 nodes", 4, 900, 3, 4000, 0},
      {"sample ends at 4 MiB", 3, 700, 2, 3000, 3},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::mt19937_64 rng(7);
    const auto below = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    // Skewed towards 0 (the cube of a uniform draw): low ranks are the popular values and the hubs.
    const auto skewed = [&](std::uint64_t n) {
      const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
      return std::min<std::uint64_t>(n - 1, static_cast<std::uint64_t>(static_cast<double>(n) * u * u * u));
    };
    std::vector<NodeId> ids;
    std::vector<std::shared_ptr<const SegmentReader>> segments;
    SeqNo seq = 1;
    const auto flushed = [&](const std::shared_ptr<Memtable>& m) {
      segments.insert(segments.begin(), flush(static_cast<std::uint64_t>(segments.size() + 1), m));
    };
    for (int i = 0; i < shape.node_segments; ++i) {
      auto m = memtable();
      const NodeId base = 100000 * static_cast<NodeId>(i + 1);
      for (int k = 0; k < shape.nodes_per_segment; ++k) {
        NodeRecord r;
        r.id = base + static_cast<NodeId>(k);
        std::vector<LabelId> labels{static_cast<LabelId>(1 + below(3))};
        if (below(4) == 0) labels.push_back(labels[0] % 3 + 1);
        r.labels = *NodeLabelSet::from_ids(labels);
        r.key = "k" + std::to_string(r.id);
        if (below(5) != 0) r.props.set("p", PropValue::integer(static_cast<std::int64_t>(skewed(50))));
        if (below(2) == 0) r.props.set("q", PropValue::floating(static_cast<double>(below(1000)) / 8.0));
        r.props.set("name", PropValue::string("name-" + std::to_string(below(20000))));
        r.props.set("age", PropValue::integer(static_cast<std::int64_t>(below(90))));
        if (below(3) == 0) r.props.set("tag", PropValue::string(below(2) == 0 ? "red" : "blue"));
        if (shape.blob_every != 0 && k % shape.blob_every == 0) {
          r.props.set("blob", PropValue::string(std::string(16384, static_cast<char>('a' + below(26)))));
        }
        r.created_at = 1;
        r.updated_at = static_cast<std::int64_t>(1000 * i + below(5000));
        r.seq = seq;
        testing::put(*m, seq++, r);
        ids.push_back(r.id);
      }
      flushed(m);
    }
    for (int i = 0; i < shape.edge_segments; ++i) {
      auto m = memtable();
      const EdgeId base = 100000 * static_cast<EdgeId>(i + 1);
      for (int k = 0; k < shape.edges_per_segment; ++k) {
        EdgeRecord e = testing::edge(base + static_cast<EdgeId>(k), ids[skewed(ids.size())], ids[below(ids.size())],
                                     static_cast<LabelId>(1 + below(2)));
        if (below(2) == 0) e.props.set("w", PropValue::integer(static_cast<std::int64_t>(skewed(10))));
        e.updated_at = static_cast<std::int64_t>(below(5000));
        e.seq = seq;
        testing::put(*m, seq++, e);
      }
      flushed(m);
    }
    BothMerges both;
    ASSERT_NO_FATAL_FAILURE(merge_both_ways(segments, 60, 61, both));
    const auto full_stats = planner_stats_of(*both.full_output);
    const auto fast_stats = planner_stats_of(*both.fast_output);
    ASSERT_TRUE(full_stats && fast_stats);
    EXPECT_EQ(full_stats->node_count, ids.size());
    EXPECT_EQ(full_stats->edge_count, static_cast<std::uint64_t>(shape.edge_segments * shape.edges_per_segment));
    // The bounds this shape is meant to reach were reached.
    EXPECT_TRUE(full_stats->general_property_budget_exhausted);
    EXPECT_EQ(full_stats->node_id_sample.size(), kPlannerStatsNodeIdSampleCap);
    ASSERT_FALSE(full_stats->adjacency_stats.empty());
    EXPECT_EQ(full_stats->adjacency_stats.front().top_hubs.size(), kPlannerStatsTopCap);
    ASSERT_FALSE(full_stats->timestamp_stats.empty());
    EXPECT_EQ(full_stats->timestamp_stats.front().buckets.size(), kPlannerStatsBucketCap);
    if (shape.blob_every == 0) {
      EXPECT_EQ(full_stats->general_property_sampled_node_count, kPlannerStatsCompactionSampleNodes);
    } else {
      EXPECT_LT(full_stats->general_property_sampled_node_count, kPlannerStatsCompactionSampleNodes);
    }
    expect_same_planner_stats(*full_stats, *fast_stats);
  }
}

// A load's flushes hold edges from all over the node range, so the fast merge's fixed-row tables (the
// triples, the weight and the three time indexes) interleave row by row across their inputs; past 65,536
// rows each is merged in pieces side by side. The pieces laid end to end are byte for byte the table the
// full merge writes from the records, whatever edge, weight or time falls where the pieces are cut.
TEST_F(CompactionModel, FastMergeTablesCutIntoPiecesAreTheFullMergesTables) {
  constexpr int kSegments = 3;
  constexpr int kEdgesPerSegment = 24000;  // 72,000 rows in each table
  constexpr NodeId kNodes = 3000;
  std::mt19937_64 rng(11);
  const auto below = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  std::vector<std::shared_ptr<const SegmentReader>> segments;
  SeqNo seq = 1;
  {
    auto m = memtable();
    for (NodeId id = 1; id <= kNodes; ++id) testing::put(*m, seq++, testing::node(id, {1}, "n" + std::to_string(id)));
    segments.insert(segments.begin(), flush(1, m));
  }
  for (int i = 0; i < kSegments; ++i) {
    auto m = memtable();
    const EdgeId base = 1000000 * static_cast<EdgeId>(i + 1);
    for (int k = 0; k < kEdgesPerSegment; ++k) {
      // Few distinct weights and times, so equal (label, value) runs cross the cuts and the edge id decides.
      EdgeRecord e = testing::edge(base + static_cast<EdgeId>(k), 1 + below(kNodes), 1 + below(kNodes),
                                   static_cast<LabelId>(1 + below(2)));
      e.weight = static_cast<float>(below(8));
      e.updated_at = static_cast<std::int64_t>(below(50));
      e.valid_from = static_cast<std::int64_t>(below(40)) - 20;
      e.valid_to = below(3) == 0 ? -1 : static_cast<std::int64_t>(100 + below(30));
      testing::put(*m, seq++, e);
    }
    segments.insert(segments.begin(), flush(static_cast<std::uint64_t>(i + 2), m));
  }
  BothMerges both;
  ASSERT_NO_FATAL_FAILURE(merge_both_ways(segments, 70, 71, both));
  const SegmentReader& full = *both.full_output;
  const SegmentReader& fast = *both.fast_output;
  ASSERT_EQ(both.fast.segment_info.edge_count, static_cast<std::uint64_t>(kSegments * kEdgesPerSegment));
  const auto same = [](PayloadBytes x, PayloadBytes y) { return std::equal(x.begin(), x.end(), y.begin(), y.end()); };
  EXPECT_TRUE(same(full.edge_triple_index_payload(), fast.edge_triple_index_payload()));
  EXPECT_TRUE(same(full.timestamp_index_payload(), fast.timestamp_index_payload()));
  for (ComponentVariant variant : {ComponentVariant::EdgeWeightIndex, ComponentVariant::EdgeUpdatedAtIndex,
                                   ComponentVariant::EdgeValidFromIndex, ComponentVariant::EdgeValidToIndex}) {
    const ComponentKind kind = variant;
    SCOPED_TRACE(kind.text());
    const auto& a = full.edge_field_index(kind);
    const auto& b = fast.edge_field_index(kind);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->entry_count, static_cast<std::uint64_t>(kSegments * kEdgesPerSegment));
    EXPECT_TRUE(same(a->payload.bytes(), b->payload.bytes()));
  }
}

}  // namespace
}  // namespace velvaroot
