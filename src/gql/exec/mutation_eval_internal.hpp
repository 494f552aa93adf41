// Shared by the mutation evaluator's source files only: the recursive walk with its depth count, and the
// sources an element's current state is read from. Every nested evaluation goes through one
// GqlMutationEvaluator so the depth cap holds across operators, CASE and calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "gql/exec/mutation_eval.hpp"
#include "rows/values/value.hpp"

namespace velvaroot::gql_mutation_eval_detail {

// InvalidReturnExpression at `span`.
EngineError semantic(std::string message, const SourceSpan& span);

// Where one node's current state is read from: exactly one pointer is set. `id` is the node's id when it
// has one (always for the stored sources; for a created node only once the commit assigned it).
struct NodeSource {
  const GqlHydratedNode* hydrated = nullptr;
  const GqlNodeTargetState* staged = nullptr;
  const GqlCreatedNode* created = nullptr;
  std::optional<NodeId> id;
};
struct EdgeSource {
  const GqlHydratedEdge* hydrated = nullptr;
  const GqlEdgeTargetState* staged = nullptr;
  const GqlCreatedEdge* created = nullptr;
  std::optional<EdgeId> id;
};

// The element an alias stands for in the row: before the commit a created alias is its create operation;
// otherwise the bound id is hydrated. nullopt when no element is bound; hydration errors pass through.
// The alias kind is not consulted.
Result<std::optional<NodeSource>> node_source_of_alias(std::string_view alias, const GqlMutationReturnContext& context);
Result<std::optional<EdgeSource>> edge_source_of_alias(std::string_view alias, const GqlMutationReturnContext& context);
Result<NodeSource> node_source_by_id(NodeId id, const GqlMutationReturnContext& context);
Result<EdgeSource> edge_source_by_id(EdgeId id, const GqlMutationReturnContext& context);

// The fields of an element read in place, without copying its labels or properties. A created element has
// no creation or update time; its endpoints are known once they exist in the store (or after the commit).
struct NodeFields {
  const std::vector<std::string>* labels = nullptr;
  const std::string* key = nullptr;
  const PropMap* props = nullptr;
  float weight = 0.0f;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
};
struct EdgeFields {
  std::optional<NodeId> from;
  std::optional<NodeId> to;
  const std::string* label = nullptr;
  const PropMap* props = nullptr;
  float weight = 0.0f;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  std::optional<std::int64_t> valid_from;
  std::optional<std::int64_t> valid_to;
};
NodeFields node_fields(const NodeSource& source);
EdgeFields edge_fields(const EdgeSource& source, const GqlMutationReturnContext& context);

GqlNodeValue node_value_of(const NodeSource& source, const GqlMutationReturnContext& context);
GqlEdgeValue edge_value_of(const EdgeSource& source, const GqlMutationReturnContext& context);

// The created element a created alias of the row names, or null when the alias is not a created one.
const GqlCreatedNode* created_node_of_alias(std::string_view alias, const GqlMutationReturnContext& context);
const GqlCreatedEdge* created_edge_of_alias(std::string_view alias, const GqlMutationReturnContext& context);

// The alias kind the plan records, nullopt for a name it does not know.
std::optional<GqlAliasKind> alias_kind(std::string_view alias, const GqlMutationReturnContext& context);

// The path bound to an alias in the row, null when none is.
const GqlMutationPathIds* path_of_alias(std::string_view alias, const GqlMutationReturnContext& context);

class GqlMutationEvaluator {
 public:
  GqlMutationEvaluator(const GqlParamMap& params, const GqlMutationReturnContext& context) noexcept
      : params_(params), context_(context) {}

  const GqlMutationReturnContext& context() const noexcept { return context_; }

  Result<GqlValue> eval(const GqlExpr& expr);
  Result<std::optional<bool>> eval_boolean(const GqlExpr& expr);

  Result<GqlValue> binary(GqlBinaryOp op, const GqlExpr& left, const GqlExpr& right);
  Result<GqlValue> case_expr(const GqlExpr* operand, std::span<const GqlCaseBranch> branches, const GqlExpr* else_expr,
                             const SourceSpan& span);
  Result<GqlValue> call(const GqlFunctionCallExpr& call, const SourceSpan& span);

 private:
  // Each step runs in a frame of its own: sanitizer builds keep every local of a function in its frame, so
  // a step that stays on the stack while its children are evaluated holds only what it must.
  Result<GqlValue> eval_kind(const GqlExpr& expr);
  [[gnu::noinline]] Result<GqlValue> parameter(const std::string& name, const SourceSpan& span);
  [[gnu::noinline]] Result<GqlValue> variable(const std::string& name);
  [[gnu::noinline]] Result<GqlValue> property(const GqlPropertyAccessExpr& access, const SourceSpan& span);
  [[gnu::noinline]] Result<GqlValue> unary(const GqlUnaryExpr& unary);
  [[gnu::noinline]] Result<GqlValue> is_null(const GqlIsNullExpr& test);
  [[gnu::noinline]] Result<GqlValue> list(const GqlListExpr& list);
  [[gnu::noinline]] Result<GqlValue> map(const GqlMapExpr& map);
  [[gnu::noinline]] Result<GqlValue> and_or(GqlBinaryOp op, const GqlExpr& left, const GqlExpr& right);
  [[gnu::noinline]] Result<bool> branch_selected(const GqlValue* subject, const GqlCaseBranch& branch,
                                                 const SourceSpan& span);
  [[gnu::noinline]] Result<GraphRowValue> function_argument(const GqlExpr& arg, std::string_view name);
  [[gnu::noinline]] Result<GqlValue> scalar_function(std::uint8_t code, const GqlFunctionCallExpr& call,
                                                     const SourceSpan& span);

  const GqlParamMap& params_;
  const GqlMutationReturnContext& context_;
  std::size_t depth_ = 0;
};

}  // namespace velvaroot::gql_mutation_eval_detail
