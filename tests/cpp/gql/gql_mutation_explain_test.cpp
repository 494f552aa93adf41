// The explain of mutation statements: the exact operation lines of every operation kind, the read prefix of
// both read forms with its internal columns, the RETURN window and its refusals, the labels and flags, the
// caps, warnings and notes, the refusals of the explain entry, and that explaining changes nothing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/label_names.hpp"
#include "engine/database.hpp"
#include "engine/database_testing.hpp"
#include "engine/engine_state.hpp"
#include "engine/engine_testing.hpp"
#include "engine/source_list_testing.hpp"
#include "gql/exec/execute.hpp"
#include "gql/explain/mutation_explain.hpp"
#include "gql/lower/mutation_statement.hpp"
#include "gql/gql_mutation_testing.hpp"
#include "query/node_planner.hpp"

namespace velvaroot {
namespace {

using namespace gql_mutation_testing;
using source_list_testing::commit_or_fail;
using source_list_testing::flush_all;
using testing::as_database;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::open_or_die;

constexpr const char* kStaged = "staged through WriteTxn during execution";
constexpr const char* kAdapter = "by-ID replacement adapter required";
constexpr const char* kDeleteIntents = "staged through WriteTxn delete intents during execution";

WalOp person(NodeId id, std::int64_t age) {
  NodeRecord r;
  r.id = id;
  r.labels = *NodeLabelSet::from_ids(std::vector<LabelId>{1});
  r.key = "p" + std::to_string(id);
  r.props.set("age", PropValue::integer(age));
  r.created_at = r.updated_at = 1000;
  r.weight = 1.0f;
  return WalOp::Node{std::move(r)};
}

WalOp knows(EdgeId id, NodeId from, NodeId to) {
  EdgeRecord r;
  r.id = id;
  r.from = from;
  r.to = to;
  r.label_id = 1;
  r.weight = 1.0f;
  r.created_at = r.updated_at = 1000;
  r.valid_from = 0;
  r.valid_to = INT64_MAX;
  return WalOp::Edge{r};
}

// "op | alias | multiplicity | detail", with "-" for a line without alias.
std::string LineText(const GqlMutationExplainOp& op) {
  return op.op + " | " + op.target_alias.value_or("-") + " | " + op.row_multiplicity + " | " + op.detail;
}

std::vector<std::string> LineTexts(const std::vector<GqlMutationExplainOp>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) out.push_back(LineText(op));
  return out;
}

std::string PerRow(const std::string& op, const std::string& alias, const std::string& detail) {
  return op + " | " + alias + " | per mutation input row | " + detail;
}

class GqlMutationExplainTest : public ::testing::Test {
 protected:
  // Persons 1..3 in a segment, 4 in the memtable; KNOWS 1->2, 2->3.
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0}});
    commit_or_fail(engine_, {person(1, 30), person(2, 25), person(3, 40), knows(1, 1, 2), knows(2, 2, 3)});
    flush_all(engine_);
    commit_or_fail(engine_, {person(4, 35)});
  }

  Result<GqlExplainPlan> Explain(std::string_view text, const GqlExecutionOptions& options = {},
                                 const GqlParamMap& params = {}) {
    auto parsed = gql_parse(text, Limits());
    if (!parsed) return fail(std::move(parsed.error()));
    auto* statement = std::get_if<GqlMutationStatement>(&parsed->body);
    if (statement == nullptr) return fail(EngineError::invalid_operation("test: not a mutation statement"));
    auto db = as_database(engine_);
    return gql_explain_mutation_statement(db, std::move(*statement), parsed->span, params, options);
  }

  GqlExplainPlan ExplainOk(std::string_view text, const GqlExecutionOptions& options = {},
                           const GqlParamMap& params = {}) {
    auto plan = Explain(text, options, params);
    if (!plan) {
      ADD_FAILURE() << text << ": " << plan.error().debug_repr();
      return {};
    }
    if (!plan->mutation) ADD_FAILURE() << text << ": no mutation section";
    return std::move(*plan);
  }

  EngineHandle engine_;
};

TEST_F(GqlMutationExplainTest, EveryOperationGetsItsLines) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      // Nodes of a path first, then its edges; the four keys with a meaning of their own are no properties.
      {"CREATE (a:Person {elementKey: 'k1', name: 'x', age: 3, weight: 0.5})-[r:KNOWS {since: 1, validFrom: 0}]->"
       "(b:Person:Admin {elementKey: 'k2'})",
       {PerRow("CREATE NODE", "a", std::string("labels=[\"Person\"]; properties=[\"name\", \"age\"]; ") + kStaged),
        PerRow("CREATE NODE", "b", std::string("labels=[\"Person\", \"Admin\"]; properties=[]; ") + kStaged),
        PerRow("CREATE EDGE", "r", std::string("a -[:KNOWS]-> b; properties=[\"since\"]; ") + kStaged)}},
      // A key written twice is listed twice; an anonymous node carries its generated alias.
      {"CREATE (:Person {elementKey: 'k', x: 1, x: 2}), (c:City {elementKey: 'c'})",
       {PerRow("CREATE NODE", "__gql_create_node_0",
               std::string("labels=[\"Person\"]; properties=[\"x\", \"x\"]; ") + kStaged),
        PerRow("CREATE NODE", "c", std::string("labels=[\"City\"]; properties=[]; ") + kStaged)}},
      // Endpoints bound by the read prefix are used, not created; an edge without a variable has no alias and
      // runs in its own direction.
      {"MATCH (a:Person) MATCH (b:Person) CREATE (a)<-[:KNOWS]-(b)",
       {PerRow("USE NODE", "a", std::string("labels=[]; properties=[]; ") + kStaged),
        PerRow("USE NODE", "b", std::string("labels=[]; properties=[]; ") + kStaged),
        PerRow("CREATE EDGE", "-", std::string("b -[:KNOWS]-> a; properties=[]; ") + kStaged)}},
      {"MERGE (m:Person {elementKey: 'k'}) ON CREATE SET m.a = 1, m.b = 2 ON MATCH SET m.c = 3",
       {std::string("MERGE NODE | m | per mutation input row with statement-local key overlay | label=Person; key "
                    "expr #0; ON CREATE items=2; ON MATCH items=1; ") +
        kStaged}},
      {"MATCH (a:Person) MATCH (b:Person) MERGE (a)<-[r:KNOWS]-(b) ON MATCH SET r.seen = true",
       {std::string("MERGE EDGE | r | per mutation input row with statement-local triple overlay | b -[:KNOWS]-> a; "
                    "requires edge_uniqueness=true; ON CREATE items=0; ON MATCH items=1; ") +
        kStaged}},
      // One line per SET item, even for the same alias twice; the numbers are the expression list's.
      {"MATCH (n:Person)-[r:KNOWS]->(m) SET n.x = 1, n += {y: 2}, weight(r) = 0.5, n:Tag, validTo(r) = 5, n.z = 3",
       {PerRow("SET PROPERTY", "n", std::string("Node.x = expr #0; ") + kAdapter),
        PerRow("SET MAP MERGE", "n", std::string("Node map merge from expr #1; ") + kAdapter),
        PerRow("SET METADATA", "r", std::string("Edge weight() = expr #2; ") + kAdapter),
        PerRow("SET NODE LABEL", "n", std::string("add label Tag; ") + kAdapter),
        PerRow("SET METADATA", "r", std::string("Edge validTo() = expr #3; ") + kAdapter),
        PerRow("SET PROPERTY", "n", std::string("Node.z = expr #4; ") + kAdapter)}},
      {"MATCH (n:Person)-[r:KNOWS]->(m) REMOVE n:Old, r.x, n.y",
       {PerRow("REMOVE NODE LABEL", "n", std::string("remove label Old; ") + kAdapter),
        PerRow("REMOVE PROPERTY", "r", std::string("Edge.x; ") + kAdapter),
        PerRow("REMOVE PROPERTY", "n", std::string("Node.y; ") + kAdapter)}},
      {"MATCH (a:Person)-[r:KNOWS]->(b) DELETE r",
       {PerRow("DELETE", "r", std::string("Edge target; ") + kDeleteIntents)}},
      // In the order written.
      {"MATCH (a:Person)-[r:KNOWS]->(b) DETACH DELETE b, a",
       {PerRow("DETACH DELETE", "b", std::string("Node target; ") + kDeleteIntents),
        PerRow("DETACH DELETE", "a", std::string("Node target; ") + kDeleteIntents)}},
      // Operations in clause order, the expression numbers running on across them.
      {"MATCH (a:Person) CREATE (a)-[e:KNOWS]->(c:Person {elementKey: 'c', n: 1}) SET c.m = 2 REMOVE a.old",
       {PerRow("USE NODE", "a", std::string("labels=[]; properties=[]; ") + kStaged),
        PerRow("CREATE NODE", "c", std::string("labels=[\"Person\"]; properties=[\"n\"]; ") + kStaged),
        PerRow("CREATE EDGE", "e", std::string("a -[:KNOWS]-> c; properties=[]; ") + kStaged),
        PerRow("SET PROPERTY", "c", std::string("Node.m = expr #2; ") + kAdapter),
        PerRow("REMOVE PROPERTY", "a", std::string("Node.old; ") + kAdapter)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const GqlExplainPlan plan = ExplainOk(c.text);
    ASSERT_TRUE(plan.mutation);
    EXPECT_EQ(LineTexts(plan.mutation->operations), c.lines);
  }
}

TEST(GqlMutationExplainLines, NamesAreQuotedWithEscapes) {
  GqlMutationCreate create;
  GqlCreatePath path;
  GqlCreateNode node;
  node.alias = "a";
  node.labels = {GqlIdentifier{"q\"uo\\te", {}}, GqlIdentifier{"tab\there", {}}};
  node.values.property_keys = {"line\nbreak", "plain"};
  path.nodes.push_back(std::move(node));
  create.paths.push_back(std::move(path));
  const auto lines = gql_explain_create_ops(create);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].detail,
            "labels=[\"q\\\"uo\\\\te\", \"tab\\there\"]; properties=[\"line\\nbreak\", \"plain\"]; staged through "
            "WriteTxn during execution");
  EXPECT_TRUE(gql_explain_create_ops(GqlMutationCreate{}).empty());
}

TEST_F(GqlMutationExplainTest, GraphRowReadPrefixWithReturnWindow) {
  const GqlExplainPlan plan = ExplainOk(
      "MATCH (n:Person)-[r:KNOWS]->(m) WHERE n.age > 20 SET n.x = m.age + 1, r.w = 2 "
      "RETURN n.x AS v, m ORDER BY v DESC SKIP 1 LIMIT 2");
  ASSERT_TRUE(plan.mutation);
  const GqlMutationExplain& m = *plan.mutation;
  EXPECT_EQ(plan.kind, GqlStatementKind::Mutation);
  EXPECT_EQ(plan.columns, (std::vector<std::string>{"v", "m"}));
  EXPECT_FALSE(plan.read);
  EXPECT_FALSE(plan.schema);
  EXPECT_FALSE(plan.index);

  // The ids of every alias an operation or the RETURN reads, then the values worked out per prefix row.
  ASSERT_TRUE(m.read_prefix);
  EXPECT_EQ(m.read_prefix->internal_columns,
            (std::vector<std::string>{
                "target id: m (Node)", "target id: n (Node)", "target id: r (Edge)",
                "expr value #0: Binary { op: Add, left: Property { alias: \"m\", key: \"age\" }, right: Int(1) }"}));
  EXPECT_EQ(m.read_prefix->target_aliases, (std::vector<std::string>{"m", "n", "r"}));
  EXPECT_EQ(m.read_prefix->expression_columns, 1u);
  ASSERT_TRUE(m.read_prefix->graph_row_target);
  const GqlReadPlan& read = *m.read_prefix->graph_row_target;
  EXPECT_EQ(read.target, GqlReadTargetKind::GraphRowQuery);
  EXPECT_EQ(read.columns,
            (std::vector<std::string>{"_gql_mut_id_m", "_gql_mut_id_n", "_gql_mut_id_r", "_gql_mut_expr_0"}));
  // The prefix runs with one row more than max_mutation_rows, to notice too many.
  EXPECT_EQ(read.caps.max_rows, 10001u);

  EXPECT_EQ(LineTexts(m.operations),
            (std::vector<std::string>{PerRow("SET PROPERTY", "n", std::string("Node.x = expr #0; ") + kAdapter),
                                      PerRow("SET PROPERTY", "r", std::string("Edge.w = expr #1; ") + kAdapter)}));
  ASSERT_TRUE(m.return_plan);
  EXPECT_EQ(m.return_plan->columns, (std::vector<std::string>{"v", "m"}));
  EXPECT_EQ(m.return_plan->order_items, 1u);
  EXPECT_EQ(m.return_plan->skip, 1u);
  EXPECT_EQ(m.return_plan->limit, std::optional<std::uint64_t>(2));
  EXPECT_EQ(m.return_plan->post_commit_hydration,
            "Mutation RETURN prevalidates expressions and row operations before staging, applies ORDER BY/SKIP/LIMIT "
            "to returned rows only, guards returned existing aliases and hydrated path elements with a core read-set "
            "before commit, then performs deterministic post-commit batch projection");
  EXPECT_TRUE(m.would_create_node_labels.empty());
  EXPECT_TRUE(m.would_create_edge_labels.empty());
  EXPECT_TRUE(m.uses_transaction_snapshot);
  EXPECT_TRUE(m.uses_write_txn);
  EXPECT_TRUE(m.replacement_adapters);
  EXPECT_TRUE(m.atomic_commit);
}

TEST_F(GqlMutationExplainTest, PipelineReadPrefixCarriesScalarsPathsAndExpressions) {
  const GqlExplainPlan plan =
      ExplainOk("MATCH p = (a:Person)-[:KNOWS]->(b) WITH a, p, a.age AS k SET a.c = k + 1, a.len = length(p)");
  ASSERT_TRUE(plan.mutation);
  const GqlMutationExplain& m = *plan.mutation;
  ASSERT_TRUE(m.read_prefix);
  EXPECT_EQ(
      m.read_prefix->internal_columns,
      (std::vector<std::string>{"target id: a (Node)", "scalar value: k = Binding(\"k\")", "target path identity: p",
                                "expr value #0: Binary { op: Add, left: Binding(\"k\"), right: Int(1) }",
                                "expr value #1: Function { name: Length, args: [Binding(\"p\")] }"}));
  EXPECT_EQ(m.read_prefix->target_aliases, (std::vector<std::string>{"a", "p"}));
  EXPECT_EQ(m.read_prefix->expression_columns, 3u);
  ASSERT_TRUE(m.read_prefix->graph_row_target);
  const GqlReadPlan& read = *m.read_prefix->graph_row_target;
  EXPECT_EQ(read.target, GqlReadTargetKind::GraphPipelineQuery);
  EXPECT_EQ(read.columns, (std::vector<std::string>{"_gql_mut_id_a", "_gql_mut_scalar_k", "_gql_mut_path_nodes_p",
                                                    "_gql_mut_path_edges_p", "_gql_mut_expr_0", "_gql_mut_expr_1"}));
  EXPECT_FALSE(m.return_plan);
  EXPECT_TRUE(plan.columns.empty());
}

TEST_F(GqlMutationExplainTest, LabelsAndFlagsFollowTheOperations) {
  struct Case {
    std::string text;
    std::vector<std::string> node_labels;
    std::vector<std::string> edge_labels;
    bool prefix;
    bool snapshot;
    bool adapters;
  };
  const std::vector<Case> cases = {
      {"CREATE (b:B {elementKey: 'b'}), (a:A:B {elementKey: 'a'})", {"A", "B"}, {}, false, false, false},
      // New nodes only: an endpoint bound by the read prefix adds no label.
      {"MATCH (p:Person) CREATE (p)-[:T]->(q:Q {elementKey: 'q'})-[:S]->(r:R {elementKey: 'r'})",
       {"Q", "R"},
       {"S", "T"},
       true,
       true,
       false},
      {"MERGE (m:M {elementKey: 'k'})", {"M"}, {}, false, true, true},
      {"CREATE (b:B {elementKey: 'b'}), (a2:A {elementKey: 'a'}) MERGE (m:A {elementKey: 'k'})",
       {"A", "B"},
       {},
       false,
       true,
       true},
      {"MATCH (a:Person) MATCH (b:Person) MERGE (a)-[r:R]->(b) CREATE (a)-[:Q]->(b)", {}, {"Q", "R"}, true, true, true},
      {"MATCH (a:Person)-[r:KNOWS]->(b) DELETE r", {}, {}, true, true, false},
      {"MATCH (a:Person) DETACH DELETE a", {}, {}, true, true, false},
      {"MATCH (a:Person) REMOVE a.x", {}, {}, true, true, true},
      {"MATCH (a:Person) SET a:Tag", {}, {}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const GqlExplainPlan plan = ExplainOk(c.text);
    ASSERT_TRUE(plan.mutation);
    const GqlMutationExplain& m = *plan.mutation;
    EXPECT_EQ(m.would_create_node_labels, c.node_labels);
    EXPECT_EQ(m.would_create_edge_labels, c.edge_labels);
    EXPECT_EQ(m.read_prefix.has_value(), c.prefix);
    EXPECT_EQ(m.uses_transaction_snapshot, c.snapshot);
    EXPECT_EQ(m.replacement_adapters, c.adapters);
    EXPECT_TRUE(m.uses_write_txn);
    EXPECT_TRUE(m.atomic_commit);
    // No RETURN: no return plan and no columns.
    EXPECT_FALSE(m.return_plan);
    EXPECT_TRUE(plan.columns.empty());
  }
}

TEST_F(GqlMutationExplainTest, ReturnWindowIsEvaluatedOnceOutsideAnyRow) {
  struct Case {
    std::string text;
    std::uint64_t skip;
    std::optional<std::uint64_t> limit;
  };
  GqlParamMap params;
  params.emplace("s", GqlParamValue{std::int64_t{3}});
  params.emplace("l", GqlParamValue{std::uint64_t{7}});
  const std::vector<Case> cases = {
      {"CREATE (n:L {elementKey: 'k'}) RETURN n", 0, std::nullopt},
      {"CREATE (n:L {elementKey: 'k'}) RETURN n SKIP 0 LIMIT 0", 0, 0},
      {"CREATE (n:L {elementKey: 'k'}) RETURN n SKIP $s LIMIT $l", 3, 7},
      {"CREATE (n:L {elementKey: 'k'}) RETURN n OFFSET 2 + 3", 5, std::nullopt},
      // A RETURN alias stands for its item's expression.
      {"CREATE (n:L {elementKey: 'k'}) RETURN n, 4 AS four SKIP four LIMIT four * 2", 4, 8},
      {"CREATE (n:L {elementKey: 'k'}) RETURN n SKIP 100000", 100000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const GqlExplainPlan plan = ExplainOk(c.text, {}, params);
    ASSERT_TRUE(plan.mutation);
    ASSERT_TRUE(plan.mutation->return_plan);
    EXPECT_EQ(plan.mutation->return_plan->skip, c.skip);
    EXPECT_EQ(plan.mutation->return_plan->limit, c.limit);
  }
}

TEST_F(GqlMutationExplainTest, ReturnStarListsEveryAliasInBindingOrder) {
  const GqlExplainPlan plan = ExplainOk(
      "MATCH (a:Person)-[r:KNOWS]->(b) CREATE (b)-[e:KNOWS]->(c:Person {elementKey: 'c'}) RETURN * "
      "ORDER BY a.age, c.name");
  ASSERT_TRUE(plan.mutation);
  ASSERT_TRUE(plan.mutation->return_plan);
  const std::vector<std::string> columns{"a", "r", "b", "c", "e"};
  EXPECT_EQ(plan.columns, columns);
  EXPECT_EQ(plan.mutation->return_plan->columns, columns);
  EXPECT_EQ(plan.mutation->return_plan->order_items, 2u);
  EXPECT_EQ(plan.mutation->return_plan->skip, 0u);
  EXPECT_FALSE(plan.mutation->return_plan->limit);
}

TEST_F(GqlMutationExplainTest, ReturnWindowRefusals) {
  struct Case {
    std::string text;
    std::string message;
    std::string at;  // the text the error's span covers
  };
  GqlParamMap params;
  params.emplace("neg", GqlParamValue{std::int64_t{-1}});
  const std::vector<Case> cases = {
      {"CREATE (n:L {elementKey: 'k'}) RETURN n SKIP $neg", "SKIP must evaluate to a non-negative integer", "$neg"},
      {"CREATE (n:L {elementKey: 'k'}) RETURN n LIMIT null", "LIMIT must evaluate to a non-negative integer", "null"},
      {"CREATE (n:L {elementKey: 'k'}) RETURN n LIMIT 1.5", "LIMIT must evaluate to a non-negative integer", "1.5"},
      {"MATCH (n:Person) SET n.x = 1 RETURN n LIMIT n.x", "LIMIT must be a row-independent non-negative integer",
       "n.x"},
      // A statement alias shadows a RETURN alias of the same name, so the bound reads the row.
      {"MATCH (n:Person) SET n.x = 1 RETURN n.x AS n SKIP n", "SKIP must be a row-independent non-negative integer",
       "n"},
      {"CREATE (n:L {elementKey: 'k'}) RETURN n SKIP 100001", "SKIP/OFFSET value 100001 exceeds max_skip=100000",
       "100001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto plan = Explain(c.text, {}, params);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().kind(), ErrorKind::GqlSemantic) << plan.error().debug_repr();
    EXPECT_EQ(plan.error().semantic_code(), GqlSemanticCode::InvalidReturnExpression);
    EXPECT_EQ(plan.error().message(), c.message);
    const std::size_t at = c.text.rfind(c.at);
    EXPECT_EQ(plan.error().span().column, at + 1);
    EXPECT_EQ(plan.error().span().length, c.at.size());
  }
  // max_skip is the call's option.
  GqlExecutionOptions options;
  options.max_skip = 3;
  auto capped = Explain("CREATE (n:L {elementKey: 'k'}) RETURN n SKIP 4", options);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().message(), "SKIP/OFFSET value 4 exceeds max_skip=3");
  options.max_skip = 4;
  EXPECT_TRUE(Explain("CREATE (n:L {elementKey: 'k'}) RETURN n SKIP 4", options).has_value());
}

TEST_F(GqlMutationExplainTest, CapsWarningsAndNotes) {
  GqlExecutionOptions options;
  options.max_rows = 7;
  options.max_mutation_rows = 41;
  options.max_skip = 9;
  options.max_path_hops = 3;
  options.allow_full_scan = true;
  // An unanchored read prefix is allowed here. The lowering's warning, which the prefix's read plan repeats,
  // shows once, beside the planner's own.
  const GqlExplainPlan plan = ExplainOk("MATCH (n) SET n.x = 1", options);
  ASSERT_TRUE(plan.mutation);
  EXPECT_EQ(plan.warnings, (std::vector<std::string>{"FullScanExplicitlyAllowed",
                                                     "full scan explicitly allowed for unanchored graph pattern"}));
  // The plan's caps are the call's options as given; the prefix's read plan shows the prefix's own window.
  const GqlExplainCaps& caps = plan.caps;
  std::map<std::string, std::uint64_t, std::less<>> limits;
  for (const GqlExecutionLimit& limit : caps.limits) limits.emplace(limit.name, limit.value);
  EXPECT_EQ(limits.at("max_rows"), 7u);
  EXPECT_EQ(limits.at("max_mutation_rows"), 41u);
  EXPECT_EQ(limits.at("max_skip"), 9u);
  EXPECT_EQ(limits.at("max_mutation_ops"), GqlExecutionOptions{}.max_mutation_ops);
  EXPECT_EQ(caps.max_path_hops, 3u);
  EXPECT_TRUE(caps.allow_full_scan);
  ASSERT_TRUE(plan.mutation->read_prefix);
  ASSERT_TRUE(plan.mutation->read_prefix->graph_row_target);
  EXPECT_EQ(plan.mutation->read_prefix->graph_row_target->caps.max_rows, 42u);
  EXPECT_TRUE(plan.mutation->read_prefix->graph_row_target->caps.allow_full_scan);

  EXPECT_EQ(plan.notes,
            (std::vector<std::string>{
                "Mutation explain is side-effect-free and does not open write transactions, allocate label tokens, "
                "append WAL records, mutate memtables, or enqueue index followups",
                "CREATE, MERGE, SET, REMOVE, DELETE, and DETACH DELETE execution are supported through one WriteTxn; "
                "MERGE uses batch transaction snapshot lookups plus statement-local overlays, SET/REMOVE use core "
                "by-ID record replacement adapters, and DETACH DELETE reuses transaction cascade planning",
                "Mutation RETURN supports row operations, compact-row-compatible graph-row rows, include-vectors "
                "projection, post-commit batch hydration, and core returned-alias read-set validation for "
                "CREATE/SET/REMOVE; DELETE/DETACH RETURN remains rejected"}));

  // Without allow_full_scan the same prefix cannot be planned, and that is the explain's error.
  auto refused = Explain("MATCH (n) SET n.x = 1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::GqlSemantic) << refused.error().debug_repr();
  EXPECT_EQ(refused.error().semantic_code(), GqlSemanticCode::FullScanNotAllowed);

  // Without a read prefix there is nothing to warn about.
  EXPECT_TRUE(ExplainOk("CREATE (n:L {elementKey: 'k'})", options).warnings.empty());
}

TEST_F(GqlMutationExplainTest, EntryRefusalsComeBeforeLowering) {
  GqlExecutionOptions cursor;
  cursor.cursor = "vrr32c1_x";
  GqlExecutionOptions read_only;
  read_only.mode = GqlMode::ReadOnly;
  GqlExecutionOptions both = read_only;
  both.cursor = "vrr32c1_x";
  // The cursor rule first, then ReadOnly; both before the statement is even lowered.
  const std::string bad = "MATCH (n:Person) DELETE n";
  auto by_cursor = Explain(bad, both);
  ASSERT_FALSE(by_cursor.has_value());
  EXPECT_EQ(by_cursor.error().kind(), ErrorKind::InvalidCursor);
  EXPECT_EQ(by_cursor.error().message(), "GQL mutation statements do not accept cursors");
  EXPECT_EQ(Explain(bad, cursor).error().kind(), ErrorKind::InvalidCursor);
  auto by_mode = Explain("  CREATE (n:L {elementKey: 'k'})", read_only);
  ASSERT_FALSE(by_mode.has_value());
  EXPECT_EQ(by_mode.error().kind(), ErrorKind::GqlSemantic);
  EXPECT_EQ(by_mode.error().semantic_code(), GqlSemanticCode::ReadOnlyViolation);
  EXPECT_EQ(by_mode.error().message(), "GQL mutation statements are not allowed when mode is ReadOnly");
  EXPECT_EQ(by_mode.error().span().column, 3u);
  // Lowering errors pass unchanged.
  auto lowering = Explain(bad);
  ASSERT_FALSE(lowering.has_value());
  EXPECT_EQ(lowering.error().message(), "DELETE of node aliases requires DETACH DELETE");
  GqlParamMap none;
  auto missing = Explain("CREATE (n:L {elementKey: $k})", {}, none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::GqlParameter);
  // A closed database is noticed when the read view is taken.
  ASSERT_TRUE(engine_->close(false));
  auto closed = Explain("CREATE (n:L {elementKey: 'k'})");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), ErrorKind::DatabaseClosed);
}

TEST_F(GqlMutationExplainTest, ExplainingChangesNothing) {
  const std::string text =
      "MATCH (a:Person) MERGE (m:Fresh {elementKey: 'k'}) ON CREATE SET m.x = 1 CREATE (a)-[:NEWREL]->(m) "
      "SET a.y = 2 RETURN m";
  auto seq = [&] {
    auto guard = engine_->begin_read();
    EXPECT_TRUE(guard.has_value());
    return guard ? guard->view().published_seq() : SeqNo{};
  };
  const SeqNo before = seq();
  const GqlExplainPlan first = ExplainOk(text);
  const GqlExplainPlan second = ExplainOk(text);
  EXPECT_EQ(seq(), before);
  ASSERT_TRUE(first.mutation && second.mutation);
  EXPECT_EQ(first.mutation->operations, second.mutation->operations);
  EXPECT_EQ(first.mutation->return_plan, second.mutation->return_plan);
  EXPECT_EQ(first.mutation->would_create_node_labels, (std::vector<std::string>{"Fresh"}));
  EXPECT_EQ(first.mutation->would_create_edge_labels, (std::vector<std::string>{"NEWREL"}));
  EXPECT_EQ(first.mutation->read_prefix->internal_columns, second.mutation->read_prefix->internal_columns);
  EXPECT_EQ(first.mutation->read_prefix->graph_row_target->projection,
            second.mutation->read_prefix->graph_row_target->projection);
  // No label token was allocated for the labels the statement would create.
  auto guard = engine_->begin_read();
  ASSERT_TRUE(guard.has_value());
  for (const auto* names : {&guard->view().labels->node_labels, &guard->view().labels->edge_labels}) {
    for (const char* name : {"Fresh", "NEWREL"}) {
      auto id = lookup_label_token_id(*names, name);
      ASSERT_TRUE(id.has_value());
      EXPECT_FALSE(id->has_value()) << name;
    }
  }
}

}  // namespace
}  // namespace velvaroot
