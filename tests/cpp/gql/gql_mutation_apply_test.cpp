// The operation loop of mutation statements end to end against a real database: statements lowered from
// text, input rows made from read-part cells in the planned column layout, the operations applied, the
// created identities compared with the store, then the staged operations and replacements committed
// through a write transaction and the stored graph read back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/read/merged_iteration.hpp"
#include "engine/txn/write_txn.hpp"
#include "engine/write_testing.hpp"
#include "gql/lower/lower_const.hpp"
#include "gql/exec/mutation_create_ops.hpp"
#include "gql/exec/mutation_delete.hpp"
#include "gql/exec/mutation_staging.hpp"
#include "gql/gql_mutation_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_mutation_testing;
using testing::as_database;
using testing::edge_input;
using testing::edge_of;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_input;
using testing::node_label_token;
using testing::node_of;
using testing::open_or_die;
using testing::value_or_die;

// A fixed statement clock handed to the operation loop; the CREATE test expects it as the
// validFrom of an edge that gives none.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Builds a property map from key/value pairs for comparison with stored props.
PropMap Props(std::vector<std::pair<std::string, PropValue>> entries) {
  PropMap map;
  for (auto& [key, value] : entries) map.set(key, std::move(value));
  return map;
}

// Writes every counter in a fixed order as prefix plus number. For example, "nc2 ... la3 lr0 ps2
// ... dt0" means two nodes created, three labels added and two properties set.
std::string CountsText(const GqlMutationChangeCounts& c) {
  return fmt::format("nc{} nu{} nd{} ec{} eu{} ed{} la{} lr{} ps{} pr{} sn{} dt{}", c.nodes_created, c.nodes_updated,
                     c.nodes_deleted, c.edges_created, c.edges_updated, c.edges_deleted, c.labels_added,
                     c.labels_removed, c.properties_set, c.properties_removed, c.skipped_null_targets,
                     c.duplicate_targets);
}

// One staged operation as text: "+node alias", "+edge from->to:label [alias]", "-node ref", "-edge ref".
std::string OpText(const TxnOp& op) {
  // Local endpoints and targets are written by the transaction's own text helpers. Any alternative
  // not handled below prints "?".
  return std::visit(
      [](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, txn_op::UpsertNode>) {
          return "+node " + o.alias.value_or("-");
        } else if constexpr (std::is_same_v<O, txn_op::UpsertEdge>) {
          return "+edge " + txn_node_ref_text(o.from) + "->" + txn_node_ref_text(o.to) + ":" + o.label + " " +
                 o.alias.value_or("-");
        } else if constexpr (std::is_same_v<O, txn_op::DeleteNode>) {
          return "-node " + txn_node_ref_text(o.target);
        } else if constexpr (std::is_same_v<O, txn_op::DeleteEdge>) {
          // A delete of a stored edge shows its numeric id; a delete of an edge made in the same
          // statement shows its local reference.
          if (const EdgeId* id = o.target.as_id()) return fmt::format("-edge Id({})", *id);
          return "-edge " + txn_local_ref_text(*o.target.as_local());
        } else {
          return "?";
        }
      },
      op);
}

std::vector<std::string> OpsTexts(const std::vector<TxnOp>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) out.push_back(OpText(op));
  return out;
}

// Every statement failure in these tests is an InvalidOperation, checked together with its exact
// message.
void ExpectInvalid(const EngineError& error, std::string_view message) {
  EXPECT_EQ(error.kind(), ErrorKind::InvalidOperation) << error.debug_repr();
  EXPECT_EQ(error.message(), message) << error.debug_repr();
}

// A read-part row by column: an alias names its id column, "#n" the column of expression n.
using Cells = std::map<std::string, GraphValue>;

// Each Open starts a new database in a fresh temporary directory. It adds three Person nodes and
// two edges: alice -KNOWS-> bob and carol -LIKES-> alice. Tests that call Open again therefore
// lose all earlier changes and get newly assigned ids.
class GqlMutationApply : public ::testing::Test {
 protected:
  void Open(bool edge_uniqueness) {
    auto options = immediate_options();
    options.edge_uniqueness = edge_uniqueness;
    engine_ = open_or_die(make_temp_dir(), options);
    alice_ = value_or_die(upsert_node(as_database(engine_), node_input({"Person"}, "alice")));
    bob_ = value_or_die(upsert_node(as_database(engine_), node_input({"Person"}, "bob")));
    carol_ = value_or_die(upsert_node(as_database(engine_), node_input({"Person"}, "carol")));
    knows_ = value_or_die(upsert_edge(as_database(engine_), edge_input(alice_, bob_, "KNOWS")));
    likes_ = value_or_die(upsert_edge(as_database(engine_), edge_input(carol_, alice_, "LIKES")));
  }
  // The default fixture store has edge uniqueness off; tests that need it reopen with Open(true).
  void SetUp() override { Open(false); }

  struct Run {
    // Starts as a failure, so a statement that fails to lower or plan reports "not run" instead of
    // a staging result.
    Result<GqlMutationStaging> staging = fail(EngineError::invalid_operation("not run"));
    Status checked;  // gql_check_create_targets
    // Set only when the final commit succeeded; CreatedNode and the commit checks read it.
    std::optional<TxnCommitResult> commit;
    Status committed;
  };

  struct Options {
    bool edge_uniqueness = false;
    std::uint64_t max_mutation_ops = 50000;
    GqlParamMap params;
  };

  // Lays out each row in the plan's column order, taking each name of each read-prefix column. An
  // id column resolves to the alias's cell and an expression column to its "#n" cell. A missing
  // cell fails the test but still adds a null, so the row keeps its width.
  std::vector<std::vector<GraphValue>> PageRows(const std::vector<Cells>& rows) {
    std::vector<std::vector<GraphValue>> page;
    for (const auto& cells : rows) {
      std::vector<GraphValue> row;
      for (const auto& column : plan_.read_prefix->columns) {
        for (const auto& name : gql_mutation_column_names(column)) {
          std::string key = name;
          // "_gql_mut_id_" is 12 characters, so "_gql_mut_id_p" looks up cell "p".
          if (name.starts_with("_gql_mut_id_")) key = name.substr(12);
          // "_gql_mut_expr_" is 14 characters, so "_gql_mut_expr_0" looks up cell "#0".
          if (name.starts_with("_gql_mut_expr_")) key = "#" + name.substr(14);
          auto found = cells.find(key);
          if (found == cells.end()) {
            ADD_FAILURE() << "no cell for column " << name;
            row.push_back(GraphValue::null());
          } else {
            row.push_back(found->second);
          }
        }
      }
      page.push_back(std::move(row));
    }
    return page;
  }

  // Lowers `text`, makes the input rows (one empty row without a read part), applies the operations in a
  // fresh transaction, checks the created identities against the store and, when all that succeeded,
  // stages and commits.
  Run Execute(std::string_view text, const std::vector<Cells>& rows = {}) { return Execute(text, rows, Options{}); }
  // Each step runs only if the previous one succeeded. A failure in lowering, row building or
  // beginning the transaction is a test failure. A failure in applying, the identity check,
  // staging or commit is recorded in Run for the test to inspect.
  Run Execute(std::string_view text, const std::vector<Cells>& rows, const Options& options) {
    Run run;
    auto lowered = Lower(text, options.params);
    if (!lowered) {
      ADD_FAILURE() << lowered.error().debug_repr();
      return run;
    }
    auto plan = gql_lower_mutation_rows(std::move(*lowered), options.params, GqlExecutionOptions{});
    if (!plan) {
      ADD_FAILURE() << plan.error().debug_repr();
      return run;
    }
    // plan_ must be set before PageRows, which reads its read-prefix columns.
    plan_ = std::move(*plan);
    const GraphParamMap graph_params = gql_params_to_graph_values(options.params);
    const auto needs = gql_mutation_row_expr_needs(plan_);
    std::vector<GqlMutationInputRow> input;
    // With a read part, the given cells become the input rows, and none gives no rows at all.
    // Without one, there is exactly one empty row, so a CREATE-only statement runs once.
    if (plan_.read_prefix) {
      auto converted = gql_mutation_prefix_rows(PageRows(rows), plan_, plan_.expressions.size(), needs, graph_params);
      if (!converted) {
        ADD_FAILURE() << converted.error().debug_repr();
        return run;
      }
      input = std::move(*converted);
    } else {
      auto single = gql_mutation_empty_input_row(plan_.expressions.size(), plan_.expressions, needs, graph_params);
      if (!single) {
        ADD_FAILURE() << single.error().debug_repr();
        return run;
      }
      input.push_back(std::move(*single));
    }
    // Every Execute uses its own write transaction on the current store.
    auto txn = WriteTxn::begin(as_database(engine_));
    if (!txn) {
      ADD_FAILURE() << txn.error().debug_repr();
      return run;
    }
    // The operations run over all input rows with the test's uniqueness setting, operation cap and
    // fixed clock.
    run.staging = gql_apply_mutation_ops(plan_, options.params, std::move(input), *txn, options.edge_uniqueness,
                                         options.max_mutation_ops, kNow, {});
    // On a failed apply nothing has been passed to the transaction, and it is never committed.
    if (!run.staging) return run;
    // Identities of created records are compared with the store only after all operations have
    // run, through the transaction's snapshot.
    run.checked = gql_check_create_targets(*txn->snapshot(), txn->is_closed(), *run.staging, options.edge_uniqueness);
    if (!run.checked) return run;
    run.committed = txn->stage(run.staging->staged_ops);
    // Replacements are added in staging order, and each is skipped once staging or an earlier
    // replacement has failed.
    for (const auto& update : run.staging->updates) {
      if (run.committed) run.committed = txn->add_replacement(update);
    }
    if (!run.committed) return run;
    auto result = txn->commit();
    if (!result) {
      run.committed = fail(std::move(result.error()));
      return run;
    }
    run.commit = std::move(*result);
    return run;
  }

  // Turns a statement-local alias into the node id the commit gave it. Precondition: the run
  // committed. An unknown alias fails the test and returns 0.
  NodeId CreatedNode(const Run& run, const std::string& local) {
    const auto& aliases = run.commit->node_aliases;
    auto found = aliases.find(TxnLocalRef::of_alias(local));
    if (found == aliases.end()) {
      ADD_FAILURE() << "no committed node " << local;
      return 0;
    }
    return found->second;
  }

  // The ids of the stored edges incident to `node`, either direction.
  std::vector<EdgeId> EdgesOf(NodeId node) {
    auto guard = engine_->begin_read();
    EXPECT_TRUE(guard.has_value());
    const std::vector<NodeId> nodes = {node};
    auto found = SourceList::of_view(guard->view(), guard->view().published_seq())
                     .incident_edges_of_nodes(nodes, Direction::Both, std::nullopt, 1000);
    EXPECT_TRUE(found.has_value());
    std::vector<EdgeId> live;
    for (EdgeId id : found.value_or(std::vector<EdgeId>{})) {
      if (edge_of(engine_, id)) live.push_back(id);
    }
    return live;
  }

  // Ids go into cells as unsigned graph values, the form the id columns carry.
  static GraphValue Id(std::uint64_t id) { return GraphValue(id); }

  EngineHandle engine_;
  GqlMutationPlan plan_;
  NodeId alice_ = 0, bob_ = 0, carol_ = 0;
  EdgeId knows_ = 0, likes_ = 0;
};

// ---- CREATE ----

TEST_F(GqlMutationApply, CreateWithoutReadPartStagesNamedRecordsAndCommits) {
  // Two nodes and two edges are created, so there are four operations. la3 counts Person and Admin
  // on a plus Person on b. ps2 counts age and since, because elementKey, weight and validTo go to
  // record fields, not properties.
  Run run = Execute(
      "CREATE (a:Person:Admin {elementKey: 'dave', age: 3, weight: 0.5})-[r:KNOWS {since: 7, validTo: "
      "9000000000000000000}]->"
      "(b:Person {elementKey: 'erin'})-[:LIKES]->(a)");
  ASSERT_TRUE(run.staging.has_value()) << run.staging.error().debug_repr();
  ASSERT_TRUE(run.checked.has_value()) << run.checked.error().debug_repr();
  ASSERT_TRUE(run.committed.has_value()) << run.committed.error().debug_repr();
  const GqlMutationStaging& s = *run.staging;
  EXPECT_EQ(CountsText(s.counts), "nc2 nu0 nd0 ec2 eu0 ed0 la3 lr0 ps2 pr0 sn0 dt0");
  EXPECT_EQ(s.mutation_ops, 4u);
  EXPECT_EQ(s.mutation_rows, 1u);
  EXPECT_EQ(s.db_hits, 0u);  // nothing was looked up
  // Created records are staged with generated local aliases. The anonymous LIKES edge has none and
  // prints "-".
  EXPECT_EQ(OpsTexts(s.staged_ops),
            (std::vector<std::string>{
                "+node __gql_create_node_0_0_a", "+node __gql_create_node_0_0_b",
                R"(+edge Local(Alias("__gql_create_node_0_0_a"))->Local(Alias("__gql_create_node_0_0_b")):KNOWS )"
                "__gql_create_edge_0_0_0_r",
                R"(+edge Local(Alias("__gql_create_node_0_0_b"))->Local(Alias("__gql_create_node_0_0_a")):LIKES -)"}));
  // One key entry per label of a created node: dave under Admin and Person, erin under Person.
  EXPECT_EQ(s.created_node_keys, (GqlCreatedNodeKeys{{"Admin", "dave"}, {"Person", "dave"}, {"Person", "erin"}}));
  EXPECT_TRUE(s.existing_endpoint_triples.empty());
  ASSERT_EQ(s.rows.size(), 1u);
  EXPECT_TRUE(s.rows[0].affected);
  EXPECT_EQ(s.rows[0].created_node_aliases.at("a"), 0u);
  EXPECT_EQ(s.rows[0].created_edge_aliases.at("r"), 0u);
  // Both edges the row created, in creation order 0 and 1.
  EXPECT_EQ(s.rows[0].created_edge_indexes, (std::set<std::uint64_t>{0, 1}));

  const NodeId dave = CreatedNode(run, "__gql_create_node_0_0_a");
  const NodeId erin = CreatedNode(run, "__gql_create_node_0_0_b");
  auto stored = node_of(engine_, dave);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->key, "dave");
  // weight went to the record field and elementKey to the key, so only age is left among the
  // props.
  EXPECT_EQ(stored->weight, 0.5f);
  EXPECT_EQ(stored->labels.count(), 2u);
  EXPECT_EQ(stored->props, Props({{"age", PropValue::integer(3)}}));
  const EdgeId r = run.commit->edge_aliases.at(TxnLocalRef::of_alias("__gql_create_edge_0_0_0_r"));
  auto edge = edge_of(engine_, r);
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->from, dave);
  EXPECT_EQ(edge->to, erin);
  EXPECT_EQ(edge->valid_from, kNow);  // absent validFrom takes the statement clock
  EXPECT_EQ(edge->valid_to, 9000000000000000000);
  EXPECT_EQ(edge->props, Props({{"since", PropValue::integer(7)}}));
  // erin has the incoming KNOWS from dave and the outgoing LIKES back to dave.
  EXPECT_EQ(EdgesOf(erin).size(), 2u);
}

TEST_F(GqlMutationApply, CreatePerInputRowSkipsPatternsOfNullBindings) {
  // Row 1 binds p to null: its patterns create nothing there and each counts one skipped target.
  const std::string text =
      "MATCH (p) CREATE (p)-[:TAGGED]->(t:Tag {elementKey: p.name}), (p)-[:SEEN]->(n:Seen {elementKey: p.name})";
  const GraphValue a(std::string("a")), b(std::string("b"));
  // Cells #0 and #1 carry the values for the two elementKey expressions, here p.name of each row.
  // Row 1 binds p to null.
  Run run = Execute(text, {{{"p", Id(alice_)}, {"#0", a}, {"#1", a}},
                           {{"p", GraphValue::null()}, {"#0", GraphValue::null()}, {"#1", GraphValue::null()}},
                           {{"p", Id(bob_)}, {"#0", b}, {"#1", b}}});
  ASSERT_TRUE(run.staging.has_value()) << run.staging.error().debug_repr();
  ASSERT_TRUE(run.committed.has_value()) << run.committed.error().debug_repr();
  const GqlMutationStaging& s = *run.staging;
  // Two rows times two patterns give four nodes and four edges. The null row skips both of its
  // patterns, giving sn2, and only two rows count as mutation rows.
  EXPECT_EQ(CountsText(s.counts), "nc4 nu0 nd0 ec4 eu0 ed0 la4 lr0 ps0 pr0 sn2 dt0");
  EXPECT_EQ(s.mutation_ops, 8u);
  const std::string alice = fmt::format("Id({})", alice_), bob = fmt::format("Id({})", bob_);
  EXPECT_EQ(OpsTexts(s.staged_ops), (std::vector<std::string>{
                                        "+node __gql_create_node_0_0_t",
                                        "+node __gql_create_node_0_1_n",
                                        "+node __gql_create_node_2_0_t",
                                        "+node __gql_create_node_2_1_n",
                                        "+edge " + alice + R"(->Local(Alias("__gql_create_node_0_0_t")):TAGGED -)",
                                        "+edge " + alice + R"(->Local(Alias("__gql_create_node_0_1_n")):SEEN -)",
                                        "+edge " + bob + R"(->Local(Alias("__gql_create_node_2_0_t")):TAGGED -)",
                                        "+edge " + bob + R"(->Local(Alias("__gql_create_node_2_1_n")):SEEN -)",
                                    }));
  ASSERT_EQ(s.rows.size(), 3u);
  EXPECT_EQ(s.mutation_rows, 2u);
  EXPECT_TRUE(s.rows[0].affected);
  EXPECT_FALSE(s.rows[1].affected);
  EXPECT_TRUE(s.rows[1].created_node_aliases.empty());
  EXPECT_TRUE(s.rows[1].created_edge_indexes.empty());
  EXPECT_TRUE(s.rows[2].affected);
  // Created-node indexes count across the whole statement: row 0 took 0 and 1, so row 2's t and n
  // are 2 and 3.
  EXPECT_EQ(s.rows[2].created_node_aliases.at("t"), 2u);
  EXPECT_EQ(s.rows[2].created_node_aliases.at("n"), 3u);
  EXPECT_TRUE(s.existing_endpoint_triples.empty());  // every edge has a created endpoint
  const NodeId tag_b = CreatedNode(run, "__gql_create_node_2_0_t");
  EXPECT_EQ(node_of(engine_, tag_b)->key, "b");
  // bob keeps the stored KNOWS from alice and gains the TAGGED and SEEN edges.
  EXPECT_EQ(EdgesOf(bob_).size(), 3u);  // KNOWS, TAGGED, SEEN
}

// A statement whose read part matches nothing runs no operation and stages nothing.
TEST_F(GqlMutationApply, NoInputRowsStageNothing) {
  // An empty row list with a read part means zero input rows, not one empty row, so no operation
  // runs.
  Run run = Execute("MATCH (p) CREATE (p)-[:T]->(t:Tag {elementKey: 'k'}) DETACH DELETE p", {});
  ASSERT_TRUE(run.staging.has_value()) << run.staging.error().debug_repr();
  ASSERT_TRUE(run.committed.has_value()) << run.committed.error().debug_repr();
  EXPECT_TRUE(run.staging->rows.empty());
  EXPECT_TRUE(run.staging->staged_ops.empty());
  EXPECT_EQ(run.staging->mutation_ops, 0u);
  EXPECT_EQ(run.staging->mutation_rows, 0u);
  EXPECT_EQ(run.staging->counts, GqlMutationChangeCounts{});
}

TEST_F(GqlMutationApply, FailuresEndTheStatementBeforeAnythingIsStaged) {
  GqlParamMap params;
  // $null is absent; $big is 2^63, one above the largest i64; $max is the largest i64.
  params.emplace("null", GqlParamValue{});
  params.emplace("big", GqlParamValue{std::uint64_t{1} << 63});
  params.emplace("max", GqlParamValue{std::numeric_limits<std::int64_t>::max()});
  struct Case {
    std::string text;
    std::string error;
    std::uint64_t max_ops = 50000;
    std::vector<Cells> rows = {};
  };
  const std::string edge = "CREATE (a:L {elementKey: 'k'})-[:T {";
  const std::string tail = "}]->(b:L {elementKey: 'j'})";
  // Each statement must fail inside the operation loop itself, so no case reaches the identity
  // check or the commit.
  const std::vector<Case> cases = {
      {"CREATE (a:L {elementKey: ''})", "GQL CREATE node key must be a non-empty string"},
      {"CREATE (a:L {elementKey: 5})", "GQL CREATE node key must be a non-empty string"},
      {"CREATE (a:L {elementKey: $null})", "GQL CREATE node key must be a non-empty string"},
      {"CREATE (a:L {elementKey: 'k', weight: 'heavy'})", "GQL CREATE node weight must be a finite number"},
      {edge + "weight: 1e300" + tail, "GQL CREATE edge weight is out of f32 range"},
      {edge + "validFrom: 'x'" + tail, "GQL CREATE validFrom must be an integer epoch millis value"},
      {edge + "validTo: $null" + tail, "GQL CREATE validTo must be an integer epoch millis value"},
      {edge + "validTo: 1.5" + tail, "GQL CREATE validTo must be an integer epoch millis value"},
      {edge + "validTo: $big" + tail, "GQL CREATE validTo is out of i64 range"},
      {edge + "validFrom: $max" + tail, "GQL CREATE edge validity window requires validFrom < validTo"},
      {edge + "validFrom: 5, validTo: 5" + tail, "GQL CREATE edge validity window requires validFrom < validTo"},
      // Identities are checked after all operations, with the labels SET and REMOVE left.
      {"CREATE (a:L {elementKey: 'k'}), (b:M:L {elementKey: 'k'})",
       "duplicate node CREATE target (L, k) in one statement"},
      {"CREATE (a:L {elementKey: 'k'}), (b:M {elementKey: 'k'}) SET a:M",
       "duplicate node CREATE target (M, k) in one statement"},
      {"MATCH (p) CREATE (t:Tag {elementKey: 'same'})",
       "duplicate node CREATE target (Tag, same) in one statement",
       50000,
       {{{"p", Id(alice_)}}, {{"p", Id(bob_)}}}},
      {"CREATE (a:L {elementKey: 'k'})-[r:T {validFrom: 5}]->(b:L {elementKey: 'j'}) SET validTo(r) = 5",
       "GQL SET edge validity window requires valid_from < valid_to"},
      {"MATCH ()-[r]->() SET validTo(r) = 0",
       "GQL SET edge validity window requires valid_from < valid_to",
       50000,
       {{{"r", Id(knows_)}}}},
      {"CREATE (a:L {elementKey: 'k'})", "GQL mutation max_mutation_ops exceeded: attempted 1, cap 0", 0},
      {edge + tail, "GQL mutation max_mutation_ops exceeded: attempted 3, cap 2", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Options options;
    options.params = params;
    options.max_mutation_ops = c.max_ops;
    Run run = Execute(c.text, c.rows, options);
    ASSERT_FALSE(run.staging.has_value());
    ExpectInvalid(run.staging.error(), c.error);
  }
  // Nothing of the failed statements reached the store.
  EXPECT_FALSE(node_label_token(engine_, "L").has_value());
  EXPECT_FALSE(node_label_token(engine_, "Tag").has_value());
  EXPECT_LT(edge_of(engine_, knows_)->valid_from, edge_of(engine_, knows_)->valid_to);
}

TEST_F(GqlMutationApply, EdgeTriplesAreUniqueWithinTheStatementWhenTheDatabaseSaysSo) {
  // With uniqueness on, the same FOLLOWS triple twice in one row and once in each of two equal
  // rows must both be refused.
  const std::string twice = "MATCH (a)-[r]->(b) CREATE (a)-[:FOLLOWS]->(b), (a)-[:FOLLOWS]->(b)";
  const std::string across_rows = "MATCH (a)-[r]->(b) CREATE (a)-[:FOLLOWS]->(b)";
  const Cells row = {{"a", Id(alice_)}, {"r", Id(knows_)}, {"b", Id(bob_)}};
  const std::string ids = fmt::format("(Id({}), Id({}), FOLLOWS)", alice_, bob_);
  Options unique;
  unique.edge_uniqueness = true;

  Run run = Execute(twice, {row}, unique);
  ASSERT_FALSE(run.staging.has_value());
  ExpectInvalid(run.staging.error(), "duplicate edge CREATE target " + ids + " in one statement");
  run = Execute(across_rows, {row, row}, unique);
  ASSERT_FALSE(run.staging.has_value());
  ExpectInvalid(run.staging.error(), "duplicate edge CREATE target " + ids + " in one statement");
  // The duplicate check also covers two created endpoints, compared by their local aliases.
  run = Execute("CREATE (a:L {elementKey: 'x'})-[:T]->(b:L {elementKey: 'y'})<-[:T]-(a)", {}, unique);
  ASSERT_FALSE(run.staging.has_value());
  ExpectInvalid(run.staging.error(), R"(duplicate edge CREATE target (Local(Alias("__gql_create_node_0_0_a")), )"
                                     R"(Local(Alias("__gql_create_node_0_0_b")), T) in one statement)");
  // Other labels or the reverse direction are other triples.
  run =
      Execute("MATCH (a)-[r]->(b) CREATE (a)-[:FOLLOWS]->(b), (b)-[:FOLLOWS]->(a), (a)-[:BLOCKS]->(b)", {row}, unique);
  ASSERT_TRUE(run.staging.has_value()) << run.staging.error().debug_repr();
  EXPECT_EQ(run.staging->existing_endpoint_triples.size(), 3u);
  EXPECT_TRUE(run.staging->existing_endpoint_triples.contains(std::make_tuple(bob_, alice_, std::string("FOLLOWS"))));

  // Without uniqueness the same triple twice makes two edges.
  const std::size_t before = EdgesOf(bob_).size();
  // Without uniqueness no triple is recorded, and the duplicate pattern commits as two edges with
  // different ids.
  run = Execute(twice, {row});
  ASSERT_TRUE(run.staging.has_value()) << run.staging.error().debug_repr();
  ASSERT_TRUE(run.committed.has_value()) << run.committed.error().debug_repr();
  EXPECT_EQ(run.staging->counts.edges_created, 2u);
  EXPECT_TRUE(run.staging->existing_endpoint_triples.empty());
  ASSERT_EQ(run.commit->edge_ids.size(), 2u);
  EXPECT_NE(run.commit->edge_ids[0], run.commit->edge_ids[1]);
  EXPECT_EQ(EdgesOf(bob_).size(), before + 2);
}

TEST_F(GqlMutationApply, CreatedIdentitiesAreComparedWithTheStore) {
  // Reopens with edge uniqueness on. The cases share this one store, and successful ones commit,
  // so the order of cases matters.
  Open(true);
  struct Case {
    std::string text;
    std::vector<Cells> rows;
    // Each statement must apply; the expected failures come from the identity check against the
    // store.
    std::string error;  // empty: the statement commits
  };
  const Cells pair = {{"a", Id(alice_)}, {"r", Id(knows_)}, {"b", Id(bob_)}};
  const std::vector<Case> cases = {
      {"CREATE (a:Person {elementKey: 'alice'})", {}, "GQL CREATE node target (Person, alice) already exists"},
      // Either label of a node can collide.
      {"CREATE (a:Admin:Person {elementKey: 'bob'})", {}, "GQL CREATE node target (Person, bob) already exists"},
      // A label the store has never seen is not looked up and cannot collide.
      {"CREATE (a:Fresh {elementKey: 'alice'})", {}, ""},
      {"MATCH (a)-[r]->(b) CREATE (a)-[:KNOWS]->(b)",
       {pair},
       fmt::format("GQL CREATE edge target ({}, {}, KNOWS) already exists", alice_, bob_)},
      // Nodes are checked first.
      {"MATCH (a)-[r]->(b) CREATE (a)-[:KNOWS]->(b), (c:Person {elementKey: 'carol'})",
       {pair},
       "GQL CREATE node target (Person, carol) already exists"},
      {"MATCH (a)-[r]->(b) CREATE (b)-[:KNOWS]->(a), (a)-[:NEVER]->(b)", {pair}, ""},
      // An endpoint created by the statement cannot exist in the store yet.
      {"MATCH (a)-[r]->(b) CREATE (a)-[:KNOWS]->(z:Person {elementKey: 'zed'})", {pair}, ""},
  };
  Options unique;
  unique.edge_uniqueness = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Run run = Execute(c.text, c.rows, unique);
    ASSERT_TRUE(run.staging.has_value()) << run.staging.error().debug_repr();
    if (c.error.empty()) {
      ASSERT_TRUE(run.checked.has_value()) << run.checked.error().debug_repr();
      ASSERT_TRUE(run.committed.has_value()) << run.committed.error().debug_repr();
      continue;
    }
    ASSERT_FALSE(run.checked.has_value());
    ExpectInvalid(run.checked.error(), c.error);
  }
  // What the successful statements made now collides in its turn.
  Run again = Execute("CREATE (a:Fresh {elementKey: 'alice'})", {}, unique);
  ASSERT_FALSE(again.checked.has_value());
  ExpectInvalid(again.checked.error(), "GQL CREATE node target (Fresh, alice) already exists");
  again = Execute("MATCH (a)-[r]->(b) CREATE (b)-[:KNOWS]->(a)", {pair}, unique);
  ASSERT_FALSE(again.checked.has_value());
  ExpectInvalid(again.checked.error(),
                fmt::format("GQL CREATE edge target ({}, {}, KNOWS) already exists", bob_, alice_));

  // A closed transaction is refused before any lookup; a statement that creates nothing looks nothing up.
  auto guard = engine_->begin_read();
  ASSERT_TRUE(guard.has_value());
  GqlMutationStaging staging;
  // A transaction marked closed is refused with TxnClosed. The same empty staging with an open one
  // succeeds, because nothing was created and nothing needs a lookup.
  auto closed = gql_check_create_targets(guard->view(), true, staging, true);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), ErrorKind::TxnClosed);
  EXPECT_TRUE(gql_check_create_targets(guard->view(), false, staging, true).has_value());
  // An invalid label name is the lookup's error, not "unknown".
  staging.created_node_keys.emplace(" padded", "k");
  auto invalid = gql_check_create_targets(guard->view(), false, staging, true);
  ASSERT_FALSE(invalid.has_value());
  ExpectInvalid(invalid.error(), "label token name must not contain leading or trailing whitespace");
}

// With uniqueness off there is no identity lookup for edges, and bob ends with two KNOWS edges
// from alice.
TEST_F(GqlMutationApply, CreateWithoutEdgeUniquenessRepeatsAStoredTriple) {
  Run run =
      Execute("MATCH (a)-[r]->(b) CREATE (a)-[:KNOWS]->(b)", {{{"a", Id(alice_)}, {"r", Id(knows_)}, {"b", Id(bob_)}}});
  ASSERT_TRUE(run.staging.has_value()) << run.staging.error().debug_repr();
  ASSERT_TRUE(run.checked.has_value()) << run.checked.error().debug_repr();
  ASSERT_TRUE(run.committed.has_value()) << run.committed.error().debug_repr();
  EXPECT_EQ(EdgesOf(bob_).size(), 2u);
}

// ---- DELETE and DETACH DELETE ----

TEST_F(GqlMutationApply, DeletesCascadeAndCount) {
  struct Case {
    std::string text;
    // Cells need the ids Open assigns, so the table is rebuilt after each reopen.
    std::vector<Cells> rows;  // filled per case from the fresh store
    std::string counts;
    std::vector<std::string> ops;
    std::uint64_t mutation_ops;
    std::vector<bool> affected;
  };
  // Built by a lambda so each call formats the node and edge ids of the store that was just
  // opened.
  const auto cases = [&]() -> std::vector<Case> {
    const std::string alice = fmt::format("Id({})", alice_);
    const std::string bob = fmt::format("Id({})", bob_);
    return {
        {"MATCH ()-[r]->() DELETE r",
         {{{"r", Id(knows_)}}},
         "nc0 nu0 nd0 ec0 eu0 ed1 la0 lr0 ps0 pr0 sn0 dt0",
         {fmt::format("-edge Id({})", knows_)},
         1,
         {true}},
        // The node's stored edges go with it, without deletes of their own.
        {"MATCH (n) DETACH DELETE n",
         {{{"n", Id(alice_)}}},
         "nc0 nu0 nd1 ec0 eu0 ed2 la0 lr0 ps0 pr0 sn0 dt0",
         {"-node " + alice},
         3,
         {true}},
        // Two rows naming one node: one delete, one operation, one duplicate target.
        {"MATCH (n) DETACH DELETE n",
         {{{"n", Id(alice_)}}, {{"n", Id(alice_)}}},
         "nc0 nu0 nd1 ec0 eu0 ed2 la0 lr0 ps0 pr0 sn0 dt1",
         {"-node " + alice},
         3,
         {true, true}},
        {"MATCH (n) DETACH DELETE n",
         {{{"n", GraphValue::null()}}, {{"n", Id(bob_)}}},
         "nc0 nu0 nd1 ec0 eu0 ed1 la0 lr0 ps0 pr0 sn1 dt0",
         {"-node " + bob},
         2,
         {false, true}},
        // r is named and also taken with its start node: deleted and counted once, a duplicate target.
        {"MATCH (a)-[r]->(b) DELETE r DETACH DELETE a",
         {{{"a", Id(alice_)}, {"r", Id(knows_)}, {"b", Id(bob_)}}},
         "nc0 nu0 nd1 ec0 eu0 ed2 la0 lr0 ps0 pr0 sn0 dt1",
         {"-node " + alice},
         3,
         {true}},
        // Created and detach-deleted in one statement: its created edge goes with it, neither is counted
        // as created, and both count as operations twice.
        {"CREATE (a:L {elementKey: 'n'})-[:T]->(b:L {elementKey: 'm'}) DETACH DELETE a",
         {},
         "nc1 nu0 nd0 ec0 eu0 ed0 la1 lr0 ps0 pr0 sn0 dt0",
         {"+node __gql_create_node_0_0_a", "+node __gql_create_node_0_0_b",
          R"(+edge Local(Alias("__gql_create_node_0_0_a"))->Local(Alias("__gql_create_node_0_0_b")):T -)",
          R"(-node Local(Alias("__gql_create_node_0_0_a")))"},
         5,
         {true}},
        {"CREATE (a:L {elementKey: 'p'})-[r:T]->(b:L {elementKey: 'q'}) DELETE r",
         {},
         "nc2 nu0 nd0 ec0 eu0 ed0 la2 lr0 ps0 pr0 sn0 dt0",
         {"+node __gql_create_node_0_0_a", "+node __gql_create_node_0_0_b",
          R"(+edge Local(Alias("__gql_create_node_0_0_a"))->Local(Alias("__gql_create_node_0_0_b")):T )"
          "__gql_create_edge_0_0_0_r",
          R"(-edge Alias("__gql_create_edge_0_0_0_r"))"},
         4,
         {true}},
        // A created edge to a deleted stored node is cascaded with the stored ones.
        {"MATCH (n) CREATE (n)-[:T]->(x:L {elementKey: 'x'}) DETACH DELETE n",
         {{{"n", Id(alice_)}}},
         "nc1 nu0 nd1 ec0 eu0 ed2 la1 lr0 ps0 pr0 sn0 dt0",
         {"+node __gql_create_node_0_0_x", "+edge " + alice + R"(->Local(Alias("__gql_create_node_0_0_x")):T -)",
          "-node " + alice},
         6,
         {true}},
        // A SET on a node deleted later is neither an update nor a replacement.
        {"MATCH (n) SET n.x = 5 DETACH DELETE n",
         {{{"n", Id(bob_)}}},
         "nc0 nu0 nd1 ec0 eu0 ed1 la0 lr0 ps0 pr0 sn0 dt1",
         {"-node " + bob},
         2,
         {true}},
    };
  };
  // Each pass opens a fresh store before building the table, so every case starts from the same
  // three nodes and two edges. The pass after the last case opens one more store and stops.
  for (std::size_t i = 0;; ++i) {
    Open(false);
    const auto table = cases();
    if (i >= table.size()) break;
    const Case& c = table[i];
    SCOPED_TRACE(c.text);
    Run run = Execute(c.text, c.rows);
    ASSERT_TRUE(run.staging.has_value()) << run.staging.error().debug_repr();
    ASSERT_TRUE(run.committed.has_value()) << run.committed.error().debug_repr();
    const GqlMutationStaging& s = *run.staging;
    EXPECT_EQ(CountsText(s.counts), c.counts);
    EXPECT_EQ(OpsTexts(s.staged_ops), c.ops);
    EXPECT_EQ(s.mutation_ops, c.mutation_ops);
    EXPECT_TRUE(s.updates.empty());
    std::vector<bool> affected;
    for (const auto& row : s.rows) affected.push_back(row.affected);
    EXPECT_EQ(affected, c.affected);
    // db_hits: the preloaded targets plus the stored records deleted.
    const std::uint64_t preloaded = c.text.find("SET") != std::string::npos ? 1 : 0;
    EXPECT_EQ(s.db_hits, preloaded + s.counts.nodes_deleted + s.counts.edges_deleted);
    // The store agrees with the counters.
    std::uint64_t gone_nodes = 0, gone_edges = 0;
    for (NodeId id : {alice_, bob_, carol_}) gone_nodes += node_of(engine_, id) ? 0 : 1;
    for (EdgeId id : {knows_, likes_}) gone_edges += edge_of(engine_, id) ? 0 : 1;
    EXPECT_EQ(gone_nodes, s.counts.nodes_deleted);
    EXPECT_EQ(gone_edges, s.counts.edges_deleted);
    std::uint64_t live_created = 0;
    // A created node later detach-deleted is not live. For example, the created-then-deleted a
    // leaves only b, matching nc1.
    for (const auto& [local, id] : run.commit->node_aliases) live_created += node_of(engine_, id) ? 1 : 0;
    EXPECT_EQ(live_created, s.counts.nodes_created);
    std::uint64_t live_created_edges = 0;
    // Created edges are counted through the live created nodes they touch. For example, the CREATE
    // ... DELETE r case leaves two live nodes with no edges, matching ec0.
    for (const auto& [local, id] : run.commit->node_aliases) {
      if (node_of(engine_, id)) live_created_edges += EdgesOf(id).size();
    }
    EXPECT_EQ(live_created_edges, s.counts.edges_created);
  }
}

// The hub's ten HAS edges cascade with it, so detaching it costs 11 operations.
TEST_F(GqlMutationApply, CascadeStopsAtTheOperationCap) {
  const NodeId hub = value_or_die(upsert_node(as_database(engine_), node_input({"Hub"}, "hub")));
  for (int i = 0; i < 10; ++i) {
    const NodeId leaf = value_or_die(upsert_node(as_database(engine_), node_input({"Leaf"}, fmt::format("l{}", i))));
    ASSERT_TRUE(upsert_edge(as_database(engine_), edge_input(hub, leaf, "HAS")).has_value());
  }
  struct Case {
    std::uint64_t cap;
    std::string error;
  };
  // The node costs one operation and each of its ten edges one more.
  const std::vector<Case> cases = {
      {5, "GQL mutation max_mutation_ops exceeded: attempted 6, cap 5"},
      {10, "GQL mutation max_mutation_ops exceeded: attempted 11, cap 10"},
      {0, "GQL mutation max_mutation_ops exceeded: attempted 1, cap 0"},
      {11, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    Options options;
    options.max_mutation_ops = c.cap;
    // Each cap runs on the same store. Failed runs commit nothing, so the hub keeps its ten edges
    // until the passing cap 11 deletes it.
    Run run = Execute("MATCH (n) DETACH DELETE n", {{{"n", Id(hub)}}}, options);
    if (!c.error.empty()) {
      ASSERT_FALSE(run.staging.has_value());
      // The error reports the first count past the cap, for example attempted 6 for cap 5, not the
      // full 11.
      ExpectInvalid(run.staging.error(), c.error);
      EXPECT_EQ(EdgesOf(hub).size(), 10u);
      continue;
    }
    ASSERT_TRUE(run.staging.has_value()) << run.staging.error().debug_repr();
    ASSERT_TRUE(run.committed.has_value()) << run.committed.error().debug_repr();
    EXPECT_EQ(run.staging->mutation_ops, 11u);
    EXPECT_EQ(run.staging->counts.edges_deleted, 10u);
    EXPECT_FALSE(node_of(engine_, hub).has_value());
  }
}

TEST_F(GqlMutationApply, DeleteTargetCollection) {
  struct Case {
    std::string name;
    std::function<GqlMutationOp()> op;
    std::string error;
  };
  // Builds a DELETE clause by hand, so target kinds can be paired with detach or plain delete
  // regardless of what the checker would allow.
  const auto del = [](std::vector<GqlDeleteTarget> targets, bool detach) -> GqlMutationOp {
    GqlMutationDelete d;
    d.targets = std::move(targets);
    d.detach = detach;
    return d;
  };
  // A target with the given alias and kind and an empty second field.
  const auto target = [](std::string alias, GqlAliasKind kind) { return GqlDeleteTarget{std::move(alias), {}, kind}; };
  const std::string incompatible =
      "GQL delete target kind passed semantic validation but was incompatible at execution";
  const std::vector<Case> cases = {
      {"not a delete", [] { return GqlMutationOp(GqlMutationCreate{}); },
       "GQL delete materialization received a non-delete clause"},
      {"unbound node", [&] { return del({target("zz", GqlAliasKind::Node)}, true); },
       "GQL DELETE node target alias 'zz' was not materialized"},
      {"unbound edge", [&] { return del({target("zz", GqlAliasKind::Edge)}, false); },
       "GQL DELETE edge target alias 'zz' was not materialized"},
      {"path", [&] { return del({target("p", GqlAliasKind::Path)}, false); }, "path aliases are not mutation targets"},
      {"scalar", [&] { return del({target("s", GqlAliasKind::Scalar)}, true); },
       "scalar aliases are not mutation targets"},
      {"edge under detach", [&] { return del({target("r", GqlAliasKind::Edge)}, true); }, incompatible},
      {"node under delete", [&] { return del({target("n", GqlAliasKind::Node)}, false); }, incompatible},
      {"created edge under detach", [&] { return del({target("e", GqlAliasKind::Edge)}, true); }, incompatible},
      {"after a null binding",
       [&] { return del({target("o", GqlAliasKind::Node), target("r", GqlAliasKind::Edge)}, true); }, incompatible},
  };
  // A hand-made input row: n is alice, o is bound to null, r is the stored KNOWS and e is created
  // edge 0.
  GqlMutationInputRow row;
  row.matched_nodes.emplace("n", alice_);
  row.matched_nodes.emplace("o", std::nullopt);
  row.matched_edges.emplace("r", knows_);
  row.created_edge_aliases.emplace("e", 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GqlMutationState state;
    auto collected = gql_collect_delete_targets(c.op(), row, state);
    ASSERT_FALSE(collected.has_value());
    ExpectInvalid(collected.error(), c.error);
  }

  // A created alias shadows a bound one; naming a target again costs no operation but counts.
  row.created_node_aliases.emplace("n", 0);
  GqlMutationState state;
  // The cap of 1 leaves room for exactly one costed delete.
  state.max_mutation_ops = 1;
  const GqlMutationOp twice =
      del({target("n", GqlAliasKind::Node), target("n", GqlAliasKind::Node), target("o", GqlAliasKind::Node)}, true);
  // n costs the one allowed operation. Naming n again only raises its reference count to 2, and o,
  // bound to null, adds one null target.
  ASSERT_TRUE(gql_collect_delete_targets(twice, row, state).has_value());
  EXPECT_EQ(state.deletes.created_nodes, (std::set<std::uint64_t>{0}));
  EXPECT_TRUE(state.deletes.existing_nodes.empty());
  EXPECT_EQ(state.op_count, 1u);
  EXPECT_EQ(state.book.reference_counts.at(GqlMutationTarget::created_node(0)), 2u);
  EXPECT_EQ(state.book.null_targets, 1u);
  EXPECT_TRUE(state.book.touched_nodes.empty());  // deletes are not SET or REMOVE touches
  // Deleting r would be the second operation against a cap of 1. It fails, and the edge is not
  // recorded.
  auto capped = gql_collect_delete_targets(del({target("r", GqlAliasKind::Edge)}, false), row, state);
  ASSERT_FALSE(capped.has_value());
  ExpectInvalid(capped.error(), "GQL mutation max_mutation_ops exceeded: attempted 2, cap 1");
  EXPECT_TRUE(state.deletes.existing_edges.empty());
}

// Random DELETE / DETACH DELETE statements over a random graph, checked against a plain model of what goes
// away: the named edges, the named nodes and every stored edge incident to one of them.
TEST_F(GqlMutationApply, RandomDeletesMatchAModel) {
  // A fresh seed each run, printed with every failure so a failing run can be repeated.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  for (int round = 0; round < 6; ++round) {
    Open(false);
    std::vector<NodeId> nodes;
    for (int i = 0; i < 8; ++i) {
      nodes.push_back(value_or_die(upsert_node(as_database(engine_), node_input({"N"}, fmt::format("n{}", i)))));
    }
    struct StoredEdge {
      EdgeId id;
      NodeId from, to;
    };
    std::vector<StoredEdge> edges;
    // Endpoints are drawn freely, so self-loops and parallel edges can occur.
    for (int i = 0; i < 14; ++i) {
      const NodeId from = nodes[random() % nodes.size()];
      const NodeId to = nodes[random() % nodes.size()];
      edges.push_back({value_or_die(upsert_edge(as_database(engine_), edge_input(from, to, "E"))), from, to});
    }
    // Rows of (n, r): n a node or null, r an edge or null, repeats allowed.
    std::vector<Cells> rows;
    std::set<NodeId> named_nodes;
    std::set<EdgeId> named_edges;
    std::uint64_t nulls = 0, node_refs = 0, edge_refs = 0;
    // Between zero and five rows; each cell is null one time in four.
    const int row_count = static_cast<int>(random() % 6);
    for (int i = 0; i < row_count; ++i) {
      Cells cells;
      if (random() % 4 == 0) {
        cells["n"] = GraphValue::null();
        ++nulls;
      } else {
        const NodeId n = nodes[random() % nodes.size()];
        cells["n"] = Id(n);
        named_nodes.insert(n);
        ++node_refs;
      }
      if (random() % 4 == 0) {
        cells["r"] = GraphValue::null();
        ++nulls;
      } else {
        const EdgeId r = edges[random() % edges.size()].id;
        cells["r"] = Id(r);
        named_edges.insert(r);
        ++edge_refs;
      }
      rows.push_back(std::move(cells));
    }
    // The model: an edge goes away if it is named or incident to a named node. "both" counts named
    // edges that a named node also takes along.
    std::set<EdgeId> cascaded;
    for (const auto& e : edges) {
      if (named_nodes.contains(e.from) || named_nodes.contains(e.to)) cascaded.insert(e.id);
    }
    std::set<EdgeId> gone_edges = named_edges;
    gone_edges.insert(cascaded.begin(), cascaded.end());
    std::uint64_t both = 0;
    for (EdgeId id : named_edges) both += cascaded.contains(id) ? 1 : 0;
    // Each distinct deleted node and each distinct deleted edge costs one operation.
    const std::uint64_t total = named_nodes.size() + gone_edges.size();
    // The cap is drawn from 0 to total + 2, so some rounds exceed it and others fit.
    const std::uint64_t cap = random() % (total + 3);

    Options options;
    options.max_mutation_ops = cap;
    Run run = Execute("MATCH (n)-[r]->(m) DELETE r DETACH DELETE n", rows, options);
    if (total > cap) {
      ASSERT_FALSE(run.staging.has_value());
      // The loop stops at the first operation past the cap, so the attempted count is cap + 1.
      ExpectInvalid(run.staging.error(),
                    fmt::format("GQL mutation max_mutation_ops exceeded: attempted {}, cap {}", cap + 1, cap));
      continue;
    }
    ASSERT_TRUE(run.staging.has_value()) << run.staging.error().debug_repr();
    ASSERT_TRUE(run.committed.has_value()) << run.committed.error().debug_repr();
    const GqlMutationChangeCounts& c = run.staging->counts;
    EXPECT_EQ(c.nodes_deleted, named_nodes.size());
    EXPECT_EQ(c.edges_deleted, gone_edges.size());
    EXPECT_EQ(c.skipped_null_targets, nulls);
    // Duplicates are repeat node refs plus repeat edge refs, plus each named edge that is also
    // cascaded.
    EXPECT_EQ(c.duplicate_targets, (node_refs - named_nodes.size()) + (edge_refs - named_edges.size()) + both);
    EXPECT_EQ(run.staging->mutation_ops, total);
    EXPECT_EQ(run.staging->db_hits, total);
    // Only what no deleted node takes along is deleted on its own.
    std::uint64_t edge_deletes = 0;
    for (const auto& op : run.staging->staged_ops) edge_deletes += std::holds_alternative<txn_op::DeleteEdge>(op);
    // A named edge that a deleted node also takes gets no delete of its own.
    EXPECT_EQ(edge_deletes, named_edges.size() - both);
    for (NodeId id : nodes) EXPECT_EQ(node_of(engine_, id).has_value(), !named_nodes.contains(id)) << id;
    for (const auto& e : edges) EXPECT_EQ(edge_of(engine_, e.id).has_value(), !gone_edges.contains(e.id)) << e.id;
  }
}

// ---- The loop with SET and REMOVE ----
// MERGE runs once per operation over all rows; CREATE then uses what it bound, and the MERGE items that
// read the merged node are evaluated over the statement's own state.
TEST_F(GqlMutationApply, MergeBindsAliasesForLaterOperations) {
  // MERGE finds or creates City x once per row before CREATE runs. ON CREATE sets k from the
  // node's own key, and ON MATCH sets m.
  const std::string text =
      "MATCH (p) MERGE (c:City {elementKey: 'x'}) ON CREATE SET c.k = elementKey(c) ON MATCH SET c.m = true "
      "CREATE (p)-[:LIVES]->(c)";
  const std::vector<Cells> rows = {{{"p", Id(alice_)}}, {{"p", Id(bob_)}}};
  Run run = Execute(text, rows);
  ASSERT_TRUE(run.staging.has_value()) << run.staging.error().debug_repr();
  ASSERT_TRUE(run.committed.has_value()) << run.committed.error().debug_repr();
  const std::string city = R"(Local(Alias("__gql_merge_node_0_c")))";
  EXPECT_EQ(
      OpsTexts(run.staging->staged_ops),
      (std::vector<std::string>{"+node __gql_merge_node_0_c", fmt::format("+edge Id({})->{}:LIVES -", alice_, city),
                                fmt::format("+edge Id({})->{}:LIVES -", bob_, city)}));
  // The second row matched the node the first created: its ON MATCH item ran on the created node.
  EXPECT_EQ(CountsText(run.staging->counts), "nc1 nu0 nd0 ec2 eu0 ed0 la1 lr0 ps2 pr0 sn0 dt1");
  EXPECT_EQ(run.staging->mutation_ops, 3u);
  EXPECT_EQ(run.staging->db_hits, 1u);  // one distinct key; the label is unknown, so nothing was read
  const NodeId paris = CreatedNode(run, "__gql_merge_node_0_c");
  EXPECT_EQ(node_of(engine_, paris)->props, Props({{"k", PropValue::string("x")}, {"m", PropValue::boolean(true)}}));
  EXPECT_EQ(EdgesOf(paris).size(), 2u);

  // Run again: the node exists now, so both rows match it in the store.
  run = Execute(text, rows);
  ASSERT_TRUE(run.staging.has_value()) << run.staging.error().debug_repr();
  ASSERT_TRUE(run.committed.has_value()) << run.committed.error().debug_repr();
  EXPECT_EQ(CountsText(run.staging->counts), "nc0 nu0 nd0 ec2 eu0 ed0 la0 lr0 ps0 pr0 sn0 dt1");
  EXPECT_TRUE(run.staging->created_node_keys.empty());
  EXPECT_EQ(run.staging->mutation_ops, 2u);
  EXPECT_EQ(run.staging->db_hits, 2u);  // the key and the matched node's load
  EXPECT_EQ(EdgesOf(paris).size(), 4u);

  // A relationship MERGE that matches a stored edge changes it through a replacement.
  Open(true);
  Options unique;
  unique.edge_uniqueness = true;
  run = Execute("MATCH (a)-[r]->(b) MERGE (a)-[k:KNOWS]->(b) ON MATCH SET k.seen = 1",
                {{{"a", Id(alice_)}, {"r", Id(knows_)}, {"b", Id(bob_)}}}, unique);
  ASSERT_TRUE(run.staging.has_value()) << run.staging.error().debug_repr();
  ASSERT_TRUE(run.checked.has_value()) << run.checked.error().debug_repr();
  ASSERT_TRUE(run.committed.has_value()) << run.committed.error().debug_repr();
  // The matched stored edge is updated, not created, and its new property travels as one
  // replacement.
  EXPECT_EQ(CountsText(run.staging->counts), "nc0 nu0 nd0 ec0 eu1 ed0 la0 lr0 ps1 pr0 sn0 dt0");
  EXPECT_EQ(run.staging->updates.size(), 1u);
  EXPECT_EQ(edge_of(engine_, knows_)->props, Props({{"seen", PropValue::integer(1)}}));
}

TEST_F(GqlMutationApply, SetAndRemoveRunOverAllRowsInPlanOrder) {
  // The same node in three rows: two duplicate targets, one replacement, one operation.
  Run run =
      Execute("MATCH (n) SET n.seen = true REMOVE n.gone", {{{"n", Id(bob_)}}, {{"n", Id(alice_)}}, {{"n", Id(bob_)}}});
  ASSERT_TRUE(run.staging.has_value()) << run.staging.error().debug_repr();
  ASSERT_TRUE(run.committed.has_value()) << run.committed.error().debug_repr();
  const GqlMutationStaging& s = *run.staging;
  EXPECT_EQ(CountsText(s.counts), "nc0 nu2 nd0 ec0 eu0 ed0 la0 lr0 ps2 pr0 sn0 dt4");
  ASSERT_EQ(s.updates.size(), 2u);
  EXPECT_EQ(std::get<txn_replacement::Node>(s.updates[0]).node_id, bob_);  // first touched first
  EXPECT_EQ(std::get<txn_replacement::Node>(s.updates[1]).node_id, alice_);
  EXPECT_EQ(s.mutation_ops, 2u);
  EXPECT_EQ(s.mutation_rows, 3u);
  EXPECT_EQ(s.db_hits, 2u);
  // Changes to stored nodes go through replacements, not staged operations.
  EXPECT_TRUE(s.staged_ops.empty());
  EXPECT_EQ(s.staged_nodes.size(), 2u);
  for (NodeId id : {alice_, bob_}) EXPECT_EQ(node_of(engine_, id)->props, Props({{"seen", PropValue::boolean(true)}}));

  // Items on a created node change what is created; its identity check sees the final labels.
  run = Execute("CREATE (a:L {elementKey: 'k', x: 0}) SET a.x = 1, a:M REMOVE a:L");
  ASSERT_TRUE(run.staging.has_value()) << run.staging.error().debug_repr();
  ASSERT_TRUE(run.committed.has_value()) << run.committed.error().debug_repr();
  EXPECT_EQ(CountsText(run.staging->counts), "nc1 nu0 nd0 ec0 eu0 ed0 la1 lr0 ps1 pr0 sn0 dt2");
  EXPECT_EQ(run.staging->created_node_keys, (GqlCreatedNodeKeys{{"M", "k"}}));
  EXPECT_EQ(run.staging->rows[0].touched_created_nodes, (std::set<std::uint64_t>{0}));
  auto stored = node_of(engine_, CreatedNode(run, "__gql_create_node_0_0_a"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->labels.count(), 1u);
  // The created node ends with the single label M and with x = 1 from SET, not 0 from CREATE.
  EXPECT_EQ(stored->props, Props({{"x", PropValue::integer(1)}}));
}

}  // namespace
}  // namespace velvaroot
