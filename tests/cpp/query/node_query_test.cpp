// Node queries end to end: request checks, paging, plan choice on small fixtures, label estimates, and a
// seeded random model in which every query's pages, joined, equal a plain filter over the model, with data
// spread over two segments, a frozen memtable and the active memtable (later sources relabelling,
// updating and deleting what older ones hold), with and without a prune policy.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/database.hpp"
#include "client/indexes.hpp"
#include "client/writes.hpp"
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

// These ids must match the order in which the fixtures ensure the labels Person, City and Tag, so
// that each ensured label receives the id named here; the plan keys such as "label:1" and the
// model's name-to-id mapping in expected() depend on that pairing.
constexpr LabelId kPerson = 1;
constexpr LabelId kCity = 2;
constexpr LabelId kTag = 3;

PropValue I(std::int64_t v) {
  return PropValue::integer(v);
}

// Builds a single property-equality filter; the property name and value are moved into the filter.
NodeFilter eq(std::string k, PropValue v) {
  return NodeFilter{FilterPropertyEquals{std::move(k), std::move(v)}};
}

// The mode defaults to Any, under which a node passes if it carries at least one of the named
// labels; All requires every name, as expected() spells out for the model.
NodeLabelFilter labels_of(std::vector<std::string> names, LabelFilterMode mode = LabelFilterMode::Any) {
  return NodeLabelFilter{std::move(names), mode};
}

// Builds a full node write. The key is always "k" followed by the id, so key lookups, key filters
// and the model's keys agree. The label list is dereferenced straight out of
// NodeLabelSet::from_ids, so it must be a list that call accepts. Both timestamps default to 1000.
WalOp node_write(NodeId id, std::vector<LabelId> labels, PropMap props, float weight = 1.0f,
                 std::int64_t updated_at = 1000, std::int64_t created_at = 1000) {
  NodeRecord record;
  record.id = id;
  record.labels = *NodeLabelSet::from_ids(labels);
  record.key = "k" + std::to_string(id);
  record.props = std::move(props);
  record.weight = weight;
  record.updated_at = updated_at;
  record.created_at = created_at;
  return WalOp::Node{std::move(record)};
}

// The smallest node the fixtures need: one label and a single integer property "a".
WalOp plain_node(NodeId id, LabelId label, std::int64_t a) {
  PropMap props;
  props.set("a", I(a));
  return node_write(id, {label}, std::move(props));
}

// Returns a view that reads the same data as base but carries a prune policy named "light" with
// 0.3 as its middle field. The published sources and the view core are both copied into new
// objects, so base and any other holder of its core are left unchanged. When this view is used,
// the model's expected() leaves out nodes whose weight is 0.3 or less.
ReadView with_prune_policy(const ReadView& base) {
  auto sources = std::make_shared<PublishedReadSources>(base.sources());
  sources->prune_policies = {{"light", ResolvedPrunePolicy{std::nullopt, 0.3f, std::nullopt}}};
  auto core = std::make_shared<ReadViewCore>(*base.core);
  core->sources = sources;
  ReadView view = base;
  view.core = core;
  return view;
}

// ---- Small fixtures: requests, paging, plans -----------------------------------------------------------

class SmallNodeQueries : public ::testing::Test {
 protected:
  // Each test gets a fresh engine in its own temporary directory. The three labels are ensured
  // before any data so they get the ids the constants above assume.
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureNodeLabel{"City", 0},
                             WalOp::EnsureNodeLabel{"Tag", 0}});
  }

  // Each call takes a new snapshot, so a commit made between two calls is visible to the second
  // one. The returned shared pointer keeps the view alive after the read guard goes out of scope.
  std::shared_ptr<const ReadView> view() {
    auto guard = engine_->begin_read();
    EXPECT_TRUE(guard);
    return guard->view_ptr();
  }

  // Runs the query against a fresh view at that view's published sequence. With records set, the
  // page also carries one full record per returned id.
  Result<NodeExecution> run(const NodeQuery& q, bool records = false) {
    auto v = view();
    return query_nodes_on_view(*v, v->published_seq(), q, records);
  }

  // Repeats the preparation and planning steps without executing, so tests can inspect the root,
  // warnings and estimates. A preparation error is passed through unchanged.
  Result<NodeQueryPlan> plan(const NodeQuery& q) {
    auto v = view();
    auto prepared = prepare_node_query(*v->labels, q);
    if (!prepared) return fail(std::move(prepared.error()));
    const QueryReadContext ctx(*v, v->published_seq());
    return plan_node_query(ctx, *prepared);
  }

  EngineHandle engine_;
};

// Pins which malformed requests are refused and with which message. A filter that can never match,
// or keys under an unknown label, must instead succeed with an empty final page.
TEST_F(SmallNodeQueries, RefusalsAndAlwaysFalse) {
  commit_or_fail(engine_, {plain_node(1, kPerson, 1), plain_node(2, kCity, 2)});
  struct Case {
    const char* name;
    NodeQuery query;
    std::string error;  // empty: succeeds with an empty page
  };
  NodeQuery two_labels_keys;
  two_labels_keys.keys = {"k1"};
  two_labels_keys.label_filter = labels_of({"Person", "City"});
  NodeQuery no_source;
  no_source.filter = eq("a", I(1));
  NodeQuery false_without_source;
  // The lower bound 5 is above the upper bound 4 and both are inclusive, so no id passes. The
  // query still runs even though it names no label, ids, keys or full scan.
  false_without_source.filter = NodeFilter{FilterIdRange{5, 4, true, true}};
  NodeQuery keys_without_labels;
  keys_without_labels.keys = {"k1"};
  // Allowing a full scan does not lift the rule that keys need exactly one resolved label.
  keys_without_labels.allow_full_scan = true;
  NodeQuery unknown_label_keys;
  unknown_label_keys.keys = {"k1"};
  unknown_label_keys.label_filter = labels_of({"Ghost"});
  NodeQuery bad_label;
  // An empty label list is refused by the label checks; only the failure is asserted, not its
  // message.
  bad_label.label_filter = labels_of({});
  const Case cases[] = {
      {"keys with two labels", two_labels_keys,
       "invalid operation: node query keys require exactly one resolved label"},
      {"keys without labels", keys_without_labels,
       "invalid operation: node query keys require exactly one resolved label"},
      {"no source", no_source, "invalid operation: node query requires label_filter, ids, keys, or allow_full_scan"},
      {"always false needs no source", false_without_source, ""},
      {"keys under an unknown label", unknown_label_keys, ""},
  };
  for (const Case& c : cases) {
    auto result = run(c.query);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().display();
      // An empty result must also report that no further page exists.
      EXPECT_TRUE(result->page.ids.empty()) << c.name;
      EXPECT_FALSE(result->page.has_more) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().display(), c.error) << c.name;
    }
  }
  EXPECT_FALSE(run(bad_label));  // the label checks' own error
  // Planning the unknown-label key lookup yields a single UnknownNodeLabel warning and an empty
  // plan root, which is why execution returns an empty page rather than an error.
  auto warned = plan(unknown_label_keys);
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->warnings, std::vector<QueryPlanWarningKind>{QueryPlanWarningKind::UnknownNodeLabel});
  EXPECT_TRUE(std::holds_alternative<PlanEmpty>(warned->root.node));
}

// Pages come back in ascending id order. The cursor is the last id returned, and a later request
// with after set to it resumes strictly past that id.
TEST_F(SmallNodeQueries, PagesByIdWithCursor) {
  commit_or_fail(engine_, {plain_node(3, kPerson, 1), plain_node(5, kPerson, 1), plain_node(8, kPerson, 1),
                           plain_node(9, kCity, 1)});
  NodeQuery q;
  q.label_filter = labels_of({"Person"});
  // With three Person nodes (3, 5 and 8) and a limit of 2, the first page is {3, 5} with has_more
  // set. Resuming after 5 gives {8} and ends. Node 9 is a City and never appears.
  q.limit = 2;
  auto first = run(q);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->page.ids, (std::vector<std::uint64_t>{3, 5}));
  ASSERT_TRUE(first->page.has_more);
  EXPECT_EQ(first->page.next_cursor, 5u);
  q.after = 5;
  auto second = run(q);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->page.ids, (std::vector<std::uint64_t>{8}));
  EXPECT_FALSE(second->page.has_more);
  q.after.reset();
  // A limit of 0 means no limit. A limit of exactly 3 returns all three nodes with has_more false,
  // so a full last page does not promise an empty extra page.
  for (std::uint64_t limit : {0u, 3u}) {
    q.limit = limit;
    auto all = run(q);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->page.ids, (std::vector<std::uint64_t>{3, 5, 8})) << limit;
    EXPECT_FALSE(all->page.has_more) << limit;
  }
  // Explicit ids are sorted and deduplicated, and keep to the label filter.
  NodeQuery by_ids;
  // Id 9 is dropped because it is a City, and the duplicate 5 is returned once. records[1] is
  // therefore node 5, whose key is "k5".
  by_ids.ids = {9, 5, 3, 5};
  by_ids.label_filter = labels_of({"Person"});
  auto ids = run(by_ids, true);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->page.ids, (std::vector<std::uint64_t>{3, 5}));
  ASSERT_EQ(ids->page.records.size(), 2u);
  EXPECT_EQ(ids->page.records[1].key, "k5");
  // Keys under one label.
  NodeQuery by_keys;
  // "k9" belongs to a City node and "missing" belongs to no node. The two matches come back
  // ordered by id, not in the order the keys were given.
  by_keys.keys = {"k8", "k9", "k3", "missing"};
  by_keys.label_filter = labels_of({"Person"});
  auto keys = run(by_keys);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->page.ids, (std::vector<std::uint64_t>{3, 8}));
}

// Odd ids 1 to 99 are Persons and even ids are Cities, 50 of each, with "a" equal to the id. The
// plan keys, costs and warnings below are pinned on this fixture.
TEST_F(SmallNodeQueries, PlanChoices) {
  std::vector<WalOp> ops;
  for (NodeId id = 1; id <= 100; ++id)
    ops.push_back(plain_node(id, id % 2 ? kPerson : kCity, static_cast<std::int64_t>(id)));
  commit_or_fail(engine_, std::move(ops));

  auto key_of = [](const NodeQueryPlan& p) { return node_plan_canonical_key(p.root); };
  using W = QueryPlanWarningKind;

  NodeQuery label_only;
  label_only.label_filter = labels_of({"Person"});
  auto p1 = plan(label_only);
  ASSERT_TRUE(p1);
  EXPECT_EQ(key_of(*p1), "label:1");
  EXPECT_EQ(p1->root.as_source()->kind, NodeSourceKind::NodeLabelIndex);
  EXPECT_TRUE(p1->warnings.empty());
  ASSERT_TRUE(p1->driver_estimate);
  // The label index knows its count exactly: 50 odd ids in 1 to 100.
  EXPECT_EQ(*p1->driver_estimate, CandidateEstimate::exact(50));

  NodeQuery filtered = label_only;
  filtered.filter = eq("a", I(7));
  auto p2 = plan(filtered);
  ASSERT_TRUE(p2);
  EXPECT_EQ(key_of(*p2), "fallback_label:1");
  // No index on "a": the predicate is verified on the label scan.
  EXPECT_EQ(p2->warnings, (std::vector<W>{W::MissingReadyIndex, W::UsingFallbackScan, W::VerifyOnlyFilter}));

  NodeQuery full;
  full.allow_full_scan = true;
  full.filter = eq("a", I(7));
  auto p3 = plan(full);
  ASSERT_TRUE(p3);
  EXPECT_EQ(key_of(*p3), "fallback_full");
  EXPECT_EQ(p3->warnings, (std::vector<W>{W::MissingReadyIndex, W::FullScanExplicitlyAllowed, W::VerifyOnlyFilter}));

  NodeQuery few_ids;
  few_ids.ids = {1, 2, 3};
  few_ids.allow_full_scan = true;
  auto p4 = plan(few_ids);
  ASSERT_TRUE(p4);
  EXPECT_EQ(key_of(*p4), "ids");
  // Three explicit ids are planned as an id lookup with cost 4. A thousand ids, more than the 100
  // stored nodes, switch the plan to a full scan whose cost is pinned at 464.
  EXPECT_EQ(node_plan_cost(p4->root), 4u);

  NodeQuery many_ids;
  for (std::uint64_t id = 1; id <= 1000; ++id) many_ids.ids.push_back(id);
  many_ids.allow_full_scan = true;
  auto p5 = plan(many_ids);
  ASSERT_TRUE(p5);
  EXPECT_EQ(key_of(*p5), "fallback_full");
  EXPECT_EQ(node_plan_cost(p5->root), 64u + 4 * 100);

  NodeQuery ids_missing;
  ids_missing.ids = {1, 2};
  // Because the ids drive this plan, there is no MissingReadyIndex warning. The missing-property
  // test is only verified on the fetched nodes.
  ids_missing.filter = NodeFilter{FilterPropertyMissing{"x"}};
  auto p6 = plan(ids_missing);
  ASSERT_TRUE(p6);
  EXPECT_EQ(p6->warnings, std::vector<W>{W::VerifyOnlyFilter});

  NodeQuery any_labels;
  // The unknown label Ghost is left out of the union key, which lists only ids 1 and 2, and it
  // adds an UnknownNodeLabel warning. Running the query still finds only node 7, the one node
  // whose "a" is 7.
  any_labels.label_filter = labels_of({"Person", "City", "Ghost"});
  any_labels.filter = eq("a", I(7));
  auto p7 = plan(any_labels);
  ASSERT_TRUE(p7);
  EXPECT_EQ(key_of(*p7), "label_any:[1, 2]");
  EXPECT_EQ(p7->warnings, (std::vector<W>{W::MissingReadyIndex, W::VerifyOnlyFilter, W::UnknownNodeLabel}));
  auto any_run = run(any_labels);
  ASSERT_TRUE(any_run);
  EXPECT_EQ(any_run->page.ids, std::vector<std::uint64_t>{7});

  NodeQuery all_labels;
  // Under All, an unknown label means no node can match, so the plan is empty and carries no
  // driver estimate even though a full scan is allowed.
  all_labels.label_filter = labels_of({"Person", "Ghost"}, LabelFilterMode::All);
  all_labels.allow_full_scan = true;
  auto p8 = plan(all_labels);
  ASSERT_TRUE(p8);
  EXPECT_TRUE(std::holds_alternative<PlanEmpty>(p8->root.node));
  EXPECT_FALSE(p8->driver_estimate);
}

TEST_F(SmallNodeQueries, LabelEstimatesAreGraded) {
  commit_or_fail(engine_, {plain_node(1, kPerson, 1), plain_node(2, kPerson, 2), plain_node(3, kCity, 3)});
  // The optional view lets the pruned view be measured through the same path; otherwise a fresh
  // snapshot is used on each call.
  auto estimate = [&](LabelId label, const ReadView* override_view = nullptr) {
    auto v = view();
    const ReadView& used = override_view != nullptr ? *override_view : *v;
    const QueryReadContext ctx(used, used.published_seq());
    auto e = estimate_label_candidates(ctx, label);
    EXPECT_TRUE(e);
    return *e;
  };
  EXPECT_EQ(estimate(kPerson), CandidateEstimate::exact(2));
  EXPECT_EQ(estimate(kTag), CandidateEstimate::exact(0));
  // An empty label is reported not just with a count of zero but as proven empty.
  EXPECT_EQ(estimate(kTag).proven_empty, 1);
  {
    // Both Person nodes have weight 1.0, above the policy's 0.3, so the count still reads 2. The
    // estimate kind must however be non-zero under a prune policy.
    const ReadView pruned = with_prune_policy(*view());
    const CandidateEstimate e = estimate(kPerson, &pruned);
    EXPECT_EQ(e.count, std::optional<std::uint64_t>(2));
    EXPECT_NE(e.estimate_kind, 0);
  }
  // After the flush the Person data sits in a segment and its estimate is pinned to this exact
  // value. One more Person committed to the memtable raises the count to 3 and changes the other
  // fields as pinned.
  flush_all(engine_);
  EXPECT_EQ(estimate(kPerson), (CandidateEstimate{2, 0, 0, 0, 1, 0}));
  commit_or_fail(engine_, {plain_node(4, kPerson, 4)});
  EXPECT_EQ(estimate(kPerson), (CandidateEstimate{3, 0, 0, 1, 2, 2}));

  // Label sets: All picks the smallest label, Any sums.
  auto v = view();
  const QueryReadContext ctx(*v, v->published_seq());
  const LabelId both[] = {kPerson, kCity};
  // Persons now number 3 (ids 1, 2 and 4) and Cities 1. All chooses City with a count of 1, while
  // Any reports 3 + 1 = 4 and chooses no single label.
  auto all = estimate_label_set_candidates(ctx, both, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->chosen, std::optional<LabelId>(kCity));
  EXPECT_EQ(all->estimate.count, std::optional<std::uint64_t>(1));
  auto any = estimate_label_set_candidates(ctx, both, false);
  ASSERT_TRUE(any);
  EXPECT_EQ(any->estimate.count, std::optional<std::uint64_t>(4));
  EXPECT_FALSE(any->chosen);
}

// Pins which edge filters count as enough of a source to run. An unknown label prepares to
// AlwaysFalse with a warning. Weight bounds alone suffice, but negated bounds do not. A metadata
// test inside an And suffices, but here an Or with metadata in only some children is refused.
TEST_F(SmallNodeQueries, EdgeQueryPreparation) {
  commit_or_fail(engine_, {WalOp::EnsureEdgeLabel{"KNOWS", 0}});
  auto v = view();
  auto weight = [](float lo) { return EdgeFilter{FilterEdgeWeightBounds{lo, std::nullopt}}; };
  struct Case {
    const char* name;
    EdgeQuery query;
    std::string outcome;  // "ok", "false" (AlwaysFalse with UnknownEdgeLabel) or the error
  };
  EdgeQuery unknown_label;
  unknown_label.label = "GHOST";
  unknown_label.filter = weight(1.0f);
  EdgeQuery known_label;
  known_label.label = "KNOWS";
  EdgeQuery weight_only;
  weight_only.filter = weight(1.0f);
  EdgeQuery negated_weight;
  negated_weight.filter = EdgeFilter{FilterNot<EdgeFilter>(weight(1.0f))};
  EdgeQuery and_with_metadata;
  and_with_metadata.filter =
      EdgeFilter{FilterAnd<EdgeFilter>{{EdgeFilter{FilterPropertyExists{"p"}}, EdgeFilter{FilterValidAt{5}}}}};
  EdgeQuery or_partly_metadata;
  or_partly_metadata.filter =
      EdgeFilter{FilterOr<EdgeFilter>{{EdgeFilter{FilterPropertyExists{"p"}}, EdgeFilter{FilterValidAt{5}}}}};
  EdgeQuery endpoints;
  endpoints.endpoint_ids = {4, 2, 4};
  const std::string refused =
      "invalid operation: edge query requires label, ids, from_ids, to_ids, endpoint_ids, metadata filter, or "
      "allow_full_scan";
  const Case cases[] = {
      {"unknown label", unknown_label, "false"},
      {"known label", known_label, "ok"},
      {"weight only", weight_only, "ok"},
      {"negated weight", negated_weight, refused},
      {"metadata in an and child", and_with_metadata, "ok"},
      {"metadata in some or children only", or_partly_metadata, refused},
      {"endpoints", endpoints, "ok"},
      {"nothing", EdgeQuery{}, refused},
  };
  for (const Case& c : cases) {
    auto prepared = prepare_edge_query(*v->labels, c.query);
    if (c.outcome == "ok" || c.outcome == "false") {
      ASSERT_TRUE(prepared) << c.name << ": " << prepared.error().display();
      const bool always_false = std::holds_alternative<FilterAlwaysFalse>(prepared->filter.node);
      EXPECT_EQ(always_false, c.outcome == "false") << c.name;
      // An "ok" case must prepare without warnings, and a "false" case must carry at least one
      // warning.
      EXPECT_EQ(prepared->warnings.empty(), c.outcome == "ok") << c.name;
    } else {
      ASSERT_FALSE(prepared) << c.name;
      EXPECT_EQ(prepared.error().display(), c.outcome) << c.name;
    }
  }
  auto known = prepare_edge_query(*v->labels, known_label);
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->label_resolved);
  EXPECT_NE(known->label_id, 0u);
  auto ends = prepare_edge_query(*v->labels, endpoints);
  ASSERT_TRUE(ends);
  // Endpoint ids are deduplicated and sorted: {4, 2, 4} becomes {2, 4}.
  EXPECT_EQ(ends->endpoint_ids, (std::vector<std::uint64_t>{2, 4}));
}

// Exercises the public database entry points. Of the nodes n0 to n4, the odd ones (n1 and n3) are
// Persons. Values come back with label names rather than ids. After the handle is closed, queries
// fail with a fixed message.
TEST(NodeQueryEntry, RunsThroughTheDatabaseHandle) {
  DatabaseOptions options;
  options.wal_immediate = true;
  auto db = Database::open(make_temp_dir(), options);
  ASSERT_TRUE(db) << db.error().display();
  for (int i = 0; i < 5; ++i) {
    core_op::UpsertNode node;
    node.labels = {i % 2 ? "Person" : "City"};
    node.key = "n" + std::to_string(i);
    node.props.set("i", I(i));
    ASSERT_TRUE(upsert_node(*db, std::move(node)));
  }
  NodeQuery q;
  q.label_filter = labels_of({"Person"});
  auto values = run_node_query(*db, q);
  ASSERT_TRUE(values) << values.error().display();
  ASSERT_EQ(values->nodes.size(), 2u);
  EXPECT_EQ(values->nodes[0].labels, std::vector<std::string>{"Person"});
  EXPECT_EQ(values->nodes[1].key, "n3");
  q.limit = 1;
  auto ids = run_node_id_query(*db, q);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->ids.size(), 1u);
  // With a limit of 1 and two matching Persons, there is a next page, and its cursor is the single
  // id returned.
  EXPECT_EQ(ids->next_cursor, std::optional<std::uint64_t>(ids->ids[0]));
  ASSERT_TRUE(db->close(false));
  auto closed = run_node_id_query(*db, q);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "database is closed");
}

// ---- The random model ------------------------------------------------------------------------------------

struct ModelNode {
  // The expected state of one live node: labels as ids in the order random_node wrote them,
  // compared with the engine through NodeLabelSet::from_ids.
  std::vector<LabelId> labels;
  std::string key;
  PropMap props;
  float weight = 1.0f;
  std::int64_t updated_at = 0;
  std::int64_t created_at = 0;
};

// An absent bound is open. A value equal to a bound passes only when that side is inclusive. For
// example, with an exclusive lower bound of 5, id 5 fails and id 6 passes.
bool bound_ok(std::uint64_t v, const FilterIdRange& f) {
  if (f.lower && (v < *f.lower || (v == *f.lower && !f.lower_inclusive))) return false;
  if (f.upper && (v > *f.upper || (v == *f.upper && !f.upper_inclusive))) return false;
  return true;
}

// The plain meaning of a filter as given, over one model node.
bool model_matches(const NodeFilter& filter, NodeId id, const ModelNode& n) {
  // There is one overload per filter alternative and no catch-all. A new alternative added to
  // NodeFilter therefore stops std::visit from compiling here until the model is given its
  // meaning.
  struct V {
    NodeId id;
    const ModelNode& n;
    bool operator()(const FilterIdRange& f) const { return bound_ok(id, f); }
    bool operator()(const FilterKeyEquals& f) const { return n.key == f.key; }
    bool operator()(const FilterKeyIn& f) const {
      return std::find(f.keys.begin(), f.keys.end(), n.key) != f.keys.end();
    }
    bool operator()(const FilterPropertyEquals& f) const {
      const PropValue* v = n.props.find(f.property);
      // The property must be present. Equality across the mixed integer, unsigned, float and
      // string values is decided by prop_value_semantic_eq, the same function the engine's answers
      // are compared against here.
      return v != nullptr && prop_value_semantic_eq(*v, f.value);
    }
    bool operator()(const FilterPropertyValues& f) const {
      const PropValue* v = n.props.find(f.property);
      return v != nullptr && std::any_of(f.values.begin(), f.values.end(),
                                         [&](const PropValue& w) { return prop_value_semantic_eq(*v, w); });
    }
    bool operator()(const FilterPropertyRange& f) const {
      const PropValue* v = n.props.find(f.property);
      // When the numeric range check returns no answer, the node counts as not matching.
      return v != nullptr && prop_value_numeric_in_range(*v, f.lower, f.upper).value_or(false);
    }
    bool operator()(const FilterPropertyExists& f) const { return n.props.contains(f.property); }
    bool operator()(const FilterPropertyMissing& f) const { return !n.props.contains(f.property); }
    bool operator()(const FilterUpdatedAtBounds& f) const {
      // Unlike the id, weight and created-at ranges, both updated-at bounds are always inclusive.
      return (!f.lower_ms || n.updated_at >= *f.lower_ms) && (!f.upper_ms || n.updated_at <= *f.upper_ms);
    }
    bool operator()(const FilterWeightRange& f) const {
      if (f.lower && (n.weight < *f.lower || (n.weight == *f.lower && !f.lower_inclusive))) return false;
      if (f.upper && (n.weight > *f.upper || (n.weight == *f.upper && !f.upper_inclusive))) return false;
      return true;
    }
    bool operator()(const FilterCreatedAtRange& f) const {
      if (f.lower && (n.created_at < *f.lower || (n.created_at == *f.lower && !f.lower_inclusive))) return false;
      if (f.upper && (n.created_at > *f.upper || (n.created_at == *f.upper && !f.upper_inclusive))) return false;
      return true;
    }
    bool operator()(const FilterAnd<NodeFilter>& f) const {
      return std::all_of(f.children.begin(), f.children.end(),
                         [&](const NodeFilter& c) { return model_matches(c, id, n); });
    }
    bool operator()(const FilterOr<NodeFilter>& f) const {
      return std::any_of(f.children.begin(), f.children.end(),
                         [&](const NodeFilter& c) { return model_matches(c, id, n); });
    }
    // A negated test matches whatever the child misses. For example, a node without "a" fails
    // eq("a", 3), so Not of that filter matches it, and the engine must agree.
    bool operator()(const FilterNot<NodeFilter>& f) const { return !model_matches(*f.child, id, n); }
  };
  return std::visit(V{id, n}, filter.node);
}

// Each seed builds the engine and an in-memory model from the same random writes. run_rounds then
// checks that every random query, paged to its end, equals expected() over the model. All
// randomness comes from one generator, so a seed reproduces its run exactly.
class NodeQueryModel : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  // Phase 0 creates ids 1 to 90, and later writes, deletes and id filters draw from this range.
  static constexpr NodeId kNodes = 90;

  void SetUp() override {
    seed_ = GetParam();
    rng_.seed(seed_);
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureNodeLabel{"City", 0},
                             WalOp::EnsureNodeLabel{"Tag", 0}});
    // Subclass constructors set these flags before gtest calls SetUp, so the indexes exist before
    // the first data write.
    if (indexed_ || compound_) {
      // Declared before any data, so every memtable and segment below carries their entries.
      std::vector<std::vector<SecondaryIndexFieldManifest>> declared;
      if (compound_) {
        declared.push_back({SecondaryIndexFieldManifest::property("a"), SecondaryIndexFieldManifest::property("b")});
      } else {
        declared = {{SecondaryIndexFieldManifest::property("a")}, {SecondaryIndexFieldManifest::property("b")}};
      }
      for (auto& fields : declared) {
        auto info = ensure_node_property_index(testing::as_database(engine_), "Person",
                                               PropertyIndexSpec{std::move(fields), SecondaryIndexKind::Equality});
        ASSERT_TRUE(info) << info.error().display();
      }
      // Polls the index list every 5 ms. If any index is still not Ready after 30 seconds, the
      // test fails here.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (bool ready = false; !ready;) {
        auto listed = list_node_property_indexes(testing::as_database(engine_));
        ASSERT_TRUE(listed);
        ready = std::all_of(listed->begin(), listed->end(),
                            [](const auto& l) { return l.state == SecondaryIndexState::Ready; });
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "indexes never became ready";
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // Phase 0 and 1 become segments, phase 2 a frozen memtable, phase 3 stays in the active memtable.
    for (int phase = 0; phase < 4; ++phase) {
      std::vector<WalOp> ops;
      // Phase 0 writes each id once, 90 writes in all. Each later phase makes 25 random operations
      // on existing or deleted ids.
      const int writes = phase == 0 ? static_cast<int>(kNodes) : 25;
      for (int i = 0; i < writes; ++i) {
        const NodeId id = phase == 0 ? static_cast<NodeId>(i + 1) : 1 + rng_() % kNodes;
        // One later operation in five is a delete. It is sent only when the model still held the
        // id, so the model and the engine's writes stay in step. A skipped delete consumes its
        // turn without writing.
        if (phase > 0 && pick(5) == 0) {
          if (model_.erase(id) > 0) ops.push_back(WalOp::DeleteNode{id, 2000});
          continue;
        }
        ModelNode n = random_node(id);
        ops.push_back(node_write(id, n.labels, n.props, n.weight, n.updated_at, n.created_at));
        // A write replaces the whole node, its labels, props and timestamps, in both the engine
        // and the model.
        model_[id] = std::move(n);
      }
      commit_or_fail(engine_, std::move(ops));
      if (phase < 2) flush_all(engine_);
      if (phase == 2) freeze(engine_);
    }
    auto guard = engine_->begin_read();
    ASSERT_TRUE(guard);
    view_ = guard->view_ptr();
    // These asserts guard the layout the phases must produce. If flushing or freezing behaved
    // differently, the later comparisons would no longer cover every kind of source.
    ASSERT_EQ(view_->sources().segments.size(), 2u);
    ASSERT_EQ(view_->sources().frozen.size(), 1u);
    // All rounds read this one snapshot and its pruned copy, so the model never has to track later
    // changes.
    pruned_ = with_prune_policy(*view_);
  }

  // Draws an integer in [0, n); n must be positive.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  PropValue random_value() {
    // Integers come up half the time, and floats, strings and unsigned integers a sixth each.
    // Numeric values stay between 0 and 9 (floats end in .5), so different numeric types can meet
    // in equality and range tests.
    switch (pick(6)) {
      case 0:
        return PropValue::floating(pick(10) + 0.5);
      case 1:
        return PropValue::string(pick(2) ? "x" : "y");
      case 2:
        return PropValue::uinteger(static_cast<std::uint64_t>(pick(10)));
      default:
        return I(pick(10));
    }
  }

  // Shapes 0 to 2 give a lone Person (half of the nodes), then City, Person with City, and City
  // with Tag. Each of a, b and c is present with probability 3/4. A quarter of the nodes weigh
  // 0.25, which the prune policy removes; the rest weigh 1, 2 or 3.
  ModelNode random_node(NodeId id) {
    ModelNode n;
    const int shape = pick(6);
    if (shape <= 2) n.labels = {kPerson};
    if (shape == 3) n.labels = {kCity};
    if (shape == 4) n.labels = {kPerson, kCity};
    if (shape == 5) n.labels = {kCity, kTag};
    n.key = "k" + std::to_string(id);
    for (const char* prop : {"a", "b", "c"}) {
      if (pick(4) != 0) n.props.set(prop, random_value());
    }
    n.weight = pick(4) == 0 ? 0.25f : 1.0f + static_cast<float>(pick(3));
    n.updated_at = 1000 + pick(50);
    n.created_at = 500 + pick(50);
    return n;
  }

  std::optional<FilterBound> random_bound() {
    // A third of the bounds are absent. The others are an integer or a .5 float, inclusive or
    // exclusive with equal odds.
    if (pick(3) == 0) return std::nullopt;
    PropValue v = pick(2) ? I(pick(10)) : PropValue::floating(pick(10) + 0.5);
    return pick(2) ? FilterBound::included(std::move(v)) : FilterBound::excluded(std::move(v));
  }

  std::string random_prop() { return std::string(1, static_cast<char>('a' + pick(3))); }

  NodeFilter random_filter(int depth) {
    // At depth 0 only the eleven leaf tests can be drawn. Above that, And, Or and Not are added,
    // so random_filter(2) nests at most two combinator levels before reaching leaves.
    const int choice = pick(depth > 0 ? 14 : 11);
    switch (choice) {
      case 0:
        // Only a lower bound, drawn from the id range and inclusive half the time.
        return NodeFilter{FilterIdRange{1 + rng_() % kNodes, std::nullopt, pick(2) == 0, true}};
      case 1:
        return NodeFilter{
            FilterKeyIn{{"k" + std::to_string(1 + pick(kNodes)), "k" + std::to_string(1 + pick(kNodes))}}};
      case 2:
        return eq(random_prop(), random_value());
      case 3: {
        // Short lists are matched value by value, long ones by canonical key: both roads are exercised.
        std::vector<PropValue> values;
        for (int i = 0, n = pick(2) ? 3 : 20; i < n; ++i) values.push_back(random_value());
        return NodeFilter{FilterPropertyValues{random_prop(), std::move(values)}};
      }
      case 4: {
        auto lo = random_bound();
        auto hi = random_bound();
        // A range with neither bound is given an inclusive lower bound of 3, so every range test
        // bounds at least one side.
        if (!lo && !hi) lo = FilterBound::included(I(3));
        return NodeFilter{FilterPropertyRange{random_prop(), lo, hi}};
      }
      case 5:
        return NodeFilter{FilterPropertyExists{random_prop()}};
      case 6:
        return NodeFilter{FilterPropertyMissing{random_prop()}};
      case 7:
        return NodeFilter{FilterUpdatedAtBounds{1000 + pick(50), std::nullopt}};
      case 8:
        // Weights of 1.0 and 2.0 sit on the range edges, so both inclusivity flags change results;
        // nodes weighing 0.25 and 3.0 always fall outside.
        return NodeFilter{FilterWeightRange{0.5f, 2.0f, pick(2) == 0, pick(2) == 0}};
      case 9:
        return NodeFilter{FilterCreatedAtRange{std::nullopt, 500 + pick(50), true, pick(2) == 0}};
      case 10:
        return NodeFilter{FilterKeyEquals{"k" + std::to_string(1 + pick(kNodes))}};
      case 11:
        return node_filter_and({random_filter(depth - 1), random_filter(depth - 1)});
      case 12:
        return node_filter_or({random_filter(depth - 1), random_filter(depth - 1), random_filter(depth - 1)});
      default:
        return node_filter_not(random_filter(depth - 1));
    }
  }

  // Three kinds of query: a pair fixed on the compound index, an equality on an indexed property,
  // and a general query drawn from a label choice, ids, keys, a filter and a limit.
  NodeQuery random_query() {
    if (compound_ && pick(2) == 0) {
      // Both fields of the compound index fixed by equality, with the values of some live node so that the
      // pair has matches, alone or beside other tests, whole or paged short.
      PropValue a = random_value();
      PropValue b = random_value();
      // lower_bound takes the first live id at or after a random id, so the pair usually copies a
      // real node's values. A field the node lacks, or a draw past the last live id, keeps its
      // random value.
      const auto live = model_.lower_bound(1 + rng_() % kNodes);
      if (live != model_.end()) {
        if (const PropValue* v = live->second.props.find("a")) a = *v;
        if (const PropValue* v = live->second.props.find("b")) b = *v;
      }
      NodeQuery q;
      q.label_filter = labels_of({"Person"});
      NodeFilter pair = node_filter_and({eq("a", std::move(a)), eq("b", std::move(b))});
      q.filter = pick(2) ? pair : node_filter_and({std::move(pair), random_filter(1)});
      // A limit of 0 is allowed here, while the single-index branch below always pages. run_rounds
      // counts equality-driven plans only when the limit is non-zero.
      const std::uint64_t limits[] = {0, 1, 2, 3, 7};
      q.limit = limits[pick(5)];
      return q;
    }
    if (indexed_ && pick(2) == 0) {
      // An equality the planner drives from its index, alone or beside other tests, paged short.
      NodeQuery q;
      q.label_filter = labels_of({"Person"});
      NodeFilter equality = eq(pick(2) ? "a" : "b", random_value());
      q.filter = pick(2) ? equality : node_filter_and({std::move(equality), random_filter(1)});
      const std::uint64_t limits[] = {1, 2, 3, 7};
      q.limit = limits[pick(4)];
      return q;
    }
    NodeQuery q;
    switch (pick(7)) {
      case 0:
        q.allow_full_scan = true;
        break;
      case 1:
        q.label_filter = labels_of({"Person"});
        break;
      case 2:
        q.label_filter = labels_of({"Person", "City"});
        break;
      case 3:
        q.label_filter = labels_of({"City", "Tag"}, LabelFilterMode::All);
        break;
      case 4:
        q.label_filter = labels_of({"Person", "Ghost"}, pick(2) ? LabelFilterMode::All : LabelFilterMode::Any);
        break;
      case 5:
        q.label_filter = labels_of({"City"});
        break;
      default:
        break;  // ids alone
    }
    // Without a label filter or a full scan, ids are the only source, and a query with none would
    // be refused, so at least one id is added. Ids up to 95 include ids that never existed, and
    // duplicates can occur.
    if (!q.label_filter && !q.allow_full_scan) {
      for (int i = 0, n = 1 + pick(30); i < n; ++i) q.ids.push_back(1 + rng_() % (kNodes + 5));
    } else if (pick(4) == 0) {
      for (int i = 0, n = 1 + pick(20); i < n; ++i) q.ids.push_back(1 + rng_() % (kNodes + 5));
    }
    // Keys need exactly one resolved label, so they are added only under a single-name label
    // filter. Keys up to "k93" include ones no node has.
    if (q.label_filter && q.label_filter->labels.size() == 1 && pick(4) == 0) {
      for (int i = 0, n = 1 + pick(8); i < n; ++i) q.keys.push_back("k" + std::to_string(1 + pick(kNodes + 3)));
    }
    // Three queries in four get a random filter nested up to depth 2.
    if (pick(4) != 0) q.filter = random_filter(2);
    const std::uint64_t limits[] = {0, 1, 2, 3, 7, 50};
    q.limit = limits[pick(6)];
    return q;
  }

  // Walks the model in ascending id order, since it is a std::map, so the result is exactly what
  // the joined pages must equal, order included. When pruned is set, nodes of weight 0.3 or less
  // are skipped to match the policy added by with_prune_policy.
  std::vector<std::uint64_t> expected(const NodeQuery& q, bool pruned) const {
    std::vector<std::uint64_t> out;
    for (const auto& [id, n] : model_) {
      if (pruned && n.weight <= 0.3f) continue;
      if (q.label_filter) {
        auto has = [&](const std::string& name) {
          // Unknown names map to 0, which no model node carries, so Ghost fails under All and adds
          // nothing under Any.
          const LabelId label = name == "Person" ? kPerson : name == "City" ? kCity : name == "Tag" ? kTag : 0;
          return std::find(n.labels.begin(), n.labels.end(), label) != n.labels.end();
        };
        const auto& names = q.label_filter->labels;
        const bool ok = q.label_filter->mode == LabelFilterMode::All ? std::all_of(names.begin(), names.end(), has)
                                                                     : std::any_of(names.begin(), names.end(), has);
        if (!ok) continue;
      }
      // Ids and keys act as membership sets, so duplicates in the request change nothing.
      if (!q.ids.empty() && std::find(q.ids.begin(), q.ids.end(), id) == q.ids.end()) continue;
      if (!q.keys.empty() && std::find(q.keys.begin(), q.keys.end(), n.key) == q.keys.end()) continue;
      if (q.filter && !model_matches(*q.filter, id, n)) continue;
      out.push_back(id);
    }
    return out;
  }

  // Runs random queries, each paged to its end, against the model.
  void run_rounds();

  // Whether equality indexes on Person's "a" and "b" are declared (IndexedNodeQueryModel), and how many
  // paged queries the planner drove from one.
  bool indexed_ = false;
  std::size_t equality_driven_ = 0;
  // Whether a compound equality index on Person's ("a", "b") is declared instead (CompoundNodeQueryModel),
  // and how many queries the planner drove from it.
  bool compound_ = false;
  std::size_t compound_driven_ = 0;
  // Reported in every failure message so a failing seed can be rerun.
  std::uint32_t seed_ = 0;
  std::mt19937 rng_;
  EngineHandle engine_;
  std::shared_ptr<const ReadView> view_;
  ReadView pruned_;
  std::map<NodeId, ModelNode> model_;
};

TEST_P(NodeQueryModel, PagesJoinToAPlainFilter) { run_rounds(); }

INSTANTIATE_TEST_SUITE_P(Seeds, NodeQueryModel, ::testing::Values(7u, 1212u, 90210u));

// The same model with equality indexes: short pages driven by an equality source stream the value's ids
// from the memtables' indexes and the segments' sidecars, whose entries the later phases leave stale
// (values moved, nodes relabelled or deleted in newer sources), and must still page to the plain filter.
class IndexedNodeQueryModel : public NodeQueryModel {
 protected:
  // The flag is set in the constructor because gtest runs it before SetUp, which reads the flag to
  // declare the indexes.
  IndexedNodeQueryModel() { indexed_ = true; }
};

TEST_P(IndexedNodeQueryModel, PagesJoinToAPlainFilter) {
  run_rounds();
  // More than 20 paged queries must actually be driven by the equality index; otherwise the test
  // could pass without exercising that path.
  EXPECT_GT(equality_driven_, 20u) << "seed " << seed_;
}

INSTANTIATE_TEST_SUITE_P(Seeds, IndexedNodeQueryModel, ::testing::Values(7u, 1212u, 90210u));

// The same model with a compound index on ("a", "b"): its candidates are gathered from every memtable and
// segment, each id once, leaving out what a newer source deletes, while older entries stay stale.
class CompoundNodeQueryModel : public NodeQueryModel {
 protected:
  CompoundNodeQueryModel() { compound_ = true; }
};

TEST_P(CompoundNodeQueryModel, PagesJoinToAPlainFilter) {
  run_rounds();
  // Requires more than 20 queries whose plan root is the compound index.
  EXPECT_GT(compound_driven_, 20u) << "seed " << seed_;
}

INSTANTIATE_TEST_SUITE_P(Seeds, CompoundNodeQueryModel, ::testing::Values(7u, 1212u, 90210u));

// Runs 150 random queries. Each is run on both the plain and the pruned view, paged from the start
// until has_more is false, and the joined ids are compared with expected().
void NodeQueryModel::run_rounds() {
  std::size_t matched = 0;
  std::size_t paged = 0;
  for (int round = 0; round < 150; ++round) {
    const NodeQuery base = random_query();
    for (bool pruned : {false, true}) {
      const ReadView& view = pruned ? pruned_ : *view_;
      const std::vector<std::uint64_t> want = expected(base, pruned);
      std::vector<std::uint64_t> got;
      NodeQuery q = base;
      // Plans are inspected only to count index-driven roots, and only for the unpruned view. The
      // comparison below is the same for every plan.
      if ((indexed_ || compound_) && !pruned) {
        auto prepared = prepare_node_query(*view.labels, q);
        ASSERT_TRUE(prepared);
        auto plan = plan_node_query(QueryReadContext(view, view.published_seq()), *prepared);
        ASSERT_TRUE(plan);
        const LegalSource* root = plan->root.as_source();
        // Equality-driven plans count only with a non-zero limit, so that only short pages
        // streamed from the index are counted; compound-driven plans count at any limit.
        if (root != nullptr && root->kind == NodeSourceKind::PropertyEqualityIndex && q.limit.value_or(0) != 0) {
          ++equality_driven_;
        }
        if (root != nullptr && root->kind == NodeSourceKind::CompoundEqualityIndex) ++compound_driven_;
      }
      // Every third round also fetches records, so record decoding is checked on part of the
      // rounds.
      const bool records = round % 3 == 0;
      // The cap of 200 pages stops a query whose has_more never clears; the id comparison after
      // the loop then reports the failure.
      for (int page = 0; page < 200; ++page) {
        auto result = query_nodes_on_view(view, view.published_seq(), q, records);
        ASSERT_TRUE(result) << "seed " << seed_ << " round " << round << ": " << result.error().display();
        const NodeQueryPage& p = result->page;
        // A missing or zero limit puts no bound on the page size.
        if (q.limit && *q.limit != 0) {
          EXPECT_LE(p.ids.size(), *q.limit);
        }
        if (records) {
          ASSERT_EQ(p.records.size(), p.ids.size());
          for (std::size_t i = 0; i < p.ids.size(); ++i) {
            const auto found = model_.find(p.ids[i]);
            // A returned id must be live in the model, so ids deleted or relabelled out in newer
            // sources must never reappear from older ones.
            ASSERT_NE(found, model_.end()) << "seed " << seed_ << " round " << round;
            EXPECT_EQ(p.records[i].props, found->second.props) << "seed " << seed_ << " round " << round;
            EXPECT_EQ(p.records[i].labels, *NodeLabelSet::from_ids(found->second.labels));
          }
        }
        got.insert(got.end(), p.ids.begin(), p.ids.end());
        if (!p.has_more) break;
        ++paged;
        // The cursor must be the last id on the page, and it becomes the exclusive starting point
        // of the next request.
        EXPECT_EQ(p.next_cursor, p.ids.back());
        q.after = p.next_cursor;
      }
      EXPECT_EQ(got, want) << "seed " << seed_ << " round " << round << " pruned " << pruned;
      // Matched ids are summed over both views, and paged counts each extra page fetched. The
      // thresholds checked below keep the random queries from passing while selecting nothing or
      // never paging.
      matched += want.size();
    }
  }
  // The queries must be selective but not empty, and paging must actually happen.
  EXPECT_GT(matched, 500u) << "seed " << seed_;
  EXPECT_GT(paged, 50u) << "seed " << seed_;
}

}  // namespace
}  // namespace velvaroot
