#include "requests/request_graph_rows.hpp"

#include <fmt/core.h>

#include <array>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>

#include "requests/graph_expr_dicts.hpp"
#include "core/py_convert.hpp"
#include "requests/request_dict.hpp"
#include "requests/request_queries.hpp"

namespace velvaroot::py {

namespace {

// Calls `read(key_text, value)` for each entry of a dict in its order; keys must be str.
template <class Read>
PyStatus for_each_dict_entry(PyObject* dict, Read read) {
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_value = nullptr;
  while (PyDict_Next(dict, &pos, &borrowed_key, &borrowed_value)) {
    OwnedRef key = OwnedRef::borrow(borrowed_key);
    OwnedRef value = OwnedRef::borrow(borrowed_value);
    PyResult<std::string> text = extract_request_string(key.get());
    if (!text) return py_fail(std::move(text.error()));
    if (PyStatus ok = read(std::move(*text), value.get()); !ok) return ok;
    if (PyDict_Size(dict) != size) return py_fail(lazy_runtime_error("dictionary changed size during iteration"));
  }
  return {};
}

void discard_pending() { discard_py_error(PendingException::fetch()); }

// ---- Parameters ----

class ParamReader {
 public:
  PyResult<GraphParamValue> value(PyObject* v, std::string_view ctx, std::size_t depth) {
    if (depth > kGraphMaxNesting) {
      return py_fail(
          lazy_value_error(fmt::format("graph row param '{}' nesting exceeds {} levels", ctx, kGraphMaxNesting)));
    }
    if (v == Py_None) return GraphParamValue{};
    if (PyBool_Check(v)) return GraphParamValue{v == Py_True};
    if (is_numpy_bool(v)) {
      PyResult<bool> flag = extract_request_bool(v);
      if (!flag) return py_fail(std::move(flag.error()));
      return GraphParamValue{*flag};
    }
    if (std::optional<GraphParamValue> number = integer(v)) return std::move(*number);
    if (!PyUnicode_Check(v) && !PyBytes_Check(v) && !PyDict_Check(v) && !PyList_Check(v) && !PyTuple_Check(v)) {
      const double x = PyFloat_AsDouble(v);
      if (x == -1.0 && PyErr_Occurred() != nullptr) {
        discard_pending();
      } else {
        if (!std::isfinite(x)) return py_fail(lazy_value_error(fmt::format("graph row param '{}' must be finite", ctx)));
        return GraphParamValue{x};
      }
    }
    if (PyBytes_Check(v)) {
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(v, &data, &size) < 0) return py_fail(PendingException::fetch());
      return GraphParamValue{GraphBytes(data, data + size)};
    }
    if (PyUnicode_Check(v)) {
      PyResult<std::string> text = extract_request_string(v);
      if (!text) return py_fail(std::move(text.error()));
      return GraphParamValue{std::move(*text)};
    }
    if (PyList_Check(v) || PyTuple_Check(v)) return sequence(v, ctx, depth);
    if (PyDict_Check(v)) return object(v, ctx, depth);
    OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(v)), "__name__"));
    if (!name) return py_fail(PendingException::fetch());
    PyResult<std::string> type_name = extract_request_string(name.get());
    if (!type_name) return py_fail(std::move(type_name.error()));
    return py_fail(lazy_type_error("Unsupported graph row param value type: " + *type_name));
  }

  PyResult<GraphParamMap> map(PyObject* dict, std::size_t depth) {
    GraphParamMap out;
    PyStatus ok = for_each_dict_entry(dict, [&](std::string key, PyObject* item) -> PyStatus {
      PyResult<GraphParamValue> converted = value(item, key, depth + 1);
      if (!converted) return py_fail(std::move(converted.error()));
      out.insert_or_assign(std::move(key), std::move(*converted));
      return {};
    });
    if (!ok) return py_fail(std::move(ok.error()));
    return out;
  }

 private:
  // UInt from 0 up, Int for negatives; nothing (the interpreter's error dropped) without __index__ or beyond
  // both 64-bit ranges, which is then tried as a float.
  static std::optional<GraphParamValue> integer(PyObject* v) {
    if (!PyIndex_Check(v)) return std::nullopt;
    OwnedRef index = OwnedRef::steal(PyNumber_Index(v));
    if (!index) {
      discard_pending();
      return std::nullopt;
    }
    int overflow = 0;
    const long long s = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow == 0) {
      if (s == -1 && PyErr_Occurred() != nullptr) {
        discard_pending();
        return std::nullopt;
      }
      if (s < 0) return GraphParamValue{static_cast<std::int64_t>(s)};
      return GraphParamValue{static_cast<std::uint64_t>(s)};
    }
    if (overflow < 0) return std::nullopt;
    const unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
      discard_pending();
      return std::nullopt;
    }
    return GraphParamValue{static_cast<std::uint64_t>(u)};
  }

  // A list's length is read every round: converting an item can run user code that changes the list.
  PyResult<GraphParamValue> sequence(PyObject* v, std::string_view ctx, std::size_t depth) {
    GraphParamList out;
    const bool is_list = PyList_Check(v);
    for (Py_ssize_t i = 0; i < (is_list ? PyList_Size(v) : PyTuple_Size(v)); ++i) {
      OwnedRef item = OwnedRef::borrow(is_list ? PyList_GetItem(v, i) : PyTuple_GetItem(v, i));
      if (!item) return py_fail(PendingException::fetch());
      PyResult<GraphParamValue> converted = value(item.get(), ctx, depth + 1);
      if (!converted) return py_fail(std::move(converted.error()));
      out.push_back(std::move(*converted));
    }
    return GraphParamValue{std::move(out)};
  }

  PyResult<GraphParamValue> object(PyObject* dict, std::string_view ctx, std::size_t depth) {
    PyResult<OwnedRef> bytes = py_dict_get_str(dict, "bytes");
    if (!bytes) return py_fail(std::move(bytes.error()));
    if (*bytes) {
      GraphBytes out;
      PyStatus ok = for_each_list_item(bytes->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
        PyResult<std::uint8_t> b = extract_strict_narrow_int(item, fmt::format("{} bytes[{}]", ctx, i));
        if (!b) return py_fail(std::move(b.error()));
        out.push_back(*b);
        return {};
      });
      if (!ok) return py_fail(std::move(ok.error()));
      return GraphParamValue{std::move(out)};
    }
    for (std::string_view form : {std::string_view("list"), std::string_view("map")}) {
      PyResult<OwnedRef> held = get_optional_field(dict, form);
      if (!held) return py_fail(std::move(held.error()));
      if (!*held) continue;
      const std::array<std::string_view, 1> allowed = {form};
      if (PyStatus ok = reject_unknown_fields(dict, allowed, ctx); !ok) return py_fail(std::move(ok.error()));
      if (form == "list") {
        if (PyStatus ok = require_list(held->get()); !ok) return py_fail(std::move(ok.error()));
        return sequence(held->get(), ctx, depth);
      }
      if (PyStatus ok = require_dict(held->get()); !ok) return py_fail(std::move(ok.error()));
      PyResult<GraphParamMap> m = map(held->get(), depth);
      if (!m) return py_fail(std::move(m.error()));
      return GraphParamValue{std::move(*m)};
    }
    PyResult<GraphParamMap> m = map(dict, depth);
    if (!m) return py_fail(std::move(m.error()));
    return GraphParamValue{std::move(*m)};
  }
};

// ---- Patterns ----

PyResult<std::optional<std::vector<std::string>>> get_optional_string_list_field_with_context(PyObject* dict,
                                                                                              std::string_view key,
                                                                                              std::string_view ctx) {
  PyResult<OwnedRef> held = get_optional_field(dict, key);
  if (!held) return py_fail(std::move(held.error()));
  if (!*held) return std::optional<std::vector<std::string>>{};
  std::vector<std::string> out;
  PyStatus ok = for_each_list_item(held->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
    if (!PyUnicode_Check(item)) return py_fail(lazy_type_error(fmt::format("{}[{}] must be str", ctx, i)));
    PyResult<std::string> text = extract_request_string(item);
    if (!text) return py_fail(std::move(text.error()));
    out.push_back(std::move(*text));
    return {};
  });
  if (!ok) return py_fail(std::move(ok.error()));
  return std::optional<std::vector<std::string>>(std::move(out));
}

PyResult<std::vector<std::string>> parse_pattern_labels(PyObject* dict, std::string_view ctx) {
  PyResult<bool> has_labels = py_dict_contains_str(dict, "labels");
  if (!has_labels) return py_fail(std::move(has_labels.error()));
  PyResult<bool> has_filter = py_dict_contains_str(dict, "label_filter");
  if (!has_filter) return py_fail(std::move(has_filter.error()));
  if (*has_labels && *has_filter) {
    return py_fail(lazy_value_error(fmt::format("{} accepts only one of labels or label_filter", ctx)));
  }
  const std::string_view key = *has_labels ? "labels" : "label_filter";
  PyResult<std::optional<std::vector<std::string>>> labels =
      get_optional_string_list_field_with_context(dict, key, fmt::format("{} {}", ctx, key));
  if (!labels) return py_fail(std::move(labels.error()));
  return labels->value_or(std::vector<std::string>{});
}

PyResult<std::string> parse_endpoint_alias(PyObject* dict, std::string_view name, std::string_view alternative,
                                           std::string_view ctx) {
  std::optional<std::string> alias;
  PyResult<OwnedRef> first = get_optional_field(dict, name);
  if (!first) return py_fail(std::move(first.error()));
  if (*first) {
    PyResult<std::string> text = extract_request_string(first->get());
    if (!text) return py_fail(std::move(text.error()));
    alias = std::move(*text);
  }
  PyResult<OwnedRef> second = get_optional_field(dict, alternative);
  if (!second) return py_fail(std::move(second.error()));
  if (*second) {
    if (alias) return py_fail(lazy_value_error(fmt::format("{} accepts only one of {}, {}", ctx, name, alternative)));
    PyResult<std::string> text = extract_request_string(second->get());
    if (!text) return py_fail(std::move(text.error()));
    alias = std::move(*text);
  }
  if (!alias) return py_fail(lazy_value_error(fmt::format("{} requires {} or {}", ctx, name, alternative)));
  return std::move(*alias);
}

PyResult<Direction> parse_piece_direction(PyObject* dict) {
  PyResult<OwnedRef> held = get_optional_field(dict, "direction");
  if (!held) return py_fail(std::move(held.error()));
  if (!*held) return Direction::Outgoing;
  PyResult<std::string> text = extract_request_string(held->get());
  if (!text) return py_fail(std::move(text.error()));
  return parse_direction(*text);
}

PyResult<std::uint8_t> parse_hops(PyObject* dict, std::string_view key, std::string_view ctx) {
  PyResult<OwnedRef> held = get_optional_field(dict, key);
  if (!held) return py_fail(std::move(held.error()));
  if (!*held) return py_fail(lazy_value_error(fmt::format("{} requires {}", ctx, key)));
  return extract_strict_narrow_int(held->get(), fmt::format("{} {}", ctx, key));
}

// Fixed and variable-length pieces read their direction first and their endpoints, labels and edge filter
// after their aliases; the order fixes which error a request with several faults reports.
template <class Piece>
PyStatus parse_piece_direction_into(PyObject* dict, std::string_view ctx, Piece& out) {
  if (PyStatus ok = reject_retired_where_fields(dict, ctx); !ok) return ok;
  PyResult<Direction> direction = parse_piece_direction(dict);
  if (!direction) return py_fail(std::move(direction.error()));
  out.direction = *direction;
  return {};
}

template <class Piece>
PyStatus parse_piece_endpoints_into(PyObject* dict, std::string_view ctx, Piece& out) {
  PyResult<std::string> from = parse_endpoint_alias(dict, "from", "from_alias", ctx);
  if (!from) return py_fail(std::move(from.error()));
  out.from_alias = std::move(*from);
  PyResult<std::string> to = parse_endpoint_alias(dict, "to", "to_alias", ctx);
  if (!to) return py_fail(std::move(to.error()));
  out.to_alias = std::move(*to);
  PyResult<std::vector<std::string>> labels = parse_pattern_labels(dict, ctx);
  if (!labels) return py_fail(std::move(labels.error()));
  out.label_filter = std::move(*labels);
  PyResult<std::optional<EdgeFilter>> filter = parse_edge_filter_field(dict, ctx);
  if (!filter) return py_fail(std::move(filter.error()));
  out.filter = std::move(*filter);
  return {};
}

PyResult<GraphEdgePattern> parse_edge_piece(PyObject* dict, std::string_view ctx) {
  GraphEdgePattern out;
  if (PyStatus ok = parse_piece_direction_into(dict, ctx, out); !ok) return py_fail(std::move(ok.error()));
  PyResult<std::optional<std::string>> alias = get_optional_string_field(dict, "alias");
  if (!alias) return py_fail(std::move(alias.error()));
  out.alias = std::move(*alias);
  if (PyStatus ok = parse_piece_endpoints_into(dict, ctx, out); !ok) return py_fail(std::move(ok.error()));
  return out;
}

PyResult<GraphVariableLengthPattern> parse_variable_length_piece(PyObject* dict, std::string_view ctx) {
  GraphVariableLengthPattern out;
  if (PyStatus ok = parse_piece_direction_into(dict, ctx, out); !ok) return py_fail(std::move(ok.error()));
  PyResult<std::optional<std::string>> path_alias = get_optional_string_field(dict, "path_alias");
  if (!path_alias) return py_fail(std::move(path_alias.error()));
  out.path_alias = std::move(*path_alias);
  PyResult<std::optional<std::string>> edge_alias = get_optional_string_field(dict, "edge_alias");
  if (!edge_alias) return py_fail(std::move(edge_alias.error()));
  out.edge_alias = std::move(*edge_alias);
  if (PyStatus ok = parse_piece_endpoints_into(dict, ctx, out); !ok) return py_fail(std::move(ok.error()));
  PyResult<std::uint8_t> min_hops = parse_hops(dict, "min_hops", ctx);
  if (!min_hops) return py_fail(std::move(min_hops.error()));
  out.min_hops = *min_hops;
  PyResult<std::uint8_t> max_hops = parse_hops(dict, "max_hops", ctx);
  if (!max_hops) return py_fail(std::move(max_hops.error()));
  out.max_hops = *max_hops;
  return out;
}

PyResult<GraphPatternPiece> parse_piece_at(PyObject* dict, std::string_view ctx, std::size_t depth);

PyResult<GraphOptionalGroup> parse_optional_group(PyObject* dict, std::string_view ctx, std::size_t depth) {
  GraphOptionalGroup out;
  PyResult<OwnedRef> pieces = get_optional_field(dict, "pieces");
  if (!pieces) return py_fail(std::move(pieces.error()));
  if (!*pieces) return py_fail(lazy_value_error(fmt::format("{} requires pieces", ctx)));
  PyStatus ok = for_each_list_item(pieces->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
    if (PyStatus is_dict = require_dict(item); !is_dict) return is_dict;
    PyResult<GraphPatternPiece> piece = parse_piece_at(item, fmt::format("{} pieces[{}]", ctx, i), depth + 1);
    if (!piece) return py_fail(std::move(piece.error()));
    out.pieces.push_back(std::move(*piece));
    return {};
  });
  if (!ok) return py_fail(std::move(ok.error()));
  PyResult<OwnedRef> where = get_optional_field(dict, "where");
  if (!where) return py_fail(std::move(where.error()));
  if (*where) {
    PyResult<GraphExpr> expr = parse_expression(where->get(), fmt::format("{} where", ctx));
    if (!expr) return py_fail(std::move(expr.error()));
    out.where_ = std::move(*expr);
  }
  return out;
}

PyResult<GraphPatternPiece> parse_piece_at(PyObject* dict, std::string_view ctx, std::size_t depth) {
  if (depth > kGraphMaxNesting) {
    return py_fail(lazy_value_error(fmt::format("{} pattern nesting exceeds {} levels", ctx, kGraphMaxNesting)));
  }
  PyResult<std::string> kind = get_required_string_field(dict, "kind");
  if (!kind) return py_fail(std::move(kind.error()));
  if (*kind == "edge") {
    PyResult<GraphEdgePattern> edge = parse_edge_piece(dict, ctx);
    if (!edge) return py_fail(std::move(edge.error()));
    return GraphPatternPiece{std::move(*edge)};
  }
  if (*kind == "optional") {
    PyResult<GraphOptionalGroup> group = parse_optional_group(dict, ctx, depth);
    if (!group) return py_fail(std::move(group.error()));
    return GraphPatternPiece{std::move(*group)};
  }
  if (*kind == "variable_length") {
    PyResult<GraphVariableLengthPattern> piece = parse_variable_length_piece(dict, ctx);
    if (!piece) return py_fail(std::move(piece.error()));
    return GraphPatternPiece{std::move(*piece)};
  }
  return py_fail(lazy_value_error(
      fmt::format("{} kind must be 'edge', 'optional', or 'variable_length', got '{}'", ctx, *kind)));
}

PyResult<std::vector<NodeKeyQuery>> parse_node_keys(PyObject* dict, const std::optional<NodeLabelFilter>& labels,
                                                    std::string_view ctx) {
  std::vector<NodeKeyQuery> out;
  PyResult<OwnedRef> keys = get_optional_field(dict, "keys");
  if (!keys) return py_fail(std::move(keys.error()));
  if (!*keys) return out;
  PyStatus ok = for_each_list_item(keys->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
    const std::string item_ctx = fmt::format("{} keys[{}]", ctx, i);
    if (PyUnicode_Check(item)) {
      if (!labels || labels->mode != LabelFilterMode::All) {
        return py_fail(lazy_value_error(
            item_ctx + " string form requires label_filter with exactly one all-mode label"));
      }
      if (labels->labels.size() != 1) {
        return py_fail(lazy_value_error(item_ctx + " string form requires exactly one label"));
      }
      PyResult<std::string> key = extract_request_string(item);
      if (!key) return py_fail(std::move(key.error()));
      out.push_back(NodeKeyQuery{labels->labels.front(), std::move(*key)});
      return {};
    }
    if (PyStatus is_dict = require_dict(item); !is_dict) return is_dict;
    PyResult<std::string> label = get_required_string_field(item, "label");
    if (!label) return py_fail(std::move(label.error()));
    PyResult<std::string> key = get_required_string_field(item, "key");
    if (!key) return py_fail(std::move(key.error()));
    out.push_back(NodeKeyQuery{std::move(*label), std::move(*key)});
    return {};
  });
  if (!ok) return py_fail(std::move(ok.error()));
  return out;
}

// ---- Projections ----

PyResult<PropertySelection> parse_props_selection(PyObject* dict) {
  PyResult<OwnedRef> held = get_optional_field(dict, "props");
  if (!held) return py_fail(std::move(held.error()));
  if (!*held) return PropertySelection::none();
  PyObject* v = held->get();
  if (PyBool_Check(v)) return v == Py_True ? PropertySelection::all() : PropertySelection::none();
  if (PyUnicode_Check(v)) {
    PyResult<std::string> text = extract_request_string(v);
    if (!text) return py_fail(std::move(text.error()));
    if (*text == "all") return PropertySelection::all();
    if (*text == "none") return PropertySelection::none();
    return py_fail(lazy_value_error(
        fmt::format("props selection must be 'all', 'none', bool, or a list of keys, got '{}'", *text)));
  }
  PyResult<std::vector<std::string>> keys = extract_string_list(v);
  if (!keys) return py_fail(std::move(keys.error()));
  return PropertySelection::keys(std::move(*keys));
}

PyResult<GraphVectorSelection> parse_vectors_selection(PyObject* dict) {
  PyResult<std::optional<std::string>> text = get_optional_string_field(dict, "vectors");
  if (!text) return py_fail(std::move(text.error()));
  if (!*text || **text == "none") return GraphVectorSelection::None;
  if (**text == "dense") return GraphVectorSelection::Dense;
  if (**text == "sparse") return GraphVectorSelection::Sparse;
  if (**text == "both" || **text == "all") return GraphVectorSelection::Both;
  return py_fail(lazy_value_error(
      fmt::format("vectors selection must be 'none', 'dense', 'sparse', or 'both', got '{}'", **text)));
}

// Reads the bool fields in the order given; absent or None leaves the target as it is.
PyStatus read_flags(PyObject* dict, std::initializer_list<std::pair<std::string_view, bool*>> fields) {
  for (const auto& [key, target] : fields) {
    PyResult<std::optional<bool>> flag = get_optional_bool_field(dict, key);
    if (!flag) return py_fail(std::move(flag.error()));
    if (*flag) *target = **flag;
  }
  return {};
}

PyResult<GraphSelectedNodeProjection> parse_selected_node_projection(PyObject* dict) {
  static constexpr std::array<std::string_view, 8> kAllowed = {"id",     "labels",     "key",        "props",
                                                               "weight", "created_at", "updated_at", "vectors"};
  if (PyStatus ok = reject_unknown_fields(dict, kAllowed, "selected node projection"); !ok) {
    return py_fail(std::move(ok.error()));
  }
  GraphSelectedNodeProjection out;
  if (PyStatus ok = read_flags(dict, {{"id", &out.id}, {"labels", &out.labels}, {"key", &out.key}}); !ok) {
    return py_fail(std::move(ok.error()));
  }
  PyResult<PropertySelection> props = parse_props_selection(dict);
  if (!props) return py_fail(std::move(props.error()));
  out.props = std::move(*props);
  if (PyStatus ok = read_flags(
          dict, {{"weight", &out.weight}, {"created_at", &out.created_at}, {"updated_at", &out.updated_at}});
      !ok) {
    return py_fail(std::move(ok.error()));
  }
  PyResult<GraphVectorSelection> vectors = parse_vectors_selection(dict);
  if (!vectors) return py_fail(std::move(vectors.error()));
  out.vectors = *vectors;
  return out;
}

PyResult<bool> get_aliased_bool_field(PyObject* dict, std::string_view name, std::string_view alternative) {
  PyResult<std::optional<bool>> first = get_optional_bool_field(dict, name);
  if (!first) return py_fail(std::move(first.error()));
  PyResult<std::optional<bool>> second = get_optional_bool_field(dict, alternative);
  if (!second) return py_fail(std::move(second.error()));
  if (*first && *second) {
    return py_fail(lazy_value_error(fmt::format("selected edge projection accepts only one of '{}' or '{}'", name,
                                                alternative)));
  }
  return first->value_or(second->value_or(false));
}

PyResult<GraphSelectedEdgeProjection> parse_selected_edge_projection(PyObject* dict) {
  static constexpr std::array<std::string_view, 12> kAllowed = {
      "id",     "from",       "from_id",    "to",         "to_id",      "label",
      "props",  "weight",     "created_at", "updated_at", "valid_from", "valid_to"};
  if (PyStatus ok = reject_unknown_fields(dict, kAllowed, "selected edge projection"); !ok) {
    return py_fail(std::move(ok.error()));
  }
  GraphSelectedEdgeProjection out;
  PyResult<bool> from = get_aliased_bool_field(dict, "from_id", "from");
  if (!from) return py_fail(std::move(from.error()));
  out.from = *from;
  PyResult<bool> to = get_aliased_bool_field(dict, "to_id", "to");
  if (!to) return py_fail(std::move(to.error()));
  out.to = *to;
  if (PyStatus ok = read_flags(dict, {{"id", &out.id}, {"label", &out.label}}); !ok) {
    return py_fail(std::move(ok.error()));
  }
  PyResult<PropertySelection> props = parse_props_selection(dict);
  if (!props) return py_fail(std::move(props.error()));
  out.props = std::move(*props);
  if (PyStatus ok = read_flags(dict, {{"weight", &out.weight},
                                      {"created_at", &out.created_at},
                                      {"updated_at", &out.updated_at},
                                      {"valid_from", &out.valid_from},
                                      {"valid_to", &out.valid_to}});
      !ok) {
    return py_fail(std::move(ok.error()));
  }
  return out;
}

PyResult<GraphSelectedPathProjection> parse_selected_path_projection(PyObject* dict) {
  static constexpr std::array<std::string_view, 4> kAllowed = {"node_ids", "edge_ids", "nodes", "edges"};
  if (PyStatus ok = reject_unknown_fields(dict, kAllowed, "selected path projection"); !ok) {
    return py_fail(std::move(ok.error()));
  }
  GraphSelectedPathProjection out;
  out.node_ids = true;
  out.edge_ids = true;
  if (PyStatus ok = read_flags(dict, {{"node_ids", &out.node_ids}, {"edge_ids", &out.edge_ids}}); !ok) {
    return py_fail(std::move(ok.error()));
  }
  PyResult<OwnedRef> nodes = get_optional_field(dict, "nodes");
  if (!nodes) return py_fail(std::move(nodes.error()));
  if (*nodes) {
    if (PyStatus ok = require_dict(nodes->get()); !ok) return py_fail(std::move(ok.error()));
    PyResult<GraphSelectedNodeProjection> node = parse_selected_node_projection(nodes->get());
    if (!node) return py_fail(std::move(node.error()));
    out.nodes = std::move(*node);
  }
  PyResult<OwnedRef> edges = get_optional_field(dict, "edges");
  if (!edges) return py_fail(std::move(edges.error()));
  if (*edges) {
    if (PyStatus ok = require_dict(edges->get()); !ok) return py_fail(std::move(ok.error()));
    PyResult<GraphSelectedEdgeProjection> edge = parse_selected_edge_projection(edges->get());
    if (!edge) return py_fail(std::move(edge.error()));
    out.edges = std::move(*edge);
  }
  return out;
}

PyResult<GraphSelectedProjection> parse_selected_projection(PyObject* dict, std::string_view ctx) {
  static constexpr std::array<std::string_view, 3> kKinds = {"node", "edge", "path"};
  PyResult<std::size_t> present = count_present_keys(dict, kKinds);
  if (!present) return py_fail(std::move(present.error()));
  if (*present != 1) {
    return py_fail(lazy_value_error(
        fmt::format("{} selected projection must contain exactly one of 'node', 'edge', or 'path'", ctx)));
  }
  PyResult<OwnedRef> node = get_optional_field(dict, "node");
  if (!node) return py_fail(std::move(node.error()));
  if (*node) {
    if (PyStatus ok = require_dict(node->get()); !ok) return py_fail(std::move(ok.error()));
    PyResult<GraphSelectedNodeProjection> out = parse_selected_node_projection(node->get());
    if (!out) return py_fail(std::move(out.error()));
    return GraphSelectedProjection{std::move(*out)};
  }
  PyResult<OwnedRef> edge = get_optional_field(dict, "edge");
  if (!edge) return py_fail(std::move(edge.error()));
  if (*edge) {
    if (PyStatus ok = require_dict(edge->get()); !ok) return py_fail(std::move(ok.error()));
    PyResult<GraphSelectedEdgeProjection> out = parse_selected_edge_projection(edge->get());
    if (!out) return py_fail(std::move(out.error()));
    return GraphSelectedProjection{std::move(*out)};
  }
  PyResult<OwnedRef> path = get_optional_field(dict, "path");
  if (!path) return py_fail(std::move(path.error()));
  if (*path) {
    if (PyStatus ok = require_dict(path->get()); !ok) return py_fail(std::move(ok.error()));
    PyResult<GraphSelectedPathProjection> out = parse_selected_path_projection(path->get());
    if (!out) return py_fail(std::move(out.error()));
    return GraphSelectedProjection{std::move(*out)};
  }
  return py_fail(lazy_value_error(fmt::format("{} selected projection requires node, edge, or path", ctx)));
}

PyResult<GraphElementDetail> parse_element_projection_detail(std::string_view text, std::string_view ctx) {
  if (text == "id_only" || text == "id") return GraphElementDetail::IdOnly;
  if (text == "compact") return GraphElementDetail::Compact;
  if (text == "element" || text == "full") return GraphElementDetail::Full;
  return py_fail(lazy_value_error(fmt::format("{} element projection has unsupported value '{}'", ctx, text)));
}

// The "expr" value of a return or order item, read before its other keys.
PyResult<OwnedRef> require_item_expr(PyObject* item, std::string_view ctx) {
  PyResult<OwnedRef> expr = get_optional_field(item, "expr");
  if (!expr) return expr;
  if (!*expr) return py_fail(lazy_value_error(fmt::format("{} requires expr", ctx)));
  return expr;
}

}  // namespace

// ---- Request top level ----

PyResult<std::optional<std::uint64_t>> get_optional_strict_u64_field(PyObject* dict, std::string_view key,
                                                                     std::string_view ctx) {
  PyResult<OwnedRef> held = get_optional_field(dict, key);
  if (!held) return py_fail(std::move(held.error()));
  if (!*held) return std::optional<std::uint64_t>{};
  PyResult<std::uint64_t> value = extract_strict_u64(held->get(), ctx);
  if (!value) return py_fail(std::move(value.error()));
  return std::optional<std::uint64_t>(*value);
}

PyResult<std::optional<std::uint8_t>> get_optional_strict_u8_field(PyObject* dict, std::string_view key,
                                                                   std::string_view ctx) {
  PyResult<OwnedRef> held = get_optional_field(dict, key);
  if (!held) return py_fail(std::move(held.error()));
  if (!*held) return std::optional<std::uint8_t>{};
  PyResult<std::uint8_t> value = extract_strict_narrow_int(held->get(), ctx);
  if (!value) return py_fail(std::move(value.error()));
  return std::optional<std::uint8_t>(*value);
}

PyResult<std::optional<std::int64_t>> parse_at_epoch(PyObject* dict, std::string_view ctx) {
  PyResult<OwnedRef> held = get_optional_field(dict, "at_epoch");
  if (!held) return py_fail(std::move(held.error()));
  if (!*held) return std::optional<std::int64_t>{};
  PyResult<std::int64_t> value = extract_strict_i64(held->get(), ctx);
  if (!value) return py_fail(std::move(value.error()));
  return std::optional<std::int64_t>(*value);
}

PyResult<GraphParamValue> graph_row_param_from_py(PyObject* value, std::string_view ctx) {
  return ParamReader{}.value(value, ctx, 0);
}

PyResult<GraphParamMap> parse_request_params(PyObject* dict) {
  PyResult<OwnedRef> held = get_optional_field(dict, "params");
  if (!held) return py_fail(std::move(held.error()));
  if (!*held) return GraphParamMap{};
  if (PyStatus ok = require_dict(held->get()); !ok) return py_fail(std::move(ok.error()));
  return ParamReader{}.map(held->get(), 0);
}

PyResult<GraphOutputOptions> parse_output_options(PyObject* dict) {
  GraphOutputOptions out;
  PyResult<OwnedRef> held = get_optional_field(dict, "output");
  if (!held) return py_fail(std::move(held.error()));
  if (!*held) return out;
  PyObject* output = held->get();
  if (PyStatus ok = require_dict(output); !ok) return py_fail(std::move(ok.error()));
  PyResult<std::optional<std::string>> mode = get_optional_string_field(output, "mode");
  if (!mode) return py_fail(std::move(mode.error()));
  if (*mode) {
    if (**mode == "ids") {
      out.mode = GraphOutputMode::Ids;
    } else if (**mode == "elements") {
      out.mode = GraphOutputMode::Elements;
    } else if (**mode == "projected") {
      out.mode = GraphOutputMode::Projected;
    } else {
      return py_fail(lazy_value_error(fmt::format(
          "graph row output mode must be 'ids', 'elements', or 'projected', got '{}'", **mode)));
    }
  }
  if (PyStatus ok =
          read_flags(output, {{"compact_rows", &out.compact_rows}, {"include_vectors", &out.include_vectors}});
      !ok) {
    return py_fail(std::move(ok.error()));
  }
  return out;
}

PyResult<GraphNodePattern> parse_node_pattern(PyObject* dict, std::string_view ctx) {
  GraphNodePattern out;
  if (PyStatus ok = reject_retired_label_field(dict, ctx); !ok) return py_fail(std::move(ok.error()));
  PyResult<std::string> alias = get_required_string_field(dict, "alias");
  if (!alias) return py_fail(std::move(alias.error()));
  out.alias = std::move(*alias);
  PyResult<std::optional<NodeLabelFilter>> labels = parse_label_filter_field(dict, fmt::format("{} label_filter", ctx));
  if (!labels) return py_fail(std::move(labels.error()));
  out.label_filter = std::move(*labels);
  PyResult<std::vector<std::uint64_t>> ids = parse_id_list(dict, "ids", fmt::format("{} ids", ctx));
  if (!ids) return py_fail(std::move(ids.error()));
  out.ids.reserve(ids->size());
  for (std::uint64_t id : *ids) out.ids.push_back(NodeId{id});
  PyResult<std::vector<NodeKeyQuery>> keys = parse_node_keys(dict, out.label_filter, ctx);
  if (!keys) return py_fail(std::move(keys.error()));
  out.keys = std::move(*keys);
  PyResult<std::optional<NodeFilter>> filter = parse_node_filter_field(dict, ctx);
  if (!filter) return py_fail(std::move(filter.error()));
  out.filter = std::move(*filter);
  return out;
}

PyResult<GraphPatternPiece> parse_pattern_piece(PyObject* dict, std::string_view ctx) {
  return parse_piece_at(dict, ctx, 0);
}

PyResult<std::optional<std::string>> parse_item_alias(PyObject* dict, std::string_view ctx) {
  std::optional<std::string> as_text;
  std::optional<std::string> alias_text;
  for (const auto& [key, slot, what] : {std::tuple{std::string_view("as"), &as_text, " as alias must be a string"},
                                        std::tuple{std::string_view("alias"), &alias_text, " alias must be a string"}}) {
    PyResult<OwnedRef> held = get_optional_field(dict, key);
    if (!held) return py_fail(std::move(held.error()));
    if (!*held) continue;
    if (!PyUnicode_Check(held->get())) return py_fail(lazy_type_error(std::string(ctx) + what));
    PyResult<std::string> text = extract_request_string(held->get());
    if (!text) return py_fail(std::move(text.error()));
    *slot = std::move(*text);
  }
  if (as_text && alias_text) {
    return py_fail(lazy_value_error(fmt::format("{} accepts only one of 'as' or 'alias'", ctx)));
  }
  return as_text ? std::move(as_text) : std::move(alias_text);
}

PyResult<GraphOutputProjection> parse_projection(PyObject* dict, std::string_view ctx) {
  PyResult<OwnedRef> held = get_optional_field(dict, "projection");
  if (!held) return py_fail(std::move(held.error()));
  if (!*held) return GraphOutputProjection{GraphOutputAuto{}};
  PyObject* v = held->get();
  if (PyUnicode_Check(v)) {
    PyResult<std::string> text = extract_request_string(v);
    if (!text) return py_fail(std::move(text.error()));
    if (*text == "auto") return GraphOutputProjection{GraphOutputAuto{}};
    if (*text == "id" || *text == "id_only") return GraphOutputProjection{GraphOutputIdOnly{}};
    if (*text == "element_id") return GraphOutputProjection{GraphElementDetail::IdOnly};
    if (*text == "compact") return GraphOutputProjection{GraphElementDetail::Compact};
    if (*text == "element" || *text == "full") return GraphOutputProjection{GraphElementDetail::Full};
    return py_fail(lazy_value_error(fmt::format("{} projection has unsupported value '{}'", ctx, *text)));
  }
  if (PyStatus ok = require_dict(v); !ok) return py_fail(std::move(ok.error()));
  static constexpr std::array<std::string_view, 2> kForms = {"element", "selected"};
  PyResult<std::size_t> present = count_present_keys(v, kForms);
  if (!present) return py_fail(std::move(present.error()));
  if (*present != 1) {
    return py_fail(lazy_value_error(
        fmt::format("{} projection object must contain exactly one of 'element' or 'selected'", ctx)));
  }
  PyResult<OwnedRef> element = py_dict_get_str(v, "element");
  if (!element) return py_fail(std::move(element.error()));
  if (*element) {
    PyResult<std::string> text = extract_request_string(element->get());
    if (!text) return py_fail(std::move(text.error()));
    PyResult<GraphElementDetail> detail = parse_element_projection_detail(*text, ctx);
    if (!detail) return py_fail(std::move(detail.error()));
    return GraphOutputProjection{*detail};
  }
  PyResult<OwnedRef> selected = py_dict_get_str(v, "selected");
  if (!selected) return py_fail(std::move(selected.error()));
  if (PyStatus ok = require_dict(selected->get()); !ok) return py_fail(std::move(ok.error()));
  PyResult<GraphSelectedProjection> selection = parse_selected_projection(selected->get(), ctx);
  if (!selection) return py_fail(std::move(selection.error()));
  return GraphOutputProjection{std::move(*selection)};
}

PyResult<std::optional<std::vector<GraphProjectItem>>> parse_return_items(PyObject* dict) {
  PyResult<OwnedRef> held = get_optional_field(dict, "return");
  if (!held) return py_fail(std::move(held.error()));
  if (!*held) return std::optional<std::vector<GraphProjectItem>>{};
  std::vector<GraphProjectItem> out;
  PyStatus ok = for_each_list_item(held->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
    const std::string ctx = fmt::format("graph row return[{}]", i);
    if (PyStatus is_dict = require_dict(item); !is_dict) return is_dict;
    PyResult<OwnedRef> expr_obj = require_item_expr(item, ctx);
    if (!expr_obj) return py_fail(std::move(expr_obj.error()));
    PyResult<std::optional<std::string>> alias = parse_item_alias(item, ctx);
    if (!alias) return py_fail(std::move(alias.error()));
    PyResult<GraphExpr> expr = parse_expression(expr_obj->get(), ctx + " expr");
    if (!expr) return py_fail(std::move(expr.error()));
    PyResult<GraphOutputProjection> projection = parse_projection(item, ctx);
    if (!projection) return py_fail(std::move(projection.error()));
    out.push_back(GraphProjectItem{std::move(*expr), std::move(*alias), std::move(*projection)});
    return {};
  });
  if (!ok) return py_fail(std::move(ok.error()));
  return std::optional<std::vector<GraphProjectItem>>(std::move(out));
}

PyResult<std::vector<GraphOrderItem>> parse_order_by(PyObject* dict) {
  std::vector<GraphOrderItem> out;
  PyResult<OwnedRef> held = get_optional_field(dict, "order_by");
  if (!held) return py_fail(std::move(held.error()));
  if (!*held) return out;
  PyStatus ok = for_each_list_item(held->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
    const std::string ctx = fmt::format("graph row order_by[{}]", i);
    if (PyStatus is_dict = require_dict(item); !is_dict) return is_dict;
    PyResult<OwnedRef> expr_obj = require_item_expr(item, ctx);
    if (!expr_obj) return py_fail(std::move(expr_obj.error()));
    GraphOrderDirection direction = GraphOrderDirection::Asc;
    PyResult<std::optional<std::string>> text = get_optional_string_field(item, "direction");
    if (!text) return py_fail(std::move(text.error()));
    if (*text) {
      if (**text == "desc") {
        direction = GraphOrderDirection::Desc;
      } else if (**text != "asc") {
        return py_fail(
            lazy_value_error(fmt::format("{} direction must be 'asc' or 'desc', got '{}'", ctx, **text)));
      }
    }
    PyResult<GraphExpr> expr = parse_expression(expr_obj->get(), ctx + " expr");
    if (!expr) return py_fail(std::move(expr.error()));
    out.push_back(GraphOrderItem{std::move(*expr), direction});
    return {};
  });
  if (!ok) return py_fail(std::move(ok.error()));
  return out;
}

namespace {

PyResult<GraphRowOptions> parse_row_options(PyObject* dict) {
  GraphRowOptions out;
  PyResult<OwnedRef> held = get_optional_field(dict, "options");
  if (!held) return py_fail(std::move(held.error()));
  if (!*held) return out;
  PyObject* options = held->get();
  if (PyStatus ok = require_dict(options); !ok) return py_fail(std::move(ok.error()));
  if (PyStatus ok = read_flags(options, {{"allow_full_scan", &out.allow_full_scan}}); !ok) {
    return py_fail(std::move(ok.error()));
  }
  auto number = [&](std::string_view key, std::uint64_t& target) -> PyStatus {
    PyResult<std::optional<std::uint64_t>> value = get_optional_strict_u64_field(options, key, key);
    if (!value) return py_fail(std::move(value.error()));
    if (*value) target = **value;
    return {};
  };
  if (PyStatus ok = number("max_intermediate_bindings", out.max_intermediate_bindings); !ok) return py_fail(std::move(ok.error()));
  if (PyStatus ok = number("max_frontier", out.max_frontier); !ok) return py_fail(std::move(ok.error()));
  PyResult<std::optional<std::uint8_t>> hops = get_optional_strict_u8_field(options, "max_path_hops", "max_path_hops");
  if (!hops) return py_fail(std::move(hops.error()));
  if (*hops) out.max_path_hops = **hops;
  for (auto [key, target] : {std::pair<std::string_view, std::uint64_t*>{"max_paths_per_start", &out.max_paths_per_start},
                             {"max_page_limit", &out.max_page_limit},
                             {"max_order_materialization", &out.max_order_materialization},
                             {"max_cursor_bytes", &out.max_cursor_bytes},
                             {"max_query_bytes", &out.max_query_bytes}}) {
    if (PyStatus ok = number(key, *target); !ok) return py_fail(std::move(ok.error()));
  }
  if (PyStatus ok = read_flags(options, {{"include_plan", &out.include_plan}, {"profile", &out.profile}}); !ok) {
    return py_fail(std::move(ok.error()));
  }
  return out;
}

}  // namespace

PyResult<GraphRowQuery> parse_graph_row_query(PyObject* dict) {
  GraphRowQuery query;
  PyResult<GraphRowOptions> options = parse_row_options(dict);
  if (!options) return py_fail(std::move(options.error()));
  query.options = *options;
  PyResult<std::optional<std::uint64_t>> skip = get_optional_strict_u64_field(dict, "skip", "graph row skip");
  if (!skip) return py_fail(std::move(skip.error()));
  query.page.skip = skip->value_or(0);
  PyResult<std::optional<std::uint64_t>> limit = get_optional_strict_u64_field(dict, "limit", "graph row limit");
  if (!limit) return py_fail(std::move(limit.error()));
  query.page.limit = *limit;
  PyResult<std::optional<std::string>> cursor = get_optional_string_field(dict, "cursor");
  if (!cursor) return py_fail(std::move(cursor.error()));
  query.page.cursor = std::move(*cursor);

  PyResult<OwnedRef> nodes = get_optional_field(dict, "nodes");
  if (!nodes) return py_fail(std::move(nodes.error()));
  if (*nodes) {
    PyStatus ok = for_each_list_item(nodes->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
      if (PyStatus is_dict = require_dict(item); !is_dict) return is_dict;
      PyResult<GraphNodePattern> node = parse_node_pattern(item, fmt::format("graph row nodes[{}]", i));
      if (!node) return py_fail(std::move(node.error()));
      query.nodes.push_back(std::move(*node));
      return {};
    });
    if (!ok) return py_fail(std::move(ok.error()));
  }
  PyResult<OwnedRef> pieces = get_optional_field(dict, "pieces");
  if (!pieces) return py_fail(std::move(pieces.error()));
  if (*pieces) {
    PyStatus ok = for_each_list_item(pieces->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
      if (PyStatus is_dict = require_dict(item); !is_dict) return is_dict;
      PyResult<GraphPatternPiece> piece = parse_pattern_piece(item, fmt::format("graph row pieces[{}]", i));
      if (!piece) return py_fail(std::move(piece.error()));
      query.pieces.push_back(std::move(*piece));
      return {};
    });
    if (!ok) return py_fail(std::move(ok.error()));
  }
  if (graph_page_effective_limit(query.page, query.options) == 0) {
    return py_fail(lazy_value_error_static("graph row limit must be > 0"));
  }

  PyResult<OwnedRef> where = get_optional_field(dict, "where");
  if (!where) return py_fail(std::move(where.error()));
  if (*where) {
    PyResult<GraphExpr> expr = parse_expression(where->get(), "graph row where");
    if (!expr) return py_fail(std::move(expr.error()));
    query.where_ = std::move(*expr);
  }
  PyResult<std::optional<std::vector<GraphProjectItem>>> items = parse_return_items(dict);
  if (!items) return py_fail(std::move(items.error()));
  query.return_items = std::move(*items);
  PyResult<std::vector<GraphOrderItem>> order = parse_order_by(dict);
  if (!order) return py_fail(std::move(order.error()));
  query.order_by = std::move(*order);
  PyResult<std::optional<std::int64_t>> at_epoch = parse_at_epoch(dict, "graph row at_epoch");
  if (!at_epoch) return py_fail(std::move(at_epoch.error()));
  query.at_epoch = *at_epoch;
  PyResult<GraphParamMap> params = parse_request_params(dict);
  if (!params) return py_fail(std::move(params.error()));
  query.params = std::move(*params);
  PyResult<GraphOutputOptions> output = parse_output_options(dict);
  if (!output) return py_fail(std::move(output.error()));
  query.output = *output;
  return query;
}

PyResult<GraphRowQuery> parse_graph_row_request(PyObject* request) {
  PyResult<OwnedRef> dict = resolve_request_dict(request, "graph row");
  if (!dict) return py_fail(std::move(dict.error()));
  return parse_graph_row_query(dict->get());
}

}  // namespace velvaroot::py
