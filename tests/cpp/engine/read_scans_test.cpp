// Scans, pages and finds over a view spread across the active memtable, frozen memtables and several
// segments, checked against a plain model of the data, plus the cases where one source's listing is stale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/read/chunked_scans.hpp"
#include "engine/read/edge_label_scans.hpp"
#include "engine/read/label_scans.hpp"
#include "engine/read/merged_iteration.hpp"
#include "engine/read/paged_reads.hpp"
#include "query/property_finds.hpp"
#include "query/range_finds.hpp"
#include "engine/read/sorted_id_merge.hpp"
#include "query/time_range_finds.hpp"
#include "segment/segment_reader.hpp"
#include "source_list_testing.hpp"

namespace velvaroot {
namespace {

using namespace source_list_testing;

// ---- merge_sorted_id_lists -------------------------------------------------------------------------

TEST(MergeSortedIdLists, MergesResumesExcludesAndCuts) {
  // One row per merge scenario: `first` need not be sorted (see {5, 1}), `further` holds extra id
  // lists, `excluded` ids are dropped wherever they appear, `page` is the limit and after-cursor,
  // and `ids`/`has_more` are the expected page.
  struct Case {
    const char* name;
    std::vector<std::uint64_t> first;
    std::vector<std::vector<std::uint64_t>> further;
    std::vector<std::uint64_t> excluded;
    IdPageRequest page;
    std::vector<std::uint64_t> ids;
    bool has_more;
  };
  // Worked cases: in "limit leaves a repeat", limit 2 takes 1 and 2 and has_more stays true
  // although the only entry left is the repeated 2, so has_more means entries remain unread, not
  // that a new id follows. In "descending first list", after 36 with limit 3 yields 37, 38, 39 and
  // has_more because 40 remains. A limit of 0 means no cap, and 2^63 must not overflow the cut.
  const Case cases[] = {
      {"repeats once", {5, 1}, {{1, 3}, {3, 5, 9}}, {}, {}, {1, 3, 5, 9}, false},
      {"excluded everywhere", {2}, {{2, 4}, {2}}, {2}, {}, {4}, false},
      {"after beyond all", {1, 2}, {{3}}, {}, {std::nullopt, 10}, {}, false},
      {"limit leaves a repeat", {1, 2}, {{2}}, {}, {2, std::nullopt}, {1, 2}, true},
      {"descending first list", {30, 20, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 40, 39, 38, 37, 36, 35, 34, 33, 32},
       {},
       {},
       {3, 36},
       {37, 38, 39},
       true},
      {"limit zero is none", {4, 3}, {{1}}, {}, {0, std::nullopt}, {1, 3, 4}, false},
      {"empty", {}, {}, {}, {}, {}, false},
      {"huge limit", {3, 1}, {{2}}, {}, {std::uint64_t{1} << 63, std::nullopt}, {1, 2, 3}, false},
  };
  // The exclusion set is rebuilt for each case from its plain vector.
  for (const Case& c : cases) {
    const IdSet excluded(c.excluded.begin(), c.excluded.end());
    const IdPage page = merge_sorted_id_lists(c.first, c.further, excluded, c.page);
    EXPECT_EQ(page.ids, c.ids) << c.name;
    EXPECT_EQ(page.has_more, c.has_more) << c.name;
    // The cursor is only pinned when another page is signalled, which is when a caller would pass
    // it back as `after`.
    if (page.has_more) {
      EXPECT_EQ(page.last_id, page.ids.back()) << c.name;
    }
  }
}

// ---- The layered fixture: stale listings in older sources ------------------------------------------

class LayeredScans : public SourceListLayers {
 protected:
  // Every fixture read uses the view's published sequence number, so all sources are read at the
  // same point.
  SeqNo seq() const { return view_->published_seq(); }
};

TEST_F(LayeredScans, LabelScansFollowTheNewestVersion) {
  // Person: 1..6 in the oldest segment; 3 and 4 deleted later, 6 moved to City.
  EXPECT_EQ(value_or_fail(node_ids_by_label(*view_, seq(), kPerson)), (std::vector<NodeId>{1, 2, 5}));
  // Node 6 is found only under City, although the oldest segment still files it under Person.
  EXPECT_EQ(value_or_fail(node_ids_by_label(*view_, seq(), kCity)), (std::vector<NodeId>{6}));
  // Records come back in id order 1, 2, 5, so index 1 is node 2 and index 2 is node 5. The weight
  // and key checked must come from the version the view resolves as newest.
  const auto records = value_or_fail(get_nodes_by_labels(*view_, seq(), kPerson));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].weight, 4.0f);
  EXPECT_EQ(records[2].key, "k5b");

  auto person = *NodeLabelSet::from_ids(std::vector<LabelId>{kPerson});
  auto both = *NodeLabelSet::from_ids(std::vector<LabelId>{kPerson, kCity});
  // Traced counts: All of {Person} gives 3 (1, 2, 5). Any of {Person, City} gives 4 by adding node
  // 6. All of both gives 0, since no live node carries both. all_nodes gives 4, so deleted nodes 3
  // and 4 are not counted.
  EXPECT_EQ(value_or_fail(count_nodes_by_labels(*view_, seq(),
                                                ResolvedNodeLabelFilter::of_labels(LabelFilterMode::All, person))),
            3u);
  EXPECT_EQ(value_or_fail(count_nodes_by_labels(*view_, seq(),
                                                ResolvedNodeLabelFilter::of_labels(LabelFilterMode::Any, both))),
            4u);
  EXPECT_EQ(value_or_fail(count_nodes_by_labels(*view_, seq(),
                                                ResolvedNodeLabelFilter::of_labels(LabelFilterMode::All, both))),
            0u);
  EXPECT_EQ(value_or_fail(count_nodes_by_labels(*view_, seq(), ResolvedNodeLabelFilter::all_nodes())), 4u);
  EXPECT_EQ(value_or_fail(count_nodes_by_labels(*view_, seq(), ResolvedNodeLabelFilter::no_nodes())), 0u);

  // Limit 2 stops after 1 and 2 with has_more set because 5 remains. Passing last_id 2 back
  // resumes at 5, and has_more then falls to false.
  const IdPage first = value_or_fail(node_ids_by_labels_paged(*view_, seq(), kPerson, {2, std::nullopt}));
  EXPECT_EQ(first.ids, (std::vector<NodeId>{1, 2}));
  EXPECT_TRUE(first.has_more);
  const IdPage second = value_or_fail(node_ids_by_labels_paged(*view_, seq(), kPerson, {2, first.last_id}));
  EXPECT_EQ(second.ids, (std::vector<NodeId>{5}));
  EXPECT_FALSE(second.has_more);
}

TEST_F(LayeredScans, EdgesByLabelDropDeletedEdgesInSourceOrder) {
  // Edges 1..5 in the oldest segment; 2, 3 and 4 deleted in newer sources, 5 rewritten in the newer one.
  EXPECT_EQ(value_or_fail(edge_ids_by_label(*view_, seq(), kKnows)), (std::vector<EdgeId>{5, 1}));
  // Limit 1 yields edge 1 first even though the unpaged list starts with 5.
  const IdPage page = value_or_fail(edge_ids_by_label_paged(*view_, seq(), kKnows, {1, std::nullopt}));
  EXPECT_EQ(page.ids, (std::vector<EdgeId>{1}));
  EXPECT_TRUE(page.has_more);
  const IdPage rest = value_or_fail(edge_ids_by_label_paged(*view_, seq(), kKnows, {1, 1}));
  EXPECT_EQ(rest.ids, (std::vector<EdgeId>{5}));
  EXPECT_FALSE(rest.has_more);
}

TEST_F(LayeredScans, IncidentEdgesSkipShadowedListings) {
  // Node 2's edges: 1 (1->2) and 2 (2->3, deleted in the newer segment).
  AdjacencyRequest request{{2}, Direction::Both, std::nullopt, std::nullopt};
  // Edge 2 is dropped because the newer segment deletes it, although the older segment still lists
  // it under node 2.
  EXPECT_EQ(value_or_fail(incident_edges_of_nodes(*view_, seq(), request, 100)), (std::vector<EdgeId>{1}));
  // Node 5's edge 5 is rewritten in the newer segment: listed once, from the newest source.
  request.nodes = {5, 4, 5};
  // Node 5 appears twice and node 4's only edge is deleted, yet edge 5 comes out once. Repeats in
  // the request do not repeat edges.
  EXPECT_EQ(value_or_fail(incident_edges_of_nodes(*view_, seq(), request, 100)), (std::vector<EdgeId>{5}));
  std::vector<EdgeId> walked;
  request.nodes = {1, 2, 5, 6};
  // Returning false keeps the walk going (true stops it, as the chunked scan in the model test
  // shows), so `walked` gathers the whole merged stream for nodes 1, 2, 5 and 6.
  ASSERT_TRUE(merged_edge_candidates(*view_, seq(), request, 1, [&](std::span<const EdgeId> batch) -> Result<bool> {
    walked.insert(walked.end(), batch.begin(), batch.end());
    return false;
  }));
  EXPECT_EQ(walked, (std::vector<EdgeId>{1, 5}));
  // With the same last argument, edge 5 is reported shadowed because a newer source rewrites it.
  // Edge 1, which only the oldest segment holds, is not.
  EXPECT_TRUE(value_or_fail(edge_id_shadowed(*view_, seq(), 5, 1)));
  EXPECT_FALSE(value_or_fail(edge_id_shadowed(*view_, seq(), 1, 1)));
}

TEST_F(LayeredScans, TimeRangeRejectsATruncatedIndex) {
  // Four bytes, below the eight the error text names as the minimum, so the read must fail rather
  // than yield ids.
  const std::uint8_t short_index[4] = {1, 0, 0, 0};
  auto ids = segment_nodes_by_time_range(short_index, kPerson, 0, 10, {});
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().display(), "corrupt record: timestamp index missing or truncated (< 8 bytes)");
}

// An edge rewritten under another label in a newer source is no longer an edge of its old label, although
// the older segment still files it there.
TEST(EdgeLabelScans, EdgeRelabelledInNewerSourceLeavesItsOldLabel) {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  ASSERT_TRUE(engine);
  // Edges 1 and 2 both start under label 1 and are flushed into one segment. Then edge 1 is
  // rewritten under label 2 in the memtable, which leaves the segment's label-1 listing of edge 1
  // stale.
  commit_or_fail(engine, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0},
                          WalOp::EnsureEdgeLabel{"LIKES", 0}, node_op(kPerson, "a", 1), node_op(kPerson, "b", 2),
                          edge_op(1, 2, 1, 1), edge_op(2, 1, 1, 2)});
  flush_all(engine);
  commit_or_fail(engine, {edge_op(1, 2, 2, 1)});
  auto guard = engine->begin_read();
  ASSERT_TRUE(guard);
  const ReadView& view = guard->view();
  // Label 1 now holds only edge 2, and label 2 only edge 1.
  EXPECT_EQ(value_or_fail(edge_ids_by_label(view, view.published_seq(), 1)), (std::vector<EdgeId>{2}));
  EXPECT_EQ(value_or_fail(edge_ids_by_label(view, view.published_seq(), 2)), (std::vector<EdgeId>{1}));
  // With limit 1, the single page holds edge 2 and has_more is false: the stale listing of edge 1
  // must not count as a further match.
  const IdPage page = value_or_fail(edge_ids_by_label_paged(view, view.published_seq(), 1, {1, std::nullopt}));
  EXPECT_EQ(page.ids, (std::vector<EdgeId>{2}));
  EXPECT_FALSE(page.has_more);
}

// ---- Randomized: every read against a plain model ---------------------------------------------------

struct ModelNode {
  // The model's node labels, a non-empty subset of 1..3.
  std::vector<LabelId> labels;
  // The value of property "x", or nothing when the node was written without it.
  std::optional<PropValue> x;
  float weight = 1.0f;
  // The timestamp that time-range finds filter on; the generator keeps it in -50..50.
  std::int64_t updated_at = 0;
};

// Maps a value to a double for the model's numeric comparisons. Non-numeric kinds and non-finite
// floats give nullopt, so equality falls back to semantic comparison and ranges skip the node. The
// generated values are small, so the conversions are exact.
std::optional<double> numeric(const PropValue& v) {
  switch (v.kind()) {
    case PropKind::Int:
      return static_cast<double>(v.as_int());
    case PropKind::UInt:
      return static_cast<double>(v.as_uint());
    case PropKind::Float:
      return std::isfinite(v.as_float()) ? std::optional<double>(v.as_float()) : std::nullopt;
    default:
      return std::nullopt;
  }
}

// Picks one of five kinds: Int in -3..3, UInt in 0..3, one of five floats, the string "1", or
// true. Int 1, UInt 1, Float 1.0 and "1" can all occur, which exercises cross-kind equality.
PropValue random_value(std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0:
      return PropValue::integer(static_cast<std::int64_t>(rng() % 7) - 3);
    case 1:
      return PropValue::uinteger(rng() % 4);
    case 2: {
      const double floats[] = {-2.5, 0.5, 1.0, 3.0, 2.0};
      return PropValue::floating(floats[rng() % 5]);
    }
    case 3:
      return PropValue::string("1");
    default:
      return PropValue::boolean(true);
  }
}

// The parameter is the random seed. Even seeds also run with a prune policy.
class ReadModel : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ReadModel, EveryReadMatchesThePlainModel) {
  const std::uint64_t seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // The reads must be checked across several segments, so no compaction merges them.
  DbOptions options = immediate_options();
  options.compact_after_n_flushes = 0;
  EngineHandle engine = open_or_die(make_temp_dir(), options);
  ASSERT_TRUE(engine);
  commit_or_fail(engine, {WalOp::EnsureNodeLabel{"A", 0}, WalOp::EnsureNodeLabel{"B", 0},
                          WalOp::EnsureNodeLabel{"C", 0}, WalOp::EnsureEdgeLabel{"E", 0},
                          WalOp::EnsureEdgeLabel{"F", 0}});
  // For even seeds the model's `visible` hides nodes of weight at most 0.3, so weights 0.1 and 0.3
  // drop out of pruned reads while 0.5 and 1.0 stay.
  const bool pruning = seed % 2 == 0;
  if (pruning) {
    auto set = expect_reply<core_reply::Unit>(engine->submit_core_write_request(
        core_op::SetPrunePolicy{"light", PrunePolicy{std::nullopt, 0.3f, std::nullopt}}));
    ASSERT_TRUE(set) << set.error().display();
  }

  // `nodes` and `edges` hold the newest live version of each id. Ordered maps give the
  // ascending-id order that expected lists need.
  std::map<NodeId, ModelNode> nodes;
  struct ModelEdge {
    LabelId label = 0;
    NodeId from = 0;
    NodeId to = 0;
  };
  std::map<EdgeId, ModelEdge> edges;
  std::set<NodeId> deleted;  // ids whose newest op is a delete (hides their edges from edge reads)
  // Node ids 1..120 and edge ids 1..80 are small enough that ids are rewritten and deleted across
  // rounds and sources.
  constexpr NodeId kMaxNode = 120;
  for (int round = 0; round < 6; ++round) {
    std::vector<WalOp> ops;
    for (int i = 0; i < 60; ++i) {
      const NodeId id = 1 + rng() % kMaxNode;
      // Split of actions: 0..5 writes a node (six in ten), 6 deletes a node, 7..8 write an edge,
      // and 9 deletes an edge.
      const unsigned action = rng() % 10;
      if (action < 6) {
        ModelNode node;
        for (LabelId label = 1; label <= 3; ++label) {
          if (rng() % 2) node.labels.push_back(label);
        }
        // At least one label is forced, so every written node appears in some label scan.
        if (node.labels.empty()) node.labels.push_back(1 + rng() % 3);
        // One node in five gets no "x"; equality and range finds must skip these nodes.
        if (rng() % 5 != 0) node.x = random_value(rng);
        const float weights[] = {0.1f, 0.3f, 0.5f, 1.0f};
        node.weight = weights[rng() % 4];
        node.updated_at = static_cast<std::int64_t>(rng() % 101) - 50;
        NodeRecord record;
        record.id = id;
        record.labels = *NodeLabelSet::from_ids(node.labels);
        record.key = "k" + std::to_string(id);
        if (node.x) record.props.set("x", *node.x);
        record.created_at = -100;
        record.updated_at = node.updated_at;
        record.weight = node.weight;
        ops.push_back(WalOp::Node{std::move(record)});
        // The model replaces the whole node, as the full-record write does, and a rewrite clears
        // any earlier delete.
        nodes[id] = node;
        deleted.erase(id);
      } else if (action < 7) {
        ops.push_back(WalOp::DeleteNode{id, 0});
        // The node leaves the model, but its edges stay in `edges`. Only edge-by-label reads hide
        // them, through `deleted`.
        nodes.erase(id);
        deleted.insert(id);
      } else if (action < 9) {
        const EdgeId edge = 1 + rng() % 80;
        const LabelId label = 1 + rng() % 2;
        const NodeId from = 1 + rng() % kMaxNode;
        const NodeId to = 1 + rng() % kMaxNode;
        // Endpoints may be ids that were never written or were deleted; the edge is recorded
        // regardless.
        ops.push_back(edge_op(from, to, label, edge));
        edges[edge] = ModelEdge{label, from, to};
      } else {
        const EdgeId edge = 1 + rng() % 80;
        ops.push_back(WalOp::DeleteEdge{edge, 0});
        edges.erase(edge);
      }
    }
    commit_or_fail(engine, std::move(ops));
    // Rounds 0..3 are each flushed to a segment, round 4 is frozen, and round 5 stays in the
    // active memtable. The view therefore spans all three source kinds, which the asserts below
    // confirm.
    if (round < 4) {
      flush_all(engine);
    } else if (round == 4) {
      freeze(engine);
    }
  }

  auto guard = engine->begin_read();
  ASSERT_TRUE(guard);
  const ReadView& view = guard->view();
  const SeqNo seq = view.published_seq();
  ASSERT_GE(view.sources().segments.size(), 2u);
  ASSERT_EQ(view.sources().frozen.size(), 1u);

  // Mirrors the assumed prune policy: only for pruned seeds does weight at most 0.3 hide a node.
  auto visible = [&](const ModelNode& n) { return !(pruning && n.weight <= 0.3f); };
  auto has = [](const ModelNode& n, LabelId label) {
    return std::find(n.labels.begin(), n.labels.end(), label) != n.labels.end();
  };
  // Walks every page of `read` with page size `limit` and checks it against `expected`. An exact read sets
  // has_more only when another match exists, so the page after it is never empty.
  auto check_pages = [&](const std::vector<std::uint64_t>& expected, std::uint64_t limit, auto read,
                         bool exact = true) {
    // `guard_pages` caps the walk at 1000 pages, so a cursor that never advances fails instead of
    // hanging.
    std::vector<std::uint64_t> seen;
    std::optional<std::uint64_t> after;
    for (int guard_pages = 0; guard_pages < 1000; ++guard_pages) {
      const IdPage page = value_or_fail(read(IdPageRequest{limit, after}));
      // A limit of 0 means no cap, hence the UINT64_MAX bound.
      ASSERT_LE(page.ids.size(), limit == 0 ? UINT64_MAX : limit);
      if (exact && after) {
        ASSERT_FALSE(page.ids.empty()) << "has_more led to an empty page";
      }
      seen.insert(seen.end(), page.ids.begin(), page.ids.end());
      if (!page.has_more) break;
      // A page that promises more must be non-empty and end on its cursor id, or the resume point
      // would be undefined.
      ASSERT_FALSE(page.ids.empty());
      ASSERT_EQ(page.last_id, page.ids.back());
      after = page.last_id;
    }
    EXPECT_EQ(seen, expected) << "limit " << limit;
  };
  // Limits cover unlimited (0), single-item pages, small odd sizes, and 2^63 to probe overflow in
  // limit arithmetic.
  const std::uint64_t limits[] = {0, 1, 3, 7, std::uint64_t{1} << 63};

  for (LabelId label = 1; label <= 3; ++label) {
    SCOPED_TRACE("label " + std::to_string(label));
    std::vector<NodeId> expected;
    for (const auto& [id, n] : nodes) {
      if (has(n, label) && visible(n)) expected.push_back(id);
    }
    // The unpaged label read must equal the model in ascending id order.
    EXPECT_EQ(value_or_fail(node_ids_by_label(view, seq, label)), expected);
    for (std::uint64_t limit : limits) {
      // With prune policies a full label page keeps its cursor even when nothing follows.
      check_pages(
          expected, limit, [&](IdPageRequest page) { return node_ids_by_labels_paged(view, seq, label, page); },
          !pruning);
    }

    // Equality finds: Int 1, UInt 1 and Float 1.0 are one value; the string "1" is another.
    for (const PropValue& value : {PropValue::integer(1), PropValue::floating(1.0), PropValue::string("1"),
                                   PropValue::integer(-3)}) {
      // Model equality: two numeric values compare as doubles, so UInt 1 matches Int 1 and Float
      // 1.0. Otherwise prop_value_semantic_eq decides, for example the string "1" against Int 1.
      std::vector<NodeId> matches;
      for (const auto& [id, n] : nodes) {
        if (!has(n, label) || !visible(n) || !n.x) continue;
        const auto a = numeric(*n.x);
        const auto b = numeric(value);
        const bool equal = (a && b) ? *a == *b : prop_value_semantic_eq(*n.x, value);
        if (equal) matches.push_back(id);
      }
      EXPECT_EQ(value_or_fail(scan_nodes_by_property(view, seq, label, "x", value)), matches);
      for (std::uint64_t limit : limits) {
        check_pages(matches, limit, [&](IdPageRequest page) -> Result<IdPage> {
          // The request stores the address of `value`, the loop element, which outlives each call.
          auto found = find_nodes_by_property(view, seq, EqualityFindRequest{label, "x", &value, page});
          if (!found) return fail(std::move(found.error()));
          return std::move(found->page);
        });
      }
    }

    // Time ranges, negative times included.
    for (auto [from, to] : {std::pair<std::int64_t, std::int64_t>{-20, 10}, {5, 5}, {-50, 50}, {10, -10}}) {
      // Both ends are inclusive: {5, 5} matches only nodes stamped exactly 5, and the inverted
      // {10, -10} matches nothing.
      std::vector<NodeId> matches;
      for (const auto& [id, n] : nodes) {
        if (has(n, label) && visible(n) && n.updated_at >= from && n.updated_at <= to) matches.push_back(id);
      }
      for (std::uint64_t limit : limits) {
        check_pages(matches, limit, [&](IdPageRequest page) {
          return find_nodes_by_time_range(view, seq, label, from, to, page);
        });
      }
    }

    // Numeric ranges, ordered by value then id, resumed through the (value, id) cursor.
    const std::optional<RangeBound> lowers[] = {std::nullopt, RangeBound::included(PropValue::integer(0)),
                                                RangeBound::excluded(PropValue::floating(-2.5))};
    // Bounds mix kinds with the stored values: an included Int 0 or excluded Float -2.5 below, and
    // an included UInt 2 or excluded Float 3.0 above.
    const std::optional<RangeBound> uppers[] = {RangeBound::included(PropValue::uinteger(2)), std::nullopt,
                                                RangeBound::excluded(PropValue::floating(3.0))};
    for (const auto& lower : lowers) {
      for (const auto& upper : uppers) {
        // The pair with neither bound is skipped, leaving eight combinations.
        if (!lower && !upper) continue;
        std::vector<std::pair<double, NodeId>> ordered;
        for (const auto& [id, n] : nodes) {
          if (!has(n, label) || !visible(n) || !n.x) continue;
          const auto v = numeric(*n.x);
          if (!v) continue;
          // An included lower bound drops values below it, and an excluded one drops equal values
          // too. For example, x = -2.5 fails the excluded -2.5 bound. The upper bound mirrors
          // this.
          if (lower && (lower->is_included() ? *v < *numeric(lower->value) : *v <= *numeric(lower->value))) continue;
          if (upper && (upper->is_included() ? *v > *numeric(upper->value) : *v >= *numeric(upper->value))) continue;
          ordered.emplace_back(*v, id);
        }
        // Sorting pairs gives value order with ties broken by ascending id, the order the cursor
        // resumes in.
        std::sort(ordered.begin(), ordered.end());
        std::vector<NodeId> expected_ids;
        for (const auto& entry : ordered) expected_ids.push_back(entry.second);
        for (std::uint64_t limit : limits) {
          std::vector<NodeId> seen;
          std::optional<PropertyRangeCursor> after;
          for (int pages = 0; pages < 1000; ++pages) {
            auto found = find_nodes_range(view, seq, RangeFindRequest{label, "x", lower, upper, {limit, after}});
            ASSERT_TRUE(found) << found.error().display();
            seen.insert(seen.end(), found->page.ids.begin(), found->page.ids.end());
            // Paging ends when no next_cursor is returned. Otherwise that cursor must name the
            // page's last id.
            if (!found->page.next_cursor) break;
            ASSERT_EQ(found->page.next_cursor->node_id, found->page.ids.back());
            after = found->page.next_cursor;
          }
          EXPECT_EQ(seen, expected_ids) << "limit " << limit;
        }
      }
    }
  }

  // Chunked scans see every live node and edge of the label once, whatever the chunk size; prune policies
  // are not theirs to apply.
  for (std::uint64_t chunk : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{1} << 63}) {
    for (LabelId label = 1; label <= 3; ++label) {
      std::vector<NodeId> expected;
      for (const auto& [id, n] : nodes) {
        // There is no `visible` filter here, so pruned nodes must still be returned by chunked
        // scans.
        if (has(n, label)) expected.push_back(id);
      }
      std::vector<NodeId> seen;
      ASSERT_TRUE(scan_nodes_chunked(view, seq, label, chunk, [&](std::vector<NodeRecord>& records) -> Result<bool> {
        // A chunk size of 0 still delivers records, at most one per callback.
        EXPECT_LE(records.size(), std::max<std::uint64_t>(chunk, 1));
        for (const NodeRecord& r : records) seen.push_back(r.id);
        return false;
      }));
      EXPECT_EQ(seen, expected) << "chunk " << chunk;
    }
    for (LabelId label = 1; label <= 2; ++label) {
      std::vector<EdgeId> expected;
      for (const auto& [id, e] : edges) {
        // Every live edge of the label is expected, including those whose endpoints are deleted or
        // pruned, unlike edge_ids_by_label below.
        if (e.label == label) expected.push_back(id);
      }
      std::vector<EdgeId> seen;
      ASSERT_TRUE(scan_edges_chunked(view, seq, label, chunk, [&](std::vector<EdgeRecord>& records) -> Result<bool> {
        for (const EdgeRecord& r : records) seen.push_back(r.id);
        return false;
      }));
      EXPECT_EQ(seen, expected) << "chunk " << chunk;
    }
  }
  std::size_t chunks = 0;
  // Returning true stops the scan after the first chunk, so exactly one callback runs.
  ASSERT_TRUE(scan_nodes_chunked(view, seq, 1, 2, [&](std::vector<NodeRecord>&) -> Result<bool> {
    ++chunks;
    return true;
  }));
  EXPECT_EQ(chunks, 1u);

  // Label filters and counts.
  for (LabelFilterMode mode : {LabelFilterMode::All, LabelFilterMode::Any}) {
    // For labels {1, 3}, All counts nodes carrying both and Any counts nodes carrying either; only
    // visible nodes count.
    auto set = *NodeLabelSet::from_ids(std::vector<LabelId>{1, 3});
    std::uint64_t expected = 0;
    for (const auto& [id, n] : nodes) {
      const bool match = mode == LabelFilterMode::All ? has(n, 1) && has(n, 3) : has(n, 1) || has(n, 3);
      if (match && visible(n)) ++expected;
    }
    EXPECT_EQ(value_or_fail(count_nodes_by_labels(view, seq, ResolvedNodeLabelFilter::of_labels(mode, set))), expected);
  }

  // Edges by label: the same set unpaged (in source order) and ascending across pages.
  for (LabelId label = 1; label <= 2; ++label) {
    std::vector<EdgeId> expected;
    // An endpoint deleted, or hidden by the policy, hides the edge; one never written does not.
    auto shown_end = [&](NodeId n) {
      // A deleted id is absent from `nodes`, so it must be checked first, or it would pass as
      // never written.
      if (deleted.contains(n)) return false;
      auto it = nodes.find(n);
      return it == nodes.end() || visible(it->second);
    };
    for (const auto& [id, e] : edges) {
      if (e.label == label && shown_end(e.from) && shown_end(e.to)) expected.push_back(id);
    }
    // The unpaged list comes in source order and is sorted before the comparison; the paged reads
    // must already be ascending.
    std::vector<EdgeId> listed = value_or_fail(edge_ids_by_label(view, seq, label));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected);
    for (std::uint64_t limit : limits) {
      check_pages(expected, limit, [&](IdPageRequest page) { return edge_ids_by_label_paged(view, seq, label, page); });
    }
  }
}

// Six seeds; 2, 4 and 6 run with pruning.
INSTANTIATE_TEST_SUITE_P(Seeds, ReadModel, ::testing::Values(1, 2, 3, 4, 5, 6));

}  // namespace
}  // namespace velvaroot

namespace velvaroot {
namespace {

using namespace source_list_testing;

// Overwrites, in the segment's files, the first bytes of `payload` (a span of the segment's mapped file)
// with `bytes`. The mapping shares the page cache, so the open reader sees the damage. False when the
// payload's bytes were not found in any file of the segment.
bool damage_segment_payload(const SegmentReader& segment, PayloadBytes payload, std::span<const std::uint8_t> bytes) {
  // The payload bytes as a string, so each file's content can be searched for them.
  const std::string needle(reinterpret_cast<const char*>(payload.data()), payload.size());
  for (const auto& entry : std::filesystem::recursive_directory_iterator(segment.directory())) {
    // Each regular file under the segment directory is read in full and searched for the payload.
    if (!entry.is_regular_file()) continue;
    std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t at = content.find(needle);
    if (at == std::string::npos) continue;
    // Resets any error state left by the full read before seeking back to the match. Only
    // bytes.size() bytes there are overwritten.
    file.clear();
    file.seekp(static_cast<std::streamoff>(at));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.flush();
    // Only the first file containing the payload is changed.
    return true;
  }
  return false;
}

// A damaged edge index in a newer segment must fail the walk, not read as "this segment does not know the
// edge", which would let the older segment's stale listing through.
TEST(MergedIteration, DamagedIndexInTheShadowTestIsAnError) {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  ASSERT_TRUE(engine);
  // Edge 1 goes to the first segment. Edge 2 goes to a second flushed segment, so the view must
  // hold exactly two.
  commit_or_fail(engine, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0},
                          node_op(kPerson, "a", 1), node_op(kPerson, "b", 2), edge_op(1, 2, 1, 1)});
  flush_all(engine);
  commit_or_fail(engine, {edge_op(2, 1, 1, 2)});
  flush_all(engine);
  auto guard = engine->begin_read();
  ASSERT_TRUE(guard);
  const ReadView& view = guard->view();
  ASSERT_EQ(view.sources().segments.size(), 2u);
  // segments[0] is the segment this test damages and treats as newer.
  const SegmentReader& newer = *view.sources().segments[0];
  // Baseline before the damage: edge 1 is not shadowed.
  EXPECT_FALSE(value_or_fail(edge_id_shadowed(view, view.published_seq(), 1, 1)));

  const std::uint8_t huge_count[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f};
  ASSERT_TRUE(damage_segment_payload(newer, newer.edge_records_payload(), huge_count));
  // Confirms that the open reader sees the change, so the failures below come from the damage.
  ASSERT_FALSE(newer.find_edge_row(1)) << "the damage did not reach the mapped index";

  // The shadow test must now return a CorruptRecord error rather than false. The incident walk,
  // which depends on the same lookup, must fail the same way.
  auto shadowed = edge_id_shadowed(view, view.published_seq(), 1, 1);
  ASSERT_FALSE(shadowed);
  EXPECT_EQ(shadowed.error().kind(), ErrorKind::CorruptRecord);
  auto incident = incident_edges_of_nodes(view, view.published_seq(), {{1}, Direction::Outgoing, {}, {}}, 10);
  ASSERT_FALSE(incident);
  EXPECT_EQ(incident.error().kind(), ErrorKind::CorruptRecord);
}

}  // namespace
}  // namespace velvaroot

namespace velvaroot {
namespace {

using namespace source_list_testing;

// Values a double cannot tell apart still order exactly, ties go by id, and a cursor resumes inside a tie.
TEST(RangeFinds, ExactNumericOrderAcrossKindsWithTies) {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  ASSERT_TRUE(engine);
  // 2^53 is where doubles stop holding every integer: 2^53 + 1 becomes 2^53 as a double, and 2^63
  // - 1 becomes 2^63.
  constexpr std::int64_t k53 = std::int64_t{1} << 53;
  const PropValue values[] = {
      PropValue::integer(k53 + 1),                            // node 1
      PropValue::floating(static_cast<double>(k53)),          // node 2
      PropValue::uinteger(static_cast<std::uint64_t>(k53) + 1),  // node 3
      PropValue::integer(k53),                                // node 4
      PropValue::floating(9223372036854775808.0),             // node 5: 2^63
      PropValue::uinteger(UINT64_MAX >> 1),                   // node 6: 2^63 - 1
      PropValue::integer(-k53 - 1),                           // node 7
      PropValue::floating(-static_cast<double>(k53)),         // node 8
  };
  std::vector<WalOp> ops{WalOp::EnsureNodeLabel{"Person", 0}};
  for (NodeId id = 1; id <= 8; ++id) {
    WalOp op = node_op(kPerson, "k" + std::to_string(id), id);
    std::get<WalOp::Node>(op.op).record.props.set("x", values[id - 1]);
    ops.push_back(std::move(op));
    // Nodes 1..4 are committed and flushed to a segment, while 5..8 stay in the memtable, so the
    // ordering merges both sources.
    if (id == 4) {
      commit_or_fail(engine, std::move(ops));
      flush_all(engine);
      ops.clear();
    }
  }
  commit_or_fail(engine, std::move(ops));
  auto guard = engine->begin_read();
  ASSERT_TRUE(guard);
  const ReadView& view = guard->view();
  // Traced order: 7 (-2^53-1), 8 (-2^53), then 2 and 4 tied at 2^53 by id, then 1 and 3 tied at
  // 2^53+1 by id, then 6 (2^63-1) and 5 (2^63). Compared as doubles, 1..4 would all tie, and so
  // would 6 and 5.
  const std::vector<NodeId> expected{7, 8, 2, 4, 1, 3, 6, 5};
  // An included lower bound of -1e300 admits every node.
  const std::optional<RangeBound> lower = RangeBound::included(PropValue::floating(-1e300));
  // With limit 3 the first page is 7, 8, 2, and the cursor at (2^53, node 2) must resume with 4,
  // inside the tie. Limit 1 resumes inside every tie.
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}}) {
    std::vector<NodeId> seen;
    std::optional<PropertyRangeCursor> after;
    for (int pages = 0; pages < 20; ++pages) {
      auto found = find_nodes_range(view, view.published_seq(),
                                    RangeFindRequest{kPerson, "x", lower, std::nullopt, {limit, after}});
      ASSERT_TRUE(found) << found.error().display();
      seen.insert(seen.end(), found->page.ids.begin(), found->page.ids.end());
      if (!found->page.next_cursor) break;
      after = found->page.next_cursor;
    }
    EXPECT_EQ(seen, expected) << "limit " << limit;
  }
  // [2^53, 2^53] holds exactly the two nodes equal to it; excluding either end empties it.
  const RangeBound at = RangeBound::included(PropValue::uinteger(static_cast<std::uint64_t>(k53)));
  // A UInt 2^53 on both ends matches Float 2^53 (node 2) and Int 2^53 (node 4).
  auto tie = find_nodes_range(view, view.published_seq(), RangeFindRequest{kPerson, "x", at, at, {}});
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->page.ids, (std::vector<NodeId>{2, 4}));
  const RangeBound open = RangeBound::excluded(PropValue::integer(k53));
  // Excluding Int 2^53 as the upper end leaves no value that meets both bounds.
  auto empty = find_nodes_range(view, view.published_seq(), RangeFindRequest{kPerson, "x", at, open, {}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->page.ids.empty());
  // A NaN bound is refused, and so is the string bound below.
  auto refused = find_nodes_range(view, view.published_seq(),
                                  RangeFindRequest{kPerson, "x", RangeBound::included(PropValue::floating(NAN)), {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid operation: non-finite float is not valid for numeric range bounds");
  auto not_number = find_nodes_range(view, view.published_seq(),
                                     RangeFindRequest{kPerson, "x", RangeBound::included(PropValue::string("1")), {}, {}});
  ASSERT_FALSE(not_number);
  EXPECT_EQ(not_number.error().display(), "invalid operation: range bound must be a finite numeric scalar");
}

}  // namespace
}  // namespace velvaroot
