// GQL reads lowered to pipelines whatever road a call would take, and run against a small store (Person
// nodes 1..4 keyed "a".."d", KNOWS edges a->b (id 1), a->c (id 2), b->c (id 3)).
#include <gtest/gtest.h>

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

std::string row(std::initializer_list<std::string> cells) {
  std::string out;
  for (const auto& c : cells) out += (out.empty() ? "" : " | ") + c;
  return out;
}

// Texts that a call would run as one graph-row query, forced down the pipeline road here so that the
// pipeline lowering of plain matches is run as well. The rows of texts that take the pipeline road anyway
// are cases in tests/gql/reads/pipeline_rows.test.
TEST_F(GqlLowerPipelineRun, PlainMatchesLoweredToPipelinesKeepTheirRows) {
  struct Case {
    std::string text;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      // Explicit edge ids filter the match.
      {"MATCH (a)-[r:KNOWS]->(b) WHERE id(r) IN [1, 3] RETURN elementKey(a) AS x, elementKey(b) AS y ORDER BY x",
       {row({s("a"), s("b")}), row({s("b"), s("c")})}},
      // A residual predicate comparing two aliases stays in the match.
      {"MATCH (a:Person)-[:KNOWS]->(b) MATCH (c:Person) WHERE id(c) > id(b) RETURN elementKey(b) AS y, "
       "elementKey(c) AS z ORDER BY y, z",
       {row({s("b"), s("c")}), row({s("b"), s("d")}), row({s("c"), s("d")}), row({s("c"), s("d")})}},
      {"MATCH (a:Person) RETURN elementKey(a) AS k ORDER BY k DESC SKIP 1 LIMIT 2", {s("c"), s("b")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rows = run_gql(c.text);
    ASSERT_TRUE(rows) << rows.error().debug_repr();
    EXPECT_EQ(*rows, c.rows);
  }
}

}  // namespace
}  // namespace velvaroot
