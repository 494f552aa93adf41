// The first pass of mutation lowering: the alias table, the operations in clause order, the RETURN plan,
// the referenced parameters, and the exact refusals of MERGE, DELETE, the read part and RETURN.
#include <gtest/gtest.h>

#include "gql/lower/mutation_lower.hpp"
#include "gql/gql_mutation_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_mutation_testing;
using Code = GqlSemanticCode;

// One expected first-pass result: the statement text, then the alias table, the operations and the
// RETURN plan as the testing helpers render them, then whether lowering kept a read prefix. In
// every case below a prefix is kept exactly when the statement opens with MATCH.
struct PlanCase {
  std::string text;
  std::string aliases;
  std::string ops;
  std::string returns;
  bool has_prefix;
};

// The rendered alias table lists entries in name order, so 'm' comes before 'n' even when 'n' is
// bound first. Anonymous CREATE nodes get generated names in the operations but no alias entry, as
// the empty table of the second case shows. In the operation text '+a' marks a node the clause
// creates and '=a' one it reuses, so '(a)-[:KNOWS]->(a)' creates a once and then refers back to
// it. RETURN * instead keeps binding order: 'a,r,b,c,e'.
TEST(GqlMutationPlan, LowersStatementsIntoAliasesOperationsAndReturn) {
  // An item without AS is named by its own text ('n.y=n.y'), and an item may take the name of a
  // bound alias ('n=n.x AS n'). Aliases bound only by OPTIONAL MATCH are marked 'opt', and a WITH
  // item becomes a Scalar alias of the read part.
  const std::vector<PlanCase> cases = {
      {"CREATE (a:Person {elementKey: 'k1'})", "a Node created", "CREATE [ +a:Person ]", "none", false},
      {"CREATE (:Person {elementKey: 'k1'}), (:Person:Admin {elementKey: 'k2'})", "",
       "CREATE [ +__gql_create_node_0:Person ] [ +__gql_create_node_1:Person:Admin ]", "none", false},
      {"CREATE (a:Person {elementKey: 'k1'})-[:KNOWS]->(a)", "a Node created", "CREATE [ +a:Person =a a-KNOWS->a ]",
       "none", false},
      {"CREATE (a:L {elementKey: 'x'})-[r:R]->(b:L {elementKey: 'y'})<-[s:S]-(c:L {elementKey: 'z'})",
       "a Node created; b Node created; c Node created; r Edge created; s Edge created",
       "CREATE [ +a:L +b:L +c:L r:a-R->b s:c-S->b ]", "none", false},
      {"MATCH (n) CREATE (n)-[:R]->(m:L {elementKey: 'x'})", "m Node created; n Node read", "CREATE [ =n +m:L n-R->m ]",
       "none", true},
      {"MATCH (a) MATCH (b) CREATE (a)<-[:R]-(b)", "a Node read; b Node read", "CREATE [ =a =b b-R->a ]", "none", true},
      {"MATCH (a) MATCH (b) MERGE (a)<-[r:T]-(b)", "a Node read; b Node read; r Edge merged",
       "MERGE rel r:T b->a create[] match[]", "none", true},
      {"MATCH (a) MATCH (b) MERGE (a)-[r:T]->(b) ON CREATE SET r.since = 1 ON MATCH SET weight(r) = weight(r) + 1",
       "a Node read; b Node read; r Edge merged",
       "MERGE rel r:T a->b create[r(Edge).since=1] match[weight(r:Edge)=weight(r) + 1]", "none", true},
      {"MERGE (m:L {elementKey: 'k'}) ON CREATE SET m.w2 = weight(m) * 2 ON MATCH SET m.seen = m.seen + 1",
       "m Node merged", "MERGE node m:L key=\"k\" create[m(Node).w2=weight(m) * 2] match[m(Node).seen=m.seen + 1]",
       "none", false},
      {"MATCH (n:L) SET n.x = 1, n:Tag, n += {y: 2}, weight(n) = 0.5", "n Node read",
       "SET n(Node).x=1, n:Tag, n(Node)+=map, weight(n:Node)=0.5", "none", true},
      {"MATCH (a)-[r]->(b) SET validTo(r) = 5 REMOVE a:Old, r.x", "a Node read; b Node read; r Edge read",
       "SET validTo(r:Edge)=5 | REMOVE a:Old r(Edge).x", "none", true},
      {"MATCH (a)-[r]->(b) DELETE r DELETE r", "a Node read; b Node read; r Edge read",
       "DELETE r(Edge) | DELETE r(Edge)", "none", true},
      {"MATCH (a)-[r]->(b) DETACH DELETE a, b", "a Node read; b Node read; r Edge read",
       "DETACH DELETE a(Node) b(Node)", "none", true},
      {"MATCH (n) SET n.x = 1 RETURN *", "n Node read", "SET n(Node).x=1", "* n", true},
      {"MATCH (a)-[r]->(b) CREATE (a)-[e:T]->(c:L {elementKey: 'k'}) RETURN *",
       "a Node read; b Node read; c Node created; e Edge created; r Edge read", "CREATE [ =a +c:L e:a-T->c ]",
       "* a,r,b,c,e", true},
      {"MATCH (n) SET n.x = 1 RETURN n.x AS v ORDER BY v", "n Node read", "SET n(Node).x=1", "v=n.x AS v", true},
      {"MATCH (n) SET n.x = 1 RETURN n.x AS n, n.y, id(n)", "n Node read", "SET n(Node).x=1",
       "n=n.x AS n, n.y=n.y, id(n)=id(n)", true},
      {"CREATE (n:L {elementKey: 'k'}) RETURN n AS __nodes", "n Node created", "CREATE [ +n:L ]",
       "__nodes=n AS __nodes", false},
      {"MATCH (a) OPTIONAL MATCH (a)-[r]->(b) SET a.x = 1", "a Node read; b Node read opt; r Edge read opt",
       "SET a(Node).x=1", "none", true},
      {"MATCH p = (a)-->(b) CREATE (:L {elementKey: 'k'}) RETURN p", "a Node read; b Node read; p Path read",
       "CREATE [ +__gql_create_node_0:L ]", "p=p", true},
      {"MATCH (a:L) WITH a, 5 AS k SET a.x = k", "a Node read; k Scalar read", "SET a(Node).x=k", "none", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto plan = Lower(c.text);
    // A failed lowering ends the whole test at the first failing case, because ASSERT returns from
    // the test body; the scoped trace names the statement.
    ASSERT_TRUE(plan.has_value()) << plan.error().debug_repr();
    EXPECT_EQ(AliasesText(plan->aliases), c.aliases);
    EXPECT_EQ(OpsText(plan->ops), c.ops);
    EXPECT_EQ(ReturnText(plan->return_plan), c.returns);
    EXPECT_EQ(plan->prefix.has_value(), c.has_prefix);
    // Each clause yields exactly one operation. Two DELETE clauses give two operations even on the
    // same alias, and SET followed by REMOVE gives two, joined by ' | ' in the rendered text.
    EXPECT_EQ(plan->ops.size(), plan->statement.clauses.size());
  }
}

// Each alias's span covers the place where it is first bound, one character wide, not a later use.
TEST(GqlMutationPlan, PrefixAliasesKeepTheirBindingSpans) {
  const std::string text = "MATCH (a)-[r:T]->(b) MATCH p = (b)-->(c) SET a.x = 1";
  auto plan = Lower(text);
  ASSERT_TRUE(plan.has_value()) << plan.error().debug_repr();
  EXPECT_EQ(AliasesText(plan->aliases), "a Node read; b Node read; c Node read; p Path read; r Edge read");
  EXPECT_EQ(plan->aliases.at("a").span, OneLine(At{Pos(text, "a"), 1}));
  EXPECT_EQ(plan->aliases.at("r").span, OneLine(At{Pos(text, "r:T"), 1}));
  // b is bound in both MATCH clauses. The search from the start of the text finds the one in
  // '(a)-[r:T]->(b)', and that first binding is the span the table keeps.
  EXPECT_EQ(plan->aliases.at("b").span, OneLine(At{Pos(text, "b"), 1}));
  // The path alias spans only 'p'; the needle 'p =' pins the search to the assignment.
  EXPECT_EQ(plan->aliases.at("p").span, OneLine(At{Pos(text, "p ="), 1}));
}

// Parameters are gathered from every part of the statement: the read pattern, SET values, RETURN
// items, ORDER BY, SKIP and LIMIT.
TEST(GqlMutationPlan, CollectsEveryReferencedParameterWithItsFirstSpan) {
  const std::string text =
      "MATCH (n {k: $p}) SET n.x = $q, n.y = $p RETURN n.x + $q AS v ORDER BY v + $r SKIP $s LIMIT $t";
  // 'unused' is supplied but never referenced, so it must not appear in parameter_names, which
  // holds referenced names only.
  auto plan = Lower(text, Params({"p", "q", "r", "s", "t", "unused"}));
  ASSERT_TRUE(plan.has_value()) << plan.error().debug_repr();
  EXPECT_EQ(plan->parameter_names, (std::vector<std::string>{"p", "q", "r", "s", "t"}));
  for (const char* name : {"p", "q", "r", "s", "t"}) {
    const std::string needle = std::string("$") + name;
    // Each span is two characters, the '$' and the one-letter name, at the first reference. '$p'
    // appears twice, and its span stays on the one in the MATCH pattern.
    EXPECT_EQ(plan->parameter_spans.at(name), OneLine(At{Pos(text, needle), 2})) << name;
  }
}

// Each refusal lands on the later clause's reference to the deleted alias. The cases cover a
// relationship matched on the deleted start or end node, one the statement created or merged on a
// node it then deletes, and a CREATE or MERGE that would attach a new relationship to a node
// already deleted.
TEST(GqlMutationPlan, DetachDeleteMarksIncidentRelationshipsDeleted) {
  // Relationships matched on a deleted node, and relationships the statement itself attaches to it, are gone.
  const std::vector<std::pair<std::string, Failure>> cases = {
      {"MATCH (a)-[r:T]->(b) DETACH DELETE a SET r.x = 1",
       Semantic(Code::InvalidReturnExpression, "mutation target alias 'r' was deleted earlier in this statement", "r",
                1)},
      {"MATCH (a)-[r:T]->(b) DETACH DELETE b SET r.x = 1",
       Semantic(Code::InvalidReturnExpression, "mutation target alias 'r' was deleted earlier in this statement", "r",
                1)},
      {"MATCH (a) MATCH (b) CREATE (a)-[e:T]->(b) DETACH DELETE a SET e.x = 1",
       Semantic(Code::InvalidReturnExpression, "mutation target alias 'e' was deleted earlier in this statement", "e",
                1)},
      {"MATCH (a) MATCH (b) MERGE (a)-[e:T]->(b) DETACH DELETE b REMOVE e.x",
       Semantic(Code::InvalidReturnExpression, "mutation target alias 'e' was deleted earlier in this statement", "e.x",
                0, 1)},
      {"MATCH (a) MATCH (b) DETACH DELETE a MERGE (a)-[e:T]->(b)",
       Semantic(Code::InvalidReturnExpression, "MERGE relationship endpoint 'a' was deleted earlier in this statement",
                "a", 2, 1)},
      {"MATCH (a) MATCH (b) DETACH DELETE a CREATE (a)-[:T]->(b)",
       Semantic(Code::InvalidReturnExpression, "CREATE endpoint alias 'a' was deleted earlier in this statement", "a",
                2, 1)},
  };
  // Each statement must fail during lowering with exactly the listed kind, message and span.
  for (const auto& [text, want] : cases) {
    auto plan = Lower(text);
    ASSERT_FALSE(plan.has_value()) << text;
    ExpectFailure(plan.error(), want, text);
  }
  // An edge on another node survives.
  EXPECT_TRUE(Lower("MATCH (a)-[r:T]->(b) MATCH (c) DETACH DELETE c SET r.x = 1").has_value());
}

// Node MERGE needs one static label, an alias, and an identity of exactly {elementKey: expr}. That
// value may read neither a node alias nor a node created or merged earlier in the same statement.
// Relationship MERGE needs a direction, one hop, one static type, an alias, no property map, and
// endpoints that are bare, already bound node aliases.
TEST(GqlMutationPlan, RefusesWithExactErrors) {
  // DELETE needs DETACH for nodes, DETACH DELETE takes nodes only, and paths and scalars cannot be
  // deleted. RETURN is refused after any delete. A missing parameter is the one refusal here of
  // kind GqlParameter rather than a semantic code.
  const std::vector<std::pair<std::string, Failure>> cases = {
      // MERGE, node form.
      {"MERGE (n:A:B {elementKey: 'k'})",
       Unsup("multi-label node MERGE", "MERGE node patterns require exactly one static label",
             "(n:A:B {elementKey: 'k'})")},
      {"MERGE (n {elementKey: 'k'})",
       Unsup("unlabeled node MERGE", "MERGE node patterns require exactly one static label", "(n {elementKey: 'k'})")},
      {"MERGE (n:A)",
       Unsup("unkeyed node MERGE", "MERGE node patterns require exactly one identity entry named elementKey", "(n:A)")},
      {"MERGE (n:A {elementKey: 'k', weight: 1.0})",
       Unsup("node MERGE property-map identity", "MERGE node identity supports only {elementKey: expr}",
             "{elementKey: 'k', weight: 1.0}")},
      {"MERGE (n:A {weight: 1.0})",
       Unsup("node MERGE non-key identity property", "MERGE node identity entry must be named elementKey", "weight")},
      {"MERGE (:A {elementKey: 'k'})",
       Semantic(Code::UnknownVariable, "MERGE node pattern requires an alias", "(:A {elementKey: 'k'})")},
      {"MATCH (a) MERGE (a:A {elementKey: 'k'})",
       Semantic(Code::DuplicateAlias, "MERGE node alias 'a' is already bound", "a", 1, 1)},
      {"MERGE (__gql_m:A {elementKey: 'k'})",
       Semantic(Code::DuplicateAlias, "'__gql_m' is reserved for internal GQL projection", "__gql_m")},
      {"MERGE (m:A {elementKey: m2})", Semantic(Code::UnknownVariable, "unknown variable 'm2'", "m2")},
      {"MATCH (a) MERGE (m:A {elementKey: a})",
       Semantic(Code::InvalidReturnExpression, "Node alias 'a' cannot be used as a property value", "a}", 0, 1)},
      {"MERGE (m:A {elementKey: 'k'}) MERGE (n:A {elementKey: m.x})",
       Semantic(Code::InvalidReturnExpression,
                "created or merged alias 'm' cannot be used as a mutation expression source before commit", "m.x", 0,
                1)},
      // MERGE, relationship form.
      {"MATCH (a) MATCH (b) MERGE (a)-[r:T]-(b)",
       Unsup("undirected relationship MERGE", "MERGE relationship patterns must be directed", "-[r:T]-")},
      {"MATCH (a) MATCH (b) MERGE (a)-[r:T*1..2]->(b)",
       Unsup("variable-length MERGE", "variable-length relationship patterns are not supported in MERGE",
             "-[r:T*1..2]->")},
      {"MATCH (a) MATCH (b) MERGE (a)-[r:T {x: 1}]->(b)",
       Unsup("relationship MERGE properties",
             "MERGE relationship patterns do not support identity properties; use ON CREATE SET", "-[r:T {x: 1}]->")},
      {"MATCH (a) MATCH (b) MERGE (a)-[r]->(b)",
       Semantic(Code::DynamicRelationshipTypeNotSupported,
                "MERGE relationship patterns require exactly one static relationship label", "-[r]->")},
      {"MATCH (a) MATCH (b) MERGE (a)-[r:T|U]->(b)",
       Semantic(Code::DynamicRelationshipTypeNotSupported,
                "MERGE relationship patterns require exactly one static relationship label", "-[r:T|U]->")},
      {"MATCH (a) MATCH (b) MERGE (a)-[:T]->(b)",
       Semantic(Code::UnknownVariable, "MERGE relationship pattern requires an alias", "-[:T]->")},
      {"MATCH (a)-[r]->(b) MERGE (a)-[r:T]->(b)",
       Semantic(Code::DuplicateAlias, "MERGE relationship alias 'r' is already bound", "r", 1, 1)},
      {"MATCH (a) MERGE (a)-[r:T]->(b)",
       Semantic(Code::UnknownVariable, "unknown MERGE relationship endpoint alias 'b'", "b")},
      {"MATCH (a) MATCH (b) MERGE (a)-[r:T]->(b:L)",
       Unsup("relationship MERGE endpoint pattern", "MERGE relationship endpoints must be bare bound node aliases",
             "(b:L)")},
      {"MATCH (a) MERGE (a)-[r:T]->()",
       Unsup("relationship MERGE endpoint pattern", "MERGE relationship endpoints must be bound node aliases", "()")},
      {"MATCH (a)-[e]->(b) MERGE (a)-[r:T]->(e)",
       Semantic(Code::InvalidReturnExpression, "MERGE relationship endpoint 'e' is bound as Edge, not a node", "e", 1)},
      {"MERGE p = (a)-[r:T]->(b)", Unsup("MERGE path assignment", "MERGE path assignment is not supported", "p")},
      {"MATCH (a) MATCH (b) MERGE (a)-[r:T]->(b)-[s:T]->(a)",
       Unsup("general pattern MERGE", "MERGE supports only keyed node patterns and single-hop relationship patterns",
             "(a)-[r:T]->(b)-[s:T]->(a)")},
      // DELETE.
      {"MATCH (n) DELETE n",
       Semantic(Code::InvalidReturnExpression, "DELETE of node aliases requires DETACH DELETE", "n", 1)},
      {"MATCH (a)-[r]->(b) DETACH DELETE r",
       Semantic(Code::InvalidReturnExpression, "DETACH DELETE accepts node aliases only", "r", 1)},
      {"MATCH p = (a)-->(b) DELETE p",
       Semantic(Code::InvalidReturnExpression, "path aliases cannot be deleted", "p", 1)},
      {"MATCH p = (a)-->(b) DETACH DELETE p",
       Semantic(Code::InvalidReturnExpression, "path aliases cannot be deleted", "p", 1)},
      {"MATCH (a) WITH a, 1 AS k DELETE k",
       Semantic(Code::InvalidReturnExpression, "scalar aliases cannot be deleted", "k", 1)},
      {"MATCH (n) DETACH DELETE n.x",
       Semantic(Code::InvalidReturnExpression, "DELETE targets must be bound node or edge aliases", "n.x")},
      {"MATCH (n) DETACH DELETE z.x", Semantic(Code::UnknownVariable, "unknown variable 'z'", "z")},
      {"MATCH (n) DETACH DELETE z", Semantic(Code::UnknownVariable, "unknown DELETE target alias 'z'", "z")},
      // RETURN.
      {"MATCH (n) DETACH DELETE n RETURN n",
       Semantic(Code::InvalidReturnExpression, "RETURN after DELETE or DETACH DELETE is not supported", "RETURN n")},
      {"MATCH (n) SET n.x = 1 RETURN n.x AS v ORDER BY w",
       Semantic(Code::UnknownVariable, "unknown variable 'w'", "w")},
      {"MATCH (n) SET n.x = 1 RETURN * ORDER BY v", Semantic(Code::UnknownVariable, "unknown variable 'v'", "v")},
      {"MATCH (n) SET n.x = 1 RETURN n.x AS v SKIP $s",
       {ErrorKind::GqlParameter, {}, "s", "missing parameter '$s'", "$s"}},
      {"MATCH (n) SET n.x = 1 RETURN n.x AS v LIMIT count(n)",
       Semantic(Code::InvalidReturnExpression,
                "aggregate calls are not supported in mutation expressions or mutation RETURN", "count")},
  };
  for (const auto& [text, want] : cases) {
    auto plan = Lower(text);
    ASSERT_FALSE(plan.has_value()) << text;
    ExpectFailure(plan.error(), want, text);
  }
}

// Lowering checks the read part on its own terms: one pattern per MATCH clause, and the ordinary
// read checks on names.
TEST(GqlMutationPlan, ReadPartMustBeAValidReadWithOnePatternPerMatch) {
  // The parser refuses the comma form itself; lowering refuses it again for a statement built otherwise.
  const std::string text = "MATCH (a) MATCH (b) CREATE (a)-[:T]->(b)";
  auto statement = ParseMutation(text);
  ASSERT_TRUE(statement.has_value());
  // Appending a copy of the first MATCH pattern to the second clause builds a two-pattern MATCH,
  // the comma form the parser would not produce from text.
  statement->match_clauses[1].patterns.push_back(gql_clone(statement->match_clauses[0].patterns[0]));
  // Lowering runs directly on the altered statement with no parameters. The refusal spans the
  // second MATCH clause as it was parsed, 'MATCH (b)'.
  auto plan = gql_lower_mutation(std::move(*statement), {});
  ASSERT_FALSE(plan.has_value());
  ExpectFailure(plan.error(),
                Unsup("comma-separated mutation read-prefix pattern lists",
                      "mutation read-prefix MATCH clauses support exactly one pattern; use repeated MATCH clauses "
                      "instead",
                      "MATCH (b)"),
                text);

  // The read checks run over the read part: an unknown name in a WHERE is refused before any clause.
  const std::string unknown = "MATCH (a) WHERE b.x = 1 SET a.x = 1";
  // b is never bound, so the read checks refuse the WHERE before the SET is lowered.
  auto refused = Lower(unknown);
  ASSERT_FALSE(refused.has_value());
  ExpectFailure(refused.error(), Semantic(Code::UnknownVariable, "unknown variable 'b'", "b"), unknown);
}

}  // namespace
}  // namespace velvaroot
