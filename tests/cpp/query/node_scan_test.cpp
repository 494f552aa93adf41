// Node queries that no index serves, over a store large enough for the scan's own roads: segments whose id
// spans lie apart and overlap, walks longer than one step of the segment merge, a rare label whose rows are
// reached through its postings, and newer sources (segments, a frozen and the active memtable) that
// relabel, update and delete what older ones hold. Every page must equal the plain model's ids after the
// page's cursor, paged from the start or resumed from anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/database.hpp"
#include "engine/database_testing.hpp"
#include "engine/source_list_testing.hpp"
#include "query/node_execution.hpp"
#include "query/node_planner.hpp"
#include "query/node_query.hpp"

namespace velvaroot {
namespace {

using source_list_testing::commit_or_fail;
using source_list_testing::flush_all;
using source_list_testing::freeze;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::open_or_die;

constexpr LabelId kPerson = 1;
constexpr LabelId kCity = 2;
constexpr LabelId kRare = 3;

struct ScanNode {
  std::vector<LabelId> labels;
  std::int64_t a = 0;  // absent when negative
  std::int64_t b = 0;
  float weight = 1.0f;
};

WalOp write_of(NodeId id, const ScanNode& n) {
  NodeRecord record;
  record.id = id;
  record.labels = *NodeLabelSet::from_ids(n.labels);
  record.key = "k" + std::to_string(id);
  if (n.a >= 0) record.props.set("a", PropValue::integer(n.a));
  record.props.set("b", PropValue::integer(n.b));
  record.weight = n.weight;
  record.updated_at = 1000;
  record.created_at = 1000;
  return WalOp::Node{std::move(record)};
}

ReadView with_light_nodes_pruned(const ReadView& base) {
  auto sources = std::make_shared<PublishedReadSources>(base.sources());
  sources->prune_policies = {{"light", ResolvedPrunePolicy{std::nullopt, 0.3f, std::nullopt}}};
  auto core = std::make_shared<ReadViewCore>(*base.core);
  core->sources = sources;
  ReadView view = base;
  view.core = core;
  return view;
}

// One query shape: its labels, its filter over the model, and the request filter saying the same.
struct Shape {
  const char* name;
  std::optional<NodeLabelFilter> labels;  // none: a full scan
  std::optional<NodeFilter> filter;
  bool (*label_test)(const ScanNode&);
  bool (*filter_test)(const ScanNode&);
};

bool has(const ScanNode& n, LabelId l) { return std::find(n.labels.begin(), n.labels.end(), l) != n.labels.end(); }

class NodeScanModel : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  // More rows in the first segment than one merge step walks, so that the walks of overlapping segments
  // take turns.
  static constexpr NodeId kFirst = 5000;
  static constexpr NodeId kLater = 1500;

  void SetUp() override {
    seed_ = GetParam();
    rng_.seed(seed_);
    DbOptions options = immediate_options();
    options.compact_after_n_flushes = 0;
    engine_ = open_or_die(make_temp_dir(), options);
    ASSERT_TRUE(engine_);
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureNodeLabel{"City", 0},
                             WalOp::EnsureNodeLabel{"Rare", 0}});
    NodeId next = 1;
    // Phases 0 to 2 become segments (each adding new ids above the last and rewriting older ones, so their
    // spans both follow one another and overlap), phase 3 a frozen memtable, phase 4 the active memtable.
    for (int phase = 0; phase < 5; ++phase) {
      std::vector<WalOp> ops;
      const NodeId fresh = phase == 0 ? kFirst : phase < 3 ? kLater : 40;
      for (NodeId i = 0; i < fresh; ++i, ++next) put(ops, next, random_node());
      const int rewrites = phase == 0 ? 0 : 300;
      for (int i = 0; i < rewrites; ++i) {
        // Half the rewrites touch a node of the rare label, so that its postings go stale in every way.
        NodeId id = 1 + rng_() % (next - 1);
        if (pick(2) == 0 && !rare_.empty()) id = rare_[rng_() % rare_.size()];
        if (pick(4) == 0) {
          if (model_.erase(id) > 0) ops.push_back(WalOp::DeleteNode{id, 2000});
          continue;
        }
        put(ops, id, random_node());
      }
      commit_or_fail(engine_, std::move(ops));
      if (phase < 3) flush_all(engine_);
      if (phase == 3) freeze(engine_);
    }
    auto guard = engine_->begin_read();
    ASSERT_TRUE(guard);
    view_ = guard->view_ptr();
    ASSERT_EQ(view_->sources().segments.size(), 3u);
    ASSERT_EQ(view_->sources().frozen.size(), 1u);
    pruned_ = with_light_nodes_pruned(*view_);
    last_id_ = next - 1;
  }

  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  void put(std::vector<WalOp>& ops, NodeId id, ScanNode n) {
    if (has(n, kRare)) rare_.push_back(id);
    ops.push_back(write_of(id, n));
    model_[id] = std::move(n);
  }

  ScanNode random_node() {
    ScanNode n;
    const int shape = pick(100);
    if (shape < 2) {
      n.labels = {kRare};
    } else if (shape < 3) {
      n.labels = {kPerson, kRare};
    } else if (shape < 80) {
      n.labels = {kPerson};
    } else {
      n.labels = {kCity};
    }
    n.a = pick(8) == 0 ? -1 : pick(50);
    n.b = pick(1000);
    n.weight = pick(6) == 0 ? 0.25f : 1.0f;
    return n;
  }

  std::vector<NodeId> model_ids(const Shape& s, bool pruned, std::optional<NodeId> after) const {
    std::vector<NodeId> out;
    for (auto it = after ? model_.upper_bound(*after) : model_.begin(); it != model_.end(); ++it) {
      const ScanNode& n = it->second;
      if (pruned && n.weight <= 0.3f) continue;
      if (s.label_test != nullptr && !s.label_test(n)) continue;
      if (s.filter_test != nullptr && !s.filter_test(n)) continue;
      out.push_back(it->first);
    }
    return out;
  }

  // Checks one page of `s` after `after` against the model and answers its cursor (none at the end).
  std::optional<NodeId> check_page(const Shape& s, bool pruned, std::optional<NodeId> after, std::uint64_t limit) {
    const ReadView& view = pruned ? pruned_ : *view_;
    NodeQuery q;
    q.label_filter = s.labels;
    q.allow_full_scan = !s.labels.has_value();
    q.filter = s.filter;
    q.limit = limit;
    q.after = after;
    const std::string where = std::string("seed ") + std::to_string(seed_) + " shape " + s.name + " pruned " +
                              std::to_string(pruned) + " limit " + std::to_string(limit) + " after " +
                              (after ? std::to_string(*after) : "none");
    auto result = query_nodes_on_view(view, view.published_seq(), q, false);
    EXPECT_TRUE(result) << where << ": " << (result ? "" : result.error().display());
    if (!result) return std::nullopt;
    const NodeQueryPage& page = result->page;
    std::vector<NodeId> want = model_ids(s, pruned, after);
    const bool more = limit != 0 && want.size() > limit;
    if (more) want.resize(limit);
    EXPECT_EQ(page.ids, want) << where;
    EXPECT_EQ(page.has_more, more) << where;
    if (!more || !page.has_more || page.ids.empty()) return std::nullopt;
    EXPECT_EQ(page.next_cursor, page.ids.back()) << where;
    return page.next_cursor;
  }

  std::uint32_t seed_ = 0;
  std::mt19937 rng_;
  EngineHandle engine_;
  std::shared_ptr<const ReadView> view_;
  ReadView pruned_;
  std::map<NodeId, ScanNode> model_;
  std::vector<NodeId> rare_;
  NodeId last_id_ = 0;
};

NodeFilter a_equals(std::int64_t v) { return NodeFilter{FilterPropertyEquals{"a", PropValue::integer(v)}}; }
NodeFilter b_between(std::int64_t lo, std::int64_t hi) {
  return NodeFilter{FilterPropertyRange{"b", FilterBound::included(PropValue::integer(lo)),
                                        FilterBound::excluded(PropValue::integer(hi))}};
}

TEST_P(NodeScanModel, PagesEqualThePlainModelFromAnyCursor) {
  const Shape shapes[] = {
      {"person", NodeLabelFilter{{"Person"}, LabelFilterMode::Any}, std::nullopt,
       [](const ScanNode& n) { return has(n, kPerson); }, nullptr},
      {"person a == 7", NodeLabelFilter{{"Person"}, LabelFilterMode::Any}, a_equals(7),
       [](const ScanNode& n) { return has(n, kPerson); }, [](const ScanNode& n) { return n.a == 7; }},
      {"person 100 <= b < 400 and not a == 3", NodeLabelFilter{{"Person"}, LabelFilterMode::Any},
       node_filter_and({b_between(100, 400), node_filter_not(a_equals(3))}),
       [](const ScanNode& n) { return has(n, kPerson); },
       [](const ScanNode& n) { return n.b >= 100 && n.b < 400 && n.a != 3; }},
      {"rare", NodeLabelFilter{{"Rare"}, LabelFilterMode::Any}, std::nullopt,
       [](const ScanNode& n) { return has(n, kRare); }, nullptr},
      {"rare a missing or b < 500", NodeLabelFilter{{"Rare"}, LabelFilterMode::Any},
       node_filter_or({NodeFilter{FilterPropertyMissing{"a"}}, b_between(0, 500)}),
       [](const ScanNode& n) { return has(n, kRare); }, [](const ScanNode& n) { return n.a < 0 || n.b < 500; }},
      {"person and rare", NodeLabelFilter{{"Person", "Rare"}, LabelFilterMode::All}, std::nullopt,
       [](const ScanNode& n) { return has(n, kPerson) && has(n, kRare); }, nullptr},
      {"city or rare, b < 300", NodeLabelFilter{{"City", "Rare"}, LabelFilterMode::Any}, b_between(0, 300),
       [](const ScanNode& n) { return has(n, kCity) || has(n, kRare); }, [](const ScanNode& n) { return n.b < 300; }},
      {"every node a == 11", std::nullopt, a_equals(11), nullptr, [](const ScanNode& n) { return n.a == 11; }},
  };
  std::size_t pages = 0;
  for (const Shape& s : shapes) {
    for (bool pruned : {false, true}) {
      // Whole answers, short pages walked a while from the start, and single pages resumed at random ids
      // (segment boundaries among them).
      check_page(s, pruned, std::nullopt, 0);
      for (std::uint64_t limit : {1u, 10u, 100u}) {
        std::optional<NodeId> after;
        for (int i = 0; i < 12; ++i) {
          after = check_page(s, pruned, after, limit);
          ++pages;
          if (!after) break;
        }
      }
      const NodeId boundaries[] = {kFirst, kFirst + 1, kFirst + kLater, kFirst + 2 * kLater - 1, last_id_};
      for (NodeId at : boundaries) check_page(s, pruned, at, 10);
      for (int i = 0; i < 6; ++i) {
        check_page(s, pruned, static_cast<NodeId>(rng_() % (last_id_ + 1)), pick(2) ? 10 : 1000);
      }
    }
  }
  EXPECT_GT(pages, 200u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, NodeScanModel, ::testing::Values(3u, 4242u));

}  // namespace
}  // namespace velvaroot
