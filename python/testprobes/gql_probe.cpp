// ("gql_params", params, referenced_names, limits) -> {name: tagged value} where a tagged value is
//     ("Null", None), ("Bool", b), ("Int", i), ("UInt", u), ("Float", f), ("String", s), ("Bytes", b),
//     ("List", [tagged...]) or ("Map", [(key, tagged)...]) in the stored order; `limits` is a dict that
//     may set max_param_bytes, max_literal_items and max_ast_depth.
// ("gql_value", value) -> the Python parameter converted to a GQL value and back to Python.
// ("gql_elements",) -> [node, edge, path, path with elements, caps]: result values with some fields left
//     out (node: no key or timestamps; edge: no label or weight; the path of one node and one edge) as
//     Python dicts, and the caps dict of default options.
// ("gql_stats", kind) -> the statistics dict of kind "mutation", "schema" or "index" for a record whose
//     counts are 1, 2, 3, ... in field order with the last one 2**64 - 1, flags true, elapsed_us absent and
//     warnings ["w1", "w2"]; kind "empty_index" gives a default record.
// ("gql_options", keywords) -> {field: value} of the options record built from a dict of keywords (mode,
//     cursor, max_rows, max_path_hops, max_ast_depth, include_plan; absent or None keeps the default).
#include "gql_probe.hpp"

#include <string>
#include <vector>

#include "results/gql_result_dicts.hpp"
#include "results/graph_value_dicts.hpp"
#include "core/py_convert.hpp"
#include "core/py_ref.hpp"
#include "requests/request_gql.hpp"

namespace velvaroot::py {

namespace {

OwnedRef tagged(const GqlParamValue& v);

OwnedRef pair(const char* tag, OwnedRef value) {
  OwnedRef out = OwnedRef::steal(PyTuple_New(2));
  if (!out) python_api_failed();
  PyTuple_SetItem(out.get(), 0, make_str(tag).release());
  PyTuple_SetItem(out.get(), 1, value.release());
  return out;
}

OwnedRef tagged(const GqlParamValue& v) {
  switch (v.v.index()) {
    case 0:
      return pair("Null", OwnedRef::borrow(Py_None));
    case 1:
      return pair("Bool", OwnedRef::borrow(std::get<bool>(v.v) ? Py_True : Py_False));
    case 2:
      return pair("Int", OwnedRef::steal(PyLong_FromLongLong(std::get<std::int64_t>(v.v))));
    case 3:
      return pair("UInt", OwnedRef::steal(PyLong_FromUnsignedLongLong(std::get<std::uint64_t>(v.v))));
    case 4:
      return pair("Float", OwnedRef::steal(PyFloat_FromDouble(std::get<double>(v.v))));
    case 5:
      return pair("String", make_str(std::get<std::string>(v.v)));
    case 6: {
      const std::string& b = std::get<GqlParamBytes>(v.v).bytes;
      return pair("Bytes", OwnedRef::steal(PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size()))));
    }
    case 7: {
      OwnedRef list = OwnedRef::steal(PyList_New(0));
      for (const GqlParamValue& item : std::get<GqlParamList>(v.v)) PyList_Append(list.get(), tagged(item).get());
      return pair("List", std::move(list));
    }
    default: {
      OwnedRef list = OwnedRef::steal(PyList_New(0));
      for (const GqlParamEntry& e : std::get<GqlParamMapEntries>(v.v)) {
        OwnedRef entry = OwnedRef::steal(PyTuple_New(2));
        PyTuple_SetItem(entry.get(), 0, make_str(e.key).release());
        PyTuple_SetItem(entry.get(), 1, tagged(e.value).release());
        PyList_Append(list.get(), entry.get());
      }
      return pair("Map", std::move(list));
    }
  }
}

PyResult<std::optional<std::uint64_t>> limit_of(PyObject* dict, const char* key) {
  PyObject* value = PyDict_GetItemString(dict, key);  // borrowed
  if (value == nullptr || value == Py_None) return std::optional<std::uint64_t>{};
  auto n = extract_unsigned(value, std::numeric_limits<std::uint64_t>::max());
  VR_TRY(n);
  return std::optional<std::uint64_t>{*n};
}

}  // namespace

PyResult<OwnedRef> probe_gql_value(PyObject* value) {
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  auto param = gql_param_from_py("p", value, 0, GqlExecutionOptions{}, items, bytes);
  VR_TRY(param);
  return gql_value_to_py(gql_param_to_value(*param));
}

PyResult<OwnedRef> probe_gql_elements() {
  GqlNodeValue node;
  node.id = 7;
  node.labels = std::vector<std::string>{"Person"};
  node.props = GqlValueMap{{"b", GqlValue{GqlValueList{GqlValue{std::uint64_t{1} << 63}}}}, {"a", GqlValue{}}};
  node.weight = 0.1f;
  node.sparse_vector = std::vector<SparseEntry>{{3, 0.5f}};
  GqlEdgeValue edge;
  edge.id = 9;
  edge.from = 7;
  edge.to = 8;
  edge.props = GqlValueMap{};
  edge.valid_to = -1;
  GqlPathValue ids_only{{7, 8}, {9}, std::nullopt, std::nullopt};
  GqlPathValue with_elements{{7, 8}, {9}, std::vector<GqlNodeValue>{node}, std::vector<GqlEdgeValue>{edge}};
  OwnedRef out = OwnedRef::steal(PyList_New(0));
  for (GqlValue v : {GqlValue{node}, GqlValue{edge}, GqlValue{ids_only}, GqlValue{with_elements}}) {
    auto converted = gql_value_to_py(v);
    VR_TRY(converted);
    PyList_Append(out.get(), converted->get());
  }
  auto caps = gql_limits_to_py_dict(GqlExecutionOptions{});
  VR_TRY(caps);
  PyList_Append(out.get(), caps->get());
  return out;
}

PyResult<OwnedRef> probe_gql_stats(std::string_view kind) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<std::string> warnings{"w1", "w2"};
  if (kind == "mutation") {
    GqlMutationStats s{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, kMax, std::nullopt, warnings};
    return gql_mutation_stats_to_py_dict(s);
  }
  if (kind == "schema") {
    GqlSchemaStats s{"alter_graph_type", 1, 2, 3, 4, kMax, true, true, std::nullopt, warnings};
    return gql_schema_result_to_py_dict(s);
  }
  if (kind == "index") {
    GqlIndexStats s{"show_property_indexes", 1, 2, kMax, 17, warnings};
    return gql_index_result_to_py_dict(s);
  }
  return gql_index_result_to_py_dict(GqlIndexStats{});
}

PyResult<OwnedRef> probe_gql_params(PyObject* params, PyObject* referenced, PyObject* limits) {
  std::vector<std::string> names;
  for (Py_ssize_t i = 0; i < PyList_Size(referenced); ++i) {
    auto name = extract_str(PyList_GetItem(referenced, i));
    VR_TRY(name);
    names.emplace_back(*name);
  }
  GqlOptionArgs args;
  for (auto [key, field] :
       {std::pair{"max_param_bytes", &args.max_param_bytes}, std::pair{"max_literal_items", &args.max_literal_items},
        std::pair{"max_ast_depth", &args.max_ast_depth}}) {
    auto n = limit_of(limits, key);
    VR_TRY(n);
    *field = *n;
  }
  auto options = gql_options_from_py(args);
  VR_TRY(options);
  auto map = parse_gql_params(params, names, *options);
  VR_TRY(map);
  OwnedRef out = OwnedRef::steal(PyDict_New());
  for (const auto& [name, value] : *map) PyDict_SetItem(out.get(), make_str(name).get(), tagged(value).get());
  return out;
}

PyResult<OwnedRef> probe_gql_options(PyObject* keywords) {
  GqlOptionArgs args;
  if (PyObject* mode = PyDict_GetItemString(keywords, "mode"); mode != nullptr && mode != Py_None) {
    auto text = extract_str(mode);
    VR_TRY(text);
    args.mode = std::string(*text);
  }
  if (PyObject* cursor = PyDict_GetItemString(keywords, "cursor"); cursor != nullptr && cursor != Py_None) {
    auto text = extract_str(cursor);
    VR_TRY(text);
    args.cursor = std::string(*text);
  }
  auto rows = limit_of(keywords, "max_rows");
  VR_TRY(rows);
  args.max_rows = *rows;
  auto depth = limit_of(keywords, "max_ast_depth");
  VR_TRY(depth);
  args.max_ast_depth = *depth;
  auto hops = limit_of(keywords, "max_path_hops");
  VR_TRY(hops);
  if (*hops) args.max_path_hops = static_cast<std::uint8_t>(**hops);
  if (PyObject* plan = PyDict_GetItemString(keywords, "include_plan"); plan != nullptr && plan != Py_None) {
    args.include_plan = plan == Py_True;
  }
  auto options = gql_options_from_py(args);
  VR_TRY(options);
  const GqlExecutionOptions& o = *options;
  OwnedRef out = OwnedRef::steal(PyDict_New());
  PyDict_SetItemString(out.get(), "mode", make_str(gql_mode_name(o.mode)).get());
  PyDict_SetItemString(out.get(), "cursor", o.cursor ? make_str(*o.cursor).get() : Py_None);
  for (const GqlExecutionLimit& limit : gql_execution_limits(o)) {
    OwnedRef n = OwnedRef::steal(PyLong_FromUnsignedLongLong(limit.value));
    PyDict_SetItemString(out.get(), std::string(limit.name).c_str(), n.get());
  }
  OwnedRef hops_value = OwnedRef::steal(PyLong_FromUnsignedLong(o.max_path_hops));
  PyDict_SetItemString(out.get(), "max_path_hops", hops_value.get());
  PyDict_SetItemString(out.get(), "include_plan", o.include_plan ? Py_True : Py_False);
  PyDict_SetItemString(out.get(), "allow_full_scan", o.allow_full_scan ? Py_True : Py_False);
  return out;
}

}  // namespace velvaroot::py
