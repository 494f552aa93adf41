/*
 * Turns the Python keyword arguments of execute_gql and explain_gql into GqlExecutionOptions, and
 * the query's referenced parameters into engine parameter values. parse_gql_params looks each
 * referenced name up in the params dict and passes its value to gql_param_from_py.
 * gql_param_from_py dispatches on the Python type and recurses through sequence_of and map_of for
 * lists, tuples and dicts. Two running counters, items and bytes, live in parse_gql_params and are
 * passed by reference down the whole recursion, so the limits apply to the sum over every
 * parameter and not to each one. Depth grows by one per enclosing list or map.
 */
#include "requests/request_gql.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "core/py_convert.hpp"
#include "core/py_ref.hpp"

namespace velvaroot::py {

namespace {

// However large a caller sets max_ast_depth, the conversion recurses at most this deep (the engine's
// property values stop at the same depth).
constexpr std::uint64_t kMaxGqlParamNesting = kMaxPropValueNesting;

// param_cap_add receives the running total by reference, so one total spans every check made while
// parsing one parse_gql_params request; any outcome other than Within becomes a ValueError
// carrying the binding-surface cap message.
PyStatus cap_check(ParamCap cap, std::string_view name, std::string_view what, std::uint64_t n, std::uint64_t& total,
                   std::uint64_t limit) {
  const ParamCapOutcome outcome = param_cap_add(n, limit, total);
  if (outcome == ParamCapOutcome::Within) return {};
  return py_fail(lazy_value_error(param_cap_message(ParamCapSurface::Binding, cap, outcome, name, what, n, limit)));
}

// Raw bytes, UTF-8 string text and map keys all charge this total against max_param_bytes.
PyStatus check_bytes(std::string_view name, std::string_view what, std::uint64_t n, std::uint64_t& total,
                     const GqlExecutionOptions& options) {
  return cap_check(ParamCap::Bytes, name, what, n, total, options.max_param_bytes);
}

// List and map lengths charge this total against max_literal_items; None, bools and numbers charge
// nothing.
PyStatus check_items(std::string_view name, std::string_view what, std::uint64_t n, std::uint64_t& total,
                     const GqlExecutionOptions& options) {
  return cap_check(ParamCap::Items, name, what, n, total, options.max_literal_items);
}

// The effective cap is the smaller of max_ast_depth and kMaxGqlParamNesting, and a depth equal to
// it passes. With max_ast_depth 1, [1, 2] (its items at depth 1) is accepted while [[1]] (inner
// items at depth 2) is refused; with 0, any list or map is refused while scalars still pass.
PyStatus check_depth(std::string_view name, std::uint64_t depth, const GqlExecutionOptions& options) {
  const std::uint64_t limit = std::min(options.max_ast_depth, kMaxGqlParamNesting);
  if (depth <= limit) return {};
  return py_fail(lazy_value_error(
      param_cap_message(ParamCapSurface::Binding, ParamCap::Depth, ParamCapOutcome::ValueOver, name, {}, depth, limit)));
}

// The byte count, not the character count, is what check_bytes is charged with, so "é" counts 2.
PyResult<std::string> utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return py_fail(PendingException::fetch());  // a lone surrogate: the interpreter's error
  return std::string(data, static_cast<std::size_t>(size));
}

// Integers by the index protocol (signed first, then unsigned), then floats by the float protocol, which
// also takes integers too large for both. nullopt when the value is no number at all.
PyResult<std::optional<GqlParamValue>> number_of(PyObject* value) {
  // PyNumber_Index succeeds for int, its subclasses and objects with __index__. When it fails,
  // whatever error it set, a user __index__ exception included, is cleared at the PyErr_Clear
  // below and the value is tried as a float.
  if (OwnedRef index = OwnedRef::steal(PyNumber_Index(value))) {
    int overflow = 0;
    const long long signed_value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow == 0) {
      if (signed_value == -1 && PyErr_Occurred() != nullptr) return py_fail(PendingException::fetch());
      // Non-negative values are stored unsigned and only negatives signed, so 5 becomes uint64 5
      // and -5 becomes int64 -5.
      if (signed_value < 0) return GqlParamValue{std::int64_t{signed_value}};
      return GqlParamValue{static_cast<std::uint64_t>(signed_value)};
    }
    // Only positive overflow gets the unsigned retry, so 2**63 fits uint64 and stays exact. 2**64
    // fails here, and negatives below the int64 range skip this step; both go on to the float
    // conversion, giving for example 1.8446744073709552e19.
    if (overflow > 0) {
      const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(index.get());
      if (unsigned_value != static_cast<unsigned long long>(-1) || PyErr_Occurred() == nullptr) {
        return GqlParamValue{std::uint64_t{unsigned_value}};
      }
    }
  }
  // Clears what the index attempt left set (a TypeError for non-integers, an OverflowError from
  // the unsigned retry) before PyFloat_AsDouble, which reads floats, __float__ objects and
  // integers.
  PyErr_Clear();
  const double as_float = PyFloat_AsDouble(value);
  // A failed float conversion means the value has no number form, and nullopt lets the caller try
  // the other types. An int beyond the double range, such as 10**400, lands here and ends as the
  // unsupported-type TypeError.
  if (as_float == -1.0 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return std::optional<GqlParamValue>{};
  }
  if (!std::isfinite(as_float)) return py_fail(lazy_value_error_static("GQL numeric params must be finite"));
  return GqlParamValue{as_float};
}

PyResult<GqlParamValue> sequence_of(std::string_view name, PyObject* seq, bool is_list, std::uint64_t depth,
                                    const GqlExecutionOptions& options, std::uint64_t& items, std::uint64_t& bytes) {
  // The depth saturates at the uint64 maximum instead of wrapping to 0, so a huge depth still
  // fails check_depth.
  const std::uint64_t inner = depth == std::numeric_limits<std::uint64_t>::max() ? depth : depth + 1;
  VR_TRY(check_depth(name, inner, options));
  const Py_ssize_t size = is_list ? PyList_Size(seq) : PyTuple_Size(seq);
  if (size < 0) return py_fail(PendingException::fetch());
  // The container's own length is charged before any element converts, and nested containers
  // charge theirs as they are reached: [[1, 2], [3]] adds 2, then 2, then 1, for 5 items.
  VR_TRY(check_items(name, "list", static_cast<std::uint64_t>(size), items, options));
  GqlParamList out;
  // The length is read again each round and every element is held while it converts: converting one may
  // run Python code (__index__, __float__) that shrinks the list.
  for (Py_ssize_t i = 0; i < (is_list ? PyList_Size(seq) : size); ++i) {
    OwnedRef item = OwnedRef::borrow(is_list ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i));
    if (!item) return py_fail(PendingException::fetch());
    // Each element converts at the inner depth with the same running totals, recursing through
    // gql_param_from_py.
    auto converted = gql_param_from_py(name, item.get(), inner, options, items, bytes);
    VR_TRY(converted);
    out.push_back(std::move(*converted));
  }
  return GqlParamValue{std::move(out)};
}

PyResult<GqlParamValue> map_of(std::string_view name, PyObject* dict, std::uint64_t depth,
                               const GqlExecutionOptions& options, std::uint64_t& items, std::uint64_t& bytes) {
  const std::uint64_t inner = depth == std::numeric_limits<std::uint64_t>::max() ? depth : depth + 1;
  VR_TRY(check_depth(name, inner, options));
  const Py_ssize_t size = PyDict_Size(dict);
  VR_TRY(check_items(name, "map", static_cast<std::uint64_t>(size), items, options));
  GqlParamMapEntries entries;
  Py_ssize_t pos = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_value = nullptr;
  while (PyDict_Next(dict, &pos, &borrowed_key, &borrowed_value)) {
    OwnedRef key = OwnedRef::borrow(borrowed_key);
    OwnedRef item = OwnedRef::borrow(borrowed_value);
    // Keys must be str or a str subclass, read in the dict's iteration order; the first other key
    // raises TypeError naming the parameter.
    if (!PyUnicode_Check(key.get())) {
      return py_fail(lazy_type_error(fmt::format("GQL parameter '${}' map keys must be strings", name)));
    }
    auto key_text = utf8_of(key.get());
    VR_TRY(key_text);
    // Key text is charged against the same byte total as string and bytes values.
    VR_TRY(check_bytes(name, "map key", key_text->size(), bytes, options));
    auto converted = gql_param_from_py(name, item.get(), inner, options, items, bytes);
    VR_TRY(converted);
    // The size read before the walk is compared after each value converts, because that conversion
    // can run Python code that adds or removes entries; a change raises RuntimeError with the
    // interpreter's own iteration message.
    if (PyDict_Size(dict) != size) return py_fail(lazy_runtime_error("dictionary changed size during iteration"));
    entries.push_back(GqlParamEntry{std::move(*key_text), std::move(*converted)});
  }
  // Two str keys share their text only through a str subclass with its own equality: the later one wins,
  // as assigning them one after the other would.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const GqlParamEntry& a, const GqlParamEntry& b) { return a.key < b.key; });
  // Entries come out sorted ascending by key text. After the stable sort, equal keys keep their
  // insertion order, so skipping every entry whose successor has the same key keeps the last one:
  // keys b, a, a' sort to a, a', b and keep a', b.
  GqlParamMapEntries unique;
  unique.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
    unique.push_back(std::move(entries[i]));
  }
  return GqlParamValue{std::move(unique)};
}

}  // namespace

// Starts from GqlExecutionOptions' defaults and overwrites only the fields whose argument was
// given, so 0 or False replaces a default while nullopt keeps it. The mode text is checked first,
// and its error becomes a VelvaRootError carrying gql_mode_from_text's message.
PyResult<GqlExecutionOptions> gql_options_from_py(const GqlOptionArgs& a) {
  GqlExecutionOptions o;
  if (a.mode) {
    auto mode = gql_mode_from_text(*a.mode);
    if (!mode) return py_fail(lazy_velvaroot_error(std::move(mode.error())));
    o.mode = *mode;
  }
  const auto take = [](auto& field, const auto& given) {
    if (given) field = *given;
  };
  take(o.allow_full_scan, a.allow_full_scan);
  take(o.max_rows, a.max_rows);
  if (a.cursor) o.cursor = *a.cursor;
  take(o.max_cursor_bytes, a.max_cursor_bytes);
  take(o.max_mutation_rows, a.max_mutation_rows);
  take(o.max_mutation_ops, a.max_mutation_ops);
  take(o.max_pipeline_rows, a.max_pipeline_rows);
  take(o.max_groups, a.max_groups);
  take(o.max_collect_items, a.max_collect_items);
  take(o.max_union_branches, a.max_union_branches);
  take(o.max_subquery_invocations, a.max_subquery_invocations);
  take(o.max_subquery_depth, a.max_subquery_depth);
  take(o.max_shortest_path_pairs, a.max_shortest_path_pairs);
  take(o.max_intermediate_bindings, a.max_intermediate_bindings);
  take(o.max_frontier, a.max_frontier);
  take(o.max_path_hops, a.max_path_hops);
  take(o.max_paths_per_start, a.max_paths_per_start);
  take(o.max_order_materialization, a.max_order_materialization);
  take(o.max_skip, a.max_skip);
  take(o.max_query_bytes, a.max_query_bytes);
  take(o.max_param_bytes, a.max_param_bytes);
  take(o.max_ast_depth, a.max_ast_depth);
  take(o.max_literal_items, a.max_literal_items);
  take(o.include_plan, a.include_plan);
  take(o.profile, a.profile);
  take(o.compact_rows, a.compact_rows);
  take(o.include_vectors, a.include_vectors);
  return o;
}

PyResult<GqlParamValue> gql_param_from_py(std::string_view name, PyObject* value, std::uint64_t depth,
                                          const GqlExecutionOptions& options, std::uint64_t& items,
                                          std::uint64_t& bytes) {
  // None maps to a default-constructed GqlParamValue. bool is tested before the number protocols
  // because True and False would otherwise pass PyNumber_Index as 1 and 0.
  if (value == Py_None) return GqlParamValue{};
  if (PyBool_Check(value)) return GqlParamValue{value == Py_True};
  // Exact text, bytes and container types have no number form: skip the protocols (and the exceptions
  // they raise and clear) for them.
  const bool no_number = PyUnicode_CheckExact(value) || PyBytes_CheckExact(value) || PyList_CheckExact(value) ||
                         PyTuple_CheckExact(value) || PyDict_CheckExact(value);
  // Anything outside that exact set, including subclasses of str, bytes, list, tuple and dict,
  // tries the number protocols first, so a subclass defining __index__ or __float__ converts as a
  // number and not as its text or container.
  if (!no_number) {
    auto number = number_of(value);
    VR_TRY(number);
    if (*number) return std::move(**number);
  }
  // Bytes stay a GqlParamBytes value, separate from str text, and their raw length is charged.
  if (PyBytes_Check(value)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value, &data, &size) < 0) return py_fail(PendingException::fetch());
    VR_TRY(check_bytes(name, "bytes", static_cast<std::uint64_t>(size), bytes, options));
    return GqlParamValue{GqlParamBytes{std::string(data, static_cast<std::size_t>(size))}};
  }
  if (PyUnicode_Check(value)) {
    auto text = utf8_of(value);
    VR_TRY(text);
    VR_TRY(check_bytes(name, "string", text->size(), bytes, options));
    return GqlParamValue{std::move(*text)};
  }
  // depth is passed unchanged here; sequence_of and map_of add one for their elements.
  if (PyList_Check(value)) return sequence_of(name, value, true, depth, options, items, bytes);
  if (PyTuple_Check(value)) return sequence_of(name, value, false, depth, options, items, bytes);
  if (PyDict_Check(value)) return map_of(name, value, depth, options, items, bytes);
  return py_fail(lazy_type_error(fmt::format("Unsupported GQL param value type: {}", type_name_of(value))));
}

PyResult<GqlParamMap> parse_gql_params(PyObject* params, const std::vector<std::string>& referenced,
                                       const GqlExecutionOptions& options) {
  GqlParamMap out;
  // An empty referenced list or a null or None params gives an empty map without reading params.
  // Otherwise params must be a dict, since it is read directly with PyDict_GetItemWithError.
  if (referenced.empty() || params == nullptr || params == Py_None) return out;
  // One item total and one byte total cover every referenced parameter, so two 600-byte strings
  // fail a max_param_bytes of 1000 even though each would fit alone.
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  for (const std::string& name : referenced) {
    // Each name becomes a new str key, so the dict is looked up with the exact referenced text and
    // keys the query does not reference are never visited.
    OwnedRef key = OwnedRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!key) return py_fail(PendingException::fetch());
    PyObject* value = PyDict_GetItemWithError(params, key.get());  // borrowed
    if (value == nullptr) {
      if (PyErr_Occurred() != nullptr) return py_fail(PendingException::fetch());
      continue;  // the engine reports a missing parameter when it binds them
    }
    // The borrowed value is held for the conversion, which may run Python code that removes it
    // from params.
    OwnedRef held = OwnedRef::borrow(value);
    // Each parameter starts at depth 0.
    auto converted = gql_param_from_py(name, held.get(), 0, options, items, bytes);
    VR_TRY(converted);
    // insert_or_assign keeps the last conversion when a name repeats in referenced.
    out.insert_or_assign(name, std::move(*converted));
  }
  return out;
}

}  // namespace velvaroot::py
