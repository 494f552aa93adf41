// GQL reads lowered to pipelines and run against a small store (Person nodes 1..4 keyed "a".."d", KNOWS
// edges a->b (id 1), a->c (id 2), b->c (id 3)): the rows show that the lowered stages mean what the text
// says.
#include <gtest/gtest.h>

#include <algorithm>

#include "gql/lower/lower_pipeline.hpp"
#include "gql/gql_lower_pipeline_testing.hpp"
#include "pipeline/pipeline_run_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_lower_pipeline_testing;

class GqlLowerPipelineRun : public pipeline_run_testing::PersonStoreTest {
 protected:
  Result<std::vector<std::string>> run_gql(const std::string& text, const GqlParamMap& params = {}) {
    const GqlExecutionOptions options;
    auto body = lower_text(text, options, params);
    if (!body) return fail(std::move(body.error()));
    return run(gql_build_pipeline_query(std::move(*body), params, options));
  }
};

std::string s(std::string_view v) {
  return GraphValue(std::string(v)).debug_repr();
}
// Counts, sizes and lengths are unsigned.
std::string u(std::uint64_t v) {
  return GraphValue(v).debug_repr();
}
const std::string kNull = GraphValue().debug_repr();

std::string row(std::initializer_list<std::string> cells) {
  std::string out;
  for (const auto& c : cells) out += (out.empty() ? "" : " | ") + c;
  return out;
}

TEST_F(GqlLowerPipelineRun, RowsMatchTheText) {
  struct Case {
    std::string text;
    std::vector<std::string> rows;
    bool ordered = true;  // false: compared as a multiset
  };
  const std::vector<Case> cases = {
      {"MATCH (a)-[r:KNOWS]->(b) WITH a, b RETURN elementKey(a) AS x, elementKey(b) AS y ORDER BY x, y",
       {row({s("a"), s("b")}), row({s("a"), s("c")}), row({s("b"), s("c")})}},
      // Aggregation groups by the non-aggregate items.
      {"MATCH (a)-[:KNOWS]->(b) WITH a, count(b) AS c RETURN elementKey(a) AS k, c ORDER BY k",
       {row({s("a"), u(2)}), row({s("b"), u(1)})}},
      {"MATCH (a)-[:KNOWS]->(b) WITH a, count(b) AS c WHERE c > 1 RETURN elementKey(a) AS k", {s("a")}},
      {"MATCH (a:Person) RETURN count(*) AS n", {u(4)}},
      // OPTIONAL MATCH keeps the rows without a match, null-extended.
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) RETURN elementKey(a) AS k, count(b) AS c ORDER BY k",
       {row({s("a"), u(2)}), row({s("b"), u(1)}), row({s("c"), u(0)}), row({s("d"), u(0)})}},
      // EXISTS as a filter after a required match, and negated.
      {"MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:KNOWS]->(b) RETURN b } RETURN elementKey(a) AS k ORDER BY k",
       {s("a"), s("b")}},
      {"MATCH (a:Person) WHERE NOT EXISTS { MATCH (a)-[:KNOWS]->(b) RETURN b } AND elementKey(a) <> 'd' "
       "RETURN elementKey(a) AS k",
       {s("c")}},
      {"MATCH (a:Person) WITH a WHERE EXISTS { MATCH (x)-[:KNOWS]->(a) RETURN x } RETURN elementKey(a) AS k "
       "ORDER BY k DESC",
       {s("c"), s("b")}},
      // Under OPTIONAL MATCH the EXISTS test picks the candidates: b's only candidate c knows nobody, so b
      // is kept with a null.
      {"MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) WHERE EXISTS { MATCH (b)-[:KNOWS]->(c) RETURN c } "
       "RETURN elementKey(a) AS k, elementKey(b) AS m ORDER BY k",
       {row({s("a"), s("b")}), row({s("b"), kNull}), row({s("c"), kNull}), row({s("d"), kNull})}},
      // A correlated CALL runs once per outer row.
      {"MATCH (a:Person) CALL { MATCH (a)-[:KNOWS]->(b) RETURN elementKey(b) AS m } "
       "RETURN elementKey(a) AS k, m ORDER BY k, m",
       {row({s("a"), s("b")}), row({s("a"), s("c")}), row({s("b"), s("c")})}},
      // UNION removes duplicates across branches, UNION ALL keeps them.
      {"MATCH (a:Person) WHERE elementKey(a) = 'a' RETURN elementKey(a) AS k UNION "
       "MATCH (b:Person) WHERE elementKey(b) IN ['a', 'b'] RETURN elementKey(b) AS k",
       {s("a"), s("b")},
       false},
      {"MATCH (a:Person) WHERE elementKey(a) = 'a' RETURN elementKey(a) AS k UNION ALL "
       "MATCH (b:Person) WHERE elementKey(b) IN ['a', 'b'] RETURN elementKey(b) AS k",
       {s("a"), s("a"), s("b")},
       false},
      // Explicit edge ids filter the match.
      {"MATCH (a)-[r:KNOWS]->(b) WHERE id(r) IN [1, 3] RETURN elementKey(a) AS x, elementKey(b) AS y ORDER BY x",
       {row({s("a"), s("b")}), row({s("b"), s("c")})}},
      {"MATCH (a)-[r:KNOWS]->(b) WHERE id(r) = 2 WITH a, b RETURN elementKey(b) AS y", {s("c")}},
      // A residual predicate comparing two aliases stays in the match.
      {"MATCH (a:Person)-[:KNOWS]->(b) MATCH (c:Person) WHERE id(c) > id(b) RETURN elementKey(b) AS y, "
       "elementKey(c) AS z ORDER BY y, z",
       {row({s("b"), s("c")}), row({s("b"), s("d")}), row({s("c"), s("d")}), row({s("c"), s("d")})}},
      {"MATCH (a:Person) WHERE elementKey(a) = 'a' MATCH (c:Person) WHERE elementKey(c) = 'c' "
       "MATCH p = shortestPath((a)-[:KNOWS*1..3]->(c)) RETURN length(p) AS len",
       {u(1)}},
      {"MATCH (a:Person) WHERE elementKey(a) = 'c' MATCH (d:Person) WHERE elementKey(d) = 'a' "
       "OPTIONAL MATCH p = shortestPath((a)-[:KNOWS*1..3]->(d)) RETURN p IS NULL AS none",
       {GraphValue(true).debug_repr()}},
      {"MATCH (a:Person) RETURN DISTINCT size(labels(a)) AS n", {u(1)}},
      {"MATCH (a:Person) RETURN elementKey(a) AS k ORDER BY k DESC SKIP 1 LIMIT 2", {s("c"), s("b")}},
      {"MATCH (a:Person)-[:KNOWS]->(b) WITH DISTINCT a RETURN elementKey(a) AS k ORDER BY k", {s("a"), s("b")}},
      {"MATCH (a:Person) WITH a ORDER BY elementKey(a) DESC LIMIT 2 RETURN elementKey(a) AS k ORDER BY k",
       {s("c"), s("d")}},
      {"MATCH (a:Person)-[:KNOWS]->(b) WITH a, collect(elementKey(b)) AS bs RETURN elementKey(a) AS k, size(bs) AS n "
       "ORDER BY k",
       {row({s("a"), u(2)}), row({s("b"), u(1)})}},
      // An EXISTS body with a UNION: either branch may satisfy it.
      {"MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:KNOWS]->(x) RETURN x UNION MATCH (a)<-[:KNOWS]-(x) RETURN x } "
       "RETURN elementKey(a) AS k ORDER BY k",
       {s("a"), s("b"), s("c")}},
      // A UNION branch with an EXISTS filter of its own.
      {"MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:KNOWS]->(x) RETURN x } RETURN elementKey(a) AS k UNION "
       "MATCH (b:Person) WHERE elementKey(b) = 'd' RETURN elementKey(b) AS k",
       {s("a"), s("b"), s("d")},
       false},
      // An EXISTS inside a CALL body sees the CALL's imported alias.
      {"MATCH (a:Person) CALL { MATCH (a)-[:KNOWS]->(b) WHERE EXISTS { MATCH (b)-[:KNOWS]->(c) RETURN c } "
       "RETURN elementKey(b) AS m } RETURN elementKey(a) AS k, m",
       {row({s("a"), s("b")})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rows = run_gql(c.text);
    ASSERT_TRUE(rows) << rows.error().debug_repr();
    std::vector<std::string> got = *rows;
    std::vector<std::string> want = c.rows;
    if (!c.ordered) {
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want);
  }
}

TEST_F(GqlLowerPipelineRun, ParametersReachNestedRequests) {
  const GqlParamMap params{{"k", GqlParamValue{std::string("b")}}};
  for (const std::string& text : std::vector<std::string>{
           "MATCH (a:Person) WHERE elementKey(a) = $k WITH a RETURN elementKey(a) AS k",
           "MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:KNOWS]->(b) WHERE elementKey(a) = $k RETURN b } "
           "RETURN elementKey(a) AS k",
           "MATCH (a:Person) CALL { MATCH (a)-[:KNOWS]->(b) WHERE elementKey(a) = $k RETURN b } "
           "RETURN elementKey(a) AS k",
           "MATCH (a:Person) WHERE elementKey(a) = $k RETURN elementKey(a) AS k UNION "
           "MATCH (a:Person) WHERE elementKey(a) = $k RETURN elementKey(a) AS k",
       }) {
    SCOPED_TRACE(text);
    auto rows = run_gql(text, params);
    ASSERT_TRUE(rows) << rows.error().debug_repr();
    EXPECT_EQ(*rows, std::vector<std::string>{s("b")});
  }
}

}  // namespace
}  // namespace velvaroot
