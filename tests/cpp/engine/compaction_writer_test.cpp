// The merge's rules at their edges, the writers' refusals, and the output's degree and secondary-index
// sidecars (reused, rebuilt, reported).
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <type_traits>

#include "common/secondary_index_key.hpp"
#include "compaction_testing.hpp"
#include "index/segment_index_sidecars.hpp"
#include "index/sidecar_collectors.hpp"
#include "index/sidecar_paths.hpp"
#include "segment/degree_sidecar.hpp"
#include "segment/payload_reader.hpp"

namespace velvaroot {
namespace {

using namespace velvaroot::testing;

constexpr std::int64_t kNow = 2000;

NodeRecord weighted(NodeId id, std::initializer_list<LabelId> ls, float weight, std::int64_t updated_at = 1900) {
  NodeRecord n = node(id, ls, "k" + std::to_string(id), {}, updated_at);
  n.weight = weight;
  return n;
}

std::set<NodeId> winner_ids(const CompactionMergeResult& r) {
  std::set<NodeId> out;
  for (const NodeWinner& w : r.node_winners) out.insert(w.node_id);
  return out;
}

class CompactionWriter : public CompactionFixture {
 protected:
  // Fast-merges `segments` (newest first) into `output_id` and checks that the output holds `total` rows with
  // ids 1 to `total`, each its input's row but for the record offset, the only field a merge rewrites, and
  // leading to the same record bytes. `rows` gives a reader's row count, row i and records payload.
  template <class Rows>
  void expect_fast_merge_keeps_rows(std::uint64_t output_id,
                                    const std::vector<std::shared_ptr<const SegmentReader>>& segments,
                                    std::uint64_t total, Rows rows) {
    const CompactionWriteInput input = write_input(output_id, segments);
    auto written = compaction_fast_merge(input, writer_env());
    ASSERT_TRUE(written) << written.error().display();
    auto out = open_output(input, *written);
    ASSERT_TRUE(out) << out.error().display();
    using Row = std::remove_cvref_t<decltype(*rows.row(**out, 0))>;
    std::map<std::uint64_t, std::pair<const SegmentReader*, Row>> stored;
    for (const auto& segment : segments) {
      for (std::uint64_t r = 0; r < rows.count(*segment); ++r) {
        auto row = rows.row(*segment, r);
        ASSERT_TRUE(row);
        stored.emplace(row->id, std::pair{segment.get(), *row});
      }
    }
    ASSERT_EQ(rows.count(**out), total);
    for (std::uint64_t i = 0; i < total; ++i) {
      auto row = rows.row(**out, i);
      ASSERT_TRUE(row) << row.error().display();
      ASSERT_EQ(row->id, i + 1) << "rows are not in id order";
      const auto& [source, was_row] = stored.at(row->id);
      Row expected = was_row;
      expected.record_offset = row->record_offset;
      EXPECT_EQ(*row, expected) << row->id;
      const PayloadBytes got = rows.records(**out).subspan(row->record_offset, row->record_length);
      const PayloadBytes was = rows.records(*source).subspan(was_row.record_offset, was_row.record_length);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), was.begin(), was.end())) << row->id;
    }
  }

  CompactionSidecarReport last_report_;
};

struct NodeRows {
  std::uint64_t count(const SegmentReader& r) const { return r.node_count(); }
  auto row(const SegmentReader& r, std::uint64_t i) const { return r.node_metadata(i); }
  PayloadBytes records(const SegmentReader& r) const { return r.node_records_payload(); }
};

struct EdgeRows {
  std::uint64_t count(const SegmentReader& r) const { return r.edge_count(); }
  auto row(const SegmentReader& r, std::uint64_t i) const { return r.edge_metadata_row(i); }
  PayloadBytes records(const SegmentReader& r) const { return r.edge_records_payload(); }
};

TEST_F(CompactionWriter, PolicySelectionAtItsBoundaries) {
  auto m = memtable();
  SeqNo s = 1;
  put(*m, s++, weighted(1, {1}, 0.0f));
  put(*m, s++, weighted(2, {1}, -0.0f));
  put(*m, s++, weighted(3, {1}, std::nanf("")));
  put(*m, s++, weighted(4, {1}, 0.5f));
  put(*m, s++, weighted(5, {2}, 1.0f, 1000));  // exactly max_age_ms old at kNow
  put(*m, s++, weighted(6, {2, 3}, 1.0f, 999));
  const std::vector<std::shared_ptr<const SegmentReader>> segments{flush(1, m)};
  using P = ResolvedPrunePolicy;
  struct Case {
    const char* name;
    std::vector<P> policies;
    std::set<NodeId> pruned;
  };
  const std::vector<Case> cases{
      {"no policy", {}, {}},
      {"weight 0 takes 0, -0 and NaN", {P{std::nullopt, 0.0f, std::nullopt}}, {1, 2, 3}},
      {"age keeps the node at the cutoff", {P{1000, std::nullopt, std::nullopt}}, {6}},
      {"label narrows", {P{std::nullopt, 10.0f, 3}}, {6}},
      {"all conditions of one policy", {P{1000, 10.0f, 2}}, {6}},
      {"any policy", {P{std::nullopt, 0.25f, 1}, P{999, std::nullopt, std::nullopt}}, {1, 2, 3, 5, 6}},
      {"a policy without limits selects nothing", {P{std::nullopt, std::nullopt, std::nullopt}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = compaction_merge_with_pruning(segments, c.policies, {}, {}, kNow);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(std::set<NodeId>(r->pruned_node_ids.begin(), r->pruned_node_ids.end()), c.pruned);
    std::set<NodeId> kept{1, 2, 3, 4, 5, 6};
    for (NodeId id : c.pruned) kept.erase(id);
    EXPECT_EQ(winner_ids(*r), kept);
  }
}

TEST_F(CompactionWriter, NewestVersionDecidesAndEdgesFollowTheirEndpoints) {
  auto older = memtable();
  SeqNo s = 1;
  put(*older, s++, weighted(1, {1}, 1.0f));
  put(*older, s++, weighted(2, {1}, 1.0f));
  put(*older, s++, weighted(3, {1}, 1.0f));
  put(*older, s++, weighted(4, {1}, 0.0f));  // pruned
  put(*older, s++, edge(10, 1, 2, 1));       // node 1 is pruned in the newer segment: counted
  put(*older, s++, edge(11, 1, 3, 1));       // pruned and deleted endpoints: not counted
  put(*older, s++, edge(12, 2, 3, 1));       // deleted endpoint: not counted
  put(*older, s++, edge(13, 2, 2, 1));       // survives
  put(*older, s++, edge(14, 2, 99, 1));      // endpoint in no input (never written, or newer): survives
  put(*older, s++, edge(15, 4, 4, 1));       // self-loop on a pruned node: counted once
  auto newer = memtable();
  put(*newer, s++, weighted(1, {1}, 0.0f));  // the newest version is light
  del_node(*newer, s++, 3);
  put(*newer, s++, edge(13, 2, 2, 2));  // overwrite: label 2
  const std::vector<std::shared_ptr<const SegmentReader>> segments{flush(2, newer), flush(1, older)};
  const std::vector<ResolvedPrunePolicy> policies{{std::nullopt, 0.0f, std::nullopt}};

  auto r =
      compaction_merge_with_pruning(segments, policies, deleted_nodes_of(segments), deleted_edges_of(segments), kNow);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(winner_ids(*r), (std::set<NodeId>{2}));
  EXPECT_EQ(r->pruned_node_ids, (std::vector<NodeId>{1, 4}));
  ASSERT_EQ(r->edge_winners.size(), 2u);
  EXPECT_EQ(r->edge_winners[0].row.id, 13u);
  EXPECT_EQ(r->edge_winners[0].row.label_id, 2u);
  EXPECT_EQ(r->edge_winners[0].source_position, 0u);
  EXPECT_EQ(r->edge_winners[1].row.id, 14u);
  EXPECT_EQ(r->edge_winners[1].source_position, 1u);
  EXPECT_EQ(r->edges_auto_pruned, 2u);

  // Without policies the older weight-0 node survives and nothing counts as pruned.
  auto plain =
      compaction_merge_with_pruning(segments, {}, deleted_nodes_of(segments), deleted_edges_of(segments), kNow);
  ASSERT_TRUE(plain);
  EXPECT_EQ(winner_ids(*plain), (std::set<NodeId>{1, 2, 4}));
  EXPECT_TRUE(plain->pruned_node_ids.empty());
  EXPECT_EQ(plain->edges_auto_pruned, 0u);
}

TEST_F(CompactionWriter, EmptyResultGivesAnEmptySegment) {
  auto m = memtable();
  put(*m, 1, weighted(1, {1}, 1.0f));
  del_node(*m, 2, 1);
  const std::vector<std::shared_ptr<const SegmentReader>> segments{flush(1, m)};
  auto r = compaction_merge_with_pruning(segments, {}, deleted_nodes_of(segments), {}, kNow);
  ASSERT_TRUE(r);
  const CompactionWriteInput input = write_input(7, segments);
  auto written = compaction_write_merged_segment(input, *r, true, writer_env());
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->segment_info.node_count, 0u);
  EXPECT_EQ(written->segment_info.edge_count, 0u);
  auto out = open_output(input, *written);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ((*out)->node_records_payload().size(), 8u);
  EXPECT_EQ((*out)->edge_records_payload().size(), 8u);
  EXPECT_TRUE((*out)->deleted_node_ids().empty());
}

TEST_F(CompactionWriter, RefusesWinnersThatContradictTheirSource) {
  auto m = memtable();
  put(*m, 1, weighted(1, {1, 2}, 1.0f));
  put(*m, 2, weighted(2, {1}, 1.0f));
  const std::vector<std::shared_ptr<const SegmentReader>> segments{flush(1, m)};
  auto merged = compaction_merge_with_pruning(segments, {}, {}, {}, kNow);
  ASSERT_TRUE(merged);
  const std::uint64_t payload_len = segments[0]->node_records_payload().size();
  // Node 2's record is the last one of the payload: its span ends exactly at the end.
  const NodeWinner last = merged->node_winners[1];
  ASSERT_EQ(last.record_offset + last.record_length, payload_len);

  struct Case {
    const char* name;
    std::function<void(CompactionMergeResult&)> damage;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases{
      {"span one byte past the payload", [](CompactionMergeResult& r) { r.node_winners[1].record_length += 1; },
       ErrorKind::CorruptRecord,
       fmt::format("node 2 data span [{}, {}) exceeds mmap length {}", last.record_offset, payload_len + 1,
                   payload_len)},
      {"span offset overflow",
       [](CompactionMergeResult& r) { r.node_winners[0].record_offset = std::numeric_limits<std::uint64_t>::max(); },
       ErrorKind::CorruptRecord,
       fmt::format("node 1 data span offset overflow: start={}, len={}", std::numeric_limits<std::uint64_t>::max(),
                   merged->node_winners[0].record_length)},
      {"label count", [](CompactionMergeResult& r) { r.node_winners[0].labels = labels({1}); },
       ErrorKind::CorruptRecord, "node 1 raw label count 2 does not match metadata label count 1"},
      {"key length", [](CompactionMergeResult& r) { r.node_winners[1].key_length = 7; }, ErrorKind::CorruptRecord,
       "node 2 raw key length 2 does not match metadata key length 7"},
      {"source position of another input list", [](CompactionMergeResult& r) { r.node_winners[1].source_position = 1; },
       ErrorKind::InvalidOperation, "compaction node 2 names source position 1 of 1 segments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactionMergeResult damaged = *merged;
    c.damage(damaged);
    ASSERT_TRUE(remove_dir_all(fs_, output_segment_dir_path(kCompactionDb, 9)));
    auto written = compaction_write_merged_segment(write_input(9, segments), damaged, true, writer_env());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), c.kind);
    EXPECT_EQ(written.error().message(), c.message);
  }
}

TEST_F(CompactionWriter, DuplicateLiveKeyUnderOneLabelFails) {
  auto a = memtable();
  put(*a, 1, node(1, {3}, "same"));
  put(*a, 2, node(2, {4}, "other"));
  auto b = memtable();
  put(*b, 3, node(5, {3}, "same"));
  put(*b, 4, node(6, {4}, "same"));  // the same key under another label is fine
  const std::vector<std::shared_ptr<const SegmentReader>> segments{flush(2, b), flush(1, a)};
  auto merged = compaction_merge_with_pruning(segments, {}, {}, {}, kNow);
  ASSERT_TRUE(merged);
  auto written = compaction_write_merged_segment(write_input(3, segments), *merged, true, writer_env());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(written.error().message(), "duplicate live node key membership for label 3 and key 'same'");
}

TEST_F(CompactionWriter, FastMergeRefusesADuplicateId) {
  auto a = memtable();
  put(*a, 1, node(4, {1}, "a"));
  auto b = memtable();
  put(*b, 2, node(4, {1}, "b"));
  const std::vector<std::shared_ptr<const SegmentReader>> segments{flush(2, b), flush(1, a)};
  auto written = compaction_fast_merge(write_input(3, segments), writer_env());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::CorruptRecord);
  EXPECT_EQ(written.error().message(), "fast-merge requires non-overlapping node IDs, found duplicate 4");
}

// Sections are laid end to end in input order; ids interleave in the merged index; an input without
// records of a kind contributes nothing.
TEST_F(CompactionWriter, FastMergeLaysSectionsEndToEnd) {
  auto a = memtable();
  put(*a, 1, node(1, {1}, "a", props({{"v", PropValue::integer(1)}})));
  put(*a, 2, node(5, {1}, "e"));
  put(*a, 3, edge(2, 1, 5, 1));
  auto b = memtable();
  put(*b, 4, edge(7, 5, 1, 1));  // no nodes here
  auto c = memtable();
  put(*c, 5, node(3, {2}, "c"));
  const auto sa = flush(1, a);
  const auto sb = flush(2, b);
  const auto sc = flush(3, c);
  const std::vector<std::shared_ptr<const SegmentReader>> segments{sc, sb, sa};
  const CompactionWriteInput input = write_input(4, segments);
  auto written = compaction_fast_merge(input, writer_env());
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->segment_info.node_count, 3u);
  EXPECT_EQ(written->segment_info.edge_count, 2u);
  auto out = open_output(input, *written);
  ASSERT_TRUE(out) << out.error().display();
  const PayloadBytes nodes = (*out)->node_records_payload();
  const auto entry = [&](std::uint64_t i, std::uint64_t field) {
    return payload_detail::load_le<std::uint64_t>(nodes.data() + 8 + 16 * i + 8 * field);
  };
  EXPECT_EQ(entry(0, 0), 1u);
  EXPECT_EQ(entry(1, 0), 3u);
  EXPECT_EQ(entry(2, 0), 5u);
  // Input c (first in the list) holds node 3: its section comes first, right behind the index.
  EXPECT_EQ(entry(1, 1), 8u + 16u * 3u);
  const std::uint64_t c_section = sc->node_records_payload().size() - (8 + 16);
  EXPECT_EQ(entry(0, 1), 8u + 16u * 3u + c_section);
  EXPECT_EQ(nodes.size(), 8u + 16u * 3u + c_section + (sa->node_records_payload().size() - (8 + 16 * 2)));
  for (NodeId id : {1u, 3u, 5u}) {
    auto got = (*out)->get_node(id);
    ASSERT_TRUE(got && got->has_value()) << id;
  }
  auto e7 = (*out)->read_edge(7);
  ASSERT_TRUE(e7 && e7->has_value());
  EXPECT_EQ((**e7).from, 5u);
  auto one = (*out)->get_node(1);
  EXPECT_EQ((**one).props.find("v") != nullptr, true);
}

// Inputs with disjoint id ranges, listed in no id order: the merged index is theirs laid end to end by
// first id, and every offset still leads to its own record.
TEST_F(CompactionWriter, FastMergeOfDisjointRangesIndexesEveryRecord) {
  const std::vector<std::vector<NodeId>> parts{{5, 6, 7}, {10, 11}, {1, 2}};
  std::vector<std::shared_ptr<const SegmentReader>> segments;
  SeqNo seq = 0;
  EdgeId edge_id = 100;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    auto m = memtable();
    for (NodeId id : parts[p]) {
      put(*m, ++seq, node(id, {1}, "k" + std::to_string(id)));
      put(*m, ++seq, edge(edge_id++ + 10 * p, id, id, 1));
    }
    segments.push_back(flush(parts.size() - p, m));
  }
  const CompactionWriteInput input = write_input(9, segments);
  auto written = compaction_fast_merge(input, writer_env());
  ASSERT_TRUE(written) << written.error().display();
  auto out = open_output(input, *written);
  ASSERT_TRUE(out) << out.error().display();
  const PayloadBytes nodes = (*out)->node_records_payload();
  const std::vector<NodeId> expected{1, 2, 5, 6, 7, 10, 11};
  ASSERT_EQ(payload_detail::load_le<std::uint64_t>(nodes.data()), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(payload_detail::load_le<std::uint64_t>(nodes.data() + 8 + 16 * i), expected[i]) << i;
    auto got = (*out)->get_node(expected[i]);
    ASSERT_TRUE(got && got->has_value()) << expected[i];
    EXPECT_EQ((**got).key, "k" + std::to_string(expected[i]));
  }
  EXPECT_EQ(written->segment_info.edge_count, expected.size());
  for (const auto& segment : segments) {
    const PayloadBytes meta = segment->edge_metadata_bytes();
    for (std::uint64_t r = 0; r < payload_detail::load_le<std::uint64_t>(meta.data()); ++r) {
      auto row = segment->edge_metadata_row(r);
      ASSERT_TRUE(row);
      auto e = (*out)->read_edge(row->id);
      ASSERT_TRUE(e && e->has_value()) << row->id;
      EXPECT_EQ((**e).from, row->from);
    }
  }
}

// A fast merge walks its inputs' node rows instead of holding a list of them: inputs of a load, one id
// range each, one after another; inputs whose ranges interleave through a merge by id. Either way every
// output row is its input's row, in id order, and leads to the same record bytes.
TEST_F(CompactionWriter, FastMergeNodeRowsAreTheInputsRowsInIdOrder) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 rng(seed);
  constexpr NodeId kNodes = 2000;
  std::uint64_t output_id = 100;
  for (const bool interleaved : {false, true}) {
    SCOPED_TRACE(interleaved ? "interleaved ids" : "one id range per input");
    std::vector<std::shared_ptr<Memtable>> parts{memtable(), memtable(), memtable()};
    SeqNo seq = 0;
    for (NodeId id = 1; id <= kNodes; ++id) {
      NodeRecord n = node(id, {static_cast<LabelId>(1 + rng() % 3)}, "n" + std::to_string(id),
                          props({{"v", PropValue::integer(static_cast<std::int64_t>(rng() % 1000))}}),
                          static_cast<std::int64_t>(rng() % 5000) - 2500);
      n.weight = static_cast<float>(rng() % 100) / 8.0f;
      const std::size_t part = interleaved ? rng() % parts.size() : (id - 1) * parts.size() / kNodes;
      put(*parts[part], ++seq, n);
    }
    std::vector<std::shared_ptr<const SegmentReader>> segments;
    for (std::size_t p = 0; p < parts.size(); ++p) segments.push_back(flush(output_id + 10 + p, parts[p]));
    std::reverse(segments.begin(), segments.end());  // newest first
    expect_fast_merge_keeps_rows(output_id, segments, kNodes, NodeRows{});
    output_id += 100;
  }
}

// A fast merge takes its inputs' edge rows as they are but for the record offset: inputs of a load (one id
// range each) have their rows copied a run at a time, inputs whose ranges interleave are merged row by row.
// Either way every output row is its input's row, in id order, and leads to the same record bytes. The
// inputs hold more rows than one copied run and than the pages given back at a time.
TEST_F(CompactionWriter, FastMergeEdgeRowsAreTheInputsRowsInIdOrder) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 rng(seed);
  constexpr NodeId kNodes = 50;
  constexpr EdgeId kEdges = 21000;
  std::uint64_t output_id = 300;
  for (const bool interleaved : {false, true}) {
    SCOPED_TRACE(interleaved ? "interleaved ids" : "one id range per input");
    auto nodes = memtable();
    SeqNo seq = 0;
    for (NodeId id = 1; id <= kNodes; ++id) put(*nodes, ++seq, node(id, {1}, "n" + std::to_string(id)));
    std::vector<std::shared_ptr<Memtable>> parts{memtable(), memtable(), memtable()};
    for (EdgeId id = 1; id <= kEdges; ++id) {
      EdgeRecord e = edge(id, 1 + rng() % kNodes, 1 + rng() % kNodes, static_cast<LabelId>(1 + rng() % 4),
                          props({{"v", PropValue::string(std::string(rng() % 40, 'x'))}}));
      e.weight = static_cast<float>(rng() % 100) / 8.0f - 4.0f;
      e.updated_at = static_cast<std::int64_t>(rng() % 5000) - 2500;
      e.valid_from = static_cast<std::int64_t>(rng() % 100);
      e.valid_to = e.valid_from + static_cast<std::int64_t>(rng() % 100);
      const std::size_t part = interleaved ? rng() % parts.size() : (id - 1) * parts.size() / kEdges;
      put(*parts[part], ++seq, e);
    }
    std::vector<std::shared_ptr<const SegmentReader>> segments{flush(output_id + 10, nodes)};
    for (std::size_t p = 0; p < parts.size(); ++p) segments.push_back(flush(output_id + 11 + p, parts[p]));
    std::reverse(segments.begin(), segments.end());  // newest first
    expect_fast_merge_keeps_rows(output_id, segments, kEdges, EdgeRows{});
    output_id += 100;
  }
}

// A fast merge of few nodes encodes their metadata in memory beside the copy of the records; past the
// bound it streams it into the container after the copy. Either way the output is the same: every file
// durable and byte for byte the same but the segment manifest, whose records (ranges, digests, ids) are
// the same and only its build time may differ. The inputs carry nodes of one to three labels and an input
// of edges only.
TEST_F(CompactionWriter, FastMergeOutputIsTheSameWithNodeMetadataStagedOrStreamed) {
  constexpr NodeId kNodes = 600;
  std::vector<std::shared_ptr<Memtable>> parts{memtable(), memtable(), memtable()};
  SeqNo seq = 0;
  for (NodeId id = 1; id <= kNodes; ++id) {
    std::vector<LabelId> labels{1};
    if (id % 3 == 0) labels.push_back(2);
    if (id % 7 == 0) labels.push_back(5);
    NodeRecord n = node(id, {}, "k" + std::to_string(id), props({{"v", PropValue::integer(id % 11)}}),
                        static_cast<std::int64_t>(id % 97));
    n.labels = *NodeLabelSet::from_ids(labels);
    put(*parts[(id - 1) * 2 / kNodes], ++seq, n);
  }
  for (EdgeId id = 1; id <= 400; ++id) put(*parts[2], ++seq, edge(id, 1 + id % kNodes, 1 + (id * 7) % kNodes, 1));
  std::vector<std::shared_ptr<const SegmentReader>> segments;
  for (std::size_t p = 0; p < parts.size(); ++p) segments.push_back(flush(20 + p, parts[p]));
  std::reverse(segments.begin(), segments.end());  // newest first

  struct Way {
    const char* dir;
    std::uint64_t staged_rows;
  };
  const Way ways[] = {{"/out/staged", kNodes}, {"/out/streamed", kNodes - 1}, {"/out/never-staged", 0}};
  struct Output {
    std::map<std::string, std::vector<std::uint8_t>> files;  // but the segment manifest
    SegmentComponentManifest manifest;
  };
  std::vector<Output> outputs;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.dir);
    CompactionWriteInput input = write_input(30, segments);
    input.output_dir = way.dir;
    CompactionWriterEnv env = writer_env();
    env.staged_node_metadata_rows = way.staged_rows;
    auto written = compaction_fast_merge(input, env);
    ASSERT_TRUE(written) << written.error().display();
    auto out = open_output(input, *written);
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ((*out)->node_count(), kNodes);
    auto multi = (*out)->node_metadata(20);  // node 21: labels 1, 2 and 5
    ASSERT_TRUE(multi) << multi.error().display();
    EXPECT_EQ(multi->labels.count(), 3u);
    auto names = fs_.list_dir(way.dir);
    ASSERT_TRUE(names) << names.error().display();
    Output output;
    for (const std::string& name : *names) {
      auto bytes = fs_.durable_contents(std::string(way.dir) + "/" + name);
      ASSERT_TRUE(bytes) << name << " is not durable";
      if (name != kSegmentManifestFileName) output.files.emplace(name, std::move(*bytes));
    }
    ASSERT_TRUE(output.files.contains("segment.core"));
    auto manifest = segment_manifest_read(fs_, way.dir);
    ASSERT_TRUE(manifest) << manifest.error().display();
    output.manifest = std::move(*manifest);
    output.manifest.built_at_ms = 0;
    outputs.push_back(std::move(output));
  }
  for (std::size_t i = 1; i < outputs.size(); ++i) {
    SCOPED_TRACE(ways[i].dir);
    EXPECT_TRUE(outputs[i].files == outputs[0].files) << "the component files differ from the staged output's";
    EXPECT_TRUE(outputs[i].manifest == outputs[0].manifest) << "the manifest differs from the staged output's";
  }
}

TEST_F(CompactionWriter, CancelledBetweenStages) {
  auto m = memtable();
  put(*m, 1, node(1, {1}, "a"));
  const std::vector<std::shared_ptr<const SegmentReader>> segments{flush(1, m)};
  CompactionWriterEnv env = writer_env();
  env.cancelled = [] { return true; };
  auto fast = compaction_fast_merge(write_input(3, segments), env);
  ASSERT_FALSE(fast);
  EXPECT_EQ(fast.error().kind(), ErrorKind::CompactionCancelled);
  auto merged = compaction_merge_with_pruning(segments, {}, {}, {}, kNow);
  ASSERT_TRUE(merged);
  auto full = compaction_write_merged_segment(write_input(4, segments), *merged, true, env);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), ErrorKind::CompactionCancelled);
}

// Degree deltas: summed from the inputs when nothing was pruned and every input has them.
TEST_F(CompactionWriter, DegreeDeltasAreCarriedOnlyWhenNothingIsPruned) {
  const auto cache = [](std::initializer_list<std::pair<NodeId, NodeDegreeDelta>> entries) {
    DegreeDeltaMap deltas;
    for (const auto& [id, d] : entries) degree_delta_map_add(deltas, id, d);
    return degree_delta_accumulate(DegreeCache::new_empty(), std::move(deltas));
  };
  auto a = memtable();
  put(*a, 1, node(1, {1}, "a"));
  put(*a, 2, node(2, {1}, "b"));
  put(*a, 3, edge(1, 1, 2, 1));
  auto b = memtable();
  put(*b, 4, node(3, {1}, "c"));
  del_edge(*b, 5, 1);
  const auto sa = flush(1, a, cache({{1, {.out_count = 1}}, {2, {.in_count = 1}}}));
  const auto sb = flush(2, b, cache({{1, {.out_count = -1}}, {2, {.in_count = -1}}, {3, {.in_count = 2}}}));
  const auto sc = flush(3, memtable());  // no degree sidecar
  const std::vector<std::shared_ptr<const SegmentReader>> both{sb, sa};

  auto merged = compaction_merge_with_pruning(both, {}, {}, deleted_edges_of(both), kNow);
  ASSERT_TRUE(merged);
  const CompactionWriteInput input = write_input(10, both);
  auto written = compaction_write_merged_segment(input, *merged, true, writer_env());
  ASSERT_TRUE(written) << written.error().display();
  auto out = open_output(input, *written);
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_NE((*out)->degree_sidecar(), nullptr);
  EXPECT_EQ((*out)->degree_sidecar()->entry_count(), 1u) << "cancelled deltas vanish";
  EXPECT_EQ((*out)->degree_sidecar()->find(3), (NodeDegreeDelta{.in_count = 2}));

  auto pruned = compaction_write_merged_segment(write_input(11, both), *merged, false, writer_env());
  ASSERT_TRUE(pruned);
  auto pruned_out = open_output(write_input(11, both), *pruned);
  ASSERT_TRUE(pruned_out);
  EXPECT_EQ((*pruned_out)->degree_sidecar(), nullptr);

  const std::vector<std::shared_ptr<const SegmentReader>> three{sc, sb, sa};
  auto merged3 = compaction_merge_with_pruning(three, {}, {}, deleted_edges_of(three), kNow);
  ASSERT_TRUE(merged3);
  auto partial = compaction_write_merged_segment(write_input(13, three), *merged3, true, writer_env());
  ASSERT_TRUE(partial);
  auto partial_out = open_output(write_input(13, three), *partial);
  ASSERT_TRUE(partial_out);
  EXPECT_EQ((*partial_out)->degree_sidecar(), nullptr) << "one input without deltas: none";
}

// Edges dropped for an end (deleted) were counted by the inputs' deltas when they were
// written; the merged deltas count only the edges the output keeps, so the degree bookkeeping agrees with a
// count over the output.
TEST_F(CompactionWriter, MergedDegreeDeltasLeaveOutEdgesDroppedForAnEnd) {
  DegreeDeltaMap older_deltas;
  DegreeDeltaMap newer_deltas;
  DegreeDeltaMap kept;
  const auto with_weight = [](EdgeRecord e, float w) {
    e.weight = w;
    return e;
  };
  auto older = memtable();
  SeqNo s = 1;
  for (NodeId id : {1, 2, 3}) put(*older, s++, node(id, {1}, "n" + std::to_string(id)));
  const EdgeRecord e10 = with_weight(edge(10, 1, 2, 1), 2.0f);   // kept
  const EdgeRecord e11 = with_weight(edge(11, 1, 3, 1), 1.0f);   // its end is deleted below
  const EdgeRecord e12 = with_weight(edge(12, 2, 99, 1), 4.0f);  // its end is in no input: kept
  const EdgeRecord e14 = with_weight(edge(14, 3, 3, 1), 8.0f);   // a self-loop on the deleted node
  for (const EdgeRecord& e : {e10, e11, e12, e14}) {
    put(*older, s++, e);
    degree_deltas_add_edge(older_deltas, EdgeDegreeFields::of(e));
  }
  auto newer = memtable();
  del_node(*newer, s++, 3);
  const EdgeRecord e13 = with_weight(edge(13, 2, 1, 1), 0.5f);  // kept
  put(*newer, s++, e13);
  degree_deltas_add_edge(newer_deltas, EdgeDegreeFields::of(e13));
  for (const EdgeRecord& e : {e10, e12, e13}) degree_deltas_add_edge(kept, EdgeDegreeFields::of(e));
  const std::vector<std::shared_ptr<const SegmentReader>> segments{
      flush(2, newer, degree_delta_accumulate(DegreeCache::new_empty(), std::move(newer_deltas))),
      flush(1, older, degree_delta_accumulate(DegreeCache::new_empty(), std::move(older_deltas)))};

  auto merged =
      compaction_merge_with_pruning(segments, {}, deleted_nodes_of(segments), deleted_edges_of(segments), kNow);
  ASSERT_TRUE(merged) << merged.error().display();
  ASSERT_EQ(merged->edge_winners.size(), 3u);
  const CompactionWriteInput input = write_input(10, segments);
  auto written = compaction_write_merged_segment(input, *merged, true, writer_env());
  ASSERT_TRUE(written) << written.error().display();
  auto out = open_output(input, *written);
  ASSERT_TRUE(out) << out.error().display();
  const DegreeSidecar* sidecar = (*out)->degree_sidecar();
  ASSERT_NE(sidecar, nullptr);
  EXPECT_EQ(sidecar->entry_count(), kept.size());
  for (NodeId id : {1, 2, 3, 99}) {
    const auto want = kept.find(id);
    EXPECT_EQ(sidecar->find(id), want == kept.end() ? std::nullopt : std::optional(want->second)) << id;
  }
}

// A source whose sidecar is unusable makes the output's sidecar a rebuild; only a recorded reason is
// reported, and only for a Ready declaration.
TEST_F(CompactionWriter, UnusableSourceSidecarsAreRebuiltAndReported) {
  using Field = SecondaryIndexFieldManifest;
  const SecondaryIndexManifestEntry eq = node_property_index(21, 1, "v", SecondaryIndexKind::Equality);
  SecondaryIndexManifestEntry range = node_property_index(22, 1, "v", SecondaryIndexKind::Range);
  SecondaryIndexManifestEntry compound = node_field_index(23, 1, {Field::property("v")});
  compound.state = SecondaryIndexState::Ready;
  SecondaryIndexManifestEntry failed = edge_property_index(24, 1, "v", SecondaryIndexKind::Equality);
  failed.state = SecondaryIndexState::Failed;

  // The older segment was flushed before any declaration existed: its sidecars are Missing.
  auto a = memtable();
  put(*a, 1, node(1, {1}, "a", props({{"v", PropValue::integer(1)}})));
  put(*a, 2, node(2, {1}, "b", props({{"v", PropValue::integer(2)}})));
  put(*a, 3, edge(1, 1, 2, 1, props({{"v", PropValue::integer(5)}})));
  const auto sa = flush(1, a);
  declarations_ = {eq, range, compound, failed};
  auto b = memtable();
  put(*b, 4, node(2, {1}, "b", props({{"v", PropValue::integer(7)}})));
  put(*b, 5, node(3, {1}, "c", props({{"v", PropValue::floating(1.5)}})));
  const auto sb = flush(2, b);
  const std::vector<std::shared_ptr<const SegmentReader>> segments{sb, sa};
  auto merged = compaction_merge_with_pruning(segments, {}, {}, {}, kNow);
  ASSERT_TRUE(merged);

  const auto check_output = [&](std::uint64_t id) -> std::shared_ptr<const SegmentReader> {
    const CompactionWriteInput input = write_input(id, segments);
    auto written = compaction_write_merged_segment(input, *merged, true, writer_env());
    EXPECT_TRUE(written) << written.error().display();
    if (!written) return nullptr;
    auto out = open_output(input, *written);
    EXPECT_TRUE(out) << out.error().display();
    if (!out) return nullptr;
    for (const SecondaryIndexManifestEntry& d : declarations_) {
      auto payload = (*out)->ensure_component(declared_index_component_kind(d));
      EXPECT_TRUE(payload.has_value()) << "index " << d.index_id << " has its sidecar";
    }
    last_report_ = written->sidecar_report;
    return *out;
  };

  auto out = check_output(30);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(last_report_.equality_failures.empty()) << "a missing sidecar is not a failure";
  EXPECT_TRUE(last_report_.range_failures.empty());
  auto groups = collect_node_equality_groups(*out, 1, "v");
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->size(), 3u) << "values 1, 7 and 1.5; node 2's old value 2 is gone";

  // Recorded reasons on the older source: Ready declarations report them, the Failed one does not.
  sa->record_component_state(declared_index_component_kind(eq), ComponentAvailability::incompatible("eq broken"));
  sa->record_component_state(declared_index_component_kind(range), ComponentAvailability::incompatible("r broken"));
  sa->record_component_state(declared_index_component_kind(compound),
                             ComponentAvailability::corrupt_identity("c broken"));
  sa->record_component_state(declared_index_component_kind(failed), ComponentAvailability::incompatible("f broken"));
  ASSERT_NE(check_output(31), nullptr);
  EXPECT_EQ(last_report_.equality_failures,
            (std::vector<IndexBuildFailure>{{21, "eq broken"}, {23, compound_unavailable_reason("c broken")}}));
  EXPECT_EQ(last_report_.range_failures, (std::vector<IndexBuildFailure>{{22, "r broken"}}));
}

// An input equality sidecar whose bytes changed in a way its header check does not see (two group entries
// swapped) is refused by its payload digest before it is reused: it is recorded corrupt, and the compaction
// rebuilds it from the records and reports why.
TEST_F(CompactionWriter, BrokenSidecarIsRefusedBeforeReuseThenRebuiltAndReported) {
  declarations_ = {node_property_index(31, 1, "v", SecondaryIndexKind::Equality)};
  auto m = memtable();
  put(*m, 1, node(1, {1}, "a", props({{"v", PropValue::integer(1)}})));
  put(*m, 2, node(2, {1}, "b", props({{"v", PropValue::integer(2)}})));
  const auto source = flush(1, m);
  const std::vector<std::shared_ptr<const SegmentReader>> segments{source};

  // Swap the two 20-byte group entries: the hashes are then descending, the ranges still in bounds.
  const std::string path = join_path(segment_dir_path(kCompactionDb, 1), declared_index_sidecar_path(declarations_[0]));
  auto file = fs_.open(path, FileOpenOptions{.read = true, .write = true});
  ASSERT_TRUE(file);
  std::vector<std::uint8_t> table(40);
  ASSERT_TRUE((*file)->read_at(192 + 8, table));
  std::rotate(table.begin(), table.begin() + 20, table.end());
  ASSERT_TRUE((*file)->write_at(192 + 8, table));

  auto merged = compaction_merge_with_pruning(segments, {}, {}, {}, kNow);
  ASSERT_TRUE(merged);
  const CompactionWriteInput input = write_input(5, segments);
  auto written = compaction_write_merged_segment(input, *merged, true, writer_env());
  ASSERT_TRUE(written) << written.error().display();
  const ComponentAvailability state = source->cached_component_state(declared_index_component_kind(declarations_[0]));
  EXPECT_EQ(state.state, ComponentAvailability::State::CorruptIdentity);
  EXPECT_TRUE(state.reason.starts_with(
      "corrupt record: component NodePropertyEqualityIndex { index_id: 31 } payload SHA-256 mismatch: expected "))
      << state.reason;
  ASSERT_EQ(written->sidecar_report.equality_failures.size(), 1u);
  EXPECT_EQ(written->sidecar_report.equality_failures[0].index_id, 31u);
  EXPECT_EQ(written->sidecar_report.equality_failures[0].reason, state.reason);
  auto out = open_output(input, *written);
  ASSERT_TRUE(out) << out.error().display();
  auto groups = collect_node_equality_groups(**out, 1, "v");
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->size(), 2u) << "rebuilt from the records";
}

// A damaged compound input sidecar (refused by its payload digest before its own checksum is reached)
// costs the job nothing: the input's component is recorded corrupt, the output's sidecar is rebuilt and a
// Ready declaration is reported.
TEST_F(CompactionWriter, CorruptCompoundSidecarIsRebuiltDuringTheCompaction) {
  declarations_ = {node_field_index(41, 1, {SecondaryIndexFieldManifest::property("v")})};
  declarations_[0].state = SecondaryIndexState::Ready;
  auto m = memtable();
  put(*m, 1, node(1, {1}, "a", props({{"v", PropValue::integer(1)}})));
  put(*m, 2, node(2, {1}, "b", props({{"v", PropValue::integer(2)}})));
  const auto source = flush(1, m);
  const std::vector<std::shared_ptr<const SegmentReader>> segments{source};
  const std::string path = join_path(segment_dir_path(kCompactionDb, 1), declared_index_sidecar_path(declarations_[0]));
  auto file = fs_.open(path, FileOpenOptions{.read = true, .write = true});
  ASSERT_TRUE(file);
  std::vector<std::uint8_t> byte(1);
  const std::uint64_t at = 192 + 130;  // inside the key table, behind the checksummed header part
  ASSERT_TRUE((*file)->read_at(at, byte));
  byte[0] ^= 0x5a;
  ASSERT_TRUE((*file)->write_at(at, byte));

  auto merged = compaction_merge_with_pruning(segments, {}, {}, {}, kNow);
  ASSERT_TRUE(merged);
  const CompactionWriteInput input = write_input(5, segments);
  auto written = compaction_write_merged_segment(input, *merged, true, writer_env());
  ASSERT_TRUE(written) << written.error().display();
  ASSERT_EQ(written->sidecar_report.equality_failures.size(), 1u);
  EXPECT_EQ(written->sidecar_report.equality_failures[0].index_id, 41u);
  EXPECT_TRUE(written->sidecar_report.equality_failures[0].reason.starts_with(
      "compound secondary index unavailable: corrupt record: component NodeCompoundEqualityIndex { index_id: 41 } "
      "payload SHA-256 mismatch: expected "))
      << written->sidecar_report.equality_failures[0].reason;
  EXPECT_EQ(source->cached_component_state(declared_index_component_kind(declarations_[0])).state,
            ComponentAvailability::State::CorruptIdentity);
  auto out = open_output(input, *written);
  ASSERT_TRUE(out) << out.error().display();
  auto rebuilt = collect_declared_sidecar(**out, declarations_[0]);
  ASSERT_TRUE(rebuilt);
  auto expectation = compound_sidecar_expectation(declarations_[0], secondary_index_declaration_fingerprint);
  auto want = compound_sidecar_encode(*expectation, std::get<std::vector<CompoundSidecarEntry>>(*rebuilt));
  auto got = (*out)->ensure_component(declared_index_component_kind(declarations_[0]));
  ASSERT_TRUE(want && got);
  EXPECT_TRUE(std::ranges::equal(got->bytes(), *want));
  EXPECT_EQ(std::get<std::vector<CompoundSidecarEntry>>(*rebuilt).size(), 2u);
}

// An input's sidecar that vanishes after the engine's caches opened it (its index dropped and the files
// purged, or the sidecar replaced by a rebuild, while the compaction runs) is rebuilt from the records: the
// compaction neither fails nor blames the declaration, and the output's sidecar is the one a rebuild gives.
TEST_F(CompactionWriter, SidecarsThatVanishDuringTheCompactionAreRebuilt) {
  SecondaryIndexManifestEntry compound = node_field_index(53, 1, {SecondaryIndexFieldManifest::property("v")});
  compound.state = SecondaryIndexState::Ready;
  declarations_ = {node_property_index(51, 1, "v", SecondaryIndexKind::Equality),
                   node_property_index(52, 1, "v", SecondaryIndexKind::Range), compound};
  auto a = memtable();
  put(*a, 1, node(1, {1}, "a", props({{"v", PropValue::integer(1)}})));
  put(*a, 2, node(2, {1}, "b", props({{"v", PropValue::integer(2)}})));
  put(*a, 3, node(3, {1}, "c", props({{"v", PropValue::integer(3)}})));
  const auto sa = flush(1, a);
  auto b = memtable();
  put(*b, 4, node(2, {1}, "b", props({{"v", PropValue::integer(7)}})));
  put(*b, 5, node(4, {1}, "d", props({{"v", PropValue::floating(1.5)}})));
  const auto sb = flush(2, b);
  const std::vector<std::shared_ptr<const SegmentReader>> segments{sb, sa};
  const std::vector<std::uint64_t> segment_ids{2, 1};
  auto merged = compaction_merge_with_pruning(segments, {}, {}, {}, kNow);
  ASSERT_TRUE(merged);

  // One declaration's files vanish at a time (and stay gone); the others are still reused.
  std::vector<std::shared_ptr<const SegmentReader>> outputs;
  for (const SecondaryIndexManifestEntry& vanished : declarations_) {
    SCOPED_TRACE(::testing::Message() << "index " << vanished.index_id << " vanished");
    // The shared caches of published segments, opened before the files go.
    std::vector<std::unique_ptr<SegmentIndexSidecars>> shared;
    std::vector<const SegmentIndexSidecars*> views;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      shared.push_back(std::make_unique<SegmentIndexSidecars>(segments[i], secondary_index_declaration_fingerprint));
      auto opened = shared.back()->open_declared_index_sidecar(vanished);
      ASSERT_TRUE(opened && *opened);
      views.push_back(shared.back().get());
      ASSERT_TRUE(fs_.remove_file(
          join_path(segment_dir_path(kCompactionDb, segment_ids[i]), declared_index_sidecar_path(vanished))));
    }
    CompactionWriteInput input = write_input(20 + vanished.index_id, segments);
    input.segment_sidecars = views;
    auto written = compaction_write_merged_segment(input, *merged, true, writer_env());
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_TRUE(written->sidecar_report.equality_failures.empty());
    EXPECT_TRUE(written->sidecar_report.range_failures.empty());
    auto out = open_output(input, *written);
    ASSERT_TRUE(out) << out.error().display();
    outputs.push_back(*out);
  }

  // With every input sidecar gone, all three are rebuilt: what each output must hold.
  const CompactionWriteInput rebuilt_input = write_input(10, segments);
  auto rebuilt = compaction_write_merged_segment(rebuilt_input, *merged, true, writer_env());
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  auto reference = open_output(rebuilt_input, *rebuilt);
  ASSERT_TRUE(reference) << reference.error().display();
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    for (const SecondaryIndexManifestEntry& d : declarations_) {
      auto got = outputs[o]->ensure_component(declared_index_component_kind(d));
      auto want = (*reference)->ensure_component(declared_index_component_kind(d));
      ASSERT_TRUE(got && want) << "output " << o << " index " << d.index_id << " has its sidecar";
      EXPECT_TRUE(std::ranges::equal(got->bytes(), want->bytes())) << "output " << o << " index " << d.index_id;
    }
  }
}

}  // namespace
}  // namespace velvaroot
