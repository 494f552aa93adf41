// MERGE of nodes and relationships against a real database whose elements lie partly in a segment and
// partly in the memtable: statements lowered from text, input rows made from read-part cells, the MERGE
// operations run in plan order inside one write transaction, and what they created or changed committed
// through that transaction and read back.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "common/label_names.hpp"
#include "engine/read/read_view.hpp"
#include "engine/txn/write_txn.hpp"
#include "engine/write_testing.hpp"
#include "gql/lower/lower_const.hpp"
#include "gql/exec/mutation_merge.hpp"
#include "gql/gql_mutation_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_mutation_testing;
using testing::as_database;
using testing::edge_input;
using testing::edge_of;
using testing::flush_now;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_input;
using testing::node_of;
using testing::open_or_die;
using testing::value_or_die;

// Fixed clock passed into every GqlMergeContext built here; the relationship test expects a
// created edge's valid_from to equal it and its valid_to to be INT64_MAX.
constexpr std::int64_t kNow = 1'700'000'000'123;

using Cells = std::map<std::string, GraphValue>;

// Checks both the kind and the exact message; the debug form is printed only when the kind
// differs.
void ExpectInvalid(const EngineError& error, std::string_view message) {
  EXPECT_EQ(error.kind(), ErrorKind::InvalidOperation) << error.debug_repr();
  EXPECT_EQ(error.message(), message);
}

// Builds a PropMap by calling set once per entry in the given order, moving each value out of the
// by-value vector.
PropMap Props(std::vector<std::pair<std::string, PropValue>> entries) {
  PropMap map;
  for (auto& [key, value] : entries) map.set(key, std::move(value));
  return map;
}

// Wraps an unsigned id as a cell; the tests use it for the `_gql_mut_id_<alias>` columns that bind
// a matched node.
GraphValue Id(std::uint64_t id) {
  return GraphValue(id);
}
GraphValue Text(std::string text) {
  return GraphValue(std::move(text));
}

// One statement's plan, input rows and statement-local state.
struct Statement {
  // The lowered mutation plan; its read_prefix columns fix the cell order Prepare builds, and its
  // ops are what Run walks.
  GqlMutationPlan plan;
  // Converted input rows; Run writes each row's matched and created bindings into them in place.
  std::vector<GqlMutationInputRow> rows;
  // Shared across all operations of the statement: created records, loaded targets, op_count
  // against max_mutation_ops, and the book of touched and null targets.
  GqlMutationState state;
  // Shared by every MERGE operation of one statement, so a later MERGE sees keys and triples an
  // earlier one already asked or created; its lookups counter is asserted after Run.
  GqlMergeOverlay overlay;
};

class GqlMergeTest : public ::testing::Test {
 protected:
  // Builds two tiers of data: five elements written and flushed into a segment, then three more
  // written plus one delete, all left in the memtable.
  void SetUp() override {
    DbOptions options = immediate_options();
    // Relationship MERGE refuses unless edge uniqueness is on, so the fixture database enables it.
    options.edge_uniqueness = true;
    engine_ = open_or_die(make_temp_dir(), options);
    // In the segment.
    paris_ = value_or_die(upsert_node(as_database(engine_), node_input({"City"}, "paris")));
    berlin_ = value_or_die(upsert_node(as_database(engine_), node_input({"City"}, "berlin")));
    alice_ = value_or_die(upsert_node(as_database(engine_), node_input({"Person"}, "alice")));
    bob_ = value_or_die(upsert_node(as_database(engine_), node_input({"Person"}, "bob")));
    alice_paris_ = value_or_die(upsert_edge(as_database(engine_), edge_input(alice_, paris_, "LIVES_IN")));
    // The flush moves everything written so far into the segment; every write after it stays in
    // the memtable.
    ASSERT_TRUE(flush_now(engine_).has_value());
    // In the memtable, over the segment: berlin is deleted there, so its segment record must not match.
    rome_ = value_or_die(upsert_node(as_database(engine_), node_input({"City"}, "rome")));
    carol_ = value_or_die(upsert_node(as_database(engine_), node_input({"Person"}, "carol")));
    bob_rome_ = value_or_die(upsert_edge(as_database(engine_), edge_input(bob_, rome_, "LIVES_IN")));
    // Deleting berlin after the flush leaves its segment record present but shadowed, so a MERGE
    // on key "berlin" must create a new node rather than match it.
    ASSERT_TRUE(delete_node(as_database(engine_), berlin_).has_value());
  }

  // Lowers `text` and makes one input row per entry of `rows`, each given by its read-part column names.
  Statement Prepare(std::string_view text, const std::vector<Cells>& rows) {
    // On any failure the test is marked failed and the partly filled Statement is returned, so
    // callers continue with empty rows instead of crashing.
    Statement s;
    auto lowered = Lower(text);
    if (!lowered) {
      ADD_FAILURE() << lowered.error().debug_repr();
      return s;
    }
    // Lowered with no parameters and default execution options.
    auto plan = gql_lower_mutation_rows(std::move(*lowered), {}, GqlExecutionOptions{});
    if (!plan) {
      ADD_FAILURE() << plan.error().debug_repr();
      return s;
    }
    s.plan = std::move(*plan);
    // One page row per entry of `rows`, cells laid out in read_prefix column order; each column
    // may expand to several names, e.g. Key supplies `_gql_mut_id_p` and `_gql_mut_expr_0`.
    std::vector<std::vector<GraphValue>> page;
    for (const auto& row : rows) {
      std::vector<GraphValue> cells;
      for (const auto& column : s.plan.read_prefix->columns) {
        for (const auto& name : gql_mutation_column_names(column)) {
          auto cell = row.find(name);
          // A name the caller did not supply becomes a null cell and a test failure, keeping the
          // cell count aligned with the columns.
          if (cell == row.end()) {
            ADD_FAILURE() << "no cell for column " << name;
            cells.push_back(GraphValue::null());
          } else {
            cells.push_back(cell->second);
          }
        }
      }
      page.push_back(std::move(cells));
    }
    // Converts the page into input rows, sized for all of the plan's expressions and only the ones
    // rows need; no parameters are given.
    auto converted = gql_mutation_prefix_rows(page, s.plan, s.plan.expressions.size(),
                                              gql_mutation_row_expr_needs(s.plan), GraphParamMap{});
    if (!converted) {
      ADD_FAILURE() << converted.error().debug_repr();
      return s;
    }
    s.rows = std::move(*converted);
    return s;
  }

  // Runs every operation of the plan in order; only MERGE and SET occur in these statements.
  Status Run(Statement& s, const WriteTxn& txn, bool edge_uniqueness = true,
             const GqlMutationActionEvaluator& evaluate = {}) {
    // Preloading is skipped on a closed transaction, leaving the MERGE call itself to report the
    // closed state, as the refusal tests expect TxnClosed.
    if (!txn.is_closed()) {
      auto preloaded = gql_preload_mutation_targets(s.plan, s.rows, *txn.snapshot(), s.state);
      if (!preloaded) return fail(std::move(preloaded.error()));
    }
    // Built once and shared by every operation; edge_uniqueness comes from the caller rather than
    // the database, so a test can make a unique database refuse relationship MERGE.
    const GqlMergeContext context{s.plan, params_, txn, evaluate, kNow, edge_uniqueness};
    for (const auto& op : s.plan.ops) {
      // The MERGE target variant picks the node or relationship path; both take the same rows,
      // context, overlay and state.
      if (const auto* merge = std::get_if<GqlMutationMerge>(&op)) {
        Status status = std::visit(
            [&](const auto& target) -> Status {
              if constexpr (std::is_same_v<std::decay_t<decltype(target)>, GqlMergeNodeTarget>) {
                return gql_merge_node(*merge, target, s.rows, context, s.overlay, s.state);
              } else {
                return gql_merge_relationship(*merge, target, s.rows, context, s.overlay, s.state);
              }
            },
            merge->target);
        // Stops at the first failing operation; what earlier operations recorded stays in the
        // statement's state.
        if (!status) return status;
      } else if (const auto* set = std::get_if<GqlMutationSet>(&op)) {
        // A standalone SET runs over every row after all preceding operations, and returns the
        // first row's failure.
        for (auto& row : s.rows) {
          if (auto applied = gql_apply_set_items(set->items, row, s.plan, evaluate, s.state); !applied) return applied;
        }
      } else {
        ADD_FAILURE() << "unexpected operation " << OpText(op);
      }
    }
    return {};
  }

  // Stages the statement's created records and replacements into `txn` and commits.
  Result<TxnCommitResult> Commit(Statement& s, WriteTxn& txn) {
    // Replacements are collected first, so a failure there leaves the transaction untouched; then
    // created records are staged, replacements added, and the transaction committed.
    auto replacements = gql_collect_target_replacements(s.state);
    if (!replacements) return fail(std::move(replacements.error()));
    // Recorded for tests to compare with the number of existing elements a statement changed.
    replacements_ = replacements->size();
    auto ops = gql_stage_created_records(s.state.created_nodes, s.state.created_edges);
    // With nothing created, staging is skipped and only replacements go in.
    if (!ops.empty()) {
      if (auto staged = txn.stage(std::move(ops)); !staged) return fail(std::move(staged.error()));
    }
    for (auto& replacement : *replacements) {
      if (auto added = txn.add_replacement(std::move(replacement)); !added) return fail(std::move(added.error()));
    }
    return txn.commit();
  }

  // Every test transaction opens on the fixture database.
  WriteTxn Begin() { return BeginOn(engine_); }

  // A row of `MATCH (p) MERGE (c:L {elementKey: p.x})`: p bound to alice, the key expression's cell.
  Cells Key(GraphValue key) const { return {{"_gql_mut_id_p", Id(alice_)}, {"_gql_mut_expr_0", std::move(key)}}; }

  // A refused begin throws out of value(), which fails the test.
  static WriteTxn BeginOn(const EngineHandle& engine) {
    auto txn = WriteTxn::begin(as_database(engine));
    // The expectation prints the engine's error before value() is reached.
    EXPECT_TRUE(txn.has_value()) << txn.error().debug_repr();
    return std::move(txn.value());
  }

  // Reads through a fresh read guard at the published sequence, so only committed data is seen; a
  // label the database has never named yields nullopt without a lookup.
  std::optional<NodeRecord> NodeByKey(const std::string& label, const std::string& key) {
    auto guard = engine_->begin_read();
    EXPECT_TRUE(guard.has_value());
    const auto id = guard->view().labels->node_labels.id_of(label);
    if (!id) return std::nullopt;
    const std::vector<NodeKeyRequest> request = {NodeKeyRequest{*id, key}};
    auto found = SourceList::of_view(guard->view(), guard->view().published_seq()).nodes_by_keys(request);
    EXPECT_TRUE(found.has_value());
    // One request was made, so the answer for it sits at index 0.
    return found ? (*found)[0] : std::nullopt;
  }

  // Same read path as NodeByKey, but asks for one edge by its from, to and label triple.
  std::optional<EdgeRecord> EdgeByTriple(NodeId from, NodeId to, const std::string& label) {
    auto guard = engine_->begin_read();
    EXPECT_TRUE(guard.has_value());
    const auto id = guard->view().labels->edge_labels.id_of(label);
    if (!id) return std::nullopt;
    auto found = SourceList::of_view(guard->view(), guard->view().published_seq()).edge_by_triple(from, to, *id);
    EXPECT_TRUE(found.has_value());
    return found ? *found : std::nullopt;
  }

  EngineHandle engine_;
  // Empty: no statement here uses parameters.
  GqlParamMap params_;
  // Set by each Commit; zero until a statement commits.
  std::size_t replacements_ = 0;
  // Filled in SetUp; berlin_ keeps the id of the deleted node so tests can check a recreated
  // berlin gets another.
  NodeId paris_ = 0, berlin_ = 0, alice_ = 0, bob_ = 0, rome_ = 0, carol_ = 0;
  EdgeId alice_paris_ = 0, bob_rome_ = 0;
};

// The binding a row holds for `alias`: "id N", "created N", "null" or "unbound".
std::string NodeBinding(const GqlMutationInputRow& row, const std::string& alias) {
  // A created binding wins, and an alias must never be both created and matched in one row.
  if (auto created = row.created_node_aliases.find(alias); created != row.created_node_aliases.end()) {
    EXPECT_FALSE(row.matched_nodes.contains(alias)) << alias;
    return "created " + std::to_string(created->second);
  }
  auto bound = row.matched_nodes.find(alias);
  if (bound == row.matched_nodes.end()) return "unbound";
  // A matched entry holding no id is the null binding a skipped row leaves.
  return bound->second ? "id " + std::to_string(*bound->second) : "null";
}

// Edge counterpart of NodeBinding, with the same texts and the same created-versus-matched check.
std::string EdgeBinding(const GqlMutationInputRow& row, const std::string& alias) {
  if (auto created = row.created_edge_aliases.find(alias); created != row.created_edge_aliases.end()) {
    EXPECT_FALSE(row.matched_edges.contains(alias)) << alias;
    return "created " + std::to_string(created->second);
  }
  auto bound = row.matched_edges.find(alias);
  if (bound == row.matched_edges.end()) return "unbound";
  return bound->second ? "id " + std::to_string(*bound->second) : "null";
}

// Matches the "id N" text NodeBinding and EdgeBinding return for matched elements.
std::string IdText(std::uint64_t id) {
  return "id " + std::to_string(id);
}

TEST_F(GqlMergeTest, NodeMergeMatchesOrCreatesPerRowAndCommits) {
  // Six rows cover a segment hit, a memtable hit, a new key, a repeat of a key created earlier in
  // the statement, a key deleted in the memtable, and a repeat of a segment hit.
  Statement s =
      Prepare("MATCH (p) MERGE (c:City {elementKey: p.city}) ON CREATE SET c.made = 1 ON MATCH SET c.seen = true",
              {
                  Key(Text("paris")),   // in the segment
                  Key(Text("rome")),    // in the memtable
                  Key(Text("oslo")),    // nowhere: created
                  Key(Text("oslo")),    // created by the row before
                  Key(Text("berlin")),  // deleted in the memtable: created again
                  Key(Text("paris")),
              });
  WriteTxn txn = Begin();
  auto ran = Run(s, txn);
  ASSERT_TRUE(ran.has_value()) << ran.error().debug_repr();

  // Created indexes count per statement: oslo is created first (0) and berlin second (1); rows 3
  // and 5 reuse the targets of rows 2 and 0.
  const std::vector<std::string> bindings = {IdText(paris_), IdText(rome_), "created 0",
                                             "created 0",    "created 1",   IdText(paris_)};
  for (std::size_t i = 0; i < s.rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(NodeBinding(s.rows[i], "c"), bindings[i]);
  }
  // Only the rows that created a node own it; a row matching a created node only changes it.
  EXPECT_EQ(s.rows[2].created_node_indexes, (std::set<std::uint64_t>{0}));
  EXPECT_TRUE(s.rows[3].created_node_indexes.empty());
  EXPECT_EQ(s.rows[3].touched_created_nodes, (std::set<std::uint64_t>{0}));
  EXPECT_EQ(s.rows[4].created_node_indexes, (std::set<std::uint64_t>{1}));

  ASSERT_EQ(s.state.created_nodes.size(), 2u);
  // The local alias embeds the creating row's index and the MERGE alias: row 2 made oslo, row 4
  // made berlin.
  EXPECT_EQ(s.state.created_nodes[0].local, TxnLocalRef::of_alias("__gql_merge_node_2_c"));
  EXPECT_EQ(s.state.created_nodes[1].local, TxnLocalRef::of_alias("__gql_merge_node_4_c"));
  EXPECT_EQ(s.state.created_nodes[0].labels, (std::vector<std::string>{"City"}));
  EXPECT_EQ(s.state.created_nodes[0].key, "oslo");
  // Oslo carries both sets: `made` from row 2's ON CREATE and `seen` from row 3's ON MATCH on the
  // created node; berlin was matched by no later row, so it has only `made`.
  EXPECT_EQ(s.state.created_nodes[0].props,
            Props({{"made", PropValue::integer(1)}, {"seen", PropValue::boolean(true)}}));
  EXPECT_EQ(s.state.created_nodes[1].props, Props({{"made", PropValue::integer(1)}}));
  // Each matched node loaded once; two creates counted; three distinct keys and two loads hit the store.
  EXPECT_EQ(s.state.node_targets.size(), 2u);
  EXPECT_EQ(s.state.book.touched_nodes, (std::vector<NodeId>{paris_, rome_}));
  EXPECT_EQ(s.state.op_count, 2u);
  // Four distinct keys are asked (paris, rome, oslo, berlin) and two existing nodes loaded (paris,
  // rome): 4 + 2.
  EXPECT_EQ(s.overlay.lookups, 4u + 2u);

  auto committed = Commit(s, txn);
  ASSERT_TRUE(committed.has_value()) << committed.error().debug_repr();
  // Paris and rome each changed once by ON MATCH, so two replacements; the created nodes are
  // staged separately.
  EXPECT_EQ(replacements_, 2u);
  auto oslo = NodeByKey("City", "oslo");
  ASSERT_TRUE(oslo.has_value());
  EXPECT_EQ(oslo->id, committed->node_aliases.at(TxnLocalRef::of_alias("__gql_merge_node_2_c")));
  EXPECT_EQ(oslo->props, Props({{"made", PropValue::integer(1)}, {"seen", PropValue::boolean(true)}}));
  // No weight was given, so a merged node is committed with weight 1.0.
  EXPECT_EQ(oslo->weight, 1.0f);
  auto berlin = NodeByKey("City", "berlin");
  ASSERT_TRUE(berlin.has_value());
  // The recreated berlin is a new node, not the deleted one.
  EXPECT_NE(berlin->id, berlin_);
  for (const NodeId id : {paris_, rome_}) {
    auto stored = node_of(engine_, id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->props, Props({{"seen", PropValue::boolean(true)}}));
  }
}

TEST_F(GqlMergeTest, LaterMergeOperationsSeeTheOverlayButNotCreatedNodes) {
  // Each MERGE has its own key expression, and so its own cell.
  auto keys = [&](const char* key) {
    // Key fills `_gql_mut_expr_0` for the first MERGE; the second MERGE reads `_gql_mut_expr_1`,
    // given the same key here.
    Cells cells = Key(Text(key));
    cells.emplace("_gql_mut_expr_1", Text(key));
    return cells;
  };
  Statement s = Prepare(
      "MATCH (p) MERGE (a:City {elementKey: p.city}) MERGE (b:City {elementKey: p.city}) ON MATCH SET b.again = 2",
      {keys("rome"), keys("lima")});
  WriteTxn txn = Begin();
  auto ran = Run(s, txn);
  ASSERT_TRUE(ran.has_value()) << ran.error().debug_repr();
  // Both MERGEs match rome in row 0; in row 1 the first creates lima and the second matches that
  // created node through the overlay.
  EXPECT_EQ(NodeBinding(s.rows[0], "b"), IdText(rome_));
  EXPECT_EQ(NodeBinding(s.rows[1], "a"), "created 0");
  EXPECT_EQ(NodeBinding(s.rows[1], "b"), "created 0");
  ASSERT_EQ(s.state.created_nodes.size(), 1u);
  // The ON MATCH of the second MERGE lands on the node the first created, so the created node
  // carries `again`.
  EXPECT_EQ(s.state.created_nodes[0].props, Props({{"again", PropValue::integer(2)}}));
  // The second operation asks for its two keys but loads nothing new.
  EXPECT_EQ(s.overlay.lookups, (2u + 1u) + (2u + 0u));
  // Only one node was created across both operations.
  EXPECT_EQ(s.state.op_count, 1u);

  // A node that CREATE planned is not in the overlay: MERGE plans its own with the same label and key.
  Statement c = Prepare("MATCH (p) MERGE (m:City {elementKey: p.city})", {Key(Text("lima"))});
  // Stands in for a node an earlier CREATE planned in this statement: same label and key, bound to
  // alias n in row 0.
  c.state.created_nodes.push_back(GqlCreatedNode{{"City"}, "lima", {}, 1.0f, TxnLocalRef::of_alias("n")});
  c.rows[0].created_node_aliases.emplace("n", 0);
  WriteTxn other = Begin();
  ASSERT_TRUE(Run(c, other).has_value());
  ASSERT_EQ(c.state.created_nodes.size(), 2u);
  // The MERGE creates its own node at index 1 rather than matching the one at index 0.
  EXPECT_EQ(NodeBinding(c.rows[0], "m"), "created 1");
}

TEST_F(GqlMergeTest, ApplicationTimeActionsReadTheBoundAlias) {
  // The evaluator stands for the one of the statement: it reports which element `c` is bound to when the
  // item runs, so the alias must be bound before its items.
  std::vector<std::string> seen;
  // Returns 7 for any expression and records c's binding at the moment the item is evaluated.
  const GqlMutationActionEvaluator evaluate = [&](const GqlMutationExpr&, const GqlMutationInputRow& row) {
    seen.push_back(NodeBinding(row, "c"));
    return Result<GqlValue>(GqlValue(std::int64_t{7}));
  };
  Statement s =
      Prepare("MATCH (p) MERGE (c:City {elementKey: p.city}) ON CREATE SET c.n = c.made ON MATCH SET c.n = c.n",
              {Key(Text("paris")), Key(Text("oslo")), Key(Text("oslo"))});
  WriteTxn txn = Begin();
  auto ran = Run(s, txn, true, evaluate);
  ASSERT_TRUE(ran.has_value()) << ran.error().debug_repr();
  // Order follows the rows: paris matched, oslo created, then the second oslo row matching the
  // created node.
  EXPECT_EQ(seen, (std::vector<std::string>{IdText(paris_), "created 0", "created 0"}));
  // The matched segment node's working copy holds the evaluator's value under `n`.
  EXPECT_EQ(s.state.node_targets.at(paris_).working.props, Props({{"n", PropValue::integer(7)}}));
}

TEST_F(GqlMergeTest, NodeMergeRefusals) {
  struct Case {
    std::string name;
    GraphValue key;
    bool close_txn = false;
    std::uint64_t used = 0;
    std::uint64_t cap = UINT64_MAX;
    ErrorKind kind = ErrorKind::InvalidOperation;
    std::string message;
  };
  // Null, non-string and empty keys all give this one message.
  const std::string key_error = "GQL MERGE node key must be a non-empty string";
  const std::vector<Case> cases = {
      {"null key", GraphValue::null(), false, 0, UINT64_MAX, ErrorKind::InvalidOperation, key_error},
      {"integer key", GraphValue(std::int64_t{3}), false, 0, UINT64_MAX, ErrorKind::InvalidOperation, key_error},
      {"empty key", Text(""), false, 0, UINT64_MAX, ErrorKind::InvalidOperation, key_error},
      // The rows' keys are checked before the transaction.
      {"empty key, closed", Text(""), true, 0, UINT64_MAX, ErrorKind::InvalidOperation, key_error},
      {"closed", Text("x"), true, 0, UINT64_MAX, ErrorKind::TxnClosed, ""},
      {"cap", Text("x"), false, 0, 2, ErrorKind::InvalidOperation,
       "GQL mutation max_mutation_ops exceeded: attempted 3, cap 2"},
      {"cap after earlier ops", Text("x"), false, 1, 3, ErrorKind::InvalidOperation,
       "GQL mutation max_mutation_ops exceeded: attempted 4, cap 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three rows with distinct keys: the case's key, then two new ones.
    Statement s = Prepare("MATCH (p) MERGE (c:City {elementKey: p.city}) ON CREATE SET c.made = 1",
                          {Key(c.key), Key(Text("y")), Key(Text("z"))});
    // Pre-existing ops from earlier operations count toward the cap.
    s.state.op_count = c.used;
    s.state.max_mutation_ops = c.cap;
    WriteTxn txn = Begin();
    if (c.close_txn) {
      ASSERT_TRUE(txn.rollback().has_value());
    }
    auto ran = Run(s, txn);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().kind(), c.kind) << ran.error().debug_repr();
    if (!c.message.empty()) {
      EXPECT_EQ(ran.error().message(), c.message);
    }
    // Nothing was applied to any row.
    EXPECT_TRUE(s.state.created_nodes.empty());
    // The refusal happens before any row is applied: op_count keeps its starting value and no row
    // gains a binding.
    EXPECT_EQ(s.state.op_count, c.used);
    for (const auto& row : s.rows) EXPECT_EQ(NodeBinding(row, "c"), "unbound");
  }

  // A closed transaction refuses even an operation without rows; an open one has nothing to do.
  Statement empty = Prepare("MATCH (p) MERGE (c:City {elementKey: p.city})", {});
  WriteTxn closed = Begin();
  ASSERT_TRUE(closed.rollback().has_value());
  auto refused = Run(empty, closed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::TxnClosed);
  WriteTxn open = Begin();
  // With no rows and an open transaction the MERGE succeeds without asking the store anything.
  ASSERT_TRUE(Run(empty, open).has_value());
  EXPECT_EQ(empty.overlay.lookups, 0u);

  // A key slot the row lacks, and a label no node may carry.
  const auto& merge = std::get<GqlMutationMerge>(empty.plan.ops[0]);
  const auto& planned = std::get<GqlMergeNodeTarget>(merge.target);
  // Rebuilt from the planned target with the key taken as an expression ref index, so the call can
  // be made directly on hand-built rows.
  GqlMergeNodeTarget target{planned.alias, planned.label, std::get<std::uint64_t>(planned.key)};
  // A default row carries no values, so expression ref #0 cannot be read.
  std::vector<GqlMutationInputRow> rows(1);
  const GqlMergeContext context{empty.plan, params_, open, {}, kNow, true};
  auto missing = gql_merge_node(merge, target, rows, context, empty.overlay, empty.state);
  ASSERT_FALSE(missing.has_value());
  ExpectInvalid(missing.error(), "GQL mutation expression ref #0 is missing from execution row");
  rows[0].values = {Text("k")};
  // A 300-character name fails validate_label_token_name, and the MERGE reports that same message,
  // so the test does not hardcode the length limit.
  target.label.name = std::string(300, 'L');
  auto bad_label = gql_merge_node(merge, target, rows, context, empty.overlay, empty.state);
  ASSERT_FALSE(bad_label.has_value());
  auto expected = validate_label_token_name(target.label.name);
  ASSERT_FALSE(expected.has_value());
  EXPECT_EQ(bad_label.error().message(), expected.error().message());
}

TEST_F(GqlMergeTest, UnknownLabelCreatesEveryDistinctKey) {
  // Planet names no label in the database, so no key can match and each distinct key is created.
  Statement s = Prepare("MATCH (p) MERGE (c:Planet {elementKey: p.name})",
                        {Key(Text("mars")), Key(Text("venus")), Key(Text("mars"))});
  WriteTxn txn = Begin();
  ASSERT_TRUE(Run(s, txn).has_value());
  EXPECT_EQ(s.state.created_nodes.size(), 2u);
  // The third row's mars reuses the node the first row created.
  EXPECT_EQ(NodeBinding(s.rows[2], "c"), "created 0");
  // Two distinct keys asked, no existing node loaded: 2 + 0.
  EXPECT_EQ(s.overlay.lookups, 2u);
  auto committed = Commit(s, txn);
  ASSERT_TRUE(committed.has_value()) << committed.error().debug_repr();
  EXPECT_TRUE(NodeByKey("Planet", "mars").has_value());
  EXPECT_TRUE(NodeByKey("Planet", "venus").has_value());
}

TEST_F(GqlMergeTest, RelationshipMergeMatchesOrCreatesPerRowAndCommits) {
  const std::string text =
      "MATCH (a) OPTIONAL MATCH (b) MERGE (a)-[r:LIVES_IN]->(b) ON CREATE SET r.made = 1 ON MATCH SET r.hits = 2";
  // An absent endpoint becomes a null id cell, as an OPTIONAL MATCH that found nothing would
  // leave.
  auto row = [](std::optional<NodeId> a, std::optional<NodeId> b) {
    return Cells{{"_gql_mut_id_a", a ? Id(*a) : GraphValue::null()},
                 {"_gql_mut_id_b", b ? Id(*b) : GraphValue::null()}};
  };
  Statement s = Prepare(text, {
                                  row(alice_, paris_),        // in the segment
                                  row(bob_, rome_),           // in the memtable
                                  row(carol_, std::nullopt),  // skipped
                                  row(alice_, paris_),        // the same edge again
                                  row(carol_, paris_),        // created
                                  row(carol_, paris_),        // created by the row before
                              });
  WriteTxn txn = Begin();
  auto ran = Run(s, txn);
  ASSERT_TRUE(ran.has_value()) << ran.error().debug_repr();

  // Row 2 has no b, so r is bound to null and the row is left unaffected; row 3 repeats row 0's
  // triple and gets the same edge.
  const std::vector<std::string> bindings = {IdText(alice_paris_), IdText(bob_rome_), "null",
                                             IdText(alice_paris_), "created 0",       "created 0"};
  for (std::size_t i = 0; i < s.rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(EdgeBinding(s.rows[i], "r"), bindings[i]);
  }
  EXPECT_FALSE(s.rows[2].affected);
  EXPECT_EQ(s.rows[4].created_edge_indexes, (std::set<std::uint64_t>{0}));
  EXPECT_TRUE(s.rows[5].created_edge_indexes.empty());
  // Row 2's null endpoint is counted once as a null target.
  EXPECT_EQ(s.state.book.null_targets, 1u);
  ASSERT_EQ(s.state.created_edges.size(), 1u);
  const GqlCreatedEdge& made = s.state.created_edges[0];
  // The local alias embeds the creating row, row 4.
  EXPECT_EQ(made.local, TxnLocalRef::of_alias("__gql_merge_edge_4_r"));
  EXPECT_EQ(made.from, TxnNodeRef::id(carol_));
  EXPECT_EQ(made.to, TxnNodeRef::id(paris_));
  EXPECT_EQ(made.label, "LIVES_IN");
  // A created edge is valid from the context clock, open-ended to INT64_MAX.
  EXPECT_EQ(made.valid_from, kNow);
  EXPECT_EQ(made.valid_to, INT64_MAX);
  // Row 4's ON CREATE sets `made`; row 5 matches the created edge and its ON MATCH adds `hits`.
  EXPECT_EQ(made.props, Props({{"made", PropValue::integer(1)}, {"hits", PropValue::integer(2)}}));
  // Three distinct triples asked, two edges loaded, each once.
  EXPECT_EQ(s.state.edge_targets.size(), 2u);
  // Three distinct triples asked (alice-paris, bob-rome, carol-paris) and two existing edges
  // loaded: 3 + 2.
  EXPECT_EQ(s.overlay.lookups, 3u + 2u);
  EXPECT_EQ(s.state.op_count, 1u);

  auto committed = Commit(s, txn);
  ASSERT_TRUE(committed.has_value()) << committed.error().debug_repr();
  auto created = EdgeByTriple(carol_, paris_, "LIVES_IN");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->id, committed->edge_aliases.at(TxnLocalRef::of_alias("__gql_merge_edge_4_r")));
  EXPECT_EQ(created->valid_from, kNow);
  EXPECT_EQ(created->valid_to, INT64_MAX);
  EXPECT_EQ(created->props, Props({{"made", PropValue::integer(1)}, {"hits", PropValue::integer(2)}}));
  for (const EdgeId id : {alice_paris_, bob_rome_}) {
    auto stored = edge_of(engine_, id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->props, Props({{"hits", PropValue::integer(2)}}));
  }
  // No row asked for carol to rome, so no such edge exists after commit.
  EXPECT_FALSE(EdgeByTriple(carol_, rome_, "LIVES_IN").has_value());
}

// A MERGE with no ON MATCH items that matches an existing edge changes nothing, so no replacement
// is collected for it.
TEST_F(GqlMergeTest, MatchedEdgeWithoutChangesIsNotRewritten) {
  Statement s = Prepare("MATCH (a) MATCH (b) MERGE (a)-[r:LIVES_IN]->(b)",
                        {{{"_gql_mut_id_a", Id(alice_)}, {"_gql_mut_id_b", Id(paris_)}}});
  WriteTxn txn = Begin();
  ASSERT_TRUE(Run(s, txn).has_value());
  EXPECT_EQ(EdgeBinding(s.rows[0], "r"), IdText(alice_paris_));
  EXPECT_FALSE(s.rows[0].affected);
  EXPECT_TRUE(s.state.created_edges.empty());
  auto replacements = gql_collect_target_replacements(s.state);
  ASSERT_TRUE(replacements.has_value());
  EXPECT_TRUE(replacements->empty());
}

TEST_F(GqlMergeTest, RelationshipsToMergedNodesUseTheOverlayOnly) {
  // Both rows end at paris; the node MERGE creates `a` in the first row and matches it in the second.
  Statement s = Prepare(
      "MATCH (b) MERGE (a:City {elementKey: 'x'}) MERGE (a)-[r:LOCATED_IN]->(b) MERGE (a)-[s:LOCATED_IN]->(b) ON MATCH "
      "SET s.again = 1",
      {{{"_gql_mut_id_b", Id(paris_)}}, {{"_gql_mut_id_b", Id(paris_)}}});
  WriteTxn txn = Begin();
  auto ran = Run(s, txn);
  ASSERT_TRUE(ran.has_value()) << ran.error().debug_repr();
  // Row 0 creates a, creates r from it, and s matches r's triple; row 1 matches all three through
  // the overlay.
  for (const auto& row : s.rows) {
    EXPECT_EQ(NodeBinding(row, "a"), "created 0");
    EXPECT_EQ(EdgeBinding(row, "r"), "created 0");
    EXPECT_EQ(EdgeBinding(row, "s"), "created 0");
  }
  ASSERT_EQ(s.state.created_edges.size(), 1u);
  // The edge's start is the created node, referenced through its local alias rather than a stored
  // id.
  EXPECT_EQ(s.state.created_edges[0].from, TxnNodeRef::local(TxnLocalRef::of_alias("__gql_merge_node_0_a")));
  EXPECT_EQ(s.state.created_edges[0].local, TxnLocalRef::of_alias("__gql_merge_edge_0_r"));
  EXPECT_EQ(s.state.created_edges[0].props, Props({{"again", PropValue::integer(1)}}));
  // The node MERGE asked for its key once; no triple had two existing endpoints.
  EXPECT_EQ(s.overlay.lookups, 1u);
  // One node and one edge were created.
  EXPECT_EQ(s.state.op_count, 2u);

  auto committed = Commit(s, txn);
  ASSERT_TRUE(committed.has_value()) << committed.error().debug_repr();
  auto x = NodeByKey("City", "x");
  ASSERT_TRUE(x.has_value());
  auto edge = EdgeByTriple(x->id, paris_, "LOCATED_IN");
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->props, Props({{"again", PropValue::integer(1)}}));
}

TEST_F(GqlMergeTest, RelationshipMergeRefusals) {
  const std::string text = "MATCH (a) MATCH (b) MERGE (a)-[r:LIVES_IN]->(b) ON CREATE SET r.made = 1";
  // Both rows ask for triples that do not exist, so each would create an edge.
  const std::vector<Cells> two_new = {{{"_gql_mut_id_a", Id(carol_)}, {"_gql_mut_id_b", Id(paris_)}},
                                      {{"_gql_mut_id_a", Id(carol_)}, {"_gql_mut_id_b", Id(rome_)}}};
  struct Case {
    std::string name;
    std::vector<Cells> rows;
    bool close_txn = false;
    bool edge_uniqueness = true;
    std::uint64_t cap = UINT64_MAX;
    ErrorKind kind = ErrorKind::InvalidOperation;
    std::string message;
  };
  const std::string uniqueness = "GQL relationship MERGE requires edge_uniqueness=true";
  const std::vector<Case> cases = {
      {"closed", two_new, true, true, UINT64_MAX, ErrorKind::TxnClosed, ""},
      {"closed, no rows", {}, true, false, UINT64_MAX, ErrorKind::TxnClosed, ""},
      {"not unique", two_new, false, false, UINT64_MAX, ErrorKind::InvalidOperation, uniqueness},
      {"not unique, no rows", {}, false, false, UINT64_MAX, ErrorKind::InvalidOperation, uniqueness},
      {"cap", two_new, false, true, 1, ErrorKind::InvalidOperation,
       "GQL mutation max_mutation_ops exceeded: attempted 2, cap 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Statement s = Prepare(text, c.rows);
    s.state.max_mutation_ops = c.cap;
    WriteTxn txn = Begin();
    if (c.close_txn) {
      ASSERT_TRUE(txn.rollback().has_value());
    }
    auto ran = Run(s, txn, c.edge_uniqueness);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().kind(), c.kind) << ran.error().debug_repr();
    if (!c.message.empty()) {
      EXPECT_EQ(ran.error().message(), c.message);
    }
    EXPECT_TRUE(s.state.created_edges.empty());
    // Every refusal leaves all rows without an r binding.
    for (const auto& row : s.rows) EXPECT_EQ(EdgeBinding(row, "r"), "unbound");
  }

  // An endpoint alias the row does not carry fails before the transaction is looked at.
  Statement s = Prepare(text, two_new);
  const auto& merge = std::get<GqlMutationMerge>(s.plan.ops[0]);
  GqlMergeRelationshipTarget target = std::get<GqlMergeRelationshipTarget>(merge.target);
  // Points the end at an alias no row binds.
  target.to = "nowhere";
  WriteTxn closed = Begin();
  ASSERT_TRUE(closed.rollback().has_value());
  // With a closed transaction and uniqueness off, the missing alias is still reported, so endpoint
  // resolution comes before both checks.
  const GqlMergeContext context{s.plan, params_, closed, {}, kNow, false};
  auto missing = gql_merge_relationship(merge, target, s.rows, context, s.overlay, s.state);
  ASSERT_FALSE(missing.has_value());
  ExpectInvalid(missing.error(), "GQL CREATE endpoint alias 'nowhere' was not materialized");

  // A label no edge may carry fails once a triple has to be asked of the snapshot.
  target = std::get<GqlMergeRelationshipTarget>(merge.target);
  target.label.name = std::string(300, 'T');
  WriteTxn open = Begin();
  const GqlMergeContext open_context{s.plan, params_, open, {}, kNow, true};
  // Both endpoints exist, so a triple must be asked of the snapshot, and that is where the
  // 300-character label is refused with the validator's message.
  auto bad_label = gql_merge_relationship(merge, target, s.rows, open_context, s.overlay, s.state);
  ASSERT_FALSE(bad_label.has_value());
  auto expected = validate_label_token_name(target.label.name);
  ASSERT_FALSE(expected.has_value());
  EXPECT_EQ(bad_label.error().message(), expected.error().message());
  EXPECT_TRUE(s.state.created_edges.empty());
}

TEST_F(GqlMergeTest, DatabaseWithoutEdgeUniquenessRefusesRelationshipMerge) {
  // A second database opened with default options, whose snapshot reports edge uniqueness off.
  EngineHandle plain = open_or_die(make_temp_dir(), immediate_options());
  WriteTxn txn = BeginOn(plain);
  ASSERT_FALSE(txn.snapshot()->edge_uniqueness);
  Statement s = Prepare("MATCH (a) MATCH (b) MERGE (a)-[r:T]->(b)", {});
  // The flag is passed from the snapshot, and the MERGE refuses even with no rows.
  auto ran = Run(s, txn, txn.snapshot()->edge_uniqueness);
  ASSERT_FALSE(ran.has_value());
  ExpectInvalid(ran.error(), "GQL relationship MERGE requires edge_uniqueness=true");
}

}  // namespace
}  // namespace velvaroot
