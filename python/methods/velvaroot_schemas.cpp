// VelvaRoot methods: node, edge and graph schemas (set, check, drop, get, list, alter).
//
// Arguments are converted in the order label, the type of schema, max_violations, chunk_size, scan_limit,
// and only then is the schema dict parsed, so the first bad argument is the one reported. Publications run on
// the coordinator; checks, gets and lists read one view on this thread with the interpreter lock released.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/database_schemas.hpp"
#include "core/doc_text.hpp"
#include "core/py_lists.hpp"
#include "requests/request_dict.hpp"
#include "requests/request_schemas.hpp"
#include "results/schema_info_results.hpp"
#include "core/velvaroot_args.hpp"
#include "core/velvaroot_frame.hpp"

namespace velvaroot::py {

namespace {

// Docstring for set_node_schema. Its first line, ending in "--", is in CPython's text-signature
// form, and the body hands this same string to ArgumentSpec::from_signature. The body reads label
// from bound slot 0, schema from slot 1 and the options from slot 2, and it passes 1 as the
// max_violations default, matching the signature here. VR_DOC_ARG_SCHEMA_SCAN takes that default
// as text, so both places have to change together.
constexpr const char* kSetNodeDoc =
    "set_node_schema($self, label, schema, *, max_violations=1, chunk_size=4096, scan_limit=None)\n--\n\n"
    "Check the stored nodes of a label against a schema, then publish it for the label.\n"
    "\n"
    "From then on every write of such a node is validated and refused when it breaks the schema.\n"
    "A schema set again replaces the previous one.\n"
    "\n"
    "Args:\n"
    "    label: the node label name.\n"
    "    schema: a node schema dict with any of \"properties\" ({name: rule}), \"additional_properties\",\n"
    "        \"key\", \"label_constraints\", \"weight\", \"dense_vector\", \"sparse_vector\" (docs/requests.md).\n"
    VR_DOC_ARG_SCHEMA_SCAN("1")
    "Returns:\n"
    "    NodeSchemaInfo: the label and the schema as stored (normalized dict).\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed schema; the message names the field.\n"
    "    VelvaRootError: the database is closed, or stored data violates the schema (the message\n"
    "        lists the first violations); nothing is published then.\n";
// Docstring for check_node_schema. It has the same parameters as set_node_schema, but
// max_violations defaults to "100", and the body passes 100 to label_schema_args to match.
constexpr const char* kCheckNodeDoc =
    "check_node_schema($self, label, schema, *, max_violations=100, chunk_size=4096, scan_limit=None)\n--\n\n"
    "Check the stored nodes of a label against a schema without publishing it.\n"
    "\n"
    "Args:\n"
    "    label: the node label name.\n"
    "    schema: a node schema dict with any of \"properties\" ({name: rule}), \"additional_properties\",\n"
    "        \"key\", \"label_constraints\", \"weight\", \"dense_vector\", \"sparse_vector\" (docs/requests.md).\n"
    VR_DOC_ARG_SCHEMA_SCAN("100")
    "Returns:\n"
    "    SchemaValidationReport: checked_records, violation_count, violations, truncated (stopped at\n"
    "    max_violations) and scan_limit_hit.\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed schema; the message names the field.\n"
    VR_DOC_RAISES_ENGINE;
// Docstring for drop_node_schema. The signature has only label, so the body binds a single
// argument through label_only.
constexpr const char* kDropNodeDoc =
    "drop_node_schema($self, label)\n--\n\n"
    "Remove the schema of a node label; writes are no longer validated against it.\n"
    "\n"
    "Args:\n"
    "    label: the node label name.\n"
    "\n"
    "Returns:\n"
    "    bool: True when a schema was removed, False when the label had none.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    VR_DOC_RAISES_ENGINE;
// Docstring for get_node_schema. It promises None for a label without a schema; optional_instance
// in the body turns an empty optional into that result.
constexpr const char* kGetNodeDoc =
    "get_node_schema($self, label)\n--\n\n"
    "Read the schema of a node label.\n"
    "\n"
    "Args:\n"
    "    label: the node label name.\n"
    "\n"
    "Returns:\n"
    "    NodeSchemaInfo | None: the label and its schema dict, or None when the label has no schema.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    VR_DOC_RAISES_CLOSED;
// Docstring for list_node_schemas. The signature takes no arguments beyond $self, which fits the
// METH_NOARGS entry in kSchemaMethods.
constexpr const char* kListNodeDoc =
    "list_node_schemas($self)\n--\n\n"
    "List every node schema.\n"
    "\n"
    "Returns:\n"
    "    list[NodeSchemaInfo]: one per schema, by label id ascending.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_CLOSED;
// Docstring for set_edge_schema. Its slots and max_violations default of 1 match set_node_schema,
// so label_schema_args reads it with the same indices.
constexpr const char* kSetEdgeDoc =
    "set_edge_schema($self, label, schema, *, max_violations=1, chunk_size=4096, scan_limit=None)\n--\n\n"
    "Check the stored edges of a label against a schema, then publish it for the label.\n"
    "\n"
    "From then on every write of such an edge is validated and refused when it breaks the schema.\n"
    "A schema set again replaces the previous one.\n"
    "\n"
    "Args:\n"
    "    label: the edge label name.\n"
    "    schema: an edge schema dict with any of \"properties\" ({name: rule}), \"additional_properties\",\n"
    "        \"from\", \"to\", \"allow_self_loops\", \"weight\", \"validity\" (docs/requests.md).\n"
    VR_DOC_ARG_SCHEMA_SCAN("1")
    "Returns:\n"
    "    EdgeSchemaInfo: the label and the schema as stored (normalized dict).\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed schema; the message names the field.\n"
    "    VelvaRootError: the database is closed, or stored data violates the schema (the message\n"
    "        lists the first violations); nothing is published then.\n";
// Docstring for check_edge_schema. Its max_violations default of "100" must stay equal to the 100
// that velvaroot_check_edge_schema passes.
constexpr const char* kCheckEdgeDoc =
    "check_edge_schema($self, label, schema, *, max_violations=100, chunk_size=4096, scan_limit=None)\n--\n\n"
    "Check the stored edges of a label against a schema without publishing it.\n"
    "\n"
    "Args:\n"
    "    label: the edge label name.\n"
    "    schema: an edge schema dict with any of \"properties\" ({name: rule}), \"additional_properties\",\n"
    "        \"from\", \"to\", \"allow_self_loops\", \"weight\", \"validity\" (docs/requests.md).\n"
    VR_DOC_ARG_SCHEMA_SCAN("100")
    "Returns:\n"
    "    SchemaValidationReport: checked_records, violation_count, violations, truncated (stopped at\n"
    "    max_violations) and scan_limit_hit.\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed schema; the message names the field.\n"
    VR_DOC_RAISES_ENGINE;
// Docstring for drop_edge_schema. Like the node variant, it takes only label, read by label_only
// from slot 0.
constexpr const char* kDropEdgeDoc =
    "drop_edge_schema($self, label)\n--\n\n"
    "Remove the schema of an edge label; writes are no longer validated against it.\n"
    "\n"
    "Args:\n"
    "    label: the edge label name.\n"
    "\n"
    "Returns:\n"
    "    bool: True when a schema was removed, False when the label had none.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    VR_DOC_RAISES_ENGINE;
// Docstring for get_edge_schema. Its None result comes from optional_instance receiving an empty
// optional.
constexpr const char* kGetEdgeDoc =
    "get_edge_schema($self, label)\n--\n\n"
    "Read the schema of an edge label.\n"
    "\n"
    "Args:\n"
    "    label: the edge label name.\n"
    "\n"
    "Returns:\n"
    "    EdgeSchemaInfo | None: the label and its schema dict, or None when the label has no schema.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    VR_DOC_RAISES_CLOSED;
// Docstring for list_edge_schemas, a no-argument method registered with METH_NOARGS.
constexpr const char* kListEdgeDoc =
    "list_edge_schemas($self)\n--\n\n"
    "List every edge schema.\n"
    "\n"
    "Returns:\n"
    "    list[EdgeSchemaInfo]: one per schema, by label id ascending.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_CLOSED;
// Docstring for set_graph_schema. It has no label, so graph_args reads the schema from slot 0 and
// the options from slot 1, and the body passes 1 as the default for max_violations.
constexpr const char* kSetGraphDoc =
    "set_graph_schema($self, schema, *, max_violations=1, chunk_size=4096, scan_limit=None)\n--\n\n"
    "Replace the whole graph type: publish these node and edge schemas and drop every other.\n"
    "\n"
    "The stored data is checked against every schema first; nothing is published when it violates one.\n"
    "\n"
    "Args:\n"
    "    schema: {\"node_schemas\": [{\"label\": str, \"schema\": node schema}, ...],\n"
    "        \"edge_schemas\": [{\"label\": str, \"schema\": edge schema}, ...]}; either list may be absent.\n"
    VR_DOC_ARG_SCHEMA_SCAN("1")
    "Returns:\n"
    "    GraphSchemaPublishResult: operation \"set\", the published and dropped targets and the\n"
    "    validation entries.\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed schema; the message names the field.\n"
    "    VelvaRootError: the database is closed, or stored data violates a schema.\n";
// Docstring for alter_graph_schema. Its operations argument sits in slot 0 and its options start
// at slot 1. The body hard-codes 1 as the default for max_violations, matching this signature.
constexpr const char* kAlterGraphDoc =
    "alter_graph_schema($self, operations, *, max_violations=1, chunk_size=4096, scan_limit=None)\n--\n\n"
    "Change the graph type by a list of operations applied together.\n"
    "\n"
    "Args:\n"
    "    operations: a list of {\"kind\": \"set_node\" | \"set_edge\" | \"drop_node\" | \"drop_edge\",\n"
    "        \"label\": str, \"schema\": schema dict (set kinds only)}; one call either sets or drops.\n"
    VR_DOC_ARG_SCHEMA_SCAN("1")
    "Returns:\n"
    "    GraphSchemaPublishResult: operation \"add\" or \"drop\", with the targets published and dropped.\n"
    "\n"
    "Raises:\n"
    "    TypeError: operations is not a list or tuple, or an operation is malformed.\n"
    "    ValueError: an unknown kind, or a schema given for a drop.\n"
    "    VelvaRootError: the database is closed, or stored data violates a new schema.\n";
// Docstring for check_graph_schema_set. It shares graph_args with set_graph_schema and differs
// only in the max_violations default of "100".
constexpr const char* kCheckSetDoc =
    "check_graph_schema_set($self, schema, *, max_violations=100, chunk_size=4096, scan_limit=None)\n--\n\n"
    "Check the stored data against a whole graph type, as set_graph_schema would, without\n"
    "publishing it.\n"
    "\n"
    "Args:\n"
    "    schema: {\"node_schemas\": [{\"label\": str, \"schema\": node schema}, ...],\n"
    "        \"edge_schemas\": [{\"label\": str, \"schema\": edge schema}, ...]}; either list may be absent.\n"
    VR_DOC_ARG_SCHEMA_SCAN("100")
    "Returns:\n"
    "    GraphSchemaCheckReport: operation \"check_set\", totals and one entry per target.\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed schema; the message names the field.\n"
    VR_DOC_RAISES_ENGINE;
// Docstring for check_graph_schema_add. It has the same shape as check_graph_schema_set, and its
// body also passes 100.
constexpr const char* kCheckAddDoc =
    "check_graph_schema_add($self, schema, *, max_violations=100, chunk_size=4096, scan_limit=None)\n--\n\n"
    "Check the stored data against schemas to be added to the current graph type, without\n"
    "publishing them.\n"
    "\n"
    "Args:\n"
    "    schema: {\"node_schemas\": [{\"label\": str, \"schema\": node schema}, ...],\n"
    "        \"edge_schemas\": [{\"label\": str, \"schema\": edge schema}, ...]}; either list may be absent.\n"
    VR_DOC_ARG_SCHEMA_SCAN("100")
    "Returns:\n"
    "    GraphSchemaCheckReport: operation \"check_add\", totals and one entry per target.\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed schema; the message names the field.\n"
    VR_DOC_RAISES_ENGINE;
// Docstring for drop_graph_schema, a no-argument method whose result goes through publish_result,
// the same converter used by set and alter.
constexpr const char* kDropGraphDoc =
    "drop_graph_schema($self)\n--\n\n"
    "Drop every node and edge schema (the whole graph type).\n"
    "\n"
    "Returns:\n"
    "    GraphSchemaPublishResult: operation \"drop_all\", with the numbers of schemas dropped.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_ENGINE;

// The three options, from the bound values at `first` (max_violations), first + 1 and first + 2.
PyResult<SchemaScanOptions> options_arg(const BoundArguments& bound, std::size_t first,
                                        std::uint64_t default_max_violations) {
  // max_violations starts at the caller's default: 1 for set and alter, 100 for the checks.
  // chunk_size and scan_limit keep whatever SchemaScanOptions starts with unless the caller gives
  // them.
  SchemaScanOptions options;
  options.max_violations = default_max_violations;
  // A null slot means the caller left max_violations out, so the default stays. The three
  // conversions run in slot order, and VR_TRY returns at the first failure, so a bad
  // max_violations hides a bad chunk_size.
  if (PyObject* v = bound[first]) {
    // id_arg converts to an unsigned 64-bit count and names "max_violations" in any error it
    // raises.
    PyResult<std::uint64_t> n = id_arg(v, "max_violations");
    VR_TRY(n);
    options.max_violations = *n;
  }
  // chunk_size lives in the slot right after max_violations. That order has to match the keyword
  // order in every signature that uses these options.
  if (PyObject* v = bound[first + 1]) {
    PyResult<std::uint64_t> n = id_arg(v, "chunk_size");
    VR_TRY(n);
    options.chunk_size = *n;
  }
  // Only scan_limit treats None like an omitted argument and leaves the option unset. For example,
  // scan_limit=None and no scan_limit at all produce the same options, while an explicit None for
  // the other two still goes through id_arg.
  if (PyObject* v = bound[first + 2]; v != nullptr && v != Py_None) {
    PyResult<std::uint64_t> n = id_arg(v, "scan_limit");
    VR_TRY(n);
    options.scan_limit = *n;
  }
  // All three options converted; the struct is returned by value to the caller, which copies it
  // into its own argument struct.
  return options;
}

// This function only checks that schema is a dict, wrapping any error under the argument name
// "schema". The callers run it before converting the options, but the full parse of the dict's
// contents runs after them, which gives the order described at the top of the file.
PyStatus schema_dict_arg(PyObject* object) {
  if (PyStatus ok = require_dict(object); !ok) return py_fail(argument_error("schema", std::move(ok.error())));
  return {};
}

// Converted arguments of the per-label set and check methods, used by both the node form and the
// edge form.
template <class Schema>
struct LabelSchemaArgs {
  std::string label;
  Schema schema;
  SchemaScanOptions options;
};

// Parse is the node or edge schema parser, passed as a non-type template argument. The steps run
// as bind, label (slot 0), dict shape of schema (slot 1), options from slot 2, then Parse on slot
// 1. So label=5 reports the label even when schema is also bad, and schema={"properties": 3} with
// chunk_size=-1 reports chunk_size rather than the field.
template <class Schema, PyResult<Schema> (*Parse)(PyObject*)>
PyResult<LabelSchemaArgs<Schema>> label_schema_args(const ArgumentSpec& spec, PyObject* self, PyObject* const* args,
                                                    Py_ssize_t nargs, PyObject* kwnames,
                                                    std::uint64_t default_max_violations) {
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<std::string> label = str_arg((*bound)[0], "label");
  VR_TRY(label);
  // Only the dict type is checked here. The dict's contents are parsed after the options, so
  // option errors come first.
  VR_TRY(schema_dict_arg((*bound)[1]));
  PyResult<SchemaScanOptions> options = options_arg(*bound, 2, default_max_violations);
  VR_TRY(options);
  // The parse runs last, once every cheaper argument has been converted.
  PyResult<Schema> schema = Parse((*bound)[1]);
  VR_TRY(schema);
  // The label and the parsed schema are moved in, and the small options struct is copied.
  return LabelSchemaArgs<Schema>{std::move(*label), std::move(*schema), *options};
}

// Binding shared by the drop and get methods, whose only argument is the label in slot 0.
PyResult<std::string> label_only(const ArgumentSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  return str_arg((*bound)[0], "label");
}

// Converted arguments of set_graph_schema and both graph checks.
struct GraphArgs {
  GraphSchema schema;
  SchemaScanOptions options;
};

// This is the graph form of label_schema_args. The schema sits in slot 0, so the options start at
// slot 1. The same order holds here: the dict shape, then the options, then parse_graph_schema on
// the full dict.
PyResult<GraphArgs> graph_args(const ArgumentSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, std::uint64_t default_max_violations) {
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  VR_TRY(schema_dict_arg((*bound)[0]));
  PyResult<SchemaScanOptions> options = options_arg(*bound, 1, default_max_violations);
  VR_TRY(options);
  PyResult<GraphSchema> schema = parse_graph_schema((*bound)[0]);
  VR_TRY(schema);
  return GraphArgs{std::move(*schema), *options};
}

// The engine result goes into a GraphSchemaPublishResult object. set_graph_schema,
// alter_graph_schema and drop_graph_schema all share this converter.
PyResult<OwnedRef> publish_result(GraphSchemaResult&& result) {
  return create_py_object(g_graph_schema_publish_result_class,
                          graph_schema_publish_result_from_engine(std::move(result)));
}

// Both graph checks return their report through this converter, so check_set and check_add produce
// the same Python class.
PyResult<OwnedRef> check_report(GraphSchemaCheckReport&& report) {
  return create_py_object(g_graph_schema_check_report_class, graph_schema_check_report_from_engine(std::move(report)));
}

// Used by the two per-label checks to build a SchemaValidationReport.
PyResult<OwnedRef> validation_report(SchemaValidationReport&& report) {
  return create_py_object(g_schema_validation_report_class, schema_validation_report_from_engine(std::move(report)));
}

// Gives the drop methods' removed flag as the Python True or False singleton instead of building a
// new object.
PyResult<OwnedRef> bool_result(bool value) {
  return OwnedRef::borrow(value ? Py_True : Py_False);
}

// ---- Bodies ----

PyResult<OwnedRef> velvaroot_set_node_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  // The spec is a function-local static, so it is built from the docstring on the first call only
  // and reused by later calls. C++ makes that first initialization happen once even if two threads
  // call at the same time.
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "set_node_schema", kSetNodeDoc);
  // 1 is the max_violations default for set, so a failing publish stops at the first violation it
  // finds.
  auto in = label_schema_args<NodeSchema, &parse_node_schema>(spec, self, args, nargs, kwnames, 1);
  VR_TRY(in);
  // with_engine runs the lambda against the Database, and finish converts its result. The lambda
  // captures `in` by reference, which is sound because the call completes inside this expression
  // while `in` is still alive.
  return finish(
      with_engine(self, [&](Database& db) { return set_node_schema(db, in->label, in->schema, in->options); }),
      [](NodeSchemaInfo&& info) { return create_py_object(g_node_schema_info_class, std::move(info)); });
}

PyResult<OwnedRef> velvaroot_set_edge_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  // The edge twin of set_node_schema, with a spec of its own and the same slot layout.
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "set_edge_schema", kSetEdgeDoc);
  auto in = label_schema_args<EdgeSchema, &parse_edge_schema>(spec, self, args, nargs, kwnames, 1);
  VR_TRY(in);
  return finish(
      with_engine(self, [&](Database& db) { return set_edge_schema(db, in->label, in->schema, in->options); }),
      [](EdgeSchemaInfo&& info) { return create_py_object(g_edge_schema_info_class, std::move(info)); });
}

// Checks publish nothing and default to 100 violations, so a report can list many violations
// before it is marked truncated.
PyResult<OwnedRef> velvaroot_check_node_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "check_node_schema", kCheckNodeDoc);
  auto in = label_schema_args<NodeSchema, &parse_node_schema>(spec, self, args, nargs, kwnames, 100);
  VR_TRY(in);
  // validation_report is passed as a function, not wrapped in a lambda, because its parameter type
  // already matches the engine result.
  return finish(
      with_engine(self, [&](Database& db) { return check_node_schema(db, in->label, in->schema, in->options); }),
      validation_report);
}

PyResult<OwnedRef> velvaroot_check_edge_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
  // The edge twin of check_node_schema, with the same default of 100.
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "check_edge_schema", kCheckEdgeDoc);
  auto in = label_schema_args<EdgeSchema, &parse_edge_schema>(spec, self, args, nargs, kwnames, 100);
  VR_TRY(in);
  return finish(
      with_engine(self, [&](Database& db) { return check_edge_schema(db, in->label, in->schema, in->options); }),
      validation_report);
}

// Only the label is bound. The engine returns whether a schema was removed, and bool_result turns
// that into True or False.
PyResult<OwnedRef> velvaroot_drop_node_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "drop_node_schema", kDropNodeDoc);
  PyResult<std::string> label = label_only(spec, self, args, nargs, kwnames);
  VR_TRY(label);
  return finish(with_engine(self, [&](Database& db) { return drop_node_schema(db, *label); }), bool_result);
}

// The edge twin of drop_node_schema.
PyResult<OwnedRef> velvaroot_drop_edge_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "drop_edge_schema", kDropEdgeDoc);
  PyResult<std::string> label = label_only(spec, self, args, nargs, kwnames);
  VR_TRY(label);
  return finish(with_engine(self, [&](Database& db) { return drop_edge_schema(db, *label); }), bool_result);
}

// The engine gives an optional, so a label without a schema becomes None instead of an error.
PyResult<OwnedRef> velvaroot_get_node_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "get_node_schema", kGetNodeDoc);
  PyResult<std::string> label = label_only(spec, self, args, nargs, kwnames);
  VR_TRY(label);
  return finish(with_engine(self, [&](Database& db) { return get_node_schema(db, *label); }),
                [](std::optional<NodeSchemaInfo>&& info) {
                  return optional_instance(g_node_schema_info_class, std::move(info));
                });
}

// The edge twin of get_node_schema, with the same None-for-missing rule.
PyResult<OwnedRef> velvaroot_get_edge_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "get_edge_schema", kGetEdgeDoc);
  PyResult<std::string> label = label_only(spec, self, args, nargs, kwnames);
  VR_TRY(label);
  return finish(with_engine(self, [&](Database& db) { return get_edge_schema(db, *label); }),
                [](std::optional<EdgeSchemaInfo>&& info) {
                  return optional_instance(g_edge_schema_info_class, std::move(info));
                });
}

// This is a METH_NOARGS body that receives only self. The lambda captures nothing because it has
// no arguments to carry.
PyResult<OwnedRef> velvaroot_list_node_schemas(PyObject* self) {
  return finish(with_engine(self, [](Database& db) { return list_node_schemas(db); }),
                [](std::vector<NodeSchemaInfo>&& infos) {
                  // Each NodeSchemaInfo becomes one instance of the node info class, in the order
                  // the engine returns them.
                  return records_to_py_list(g_node_schema_info_class, std::move(infos));
                });
}

// The edge twin of list_node_schemas.
PyResult<OwnedRef> velvaroot_list_edge_schemas(PyObject* self) {
  return finish(with_engine(self, [](Database& db) { return list_edge_schemas(db); }),
                [](std::vector<EdgeSchemaInfo>&& infos) {
                  return records_to_py_list(g_edge_schema_info_class, std::move(infos));
                });
}

// Whole-graph publish. Default 1 for max_violations, and the result goes through publish_result.
PyResult<OwnedRef> velvaroot_set_graph_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "set_graph_schema", kSetGraphDoc);
  PyResult<GraphArgs> in = graph_args(spec, self, args, nargs, kwnames, 1);
  VR_TRY(in);
  return finish(with_engine(self, [&](Database& db) { return set_graph_schema(db, in->schema, in->options); }),
                publish_result);
}

// Unlike graph_args, this method does no dict check: slot 0 holds the operations value. The
// options are converted before parse_graph_schema_operations runs, so a bad option is reported
// ahead of a malformed operation.
PyResult<OwnedRef> velvaroot_alter_graph_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "alter_graph_schema", kAlterGraphDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  // The options start at slot 1, right after operations. The literal 1 is the max_violations
  // default named in kAlterGraphDoc.
  PyResult<SchemaScanOptions> options = options_arg(*bound, 1, 1);
  VR_TRY(options);
  PyResult<std::vector<GraphSchemaAlteration>> operations = parse_graph_schema_operations((*bound)[0]);
  VR_TRY(operations);
  // The parsed operations are moved into the engine call, so the vector must not be read after
  // this point.
  return finish(
      with_engine(self, [&](Database& db) { return alter_graph_schema(db, std::move(*operations), *options); }),
      publish_result);
}

// Checks against a whole graph type without publishing it. It uses graph_args with the check
// default of 100.
PyResult<OwnedRef> velvaroot_check_graph_schema_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "check_graph_schema_set", kCheckSetDoc);
  PyResult<GraphArgs> in = graph_args(spec, self, args, nargs, kwnames, 100);
  VR_TRY(in);
  return finish(with_engine(self, [&](Database& db) { return check_graph_schema_set(db, in->schema, in->options); }),
                check_report);
}

// Same parsing as check_graph_schema_set. Only the engine call differs, and it checks schemas to
// be added to the current graph type.
PyResult<OwnedRef> velvaroot_check_graph_schema_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "check_graph_schema_add", kCheckAddDoc);
  PyResult<GraphArgs> in = graph_args(spec, self, args, nargs, kwnames, 100);
  VR_TRY(in);
  return finish(with_engine(self, [&](Database& db) { return check_graph_schema_add(db, in->schema, in->options); }),
                check_report);
}

// Needs no arguments. It drops every schema and reports through publish_result, like the other
// graph publishes.
PyResult<OwnedRef> velvaroot_drop_graph_schema(PyObject* self) {
  return finish(with_engine(self, [](Database& db) { return drop_graph_schema(db); }), publish_result);
}

// The flag set for bodies that take a vector of positional arguments plus a tuple of keyword
// names. It is used with fastcall_method, while the three no-argument methods pair METH_NOARGS
// with noargs_method.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// Each entry pairs a number with a name, adapter, flags and docstring. The numbers run 15 through
// 29 in table order. The docstring given here is the same constant the body passes to its
// ArgumentSpec, so the shown help and the parsed signature come from one string.
const NumberedMethod kSchemaMethods[] = {
    {15, {"set_node_schema", fastcall_method<velvaroot_set_node_schema>(), kFastcall, kSetNodeDoc}},
    {16, {"check_node_schema", fastcall_method<velvaroot_check_node_schema>(), kFastcall, kCheckNodeDoc}},
    {17, {"drop_node_schema", fastcall_method<velvaroot_drop_node_schema>(), kFastcall, kDropNodeDoc}},
    {18, {"get_node_schema", fastcall_method<velvaroot_get_node_schema>(), kFastcall, kGetNodeDoc}},
    {19, {"list_node_schemas", noargs_method<velvaroot_list_node_schemas>(), METH_NOARGS, kListNodeDoc}},
    {20, {"set_edge_schema", fastcall_method<velvaroot_set_edge_schema>(), kFastcall, kSetEdgeDoc}},
    {21, {"check_edge_schema", fastcall_method<velvaroot_check_edge_schema>(), kFastcall, kCheckEdgeDoc}},
    {22, {"drop_edge_schema", fastcall_method<velvaroot_drop_edge_schema>(), kFastcall, kDropEdgeDoc}},
    {23, {"get_edge_schema", fastcall_method<velvaroot_get_edge_schema>(), kFastcall, kGetEdgeDoc}},
    {24, {"list_edge_schemas", noargs_method<velvaroot_list_edge_schemas>(), METH_NOARGS, kListEdgeDoc}},
    {25, {"set_graph_schema", fastcall_method<velvaroot_set_graph_schema>(), kFastcall, kSetGraphDoc}},
    {26, {"alter_graph_schema", fastcall_method<velvaroot_alter_graph_schema>(), kFastcall, kAlterGraphDoc}},
    {27, {"check_graph_schema_set", fastcall_method<velvaroot_check_graph_schema_set>(), kFastcall, kCheckSetDoc}},
    {28, {"check_graph_schema_add", fastcall_method<velvaroot_check_graph_schema_add>(), kFastcall, kCheckAddDoc}},
    {29, {"drop_graph_schema", noargs_method<velvaroot_drop_graph_schema>(), METH_NOARGS, kDropGraphDoc}},
};

}  // namespace

// The array has static storage, so the returned span stays valid for the life of the program.
std::span<const NumberedMethod> schema_methods() {
  return kSchemaMethods;
}

}  // namespace velvaroot::py
