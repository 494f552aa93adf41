// `_conversion_probe("result", class_name, fields)`: builds a result object of one of the maintenance and
// scrub classes from a dict of its stored fields (absent keys keep their defaults), so that the test suite
// can check attributes and representations of classes whose operations are not in this build yet.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance_results.hpp"
#include "py_classes.hpp"
#include "py_convert.hpp"
#include "result_probe.hpp"

namespace velvaroot::py {

namespace {

// The read overloads each convert one Python value into one field type, and overload resolution on
// the field's C++ type picks the converter. UINT64_MAX as the limit admits the whole unsigned
// 64-bit range.
PyStatus read(PyObject* object, std::uint64_t& out) {
  PyResult<std::uint64_t> value = extract_unsigned(object, UINT64_MAX);
  if (!value) return py_fail(std::move(value.error()));
  out = *value;
  return {};
}

// The field name is not passed down here, so a failure message names the generic 'value'.
PyStatus read(PyObject* object, std::int64_t& out) {
  PyResult<std::int64_t> value = extract_strict_i64(object, "value");
  if (!value) return py_fail(std::move(value.error()));
  out = *value;
  return {};
}

// PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid result, so PyErr_Occurred
// tells them apart: -1.0 itself passes, while 'x' fails with the pending error.
PyStatus read(PyObject* object, double& out) {
  out = PyFloat_AsDouble(object);
  if (out == -1.0 && PyErr_Occurred() != nullptr) return py_fail(PendingException::fetch());
  return {};
}

// The result is stored only on success, so a failing value leaves the field unchanged.
PyStatus read(PyObject* object, bool& out) {
  PyResult<bool> value = extract_bool(object);
  if (!value) return py_fail(std::move(value.error()));
  out = *value;
  return {};
}

// The view is copied into the field's own string.
PyStatus read(PyObject* object, std::string& out) {
  PyResult<std::string_view> value = extract_str(object);
  if (!value) return py_fail(std::move(value.error()));
  out = std::string(*value);
  return {};
}

// Codes 0 to 3 are cast directly: 2 becomes CompactionPhase 2, and 4 is a ValueError. A negative
// number already fails in the unsigned read.
PyStatus read(PyObject* object, CompactionPhase& out) {
  std::uint64_t code = 0;
  if (PyStatus ok = read(object, code); !ok) return ok;
  if (code > 3) return py_fail(lazy_value_error("phase code outside 0 to 3"));
  out = static_cast<CompactionPhase>(code);
  return {};
}

// These declarations are needed because the readers and the fill functions call each other: a list
// of findings reads each element, which fills a dict, which reads its own fields.
template <class T>
PyStatus read(PyObject* object, std::optional<T>& out);
template <class T>
PyStatus read(PyObject* object, std::vector<T>& out);
PyStatus fill(PyObject* dict, ComponentScrubFindingValue& v);
PyStatus fill(PyObject* dict, DatabaseScrubFindingValue& v);
PyStatus fill(PyObject* dict, SegmentScrubResultValue& v);
PyStatus fill(PyObject* dict, WalScrubResultValue& v);
PyStatus fill(PyObject* dict, OrphanSegmentScrubResultValue& v);
PyStatus fill(PyObject* dict, ManifestScrubSummaryValue& v);

// The constraint selects this overload only for types with a fill overload, so it never competes
// with the scalar readers. A nested value that is not a dict is a TypeError naming dict.
template <class T>
  requires requires(PyObject* d, T& v) { fill(d, v); }
PyStatus read(PyObject* object, T& out) {
  if (!PyDict_Check(object)) return py_fail(conversion_type_error(object, "dict"));
  return fill(object, out);
}

// None clears the optional. Any other value is read into a fresh T and moved in only on success,
// so a failed read leaves out as it was.
template <class T>
PyStatus read(PyObject* object, std::optional<T>& out) {
  if (object == Py_None) {
    out.reset();
    return {};
  }
  T value{};
  if (PyStatus ok = read(object, value); !ok) return ok;
  out = std::move(value);
  return {};
}

// A tuple or any other non-list is a TypeError. out is cleared first and elements are appended in
// list order; when an element fails, the elements read before it stay in out.
template <class T>
PyStatus read(PyObject* object, std::vector<T>& out) {
  if (!PyList_Check(object)) return py_fail(conversion_type_error(object, "list"));
  out.clear();
  for (Py_ssize_t i = 0; i < PyList_Size(object); ++i) {
    T value{};
    if (PyStatus ok = read(PyList_GetItem(object, i), value); !ok) return ok;
    out.push_back(std::move(value));
  }
  return {};
}

template <class T>
PyStatus field(PyObject* dict, const char* name, T& out) {
  // A missing key leaves the field at its default, and the borrowed value is read at once without
  // being kept.
  PyObject* value = PyDict_GetItemString(dict, name);
  if (value == nullptr) return {};
  return read(value, out);
}

// Reads the named fields in order; the first failure stops the rest.
struct Filler {
  PyObject* dict;
  // The status starts as success and holds the first error. Every later call then skips its field,
  // and each call returns *this so the calls can chain.
  PyStatus status{};
  template <class T>
  Filler& operator()(const char* name, T& out) {
    if (status) status = field(dict, name, out);
    return *this;
  }
  // take() moves the status out and ends a chain.
  PyStatus take() { return std::move(status); }
};

PyStatus fill(PyObject* d, ComponentScrubFindingValue& v) {
  return Filler{d}("component_kind", v.component_kind)("finding_type", v.finding_type)("detail", v.detail).take();
}
PyStatus fill(PyObject* d, DatabaseScrubFindingValue& v) {
  return Filler{d}("component_kind", v.component_kind)("finding_type", v.finding_type)("severity", v.severity)
      ("detail", v.detail).take();
}
PyStatus fill(PyObject* d, SegmentScrubResultValue& v) {
  // findings goes through the list reader, and each element through the reader its element type
  // selects.
  return Filler{d}("segment_id", v.segment_id)("components_ok", v.components_ok)("bytes_digested", v.bytes_digested)
      ("findings", v.findings).take();
}
PyStatus fill(PyObject* d, WalScrubResultValue& v) {
  // Fields are read in this order, so with several bad values only the first, from generation_id
  // onward, is reported.
  return Filler{d}("generation_id", v.generation_id)("role", v.role)("epoch_id", v.epoch_id)("segment_id", v.segment_id)
      ("file_len", v.file_len)("durable_len", v.durable_len)("trailing_bytes", v.trailing_bytes)
      ("records_checked", v.records_checked)("bytes_checked", v.bytes_checked)("findings", v.findings).take();
}
PyStatus fill(PyObject* d, OrphanSegmentScrubResultValue& v) {
  return Filler{d}("segment_id", v.segment_id)("path", v.path)("components_ok", v.components_ok)
      ("bytes_digested", v.bytes_digested)("semantic_checks_skipped", v.semantic_checks_skipped)("findings", v.findings)
      .take();
}
// Some of these fields may stay at their defaults when their keys are absent, as with every fill.
PyStatus fill(PyObject* d, ManifestScrubSummaryValue& v) {
  return Filler{d}("source", v.source)("segment_count", v.segment_count)("pending_flush_count", v.pending_flush_count)
      ("active_wal_generation_id", v.active_wal_generation_id)("next_wal_generation_id", v.next_wal_generation_id)
      .take();
}

// The value is default-constructed and filled, then moved into a new object of def's class. On a
// failed fill no object is created.
template <class T, class Fill>
PyResult<OwnedRef> build(ClassDef& def, PyObject* dict, Fill fill_fields) {
  T value{};
  if (PyStatus ok = fill_fields(dict, value); !ok) return py_fail(std::move(ok.error()));
  return create_py_object(def, std::move(value));
}

}  // namespace

// d is checked here so that every class receives a dict, and name must match a class name exactly.
// For example, ("PruneResult", {"nodes_pruned": 3}) gives nodes_pruned 3 with edges_pruned at its
// default.
PyResult<OwnedRef> probe_result(std::string_view name, PyObject* d) {
  if (!PyDict_Check(d)) return py_fail(conversion_type_error(d, "dict"));
  if (name == "CompactionStats") {
    // Classes that have no shared fill overload list their fields inline in a lambda.
    return build<CompactionStats>(g_compaction_stats_class, d, [](PyObject* d, CompactionStats& v) -> PyStatus {
      return Filler{d}("segments_merged", v.segments_merged)("nodes_kept", v.nodes_kept)
          ("nodes_removed", v.nodes_removed)("edges_kept", v.edges_kept)("edges_removed", v.edges_removed)
          ("duration_ms", v.duration_ms)("output_segment_id", v.output_segment_id)
          ("nodes_auto_pruned", v.nodes_auto_pruned)("edges_auto_pruned", v.edges_auto_pruned).take();
    });
  }
  if (name == "CompactionProgress") {
    return build<CompactionProgressReport>(
        g_compaction_progress_class, d, [](PyObject* d, CompactionProgressReport& v) -> PyStatus {
          return Filler{d}("phase", v.phase)("segments_processed", v.segments_processed)
              ("total_segments", v.total_segments)("records_processed", v.records_processed)
              ("total_records", v.total_records).take();
        });
  }
  if (name == "PruneResult") {
    return build<PruneResultValue>(g_prune_result_class, d, [](PyObject* d, PruneResultValue& v) -> PyStatus {
      return Filler{d}("nodes_pruned", v.nodes_pruned)("edges_pruned", v.edges_pruned).take();
    });
  }
  if (name == "NamedPrunePolicy") {
    return build<NamedPrunePolicyValue>(
        g_named_prune_policy_class, d, [](PyObject* d, NamedPrunePolicyValue& v) -> PyStatus {
          return Filler{d}("name", v.name)("max_age_ms", v.max_age_ms)("max_weight", v.max_weight)("label", v.label)
              .take();
        });
  }
  if (name == "ScrubReport") {
    return build<ScrubReportValue>(g_scrub_report_class, d, [](PyObject* d, ScrubReportValue& v) -> PyStatus {
      return Filler{d}("total_components_checked", v.total_components_checked)
          ("total_components_ok", v.total_components_ok)("total_components_failed", v.total_components_failed)
          ("total_bytes_digested", v.total_bytes_digested)("duration_ms", v.duration_ms)("segments", v.segments).take();
    });
  }
  if (name == "DatabaseScrubReport") {
    return build<DatabaseScrubReportValue>(
        g_database_scrub_report_class, d, [](PyObject* d, DatabaseScrubReportValue& v) -> PyStatus {
          return Filler{d}("total_components_checked", v.total_components_checked)
              ("total_components_ok", v.total_components_ok)("total_components_failed", v.total_components_failed)
              ("total_bytes_digested", v.total_bytes_digested)("total_wal_records_checked", v.total_wal_records_checked)
              ("total_wal_bytes_checked", v.total_wal_bytes_checked)("duration_ms", v.duration_ms)
              ("manifest", v.manifest)("findings", v.findings)("segments", v.segments)
              ("wal_generations", v.wal_generations)("orphan_segments", v.orphan_segments).take();
        });
  }
  // These two reuse the named fill overloads that also serve as readers of nested elements.
  if (name == "OrphanSegmentScrubResult") {
    return build<OrphanSegmentScrubResultValue>(
        g_orphan_segment_scrub_result_class, d,
        [](PyObject* d, OrphanSegmentScrubResultValue& v) { return fill(d, v); });
  }
  if (name == "WalScrubResult") {
    return build<WalScrubResultValue>(g_wal_scrub_result_class, d,
                                      [](PyObject* d, WalScrubResultValue& v) { return fill(d, v); });
  }
  // Any other name is a ValueError that quotes it, such as "no result probe for Foo".
  return py_fail(lazy_value_error("no result probe for " + std::string(name)));
}

}  // namespace velvaroot::py
