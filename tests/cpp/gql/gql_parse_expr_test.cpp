// The expression grammar: precedence and associativity, every primary form, spans, the failures with their
// exact messages and spans, the nesting and literal-item limits, and texts nested far deeper than the C
// stack could follow.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gql/gql_ast_builders.hpp"
#include "gql/gql_parse_testing.hpp"
#include "gql/check/render.hpp"

namespace velvaroot {
namespace {

using namespace gql_testing;
using Op = GqlBinaryOp;
using Agg_ = GqlAggregateFunction;

struct ShapeCase {
  std::string text;
  std::function<GqlExpr()> expected;
};

// Each case parses one text and compares it with the tree its factory builds. Nested forms show
// the precedence ladder: NOT sits below the comparisons, and prefix minus sits above the
// arithmetic operators. A minus written straight before a number becomes a negative literal rather
// than a Neg node. So "- - 1" gives Neg(Int(-1)), and "-9223372036854775808" can reach the
// smallest int64 even though its digits alone would overflow.
TEST(GqlParseExpr, ShapesFollowPrecedenceAndAssociativity) {
  const std::vector<ShapeCase> cases = {
      {"a OR b AND c", [] { return Bin(Op::Or, Var("a"), Bin(Op::And, Var("b"), Var("c"))); }},
      {"a AND b OR c", [] { return Bin(Op::Or, Bin(Op::And, Var("a"), Var("b")), Var("c")); }},
      // NOT sits between AND and the comparisons.
      {"NOT a = b", [] { return Not(Bin(Op::Eq, Var("a"), Var("b"))); }},
      {"NOT a IS NULL", [] { return Not(IsNull(Var("a"))); }},
      {"NOT a IN b", [] { return Not(Bin(Op::In, Var("a"), Var("b"))); }},
      {"NOT s STARTS WITH 'x'", [] { return Not(Bin(Op::StartsWith, Var("s"), Str("x"))); }},
      {"NOT a AND b", [] { return Bin(Op::And, Not(Var("a")), Var("b")); }},
      {"a AND NOT b = c", [] { return Bin(Op::And, Var("a"), Not(Bin(Op::Eq, Var("b"), Var("c")))); }},
      {"NOT a OR NOT b", [] { return Bin(Op::Or, Not(Var("a")), Not(Var("b"))); }},
      {"NOT -a < b + 1", [] { return Not(Bin(Op::Lt, Neg(Var("a")), Bin(Op::Add, Var("b"), Int(1)))); }},
      {"-a = b", [] { return Bin(Op::Eq, Neg(Var("a")), Var("b")); }},
      {"-x.y", [] { return Neg(Prop("x", "y")); }},
      {"-2 * 3", [] { return Bin(Op::Mul, Int(-2), Int(3)); }},
      {"-1.5", [] { return Float(-1.5); }},
      {"-9223372036854775808", [] { return Int(std::numeric_limits<std::int64_t>::min()); }},
      {"1 - -9223372036854775808", [] { return Bin(Op::Sub, Int(1), Int(std::numeric_limits<std::int64_t>::min())); }},
      {"-(2)", [] { return Neg(Int(2)); }},
      {"-$p", [] { return Neg(Param("p")); }},
      {"a - b - c", [] { return Bin(Op::Sub, Bin(Op::Sub, Var("a"), Var("b")), Var("c")); }},
      {"a / b * c", [] { return Bin(Op::Mul, Bin(Op::Div, Var("a"), Var("b")), Var("c")); }},
      {"1 + 2 * 3", [] { return Bin(Op::Add, Int(1), Bin(Op::Mul, Int(2), Int(3))); }},
      {"(1 + 2) * 3", [] { return Bin(Op::Mul, Bin(Op::Add, Int(1), Int(2)), Int(3)); }},
      {"a < b < c", [] { return Bin(Op::Lt, Bin(Op::Lt, Var("a"), Var("b")), Var("c")); }},
      {"a IS NULL = false", [] { return Bin(Op::Eq, IsNull(Var("a")), Bool(false)); }},
      {"x IS NOT NULL", [] { return IsNull(Var("x"), true); }},
      {"a + 1 IS NULL", [] { return IsNull(Bin(Op::Add, Var("a"), Int(1))); }},
      {"a <> b", [] { return Bin(Op::Neq, Var("a"), Var("b")); }},
      {"a != b", [] { return Bin(Op::Neq, Var("a"), Var("b")); }},
      {"a <= b", [] { return Bin(Op::Le, Var("a"), Var("b")); }},
      {"a >= b", [] { return Bin(Op::Ge, Var("a"), Var("b")); }},
      {"a > b", [] { return Bin(Op::Gt, Var("a"), Var("b")); }},
      {"a IN [1, 2] AND TRUE",
       [] { return Bin(Op::And, Bin(Op::In, Var("a"), List(Exprs(Int(1), Int(2)))), Bool(true)); }},
      {"a IN b + 1", [] { return Bin(Op::In, Var("a"), Bin(Op::Add, Var("b"), Int(1))); }},
      {"s STARTS WITH 'x'", [] { return Bin(Op::StartsWith, Var("s"), Str("x")); }},
      {"s ends with \"y\"", [] { return Bin(Op::EndsWith, Var("s"), Str("y")); }},
      {"s CONTAINS $p", [] { return Bin(Op::Contains, Var("s"), Param("p")); }},
      {"NOT NOT x", [] { return Not(Not(Var("x"))); }},
      {"- - 1", [] { return Neg(Int(-1)); }},
      {"NOT -1", [] { return Not(Int(-1)); }},
      {"n.a.b", [] { return Prop(Prop("n", "a"), "b"); }},
      {"n.end + n.END", [] { return Bin(Op::Add, Prop("n", "end"), Prop("n", "END")); }},
      {"(a).b", [] { return Prop(Var("a"), "b"); }},
      {"[1].x", [] { return Prop(List(Exprs(Int(1))), "x"); }},
      {"1.5e1", [] { return Float(15.0); }},
      {"null", [] { return Null(); }},
      {"$ limit", [] { return Param("limit"); }},
      {"ID(n)", [] { return Call("ID", Exprs(Var("n"))); }},
      {"ElementKey(n)", [] { return Call("ElementKey", Exprs(Var("n"))); }},
      {"coalesce(a, 1, 'x')", [] { return Call("coalesce", Exprs(Var("a"), Int(1), Str("x"))); }},
      {"labels(n)", [] { return Call("labels", Exprs(Var("n"))); }},
      {"size([])", [] { return Call("size", Exprs(List({}))); }},
      {"COUNT(*)", [] { return Agg(Agg_::Count, std::nullopt); }},
      {"Count(DISTINCT x)", [] { return Agg(Agg_::Count, Var("x"), true); }},
      {"collect(n.x)", [] { return Agg(Agg_::Collect, Prop("n", "x")); }},
      {"max(a) + min(b)", [] { return Bin(Op::Add, Agg(Agg_::Max, Var("a")), Agg(Agg_::Min, Var("b"))); }},
      {"{a: 1, end: 2, 'q r': [], a: 3}",
       [] {
         // The duplicate key a stays as two entries in written order. The keyword end and the
         // quoted key 'q r' are both accepted as map keys.
         return Map(MapLit(Entry("a", Int(1)), Entry("end", Int(2)), Entry("q r", List({})), Entry("a", Int(3))));
       }},
      {"{}", [] { return Map(GqlMapLiteral{}); }},
      {"CASE WHEN a THEN 1 END",
       [] {
         // This is the searched form: there is no operand before WHEN and no ELSE, so both
         // optionals stay empty.
         return Case(
             std::nullopt,
             [] {
               // An immediately invoked lambda builds the branch vector so it can be handed to
               // Case as an rvalue.
               std::vector<GqlCaseBranch> b;
               b.push_back(When(Var("a"), Int(1)));
               return b;
             }(),
             std::nullopt);
       }},
      {"CASE x WHEN 1 THEN 'one' WHEN 2 THEN 'two' ELSE 'many' END",
       [] {
         std::vector<GqlCaseBranch> b;
         b.push_back(When(Int(1), Str("one")));
         b.push_back(When(Int(2), Str("two")));
         // In the simple form, the operand x is compared against each WHEN value in turn, and ELSE
         // supplies the fallback.
         return Case(Var("x"), std::move(b), Str("many"));
       }},
      {"EXISTS { MATCH (n) RETURN n }",
       [] {
         // The EXISTS body is a whole query block: one MATCH stage followed by a RETURN of n.
         return Exists(Block(Stages(MatchStage(MatchClause(Path(NodePat("n")))), Return(Items(Item(Var("n")))))));
       }},
  };
  // SCOPED_TRACE attaches the source text to any failure inside this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseExpr(c.text);
    // gtest evaluates the streamed message only when the assertion fails, so error() is read only
    // when there is no value.
    ASSERT_TRUE(got.has_value()) << got.error().debug_repr();
    // Both the parsed tree and the expected tree pass through Stripped, so they are compared in
    // the same form. Positions are checked by SpansCoverTheWrittenText instead.
    EXPECT_TRUE(gql_eq(Stripped(std::move(*got)), Stripped(c.expected())));
  }
}

TEST(GqlParseExpr, SpansCoverTheWrittenText) {
  // Offsets and lengths of the root and of chosen children; every text is one line.
  {
    // A parenthesised expression's span includes its parentheses, so the root covers 0..6 (length
    // 7). The 1 at offset 1 and the 2 at offset 5 keep their own one-character spans.
    const std::string t = "(1 + 2)";
    auto e = ParseExpr(t);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->span, OneLine({0, 7}));
    const auto& sum = std::get<GqlBinaryExpr>(e->kind);
    EXPECT_EQ(sum.left->span, OneLine({1, 1}));
    EXPECT_EQ(sum.right->span, OneLine({5, 1}));
  }
  {
    // The space between '$' and the name belongs to the parameter's span: '$' at 0 through 't' at
    // 6 gives length 7.
    auto e = ParseExpr("$ limit");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->span, OneLine({0, 7}));
  }
  {
    // The span of the postfix IS NOT NULL runs from a at offset 0 to the end of NULL, 13
    // characters.
    auto e = ParseExpr("a IS NOT NULL");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->span, OneLine({0, 13}));
  }
  {
    // END is accepted as a property key with its case kept. The key span starts after "nodes." at
    // offset 6 and has length 3.
    auto e = ParseExpr("nodes.END");
    ASSERT_TRUE(e.has_value());
    const auto& access = std::get<GqlPropertyAccessExpr>(e->kind);
    EXPECT_EQ(access.key.name, "END");
    EXPECT_EQ(access.key.span, OneLine({6, 3}));
    EXPECT_EQ(e->span, OneLine({0, 9}));
  }
  {
    // The expression span reaches the closing parenthesis at offset 18 (length 19), while
    // name_span covers only the five letters of count.
    auto e = ParseExpr("count( DISTINCT x )");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->span, OneLine({0, 19}));
    EXPECT_EQ(std::get<GqlAggregateExpr>(e->kind).name_span, OneLine({0, 5}));
  }
  {
    // In "{k: 1 + 2}", the map span includes both braces (length 10). The entry runs from k at
    // offset 1 to the 2 at offset 8, giving length 8.
    auto e = ParseExpr("{k: 1 + 2}");
    ASSERT_TRUE(e.has_value());
    const auto& map = std::get<GqlMapExpr>(e->kind).map;
    EXPECT_EQ(map.span, OneLine({0, 10}));
    EXPECT_EQ(map.entries[0].key_span, OneLine({1, 1}));
    EXPECT_EQ(map.entries[0].span, OneLine({1, 8}));
  }
  {
    // Line and column come from the first piece even when the expression spans lines.
    auto e = ParseExpr("-\n  x");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->span, (SourceSpan{0, 5, 1, 1}));
    EXPECT_EQ(std::get<GqlUnaryExpr>(e->kind).operand->span, (SourceSpan{4, 1, 2, 3}));
  }
}

// A case that gives no limits is parsed under the default Limits().
struct ErrorCase {
  std::string text;
  ExpectedError error;
  GqlParseLimits limits = Limits();
};

TEST(GqlParseExpr, FailuresNameTheirCauseAndPlace) {
  // Worked example: under Limits(3), "(((1)))" parses, but in "((((1))))" the fourth '(' at offset
  // 3 is the first level beyond the limit. The error span is that one character, {3, 1}. Operator
  // chains such as "NOT NOT NOT x" and "1 + 2 + 3" instead report the whole text.
  const std::string depth3 = "AST depth exceeds max_ast_depth of 3";
  const std::string depth2 = "AST depth exceeds max_ast_depth of 2";
  // Item limits point at the first item over the limit. In "[1, 2, 3]" with limit 2, that is the 3
  // at offset 7. With limit 0, even "[1]" fails at its first item, offset 1.
  const std::vector<ErrorCase> cases = {
      {"((((1))))", Parse(depth3, {3, 1}), Limits(3)},
      {"NOT NOT NOT x", Parse(depth3, {0, 13}), Limits(3)},
      {"1 + 2 + 3", Parse(depth2, {0, 9}), Limits(2)},
      {"a IS NULL IS NULL", Parse(depth2, {0, 17}), Limits(2)},
      {"n.a.b", Parse(depth2, {0, 5}), Limits(2)},
      {"f(g(1))", Unsupported("function f", "function 'f' is not supported in the current GQL subset", {0, 1})},
      {"abs(abs(abs(1)))", Parse(depth2, {8, 3}), Limits(2)},
      {"[[[1]]]", Parse(depth2, {2, 1}), Limits(2)},
      {"{a: {b: {c: 1}}}", Parse(depth2, {8, 1}), Limits(2)},
      {"CASE WHEN CASE WHEN a THEN 1 END THEN 1 END", Parse("AST depth exceeds max_ast_depth of 1", {10, 4}),
       Limits(1)},
      {"[1, 2, 3]", Parse("list literal exceeds max_literal_items of 2", {7, 1}), Limits(256, 2)},
      {"[1]", Parse("list literal exceeds max_literal_items of 0", {1, 1}), Limits(256, 0)},
      {"{a: 1, b: 2, c: 3}", Parse("map literal exceeds max_literal_items of 2", {13, 1}), Limits(256, 2)},
      {"{a: 1}", Parse("map literal exceeds max_literal_items of 0", {1, 1}), Limits(256, 0)},
      // The smallest integer's digits stand only under a prefix minus.
      {"1 -9223372036854775808", Parse("invalid integer literal '9223372036854775808'", {3, 19})},
      {"-(9223372036854775808)", Parse("invalid integer literal '9223372036854775808'", {2, 19})},
      {"[1, 2,]", Parse("expected expression", {6, 1})},
      {"[1 2]", Parse("expected ']' to close list literal", {3, 1})},
      {"{1: 2}", Parse("expected map key", {1, 1})},
      {"{a 2}", Parse("expected ':' after map key", {3, 1})},
      {"{a: 1", Parse("expected '}' to close map literal", {5, 0})},
      {"x IS NOT 1", Parse("expected NULL after IS", {9, 1})},
      {"x IS", Parse("expected NULL after IS", {4, 0})},
      {"s STARTS 'a'", Parse("expected WITH after STARTS", {9, 3})},
      {"s ENDS x", Parse("expected WITH after ENDS", {7, 1})},
      {"(1 + 2", Parse("expected ')' to close expression", {6, 0})},
      {"$1", Parse("expected parameter name after '$'", {1, 1})},
      {"n.", Parse("expected property name after '.'", {2, 0})},
      {"n.1", Parse("expected property name after '.'", {2, 1})},
      {"abs(1", Parse("expected ')' after function arguments", {5, 0})},
      {"abs(1,)", Parse("expected expression", {6, 1})},
      {"sum(a, b)", Parse("expected ')' after aggregate arguments", {5, 1})},
      {"count()", Parse("aggregate function 'count' expects an argument", {0, 5})},
      {"sum(*)", Parse("aggregate function 'sum' does not accept '*'", {4, 1})},
      {"count(DISTINCT *)", Parse("count(DISTINCT *) is not supported", {6, 8})},
      {"CASE x ELSE 1 END", Parse("CASE requires at least one WHEN branch", {0, 4})},
      {"CASE WHEN a 1 END", Parse("expected THEN after CASE WHEN expression", {12, 1})},
      {"CASE WHEN a THEN 1", Parse("expected END to close CASE expression", {18, 0})},
      {"EXISTS { MATCH (n) RETURN n", Parse("expected '}' to close EXISTS subquery", {27, 0})},
      {"EXISTS { MATCH (n) }", Parse("expected RETURN clause", {19, 1})},
      {"EXISTS (n)", Unsupported("EXISTS", "EXISTS predicate syntax is not supported in Phase 31", {0, 6})},
      {"EXISTS n", Parse("expected expression", {0, 6})},
      {"DISTINCT x", Unsupported("DISTINCT", "DISTINCT is not supported in the current GQL subset", {0, 8})},
      {"toUpper(x)",
       Unsupported("function toUpper", "function 'toUpper' is not supported in the current GQL subset", {0, 7})},
      {"shortestPath((a)-->(b))",
       Unsupported("shortest-path syntax", "shortest-path functions are only supported in MATCH path clauses",
                   {0, 12})},
      {"percentileCont(x, 0.5)",
       Unsupported("aggregation", "aggregation function 'percentileCont' is not supported", {0, 14})},
      {"StDev(x)", Unsupported("aggregation", "aggregation function 'StDev' is not supported", {0, 5})},
      {"1 + WITH", Unsupported("WITH", "WITH is not supported in the current GQL subset", {4, 4})},
      {"a = SET", Unsupported("write clauses", "write clauses are not supported in read-only GQL queries", {4, 3})},
      {"graph.x",
       Unsupported("graph catalog/session selection syntax",
                   "graph catalog and session selection syntax is not supported in the current GQL subset", {0, 5})},
      {"RETURN", Parse("expected expression", {0, 6})},
      {"", Parse("expected expression", {0, 0})},
  };
  // Every text must fail. ExpectError compares the error with the expected kind, message and span,
  // and uses the text to label any mismatch.
  for (const auto& c : cases) {
    auto got = ParseExpr(c.text, c.limits);
    ASSERT_FALSE(got.has_value()) << c.text;
    ExpectError(got.error(), c.error, c.text);
  }
}

// Each text is exactly at the limit that the matching failure case exceeds by one. For example,
// "(((1)))" parses under Limits(3), while "((((1))))" fails.
TEST(GqlParseExpr, LimitsAdmitTextsExactlyAtThem) {
  const std::vector<std::pair<std::string, GqlParseLimits>> cases = {
      {"(((1)))", Limits(3)},
      {"NOT NOT x", Limits(3)},
      {"1 + 2", Limits(2)},
      {"(1 + 2)", Limits(2)},
      {"[1, 2]", Limits(256, 2)},
      {"{a: 1, b: 2}", Limits(256, 2)},
      {"[]", Limits(256, 0)},
      {"{}", Limits(256, 0)},
      {"abs()", Limits(1)},
      {"count(*)", Limits(1)},
      {"EXISTS { MATCH (n) RETURN n }", Limits(1)},
  };
  for (const auto& [text, limits] : cases) {
    auto got = ParseExpr(text, limits);
    EXPECT_TRUE(got.has_value()) << text << ": " << got.error().debug_repr();
  }
}

// Random expression trees that the rendered text can express: the render writes no parentheses, so a child
// is only drawn from forms that bind at least as tightly as its place in the ladder needs (the right operand
// of a binary operator strictly tighter). Parsing the rendering must give the tree back.
class ExprGenerator {
 public:
  // Trees depend only on the seed, so a failing run can be replayed by constructing the generator
  // with the traced seed.
  explicit ExprGenerator(std::uint32_t seed) : rng_(seed) {}

  // A tree of at most `depth` levels whose loosest operator has ladder level `min_level` or tighter
  // (1 OR, 2 AND, 3 NOT, 4 comparisons, 5 + and -, 6 * and /, 7 prefix minus, 8 primary).
  GqlExpr make(int depth, int min_level) {
    if (depth == 0) return leaf();
    // The loop ends because property access, calls, aggregates, CASE and leaves accept any
    // min_level.
    for (;;) {
      // Operators four times as often as any other form: chains of them are what the ladder decides.
      const std::size_t r = pick(12);
      // For r in 0..3 the case is 0, a binary operator. For r in 4..11 the case is r - 3, so
      // values 1..8 pick the other forms, and 7 and 8 fall to the leaf default.
      switch (r < 4 ? 0 : r - 3) {
        case 0: {
          // Each operator is paired with its ladder level; the table has no level-3 entry because
          // NOT is drawn separately.
          static constexpr std::pair<Op, int> kOps[] = {
              {Op::Or, 1},  {Op::And, 2}, {Op::Eq, 4},         {Op::Neq, 4},      {Op::Lt, 4},
              {Op::Ge, 4},  {Op::In, 4},  {Op::StartsWith, 4}, {Op::EndsWith, 4}, {Op::Contains, 4},
              {Op::Add, 5}, {Op::Sub, 5}, {Op::Mul, 6},        {Op::Div, 6}};
          const auto& [op, level] = kOps[pick(std::size(kOps))];
          // An operator looser than the place it fills would need parentheses the render does not
          // write, so it is redrawn.
          if (level < min_level) continue;
          // The left child may sit at the same level and the right child must be one level
          // tighter. For example, with Sub at level 5, the left child may be another Sub while the
          // right child starts at level 6, so "a - b - c" reads back left-nested.
          GqlExpr left = make(depth - 1, level);
          return Bin(op, std::move(left), make(depth - 1, level + 1));
        }
        case 1:
          // IS NULL is postfix at the comparison level, and its operand may itself be a comparison
          // or another IS NULL.
          if (min_level > 4) continue;
          // The second argument selects IS NOT NULL, as "x IS NOT NULL" showed in the shape cases.
          return IsNull(make(depth - 1, 4), pick(2) == 0);
        case 2:
          if (pick(2) == 0) {
            // NOT binds at level 3, so it may stand under OR or AND but not inside a comparison
            // operand.
            if (min_level > 3) continue;
            return Not(make(depth - 1, 3));
          }
          if (min_level > 7) continue;
          // The operand is drawn at level 7, so a minus may stand over another minus or a primary
          // but not over a product.
          return negated(make(depth - 1, 7));
        case 3:
          // Property access needs a primary base at level 8. The key "end" exercises a keyword in
          // key position.
          return Prop(make(depth - 1, 8), pick(2) == 0 ? "k" : "end");
        case 4: {
          std::vector<GqlExpr> args;
          // Zero to two arguments are drawn. Commas and parentheses delimit them, so each one may
          // be a full expression at level 1.
          const std::size_t n = pick(3);
          for (std::size_t i = 0; i < n; ++i) args.push_back(make(depth - 1, 1));
          return Call(pick(2) == 0 ? "coalesce" : "ID", std::move(args));
        }
        case 5:
          // count(*) is drawn a third of the time and carries no argument.
          if (pick(3) == 0) return Agg(Agg_::Count, std::nullopt);
          // The last argument sets DISTINCT half the time.
          return Agg(pick(2) == 0 ? Agg_::Sum : Agg_::Collect, make(depth - 1, 1), pick(2) == 0);
        case 6: {
          std::vector<GqlCaseBranch> branches;
          std::optional<GqlExpr> operand;
          if (pick(2) == 0) operand = make(depth - 1, 1);
          // One or two branches are drawn, because CASE with no WHEN branch is a parse error.
          const std::size_t n = 1 + pick(2);
          for (std::size_t i = 0; i < n; ++i) {
            GqlExpr when = make(depth - 1, 1);
            branches.push_back(When(std::move(when), make(depth - 1, 1)));
          }
          std::optional<GqlExpr> otherwise;
          if (pick(2) == 0) otherwise = make(depth - 1, 1);
          return Case(std::move(operand), std::move(branches), std::move(otherwise));
        }
        default:
          // Cases 7 and 8 land here, making leaves two of the twelve draws.
          return leaf();
      }
    }
  }

 private:
  // uniform_int_distribution includes both ends, so the result lies in 0..n-1. n must be at least
  // 1.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // What the parser makes of a minus: a number written right after it (a leaf, never negative) is a
  // negative literal; anything else is negated.
  static GqlExpr negated(GqlExpr operand) {
    // This mirrors the parser's literal folding, so the expected tree matches what the render
    // parses to. For example, negating Int(5) gives Int(-5), but negating Var("a") gives
    // Neg(Var("a")).
    if (auto* literal = std::get_if<GqlLiteralExpr>(&operand.kind)) {
      // Only non-negative integers fold. An already negative literal came from an earlier fold,
      // and a second minus before it is a Neg node, as with "- - 1".
      if (auto* i = std::get_if<std::int64_t>(&literal->value); i != nullptr && *i >= 0) return Int(-*i);
      // Float leaves are always at least 0.25, so they always fold here.
      if (auto* d = std::get_if<double>(&literal->value); d != nullptr && *d > 0) return Float(-*d);
    }
    return Neg(std::move(operand));
  }

  // Seven draws are split so that cases 5 and 6 both fall to variables, making variables two in
  // seven.
  GqlExpr leaf() {
    switch (pick(7)) {
      case 0:
        // Integers lie in 0..999, so they are always non-negative and fold under a minus.
        return Int(static_cast<std::int64_t>(pick(1000)));
      case 1:
        return Float(static_cast<double>(pick(100)) + 0.25);
      case 2:
        // "it's" contains a quote, which the render must write in a form the lexer reads back as
        // the same string.
        return Str(pick(2) == 0 ? "abc" : "it's");
      case 3:
        return pick(2) == 0 ? Bool(pick(2) == 0) : Null();
      case 4:
        // "limit" is a keyword, used here as a parameter name the way "$ limit" was in the shape
        // cases.
        return Param(pick(2) == 0 ? "p" : "limit");
      default:
        return Var(pick(2) == 0 ? "a" : "b2");
    }
  }

  std::mt19937 rng_;
};

TEST(GqlParseExpr, RenderedTreesParseBackToThemselves) {
  // A fresh seed is drawn each run and traced, so a failure can be reproduced.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  ExprGenerator generator(seed);
  for (int i = 0; i < 500; ++i) {
    // Depth cycles through 1..5. min_level 1 lets any form stand at the root.
    GqlExpr tree = generator.make(1 + i % 5, 1);
    const std::string text = gql_render_expr(tree);
    auto parsed = ParseExpr(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().debug_repr();
    EXPECT_TRUE(gql_eq(Stripped(std::move(*parsed)), Stripped(std::move(tree)))) << text;
  }
}

// Texts nested 100k deep, with a limit that would allow all of it: the parser must refuse them at its own
// ceiling with the depth message instead of following the text down the C stack.
TEST(GqlParseExpr, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // This far exceeds any ceiling the parser could follow by recursion.
  constexpr int kDeep = 100000;
  // Reserving first keeps the 100k appends from reallocating repeatedly.
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    out.reserve(s.size() * n);
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // There is one text per kind of nesting: grouping, prefix operators, literals, calls,
  // aggregates, CASE, left-nested binary and postfix chains, property chains and EXISTS
  // subqueries.
  const std::vector<std::string> texts = {
      repeat("(", kDeep) + "1" + repeat(")", kDeep),
      repeat("NOT ", kDeep) + "x",
      repeat("- ", kDeep) + "1",
      repeat("[", kDeep) + repeat("]", kDeep),
      repeat("{a: ", kDeep) + "1" + repeat("}", kDeep),
      repeat("abs(", kDeep) + "1" + repeat(")", kDeep),
      repeat("count(", kDeep) + "1" + repeat(")", kDeep),
      repeat("CASE WHEN ", kDeep) + "1" + repeat(" THEN 1 END", kDeep),
      "1" + repeat(" + 1", kDeep),
      "n" + repeat(".a", kDeep),
      "x" + repeat(" IS NULL", kDeep),
      repeat("EXISTS { MATCH (n) WHERE ", kDeep) + "true" + repeat(" RETURN n }", kDeep),
  };
  // Every limit is at its maximum, so only the parser's own ceiling can stop these texts.
  GqlParseLimits limits = Limits(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
                                 std::numeric_limits<std::uint64_t>::max());
  // The caller's limit is far above the ceiling: the message names the ceiling, not the caller's limit.
  const std::string message = "AST depth exceeds the ceiling of " + std::to_string(kGqlParserRecursionCap) +
                              " (max_ast_depth " + std::to_string(std::numeric_limits<std::uint64_t>::max()) +
                              " is above it)";
  for (const auto& text : texts) {
    // Only the first 24 characters are traced because each text runs to hundreds of thousands of
    // characters.
    SCOPED_TRACE(text.substr(0, 24));
    auto got = ParseExpr(text, limits);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::GqlParse);
    EXPECT_EQ(got.error().message(), message);
  }
}

// Right at the ceiling everything still parses: the ceiling is a real depth the parser can reach, not a
// figure below which it happens to fail differently.
TEST(GqlParseExpr, NestingUpToTheCeilingParses) {
  // The test uses the same constant the error message reports, so it follows any change to the
  // ceiling.
  const auto cap = static_cast<int>(kGqlParserRecursionCap);
  // This is cap opening parentheses around a single literal, the deepest grouping that must still
  // parse.
  std::string parens = std::string(cap, '(') + "1" + std::string(cap, ')');
  // The list text uses one bracket fewer than the parenthesis text and must also parse at this
  // limit.
  std::string lists = std::string(cap - 1, '[') + std::string(cap - 1, ']');
  GqlParseLimits limits = Limits(std::numeric_limits<std::uint64_t>::max());
  for (const auto& text : {parens, lists}) {
    auto got = ParseExpr(text, limits);
    EXPECT_TRUE(got.has_value()) << got.error().debug_repr();
  }
  // Adding one outer '(' shifts the parentheses to offsets 0..cap. The one at offset cap is then
  // the first beyond the ceiling, and the error span points to that single character.
  auto over = ParseExpr("(" + parens + ")", limits);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().span(), OneLine({static_cast<std::uint64_t>(cap), 1}));
}

}  // namespace
}  // namespace velvaroot
