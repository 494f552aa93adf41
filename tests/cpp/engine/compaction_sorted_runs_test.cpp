// Bounded sorts behind a compaction's edge indexes: the sorted runs give exactly a full sort whatever
// their buffer, leave no spill file behind, and the edge index components a compaction writes through
// them are byte for byte those of the in-memory writers, with a budget that forces hundreds of runs as
// with one that holds everything.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "common/file_io_fault.hpp"
#include "compaction_testing.hpp"
#include "engine/compaction/compaction_edge_indexes.hpp"
#include "engine/compaction/sorted_runs.hpp"
#include "segment/component_writer.hpp"
#include "segment/edge_index_components.hpp"
#include "segment/flush_sidecars.hpp"
#include "segment/node_index_components.hpp"
#include "segment/record_components.hpp"

namespace velvaroot {
namespace {

using namespace velvaroot::testing;

struct Pair {
  std::uint64_t key = 0;
  std::uint64_t tag = 0;
};
struct PairOrder {
  bool operator()(const Pair& a, const Pair& b) const noexcept {
    return std::tie(a.key, a.tag) < std::tie(b.key, b.tag);
  }
};

std::vector<std::string> names_in(FileSystem& fs, const std::string& dir) {
  auto names = fs.list_dir(dir);
  return names ? *names : std::vector<std::string>{};
}

bool has_spill_file(FileSystem& fs, const std::string& dir) {
  const auto names = names_in(fs, dir);
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("sort_"); });
}

TEST(SortedRuns, DrainEqualsAFullSortForEveryBufferSize) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 rng(seed);
  struct Case {
    std::size_t entries;
    std::size_t buffer_entries;
    bool spills;
  };
  const Case cases[] = {
      {0, 4, false},    // nothing added: nothing visited, no file
      {1, 1, false},    // one entry fills the buffer without passing it
      {5, 1, true},     // a run per entry
      {64, 64, false},  // exactly one full buffer stays in memory
      {65, 64, true},   // one spilled run and a tail of one
      {1000, 7, true},  // many short runs and a short tail
      {5000, 100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} entries, buffer of {}", c.entries, c.buffer_entries));
    FaultInjectingFileSystem fs;
    ASSERT_TRUE(fs.create_dir("/tmp/out", true));
    SortedRuns<Pair, PairOrder> runs(fs, "/tmp/out", "pairs", c.buffer_entries * sizeof(Pair));
    std::vector<Pair> expected;
    for (std::size_t i = 0; i < c.entries; ++i) {
      // Few distinct keys, so equal keys land in different runs and the tag must keep their order.
      const Pair p{rng() % 37, i};
      expected.push_back(p);
      ASSERT_TRUE(runs.add(p));
    }
    EXPECT_EQ(runs.count(), c.entries);
    EXPECT_EQ(has_spill_file(fs, "/tmp/out"), c.spills);
    std::sort(expected.begin(), expected.end(), PairOrder{});
    std::vector<Pair> got;
    ASSERT_TRUE(runs.drain([&](const Pair& p) -> Status {
      got.push_back(p);
      return {};
    }));
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(std::tie(got[i].key, got[i].tag), std::tie(expected[i].key, expected[i].tag)) << "at " << i;
    }
    EXPECT_FALSE(has_spill_file(fs, "/tmp/out"));
  }
}

// A failing spill write and a visitor that stops both end the sort with their error, and the spill file
// goes with the sorter either way.
TEST(SortedRuns, FailuresEndTheSortAndLeaveNoSpillFile) {
  {
    FaultInjectingFileSystem fs;
    ASSERT_TRUE(fs.create_dir("/tmp/out", true));
    {
      SortedRuns<Pair, PairOrder> runs(fs, "/tmp/out", "pairs", 2 * sizeof(Pair));
      fs.inject(FileFault::on(FileOpKind::Write, 2).on_path("sort_pairs"));
      Status status;
      for (std::uint64_t i = 0; i < 10 && status; ++i) status = runs.add(Pair{10 - i, i});
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().kind(), ErrorKind::IoError);
    }
    EXPECT_FALSE(has_spill_file(fs, "/tmp/out"));
  }
  {
    FaultInjectingFileSystem fs;
    ASSERT_TRUE(fs.create_dir("/tmp/out", true));
    SortedRuns<Pair, PairOrder> runs(fs, "/tmp/out", "pairs", 3 * sizeof(Pair));
    for (std::uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(runs.add(Pair{i % 5, i}));
    int seen = 0;
    auto drained = runs.drain([&](const Pair&) -> Status {
      if (++seen == 4) return fail(EngineError::invalid_operation("stop"));
      return {};
    });
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().message(), "stop");
    EXPECT_EQ(seen, 4);
    EXPECT_FALSE(has_spill_file(fs, "/tmp/out"));
  }
}

// ---- Edge index components of a compaction output ------------------------------------------------

constexpr std::size_t kTinyBudget = 4096;  // a few entries per run: hundreds of runs per sort

const ComponentVariant kEdgeIndexKinds[] = {
    ComponentVariant::EdgeLabelIndex,   ComponentVariant::EdgeTripleIndex,    ComponentVariant::AdjOutPostings,
    ComponentVariant::AdjOutIndex,      ComponentVariant::AdjInPostings,      ComponentVariant::AdjInIndex,
    ComponentVariant::EdgeWeightIndex,  ComponentVariant::EdgeUpdatedAtIndex, ComponentVariant::EdgeValidFromIndex,
    ComponentVariant::EdgeValidToIndex,
};

// The ten payloads the in-memory writers give for the edges of `segment`, in the order above.
std::vector<std::vector<std::uint8_t>> reference_edge_payloads(const SegmentReader& segment) {
  const PayloadBytes meta = segment.edge_metadata_bytes();
  const std::uint64_t count = meta.size() < 8 ? 0 : payload_detail::load_le<std::uint64_t>(meta.data());
  std::vector<EdgeMetadataRow> rows;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto row = segment.edge_metadata_row(i);
    if (!row) throw std::runtime_error(row.error().display());
    rows.push_back(*row);
  }
  const EdgeIndexInput input = flush_edge_index_structures(rows.size(), [&](std::size_t i) {
    const EdgeMetadataRow& r = rows[i];
    return EdgeIndexFields{.id = r.id,
                           .from = r.from,
                           .to = r.to,
                           .label_id = r.label_id,
                           .weight = r.weight,
                           .updated_at = r.updated_at,
                           .valid_from = r.valid_from,
                           .valid_to = r.valid_to};
  });
  const EdgeSidecarEntries& side = input.sidecar_entries;
  std::vector<std::vector<std::uint8_t>> out(10);
  const auto write = [&](std::size_t i, auto&& payload) {
    VectorPayloadSink sink(out[i]);
    if (auto s = payload(sink); !s) throw std::runtime_error(s.error().display());
  };
  write(0, [&](PayloadSink& s) { return write_label_index_payload(input.label_groups, s); });
  write(1, [&](PayloadSink& s) { return write_edge_triple_index_payload(input.triple_rows, s); });
  write(2, [&](PayloadSink& s) { return write_adjacency_postings_payload(input.adjacency_out, s); });
  write(3, [&](PayloadSink& s) { return write_adjacency_index_payload(input.adjacency_out, s); });
  write(4, [&](PayloadSink& s) { return write_adjacency_postings_payload(input.adjacency_in, s); });
  write(5, [&](PayloadSink& s) { return write_adjacency_index_payload(input.adjacency_in, s); });
  write(6, [&](PayloadSink& s) { return write_edge_weight_index_payload(side.weight, s); });
  write(7, [&](PayloadSink& s) { return write_edge_time_index_payload(side.updated_at, s); });
  write(8, [&](PayloadSink& s) { return write_edge_time_index_payload(side.valid_from, s); });
  write(9, [&](PayloadSink& s) { return write_edge_time_index_payload(side.valid_to, s); });
  return out;
}

class CompactionSortedRuns : public CompactionFixture {
 protected:
  // Nodes 1..kNodes in one segment and `edges` edges with interleaved ids spread over three more, the
  // newest of which also deletes `deleted_edge` when it is not 0. Hubs, NaN and signed-zero weights,
  // negative times and open ends all occur.
  // `disjoint`: each part takes one range of ids, as the flushes of a load give them, instead of ids at
  // random.
  std::vector<std::shared_ptr<const SegmentReader>> inputs(std::mt19937_64& rng, std::size_t edges, EdgeId deleted_edge,
                                                           bool disjoint = false) {
    constexpr NodeId kNodes = 40;
    auto nodes = memtable();
    for (NodeId id = 1; id <= kNodes; ++id) put(*nodes, id, node(id, {1}, "n" + std::to_string(id)));
    std::vector<std::shared_ptr<Memtable>> parts{memtable(), memtable(), memtable()};
    const float weights[] = {0.5f, -0.0f, 0.0f, std::nanf(""), -3.25f, 1e30f, 2.0f};
    const std::int64_t ends[] = {std::numeric_limits<std::int64_t>::max(), -1, 0, 5000, -7000};
    SeqNo seq = 1000;
    for (std::size_t i = 0; i < edges; ++i) {
      const EdgeId id = 100 + i;
      // Node 1 takes about a third of all ends, so its groups run through many sorted runs.
      const NodeId from = rng() % 3 == 0 ? 1 : 1 + rng() % kNodes;
      const NodeId to = rng() % 3 == 0 ? 1 : 1 + rng() % kNodes;
      EdgeRecord e = edge(id, from, to, static_cast<LabelId>(1 + rng() % 3));
      e.weight = weights[rng() % std::size(weights)];
      e.updated_at = static_cast<std::int64_t>(rng() % 2000) - 1000;
      e.valid_from = static_cast<std::int64_t>(rng() % 2000) - 1000;
      e.valid_to = ends[rng() % std::size(ends)];
      put(*parts[disjoint ? i * parts.size() / edges : rng() % parts.size()], ++seq, e);
    }
    if (deleted_edge != 0) del_edge(*parts[0], ++seq, deleted_edge);
    // Newest first, as the engine lists them.
    return {flush(4, parts[0]), flush(3, parts[1]), flush(2, parts[2]), flush(1, nodes)};
  }

  // Writes output `id` with the given sort budget by a full merge or a fast merge, checks its edge index
  // components against the in-memory writers and that no spill file is left, and returns "segment.core".
  // `merge_indexes`: a fast merge may merge the inputs' edge indexes instead of sorting the edges.
  std::vector<std::uint8_t> write_and_check(std::uint64_t id, CompactionSegments segments, bool full,
                                            std::size_t budget, bool merge_indexes = true) {
    CompactionWriterEnv env = writer_env();
    env.sort_budget_bytes = budget;
    env.merge_input_edge_indexes = merge_indexes;
    const CompactionWriteInput input = write_input(id, segments);
    Result<CompactionWriteResult> written;
    if (full) {
      auto merged =
          compaction_merge_with_pruning(segments, {}, deleted_nodes_of(segments), deleted_edges_of(segments), 0);
      if (!merged) throw std::runtime_error(merged.error().display());
      written = compaction_write_merged_segment(input, *merged, true, env);
    } else {
      written = compaction_fast_merge(input, env);
    }
    EXPECT_TRUE(written) << written.error().display();
    if (!written) return {};
    EXPECT_FALSE(has_spill_file(fs_, input.output_dir));
    auto out = open_output(input, *written);
    EXPECT_TRUE(out) << out.error().display();
    if (!out) return {};
    const auto expected = reference_edge_payloads(**out);
    for (std::size_t k = 0; k < std::size(kEdgeIndexKinds); ++k) {
      auto payload = (*out)->ensure_component(kEdgeIndexKinds[k]);
      EXPECT_TRUE(payload.has_value()) << k;
      if (!payload) continue;
      const PayloadBytes got = payload->bytes();
      EXPECT_TRUE(std::equal(got.begin(), got.end(), expected[k].begin(), expected[k].end()))
          << "component " << k << ": " << got.size() << " bytes against " << expected[k].size();
    }
    auto core = fs_.live_contents(join_path(input.output_dir, "segment.core"));
    EXPECT_TRUE(core.has_value());
    return core.value_or(std::vector<std::uint8_t>{});
  }
};

TEST_F(CompactionSortedRuns, EdgeIndexesAreTheInMemoryWritersBytesUnderAnyBudget) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 rng(seed);
  struct Case {
    const char* name;
    bool full;
    EdgeId deleted_edge;
    std::size_t edges;
    bool disjoint = false;
  };
  const Case cases[] = {{"fast merge", false, 0, 3000},
                        {"full merge", true, 0, 3000},
                        {"full merge with a deletion", true, 150, 3000},
                        // More edges than one batch the sorts are fed side by side.
                        {"fast merge of several feed batches", false, 0, 40000},
                        // The inputs of a load: every group of a hub continues from one input into the next.
                        {"fast merge of disjoint id ranges", false, 0, 3000, true}};
  std::uint64_t next_id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto segments = inputs(rng, c.edges, c.deleted_edge, c.disjoint);
    const std::vector<std::uint8_t> tiny = write_and_check(next_id, segments, c.full, kTinyBudget);
    ASSERT_TRUE(remove_dir_all(fs_, output_segment_dir_path(kCompactionDb, next_id)));
    const std::vector<std::uint8_t> roomy = write_and_check(next_id, segments, c.full, kCompactionSortBudgetBytes);
    ASSERT_FALSE(tiny.empty());
    EXPECT_TRUE(tiny == roomy) << "the budget changed the bytes of segment.core";
    if (!c.full) {
      // The fast merge's indexes merged from the inputs' are the bytes a sort of its edges gives.
      ASSERT_TRUE(remove_dir_all(fs_, output_segment_dir_path(kCompactionDb, next_id)));
      const std::vector<std::uint8_t> sorted =
          write_and_check(next_id, segments, c.full, kTinyBudget, /*merge_indexes=*/false);
      EXPECT_TRUE(sorted == roomy) << "merging the inputs' indexes changed the bytes of segment.core";
    }
    ++next_id;
  }
}

// Inputs that hold one edge id twice are refused by a fast merge whichever way it builds its indexes.
TEST_F(CompactionSortedRuns, FastMergeRefusesAnEdgeIdHeldTwice) {
  auto nodes = memtable();
  for (NodeId id = 1; id <= 3; ++id) put(*nodes, id, node(id, {1}, "n" + std::to_string(id)));
  auto a = memtable();
  auto b = memtable();
  put(*a, 10, edge(100, 1, 2, 1));
  put(*a, 11, edge(101, 2, 3, 1));
  put(*b, 12, edge(101, 2, 3, 1));
  put(*b, 13, edge(102, 3, 1, 1));
  const std::vector<std::shared_ptr<const SegmentReader>> segments{flush(3, b), flush(2, a), flush(1, nodes)};
  for (const bool merge_indexes : {true, false}) {
    CompactionWriterEnv env = writer_env();
    env.merge_input_edge_indexes = merge_indexes;
    const CompactionWriteInput input = write_input(merge_indexes ? 30 : 31, segments);
    auto written = compaction_fast_merge(input, env);
    ASSERT_FALSE(written) << merge_indexes;
    EXPECT_EQ(written.error().kind(), ErrorKind::CorruptRecord);
    EXPECT_EQ(written.error().message(), "fast-merge requires non-overlapping edge IDs, found duplicate 101");
  }
}

// The flushes of a load hold disjoint ranges of node ids. A fast merge builds its node indexes by merging
// the inputs' own; the output is byte for byte what lists of every output node give: keys that are
// prefixes of one another or differ above 0x7f, several labels per node, equal and negative update times.
TEST_F(CompactionSortedRuns, NodeIndexesMergedFromTheInputsAreTheBytesOfTheNodeLists) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 rng(seed);
  const std::string stems[] = {"", "a", "ab", "abc", "b", "\xc3\xa9", "z"};
  const LabelId label_ids[] = {1, 2, 3, 7};
  const std::int64_t times[] = {-5, 0, 0, 7, 1000};
  constexpr NodeId kNodes = 3000;
  std::vector<std::shared_ptr<Memtable>> parts{memtable(), memtable(), memtable(), memtable()};
  SeqNo seq = 1;
  for (NodeId id = 1; id <= kNodes; ++id) {
    NodeRecord n =
        node(id, {}, stems[rng() % std::size(stems)] + std::to_string(rng() % 100000) + "." + std::to_string(id));
    std::vector<LabelId> chosen;
    for (LabelId label : label_ids) {
      if (rng() % 2 == 0) chosen.push_back(label);
    }
    if (chosen.empty()) chosen.push_back(label_ids[rng() % std::size(label_ids)]);
    n.labels = NodeLabelSet::from_ids(chosen).value();
    n.updated_at = times[rng() % std::size(times)];
    put(*parts[(id - 1) * parts.size() / kNodes], ++seq, n);
  }
  const std::vector<std::shared_ptr<const SegmentReader>> segments{flush(4, parts[3]), flush(3, parts[2]),
                                                                   flush(2, parts[1]), flush(1, parts[0])};
  ASSERT_TRUE(node_indexes_mergeable(segments));
  std::vector<std::uint8_t> cores[2];
  for (const bool merge_indexes : {true, false}) {
    CompactionWriterEnv env = writer_env();
    env.merge_input_node_indexes = merge_indexes;
    // One output id for both, so that the identity headers agree too.
    const CompactionWriteInput input = write_input(40, segments);
    if (!merge_indexes) {
      ASSERT_TRUE(remove_dir_all(fs_, input.output_dir));
    }
    auto written = compaction_fast_merge(input, env);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(written->segment_info.node_count, kNodes);
    ASSERT_TRUE(open_output(input, *written));
    auto core = fs_.live_contents(join_path(input.output_dir, "segment.core"));
    ASSERT_TRUE(core.has_value());
    cores[merge_indexes ? 0 : 1] = std::move(*core);
  }
  ASSERT_FALSE(cores[0].empty());
  EXPECT_TRUE(cores[0] == cores[1]) << "merging the inputs' node indexes changed segment.core: " << cores[0].size()
                                    << " bytes against " << cores[1].size();
}

// Two nodes under one (label, key) in two inputs are refused by a fast merge whichever way it builds its
// node indexes, with the same error.
TEST_F(CompactionSortedRuns, FastMergeRefusesAKeyHeldByTwoNodes) {
  auto a = memtable();
  auto b = memtable();
  put(*a, 10, node(1, {1}, "k"));
  put(*a, 11, node(2, {2}, "k"));
  put(*b, 12, node(3, {3}, "other"));
  put(*b, 13, node(4, {2, 5}, "k"));
  const std::vector<std::shared_ptr<const SegmentReader>> segments{flush(2, b), flush(1, a)};
  for (const bool merge_indexes : {true, false}) {
    CompactionWriterEnv env = writer_env();
    env.merge_input_node_indexes = merge_indexes;
    const CompactionWriteInput input = write_input(merge_indexes ? 50 : 51, segments);
    auto written = compaction_fast_merge(input, env);
    ASSERT_FALSE(written) << merge_indexes;
    EXPECT_EQ(written.error().kind(), ErrorKind::InvalidOperation);
    EXPECT_EQ(written.error().message(), "duplicate live node key membership for label 2 and key 'k'");
  }
}

// A spill that cannot be written fails the compaction with the I/O error; the spill files are gone.
TEST_F(CompactionSortedRuns, FailedSpillFailsTheCompaction) {
  std::mt19937_64 rng(7);
  const auto segments = inputs(rng, 500, 0);
  // Sorting the edges spills the adjacency postings; merging the inputs' indexes spills only the index
  // entries of a direction.
  for (const auto& [merge_indexes, spill] : {std::pair{false, "sort_adj_in"}, std::pair{true, "sort_adj_in_index"}}) {
    SCOPED_TRACE(spill);
    CompactionWriterEnv env = writer_env();
    env.sort_budget_bytes = kTinyBudget;
    env.merge_input_edge_indexes = merge_indexes;
    const CompactionWriteInput input = write_input(merge_indexes ? 21 : 20, segments);
    fs_.inject(FileFault::on(FileOpKind::Write, 3).on_path(spill));
    auto written = compaction_fast_merge(input, env);
    fs_.clear_faults();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ErrorKind::IoError);
    EXPECT_FALSE(has_spill_file(fs_, input.output_dir));
  }
}

}  // namespace
}  // namespace velvaroot

namespace velvaroot {
namespace {

// A database opened with small memtables to keep its memory small must not have its compactions sort in
// the default's 64 MiB: the bound follows the threshold, within a floor that keeps runs from getting tiny
// and the default as a ceiling.
TEST(CompactionSortBudget, FollowsTheMemtableThresholdWithinItsBounds) {
  constexpr std::uint64_t MiB = 1 << 20;
  const struct {
    std::uint64_t threshold;
    std::size_t budget;
  } cases[] = {
      {0, kCompactionSortBudgetBytes},           // no freezing by size: the default
      {1, kCompactionMinSortBudgetBytes},        // tiny thresholds: the floor
      {8 * MiB, kCompactionMinSortBudgetBytes},  // half would be below the floor
      {16 * MiB, 8 * MiB},
      {100 * MiB, 50 * MiB},
      {128 * MiB, kCompactionSortBudgetBytes},  // the default threshold keeps the default budget
      {std::numeric_limits<std::uint64_t>::max(), kCompactionSortBudgetBytes},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compaction_sort_budget(c.threshold), c.budget) << "threshold " << c.threshold;
  }
  std::size_t previous = 0;
  for (std::uint64_t threshold = MiB; threshold <= 256 * MiB; threshold += 3 * MiB) {
    const std::size_t budget = compaction_sort_budget(threshold);
    EXPECT_GE(budget, previous) << "a larger memtable never gets a smaller sort";
    EXPECT_LE(budget, std::max<std::uint64_t>(threshold / 2, kCompactionMinSortBudgetBytes));
    previous = budget;
  }
}

}  // namespace
}  // namespace velvaroot
