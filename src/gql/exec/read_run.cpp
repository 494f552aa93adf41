// Configuring and running a lowered graph-row read, and mapping what the graph-row machinery reports into
// the errors a GQL caller sees.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "common/saturating.hpp"
#include "gql/lower/hidden_columns.hpp"
#include "gql/lower/lower_return.hpp"
#include "gql/lower/read.hpp"
#include "query/node_planner.hpp"
#include "rows/exec/page.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/plan/cursor_checks.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {
namespace {

// Every order-related refusal is reported as the same InvalidReturnExpression with the fixed
// order-atom message; only the span differs.
EngineError order_atom_error(const SourceSpan& span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::string(kGqlOrderAtomMessage), span);
}

// Null, bool, int, uint, string and bytes can order rows. A float qualifies only when finite, so
// NaN and the infinities are refused, and every other kind is refused.
bool orderable_atom(const GqlValue& value) {
  switch (value.kind()) {
    case GqlValueKind::Null:
    case GqlValueKind::Bool:
    case GqlValueKind::Int:
    case GqlValueKind::UInt:
    case GqlValueKind::String:
    case GqlValueKind::Bytes:
      return true;
    case GqlValueKind::Float:
      return std::isfinite(value.as<double>());
    default:
      return false;
  }
}

// The graph-row compiler and runtime name the option in every refusal of an unanchored pattern.
bool is_full_scan_refusal(const EngineError& error) {
  // Recognition goes by message text alone: an InvalidOperation counts only if its message
  // contains one of these two phrases, so any change to those messages stops the remapping.
  if (error.kind() != ErrorKind::InvalidOperation) return false;
  const std::string& m = error.message();
  return m.find("allow_full_scan=true") != std::string::npos || m.find("or allow_full_scan") != std::string::npos;
}

// Also matched by text: any InvalidOperation whose message mentions one of these three phrases is
// treated as an order refusal.
bool is_order_refusal(const EngineError& error) {
  if (error.kind() != ErrorKind::InvalidOperation) return false;
  const std::string& m = error.message();
  return m.find("ORDER BY") != std::string::npos || m.find("order contexts") != std::string::npos ||
         m.find("orderable") != std::string::npos;
}

EngineError full_scan_error(const EngineError& error, const SourceSpan& span) {
  return EngineError::gql_semantic(GqlSemanticCode::FullScanNotAllowed, error.message(), span);
}

// Errors point at the first MATCH when one exists, and otherwise at the RETURN clause.
SourceSpan match_or_return_span(const GqlLoweredRead& read) {
  return read.first_match_span.value_or(read.return_span);
}

// Configuration only applies to graph-row targets; a read with any other target gets
// InvalidOperation.
Result<GqlGraphRowTarget*> graph_row_of(GqlLoweredRead& read) {
  auto* row = std::get_if<GqlGraphRowTarget>(&read.target);
  if (row == nullptr) return std::unexpected(EngineError::invalid_operation("GQL read is not a graph-row target"));
  return row;
}

// RETURN aliases in the expression are replaced before evaluation. `clause` ("SKIP" or "LIMIT")
// names the clause in the evaluator's errors.
Result<std::uint64_t> resolve_and_eval(const GqlExpr& expr, const GqlReturnAliasMap& aliases,
                                       const GqlLoweredRead& read, const GqlParamMap& params, std::string_view clause) {
  auto resolved = gql_return_aliases(expr, aliases, read.scope);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return gql_eval_skip_limit_value(*resolved, read.scope, params, clause);
}

}  // namespace

// Only keys that do not depend on a row are evaluated here. Row-dependent keys are left to the
// page, so a constant NaN or list key fails before any read starts.
Result<void> gql_check_order_by_keys(const std::vector<GqlOrderItem>& keys, const GqlLoweredRead& read,
                                     const GqlParamMap& params) {
  if (keys.empty()) return {};
  // Constant keys are evaluated outside any row: the context holds nothing a key could read.
  auto context = gql_graph_row_eval_context(nullptr, read.scope, {});
  // If the context cannot be built, that error is returned before any key is examined.
  if (!context) return std::unexpected(std::move(context.error()));
  for (const GqlOrderItem& key : keys) {
    if (gql_expr_depends_on_row(key.expr, read.scope)) continue;  // judged per row by the page
    auto value = gql_eval_constant_value(key.expr, read.scope, params);
    // The evaluator's own reason is not what the caller needs: the key cannot order rows either way.
    if (!value || !orderable_atom(*value)) return std::unexpected(order_atom_error(key.span));
  }
  return {};
}

// SKIP is capped by `max_skip`; LIMIT is not capped here, because the page window clamps it later.
// An absent clause keeps the default of `GqlSkipLimit`.
Result<GqlSkipLimit> gql_apply_skip_limit(const GqlLoweredRead& read, const GqlParamMap& params,
                                          const GqlExecutionOptions& options) {
  const GqlReturnAliasMap aliases = gql_return_alias_map(read.output.items);
  GqlSkipLimit out;
  if (read.skip) {
    auto skip = resolve_and_eval(*read.skip, aliases, read, params, "SKIP");
    if (!skip) return std::unexpected(std::move(skip.error()));
    // For example, with max_skip=1000, SKIP 1000 passes and SKIP 1001 fails at the SKIP
    // expression's span.
    if (*skip > options.max_skip) {
      return std::unexpected(EngineError::gql_semantic(
          GqlSemanticCode::InvalidReturnExpression,
          "SKIP/OFFSET value " + std::to_string(*skip) + " exceeds max_skip=" + std::to_string(options.max_skip),
          read.skip->span));
    }
    out.skip = *skip;
  }
  if (read.limit) {
    auto limit = resolve_and_eval(*read.limit, aliases, read, params, "LIMIT");
    if (!limit) return std::unexpected(std::move(limit.error()));
    out.limit = *limit;
  }
  return out;
}

// Runs the steps in a fixed order: lower the ORDER BY keys, check the constant keys, evaluate SKIP
// and LIMIT, then configure the target. The keys and window are returned for the caller's later
// use.
Result<GqlPreparedGraphRowPage> gql_prepare_graph_row_page(GqlLoweredRead& read, const GqlParamMap& params,
                                                           const GqlExecutionOptions& options) {
  auto keys = gql_lower_order_keys(read);
  if (!keys) return fail(std::move(keys.error()));
  if (Status checked = gql_check_order_by_keys(*keys, read, params); !checked) return fail(std::move(checked.error()));
  auto window = gql_apply_skip_limit(read, params, options);
  if (!window) return fail(std::move(window.error()));
  if (Status configured =
          gql_configure_graph_row_target(read, *keys, *window, options.max_rows, options.max_intermediate_bindings);
      !configured) {
    return fail(std::move(configured.error()));
  }
  return GqlPreparedGraphRowPage{std::move(*keys), *window};
}

Result<void> gql_configure_graph_row_target(GqlLoweredRead& read, const std::vector<GqlOrderItem>& keys,
                                            const GqlSkipLimit& window, std::uint64_t max_rows,
                                            std::uint64_t max_intermediate_bindings) {
  auto row = graph_row_of(read);
  if (!row) return std::unexpected(std::move(row.error()));
  auto order = gql_lower_order_items(keys, read.scope);
  if (!order) return std::unexpected(std::move(order.error()));

  GraphRowQuery& q = (*row)->query;
  q.order_by = std::move(*order);
  q.page.skip = window.skip;
  read.limit_value = window.limit;
  // The page limit is the smallest of the two caps and the LIMIT, but never below 1. For example,
  // with bindings 500, rows 1000 and LIMIT 20, the limit is 20. LIMIT 0 gives 0, which is raised
  // to 1, while `read.limit_value` keeps the real 0.
  std::uint64_t page_limit = std::min(max_intermediate_bindings, max_rows);
  if (window.limit) page_limit = std::min(page_limit, *window.limit);
  page_limit = std::max<std::uint64_t>(page_limit, 1);
  q.page.limit = page_limit;
  // This only ever raises the option, so a larger value that is already set survives.
  q.options.max_page_limit = std::max(q.options.max_page_limit, page_limit);
  // The first page holds skip + page_limit rows plus one look-ahead row that tells whether another page
  // follows; when the LIMIT ends the run within this page no look-ahead is needed.
  const bool limit_ends_run = window.limit && page_limit >= *window.limit;
  // For example, with SKIP 10, page limit 20 and LIMIT 20, the run ends in this page, so 30 rows
  // are held. With no LIMIT and page limit 500, 10 + 500 + 1 = 511 rows are held. Saturating adds
  // keep a huge SKIP from wrapping around.
  const std::uint64_t held = saturating::add(
      saturating::add(window.skip, page_limit), limit_ends_run ? 0 : 1);
  q.options.max_order_materialization = std::max(q.options.max_order_materialization, held);
  return {};
}

// Only a full-scan refusal is rewritten, to FullScanNotAllowed at the MATCH span. Every other
// compile error passes through unchanged.
Result<CompiledGraphRowQuery> gql_normalize_graph_row_target(const GqlLoweredRead& read) {
  const auto* row = std::get_if<GqlGraphRowTarget>(&read.target);
  if (row == nullptr) return std::unexpected(EngineError::invalid_operation("GQL read is not a graph-row target"));
  auto compiled = graph_row_compile_query(row->query, row->edge_ids, read.limit_value, row->fixed_paths, nullptr);
  if (!compiled && is_full_scan_refusal(compiled.error())) {
    return std::unexpected(full_scan_error(compiled.error(), match_or_return_span(read)));
  }
  return compiled;
}

// Compiles the target, decodes the cursor, derives the resume point and executes one page. Errors
// from the cursor steps come back unchanged.
Result<GraphRowPage> gql_run_graph_row_page(const QueryReadContext& ctx, const GqlLoweredRead& read,
                                            std::vector<SecondaryIndexFailureNotice>* failed_page_notices) {
  auto compiled = gql_normalize_graph_row_target(read);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  auto cursor = graph_row_cursor_decode(compiled->page, compiled->options);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  auto resume = graph_row_resume_from_cursor(std::move(*cursor), compiled->page, compiled->at_epoch);
  if (!resume) return std::unexpected(std::move(resume.error()));
  auto page = graph_row_execute_page(ctx, *compiled, *resume, failed_page_notices);
  if (page) return page;
  // The full-scan check comes first, so a message that matches both tests is reported as a
  // full-scan error.
  if (is_full_scan_refusal(page.error())) {
    return std::unexpected(full_scan_error(page.error(), match_or_return_span(read)));
  }
  if (is_order_refusal(page.error())) {
    // The error points at the first ORDER BY item when there is one, and otherwise at RETURN.
    return std::unexpected(order_atom_error(read.order_by.empty() ? read.return_span : read.order_by.front().span));
  }
  return page;
}

EngineError gql_wrap_execution_error(EngineError error, const GqlLoweredRead& read) {
  // Same precedence as the page run, but the errors point at the whole body and at RETURN.
  if (is_full_scan_refusal(error)) return full_scan_error(error, read.body_span);
  if (is_order_refusal(error)) return order_atom_error(read.return_span);
  return error;
}

// Each value is moved through the GQL conversion, and the column order is kept.
std::vector<GqlValue> gql_convert_result_row(std::vector<GraphValue> row) {
  std::vector<GqlValue> out;
  out.reserve(row.size());
  for (GraphValue& value : row) out.push_back(gql_result_value_from_graph(std::move(value)));
  return out;
}

std::vector<std::vector<GqlValue>> gql_convert_result_rows(std::vector<std::vector<GraphValue>> rows) {
  std::vector<std::vector<GqlValue>> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(gql_convert_result_row(std::move(row)));
  return out;
}

}  // namespace velvaroot
