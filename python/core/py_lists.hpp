// Lists and dicts of engine results for Python.
//
// Lists are allocated once at their final length and filled by position (no appends); the order is
// the engine result's order, with None where a requested item has no result. Dicts from ordered maps
// list their keys in ascending byte order, dicts from hash maps in the hash map's own order.
// The interpreter failing to allocate a list, dict, int or float ends the call with its MemoryError (any
// other refusal is the internal failure "Python API call failed"); a str that is not UTF-8 and an instance
// that cannot be allocated are returned errors.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/py_class.hpp"
#include "core/py_errors.hpp"

namespace velvaroot::py {

OwnedRef new_list(std::size_t size);

OwnedRef u64_slice_to_py_list(std::span<const std::uint64_t> values);
inline OwnedRef u64_vec_to_py_list(std::vector<std::uint64_t>&& values) {
  std::vector<std::uint64_t> owned(std::move(values));
  return u64_slice_to_py_list(owned);
}
OwnedRef u32_slice_to_py_list(std::span<const std::uint32_t> values);
OwnedRef f64_vec_to_py_list(std::vector<double>&& values);
// 32-bit floats widened exactly: 0.1f reads back as 0.10000000149011612.
OwnedRef f32_slice_to_py_list(std::span<const float> values);
PyResult<OwnedRef> string_slice_to_py_list(std::span<const std::string> values);

using StringMap = std::map<std::string, std::string>;
PyResult<OwnedRef> string_map_ref_to_py_dict(const StringMap& map);
inline PyResult<OwnedRef> string_map_to_py_dict(StringMap&& map) {
  StringMap owned(std::move(map));
  return string_map_ref_to_py_dict(owned);
}
PyResult<OwnedRef> string_maps_to_py_list(std::span<const StringMap> maps);
PyResult<OwnedRef> string_u64_map_to_py_dict(const std::unordered_map<std::string, std::uint64_t>& map);
PyResult<OwnedRef> u64_map_to_py_dict(std::unordered_map<std::uint64_t, std::uint64_t>&& map);

// A list of new instances of the class, one per value, in order. When an instance cannot be made,
// the partial list and the values not yet converted are released and the error returned.
template <class T>
PyResult<OwnedRef> records_to_py_list(ClassDef& def, std::vector<T>&& values) {
  std::vector<T> owned(std::move(values));
  OwnedRef list = new_list(owned.size());
  for (std::size_t i = 0; i < owned.size(); ++i) {
    PyResult<OwnedRef> item = create_py_object(def, std::move(owned[i]));
    VR_TRY(item);
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item->release());
  }
  return list;
}

// As records_to_py_list, with None at the position of an absent value.
template <class T>
PyResult<OwnedRef> opt_records_to_py_list(ClassDef& def, std::vector<std::optional<T>>&& values) {
  std::vector<std::optional<T>> owned(std::move(values));
  OwnedRef list = new_list(owned.size());
  for (std::size_t i = 0; i < owned.size(); ++i) {
    OwnedRef item;
    if (owned[i].has_value()) {
      PyResult<OwnedRef> made = create_py_object(def, std::move(*owned[i]));
      VR_TRY(made);
      item = std::move(*made);
    } else {
      item = OwnedRef::borrow(Py_None);
    }
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

}  // namespace velvaroot::py
