// VelvaRoot methods: lookups by id, key and edge triple.
//
// Each call reads one published view: every id or key of a batch is answered from the same snapshot.
// Absent, deleted and prune-hidden records read as None, never as errors.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "api/database_lookups.hpp"
#include "results/named_record_views.hpp"
#include "core/doc_text.hpp"
#include "core/py_lists.hpp"
#include "requests/request_dict.hpp"
#include "requests/request_inputs.hpp"
#include "requests/request_labels.hpp"
#include "core/velvaroot_args.hpp"
#include "core/velvaroot_frame.hpp"

namespace velvaroot::py {

namespace {

// Exposes VelvaRoot's point and batch reads to Python: single nodes and edges by id, a node by
// label and key, an edge by source, target and label, and batches of nodes or edges by id and of
// nodes by key. Each handler binds its arguments and converts them to ids and strings, and only
// then calls the engine inside with_engine, so bad arguments fail before the database is touched.
// finish passes the engine's optional records to one of four converters that build NodeView or
// EdgeView objects, with None for an empty optional. kLookupMethods lists the seven handlers and
// lookup_methods exposes them for registration.
constexpr const char* kGetNodeDoc =
    "get_node($self, id)\n--\n\n"
    "Read one node by id.\n"
    "\n"
    "Args:\n"
    "    id: the node id (int).\n"
    "\n"
    "Returns:\n"
    "    NodeView | None: the node, or None when it is absent, deleted or hidden by a prune policy.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    OverflowError: id is negative or above 2**64 - 1.\n"
    VR_DOC_RAISES_CLOSED;
constexpr const char* kGetEdgeDoc =
    "get_edge($self, id)\n--\n\n"
    "Read one edge by id.\n"
    "\n"
    "Args:\n"
    "    id: the edge id (int).\n"
    "\n"
    "Returns:\n"
    "    EdgeView | None: the edge, or None when it is absent, deleted or hidden by a prune policy.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    OverflowError: id is negative or above 2**64 - 1.\n"
    VR_DOC_RAISES_CLOSED;
constexpr const char* kGetNodeByKeyDoc =
    "get_node_by_key($self, label, key)\n--\n\n"
    "Read the node that holds a key under a label (the node's identity).\n"
    "\n"
    "Args:\n"
    "    label: a node label name.\n"
    "    key: the node key.\n"
    "\n"
    "Returns:\n"
    "    NodeView | None: the node, or None when no live node has that key under that label.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    VR_DOC_RAISES_CLOSED;
constexpr const char* kGetEdgeByTripleDoc =
    "get_edge_by_triple($self, from_id, to_id, label)\n--\n\n"
    "Read the edge with this source, target and label.\n"
    "\n"
    "Meant for databases opened with edge_uniqueness=True, where the triple names one edge; otherwise\n"
    "the most recently written matching edge is returned. No prune policy and no validity\n"
    "interval is applied.\n"
    "\n"
    "Args:\n"
    "    from_id: id of the source node (int).\n"
    "    to_id: id of the target node (int).\n"
    "    label: the edge label name.\n"
    "\n"
    "Returns:\n"
    "    EdgeView | None: the edge, or None when there is none.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    VR_DOC_RAISES_CLOSED;
// The id batches accept any id sequence except str, whereas get_nodes_by_keys below insists on a
// list.
constexpr const char* kGetNodesDoc =
    "get_nodes($self, ids)\n--\n\n"
    "Read many nodes by id from one snapshot.\n"
    "\n"
    "Args:\n"
    "    ids: a sequence of node ids (list, tuple, range, IdArray; not str).\n"
    "\n"
    "Returns:\n"
    "    list[NodeView | None]: one entry per id, in the same order; None for an absent, deleted or\n"
    "    prune-hidden node.\n"
    "\n"
    "Raises:\n"
    "    TypeError: ids is not a sequence of int.\n"
    "    OverflowError: an id is negative or above 2**64 - 1.\n"
    VR_DOC_RAISES_CLOSED;
constexpr const char* kGetNodesByKeysDoc =
    "get_nodes_by_keys($self, keys)\n--\n\n"
    "Read many nodes by (label, key) from one snapshot.\n"
    "\n"
    "Args:\n"
    "    keys: a list of dicts {\"labels\": label or [label], \"key\": str}, each naming exactly one label.\n"
    "\n"
    "Returns:\n"
    "    list[NodeView | None]: one entry per key query, in the same order; None where no node matches.\n"
    "\n"
    "Raises:\n"
    "    TypeError: keys is not a list, or a query is malformed.\n"
    "    ValueError: a query names no label or several.\n"
    VR_DOC_RAISES_CLOSED;
constexpr const char* kGetEdgesDoc =
    "get_edges($self, ids)\n--\n\n"
    "Read many edges by id from one snapshot.\n"
    "\n"
    "Args:\n"
    "    ids: a sequence of edge ids (list, tuple, range, IdArray; not str).\n"
    "\n"
    "Returns:\n"
    "    list[EdgeView | None]: one entry per id, in the same order; None for an absent, deleted or\n"
    "    prune-hidden edge.\n"
    "\n"
    "Raises:\n"
    "    TypeError: ids is not a sequence of int.\n"
    "    OverflowError: an id is negative or above 2**64 - 1.\n"
    VR_DOC_RAISES_CLOSED;

// An empty optional becomes None; otherwise the record is moved into a NodeView value, so node is
// consumed.
PyResult<OwnedRef> optional_node_result(std::optional<NamedNodeRecord>&& node) {
  if (!node) return none_result();
  return create_py_object(g_node_view_class, node_view_value(std::move(*node)));
}

// Edge counterpart of optional_node_result; the record is moved into an EdgeView value.
PyResult<OwnedRef> optional_edge_result(std::optional<NamedEdgeRecord>&& edge) {
  if (!edge) return none_result();
  return create_py_object(g_edge_view_class, edge_view_value(std::move(*edge)));
}

// Batch form: node_view_values maps each optional record, and opt_records_to_py_list builds the
// list from them, with None standing for each empty one.
PyResult<OwnedRef> node_list_result(std::vector<std::optional<NamedNodeRecord>>&& nodes) {
  return opt_records_to_py_list(g_node_view_class, node_view_values(std::move(nodes)));
}

PyResult<OwnedRef> edge_list_result(std::vector<std::optional<NamedEdgeRecord>>&& edges) {
  return opt_records_to_py_list(g_edge_view_class, edge_view_values(std::move(edges)));
}

// Pattern shared by the id handlers: bind, convert the id to uint64, then read under with_engine;
// an id that id_arg rejects fails before the database is reached.
PyResult<OwnedRef> velvaroot_get_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "get_node", kGetNodeDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<std::uint64_t> id = id_arg((*bound)[0], "id");
  VR_TRY(id);
  // lookup_node returns an optional record, so an absent node is a value here and not an error
  // path.
  return finish(with_engine(self, [&](Database& db) { return lookup_node(db, *id); }), optional_node_result);
}

PyResult<OwnedRef> velvaroot_get_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "get_edge", kGetEdgeDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<std::uint64_t> id = id_arg((*bound)[0], "id");
  VR_TRY(id);
  return finish(with_engine(self, [&](Database& db) { return lookup_edge(db, *id); }), optional_edge_result);
}

// Wraps any failure from extract_id_sequence with the parameter name "ids", so the message points
// at the argument rather than at the raw conversion.
PyResult<std::vector<std::uint64_t>> ids_arg(PyObject* object) {
  PyResult<std::vector<std::uint64_t>> ids = extract_id_sequence(object);
  if (!ids) return py_fail(argument_error("ids", std::move(ids.error())));
  return std::move(*ids);
}

// Duplicate ids pass through as given, since nothing here removes them, so each occurrence gets
// its own result slot.
PyResult<OwnedRef> velvaroot_get_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "get_nodes", kGetNodesDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<std::vector<std::uint64_t>> ids = ids_arg((*bound)[0]);
  VR_TRY(ids);
  return finish(with_engine(self, [&](Database& db) { return lookup_nodes(db, *ids); }), node_list_result);
}

// Edge twin of velvaroot_get_nodes; only the engine call and the view converter differ.
PyResult<OwnedRef> velvaroot_get_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "get_edges", kGetEdgesDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<std::vector<std::uint64_t>> ids = ids_arg((*bound)[0]);
  VR_TRY(ids);
  return finish(with_engine(self, [&](Database& db) { return lookup_edges(db, *ids); }), edge_list_result);
}

PyResult<OwnedRef> velvaroot_get_node_by_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "get_node_by_key", kGetNodeByKeyDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  // label is converted before key, so a bad label is the error reported when both are wrong.
  PyResult<std::string> label = str_arg((*bound)[0], "label");
  VR_TRY(label);
  PyResult<std::string> key = str_arg((*bound)[1], "key");
  VR_TRY(key);
  return finish(with_engine(self, [&](Database& db) { return lookup_node_by_key(db, *label, *key); }),
                optional_node_result);
}

// One key query: a dict with labels (one name, as a str or a one-element sequence) and key (a str).
PyResult<NodeKeyQuery> parse_node_key_query(PyObject* item, std::size_t position) {
  // PyDict_Check also accepts dict subclasses. The position in the message tells the caller which
  // entry is wrong; for example, the third item is reported as get_nodes_by_keys[2].
  if (!PyDict_Check(item)) {
    return py_fail(lazy_type_error(
        fmt::format("get_nodes_by_keys[{}] must be a dict with 'labels' and 'key'", position)));
  }
  // A missing "labels" entry yields an empty reference rather than an error, and the next line
  // turns that into a ValueError.
  PyResult<OwnedRef> labels_obj = py_dict_get_str(item, "labels");
  VR_TRY(labels_obj);
  if (!*labels_obj) return py_fail(lazy_value_error_static("node key query requires labels"));
  PyResult<std::vector<std::string>> labels = parse_labels_arg(labels_obj->get(), "node key query labels");
  VR_TRY(labels);
  // parse_labels_arg can return any number of labels, but a key query names exactly one, so both
  // an empty list and a list like ["A", "B"] are rejected here.
  if (labels->size() != 1) {
    return py_fail(lazy_value_error_static("node key query labels must contain exactly one label"));
  }

  PyResult<OwnedRef> key_obj = py_dict_get_str(item, "key");
  VR_TRY(key_obj);
  if (!*key_obj) return py_fail(lazy_value_error_static("node key query requires key"));
  // extract_str gives a view; it is copied into a std::string below so the query owns its text
  // once key_obj is released.
  PyResult<std::string_view> key = extract_str(key_obj->get());
  VR_TRY(key);
  return NodeKeyQuery{std::move(labels->front()), std::string(*key)};
}

PyResult<OwnedRef> velvaroot_get_nodes_by_keys(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
  static const ArgumentSpec spec =
      ArgumentSpec::from_signature("VelvaRoot", "get_nodes_by_keys", kGetNodesByKeysDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyObject* keys = (*bound)[0];
  // Only a real list is accepted, because the loop below reads items with PyList_Size and
  // PyList_GetItem.
  if (PyStatus is_list = require_list(keys); !is_list) {
    return py_fail(argument_error("keys", std::move(is_list.error())));
  }

  std::vector<NodeKeyQuery> queries;
  // The list's length is read again each round: reading an item's entries can run user code (a dict
  // subclass's key equality) that shrinks it. Room grows with the items actually read.
  for (Py_ssize_t i = 0; i < PyList_Size(keys); ++i) {
    // PyList_GetItem returns a borrowed pointer, or null with an exception set when i is past the
    // end. Holding a reference here keeps the item alive while parsing runs code that may remove
    // it from the list.
    OwnedRef item = OwnedRef::borrow(PyList_GetItem(keys, i));
    if (!item) return py_fail(PendingException::fetch());
    PyResult<NodeKeyQuery> query = parse_node_key_query(item.get(), static_cast<std::size_t>(i));
    VR_TRY(query);
    queries.push_back(std::move(*query));
  }
  // queries is moved into the engine call, so the lambda consumes it and must run only once.
  return finish(with_engine(self, [&](Database& db) { return lookup_nodes_by_keys(db, std::move(queries)); }),
                node_list_result);
}

PyResult<OwnedRef> velvaroot_get_edge_by_triple(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames) {
  static const ArgumentSpec spec =
      ArgumentSpec::from_signature("VelvaRoot", "get_edge_by_triple", kGetEdgeByTripleDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  // from_id, to_id and label are converted in that order, so the first bad argument is the one
  // reported.
  PyResult<std::uint64_t> from = id_arg((*bound)[0], "from_id");
  VR_TRY(from);
  PyResult<std::uint64_t> to = id_arg((*bound)[1], "to_id");
  VR_TRY(to);
  PyResult<std::string> label = str_arg((*bound)[2], "label");
  VR_TRY(label);
  // One optional edge comes back even when several edges share the triple.
  return finish(with_engine(self, [&](Database& db) { return lookup_edge_by_triple(db, *from, *to, *label); }),
                optional_edge_result);
}

// Every lookup handler takes arguments, so all seven entries use the fastcall-with-keywords flags.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// Each entry pairs a number with a method definition; fastcall_method adapts each handler to the
// calling convention kFastcall announces to CPython.
const NumberedMethod kLookupMethods[] = {
    {34, {"get_node", fastcall_method<velvaroot_get_node>(), kFastcall, kGetNodeDoc}},
    {35, {"get_edge", fastcall_method<velvaroot_get_edge>(), kFastcall, kGetEdgeDoc}},
    {36, {"get_node_by_key", fastcall_method<velvaroot_get_node_by_key>(), kFastcall, kGetNodeByKeyDoc}},
    {37, {"get_edge_by_triple", fastcall_method<velvaroot_get_edge_by_triple>(), kFastcall, kGetEdgeByTripleDoc}},
    {43, {"get_nodes", fastcall_method<velvaroot_get_nodes>(), kFastcall, kGetNodesDoc}},
    {44, {"get_nodes_by_keys", fastcall_method<velvaroot_get_nodes_by_keys>(), kFastcall, kGetNodesByKeysDoc}},
    {45, {"get_edges", fastcall_method<velvaroot_get_edges>(), kFastcall, kGetEdgesDoc}},
};

}  // namespace

// Returns a span over the static table, valid for the module's lifetime.
std::span<const NumberedMethod> lookup_methods() { return kLookupMethods; }

}  // namespace velvaroot::py
