// The shortest-path stage over a small hand graph, half in a segment and half in the memtable:
//   1->2 (e1), 2->3 (e2), 1->4 (e3), 4->3 (e4), 3->6 (e5), 1->6 (e6); node 5 has no edges.
// So 1 to 3 has two shortest paths of two edges, 1 to 6 one of one edge (and a longer one through 2 and 3).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/database_testing.hpp"
#include "engine/source_list_testing.hpp"
#include "pipeline/pipeline_shortest_path.hpp"
#include "query/node_planner.hpp"
#include "rows/plan/slot_helpers.hpp"

namespace velvaroot {
namespace {

using source_list_testing::commit_or_fail;
using source_list_testing::flush_all;
using testing::edge_op;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

// Endpoint cells of an incoming row: a node id, or 0 for a null cell.
struct InRow {
  NodeId a = 0;
  NodeId b = 0;
};

// Outcome holds the result of one run: the emitted rows as text, plus the counters the search
// reported.
struct Outcome {
  std::vector<std::string> rows;  // "a b path", path as node ids joined by '-', or "null"
  ShortestPathCounters counters;
};

// The fixture splits the graph between a flushed segment and the memtable. Its scope has two node
// slots, a and b, and one path slot, p. run() resolves both endpoints, searches over all rows,
// then emits the output rows.
class PipelineShortestPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0},
                             WalOp::EnsureEdgeLabel{"LIKES", 0}});
    commit_or_fail(engine_, {node_op(1, "a", 1), node_op(1, "b", 2), node_op(1, "c", 3), node_op(1, "d", 4),
                             node_op(1, "e", 5), node_op(1, "f", 6), edge_op(1, 2, 1, 1), edge_op(2, 3, 1, 2)});
    // The flush sends the nodes and the first two edges to a segment. The edges committed after it
    // stay in the memtable, so the 1-to-3 searches must combine both sources.
    flush_all(engine_);
    // The 1->6 edge is committed with a different third argument from the rest; the KNOWS-only
    // case expects its path to go the long way through 3 rather than over this edge.
    commit_or_fail(engine_, {edge_op(1, 4, 1, 3), edge_op(4, 3, 1, 4), edge_op(3, 6, 1, 5), edge_op(1, 6, 2, 6)});
    view_ = engine_->current_view();
    // Assignment order fixes the slot indices: a is node slot 0 and b is node slot 1. kFromA, kToB
    // and text() hard-code those indices.
    a_ = *scope_.assign_alias("a", GraphRowSlotKind::Node, true);
    b_ = *scope_.assign_alias("b", GraphRowSlotKind::Node, true);
    p_ = *scope_.assign_alias("p", GraphRowSlotKind::Path, true);
  }

  // Builds one binding row per InRow. An id of 0 binds a null slot, and any other id binds an
  // unloaded node binding. The path slot p is left unbound.
  std::vector<GraphBindingRow> rows_of(const std::vector<InRow>& in) {
    std::vector<GraphBindingRow> rows;
    for (const InRow& r : in) {
      GraphBindingRow row = GraphBindingRow::for_scope(scope_);
      for (auto [id, slot] : {std::pair{r.a, a_}, std::pair{r.b, b_}}) {
        Status st = id == 0 ? graph_row_bind_null_slot(row, scope_, slot.index, slot.kind)
                            : graph_row_bind_node_slot(row, slot.index, slot.kind, GraphNodeBinding::unloaded(id));
        EXPECT_TRUE(st);
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // Renders a row as "a b path". For example, nodes 1 and 3 with path [1,2,3] give "1 3 1-2-3".
  // Null node slots print "null", and a path slot prints "null" or "unbound" by its state.
  static std::string text(const GraphBindingRow& row) {
    auto node = [](const GraphSlot<GraphNodeBinding>& s) {
      return s.state == GraphSlotState::Bound ? std::to_string(s.content.id) : std::string("null");
    };
    std::string t = node(row.nodes[0]) + " " + node(row.nodes[1]) + " ";
    const auto& path = row.paths[0];
    if (path.state != GraphSlotState::Bound) return t + (path.state == GraphSlotState::Null ? "null" : "unbound");
    for (std::size_t i = 0; i < path.content.node_ids.size(); ++i) {
      t += (i ? "-" : "") + std::to_string(path.content.node_ids[i]);
    }
    return t;
  }

  // The search runs over all rows before any row is emitted. Emission gets the path slot, the
  // optional flag and the row cap, and the identity callback hands each row through unchanged. The
  // first failing step returns its error.
  Result<Outcome> run(const ShortestPathSearchSettings& settings, const CompiledShortestPathEndpoint& from,
                      const CompiledShortestPathEndpoint& to, const std::vector<InRow>& in, bool optional,
                      ShortestPathRunLimits limits) {
    const QueryReadContext ctx(*view_, view_->published_seq());
    auto f = graph_pipeline_resolve_path_endpoint(ctx, from);
    if (!f) return fail(std::move(f.error()));
    auto t = graph_pipeline_resolve_path_endpoint(ctx, to);
    if (!t) return fail(std::move(t.error()));
    const std::vector<GraphBindingRow> rows = rows_of(in);
    auto search = graph_pipeline_shortest_path_search(ctx, settings, *f, *t, rows, 5000, limits);
    if (!search) return fail(std::move(search.error()));
    const ShortestPathEmitTarget target{&scope_, p_, optional};
    // The max_pipeline_rows cases fail in this emit call.
    auto out = graph_pipeline_shortest_path_emit(rows, *search, settings, target, limits.max_pipeline_rows,
                                                 [](const GraphBindingRow& r) -> Result<GraphBindingRow> { return r; });
    if (!out) return fail(std::move(out.error()));
    Outcome o;
    for (const GraphBindingRow& r : *out) o.rows.push_back(text(r));
    // The counters come from the search result, although the emitted count is compared against the
    // rows that emission produced.
    o.counters = search->counters;
    return o;
  }

  EngineHandle engine_;
  std::shared_ptr<const ReadView> view_;
  GraphBindingScope scope_;
  GraphSlotRef a_, b_, p_;
};

// '?' in `want` stands for any one character: where two paths are equally short, which one a search
// returns is the search's business.
bool matches(const std::string& got, const std::string& want) {
  // Lengths must match exactly, so an empty pattern matches only an empty string. StageTable
  // relies on this: an empty expected error means the run must succeed.
  if (got.size() != want.size()) return false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (want[i] != '?' && want[i] != got[i]) return false;
  }
  return true;
}

// The slot indices 0 and 1 must agree with the assign_alias order in SetUp.
const CompiledShortestPathEndpoint kFromA{CompiledEndpointAlias{"a", GraphSlotRef{0, GraphRowSlotKind::Node}}};
const CompiledShortestPathEndpoint kToB{CompiledEndpointAlias{"b", GraphSlotRef{1, GraphRowSlotKind::Node}}};
CompiledShortestPathEndpoint node_id(NodeId id) {
  return {GraphEndpointNodeId{id}};
}
CompiledShortestPathEndpoint node_key(std::string label, std::string key) {
  return {GraphEndpointNodeKey{std::move(label), std::move(key)}};
}

// one() asks for a single shortest path within 10 hops, and all() adds all_paths with an optional
// per-pair cap. 10 hops is far more than this six-node graph needs.
ShortestPathSearchSettings one(std::uint8_t min_hops = 0) {
  ShortestPathSearchSettings s;
  s.min_hops = min_hops;
  s.max_hops = 10;
  return s;
}
ShortestPathSearchSettings all(std::optional<std::uint64_t> max_paths = std::nullopt) {
  ShortestPathSearchSettings s = one();
  s.all_paths = true;
  s.max_paths = max_paths;
  return s;
}

// These limits are loose enough that no case trips them unless it supplies its own.
constexpr ShortestPathRunLimits kRoomy{.max_pipeline_rows = 100, .max_shortest_path_pairs = 10,
                                       .max_paths_per_start = 10};

// Ten identical (1,3) rows resolve to one distinct pair: the first row searches and the other nine
// are cache hits, giving 10 emitted paths.
TEST_F(PipelineShortestPathTest, RowsSharingEndpointsShareOneSearch) {
  const std::vector<InRow> ten(10, InRow{1, 3});
  auto got = run(one(), kFromA, kToB, ten, false, kRoomy);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->rows.size(), 10u);
  // 1 to 3 has two two-edge paths, so the middle node is left open.
  for (const std::string& r : got->rows) EXPECT_TRUE(matches(r, "1 3 1-?-3")) << r;
  // One search, so every row got the same path.
  EXPECT_EQ(std::count(got->rows.begin(), got->rows.end(), got->rows[0]), 10);
  EXPECT_EQ(got->counters.distinct_pair_count, 1u);
  EXPECT_EQ(got->counters.cache_hits, 9u);
  EXPECT_EQ(got->counters.emitted_path_count, 10u);
  EXPECT_EQ(got->counters.no_path_count, 0u);
}

struct StageCase {
  const char* name;
  ShortestPathSearchSettings settings;
  CompiledShortestPathEndpoint from;
  CompiledShortestPathEndpoint to;
  std::vector<InRow> rows;
  bool optional;
  ShortestPathRunLimits limits;
  std::vector<std::string> expected;  // sorted within each incoming row's paths by the stage itself
  std::string error;
  // Counter fields a case does not list stay zero and are still compared.
  ShortestPathCounters counters{};
};

TEST_F(PipelineShortestPathTest, StageTable) {
  ShortestPathSearchSettings weighted = one();
  weighted.weight_field = "cost";  // no edge has it: any weighted search fails
  ShortestPathSearchSettings knows_only = one();
  knows_only.edge_label_filter = {"KNOWS"};
  ShortestPathSearchSettings short_hops = one();
  short_hops.max_hops = 1;
  // With Incoming, the search follows edges backwards, so 3 reaches 1 but 1 does not reach 3.
  const ShortestPathSearchSettings incoming = [] {
    ShortestPathSearchSettings s = one();
    s.direction = Direction::Incoming;
    return s;
  }();
  // Null endpoints count as no-path rows without making a pair. For example, rows (1,6), (0,6) and
  // (2,0) give one pair and two no-path rows. Constant endpoints ignore the row cells, so (5,5)
  // and (0,0) share the pair (1,6): one distinct pair and one cache hit. In the pair-cap case,
  // (1,2) twice and (5,1) give 2 distinct pairs against a cap of 1.
  const StageCase cases[] = {
      {"a null endpoint: dropped by a plain stage",
       one(), kFromA, kToB, {{1, 6}, {0, 6}, {2, 0}}, false, kRoomy,
       {"1 6 1-6"}, "", {.distinct_pair_count = 1, .no_path_count = 2, .emitted_path_count = 1}},
      {"a null endpoint: kept with a null path by an optional stage",
       one(), kFromA, kToB, {{1, 6}, {0, 6}, {5, 1}}, true, kRoomy,
       {"1 6 1-6", "null 6 null", "5 1 null"}, "",
       {.distinct_pair_count = 2, .no_path_count = 2, .emitted_path_count = 1}},
      {"mode One keeps the shortest path only, even when min_hops removes it",
       one(2), kFromA, kToB, {{1, 6}, {1, 3}}, false, kRoomy,
       {"1 3 1-?-3"}, "", {.distinct_pair_count = 2, .no_path_count = 1, .emitted_path_count = 1}},
      {"mode All keeps every shortest path",
       all(), kFromA, kToB, {{1, 3}, {1, 6}}, false, kRoomy,
       {"1 3 1-2-3", "1 3 1-4-3", "1 6 1-6"}, "", {.distinct_pair_count = 2, .emitted_path_count = 3}},
      {"mode All without max_paths takes max_paths_per_start",
       all(), kFromA, kToB, {{1, 3}}, false, {.max_pipeline_rows = 100, .max_shortest_path_pairs = 10,
                                              .max_paths_per_start = 1},
       {"1 3 1-?-3"}, "", {.distinct_pair_count = 1, .emitted_path_count = 1}},
      {"mode All with its own max_paths",
       all(1), kFromA, kToB, {{1, 3}}, false, kRoomy,
       {"1 3 1-?-3"}, "", {.distinct_pair_count = 1, .emitted_path_count = 1}},
      {"mode All drops paths below min_hops",
       [] { auto s = all(); s.min_hops = 2; return s; }(), kFromA, kToB, {{1, 6}, {1, 3}}, true, kRoomy,
       {"1 3 1-2-3", "1 3 1-4-3", "1 6 null"}, "",
       {.distinct_pair_count = 2, .no_path_count = 1, .emitted_path_count = 2}},
      {"the same node at both ends: the one-node path",
       one(), kFromA, kToB, {{2, 2}}, false, kRoomy,
       {"2 2 2"}, "", {.distinct_pair_count = 1, .emitted_path_count = 1}},
      {"the one-node path is shorter than min_hops 1",
       one(1), kFromA, kToB, {{2, 2}}, false, kRoomy,
       {}, "", {.distinct_pair_count = 1, .no_path_count = 1}},
      {"label filter, direction and hop bound reach the search",
       knows_only, kFromA, kToB, {{1, 6}}, false, kRoomy,
       {"1 6 1-?-3-6"}, "", {.distinct_pair_count = 1, .emitted_path_count = 1}},
      {"incoming direction",
       incoming, kFromA, kToB, {{3, 1}, {1, 3}}, false, kRoomy,
       {"3 1 3-?-1"}, "", {.distinct_pair_count = 2, .no_path_count = 1, .emitted_path_count = 1}},
      {"max_hops bounds the search",
       short_hops, kFromA, kToB, {{1, 3}, {1, 6}}, false, kRoomy,
       {"1 6 1-6"}, "", {.distinct_pair_count = 2, .no_path_count = 1, .emitted_path_count = 1}},
      {"constant endpoints: node id and node key",
       one(), node_id(1), node_key("Person", "f"), {{5, 5}, {0, 0}}, false, kRoomy,
       {"5 5 1-6", "null null 1-6"}, "", {.distinct_pair_count = 1, .cache_hits = 1, .emitted_path_count = 2}},
      {"an unknown label gives no pair, not a failure",
       one(), kFromA, node_key("Robot", "f"), {{1, 0}}, true, kRoomy,
       {"1 null null"}, "", {.no_path_count = 1}},
      {"a missing key gives no pair",
       one(), node_key("Person", "zz"), kToB, {{1, 3}}, false, kRoomy,
       {}, "", {.no_path_count = 1}},
      {"one pair more than max_shortest_path_pairs fails before any search",
       weighted, kFromA, kToB, {{1, 2}, {1, 2}, {5, 1}}, false,
       {.max_pipeline_rows = 100, .max_shortest_path_pairs = 1, .max_paths_per_start = 10},
       {}, "graph pipeline shortest-path stage resolved 2 distinct endpoint pair(s), exceeding "
           "max_shortest_path_pairs 1"},
      {"within the pair cap the searches run and their errors pass through",
       weighted, kFromA, kToB, {{1, 2}, {1, 2}}, false,
       {.max_pipeline_rows = 100, .max_shortest_path_pairs = 1, .max_paths_per_start = 10},
       {}, "edge ? has no property 'cost'"},
      {"max_pipeline_rows is checked before each row",
       one(), kFromA, kToB, {{1, 6}, {1, 6}, {1, 6}}, false,
       {.max_pipeline_rows = 2, .max_shortest_path_pairs = 10, .max_paths_per_start = 10},
       {}, "graph pipeline exceeded max_pipeline_rows 2"},
      {"exactly max_pipeline_rows rows pass, null rows included",
       one(), kFromA, kToB, {{1, 6}, {0, 6}}, true,
       {.max_pipeline_rows = 2, .max_shortest_path_pairs = 10, .max_paths_per_start = 10},
       {"1 6 1-6", "null 6 null"}, "", {.distinct_pair_count = 1, .no_path_count = 1, .emitted_path_count = 1}},
      {"a null row past max_pipeline_rows fails too",
       one(), kFromA, kToB, {{1, 6}, {0, 6}}, true,
       {.max_pipeline_rows = 1, .max_shortest_path_pairs = 10, .max_paths_per_start = 10},
       {}, "graph pipeline exceeded max_pipeline_rows 1"},
      {"mode All with a zero path cap is refused",
       all(0), kFromA, kToB, {{1, 3}}, false, kRoomy,
       {}, "GraphShortestPathStage max_paths must be greater than zero"},
  };
  for (const StageCase& c : cases) {
    // The trace labels every failure with the case name.
    SCOPED_TRACE(c.name);
    auto got = run(c.settings, c.from, c.to, c.rows, c.optional, c.limits);
    const std::string error = got ? std::string() : got.error().message();
    // Errors are compared with '?' wildcards, which covers the edge id in the weighted case's
    // message; an empty expected error demands success.
    ASSERT_TRUE(matches(error, c.error)) << error;
    // A failing case has nothing more to check.
    if (!got) continue;
    // The paths of one pair in mode All come in the search's order; the cases list them sorted.
    std::vector<std::string> rows = got->rows;
    // Only mode All results are sorted. One-path results keep emission order, which follows the
    // incoming rows.
    if (c.settings.all_paths) std::sort(rows.begin(), rows.end());
    ASSERT_EQ(rows.size(), c.expected.size()) << ::testing::PrintToString(rows);
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_TRUE(matches(rows[i], c.expected[i])) << rows[i];
    EXPECT_EQ(got->counters.distinct_pair_count, c.counters.distinct_pair_count);
    EXPECT_EQ(got->counters.cache_hits, c.counters.cache_hits);
    EXPECT_EQ(got->counters.no_path_count, c.counters.no_path_count);
    EXPECT_EQ(got->counters.emitted_path_count, c.counters.emitted_path_count);
  }
}

// Endpoint slots are checked against each row: a slot of the wrong kind and an index past the
// row's node slots both fail with a message.
TEST_F(PipelineShortestPathTest, EndpointSlotsAreCheckedPerRow) {
  const QueryReadContext ctx(*view_, view_->published_seq());
  const std::vector<GraphBindingRow> rows = rows_of({{1, 3}});
  // The `to` endpoint is a valid node slot, so each failure below comes from `from` alone.
  const ResolvedPathEndpoint to = ResolvedPathSlot{1, GraphRowSlotKind::Node};
  auto wrong_kind = graph_pipeline_shortest_path_search(ctx, one(), ResolvedPathSlot{0, GraphRowSlotKind::Path}, to,
                                                        rows, 5000, kRoomy);
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().message(), "graph row binding slot has kind Path, expected Node");
  // Index 7 lies past the two node slots each row has.
  auto outside = graph_pipeline_shortest_path_search(ctx, one(), ResolvedPathSlot{7, GraphRowSlotKind::Node}, to, rows,
                                                     5000, kRoomy);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "graph row node slot 7 is out of bounds");
}

}  // namespace
}  // namespace velvaroot
