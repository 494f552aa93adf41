// The mutation RETURN evaluator over a hand-built statement state: two existing nodes and an edge the
// statement changed (staged) and read back (hydrated), two created nodes and two created edges, paths and a
// scalar, before and after a commit that assigned ids.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gql/lower/eval.hpp"
#include "gql/lower/eval_internal.hpp"
#include "gql/exec/mutation_eval.hpp"
#include "gql_eval_test_support.hpp"
#include "gql_parse_testing.hpp"
#include "rows/expr/operators.hpp"

namespace velvaroot {
namespace {

using gql_eval_testing::FloatV;
using gql_eval_testing::IntV;
using gql_eval_testing::ListV;
using gql_eval_testing::StrV;
using gql_eval_testing::UIntV;
using gql_testing::ParseExpr;

// Largest int64, used as the open upper end of a validity window: the existing edge r stores it as
// valid_to, and created edge e, whose create operation sets no valid_to, is expected to report it
// as well.
constexpr std::int64_t kOpenEnd = std::numeric_limits<std::int64_t>::max();

// Builds a PropMap by calling set once per pair, in list order, so fixture records can be written
// inline.
PropMap props(std::initializer_list<std::pair<std::string, PropValue>> entries) {
  PropMap out;
  for (const auto& [key, value] : entries) out.set(key, value);
  return out;
}

// Wraps a GqlValueMap built from the pairs into a GqlValue, for expected map results.
GqlValue MapV(std::initializer_list<std::pair<const std::string, GqlValue>> entries) {
  return GqlValue(GqlValueMap(entries));
}

// Node value that carries only an id (or none), for equality cases where everything but the id is
// left empty.
GqlValue NodeV(std::optional<NodeId> id) {
  GqlNodeValue node;
  node.id = id;
  return GqlValue(std::move(node));
}

// Node aliases n (existing, changed by the statement), m (existing), o (optional, unbound), z (bound to an id
// no source holds), c and d (created); edges r (existing, changed), e (created from n to c), w (unknown
// id); paths p (n -r-> m), q (m alone), zp (n to an unknown node); scalar s.
struct Fixture {
  // Every alias the evaluator may meet, with its kind and origin; a name absent from here
  // evaluates to null rather than failing.
  GqlMutationPlan plan;
  // Create operations in statement order; row.created_node_aliases maps c to index 0 and d to
  // index 1 of this vector.
  std::vector<GqlCreatedNode> created_nodes;
  // Edge create operations; e sits at index 0 and g at index 1, matching row.created_edge_aliases.
  std::vector<GqlCreatedEdge> created_edges;
  // The single input row: alias-to-id bindings, indexes into the created lists, path id lists and
  // scalar values.
  GqlMutationInputRow row;
  // Nodes the statement changed, keyed by id, each with a stored record and a working copy; before
  // the commit the working copy supplies labels, props and weight.
  GqlNodeTargets staged_nodes;
  GqlEdgeTargets staged_edges;
  // Records read back after the commit; nodes or edges that were not staged (m here) are taken
  // from here even before the commit.
  GqlMutationHydratedRecords hydrated;
  // Maps local references of created elements to the ids the commit assigned.
  TxnCommitResult commit;
  // Id index prepared once from the created lists and the commit; after(false) leaves it out so
  // lookups must scan the created lists instead.
  GqlMutationCreatedIds created_ids;
  // Parameters: "one" and "P" only, so "$p" is missing because names match case-sensitively.
  GqlParamMap params;

  // Registers an alias in the plan; origin defaults to ReadPrefix, meaning bound by the row, while
  // Created aliases resolve through the create operations. name is copied into the entry before
  // being moved in as the key.
  void alias(std::string name, GqlAliasKind kind, GqlAliasOrigin origin = GqlAliasOrigin::ReadPrefix) {
    GqlMutationAlias entry;
    entry.name = name;
    entry.kind = kind;
    entry.origin = origin;
    plan.aliases.emplace(std::move(name), std::move(entry));
  }

  // Builds in order: aliases, create operations, the row, staged targets, hydrated records, then
  // the commit and its id index, since created_ids needs the finished created lists and commit.
  Fixture() {
    // o and z are ordinary node aliases; the row leaves o unbound and binds z to id 999, which no
    // source holds, to provoke "not hydrated" errors.
    for (const char* n : {"n", "m", "o", "z"}) alias(n, GqlAliasKind::Node);
    alias("c", GqlAliasKind::Node, GqlAliasOrigin::Created);
    alias("d", GqlAliasKind::Node, GqlAliasOrigin::Created);
    alias("r", GqlAliasKind::Edge);
    alias("w", GqlAliasKind::Edge);
    alias("e", GqlAliasKind::Edge, GqlAliasOrigin::Created);
    alias("g", GqlAliasKind::Edge, GqlAliasOrigin::Created);
    // "none" is a path alias whose row entry is nullopt, so it evaluates to null.
    for (const char* p : {"p", "q", "zp", "none"}) alias(p, GqlAliasKind::Path);
    alias("s", GqlAliasKind::Scalar);

    // c carries labels, key, props and weight but no id; its local reference is what the commit
    // later maps to id 100.
    GqlCreatedNode c;
    c.labels = {"Person"};
    c.key = "c-key";
    c.props =
        props({{"name", PropValue::string("Cee")}, {"tags", PropValue::array(PropArray{PropValue::floating(1.5)})}});
    c.weight = 2.0f;
    // Local reference by alias; commit.node_aliases keys on this same value, and e.to points at
    // it.
    c.local = TxnLocalRef::of_alias("__gql_create_node_0_0_0");
    GqlCreatedNode d;
    d.labels = {"Tag"};
    d.key = "d-key";
    d.local = TxnLocalRef::of_alias("__gql_create_node_0_0_1");
    created_nodes = {c, d};

    GqlCreatedEdge e;
    // One endpoint is an existing id, known before the commit; the other is c's local reference,
    // which only the commit turns into an id.
    e.from = TxnNodeRef::id(1);
    e.to = TxnNodeRef::local(c.local);
    e.label = "KNOWS";
    e.props = props({{"since", PropValue::integer(2020)}});
    e.weight = 0.5f;
    // valid_from is set but valid_to is not; the evaluator reports kOpenEnd for it.
    e.valid_from = 100;
    e.local = TxnLocalRef::of_alias("__gql_create_edge_0_0_0_0");
    GqlCreatedEdge g;  // nobody names it later: no local reference
    // Both endpoints are local references, so after the commit they map to 100 and 101 even though
    // g itself gets no id.
    g.from = TxnNodeRef::local(c.local);
    g.to = TxnNodeRef::local(d.local);
    g.label = "TAGGED";
    g.valid_from = 100;
    created_edges = {e, g};

    // o is bound to nothing and z to an id held by neither the staged nor the hydrated maps.
    row.matched_nodes = {{"n", 1}, {"m", 2}, {"o", std::nullopt}, {"z", 999}};
    // w binds edge id 998, which no source holds, so evaluating w fails.
    row.matched_edges = {{"r", 10}, {"w", 998}};
    // Values are indexes into created_nodes and created_edges, not ids.
    row.created_node_aliases = {{"c", 0}, {"d", 1}};
    row.created_edge_aliases = {{"e", 0}, {"g", 1}};
    // Node ids then edge ids: p has 2 nodes and 1 edge, giving length 1; q is a single node with
    // length 0; zp ends at node 777, which no source holds.
    row.paths["p"] = GqlMutationPathIds{{1, 2}, {10}};
    row.paths["q"] = GqlMutationPathIds{{2}, {}};
    row.paths["zp"] = GqlMutationPathIds{{1, 777}, {10}};
    row.paths["none"] = std::nullopt;
    // A plain scalar binding; s evaluates to Int 7 and s.name to null.
    row.scalars["s"] = GraphValue(std::int64_t{7});

    // Stored holds the pre-statement record and working holds the statement's edits. Before the
    // commit the expected value of n takes labels {Person, Admin}, name "working" and weight 3
    // from working, but key and created/updated times 5 and 6 from stored.
    GqlNodeTargetState n;
    n.stored.id = 1;
    n.stored.key = "n-key";
    n.stored.props = props({{"name", PropValue::string("stored")}});
    n.stored.created_at = 5;
    n.stored.updated_at = 6;
    n.stored.weight = 1.0f;
    // Returned only when the context sets include_vectors; the working copy keeps the same vector
    // so either source yields {1, 2}.
    n.stored.dense_vector = std::vector<float>{1.0f, 2.0f};
    n.stored_labels = {"Person"};
    n.working.labels = {"Person", "Admin"};
    n.working.props = props({{"name", PropValue::string("working")}});
    n.working.weight = 3.0f;
    n.working.dense_vector = n.stored.dense_vector;
    staged_nodes.emplace(1, n);

    // r: stored label KNOWS, timestamps 7 and 8; working changes since to 2000, weight to 4 and
    // the validity window to 3..9, which is what r reads as before the commit.
    GqlEdgeTargetState r;
    r.stored.id = 10;
    r.stored.from = 1;
    r.stored.to = 2;
    r.stored.props = props({{"since", PropValue::integer(1999)}});
    r.stored.created_at = 7;
    r.stored.updated_at = 8;
    r.stored.weight = 1.0f;
    r.stored.valid_to = kOpenEnd;
    r.stored_label = "KNOWS";
    r.working.props = props({{"since", PropValue::integer(2000)}});
    r.working.weight = 4.0f;
    r.working.valid_from = 3;
    r.working.valid_to = 9;
    staged_edges.emplace(10, r);

    // Read back after the commit: n with the commit's update time, m untouched, r rewritten. The created
    // elements were not read back.
    GqlHydratedNode hn{n.stored, {"Person", "Admin"}};
    // The hydrated n starts from the stored record and overrides props, update time 60 and weight,
    // so after the commit n.name is "committed" and updatedAt(n) is 60.
    hn.record.props = props({{"name", PropValue::string("committed")}});
    hn.record.updated_at = 60;
    hn.record.weight = 3.0f;
    hydrated.nodes.emplace(1, hn);
    // m is hydrated but never staged, so m.name already reads "Em" before the commit.
    GqlHydratedNode hm;
    hm.record.id = 2;
    hm.record.key = "m-key";
    hm.record.props = props({{"name", PropValue::string("Em")}});
    hm.record.created_at = 11;
    hm.record.updated_at = 12;
    hm.record.weight = 1.0f;
    hm.labels = {"Person"};
    hydrated.nodes.emplace(2, hm);
    // Read-back r keeps the working props and validity and takes update time 70, the only field
    // that differs from r before the commit.
    GqlHydratedEdge hr{r.stored, "KNOWS"};
    hr.record.props = r.working.props;
    hr.record.updated_at = 70;
    hr.record.weight = 4.0f;
    hr.record.valid_from = 3;
    hr.record.valid_to = 9;
    hydrated.edges.emplace(10, hr);

    // c maps to 100, d to 101 and e to 200; e.local is optional and dereferenced here, while g has
    // none and so stays unmapped.
    commit.node_aliases = {{c.local, 100}, {d.local, 101}};
    commit.edge_aliases = {{*e.local, 200}};
    // Computed after commit is filled; the index reflects exactly these three mappings.
    created_ids = gql_mutation_created_ids(created_nodes, created_edges, commit);

    // "one" and "P" are UInt parameters, so "$one" yields UInt 1 and compares equal to Int 1
    // inside maps.
    params["one"] = GqlParamValue{std::uint64_t{1}};
    params["P"] = GqlParamValue{std::uint64_t{5}};
  }

  // The context holds only non-owning pointers into this fixture, so the fixture must outlive
  // every context taken from it; no commit ids means created elements have no id yet.
  GqlMutationReturnContext before() const {
    GqlMutationReturnContext ctx;
    ctx.created_nodes = &created_nodes;
    ctx.created_edges = &created_edges;
    ctx.plan = &plan;
    ctx.row = &row;
    ctx.staged_nodes = &staged_nodes;
    ctx.staged_edges = &staged_edges;
    ctx.hydrated = &hydrated;
    return ctx;
  }

  // With or without the prepared id index: both must find the same created elements.
  GqlMutationReturnContext after(bool indexed = true) const {
    // Adds the commit mapping, which switches existing elements to their hydrated records and
    // gives created elements their ids.
    GqlMutationReturnContext ctx = before();
    ctx.commit_ids = &commit;
    if (indexed) ctx.created_ids = &created_ids;
    return ctx;
  }

  // A parse failure becomes an InvalidOperation error that names the text, so a bad case reports a
  // message instead of dereferencing an empty result.
  Result<GqlValue> eval(std::string_view text, const GqlMutationReturnContext& ctx) const {
    auto expr = ParseExpr(text);
    if (!expr) return fail(EngineError::invalid_operation("test: cannot parse " + std::string(text)));
    return gql_mutation_eval_expr(*expr, params, ctx);
  }
};

// ASSERT_TRUE returns from this helper only, so a failed case still lets the caller's loop
// continue with the next case.
void ExpectValue(const Result<GqlValue>& got, const GqlValue& expected, const std::string& what) {
  ASSERT_TRUE(got.has_value()) << what << ": " << got.error().debug_repr();
  EXPECT_TRUE(*got == expected) << what;
  // Same kinds at every level: Int 1 must not come back as UInt 1 or Float 1.0.
  EXPECT_TRUE(gql_eval_values_equal(*got, expected)) << what;
}

// Expected error; offset and length are compared only for GqlSemantic and GqlParameter errors, so
// other kinds leave them at zero.
struct ErrorExpect {
  ErrorKind kind;
  std::string message;
  std::uint64_t offset = 0;  // the span, for GQL kinds
  std::uint64_t length = 0;
};

// Checks kind and message exactly; the span is checked only for GQL kinds, since graph-row errors
// are not compared by position.
void ExpectError(const Result<GqlValue>& got, const ErrorExpect& expected, const std::string& what) {
  ASSERT_FALSE(got.has_value()) << what << ": produced a value";
  const EngineError& e = got.error();
  EXPECT_EQ(e.kind(), expected.kind) << what << ": " << e.debug_repr();
  EXPECT_EQ(e.message(), expected.message) << what;
  if (expected.kind == ErrorKind::GqlSemantic || expected.kind == ErrorKind::GqlParameter) {
    EXPECT_EQ(e.span().offset, expected.offset) << what;
    EXPECT_EQ(e.span().length, expected.length) << what;
  }
}

// Shorthand for a GqlSemantic expectation with its span into the expression text.
ErrorExpect Semantic(std::string message, std::uint64_t offset, std::uint64_t length) {
  return {ErrorKind::GqlSemantic, std::move(message), offset, length};
}

struct ValueCase {
  std::string text;
  GqlValue expected;
};

struct ErrorCase {
  std::string text;
  ErrorExpect expected;
};

// ---- Plain expressions, aliases and properties ----

TEST(GqlMutationEval, ValuesBeforeTheCommit) {
  // Before the commit. A duplicate map key keeps the last value ({b: 1, a: 2, b: 3} gives b = 3).
  // Unknown aliases, unbound aliases, null paths and properties of paths or scalars all yield null
  // rather than an error, unlike property access on a literal.
  const Fixture f;
  const std::vector<ValueCase> cases = {
      {"$one", UIntV(1)},
      {"{b: 1, a: 2, b: 3}", MapV({{"a", IntV(2)}, {"b", IntV(3)}})},
      {"[1, 'x', null, [true]]", ListV({IntV(1), StrV("x"), GqlValue{}, ListV({GqlValue(true)})})},
      {"{k: 1}.k", IntV(1)},
      {"{k: 1}.z", GqlValue{}},
      {"null.k", GqlValue{}},
      {"-(2)", IntV(-2)},
      {"NOT false", GqlValue(true)},
      {"o IS NULL", GqlValue(true)},
      {"n IS NULL", GqlValue(false)},
      {"o IS NOT NULL", GqlValue(false)},
      {"s", IntV(7)},
      {"x", GqlValue{}},  // not an alias of the plan
      {"o", GqlValue{}},
      {"none", GqlValue{}},
      // Properties: the staged working copy before the commit, the create operation for a created alias.
      {"n.name", StrV("working")},
      {"n.missing", GqlValue{}},
      {"d.anything", GqlValue{}},
      {"c.name", StrV("Cee")},
      {"c.tags", ListV({FloatV(1.5)})},
      {"r.since", IntV(2000)},
      {"e.since", IntV(2020)},
      {"m.name", StrV("Em")},
      {"o.name", GqlValue{}},
      {"p.name", GqlValue{}},
      {"s.name", GqlValue{}},
      {"x.name", GqlValue{}},
      {"1 + 2", IntV(3)},
      {"'ab' STARTS WITH 'a'", GqlValue(true)},
      {"[n.name, c.name]", ListV({StrV("working"), StrV("Cee")})},
  };
  // Each case runs against the pre-commit context and is labelled with its own text.
  for (const auto& c : cases) ExpectValue(f.eval(c.text, f.before()), c.expected, c.text);
}

// Spans locate the offending part of the text: "-n" is offset 1, length 1, the operand n; "NOT
// [p]" is 4, 3, covering "[p]". In "[1, z, $missing]" the z error wins over the missing parameter,
// so list items are evaluated left to right and the first failure is returned.
TEST(GqlMutationEval, ErrorsOfExpressions) {
  const Fixture f;
  const std::vector<ErrorCase> cases = {
      {"1.k", Semantic("property access requires a map or bound alias", 0, 3)},
      {"(1 + 1).k", Semantic("property access requires a map or bound alias", 0, 9)},
      {"-n", Semantic("unary scalar expression requires scalar or null input", 1, 1)},
      {"NOT [p]", Semantic("unary scalar expression requires scalar or null input", 4, 3)},
      {"count(*) + 1", Semantic("aggregate functions are not supported in mutation RETURN", 0, 8)},
      {"EXISTS { MATCH (a) RETURN a }", Semantic("GQL mutation RETURN does not support subquery expressions", 0, 29)},
      {"-'x'", {ErrorKind::InvalidOperation, "graph row numeric operators require numeric or null operands"}},
      {"1 / 0", {ErrorKind::InvalidOperation, "graph row division by zero"}},
      {"z", {ErrorKind::InvalidOperation, "GQL mutation RETURN node 999 was not hydrated"}},
      {"z.name", {ErrorKind::InvalidOperation, "GQL mutation RETURN node 999 was not hydrated"}},
      {"w", {ErrorKind::InvalidOperation, "GQL mutation RETURN edge 998 was not hydrated"}},
      {"zp", {ErrorKind::InvalidOperation, "GQL mutation RETURN node 777 was not hydrated"}},
      {"[1, z, $missing]", {ErrorKind::InvalidOperation, "GQL mutation RETURN node 999 was not hydrated"}},
  };
  // All cases use the pre-commit context; errors from unknown ids do not depend on the commit.
  for (const auto& c : cases) ExpectError(f.eval(c.text, f.before()), c.expected, c.text);
}

// The missing name is reported without its "$", and the span length 2 covers "$p". coalesce(null,
// $p) still fails because the first argument is null, so $p is evaluated.
TEST(GqlMutationEval, MissingParameterIsNamedExactly) {
  const Fixture f;  // supplies P, not p
  for (const char* text : {"$p", "[1, $p]", "coalesce(null, $p)"}) {
    const auto got = f.eval(text, f.before());
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().kind(), ErrorKind::GqlParameter) << text;
    EXPECT_EQ(got.error().name(), "p") << text;
    EXPECT_EQ(got.error().expected(), "GqlParamValue") << text;
    EXPECT_EQ(got.error().message(), "missing parameter '$p'") << text;
    EXPECT_EQ(got.error().span().length, 2u) << text;
  }
  // The upper-case name is present, confirming the miss above is due to case alone.
  ExpectValue(f.eval("$P", f.before()), UIntV(5), "$P");
}

// ---- Element lookup and hydration ----

TEST(GqlMutationEval, ExistingElementsReadStagedBeforeAndHydratedAfterTheCommit) {
  // Expected n before the commit: labels, props and weight from the working copy; key and both
  // timestamps from the stored record; no dense vector.
  const Fixture f;
  GqlNodeValue staged;
  staged.id = 1;
  staged.labels = std::vector<std::string>{"Person", "Admin"};
  staged.key = "n-key";
  staged.props = GqlValueMap{{"name", StrV("working")}};
  staged.weight = 3.0f;
  staged.created_at = 5;
  staged.updated_at = 6;
  ExpectValue(f.eval("n", f.before()), GqlValue(staged), "n before");

  // After the commit the hydrated record wins: name "committed" and update time 60, with
  // everything else unchanged.
  GqlNodeValue committed = staged;
  committed.props = GqlValueMap{{"name", StrV("committed")}};
  committed.updated_at = 60;
  ExpectValue(f.eval("n", f.after()), GqlValue(committed), "n after");
  ExpectValue(f.eval("n.name", f.after()), StrV("committed"), "n.name after");

  // r before the commit: working props, weight and validity, stored timestamps 7 and 8.
  GqlEdgeValue edge;
  edge.id = 10;
  edge.from = 1;
  edge.to = 2;
  edge.label = "KNOWS";
  edge.props = GqlValueMap{{"since", IntV(2000)}};
  edge.weight = 4.0f;
  edge.created_at = 7;
  edge.updated_at = 8;
  edge.valid_from = 3;
  edge.valid_to = 9;
  ExpectValue(f.eval("r", f.before()), GqlValue(edge), "r before");
  // Only the update time moves, from stored 8 to the hydrated 70.
  edge.updated_at = 70;
  ExpectValue(f.eval("r", f.after()), GqlValue(edge), "r after");

  // Vectors come only when asked for, from whichever source wins.
  for (const bool committed_view : {false, true}) {
    // Same check in both views: without include_vectors the vector is absent; with it the value is
    // {1, 2}.
    auto ctx = committed_view ? f.after() : f.before();
    auto plain = f.eval("n", ctx);
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(plain->as<GqlNodeValue>().dense_vector.has_value());
    ctx.include_vectors = true;
    auto with = f.eval("n", ctx);
    ASSERT_TRUE(with.has_value());
    EXPECT_EQ(with->as<GqlNodeValue>().dense_vector, (std::vector<float>{1.0f, 2.0f}));
  }
}

TEST(GqlMutationEval, CreatedElementsGainTheirIdsAtTheCommit) {
  const Fixture f;
  // Created c before the commit: everything from the create operation, with no id and no creation
  // or update time.
  GqlNodeValue c;
  c.labels = std::vector<std::string>{"Person"};
  c.key = "c-key";
  c.props = GqlValueMap{{"name", StrV("Cee")}, {"tags", ListV({FloatV(1.5)})}};
  c.weight = 2.0f;
  ExpectValue(f.eval("c", f.before()), GqlValue(c), "c before");

  GqlEdgeValue e;
  e.from = 1;  // an existing endpoint is known at once; the created one only after the commit
  e.label = "KNOWS";
  e.props = GqlValueMap{{"since", IntV(2020)}};
  e.weight = 0.5f;
  e.valid_from = 100;
  // The create operation set no valid_to, yet the value reports kOpenEnd.
  e.valid_to = kOpenEnd;
  ExpectValue(f.eval("e", f.before()), GqlValue(e), "e before");

  // Not read back: found through the create operation, with the id and no creation or update time.
  for (const bool indexed : {true, false}) {
    // Indexed and scanned lookups must give identical results.
    const std::string how = indexed ? " (indexed)" : " (scanned)";
    // 100 is what commit.node_aliases assigned to c's local reference; e gains 200, and its to
    // endpoint resolves through c's mapping to 100.
    c.id = 100;
    ExpectValue(f.eval("c", f.after(indexed)), GqlValue(c), "c after" + how);
    e.id = 200;
    e.to = 100;
    ExpectValue(f.eval("e", f.after(indexed)), GqlValue(e), "e after" + how);
    // Id 101 is found among the created nodes through the commit, yielding d's key.
    auto by_id = gql_mutation_node_value_by_id(101, f.after(indexed));
    ASSERT_TRUE(by_id.has_value()) << how;
    EXPECT_EQ(by_id->key, "d-key") << how;
    ExpectValue(f.eval("id(d)", f.after(indexed)), UIntV(101), "id(d) after" + how);
  }

  // An edge no clause names has no local reference, so the commit gives it no id here; its endpoints map.
  const GqlEdgeValue g = gql_edge_value_from_create(f.created_edges[1], &f.commit);
  EXPECT_FALSE(g.id.has_value());
  EXPECT_EQ(g.from, std::optional<NodeId>(100));
  EXPECT_EQ(g.to, std::optional<NodeId>(101));
  // The alias g resolves to no id even after the commit, because nothing mapped it.
  EXPECT_EQ(gql_mutation_lookup_edge_id("g", f.after()), std::nullopt);

  // An endpoint named by label and key has no id either way.
  GqlCreatedEdge keyed = f.created_edges[0];
  // A label-and-key endpoint is not translated, so from stays empty even with the commit supplied.
  keyed.from = TxnNodeRef::by_key("Person", "k");
  EXPECT_FALSE(gql_edge_value_from_create(keyed, &f.commit).from.has_value());
}

TEST(GqlMutationEval, IdLookupsFollowTheRowAndTheCommit) {
  const Fixture f;
  // One row per alias: the expected node id and edge id before and after the commit. Node lookups
  // give nothing for edge aliases and the reverse.
  struct Case {
    std::string alias;
    std::optional<NodeId> node_before, node_after;
    std::optional<EdgeId> edge_before, edge_after;
  };
  const std::vector<Case> cases = {
      {"n", 1, 1, std::nullopt, std::nullopt},
      {"o", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"c", std::nullopt, 100, std::nullopt, std::nullopt},
      {"r", std::nullopt, std::nullopt, 10, 10},
      {"e", std::nullopt, std::nullopt, std::nullopt, 200},
      {"x", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  // c and e gain ids only after the commit; n and r keep their row ids in both views; o and x
  // never resolve.
  for (const auto& c : cases) {
    EXPECT_EQ(gql_mutation_lookup_node_id(c.alias, f.before()), c.node_before) << c.alias;
    EXPECT_EQ(gql_mutation_lookup_node_id(c.alias, f.after()), c.node_after) << c.alias;
    EXPECT_EQ(gql_mutation_lookup_edge_id(c.alias, f.before()), c.edge_before) << c.alias;
    EXPECT_EQ(gql_mutation_lookup_edge_id(c.alias, f.after()), c.edge_after) << c.alias;
  }
  // A commit that did not map a created node leaves it without id.
  TxnCommitResult partial;
  // Uses the scanned path so the empty commit is consulted directly; with no mapping c has no id.
  GqlMutationReturnContext ctx = f.after(false);
  ctx.commit_ids = &partial;
  EXPECT_EQ(gql_mutation_lookup_node_id("c", ctx), std::nullopt);
  // Unlike before the commit, when c yields an id-less node, c now evaluates to null.
  ExpectValue(f.eval("c", ctx), GqlValue{}, "c with an unmapped commit");
}

TEST(GqlMutationEval, IdsNoSourceHoldsAreNotHydrated) {
  const Fixture f;
  // In both views an id held by no source fails with a message that names the kind and the id.
  for (const bool committed : {false, true}) {
    const auto ctx = committed ? f.after() : f.before();
    const auto node = gql_mutation_node_value_by_id(12345, ctx);
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().message(), "GQL mutation RETURN node 12345 was not hydrated");
    const auto edge = gql_mutation_edge_value_by_id(54321, ctx);
    ASSERT_FALSE(edge.has_value());
    EXPECT_EQ(edge.error().message(), "GQL mutation RETURN edge 54321 was not hydrated");
  }
  // Before the commit the created lists are not searched by id: created elements have none yet.
  EXPECT_FALSE(gql_mutation_node_value_by_id(100, f.before()).has_value());
}

TEST(GqlMutationEval, PropertiesOfElementValues) {
  // Node with no property map at all, as opposed to a map that merely lacks the key.
  GqlNodeValue bare;  // no property map at all
  GqlNodeValue node;
  node.props = GqlValueMap{{"a", ListV({IntV(1)})}};
  GqlEdgeValue edge;
  edge.props = GqlValueMap{{"a", StrV("x")}};
  // Both an absent map and an absent key give null, not an error.
  ExpectValue(gql_mutation_node_property(bare, "a"), GqlValue{}, "node without props");
  ExpectValue(gql_mutation_node_property(node, "b"), GqlValue{}, "missing key");
  ExpectValue(gql_mutation_node_property(node, "a"), ListV({IntV(1)}), "node key");
  ExpectValue(gql_mutation_edge_property(GqlEdgeValue{}, "a"), GqlValue{}, "edge without props");
  ExpectValue(gql_mutation_edge_property(edge, "a"), StrV("x"), "edge key");

  // Stored values convert kind for kind, nested maps sorted by key.
  PropMap inner = props({{"z", PropValue::uinteger(9)}, {"a", PropValue::bytes({1, 2})}});
  // Converts kind for kind: null to null, boolean to Bool, unsigned integer to UInt, bytes to a
  // byte vector, arrays to lists and maps to maps.
  const PropValue stored = PropValue::array({PropValue::null(), PropValue::boolean(true), PropValue::map(inner)});
  ExpectValue(
      gql_value_from_prop(stored),
      ListV({GqlValue{}, GqlValue(true), MapV({{"a", GqlValue(std::vector<std::uint8_t>{1, 2})}, {"z", UIntV(9)}})}),
      "stored value");
}

TEST(GqlMutationEval, PathsHydrateInOrderOrStayIds) {
  const Fixture f;
  GqlPathValue ids_only;
  ids_only.node_ids = {1, 777};
  ids_only.edge_ids = {10};
  // With paths_as_ids the path keeps only its id lists and no element is read, so node 777 causes
  // no error.
  auto as_ids = f.before();
  as_ids.paths_as_ids = true;
  // Node 777 is held by no source: with ids only nothing is read, so nothing fails.
  ExpectValue(f.eval("zp", as_ids), GqlValue(ids_only), "zp as ids");
  // Path functions then return ids as UInt values, for instance endNode(zp) gives 777 rather than
  // a node.
  ExpectValue(f.eval("nodes(zp)", as_ids), ListV({UIntV(1), UIntV(777)}), "nodes(zp) as ids");
  ExpectValue(f.eval("endNode(zp)", as_ids), UIntV(777), "endNode(zp) as ids");

  // A full path after the commit hydrates its nodes and edges in path order: node 1 from the
  // read-back record (update time 60), then node 2 (key m-key).
  auto full = f.eval("p", f.after());
  ASSERT_TRUE(full.has_value()) << full.error().debug_repr();
  const auto& path = full->as<GqlPathValue>();
  EXPECT_EQ(path.node_ids, (std::vector<NodeId>{1, 2}));
  EXPECT_EQ(path.edge_ids, (std::vector<EdgeId>{10}));
  ASSERT_TRUE(path.nodes.has_value());
  ASSERT_EQ(path.nodes->size(), 2u);
  EXPECT_EQ((*path.nodes)[0].updated_at, std::optional<std::int64_t>(60));
  EXPECT_EQ((*path.nodes)[1].key, std::optional<std::string>("m-key"));
  ASSERT_TRUE(path.edges.has_value());
  ASSERT_EQ(path.edges->size(), 1u);
  EXPECT_EQ((*path.edges)[0].id, std::optional<EdgeId>(10));
}

// ---- Functions ----

TEST(GqlMutationEval, FunctionsTable) {
  const Fixture f;
  // Reference values come from the evaluator itself, so path and endpoint cases are compared with
  // whatever n, m and r evaluate to before the commit.
  const GqlValue node1 = *f.eval("n", f.before());
  const GqlValue node2 = *f.eval("m", f.before());
  const GqlValue edge_r = *f.eval("r", f.before());
  // Call names are matched without regard to case. substring counts from 0 with an optional length
  // ('hello', 1, 2 gives "el"). coalesce stops at the first non-null argument, so later arguments,
  // even a missing parameter, are never evaluated.
  const std::vector<ValueCase> table = {
      {"SUBSTRING('hello', 1)", StrV("ello")},
      {"substring('hello', 1, 2)", StrV("el")},
      {"coalesce(null, 1, n)", IntV(1)},
      {"coalesce(null, 1, $missing)", IntV(1)},
      {"coalesce(null, null)", GqlValue{}},
      {"Coalesce(o, 'x')", StrV("x")},
      {"toString(12)", StrV("12")},
      {"size([1, 2, 3])", UIntV(3)},
      {"abs(-3)", IntV(3)},
      {"UPPER(c.name)", StrV("CEE")},
      {"labels(n)", ListV({StrV("Person"), StrV("Admin")})},
      {"labels(n, 1)", ListV({StrV("Person"), StrV("Admin")})},
      {"labels(c)", ListV({StrV("Person")})},
      {"labels(o)", GqlValue{}},
      {"labels(r)", GqlValue{}},
      {"type(r)", StrV("KNOWS")},
      {"type(e)", StrV("KNOWS")},
      {"type(n)", GqlValue{}},
      {"id(n)", UIntV(1)},
      {"ID(r)", UIntV(10)},
      {"id(c)", GqlValue{}},
      {"id(o)", GqlValue{}},
      {"id(p)", GqlValue{}},
      {"elementKey(n)", StrV("n-key")},
      {"elementKey(c)", StrV("c-key")},
      {"elementKey(r)", GqlValue{}},
      {"weight(n)", FloatV(3.0)},
      {"weight(e)", FloatV(0.5)},
      {"createdAt(n)", IntV(5)},
      {"createdAt(c)", GqlValue{}},
      {"updatedAt(r)", IntV(8)},
      {"validFrom(r)", IntV(3)},
      {"validTo(r)", IntV(9)},
      {"validTo(e)", IntV(kOpenEnd)},
      {"validTo(n)", GqlValue{}},
      {"weight(p)", GqlValue{}},
      {"weight(o)", GqlValue{}},
      {"id(startNode(r))", UIntV(1)},
      {"id(endNode(r))", UIntV(2)},
      {"id(startNode(e))", UIntV(1)},
      {"id(endNode(e))", GqlValue{}},  // created by the same statement: no id yet
      {"id(startNode(n))", GqlValue{}},
      {"startNode(r)", GqlValue{}},
      {"length(p)", UIntV(1)},
      {"length(q)", UIntV(0)},
      {"length(none)", GqlValue{}},
      {"length(n)", GqlValue{}},
      {"nodeIds(p)", ListV({UIntV(1), UIntV(2)})},
      {"edgeIds(p)", ListV({UIntV(10)})},
      {"nodes(p)", ListV({node1, node2})},
      {"startNode(q)", node2},
      {"endNode(q)", node2},
      {"startNode(p)", node1},
      {"relationships(p)", ListV({edge_r})},
  };
  for (const auto& c : table) ExpectValue(f.eval(c.text, f.before()), c.expected, c.text);

  // After the commit created elements report their assigned ids, and e's created endpoint resolves
  // to 100.
  const std::vector<ValueCase> after = {
      {"id(c)", UIntV(100)},          {"id(e)", UIntV(200)},
      {"id(endNode(e))", UIntV(100)}, {"labels(c)", ListV({StrV("Person")})},
      {"createdAt(c)", GqlValue{}},   {"updatedAt(n)", IntV(60)},
  };
  for (const auto& c : after) ExpectValue(f.eval(c.text, f.after()), c.expected, c.text + " after");
}

// Argument-count errors span the whole call; type errors span the offending argument ("coalesce(n,
// 1)" is offset 9, length 1). toInteger('x', $missing) reports the count rather than the missing
// parameter, so arity is checked before arguments are evaluated.
TEST(GqlMutationEval, FunctionErrors) {
  const Fixture f;
  const std::vector<ErrorCase> cases = {
      {"substring('x')", Semantic("function 'substring' expects two or three arguments", 0, 14)},
      {"Coalesce()", Semantic("function 'Coalesce' expects at least one argument", 0, 10)},
      {"toInteger(1, 2)", Semantic("function 'toInteger' expects exactly one argument", 0, 15)},
      {"coalesce(n, 1)", Semantic("function 'coalesce' expects scalar, list, map, or null input", 9, 1)},
      {"toString(n)", Semantic("function 'toString' expects scalar, list, map, or null input", 9, 1)},
      {"size([1, p])", Semantic("function 'size' expects scalar, list, map, or null input", 5, 6)},
      {"labels(1)", Semantic("function 'labels' expects a bound alias argument", 0, 9)},
      {"labels()", Semantic("function 'labels' expects a bound alias argument", 0, 8)},
      {"labels(z)", {ErrorKind::InvalidOperation, "GQL mutation RETURN node 999 was not hydrated"}},
      {"nodes(zp)", {ErrorKind::InvalidOperation, "GQL mutation RETURN node 777 was not hydrated"}},
      {"type(w)", {ErrorKind::InvalidOperation, "GQL mutation RETURN edge 998 was not hydrated"}},
      {"id(startNode(w))", {ErrorKind::InvalidOperation, "GQL mutation RETURN edge 998 was not hydrated"}},
      {"toInteger('x', $missing)", Semantic("function 'toInteger' expects exactly one argument", 0, 24)},
  };
  for (const auto& c : cases) ExpectError(f.eval(c.text, f.before()), c.expected, c.text);
  // The parser knows no such names; a hand-built call shows what reaches the evaluator by another road.
  using gql_testing::Call;
  using gql_testing::Exprs;
  using gql_testing::Int;
  using gql_testing::Var;
  // Hand-built expressions carry span 0, 1, which is what these expectations rely on.
  const ErrorExpect unsupported = Semantic("unsupported GQL scalar function", 0, 1);
  // Unknown names with an alias first argument reach the unsupported-function error, while a
  // non-alias first argument is rejected earlier with the bound-alias message.
  ExpectError(gql_mutation_eval_expr(Call("frobnicate", Exprs(Var("n"))), f.params, f.before()), unsupported,
              "frobnicate(n)");
  ExpectError(gql_mutation_eval_expr(Call("frobnicate", Exprs(Var("p"), Int(1))), f.params, f.before()), unsupported,
              "frobnicate(p, 1)");
  ExpectError(gql_mutation_eval_expr(Call("frobnicate", Exprs(Int(1))), f.params, f.before()),
              Semantic("function 'frobnicate' expects a bound alias argument", 0, 1), "frobnicate(1)");
  // Metadata needs no element for id(): an unknown id still answers.
  ExpectValue(f.eval("id(z)", f.before()), UIntV(999), "id(z)");
}

TEST(GqlMutationEval, ScalarFunctionCodes) {
  // Each lower-case name listed first maps to its own code, 8 to 22; id, labels, length, nodes and
  // the mixed-case "Coalesce" all give 23, so this lookup is case-sensitive even though evaluation
  // accepts mixed-case calls.
  const std::vector<std::pair<std::string, std::uint8_t>> cases = {
      {"coalesce", 8}, {"tostring", 9},   {"tointeger", 10}, {"tofloat", 11}, {"abs", 12},
      {"floor", 13},   {"ceil", 14},      {"round", 15},     {"lower", 16},   {"upper", 17},
      {"trim", 18},    {"substring", 19}, {"size", 20},      {"head", 21},    {"last", 22},
      {"id", 23},      {"labels", 23},    {"length", 23},    {"nodes", 23},   {"Coalesce", 23},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(gql_mutation_scalar_function_code(name), code) << name;
}

// ---- Operators, comparisons, CASE ----

TEST(GqlMutationEval, BooleansComparisonsAndCase) {
  const Fixture f;
  // Three-valued logic: null OR true is true and null AND false is false. A decided left operand
  // skips the right one, so $missing goes unevaluated. Elements compare by id only, never order (n
  // < m is null) and never raise. c = d is true before the commit because neither has an id.
  const std::vector<ValueCase> cases = {
      {"null OR true", GqlValue(true)},
      {"null AND false", GqlValue(false)},
      {"null AND true", GqlValue{}},
      {"false OR null", GqlValue{}},
      {"true AND null", GqlValue{}},
      {"false AND $missing", GqlValue(false)},
      {"true OR $missing", GqlValue(true)},
      // Elements: equal by id, unordered, never an error.
      {"n = n", GqlValue(true)},
      {"n = m", GqlValue(false)},
      {"n <> m", GqlValue(true)},
      {"c = d", GqlValue(true)},  // no ids before the commit
      {"n < m", GqlValue{}},
      {"n = 1", GqlValue(false)},
      {"n <> 1", GqlValue(true)},
      {"n = null", GqlValue{}},
      {"n IN [m, null]", GqlValue{}},
      {"n IN [m, n, null]", GqlValue(true)},
      {"n IN [m]", GqlValue(false)},
      {"n IN 5", GqlValue{}},
      {"[n, 1] = [n, 1.0]", GqlValue(true)},
      {"[n, {a: 1}] = [n, {a: $one}]", GqlValue(true)},
      {"[n, 'a'] < [n, 'b']", GqlValue{}},
      {"p = p", GqlValue(true)},
      {"p = q", GqlValue(false)},
      {"r = r", GqlValue(true)},
      // Plain values go to the graph-row layer.
      {"1 = 1.0", GqlValue(true)},
      {"'a' < 'b'", GqlValue(true)},
      {"2 IN [1, 2]", GqlValue(true)},
      // CASE.
      {"CASE n WHEN m THEN 1 WHEN n THEN 2 END", IntV(2)},
      {"CASE c WHEN d THEN 'same' ELSE 'other' END", StrV("same")},
      {"CASE 2 WHEN 1 THEN 10 WHEN 2 THEN 20 END", IntV(20)},
      {"CASE WHEN null THEN 1 ELSE 2 END", IntV(2)},
      {"CASE WHEN false THEN 1 END", GqlValue{}},
      {"CASE WHEN true THEN 1 WHEN $missing THEN 2 END", IntV(1)},
      {"CASE o WHEN null THEN 1 ELSE 2 END", IntV(2)},
  };
  for (const auto& c : cases) ExpectValue(f.eval(c.text, f.before()), c.expected, c.text);
  // After the commit c has 100 and d has 101, so they differ.
  ExpectValue(f.eval("c = d", f.after()), GqlValue(false), "c = d after the commit");
}

TEST(GqlMutationEval, OperatorErrors) {
  const Fixture f;
  // Spans point into the text: "true AND 5" reports offset 9 for the 5, and the CASE condition 1
  // is at offset 10.
  const std::vector<ErrorCase> cases = {
      {"1 OR true", Semantic("boolean operators require boolean or null operands", 0, 1)},
      {"true AND 5", Semantic("boolean operators require boolean or null operands", 9, 1)},
      {"n AND true", Semantic("boolean operators require boolean or null operands", 0, 1)},
      {"n + 1", Semantic("scalar operator requires scalar, list, map, or null operands", 0, 1)},
      {"1 + n", Semantic("scalar operator requires scalar, list, map, or null operands", 0, 1)},
      {"'a' CONTAINS p", Semantic("scalar operator requires scalar, list, map, or null operands", 0, 3)},
      {"CASE WHEN 1 THEN 2 END", Semantic("boolean operators require boolean or null operands", 10, 1)},
      {"1 IN 5", {ErrorKind::InvalidOperation, "graph row IN requires a list right-hand operand"}},
      {"null AND $missing", {ErrorKind::GqlParameter, "missing parameter '$missing'", 9, 8}},
  };
  for (const auto& c : cases) ExpectError(f.eval(c.text, f.before()), c.expected, c.text);
}

TEST(GqlMutationEval, ValuesEqualTable) {
  GqlNodeValue a;
  a.id = 1;
  a.props = GqlValueMap{{"x", IntV(1)}};
  // Same id, different props: still equal, because nodes compare by id alone.
  GqlNodeValue a_other = a;  // same id, other state: one node
  a_other.props = GqlValueMap{{"x", IntV(2)}};
  GqlPathValue path;
  path.node_ids = {1, 2};
  path.edge_ids = {3};
  // Adding hydrated nodes does not change equality; paths compare by their id lists.
  GqlPathValue hydrated_path = path;
  hydrated_path.nodes = std::vector<GqlNodeValue>{a, a};
  GqlPathValue other_path = path;
  other_path.edge_ids = {4};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    GqlValue a, b;
    bool equal;
  };
  // Int and UInt 1 are equal, but UInt max and float 2^64 are not, so the comparison is exact
  // rather than through a rounded double. NaN and infinity each compare unequal to themselves. Two
  // absent node ids count as equal, and a node and an edge with the same id do not.
  const std::vector<Case> cases = {
      {"int and uint", IntV(1), UIntV(1), true},
      {"int and float in lists", ListV({IntV(1)}), ListV({FloatV(1.0)}), true},
      {"largest uint and float 2^64", UIntV(UINT64_MAX), FloatV(18446744073709551616.0), false},
      {"nan", FloatV(nan), FloatV(nan), false},
      {"infinity", FloatV(inf), FloatV(inf), false},
      {"nulls inside lists", ListV({GqlValue{}}), ListV({GqlValue{}}), true},
      {"list lengths", ListV({IntV(1)}), ListV({IntV(1), IntV(1)}), false},
      {"map keys", MapV({{"a", IntV(1)}}), MapV({{"b", IntV(1)}}), false},
      {"map values across kinds", MapV({{"a", IntV(1)}}), MapV({{"a", FloatV(1.0)}}), true},
      {"string and bytes", StrV("a"), GqlValue(std::vector<std::uint8_t>{'a'}), false},
      {"nodes by id", GqlValue(a), GqlValue(a_other), true},
      {"node ids differ", NodeV(1), NodeV(2), false},
      {"absent ids", NodeV(std::nullopt), NodeV(std::nullopt), true},
      {"absent and present id", NodeV(std::nullopt), NodeV(1), false},
      {"node and edge", NodeV(1), GqlValue(GqlEdgeValue{.id = 1}), false},
      {"paths by ids", GqlValue(path), GqlValue(hydrated_path), true},
      {"paths differ", GqlValue(path), GqlValue(other_path), false},
  };
  // Each case is checked in both orders, so equality must be symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(gql_values_equal(c.a, c.b), c.equal) << c.name;
    EXPECT_EQ(gql_values_equal(c.b, c.a), c.equal) << c.name << " (swapped)";
  }
}

// Where no element takes part, the element-aware equality must agree with the graph-row layer's: a
// mutation RETURN that compares [n, x] with [n, y] answers as a read comparing x with y.
TEST(GqlMutationEval, ElementEqualityAgreesWithGraphRowEqualityOnPlainParts) {
  // The seed comes from random_device and is printed with every failure so a failing round can be
  // replayed.
  const std::uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);
  // Reduces a raw draw to 0..n-1 by modulo.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
  // Past depth 2 only the six non-container kinds are drawn, which bounds recursion. Small ranges
  // keep collisions frequent: ints -2..2, uints 0..2, floats -2..2 in halves, strings "a" or "b",
  // map keys "k" or "l".
  std::function<GqlValue(int)> random_value = [&](int depth) -> GqlValue {
    switch (pick(depth > 2 ? 6 : 8)) {
      case 0:
        return GqlValue{};
      case 1:
        return GqlValue(pick(2) == 0);
      case 2:
        return IntV(pick(5) - 2);
      case 3:
        return UIntV(static_cast<std::uint64_t>(pick(3)));
      case 4:
        return FloatV((pick(9) - 4) * 0.5);
      case 5:
        return StrV(std::string(1, static_cast<char>('a' + pick(2))));
      case 6: {
        GqlValueList items;
        for (int i = pick(3); i > 0; --i) items.push_back(random_value(depth + 1));
        return GqlValue(std::move(items));
      }
      default: {
        GqlValueMap entries;
        for (int i = pick(3); i > 0; --i)
          entries.insert_or_assign(std::string(1, static_cast<char>('k' + pick(2))), random_value(depth + 1));
        return GqlValue(std::move(entries));
      }
    }
  };
  for (int round = 0; round < 3000; ++round) {
    const GqlValue x = random_value(0);
    // In one round of four y is x itself, so the equal branch is exercised as often as the unequal
    // one.
    const GqlValue y = pick(4) == 0 ? x : random_value(0);
    // Both values must convert to the graph-row form; graph_value_equals on the converted pair
    // gives the expected answer.
    auto gx = gql_eval_detail::to_row_value(x);
    auto gy = gql_eval_detail::to_row_value(y);
    ASSERT_TRUE(gx && *gx && gy && *gy);
    auto expected = graph_value_equals(**gx, **gy);
    ASSERT_TRUE(expected.has_value()) << "seed " << seed;
    EXPECT_EQ(gql_values_equal(x, y), *expected) << "seed " << seed << " round " << round;
    // Wrapping both sides behind the same node 7 forces the element-aware list path, whose result
    // then depends only on x versus y.
    const GqlValue lx = ListV({NodeV(7), x});
    const GqlValue ly = ListV({NodeV(7), y});
    const GqlValue eq = gql_mutation_compare_elements(GqlBinaryOp::Eq, lx, ly);
    // Because no plain part is unordered or null-producing at top level here, the result must be a
    // Bool that matches the graph-row answer.
    ASSERT_EQ(eq.kind(), GqlValueKind::Bool) << "seed " << seed;
    EXPECT_EQ(eq.as<bool>(), *expected) << "seed " << seed << " round " << round;
  }
}

TEST(GqlMutationEval, DeepNestingFailsInsteadOfExhaustingTheStack) {
  const Fixture f;
  GqlExpr expr = gql_testing::Bool(true);
  // Ten levels past kGqlEvalMaxDepth must produce an error instead of recursing without limit.
  for (std::size_t i = 0; i < kGqlEvalMaxDepth + 10; ++i) expr = gql_testing::Not(std::move(expr));
  const auto got = gql_mutation_eval_expr(expr, f.params, f.before());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(got.error().message(), "GQL expression nesting exceeds 512 levels");

  GqlExpr shallow = gql_testing::Bool(true);
  // 100 NOTs stay under the limit, and an even count of NOTs leaves true.
  for (int i = 0; i < 100; ++i) shallow = gql_testing::Not(std::move(shallow));
  ExpectValue(gql_mutation_eval_expr(shallow, f.params, f.before()), GqlValue(true), "100 NOTs");
}

TEST(GqlMutationEval, EmptyContextEvaluatesConstants) {
  // SKIP and LIMIT are checked before any row exists: no plan, no row, no sources.
  const GqlMutationReturnContext empty;
  // The parameter n is UInt 3, and $n + 1 gives Int 4. The alias n is not in any plan, so n, n.x,
  // id(n) and labels(n) all yield null rather than dereferencing absent sources.
  const GqlParamMap params{{"n", GqlParamValue{std::uint64_t{3}}}};
  for (const auto& [text, expected] : std::vector<std::pair<std::string, GqlValue>>{{"$n + 1", IntV(4)},
                                                                                    {"n", GqlValue{}},
                                                                                    {"n.x", GqlValue{}},
                                                                                    {"id(n)", GqlValue{}},
                                                                                    {"labels(n)", GqlValue{}}}) {
    auto expr = ParseExpr(text);
    ASSERT_TRUE(expr.has_value()) << text;
    ExpectValue(gql_mutation_eval_expr(*expr, params, empty), expected, text);
  }
}

}  // namespace
}  // namespace velvaroot
