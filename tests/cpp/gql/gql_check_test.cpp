// Semantic checks of read queries: which names a query binds and in which order, the columns it returns,
// the parameters it references, and the exact error (kind, code, message, span) of every refusal.
//
// Error cases mark the expected span inside the text with « and »; the markers are removed before parsing.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "gql/check/check.hpp"
#include "gql/gql_parse_testing.hpp"
#include "gql/parser/parser.hpp"
#include "pipeline/pipeline_request.hpp"

namespace velvaroot {
namespace {

using namespace gql_testing;

// Drives the GQL read-query checker from parsed text and compares what it binds, returns and
// refuses against tables of cases. Check parses one text into a block and runs
// gql_check_read_query over it with a fresh GqlSemanticScope. The block, the scope and the result
// are kept together in one heap object, so later assertions can read the scope's aliases, alias
// map and parameter records next to the checked stages. Refusal cases go through Unmark, which
// turns the « » markers into the expected byte span, and then through ExpectRefused, which
// compares kind, message, code, name and span. The later tests build or change trees and pipeline
// stages by hand to reach helper functions directly: function-call checks over a custom context,
// aggregate search, the EXISTS limit cap and the clone functions.
constexpr std::string_view kOpen = "«";
constexpr std::string_view kClose = "»";

// The result of Unmark: the text to parse and the span the markers enclosed. When the text has no
// markers, the span is left default-constructed.
struct Marked {
  std::string text;
  SourceSpan span;
};

// The text without markers and the span they enclosed (one-line texts: column = offset + 1).
Marked Unmark(std::string_view marked) {
  Marked out;
  // The sizes of the marker strings are subtracted, not 1, so offsets and lengths count bytes of
  // the marker-free text. Each marker is a multi-byte sequence in UTF-8.
  const std::size_t open = marked.find(kOpen);
  if (open == std::string_view::npos) {
    out.text = std::string(marked);
    return out;
  }
  // The close marker is searched for from the open marker on, so a marked text holds exactly one
  // span.
  const std::size_t close = marked.find(kClose, open);
  out.text = std::string(marked.substr(0, open)) +
             std::string(marked.substr(open + kOpen.size(), close - open - kOpen.size())) +
             std::string(marked.substr(close + kClose.size()));
  // The open offset serves as the start unchanged, because nothing before it moves when the
  // markers are dropped. The length is the byte count between the end of the open marker and the
  // start of the close marker.
  out.span = SourceSpan{open, close - open - kOpen.size(), 1, static_cast<std::uint32_t>(open + 1)};
  return out;
}

// Builds a parameter map that holds each given name, all with the same integer value. These tests
// rely only on which names are present and where the text references them.
GqlParamMap Params(std::initializer_list<std::string> names) {
  GqlParamMap params;
  for (const auto& name : names) params.emplace(name, GqlParamValue{std::int64_t{-1}});
  return params;
}

// Parses text with the default limits and returns the body block of a read query. A parse failure
// or a body that is not a query records a failed expectation and yields an empty block. EXPECT is
// used because gtest's ASSERT cannot return a value from a function like this one.
GqlQueryBlock ParseBlock(const std::string& text) {
  auto parsed = gql_parse(text, Limits());
  EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error().debug_repr());
  if (!parsed || !std::holds_alternative<GqlQuery>(parsed->body)) return GqlQueryBlock{};
  return std::move(std::get<GqlQuery>(parsed->body).body);
}

// Keeps three things together: the parsed block, the scope it was checked in and the check's
// result. Check hands this out through a unique_ptr, so none of the three moves after the check
// has run over the block and scope.
struct Run {
  GqlQueryBlock block;
  GqlSemanticScope scope;
  Result<GqlCheckedQuery> checked;
};

// Parses and checks `text` against a fresh scope; the block stays alive beside the result.
std::unique_ptr<Run> Check(const std::string& text, const GqlParamMap& params) {
  // Members are initialised in declaration order, so the block is parsed before the scope is built
  // from the parameters. checked starts as an empty query and is overwritten on the next line.
  auto run = std::unique_ptr<Run>(new Run{ParseBlock(text), GqlSemanticScope(params), GqlCheckedQuery{}});
  run->checked = gql_check_read_query(run->scope, run->block);
  return run;
}

// Renders each output column as name:Kind, so whole column lists compare as strings. For example,
// a property item a.x that yields a scalar becomes "a.x:Scalar".
std::vector<std::string> Columns(const std::vector<GqlOutputColumn>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) out.push_back(c.name + ":" + std::string(gql_alias_kind_name(c.kind)));
  return out;
}

// Lists the alias map's names in the map's iteration order. The expectations below give them
// sorted by name, unlike scope.aliases, which keeps the order of binding.
std::vector<std::string> Keys(const GqlAliasMap& map) {
  std::vector<std::string> out;
  for (const auto& [name, info] : map) out.push_back(name);
  return out;
}

// Each accepted text is checked with no parameters and compared on three views. These are the
// output columns of the first body's final RETURN, scope.aliases in order, and every key of the
// alias map including the internal names of anonymous nodes.
TEST(GqlCheck, AcceptedQueriesBindNamesAndReturnColumns) {
  struct Case {
    std::string text;
    std::vector<std::string> columns;  // the first body's final RETURN
    std::vector<std::string> aliases;  // scope order after the first body
    std::vector<std::string> bound;    // every bound name, anonymous nodes included
  };
  // Points to note in the cases below. A WITH keeps only what it projects: after MATCH ()-->()
  // WITH *, nothing stays bound, and WITH r AS e, a leaves only a and e. RETURN aliases such as y
  // and one never enter the scope. A UNION ALL branch may return k as an Edge while the reported
  // column keeps the first body's Scalar kind.
  const std::vector<Case> cases = {
      // Bound a, b, r in that order; the MATCH stage reorders by pattern position.
      {"MATCH (a)-[r]->(b) RETURN *", {"a:Node", "r:Edge", "b:Node"}, {"a", "r", "b"}, {"a", "b", "r"}},
      {"MATCH (a), (a)-->(b) RETURN *", {"a:Node", "b:Node"}, {"a", "b"}, {"a", "b"}},
      {"MATCH ()-->() RETURN *", {}, {}, {"__gql_anon_node_0", "__gql_anon_node_1"}},
      {"MATCH ()-->() WITH * RETURN 1 AS one", {"one:Scalar"}, {}, {}},
      {"MATCH (a)-[r*1..1]->(b) RETURN r", {"r:Edge"}, {"a", "r", "b"}, {"a", "b", "r"}},
      {"MATCH (a)-[*1..3]->(b) RETURN a", {"a:Node"}, {"a", "b"}, {"a", "b"}},
      {"MATCH p = (a)-[r]->(b) RETURN p, a.x, r",
       {"p:Path", "a.x:Scalar", "r:Edge"},
       {"p", "a", "r", "b"},
       {"a", "b", "p", "r"}},
      {"MATCH (n) RETURN n.name", {"n.name:Scalar"}, {"n"}, {"n"}},
      {"MATCH (n) WITH n AS m MATCH (m)-->(x) RETURN x, m", {"x:Node", "m:Node"}, {"m", "x"}, {"m", "x"}},
      {"MATCH (a) RETURN a.x AS y ORDER BY y", {"y:Scalar"}, {"a"}, {"a"}},
      {"MATCH (a)-[r]->(b) WITH r AS e, a WHERE a.x > 1 RETURN *", {"e:Edge", "a:Node"}, {"e", "a"}, {"a", "e"}},
      {"MATCH (a) WITH *, a.x AS v RETURN *", {"a:Node", "v:Scalar"}, {"a", "v"}, {"a", "v"}},
      {"MATCH (a) CALL { MATCH (a)-->(b) RETURN b } RETURN a, b", {"a:Node", "b:Node"}, {"a", "b"}, {"a", "b"}},
      {"MATCH (a) WHERE EXISTS { MATCH (a)-->(b) RETURN b } RETURN a", {"a:Node"}, {"a"}, {"a"}},
      {"MATCH (a) WHERE NOT EXISTS { MATCH (a)-->(b) RETURN b } RETURN a", {"a:Node"}, {"a"}, {"a"}},
      {"MATCH (a) WHERE coalesce(EXISTS { MATCH (a)-->(b) RETURN b }, false) RETURN a", {"a:Node"}, {"a"}, {"a"}},
      {"MATCH (n) WITH n WHERE EXISTS { MATCH (n)-->(m) RETURN m } RETURN n", {"n:Node"}, {"n"}, {"n"}},
      {"MATCH (a) RETURN a ORDER BY count(a)", {"a:Node"}, {"a"}, {"a"}},
      {"MATCH p = (a)-->(b) RETURN startNode(p), length(p), nodeIds(p)",
       {"startNode(p):Scalar", "length(p):Scalar", "nodeIds(p):Scalar"},
       {"p", "a", "b"},
       {"a", "b", "p"}},
      {"MATCH (a)-[r]->(b) RETURN id(startNode(r)), ID(EndNode(r)), type(r), labels(a), validTo(r)",
       {"id(startNode(r)):Scalar", "ID(EndNode(r)):Scalar", "type(r):Scalar", "labels(a):Scalar", "validTo(r):Scalar"},
       {"a", "r", "b"},
       {"a", "b", "r"}},
      {"MATCH (a) RETURN a AS m ORDER BY size(m)", {"m:Node"}, {"a"}, {"a"}},
      {"MATCH (a) RETURN count(DISTINCT a) AS c, collect(a.x)", {"c:Scalar", "collect(a.x):Scalar"}, {"a"}, {"a"}},
      {"MATCH (a) RETURN substring('abc', 1), SUBSTRING('abc', 1, 2), coalesce(a.x, a.y, 0)",
       {"substring(abc, 1):Scalar", "SUBSTRING(abc, 1, 2):Scalar", "coalesce(a.x, a.y, 0):Scalar"},
       {"a"},
       {"a"}},
      // Property maps and WHERE may name an alias that a later pattern of the same clause binds.
      {"MATCH (a {x: b.y}), (b) RETURN a", {"a:Node"}, {"a", "b"}, {"a", "b"}},
      {"MATCH (a), (b) MATCH p = shortestPath((a)-[*1..5]->(b)) RETURN p",
       {"p:Path"},
       {"a", "b", "p"},
       {"a", "b", "p"}},
      {"MATCH (a) RETURN a UNION MATCH (a) RETURN a", {"a:Node"}, {"a"}, {"a"}},
      {"MATCH (a) RETURN a.x AS k UNION ALL MATCH (b)-[k]->() RETURN k", {"k:Scalar"}, {"a"}, {"a"}},
  };
  const GqlParamMap params;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto run = Check(c.text, params);
    ASSERT_TRUE(run->checked.has_value()) << run->checked.error().debug_repr();
    auto columns = gql_query_output_columns(run->checked->stages);
    ASSERT_TRUE(columns.has_value());
    EXPECT_EQ(Columns(*columns), c.columns);
    EXPECT_EQ(run->scope.aliases, c.aliases);
    EXPECT_EQ(Keys(run->scope.alias_map), c.bound);
    // Anonymous nodes are bound under internal names but marked not visible; every other bound
    // name is visible.
    for (const auto& [name, info] : run->scope.alias_map) {
      EXPECT_EQ(info.visible, !name.starts_with("__gql_anon_node_")) << name;
    }
  }
}

// One expected refusal. code is compared only for GqlSemantic errors, so cases of other kinds fill
// it with any value. name is compared only for unsupported-feature and parameter errors and is
// empty otherwise.
struct ErrorCase {
  std::string text;  // the expected span between « and »
  ErrorKind kind;
  GqlSemanticCode code;  // GqlSemantic only
  std::string message;
  std::string name = {};  // GqlUnsupported: the feature; GqlParameter: the parameter
};

// Checks the marker-free text with the given parameters and requires a refusal. Kind and message
// are always compared. The semantic code, the name and the expected type are compared only for the
// kinds that carry them. Last comes the span, compared against the byte span the markers enclosed.
void ExpectRefused(const ErrorCase& c, const GqlParamMap& params) {
  const Marked marked = Unmark(c.text);
  SCOPED_TRACE(marked.text);
  auto run = Check(marked.text, params);
  ASSERT_FALSE(run->checked.has_value());
  const EngineError& got = run->checked.error();
  EXPECT_EQ(got.kind(), c.kind) << got.debug_repr();
  EXPECT_EQ(got.message(), c.message);
  if (c.kind == ErrorKind::GqlSemantic) {
    EXPECT_EQ(got.semantic_code(), c.code) << got.debug_repr();
  }
  if (c.kind == ErrorKind::GqlUnsupported || c.kind == ErrorKind::GqlParameter) {
    EXPECT_EQ(got.name(), c.name);
  }
  if (c.kind == ErrorKind::GqlParameter) {
    // A missing parameter reports GqlParamValue as the type it expected.
    EXPECT_EQ(got.expected(), "GqlParamValue");
  }
  EXPECT_EQ(got.span(), marked.span) << got.debug_repr();
}

// Shorthands that keep most cases on one or two lines.
constexpr auto kSemantic = ErrorKind::GqlSemantic;
constexpr auto kUnsupported = ErrorKind::GqlUnsupported;
constexpr auto kDuplicate = GqlSemanticCode::DuplicateAlias;
constexpr auto kUnknown = GqlSemanticCode::UnknownVariable;
constexpr auto kInvalidReturn = GqlSemanticCode::InvalidReturnExpression;
constexpr auto kProperty = GqlSemanticCode::InvalidPropertyAccess;

// Every case checks where the refusal points. For a repeated binding it is the later binding. For
// a clash with a CALL output it is the outer binding when * exports the name, or the inner AS
// alias. For a UNION column mismatch it covers the whole later branch.
TEST(GqlCheck, ScopeAndAliasRefusals) {
  // Reserved names are refused wherever a text declares them. The cases cover __gql_x, __edge,
  // __node, __vr_q and __gql_b as pattern nodes, relationships, RETURN aliases, WITH aliases and
  // CALL outputs.
  const std::vector<ErrorCase> cases = {
      {"MATCH (a)-[«a»]->(b) RETURN a", kSemantic, kDuplicate, "duplicate alias 'a'"},
      // The node r binds before the relationship alias, so the relationship is the one refused.
      {"MATCH (a)-[«r»]->(r) RETURN a", kSemantic, kDuplicate, "duplicate alias 'r'"},
      {"MATCH (a)-[r]->(b) MATCH (c)-[«r»]->(d) RETURN a", kSemantic, kDuplicate, "duplicate alias 'r'"},
      {"MATCH p = (a)-->(b) MATCH «p» = (c)-->(d) RETURN a", kSemantic, kDuplicate, "duplicate alias 'p'"},
      {"MATCH (n) WITH count(*) AS c MATCH («c») RETURN c", kSemantic, kDuplicate,
       "alias 'c' is already bound as Scalar"},
      {"MATCH (a)-[r]->(b) MATCH («r») RETURN r", kSemantic, kDuplicate, "alias 'r' is already bound as Edge"},
      {"MATCH («__gql_x») RETURN 1", kSemantic, kDuplicate, "'__gql_x' is reserved for internal GQL projection"},
      {"MATCH (a)-[«__edge»]->(b) RETURN a", kSemantic, kDuplicate, "'__edge' is reserved for internal GQL projection"},
      {"MATCH (a) RETURN a AS «__node»", kSemantic, kDuplicate, "'__node' is reserved for internal GQL projection"},
      {"MATCH (a) WITH a AS «__vr_q» RETURN 1", kSemantic, kDuplicate,
       "'__vr_q' is reserved for internal GQL projection"},
      {"MATCH (a)-[«r»*1..3]->(b) RETURN a", kUnsupported, kDuplicate,
       "relationship aliases on variable-length patterns are supported only for exactly 1..1; return the path alias "
       "and inspect edge_ids instead",
       "multi-hop relationship-list aliases"},
      {"MATCH (n) WITH «n.name» RETURN 1", kSemantic, kInvalidReturn,
       "non-variable WITH projections require an explicit AS alias"},
      {"MATCH (a) WITH a, «a» RETURN a", kSemantic, kDuplicate, "duplicate projection alias 'a'"},
      {"MATCH (a) WITH *, a.x AS «a» RETURN a", kSemantic, kDuplicate, "duplicate projection alias 'a'"},
      // ORDER BY of a WITH sees the projected names only.
      {"MATCH (a) WITH a.x AS y ORDER BY «a».z RETURN y", kSemantic, kUnknown, "unknown variable 'a'"},
      {"MATCH (a) WITH a.x AS y WHERE «a».z > 1 RETURN y", kSemantic, kUnknown, "unknown variable 'a'"},
      {"MATCH (a)-->(b) WITH a MATCH (a)-->(c) RETURN «b»", kSemantic, kUnknown, "unknown variable 'b'"},
      {"MATCH (n) «WITH *, count(*) AS c» RETURN c", kSemantic, kInvalidReturn,
       "* projections cannot be mixed with aggregate calls"},
      {"MATCH (n) «RETURN * ORDER BY count(*)»", kSemantic, kInvalidReturn,
       "* projections cannot be mixed with aggregate calls"},
      {"MATCH (a) RETURN a UNION «MATCH (b) RETURN b»", kSemantic, kInvalidReturn,
       "UNION branch columns [\"b\"] do not match [\"a\"]"},
      // Names in the message are quoted and escaped; a string literal's column name is its unquoted text.
      {"MATCH (a) RETURN a, 'q\"\\\\' UNION ALL «MATCH (b) RETURN b AS a, 'q'»", kSemantic, kInvalidReturn,
       "UNION branch columns [\"a\", \"q\"] do not match [\"a\", \"q\\\"\\\\\"]"},
      {"MATCH (a) RETURN a UNION «MATCH (a) RETURN a, a AS b»", kSemantic, kInvalidReturn,
       "UNION branch returns 2 column(s), expected 1"},
      // A name of the first body is not visible in a later branch.
      {"MATCH (a) RETURN a UNION MATCH (b) RETURN «a»", kSemantic, kUnknown, "unknown variable 'a'"},
      // Inside the subquery the outer names are in scope, so `*` returns a as well as b; a's span is its
      // outer binding.
      {"MATCH («a») CALL { MATCH (a)-->(b) RETURN * } RETURN b", kSemantic, kDuplicate,
       "CALL subquery output 'a' collides with an outer alias"},
      {"MATCH (a) CALL { MATCH (a)-->(b) RETURN b AS «a» } RETURN a", kSemantic, kDuplicate,
       "CALL subquery output 'a' collides with an outer alias"},
      // Columns are tested against the outer names before any is declared; a repeated column then fails as a
      // duplicate, not as a collision.
      {"MATCH (a) CALL { MATCH (a)-->(b) RETURN b, «b» } RETURN a", kSemantic, kDuplicate,
       "duplicate column name 'b': give each RETURN item its own name with AS"},
      // A row dict keeps one value per name: RETURN columns never share one.
      {"MATCH (a) RETURN a, «a»", kSemantic, kDuplicate,
       "duplicate column name 'a': give each RETURN item its own name with AS"},
      {"MATCH (a) RETURN a.x AS n, a.y AS «n»", kSemantic, kDuplicate, "duplicate projection alias 'n'"},
      {"MATCH (a) CALL { MATCH (a)-->(b) RETURN b AS «__gql_b» } RETURN a", kSemantic, kDuplicate,
       "'__gql_b' is reserved for internal GQL projection"},
      // Kinds that differ between the branches of a subquery export the column as a scalar.
      {"MATCH (a) CALL { MATCH (x)-->() RETURN x AS k UNION MATCH ()-[e]->() RETURN e AS k } MATCH («k») RETURN k",
       kSemantic, kDuplicate, "alias 'k' is already bound as Scalar"},
      {"MATCH (a) MATCH p = shortestPath((a)-[*1..5]->«(b:Person)») RETURN p", kUnsupported, kDuplicate,
       "shortest-path endpoints must be bound node aliases; bind label/key endpoints in an earlier MATCH",
       "shortest-path endpoint lookup"},
      {"MATCH (a) MATCH p = shortestPath((a)-[*1..5]->«(b {k: 1})») RETURN p", kUnsupported, kDuplicate,
       "shortest-path endpoints must be bound node aliases; bind label/key endpoints in an earlier MATCH",
       "shortest-path endpoint lookup"},
      {"MATCH (a) MATCH p = shortestPath((a)-[*1..5]->«()») RETURN p", kUnsupported, kDuplicate,
       "shortest-path endpoints must be bound node aliases; broad endpoint scans are not supported",
       "shortest-path endpoint scan"},
      // The start node is checked first.
      {"MATCH p = shortestPath((«a»)-[*1..5]->()) RETURN p", kSemantic, kUnknown,
       "shortest-path endpoint 'a' must be bound before shortest-path MATCH"},
      {"MATCH (x) WITH x.v AS a, x AS b MATCH p = shortestPath((«a»)-[*1..5]->(b)) RETURN p", kSemantic, kInvalidReturn,
       "shortest-path endpoint 'a' must be a node alias"},
      {"MATCH (a), (b) MATCH p = shortestPath((a)-[*1..5]->(b)) MATCH «p» = (a)-->(b) RETURN p", kSemantic, kDuplicate,
       "duplicate alias 'p'"},
      {"MATCH (a), (b) MATCH p = shortestPath((a)-[*1..5]->(b)) MATCH («p») RETURN p", kSemantic, kDuplicate,
       "alias 'p' is already bound as Path"},
      {"MATCH (a), (b) MATCH «a» = shortestPath((a)-[*1..5]->(b)) RETURN a", kSemantic, kDuplicate,
       "duplicate alias 'a'"},
  };
  const GqlParamMap params;
  // A failing ASSERT inside ExpectRefused returns only from that call, so the loop still runs the
  // remaining cases.
  for (const auto& c : cases) ExpectRefused(c, params);
}

// Aggregates are refused outside projections and projection ORDER BY, which includes WITH ...
// WHERE, SKIP, LIMIT and property maps. EXISTS may stand only where a predicate is read, so it is
// refused even inside count(). Element functions check the kind of their single alias argument.
// For placement, nesting and arity errors the span points at the function name; for kind errors it
// points at the argument.
TEST(GqlCheck, ExpressionRefusals) {
  // Messages name metadata and endpoint functions in camel case, whatever the text wrote:
  // VALIDFROM, ENDNODE and createdat are reported as validFrom(), endNode() and createdAt(). Arity
  // errors and LENGTH() keep the spelling the text used.
  const std::vector<ErrorCase> cases = {
      {"MATCH (a) WHERE «count»(a) > 1 RETURN a", kSemantic, kInvalidReturn,
       "aggregate calls are only valid in WITH/RETURN projections and projection ORDER BY"},
      {"MATCH (a) RETURN a SKIP «count»(a)", kSemantic, kInvalidReturn,
       "aggregate calls are only valid in WITH/RETURN projections and projection ORDER BY"},
      {"MATCH (a) RETURN a LIMIT «max»(a.x)", kSemantic, kInvalidReturn,
       "aggregate calls are only valid in WITH/RETURN projections and projection ORDER BY"},
      {"MATCH (a {x: «sum»(1)}) RETURN a", kSemantic, kInvalidReturn,
       "aggregate calls are only valid in WITH/RETURN projections and projection ORDER BY"},
      {"MATCH (a) WITH a WHERE «min»(a.x) > 1 RETURN a", kSemantic, kInvalidReturn,
       "aggregate calls are only valid in WITH/RETURN projections and projection ORDER BY"},
      {"MATCH (a) RETURN count(«sum»(a.x))", kSemantic, kInvalidReturn, "nested aggregate calls are not supported"},
      {"MATCH (a) RETURN size(collect(abs(«avg»(a.x))))", kSemantic, kInvalidReturn,
       "nested aggregate calls are not supported"},
      {"MATCH (a) RETURN count(«EXISTS { MATCH (a)-->(b) RETURN b }»)", kSemantic, kInvalidReturn,
       "EXISTS subqueries are supported only in predicate positions"},
      {"MATCH (a) RETURN «EXISTS { MATCH (a)-->(b) RETURN b }» AS e", kSemantic, kInvalidReturn,
       "EXISTS subqueries are supported only in predicate positions"},
      {"MATCH (a {flag: «EXISTS { MATCH (a)-->(b) RETURN b }»}) RETURN a", kSemantic, kInvalidReturn,
       "EXISTS subqueries are supported only in predicate positions"},
      {"MATCH (a) WHERE EXISTS { MATCH (a)-->(b) RETURN «c» } RETURN a", kSemantic, kUnknown, "unknown variable 'c'"},
      {"MATCH p = (a)-->(b) RETURN p.«name»", kSemantic, kProperty,
       "paths do not have properties; use length(p), nodeIds(p), or edgeIds(p) instead of '.name'"},
      {"MATCH p = (a)-->(b) WHERE p.«w» > 1 RETURN a", kSemantic, kProperty,
       "paths do not have properties; use length(p), nodeIds(p), or edgeIds(p) instead of '.w'"},
      {"MATCH (a) WHERE a.x = «$missing» RETURN a", ErrorKind::GqlParameter, kDuplicate, "missing parameter '$missing'",
       "missing"},
      {"MATCH (a) RETURN «x»", kSemantic, kUnknown, "unknown variable 'x'"},
      // The internal names of anonymous nodes are neither variables nor aliases the text may use.
      {"MATCH ()-->(b) RETURN «__gql_anon_node_0»", kSemantic, kUnknown, "unknown variable '__gql_anon_node_0'"},
      {"MATCH ()-->(b) RETURN id(«__gql_anon_node_0»)", kSemantic, kUnknown, "unknown variable '__gql_anon_node_0'"},
      {"MATCH () MATCH («__gql_anon_node_0»)-->(b) RETURN b", kSemantic, kDuplicate,
       "'__gql_anon_node_0' is reserved for internal GQL projection"},
      {"MATCH (a) RETURN a.x + CASE WHEN true THEN [1, {k: «y»}] END", kSemantic, kUnknown, "unknown variable 'y'"},
      {"MATCH (a)-[r]->(b) RETURN labels(«r»)", kSemantic, kInvalidReturn, "labels() expects a node alias"},
      {"MATCH (a)-[r]->(b) RETURN type(«a»)", kSemantic, kInvalidReturn, "type() expects an edge alias"},
      {"MATCH (a)-[r]->(b) RETURN startNode(«r»)", kSemantic, kInvalidReturn,
       "startNode() on an edge is only supported inside id(); use id(startNode(r)) or the bound pattern alias"},
      {"MATCH (a)-[r]->(b) RETURN ENDNODE(«r»)", kSemantic, kInvalidReturn,
       "endNode() on an edge is only supported inside id(); use id(endNode(r)) or the bound pattern alias"},
      {"MATCH (a) RETURN startNode(«a»)", kSemantic, kInvalidReturn, "startNode() expects a path alias"},
      {"MATCH (a)-[r]->(b) RETURN id(endNode(«a»))", kSemantic, kInvalidReturn,
       "startNode()/endNode() inside id() expects an edge alias"},
      {"MATCH (a)-[r]->(b) RETURN id(startNode(«q»))", kSemantic, kUnknown, "unknown variable 'q'"},
      {"MATCH p = (a)-->(b) RETURN LENGTH(«a»)", kSemantic, kInvalidReturn, "LENGTH() expects a path alias"},
      {"MATCH (a)-[r]->(b) RETURN relationships(«r»)", kSemantic, kInvalidReturn,
       "relationships() expects a path alias"},
      {"MATCH (a)-[r]->(b) RETURN elementKey(«r»)", kSemantic, kInvalidReturn, "elementKey() expects a node alias"},
      {"MATCH (a)-[r]->(b) RETURN VALIDFROM(«a»)", kSemantic, kInvalidReturn, "validFrom() expects an edge alias"},
      {"MATCH p = (a)-->(b) RETURN createdat(«p»)", kSemantic, kInvalidReturn,
       "createdAt() expects a node or edge alias"},
      {"MATCH (a) WITH a.x AS v RETURN id(«v»)", kSemantic, kInvalidReturn, "id() expects a node or edge alias"},
      {"MATCH (a) RETURN id(«1»)", kSemantic, kInvalidReturn, "function 'id' expects a bound alias argument"},
      {"MATCH (a) RETURN weight(«a.x»)", kSemantic, kInvalidReturn, "function 'weight' expects a bound alias argument"},
      {"MATCH (a), (b) RETURN «id»(a, b)", kSemantic, kInvalidReturn, "function 'id' expects exactly one argument"},
      // Element-function arguments do not see the item aliases; scalar arguments do.
      {"MATCH (a) RETURN a AS m ORDER BY id(«m»)", kSemantic, kUnknown, "unknown variable 'm'"},
      {"MATCH (a) RETURN «coalesce»()", kSemantic, kInvalidReturn, "function 'coalesce' expects at least one argument"},
      {"MATCH (a) RETURN «substring»('abc')", kSemantic, kInvalidReturn,
       "function 'substring' expects two or three arguments"},
      {"MATCH (a) RETURN «SUBSTRING»('abc', 1, 2, 3)", kSemantic, kInvalidReturn,
       "function 'SUBSTRING' expects two or three arguments"},
      {"MATCH (a) RETURN «Size»('a', 'b')", kSemantic, kInvalidReturn, "function 'Size' expects exactly one argument"},
      {"MATCH (a) RETURN «toString»()", kSemantic, kInvalidReturn, "function 'toString' expects exactly one argument"},
  };
  // With an empty map, any $name reference is refused as a missing parameter. The parameter's name
  // is reported without its $.
  const GqlParamMap params;
  for (const auto& c : cases) ExpectRefused(c, params);
}

// The parser refuses unknown function names itself; a tree that reaches the checks with one is still refused,
// with the read-query or the mutation wording.
class KindsOnly final : public GqlFunctionCallContext {
 public:
  // Holds the aliases this context answers for; the map is moved in.
  explicit KindsOnly(GqlAliasMap map) : map_(std::move(map)) {}
  // Accepts every argument without checking it and counts how many arrive as element arguments. A
  // test can then see which path the call check took.
  Result<void> check_argument(const GqlExpr&, bool element_argument) override {
    element_arguments += element_argument ? 1 : 0;
    return {};
  }
  // Reports the kind of a name from the map, or nothing for a name the map does not hold.
  std::optional<GqlAliasKind> alias_kind(std::string_view name) const override {
    const auto found = map_.find(name);
    if (found == map_.end()) return std::nullopt;
    return found->second.kind;
  }
  // Grows by one for each element argument passed to check_argument.
  int element_arguments = 0;

 private:
  GqlAliasMap map_;
};

// The tree is parsed from a valid call and then renamed, because the parser would refuse frob
// before the checks could see it.
TEST(GqlCheck, UnknownFunctionsInEitherWording) {
  const std::string text = "MATCH (a) RETURN size(a)";
  GqlQueryBlock block = ParseBlock(text);
  // Stage 0 is the MATCH and stage 1 the RETURN projection, whose first item is the size(a) call.
  auto& projection = std::get<GqlProjection>(block.stages[1]);
  auto& call = std::get<GqlFunctionCallExpr>(std::get<GqlProjectItems>(projection.items).items[0].expr.kind);
  call.name = "frob";
  const GqlParamMap params;
  GqlSemanticScope scope(params);
  auto got = gql_check_read_query(scope, block);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ErrorKind::GqlUnsupported);
  EXPECT_EQ(got.error().name(), "function");
  EXPECT_EQ(got.error().message(), "function 'frob' is not supported in Phase 31");
  // The span is still the one the parser gave the original name: the four bytes of size.
  EXPECT_EQ(got.error().span(), OneLine({Pos(text, "size"), 4}));

  // Here a is an Edge, which shows that the kind rules read the context's aliases and not a query
  // scope.
  KindsOnly context(GqlAliasMap{{"a", GqlAliasInfo{"a", {}, true, GqlAliasKind::Edge}}});
  // Outside a read query the refusal has no phase wording.
  auto mutation = gql_check_function_call_in(context, call, false);
  ASSERT_FALSE(mutation.has_value());
  EXPECT_EQ(mutation.error().message(), "function 'frob' is not supported");
  // The same rules over another context: kinds come from it, the argument is checked as an element argument.
  call.name = "Labels";
  auto labels = gql_check_function_call_in(context, call, false);
  ASSERT_FALSE(labels.has_value());
  EXPECT_EQ(labels.error().message(), "labels() expects a node alias");
  // Only the Labels call reached check_argument as an element argument; the frob call added none.
  EXPECT_EQ(context.element_arguments, 1);
  call.name = "ID";
  // ID is matched regardless of case and accepts an edge alias.
  EXPECT_TRUE(gql_check_function_call_in(context, call, false).has_value());
}

// The first failure wins: the order in which parts are checked decides which error a query gets.
TEST(GqlCheck, FirstFailureInCheckOrder) {
  // Each text holds two or more faults; the markers show which one is reported.
  const std::vector<ErrorCase> cases = {
      // Items before ORDER BY, ORDER BY before SKIP, SKIP before WHERE.
      {"MATCH (a) RETURN «x» ORDER BY y", kSemantic, kUnknown, "unknown variable 'x'"},
      {"MATCH (a) WITH a AS b ORDER BY «x» SKIP y WHERE z RETURN b", kSemantic, kUnknown, "unknown variable 'x'"},
      {"MATCH (a) WITH a AS b SKIP «y» WHERE z RETURN b", kSemantic, kUnknown, "unknown variable 'y'"},
      // WHERE of a clause before its property maps; all patterns bind first.
      {"MATCH (a {k: y}) WHERE «x» RETURN a", kSemantic, kUnknown, "unknown variable 'x'"},
      {"MATCH (a {k: y}), (b)-[«a»]->(c) RETURN a", kSemantic, kDuplicate, "duplicate alias 'a'"},
      // The duplicate WITH name is found before the star-and-aggregate rule.
      {"MATCH (n) WITH *, count(*) AS «n» RETURN n", kSemantic, kDuplicate, "duplicate projection alias 'n'"},
  };
  const GqlParamMap params;
  for (const auto& c : cases) ExpectRefused(c, params);
}

TEST(GqlCheck, ParametersAreRecordedWithTheirSpans) {
  // All three names are supplied, so every reference resolves and only the records are compared.
  const GqlParamMap params = Params({"p", "q", "r"});
  {
    // Within one scope the first reference's span stays.
    const std::string text = "MATCH (a) WHERE a.x = $p AND a.y = $q RETURN a, $p AS again";
    auto run = Check(text, params);
    ASSERT_TRUE(run->checked.has_value()) << run->checked.error().debug_repr();
    // referenced_params is a set, so the repeated $p counts once.
    EXPECT_EQ(run->scope.referenced_params, (GqlNameSet{"p", "q"}));
    EXPECT_EQ(run->scope.param_spans.at("p"), OneLine({Pos(text, "$p"), 2}));
    EXPECT_EQ(run->scope.param_spans.at("q"), OneLine({Pos(text, "$q"), 2}));
  }
  {
    // Branches and subqueries hand their records back; a merged span replaces the enclosing one.
    const std::string text =
        "MATCH (a) WHERE a.x = $p RETURN a UNION MATCH (a) WHERE EXISTS { MATCH (a)-->(b) WHERE b.y = $q RETURN b } "
        "AND a.z = $p RETURN a";
    auto run = Check(text, params);
    ASSERT_TRUE(run->checked.has_value()) << run->checked.error().debug_repr();
    EXPECT_EQ(run->scope.referenced_params, (GqlNameSet{"p", "q"}));
    EXPECT_EQ(run->scope.param_spans.at("p"), OneLine({Pos(text, "$p", 1), 2}));
    EXPECT_EQ(run->scope.param_spans.at("q"), OneLine({Pos(text, "$q"), 2}));
  }
  {
    // An EXISTS subquery's record replaces the span the enclosing scope had already.
    const std::string text = "MATCH (a) WHERE a.x = $p AND EXISTS { MATCH (a)-->(b) WHERE b.y = $p RETURN b } RETURN a";
    auto run = Check(text, params);
    ASSERT_TRUE(run->checked.has_value()) << run->checked.error().debug_repr();
    EXPECT_EQ(run->scope.param_spans.at("p"), OneLine({Pos(text, "$p", 1), 2}));
  }
  {
    const std::string text = "MATCH (a) CALL { MATCH (a)-->(b {k: $r}) RETURN b } RETURN b SKIP $q LIMIT $p";
    auto run = Check(text, params);
    ASSERT_TRUE(run->checked.has_value()) << run->checked.error().debug_repr();
    EXPECT_EQ(run->scope.referenced_params, (GqlNameSet{"p", "q", "r"}));
    EXPECT_EQ(run->scope.param_spans.at("r"), OneLine({Pos(text, "$r"), 2}));
    // Stage 0 is the MATCH and stage 1 the CALL. Its subquery keeps its own record holding only r,
    // while the outer scope has taken r over as well.
    const auto& call = std::get<GqlCheckedCall>(run->checked->stages[1]);
    EXPECT_EQ(call.subquery->referenced_params, (GqlNameSet{"r"}));
  }
}

// Lists the binding of each node in pattern order, with anonymous nodes under their internal
// names.
std::vector<std::string> NodeBindings(const GqlCheckedPattern& pattern) {
  std::vector<std::string> out;
  for (const auto& node : pattern.nodes) out.push_back(node.binding);
  return out;
}

TEST(GqlCheck, AnonymousNodesAndRelationshipEndpoints) {
  const GqlParamMap params;
  {
    // One path with an anonymous middle node, then a second pattern with a lone anonymous node.
    // Numbering runs on across the clause, so the lone node is _1.
    const std::string text = "MATCH (a)<-[r]-()-->(b), () RETURN a";
    auto run = Check(text, params);
    ASSERT_TRUE(run->checked.has_value()) << run->checked.error().debug_repr();
    const auto& clause = std::get<GqlCheckedMatch>(run->checked->stages[0]).clauses[0];
    const auto& path = clause.patterns[0];
    EXPECT_EQ(NodeBindings(path), (std::vector<std::string>{"a", "__gql_anon_node_0", "b"}));
    EXPECT_FALSE(path.nodes[1].alias.has_value());
    ASSERT_EQ(path.relationships.size(), 2u);
    // For (a)<-[r]-() the start binding is the left node as written; the arrow's sense appears
    // only in direction.
    EXPECT_EQ(path.relationships[0].start_binding, "a");
    EXPECT_EQ(path.relationships[0].end_binding, "__gql_anon_node_0");
    EXPECT_EQ(path.relationships[0].direction, Direction::Incoming);
    EXPECT_EQ(path.relationships[1].start_binding, "__gql_anon_node_0");
    EXPECT_EQ(path.relationships[1].end_binding, "b");
    EXPECT_EQ(NodeBindings(clause.patterns[1]), (std::vector<std::string>{"__gql_anon_node_1"}));
    const GqlAliasInfo& anon = run->scope.alias_map.at("__gql_anon_node_1");
    // The anonymous node's recorded span is this one-line span at offset 0 with length 0, not its
    // place in the text.
    EXPECT_EQ(anon.span, (SourceSpan{0, 0, 1, 1}));
    EXPECT_EQ(anon.kind, GqlAliasKind::Node);
  }
  {
    // A branch counts from 0 again; a subquery copies the outer names and skips the ones it finds.
    const std::string text = "MATCH ()-->() CALL { MATCH ()-->(c) RETURN c } RETURN c UNION MATCH ()-->(c) RETURN c";
    auto run = Check(text, params);
    ASSERT_TRUE(run->checked.has_value()) << run->checked.error().debug_repr();
    const auto& call = std::get<GqlCheckedCall>(run->checked->stages[1]);
    const auto& inner = std::get<GqlCheckedMatch>(call.subquery->query.stages[0]).clauses[0].patterns[0];
    // The outer body already bound __gql_anon_node_0 and _1, which the subquery copies, so its
    // first anonymous node is _2.
    EXPECT_EQ(NodeBindings(inner), (std::vector<std::string>{"__gql_anon_node_2", "c"}));
    ASSERT_EQ(run->checked->unions.size(), 1u);
    const auto& branch = std::get<GqlCheckedMatch>(run->checked->unions[0].stages[0]).clauses[0].patterns[0];
    // The UNION branch is a separate body, so its anonymous nodes start at _0 again.
    EXPECT_EQ(NodeBindings(branch), (std::vector<std::string>{"__gql_anon_node_0", "c"}));
    // The copied anonymous names are not imports, and the subquery reads no outer name, so the
    // list is empty.
    EXPECT_EQ(call.subquery->imports, std::vector<std::string>{});
  }
}

// Imports are the outer names a subquery reads anywhere in its body. The cases cover union
// branches, WHERE, ORDER BY, shortest-path endpoints, nested CALLs and EXISTS. Names are listed in
// the outer scope's order, not the order of reference: r.k is read before id(a), yet a comes
// first.
TEST(GqlCheck, SubqueryImportsFollowOuterScopeOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> imports;
    std::vector<std::string> columns;
  };
  // In the last case x and e are bound inside and r is never read, so nothing is imported. The
  // branches return k as Node and as Edge, so the exported column is Scalar.
  const std::vector<Case> cases = {
      {"MATCH (a)-[r]->(b) CALL { MATCH (b)-->(c) RETURN c UNION MATCH (a)-->(c) RETURN c } RETURN c",
       {"a", "b"},
       {"c:Node"}},
      {"MATCH (a)-[r]->(b) CALL { MATCH (x) WHERE x.k = r.k AND id(a) > 0 RETURN x } RETURN x", {"a", "r"}, {"x:Node"}},
      {"MATCH (a)-[r]->(b) CALL { MATCH (x) RETURN x ORDER BY b.k SKIP 0 } RETURN x", {"b"}, {"x:Node"}},
      {"MATCH (a), (b) CALL { MATCH p = shortestPath((b)-[*1..2]->(a)) RETURN p } RETURN p", {"a", "b"}, {"p:Path"}},
      {"MATCH (a) CALL { CALL { MATCH (x {k: a.k}) RETURN x } RETURN x } RETURN x", {"a"}, {"x:Node"}},
      {"MATCH (a), (b) CALL { MATCH (x) WHERE EXISTS { MATCH (b)-->(x) RETURN x } RETURN x } RETURN x",
       {"b"},
       {"x:Node"}},
      {"MATCH (a)-[r]->(b) CALL { MATCH (x)-[e]->() RETURN x AS k UNION MATCH ()-[e]->() RETURN e AS k } RETURN k",
       {},
       {"k:Scalar"}},
  };
  const GqlParamMap params;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto run = Check(c.text, params);
    ASSERT_TRUE(run->checked.has_value()) << run->checked.error().debug_repr();
    // Keeps the last CALL stage found in the outer body.
    const GqlCheckedCall* call = nullptr;
    for (const auto& stage : run->checked->stages) {
      if (const auto* found = std::get_if<GqlCheckedCall>(&stage)) call = found;
    }
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->subquery->imports, c.imports);
    EXPECT_EQ(Columns(call->subquery->output_columns), c.columns);
  }
}

// In both texts stage 0 binds the endpoints and stage 1 is the shortest-path stage.
TEST(GqlCheck, ShortestPathStagesKeepTheirEndpointsAndHops) {
  struct Case {
    std::string text;
    std::string start, end;
    std::vector<std::string> types;
    Direction direction;
    int min_hops, max_hops;
    bool optional, all;
  };
  // The incoming case keeps start and end as written, b then a. An undirected pattern gives Both,
  // OPTIONAL MATCH sets optional, and allShortestPaths sets all. The 0..3 range shows that a zero
  // minimum is kept.
  const std::vector<Case> cases = {
      {"MATCH (a), (b) MATCH p = shortestPath((b)<-[:T|U*2..4]-(a)) RETURN p",
       "b",
       "a",
       {"T", "U"},
       Direction::Incoming,
       2,
       4,
       false,
       false},
      {"MATCH (a), (b) OPTIONAL MATCH q = allShortestPaths((a)-[*0..3]-(b)) RETURN q",
       "a",
       "b",
       {},
       Direction::Both,
       0,
       3,
       true,
       true},
  };
  const GqlParamMap params;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto run = Check(c.text, params);
    ASSERT_TRUE(run->checked.has_value()) << run->checked.error().debug_repr();
    const auto& stage = std::get<GqlCheckedShortestPath>(run->checked->stages[1]);
    EXPECT_EQ(stage.start, c.start);
    EXPECT_EQ(stage.end, c.end);
    std::vector<std::string> types;
    // Relationship types are compared by name, in the order written.
    for (const auto& t : stage.types) types.push_back(t.name);
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(stage.direction, c.direction);
    EXPECT_EQ(stage.min_hops, c.min_hops);
    EXPECT_EQ(stage.max_hops, c.max_hops);
    EXPECT_EQ(stage.optional, c.optional);
    EXPECT_EQ(stage.all, c.all);
    // The path alias is entered in the scope as a Path.
    EXPECT_EQ(run->scope.alias_map.at(stage.path_alias.name).kind, GqlAliasKind::Path);
  }
}

TEST(GqlCheck, StarExpansionKeepsScopeOrderAndStarSpan) {
  const std::string text = "MATCH (a)-[r]->(b) WITH *, a.x AS v RETURN v";
  const GqlParamMap params;
  auto run = Check(text, params);
  ASSERT_TRUE(run->checked.has_value()) << run->checked.error().debug_repr();
  // Stage 1 is the WITH. * expands into one item per scope name, in scope order a, r, b, and the
  // explicit item v follows.
  const auto& with = std::get<GqlCheckedProjection>(run->checked->stages[1]);
  const auto& items = std::get<GqlCheckedItems>(with.items).items;
  ASSERT_EQ(items.size(), 4u);
  const SourceSpan star = OneLine({Pos(text, "*"), 1});
  // Each expanded item carries the span of the * itself, both as item and as expression, and is a
  // plain variable reference.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(items[i].name, (std::vector<std::string>{"a", "r", "b"})[i]);
    EXPECT_EQ(items[i].span, star);
    EXPECT_EQ(items[i].expr.span, star);
    ASSERT_TRUE(std::holds_alternative<GqlVariableExpr>(items[i].expr.kind));
  }
  EXPECT_EQ(items[3].name, "v");
  EXPECT_EQ(Columns(with.output_columns), (std::vector<std::string>{"a:Node", "r:Edge", "b:Node", "v:Scalar"}));
  const auto& ret = std::get<GqlCheckedProjection>(run->checked->stages[2]);
  EXPECT_TRUE(ret.is_return);
  // Column names come from the items: RETURN v yields exactly v.
  EXPECT_EQ(gql_return_column_names(ret.items), std::vector<std::string>{"v"});

  // Only visible bound names are expanded. The anonymous relationship has no name, so RETURN *
  // gives just a and b.
  auto star_only = Check("MATCH (a)-->(b) RETURN *", params);
  ASSERT_TRUE(star_only->checked.has_value());
  const auto& names = std::get<GqlCheckedProjection>(star_only->checked->stages[1]).items;
  EXPECT_EQ(gql_return_column_names(names), (std::vector<std::string>{"a", "b"}));
}

// Trees the parser never makes (a body without RETURN, nesting deeper than any parsed text) are refused
// cleanly instead of being trusted.
TEST(GqlCheck, HandBuiltTreesAreRefusedCleanly) {
  const GqlParamMap params;
  {
    // Removing the last stage leaves the body ending in WITH.
    GqlQueryBlock block = ParseBlock("MATCH (a) WITH a RETURN a");
    block.stages.pop_back();
    GqlSemanticScope scope(params);
    auto got = gql_check_read_query(scope, block);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidOperation);
    EXPECT_EQ(got.error().message(), "GQL read pipeline must end in RETURN");
  }
  {
    GqlQueryBlock block = ParseBlock("MATCH (a) CALL { MATCH (b) WITH b RETURN b } RETURN a");
    // The RETURN is removed inside the CALL, so the rule holds for nested bodies as well as the
    // outer one.
    auto& call = std::get<GqlCallStage>(block.stages[1]);
    call.query->stages.pop_back();
    GqlSemanticScope scope(params);
    auto got = gql_check_read_query(scope, block);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "GQL read pipeline must end in RETURN");
  }
  {
    // An expression far deeper than the parser allows.
    GqlQueryBlock block = ParseBlock("MATCH (a) WHERE true RETURN a");
    // This is the parsed WHERE true of the only MATCH clause.
    auto& where = *std::get<GqlMatchStage>(block.stages[0]).clauses[0].where_clause;
    // Each round moves the current expression out and wraps it in a NOT with an empty span. After
    // the loop, 100000 NOTs sit above the literal.
    for (int i = 0; i < 100000; ++i) {
      GqlExpr inner = std::move(where);
      where = GqlExpr(GqlUnaryExpr{GqlUnaryOp::Not, std::make_unique<GqlExpr>(std::move(inner))}, SourceSpan{});
    }
    // The aggregate search still gives an answer for such a tree: false, since only NOT and a
    // literal are present.
    EXPECT_FALSE(gql_expr_contains_aggregate(where));
    GqlSemanticScope scope(params);
    auto got = gql_check_read_query(scope, block);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidOperation);
  }
  {
    // Subqueries nested far deeper than the parser allows.
    GqlQueryBlock block = ParseBlock("MATCH (a) RETURN a");
    // Each round parses a fresh outer body and replaces its CALL subquery with everything built so
    // far. The result is 2000 nested CALLs around the first block.
    for (int i = 0; i < 2000; ++i) {
      GqlQueryBlock outer = ParseBlock("MATCH (a) CALL { RETURN 1 AS x } RETURN a");
      std::get<GqlCallStage>(outer.stages[1]).query = std::make_unique<GqlQueryBlock>(std::move(block));
      block = std::move(outer);
    }
    GqlSemanticScope scope(params);
    auto got = gql_check_read_query(scope, block);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidOperation);
  }
}

// Wraps a.x in levels parentheses, each closing with + 1. For example, levels 2 gives MATCH (a)
// RETURN ((a.x + 1) + 1).
std::string NestedParens(int levels) {
  std::string text = "MATCH (a) RETURN ";
  for (int i = 0; i < levels; ++i) text += "(";
  text += "a.x";
  for (int i = 0; i < levels; ++i) text += " + 1)";
  return text;
}

// Nests levels EXISTS subqueries. Each level binds its own b0, b1, ..., so no level redeclares a
// name already in scope. Levels 1 gives MATCH (a) WHERE EXISTS { MATCH (a)-->(b0) WHERE NOT (a.k =
// 1) RETURN b0 } RETURN a.
std::string NestedExists(int levels) {
  std::string text = "MATCH (a) WHERE ";
  for (int i = 0; i < levels; ++i) text += "EXISTS { MATCH (a)-->(b" + std::to_string(i) + ") WHERE ";
  text += "NOT (a.k = 1)";
  for (int i = levels - 1; i >= 0; --i) text += " RETURN b" + std::to_string(i) + " }";
  return text + " RETURN a";
}

// Nests levels CALL bodies around one MATCH whose WHERE also holds a three-deep list. Every level
// ends in RETURN x, so each body keeps a final RETURN. Levels 1 gives MATCH (a) CALL { MATCH
// (a)-->(x) WHERE x.k = [[[1]]] RETURN x } RETURN x.
std::string NestedCalls(int levels) {
  std::string text = "MATCH (a) ";
  for (int i = 0; i < levels; ++i) text += "CALL { ";
  text += "MATCH (a)-->(x) WHERE x.k = [[[1]]] RETURN x";
  for (int i = 0; i < levels; ++i) text += " } RETURN x";
  return text;
}

// The deepest texts the parser accepts pass the checks: the nesting bound is no tighter than the parser's.
TEST(GqlCheck, DeepestParsedTextsPass) {
  const GqlParamMap params;
  // Each generator is tried at depth 1, 2, ... until parsing fails or 400 is passed; deepest is
  // the last depth that parsed.
  for (auto* make : {&NestedParens, &NestedExists, &NestedCalls}) {
    int deepest = 0;
    for (int levels = 1; levels <= 400 && gql_parse(make(levels), Limits(100000)).has_value(); ++levels) {
      deepest = levels;
    }
    // Both bounds must hold for the test to mean anything. At least one nested level must parse,
    // and the parser's own limit, not the loop bound, must end the search.
    ASSERT_GT(deepest, 1);
    ASSERT_LT(deepest, 400) << "the parser accepted every depth tried";
    const std::string text = make(deepest);
    SCOPED_TRACE(text.substr(0, 60));
    auto run = Check(text, params);
    EXPECT_TRUE(run->checked.has_value()) << run->checked.error().debug_repr();
  }
}

// The aggregate search must look through every kind of child. That means operators, IS NULL,
// function arguments, the CASE subject, its branches and ELSE, list and map entries, property
// access, and EXISTS bodies. Inside EXISTS it must reach projections, a union branch's ORDER BY,
// property maps and nested CALLs. An EXISTS whose body holds no aggregate gives false, even with
// WHERE, SKIP or LIMIT.
TEST(GqlCheck, AggregateSearchReachesEveryChild) {
  struct Case {
    std::string expr;
    bool aggregate;
  };
  const std::vector<Case> cases = {
      {"a.x + 1", false},
      {"count(*)", true},
      {"-sum(a.x)", true},
      {"avg(a.x) IS NULL", true},
      {"1 + max(a.x)", true},
      {"coalesce(a.x, min(a.y))", true},
      {"CASE collect(a) WHEN 1 THEN 2 END", true},
      {"CASE WHEN a.x THEN count(a) END", true},
      {"CASE WHEN a.x THEN 1 ELSE count(a) END", true},
      {"[1, 2, max(a.x)]", true},
      {"{k: collect(a)}", true},
      {"count(a).x", true},
      {"EXISTS { MATCH (a)-->(b) RETURN b }", false},
      {"EXISTS { MATCH (a)-->(b) RETURN count(b) AS c }", true},
      {"EXISTS { MATCH (a)-->(b) RETURN b UNION MATCH (a) RETURN a AS b ORDER BY sum(a.x) }", true},
      {"EXISTS { MATCH (a)-->(b) WHERE b.k = 1 RETURN b }", false},
      {"EXISTS { MATCH (a {k: [1, count(a)]}) RETURN a }", true},
      {"EXISTS { CALL { MATCH (a) RETURN collect(a) AS c } RETURN c }", true},
      {"EXISTS { MATCH (a) RETURN a SKIP 1 LIMIT 2 }", false},
  };
  for (const auto& c : cases) {
    auto expr = ParseExpr(c.expr);
    ASSERT_TRUE(expr.has_value()) << c.expr << ": " << expr.error().debug_repr();
    EXPECT_EQ(gql_expr_contains_aggregate(*expr), c.aggregate) << c.expr;
  }
  // The stage search is asked about a shortest-path MATCH stage and finds no aggregate in it.
  GqlQueryBlock block = ParseBlock("MATCH p = shortestPath((a)-[*1..2]->(b)) RETURN p");
  EXPECT_FALSE(gql_stage_contains_aggregate(block.stages[0]));
}

TEST(GqlCheck, FunctionNameSets) {
  // The element-function set is matched exactly on lower-case names. ID, a longer name such as
  // idx, a shorter one such as node and the empty name all fall outside it.
  for (std::string_view name :
       {"id", "elementkey", "weight", "createdat", "updatedat", "validfrom", "validto", "type", "nodes", "labels",
        "length", "startnode", "endnode", "nodeids", "edgeids", "relationships"}) {
    EXPECT_TRUE(gql_is_element_function_name(name)) << name;
  }
  for (std::string_view name : {"ID", "size", "coalesce", "count", "", "idx", "node"}) {
    EXPECT_FALSE(gql_is_element_function_name(name)) << name;
  }
  // The metadata function names come back in camel case.
  EXPECT_EQ(gql_metadata_function_name(GqlMetadataFunction::ElementKey), "elementKey");
  EXPECT_EQ(gql_metadata_function_name(GqlMetadataFunction::ValidTo), "validTo");
}

// Builds a RETURN projection stage. When a limit is given, it also gets a LIMIT held as an
// unsigned-integer expression.
GraphPipelineStage ReturnStage(std::optional<std::uint64_t> limit) {
  GraphProjectStage project;
  project.kind = GraphProjectKind::Return;
  if (limit) project.limit = GraphExpr(GraphExpr::Storage(*limit));
  return GraphPipelineStage{std::move(project)};
}

// Reads a stage's LIMIT as an unsigned integer. A stage that is not a projection, or has no LIMIT,
// gives nullopt.
std::optional<std::uint64_t> LimitOf(const GraphPipelineStage& stage) {
  const auto* project = stage.project();
  if (project == nullptr || !project->limit) return std::nullopt;
  return project->limit->as<std::uint64_t>();
}

TEST(GqlCheck, ExistsCapLimitsTheLastReturnOfEveryBranch) {
  // The layout is Return, With, Return, then a union of two branches that each hold one Return;
  // the second branch is already limited to 5.
  std::vector<GraphPipelineStage> stages;
  stages.push_back(ReturnStage(std::nullopt));  // an earlier Return is left alone
  GraphProjectStage with;
  with.kind = GraphProjectKind::With;
  stages.push_back(GraphPipelineStage{std::move(with)});
  stages.push_back(ReturnStage(std::nullopt));
  GraphUnionStage union_stage;
  union_stage.branches.resize(2);
  union_stage.branches[0].stages.push_back(ReturnStage(std::nullopt));
  union_stage.branches[1].stages.push_back(ReturnStage(5));
  stages.push_back(GraphPipelineStage{std::move(union_stage)});

  // Only the last Return of the top-level stages and of each branch is capped at 1. An earlier
  // Return and the With stay unlimited, and the existing limit of 5 is left as it was.
  gql_cap_exists_pipeline(stages);
  EXPECT_EQ(LimitOf(stages[0]), std::nullopt);
  EXPECT_EQ(LimitOf(stages[1]), std::nullopt);
  EXPECT_EQ(LimitOf(stages[2]), 1u);
  const auto* capped = stages[2].project();
  // The cap is an unsigned-integer expression, the same kind ReturnStage builds.
  EXPECT_EQ(capped->limit->kind(), GraphExprKind::UInt);
  const auto& branches = stages[3].union_()->branches;
  EXPECT_EQ(LimitOf(branches[0].stages[0]), 1u);
  EXPECT_EQ(LimitOf(branches[1].stages[0]), 5u);
}

TEST(GqlCheck, ClonesShareNothingAndKeepEveryField) {
  const GqlParamMap params;
  // The text gives every cloned part some content. It has node and relationship property maps, a
  // typed 1..1 variable-length relationship and an anonymous end node. It also has a WHERE, and
  // one aliased and one plain RETURN item.
  auto run = Check("MATCH (a {k: 1})-[r:T*1..1 {w: 2}]->() WHERE a.x > 1 RETURN a.x AS y, a", params);
  ASSERT_TRUE(run->checked.has_value()) << run->checked.error().debug_repr();
  const auto& clauses = std::get<GqlCheckedMatch>(run->checked->stages[0]).clauses;
  auto copy = gql_clone_checked_match_clauses(clauses);
  ASSERT_EQ(copy.size(), 1u);
  const auto& p = copy[0].patterns[0];
  const auto& q = clauses[0].patterns[0];
  EXPECT_EQ(NodeBindings(p), NodeBindings(q));
  EXPECT_TRUE(gql_eq(*p.nodes[0].properties, *q.nodes[0].properties));
  // Equal values at different addresses show the property map was copied rather than shared.
  EXPECT_NE(&p.nodes[0].properties->entries[0].value, &q.nodes[0].properties->entries[0].value);
  EXPECT_TRUE(gql_eq(*p.relationships[0].properties, *q.relationships[0].properties));
  EXPECT_EQ(p.relationships[0].start_binding, "a");
  EXPECT_EQ(p.relationships[0].end_binding, "__gql_anon_node_0");
  EXPECT_TRUE(gql_eq(*copy[0].where_clause, *clauses[0].where_clause));

  const auto& ret = std::get<GqlCheckedProjection>(run->checked->stages[1]);
  auto items = gql_clone_return_items(ret.items);
  const auto& a = std::get<GqlCheckedItems>(items).items;
  const auto& b = std::get<GqlCheckedItems>(ret.items).items;
  ASSERT_EQ(a.size(), 2u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_TRUE(gql_eq(a[i].expr, b[i].expr));
    EXPECT_EQ(a[i].span, b[i].span);
  }
  // Only the item written with AS carries an alias.
  EXPECT_EQ(a[0].alias->name, "y");
  EXPECT_FALSE(a[1].alias.has_value());
}

}  // namespace
}  // namespace velvaroot
