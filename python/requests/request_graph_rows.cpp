/*
 * Reads a graph row request from Python into a GraphRowQuery: options, page (skip, limit, cursor),
 * node patterns, pattern pieces, where, return items, order_by, at_epoch, params and output.
 * parse_graph_row_query pulls each section in a fixed order through the readers here and the
 * shared dict helpers, and VR_TRY returns the first failure, so section order decides which error
 * a faulty request reports. ParamReader turns arbitrary Python values into GraphParamValue trees,
 * and pattern pieces recurse through optional groups. Both recursions stop at kGraphMaxNesting
 * levels with a ValueError. Nothing keeps state between calls.
 */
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
  // The size is captured once so that a read which adds or removes entries is caught after it
  // returns, instead of PyDict_Next walking a table that changed under it.
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_value = nullptr;
  while (PyDict_Next(dict, &pos, &borrowed_key, &borrowed_value)) {
    // Key and value are wrapped as OwnedRef before `read` runs, because `read` can call back into
    // Python code that touches the dict.
    OwnedRef key = OwnedRef::borrow(borrowed_key);
    OwnedRef value = OwnedRef::borrow(borrowed_value);
    PyResult<std::string> text = extract_request_string(key.get());
    VR_TRY(text);
    if (PyStatus ok = read(std::move(*text), value.get()); !ok) return ok;
    // Mirrors Python's own error for a dict that changes during iteration. The check runs after
    // every entry, so a size change made while reading the last entry also fails the read.
    if (PyDict_Size(dict) != size) return py_fail(lazy_runtime_error("dictionary changed size during iteration"));
  }
  return {};
}

// Drops the pending Python exception. It is used where a failed conversion is not an error but a
// cue to try the next form.
void discard_pending() { discard_py_error(PendingException::fetch()); }

// ---- Parameters ----

class ParamReader {
 public:
  // Tries forms in a fixed order: None, bool, numpy bool, integer by __index__, float, bytes, str,
  // list or tuple, dict. Anything else is a TypeError naming its type. Examples: 3 gives UInt 3,
  // -3 gives Int -3, 2.5 gives a double, and 2**70 fails both 64-bit ranges and becomes the double
  // 1.1805916207174113e21.
  PyResult<GraphParamValue> value(PyObject* v, std::string_view ctx, std::size_t depth) {
    // The depth test comes before any type test, so even a None past the limit fails. For params
    // {"a": [[1]]}, "a" is read at level 1, the outer list's item at 2 and the 1 at 3.
    if (depth > kGraphMaxNesting) {
      return py_fail(
          lazy_value_error(fmt::format("graph row param '{}' nesting exceeds {} levels", ctx, kGraphMaxNesting)));
    }
    if (v == Py_None) return GraphParamValue{};
    // Bool is tested before the integer path because Python's bool is an int subclass and would
    // otherwise come out as UInt 0 or 1.
    if (PyBool_Check(v)) return GraphParamValue{v == Py_True};
    // numpy booleans are not PyBool objects. They are taken as bool here so they never reach the
    // integer or float tries.
    if (is_numpy_bool(v)) {
      PyResult<bool> flag = extract_request_bool(v);
      VR_TRY(flag);
      return GraphParamValue{*flag};
    }
    if (std::optional<GraphParamValue> number = integer(v)) return std::move(*number);
    // Every object other than str, bytes, dict, list and tuple gets a float try, so anything
    // PyFloat_AsDouble accepts becomes a double. When it fails, the error is dropped and the value
    // falls through to the type checks, which end in the TypeError below.
    if (!PyUnicode_Check(v) && !PyBytes_Check(v) && !PyDict_Check(v) && !PyList_Check(v) && !PyTuple_Check(v)) {
      const double x = PyFloat_AsDouble(v);
      // -1.0 with a pending error is the C API's failure signal. A genuine -1.0 has no error set
      // and is kept.
      if (x == -1.0 && PyErr_Occurred() != nullptr) {
        discard_pending();
      } else {
        // NaN and both infinities are refused with ValueError rather than stored.
        if (!std::isfinite(x)) return py_fail(lazy_value_error(fmt::format("graph row param '{}' must be finite", ctx)));
        return GraphParamValue{x};
      }
    }
    if (PyBytes_Check(v)) {
      char* data = nullptr;
      Py_ssize_t size = 0;
      // The bytes are copied into GraphBytes, so the result does not depend on the Python object
      // after it returns.
      if (PyBytes_AsStringAndSize(v, &data, &size) < 0) return py_fail(PendingException::fetch());
      return GraphParamValue{GraphBytes(data, data + size)};
    }
    if (PyUnicode_Check(v)) {
      PyResult<std::string> text = extract_request_string(v);
      VR_TRY(text);
      return GraphParamValue{std::move(*text)};
    }
    if (PyList_Check(v) || PyTuple_Check(v)) return sequence(v, ctx, depth);
    if (PyDict_Check(v)) return object(v, ctx, depth);
    // Looks up the type's __name__ only to build the TypeError text. Failing to read the name
    // reports that failure instead.
    OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(v)), "__name__"));
    if (!name) return py_fail(PendingException::fetch());
    PyResult<std::string> type_name = extract_request_string(name.get());
    VR_TRY(type_name);
    return py_fail(lazy_type_error("Unsupported graph row param value type: " + *type_name));
  }

  // Each entry's value is read one level below `depth`, with the entry's key as its error context.
  // For {"a": {"b": float("nan")}}, "a" reaches object() at level 1, its plain-map entries are
  // read at level 2, and the error says "graph row param 'b' must be finite".
  PyResult<GraphParamMap> map(PyObject* dict, std::size_t depth) {
    GraphParamMap out;
    PyStatus ok = for_each_dict_entry(dict, [&](std::string key, PyObject* item) -> PyStatus {
      PyResult<GraphParamValue> converted = value(item, key, depth + 1);
      VR_TRY(converted);
      out.insert_or_assign(std::move(key), std::move(*converted));
      return {};
    });
    VR_TRY(ok);
    return out;
  }

 private:
  // UInt from 0 up, Int for negatives; nothing (the interpreter's error dropped) without __index__ or beyond
  // both 64-bit ranges, which is then tried as a float.
  static std::optional<GraphParamValue> integer(PyObject* v) {
    // Only objects with __index__ take this path. Python floats have none, so 2.0 goes to the
    // float path and stays a double.
    if (!PyIndex_Check(v)) return std::nullopt;
    OwnedRef index = OwnedRef::steal(PyNumber_Index(v));
    if (!index) {
      discard_pending();
      return std::nullopt;
    }
    int overflow = 0;
    // The overflow flag is set to +1 or -1 instead of raising when the value is outside the signed
    // 64-bit range.
    const long long s = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow == 0) {
      if (s == -1 && PyErr_Occurred() != nullptr) {
        discard_pending();
        return std::nullopt;
      }
      // Signedness follows the value, not the Python type. 0 and 5 become UInt and -1 becomes Int,
      // so a reader sees non-negative integers only as UInt.
      if (s < 0) return GraphParamValue{static_cast<std::int64_t>(s)};
      return GraphParamValue{static_cast<std::uint64_t>(s)};
    }
    // A value below the int64 minimum has no unsigned reading either, so it goes to the float try.
    if (overflow < 0) return std::nullopt;
    // Covers 2**63 through 2**64-1. For example, 2**63 overflows the signed read and comes back as
    // UInt 9223372036854775808. Anything larger fails here and is dropped to the float try.
    const unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
    // All ones is the C API's error sentinel. 2**64-1 itself is a valid result when no error is
    // pending.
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
      // A null item can only come from the item lookup failing, and that failure's pending
      // exception is what gets reported.
      OwnedRef item = OwnedRef::borrow(is_list ? PyList_GetItem(v, i) : PyTuple_GetItem(v, i));
      if (!item) return py_fail(PendingException::fetch());
      // Items keep the enclosing context, so an error inside a list names the dict key that holds
      // it, not the item's index.
      PyResult<GraphParamValue> converted = value(item.get(), ctx, depth + 1);
      VR_TRY(converted);
      out.push_back(std::move(*converted));
    }
    return GraphParamValue{std::move(out)};
  }

  // A dict is read in one of three forms. {"bytes": [ints]} gives raw bytes, each item narrowed to
  // a uint8. {"list": [...]} or {"map": {...}} is a wrapper that must hold only that key. Any
  // other dict is a plain map of its own entries.
  PyResult<GraphParamValue> object(PyObject* dict, std::string_view ctx, std::size_t depth) {
    PyResult<OwnedRef> bytes = py_dict_get_str(dict, "bytes");
    VR_TRY(bytes);
    // When the bytes form is chosen, the dict's other keys are not read.
    if (*bytes) {
      GraphBytes out;
      PyStatus ok = for_each_list_item(bytes->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
        PyResult<std::uint8_t> b = extract_strict_narrow_int(item, fmt::format("{} bytes[{}]", ctx, i));
        VR_TRY(b);
        out.push_back(*b);
        return {};
      });
      VR_TRY(ok);
      return GraphParamValue{std::move(out)};
    }
    // "list" is tried before "map". A dict holding both fails the unknown-field check, because
    // only the form found first is allowed.
    for (std::string_view form : {std::string_view("list"), std::string_view("map")}) {
      PyResult<OwnedRef> held = get_optional_field(dict, form);
      VR_TRY(held);
      if (!*held) continue;
      const std::array<std::string_view, 1> allowed = {form};
      VR_TRY(reject_unknown_fields(dict, allowed, ctx));
      if (form == "list") {
        VR_TRY(require_list(held->get()));
        // The wrapped list is read at the wrapper's own depth. Its items still go one level deeper
        // through sequence().
        return sequence(held->get(), ctx, depth);
      }
      VR_TRY(require_dict(held->get()));
      PyResult<GraphParamMap> m = map(held->get(), depth);
      VR_TRY(m);
      return GraphParamValue{std::move(*m)};
    }
    // A plain map has its entries read one level below this dict, exactly as a top-level params
    // dict is.
    PyResult<GraphParamMap> m = map(dict, depth);
    VR_TRY(m);
    return GraphParamValue{std::move(*m)};
  }
};

// ---- Patterns ----

PyResult<std::optional<std::vector<std::string>>> get_optional_string_list_field_with_context(PyObject* dict,
                                                                                              std::string_view key,
                                                                                              std::string_view ctx) {
  // Absent or None gives an empty optional, which callers can tell apart from an empty list. A
  // non-str item fails with TypeError naming its index, for example "... labels[1] must be str".
  PyResult<OwnedRef> held = get_optional_field(dict, key);
  VR_TRY(held);
  if (!*held) return std::optional<std::vector<std::string>>{};
  std::vector<std::string> out;
  PyStatus ok = for_each_list_item(held->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
    if (!PyUnicode_Check(item)) return py_fail(lazy_type_error(fmt::format("{}[{}] must be str", ctx, i)));
    PyResult<std::string> text = extract_request_string(item);
    VR_TRY(text);
    out.push_back(std::move(*text));
    return {};
  });
  VR_TRY(ok);
  return std::optional<std::vector<std::string>>(std::move(out));
}

PyResult<std::vector<std::string>> parse_pattern_labels(PyObject* dict, std::string_view ctx) {
  // "labels" and "label_filter" are two names for the same list. Presence is tested on the keys
  // themselves before either value is read.
  PyResult<bool> has_labels = py_dict_contains_str(dict, "labels");
  VR_TRY(has_labels);
  PyResult<bool> has_filter = py_dict_contains_str(dict, "label_filter");
  VR_TRY(has_filter);
  if (*has_labels && *has_filter) {
    return py_fail(lazy_value_error(fmt::format("{} accepts only one of labels or label_filter", ctx)));
  }
  // When neither key is present, label_filter is read and found absent, which gives an empty label
  // list rather than an error.
  const std::string_view key = *has_labels ? "labels" : "label_filter";
  PyResult<std::optional<std::vector<std::string>>> labels =
      get_optional_string_list_field_with_context(dict, key, fmt::format("{} {}", ctx, key));
  VR_TRY(labels);
  return labels->value_or(std::vector<std::string>{});
}

// Exactly one of the two names must carry the alias. For example, {"from": "a"} and {"from_alias":
// "a"} both give "a", while having both, or neither, is a ValueError.
PyResult<std::string> parse_endpoint_alias(PyObject* dict, std::string_view name, std::string_view alternative,
                                           std::string_view ctx) {
  std::optional<std::string> alias;
  PyResult<OwnedRef> first = get_optional_field(dict, name);
  VR_TRY(first);
  if (*first) {
    PyResult<std::string> text = extract_request_string(first->get());
    VR_TRY(text);
    alias = std::move(*text);
  }
  PyResult<OwnedRef> second = get_optional_field(dict, alternative);
  VR_TRY(second);
  if (*second) {
    if (alias) return py_fail(lazy_value_error(fmt::format("{} accepts only one of {}, {}", ctx, name, alternative)));
    PyResult<std::string> text = extract_request_string(second->get());
    VR_TRY(text);
    alias = std::move(*text);
  }
  if (!alias) return py_fail(lazy_value_error(fmt::format("{} requires {} or {}", ctx, name, alternative)));
  return std::move(*alias);
}

PyResult<Direction> parse_piece_direction(PyObject* dict) {
  PyResult<OwnedRef> held = get_optional_field(dict, "direction");
  VR_TRY(held);
  // An edge piece with no direction is read as Outgoing.
  if (!*held) return Direction::Outgoing;
  PyResult<std::string> text = extract_request_string(held->get());
  VR_TRY(text);
  return parse_direction(*text);
}

PyResult<std::uint8_t> parse_hops(PyObject* dict, std::string_view key, std::string_view ctx) {
  PyResult<OwnedRef> held = get_optional_field(dict, key);
  VR_TRY(held);
  // A hop bound is required, and the value must fit a uint8. The two bounds are not compared with
  // each other here.
  if (!*held) return py_fail(lazy_value_error(fmt::format("{} requires {}", ctx, key)));
  return extract_strict_narrow_int(held->get(), fmt::format("{} {}", ctx, key));
}

// Fixed and variable-length pieces read their direction first and their endpoints, labels and edge filter
// after their aliases; the order fixes which error a request with several faults reports.
template <class Piece>
PyStatus parse_piece_direction_into(PyObject* dict, std::string_view ctx, Piece& out) {
  // Retired where fields are refused before anything else in the piece is read.
  if (PyStatus ok = reject_retired_where_fields(dict, ctx); !ok) return ok;
  PyResult<Direction> direction = parse_piece_direction(dict);
  VR_TRY(direction);
  out.direction = *direction;
  return {};
}

template <class Piece>
PyStatus parse_piece_endpoints_into(PyObject* dict, std::string_view ctx, Piece& out) {
  // Endpoints are read in the order from, to, labels, edge filter, so a piece missing both
  // endpoints reports "from" first.
  PyResult<std::string> from = parse_endpoint_alias(dict, "from", "from_alias", ctx);
  VR_TRY(from);
  out.from_alias = std::move(*from);
  PyResult<std::string> to = parse_endpoint_alias(dict, "to", "to_alias", ctx);
  VR_TRY(to);
  out.to_alias = std::move(*to);
  PyResult<std::vector<std::string>> labels = parse_pattern_labels(dict, ctx);
  VR_TRY(labels);
  out.label_filter = std::move(*labels);
  PyResult<std::optional<EdgeFilter>> filter = parse_edge_filter_field(dict, ctx);
  VR_TRY(filter);
  out.filter = std::move(*filter);
  return {};
}

PyResult<GraphEdgePattern> parse_edge_piece(PyObject* dict, std::string_view ctx) {
  GraphEdgePattern out;
  VR_TRY(parse_piece_direction_into(dict, ctx, out));
  // The edge alias is optional. The endpoint aliases read afterwards are required.
  PyResult<std::optional<std::string>> alias = get_optional_string_field(dict, "alias");
  VR_TRY(alias);
  out.alias = std::move(*alias);
  VR_TRY(parse_piece_endpoints_into(dict, ctx, out));
  return out;
}

PyResult<GraphVariableLengthPattern> parse_variable_length_piece(PyObject* dict, std::string_view ctx) {
  GraphVariableLengthPattern out;
  VR_TRY(parse_piece_direction_into(dict, ctx, out));
  PyResult<std::optional<std::string>> path_alias = get_optional_string_field(dict, "path_alias");
  VR_TRY(path_alias);
  out.path_alias = std::move(*path_alias);
  PyResult<std::optional<std::string>> edge_alias = get_optional_string_field(dict, "edge_alias");
  VR_TRY(edge_alias);
  out.edge_alias = std::move(*edge_alias);
  VR_TRY(parse_piece_endpoints_into(dict, ctx, out));
  // min_hops is read before max_hops, so a piece missing both reports min_hops.
  PyResult<std::uint8_t> min_hops = parse_hops(dict, "min_hops", ctx);
  VR_TRY(min_hops);
  out.min_hops = *min_hops;
  PyResult<std::uint8_t> max_hops = parse_hops(dict, "max_hops", ctx);
  VR_TRY(max_hops);
  out.max_hops = *max_hops;
  return out;
}

// Declared ahead because optional groups contain pieces, which can themselves be optional groups.
PyResult<GraphPatternPiece> parse_piece_at(PyObject* dict, std::string_view ctx, std::size_t depth);

PyResult<GraphOptionalGroup> parse_optional_group(PyObject* dict, std::string_view ctx, std::size_t depth) {
  GraphOptionalGroup out;
  PyResult<OwnedRef> pieces = get_optional_field(dict, "pieces");
  VR_TRY(pieces);
  // The key must be present, but an empty pieces list passes this reader.
  if (!*pieces) return py_fail(lazy_value_error(fmt::format("{} requires pieces", ctx)));
  PyStatus ok = for_each_list_item(pieces->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
    if (PyStatus is_dict = require_dict(item); !is_dict) return is_dict;
    // Inner pieces are read one level deeper, with errors labelled like "graph row pieces[0]
    // pieces[2]".
    PyResult<GraphPatternPiece> piece = parse_piece_at(item, fmt::format("{} pieces[{}]", ctx, i), depth + 1);
    VR_TRY(piece);
    out.pieces.push_back(std::move(*piece));
    return {};
  });
  VR_TRY(ok);
  PyResult<OwnedRef> where = get_optional_field(dict, "where");
  VR_TRY(where);
  if (*where) {
    // The group's where expression is read after all its pieces, so piece errors are reported
    // first.
    PyResult<GraphExpr> expr = parse_expression(where->get(), fmt::format("{} where", ctx));
    VR_TRY(expr);
    out.where_ = std::move(*expr);
  }
  return out;
}

PyResult<GraphPatternPiece> parse_piece_at(PyObject* dict, std::string_view ctx, std::size_t depth) {
  // Top-level pieces start at level 0, and each optional group's pieces sit one level deeper. An
  // optional inside an optional therefore has its pieces at level 2.
  if (depth > kGraphMaxNesting) {
    return py_fail(lazy_value_error(fmt::format("{} pattern nesting exceeds {} levels", ctx, kGraphMaxNesting)));
  }
  // kind is required and is read before any other key of the piece.
  PyResult<std::string> kind = get_required_string_field(dict, "kind");
  VR_TRY(kind);
  if (*kind == "edge") {
    PyResult<GraphEdgePattern> edge = parse_edge_piece(dict, ctx);
    VR_TRY(edge);
    return GraphPatternPiece{std::move(*edge)};
  }
  if (*kind == "optional") {
    PyResult<GraphOptionalGroup> group = parse_optional_group(dict, ctx, depth);
    VR_TRY(group);
    return GraphPatternPiece{std::move(*group)};
  }
  if (*kind == "variable_length") {
    PyResult<GraphVariableLengthPattern> piece = parse_variable_length_piece(dict, ctx);
    VR_TRY(piece);
    return GraphPatternPiece{std::move(*piece)};
  }
  return py_fail(lazy_value_error(
      fmt::format("{} kind must be 'edge', 'optional', or 'variable_length', got '{}'", ctx, *kind)));
}

// Each key item is either a dict with required "label" and "key" strings, or a bare string that
// borrows the node's single all-mode label. For example, label_filter all ["Person"] with keys
// ["alice"] gives the pair ("Person", "alice").
PyResult<std::vector<NodeKeyQuery>> parse_node_keys(PyObject* dict, const std::optional<NodeLabelFilter>& labels,
                                                    std::string_view ctx) {
  std::vector<NodeKeyQuery> out;
  PyResult<OwnedRef> keys = get_optional_field(dict, "keys");
  VR_TRY(keys);
  if (!*keys) return out;
  PyStatus ok = for_each_list_item(keys->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
    const std::string item_ctx = fmt::format("{} keys[{}]", ctx, i);
    if (PyUnicode_Check(item)) {
      // Mode is checked before the label count, so an any-mode filter with one label gets the mode
      // error.
      if (!labels || labels->mode != LabelFilterMode::All) {
        return py_fail(lazy_value_error(
            item_ctx + " string form requires label_filter with exactly one all-mode label"));
      }
      if (labels->labels.size() != 1) {
        return py_fail(lazy_value_error(item_ctx + " string form requires exactly one label"));
      }
      PyResult<std::string> key = extract_request_string(item);
      VR_TRY(key);
      out.push_back(NodeKeyQuery{labels->labels.front(), std::move(*key)});
      return {};
    }
    if (PyStatus is_dict = require_dict(item); !is_dict) return is_dict;
    PyResult<std::string> label = get_required_string_field(item, "label");
    VR_TRY(label);
    PyResult<std::string> key = get_required_string_field(item, "key");
    VR_TRY(key);
    out.push_back(NodeKeyQuery{std::move(*label), std::move(*key)});
    return {};
  });
  VR_TRY(ok);
  return out;
}

// ---- Projections ----

PyResult<PropertySelection> parse_props_selection(PyObject* dict) {
  // props accepts absent (no properties), a bool, the strings "all" and "none", or a list of key
  // strings. Anything else is handed to the string-list reader.
  PyResult<OwnedRef> held = get_optional_field(dict, "props");
  VR_TRY(held);
  if (!*held) return PropertySelection::none();
  PyObject* v = held->get();
  if (PyBool_Check(v)) return v == Py_True ? PropertySelection::all() : PropertySelection::none();
  if (PyUnicode_Check(v)) {
    PyResult<std::string> text = extract_request_string(v);
    VR_TRY(text);
    if (*text == "all") return PropertySelection::all();
    if (*text == "none") return PropertySelection::none();
    return py_fail(lazy_value_error(
        fmt::format("props selection must be 'all', 'none', bool, or a list of keys, got '{}'", *text)));
  }
  PyResult<std::vector<std::string>> keys = extract_string_list(v);
  VR_TRY(keys);
  return PropertySelection::keys(std::move(*keys));
}

PyResult<GraphVectorSelection> parse_vectors_selection(PyObject* dict) {
  PyResult<std::optional<std::string>> text = get_optional_string_field(dict, "vectors");
  VR_TRY(text);
  // Absent, None and "none" all select no vectors, and "all" is a second name for "both".
  if (!*text || **text == "none") return GraphVectorSelection::None;
  if (**text == "dense") return GraphVectorSelection::Dense;
  if (**text == "sparse") return GraphVectorSelection::Sparse;
  if (**text == "both" || **text == "all") return GraphVectorSelection::Both;
  return py_fail(lazy_value_error(
      fmt::format("vectors selection must be 'none', 'dense', 'sparse', or 'both', got '{}'", **text)));
}

// Reads the bool fields in the order given; absent or None leaves the target as it is.
PyStatus read_flags(PyObject* dict, std::initializer_list<std::pair<std::string_view, bool*>> fields) {
  // Only fields that are present overwrite their targets, so the struct's own defaults survive for
  // absent keys.
  for (const auto& [key, target] : fields) {
    PyResult<std::optional<bool>> flag = get_optional_bool_field(dict, key);
    VR_TRY(flag);
    if (*flag) *target = **flag;
  }
  return {};
}

PyResult<GraphSelectedNodeProjection> parse_selected_node_projection(PyObject* dict) {
  static constexpr std::array<std::string_view, 8> kAllowed = {"id",     "labels",     "key",        "props",
                                                               "weight", "created_at", "updated_at", "vectors"};
  // Unknown keys are refused before any value is read. The flags are then read in the listed
  // order, with props between the first and second groups.
  VR_TRY(reject_unknown_fields(dict, kAllowed, "selected node projection"));
  GraphSelectedNodeProjection out;
  VR_TRY(read_flags(dict, {{"id", &out.id}, {"labels", &out.labels}, {"key", &out.key}}));
  PyResult<PropertySelection> props = parse_props_selection(dict);
  VR_TRY(props);
  out.props = std::move(*props);
  VR_TRY(read_flags(dict, {{"weight", &out.weight}, {"created_at", &out.created_at}, {"updated_at", &out.updated_at}}));
  PyResult<GraphVectorSelection> vectors = parse_vectors_selection(dict);
  VR_TRY(vectors);
  out.vectors = *vectors;
  return out;
}

PyResult<bool> get_aliased_bool_field(PyObject* dict, std::string_view name, std::string_view alternative) {
  // Both names are read before the conflict test, so a wrong type under either name is reported
  // first. Both present is refused even when the values agree, and neither present gives false.
  PyResult<std::optional<bool>> first = get_optional_bool_field(dict, name);
  VR_TRY(first);
  PyResult<std::optional<bool>> second = get_optional_bool_field(dict, alternative);
  VR_TRY(second);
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
  VR_TRY(reject_unknown_fields(dict, kAllowed, "selected edge projection"));
  GraphSelectedEdgeProjection out;
  // "from_id"/"from" and "to_id"/"to" are pairs of synonyms. For example, {"from": True} sets
  // out.from through the second name.
  PyResult<bool> from = get_aliased_bool_field(dict, "from_id", "from");
  VR_TRY(from);
  out.from = *from;
  PyResult<bool> to = get_aliased_bool_field(dict, "to_id", "to");
  VR_TRY(to);
  out.to = *to;
  VR_TRY(read_flags(dict, {{"id", &out.id}, {"label", &out.label}}));
  PyResult<PropertySelection> props = parse_props_selection(dict);
  VR_TRY(props);
  out.props = std::move(*props);
  VR_TRY(read_flags(dict, {{"weight", &out.weight},
                           {"created_at", &out.created_at},
                           {"updated_at", &out.updated_at},
                           {"valid_from", &out.valid_from},
                           {"valid_to", &out.valid_to}}));
  return out;
}

PyResult<GraphSelectedPathProjection> parse_selected_path_projection(PyObject* dict) {
  static constexpr std::array<std::string_view, 4> kAllowed = {"node_ids", "edge_ids", "nodes", "edges"};
  VR_TRY(reject_unknown_fields(dict, kAllowed, "selected path projection"));
  GraphSelectedPathProjection out;
  // Path id lists default to on, so an empty path projection {} still selects node_ids and
  // edge_ids.
  out.node_ids = true;
  out.edge_ids = true;
  VR_TRY(read_flags(dict, {{"node_ids", &out.node_ids}, {"edge_ids", &out.edge_ids}}));
  // Nested node and edge projections are optional and use the same readers and key checks as the
  // stand-alone forms.
  PyResult<OwnedRef> nodes = get_optional_field(dict, "nodes");
  VR_TRY(nodes);
  if (*nodes) {
    VR_TRY(require_dict(nodes->get()));
    PyResult<GraphSelectedNodeProjection> node = parse_selected_node_projection(nodes->get());
    VR_TRY(node);
    out.nodes = std::move(*node);
  }
  PyResult<OwnedRef> edges = get_optional_field(dict, "edges");
  VR_TRY(edges);
  if (*edges) {
    VR_TRY(require_dict(edges->get()));
    PyResult<GraphSelectedEdgeProjection> edge = parse_selected_edge_projection(edges->get());
    VR_TRY(edge);
    out.edges = std::move(*edge);
  }
  return out;
}

PyResult<GraphSelectedProjection> parse_selected_projection(PyObject* dict, std::string_view ctx) {
  static constexpr std::array<std::string_view, 3> kKinds = {"node", "edge", "path"};
  // Exactly one kind key is allowed. A dict with both "node" and "edge", or with none, fails
  // before either is read.
  PyResult<std::size_t> present = count_present_keys(dict, kKinds);
  VR_TRY(present);
  if (*present != 1) {
    return py_fail(lazy_value_error(
        fmt::format("{} selected projection must contain exactly one of 'node', 'edge', or 'path'", ctx)));
  }
  PyResult<OwnedRef> node = get_optional_field(dict, "node");
  VR_TRY(node);
  if (*node) {
    VR_TRY(require_dict(node->get()));
    PyResult<GraphSelectedNodeProjection> out = parse_selected_node_projection(node->get());
    VR_TRY(out);
    return GraphSelectedProjection{std::move(*out)};
  }
  PyResult<OwnedRef> edge = get_optional_field(dict, "edge");
  VR_TRY(edge);
  if (*edge) {
    VR_TRY(require_dict(edge->get()));
    PyResult<GraphSelectedEdgeProjection> out = parse_selected_edge_projection(edge->get());
    VR_TRY(out);
    return GraphSelectedProjection{std::move(*out)};
  }
  PyResult<OwnedRef> path = get_optional_field(dict, "path");
  VR_TRY(path);
  if (*path) {
    VR_TRY(require_dict(path->get()));
    PyResult<GraphSelectedPathProjection> out = parse_selected_path_projection(path->get());
    VR_TRY(out);
    return GraphSelectedProjection{std::move(*out)};
  }
  return py_fail(lazy_value_error(fmt::format("{} selected projection requires node, edge, or path", ctx)));
}

PyResult<GraphElementDetail> parse_element_projection_detail(std::string_view text, std::string_view ctx) {
  // Accepts two names for each level: "id_only"/"id", "compact", and "element"/"full".
  if (text == "id_only" || text == "id") return GraphElementDetail::IdOnly;
  if (text == "compact") return GraphElementDetail::Compact;
  if (text == "element" || text == "full") return GraphElementDetail::Full;
  return py_fail(lazy_value_error(fmt::format("{} element projection has unsupported value '{}'", ctx, text)));
}

// The "expr" value of a return or order item, read before its other keys.
PyResult<OwnedRef> require_item_expr(PyObject* item, std::string_view ctx) {
  // Presence is checked first, but the expression is parsed only after the item's other keys.
  // Alias and direction errors therefore come before expression errors.
  PyResult<OwnedRef> expr = get_optional_field(item, "expr");
  VR_TRY(expr);
  if (!*expr) return py_fail(lazy_value_error(fmt::format("{} requires expr", ctx)));
  return expr;
}

}  // namespace

// ---- Request top level ----

PyResult<std::optional<std::uint64_t>> get_optional_strict_u64_field(PyObject* dict, std::string_view key,
                                                                     std::string_view ctx) {
  // `ctx` is the label used by the strict extractor's error. The value must be an integer in the
  // unsigned 64-bit range.
  PyResult<OwnedRef> held = get_optional_field(dict, key);
  VR_TRY(held);
  if (!*held) return std::optional<std::uint64_t>{};
  PyResult<std::uint64_t> value = extract_strict_u64(held->get(), ctx);
  VR_TRY(value);
  return std::optional<std::uint64_t>(*value);
}

PyResult<std::optional<std::uint8_t>> get_optional_strict_u8_field(PyObject* dict, std::string_view key,
                                                                   std::string_view ctx) {
  PyResult<OwnedRef> held = get_optional_field(dict, key);
  VR_TRY(held);
  if (!*held) return std::optional<std::uint8_t>{};
  PyResult<std::uint8_t> value = extract_strict_narrow_int(held->get(), ctx);
  VR_TRY(value);
  return std::optional<std::uint8_t>(*value);
}

// at_epoch is a signed 64-bit value, so negative epochs pass this reader.
PyResult<std::optional<std::int64_t>> parse_at_epoch(PyObject* dict, std::string_view ctx) {
  PyResult<OwnedRef> held = get_optional_field(dict, "at_epoch");
  VR_TRY(held);
  if (!*held) return std::optional<std::int64_t>{};
  PyResult<std::int64_t> value = extract_strict_i64(held->get(), ctx);
  VR_TRY(value);
  return std::optional<std::int64_t>(*value);
}

PyResult<GraphParamValue> graph_row_param_from_py(PyObject* value, std::string_view ctx) {
  // A single value is read from level 0, so its first level of nesting counts as level 1.
  return ParamReader{}.value(value, ctx, 0);
}

PyResult<GraphParamMap> parse_request_params(PyObject* dict) {
  PyResult<OwnedRef> held = get_optional_field(dict, "params");
  VR_TRY(held);
  if (!*held) return GraphParamMap{};
  VR_TRY(require_dict(held->get()));
  // The params dict itself is level 0, and its values start at level 1.
  return ParamReader{}.map(held->get(), 0);
}

PyResult<GraphOutputOptions> parse_output_options(PyObject* dict) {
  GraphOutputOptions out;
  PyResult<OwnedRef> held = get_optional_field(dict, "output");
  VR_TRY(held);
  if (!*held) return out;
  PyObject* output = held->get();
  VR_TRY(require_dict(output));
  // A mode is optional. When it is absent, the mode GraphOutputOptions defaults to is kept.
  PyResult<std::optional<std::string>> mode = get_optional_string_field(output, "mode");
  VR_TRY(mode);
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
  VR_TRY(read_flags(output, {{"compact_rows", &out.compact_rows}, {"include_vectors", &out.include_vectors}}));
  return out;
}

PyResult<GraphNodePattern> parse_node_pattern(PyObject* dict, std::string_view ctx) {
  GraphNodePattern out;
  // Retired label keys are refused first. The alias is then required, and label_filter is read
  // before keys because bare-string keys depend on it.
  VR_TRY(reject_retired_label_field(dict, ctx));
  PyResult<std::string> alias = get_required_string_field(dict, "alias");
  VR_TRY(alias);
  out.alias = std::move(*alias);
  PyResult<std::optional<NodeLabelFilter>> labels = parse_label_filter_field(dict, fmt::format("{} label_filter", ctx));
  VR_TRY(labels);
  out.label_filter = std::move(*labels);
  PyResult<std::vector<std::uint64_t>> ids = parse_id_list(dict, "ids", fmt::format("{} ids", ctx));
  VR_TRY(ids);
  out.ids.reserve(ids->size());
  // Each id is wrapped as a NodeId in the order given.
  for (std::uint64_t id : *ids) out.ids.push_back(NodeId{id});
  PyResult<std::vector<NodeKeyQuery>> keys = parse_node_keys(dict, out.label_filter, ctx);
  VR_TRY(keys);
  out.keys = std::move(*keys);
  PyResult<std::optional<NodeFilter>> filter = parse_node_filter_field(dict, ctx);
  VR_TRY(filter);
  out.filter = std::move(*filter);
  return out;
}

PyResult<GraphPatternPiece> parse_pattern_piece(PyObject* dict, std::string_view ctx) {
  return parse_piece_at(dict, ctx, 0);
}

PyResult<std::optional<std::string>> parse_item_alias(PyObject* dict, std::string_view ctx) {
  std::optional<std::string> as_text;
  std::optional<std::string> alias_text;
  // Both "as" and "alias" are read before the conflict test. A non-str value is a TypeError under
  // its own name, and both present is a ValueError even when the values are equal.
  for (const auto& [key, slot, what] : {std::tuple{std::string_view("as"), &as_text, " as alias must be a string"},
                                        std::tuple{std::string_view("alias"), &alias_text, " alias must be a string"}}) {
    PyResult<OwnedRef> held = get_optional_field(dict, key);
    VR_TRY(held);
    if (!*held) continue;
    if (!PyUnicode_Check(held->get())) return py_fail(lazy_type_error(std::string(ctx) + what));
    PyResult<std::string> text = extract_request_string(held->get());
    VR_TRY(text);
    *slot = std::move(*text);
  }
  if (as_text && alias_text) {
    return py_fail(lazy_value_error(fmt::format("{} accepts only one of 'as' or 'alias'", ctx)));
  }
  return as_text ? std::move(as_text) : std::move(alias_text);
}

PyResult<GraphOutputProjection> parse_projection(PyObject* dict, std::string_view ctx) {
  PyResult<OwnedRef> held = get_optional_field(dict, "projection");
  VR_TRY(held);
  // A missing projection means auto.
  if (!*held) return GraphOutputProjection{GraphOutputAuto{}};
  PyObject* v = held->get();
  if (PyUnicode_Check(v)) {
    PyResult<std::string> text = extract_request_string(v);
    VR_TRY(text);
    if (*text == "auto") return GraphOutputProjection{GraphOutputAuto{}};
    // At this level "id"/"id_only" select GraphOutputIdOnly, while "element_id" selects element
    // detail IdOnly. The same word "id" inside {"element": "id"} also selects element detail
    // IdOnly.
    if (*text == "id" || *text == "id_only") return GraphOutputProjection{GraphOutputIdOnly{}};
    if (*text == "element_id") return GraphOutputProjection{GraphElementDetail::IdOnly};
    if (*text == "compact") return GraphOutputProjection{GraphElementDetail::Compact};
    if (*text == "element" || *text == "full") return GraphOutputProjection{GraphElementDetail::Full};
    return py_fail(lazy_value_error(fmt::format("{} projection has unsupported value '{}'", ctx, *text)));
  }
  VR_TRY(require_dict(v));
  static constexpr std::array<std::string_view, 2> kForms = {"element", "selected"};
  // The dict form needs exactly one of element or selected. The selected dict must in turn name
  // exactly one of node, edge or path.
  PyResult<std::size_t> present = count_present_keys(v, kForms);
  VR_TRY(present);
  if (*present != 1) {
    return py_fail(lazy_value_error(
        fmt::format("{} projection object must contain exactly one of 'element' or 'selected'", ctx)));
  }
  PyResult<OwnedRef> element = py_dict_get_str(v, "element");
  VR_TRY(element);
  if (*element) {
    PyResult<std::string> text = extract_request_string(element->get());
    VR_TRY(text);
    PyResult<GraphElementDetail> detail = parse_element_projection_detail(*text, ctx);
    VR_TRY(detail);
    return GraphOutputProjection{*detail};
  }
  PyResult<OwnedRef> selected = py_dict_get_str(v, "selected");
  VR_TRY(selected);
  VR_TRY(require_dict(selected->get()));
  PyResult<GraphSelectedProjection> selection = parse_selected_projection(selected->get(), ctx);
  VR_TRY(selection);
  return GraphOutputProjection{std::move(*selection)};
}

PyResult<std::optional<std::vector<GraphProjectItem>>> parse_return_items(PyObject* dict) {
  PyResult<OwnedRef> held = get_optional_field(dict, "return");
  VR_TRY(held);
  // An absent return key gives an empty optional. An empty list gives an empty vector, which is a
  // different result.
  if (!*held) return std::optional<std::vector<GraphProjectItem>>{};
  std::vector<GraphProjectItem> out;
  PyStatus ok = for_each_list_item(held->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
    // Items are read in this order: dict check, expr presence, alias, expr parse, projection. That
    // order decides which fault an item with several faults reports.
    const std::string ctx = fmt::format("graph row return[{}]", i);
    if (PyStatus is_dict = require_dict(item); !is_dict) return is_dict;
    PyResult<OwnedRef> expr_obj = require_item_expr(item, ctx);
    VR_TRY(expr_obj);
    PyResult<std::optional<std::string>> alias = parse_item_alias(item, ctx);
    VR_TRY(alias);
    PyResult<GraphExpr> expr = parse_expression(expr_obj->get(), ctx + " expr");
    VR_TRY(expr);
    PyResult<GraphOutputProjection> projection = parse_projection(item, ctx);
    VR_TRY(projection);
    out.push_back(GraphProjectItem{std::move(*expr), std::move(*alias), std::move(*projection)});
    return {};
  });
  VR_TRY(ok);
  return std::optional<std::vector<GraphProjectItem>>(std::move(out));
}

PyResult<std::vector<GraphOrderItem>> parse_order_by(PyObject* dict) {
  std::vector<GraphOrderItem> out;
  PyResult<OwnedRef> held = get_optional_field(dict, "order_by");
  VR_TRY(held);
  if (!*held) return out;
  PyStatus ok = for_each_list_item(held->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
    const std::string ctx = fmt::format("graph row order_by[{}]", i);
    if (PyStatus is_dict = require_dict(item); !is_dict) return is_dict;
    PyResult<OwnedRef> expr_obj = require_item_expr(item, ctx);
    VR_TRY(expr_obj);
    // Ordering defaults to ascending. Any direction text other than "asc" or "desc" is refused.
    GraphOrderDirection direction = GraphOrderDirection::Asc;
    PyResult<std::optional<std::string>> text = get_optional_string_field(item, "direction");
    VR_TRY(text);
    if (*text) {
      if (**text == "desc") {
        direction = GraphOrderDirection::Desc;
      } else if (**text != "asc") {
        return py_fail(
            lazy_value_error(fmt::format("{} direction must be 'asc' or 'desc', got '{}'", ctx, **text)));
      }
    }
    PyResult<GraphExpr> expr = parse_expression(expr_obj->get(), ctx + " expr");
    VR_TRY(expr);
    out.push_back(GraphOrderItem{std::move(*expr), direction});
    return {};
  });
  VR_TRY(ok);
  return out;
}

namespace {

PyResult<GraphRowOptions> parse_row_options(PyObject* dict) {
  GraphRowOptions out;
  PyResult<OwnedRef> held = get_optional_field(dict, "options");
  VR_TRY(held);
  if (!*held) return out;
  PyObject* options = held->get();
  VR_TRY(require_dict(options));
  // Each option key is read in the listed order. Absent keys keep GraphRowOptions' defaults, and
  // each error is labelled with the bare key name.
  VR_TRY(read_flags(options, {{"allow_full_scan", &out.allow_full_scan}}));
  auto number = [&](std::string_view key, std::uint64_t& target) -> PyStatus {
    PyResult<std::optional<std::uint64_t>> value = get_optional_strict_u64_field(options, key, key);
    VR_TRY(value);
    if (*value) target = **value;
    return {};
  };
  VR_TRY(number("max_intermediate_bindings", out.max_intermediate_bindings));
  VR_TRY(number("max_frontier", out.max_frontier));
  // max_path_hops must fit a uint8, unlike the other limits, which are unsigned 64-bit values.
  PyResult<std::optional<std::uint8_t>> hops = get_optional_strict_u8_field(options, "max_path_hops", "max_path_hops");
  VR_TRY(hops);
  if (*hops) out.max_path_hops = **hops;
  for (auto [key, target] : {std::pair<std::string_view, std::uint64_t*>{"max_paths_per_start", &out.max_paths_per_start},
                             {"max_page_limit", &out.max_page_limit},
                             {"max_order_materialization", &out.max_order_materialization},
                             {"max_cursor_bytes", &out.max_cursor_bytes},
                             {"max_query_bytes", &out.max_query_bytes}}) {
    VR_TRY(number(key, *target));
  }
  VR_TRY(read_flags(options, {{"include_plan", &out.include_plan}, {"profile", &out.profile}}));
  return out;
}

}  // namespace

PyResult<GraphRowQuery> parse_graph_row_query(PyObject* dict) {
  GraphRowQuery query;
  // Options are read first because the limit check below uses them together with the page.
  PyResult<GraphRowOptions> options = parse_row_options(dict);
  VR_TRY(options);
  query.options = *options;
  PyResult<std::optional<std::uint64_t>> skip = get_optional_strict_u64_field(dict, "skip", "graph row skip");
  VR_TRY(skip);
  // A missing skip is 0. A missing limit stays empty, and the effective limit is worked out from
  // the options.
  query.page.skip = skip->value_or(0);
  PyResult<std::optional<std::uint64_t>> limit = get_optional_strict_u64_field(dict, "limit", "graph row limit");
  VR_TRY(limit);
  query.page.limit = *limit;
  PyResult<std::optional<std::string>> cursor = get_optional_string_field(dict, "cursor");
  VR_TRY(cursor);
  query.page.cursor = std::move(*cursor);

  // Node patterns are read before pieces. Both are read before the limit check, so their errors
  // come first.
  PyResult<OwnedRef> nodes = get_optional_field(dict, "nodes");
  VR_TRY(nodes);
  if (*nodes) {
    PyStatus ok = for_each_list_item(nodes->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
      if (PyStatus is_dict = require_dict(item); !is_dict) return is_dict;
      PyResult<GraphNodePattern> node = parse_node_pattern(item, fmt::format("graph row nodes[{}]", i));
      VR_TRY(node);
      query.nodes.push_back(std::move(*node));
      return {};
    });
    VR_TRY(ok);
  }
  PyResult<OwnedRef> pieces = get_optional_field(dict, "pieces");
  VR_TRY(pieces);
  if (*pieces) {
    PyStatus ok = for_each_list_item(pieces->get(), [&](PyObject* item, std::size_t i) -> PyStatus {
      if (PyStatus is_dict = require_dict(item); !is_dict) return is_dict;
      PyResult<GraphPatternPiece> piece = parse_pattern_piece(item, fmt::format("graph row pieces[{}]", i));
      VR_TRY(piece);
      query.pieces.push_back(std::move(*piece));
      return {};
    });
    VR_TRY(ok);
  }
  // The read fails when graph_page_effective_limit, given the page and the options, comes to 0.
  if (graph_page_effective_limit(query.page, query.options) == 0) {
    return py_fail(lazy_value_error_static("graph row limit must be > 0"));
  }

  PyResult<OwnedRef> where = get_optional_field(dict, "where");
  VR_TRY(where);
  if (*where) {
    PyResult<GraphExpr> expr = parse_expression(where->get(), "graph row where");
    VR_TRY(expr);
    query.where_ = std::move(*expr);
  }
  PyResult<std::optional<std::vector<GraphProjectItem>>> items = parse_return_items(dict);
  VR_TRY(items);
  query.return_items = std::move(*items);
  PyResult<std::vector<GraphOrderItem>> order = parse_order_by(dict);
  VR_TRY(order);
  query.order_by = std::move(*order);
  // The remaining sections are read in order: where, return, order_by, at_epoch, params, output.
  PyResult<std::optional<std::int64_t>> at_epoch = parse_at_epoch(dict, "graph row at_epoch");
  VR_TRY(at_epoch);
  query.at_epoch = *at_epoch;
  PyResult<GraphParamMap> params = parse_request_params(dict);
  VR_TRY(params);
  query.params = std::move(*params);
  PyResult<GraphOutputOptions> output = parse_output_options(dict);
  VR_TRY(output);
  query.output = *output;
  return query;
}

PyResult<GraphRowQuery> parse_graph_row_request(PyObject* request) {
  // The request is first resolved to a dict under the label "graph row", and that dict is then
  // read as a whole query.
  PyResult<OwnedRef> dict = resolve_request_dict(request, "graph row");
  VR_TRY(dict);
  return parse_graph_row_query(dict->get());
}

}  // namespace velvaroot::py
