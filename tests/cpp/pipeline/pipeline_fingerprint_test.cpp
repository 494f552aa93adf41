// The byte stream that pipeline stages feed into a cursor's query fingerprint, compared byte for byte with
// the stream written out by hand: stage codes, field order, nested bodies with their column names, and the
// widened hop bounds of shortest-path stages; and the column names a nested body contributes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/pipeline_fingerprint.hpp"
#include "pipeline_testing.hpp"

namespace velvaroot {
namespace {

using namespace pipeline_testing;

// The expected stream, spelled with the stream's primitives.
struct Bytes {
  std::vector<std::uint8_t> v;
  Bytes& b(std::uint8_t x) {
    v.push_back(x);
    return *this;
  }
  Bytes& u64(std::uint64_t x) {
    for (int i = 7; i >= 0; --i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
    return *this;
  }
  Bytes& text(std::string_view t) {
    u64(t.size());
    v.insert(v.end(), t.begin(), t.end());
    return *this;
  }
  Bytes& texts(std::initializer_list<std::string_view> ts) {
    u64(ts.size());
    for (std::string_view t : ts) text(t);
    return *this;
  }
  // A Binding expression (code 10) and its name.
  Bytes& binding(std::string_view name) { return b(10).text(name); }
  // A Return stage of one unaliased binding: code 2, kind Return 2, not distinct, items (2, one item:
  // the expression, no alias, Auto projection), no WHERE, no order items, no skip, no limit.
  Bytes& return_of(std::string_view name) {
    b(2).b(2).b(0).b(2).u64(1).binding(name).b(0).b(0);
    return b(0).u64(0).b(0).b(0);
  }
  // A Match stage of one bare node pattern and an optional WHERE written by `where`.
  template <class F>
  Bytes& match_of(std::string_view alias, F where) {
    b(1).b(0);
    u64(1).text(alias).b(0).u64(0).u64(0).b(0);  // node pattern: no labels, ids, keys or filter
    u64(0);                                       // no pieces
    where(*this);
    return b(0);  // no candidate WHERE
  }
};

std::vector<std::uint8_t> stream_of(const std::vector<GraphPipelineStage>& stages) {
  std::vector<std::uint8_t> bytes;
  GraphFingerprintStream s(0, &bytes);
  fingerprint_write_pipeline_stages(s, stages);
  return bytes;
}

GraphPipelineStage aliased_return(std::string expr_alias, std::string alias) {
  GraphProjectStage p;
  p.items = std::vector<GraphProjectItem>{{EBind(std::move(expr_alias)), std::move(alias), GraphOutputAuto{}}};
  return GraphPipelineStage{std::move(p)};
}

TEST(GraphPipelineFingerprintStream, StagesWriteTheirFieldsInTheFixedOrder) {
  // Union: all flag, then per branch its stages and its column names.
  {
    GraphUnionStage u{{query_of({return_stage({EBind("a")})}), query_of({aliased_return("b", "a")})}, true};
    Bytes want;
    want.u64(1).b(3).b(1).u64(2);
    want.u64(1).return_of("a").texts({"a"});
    want.u64(1).b(2).b(2).b(0).b(2).u64(1).binding("b").b(1).text("a").b(0).b(0).u64(0).b(0).b(0).texts({"a"});
    EXPECT_EQ(stream_of({GraphPipelineStage{std::move(u)}}), want.v) << "union";
  }
  // Call: import aliases, the body's stages, the body's column names.
  {
    Bytes want;
    want.u64(1).b(5).texts({"n"}).u64(1).return_of("n").texts({"n"});
    EXPECT_EQ(stream_of({call_of(query_of({return_stage({EBind("n")})}), {"n"})}), want.v) << "call";
  }
  // EXISTS in a Match WHERE: expression code 22, import aliases, the body's stages and column names.
  {
    GraphPipelineQuery body = query_of({match_stage({"z"}), return_stage({EProp("z", "v")})});
    Bytes want;
    want.u64(1).match_of("n", [](Bytes& w) {
      w.b(1).b(22).texts({"n"}).u64(2);
      w.match_of("z", [](Bytes& x) { x.b(0); });
      w.b(2).b(2).b(0).b(2).u64(1).b(11).text("z").text("v").b(0).b(0).b(0).u64(0).b(0).b(0);
      w.texts({"z.v"});
    });
    EXPECT_EQ(stream_of({match_stage({"n"}, exists_of(std::move(body), {"n"}))}), want.v) << "exists";
  }
  // Shortest path: mode One 1 / All 2, endpoints Alias 1 / NodeId 2 / NodeKey 3, direction plus one, the
  // labels sorted, hop bounds as 8 bytes each.
  {
    GraphShortestPathStage sp;
    sp.optional = true;
    sp.output_path_alias = "p";
    sp.mode = GraphShortestPathMode::All;
    sp.from.endpoint = GraphEndpointNodeId{7};
    sp.to.endpoint = GraphEndpointNodeKey{"L", "k"};
    sp.direction = Direction::Both;
    sp.edge_label_filter = {"S", "R"};
    sp.min_hops = 2;
    sp.max_hops = 200;
    sp.weight_field = "w";
    sp.max_paths = 9;
    Bytes want;
    want.u64(1).b(4).b(1).text("p").b(2).b(2).u64(7).b(3).text("L").text("k").b(3).texts({"R", "S"});
    want.u64(2).u64(200).b(1).text("w").b(0).b(1).u64(9);
    EXPECT_EQ(stream_of({GraphPipelineStage{std::move(sp)}}), want.v) << "shortest path";

    GraphShortestPathStage one;
    one.output_path_alias = "q";
    one.from.endpoint = GraphEndpointAlias{"a"};
    one.to.endpoint = GraphEndpointExpr{EInt(3)};
    Bytes want_one;
    want_one.u64(1).b(4).b(0).text("q").b(1).b(1).text("a").b(4).b(2).u64(3).b(1).u64(0);
    want_one.u64(1).u64(1).b(0).b(0).b(0);
    EXPECT_EQ(stream_of({GraphPipelineStage{std::move(one)}}), want_one.v) << "shortest path, defaults";
  }
  // Project: With 1 / Return 2, the distinct flag before the items, * as the byte 1.
  {
    GraphProjectStage with;
    with.kind = GraphProjectKind::With;
    with.distinct = true;
    with.items = GraphProjectStar{};
    with.skip = EInt(1);
    Bytes want;
    want.u64(1).b(2).b(1).b(1).b(1).b(0).u64(0).b(1).b(2).u64(1).b(0);
    EXPECT_EQ(stream_of({GraphPipelineStage{std::move(with)}}), want.v) << "with *";
  }
}

TEST(GraphPipelineFingerprintStream, OutputColumnNamesOfANestedQuery) {
  GraphProjectStage with;
  with.kind = GraphProjectKind::With;
  with.items = std::vector<GraphProjectItem>{{EBind("late"), std::nullopt, GraphOutputAuto{}}};
  const struct {
    const char* name;
    GraphPipelineQuery query;
    std::vector<std::string> want;
  } cases[] = {
      {"no return", query_of({match_stage({"n"})}), {}},
      {"star", query_of({[] {
         GraphProjectStage p;
         p.items = GraphProjectStar{};
         return GraphPipelineStage{std::move(p)};
       }()}),
       {"*"}},
      {"names",
       query_of({return_stage({EBind("n"), EProp("n", "x"), ENodeField("n", GraphNodeField::CreatedAt),
                               EPathField("p", GraphPathField::EdgeIds), EInt(1)})}),
       {"n", "n.x", "n.created_at", "p.edge_ids", "<expr>"}},
      {"alias wins", query_of({aliased_return("n", "m")}), {"m"}},
      {"last return, not a later with", query_of({return_stage({EBind("r")}), GraphPipelineStage{with}}), {"r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pipeline_output_column_names(c.query), c.want) << c.name;
}

}  // namespace
}  // namespace velvaroot
