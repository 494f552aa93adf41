/*
 * Turns the engine's explain plan for a GQL statement into nested Python dicts. There is one
 * converter per record type, and each one creates a fresh dict and fills its keys with put in a
 * fixed order. gql_plan_to_py_dict is the entry point: it passes each optional section (read,
 * mutation, schema, index) to optional_section, which yields None or the converted dict. The
 * mutation converter reuses native_plan_to_py_dict for its read prefix. Converters that can fail
 * return PyResult and are checked with VR_TRY right after the call, so the first failure returns
 * before any later key is added and the partly filled dict is dropped.
 */
#include "results/gql_plan_dicts.hpp"

#include <optional>
#include <string>
#include <utility>

#include "api/queries.hpp"
#include "core/py_dict_build.hpp"
#include "results/query_plan_dicts.hpp"

namespace velvaroot::py {

namespace {

// The shared None object is used below for every absent value, so a missing text or count reaches
// Python as None rather than as an empty str or 0.
OwnedRef none() {
  return OwnedRef::borrow(Py_None);
}

OwnedRef optional_text(const std::optional<std::string>& text) {
  return text ? make_str(*text) : none();
}

OwnedRef optional_u64(const std::optional<std::uint64_t>& value) {
  return value ? u64(*value) : none();
}

// A section the plan may lack: None, or the converted section.
template <class Section, class Convert>
PyResult<OwnedRef> optional_section(const std::optional<Section>& section, Convert convert) {
  // Convert runs only on an engaged optional, and the None branch cannot fail, so any error the
  // caller's VR_TRY sees comes from Convert.
  if (!section) return none();
  return convert(*section);
}

// Nothing here is checked with VR_TRY, so this returns a bare OwnedRef and native_plan_to_py_dict
// puts it directly.
OwnedRef read_caps_to_py_dict(const GqlReadPlanCaps& caps) {
  OwnedRef dict = created(PyDict_New());
  PyObject* d = dict.get();
  put(d, "allow_full_scan", boolean(caps.allow_full_scan));
  // Keys follow this list's order, after allow_full_scan. A braced list in a range-for deduces a
  // single std::initializer_list type, so every limit here must share one type; a field of another
  // type would stop this from compiling rather than convert silently.
  for (auto [key, limit] :
       {std::pair{"max_rows", caps.max_rows}, std::pair{"max_intermediate_bindings", caps.max_intermediate_bindings},
        std::pair{"max_skip", caps.max_skip}, std::pair{"max_query_bytes", caps.max_query_bytes},
        std::pair{"max_param_bytes", caps.max_param_bytes}, std::pair{"max_ast_depth", caps.max_ast_depth},
        std::pair{"max_literal_items", caps.max_literal_items}}) {
    put(d, key, u64(limit));
  }
  return dict;
}

OwnedRef row_ops_to_py_list(const std::vector<NativePlanRowOp>& ops) {
  // The list is created at full length and each slot is filled exactly once. PyList_SetItem steals
  // the reference that release hands over, so the name string is not kept here.
  OwnedRef list = created(PyList_New(static_cast<Py_ssize_t>(ops.size())));
  for (std::size_t i = 0; i < ops.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), make_str(native_plan_row_op_name(ops[i])).release());
  }
  return list;
}

PyResult<OwnedRef> schema_target_to_py_dict(const GqlSchemaPlanTarget& target) {
  OwnedRef dict = created(PyDict_New());
  PyObject* d = dict.get();
  put(d, "target_kind", make_str(target.target_kind));
  // label and action are optional texts that become None when missing, while target_kind is always
  // a str.
  put(d, "label", optional_text(target.label));
  put(d, "action", optional_text(target.action));
  return dict;
}

PyResult<OwnedRef> index_field_to_py_dict(const GqlIndexPlanField& field) {
  OwnedRef dict = created(PyDict_New());
  PyObject* d = dict.get();
  put(d, "source", make_str(field.source));
  put(d, "key", optional_text(field.key));
  put(d, "field", optional_text(field.field));
  return dict;
}

// Keys come out as target_kind, label, fields, kind, action, compound. The nested fields list is
// the only step here that is checked for failure.
PyResult<OwnedRef> index_target_to_py_dict(const GqlIndexPlanTarget& target) {
  OwnedRef dict = created(PyDict_New());
  PyObject* d = dict.get();
  put(d, "target_kind", make_str(target.target_kind));
  put(d, "label", optional_text(target.label));
  PyResult<OwnedRef> fields = dict_list(target.fields, index_field_to_py_dict);
  VR_TRY(fields);
  put(d, "fields", std::move(*fields));
  put(d, "kind", optional_text(target.kind));
  // Every target the index explain builds names its action; an empty text would be no action at all.
  put(d, "action", target.action.empty() ? none() : make_str(target.action));
  put(d, "compound", boolean(target.compound));
  return dict;
}

PyResult<OwnedRef> mutation_op_to_py_dict(const GqlMutationExplainOp& op) {
  OwnedRef dict = created(PyDict_New());
  PyObject* d = dict.get();
  put(d, "op", make_str(op.op));
  // target_alias is None when the op names no alias; the other three keys are always strings.
  put(d, "target_alias", optional_text(op.target_alias));
  put(d, "row_multiplicity", make_str(op.row_multiplicity));
  put(d, "detail", make_str(op.detail));
  return dict;
}

PyResult<OwnedRef> read_prefix_to_py_dict(const GqlMutationReadPrefixPlan& prefix) {
  OwnedRef dict = created(PyDict_New());
  PyObject* d = dict.get();
  // The graph row target is a whole read plan, converted by the native_plan_to_py_dict that the
  // header declares. So it carries the same keys as the top-level read section, or is None.
  PyResult<OwnedRef> target = optional_section(prefix.graph_row_target, native_plan_to_py_dict);
  VR_TRY(target);
  put(d, "graph_row_target", std::move(*target));
  put(d, "internal_columns", text_list(prefix.internal_columns));
  put(d, "target_aliases", text_list(prefix.target_aliases));
  put(d, "expression_columns", u64(prefix.expression_columns));
  return dict;
}

PyResult<OwnedRef> return_plan_to_py_dict(const GqlMutationReturnPlan& plan) {
  OwnedRef dict = created(PyDict_New());
  PyObject* d = dict.get();
  put(d, "columns", text_list(plan.columns));
  put(d, "order_items", u64(plan.order_items));
  put(d, "skip", u64(plan.skip));
  // Only limit is optional and becomes None when absent; skip is always an int, even when it is 0.
  put(d, "limit", optional_u64(plan.limit));
  put(d, "post_commit_hydration", make_str(plan.post_commit_hydration));
  return dict;
}

// read_prefix and return_plan may each be None, while operations is always a list, empty when
// there are no ops.
PyResult<OwnedRef> mutation_to_py_dict(const GqlMutationExplain& mutation) {
  OwnedRef dict = created(PyDict_New());
  PyObject* d = dict.get();
  PyResult<OwnedRef> prefix = optional_section(mutation.read_prefix, read_prefix_to_py_dict);
  VR_TRY(prefix);
  put(d, "read_prefix", std::move(*prefix));
  PyResult<OwnedRef> ops = dict_list(mutation.operations, mutation_op_to_py_dict);
  VR_TRY(ops);
  put(d, "operations", std::move(*ops));
  PyResult<OwnedRef> returned = optional_section(mutation.return_plan, return_plan_to_py_dict);
  VR_TRY(returned);
  put(d, "return_plan", std::move(*returned));
  put(d, "would_create_node_labels", text_list(mutation.would_create_node_labels));
  put(d, "would_create_edge_labels", text_list(mutation.would_create_edge_labels));
  put(d, "uses_transaction_snapshot", boolean(mutation.uses_transaction_snapshot));
  put(d, "uses_write_txn", boolean(mutation.uses_write_txn));
  put(d, "replacement_adapters", boolean(mutation.replacement_adapters));
  put(d, "atomic_commit", boolean(mutation.atomic_commit));
  return dict;
}

}  // namespace

// The same converter serves the top-level read section and a mutation's read prefix. native_plan
// is None when the read plan has none; otherwise the result of query_plan_to_py_dict is checked
// before pushed_down and the later keys are added.
PyResult<OwnedRef> native_plan_to_py_dict(const GqlReadPlan& read) {
  OwnedRef dict = created(PyDict_New());
  PyObject* d = dict.get();
  put(d, "columns", text_list(read.columns));
  put(d, "target", make_str(gql_read_target_kind_name(read.target)));
  if (read.native_plan) {
    PyResult<OwnedRef> native = query_plan_to_py_dict(*read.native_plan);
    VR_TRY(native);
    put(d, "native_plan", std::move(*native));
  } else {
    put(d, "native_plan", none());
  }
  put(d, "pushed_down", text_list(read.pushed_down));
  put(d, "residual", text_list(read.residual));
  put(d, "projection", text_list(read.projection));
  // Row ops become a plain list of names from native_plan_row_op_name, not dicts.
  put(d, "row_ops", row_ops_to_py_list(read.row_ops));
  put(d, "caps", read_caps_to_py_dict(read.caps));
  put(d, "warnings", text_list(read.warnings));
  return dict;
}

PyResult<OwnedRef> gql_schema_plan_to_py_dict(const GqlSchemaPlan& schema) {
  OwnedRef dict = created(PyDict_New());
  PyObject* d = dict.get();
  put(d, "operation", make_str(schema.operation));
  PyResult<OwnedRef> targets = dict_list(schema.targets, schema_target_to_py_dict);
  VR_TRY(targets);
  put(d, "targets", std::move(*targets));
  put(d, "replaces_entire_catalog", boolean(schema.replaces_entire_catalog));
  put(d, "publishes_manifest", boolean(schema.publishes_manifest));
  put(d, "validates_existing_data", boolean(schema.validates_existing_data));
  put(d, "uses_core_write_queue", boolean(schema.uses_core_write_queue));
  put(d, "side_effect_free", boolean(schema.side_effect_free));
  // options is a separate nested dict put last. Each value is None when its optional is empty,
  // which keeps an unset option apart from an explicit 0.
  OwnedRef options = created(PyDict_New());
  put(options.get(), "max_violations", optional_u64(schema.options.max_violations));
  put(options.get(), "chunk_size", optional_u64(schema.options.chunk_size));
  put(options.get(), "scan_limit", optional_u64(schema.options.scan_limit));
  put(d, "options", std::move(options));
  return dict;
}

PyResult<OwnedRef> gql_index_plan_to_py_dict(const GqlIndexPlan& index) {
  OwnedRef dict = created(PyDict_New());
  PyObject* d = dict.get();
  put(d, "operation", make_str(index.operation));
  PyResult<OwnedRef> targets = dict_list(index.targets, index_target_to_py_dict);
  VR_TRY(targets);
  put(d, "targets", std::move(*targets));
  put(d, "uses_core_write_queue", boolean(index.uses_core_write_queue));
  put(d, "publishes_manifest", boolean(index.publishes_manifest));
  put(d, "creates_labels", boolean(index.creates_labels));
  put(d, "schedules_background_build", boolean(index.schedules_background_build));
  put(d, "drops_index_data_async", boolean(index.drops_index_data_async));
  put(d, "side_effect_free", boolean(index.side_effect_free));
  return dict;
}

PyResult<OwnedRef> gql_options_to_py_dict(const GqlExplainCaps& caps) {
  OwnedRef dict = created(PyDict_New());
  PyObject* d = dict.get();
  put(d, "allow_full_scan", boolean(caps.allow_full_scan));
  // The limits in their declaration order, with max_path_hops (held apart: it is 8 bits wide) shown right
  // after max_frontier.
  for (const GqlExecutionLimit& limit : caps.limits) {
    // The limit name is copied into a std::string to get the null-terminated key that c_str
    // provides for put.
    put(d, std::string(limit.name).c_str(), u64(limit.value));
    // max_path_hops is added only when a limit named max_frontier is met, and directly after it.
    // Example: limits ending with max_frontier, max_paths_per_start give keys max_frontier,
    // max_path_hops, max_paths_per_start.
    if (limit.name == "max_frontier") put(d, "max_path_hops", u64(caps.max_path_hops));
  }
  return dict;
}

// kind and columns come first. Each of the four sections is None unless the plan holds it, and
// caps is converted unconditionally because every plan carries explain caps.
PyResult<OwnedRef> gql_plan_to_py_dict(const GqlExplainPlan& plan) {
  OwnedRef dict = created(PyDict_New());
  PyObject* d = dict.get();
  put(d, "kind", make_str(gql_statement_kind_name(plan.kind)));
  put(d, "columns", text_list(plan.columns));
  PyResult<OwnedRef> read = optional_section(plan.read, native_plan_to_py_dict);
  VR_TRY(read);
  put(d, "read", std::move(*read));
  PyResult<OwnedRef> mutation = optional_section(plan.mutation, mutation_to_py_dict);
  VR_TRY(mutation);
  put(d, "mutation", std::move(*mutation));
  PyResult<OwnedRef> schema = optional_section(plan.schema, gql_schema_plan_to_py_dict);
  VR_TRY(schema);
  put(d, "schema", std::move(*schema));
  PyResult<OwnedRef> index = optional_section(plan.index, gql_index_plan_to_py_dict);
  VR_TRY(index);
  put(d, "index", std::move(*index));
  PyResult<OwnedRef> caps = gql_options_to_py_dict(plan.caps);
  VR_TRY(caps);
  put(d, "caps", std::move(*caps));
  put(d, "warnings", text_list(plan.warnings));
  put(d, "notes", text_list(plan.notes));
  return dict;
}

}  // namespace velvaroot::py
