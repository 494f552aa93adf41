// A parsed read query made runnable: preparation runs the semantic checks and keeps what the later steps
// need; lowering picks one of two target forms (one graph-row request for a single MATCH ... RETURN, a graph
// pipeline for everything else) and builds it with its options, output columns, warnings and notes. A
// graph-row read is then configured (constant ORDER BY keys tested, SKIP and LIMIT fixed, the page window
// and order-materialization bound set) before a read view is taken, and runs one page.
//
// Everything here runs on the caller's thread and keeps nothing between calls; the prepared read and the
// lowered read belong to the call. The first failure ends a step and nothing partial is returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "gql/parser/ast.hpp"
#include "gql/check/check.hpp"
#include "gql/lower/lower_pattern.hpp"
#include "gql/lower/lower_target.hpp"
#include "gql/check/options.hpp"
#include "gql/check/params.hpp"
#include "gql/check/value.hpp"

namespace velvaroot {

struct QueryReadContext;             // query/query_read_context.hpp
struct CompiledGraphRowQuery;        // rows/plan/compiled_query.hpp
struct GraphRowPage;                 // rows/exec/page.hpp
struct SecondaryIndexFailureNotice;  // query/index_lookups.hpp
class GraphValue;                    // rows/values/value.hpp

// What a read hands back: the terminal RETURN's items, or for RETURN * the aliases it makes visible
// (GqlCheckedNames, scope order) with the spans that bound them.
struct GqlReadOutput {
  GqlCheckedProjectionItems items;
  GqlParamSpans star_spans;  // RETURN * only; an alias without an entry reports at `return_span`
  SourceSpan return_span;
};

struct GqlPreparedRead {
  GqlQuery query;  // as parsed
  GqlCheckedQuery checked;
  std::vector<std::string> parameter_names;  // referenced, byte order, each once
  GqlParamSpans parameter_spans;
  std::vector<std::string> aliases;  // visible names the first body left, scope order
  GqlAliasMap alias_map;             // every bound name, anonymous nodes included
  GqlReadOutput output;
  // The checked MATCH clauses when the query has the graph-row shape; empty otherwise.
  std::vector<GqlCheckedMatchClause> match_clauses;
};

enum class GqlReadForm : std::uint8_t { GraphRow, Pipeline };

// GraphRow exactly when the query has the graph-row shape without RETURN DISTINCT, does not open with
// OPTIONAL MATCH, and no stage (nor any UNION branch's stage) holds an aggregate, a CALL subquery or an
// EXISTS subquery.
GqlReadForm gql_read_form(const GqlQuery& query);

// One output column of a read: its name, the expression computing it and the span errors about it report.
struct GqlReadColumn {
  std::string name;
  GqlExpr expr;
  SourceSpan span;
};

// The skip and LIMIT of a graph-row read once evaluated.
struct GqlSkipLimit {
  std::uint64_t skip = 0;
  std::optional<std::uint64_t> limit;
};

// A lowered read. `target` holds the request of either form; the rest travels beside it.
struct GqlLoweredRead {
  GqlReadTarget target;
  GqlReadOutput output;
  std::vector<std::string> warnings;  // sorted, each once; a result's warnings start from these
  std::vector<std::string> notes;     // sorted, each once; explain plans show them
  std::vector<GqlExpr> residual;      // predicates left to the request's WHERE (or the pipeline's stages)
  std::vector<GqlLoweringNote> pushed_down;
  SourceSpan body_span;
  SourceSpan return_span;
  // Graph-row form only: what configuration and error mapping need of the query.
  GqlAliasKinds scope;
  std::optional<SourceSpan> first_match_span;
  std::vector<GqlOrderItem> order_by;  // the final RETURN's, RETURN aliases not yet resolved
  std::optional<GqlExpr> skip;
  std::optional<GqlExpr> limit;
  std::optional<std::uint64_t> limit_value;  // set by gql_configure_graph_row_target
};

// Runs the semantic checks (their error unchanged) and records the referenced parameters, the scope, the
// terminal RETURN and, for the graph-row shape, copies of the checked MATCH clauses.
Result<GqlPreparedRead> gql_prepare_read_statement(GqlQuery query, const GqlParamMap& params);

// Builds the target of the form gql_read_form picks. A graph-row read refuses a MATCH clause with several
// comma-separated patterns (GqlUnsupported "multiple MATCH patterns"); errors of the lowering steps pass
// through. With allow_full_scan an unanchored pattern carries the warning "full scan explicitly allowed for
// unanchored graph pattern".
Result<GqlLoweredRead> gql_lower_read_statement(const GqlPreparedRead& prepared, const GqlParamMap& params,
                                                const GqlExecutionOptions& options);

// One column per RETURN item in order, or per visible alias of RETURN * (a variable reference).
std::vector<GqlReadColumn> gql_output_columns(const GqlLoweredRead& read);

// Their names, in order.
std::vector<std::string> gql_result_column_names(const GqlLoweredRead& read);

// The ORDER BY items of a graph-row read with RETURN aliases resolved and keys that can never be order atoms
// refused; the first failure is returned and no keys with it.
Result<std::vector<GqlOrderItem>> gql_lower_order_keys(const GqlLoweredRead& read);

// ---- Running a graph-row read ----

// Keys that do not depend on the row are evaluated once here and must give an orderable atom (null,
// boolean, integer, finite float, string, bytes); the rest are judged by the page.
Result<void> gql_check_order_by_keys(const std::vector<GqlOrderItem>& keys, const GqlLoweredRead& read,
                                     const GqlParamMap& params);

// SKIP/OFFSET (0 when absent, at most max_skip) and the optional LIMIT, with RETURN aliases resolved.
Result<GqlSkipLimit> gql_apply_skip_limit(const GqlLoweredRead& read, const GqlParamMap& params,
                                          const GqlExecutionOptions& options);

// Lowers the keys into the request's order items and fixes the page window: limit = max(1, min(
// max_intermediate_bindings, max_rows, LIMIT)), and the page-limit and order-materialization bounds are
// raised only as far as that window needs. A failing key leaves the read unchanged.
Result<void> gql_configure_graph_row_target(GqlLoweredRead& read, const std::vector<GqlOrderItem>& keys,
                                            const GqlSkipLimit& window, std::uint64_t max_rows,
                                            std::uint64_t max_intermediate_bindings);

// The three steps above in order, with the options' max_rows and max_intermediate_bindings: what a
// graph-row read needs before its page. Returns the lowered keys (explain shows them) and the window.
struct GqlPreparedGraphRowPage {
  std::vector<GqlOrderItem> keys;
  GqlSkipLimit window;
};
Result<GqlPreparedGraphRowPage> gql_prepare_graph_row_page(GqlLoweredRead& read, const GqlParamMap& params,
                                                           const GqlExecutionOptions& options);

// Compiles the graph-row request with its LIMIT, named paths and edge ids; a full-scan refusal becomes
// GqlSemantic FullScanNotAllowed at the first MATCH clause (else the RETURN).
Result<CompiledGraphRowQuery> gql_normalize_graph_row_target(const GqlLoweredRead& read);

// One page over the admitted read view: compile, decode and resume the cursor, execute; full-scan and ORDER
// BY orderability failures become GQL semantic errors. The unusable secondary indexes a failed page met
// go to `failed_page_notices` when given, so that the caller still reports them.
Result<GraphRowPage> gql_run_graph_row_page(const QueryReadContext& ctx, const GqlLoweredRead& read,
                                            std::vector<SecondaryIndexFailureNotice>* failed_page_notices = nullptr);

// The same two mappings for errors of a pipeline read or a mutation's read prefix: full scan at the query
// body, ORDER BY at the RETURN. Other errors come back unchanged.
EngineError gql_wrap_execution_error(EngineError error, const GqlLoweredRead& read);

std::vector<GqlValue> gql_convert_result_row(std::vector<GraphValue> row);
std::vector<std::vector<GqlValue>> gql_convert_result_rows(std::vector<std::vector<GraphValue>> rows);

}  // namespace velvaroot
