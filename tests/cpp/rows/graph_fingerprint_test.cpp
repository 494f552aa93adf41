// Request fingerprints: the hash against published FNV-1a 128 vectors, the canonical streams byte for
// byte, and which of the four digests each part of a request moves.
#include <gtest/gtest.h>

#include <functional>

#include "rows/plan/fingerprint.hpp"
#include "rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;
using Bytes8 = std::vector<std::uint8_t>;

// Parses hex text into bytes, ignoring spaces so expected streams can be grouped for reading. For
// example, "0a 0b" becomes {0x0a, 0x0b}. A final unpaired digit is dropped.
Bytes8 hex(std::string_view text) {
  Bytes8 out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Sixteen lowercase hex digits, zero-padded, matching how the stream spells a u64 in the expected
// texts.
std::string u64hex(std::uint64_t v) {
  return fmt::format("{:016x}", v);
}
// Spells a text as the stream writes it: its byte length as a u64, then its bytes. For example,
// "a" becomes "0000000000000001" then "61".
std::string text(std::string_view s) {
  std::string out = u64hex(s.size());
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Gives the stream a vector to record into, so the exact bytes written can be compared instead of
// only the digest.
Bytes8 stream_of(const std::function<void(GraphFingerprintStream&)>& write) {
  Bytes8 bytes;
  GraphFingerprintStream s(kFnv128OffsetBasis, &bytes);
  write(s);
  return bytes;
}

// Places hi in the upper 64 bits, so u128(0, 0xab) is 0xab.
GraphFingerprint u128(std::uint64_t hi, std::uint64_t lo) {
  return (static_cast<GraphFingerprint>(hi) << 64) | lo;
}

TEST(GraphRowFingerprint, HashIsFnv1a128) {
  const struct {
    std::string_view input;
    GraphFingerprint digest;
  } vectors[] = {
      {"", u128(0x6c62272e07bb0142ULL, 0x62b821756295c58dULL)},
      {"a", u128(0xd228cb696f1a8cafULL, 0x78912b704e4a8964ULL)},
      {"foobar", u128(0x343e1662793c64bfULL, 0x6f0d3597ba446f18ULL)},
  };
  for (const auto& v : vectors) {
    GraphFingerprintStream s(kFnv128OffsetBasis);
    // Feeds the raw bytes of the input. The empty input hashes nothing, so its digest is the
    // starting basis itself.
    s.bytes({reinterpret_cast<const std::uint8_t*>(v.input.data()), v.input.size()});
    EXPECT_TRUE(s.digest() == v.digest) << v.input;
  }
  // Each digest kind starts from its own value, so equal streams of different kinds still give
  // different digests.
  const GraphFingerprint starts[] = {graph_fingerprint_start_query(), graph_fingerprint_start_order(),
                                     graph_fingerprint_start_output(), graph_fingerprint_start_params(),
                                     kFnv128OffsetBasis};
  // Compares every unordered pair of the five starts, ten pairs in all.
  for (std::size_t i = 0; i < std::size(starts); ++i)
    for (std::size_t j = i + 1; j < std::size(starts); ++j) EXPECT_FALSE(starts[i] == starts[j]) << i << " " << j;
}

// Builds a property read of key on alias.
GraphExpr EProp(std::string alias, std::string key) {
  return E(GraphExprProperty{std::move(alias), std::move(key)});
}
// Builds a binary expression that owns both operands.
GraphExpr EBin(GraphBinaryOp op, GraphExpr l, GraphExpr r) {
  return E(GraphExprBinary{op, Box<GraphExpr>(std::move(l)), Box<GraphExpr>(std::move(r))});
}

// Each case writes to a fresh stream and must produce exactly the bytes spelled out, with spaces
// ignored.
TEST(GraphRowFingerprint, StreamsByteForByte) {
  const struct {
    const char* name;
    std::function<void(GraphFingerprintStream&)> write;
    std::string bytes;
  } cases[] = {
      // Lengths count bytes: "é" is two.
      {"text", [](auto& s) { s.text("\xc3\xa9"); }, "0000000000000002 c3a9"},
      {"text list", [](auto& s) { fingerprint_write_text_list(s, std::vector<std::string>{"a", ""}); },
       "0000000000000002" + text("a") + text("")},
      // Floats by bit pattern.
      {"float 0.0", [](auto& s) { fingerprint_write_expr(s, E(0.0)); }, "04 0000000000000000"},
      {"float -0.0", [](auto& s) { fingerprint_write_expr(s, E(-0.0)); }, "04 8000000000000000"},
      {"int -1", [](auto& s) { fingerprint_write_expr(s, EInt(-1)); }, "02 ffffffffffffffff"},
      {"bytes", [](auto& s) { fingerprint_write_expr(s, E(GraphBytes{1, 2})); }, "06 0000000000000002 0102"},
      {"filter",
       [](auto& s) { fingerprint_write_expr(s, EBin(GraphBinaryOp::Ge, EProp("n", "age"), E(std::uint64_t{30}))); },
       "11 07 0b" + text("n") + text("age") + "03 000000000000001e"},
      // Map entries in ascending key order, whatever order they were added in.
      {"map",
       [](auto& s) {
         GraphExprMap m;
         m.emplace("b", EBool(true));
         m.emplace("a", ENull());
         fingerprint_write_expr(s, E(std::move(m)));
       },
       "08 0000000000000002" + text("a") + "00" + text("b") + "01 01"},
      {"case",
       [](auto& s) {
         GraphExprCase c;
         c.branches.push_back(GraphCaseBranch{EBool(true), EStr("x")});
         c.else_expr.emplace(ENull());
         fingerprint_write_expr(s, E(std::move(c)));
       },
       "14 00 0000000000000001 01 01 05" + text("x") + "01 00"},
      {"aggregate",
       [](auto& s) { fingerprint_write_expr(s, E(GraphExprAggregate{GraphAggregateFunction::Collect, true, std::nullopt})); },
       "15 05 01 00"},
      {"function and fields",
       [](auto& s) {
         fingerprint_write_expr(s, E(GraphExprFunction{GraphScalarFunction::Coalesce,
                                                        {E(GraphExprNodeField{"n", GraphNodeField::Key}),
                                                         E(GraphExprEdgeField{"e", GraphEdgeField::ValidTo}),
                                                         E(GraphExprPathField{"p", GraphPathField::Length})}}));
       },
       "0f 08 0000000000000003 0c" + text("n") + "02 0d" + text("e") + "08 0e" + text("p") + "02"},
      {"is null of a param", [](auto& s) { fingerprint_write_expr(s, E(GraphExprIsNull{Box(EParam("x"))})); },
       "12 09" + text("x")},
      {"unary", [](auto& s) { fingerprint_write_expr(s, E(GraphExprUnary{GraphUnaryOp::Neg, Box(EBind("v"))})); },
       "10 01 0a" + text("v")},
      {"order items",
       [](auto& s) {
         fingerprint_write_order_items(s, std::vector<GraphOrderItem>{{EBind("n"), GraphOrderDirection::Desc}});
       },
       "0000000000000001 0a" + text("n") + "01"},
      // An absent label filter is one byte; a present one with no labels its mode and an empty list.
      {"node pattern without label filter",
       [](auto& s) { fingerprint_write_node_patterns(s, std::vector<GraphNodePattern>{{.alias = "n"}}); },
       "0000000000000001" + text("n") + "00 0000000000000000 0000000000000000 00"},
      {"node pattern with an empty label filter",
       [](auto& s) {
         fingerprint_write_node_patterns(
             s, std::vector<GraphNodePattern>{{.alias = "n", .label_filter = NodeLabelFilter{{}, LabelFilterMode::All}}});
       },
       "0000000000000001" + text("n") + "01 01 0000000000000000 0000000000000000 0000000000000000 00"},
      {"node pattern ids, keys and filter",
       [](auto& s) {
         fingerprint_write_node_patterns(
             s, std::vector<GraphNodePattern>{{.alias = "m",
                                               .ids = {7},
                                               .keys = {NodeKeyQuery{"L", "k"}},
                                               .filter = NodeFilter{FilterPropertyRange{
                                                   "w", std::nullopt, RangeBound::excluded(PropValue::floating(2.5))}}}});
       },
       "0000000000000001" + text("m") + "00 0000000000000001 0000000000000007 0000000000000001" + text("L") +
           text("k") + "01 02" + text("w") + "00 02 04 4004000000000000"},
      {"node filters by their own codes",
       [](auto& s) {
         fingerprint_write_node_filter(
             s, node_filter_and({NodeFilter{FilterKeyIn{{"a"}}}, node_filter_not(NodeFilter{FilterPropertyMissing{"p"}}),
                                 NodeFilter{FilterWeightRange{0.5f, std::nullopt, false, true}},
                                 NodeFilter{FilterIdRange{std::nullopt, 9, true, false}}}));
       },
       "06 0000000000000004 0f 0000000000000001" + text("a") + "08 04" + text("p") +
           "10 01 3f000000 00 00 01 0d 00 01 0000000000000009 01 00"},
      {"edge filters by their own codes",
       [](auto& s) {
         fingerprint_write_edge_filter(
             s, EdgeFilter{FilterOr<EdgeFilter>{{EdgeFilter{FilterValidAt{-2}},
                                                 EdgeFilter{FilterEdgeWeightBounds{std::nullopt, 1.0f}},
                                                 EdgeFilter{FilterValidToBounds{5, std::nullopt}},
                                                 EdgeFilter{FilterCreatedAtRange{1, 2, true, true}},
                                                 EdgeFilter{FilterPropertyValues{"q", {PropValue::integer(1),
                                                                                       PropValue::string("s")}}}}}});
       },
       "0b 0000000000000005 07 fffffffffffffffe 05 00 01 3f800000 09 01 0000000000000005 00 0e 01 "
       "0000000000000001 01 0000000000000002 01 01 01" +
           text("q") + "0000000000000002 02 0000000000000001 05" + text("s")},
      // Pieces by their own codes: variable-length hop bounds are single bytes, directions 0 to 2.
      {"pieces",
       [](auto& s) {
         GraphVariableLengthPattern v{.path_alias = "p", .from_alias = "a", .to_alias = "b",
                                      .direction = Direction::Both, .label_filter = {"R"}, .min_hops = 1,
                                      .max_hops = 3};
         GraphEdgePattern e{.alias = std::nullopt, .from_alias = "b", .to_alias = "c",
                            .direction = Direction::Incoming};
         GraphOptionalGroup g;
         g.pieces.push_back(GraphPatternPiece{e});
         g.where_ = EBool(false);
         fingerprint_write_pieces(s, std::vector<GraphPatternPiece>{GraphPatternPiece{v}, GraphPatternPiece{g}});
       },
       "0000000000000002 02 01" + text("p") + "00" + text("a") + text("b") + "02 0000000000000001" + text("R") +
           "00 01 03 01 0000000000000001 00 00" + text("b") + text("c") + "01 0000000000000000 00 01 01 00"},
      {"projections",
       [](auto& s) {
         fingerprint_write_projection(s, GraphOutputAuto{});
         fingerprint_write_projection(s, GraphOutputIdOnly{});
         fingerprint_write_projection(s, GraphElementDetail::Full);
         GraphSelectedNodeProjection n{.id = true, .props = PropertySelection::keys({"a"}),
                                       .vectors = GraphVectorSelection::Sparse};
         fingerprint_write_projection(s, GraphSelectedProjection{n});
         GraphSelectedPathProjection p{.nodes = std::nullopt,
                                       .edges = GraphSelectedEdgeProjection{.to = true, .props = PropertySelection::all()},
                                       .node_ids = true};
         fingerprint_write_projection(s, GraphSelectedProjection{p});
       },
       "00 01 02 02 03 00 01 00 00 01 0000000000000001" + text("a") +
           "00 00 00 02 03 02 01 00 00 01 01 00 00 01 00 02 00 00 00 00 00"},
      {"param values",
       [](auto& s) {
         GraphParamMap m;
         m.emplace("k", GraphParamValue(GraphParamList{GraphParamValue(std::uint64_t{1}), GraphParamValue()}));
         fingerprint_write_value(s, GraphParamValue(std::move(m)));
       },
       "08 0000000000000001" + text("k") + "07 0000000000000002 03 0000000000000001 00"},
  };
  // The expected text goes through hex, so its spacing does not matter.
  for (const auto& c : cases) EXPECT_EQ(stream_of(c.write), hex(c.bytes)) << c.name;
}

// A request with one node pattern, one edge piece, a WHERE using a param, one ordering, one
// returned alias and one param. Each case below changes exactly one part of it.
CompiledGraphRowQuery base_query() {
  CompiledGraphRowQuery q;
  q.nodes = {GraphNodePattern{.alias = "n", .label_filter = NodeLabelFilter{{"Person"}, LabelFilterMode::Any}}};
  q.pieces = {GraphPatternPiece{GraphEdgePattern{.alias = "e", .from_alias = "n", .to_alias = "m"}}};
  q.where_ = EBin(GraphBinaryOp::Gt, EProp("n", "age"), EParam("min"));
  q.order_by = {GraphOrderItem{EProp("n", "age"), GraphOrderDirection::Asc}};
  q.return_items = std::vector<GraphProjectItem>{GraphProjectItem{EBind("n"), std::nullopt, GraphOutputAuto{}}};
  q.columns = {"n"};
  q.params = {{"min", GraphParamValue(std::uint64_t{18})}};
  // Both limit fields are set. The page-limit case changes both and expects no digest to move.
  q.page.limit = 10;
  q.page_limit = 10;
  return q;
}

TEST(GraphRowFingerprint, EachPartOfARequestMovesOnlyItsOwnDigest) {
  // Epoch 1000 and skip 0 are the baseline values that the cases change.
  const GraphRowFingerprints base = graph_row_request_fingerprint(base_query(), 1000, 0);
  // The same request must give the same digests when computed again.
  EXPECT_TRUE(graph_row_request_fingerprint(base_query(), 1000, 0) == base);
  const struct {
    const char* name;
    std::function<void(CompiledGraphRowQuery&, std::int64_t&, std::uint64_t&)> change;
    // The four flags say which digests the change must move. Every digest not flagged must stay
    // equal.
    bool query, order, output, params;
  } cases[] = {
      {"page limit", [](auto& q, auto&, auto&) { q.page.limit = 99, q.page_limit = 99; }, false, false, false, false},
      {"compact rows", [](auto& q, auto&, auto&) { q.output.compact_rows = true; }, false, false, false, false},
      {"options",
       [](auto& q, auto&, auto&) {
         q.options.allow_full_scan = true;
         q.options.max_cursor_bytes = 1;
         q.options.include_plan = true;
       },
       false, false, false, false},
      {"cursor text", [](auto& q, auto&, auto&) { q.page.cursor = "vrr32c1_x"; }, false, false, false, false},
      {"skip", [](auto&, auto&, auto& skip) { skip = 5; }, true, false, false, false},
      {"at_epoch", [](auto&, auto& epoch, auto&) { epoch = 1001; }, true, false, false, false},
      {"logical limit", [](auto& q, auto&, auto&) { q.logical_row_limit = 3; }, true, false, false, false},
      {"label filter mode",
       [](auto& q, auto&, auto&) { q.nodes[0].label_filter->mode = LabelFilterMode::All; }, true, false, false, false},
      {"no label filter", [](auto& q, auto&, auto&) { q.nodes[0].label_filter.reset(); }, true, false, false, false},
      {"edge direction",
       [](auto& q, auto&, auto&) { std::get<GraphEdgePattern>(q.pieces[0].piece).direction = Direction::Both; }, true,
       false, false, false},
      {"where", [](auto& q, auto&, auto&) { q.where_.reset(); }, true, false, false, false},
      {"fixed path",
       [](auto& q, auto&, auto&) { q.fixed_paths.push_back(GraphFixedPathAlias{.alias = "p"}); }, true, false, false,
       false},
      {"explicit edge ids", [](auto& q, auto&, auto&) { q.explicit_edge_ids["e"] = {4}; }, true, false, false, false},
      {"order direction", [](auto& q, auto&, auto&) { q.order_by[0].direction = GraphOrderDirection::Desc; }, false,
       true, false, false},
      {"return alias", [](auto& q, auto&, auto&) { (*q.return_items)[0].alias = "x"; }, false, false, true, false},
      {"projection",
       [](auto& q, auto&, auto&) { (*q.return_items)[0].projection = GraphElementDetail::Compact; }, false, false, true,
       false},
      {"return star", [](auto& q, auto&, auto&) { q.return_items.reset(); }, false, false, true, false},
      {"empty return items", [](auto& q, auto&, auto&) { q.return_items->clear(); }, false, false, true, false},
      {"columns", [](auto& q, auto&, auto&) { q.columns = {"m"}; }, false, false, true, false},
      {"output mode", [](auto& q, auto&, auto&) { q.output.mode = GraphOutputMode::Elements; }, false, false, true,
       false},
      {"include vectors", [](auto& q, auto&, auto&) { q.output.include_vectors = true; }, false, false, true, false},
      {"param value", [](auto& q, auto&, auto&) { q.params[0].second = GraphParamValue(std::int64_t{18}); }, false,
       false, false, true},
      {"param float sign", [](auto& q, auto&, auto&) { q.params[0].second = GraphParamValue(-0.0); }, false, false,
       false, true},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so changes do not pile up.
    CompiledGraphRowQuery q = base_query();
    std::int64_t epoch = 1000;
    std::uint64_t skip = 0;
    c.change(q, epoch, skip);
    const GraphRowFingerprints f = graph_row_request_fingerprint(q, epoch, skip);
    EXPECT_EQ(f.query != base.query, c.query) << c.name;
    EXPECT_EQ(f.order != base.order, c.order) << c.name;
    EXPECT_EQ(f.output != base.output, c.output) << c.name;
    EXPECT_EQ(f.params != base.params, c.params) << c.name;
  }
  // Absent and empty return items differ from each other too.
  CompiledGraphRowQuery star = base_query();
  star.return_items.reset();
  CompiledGraphRowQuery none = base_query();
  none.return_items->clear();
  EXPECT_FALSE(graph_row_request_fingerprint(star, 0, 0).output == graph_row_request_fingerprint(none, 0, 0).output);
}

TEST(GraphRowFingerprint, QueryDigestIsTheHashOfItsStream) {
  // The query stream of a request with nothing but its window: at_epoch, skip, no limit, four empty lists,
  // an empty map and no WHERE.
  CompiledGraphRowQuery q;
  Bytes8 bytes;
  // Starts from the query start value and records the bytes, so both the stream and its digest can
  // be checked.
  GraphFingerprintStream s(graph_fingerprint_start_query(), &bytes);
  // Epoch -1 is written as eight bytes of ff, and skip 2 follows as a u64.
  s.i64(-1);
  s.u64(2);
  s.byte(0);
  // Four zero u64 counts, which is the 64 zero digits in the expected text.
  for (int i = 0; i < 4; ++i) s.u64(0);
  s.byte(0);
  EXPECT_EQ(bytes, hex("ffffffffffffffff 0000000000000002 00 " + std::string(64, '0') + " 00"));
  // The request digest for epoch -1 and skip 2 must equal the digest of this hand-written stream.
  EXPECT_TRUE(graph_row_request_fingerprint(q, -1, 2).query == s.digest());
}

TEST(GraphRowFingerprint, HexTextKeepsLeadingZeros) {
  // Always 32 lowercase digits: zero becomes 32 zeros, and 0xab is padded on the left to 32
  // digits.
  EXPECT_EQ(graph_fingerprint_hex(0), std::string(32, '0'));
  EXPECT_EQ(graph_fingerprint_hex(0xab), std::string(30, '0') + "ab");
  EXPECT_EQ(graph_fingerprint_hex(u128(0x0123456789abcdefULL, 0xfedcba9876543210ULL)),
            "0123456789abcdeffedcba9876543210");
  // A real digest has the same fixed width and uses only lowercase hex digits.
  const std::string h = graph_fingerprint_hex(graph_row_request_fingerprint(base_query(), 1, 0).query);
  EXPECT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace velvaroot
