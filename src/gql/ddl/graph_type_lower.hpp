// Graph-type statements before they run or are explained: the statement's `$parameters` are bound, and the
// parsed statement is lowered into a GqlGraphTypeCommand that the executor and the explain use on their own,
// never looking at the statement again. Schema items become a GraphSchema (and for ALTER the operation list),
// DROP items drop operations, OPTIONS the scan options with their defaults, SHOW labels are checked.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "engine/ext/schema_requests.hpp"
#include "gql/parser/ast.hpp"
#include "gql/check/params.hpp"
#include "schema/schema_catalog.hpp"

namespace velvaroot {

struct GqlExecutionOptions;

// ALTER ADD / SET / DROP. `graph_schema` is present for add and set.
struct GqlGraphTypeAlterCommand {
  GqlGraphTypeAction action = GqlGraphTypeAction::Add;  // Add, Set or Drop
  SchemaScanOptions options;
  std::vector<GraphSchemaAlteration> operations;
  std::optional<GraphSchema> graph_schema;
};
struct GqlGraphTypeDropCurrentCommand {
  SourceSpan span;
};
struct GqlGraphTypeCheckCommand {
  bool is_set = false;
  SchemaScanOptions options;
  GraphSchema graph_schema;
};

enum class GqlSchemaShowKind : std::uint8_t { Current = 0, NodeList, EdgeList, Node, Edge };
struct GqlGraphTypeShowCommand {
  GqlSchemaShowKind kind = GqlSchemaShowKind::Current;
  std::string label;  // Node and Edge only
};

using GqlGraphTypeCommand = std::variant<GqlGraphTypeAlterCommand, GqlGraphTypeDropCurrentCommand,
                                         GqlGraphTypeCheckCommand, GqlGraphTypeShowCommand>;

// The defaults of the scan options: the first violation decides a publication; a check reports up to 100.
inline constexpr std::uint64_t kGqlAlterMaxViolations = 1;
inline constexpr std::uint64_t kGqlCheckMaxViolations = 100;
inline constexpr std::uint64_t kGqlSchemaChunkSize = 4096;

// Every `$name` the statement references (schema items, nested values, OPTIONS), each once in byte order,
// with the span of its first reference (a parameter inside an EXISTS subquery has none).
std::map<std::string, SourceSpan, std::less<>> gql_collect_graph_type_params(const GqlGraphTypeStatement& statement);

// The referenced parameters, checked against the caller's map under the options' limits, as the statement's
// own map. Binding errors (GqlParameter) are returned as they come.
Result<GqlParamMap> gql_bind_graph_type_params(const GqlGraphTypeStatement& statement, const GqlParamMap& params,
                                               const GqlExecutionOptions& options);

// The statement as a command; errors of the items come before errors of OPTIONS. All errors of its own are
// GqlSemantic InvalidParameter.
Result<GqlGraphTypeCommand> gql_lower_graph_type_items(const GqlGraphTypeStatement& statement,
                                                       const GqlParamMap& bound);

}  // namespace velvaroot
