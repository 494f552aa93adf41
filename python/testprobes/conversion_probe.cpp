// `conversion_probe(what, *args)`: a door for the test suite into the argument binder and the
// value conversions, which otherwise are reached only through database methods. It holds no state and
// touches no files.
//
//   ("gql_params", ...), ("gql_options", ...) -> see gql_probe.cpp
//   ("prop", value)           -> (kinds, back): the PropValue kinds ("Int", ["Bool", ...], {"k": ...})
//                                and the value converted back to Python
//   ("props", dict_or_None)   -> the property map converted back to a dict
//   ("i64" | "narrow_int" | "f32", value, name) -> the strict reader's result
//   ("direction", text)       -> "Outgoing", "Incoming" or "Both"
//   ("strict_u64", value, name) -> the strict unsigned reader's result
//   ("request_field", getter, dict, key) -> a request-dictionary getter by its C++ name:
//                                () when it returns absent, (value,) otherwise; for
//                                "py_dict_contains_str" the bool itself
//   ("request_rule", rule, dict, *rest) -> a whole-dictionary rule by its C++ name; rest is
//                                (allowed_list, ctx) for "reject_unknown_fields", (names_list,) for
//                                "count_present_keys" (returns the count), (ctx,) for the others
//   ("request_value", kind, value) -> the request value conversion of that kind ("str", "bool", "list",
//                                "dict", "str_list") applied to the value
//   ("request_object", obj, request_kind) -> the dictionary the request object stands for
//   ("call_to_dict", obj)      -> what obj.to_dict() returns
//   ("bind" | "bind_dict", class_name, function_name, signature, args_tuple, kwargs_dict)
//                             -> {parameter: value} for the bound parameters, plus "**" for collected
//                                keywords; "bind" goes through the keyword-vector path, "bind_dict"
//                                through the tuple-and-dict path
//   ("engine_error", kind, text) -> raises the engine error of that kind as the module raises every
//                                engine error (kinds: invalid_operation, invalid_cursor, txn_conflict,
//                                corrupt_record, database_closed, compaction_cancelled, io_error, and
//                                out_of_memory, the OS's ENOMEM, for which the text is ignored)
//   ("result", class_name, fields) -> a result object (record view, page, id array, write, algorithm,
//                                schema-check, maintenance or scrub result) built from a dict of its
//                                stored fields (result_probe.cpp)
//   ("binary_batch", "nodes" | "edges", buffer, records_per_range) -> the inputs the packed buffer decodes
//                                to with ranges of that many records, as tuples: (labels, key, weight, props)
//                                for nodes, (from, to, label, weight, valid_from, valid_to, props) for edges
//                                (an absent bound None); or the decoder's error raised
//   ("internal_failure", text) -> fails as a broken invariant would (InternalError)
//   ("allocation_failure",)    -> fails as an allocation that cannot be satisfied would (MemoryError)
//   ("python_api_failure", kind) -> fails as an interpreter call the module treats as infallible would,
//                                with a pending "MemoryError" or "RuntimeError"
//   ("release_unlocked", obj)  -> takes a reference to obj and drops it while the interpreter lock is
//                                released: the release waits for the next entry into the module
//   ("sleep_unlocked", seconds) -> sleeps with the interpreter lock released, as engine work does
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "conversion_probe.hpp"
#include "gql_probe.hpp"
#include "core/py_args.hpp"
#include "core/py_convert.hpp"
#include "core/py_dispatch.hpp"
#include "requests/request_binary_batch.hpp"
#include "requests/request_dict.hpp"
#include "result_probe.hpp"

namespace velvaroot::py {

namespace {

const char* kind_name(PropKind kind) {
  static constexpr const char* kNames[] = {"Null", "Bool", "Int", "UInt", "Float", "String", "Bytes", "Array", "Map"};
  return kNames[static_cast<std::size_t>(kind)];
}

OwnedRef kinds_of(const PropValue& value) {
  if (value.kind() == PropKind::Array) {
    OwnedRef list = OwnedRef::steal(PyList_New(0));
    if (!list) python_api_failed();
    for (const PropValue& item : value.as_array()) {
      if (PyList_Append(list.get(), kinds_of(item).get()) < 0) python_api_failed();
    }
    return list;
  }
  if (value.kind() == PropKind::Map) {
    OwnedRef dict = OwnedRef::steal(PyDict_New());
    if (!dict) python_api_failed();
    for (const PropMapEntry& entry : value.as_map()) {
      if (PyDict_SetItem(dict.get(), make_str(entry.key).get(), kinds_of(entry.value).get()) < 0) python_api_failed();
    }
    return dict;
  }
  return make_str(kind_name(value.kind()));
}

PyResult<OwnedRef> wrap(PyObject* created) {
  if (created == nullptr) return py_fail(PendingException::fetch());
  return OwnedRef::steal(created);
}

PyResult<OwnedRef> bound_to_dict(const ArgumentSpec& spec, BoundArguments& bound) {
  OwnedRef dict = OwnedRef::steal(PyDict_New());
  if (!dict) python_api_failed();
  for (std::size_t i = 0; i < spec.parameter_count(); ++i) {
    if (bound.values[i] == nullptr) continue;
    if (PyDict_SetItem(dict.get(), make_str(spec.parameter_name(i)).get(), bound.values[i]) < 0) {
      return py_fail(PendingException::fetch());
    }
  }
  if (bound.extra_keywords && PyDict_SetItemString(dict.get(), "**", bound.extra_keywords.get()) < 0) {
    return py_fail(PendingException::fetch());
  }
  return dict;
}

PyResult<OwnedRef> probe_bind(bool vector_path, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 6) return py_fail(lazy_type_error_static("bind takes class, function, signature, args, kwargs"));
  PyResult<std::string_view> class_name = extract_str(args[1]);
  PyResult<std::string_view> function_name = extract_str(args[2]);
  PyResult<std::string_view> signature = extract_str(args[3]);
  if (!class_name || !function_name || !signature) return py_fail(lazy_type_error_static("bind takes str names"));
  PyObject* call_args = args[4];
  PyObject* call_kwargs = args[5];
  if (!PyTuple_Check(call_args) || !PyDict_Check(call_kwargs)) {
    return py_fail(lazy_type_error_static("bind takes a tuple and a dict"));
  }
  ArgumentSpec spec = ArgumentSpec::from_signature(*class_name, *function_name, *signature);
  if (!vector_path) {
    PyResult<BoundArguments> bound = bind_tuple_dict(spec, call_args, PyDict_Size(call_kwargs) ? call_kwargs : nullptr);
    VR_TRY(bound);
    return bound_to_dict(spec, *bound);
  }
  // Lay the call out as the interpreter does for METH_FASTCALL | METH_KEYWORDS.
  std::vector<PyObject*> vector;
  Py_ssize_t positional = PyTuple_Size(call_args);
  for (Py_ssize_t i = 0; i < positional; ++i) vector.push_back(PyTuple_GetItem(call_args, i));
  OwnedRef kwnames;
  if (PyDict_Size(call_kwargs) > 0) {
    kwnames = OwnedRef::steal(PyTuple_New(PyDict_Size(call_kwargs)));
    if (!kwnames) python_api_failed();
    Py_ssize_t pos = 0;
    Py_ssize_t k = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(call_kwargs, &pos, &name, &value)) {
      Py_INCREF(name);
      PyTuple_SetItem(kwnames.get(), k++, name);
      vector.push_back(value);
    }
  }
  PyResult<BoundArguments> bound = bind_fastcall(spec, vector.data(), positional, kwnames.get());
  VR_TRY(bound);
  return bound_to_dict(spec, *bound);
}

PyResult<OwnedRef> texts_to_list(const std::vector<std::string>& texts) {
  OwnedRef list = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) python_api_failed();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyResult<OwnedRef> text = str_from_utf8(texts[i]);
    VR_TRY(text);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), text->release());
  }
  return list;
}

// () for an absent result, (value,) for a present one: None is a value of its own for py_dict_get_str.
template <class T, class Convert>
PyResult<OwnedRef> optional_to_tuple(PyResult<T> result, Convert convert) {
  VR_TRY(result);
  if (!*result) return wrap(PyTuple_New(0));
  PyResult<OwnedRef> value = convert(**result);
  VR_TRY(value);
  return wrap(PyTuple_Pack(1, value->get()));
}

// A null reference is the getters' "absent".
PyResult<OwnedRef> ref_to_tuple(PyResult<OwnedRef> result) {
  VR_TRY(result);
  if (!*result) return wrap(PyTuple_New(0));
  return wrap(PyTuple_Pack(1, result->get()));
}

PyResult<OwnedRef> int_to_py(std::int64_t value) {
  return wrap(PyLong_FromLongLong(value));
}
PyResult<OwnedRef> uint_to_py(std::uint64_t value) {
  return wrap(PyLong_FromUnsignedLongLong(value));
}
PyResult<OwnedRef> bool_to_py(bool value) {
  return OwnedRef::borrow(value ? Py_True : Py_False);
}

PyResult<OwnedRef> probe_request_field(std::string_view getter, PyObject* dict, std::string_view key) {
  auto text = [](const std::string& value) { return str_from_utf8(value); };
  if (getter == "py_dict_contains_str") {
    PyResult<bool> present = py_dict_contains_str(dict, key);
    VR_TRY(present);
    return bool_to_py(*present);
  }
  if (getter == "py_dict_get_str") return ref_to_tuple(py_dict_get_str(dict, key));
  if (getter == "get_optional_field") return ref_to_tuple(get_optional_field(dict, key));
  if (getter == "get_optional_string_field") return optional_to_tuple(get_optional_string_field(dict, key), text);
  if (getter == "get_required_string_field") {
    PyResult<std::string> value = get_required_string_field(dict, key);
    VR_TRY(value);
    return wrap(PyTuple_Pack(1, str_from_utf8(*value)->get()));
  }
  if (getter == "get_optional_bool_field") return optional_to_tuple(get_optional_bool_field(dict, key), bool_to_py);
  if (getter == "get_optional_string_list_field") {
    return optional_to_tuple(get_optional_string_list_field(dict, key), texts_to_list);
  }
  if (getter == "get_optional_u64_field") return optional_to_tuple(get_optional_u64_field(dict, key), uint_to_py);
  if (getter == "get_optional_i64_field") return optional_to_tuple(get_optional_i64_field(dict, key), int_to_py);
  return py_fail(lazy_value_error("unknown request field getter " + std::string(getter)));
}

PyResult<std::vector<std::string>> probe_names(PyObject* list) {
  VR_TRY(require_list(list));
  return extract_string_list(list);
}

PyResult<OwnedRef> probe_request_rule(std::string_view rule, PyObject* const* rest, Py_ssize_t count) {
  PyObject* dict = rest[0];
  VR_TRY(require_dict(dict));
  const bool takes_list = rule == "reject_unknown_fields" || rule == "count_present_keys";
  const Py_ssize_t wanted = rule == "reject_unknown_fields" ? 3 : 2;
  if (count != wanted) return py_fail(lazy_type_error("wrong argument count for " + std::string(rule)));
  std::vector<std::string> names;
  if (takes_list) {
    PyResult<std::vector<std::string>> given = probe_names(rest[1]);
    VR_TRY(given);
    names = std::move(*given);
  }
  const std::vector<std::string_view> views(names.begin(), names.end());
  if (rule == "count_present_keys") {
    PyResult<std::size_t> present = count_present_keys(dict, views);
    VR_TRY(present);
    return uint_to_py(*present);
  }
  PyResult<std::string_view> ctx = extract_str(rest[count - 1]);
  VR_TRY(ctx);
  PyStatus status;
  if (rule == "reject_unknown_fields") {
    status = reject_unknown_fields(dict, views, *ctx);
  } else if (rule == "reject_uppercase_filter_fields") {
    status = reject_uppercase_filter_fields(dict, *ctx);
  } else if (rule == "reject_retired_label_field") {
    status = reject_retired_label_field(dict, *ctx);
  } else if (rule == "reject_retired_where_fields") {
    status = reject_retired_where_fields(dict, *ctx);
  } else {
    return py_fail(lazy_value_error("unknown request rule " + std::string(rule)));
  }
  VR_TRY(status);
  return OwnedRef::borrow(Py_None);
}

PyResult<OwnedRef> probe_request_value(std::string_view kind, PyObject* value) {
  if (kind == "str") {
    PyResult<std::string> text = extract_request_string(value);
    VR_TRY(text);
    return str_from_utf8(*text);
  }
  if (kind == "bool") {
    PyResult<bool> flag = extract_request_bool(value);
    VR_TRY(flag);
    return bool_to_py(*flag);
  }
  if (kind == "list" || kind == "dict") {
    VR_TRY(kind == "list" ? require_list(value) : require_dict(value));
    return OwnedRef::borrow(value);
  }
  if (kind == "str_list") {
    PyResult<std::vector<std::string>> texts = extract_string_list(value);
    VR_TRY(texts);
    return texts_to_list(*texts);
  }
  return py_fail(lazy_value_error("unknown request value kind " + std::string(kind)));
}

PyResult<OwnedRef> probe_request(std::string_view op, PyObject* const* args, Py_ssize_t nargs) {
  if (op == "request_field") {
    if (nargs != 4) return py_fail(lazy_type_error_static("request_field takes getter, dict, key"));
    PyResult<std::string_view> getter = extract_str(args[1]);
    PyResult<std::string_view> key = extract_str(args[3]);
    if (!getter || !key) return py_fail(lazy_type_error_static("request_field takes str names"));
    VR_TRY(require_dict(args[2]));
    return probe_request_field(*getter, args[2], *key);
  }
  if (op == "request_rule") {
    if (nargs < 3) return py_fail(lazy_type_error_static("request_rule takes rule, dict, *rest"));
    PyResult<std::string_view> rule = extract_str(args[1]);
    VR_TRY(rule);
    return probe_request_rule(*rule, args + 2, nargs - 2);
  }
  if (op == "request_value") {
    if (nargs != 3) return py_fail(lazy_type_error_static("request_value takes kind, value"));
    PyResult<std::string_view> kind = extract_str(args[1]);
    VR_TRY(kind);
    return probe_request_value(*kind, args[2]);
  }
  if (op == "request_object") {
    if (nargs != 3) return py_fail(lazy_type_error_static("request_object takes obj, request_kind"));
    PyResult<std::string_view> kind = extract_str(args[2]);
    VR_TRY(kind);
    return resolve_request_dict(args[1], *kind);
  }
  if (nargs != 2) return py_fail(lazy_type_error_static("call_to_dict takes obj"));
  return call_to_dict(args[1]);
}

PyResult<OwnedRef> optional_i64_to_py(const std::optional<std::int64_t>& value) {
  if (!value) return OwnedRef::borrow(Py_None);
  return int_to_py(*value);
}

// Each decoded input as a tuple of its fields, in the order the buffer lays them out.
PyResult<OwnedRef> probe_binary_batch(PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4) return py_fail(lazy_type_error_static("binary_batch takes kind, buffer, records_per_range"));
  PyResult<std::string_view> kind = extract_str(args[1]);
  VR_TRY(kind);
  if (!PyBytes_Check(args[2])) return py_fail(lazy_type_error_static("binary_batch takes a bytes buffer"));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(args[2], &data, &size) != 0) return py_fail(PendingException::fetch());
  const std::span<const std::byte> buffer(reinterpret_cast<const std::byte*>(data), static_cast<std::size_t>(size));
  PyResult<std::uint64_t> per_range = extract_strict_u64(args[3], "records_per_range");
  VR_TRY(per_range);
  const auto float_to_py = [](float value) { return wrap(PyFloat_FromDouble(static_cast<double>(value))); };
  const auto to_list = [](auto& inputs, auto&& to_tuple) -> PyResult<OwnedRef> {
    OwnedRef list = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(inputs.size())));
    if (!list) python_api_failed();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      PyResult<OwnedRef> item = to_tuple(inputs[i]);
      VR_TRY(item);
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release());
    }
    return list;
  };
  if (*kind == "nodes") {
    PyResult<std::vector<NodeInput>> nodes = decode_node_batch(buffer, *per_range);
    VR_TRY(nodes);
    return to_list(*nodes, [&](const NodeInput& node) -> PyResult<OwnedRef> {
      PyResult<OwnedRef> labels = texts_to_list(node.labels);
      PyResult<OwnedRef> key = str_from_utf8(node.key);
      PyResult<OwnedRef> weight = float_to_py(node.weight);
      PyResult<OwnedRef> props = props_to_py_dict(node.props);
      for (PyResult<OwnedRef>* part : {&labels, &key, &weight, &props}) {
        if (!*part) return std::move(*part);
      }
      return wrap(PyTuple_Pack(4, labels->get(), key->get(), weight->get(), props->get()));
    });
  }
  if (*kind == "edges") {
    PyResult<std::vector<EdgeInput>> edges = decode_edge_batch(buffer, *per_range);
    VR_TRY(edges);
    return to_list(*edges, [&](const EdgeInput& edge) -> PyResult<OwnedRef> {
      PyResult<OwnedRef> from = uint_to_py(edge.from);
      PyResult<OwnedRef> to = uint_to_py(edge.to);
      PyResult<OwnedRef> label = str_from_utf8(edge.label);
      PyResult<OwnedRef> weight = float_to_py(edge.weight);
      PyResult<OwnedRef> valid_from = optional_i64_to_py(edge.valid_from);
      PyResult<OwnedRef> valid_to = optional_i64_to_py(edge.valid_to);
      PyResult<OwnedRef> props = props_to_py_dict(edge.props);
      for (PyResult<OwnedRef>* part : {&from, &to, &label, &weight, &valid_from, &valid_to, &props}) {
        if (!*part) return std::move(*part);
      }
      return wrap(PyTuple_Pack(7, from->get(), to->get(), label->get(), weight->get(), valid_from->get(),
                               valid_to->get(), props->get()));
    });
  }
  return py_fail(lazy_value_error("binary_batch kind must be nodes or edges"));
}

PyResult<OwnedRef> probe(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs < 1 || kwnames != nullptr) return py_fail(lazy_type_error_static("_conversion_probe(what, *args)"));
  PyResult<std::string_view> what = extract_str(args[0]);
  VR_TRY(what);
  const std::string op(*what);
  auto need = [&](Py_ssize_t count) -> PyStatus {
    if (nargs != count + 1) return py_fail(lazy_type_error("wrong argument count for " + op));
    return {};
  };

  if (op == "gql_params") {
    VR_TRY(need(3));
    return probe_gql_params(args[1], args[2], args[3]);
  }
  if (op == "gql_value") {
    VR_TRY(need(1));
    return probe_gql_value(args[1]);
  }
  if (op == "gql_elements") {
    VR_TRY(need(0));
    return probe_gql_elements();
  }
  if (op == "gql_stats") {
    VR_TRY(need(1));
    PyResult<std::string_view> kind = extract_str(args[1]);
    VR_TRY(kind);
    return probe_gql_stats(*kind);
  }
  if (op == "gql_options") {
    VR_TRY(need(1));
    return probe_gql_options(args[1]);
  }
  if (op == "prop") {
    VR_TRY(need(1));
    PyResult<PropValue> value = py_to_prop_value(args[1]);
    VR_TRY(value);
    PyResult<OwnedRef> back = prop_value_to_py(*value);
    VR_TRY(back);
    OwnedRef kinds = kinds_of(*value);
    return wrap(PyTuple_Pack(2, kinds.get(), back->get()));
  }
  if (op == "props") {
    VR_TRY(need(1));
    PyObject* dict = args[1];
    if (dict != Py_None && !PyDict_Check(dict))
      return py_fail(argument_error("props", conversion_type_error(dict, "dict")));
    PyResult<PropMap> props = py_dict_to_props(dict);
    VR_TRY(props);
    return props_to_py_dict(*props);
  }
  if (op == "i64" || op == "narrow_int" || op == "f32") {
    VR_TRY(need(2));
    PyResult<std::string_view> name = extract_str(args[2]);
    VR_TRY(name);
    if (op == "i64") {
      PyResult<std::int64_t> value = extract_strict_i64(args[1], *name);
      VR_TRY(value);
      return wrap(PyLong_FromLongLong(*value));
    }
    if (op == "narrow_int") {
      PyResult<std::uint8_t> value = extract_strict_narrow_int(args[1], *name);
      VR_TRY(value);
      return wrap(PyLong_FromLong(*value));
    }
    PyResult<float> value = extract_strict_f32(args[1], *name);
    VR_TRY(value);
    return wrap(PyFloat_FromDouble(static_cast<double>(*value)));
  }
  if (op == "strict_u64") {
    VR_TRY(need(2));
    PyResult<std::string_view> name = extract_str(args[2]);
    VR_TRY(name);
    PyResult<std::uint64_t> value = extract_strict_u64(args[1], *name);
    VR_TRY(value);
    return uint_to_py(*value);
  }
  if (op == "request_field" || op == "request_rule" || op == "request_value" || op == "request_object" ||
      op == "call_to_dict") {
    return probe_request(op, args, nargs);
  }
  if (op == "direction") {
    VR_TRY(need(1));
    PyResult<std::string_view> text = extract_str(args[1]);
    VR_TRY(text);
    PyResult<Direction> direction = parse_direction(*text);
    VR_TRY(direction);
    static constexpr const char* kNames[] = {"Outgoing", "Incoming", "Both"};
    return make_str(kNames[static_cast<std::size_t>(*direction)]);
  }
  if (op == "bind" || op == "bind_dict") return probe_bind(op == "bind", args, nargs);
  if (op == "engine_error") {
    VR_TRY(need(2));
    PyResult<std::string_view> kind = extract_str(args[1]);
    PyResult<std::string_view> text = extract_str(args[2]);
    if (!kind || !text) return py_fail(lazy_type_error_static("engine_error takes two str"));
    std::string message(*text);
    if (*kind == "invalid_operation") return py_fail(engine_error_to_py_err(EngineError::invalid_operation(message)));
    if (*kind == "invalid_cursor") return py_fail(engine_error_to_py_err(EngineError::invalid_cursor(message)));
    if (*kind == "txn_conflict") return py_fail(engine_error_to_py_err(EngineError::txn_conflict(message)));
    if (*kind == "corrupt_record") return py_fail(engine_error_to_py_err(EngineError::corrupt_record(message)));
    if (*kind == "database_closed") return py_fail(engine_error_to_py_err(EngineError::database_closed()));
    if (*kind == "io_error") return py_fail(engine_error_to_py_err(EngineError::io_message(message)));
    if (*kind == "out_of_memory") return py_fail(engine_error_to_py_err(EngineError::io_errno(ENOMEM)));
    if (*kind == "compaction_cancelled") {
      return py_fail(engine_error_to_py_err(EngineError::compaction_cancelled()));
    }
    return py_fail(lazy_value_error("unknown engine error kind " + std::string(*kind)));
  }
  if (op == "release_unlocked") {
    VR_TRY(need(1));
    OwnedRef held = OwnedRef::borrow(args[1]);
    {
      AllowThreads unlocked;
      held.reset();
    }
    return OwnedRef::borrow(Py_None);
  }
  if (op == "sleep_unlocked") {
    VR_TRY(need(1));
    double seconds = PyFloat_AsDouble(args[1]);
    if (seconds == -1.0 && PyErr_Occurred() != nullptr) return py_fail(PendingException::fetch());
    {
      AllowThreads unlocked;
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
    return OwnedRef::borrow(Py_None);
  }
  if (op == "result") {
    VR_TRY(need(2));
    PyResult<std::string_view> name = extract_str(args[1]);
    VR_TRY(name);
    return probe_result(*name, args[2]);
  }
  if (op == "binary_batch") return probe_binary_batch(args, nargs);
  if (op == "internal_failure") {
    VR_TRY(need(1));
    PyResult<std::string_view> text = extract_str(args[1]);
    VR_TRY(text);
    throw InternalFault(std::string(*text));
  }
  if (op == "allocation_failure") throw std::bad_alloc();
  if (op == "python_api_failure") {
    VR_TRY(need(1));
    PyResult<std::string_view> kind = extract_str(args[1]);
    VR_TRY(kind);
    if (*kind == "MemoryError") {
      PyErr_NoMemory();
    } else {
      PyErr_SetString(PyExc_RuntimeError, "interpreter refused");
    }
    python_api_failed();
  }
  return py_fail(lazy_value_error("unknown probe " + op));
}

}  // namespace

PyObject* conversion_probe_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) noexcept {
  return fastcall_entry<probe>(module, args, nargs, kwnames);
}

}  // namespace velvaroot::py
