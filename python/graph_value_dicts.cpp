/*
 * Converts engine graph values into plain Python objects. Scalars become None, bool, int, float,
 * str or bytes, lists and maps become list and dict, and nodes, edges and paths become dicts
 * holding keys only for the fields the value carries. One stateless Converter recurses through
 * value, map, node, edge and path with a depth that grows at each container level and is checked
 * only in value. The first failed conversion or insertion is returned at once, abandoning the
 * partly built container.
 */
#include "graph_value_dicts.hpp"

#include <fmt/core.h>

#include "py_convert.hpp"
#include "py_lists.hpp"
#include "result_fields.hpp"

namespace velvaroot::py {

namespace {

// Output values nest no deeper than the graph-row cap, and a node's stored properties no deeper than the
// stored form allows; the bound keeps the recursion within the stack whatever the value.
constexpr std::size_t kMaxDepth = kGraphMaxNesting + kMaxPropValueNesting + 4;

// Stores `value` under `key`; a failed conversion is returned, the dict is left for the caller to drop.
PyStatus set_item(PyObject* dict, const char* key, PyResult<OwnedRef> value) {
  // A failed result is forwarded before any insert. PyDict_SetItemString does not steal the
  // reference, so the dict takes its own.
  if (!value) return py_fail(std::move(value.error()));
  if (PyDict_SetItemString(dict, key, value->get()) < 0) return py_fail(PendingException::fetch());
  return {};
}

template <class T>
PyStatus set_opt(PyObject* dict, const char* key, const std::optional<T>& value) {
  // An absent field adds no key at all rather than a None value, so readers must test for the
  // key's presence.
  if (!value) return {};
  return set_item(dict, key, field_to_py(*value));
}

PyResult<OwnedRef> u64(std::uint64_t v) {
  return checked_new(PyLong_FromUnsignedLongLong(v));
}

PyResult<OwnedRef> weight(float w) {
  // Widening float to double is exact, so the Python float adds no further rounding to the stored
  // weight.
  return checked_new(PyFloat_FromDouble(static_cast<double>(w)));
}

class Converter {
 public:
  PyResult<OwnedRef> value(const GraphValue& v, std::size_t depth) {
    // Only this function checks the bound; node, edge, path and map reach it through their nested
    // value calls. Example: a Node at depth 0 enters node at 1 and its props map at 2, and each
    // property value is checked at 2.
    if (depth > kMaxDepth) {
      return py_fail(lazy_value_error(fmt::format("graph value nesting exceeds {} levels", kMaxDepth)));
    }
    switch (v.kind()) {
      case GraphValueKind::Null:
        // None, True and False are shared singletons, so they are borrowed rather than created.
        return OwnedRef::borrow(Py_None);
      case GraphValueKind::Bool:
        return OwnedRef::borrow(v.as<bool>() ? Py_True : Py_False);
      case GraphValueKind::Int:
        return checked_new(PyLong_FromLongLong(v.as<std::int64_t>()));
      case GraphValueKind::UInt:
        return u64(v.as<std::uint64_t>());
      case GraphValueKind::Float:
        return checked_new(PyFloat_FromDouble(v.as<double>()));
      case GraphValueKind::String:
        return str_from_utf8(v.as<std::string>());
      case GraphValueKind::Bytes: {
        const GraphBytes& b = v.as<GraphBytes>();
        return checked_new(
            PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
      }
      case GraphValueKind::List: {
        const GraphValueList& items = v.as<GraphValueList>();
        OwnedRef list = new_list(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
          PyResult<OwnedRef> item = value(items[i], depth + 1);
          if (!item) return item;
          // PyList_SetItem steals the reference, so release hands the item's ownership to the
          // list. On an earlier failure, the return leaves the partly filled list to be dropped.
          PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release());
        }
        return list;
      }
      case GraphValueKind::Map:
        return map(v.as<GraphValueMap>(), depth + 1);
      case GraphValueKind::NodeId:
        // Ids become plain ints, so in Python they look the same as a UInt value.
        return u64(v.as<GraphNodeIdRef>().id);
      case GraphValueKind::EdgeId:
        return u64(v.as<GraphEdgeIdRef>().id);
      case GraphValueKind::Node:
        return node(v.as<GraphNodeValue>(), depth + 1);
      case GraphValueKind::Edge:
        return edge(v.as<GraphEdgeValue>(), depth + 1);
      case GraphValueKind::Path:
        return path(v.as<GraphPathValue>(), depth + 1);
    }
    // Reached only for a kind outside the listed cases, which then converts to None.
    return OwnedRef::borrow(Py_None);
  }

  PyResult<OwnedRef> node(const GraphNodeValue& n, std::size_t depth) {
    OwnedRef dict = checked_new_dict();
    PyObject* d = dict.get();
    if (n.id) {
      // Each step returns the first failure, abandoning the dict built so far.
      if (auto s = set_item(d, "id", u64(*n.id)); !s) return py_fail(std::move(s.error()));
    }
    if (auto s = set_opt(d, "labels", n.labels); !s) return py_fail(std::move(s.error()));
    if (auto s = set_opt(d, "key", n.key); !s) return py_fail(std::move(s.error()));
    if (n.props) {
      if (auto s = set_item(d, "props", map(*n.props, depth + 1)); !s) return py_fail(std::move(s.error()));
    }
    if (n.weight) {
      if (auto s = set_item(d, "weight", weight(*n.weight)); !s) return py_fail(std::move(s.error()));
    }
    if (auto s = set_opt(d, "created_at", n.created_at); !s) return py_fail(std::move(s.error()));
    if (auto s = set_opt(d, "updated_at", n.updated_at); !s) return py_fail(std::move(s.error()));
    if (auto s = set_opt(d, "dense_vector", n.dense_vector); !s) return py_fail(std::move(s.error()));
    if (auto s = set_opt(d, "sparse_vector", n.sparse_vector); !s) return py_fail(std::move(s.error()));
    return dict;
  }

  PyResult<OwnedRef> edge(const GraphEdgeValue& e, std::size_t depth) {
    OwnedRef dict = checked_new_dict();
    PyObject* d = dict.get();
    // Pointers to the three optional ids let one loop serve all three members without copying
    // them. The initializer_list requires all three to have the same type. A missing id is
    // skipped, so that key is left out.
    for (auto [key, id] : {std::pair{"id", &e.id}, std::pair{"from_id", &e.from}, std::pair{"to_id", &e.to}}) {
      if (!*id) continue;
      if (auto s = set_item(d, key, u64(**id)); !s) return py_fail(std::move(s.error()));
    }
    if (auto s = set_opt(d, "label", e.label); !s) return py_fail(std::move(s.error()));
    if (e.props) {
      if (auto s = set_item(d, "props", map(*e.props, depth + 1)); !s) return py_fail(std::move(s.error()));
    }
    if (e.weight) {
      if (auto s = set_item(d, "weight", weight(*e.weight)); !s) return py_fail(std::move(s.error()));
    }
    for (auto [key, time] : {std::pair{"created_at", &e.created_at}, std::pair{"updated_at", &e.updated_at},
                             std::pair{"valid_from", &e.valid_from}, std::pair{"valid_to", &e.valid_to}}) {
      if (auto s = set_opt(d, key, *time); !s) return py_fail(std::move(s.error()));
    }
    return dict;
  }

  PyResult<OwnedRef> path(const GraphPathValue& p, std::size_t depth) {
    OwnedRef dict = checked_new_dict();
    PyObject* d = dict.get();
    // node_ids and edge_ids are always present. nodes and edges appear only when the path carries
    // them.
    if (auto s = set_item(d, "node_ids", u64_slice_to_py_list(p.node_ids)); !s) return py_fail(std::move(s.error()));
    if (auto s = set_item(d, "edge_ids", u64_slice_to_py_list(p.edge_ids)); !s) return py_fail(std::move(s.error()));
    if (p.nodes) {
      OwnedRef list = new_list(p.nodes->size());
      for (std::size_t i = 0; i < p.nodes->size(); ++i) {
        // Nodes inside a path sit one level deeper than the path itself.
        PyResult<OwnedRef> item = node((*p.nodes)[i], depth + 1);
        if (!item) return item;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release());
      }
      if (auto s = set_item(d, "nodes", std::move(list)); !s) return py_fail(std::move(s.error()));
    }
    if (p.edges) {
      OwnedRef list = new_list(p.edges->size());
      for (std::size_t i = 0; i < p.edges->size(); ++i) {
        PyResult<OwnedRef> item = edge((*p.edges)[i], depth + 1);
        if (!item) return item;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release());
      }
      if (auto s = set_item(d, "edges", std::move(list)); !s) return py_fail(std::move(s.error()));
    }
    return dict;
  }

 private:
  static OwnedRef checked_new_dict() {
    OwnedRef dict = OwnedRef::steal(PyDict_New());
    // PyDict_New returns NULL only on failure; that case goes to python_api_failed, not into a
    // PyResult error.
    if (!dict) python_api_failed();
    return dict;
  }

  PyResult<OwnedRef> map(const GraphValueMap& m, std::size_t depth) {
    OwnedRef dict = checked_new_dict();
    for (const auto& [k, item] : m) {
      PyResult<OwnedRef> key = str_from_utf8(k);
      if (!key) return key;
      // Depth is not raised here because callers already passed depth + 1, so a map costs one
      // level. For example, a Map value at depth 3 has its items checked at 4.
      PyResult<OwnedRef> converted = value(item, depth);
      if (!converted) return converted;
      // PyDict_SetItem steals neither reference, so the dict takes its own.
      if (PyDict_SetItem(dict.get(), key->get(), converted->get()) < 0) return py_fail(PendingException::fetch());
    }
    return dict;
  }
};

}  // namespace

PyResult<OwnedRef> graph_row_value_to_py(const GraphValue& value) {
  // A temporary Converter suffices because it holds no state between calls.
  return Converter().value(value, 0);
}
PyResult<OwnedRef> graph_row_node_to_py_dict(const GraphNodeValue& node) {
  return Converter().node(node, 0);
}
PyResult<OwnedRef> graph_row_edge_to_py_dict(const GraphEdgeValue& edge) {
  return Converter().edge(edge, 0);
}
PyResult<OwnedRef> graph_row_path_to_py_dict(const GraphPathValue& path) {
  return Converter().path(path, 0);
}

}  // namespace velvaroot::py
