/*
 * Turns the transaction requests that come from Python into engine values, and turns staged
 * records back into dicts. parse_txn_operations walks the operation list, and parse_operation
 * picks one parser per 'op' name. Each parser reads its fields in a fixed order, so the error
 * raised always belongs to the earliest field in that order that is wrong. References nest: edge
 * references and upsert_edge hold node reference dicts, which parse_node_ref reads. On the output
 * side each dict is built through filled_dict and set_item, and building stops at the first failed
 * conversion; reference dicts use the same keys the parsers read.
 */
#include "requests/request_txn.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "core/py_convert.hpp"
#include "requests/request_dict.hpp"
#include "requests/request_inputs.hpp"
#include "requests/request_labels.hpp"

namespace velvaroot::py {

namespace {

// These texts are shared by every reference whose set of keys matches none of the allowed forms,
// whichever form it came closest to.
constexpr const char* kNodeRefShape = "node ref must be exactly one of {'id'}, {'labels', 'key'}, or {'local'}";
constexpr const char* kEdgeRefShape =
    "edge ref must be exactly one of {'id'}, {'from', 'to', 'label'}, or {'local'}";

// A list of a few thousand operations is ordinary; a longer one grows as it is read.
constexpr std::size_t kOperationReserve = 1024;

PyResult<std::string> require_str(PyObject* object) {
  return extract_request_string(object);
}

// The bound is the whole unsigned 64-bit range, so this check limits an id only by what 64
// unsigned bits can hold.
PyResult<std::uint64_t> extract_ref_id(PyObject* object) {
  return extract_unsigned(object, UINT64_MAX);
}

// The {'id'} form of a node or edge reference.
template <class Ref>
PyResult<Ref> id_ref(PyObject* id) {
  PyResult<std::uint64_t> value = extract_ref_id(id);
  VR_TRY(value);
  return Ref::id(*value);
}

// The {'local'} form: an alias staged earlier in the transaction.
template <class Ref>
PyResult<Ref> local_ref(PyObject* local) {
  PyResult<std::string> alias = require_str(local);
  VR_TRY(alias);
  return Ref::local(TxnLocalRef::of_alias(std::move(*alias)));
}

// A reference field that must hold a dict, parsed as a node reference.
PyResult<TxnNodeRef> nested_node_ref(PyObject* object) {
  // parse_node_ref reads keys from its argument directly, so a value that is not a dict has to be
  // refused here first.
  VR_TRY(require_dict(object));
  return parse_node_ref(object);
}

PyResult<TxnEdgeRef> nested_edge_ref(PyObject* object) {
  VR_TRY(require_dict(object));
  return parse_edge_ref(object);
}

// A required field: present (None included), or ValueError "{op} requires {field}".
PyResult<OwnedRef> required_field(PyObject* item, std::string_view op, std::string_view field) {
  // An absent key yields a null reference and the error. A key set to None yields a non-null
  // reference that passes; the caller's conversion then refuses it. Example: {'op': 'delete_node'}
  // raises "delete_node requires target".
  PyResult<OwnedRef> value = py_dict_get_str(item, field);
  VR_TRY(value);
  if (!*value) return py_fail(lazy_value_error(fmt::format("{} requires {}", op, field)));
  return value;
}

// alias: optional, but a present None is refused like any other non-str.
PyResult<std::optional<std::string>> parse_alias(PyObject* item) {
  PyResult<OwnedRef> value = py_dict_get_str(item, "alias");
  VR_TRY(value);
  // An absent key means no alias.
  if (!*value) return std::optional<std::string>();
  PyResult<std::string> text = require_str(value->get());
  VR_TRY(text);
  return std::optional<std::string>(std::move(*text));
}

// An absent props gives an empty map. A present value must be a dict before it is converted.
PyResult<PropMap> parse_props_field(PyObject* item) {
  PyResult<OwnedRef> value = get_optional_field(item, "props");
  VR_TRY(value);
  if (!*value) return PropMap{};
  VR_TRY(require_dict(value->get()));
  return py_dict_to_props(value->get());
}

PyResult<float> parse_weight_field(PyObject* item) {
  PyResult<OwnedRef> value = py_dict_get_str(item, "weight");
  VR_TRY(value);
  // Without a weight key the weight is 1.0. A present None is not defaulted and goes to
  // extract_weight.
  if (!*value) return 1.0f;
  return extract_weight(value->get());
}

// The interpreter's conversion to a C long long: TypeError for a float, OverflowError beyond 64 bits.
PyResult<std::int64_t> extract_txn_time(PyObject* object) {
  const long long value = PyLong_AsLongLong(object);
  // -1 is also a valid time, so it counts as a failure only when an exception is set. Example:
  // valid_to=-1 returns -1, while valid_to=1.5 raises the pending TypeError.
  if (value == -1 && PyErr_Occurred() != nullptr) return py_fail(PendingException::fetch());
  return static_cast<std::int64_t>(value);
}

PyResult<std::optional<std::int64_t>> parse_optional_time_field(PyObject* item, std::string_view field) {
  PyResult<OwnedRef> value = get_optional_field(item, field);
  VR_TRY(value);
  // An absent key gives no time. The value is taken as given; nothing here compares valid_from
  // with valid_to.
  if (!*value) return std::optional<std::int64_t>();
  PyResult<std::int64_t> time = extract_txn_time(value->get());
  VR_TRY(time);
  return std::optional<std::int64_t>(*time);
}

// `props` then `weight`, read in that order by both upserts.
template <class Upsert>
PyStatus parse_props_and_weight(PyObject* item, Upsert& op) {
  // The order matters only for which error surfaces: a bad props value is reported even when
  // weight is bad too.
  PyResult<PropMap> props = parse_props_field(item);
  VR_TRY(props);
  op.props = std::move(*props);
  PyResult<float> weight = parse_weight_field(item);
  VR_TRY(weight);
  op.weight = *weight;
  return {};
}

// Reading order is alias, labels, key, props, weight, dense_vector, sparse_vector. For example, a
// dict with a non-str alias and no key reports the alias.
PyResult<TxnOp> parse_upsert_node(PyObject* item) {
  txn_op::UpsertNode op;
  PyResult<std::optional<std::string>> alias = parse_alias(item);
  VR_TRY(alias);
  op.alias = std::move(*alias);
  PyResult<std::vector<std::string>> labels = parse_label_list(item, "upsert_node");
  VR_TRY(labels);
  op.labels = std::move(*labels);
  PyResult<OwnedRef> key = required_field(item, "upsert_node", "key");
  VR_TRY(key);
  PyResult<std::string> key_text = require_str(key->get());
  VR_TRY(key_text);
  op.key = std::move(*key_text);
  VR_TRY(parse_props_and_weight(item, op));
  // The vectors: absent means none, but a present None is refused.
  PyResult<OwnedRef> dense = py_dict_get_str(item, "dense_vector");
  VR_TRY(dense);
  if (*dense) {
    PyResult<std::vector<float>> values = extract_dense_vector(dense->get());
    VR_TRY(values);
    op.dense_vector = std::move(*values);
  }
  PyResult<OwnedRef> sparse = py_dict_get_str(item, "sparse_vector");
  VR_TRY(sparse);
  if (*sparse) {
    PyResult<std::vector<SparseEntry>> entries = extract_sparse_vector(sparse->get(), ExcClass::ValueError);
    VR_TRY(entries);
    op.sparse_vector = std::move(*entries);
  }
  return TxnOp(std::move(op));
}

// Reading order is alias, from, to, label, props, weight, valid_from, valid_to. from and to must
// each be a node reference dict and are fully parsed before label is looked at.
PyResult<TxnOp> parse_upsert_edge(PyObject* item) {
  txn_op::UpsertEdge op;
  PyResult<std::optional<std::string>> alias = parse_alias(item);
  VR_TRY(alias);
  op.alias = std::move(*alias);
  PyResult<OwnedRef> from = required_field(item, "upsert_edge", "from");
  VR_TRY(from);
  PyResult<TxnNodeRef> from_ref = nested_node_ref(from->get());
  VR_TRY(from_ref);
  op.from = std::move(*from_ref);
  PyResult<OwnedRef> to = required_field(item, "upsert_edge", "to");
  VR_TRY(to);
  PyResult<TxnNodeRef> to_ref = nested_node_ref(to->get());
  VR_TRY(to_ref);
  op.to = std::move(*to_ref);
  PyResult<OwnedRef> label = required_field(item, "upsert_edge", "label");
  VR_TRY(label);
  PyResult<std::string> label_text = require_str(label->get());
  VR_TRY(label_text);
  op.label = std::move(*label_text);
  VR_TRY(parse_props_and_weight(item, op));
  PyResult<std::optional<std::int64_t>> valid_from = parse_optional_time_field(item, "valid_from");
  VR_TRY(valid_from);
  op.valid_from = *valid_from;
  PyResult<std::optional<std::int64_t>> valid_to = parse_optional_time_field(item, "valid_to");
  VR_TRY(valid_to);
  op.valid_to = *valid_to;
  return TxnOp(std::move(op));
}

PyResult<TxnOp> parse_delete_node(PyObject* item) {
  PyResult<OwnedRef> target = required_field(item, "delete_node", "target");
  VR_TRY(target);
  PyResult<TxnNodeRef> ref = nested_node_ref(target->get());
  VR_TRY(ref);
  return TxnOp(txn_op::DeleteNode{std::move(*ref)});
}

PyResult<TxnOp> parse_delete_edge(PyObject* item) {
  PyResult<OwnedRef> target = required_field(item, "delete_edge", "target");
  VR_TRY(target);
  PyResult<TxnEdgeRef> ref = nested_edge_ref(target->get());
  VR_TRY(ref);
  return TxnOp(txn_op::DeleteEdge{std::move(*ref)});
}

PyResult<TxnOp> parse_invalidate_edge(PyObject* item) {
  PyResult<OwnedRef> target = required_field(item, "invalidate_edge", "target");
  VR_TRY(target);
  PyResult<TxnEdgeRef> ref = nested_edge_ref(target->get());
  VR_TRY(ref);
  // Unlike upsert_edge, valid_to is required here. A present None reaches PyLong_AsLongLong and
  // fails there with its TypeError.
  PyResult<OwnedRef> valid_to = required_field(item, "invalidate_edge", "valid_to");
  VR_TRY(valid_to);
  PyResult<std::int64_t> time = extract_txn_time(valid_to->get());
  VR_TRY(time);
  return TxnOp(txn_op::InvalidateEdge{std::move(*ref), *time});
}

PyResult<TxnOp> parse_operation(PyObject* item) {
  // A non-dict item is refused before any key is read. After that, a missing 'op' and a non-str
  // 'op' each give their own error.
  VR_TRY(require_dict(item));
  PyResult<OwnedRef> op = py_dict_get_str(item, "op");
  VR_TRY(op);
  if (!*op) return py_fail(lazy_value_error_static("transaction operation missing 'op'"));
  PyResult<std::string> name = require_str(op->get());
  VR_TRY(name);
  if (*name == "upsert_node") return parse_upsert_node(item);
  if (*name == "upsert_edge") return parse_upsert_edge(item);
  if (*name == "delete_node") return parse_delete_node(item);
  if (*name == "delete_edge") return parse_delete_edge(item);
  if (*name == "invalidate_edge") return parse_invalidate_edge(item);
  // Any other name, including a differently cased one such as 'Upsert_Node', is a ValueError that
  // quotes the name.
  return py_fail(lazy_value_error(fmt::format("invalid transaction op '{}'", *name)));
}

// ---- Output ----

PyResult<OwnedRef> checked(PyObject* created) {
  // C-API constructors return null with an exception set on failure. On success the new reference
  // is owned by the result.
  if (created == nullptr) return py_fail(PendingException::fetch());
  return OwnedRef::steal(created);
}

PyResult<OwnedRef> new_dict() {
  return checked(PyDict_New());
}

// A failed conversion is passed on before the dict is touched. PyDict_SetItemString takes its own
// reference, so the OwnedRef keeps and later drops its own.
PyStatus set_item(PyObject* dict, const char* key, PyResult<OwnedRef>&& value) {
  VR_TRY(value);
  if (PyDict_SetItemString(dict, key, value->get()) < 0) return py_fail(PendingException::fetch());
  return {};
}

// A new dict with the items `fill` sets; the first failure is returned instead.
template <class Fill>
PyResult<OwnedRef> filled_dict(Fill fill) {
  // When fill fails, the partly filled dict is dropped with its OwnedRef and only the error is
  // returned.
  PyResult<OwnedRef> dict = new_dict();
  VR_TRY(dict);
  VR_TRY(fill(dict->get()));
  return dict;
}

PyResult<OwnedRef> none() {
  return OwnedRef::borrow(Py_None);
}

PyResult<OwnedRef> u64_to_py(std::uint64_t value) {
  return checked(PyLong_FromUnsignedLongLong(value));
}

PyResult<OwnedRef> opt_u64_to_py(const std::optional<std::uint64_t>& value) {
  return value ? u64_to_py(*value) : none();
}

PyResult<OwnedRef> opt_i64_to_py(const std::optional<std::int64_t>& value) {
  if (!value) return none();
  return checked(PyLong_FromLongLong(*value));
}

PyResult<OwnedRef> f32_to_py(float value) {
  return checked(PyFloat_FromDouble(static_cast<double>(value)));
}

PyResult<OwnedRef> alias_to_py(const std::optional<TxnLocalRef>& local) {
  // A local reference that is not an alias, or no local reference at all, comes out as None.
  if (!local || !local->is_alias()) return none();
  return str_from_utf8(local->alias);
}

// A list of `convert(item)` for every item, in order.
template <class T, class Convert>
PyResult<OwnedRef> list_to_py(const std::vector<T>& items, Convert convert) {
  // The list starts with empty slots. PyList_SetItem takes over the reference given by release().
  // If a conversion fails part way, the list is dropped with the slots still empty.
  PyResult<OwnedRef> list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  VR_TRY(list);
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyResult<OwnedRef> item = convert(items[i]);
    VR_TRY(item);
    if (PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), item->release()) < 0) {
      return py_fail(PendingException::fetch());
    }
  }
  return list;
}

PyResult<OwnedRef> str_list_to_py(const std::vector<std::string>& texts) {
  return list_to_py(texts, [](const std::string& text) { return str_from_utf8(text); });
}

PyResult<OwnedRef> dense_to_py(const std::optional<std::vector<float>>& values) {
  if (!values) return none();
  return list_to_py(*values, f32_to_py);
}

PyResult<OwnedRef> sparse_to_py(const std::optional<std::vector<SparseEntry>>& entries) {
  if (!entries) return none();
  return list_to_py(*entries, [](const SparseEntry& entry) {
    // Each entry becomes a (dim, value) tuple. The dimension is passed as an unsigned long and the
    // value is widened to double.
    return checked(Py_BuildValue("(kd)", static_cast<unsigned long>(entry.dim), static_cast<double>(entry.value)));
  });
}

// The fields a staged node and a staged edge both carry, set in the order the dicts list them: `id` and
// `local` first, then (after the record's own identity fields) the props, times and weight.
template <class View>
PyStatus set_staged_head(PyObject* d, const View& view) {
  // Each later item is set only while the earlier ones succeeded, so the first failure is what the
  // caller returns.
  PyStatus ok = set_item(d, "id", opt_u64_to_py(view.id));
  if (ok) ok = set_item(d, "local", alias_to_py(view.local));
  return ok;
}

template <class View>
PyStatus set_staged_body(PyObject* d, const View& view) {
  PyStatus ok = set_item(d, "props", props_to_py_dict(view.props));
  if (ok) ok = set_item(d, "created_at", opt_i64_to_py(view.created_at));
  if (ok) ok = set_item(d, "updated_at", opt_i64_to_py(view.updated_at));
  if (ok) ok = set_item(d, "weight", f32_to_py(view.weight));
  return ok;
}

}  // namespace

// The forms are checked in order: labels, then id, then key, then local. {'labels': ['A'], 'key':
// 'k'} gives a key reference, and {'key': 'k'} raises "node key ref requires labels". {'id': 1,
// 'local': 'a'} and {} raise the shape error.
PyResult<TxnNodeRef> parse_node_ref(PyObject* dict) {
  // Presence is decided first (None counts as present), values are converted after.
  PyResult<OwnedRef> id = py_dict_get_str(dict, "id");
  VR_TRY(id);
  PyResult<OwnedRef> labels = py_dict_get_str(dict, "labels");
  VR_TRY(labels);
  PyResult<OwnedRef> key = py_dict_get_str(dict, "key");
  VR_TRY(key);
  PyResult<OwnedRef> local = py_dict_get_str(dict, "local");
  VR_TRY(local);

  if (*labels) {
    // labels together with id or local is refused before the labels value is even converted.
    if (*id || *local) return py_fail(lazy_value_error_static(kNodeRefShape));
    PyResult<std::vector<std::string>> names = parse_labels_arg(labels->get(), "node key ref labels");
    VR_TRY(names);
    // Tested before `key`: a key reference names one label whatever else is wrong with it.
    if (names->size() != 1) {
      return py_fail(lazy_value_error_static("node key ref labels must contain exactly one label"));
    }
    // An absent key is refused here, but a key set to None goes on to require_str and fails there.
    if (!*key) return py_fail(lazy_value_error_static("node key ref requires key"));
    PyResult<std::string> key_text = require_str(key->get());
    VR_TRY(key_text);
    return TxnNodeRef::by_key(std::move(names->front()), std::move(*key_text));
  }
  if (*id) {
    // labels cannot be present here because the labels branch returns first, so only key or local
    // can spoil the id form.
    if (*key || *local) return py_fail(lazy_value_error_static(kNodeRefShape));
    return id_ref<TxnNodeRef>(id->get());
  }
  if (*key) {
    if (*local) return py_fail(lazy_value_error_static(kNodeRefShape));
    return py_fail(lazy_value_error_static("node key ref requires labels"));
  }
  if (*local) {
    return local_ref<TxnNodeRef>(local->get());
  }
  return py_fail(lazy_value_error_static(kNodeRefShape));
}

// The forms are checked in order: from/to, then id, then label, then local. In the triple form,
// the presence of from and to is checked first, then both are parsed, and label is checked only
// after that. So {'from': {...}, 'to': {...}} reports a bad from or to before "edge ref requires
// label".
PyResult<TxnEdgeRef> parse_edge_ref(PyObject* dict) {
  PyResult<OwnedRef> id = py_dict_get_str(dict, "id");
  VR_TRY(id);
  PyResult<OwnedRef> from = py_dict_get_str(dict, "from");
  VR_TRY(from);
  PyResult<OwnedRef> to = py_dict_get_str(dict, "to");
  VR_TRY(to);
  PyResult<OwnedRef> label = py_dict_get_str(dict, "label");
  VR_TRY(label);
  PyResult<OwnedRef> local = py_dict_get_str(dict, "local");
  VR_TRY(local);

  if (*from || *to) {
    if (*id || *local) return py_fail(lazy_value_error_static(kEdgeRefShape));
    if (!*from) return py_fail(lazy_value_error_static("edge ref requires from"));
    if (!*to) return py_fail(lazy_value_error_static("edge ref requires to"));
    PyResult<TxnNodeRef> from_ref = nested_node_ref(from->get());
    VR_TRY(from_ref);
    PyResult<TxnNodeRef> to_ref = nested_node_ref(to->get());
    VR_TRY(to_ref);
    if (!*label) return py_fail(lazy_value_error_static("edge ref requires label"));
    PyResult<std::string> label_text = require_str(label->get());
    VR_TRY(label_text);
    return TxnEdgeRef::triple(std::move(*label_text), std::move(*from_ref), std::move(*to_ref));
  }
  if (*id) {
    if (*label || *local) return py_fail(lazy_value_error_static(kEdgeRefShape));
    return id_ref<TxnEdgeRef>(id->get());
  }
  if (*label) {
    if (*local) return py_fail(lazy_value_error_static(kEdgeRefShape));
    // A label alone is treated as an incomplete triple and reported as the first missing part,
    // from.
    return py_fail(lazy_value_error_static("edge ref requires from"));
  }
  if (*local) {
    return local_ref<TxnEdgeRef>(local->get());
  }
  return py_fail(lazy_value_error_static(kEdgeRefShape));
}

// The argument must be a list; PyList_Size and PyList_GetItem are list-only calls. The reserve is
// capped: a list of 10 reserves 10, and one of 50,000 reserves 1024 and grows from there.
PyResult<std::vector<TxnOp>> parse_txn_operations(PyObject* list) {
  std::vector<TxnOp> ops;
  ops.reserve(std::min<std::size_t>(static_cast<std::size_t>(PyList_Size(list)), kOperationReserve));
  // The length is read each round and each element held while it converts: a conversion may run Python
  // code (__index__, __float__) that changes the list.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    OwnedRef item = OwnedRef::borrow(PyList_GetItem(list, i));
    // If the list has shrunk under a conversion, the length check normally stops the loop first. A
    // null here carries the interpreter's pending error.
    if (!item) return py_fail(PendingException::fetch());
    PyResult<TxnOp> op = parse_operation(item.get());
    VR_TRY(op);
    ops.push_back(std::move(*op));
  }
  return ops;
}

PyResult<OwnedRef> node_ref_to_py_dict(const TxnNodeRef& ref) {
  return filled_dict([&](PyObject* d) {
    // Exactly one form is written. A key reference gives a one-element labels list, which is the
    // shape parse_node_ref requires.
    if (const NodeId* id = ref.as_id()) return set_item(d, "id", u64_to_py(*id));
    if (const TxnNodeRef::Key* key = ref.as_key()) {
      PyStatus ok = set_item(d, "labels", str_list_to_py({key->label}));
      if (ok) ok = set_item(d, "key", str_from_utf8(key->key));
      return ok;
    }
    return set_item(d, "local", alias_to_py(*ref.as_local()));
  });
}

PyResult<OwnedRef> edge_ref_to_py_dict(const TxnEdgeRef& ref) {
  return filled_dict([&](PyObject* d) {
    if (const EdgeId* id = ref.as_id()) return set_item(d, "id", u64_to_py(*id));
    if (const TxnEdgeRef::Triple* triple = ref.as_triple()) {
      PyStatus ok = set_item(d, "from", node_ref_to_py_dict(triple->from));
      if (ok) ok = set_item(d, "to", node_ref_to_py_dict(triple->to));
      if (ok) ok = set_item(d, "label", str_from_utf8(triple->label));
      return ok;
    }
    return set_item(d, "local", alias_to_py(*ref.as_local()));
  });
}

// Keys go in the order id, local, labels, key, props, created_at, updated_at, weight,
// dense_vector, sparse_vector. Absent vectors and times appear as None rather than being left out.
PyResult<OwnedRef> txn_node_to_py_dict(const TxnNodeView& view) {
  return filled_dict([&](PyObject* d) {
    PyStatus ok = set_staged_head(d, view);
    if (ok) ok = set_item(d, "labels", str_list_to_py(view.labels));
    if (ok) ok = set_item(d, "key", str_from_utf8(view.key));
    if (ok) ok = set_staged_body(d, view);
    if (ok) ok = set_item(d, "dense_vector", dense_to_py(view.dense_vector));
    if (ok) ok = set_item(d, "sparse_vector", sparse_to_py(view.sparse_vector));
    return ok;
  });
}

// Keys go in the order id, local, from, to, label, props, created_at, updated_at, weight,
// valid_from, valid_to. The endpoints are written as node reference dicts in the same forms the
// parsers read.
PyResult<OwnedRef> txn_edge_to_py_dict(const TxnEdgeView& view) {
  return filled_dict([&](PyObject* d) {
    PyStatus ok = set_staged_head(d, view);
    if (ok) ok = set_item(d, "from", node_ref_to_py_dict(view.from));
    if (ok) ok = set_item(d, "to", node_ref_to_py_dict(view.to));
    if (ok) ok = set_item(d, "label", str_from_utf8(view.label));
    if (ok) ok = set_staged_body(d, view);
    if (ok) ok = set_item(d, "valid_from", opt_i64_to_py(view.valid_from));
    if (ok) ok = set_item(d, "valid_to", opt_i64_to_py(view.valid_to));
    return ok;
  });
}

}  // namespace velvaroot::py
