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
#include "core/py_lists.hpp"
#include "requests/request_dict.hpp"
#include "requests/request_schemas.hpp"
#include "results/schema_info_results.hpp"
#include "core/velvaroot_args.hpp"
#include "core/velvaroot_frame.hpp"

namespace velvaroot::py {

namespace {

constexpr const char* kSetNodeDoc =
    "set_node_schema($self, label, schema, *, max_violations=1, chunk_size=4096, scan_limit=None)\n--\n\n";
constexpr const char* kCheckNodeDoc =
    "check_node_schema($self, label, schema, *, max_violations=100, chunk_size=4096, scan_limit=None)\n--\n\n";
constexpr const char* kDropNodeDoc = "drop_node_schema($self, label)\n--\n\n";
constexpr const char* kGetNodeDoc = "get_node_schema($self, label)\n--\n\n";
constexpr const char* kListNodeDoc = "list_node_schemas($self)\n--\n\n";
constexpr const char* kSetEdgeDoc =
    "set_edge_schema($self, label, schema, *, max_violations=1, chunk_size=4096, scan_limit=None)\n--\n\n";
constexpr const char* kCheckEdgeDoc =
    "check_edge_schema($self, label, schema, *, max_violations=100, chunk_size=4096, scan_limit=None)\n--\n\n";
constexpr const char* kDropEdgeDoc = "drop_edge_schema($self, label)\n--\n\n";
constexpr const char* kGetEdgeDoc = "get_edge_schema($self, label)\n--\n\n";
constexpr const char* kListEdgeDoc = "list_edge_schemas($self)\n--\n\n";
constexpr const char* kSetGraphDoc =
    "set_graph_schema($self, schema, *, max_violations=1, chunk_size=4096, scan_limit=None)\n--\n\n";
constexpr const char* kAlterGraphDoc =
    "alter_graph_schema($self, operations, *, max_violations=1, chunk_size=4096, scan_limit=None)\n--\n\n";
constexpr const char* kCheckSetDoc =
    "check_graph_schema_set($self, schema, *, max_violations=100, chunk_size=4096, scan_limit=None)\n--\n\n";
constexpr const char* kCheckAddDoc =
    "check_graph_schema_add($self, schema, *, max_violations=100, chunk_size=4096, scan_limit=None)\n--\n\n";
constexpr const char* kDropGraphDoc = "drop_graph_schema($self)\n--\n\n";

// The three options, from the bound values at `first` (max_violations), first + 1 and first + 2.
PyResult<SchemaScanOptions> options_arg(const BoundArguments& bound, std::size_t first,
                                        std::uint64_t default_max_violations) {
  SchemaScanOptions options;
  options.max_violations = default_max_violations;
  if (PyObject* v = bound[first]) {
    PyResult<std::uint64_t> n = id_arg(v, "max_violations");
    if (!n) return py_fail(std::move(n.error()));
    options.max_violations = *n;
  }
  if (PyObject* v = bound[first + 1]) {
    PyResult<std::uint64_t> n = id_arg(v, "chunk_size");
    if (!n) return py_fail(std::move(n.error()));
    options.chunk_size = *n;
  }
  if (PyObject* v = bound[first + 2]; v != nullptr && v != Py_None) {
    PyResult<std::uint64_t> n = id_arg(v, "scan_limit");
    if (!n) return py_fail(std::move(n.error()));
    options.scan_limit = *n;
  }
  return options;
}

PyStatus schema_dict_arg(PyObject* object) {
  if (PyStatus ok = require_dict(object); !ok) return py_fail(argument_error("schema", std::move(ok.error())));
  return {};
}

template <class Schema>
struct LabelSchemaArgs {
  std::string label;
  Schema schema;
  SchemaScanOptions options;
};

template <class Schema, PyResult<Schema> (*Parse)(PyObject*)>
PyResult<LabelSchemaArgs<Schema>> label_schema_args(const ArgumentSpec& spec, PyObject* self, PyObject* const* args,
                                                    Py_ssize_t nargs, PyObject* kwnames,
                                                    std::uint64_t default_max_violations) {
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  if (!bound) return py_fail(std::move(bound.error()));
  PyResult<std::string> label = str_arg((*bound)[0], "label");
  if (!label) return py_fail(std::move(label.error()));
  if (PyStatus ok = schema_dict_arg((*bound)[1]); !ok) return py_fail(std::move(ok.error()));
  PyResult<SchemaScanOptions> options = options_arg(*bound, 2, default_max_violations);
  if (!options) return py_fail(std::move(options.error()));
  PyResult<Schema> schema = Parse((*bound)[1]);
  if (!schema) return py_fail(std::move(schema.error()));
  return LabelSchemaArgs<Schema>{std::move(*label), std::move(*schema), *options};
}

PyResult<std::string> label_only(const ArgumentSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  if (!bound) return py_fail(std::move(bound.error()));
  return str_arg((*bound)[0], "label");
}

struct GraphArgs {
  GraphSchema schema;
  SchemaScanOptions options;
};

PyResult<GraphArgs> graph_args(const ArgumentSpec& spec, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames, std::uint64_t default_max_violations) {
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  if (!bound) return py_fail(std::move(bound.error()));
  if (PyStatus ok = schema_dict_arg((*bound)[0]); !ok) return py_fail(std::move(ok.error()));
  PyResult<SchemaScanOptions> options = options_arg(*bound, 1, default_max_violations);
  if (!options) return py_fail(std::move(options.error()));
  PyResult<GraphSchema> schema = parse_graph_schema((*bound)[0]);
  if (!schema) return py_fail(std::move(schema.error()));
  return GraphArgs{std::move(*schema), *options};
}

PyResult<OwnedRef> publish_result(GraphSchemaResult&& result) {
  return create_py_object(g_graph_schema_publish_result_class,
                          graph_schema_publish_result_from_engine(std::move(result)));
}

PyResult<OwnedRef> check_report(GraphSchemaCheckReport&& report) {
  return create_py_object(g_graph_schema_check_report_class, graph_schema_check_report_from_engine(std::move(report)));
}

PyResult<OwnedRef> validation_report(SchemaValidationReport&& report) {
  return create_py_object(g_schema_validation_report_class, schema_validation_report_from_engine(std::move(report)));
}

PyResult<OwnedRef> bool_result(bool value) {
  return OwnedRef::borrow(value ? Py_True : Py_False);
}

// ---- Bodies ----

PyResult<OwnedRef> velvaroot_set_node_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "set_node_schema", kSetNodeDoc);
  auto in = label_schema_args<NodeSchema, &parse_node_schema>(spec, self, args, nargs, kwnames, 1);
  if (!in) return py_fail(std::move(in.error()));
  return finish(
      with_engine(self, [&](Database& db) { return set_node_schema(db, in->label, in->schema, in->options); }),
      [](NodeSchemaInfo&& info) { return create_py_object(g_node_schema_info_class, std::move(info)); });
}

PyResult<OwnedRef> velvaroot_set_edge_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "set_edge_schema", kSetEdgeDoc);
  auto in = label_schema_args<EdgeSchema, &parse_edge_schema>(spec, self, args, nargs, kwnames, 1);
  if (!in) return py_fail(std::move(in.error()));
  return finish(
      with_engine(self, [&](Database& db) { return set_edge_schema(db, in->label, in->schema, in->options); }),
      [](EdgeSchemaInfo&& info) { return create_py_object(g_edge_schema_info_class, std::move(info)); });
}

PyResult<OwnedRef> velvaroot_check_node_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "check_node_schema", kCheckNodeDoc);
  auto in = label_schema_args<NodeSchema, &parse_node_schema>(spec, self, args, nargs, kwnames, 100);
  if (!in) return py_fail(std::move(in.error()));
  return finish(
      with_engine(self, [&](Database& db) { return check_node_schema(db, in->label, in->schema, in->options); }),
      validation_report);
}

PyResult<OwnedRef> velvaroot_check_edge_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "check_edge_schema", kCheckEdgeDoc);
  auto in = label_schema_args<EdgeSchema, &parse_edge_schema>(spec, self, args, nargs, kwnames, 100);
  if (!in) return py_fail(std::move(in.error()));
  return finish(
      with_engine(self, [&](Database& db) { return check_edge_schema(db, in->label, in->schema, in->options); }),
      validation_report);
}

PyResult<OwnedRef> velvaroot_drop_node_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "drop_node_schema", kDropNodeDoc);
  PyResult<std::string> label = label_only(spec, self, args, nargs, kwnames);
  if (!label) return py_fail(std::move(label.error()));
  return finish(with_engine(self, [&](Database& db) { return drop_node_schema(db, *label); }), bool_result);
}

PyResult<OwnedRef> velvaroot_drop_edge_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "drop_edge_schema", kDropEdgeDoc);
  PyResult<std::string> label = label_only(spec, self, args, nargs, kwnames);
  if (!label) return py_fail(std::move(label.error()));
  return finish(with_engine(self, [&](Database& db) { return drop_edge_schema(db, *label); }), bool_result);
}

PyResult<OwnedRef> velvaroot_get_node_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "get_node_schema", kGetNodeDoc);
  PyResult<std::string> label = label_only(spec, self, args, nargs, kwnames);
  if (!label) return py_fail(std::move(label.error()));
  return finish(with_engine(self, [&](Database& db) { return get_node_schema(db, *label); }),
                [](std::optional<NodeSchemaInfo>&& info) {
                  return optional_instance(g_node_schema_info_class, std::move(info));
                });
}

PyResult<OwnedRef> velvaroot_get_edge_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "get_edge_schema", kGetEdgeDoc);
  PyResult<std::string> label = label_only(spec, self, args, nargs, kwnames);
  if (!label) return py_fail(std::move(label.error()));
  return finish(with_engine(self, [&](Database& db) { return get_edge_schema(db, *label); }),
                [](std::optional<EdgeSchemaInfo>&& info) {
                  return optional_instance(g_edge_schema_info_class, std::move(info));
                });
}

PyResult<OwnedRef> velvaroot_list_node_schemas(PyObject* self) {
  return finish(with_engine(self, [](Database& db) { return list_node_schemas(db); }),
                [](std::vector<NodeSchemaInfo>&& infos) {
                  return records_to_py_list(g_node_schema_info_class, std::move(infos));
                });
}

PyResult<OwnedRef> velvaroot_list_edge_schemas(PyObject* self) {
  return finish(with_engine(self, [](Database& db) { return list_edge_schemas(db); }),
                [](std::vector<EdgeSchemaInfo>&& infos) {
                  return records_to_py_list(g_edge_schema_info_class, std::move(infos));
                });
}

PyResult<OwnedRef> velvaroot_set_graph_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "set_graph_schema", kSetGraphDoc);
  PyResult<GraphArgs> in = graph_args(spec, self, args, nargs, kwnames, 1);
  if (!in) return py_fail(std::move(in.error()));
  return finish(with_engine(self, [&](Database& db) { return set_graph_schema(db, in->schema, in->options); }),
                publish_result);
}

PyResult<OwnedRef> velvaroot_alter_graph_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "alter_graph_schema", kAlterGraphDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  if (!bound) return py_fail(std::move(bound.error()));
  PyResult<SchemaScanOptions> options = options_arg(*bound, 1, 1);
  if (!options) return py_fail(std::move(options.error()));
  PyResult<std::vector<GraphSchemaAlteration>> operations = parse_graph_schema_operations((*bound)[0]);
  if (!operations) return py_fail(std::move(operations.error()));
  return finish(
      with_engine(self, [&](Database& db) { return alter_graph_schema(db, std::move(*operations), *options); }),
      publish_result);
}

PyResult<OwnedRef> velvaroot_check_graph_schema_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "check_graph_schema_set", kCheckSetDoc);
  PyResult<GraphArgs> in = graph_args(spec, self, args, nargs, kwnames, 100);
  if (!in) return py_fail(std::move(in.error()));
  return finish(with_engine(self, [&](Database& db) { return check_graph_schema_set(db, in->schema, in->options); }),
                check_report);
}

PyResult<OwnedRef> velvaroot_check_graph_schema_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "check_graph_schema_add", kCheckAddDoc);
  PyResult<GraphArgs> in = graph_args(spec, self, args, nargs, kwnames, 100);
  if (!in) return py_fail(std::move(in.error()));
  return finish(with_engine(self, [&](Database& db) { return check_graph_schema_add(db, in->schema, in->options); }),
                check_report);
}

PyResult<OwnedRef> velvaroot_drop_graph_schema(PyObject* self) {
  return finish(with_engine(self, [](Database& db) { return drop_graph_schema(db); }), publish_result);
}

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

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

std::span<const NumberedMethod> schema_methods() {
  return kSchemaMethods;
}

}  // namespace velvaroot::py
