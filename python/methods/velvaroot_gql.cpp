// VelvaRoot methods: execute_gql and explain_gql.
//
// Both take the same thirty arguments and treat them alike: the arguments are converted in signature
// order (the first failure ends the call), the mode is checked while the options record is built, the text
// is parsed once with the interpreter lock held to learn which parameters it references, and only those
// values are converted out of `params`. Only then is the engine taken, so a malformed call reports its own
// error even on a closed database. The statement runs (or is explained) with the lock released, and the
// result dict is built after it is taken back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/gql.hpp"
#include "results/gql_plan_dicts.hpp"
#include "results/gql_result_dicts.hpp"
#include "requests/request_dict.hpp"
#include "requests/request_gql.hpp"
#include "core/doc_text.hpp"
#include "core/velvaroot_args.hpp"
#include "core/velvaroot_frame.hpp"

namespace velvaroot::py {

namespace {

// The calling convention both methods register with: positional arguments arrive as a C array with
// their count, and keyword names as a separate tuple, which bind_velvaroot_method sorts into
// slots.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// Both methods take the same parameters; the text signature is the one Python shows and the binder reads.
#define VELVAROOT_GQL_PARAMETERS                                                                                 \
  "query, params=None, *, mode=\"auto\", allow_full_scan=False, max_rows=None, cursor=None, "                    \
  "max_cursor_bytes=None, max_mutation_rows=None, max_mutation_ops=None, max_pipeline_rows=None, "               \
  "max_groups=None, max_collect_items=None, max_union_branches=None, max_subquery_invocations=None, "            \
  "max_subquery_depth=None, max_shortest_path_pairs=None, max_intermediate_bindings=None, max_frontier=None, "   \
  "max_path_hops=None, max_paths_per_start=None, max_order_materialization=None, max_skip=None, "                \
  "max_query_bytes=None, max_param_bytes=None, max_ast_depth=None, max_literal_items=None, include_plan=False, " \
  "profile=False, compact_rows=False, include_vectors=False"

// The arguments execute_gql and explain_gql share, described once for both docstrings.
#define VELVAROOT_GQL_ARGS_DOC                                                                             \
    "Args:\n"                                                                                              \
    "    query: the GQL statement text.\n"                                                                 \
    "    params: None or a dict of parameter values for the $name references of the statement.\n"          \
    "    mode: \"auto\" (default: every statement kind) or \"read_only\" (refuses mutations, index and\n"  \
    "        graph-type changes).\n"                                                                       \
    "    allow_full_scan: bool, default False: let a read pattern without an anchor scan every\n"          \
    "        candidate.\n"                                                                                 \
    "    cursor: None or the next_cursor of the previous page of the same read query.\n"                   \
    "    include_plan: bool, default False: the result carries the plan under \"plan\".\n"                 \
    "    profile: bool, default False: measure elapsed_us and stage timings.\n"                            \
    "    compact_rows: bool, default False: rows are lists in column order instead of dicts.\n"            \
    "    include_vectors: bool, default False: node values carry their dense and sparse vectors.\n"        \
    "    Caps (None takes the default; exceeding one raises VelvaRootError naming it):\n"                  \
    "        max_rows (10000): most result rows of one page.\n"                                            \
    "        max_cursor_bytes (16384): longest cursor accepted.\n"                                         \
    "        max_mutation_rows (10000): most input rows of one mutation.\n"                                \
    "        max_mutation_ops (50000): most write operations of one statement.\n"                          \
    "        max_pipeline_rows (65536): most rows one pipeline stage materializes (aggregation input).\n"  \
    "        max_groups (65536): most groups and DISTINCT keys.\n"                                         \
    "        max_collect_items (65536): most items one collect() gathers.\n"                               \
    "        max_union_branches (16): most UNION branches.\n"                                              \
    "        max_subquery_invocations (4096): most CALL subquery runs.\n"                                  \
    "        max_subquery_depth (2): deepest CALL/EXISTS nesting.\n"                                       \
    "        max_shortest_path_pairs (4096): most endpoint pairs of a shortest-path stage.\n"              \
    "        max_intermediate_bindings (65536): most pattern rows held while matching; also caps rows.\n"  \
    "        max_frontier (65536): largest expansion frontier of one pattern step.\n"                      \
    "        max_path_hops (16, at most 255): largest upper bound of a variable-length pattern.\n"         \
    "        max_paths_per_start (4096): most paths enumerated from one start node.\n"                     \
    "        max_order_materialization (65536): most rows held to sort (ORDER BY).\n"                      \
    "        max_skip (100000): largest SKIP/OFFSET.\n"                                                    \
    "        max_query_bytes (1048576): longest query text.\n"                                             \
    "        max_param_bytes (1048576): total bytes of referenced string, bytes and map-key parameters.\n" \
    "        max_ast_depth (256): deepest expression nesting.\n"                                           \
    "        max_literal_items (10000): most items of one list or map literal or parameter.\n"             \
    "    The caps bound what a run holds: aggregates and ORDER BY ... LIMIT k consume rows as they\n"      \
    "    are produced, so they run over a label of any size at the default caps. A WITH that keeps\n"      \
    "    every row, or an ORDER BY without LIMIT (sorted over at most max_rows rows, with a warning),\n"   \
    "    is where a cap still applies. docs/requests.md says which cap bounds what.\n"

// The part before "\n--\n\n" is the text signature that from_signature builds the spec from, and
// the Slot enum indexes bound arguments by position in this list. Adding or reordering a parameter
// in VELVAROOT_GQL_PARAMETERS needs the same change to Slot and to the tables in option_args.
constexpr const char* kExecuteGqlDoc =
    "execute_gql($self, " VELVAROOT_GQL_PARAMETERS ")\n--\n\n"
    "Run one GQL statement: a read query, a mutation, a property-index or a graph-type statement.\n"
    "\n"
    "Mutations run in one write transaction: all of their changes are committed, or none. The dialect\n"
    "(statements, clauses, functions and what is refused) is described in docs/gql_dialect.md.\n"
    "\n"
    VELVAROOT_GQL_ARGS_DOC
    "\n"
    "Returns:\n"
    "    dict: \"kind\" (\"query\", \"mutation\", \"schema\" or \"index\"), \"columns\", \"rows\", \"next_cursor\"\n"
    "    (str or None), \"stats\" (dict with \"warnings\"), \"mutation_stats\", \"schema_stats\",\n"
    "    \"index_stats\" and \"plan\" (each a dict or None).\n"
    "\n"
    "Raises:\n"
    "    TypeError: an argument of the wrong type; the message names it.\n"
    "    OverflowError: a cap is negative or too large.\n"
    "    ValueError: a parameter exceeds max_param_bytes or max_literal_items.\n"
    "    VelvaRootError: the database is closed, a bad mode, a GQL parse, semantic or parameter error\n"
    "        (with line and column), a cap was exceeded, or the engine refused a write.\n";
// Expands the same parameter list as kExecuteGqlDoc, so both specs bind to identical slots and one
// prepare_call serves both methods.
constexpr const char* kExplainGqlDoc =
    "explain_gql($self, " VELVAROOT_GQL_PARAMETERS ")\n--\n\n"
    "Parse, check and plan one GQL statement without running it, and describe the plan.\n"
    "\n"
    "Takes the same arguments as execute_gql.\n"
    "\n"
    VELVAROOT_GQL_ARGS_DOC
    "\n"
    "Returns:\n"
    "    dict: \"kind\", \"columns\", \"read\", \"mutation\", \"schema\" and \"index\" (the plan of the statement's\n"
    "    kind, the others None), \"caps\" (the effective caps), \"warnings\" and \"notes\".\n"
    "\n"
    "Raises:\n"
    "    TypeError: an argument of the wrong type; the message names it.\n"
    "    OverflowError: a cap is negative or too large.\n"
    "    VelvaRootError: the database is closed, a bad mode, or a GQL parse, semantic or parameter\n"
    "        error (with line and column).\n";

#undef VELVAROOT_GQL_PARAMETERS

// What both methods hand to the engine once their arguments have passed.
struct GqlCall {
  // The statement text, copied out of the Python str; prepare_call parses this same text to
  // collect parameter names and then hands it to the engine.
  std::string query;
  // Built by gql_options_from_py from the converted keyword arguments; its query-size, depth and
  // literal caps also bound the parameter-collecting parse.
  GqlExecutionOptions options;
  // Holds only the parameters the statement references; other keys of the params dict are not
  // converted.
  GqlParamMap params;
};

// Argument slots, in signature order.
enum Slot : std::size_t {
  // Thirty slots, 0 through 29. bound[slot] is nullptr when the caller did not pass that argument,
  // and each converter below reads that as "take the default".
  kQuery = 0,
  kParams,
  kMode,
  kAllowFullScan,
  kMaxRows,
  kCursor,
  kMaxCursorBytes,
  kMaxMutationRows,
  kMaxMutationOps,
  kMaxPipelineRows,
  kMaxGroups,
  kMaxCollectItems,
  kMaxUnionBranches,
  kMaxSubqueryInvocations,
  kMaxSubqueryDepth,
  kMaxShortestPathPairs,
  kMaxIntermediateBindings,
  kMaxFrontier,
  // The one cap held in 8 bits, so option_args converts it apart from the two tables of 64-bit
  // caps that sit on either side of it.
  kMaxPathHops,
  kMaxPathsPerStart,
  kMaxOrderMaterialization,
  kMaxSkip,
  kMaxQueryBytes,
  kMaxParamBytes,
  kMaxAstDepth,
  kMaxLiteralItems,
  kIncludePlan,
  kProfile,
  kCompactRows,
  kIncludeVectors,
};

// A flag: absent takes the default; True, False or a NumPy boolean. None and ints are TypeError.
PyResult<std::optional<bool>> flag_arg(PyObject* object, std::string_view name) {
  // An empty optional leaves the choice of default to the options builder; anything passed, None
  // included, goes through extract_request_bool.
  if (object == nullptr) return std::optional<bool>{};
  PyResult<bool> flag = extract_request_bool(object);
  // The conversion error is wrapped with the parameter's name, which is how the TypeError message
  // comes to name it.
  if (!flag) return py_fail(argument_error(name, std::move(flag.error())));
  return std::optional<bool>{*flag};
}

// A limit: absent or None takes the default; any integer given (0 included) is kept. Out of [0, max] is
// the interpreter's OverflowError; a non-integer TypeError.
PyResult<std::optional<std::uint64_t>> limit_arg(PyObject* object, std::string_view name, std::uint64_t max) {
  // Unlike a flag, a cap treats None the same as a missing argument.
  if (object == nullptr || object == Py_None) return std::optional<std::uint64_t>{};
  // The ceiling is set per call. max_path_hops passes 255, so 300 fails there, while the other
  // caps pass UINT64_MAX and only negative or wider integers fail.
  PyResult<std::uint64_t> value = extract_unsigned(object, max);
  if (!value) return py_fail(argument_error(name, std::move(value.error())));
  return std::optional<std::uint64_t>{*value};
}

// Absent or None, or a str.
PyResult<std::optional<std::string>> optional_str_arg(PyObject* object, std::string_view name) {
  // None counts as absent here; the mode argument, converted separately, has no such allowance.
  if (object == nullptr || object == Py_None) return std::optional<std::string>{};
  // str_arg takes the name itself, so its failure is passed on as it is, without a second
  // wrapping.
  PyResult<std::string> text = str_arg(object, name);
  VR_TRY(text);
  return std::optional<std::string>{std::move(*text)};
}

// Reads one 64-bit cap from its slot, with the message name taken from the spec so it matches the
// signature. On failure the field is left untouched and the error is returned.
PyStatus take_limit(const BoundArguments& bound, Slot slot, const ArgumentSpec& spec,
                    std::optional<std::uint64_t>& field) {
  // UINT64_MAX as the ceiling means any non-negative integer that fits in 64 bits is accepted.
  PyResult<std::optional<std::uint64_t>> value = limit_arg(bound[slot], spec.parameter_name(slot), UINT64_MAX);
  VR_TRY(value);
  field = *value;
  return {};
}

// The flag counterpart of take_limit: the same slot lookup and name, and the field is left
// untouched on failure.
PyStatus take_flag(const BoundArguments& bound, Slot slot, const ArgumentSpec& spec, std::optional<bool>& field) {
  PyResult<std::optional<bool>> value = flag_arg(bound[slot], spec.parameter_name(slot));
  VR_TRY(value);
  field = *value;
  return {};
}

// The keyword options in signature order, each into its field.
PyResult<GqlOptionArgs> option_args(const BoundArguments& bound, const ArgumentSpec& spec) {
  // Every field starts empty. An empty field stands for "not given" and is resolved when
  // gql_options_from_py builds the options.
  GqlOptionArgs a;
  // A missing mode leaves a.mode empty; only a passed mode, None included, must be a str.
  if (PyObject* mode = bound[kMode]; mode != nullptr) {
    // Absent is "auto"; None is no text and fails like any other non-str.
    PyResult<std::string> text = str_arg(mode, "mode");
    VR_TRY(text);
    a.mode = std::move(*text);
  }
  // Each VR_TRY returns at its first failure. With both allow_full_scan=1 and max_rows=-1 passed,
  // only the allow_full_scan error is raised.
  VR_TRY(take_flag(bound, kAllowFullScan, spec, a.allow_full_scan));
  VR_TRY(take_limit(bound, kMaxRows, spec, a.max_rows));
  // cursor is converted between max_rows and max_cursor_bytes because that is where it sits in the
  // signature.
  PyResult<std::optional<std::string>> cursor = optional_str_arg(bound[kCursor], "cursor");
  VR_TRY(cursor);
  a.cursor = std::move(*cursor);
  // Pairs of slot and destination field. The loop order is the reporting order, so this table must
  // keep the signature's order.
  const std::pair<Slot, std::optional<std::uint64_t>*> limits_before_hops[] = {
      {kMaxCursorBytes, &a.max_cursor_bytes},
      {kMaxMutationRows, &a.max_mutation_rows},
      {kMaxMutationOps, &a.max_mutation_ops},
      {kMaxPipelineRows, &a.max_pipeline_rows},
      {kMaxGroups, &a.max_groups},
      {kMaxCollectItems, &a.max_collect_items},
      {kMaxUnionBranches, &a.max_union_branches},
      {kMaxSubqueryInvocations, &a.max_subquery_invocations},
      {kMaxSubqueryDepth, &a.max_subquery_depth},
      {kMaxShortestPathPairs, &a.max_shortest_path_pairs},
      {kMaxIntermediateBindings, &a.max_intermediate_bindings},
      {kMaxFrontier, &a.max_frontier},
  };
  // Each pair is copied by the structured binding, but field is a pointer into a, so the writes
  // land in the options record.
  for (auto [slot, field] : limits_before_hops) {
    VR_TRY(take_limit(bound, slot, spec, *field));
  }
  // Read through limit_arg directly rather than take_limit because the destination takes an 8-bit
  // value and the ceiling is UINT8_MAX.
  PyResult<std::optional<std::uint64_t>> hops = limit_arg(bound[kMaxPathHops], "max_path_hops", UINT8_MAX);
  VR_TRY(hops);
  // limit_arg has already bounded the value to at most 255, so the narrowing cast keeps it
  // unchanged; an empty optional leaves the field empty.
  if (*hops) a.max_path_hops = static_cast<std::uint8_t>(**hops);
  const std::pair<Slot, std::optional<std::uint64_t>*> limits_after_hops[] = {
      {kMaxPathsPerStart, &a.max_paths_per_start},
      {kMaxOrderMaterialization, &a.max_order_materialization},
      {kMaxSkip, &a.max_skip},
      {kMaxQueryBytes, &a.max_query_bytes},
      {kMaxParamBytes, &a.max_param_bytes},
      {kMaxAstDepth, &a.max_ast_depth},
      {kMaxLiteralItems, &a.max_literal_items},
  };
  for (auto [slot, field] : limits_after_hops) {
    VR_TRY(take_limit(bound, slot, spec, *field));
  }
  // The four output flags come last in the signature and so are converted last.
  const std::pair<Slot, std::optional<bool>*> flags[] = {
      {kIncludePlan, &a.include_plan},
      {kProfile, &a.profile},
      {kCompactRows, &a.compact_rows},
      {kIncludeVectors, &a.include_vectors},
  };
  for (auto [slot, field] : flags) {
    VR_TRY(take_flag(bound, slot, spec, *field));
  }
  return a;
}

// Everything before the engine: arguments, options (the mode), the parse that names the referenced
// parameters, and the conversion of exactly those.
PyResult<GqlCall> prepare_call(const ArgumentSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  // Binds the call into slots using the spec; a binding failure ends the call before any value is
  // converted.
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  GqlCall call;
  // query comes first, so a non-str query is the error reported even when every other argument is
  // bad too.
  PyResult<std::string> query = str_arg((*bound)[kQuery], "query");
  VR_TRY(query);
  call.query = std::move(*query);
  // params is only type-checked here: missing, None or a dict passes, and anything else is a
  // TypeError naming params. Its contents wait until the referenced names are known.
  PyObject* params = (*bound)[kParams];
  if (params != nullptr && params != Py_None && !PyDict_Check(params)) {
    return py_fail(argument_error("params", conversion_type_error(params, "dict")));
  }
  // The options are converted before the parse because the parse limits come from them.
  PyResult<GqlOptionArgs> option_values = option_args(*bound, spec);
  VR_TRY(option_values);
  PyResult<GqlExecutionOptions> options = gql_options_from_py(*option_values);
  VR_TRY(options);
  call.options = std::move(*options);
  // Built from the resolved options, so the caps the caller gave, or their defaults, already bound
  // this parse.
  const GqlParseLimits limits{call.options.max_query_bytes, call.options.max_ast_depth, call.options.max_literal_items};
  // The names returned here are the only entries of params that get converted.
  Result<std::vector<std::string>> referenced = gql_parse_collect_params(call.query, limits);
  // Parse failures come back as engine errors and are mapped to Python exceptions the same way the
  // engine's own errors are.
  if (!referenced) return py_fail(engine_error_to_py_err(referenced.error()));
  // params may still be nullptr or None here. The options go along because the max_param_bytes and
  // max_literal_items caps apply to the converted values.
  PyResult<GqlParamMap> converted = parse_gql_params(params, *referenced, call.options);
  VR_TRY(converted);
  call.params = std::move(*converted);
  return call;
}

// Runs the statement; everything up to the engine is shared with explain_gql through prepare_call.
PyResult<OwnedRef> velvaroot_execute_gql(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "execute_gql", kExecuteGqlDoc);
  PyResult<GqlCall> call = prepare_call(spec, self, args, nargs, kwnames);
  VR_TRY(call);
  // Copied out before the call so the converter lambda captures a plain bool by value. It decides
  // whether rows become lists or dicts when the result dict is built.
  const bool compact_rows = call->options.compact_rows;
  // with_engine gives the Database to the lambda, and finish converts a success into the Python
  // result. The lambda captures call by reference, which is valid because with_engine runs it
  // before returning its outcome.
  return finish(
      with_engine(self,
                  [&](Database& db) { return gql_execute_statement(db, call->query, call->params, call->options); }),
      [compact_rows](GqlExecutionResult&& result) { return gql_execution_result_to_py_dict(result, compact_rows); });
}

// Same preparation as execute_gql, but the statement is planned rather than run, and the plan
// becomes the result dict.
PyResult<OwnedRef> velvaroot_explain_gql(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "explain_gql", kExplainGqlDoc);
  PyResult<GqlCall> call = prepare_call(spec, self, args, nargs, kwnames);
  VR_TRY(call);
  return finish(
      with_engine(self,
                  [&](Database& db) { return gql_explain_statement(db, call->query, call->params, call->options); }),
      [](GqlExplainPlan&& plan) { return gql_plan_to_py_dict(plan); });
}

// Both entries use the fastcall-with-keywords convention and carry the docstring whose head is the
// text signature.
const NumberedMethod kGqlMethods[] = {
    {61, {"execute_gql", fastcall_method<velvaroot_execute_gql>(), kFastcall, kExecuteGqlDoc}},
    {62, {"explain_gql", fastcall_method<velvaroot_explain_gql>(), kFastcall, kExplainGqlDoc}},
};

}  // namespace

// The table has static storage, so the span returned here stays valid for the life of the module.
std::span<const NumberedMethod> gql_methods() {
  return kGqlMethods;
}

}  // namespace velvaroot::py
