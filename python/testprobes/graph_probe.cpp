// `graph_probe(what, *args)`: reaches the graph-row conversions that no database method calls yet.
//
//   ("expr", value, label)  -> the debug text of the expression the value converts to under that label
//   ("request", request)    -> the dump of the graph-row request the object parses into
//   ("value", description)  -> a graph-row output value built from the description, converted to Python
//                              as a page hands it back
//
// A description is None, a bool, an int (Int when it fits, else UInt), a float, a str, bytes, a list, a
// dict (a Map), or a tagged tuple: ("uint", n), ("node_id", n), ("edge_id", n), ("node", fields),
// ("edge", fields), ("path", fields). Node fields: id, labels, key, props (a dict of descriptions), weight,
// created_at, updated_at, dense_vector, sparse_vector (a list of (dimension, weight) pairs); edge fields:
// id, from, to, label, props, weight, created_at, updated_at, valid_from, valid_to; path fields: node_ids,
// edge_ids, nodes, edges (lists of node and edge field dicts). A field left out is absent from the value.
#include "graph_probe.hpp"

#include <string>

#include "requests/graph_expr_dicts.hpp"
#include "graph_request_probe.hpp"
#include "requests/request_graph_rows.hpp"
#include "results/graph_value_dicts.hpp"
#include "core/py_convert.hpp"
#include "core/py_dispatch.hpp"
#include "requests/request_dict.hpp"

namespace velvaroot::py {

namespace {

PendingException bad(const std::string& what) {
  return lazy_type_error("graph_probe: " + what);
}

// Lists of descriptions nest far less in the tests; the bound only keeps a runaway description finite.
constexpr std::size_t kMaxDescriptionDepth = 4096;

PyResult<GraphValue> describe(PyObject* d, std::size_t depth);

PyResult<std::uint64_t> u64_of(PyObject* o) {
  return extract_unsigned(o, UINT64_MAX);
}

PyResult<std::int64_t> i64_of(PyObject* o) {
  const long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) return py_fail(PendingException::fetch());
  return static_cast<std::int64_t>(v);
}

PyResult<float> f32_of(PyObject* o) {
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return py_fail(PendingException::fetch());
  return static_cast<float>(v);
}

// Reads an optional field of a fields dict through `read`.
template <class T, class Read>
PyStatus field(PyObject* fields, const char* key, std::optional<T>& out, Read read) {
  PyResult<OwnedRef> v = get_optional_field(fields, key);
  VR_TRY(v);
  if (!*v) return {};
  PyResult<T> value = read(v->get());
  VR_TRY(value);
  out = std::move(*value);
  return {};
}

template <class T, class Read>
PyResult<std::vector<T>> list_of(PyObject* list, Read read) {
  VR_TRY(require_list(list));
  std::vector<T> out;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyResult<T> item = read(PyList_GetItem(list, i));
    VR_TRY(item);
    out.push_back(std::move(*item));
  }
  return out;
}

PyResult<GraphValueMap> props_of(PyObject* dict, std::size_t depth) {
  VR_TRY(require_dict(dict));
  GraphValueMap out;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(dict, &pos, &key, &item)) {
    PyResult<std::string> k = extract_request_string(key);
    VR_TRY(k);
    PyResult<GraphValue> v = describe(item, depth + 1);
    VR_TRY(v);
    out.insert_or_assign(std::move(*k), std::move(*v));
  }
  return out;
}

PyResult<GraphNodeValue> node_of(PyObject* fields, std::size_t depth) {
  VR_TRY(require_dict(fields));
  GraphNodeValue n;
  auto props = [&](PyObject* o) { return props_of(o, depth); };
  auto strings = [](PyObject* o) { return extract_string_list(o); };
  auto floats = [](PyObject* o) { return list_of<float>(o, f32_of); };
  auto sparse = [](PyObject* o) {
    return list_of<SparseEntry>(o, [](PyObject* pair) -> PyResult<SparseEntry> {
      if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2) return py_fail(bad("sparse entries are 2-tuples"));
      PyResult<std::uint64_t> dim = extract_unsigned(PyTuple_GetItem(pair, 0), UINT32_MAX);
      VR_TRY(dim);
      PyResult<float> w = f32_of(PyTuple_GetItem(pair, 1));
      VR_TRY(w);
      return SparseEntry{static_cast<std::uint32_t>(*dim), *w};
    });
  };
  PyStatus ok = field(fields, "id", n.id, u64_of);
  if (ok) ok = field(fields, "labels", n.labels, strings);
  if (ok) ok = field(fields, "key", n.key, extract_request_string);
  if (ok) ok = field(fields, "props", n.props, props);
  if (ok) ok = field(fields, "weight", n.weight, f32_of);
  if (ok) ok = field(fields, "created_at", n.created_at, i64_of);
  if (ok) ok = field(fields, "updated_at", n.updated_at, i64_of);
  if (ok) ok = field(fields, "dense_vector", n.dense_vector, floats);
  if (ok) ok = field(fields, "sparse_vector", n.sparse_vector, sparse);
  VR_TRY(ok);
  return n;
}

PyResult<GraphEdgeValue> edge_of(PyObject* fields, std::size_t depth) {
  VR_TRY(require_dict(fields));
  GraphEdgeValue e;
  auto props = [&](PyObject* o) { return props_of(o, depth); };
  PyStatus ok = field(fields, "id", e.id, u64_of);
  if (ok) ok = field(fields, "from", e.from, u64_of);
  if (ok) ok = field(fields, "to", e.to, u64_of);
  if (ok) ok = field(fields, "label", e.label, extract_request_string);
  if (ok) ok = field(fields, "props", e.props, props);
  if (ok) ok = field(fields, "weight", e.weight, f32_of);
  if (ok) ok = field(fields, "created_at", e.created_at, i64_of);
  if (ok) ok = field(fields, "updated_at", e.updated_at, i64_of);
  if (ok) ok = field(fields, "valid_from", e.valid_from, i64_of);
  if (ok) ok = field(fields, "valid_to", e.valid_to, i64_of);
  VR_TRY(ok);
  return e;
}

PyResult<GraphPathValue> path_of(PyObject* fields, std::size_t depth) {
  VR_TRY(require_dict(fields));
  GraphPathValue p;
  std::optional<std::vector<std::uint64_t>> node_ids;
  std::optional<std::vector<std::uint64_t>> edge_ids;
  auto ids = [](PyObject* o) { return list_of<std::uint64_t>(o, u64_of); };
  auto nodes = [&](PyObject* o) {
    return list_of<GraphNodeValue>(o, [&](PyObject* n) { return node_of(n, depth + 1); });
  };
  auto edges = [&](PyObject* o) {
    return list_of<GraphEdgeValue>(o, [&](PyObject* e) { return edge_of(e, depth + 1); });
  };
  PyStatus ok = field(fields, "node_ids", node_ids, ids);
  if (ok) ok = field(fields, "edge_ids", edge_ids, ids);
  if (ok) ok = field(fields, "nodes", p.nodes, nodes);
  if (ok) ok = field(fields, "edges", p.edges, edges);
  VR_TRY(ok);
  p.node_ids = node_ids.value_or(std::vector<std::uint64_t>{});
  p.edge_ids = edge_ids.value_or(std::vector<std::uint64_t>{});
  return p;
}

PyResult<GraphValue> tagged(PyObject* d, std::size_t depth) {
  if (PyTuple_Size(d) != 2) return py_fail(bad("a tagged description is (tag, payload)"));
  PyResult<std::string_view> tag = extract_str(PyTuple_GetItem(d, 0));
  VR_TRY(tag);
  PyObject* payload = PyTuple_GetItem(d, 1);
  auto wrap = [](auto r) -> PyResult<GraphValue> {
    VR_TRY(r);
    return GraphValue(std::move(*r));
  };
  if (*tag == "uint") return wrap(u64_of(payload));
  if (*tag == "node_id" || *tag == "edge_id") {
    PyResult<std::uint64_t> id = u64_of(payload);
    VR_TRY(id);
    return *tag == "node_id" ? GraphValue::node_id(*id) : GraphValue::edge_id(*id);
  }
  if (*tag == "node") return wrap(node_of(payload, depth));
  if (*tag == "edge") return wrap(edge_of(payload, depth));
  if (*tag == "path") return wrap(path_of(payload, depth));
  return py_fail(bad("unknown tag " + std::string(*tag)));
}

PyResult<GraphValue> describe(PyObject* d, std::size_t depth) {
  if (depth > kMaxDescriptionDepth) return py_fail(bad("description nested too deeply"));
  if (d == Py_None) return GraphValue{};
  if (PyBool_Check(d)) return GraphValue(d == Py_True);
  if (PyLong_Check(d)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(d, &overflow);
    if (overflow == 0) return GraphValue(static_cast<std::int64_t>(v));
    PyResult<std::uint64_t> u = u64_of(d);
    VR_TRY(u);
    return GraphValue(*u);
  }
  if (PyFloat_Check(d)) return GraphValue(PyFloat_AsDouble(d));
  if (PyUnicode_Check(d)) {
    PyResult<std::string> s = extract_request_string(d);
    VR_TRY(s);
    return GraphValue(std::move(*s));
  }
  if (PyBytes_Check(d)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(d, &data, &size) < 0) return py_fail(PendingException::fetch());
    return GraphValue(GraphBytes(data, data + size));
  }
  if (PyList_Check(d)) {
    PyResult<std::vector<GraphValue>> items =
        list_of<GraphValue>(d, [&](PyObject* item) { return describe(item, depth + 1); });
    VR_TRY(items);
    return GraphValue(std::move(*items));
  }
  if (PyDict_Check(d)) {
    PyResult<GraphValueMap> m = props_of(d, depth);
    VR_TRY(m);
    return GraphValue(std::move(*m));
  }
  if (PyTuple_Check(d)) return tagged(d, depth);
  return py_fail(bad("cannot describe a value of type " + type_name_of(d)));
}

PyResult<OwnedRef> probe(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs < 1 || kwnames != nullptr) return py_fail(bad("graph_probe(what, *args)"));
  PyResult<std::string_view> what = extract_str(args[0]);
  VR_TRY(what);
  if (*what == "expr") {
    if (nargs != 3) return py_fail(bad("expr takes value, label"));
    PyResult<std::string_view> label = extract_str(args[2]);
    VR_TRY(label);
    PyResult<GraphExpr> expr = parse_expression(args[1], *label);
    VR_TRY(expr);
    return str_from_utf8(graph_expr_debug(*expr));
  }
  if (*what == "request") {
    if (nargs != 2) return py_fail(bad("request takes a request object"));
    PyResult<GraphRowQuery> query = parse_graph_row_request(args[1]);
    VR_TRY(query);
    return str_from_utf8(graph_request_debug(*query));
  }
  if (*what == "value") {
    if (nargs != 2) return py_fail(bad("value takes a description"));
    PyResult<GraphValue> value = describe(args[1], 0);
    VR_TRY(value);
    return graph_row_value_to_py(*value);
  }
  return py_fail(bad("unknown probe " + std::string(*what)));
}

}  // namespace

PyObject* graph_probe_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return fastcall_entry<probe>(module, args, nargs, kwnames);
}

}  // namespace velvaroot::py
