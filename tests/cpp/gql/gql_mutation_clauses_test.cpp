// The clause routines of mutation lowering: CREATE paths, REMOVE and SET items, MERGE actions, the RETURN
// tail, and the two expression checks, each refusal with its exact kind, code, message and span.
#include <gtest/gtest.h>

#include "gql/lower/mutation_lower.hpp"
#include "gql/gql_mutation_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_mutation_testing;
using Code = GqlSemanticCode;

// Lowers each case's text with the shared parameter map and checks that it fails with exactly the
// expected Failure. ASSERT_FALSE inside this void helper returns only from the helper. So a case
// that lowers successfully also skips every case after it in the same batch, while the calling
// test keeps running.
void ExpectRefusals(const std::vector<std::pair<std::string, Failure>>& cases, const GqlParamMap& params = {}) {
  for (const auto& [text, want] : cases) {
    auto plan = Lower(text, params);
    // Streaming the text into the failure message shows which case lowered without error.
    ASSERT_FALSE(plan.has_value()) << text << " lowered without error";
    // The text goes to ExpectFailure as well, so a mismatch in kind, code, message or span is
    // reported against the query that produced it.
    ExpectFailure(plan.error(), want, text);
  }
}

// The CREATE refusals come in groups: alias reuse, bound endpoints, relationship shape,
// property-map metadata, labels, reserved names, and property values. Some cases show which check
// runs first. "CREATE (:L {validTo: 1})" has no elementKey, yet it reports the validTo metadata
// error, so metadata keys are checked before the map is required to hold elementKey. "CREATE
// (n:L)" with no map gets a different message from a map that lacks elementKey. Eleven labels
// fail, while ten is the stated limit.
TEST(GqlMutationCreate, RefusesWithExactErrors) {
  // No params are passed, so the "$missing" case must report a missing-parameter error instead of
  // a semantic one.
  ExpectRefusals({
      {"CREATE (a:Person {elementKey: 'k1'}) CREATE (a:Person {elementKey: 'k2'})",
       Semantic(Code::DuplicateAlias, "created node alias 'a' is already bound", "a", 1)},
      {"CREATE (a:Person {elementKey: 'k1'}), (a)-[:KNOWS]->(b:Person {elementKey: 'k2'})",
       Semantic(Code::DuplicateAlias, "created node alias 'a' cannot be reused outside its CREATE pattern chain", "a",
                1)},
      {"CREATE (a:Person {elementKey: 'k1'}) CREATE (a)-[:KNOWS]->(b:Person {elementKey: 'k2'})",
       Semantic(Code::DuplicateAlias, "created node alias 'a' cannot be reused outside its CREATE pattern chain", "a",
                1)},
      {"MATCH (n) CREATE (n)", Semantic(Code::InvalidReturnExpression,
                                        "existing CREATE endpoint 'n' must be incident to a relationship", "(n)", 1)},
      {"MATCH (n) CREATE (n:Extra)",
       Semantic(Code::InvalidReturnExpression,
                "bound CREATE endpoint 'n' must be bare; use SET for labels or properties", "(n:Extra)")},
      {"MERGE (m:L {elementKey: 'k'}) CREATE (m {elementKey: 'j'})-[:R]->(m)",
       Semantic(Code::InvalidReturnExpression,
                "bound CREATE endpoint 'm' must be bare; use SET for labels or properties", "(m {elementKey: 'j'})")},
      {"MATCH (a)-[r]->(b) CREATE (r)-[:T]->(a)",
       Semantic(Code::DuplicateAlias, "CREATE endpoint alias 'r' is bound as Edge, not a node", "r", 1)},
      {"MATCH p = (a)-->(b) CREATE (a)-[:T]->(p)",
       Semantic(Code::DuplicateAlias, "CREATE endpoint alias 'p' is bound as Path, not a node", "p", 1)},
      {"CREATE (a:L {elementKey: 'x'})-[:R|S]->(b:L {elementKey: 'y'})",
       Semantic(Code::DynamicRelationshipTypeNotSupported,
                "CREATE relationship patterns require exactly one static relationship label", "-[:R|S]->")},
      {"CREATE (a:L {elementKey: 'x'})-[r]->(b:L {elementKey: 'y'})",
       Semantic(Code::DynamicRelationshipTypeNotSupported,
                "CREATE relationship patterns require exactly one static relationship label", "-[r]->")},
      {"CREATE (a:L {elementKey: 'x'})-[:R*1..2]->(b:L {elementKey: 'y'})",
       Unsup("variable-length CREATE relationship", "variable-length relationship patterns are not supported in CREATE",
             "-[:R*1..2]->")},
      {"CREATE (a:L {elementKey: 'x'})-[:R]-(b:L {elementKey: 'y'})",
       Unsup("undirected CREATE relationship", "CREATE relationship patterns must be directed", "-[:R]-")},
      {"CREATE (:L {weight: 1})",
       Semantic(Code::InvalidReturnExpression, "CREATE node property map must contain elementKey", "{weight: 1}")},
      {"CREATE (:L {elementKey: 'x', validFrom: 1})",
       Semantic(Code::InvalidPropertyAccess, "element map metadata 'validFrom' is valid only for relationships",
                "validFrom")},
      {"CREATE (:L {validTo: 1})",
       Semantic(Code::InvalidPropertyAccess, "element map metadata 'validTo' is valid only for relationships",
                "validTo")},
      {"CREATE (a:L {elementKey: 'x'})-[:R {elementKey: 'e'}]->(b:L {elementKey: 'y'})",
       Semantic(Code::InvalidPropertyAccess, "element map metadata 'elementKey' is valid only for nodes", "elementKey",
                1)},
      {"CREATE (:L:L {elementKey: 'x'})", Semantic(Code::DuplicateAlias, "duplicate CREATE node label 'L'", "L", 1)},
      {"CREATE (:A:B:C:D:E:F:G:H:I:J:K {elementKey: 'x'})",
       Semantic(Code::InvalidReturnExpression, "CREATE node patterns may contain at most 10 labels",
                "(:A:B:C:D:E:F:G:H:I:J:K {elementKey: 'x'})")},
      {"CREATE (n {elementKey: 'x'})",
       Semantic(Code::InvalidReturnExpression, "CREATE node patterns require at least one static label",
                "(n {elementKey: 'x'})")},
      {"CREATE (n:L)", Semantic(Code::InvalidReturnExpression,
                                "CREATE node patterns require a property map containing elementKey", "(n:L)")},
      {"CREATE p = (n:L {elementKey: 'x'})",
       Unsup("CREATE path assignment", "CREATE path assignment is not supported", "p")},
      {"CREATE (__gql_n:L {elementKey: 'x'})",
       Semantic(Code::DuplicateAlias, "'__gql_n' is reserved for internal GQL projection", "__gql_n")},
      {"CREATE (a:L {elementKey: 'x'})-[__edge:R]->(b:L {elementKey: 'y'})",
       Semantic(Code::DuplicateAlias, "'__edge' is reserved for internal GQL projection", "__edge")},
      {"MATCH (a) MATCH (b) CREATE (a)-[r:R]->(b), (b)-[r:R]->(a)",
       Semantic(Code::DuplicateAlias, "CREATE relationship alias 'r' is already bound", "r", 1)},
      {"MATCH (a)-[r]->(b) CREATE (a)-[r:R]->(b)",
       Semantic(Code::DuplicateAlias, "CREATE relationship alias 'r' is already bound", "r", 1)},
      // Property values.
      {"MATCH (n) CREATE (:L {elementKey: 'k', v: n})",
       Semantic(Code::InvalidReturnExpression, "Node alias 'n' cannot be used as a property value", "n}", 0, 1)},
      {"MATCH (a)-[r]->(b) CREATE (:L {elementKey: 'k', v: [1, r]})",
       Semantic(Code::InvalidReturnExpression, "Edge alias 'r' cannot be used as a property value", "r]}", 0, 1)},
      {"MATCH p = (a)-->(b) CREATE (:L {elementKey: p})",
       Semantic(Code::InvalidReturnExpression, "Path alias 'p' cannot be used as a property value", "p}", 0, 1)},
      {"MATCH p = (a)-->(b) CREATE (:L {elementKey: 'k', v: startNode(p)})",
       Semantic(Code::InvalidReturnExpression,
                "function 'startNode' returns graph elements and cannot be used as a property value", "startNode")},
      {"MATCH p = (a)-->(b) CREATE (:L {elementKey: 'k', v: size(NODES(p))})",
       Semantic(Code::InvalidReturnExpression,
                "function 'NODES' returns graph elements and cannot be used as a property value", "NODES")},
      {"MATCH (n) CREATE (:L {elementKey: 'k', v: coalesce(n.x, n)})",
       Semantic(Code::InvalidReturnExpression, "Node alias 'n' cannot be used as a property value", "n)}", 0, 1)},
      {"CREATE (:L {elementKey: $missing})",
       {ErrorKind::GqlParameter, {}, "missing", "missing parameter '$missing'", "$missing"}},
      {"CREATE (:L {elementKey: 'k', v: count(1)})",
       Semantic(Code::InvalidReturnExpression,
                "aggregate calls are not supported in mutation expressions or mutation RETURN", "count")},
      {"MATCH (n) CREATE (:L {elementKey: 'k', v: EXISTS { MATCH (n)-->(m) RETURN m }})",
       Semantic(Code::InvalidReturnExpression,
                "EXISTS subqueries are not supported in mutation expressions or mutation RETURN",
                "EXISTS { MATCH (n)-->(m) RETURN m }")},
      {"CREATE (a:L {elementKey: 'x'})-[:R {w: a.x}]->(b:L {elementKey: 'y'})",
       Semantic(Code::InvalidReturnExpression,
                "created or merged alias 'a' cannot be used as a mutation expression source before commit", "a.x", 0,
                1)},
  });
}

// Each map value here reduces to a non-element value: a property, a parameter, size() of a list,
// weight(), a WITH scalar, id() of startNode(r), and a nested list and map. By contrast,
// startNode(p) on its own is refused among the property-value refusals. So wrapping an
// element-returning call in id() makes it acceptable.
TEST(GqlMutationCreate, AcceptsPropertyValuesThatAreNoGraphElements) {
  auto plan = Lower(
      "MATCH (n)-[r]->(m) WITH n, r, 3 AS k CREATE (:L {elementKey: n.name, a: $p, b: size(n.tags), c: weight(n), d: "
      "k, e: id(startNode(r)), f: [k, {x: n.y}]})",
      Params({"p"}));
  // gtest evaluates the streamed operand only when the assertion fails, so plan.error() is called
  // only on a failed plan.
  ASSERT_TRUE(plan.has_value()) << plan.error().debug_repr();
  // The one anonymous node gets the generated name __gql_create_node_0, because no bound name
  // blocks counter value 0.
  EXPECT_EQ(OpsText(plan->ops), "CREATE [ +__gql_create_node_0:L ]");
  // Params({"p"}) supplies p, so lowering succeeds, and the plan lists p once as the statement's
  // only parameter.
  EXPECT_EQ(plan->parameter_names, std::vector<std::string>{"p"});
}

TEST(GqlMutationCreate, AnonymousNodeNamesSkipNamesAlreadyBound) {
  // A read alias that happens to look generated is not reserved for the read part's own checks here: the
  // statement is built by hand so that the table holds the name the counter would produce next.
  const std::string text = "MATCH (x) CREATE (:L {elementKey: 'a'}), (:L {elementKey: 'b'})";
  // The text is only parsed, not lowered. This lets the scope be set up by hand before
  // gql_lower_create_paths runs on the CREATE patterns.
  auto statement = ParseMutation(text);
  ASSERT_TRUE(statement.has_value());
  // The scope starts with no parameters and an empty alias table. The only entry is the one
  // inserted next.
  GqlMutationScope scope(GqlParamMap{});
  // The inserted alias has ReadPrefix origin and Node kind. It occupies exactly the name that
  // counter value 0 would generate.
  scope.aliases.emplace(
      "__gql_create_node_0",
      GqlMutationAlias{"__gql_create_node_0", {}, false, GqlAliasOrigin::ReadPrefix, GqlAliasKind::Node});
  // std::get throws if the first clause is not the CREATE. So the MATCH part is expected to sit
  // outside the clause list.
  const auto& create = std::get<GqlCreateClause>(statement->clauses.front());
  auto paths = gql_lower_create_paths(scope, create.patterns);
  ASSERT_TRUE(paths.has_value()) << paths.error().debug_repr();
  ASSERT_EQ(paths->size(), 2u);
  // Counter value 0 collides with the bound name and is skipped, so the first anonymous node takes
  // 1 and the second takes 2.
  EXPECT_EQ((*paths)[0].nodes[0].alias, "__gql_create_node_1");
  EXPECT_EQ((*paths)[1].nodes[0].alias, "__gql_create_node_2");
  // The counter ends at 3, one past the last name handed out, with the skipped value 0 also
  // consumed.
  EXPECT_EQ(scope.create_counter, 3u);
  EXPECT_EQ(scope.aliases.size(), 1u);  // generated names stay out of the table
}

// REMOVE targets must resolve to known, undeleted node or edge aliases. A path gets a
// target-specific message for "p.x" and the general path message for "p:L". The last case shows
// that a DELETE earlier in the same statement makes its alias unusable for later REMOVE items.
TEST(GqlMutationRemove, RefusesWithExactErrors) {
  ExpectRefusals({
      {"MATCH (a)-[r]->(b) REMOVE r:Label",
       Semantic(Code::InvalidPropertyAccess, "REMOVE node labels require a node alias", "r", 1)},
      {"MATCH p = (a)-->(b) REMOVE p.x",
       Semantic(Code::InvalidPropertyAccess, "REMOVE property target 'p' must be a node or edge alias", "p", 1)},
      {"MATCH (a) WITH a, 1 AS k REMOVE k.x",
       Semantic(Code::InvalidPropertyAccess, "REMOVE property target 'k' must be a node or edge alias", "k", 1)},
      {"MATCH p = (a)-->(b) REMOVE p:L",
       Semantic(Code::InvalidPropertyAccess, "path aliases cannot be mutation targets", "p", 1)},
      {"MATCH (a) REMOVE z.x", Semantic(Code::UnknownVariable, "unknown mutation target alias 'z'", "z")},
      {"MATCH (a)-[r]->(b) DELETE r REMOVE r.x",
       Semantic(Code::InvalidReturnExpression, "mutation target alias 'r' was deleted earlier in this statement", "r",
                2)},
  });
}

// Metadata function names in SET targets match without regard to case: VALIDFROM, ID and updatedat
// are all recognised. The read-only messages use the canonical spelling ("id(n)", "updatedAt(n)"),
// while the expected span text keeps the spelling as written. elementKey() is read-only on a node
// but not valid at all on an edge, so the two give different messages. An unrecognised function
// name such as colour gets its own error.
TEST(GqlMutationSet, RefusesWithExactErrors) {
  ExpectRefusals({
      {"MATCH (a) SET z.x = 1", Semantic(Code::UnknownVariable, "unknown mutation target alias 'z'", "z")},
      // The generated names of anonymous created nodes are invisible to later clauses.
      {"CREATE (:L {elementKey: 'a'}) SET __gql_create_node_0.x = 1",
       Semantic(Code::UnknownVariable, "unknown mutation target alias '__gql_create_node_0'", "__gql_create_node_0")},
      {"MATCH p = (a)-->(b) SET p.x = 1",
       Semantic(Code::InvalidPropertyAccess, "path aliases cannot be mutation targets", "p", 1)},
      {"MATCH (n) WITH n, 1 AS k SET k.x = 1",
       Semantic(Code::InvalidPropertyAccess, "scalar aliases cannot be mutation targets", "k", 1)},
      {"MATCH (a)-[r]->(b) SET r:Tag",
       Semantic(Code::InvalidPropertyAccess, "SET node labels require a node alias", "r", 1)},
      {"MATCH (n) SET validTo(n) = 5",
       Semantic(Code::InvalidPropertyAccess, "validTo() is not valid for node alias 'n'", "validTo")},
      {"MATCH (n) SET VALIDFROM(n) = 5",
       Semantic(Code::InvalidPropertyAccess, "validFrom() is not valid for node alias 'n'", "VALIDFROM")},
      {"MATCH (a)-[r]->(b) SET elementKey(r) = 'k'",
       Semantic(Code::InvalidPropertyAccess, "elementKey() is not valid for edge alias 'r'", "elementKey")},
      {"MATCH (n) SET elementKey(n) = 'k'",
       Semantic(Code::InvalidPropertyAccess, "SET target 'elementKey(n)' is read-only metadata", "elementKey")},
      {"MATCH (n) SET ID(n) = 1",
       Semantic(Code::InvalidPropertyAccess, "SET target 'id(n)' is read-only metadata", "ID")},
      {"MATCH (a)-[r]->(b) SET createdAt(r) = 1",
       Semantic(Code::InvalidPropertyAccess, "SET target 'createdAt(r)' is read-only metadata", "createdAt")},
      {"MATCH (n) SET updatedat(n) = 1",
       Semantic(Code::InvalidPropertyAccess, "SET target 'updatedAt(n)' is read-only metadata", "updatedat")},
      {"MATCH (n) SET colour(n) = 1",
       Semantic(Code::InvalidPropertyAccess, "unknown metadata function 'colour' in SET", "colour")},
      // Values.
      {"MATCH (n) CREATE (m:L {elementKey: 'k'}) SET n.x = m.y",
       Semantic(Code::InvalidReturnExpression,
                "created or merged alias 'm' cannot be used as a mutation expression source before commit", "m.y", 0,
                1)},
      {"MATCH (a)-[r]->(b) SET a.x = labels(r)",
       Semantic(Code::InvalidReturnExpression, "labels() expects a node alias", "r)", 0, 1)},
      {"MATCH p = (a)-->(b) SET a.x = p.len",
       Semantic(Code::InvalidPropertyAccess,
                "paths do not have properties; use length(p), nodeIds(p), or edgeIds(p) instead of '.len'", "len")},
      {"MATCH (a) MATCH (b) SET a.x = b",
       Semantic(Code::InvalidReturnExpression, "Node alias 'b' cannot be used as a property value", "b", 1)},
      {"MATCH (n) SET n.x = count(n)",
       Semantic(Code::InvalidReturnExpression,
                "aggregate calls are not supported in mutation expressions or mutation RETURN", "count")},
      {"MATCH (n) SET n += $m", {ErrorKind::GqlParameter, {}, "m", "missing parameter '$m'", "$m"}},
      // MERGE actions: commit-assigned metadata of created and merged elements.
      {"MERGE (m:L {elementKey: 'k'}) ON CREATE SET m.c = createdAt(m)",
       Semantic(Code::InvalidReturnExpression,
                "MERGE action expression cannot read commit-assigned createdAt() from alias 'm' before commit",
                "createdAt")},
      {"MERGE (m:L {elementKey: 'k'}) ON MATCH SET m.u = coalesce(UpdatedAt(m), 0)",
       Semantic(Code::InvalidReturnExpression,
                "MERGE action expression cannot read commit-assigned UpdatedAt() from alias 'm' before commit",
                "UpdatedAt")},
      {"MATCH (a) MATCH (b) MERGE (a)-[r:T]->(b) ON MATCH SET r.s = id(startNode(r))",
       Semantic(Code::InvalidReturnExpression,
                "MERGE action expression cannot read commit-assigned id() from alias 'r' before commit", "id")},
      {"CREATE (c:L {elementKey: 'c'}) MERGE (m:L {elementKey: 'k'}) ON CREATE SET m.c = id(c)",
       Semantic(Code::InvalidReturnExpression,
                "MERGE action expression cannot read commit-assigned id() from alias 'c' before commit", "id")},
  });
}

// These are the counterparts of the MERGE-action refusals. weight(), properties, metadata of
// read-prefix aliases and elementKey() of a created alias are all accepted, while createdAt(),
// updatedAt() and id() of created or merged aliases are refused. The refused SET cases also show
// that id(startNode(r)) is traced back to r, and that the message keeps the function name as
// written (UpdatedAt).
TEST(GqlMutationSet, MergeActionsMayReadWhatExistsBeforeCommit) {
  const std::vector<std::string> accepted = {
      "MERGE (m:L {elementKey: 'k'}) ON CREATE SET m.w2 = weight(m) * 2",
      "MERGE (m:L {elementKey: 'k'}) ON MATCH SET m.seen = m.seen + 1",
      "MATCH (a) MERGE (m:L {elementKey: 'k'}) ON CREATE SET m.src = id(a), m.t = createdAt(a)",
      "CREATE (c:L {elementKey: 'c'}) MERGE (m:L {elementKey: 'k'}) ON CREATE SET m.c = elementKey(c)",
      "MATCH (a) MATCH (b) MERGE (a)-[r:T]->(b) ON CREATE SET r.w = weight(r), validFrom(r) = 1",
  };
  // EXPECT_TRUE rather than ASSERT_TRUE, so every accepted statement is tried even after one
  // fails.
  for (const auto& text : accepted) {
    auto plan = Lower(text);
    // The streamed plan.error() is evaluated only when the expectation fails, so it is never
    // called on a successful plan.
    EXPECT_TRUE(plan.has_value()) << text << ": " << plan.error().debug_repr();
  }
}

// An unaliased item takes its own text as its name. So "n.x, n.x" clashes, and the string literal
// 'a' clashes with an earlier "AS a". Names starting with __gql_ or __node are reserved. An
// unknown RETURN variable uses "unknown variable" instead of the mutation-target message used by
// SET and REMOVE.
TEST(GqlMutationReturn, RefusesWithExactErrors) {
  ExpectRefusals({
      {"CREATE (n:L {elementKey: 'k'}) RETURN n.x AS __gql_x",
       Semantic(Code::DuplicateAlias, "'__gql_x' is reserved for internal GQL projection", "__gql_x")},
      {"CREATE (n:L {elementKey: 'k'}) RETURN n AS __node",
       Semantic(Code::DuplicateAlias, "'__node' is reserved for internal GQL projection", "__node")},
      {"CREATE (n:L {elementKey: 'k'}) RETURN n.x, n.x",
       Semantic(Code::DuplicateAlias, "duplicate mutation RETURN alias 'n.x'", "n.x", 1)},
      {"CREATE (n:L {elementKey: 'k'}) RETURN n.x AS a, n.y AS a",
       Semantic(Code::DuplicateAlias, "duplicate mutation RETURN alias 'a'", "n.y AS a")},
      {"CREATE (n:L {elementKey: 'k'}) RETURN n.x AS a, 'a'",
       Semantic(Code::DuplicateAlias, "duplicate mutation RETURN alias 'a'", "'a'")},
      {"CREATE (n:L {elementKey: 'k'}) RETURN count(n)",
       Semantic(Code::InvalidReturnExpression,
                "aggregate calls are not supported in mutation expressions or mutation RETURN", "count")},
      {"CREATE (n:L {elementKey: 'k'}) RETURN z", Semantic(Code::UnknownVariable, "unknown variable 'z'", "z")},
  });
}

TEST(GqlMutationReturn, StarWithItemsExpandsTheNamesFirst) {
  // The parser refuses `*, items` after RETURN; a tail built otherwise expands the names in binding order,
  // and those names take no part in the duplicate check.
  const std::string text = "MATCH (a)-[r]->(b) SET a.x = 1 RETURN a.x AS a, b.y";
  // Parsing alone yields a return tail that can be rewritten before lowering, which the parser
  // itself would not produce.
  auto statement = ParseMutation(text);
  ASSERT_TRUE(statement.has_value());
  auto& tail = *statement->return_tail;
  // A span that matches nothing in the text, so the expanded items can be recognised by it.
  const SourceSpan star{100, 1, 1, 101};
  // The parsed explicit items move into the combined form, so the explicit items follow the star's
  // expansion.
  tail.items = GqlProjectAllWithItems{std::move(std::get<GqlProjectItems>(tail.items).items), star};
  // gql_lower_mutation is called directly because Lower starts from text, and the rewritten tail
  // exists only in the parsed statement.
  auto plan = gql_lower_mutation(std::move(*statement), {});
  ASSERT_TRUE(plan.has_value()) << plan.error().debug_repr();
  // The star expands to a, r, b in MATCH binding order, followed by "a.x AS a" and "b.y". Both a
  // and b appear twice without a duplicate-alias error, so only the explicit items are checked
  // against each other.
  EXPECT_EQ(ReturnText(plan->return_plan), "a=a AS a, r=r AS r, b=b AS b, a=a.x AS a, b.y=b.y");
  const auto& items = std::get<GqlMutationReturnItems>(plan->return_plan).items;
  // items[1] is the expanded r. Both the item and its expression carry the star's span.
  EXPECT_EQ(items[1].span, star);
  EXPECT_EQ(items[1].expr.span, star);
}

TEST(GqlMutationLabels, LabelRuleFailuresBecomeSemanticErrorsAtTheLabel) {
  // A label longer than the stored form allows is the one label-rule failure a parsed identifier can carry.
  const std::string long_label(256, 'Q');
  const std::string message = "label token name must be at most 255 UTF-8 bytes, got 256";
  // Node labels and relationship types share the same message but carry different codes. The
  // error's span is the label text itself.
  const auto label = Semantic(Code::DynamicLabelNotSupported, message, long_label);
  const auto type = Semantic(Code::DynamicRelationshipTypeNotSupported, message, long_label);
  // The same over-long name is refused in each position that takes a label or type: CREATE node
  // and relationship, MERGE node and relationship, SET, MERGE ON CREATE SET, and REMOVE.
  ExpectRefusals({
      {"CREATE (:" + long_label + " {elementKey: 'k'})", label},
      {"CREATE (a:L {elementKey: 'x'})-[:" + long_label + "]->(b:L {elementKey: 'y'})", type},
      {"MERGE (m:" + long_label + " {elementKey: 'k'})", label},
      {"MATCH (a) MATCH (b) MERGE (a)-[r:" + long_label + "]->(b)", type},
      {"MATCH (n) SET n:" + long_label, label},
      {"MERGE (m:L {elementKey: 'k'}) ON CREATE SET m:" + long_label, label},
      {"MATCH (n) REMOVE n:" + long_label, label},
  });
  // Exactly 255 bytes is accepted in both SET and REMOVE.
  const std::string longest(255, 'Q');
  EXPECT_TRUE(Lower("MATCH (n) SET n:" + longest + " REMOVE n:" + longest).has_value());
}

// Twenty thousand nested negations would make a recursive walk very deep. gql_check_mutation_expr
// refuses the tree with InvalidOperation instead of walking it. The other three walks accept the
// same tree, or report no created-alias read on it.
TEST(GqlMutationChecks, ExpressionWalksStayBoundedOnDeepTrees) {
  // An empty span is enough here, since only error kinds and success are checked.
  GqlExpr deep(GqlLiteralExpr{std::int64_t{1}}, {});
  for (int i = 0; i < 20000; ++i) {
    GqlUnaryExpr wrap;
    wrap.op = GqlUnaryOp::Neg;
    // Moving the tree into the operand and then reassigning deep on the next line adds one level
    // per iteration without copying the tree.
    wrap.operand = std::make_unique<GqlExpr>(std::move(deep));
    deep = GqlExpr(std::move(wrap), {});
  }
  GqlMutationScope scope(GqlParamMap{});
  // The tree has no aliases and the scope is empty, so the only possible cause of failure is the
  // nesting depth.
  auto checked = gql_check_mutation_expr(scope, deep, {}, true);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidOperation);
  // The same depth is accepted here, so the cap that refuses the tree belongs to
  // gql_check_mutation_expr alone.
  EXPECT_TRUE(gql_check_property_value(scope, deep).has_value());
  EXPECT_TRUE(gql_check_merge_action_reads(scope, deep).has_value());
  EXPECT_FALSE(gql_expr_reads_created_alias(deep, scope.aliases));

  // Calls nest through the shared function-call rules; the cap holds there too.
  GqlExpr calls(GqlLiteralExpr{std::int64_t{1}}, {});
  for (int i = 0; i < 20000; ++i) {
    GqlFunctionCallExpr call;
    call.name = "abs";
    call.args.push_back(std::move(calls));
    calls = GqlExpr(std::move(call), {});
  }
  // The fourth argument is false here and true above, and both forms refuse the over-deep tree.
  auto refused = gql_check_mutation_expr(scope, calls, {}, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_TRUE(gql_check_property_value(scope, calls).has_value());
  EXPECT_TRUE(gql_check_merge_action_reads(scope, calls).has_value());
}

// gql_check_property_value is called directly on aggregates and EXISTS. This shows its own
// messages ("aggregate functions cannot be used as property values"), which differ from the
// wording of the earlier mutation check. The scope holds node n and scalar k, so the verdicts
// depend on alias kind. CASE branches are looked into, so a node in THEN is refused.
TEST(GqlMutationChecks, PropertyValueRulesOnExpressionsTheMutationCheckWouldStopEarlier) {
  GqlMutationScope scope(GqlParamMap{});
  scope.aliases.emplace("n", GqlMutationAlias{"n", {}, false, GqlAliasOrigin::ReadPrefix, GqlAliasKind::Node});
  scope.aliases.emplace("k", GqlMutationAlias{"k", {}, false, GqlAliasOrigin::ReadPrefix, GqlAliasKind::Scalar});
  struct Case {
    std::string expr;
    std::string message;  // empty: accepted
    // The query text expected at the error's span, unused for accepted cases.
    std::string needle;
  };
  const std::vector<Case> cases = {
      {"count(n)", "aggregate functions cannot be used as property values", "count"},
      {"1 + EXISTS { MATCH (n)-->(m) RETURN m }", "EXISTS subqueries cannot be used as property values",
       "EXISTS { MATCH (n)-->(m) RETURN m }"},
      {"CASE k WHEN 1 THEN n ELSE 0 END", "Node alias 'n' cannot be used as a property value", "n"},
      {"relationships(n)", "function 'relationships' returns graph elements and cannot be used as a property value",
       "relationships"},
      {"labels(n)", "", ""},     // not a scalar function: its argument is not looked into
      {"n.x + k", "", ""},       // property access and scalar aliases are values
      {"unknown_name", "", ""},  // names outside the table are another check's business
      {"toString(k)", "", ""},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE attaches the expression text to every failure inside this iteration.
    SCOPED_TRACE(c.expr);
    // ParseExpr parses a standalone expression, so the check runs without any enclosing mutation.
    auto expr = ParseExpr(c.expr);
    ASSERT_TRUE(expr.has_value()) << expr.error().debug_repr();
    auto checked = gql_check_property_value(scope, *expr);
    // An empty message marks an accepted expression. The loop moves on without checking any error.
    if (c.message.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().debug_repr();
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    // Every refusal here carries InvalidReturnExpression, and only the message and span text vary.
    ExpectFailure(checked.error(), Semantic(Code::InvalidReturnExpression, c.message, c.needle), c.expr);
  }
}

// The created-alias check returns true when it reaches an alias of Created or Merged origin. This
// holds through coalesce() arguments, list and map literals, and CASE branches. It returns false
// for read-prefix aliases, unknown names and parameters. The EXISTS case shows that a created
// alias inside a subquery body is not counted.
TEST(GqlMutationChecks, ReadsCreatedAliasAndIdentityKeyClasses) {
  GqlMutationAliasTable table;
  table.emplace("a", GqlMutationAlias{"a", {}, false, GqlAliasOrigin::ReadPrefix, GqlAliasKind::Node});
  table.emplace("c", GqlMutationAlias{"c", {}, false, GqlAliasOrigin::Created, GqlAliasKind::Node});
  table.emplace("m", GqlMutationAlias{"m", {}, false, GqlAliasOrigin::Merged, GqlAliasKind::Edge});
  const std::vector<std::pair<std::string, bool>> reads = {
      {"a.x + 1", false},
      {"c.x", true},
      {"coalesce(a.x, m.y)", true},
      {"[1, {k: CASE WHEN a.x THEN 0 ELSE c END}]", true},
      {"z", false},
      {"$p", false},
      {"EXISTS { MATCH (c)-->(q) RETURN q }", false},
  };
  for (const auto& [text, want] : reads) {
    auto expr = ParseExpr(text);
    ASSERT_TRUE(expr.has_value()) << text;
    EXPECT_EQ(gql_expr_reads_created_alias(*expr, table), want) << text;
  }
  const std::vector<std::pair<std::string, GqlMergeIdentityKeyClass>> classes = {
      {"elementKey", GqlMergeIdentityKeyClass::ElementKey}, {"weight", GqlMergeIdentityKeyClass::Weight},
      {"validFrom", GqlMergeIdentityKeyClass::ValidFrom},   {"validTo", GqlMergeIdentityKeyClass::ValidTo},
      {"elementkey", GqlMergeIdentityKeyClass::Other},      {"Weight", GqlMergeIdentityKeyClass::Other},
  };
  // Identity keys are classified by exact, case-sensitive name. So "elementkey" and "Weight" fall
  // into Other, unlike elementKey and weight.
  for (const auto& [key, want] : classes) EXPECT_EQ(gql_merge_identity_key_class(key), want) << key;
}

}  // namespace
}  // namespace velvaroot
