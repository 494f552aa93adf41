// A union as the last stage of a union branch: the branch is a whole pipeline, so its rows reach the outer
// union with the output projections of the inner branch they came from.
#include <gtest/gtest.h>

#include "pipeline_compile_testing.hpp"
#include "pipeline_run_testing.hpp"

namespace velvaroot {
namespace {

using namespace pipeline_compile_testing;

// Reuses the shared person store and its run helper; the test only builds union queries and checks
// the row texts and the union counters.
class PipelineNestedUnionTest : public pipeline_run_testing::PersonStoreTest {};

// MATCH (n:Person) with the given ids, RETURN n in the given output projection.
GraphPipelineQuery People(std::vector<NodeId> ids, GraphOutputProjection projection) {
  GraphNodePattern n = Node("n");
  n.label_filter = NodeLabelFilter{{"Person"}, LabelFilterMode::Any};
  n.ids = std::move(ids);
  GraphPipelineQuery q = Query({Match({n}), Stage(Return({Item(EBind("n"), "n", std::move(projection))}))});
  // Full scans are allowed on every branch, so no branch can be refused at compile time by the
  // full-scan rule.
  q.options.allow_full_scan = true;
  return q;
}
// Makes the union the only stage of a query, so the result can itself be a branch of another
// union; with all set duplicate rows stay, and with all unset a later row for an already returned
// node is dropped.
GraphPipelineQuery UnionOf(std::vector<GraphPipelineQuery> branches, bool all) {
  GraphUnionStage u;
  u.branches = std::move(branches);
  u.all = all;
  return Query({Stage(std::move(u))});
}

// Rows are compared by prefix, so the compact forms stop after the key and ignore whatever fields
// follow it.
const std::string kIdOnly3 = "NodeId(3)", kIdOnly1 = "NodeId(1)", kIdOnly2 = "NodeId(2)";
const std::string kCompact1 = R"(Node(GraphNodeValue { id: Some(1), labels: Some(["Person"]), key: Some("a"))";
const std::string kCompact2 = R"(Node(GraphNodeValue { id: Some(2), labels: Some(["Person"]), key: Some("b"))";

TEST_F(PipelineNestedUnionTest, RowsKeepTheProjectionOfTheirInnerBranch) {
  struct Case {
    const char* name;
    GraphPipelineQuery query;
    std::vector<std::string> expected;  // prefixes of the rows' texts
    // Counted over every union level: case one has 2 outer plus 2 inner branches, hence 4, and the
    // three-level case has 6.
    std::uint64_t branches;
    // Keys seen by the distinct unions: in case one the inner UNION sees nodes 1 and 2, in case
    // two the outer UNION sees 1, 1 and 2, so both give 2, and a tree of UNION ALL only gives 0.
    std::uint64_t dedup_keys;
  };
  // Case one: the inner UNION keeps node 1 from its compact branch and node 2 from its id branch,
  // after the outer node 3. Case two: node 1 of the outer id branch comes first, so the inner
  // compact node 1 is dropped at the outer level and only node 2 keeps its compact form.
  const Case cases[] = {
      {"UNION ALL over an inner UNION: the inner one keeps the first node 1, in its compact form",
       UnionOf({People({3}, GraphOutputIdOnly{}),
                UnionOf({People({1}, GraphElementDetail::Compact), People({1, 2}, GraphOutputIdOnly{})}, false)},
               true),
       {kIdOnly3, kCompact1, kIdOnly2},
       4,
       2},
      {"UNION over an inner UNION ALL: node 1 of the first branch wins across the levels",
       UnionOf({People({1}, GraphOutputIdOnly{}),
                UnionOf({People({1}, GraphElementDetail::Compact), People({2}, GraphElementDetail::Compact)}, true)},
               false),
       {kIdOnly1, kCompact2},
       4,
       2},
      {"two levels of nesting",
       UnionOf({People({3}, GraphOutputIdOnly{}),
                UnionOf({People({2}, GraphOutputIdOnly{}),
                         UnionOf({People({1}, GraphElementDetail::Compact), People({2}, GraphOutputIdOnly{})}, true)},
                        true)},
               true),
       {kIdOnly3, kIdOnly2, kCompact1, kIdOnly2},
       6,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphPipelineStats stats;
    auto got = run(c.query, &stats);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      // Only the expected prefix of each row is compared, so the rest of the rendered value may
      // vary.
      EXPECT_EQ((*got)[i].substr(0, c.expected[i].size()), c.expected[i]) << (*got)[i];
    }
    EXPECT_EQ(stats.union_branches, c.branches);
    EXPECT_EQ(stats.union_dedup_keys, c.dedup_keys);
  }
}

}  // namespace
}  // namespace velvaroot
