// VelvaRoot methods: label catalogue, node and edge writes, batches, graph patches and the binary batches.
//
// Every body converts and parses all of its arguments first (so a malformed call is reported even on a
// closed database), then takes the engine reference and lets the interpreter lock go for the engine call.
// The engine validates what the values mean; the bodies check only Python types and presence.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/database_lookups.hpp"
#include "api/database_writes.hpp"
#include "results/named_record_views.hpp"
#include "core/doc_text.hpp"
#include "core/py_args.hpp"
#include "core/py_classes.hpp"
#include "core/py_convert.hpp"
#include "core/py_lists.hpp"
#include "requests/request_binary_batch.hpp"
#include "requests/request_dict.hpp"
#include "requests/request_inputs.hpp"
#include "requests/request_labels.hpp"
#include "results/result_fields.hpp"
#include "results/schema_results.hpp"
#include "core/velvaroot_args.hpp"
#include "core/velvaroot_frame.hpp"
#include "results/write_results.hpp"

namespace velvaroot::py {

namespace {

// The text before "\n--\n\n" in each of these strings is the signature that
// ArgumentSpec::from_signature parses. The same string is also used as the method's docstring in
// kWriteMethods, so the documented signature and the accepted arguments come from one place.
constexpr const char* kListNodeLabelsDoc =
    "list_node_labels($self)\n--\n\n"
    "List every node label the database has interned.\n\n"
    "Returns:\n"
    "    list[NodeLabelInfo]: one (name, label_id) per label, by label id ascending.\n\n"
    "Raises:\n" VR_DOC_RAISES_CLOSED;
constexpr const char* kListEdgeLabelsDoc =
    "list_edge_labels($self)\n--\n\n"
    "List every edge label the database has interned.\n\n"
    "Returns:\n"
    "    list[EdgeLabelInfo]: one (name, label_id) per label, by label id ascending.\n\n"
    "Raises:\n" VR_DOC_RAISES_CLOSED;
// velvaroot_upsert_node reads its bound arguments by position in this signature: labels 0, key 1,
// props 2, weight 3, dense_vector 4, sparse_vector 5. Reordering or adding parameters here shifts
// those indices.
constexpr const char* kUpsertNodeDoc =
    "upsert_node($self, labels, key, *, props=None, weight=1.0, dense_vector=None, sparse_vector=None)\n--\n\n"
    "Insert a node, or replace the node that already holds this key under one of its labels.\n\n"
    "A node is identified by (label, key): the key is unique among the nodes of each label. An upsert\n"
    "that finds the node replaces its labels, properties, weight and vectors (nothing is merged) and\n"
    "keeps its id and created_at. The write is durable as the database's wal_sync_mode says.\n"
    VR_DOC_PROPERTY_VALUES "\n"
    "Args:\n"
    "    labels: one node label name, or a list of one to ten names.\n"
    "    key: the node's key, at most 65535 UTF-8 bytes.\n"
    VR_DOC_ARG_PROPS VR_DOC_ARG_WEIGHT VR_DOC_ARG_NODE_VECTORS "\n"
    "Returns:\n"
    "    int: the node id.\n\n"
    "Raises:\n"
    "    TypeError: labels is not a str or a sequence of str, or another argument has the wrong type.\n"
    "    VelvaRootError: the database is closed; a label name, the key, a vector or the node's schema\n"
    "        is refused; or the labels resolve to two different existing nodes (key conflict).\n";
// velvaroot_upsert_edge reads its bound arguments by position in this signature: from_id 0, to_id
// 1, label 2, props 3, weight 4, valid_from 5, valid_to 6. A change here must be matched there.
constexpr const char* kUpsertEdgeDoc =
    "upsert_edge($self, from_id, to_id, label, *, props=None, weight=1.0, valid_from=None, valid_to=None)\n--\n\n"
    "Insert an edge from one node to another, or replace one.\n\n"
    "With edge_uniqueness=True (an open option) the triple (from_id, to_id, label) names at most one\n"
    "edge and an upsert of an existing triple replaces it; otherwise every call adds a new edge.\n\n"
    "Args:\n"
    "    from_id: id of the source node (int).\n"
    "    to_id: id of the target node (int). Endpoints are not looked up: an edge to an id that\n"
    "        holds no node is stored (an edge schema's from/to rules can refuse it).\n"
    "    label: the edge label name.\n"
    VR_DOC_ARG_PROPS VR_DOC_ARG_WEIGHT VR_DOC_ARG_VALID_TIMES "\n"
    "Returns:\n"
    "    int: the edge id.\n\n"
    "Raises:\n" VR_DOC_RAISES_TYPES
    "    OverflowError: an id is negative or above 2**64 - 1.\n"
    "    VelvaRootError: the database is closed, or the label, the validity interval or the edge's\n"
    "        schema is refused.\n";
constexpr const char* kDeleteNodeDoc =
    "delete_node($self, id)\n--\n\n"
    "Delete a node and the edges attached to it that are valid now.\n\n"
    "Args:\n"
    "    id: the node id (int).\n\n"
    "Returns:\n"
    "    None. Deleting an absent node does nothing.\n\n"
    "Raises:\n" VR_DOC_RAISES_ENGINE;
constexpr const char* kDeleteEdgeDoc =
    "delete_edge($self, id)\n--\n\n"
    "Delete an edge.\n\n"
    "Args:\n"
    "    id: the edge id (int).\n\n"
    "Returns:\n"
    "    None. Deleting an absent edge does nothing.\n\n"
    "Raises:\n" VR_DOC_RAISES_ENGINE;
constexpr const char* kInvalidateEdgeDoc =
    "invalidate_edge($self, id, valid_to)\n--\n\n"
    "End an edge's validity without deleting it: reads at or after valid_to no longer see it.\n\n"
    "Args:\n"
    "    id: the edge id (int).\n"
    "    valid_to: epoch milliseconds (int) from which the edge is no longer valid.\n\n"
    "Returns:\n"
    "    EdgeView | None: the edge as it is after the change, or None when no such edge exists.\n\n"
    "Raises:\n" VR_DOC_RAISES_TYPES VR_DOC_RAISES_ENGINE;
constexpr const char* kBatchUpsertNodesDoc =
    "batch_upsert_nodes($self, nodes)\n--\n\n"
    "Upsert many nodes in one atomic write: all of them are stored, or none.\n\n"
    "Args:\n"
    "    nodes: a list of node input dicts: {\"labels\": [str, ...], \"key\": str, \"props\": dict,\n"
    "        \"weight\": float, \"dense_vector\": [float], \"sparse_vector\": [(int, float)]}; labels and\n"
    "        key are required (see docs/requests.md). Later inputs with the same label and key replace\n"
    "        earlier ones.\n\n"
    "Returns:\n"
    "    list[int]: the node ids, in input order.\n\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed input dict; the message names the field.\n"
    "    VelvaRootError: the database is closed or the engine refused an input; nothing is written.\n";
constexpr const char* kBatchUpsertEdgesDoc =
    "batch_upsert_edges($self, edges)\n--\n\n"
    "Upsert many edges in one atomic write: all of them are stored, or none.\n\n"
    "Args:\n"
    "    edges: a list of edge input dicts: {\"from_id\": int, \"to_id\": int, \"label\": str,\n"
    "        \"props\": dict, \"weight\": float, \"valid_from\": int ms, \"valid_to\": int ms}; from_id,\n"
    "        to_id and label are required (see docs/requests.md).\n\n"
    "Returns:\n"
    "    list[int]: the edge ids, in input order.\n\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed input dict; the message names the field.\n"
    "    VelvaRootError: the database is closed or the engine refused an input; nothing is written.\n";
constexpr const char* kGraphPatchDoc =
    "graph_patch($self, patch)\n--\n\n"
    "Apply node and edge upserts, invalidations and deletions as one atomic write.\n\n"
    "Args:\n"
    "    patch: a dict with any of the lists \"upsert_nodes\" (node inputs), \"upsert_edges\" (edge\n"
    "        inputs), \"invalidate_edges\" ({\"edge_id\": int, \"valid_to\": int ms}), \"delete_node_ids\" and\n"
    "        \"delete_edge_ids\" (lists of int). Missing or None lists are empty. See docs/requests.md.\n\n"
    "Returns:\n"
    "    PatchResult: node_ids and edge_ids of the upserts, in input order.\n\n"
    "Raises:\n"
    "    TypeError, ValueError: a malformed patch; the message names the field.\n"
    "    VelvaRootError: the database is closed or the engine refused part of the patch; nothing is\n"
    "        written.\n";
// The layout written here is read by decode_node_batch, not by this file, so the text and that
// decoder must be changed together.
constexpr const char* kBatchUpsertNodesBinaryDoc =
    "batch_upsert_nodes_binary($self, buffer)\n--\n\n"
    "Batch upsert nodes from a packed binary buffer.\n\n"
    "Binary format (little-endian):\n"
    "  [magic: \"VRNB\"][version: u16 = 2][count: u32]\n"
    "  per node:\n"
    "    [label_count: u8] repeated labels: [label_len: u16][label: utf8]\n"
    "    [weight: f32][key_len: u16][key: utf8][props_len: u32][props: json utf8]\n\n"
    "Args:\n"
    "    buffer: bytes in the format above; props is a JSON object (or empty for none).\n\n"
    "Returns:\n"
    "    list[int]: the node ids, in buffer order. The batch is one atomic write.\n\n"
    "Raises:\n"
    "    TypeError: buffer is not bytes.\n"
    "    ValueError: the buffer is truncated, has a wrong magic or version, or holds invalid JSON.\n"
    "    VelvaRootError: the database is closed or the engine refused a node; nothing is written.\n";
// Unlike the node buffer, this layout has no magic or version header. The layout is read by
// decode_edge_batch, which must agree with this text.
constexpr const char* kBatchUpsertEdgesBinaryDoc =
    "batch_upsert_edges_binary($self, buffer)\n--\n\n"
    "Batch upsert edges from a packed binary buffer.\n\n"
    "Binary format (little-endian):\n"
    "  [count: u32]\n"
    "  per edge:\n"
    "    [from: u64][to: u64][label_len: u16][label: utf8][weight: f32]\n"
    "    [valid_from: i64][valid_to: i64][props_len: u32][props: json utf8]\n\n"
    "Args:\n"
    "    buffer: bytes in the format above; valid_from and valid_to are epoch milliseconds.\n\n"
    "Returns:\n"
    "    list[int]: the edge ids, in buffer order. The batch is one atomic write.\n\n"
    "Raises:\n"
    "    TypeError: buffer is not bytes.\n"
    "    ValueError: the buffer is truncated or holds invalid JSON.\n"
    "    VelvaRootError: the database is closed or the engine refused an edge; nothing is written.\n";

// ---- Argument conversions: a TypeError names the parameter, other failures pass unchanged ----

// props: None or absent is an empty map; anything but a dict is refused before other arguments are read.
PyStatus check_props_arg(PyObject* object) {
  // A null pointer is an optional argument the caller left out. This only checks the type, so a
  // non-dict is reported under "props" in argument order. Converting the dict's contents, which
  // can fail on a value inside it, is left to props_arg after every other argument.
  if (object == nullptr || object == Py_None || PyDict_Check(object)) return {};
  return py_fail(argument_error("props", conversion_type_error(object, "dict")));
}

// This is only reached after check_props_arg has accepted the object, so anything not None is a
// dict. Errors from converting its entries are returned as they are, without the parameter name.
PyResult<PropMap> props_arg(PyObject* object) {
  if (object == nullptr || object == Py_None) return PropMap{};
  return py_dict_to_props(object);
}

// These are the success converters handed to finish, which calls them on the engine's result.
PyResult<OwnedRef> id_result(std::uint64_t id) { return field_to_py(id); }
PyResult<OwnedRef> bool_result(bool value) { return field_to_py(value); }
// The label id is cast to std::uint32_t so that it converts as a plain unsigned integer, whatever
// LabelId is declared as.
PyResult<OwnedRef> label_id_result(LabelId id) { return field_to_py(static_cast<std::uint32_t>(id)); }

// ---- Label catalogue ----

template <const char* Doc, const char* Name, LabelSpace Space>
PyResult<OwnedRef> ensure_label_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Each template instantiation, one per (Doc, Name, Space) combination, has its own static spec.
  // The node and edge variants therefore parse and cache their own signatures.
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", Name, Doc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<std::string> label = str_arg((*bound)[0], "label");
  VR_TRY(label);
  // The lambda captures label by reference and runs inside with_engine while this frame is alive.
  // Because Space is a template constant, the conditional always picks the same branch for a given
  // instantiation, but both calls must return the same result type.
  return finish(with_engine(self,
                            [&](Database& db) {
                              return Space == LabelSpace::Node ? velvaroot::ensure_node_label(db, *label)
                                                               : velvaroot::ensure_edge_label(db, *label);
                            }),
                label_id_result);
}

template <const char* Doc, const char* Name, LabelSpace Space>
PyResult<OwnedRef> get_label_id_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", Name, Doc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<std::string> label = str_arg((*bound)[0], "label");
  VR_TRY(label);
  // A name that is not interned yields an empty optional, which becomes None rather than an error.
  // Looking up a name never allocates an id.
  return finish(with_engine(self, [&](Database& db) { return lookup_label_id(db, Space, *label); }),
                [](std::optional<LabelId>&& id) -> PyResult<OwnedRef> {
                  if (!id) return none_result();
                  return label_id_result(*id);
                });
}

template <const char* Doc, const char* Name, LabelSpace Space>
PyResult<OwnedRef> get_label_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", Name, Doc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  // Values above UINT32_MAX are refused here, so the later cast to LabelId cannot truncate. For
  // example, 4294967295 passes and 4294967296 fails. The error is re-wrapped so that it names
  // "label_id".
  PyResult<std::uint64_t> id = extract_unsigned((*bound)[0], UINT32_MAX);
  if (!id) return py_fail(argument_error("label_id", std::move(id.error())));
  const auto label_id = static_cast<LabelId>(*id);
  return finish(with_engine(self, [&](Database& db) { return lookup_label_name(db, Space, label_id); }),
                [](std::optional<std::string>&& name) -> PyResult<OwnedRef> {
                  if (!name) return none_result();
                  return str_from_utf8(*name);
                });
}

template <LabelSpace Space>
PyResult<OwnedRef> list_labels_body(PyObject* self) {
  // The entries reach Python in the order the engine returns them. The node or edge info class is
  // chosen by the same Space that selects the label space.
  return finish(with_engine(self, [](Database& db) { return list_labels(db, Space); }),
                [](std::vector<LabelTokenEntry>&& entries) {
                  std::vector<LabelInfoValue> infos;
                  infos.reserve(entries.size());
                  for (LabelTokenEntry& entry : entries) {
                    // The entries vector is an rvalue owned by this lambda, so each name is moved
                    // into its record rather than copied.
                    infos.push_back(LabelInfoValue{std::move(entry.name), entry.id});
                  }
                  ClassDef& info_class =
                      Space == LabelSpace::Node ? g_node_label_info_class : g_edge_label_info_class;
                  return records_to_py_list(info_class, std::move(infos));
                });
}

// These are named char arrays, not string literals, because a const char* template argument must
// point to an object with linkage. The label bodies take their method names through such template
// parameters.
constexpr char kEnsureNodeLabel[] = "ensure_node_label";
constexpr char kEnsureEdgeLabel[] = "ensure_edge_label";
constexpr char kGetNodeLabelId[] = "get_node_label_id";
constexpr char kGetEdgeLabelId[] = "get_edge_label_id";
constexpr char kGetNodeLabel[] = "get_node_label";
constexpr char kGetEdgeLabel[] = "get_edge_label";
// The signature docs are char arrays for the same reason: they are passed both as the Doc template
// argument and as the docstring in kWriteMethods.
constexpr char kEnsureNodeLabelSig[] =
    "ensure_node_label($self, label)\n--\n\n"
    "Intern a node label name, allocating its label id when it is new.\n\n"
    "Args:\n"
    "    label: the label name (1 to 255 UTF-8 bytes, no control characters, no leading or trailing\n"
    "        whitespace).\n\n"
    "Returns:\n"
    "    int: the label id.\n\n"
    "Raises:\n" VR_DOC_RAISES_TYPES VR_DOC_RAISES_ENGINE;
constexpr char kEnsureEdgeLabelSig[] =
    "ensure_edge_label($self, label)\n--\n\n"
    "Intern an edge label name, allocating its label id when it is new.\n\n"
    "Args:\n"
    "    label: the label name (1 to 255 UTF-8 bytes, no control characters, no leading or trailing\n"
    "        whitespace).\n\n"
    "Returns:\n"
    "    int: the label id.\n\n"
    "Raises:\n" VR_DOC_RAISES_TYPES VR_DOC_RAISES_ENGINE;
constexpr char kGetNodeLabelIdSig[] =
    "get_node_label_id($self, label)\n--\n\n"
    "Look up the id of a node label name without allocating one.\n\n"
    "Args:\n"
    "    label: the node label name.\n\n"
    "Returns:\n"
    "    int | None: the label id, or None when no node label has that name.\n\n"
    "Raises:\n" VR_DOC_RAISES_TYPES VR_DOC_RAISES_CLOSED;
constexpr char kGetEdgeLabelIdSig[] =
    "get_edge_label_id($self, label)\n--\n\n"
    "Look up the id of an edge label name without allocating one.\n\n"
    "Args:\n"
    "    label: the edge label name.\n\n"
    "Returns:\n"
    "    int | None: the label id, or None when no edge label has that name.\n\n"
    "Raises:\n" VR_DOC_RAISES_TYPES VR_DOC_RAISES_CLOSED;
constexpr char kGetNodeLabelSig[] =
    "get_node_label($self, label_id)\n--\n\n"
    "Look up the name of a node label id.\n\n"
    "Args:\n"
    "    label_id: the label id, 0 to 2**32 - 1.\n\n"
    "Returns:\n"
    "    str | None: the name, or None when no node label has that id.\n\n"
    "Raises:\n" VR_DOC_RAISES_TYPES "    OverflowError: label_id is outside 0 to 2**32 - 1.\n" VR_DOC_RAISES_CLOSED;
constexpr char kGetEdgeLabelSig[] =
    "get_edge_label($self, label_id)\n--\n\n"
    "Look up the name of an edge label id.\n\n"
    "Args:\n"
    "    label_id: the label id, 0 to 2**32 - 1.\n\n"
    "Returns:\n"
    "    str | None: the name, or None when no edge label has that id.\n\n"
    "Raises:\n" VR_DOC_RAISES_TYPES "    OverflowError: label_id is outside 0 to 2**32 - 1.\n" VR_DOC_RAISES_CLOSED;

// ---- Node and edge writes ----

PyResult<OwnedRef> velvaroot_upsert_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "upsert_node", kUpsertNodeDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  // The borrowed pointers are kept because props, the vectors and labels are converted out of
  // parameter order. The order is key, props type, weight, dense, sparse, labels, then props
  // contents. When several arguments are bad, the first failure in that order is the one raised.
  PyObject* labels_obj = (*bound)[0];
  PyObject* props_obj = (*bound)[2];
  PyObject* dense_obj = (*bound)[4];
  PyObject* sparse_obj = (*bound)[5];

  // The NodeInput is filled field by field and then moved whole into the engine call. A field
  // whose argument was None or absent keeps its default.
  NodeInput node;
  PyResult<std::string> key = str_arg((*bound)[1], "key");
  VR_TRY(key);
  node.key = std::move(*key);
  VR_TRY(check_props_arg(props_obj));
  PyResult<float> weight = weight_arg((*bound)[3]);
  VR_TRY(weight);
  node.weight = *weight;
  if (dense_obj != nullptr && dense_obj != Py_None) {
    PyResult<std::vector<float>> dense = extract_dense_vector(dense_obj);
    // A conversion failure is re-wrapped so that the error names "dense_vector". The same pattern,
    // with "sparse_vector", is used below.
    if (!dense) return py_fail(argument_error("dense_vector", std::move(dense.error())));
    node.dense_vector = std::move(*dense);
  }
  if (sparse_obj != nullptr && sparse_obj != Py_None) {
    // TypeError is passed as the failure class, so malformed sparse entries from this positional
    // API raise a TypeError.
    PyResult<std::vector<SparseEntry>> sparse = extract_sparse_vector(sparse_obj, ExcClass::TypeError);
    if (!sparse) return py_fail(argument_error("sparse_vector", std::move(sparse.error())));
    node.sparse_vector = std::move(*sparse);
  }
  // Labels are parsed after the other type checks. The second string is the context given to the
  // label parser for its error messages.
  PyResult<std::vector<std::string>> labels = parse_labels_arg(labels_obj, "upsert_node labels");
  VR_TRY(labels);
  node.labels = std::move(*labels);
  PyResult<PropMap> props = props_arg(props_obj);
  VR_TRY(props);
  node.props = std::move(*props);

  // The node is moved into the engine inside the lambda, which with_engine runs while this frame's
  // locals are alive. id_result turns the returned id into a Python int.
  return finish(with_engine(self, [&](Database& db) { return velvaroot::upsert_node(db, std::move(node)); }),
                id_result);
}

PyResult<OwnedRef> velvaroot_upsert_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "upsert_edge", kUpsertEdgeDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  EdgeInput edge;
  // Both endpoint ids are only converted to unsigned 64-bit values here. Nothing in this body
  // checks that a node holds either id.
  PyResult<std::uint64_t> from = id_arg((*bound)[0], "from_id");
  VR_TRY(from);
  edge.from = *from;
  PyResult<std::uint64_t> to = id_arg((*bound)[1], "to_id");
  VR_TRY(to);
  edge.to = *to;
  PyResult<std::string> label = str_arg((*bound)[2], "label");
  VR_TRY(label);
  edge.label = std::move(*label);
  PyObject* props_obj = (*bound)[3];
  VR_TRY(check_props_arg(props_obj));
  PyResult<float> weight = weight_arg((*bound)[4]);
  VR_TRY(weight);
  edge.weight = *weight;
  // None or absent becomes an empty optional, which is passed to the engine as an unset bound. The
  // engine decides what an unset bound means and checks the interval.
  PyResult<std::optional<std::int64_t>> valid_from = optional_time_arg((*bound)[5], "valid_from");
  VR_TRY(valid_from);
  edge.valid_from = *valid_from;
  PyResult<std::optional<std::int64_t>> valid_to = optional_time_arg((*bound)[6], "valid_to");
  VR_TRY(valid_to);
  edge.valid_to = *valid_to;
  // As in upsert_node, the props dict's contents are converted only after every other argument has
  // passed its type check.
  PyResult<PropMap> props = props_arg(props_obj);
  VR_TRY(props);
  edge.props = std::move(*props);

  return finish(with_engine(self, [&](Database& db) { return velvaroot::upsert_edge(db, std::move(edge)); }),
                id_result);
}

PyResult<OwnedRef> velvaroot_delete_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "delete_node", kDeleteNodeDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<std::uint64_t> id = id_arg((*bound)[0], "id");
  VR_TRY(id);
  // The engine result carries only success or failure. finish is given a converter that takes no
  // value, and it yields None.
  return finish(with_engine(self, [&](Database& db) { return velvaroot::delete_node(db, *id); }),
                [] { return none_result(); });
}

PyResult<OwnedRef> velvaroot_delete_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "delete_edge", kDeleteEdgeDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<std::uint64_t> id = id_arg((*bound)[0], "id");
  VR_TRY(id);
  return finish(with_engine(self, [&](Database& db) { return velvaroot::delete_edge(db, *id); }),
                [] { return none_result(); });
}

// Add is a compile-time flag, so add_node_label and remove_node_label share this body but get
// separate instantiations, each with its own static spec.
template <const char* Doc, const char* Name, bool Add>
PyResult<OwnedRef> node_label_change_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", Name, Doc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<std::uint64_t> node_id = id_arg((*bound)[0], "node_id");
  VR_TRY(node_id);
  PyResult<std::string> label = str_arg((*bound)[1], "label");
  VR_TRY(label);
  return finish(with_engine(self,
                            [&](Database& db) {
                              // The bool result reports whether the node's label set changed, not
                              // whether the node exists. A missing node comes back from the engine
                              // as an error.
                              return Add ? velvaroot::add_node_label(db, *node_id, *label)
                                         : velvaroot::remove_node_label(db, *node_id, *label);
                            }),
                bool_result);
}

constexpr char kAddNodeLabel[] = "add_node_label";
constexpr char kRemoveNodeLabel[] = "remove_node_label";
constexpr char kAddNodeLabelSig[] =
    "add_node_label($self, node_id, label)\n--\n\n"
    "Add a label to an existing node; its key must be free under that label.\n\n"
    "Args:\n"
    "    node_id: the node id (int).\n"
    "    label: the node label name to add.\n\n"
    "Returns:\n"
    "    bool: True when the node's label set changed, False when it already had the label.\n\n"
    "Raises:\n" VR_DOC_RAISES_TYPES "    VelvaRootError: the database is closed, the node does not exist, it already has ten labels,\n        the key is taken under the label, or the schema refuses it.\n";
constexpr char kRemoveNodeLabelSig[] =
    "remove_node_label($self, node_id, label)\n--\n\n"
    "Remove a label from an existing node; a node keeps at least one label.\n\n"
    "Args:\n"
    "    node_id: the node id (int).\n"
    "    label: the node label name to remove.\n\n"
    "Returns:\n"
    "    bool: True when the node's label set changed, False when it did not have the label.\n\n"
    "Raises:\n" VR_DOC_RAISES_TYPES "    VelvaRootError: the database is closed, the node does not exist, or the label is its last one.\n";

PyResult<OwnedRef> velvaroot_invalidate_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "invalidate_edge", kInvalidateEdgeDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<std::uint64_t> id = id_arg((*bound)[0], "id");
  VR_TRY(id);
  PyResult<std::int64_t> valid_to = time_arg((*bound)[1], "valid_to");
  VR_TRY(valid_to);
  // Both engine calls run inside a single with_engine, so they share one engine reference and run
  // without the interpreter lock. An id that matches no edge gives an empty optional, which
  // becomes None rather than an error.
  auto work = [&](Database& db) -> Result<std::optional<NamedEdgeRecord>> {
    Result<std::optional<EdgeRecord>> changed = velvaroot::invalidate_edge(db, *id, *valid_to);
    if (!changed) return fail(std::move(changed.error()));
    if (!*changed) return std::optional<NamedEdgeRecord>{};
    // The label is named from the view published after the write, which knows every label it used.
    Result<NamedEdgeRecord> named = name_written_edge(db, std::move(**changed));
    if (!named) return fail(std::move(named.error()));
    return std::optional<NamedEdgeRecord>{std::move(*named)};
  };
  // Only a present edge builds an EdgeView object. Its values are moved out of the record.
  return finish(with_engine(self, work), [](std::optional<NamedEdgeRecord>&& edge) -> PyResult<OwnedRef> {
    if (!edge) return none_result();
    return create_py_object(g_edge_view_class, edge_view_value(std::move(*edge)));
  });
}

// ---- Batches and graph patches ----

PyResult<OwnedRef> ids_result(std::vector<std::uint64_t>&& ids) { return u64_vec_to_py_list(std::move(ids)); }

PyResult<OwnedRef> velvaroot_batch_upsert_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames) {
  static const ArgumentSpec spec =
      ArgumentSpec::from_signature("VelvaRoot", "batch_upsert_nodes", kBatchUpsertNodesDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  // The list check is made here so that a non-list argument fails with an error naming "nodes".
  // Errors raised inside parse_node_inputs come from that parser and name the offending field.
  if (PyStatus is_list = require_list((*bound)[0]); !is_list) {
    return py_fail(argument_error("nodes", std::move(is_list.error())));
  }
  PyResult<std::vector<NodeInput>> nodes = parse_node_inputs((*bound)[0]);
  VR_TRY(nodes);
  // The whole parsed vector is moved into a single batch_upsert_nodes call.
  return finish(with_engine(self, [&](Database& db) { return velvaroot::batch_upsert_nodes(db, std::move(*nodes)); }),
                ids_result);
}

PyResult<OwnedRef> velvaroot_batch_upsert_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames) {
  static const ArgumentSpec spec =
      ArgumentSpec::from_signature("VelvaRoot", "batch_upsert_edges", kBatchUpsertEdgesDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  // As for nodes, a non-list is refused under the name "edges" before any edge dict is parsed.
  if (PyStatus is_list = require_list((*bound)[0]); !is_list) {
    return py_fail(argument_error("edges", std::move(is_list.error())));
  }
  PyResult<std::vector<EdgeInput>> edges = parse_edge_inputs((*bound)[0]);
  VR_TRY(edges);
  return finish(with_engine(self, [&](Database& db) { return velvaroot::batch_upsert_edges(db, std::move(*edges)); }),
                ids_result);
}

// One list of the patch: absent or None is empty; anything but a list is refused.
template <class T, class Parse>
PyStatus read_patch_list(PyObject* patch, std::string_view key, std::vector<T>& out, Parse&& parse) {
  // An empty reference means the key is absent or maps to None, and that leaves out unchanged. An
  // error from the lookup itself is propagated.
  PyResult<OwnedRef> value = get_optional_field(patch, key);
  VR_TRY(value);
  if (!*value) return {};
  // The require_list failure is returned unchanged. Unlike the top-level arguments, it is not
  // wrapped with the key name.
  if (PyStatus is_list = require_list(value->get()); !is_list) return is_list;
  PyResult<std::vector<T>> parsed = parse(value->get());
  VR_TRY(parsed);
  out = std::move(*parsed);
  return {};
}

// There is no list check here. extract_id_sequence alone decides which sequences and element types
// it accepts for the id lists.
PyStatus read_patch_ids(PyObject* patch, std::string_view key, std::vector<std::uint64_t>& out) {
  PyResult<OwnedRef> value = get_optional_field(patch, key);
  VR_TRY(value);
  if (!*value) return {};
  PyResult<std::vector<std::uint64_t>> ids = extract_id_sequence(value->get());
  VR_TRY(ids);
  out = std::move(*ids);
  return {};
}

PyResult<OwnedRef> velvaroot_graph_patch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "graph_patch", kGraphPatchDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyObject* patch = (*bound)[0];
  // The patch must be a dict before any key is read, so a wrong type is reported under "patch".
  if (PyStatus is_dict = require_dict(patch); !is_dict) {
    return py_fail(argument_error("patch", std::move(is_dict.error())));
  }
  GraphPatchRequest request;
  // The five keys are read in a fixed order, and each read runs only if every earlier one
  // succeeded. The first failing key is therefore the one reported, through the single VR_TRY
  // below. The lambdas wrap each parser so that the Parse parameter can be deduced.
  PyStatus ok = read_patch_list<NodeInput>(patch, "upsert_nodes", request.upsert_nodes,
                                           [](PyObject* list) { return parse_node_inputs(list); });
  if (ok) {
    ok = read_patch_list<EdgeInput>(patch, "upsert_edges", request.upsert_edges,
                                    [](PyObject* list) { return parse_edge_inputs(list); });
  }
  if (ok) {
    ok = read_patch_list<EdgeInvalidation>(patch, "invalidate_edges", request.invalidate_edges,
                                           [](PyObject* list) { return parse_edge_invalidations(list); });
  }
  if (ok) ok = read_patch_ids(patch, "delete_node_ids", request.delete_node_ids);
  if (ok) ok = read_patch_ids(patch, "delete_edge_ids", request.delete_edge_ids);
  VR_TRY(ok);

  // The request is moved into one graph_patch call. Its node_ids and edge_ids are moved into the
  // PatchResult object.
  return finish(with_engine(self, [&](Database& db) { return velvaroot::graph_patch(db, std::move(request)); }),
                [](GraphPatchResult&& result) {
                  return create_py_object(g_patch_result_class,
                                          PatchResultValue{std::move(result.node_ids), std::move(result.edge_ids)});
                });
}

// The bytes of a bytes object (or subclass), valid while the object lives; other buffer types are refused.
PyResult<std::span<const std::byte>> buffer_arg(PyObject* object) {
  // PyBytes_Check accepts bytes and its subclasses. bytearray, memoryview and other buffer objects
  // are refused with a TypeError naming "buffer".
  if (!PyBytes_Check(object)) return py_fail(argument_error("buffer", conversion_type_error(object, "bytes")));
  char* data = nullptr;
  Py_ssize_t size = 0;
  // A nonzero return means Python has set an exception, which is fetched and returned as the
  // failure.
  if (PyBytes_AsStringAndSize(object, &data, &size) != 0) return py_fail(PendingException::fetch());
  // The span points into the bytes object's own storage with no copy. It is used only while the
  // object is still referenced by the call's arguments, and is fully decoded before this method
  // returns.
  return std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), static_cast<std::size_t>(size));
}

PyResult<OwnedRef> velvaroot_batch_upsert_nodes_binary(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                       PyObject* kwnames) {
  static const ArgumentSpec spec =
      ArgumentSpec::from_signature("VelvaRoot", "batch_upsert_nodes_binary", kBatchUpsertNodesBinaryDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<std::span<const std::byte>> buffer = buffer_arg((*bound)[0]);
  VR_TRY(buffer);
  // The buffer is decoded into NodeInputs before the engine is taken, so a truncated or malformed
  // buffer fails without touching the database. The result goes to the same batch_upsert_nodes as
  // the list-of-dicts path.
  PyResult<std::vector<NodeInput>> nodes = decode_node_batch(*buffer);
  VR_TRY(nodes);
  return finish(with_engine(self, [&](Database& db) { return velvaroot::batch_upsert_nodes(db, std::move(*nodes)); }),
                ids_result);
}

PyResult<OwnedRef> velvaroot_batch_upsert_edges_binary(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                       PyObject* kwnames) {
  static const ArgumentSpec spec =
      ArgumentSpec::from_signature("VelvaRoot", "batch_upsert_edges_binary", kBatchUpsertEdgesBinaryDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<std::span<const std::byte>> buffer = buffer_arg((*bound)[0]);
  VR_TRY(buffer);
  // As with nodes, decoding finishes before the engine call, and the decoded edges use the same
  // batch_upsert_edges as batch_upsert_edges.
  PyResult<std::vector<EdgeInput>> edges = decode_edge_batch(*buffer);
  VR_TRY(edges);
  return finish(with_engine(self, [&](Database& db) { return velvaroot::batch_upsert_edges(db, std::move(*edges)); }),
                ids_result);
}

// With this flag pair, each method receives its positional arguments as a C array and keyword
// names as a tuple, which bind_velvaroot_method matches against the parsed spec.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// The template bodies are instantiated here with their doc, name and space or flag, so each entry
// gets its own function and its own static ArgumentSpec. The docstring given in each entry is the
// same string its spec was parsed from.
const NumberedMethod kWriteMethods[] = {
    {7,
     {"ensure_node_label",
      fastcall_method<ensure_label_body<kEnsureNodeLabelSig, kEnsureNodeLabel, LabelSpace::Node>>(), kFastcall,
      kEnsureNodeLabelSig}},
    {8,
     {"ensure_edge_label",
      fastcall_method<ensure_label_body<kEnsureEdgeLabelSig, kEnsureEdgeLabel, LabelSpace::Edge>>(), kFastcall,
      kEnsureEdgeLabelSig}},
    {9,
     {"get_node_label_id",
      fastcall_method<get_label_id_body<kGetNodeLabelIdSig, kGetNodeLabelId, LabelSpace::Node>>(), kFastcall,
      kGetNodeLabelIdSig}},
    {10,
     {"get_edge_label_id",
      fastcall_method<get_label_id_body<kGetEdgeLabelIdSig, kGetEdgeLabelId, LabelSpace::Edge>>(), kFastcall,
      kGetEdgeLabelIdSig}},
    {11,
     {"get_node_label", fastcall_method<get_label_body<kGetNodeLabelSig, kGetNodeLabel, LabelSpace::Node>>(),
      kFastcall, kGetNodeLabelSig}},
    {12,
     {"get_edge_label", fastcall_method<get_label_body<kGetEdgeLabelSig, kGetEdgeLabel, LabelSpace::Edge>>(),
      kFastcall, kGetEdgeLabelSig}},
    {13, {"list_node_labels", noargs_method<list_labels_body<LabelSpace::Node>>(), METH_NOARGS, kListNodeLabelsDoc}},
    {14, {"list_edge_labels", noargs_method<list_labels_body<LabelSpace::Edge>>(), METH_NOARGS, kListEdgeLabelsDoc}},
    {30, {"upsert_node", fastcall_method<velvaroot_upsert_node>(), kFastcall, kUpsertNodeDoc}},
    {31,
     {"add_node_label", fastcall_method<node_label_change_body<kAddNodeLabelSig, kAddNodeLabel, true>>(), kFastcall,
      kAddNodeLabelSig}},
    {32,
     {"remove_node_label",
      fastcall_method<node_label_change_body<kRemoveNodeLabelSig, kRemoveNodeLabel, false>>(), kFastcall,
      kRemoveNodeLabelSig}},
    {33, {"upsert_edge", fastcall_method<velvaroot_upsert_edge>(), kFastcall, kUpsertEdgeDoc}},
    {38, {"delete_node", fastcall_method<velvaroot_delete_node>(), kFastcall, kDeleteNodeDoc}},
    {39, {"delete_edge", fastcall_method<velvaroot_delete_edge>(), kFastcall, kDeleteEdgeDoc}},
    {40, {"invalidate_edge", fastcall_method<velvaroot_invalidate_edge>(), kFastcall, kInvalidateEdgeDoc}},
    {41, {"batch_upsert_nodes", fastcall_method<velvaroot_batch_upsert_nodes>(), kFastcall, kBatchUpsertNodesDoc}},
    {42, {"batch_upsert_edges", fastcall_method<velvaroot_batch_upsert_edges>(), kFastcall, kBatchUpsertEdgesDoc}},
    {46, {"graph_patch", fastcall_method<velvaroot_graph_patch>(), kFastcall, kGraphPatchDoc}},
    {89,
     {"batch_upsert_nodes_binary", fastcall_method<velvaroot_batch_upsert_nodes_binary>(), kFastcall,
      kBatchUpsertNodesBinaryDoc}},
    {90,
     {"batch_upsert_edges_binary", fastcall_method<velvaroot_batch_upsert_edges_binary>(), kFastcall,
      kBatchUpsertEdgesBinaryDoc}},
};

}  // namespace

// The span views the static table directly. Nothing is copied, and it stays valid for the life of
// the module.
std::span<const NumberedMethod> write_methods() { return kWriteMethods; }

}  // namespace velvaroot::py
