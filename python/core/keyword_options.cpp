#include "core/keyword_options.hpp"

#include <array>
#include <limits>
#include <span>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/py_convert.hpp"

namespace velvaroot::py {

namespace {

// In the order the unknown-option message lists them.
constexpr std::array<std::string_view, 10> kOpenOptionNames = {
    "create_if_missing",      "edge_uniqueness",          "memtable_flush_threshold", "compact_after_n_flushes",
    "wal_sync_mode",          "group_commit_interval_ms", "memtable_hard_cap_bytes",  "max_immutable_memtables",
    "dense_vector_dimension", "dense_vector_metric",
};

constexpr std::array<std::string_view, 3> kScrubPathOptionNames = {
    "validate_wal",
    "include_orphan_segments",
    "check_manifest_stability",
};

PyStatus check_keys(PyObject* kwargs, std::span<const std::string_view> valid) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    PyResult<std::string_view> name = extract_str(key);
    if (!name) return py_fail(std::move(name.error()));
    bool known = false;
    for (std::string_view candidate : valid) known = known || candidate == *name;
    if (!known) {
      return py_fail(
          lazy_value_error(fmt::format("Unknown option '{}'. Valid options: {}", *name, fmt::join(valid, ", "))));
    }
  }
  return {};
}

// The value under `name`, borrowed, or null when absent.
PyObject* option(PyObject* kwargs, const char* name) {
  return kwargs == nullptr ? nullptr : PyDict_GetItemString(kwargs, name);
}

PyStatus read_bool(PyObject* kwargs, const char* name, bool& out) {
  PyObject* value = option(kwargs, name);
  if (value == nullptr) return {};
  PyResult<bool> flag = extract_bool(value);
  if (!flag) return py_fail(argument_error(name, std::move(flag.error())));
  out = *flag;
  return {};
}

template <class T>
PyStatus read_unsigned(PyObject* kwargs, const char* name, T& out) {
  PyObject* value = option(kwargs, name);
  if (value == nullptr) return {};
  PyResult<std::uint64_t> number = extract_unsigned(value, std::numeric_limits<T>::max());
  if (!number) return py_fail(argument_error(name, std::move(number.error())));
  out = static_cast<T>(*number);
  return {};
}

PyResult<std::string_view> read_str(PyObject* value, const char* name) {
  PyResult<std::string_view> text = extract_str(value);
  if (!text) return py_fail(argument_error(name, std::move(text.error())));
  return *text;
}

#define VR_TRY(expr)                                              \
  do {                                                            \
    PyStatus vr_status = (expr);                                  \
    if (!vr_status) return py_fail(std::move(vr_status.error())); \
  } while (false)

}  // namespace

PyResult<OpenOptions> read_open_options(PyObject* kwargs) {
  OpenOptions options;
  if (kwargs == nullptr) return options;
  VR_TRY(check_keys(kwargs, kOpenOptionNames));

  if (PyObject* mode = option(kwargs, "wal_sync_mode")) {
    PyResult<std::string_view> text = read_str(mode, "wal_sync_mode");
    if (!text) return py_fail(std::move(text.error()));
    if (*text == "immediate") {
      options.wal_sync_mode = WalSyncChoice::Immediate;
    } else if (*text != "group_commit") {
      return py_fail(
          lazy_value_error(fmt::format("Invalid wal_sync_mode '{}': expected 'immediate' or 'group_commit'", *text)));
    }
  }
  // Group commit is also the default mode, so its interval counts whether or not the mode was named (and a
  // zero interval reaches the engine, which refuses it); with immediate syncs it means nothing and is ignored.
  if (options.wal_sync_mode == WalSyncChoice::GroupCommit) {
    VR_TRY(read_unsigned(kwargs, "group_commit_interval_ms", options.group_commit_interval_ms));
  }

  if (option(kwargs, "dense_vector_dimension") != nullptr) {
    std::uint32_t dimension = 0;
    VR_TRY(read_unsigned(kwargs, "dense_vector_dimension", dimension));
    options.dense_vector_dimension = dimension;
    if (PyObject* metric = option(kwargs, "dense_vector_metric")) {
      PyResult<std::string_view> text = read_str(metric, "dense_vector_metric");
      if (!text) return py_fail(std::move(text.error()));
      if (*text == "dot_product") {
        options.dense_vector_metric = DenseMetricChoice::DotProduct;
      } else if (*text == "euclidean") {
        options.dense_vector_metric = DenseMetricChoice::Euclidean;
      } else if (*text != "cosine") {
        // A misspelt metric must not quietly become cosine: the index would answer with other distances.
        return py_fail(lazy_value_error(fmt::format(
            "Invalid dense_vector_metric '{}': expected 'cosine', 'euclidean' or 'dot_product'", *text)));
      }
    }
  }

  VR_TRY(read_bool(kwargs, "create_if_missing", options.create_if_missing));
  VR_TRY(read_bool(kwargs, "edge_uniqueness", options.edge_uniqueness));
  VR_TRY(read_unsigned(kwargs, "memtable_flush_threshold", options.memtable_flush_threshold));
  VR_TRY(read_unsigned(kwargs, "compact_after_n_flushes", options.compact_after_n_flushes));
  VR_TRY(read_unsigned(kwargs, "memtable_hard_cap_bytes", options.memtable_hard_cap_bytes));
  VR_TRY(read_unsigned(kwargs, "max_immutable_memtables", options.max_immutable_memtables));
  return options;
}

PyResult<ScrubPathOptions> read_scrub_path_options(PyObject* kwargs) {
  ScrubPathOptions options;
  if (kwargs == nullptr) return options;
  VR_TRY(check_keys(kwargs, kScrubPathOptionNames));
  VR_TRY(read_bool(kwargs, "validate_wal", options.validate_wal));
  VR_TRY(read_bool(kwargs, "include_orphan_segments", options.include_orphan_segments));
  VR_TRY(read_bool(kwargs, "check_manifest_stability", options.check_manifest_stability));
  return options;
}

}  // namespace velvaroot::py
