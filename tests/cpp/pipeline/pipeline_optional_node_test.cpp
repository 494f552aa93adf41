// OPTIONAL MATCH of a pattern without edges, e.g. MATCH (a) OPTIONAL MATCH (m:Person): it finds what MATCH
// of the same pattern finds, under the same full-scan rule, and gives an incoming row without a match back
// once with the new node null.
#include <gtest/gtest.h>

#include "pipeline_compile_testing.hpp"
#include "pipeline_run_testing.hpp"

namespace velvaroot {
namespace {

using namespace pipeline_compile_testing;

// Shares the person store whose nodes 1..4 carry keys "a".."d", as the expected keys in the cases
// show.
class PipelineOptionalNodeTest : public pipeline_run_testing::PersonStoreTest {};

// An empty id list leaves the pattern open to every Person, which the WHERE case and the full-scan
// test rely on.
GraphNodePattern Person(std::string alias, std::vector<NodeId> ids = {}) {
  GraphNodePattern n = Node(std::move(alias));
  n.label_filter = NodeLabelFilter{{"Person"}, LabelFilterMode::Any};
  n.ids = std::move(ids);
  return n;
}
GraphExpr Key(std::string alias) {
  return ENodeField(std::move(alias), GraphNodeField::Key);
}
GraphExpr KeyIs(std::string alias, std::string key) {
  return EBin(GraphBinaryOp::Eq, Key(std::move(alias)), EStr(std::move(key)));
}
// Returns each alias's key under the alias's name and orders by the bindings in the given order,
// so each case's row order is fixed.
GraphPipelineStage ReturnKeys(std::vector<std::string> aliases) {
  std::vector<GraphProjectItem> items;
  std::vector<GraphOrderItem> order;
  for (const std::string& a : aliases) {
    items.push_back(Item(Key(a), a));
    order.push_back(Asc(EBind(a)));
  }
  return Stage(OrderBy(Return(std::move(items)), std::move(order)));
}

using Rows = std::vector<std::string>;
const std::string kA = R"(String("a"))", kB = R"(String("b"))", kC = R"(String("c"))", kD = R"(String("d"))";
// A null node's key renders as Null, so a row without a match shows "Null" in that column.
const std::string kNull = "Null";
std::string row(const std::string& a, const std::string& b) {
  return a + " | " + b;
}

TEST_F(PipelineOptionalNodeTest, MatchesLikeMatchAndNullsWhenNothingIsFound) {
  struct Case {
    const char* name;
    std::vector<GraphPipelineStage> stages;
    Rows expected;
  };
  // a = 1 twice and 2 once, from (a)-->(b): equal incoming rows each come back once per match.
  const auto repeated_a = [] {
    return std::vector<GraphPipelineStage>{Match({Person("a"), Node("b")}, {Edge("a", "b", "e")}),
                                           Stage(With({Item(EBind("a"))}))};
  };
  // Appends more stages to a prefix, so the repeated a rows can be followed by different optional
  // stages.
  const auto then = [](std::vector<GraphPipelineStage> stages, std::vector<GraphPipelineStage> more) {
    for (GraphPipelineStage& s : more) stages.push_back(std::move(s));
    return stages;
  };
  // In the WHERE case only a = 1 has key "a", so only it meets m = 3; a = 3 and a = 4 come back
  // once each with m null. In the candidate filter case m = 2 fails key "c", so both a = 1 and a =
  // 4 keep only m = 3.
  const Case cases[] = {
      {"a match for every row", {Match({Person("a", {1, 2})}), OptMatch({Person("m", {3})}), ReturnKeys({"a", "m"})},
       {row(kA, kC), row(kB, kC)}},
      {"two matches for every row",
       {Match({Person("a", {1, 2})}), OptMatch({Person("m", {3, 4})}), ReturnKeys({"a", "m"})},
       {row(kA, kC), row(kA, kD), row(kB, kC), row(kB, kD)}},
      {"no match: every row once, nulled",
       {Match({Person("a", {1, 2})}), OptMatch({Person("m", {99})}), ReturnKeys({"a", "m"})},
       {row(kA, kNull), row(kB, kNull)}},
      {"a WHERE over both aliases decides per incoming row",
       {Match({Person("a", {1, 3, 4})}),
        OptMatch({Person("m")}, {}, EBin(GraphBinaryOp::And, KeyIs("m", "c"), KeyIs("a", "a"))),
        ReturnKeys({"a", "m"})},
       {row(kA, kC), row(kC, kNull), row(kD, kNull)}},
      {"equal incoming rows, no match", then(repeated_a(), {OptMatch({Person("m", {99})}), ReturnKeys({"a", "m"})}),
       {row(kA, kNull), row(kA, kNull), row(kB, kNull)}},
      {"equal incoming rows, one match", then(repeated_a(), {OptMatch({Person("m", {4})}), ReturnKeys({"a", "m"})}),
       {row(kA, kD), row(kA, kD), row(kB, kD)}},
      {"the first stage, nothing found: one null row", {OptMatch({Person("m", {99})}), ReturnKeys({"m"})}, {kNull}},
      {"the first stage, two found", {OptMatch({Person("m", {2, 3})}), ReturnKeys({"m"})}, {kB, kC}},
      {"no new alias: every incoming row stays, matched or not",
       {Match({Person("a")}), OptMatch({Node("a")}, {}, KeyIs("a", "b")), ReturnKeys({"a"})},
       {kA, kB, kC, kD}},
      {"a candidate filter still applies",
       [] {
         GraphPipelineStage opt = OptMatch({Person("m", {2, 3})});
         // The candidate filter is set on the match stage itself, apart from the WHERE argument of
         // OptMatch.
         std::get<GraphPipelineMatchStage>(opt.stage).optional_candidate_where = KeyIs("m", "c");
         return std::vector<GraphPipelineStage>{Match({Person("a", {1, 4})}), opt, ReturnKeys({"a", "m"})};
       }(),
       {row(kA, kC), row(kD, kC)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(Query(c.stages));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST_F(PipelineOptionalNodeTest, SameFullScanRuleAsMatch) {
  // Without allow_full_scan a labelled node compiles, optional or not; a bare node is refused alike.
  for (bool labelled : {true, false}) {
    SCOPED_TRACE(labelled ? "labelled" : "bare");
    const GraphNodePattern m = labelled ? Person("m") : Node("m");
    // The same two-stage query is compiled with a plain and an optional second match, so the
    // optional flag is the only difference.
    auto plain = graph_pipeline_compile(Query({Match({Person("a", {1})}), Match({m}), ReturnKeys({"a", "m"})}));
    auto optional = graph_pipeline_compile(Query({Match({Person("a", {1})}), OptMatch({m}), ReturnKeys({"a", "m"})}));
    // A labelled node compiles and a bare one is refused; the optional query must agree and, when
    // refused, give the same message.
    EXPECT_EQ(plain.has_value(), labelled);
    ASSERT_EQ(optional.has_value(), plain.has_value());
    if (!plain) {
      EXPECT_EQ(optional.error().message(), plain.error().message());
      continue;
    }
    // The new node may be null downstream of the optional stage only.
    const auto nullable = [](const CompiledGraphPipeline& p) {
      // stages[1] is the second match stage, whose output schema holds m.
      const GraphBindingScope& schema = p.stages[1].match()->output_schema;
      const auto slot = schema.lookup("m");
      // False when m has no slot or its schema entry is not nullable.
      return slot && graph_binding_schema_entry(schema, slot->index, slot->kind)->nullable;
    };
    EXPECT_TRUE(nullable(*optional));
    EXPECT_FALSE(nullable(*plain));
  }
}

}  // namespace
}  // namespace velvaroot
