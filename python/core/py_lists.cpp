/*
 * Converts engine results (spans of numbers, strings, string maps and integer maps) into Python
 * lists and dicts. Each list is made once at its final length by new_list and filled by position.
 * PyList_SetItem takes over each item's reference. A null from an interpreter allocation goes to
 * python_api_failed through checked. A str or dict insertion error is returned as a PyResult
 * failure.
 */
#include "core/py_lists.hpp"

#include "core/py_convert.hpp"

namespace velvaroot::py {

namespace {

// A null result from a "new reference" call means the interpreter refused; otherwise its reference
// is taken over as is.
OwnedRef checked(PyObject* created) {
  if (created == nullptr) python_api_failed();
  return OwnedRef::steal(created);
}

template <class T, class Make>
OwnedRef numbers_to_list(std::span<const T> values, Make make) {
  OwnedRef list = new_list(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // release hands the item's one reference to the list, since PyList_SetItem steals it rather
    // than adding one.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), checked(make(values[i])).release());
  }
  return list;
}

// PyDict_SetItem adds its own references, so key and value drop theirs when this returns, on
// success or failure.
PyStatus set_item(PyObject* dict, OwnedRef key, OwnedRef value) {
  if (PyDict_SetItem(dict, key.get(), value.get()) < 0) return py_fail(PendingException::fetch());
  return {};
}

}  // namespace

OwnedRef new_list(std::size_t size) {
  return checked(PyList_New(static_cast<Py_ssize_t>(size)));
}

OwnedRef u64_slice_to_py_list(std::span<const std::uint64_t> values) {
  return numbers_to_list(values, [](std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); });
}

OwnedRef u32_slice_to_py_list(std::span<const std::uint32_t> values) {
  return numbers_to_list(values, [](std::uint32_t v) { return PyLong_FromUnsignedLong(v); });
}

OwnedRef f64_vec_to_py_list(std::vector<double>&& values) {
  // Moving into a local frees the vector's storage when this call returns.
  std::vector<double> owned(std::move(values));
  return numbers_to_list(std::span<const double>(owned), [](double v) { return PyFloat_FromDouble(v); });
}

OwnedRef f32_slice_to_py_list(std::span<const float> values) {
  return numbers_to_list(values, [](float v) { return PyFloat_FromDouble(static_cast<double>(v)); });
}

PyResult<OwnedRef> string_slice_to_py_list(std::span<const std::string> values) {
  OwnedRef list = new_list(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyResult<OwnedRef> item = str_from_utf8(values[i]);
    // On an error the partly filled list is released by its OwnedRef as the function returns.
    VR_TRY(item);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

PyResult<OwnedRef> string_map_ref_to_py_dict(const StringMap& map) {
  OwnedRef dict = checked(PyDict_New());
  // std::map iterates in ascending key order, so the dict's keys are inserted in that order.
  for (const auto& [key, value] : map) {
    PyResult<OwnedRef> key_obj = str_from_utf8(key);
    VR_TRY(key_obj);
    PyResult<OwnedRef> value_obj = str_from_utf8(value);
    VR_TRY(value_obj);
    VR_TRY(set_item(dict.get(), std::move(*key_obj), std::move(*value_obj)));
  }
  return dict;
}

PyResult<OwnedRef> string_maps_to_py_list(std::span<const StringMap> maps) {
  OwnedRef list = new_list(maps.size());
  for (std::size_t i = 0; i < maps.size(); ++i) {
    PyResult<OwnedRef> item = string_map_ref_to_py_dict(maps[i]);
    VR_TRY(item);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

PyResult<OwnedRef> string_u64_map_to_py_dict(const std::unordered_map<std::string, std::uint64_t>& map) {
  OwnedRef dict = checked(PyDict_New());
  for (const auto& [key, value] : map) {
    PyResult<OwnedRef> key_obj = str_from_utf8(key);
    VR_TRY(key_obj);
    VR_TRY(set_item(dict.get(), std::move(*key_obj), checked(PyLong_FromUnsignedLongLong(value))));
  }
  return dict;
}

PyResult<OwnedRef> u64_map_to_py_dict(std::unordered_map<std::uint64_t, std::uint64_t>&& map) {
  std::unordered_map<std::uint64_t, std::uint64_t> owned(std::move(map));
  OwnedRef dict = checked(PyDict_New());
  // Iteration follows the hash map's own order, which becomes the dict's key order.
  for (const auto& [key, value] : owned) {
    PyStatus ok =
        set_item(dict.get(), checked(PyLong_FromUnsignedLongLong(key)), checked(PyLong_FromUnsignedLongLong(value)));
    VR_TRY(ok);
  }
  return dict;
}

}  // namespace velvaroot::py
