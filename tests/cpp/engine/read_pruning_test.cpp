// Read-time pruning: which nodes the view's pruning policies hide at a given clock reading, and how the
// read operations leave hidden, deleted and unknown nodes out.
#include "engine/read/read_pruning.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/cpu_pool.hpp"
#include "database_testing.hpp"
#include "engine/compaction/compaction_merge.hpp"
#include "engine_testing.hpp"

namespace velvaroot {
namespace {

using testing::commit;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

// Label ids used for nodes and policies; the fixture ensures Person and then City, and its nodes
// use these values.
constexpr LabelId kPerson = 1;
constexpr LabelId kCity = 2;
// The fixed clock reading, in milliseconds, that the test clocks return.
constexpr std::int64_t kNow = 1'000'000;

NodeLabelSet labels_of(std::vector<LabelId> ids) { return *NodeLabelSet::from_id_vec(std::move(ids)); }

// Builds a policy from an optional age limit, an optional weight bound and an optional label.
ResolvedPrunePolicy policy(std::optional<std::int64_t> max_age_ms, std::optional<float> max_weight,
                           std::optional<LabelId> label = std::nullopt) {
  return ResolvedPrunePolicy{max_age_ms, max_weight, label};
}

// The map orders policies by name, so a_age, b_weight and c_wrap compile in that order whatever
// the insertion order.
TEST(CompilePrunePolicies, BindsEachPolicyToTheClockInNameOrder) {
  const std::map<std::string, ResolvedPrunePolicy> policies{
      {"b_weight", policy(std::nullopt, 0.5f, kCity)},
      {"a_age", policy(1000, std::nullopt)},
      {"c_wrap", policy(std::numeric_limits<std::int64_t>::max(), std::nullopt)},
  };
  // Each entry lists an age flag and cutoff, a weight flag and bound, a label flag and label; the
  // age cutoff is the clock minus the limit, 1'000'000 - 1000 = 999'000.
  const std::vector<CompiledPrunePolicy> expected{
      {1, kNow - 1000, 0, 0.0f, 0, 0},
      {0, 0, 1, 0.5f, 1, kCity},
      // Plain two's-complement subtraction, no saturation.
      {1, kNow - std::numeric_limits<std::int64_t>::max(), 0, 0.0f, 0, 0},
  };
  EXPECT_EQ(compile_prune_policies(policies, kNow), expected);
  // No policies compile to an empty list.
  EXPECT_TRUE(compile_prune_policies({}, kNow).empty());
}

TEST(CompilePrunePolicies, AClockBeforeTheEpochGivesZeroAndANegativeCutoff) {
  // Negative seconds give 0 ms; 2 s plus 345'678'901 ns truncates to 2345 ms.
  EXPECT_EQ(millis_since_epoch(-5, 0), 0u);
  EXPECT_EQ(millis_since_epoch(-1, 999'999'999), 0u);
  EXPECT_EQ(millis_since_epoch(2, 345'678'901), 2345u);
  // At clock 0 an age limit of 1000 gives cutoff -1000.
  const auto compiled = compile_prune_policies({{"age", policy(1000, std::nullopt)}}, 0);
  ASSERT_EQ(compiled.size(), 1u);
  EXPECT_EQ(compiled[0].cutoff, -1000);
  // A node counts as too old only when its updated_at is strictly below the cutoff: -1001 is
  // hidden, -1000 is not.
  EXPECT_TRUE(prune_policies_match_node(compiled, labels_of({kPerson}), -1001, 1.0f));
  EXPECT_FALSE(prune_policies_match_node(compiled, labels_of({kPerson}), -1000, 1.0f));
}

TEST(PrunePoliciesMatchNode, TableOfPoliciesAndNodes) {
  using Policies = std::map<std::string, ResolvedPrunePolicy>;
  struct Case {
    const char* name;
    Policies policies;
    std::vector<LabelId> labels;
    std::int64_t updated_at;
    float weight;
    bool hidden;
  };
  const Policies age{{"age", policy(1000, std::nullopt)}};
  const Policies weight{{"light", policy(std::nullopt, 0.5f)}};
  const Policies both{{"old_and_light", policy(1000, 0.5f)}};
  const Policies either{{"age", policy(1000, std::nullopt)}, {"light", policy(std::nullopt, 0.5f)}};
  const Policies city_age{{"city", policy(1000, std::nullopt, kCity)}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Rules shown by the cases: age hides only strictly past the limit; the weight bound hides
  // values at or below it and NaN; one policy with both limits needs both; separate policies hide
  // on any match; a label limits a policy to nodes carrying that label among theirs.
  const std::vector<Case> cases{
      {"no policy, old and light", {}, {kPerson}, 0, 0.0f, false},
      {"age: one ms past the limit", age, {kPerson}, kNow - 1001, 1.0f, true},
      {"age: exactly the limit", age, {kPerson}, kNow - 1000, 1.0f, false},
      {"age: recent", age, {kPerson}, kNow, 1.0f, false},
      {"weight: equal to the bound", weight, {kPerson}, kNow, 0.5f, true},
      {"weight: above the bound", weight, {kPerson}, kNow, 0.51f, false},
      {"weight: NaN is not greater", weight, {kPerson}, kNow, nan, true},
      {"both: old and light", both, {kPerson}, kNow - 5000, 0.1f, true},
      {"both: old only", both, {kPerson}, kNow - 5000, 0.9f, false},
      {"both: light only", both, {kPerson}, kNow, 0.1f, false},
      {"either: old only", either, {kPerson}, kNow - 5000, 0.9f, true},
      {"either: light only", either, {kPerson}, kNow, 0.1f, true},
      {"either: neither", either, {kPerson}, kNow, 0.9f, false},
      {"label: carries it", city_age, {kCity}, kNow - 5000, 1.0f, true},
      {"label: one of two", city_age, {kPerson, kCity}, kNow - 5000, 1.0f, true},
      {"label: lacks it", city_age, {kPerson}, kNow - 5000, 1.0f, false},
      {"label: no labels at all", city_age, {}, kNow - 5000, 1.0f, false},
  };
  for (const Case& c : cases) {
    // An empty label list uses an empty NodeLabelSet instead of from_id_vec.
    const NodeLabelSet labels = c.labels.empty() ? NodeLabelSet{} : labels_of(c.labels);
    const auto compiled = compile_prune_policies(c.policies, kNow);
    EXPECT_EQ(prune_policies_match_node(compiled, labels, c.updated_at, c.weight), c.hidden) << c.name;
  }
}

// A node store with policies swapped in per test; the clock is a counter-backed value the test sets.
class ReadPruningView : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    std::vector<WalOp> ops{WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureNodeLabel{"City", 0}};
    // 1: created long ago, updated long ago. 2: created long ago, updated recently. 3: deleted below.
    // 4: recent but light, labelled City.
    ops.push_back(node_at(kPerson, "old", 1, 0, 100, 1.0f));
    ops.push_back(node_at(kPerson, "refreshed", 2, 0, kNow, 1.0f));
    ops.push_back(node_at(kPerson, "gone", 3, 0, 100, 1.0f));
    ops.push_back(node_at(kCity, "light", 4, kNow, kNow, 0.1f));
    // Node 3 is deleted in the same commit, so reads find no live node 3.
    ops.push_back(WalOp::DeleteNode{3, 2000});
    auto ids = commit(engine_, std::move(ops));
    ASSERT_TRUE(ids) << ids.error().display();
    auto guard = engine_->begin_read();
    ASSERT_TRUE(guard);
    // The shared view is held past the guard's scope; with_policies copies from it.
    base_ = guard->view_ptr();
  }

  static WalOp node_at(LabelId label, std::string key, NodeId id, std::int64_t created, std::int64_t updated,
                       float weight) {
    // Builds a node op and overrides its timestamps and weight so each node sits at a chosen age
    // and weight.
    WalOp op = node_op(label, std::move(key), id);
    NodeRecord& record = std::get<WalOp::Node>(op.op).record;
    record.created_at = created;
    record.updated_at = updated;
    record.weight = weight;
    return op;
  }

  // The base view with `policies` in place of its own.
  ReadView with_policies(std::map<std::string, ResolvedPrunePolicy> policies) const {
    // Copies the published sources and the view core, then swaps in the new policies, so base_ and
    // views made for other cases keep their own policies.
    auto sources = std::make_shared<PublishedReadSources>(base_->sources());
    sources->prune_policies = std::move(policies);
    auto core = std::make_shared<ReadViewCore>(*base_->core);
    core->sources = sources;
    ReadView view = *base_;
    view.core = core;
    return view;
  }

  // Counts reads so tests can check whether, and how often, a clock is consulted; always returns
  // kNow.
  std::uint64_t clock() {
    ++clock_reads_;
    return static_cast<std::uint64_t>(kNow);
  }

  EngineHandle engine_;
  std::shared_ptr<const ReadView> base_;
  int clock_reads_ = 0;
};

// Reduces result slots to their ids, empty where no record came back.
std::vector<std::optional<NodeId>> slot_ids(const std::vector<std::optional<NodeRecord>>& slots) {
  std::vector<std::optional<NodeId>> ids;
  for (const auto& slot : slots) ids.push_back(slot ? std::optional<NodeId>(slot->id) : std::nullopt);
  return ids;
}

TEST_F(ReadPruningView, WithoutPoliciesNothingIsHiddenAndNoClockIsRead) {
  const ReadView view = with_policies({});
  auto count = [&] { return clock(); };
  const std::vector<NodeId> ids{1, 2, 3, 4, 99};
  auto hidden = prune_hidden_node_ids(view, view.published_seq(), ids, count);
  ASSERT_TRUE(hidden) << hidden.error().display();
  EXPECT_TRUE(hidden->empty());
  auto nodes = get_visible_nodes(view, view.published_seq(), ids, count);
  ASSERT_TRUE(nodes) << nodes.error().display();
  EXPECT_EQ(slot_ids(*nodes), (std::vector<std::optional<NodeId>>{1, 2, std::nullopt, 4, std::nullopt}));
  NodeRecord old;
  old.labels = labels_of({kPerson});
  // A default record with the Person label is judged with no policies in force.
  EXPECT_FALSE(node_hidden_by_prune_policy(view, old, count));
  // With no policies, none of the three calls read the clock.
  EXPECT_EQ(clock_reads_, 0);
}

TEST_F(ReadPruningView, HiddenIdsFollowThePoliciesAtTheClock) {
  struct Case {
    const char* name;
    std::map<std::string, ResolvedPrunePolicy> policies;
    std::vector<NodeId> ids;
    IdSet hidden;
  };
  // Node 4 is light, so the weight policy hides it alone; the City-bound age policy hides nothing,
  // since the only City node requested is recent.
  const std::vector<Case> cases{
      // Node 2 was created long ago but updated now: age looks at updated_at only.
      {"age", {{"age", policy(1000, std::nullopt)}}, {1, 2, 3, 4, 99}, {1}},
      {"weight", {{"light", policy(std::nullopt, 0.5f)}}, {1, 2, 3, 4, 99}, {4}},
      {"either", {{"age", policy(1000, std::nullopt)}, {"light", policy(std::nullopt, 0.5f)}}, {4, 1, 2}, {1, 4}},
      {"label bound", {{"city", policy(std::nullopt, 0.5f, kCity)}}, {1, 2, 4}, {4}},
      {"label elsewhere", {{"city", policy(1000, std::nullopt, kCity)}}, {1, 2, 4}, {}},
      // A deleted node matched by its old state is not there, not hidden.
      {"deleted id", {{"age", policy(1000, std::nullopt)}}, {3}, {}},
      {"empty request", {{"age", policy(1000, std::nullopt)}}, {}, {}},
  };
  for (const Case& c : cases) {
    const ReadView view = with_policies(c.policies);
    auto hidden = prune_hidden_node_ids(view, view.published_seq(), c.ids, [&] { return clock(); });
    ASSERT_TRUE(hidden) << c.name << ": " << hidden.error().display();
    EXPECT_EQ(*hidden, c.hidden) << c.name;
  }
}

TEST_F(ReadPruningView, VisibleNodesKeepTheRequestLength) {
  const ReadView view = with_policies({{"age", policy(1000, std::nullopt)}});
  const std::vector<NodeId> ids{1, 2, 3, 99, 2, 4};
  auto nodes = get_visible_nodes(view, view.published_seq(), ids, [&] { return clock(); });
  ASSERT_TRUE(nodes) << nodes.error().display();
  // Hidden (1), deleted (3) and unknown (99) all give empty slots in place.
  EXPECT_EQ(slot_ids(*nodes), (std::vector<std::optional<NodeId>>{std::nullopt, 2, std::nullopt, std::nullopt, 2, 4}));
  // One clock read serves the whole batch of six requests.
  EXPECT_EQ(clock_reads_, 1);
}

TEST_F(ReadPruningView, OneRecordIsJudgedByItsUpdatedAtAndWeight) {
  const ReadView view = with_policies({{"age", policy(1000, std::nullopt)}});
  struct Case {
    std::int64_t created_at;
    std::int64_t updated_at;
    bool hidden;
  };
  // created_at 0 in every case is far past the limit; only updated_at decides, hidden at kNow -
  // 1001 and kept at kNow - 1000.
  const std::vector<Case> cases{{0, kNow - 1001, true}, {0, kNow - 1000, false}, {0, kNow, false}};
  for (const Case& c : cases) {
    NodeRecord node;
    node.labels = labels_of({kPerson});
    node.created_at = c.created_at;
    node.updated_at = c.updated_at;
    EXPECT_EQ(node_hidden_by_prune_policy(view, node, [&] { return clock(); }), c.hidden) << c.updated_at;
  }
}

TEST_F(ReadPruningView, TheSystemClockIsUsedByDefault) {
  // With a real clock, a node updated at the epoch is far older than a day.
  const ReadView view = with_policies({{"age", policy(86'400'000, std::nullopt)}});
  // Without a clock argument the system clock is read; node 1 was updated at 100 ms and node 2 at
  // 1'000'000 ms, both more than 86'400'000 ms before it.
  const std::vector<NodeId> ids{1, 2};
  auto hidden = prune_hidden_node_ids(view, view.published_seq(), ids);
  ASSERT_TRUE(hidden) << hidden.error().display();
  EXPECT_EQ(*hidden, (IdSet{1, 2}));
}


// Reads and compaction compile policies once, with one compiler: for every policy set, the nodes a read hides
// at a clock reading are exactly the nodes a compaction at that reading drops.
class PruneAgreement : public ReadPruningView {
 protected:
  void SetUp() override {
    ReadPruningView::SetUp();
    if (HasFatalFailure()) return;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // On top of 1 (old), 2 (refreshed), 3 (deleted) and 4 (light City): the boundaries of each limit.
    std::vector<WalOp> ops{
        node_at(kPerson, "at the age limit", 5, 0, kNow - 1000, 1.0f),
        node_at(kPerson, "one past the age limit", 6, 0, kNow - 1001, 1.0f),
        node_at(kPerson, "at the weight bound", 7, kNow, kNow, 0.5f),
        node_at(kPerson, "no weight", 8, kNow, kNow, nan),
        node_at(kCity, "old city", 9, 0, kNow - 5000, 0.9f),
    };
    // Node 10 carries both Person and City and is old and weightless, so it falls under every
    // limit that applies to it.
    WalOp both = node_at(kPerson, "old light both", 10, 0, kNow - 5000, 0.0f);
    std::get<WalOp::Node>(both.op).record.labels = labels_of({kPerson, kCity});
    ops.push_back(std::move(both));
    auto ids = commit(engine_, std::move(ops));
    ASSERT_TRUE(ids) << ids.error().display();
    // Flushing puts all these nodes into a segment, which the compaction merge below reads.
    auto flushed = expect_reply<core_reply::Segment>(engine_->submit_core_write_request(core_op::Flush{}));
    ASSERT_TRUE(flushed) << flushed.error().display();
    auto guard = engine_->begin_read();
    ASSERT_TRUE(guard);
    // base_ is replaced so with_policies now starts from the view that includes the segment.
    base_ = guard->view_ptr();
    ASSERT_FALSE(base_->sources().segments.empty());
  }
};

TEST_F(PruneAgreement, ReadsHideWhatCompactionDrops) {
  using Named = std::vector<std::pair<std::string, ResolvedPrunePolicy>>;
  struct Case {
    const char* name;
    Named policies;
    IdSet selected;
  };
  const std::int64_t far = std::numeric_limits<std::int64_t>::max();
  // For age, 1, 6, 9 and 10 are older than kNow - 1000 while 5 sits exactly at it; for weight, 4,
  // 7, 8 and 10 are at or under 0.5 or NaN. A cutoff of kNow minus the largest int64 lies below
  // every updated_at.
  const std::vector<Case> cases{
      {"none", {}, {}},
      {"age", {{"age", policy(1000, std::nullopt)}}, {1, 6, 9, 10}},
      {"weight, NaN included", {{"light", policy(std::nullopt, 0.5f)}}, {4, 7, 8, 10}},
      {"both limits of one policy", {{"old_light", policy(1000, 0.5f)}}, {10}},
      {"either policy", {{"age", policy(1000, std::nullopt)}, {"light", policy(std::nullopt, 0.5f)}},
       {1, 4, 6, 7, 8, 9, 10}},
      {"label narrows", {{"city", policy(1000, std::nullopt, kCity)}}, {9, 10}},
      {"label and weight", {{"city", policy(std::nullopt, 0.5f, kCity)}}, {4, 10}},
      {"a wrapped cutoff selects nothing", {{"wrap", policy(far, std::nullopt)}}, {}},
      // Only a damaged manifest holds one; it must hide nothing and drop nothing.
      {"a policy without limits", {{"bare", policy(std::nullopt, std::nullopt)}}, {}},
      {"without limits, with a label", {{"bare", policy(std::nullopt, std::nullopt, kCity)}}, {}},
  };
  const std::vector<NodeId> ids{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const auto& segments = base_->sources().segments;
  IdSet deleted;
  // Node ids deleted in any segment are passed to the merge so it does not count them as pruned.
  for (const auto& segment : segments) deleted.insert(segment->deleted_node_ids().begin(), segment->deleted_node_ids().end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, ResolvedPrunePolicy> by_name;
    // The read side takes the policies by name, the merge takes them as a list in case order.
    std::vector<ResolvedPrunePolicy> in_order;
    for (const auto& [name, p] : c.policies) {
      by_name.emplace(name, p);
      in_order.push_back(p);
    }
    const ReadView view = with_policies(by_name);
    auto hidden = prune_hidden_node_ids(view, view.published_seq(), ids, [&] { return clock(); });
    ASSERT_TRUE(hidden) << hidden.error().display();
    // The merge runs at the same kNow the test clock gives the read, so both judge against the
    // same cutoff.
    auto merged = compaction_merge_with_pruning(segments, in_order, deleted, {}, kNow);
    ASSERT_TRUE(merged) << merged.error().display();
    const IdSet dropped(merged->pruned_node_ids.begin(), merged->pruned_node_ids.end());
    // Both must equal the expected set, which makes the hidden set and the dropped set equal to
    // each other.
    EXPECT_EQ(*hidden, c.selected);
    EXPECT_EQ(dropped, c.selected);
  }
}

}  // namespace
}  // namespace velvaroot
