#include "requests/request_inputs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "core/id_array.hpp"
#include "core/py_convert.hpp"
#include "requests/request_dict.hpp"
#include "requests/request_labels.hpp"

namespace velvaroot::py {

namespace {

// A sequence reports its own length, which user code can make anything; room is reserved for at most this
// many elements up front and the rest grows as elements actually arrive.
constexpr std::size_t kReserveBound = 4096;

std::size_t bounded_reserve(Py_ssize_t size) {
  return std::min(static_cast<std::size_t>(size > 0 ? size : 0), kReserveBound);
}

// How many elements a sequence argument may hold, and what they are called in the refusal.
struct SequenceLimit {
  std::size_t max;
  const char* what;
};
constexpr SequenceLimit kIdLimit{kMaxIdsPerCall, "ids"};
constexpr SequenceLimit kVectorLimit{kMaxVectorEntries, "vector entries"};
// Python lists of records: already in memory at their real length, so reading them cannot run away.
constexpr SequenceLimit kListLimit{std::numeric_limits<std::size_t>::max(), "items"};

PendingException too_long(Py_ssize_t length, SequenceLimit limit) {
  return lazy_value_error(
      fmt::format("too many {}: the sequence holds {}, at most {} are accepted", limit.what, length, limit.max));
}

// The length of a sequence that is not a str, or the refusal. A sequence claiming more elements than the
// limit is refused before any element is read.
PyResult<Py_ssize_t> sequence_length(PyObject* object, const char* str_refusal, SequenceLimit limit) {
  if (PyUnicode_Check(object)) return py_fail(lazy_type_error_static(str_refusal));
  if (!PySequence_Check(object)) return py_fail(conversion_type_error(object, "Sequence"));
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) return py_fail(PendingException::fetch());
  if (static_cast<std::size_t>(size) > limit.max) return py_fail(too_long(size, limit));
  return size;
}

// Visits every element of a Python sequence in order, each held for the duration of its visit. The length
// is read again each round: a visit can run user code that shrinks the sequence, and a length that grows
// while it is read is held to the same limit.
template <class Visit>
PyStatus for_each_item(PyObject* sequence, SequenceLimit limit, Visit&& visit) {
  for (Py_ssize_t i = 0;; ++i) {
    const Py_ssize_t size = PySequence_Size(sequence);
    if (size < 0) return py_fail(PendingException::fetch());
    if (static_cast<std::size_t>(size) > limit.max) return py_fail(too_long(size, limit));
    if (i >= size) return {};
    // A long input list is converted with the interpreter lock held, before any of it is written: Ctrl-C
    // ends the conversion here (every 1024 items) and nothing reaches the database.
    if ((i & 1023) == 1023 && PyErr_CheckSignals() < 0) return py_fail(PendingException::fetch());
    OwnedRef item = OwnedRef::steal(PySequence_GetItem(sequence, i));
    if (!item) return py_fail(PendingException::fetch());
    if (PyStatus ok = visit(item.get()); !ok) return ok;
  }
}

PyResult<PropMap> read_props(PyObject* dict) {
  PyResult<OwnedRef> props = get_optional_field(dict, "props");
  VR_TRY(props);
  if (!*props) return PropMap{};
  VR_TRY(require_dict(props->get()));
  return py_dict_to_props(props->get());
}

PyResult<float> read_weight(PyObject* dict) {
  PyResult<OwnedRef> weight = py_dict_get_str(dict, "weight");
  VR_TRY(weight);
  if (!*weight) return 1.0f;
  return extract_weight(weight->get());
}

PyResult<std::string> read_required_str(PyObject* dict, std::string_view key, const char* missing) {
  PyResult<OwnedRef> value = py_dict_get_str(dict, key);
  VR_TRY(value);
  if (!*value) return py_fail(lazy_value_error_static(missing));
  return extract_request_string(value->get());
}

PyResult<std::uint64_t> read_required_u64(PyObject* dict, std::string_view key, const char* missing) {
  PyResult<OwnedRef> value = py_dict_get_str(dict, key);
  VR_TRY(value);
  if (!*value) return py_fail(lazy_value_error_static(missing));
  return extract_unsigned(value->get(), UINT64_MAX);
}

PyResult<std::int64_t> to_i64(PyObject* object) {
  const long long value = PyLong_AsLongLong(object);
  if (value == -1 && PyErr_Occurred() != nullptr) return py_fail(PendingException::fetch());
  return static_cast<std::int64_t>(value);
}

PyResult<std::optional<std::int64_t>> read_optional_time(PyObject* dict, std::string_view key) {
  PyResult<OwnedRef> value = get_optional_field(dict, key);
  VR_TRY(value);
  if (!*value) return std::optional<std::int64_t>{};
  PyResult<std::int64_t> time = to_i64(value->get());
  VR_TRY(time);
  return std::optional<std::int64_t>{*time};
}

template <class T, class Parse>
PyResult<std::vector<T>> parse_list(PyObject* list, Parse&& parse) {
  std::vector<T> out;
  out.reserve(bounded_reserve(PyList_Size(list)));
  PyStatus ok = for_each_item(list, kListLimit, [&](PyObject* item) -> PyStatus {
    PyResult<T> parsed = parse(item);
    VR_TRY(parsed);
    out.push_back(std::move(*parsed));
    return {};
  });
  VR_TRY(ok);
  return out;
}

}  // namespace

PyResult<float> extract_weight(PyObject* object) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred() != nullptr) return py_fail(PendingException::fetch());
  // A finite double beyond the float range has no float value (the plain conversion is undefined): it
  // becomes the infinity of its sign, as a rounding conversion would give.
  if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
    return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

PyResult<std::vector<float>> extract_dense_vector(PyObject* object) {
  PyResult<Py_ssize_t> size = sequence_length(object, "a str is not accepted as a sequence of floats", kVectorLimit);
  VR_TRY(size);
  std::vector<float> values;
  values.reserve(bounded_reserve(*size));
  PyStatus ok = for_each_item(object, kVectorLimit, [&](PyObject* item) -> PyStatus {
    PyResult<float> value = extract_weight(item);
    VR_TRY(value);
    values.push_back(*value);
    return {};
  });
  VR_TRY(ok);
  return values;
}

PyResult<std::vector<SparseEntry>> extract_sparse_vector(PyObject* object, ExcClass length_error) {
  PyResult<Py_ssize_t> size = sequence_length(object, "a str is not accepted as a sequence of tuples", kVectorLimit);
  VR_TRY(size);
  std::vector<SparseEntry> entries;
  entries.reserve(bounded_reserve(*size));
  PyStatus ok = for_each_item(object, kVectorLimit, [&](PyObject* item) -> PyStatus {
    if (!PyTuple_Check(item)) return py_fail(conversion_type_error(item, "tuple"));
    const Py_ssize_t length = PyTuple_Size(item);
    if (length != 2) {
      return py_fail(PendingException::make(
          length_error, fmt::format("expected tuple of length 2, but got tuple of length {}", length)));
    }
    PyResult<std::uint64_t> dim = extract_unsigned(PyTuple_GetItem(item, 0), UINT32_MAX);
    VR_TRY(dim);
    PyResult<float> value = extract_weight(PyTuple_GetItem(item, 1));
    VR_TRY(value);
    entries.push_back(SparseEntry{static_cast<std::uint32_t>(*dim), *value});
    return {};
  });
  VR_TRY(ok);
  return entries;
}

PyResult<std::vector<std::uint64_t>> extract_id_sequence(PyObject* object) {
  PyResult<std::optional<IdBuffer>> returned = id_array_buffer(object);
  VR_TRY(returned);
  if (*returned) return std::vector<std::uint64_t>(***returned);
  PyResult<Py_ssize_t> size = sequence_length(object, "a str is not accepted as a sequence of ints", kIdLimit);
  VR_TRY(size);
  std::vector<std::uint64_t> ids;
  ids.reserve(bounded_reserve(*size));
  PyStatus ok = for_each_item(object, kIdLimit, [&](PyObject* item) -> PyStatus {
    PyResult<std::uint64_t> id = extract_unsigned(item, UINT64_MAX);
    VR_TRY(id);
    ids.push_back(*id);
    return {};
  });
  VR_TRY(ok);
  return ids;
}

PyResult<NodeInput> parse_node_input(PyObject* item) {
  VR_TRY(require_dict(item));
  NodeInput node;
  PyResult<std::vector<std::string>> labels = parse_label_list(item, "Node input");
  VR_TRY(labels);
  node.labels = std::move(*labels);

  PyResult<std::string> key = read_required_str(item, "key", "Node input missing 'key'");
  VR_TRY(key);
  node.key = std::move(*key);

  PyResult<PropMap> props = read_props(item);
  VR_TRY(props);
  node.props = std::move(*props);

  PyResult<float> weight = read_weight(item);
  VR_TRY(weight);
  node.weight = *weight;

  // Present means converted, None included: a vector given as None is a mistake, not "no vector".
  PyResult<OwnedRef> dense = py_dict_get_str(item, "dense_vector");
  VR_TRY(dense);
  if (*dense) {
    PyResult<std::vector<float>> values = extract_dense_vector(dense->get());
    VR_TRY(values);
    node.dense_vector = std::move(*values);
  }
  PyResult<OwnedRef> sparse = py_dict_get_str(item, "sparse_vector");
  VR_TRY(sparse);
  if (*sparse) {
    PyResult<std::vector<SparseEntry>> entries = extract_sparse_vector(sparse->get(), ExcClass::ValueError);
    VR_TRY(entries);
    node.sparse_vector = std::move(*entries);
  }
  return node;
}

PyResult<std::vector<NodeInput>> parse_node_inputs(PyObject* list) {
  return parse_list<NodeInput>(list, [](PyObject* item) { return parse_node_input(item); });
}

PyResult<EdgeInput> parse_edge_input(PyObject* item) {
  VR_TRY(require_dict(item));
  EdgeInput edge;
  PyResult<std::uint64_t> from = read_required_u64(item, "from_id", "Edge input missing 'from_id'");
  VR_TRY(from);
  edge.from = *from;
  PyResult<std::uint64_t> to = read_required_u64(item, "to_id", "Edge input missing 'to_id'");
  VR_TRY(to);
  edge.to = *to;
  PyResult<std::string> label = read_required_str(item, "label", "Edge input missing 'label'");
  VR_TRY(label);
  edge.label = std::move(*label);

  PyResult<PropMap> props = read_props(item);
  VR_TRY(props);
  edge.props = std::move(*props);
  PyResult<float> weight = read_weight(item);
  VR_TRY(weight);
  edge.weight = *weight;

  PyResult<std::optional<std::int64_t>> valid_from = read_optional_time(item, "valid_from");
  VR_TRY(valid_from);
  edge.valid_from = *valid_from;
  PyResult<std::optional<std::int64_t>> valid_to = read_optional_time(item, "valid_to");
  VR_TRY(valid_to);
  edge.valid_to = *valid_to;
  return edge;
}

PyResult<std::vector<EdgeInput>> parse_edge_inputs(PyObject* list) {
  return parse_list<EdgeInput>(list, [](PyObject* item) { return parse_edge_input(item); });
}

PendingException missing_edge_id_error() { return lazy_value_error_static("Missing 'edge_id'"); }
PendingException missing_valid_to_error() { return lazy_value_error_static("Missing 'valid_to'"); }

PyResult<std::vector<EdgeInvalidation>> parse_edge_invalidations(PyObject* list) {
  return parse_list<EdgeInvalidation>(list, [](PyObject* item) -> PyResult<EdgeInvalidation> {
    VR_TRY(require_dict(item));
    PyResult<OwnedRef> edge_id = py_dict_get_str(item, "edge_id");
    VR_TRY(edge_id);
    if (!*edge_id) return py_fail(missing_edge_id_error());
    PyResult<std::uint64_t> id = extract_unsigned(edge_id->get(), UINT64_MAX);
    VR_TRY(id);
    PyResult<OwnedRef> valid_to = py_dict_get_str(item, "valid_to");
    VR_TRY(valid_to);
    if (!*valid_to) return py_fail(missing_valid_to_error());
    PyResult<std::int64_t> time = to_i64(valid_to->get());
    VR_TRY(time);
    return EdgeInvalidation{*id, *time};
  });
}

PyResult<std::vector<PropValue>> py_list_to_prop_values(PyObject* list) {
  return parse_list<PropValue>(list, [](PyObject* item) { return py_to_prop_value(item); });
}

}  // namespace velvaroot::py
