// VelvaRoot methods: secondary property indexes (declare, drop, list).
//
// The spec is parsed before the database is looked at, so a malformed spec is reported even on a closed
// database. Ensure returns at once with the declaration as it now is; the index data is built later in
// the background, so a new declaration shows state "building".
#include <string>
#include <utility>
#include <vector>

#include "api/database_indexes.hpp"
#include "core/doc_text.hpp"
#include "core/py_lists.hpp"
#include "requests/request_indexes.hpp"
#include "results/schema_results.hpp"
#include "core/velvaroot_args.hpp"
#include "core/velvaroot_frame.hpp"

namespace velvaroot::py {

namespace {

// Exposes secondary property index management on VelvaRoot to Python, with ensure, drop and list
// calls for node labels and for edge labels. The ensure and drop handlers share label_and_spec to
// bind and parse their two arguments, then pass the parsed label and spec to the matching engine
// call inside with_engine. finish turns the engine's answer into a Python object. Engine index
// records go through info_value, which turns the typed field variants, kind and state back into
// plain strings shaped like the spec dicts, so a listed declaration reads like the dict that
// created it. kIndexMethods gathers the six handlers and index_methods exposes them for
// registration.
constexpr const char* kEnsureNodeDoc =
    "ensure_node_property_index($self, label, spec)\n--\n\n"
    "Declare a secondary index on the nodes of a label, or return the existing identical one.\n"
    "\n"
    "The index is built in the background over the data already stored (state \"building\", then\n"
    "\"ready\"); lookups and queries use it once it is ready, and writes keep it current. Equality\n"
    "indexes serve == and IN filters, range indexes serve <, <=, >, >= and ordering.\n"
    "\n"
    "Args:\n"
    "    label: the node label name.\n"
    "    spec: {\"kind\": \"equality\" | \"range\", \"fields\": [field, ...]} with 1 to 8 fields, each\n"
    "        {\"source\": \"property\", \"key\": name} or {\"source\": \"metadata\", \"field\": name}; several\n"
    "        fields make a compound index. See docs/requests.md.\n"
    "        Metadata fields of nodes: id, key, weight, created_at, updated_at.\n"
    "\n"
    "Returns:\n"
    "    NodePropertyIndexInfo: the declaration, with its index_id and state.\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed spec (\"invalid secondary index: ...\"), raised before the\n"
    "        database is touched.\n"
    VR_DOC_RAISES_ENGINE;
constexpr const char* kDropNodeDoc =
    "drop_node_property_index($self, label, spec)\n--\n\n"
    "Remove a secondary index declaration on the nodes of a label, with its files.\n"
    "\n"
    "Args:\n"
    "    label: the node label name.\n"
    "    spec: {\"kind\": \"equality\" | \"range\", \"fields\": [field, ...]} with 1 to 8 fields, each\n"
    "        {\"source\": \"property\", \"key\": name} or {\"source\": \"metadata\", \"field\": name}; several\n"
    "        fields make a compound index. See docs/requests.md.\n"
    "\n"
    "Returns:\n"
    "    bool: True when a declaration was removed, False when none matched.\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed spec (\"invalid secondary index: ...\"), raised before the\n"
    "        database is touched.\n"
    VR_DOC_RAISES_ENGINE;
constexpr const char* kListNodeDoc =
    "list_node_property_indexes($self)\n--\n\n"
    "List the secondary index declarations on node labels.\n"
    "\n"
    "Returns:\n"
    "    list[NodePropertyIndexInfo]: one per declaration, with its state (\"building\",\n"
    "    \"ready\" or \"failed\") and last_error.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_CLOSED;
// The edge metadata list adds from, to, valid_from and valid_to and has no key, which is why the
// edge handlers call label_and_spec with edge set to true.
constexpr const char* kEnsureEdgeDoc =
    "ensure_edge_property_index($self, label, spec)\n--\n\n"
    "Declare a secondary index on the edges of a label, or return the existing identical one.\n"
    "\n"
    "The index is built in the background over the data already stored (state \"building\", then\n"
    "\"ready\"); lookups and queries use it once it is ready, and writes keep it current. Equality\n"
    "indexes serve == and IN filters, range indexes serve <, <=, >, >= and ordering.\n"
    "\n"
    "Args:\n"
    "    label: the edge label name.\n"
    "    spec: {\"kind\": \"equality\" | \"range\", \"fields\": [field, ...]} with 1 to 8 fields, each\n"
    "        {\"source\": \"property\", \"key\": name} or {\"source\": \"metadata\", \"field\": name}; several\n"
    "        fields make a compound index. See docs/requests.md.\n"
    "        Metadata fields of edges: id, from, to, weight, created_at, updated_at, valid_from, valid_to.\n"
    "\n"
    "Returns:\n"
    "    EdgePropertyIndexInfo: the declaration, with its index_id and state.\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed spec (\"invalid secondary index: ...\"), raised before the\n"
    "        database is touched.\n"
    VR_DOC_RAISES_ENGINE;
constexpr const char* kDropEdgeDoc =
    "drop_edge_property_index($self, label, spec)\n--\n\n"
    "Remove a secondary index declaration on the edges of a label, with its files.\n"
    "\n"
    "Args:\n"
    "    label: the edge label name.\n"
    "    spec: {\"kind\": \"equality\" | \"range\", \"fields\": [field, ...]} with 1 to 8 fields, each\n"
    "        {\"source\": \"property\", \"key\": name} or {\"source\": \"metadata\", \"field\": name}; several\n"
    "        fields make a compound index. See docs/requests.md.\n"
    "\n"
    "Returns:\n"
    "    bool: True when a declaration was removed, False when none matched.\n"
    "\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed spec (\"invalid secondary index: ...\"), raised before the\n"
    "        database is touched.\n"
    VR_DOC_RAISES_ENGINE;
constexpr const char* kListEdgeDoc =
    "list_edge_property_indexes($self)\n--\n\n"
    "List the secondary index declarations on edge labels.\n"
    "\n"
    "Returns:\n"
    "    list[EdgePropertyIndexInfo]: one per declaration, with its state (\"building\",\n"
    "    \"ready\" or \"failed\") and last_error.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_CLOSED;

// Maps the engine state to the string Python sees; the three names match those the list docstrings
// promise.
const char* state_name(SecondaryIndexState state) {
  switch (state) {
    case SecondaryIndexState::Building: return "building";
    case SecondaryIndexState::Ready: return "ready";
    case SecondaryIndexState::Failed: return "failed";
  }
  // Reached only for a value outside the three enumerators, which is then reported as "building".
  return "building";
}

// Consumes info: label and last_error are moved out, so the caller must not read them afterwards,
// while index_id and compound are copied.
PropertyIndexInfoValue info_value(PropertyIndexInfo&& info) {
  PropertyIndexInfoValue value;
  value.index_id = info.index_id;
  value.label = std::move(info.label);
  // Each field becomes a dict in the spec's own form; for example, a property field with key "age"
  // gives {"source": "property", "key": "age"}, and metadata fields take their name from the node
  // or edge name table.
  for (const SecondaryIndexFieldManifest& field : info.fields) {
    StringMap map;
    if (const auto* property = std::get_if<SecondaryIndexFieldManifest::Property>(&field.field)) {
      map.emplace("source", "property");
      map.emplace("key", property->key);
    } else if (const auto* node = std::get_if<SecondaryIndexFieldManifest::NodeMetadata>(&field.field)) {
      map.emplace("source", "metadata");
      map.emplace("field", node_metadata_field_name(node->field));
    } else {
      const auto& edge = std::get<SecondaryIndexFieldManifest::EdgeMetadata>(field.field);
      map.emplace("source", "metadata");
      map.emplace("field", edge_metadata_field_name(edge.field));
    }
    value.fields.push_back(std::move(map));
  }
  // Equality gives "equality"; every other kind is reported as "range".
  value.kind = info.kind == SecondaryIndexKind::Equality ? "equality" : "range";
  value.state = state_name(info.state);
  value.last_error = std::move(info.last_error);
  value.compound = info.compound;
  return value;
}

// Converts a whole batch for the list methods. Info is NodePropertyIndexInfo or
// EdgePropertyIndexInfo, and each element must bind to info_value's PropertyIndexInfo&&. The input
// vector is left holding moved-from records.
template <class Info>
std::vector<PropertyIndexInfoValue> info_values(std::vector<Info>&& infos) {
  std::vector<PropertyIndexInfoValue> out;
  // Reserving the final size up front means the push_backs below never reallocate.
  out.reserve(infos.size());
  for (Info& info : infos) out.push_back(info_value(std::move(info)));
  return out;
}

// Carries the bound and checked inputs of an ensure or drop call from label_and_spec to the engine
// lambda.
struct LabelAndSpec {
  std::string label;
  PropertyIndexSpec spec;
};

// Shared argument handling for the four ensure and drop handlers. Positions 0 and 1 of the bound
// arguments are label and spec, in the order the docstring signature lists them. The edge flag
// picks which metadata field names the spec may use.
PyResult<LabelAndSpec> label_and_spec(const ArgumentSpec& spec, PyObject* self, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames, bool edge) {
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  // The label is converted before the spec, so when both are wrong the label error is the one
  // raised.
  PyResult<std::string> label = str_arg((*bound)[0], "label");
  VR_TRY(label);
  PyResult<PropertyIndexSpec> parsed = parse_property_index_spec((*bound)[1], edge);
  VR_TRY(parsed);
  return LabelAndSpec{std::move(*label), std::move(*parsed)};
}

PyResult<OwnedRef> velvaroot_ensure_node_property_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                        PyObject* kwnames) {
  // Built once on first call and reused afterwards; it is derived from the docstring, so the
  // docstring header and the argument binding stay in step.
  static const ArgumentSpec spec =
      ArgumentSpec::from_signature("VelvaRoot", "ensure_node_property_index", kEnsureNodeDoc);
  // false means the spec is checked against the node metadata field names.
  PyResult<LabelAndSpec> in = label_and_spec(spec, self, args, nargs, kwnames, false);
  VR_TRY(in);
  // The lambda captures in by reference and reads it while with_engine runs; the converter then
  // wraps the returned declaration in the node index info class.
  return finish(with_engine(self, [&](Database& db) { return ensure_node_property_index(db, in->label, in->spec); }),
                [](NodePropertyIndexInfo&& info) {
                  return create_py_object(g_node_property_index_info_class, info_value(std::move(info)));
                });
}

PyResult<OwnedRef> velvaroot_ensure_edge_property_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                        PyObject* kwnames) {
  static const ArgumentSpec spec =
      ArgumentSpec::from_signature("VelvaRoot", "ensure_edge_property_index", kEnsureEdgeDoc);
  // true lets the spec use the edge metadata names.
  PyResult<LabelAndSpec> in = label_and_spec(spec, self, args, nargs, kwnames, true);
  VR_TRY(in);
  return finish(with_engine(self, [&](Database& db) { return ensure_edge_property_index(db, in->label, in->spec); }),
                [](EdgePropertyIndexInfo&& info) {
                  return create_py_object(g_edge_property_index_info_class, info_value(std::move(info)));
                });
}

// Py_True and Py_False are singletons, so drop results are the shared bool objects and never new
// ones.
PyResult<OwnedRef> bool_result(bool value) { return OwnedRef::borrow(value ? Py_True : Py_False); }

PyResult<OwnedRef> velvaroot_drop_node_property_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                      PyObject* kwnames) {
  static const ArgumentSpec spec =
      ArgumentSpec::from_signature("VelvaRoot", "drop_node_property_index", kDropNodeDoc);
  PyResult<LabelAndSpec> in = label_and_spec(spec, self, args, nargs, kwnames, false);
  VR_TRY(in);
  // A spec that matches no declaration comes back as False rather than as an error.
  return finish(with_engine(self, [&](Database& db) { return drop_node_property_index(db, in->label, in->spec); }),
                bool_result);
}

PyResult<OwnedRef> velvaroot_drop_edge_property_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                      PyObject* kwnames) {
  static const ArgumentSpec spec =
      ArgumentSpec::from_signature("VelvaRoot", "drop_edge_property_index", kDropEdgeDoc);
  PyResult<LabelAndSpec> in = label_and_spec(spec, self, args, nargs, kwnames, true);
  VR_TRY(in);
  return finish(with_engine(self, [&](Database& db) { return drop_edge_property_index(db, in->label, in->spec); }),
                bool_result);
}

PyResult<OwnedRef> velvaroot_list_node_property_indexes(PyObject* self) {
  // There are no arguments to bind, so nothing can fail before the database is reached, and the
  // lambda captures nothing.
  return finish(with_engine(self, [](Database& db) { return list_node_property_indexes(db); }),
                [](std::vector<NodePropertyIndexInfo>&& infos) {
                  // Each declaration becomes one record of the node index info class in the
                  // returned list.
                  return records_to_py_list(g_node_property_index_info_class, info_values(std::move(infos)));
                });
}

PyResult<OwnedRef> velvaroot_list_edge_property_indexes(PyObject* self) {
  return finish(with_engine(self, [](Database& db) { return list_edge_property_indexes(db); }),
                [](std::vector<EdgePropertyIndexInfo>&& infos) {
                  return records_to_py_list(g_edge_property_index_info_class, info_values(std::move(infos)));
                });
}

// CPython's fast calling convention: positional arguments arrive as a C array with their count,
// and keyword names arrive as a tuple, which matches the (self, args, nargs, kwnames) handlers
// above.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// Each entry pairs a number with a method definition. The adapter must agree with the flag beside
// it: fastcall_method goes with kFastcall, and noargs_method goes with METH_NOARGS for the two
// list methods.
const NumberedMethod kIndexMethods[] = {
    {63, {"ensure_node_property_index", fastcall_method<velvaroot_ensure_node_property_index>(), kFastcall,
          kEnsureNodeDoc}},
    {64, {"drop_node_property_index", fastcall_method<velvaroot_drop_node_property_index>(), kFastcall, kDropNodeDoc}},
    {65, {"list_node_property_indexes", noargs_method<velvaroot_list_node_property_indexes>(), METH_NOARGS,
          kListNodeDoc}},
    {66, {"ensure_edge_property_index", fastcall_method<velvaroot_ensure_edge_property_index>(), kFastcall,
          kEnsureEdgeDoc}},
    {67, {"drop_edge_property_index", fastcall_method<velvaroot_drop_edge_property_index>(), kFastcall, kDropEdgeDoc}},
    {68, {"list_edge_property_indexes", noargs_method<velvaroot_list_edge_property_indexes>(), METH_NOARGS,
          kListEdgeDoc}},
};

}  // namespace

// The array has static storage, so the returned span stays valid for the life of the module.
std::span<const NumberedMethod> index_methods() { return kIndexMethods; }

}  // namespace velvaroot::py
