/*
 * Converts engine graph values into new Python objects, for both graph-row output and GQL results,
 * through one Converter template that is instantiated once per value model. value() checks the
 * nesting depth and dispatches with std::visit to an overload of one() for each stored
 * alternative. Scalars become their Python counterparts, lists and maps recurse, and nodes, edges
 * and paths become dicts that hold keys only for the fields the value carries. Every step returns
 * a PyResult and VR_TRY hands the first failure straight back, so a half-built object is released
 * by the OwnedRef that holds it. Each public entry point starts a fresh Converter, which keeps no
 * state, at depth 0.
 */
#include "results/graph_value_dicts.hpp"

#include <fmt/core.h>

#include <map>
#include <variant>

#include "core/py_convert.hpp"
#include "core/py_lists.hpp"
#include "results/result_fields.hpp"

namespace velvaroot::py {

namespace {

// Output values nest no deeper than the graph-row cap, and a node's stored properties no deeper than the
// stored form allows; the bound keeps the recursion within the stack whatever the value.
constexpr std::size_t kMaxDepth = kGraphMaxNesting + kMaxPropValueNesting + 4;

// Stores `value` under `key`; a failed conversion is returned, the dict is left for the caller to drop.
PyStatus set_item(PyObject* dict, const char* key, PyResult<OwnedRef> value) {
  // A failed conversion is handed back unchanged before the dict is touched.
  VR_TRY(value);
  // PyDict_SetItemString takes its own reference, so `value` still drops its reference when this
  // returns and the dict alone keeps the object alive.
  if (PyDict_SetItemString(dict, key, value->get()) < 0) return py_fail(PendingException::fetch());
  return {};
}

template <class T>
PyStatus set_opt(PyObject* dict, const char* key, const std::optional<T>& value) {
  // An absent optional leaves the key out altogether instead of storing None.
  if (!value) return {};
  return set_item(dict, key, field_to_py(*value));
}

PyResult<OwnedRef> u64(std::uint64_t v) {
  // The unsigned conversion keeps ids at or above 2^63 positive instead of letting them wrap
  // negative.
  return checked_new(PyLong_FromUnsignedLongLong(v));
}

PyResult<OwnedRef> weight(float w) {
  // Widening float to double is exact, so the Python float shows the full expansion of the stored
  // 32-bit value.
  return checked_new(PyFloat_FromDouble(static_cast<double>(w)));
}

// The two value models that reach Python, graph-row output values and GQL result values, share their
// node, edge and path shapes; they differ only in the id kinds that graph-row values also carry.
struct GraphModel {
  using Value = GraphValue;
  using Node = GraphNodeValue;
  using Edge = GraphEdgeValue;
  using Path = GraphPathValue;
};
struct GqlModel {
  using Value = GqlValue;
  using Node = GqlNodeValue;
  using Edge = GqlEdgeValue;
  using Path = GqlPathValue;
};

template <class Model>
class Converter {
  using Value = typename Model::Value;
  using Node = typename Model::Node;
  using Edge = typename Model::Edge;
  using Path = typename Model::Path;
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;

 public:
  // Depth counts nesting from the entry call. A list at depth 0 converts its items at 1, and a
  // list inside it converts its items at 2. Only this method tests the bound, so a conversion
  // fails once any value sits at depth kMaxDepth + 1 or deeper.
  PyResult<OwnedRef> value(const Value& v, std::size_t depth) {
    if (depth > kMaxDepth) {
      return py_fail(lazy_value_error(fmt::format("graph value nesting exceeds {} levels", kMaxDepth)));
    }
    // Every alternative held by storage() needs a matching one() overload, or this visit does not
    // compile.
    return std::visit([&](const auto& x) { return one(x, depth); }, v.storage());
  }

  PyResult<OwnedRef> node(const Node& n, std::size_t depth) {
    OwnedRef dict = checked_new_dict();
    PyObject* d = dict.get();
    if (n.id) {
      VR_TRY(set_item(d, "id", u64(*n.id)));
    }
    VR_TRY(set_opt(d, "labels", n.labels));
    VR_TRY(set_opt(d, "key", n.key));
    if (n.props) {
      // Props sit one level below the node, so their values are checked at depth + 1 through
      // map().
      VR_TRY(set_item(d, "props", map(*n.props, depth + 1)));
    }
    if (n.weight) {
      VR_TRY(set_item(d, "weight", weight(*n.weight)));
    }
    VR_TRY(set_opt(d, "created_at", n.created_at));
    VR_TRY(set_opt(d, "updated_at", n.updated_at));
    VR_TRY(set_opt(d, "dense_vector", n.dense_vector));
    VR_TRY(set_opt(d, "sparse_vector", n.sparse_vector));
    return dict;
  }

  PyResult<OwnedRef> edge(const Edge& e, std::size_t depth) {
    OwnedRef dict = checked_new_dict();
    PyObject* d = dict.get();
    // Each pair holds a key and a pointer to an optional id, so `!*id` tests whether that id is
    // present and `**id` reads it. The braced list deduces a single pair type, so all three ids
    // must share one type.
    for (auto [key, id] : {std::pair{"id", &e.id}, std::pair{"from_id", &e.from}, std::pair{"to_id", &e.to}}) {
      if (!*id) continue;
      VR_TRY(set_item(d, key, u64(**id)));
    }
    VR_TRY(set_opt(d, "label", e.label));
    if (e.props) {
      VR_TRY(set_item(d, "props", map(*e.props, depth + 1)));
    }
    if (e.weight) {
      VR_TRY(set_item(d, "weight", weight(*e.weight)));
    }
    // Same pattern for the four times; set_opt leaves the key out for each time that is absent.
    for (auto [key, time] : {std::pair{"created_at", &e.created_at}, std::pair{"updated_at", &e.updated_at},
                             std::pair{"valid_from", &e.valid_from}, std::pair{"valid_to", &e.valid_to}}) {
      VR_TRY(set_opt(d, key, *time));
    }
    return dict;
  }

  PyResult<OwnedRef> path(const Path& p, std::size_t depth) {
    OwnedRef dict = checked_new_dict();
    PyObject* d = dict.get();
    // node_ids and edge_ids are always written, even when empty; the full nodes and edges follow
    // only when the path carries them.
    VR_TRY(set_item(d, "node_ids", u64_slice_to_py_list(p.node_ids)));
    VR_TRY(set_item(d, "edge_ids", u64_slice_to_py_list(p.edge_ids)));
    if (p.nodes) {
      OwnedRef list = new_list(p.nodes->size());
      for (std::size_t i = 0; i < p.nodes->size(); ++i) {
        PyResult<OwnedRef> item = node((*p.nodes)[i], depth + 1);
        VR_TRY(item);
        // PyList_SetItem steals the reference, hence release(). A failed item returns early, and
        // `list` then drops the partly filled list.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release());
      }
      VR_TRY(set_item(d, "nodes", std::move(list)));
    }
    if (p.edges) {
      OwnedRef list = new_list(p.edges->size());
      for (std::size_t i = 0; i < p.edges->size(); ++i) {
        PyResult<OwnedRef> item = edge((*p.edges)[i], depth + 1);
        VR_TRY(item);
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release());
      }
      VR_TRY(set_item(d, "edges", std::move(list)));
    }
    return dict;
  }

 private:
  // Unlike the other helpers, a failed PyDict_New here goes to python_api_failed instead of coming
  // back as a PyResult.
  static OwnedRef checked_new_dict() {
    OwnedRef dict = OwnedRef::steal(PyDict_New());
    if (!dict) python_api_failed();
    return dict;
  }

  // None, True and False are the interpreter's shared singletons; they are taken with
  // OwnedRef::borrow, not created.
  PyResult<OwnedRef> one(std::monostate, std::size_t) { return OwnedRef::borrow(Py_None); }
  PyResult<OwnedRef> one(bool b, std::size_t) { return OwnedRef::borrow(b ? Py_True : Py_False); }
  PyResult<OwnedRef> one(std::int64_t i, std::size_t) { return checked_new(PyLong_FromLongLong(i)); }
  PyResult<OwnedRef> one(std::uint64_t u, std::size_t) { return u64(u); }
  PyResult<OwnedRef> one(double f, std::size_t) { return checked_new(PyFloat_FromDouble(f)); }
  PyResult<OwnedRef> one(const std::string& text, std::size_t) { return str_from_utf8(text); }
  // PyBytes_FromStringAndSize copies the buffer, so the Python bytes object does not depend on the
  // engine's storage.
  PyResult<OwnedRef> one(const GraphBytes& b, std::size_t) {
    return checked_new(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
  }
  PyResult<OwnedRef> one(const List& items, std::size_t depth) {
    OwnedRef list = new_list(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      PyResult<OwnedRef> item = value(items[i], depth + 1);
      VR_TRY(item);
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release());
    }
    return list;
  }
  // A map nested in a value adds one level, and its entries are checked at that depth inside
  // map().
  PyResult<OwnedRef> one(const Map& m, std::size_t depth) { return map(m, depth + 1); }
  // Id kinds reach Python as plain ints, not as dicts.
  PyResult<OwnedRef> one(const GraphNodeIdRef& id, std::size_t) { return u64(id.id); }
  PyResult<OwnedRef> one(const GraphEdgeIdRef& id, std::size_t) { return u64(id.id); }
  // A node, edge or path nested in a value counts one level, and its props count another.
  PyResult<OwnedRef> one(const Node& n, std::size_t depth) { return node(n, depth + 1); }
  PyResult<OwnedRef> one(const Edge& e, std::size_t depth) { return edge(e, depth + 1); }
  PyResult<OwnedRef> one(const Path& p, std::size_t depth) { return path(p, depth + 1); }

  PyResult<OwnedRef> map(const Map& m, std::size_t depth) {
    OwnedRef dict = checked_new_dict();
    // std::map with std::less<> iterates its keys in sorted order, so the dict's insertion order
    // is sorted too: keys "b" and "a" come out with "a" first.
    for (const auto& [k, item] : m) {
      PyResult<OwnedRef> key = str_from_utf8(k);
      VR_TRY(key);
      PyResult<OwnedRef> converted = value(item, depth);
      VR_TRY(converted);
      // PyDict_SetItem takes its own references to key and value, and both OwnedRefs drop theirs
      // at the end of the iteration.
      if (PyDict_SetItem(dict.get(), key->get(), converted->get()) < 0) return py_fail(PendingException::fetch());
    }
    return dict;
  }
};

}  // namespace

PyResult<OwnedRef> graph_row_value_to_py(const GraphValue& value) {
  return Converter<GraphModel>().value(value, 0);
}
PyResult<OwnedRef> graph_row_node_to_py_dict(const GraphNodeValue& node) {
  return Converter<GraphModel>().node(node, 0);
}
PyResult<OwnedRef> graph_row_edge_to_py_dict(const GraphEdgeValue& edge) {
  return Converter<GraphModel>().edge(edge, 0);
}
PyResult<OwnedRef> graph_row_path_to_py_dict(const GraphPathValue& path) {
  return Converter<GraphModel>().path(path, 0);
}

PyResult<OwnedRef> gql_value_to_py(const GqlValue& value) {
  return Converter<GqlModel>().value(value, 0);
}
PyResult<OwnedRef> gql_node_to_py_dict(const GqlNodeValue& node) {
  return Converter<GqlModel>().node(node, 0);
}
PyResult<OwnedRef> gql_edge_to_py_dict(const GqlEdgeValue& edge) {
  return Converter<GqlModel>().edge(edge, 0);
}
PyResult<OwnedRef> gql_path_to_py_dict(const GqlPathValue& path) {
  return Converter<GqlModel>().path(path, 0);
}

PyResult<OwnedRef> gql_limits_to_py_dict(const GqlExecutionOptions& options) {
  // A failed PyDict_New here returns the pending exception as a PyResult failure.
  OwnedRef dict = OwnedRef::steal(PyDict_New());
  if (!dict) return py_fail(PendingException::fetch());
  PyObject* d = dict.get();
  VR_TRY(set_item(d, "allow_full_scan", field_to_py(options.allow_full_scan)));
  // The key order is part of the caps format. The braced list deduces one pair type, so all seven
  // limit fields must share one type, and each is written as an unsigned int.
  for (auto [key, limit] :
       {std::pair{"max_rows", options.max_rows},
        std::pair{"max_intermediate_bindings", options.max_intermediate_bindings},
        std::pair{"max_skip", options.max_skip}, std::pair{"max_query_bytes", options.max_query_bytes},
        std::pair{"max_param_bytes", options.max_param_bytes}, std::pair{"max_ast_depth", options.max_ast_depth},
        std::pair{"max_literal_items", options.max_literal_items}}) {
    VR_TRY(set_item(d, key, u64(limit)));
  }
  return dict;
}

}  // namespace velvaroot::py
