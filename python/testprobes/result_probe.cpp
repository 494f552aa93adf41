// `conversion_probe("result", class_name, fields)`: builds a result object from a dict of its stored
// fields (absent keys keep their defaults), so that the test suite can check attributes and
// representations of classes whose operations are not in this build yet.
//
// Keys are the attribute names. Nested records are dicts of their own fields; an id list behind an IdArray
// is a list of ints; a sparse vector is a list of (dimension, value) pairs; a violation target is a dict
// whose "kind" ("node" or "edge") selects its other keys.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "results/graph_results.hpp"
#include "results/maintenance_results.hpp"
#include "results/page_results.hpp"
#include "core/py_classes.hpp"
#include "core/py_convert.hpp"
#include "result_probe.hpp"
#include "results/schema_results.hpp"
#include "results/write_results.hpp"

namespace velvaroot::py {

namespace {

// The read overloads each convert one Python object into one C++ field type. Overload resolution
// on the out parameter picks the conversion, so Filler and the container readers can call read the
// same way for every field. This one accepts the whole unsigned 64-bit range.
PyStatus read(PyObject* object, std::uint64_t& out) {
  PyResult<std::uint64_t> value = extract_unsigned(object, UINT64_MAX);
  VR_TRY(value);
  out = *value;
  return {};
}

// Signed fields go through extract_strict_i64 with no bound beyond the 64-bit range itself.
PyStatus read(PyObject* object, std::int64_t& out) {
  PyResult<std::int64_t> value = extract_strict_i64(object, "value");
  VR_TRY(value);
  out = *value;
  return {};
}

// The bound is the uint32 maximum, so the cast below never truncates: 4294967295 is accepted and
// 4294967296 is refused by extract_unsigned.
PyStatus read(PyObject* object, std::uint32_t& out) {
  PyResult<std::uint64_t> value = extract_unsigned(object, std::numeric_limits<std::uint32_t>::max());
  VR_TRY(value);
  out = static_cast<std::uint32_t>(*value);
  return {};
}

// The value is read as a double and then narrowed. -1.0 is a legal value, so it counts as failure
// only when a Python error is also pending.
PyStatus read(PyObject* object, float& out) {
  double wide = PyFloat_AsDouble(object);
  if (wide == -1.0 && PyErr_Occurred() != nullptr) return py_fail(PendingException::fetch());
  out = static_cast<float>(wide);
  return {};
}

// out is written before the error check, so on failure it holds -1.0. Callers rely only on the
// returned status.
PyStatus read(PyObject* object, double& out) {
  out = PyFloat_AsDouble(object);
  if (out == -1.0 && PyErr_Occurred() != nullptr) return py_fail(PendingException::fetch());
  return {};
}

PyStatus read(PyObject* object, bool& out) {
  PyResult<bool> value = extract_bool(object);
  VR_TRY(value);
  out = *value;
  return {};
}

// The text is copied out of the view because the view's storage belongs to the Python object.
PyStatus read(PyObject* object, std::string& out) {
  PyResult<std::string_view> value = extract_str(object);
  VR_TRY(value);
  out = std::string(*value);
  return {};
}

// The phase is read as an unsigned code and bounded to 0..3 before the cast. For example, 2
// becomes the enumerator with that value, and 4 raises ValueError instead of producing an
// out-of-range enum.
PyStatus read(PyObject* object, CompactionPhase& out) {
  std::uint64_t code = 0;
  if (PyStatus ok = read(object, code); !ok) return ok;
  if (code > 3) return py_fail(lazy_value_error("phase code outside 0 to 3"));
  out = static_cast<CompactionPhase>(code);
  return {};
}

PyStatus read(PyObject* object, PropValue& out) {
  PyResult<PropValue> value = py_to_prop_value(object);
  VR_TRY(value);
  out = std::move(*value);
  return {};
}

// The type check comes first so that a non-dict fails with a conversion error naming "dict",
// before py_dict_to_props runs.
PyStatus read(PyObject* object, PropMap& out) {
  if (!PyDict_Check(object)) return py_fail(conversion_type_error(object, "dict"));
  PyResult<PropMap> value = py_dict_to_props(object);
  VR_TRY(value);
  out = std::move(*value);
  return {};
}

// A sparse entry must be a tuple of exactly two items: dimension, then value. Lists and other
// lengths are refused. Each item goes through the read overload that matches its member's type.
PyStatus read(PyObject* object, SparseEntry& out) {
  if (!PyTuple_Check(object) || PyTuple_Size(object) != 2) return py_fail(conversion_type_error(object, "tuple"));
  if (PyStatus ok = read(PyTuple_GetItem(object, 0), out.dim); !ok) return ok;
  return read(PyTuple_GetItem(object, 1), out.value);
}

// String-keyed dicts, in the dict's order.
template <class Map>
PyStatus read_str_keyed(PyObject* object, Map& out) {
  // out is cleared first, so the result holds only this dict's entries; on a failure it keeps the
  // entries read so far. Keys must be str. Each value starts value-initialized before its read.
  if (!PyDict_Check(object)) return py_fail(conversion_type_error(object, "dict"));
  out.clear();
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  for (Py_ssize_t pos = 0; PyDict_Next(object, &pos, &key, &value) != 0;) {
    std::string name;
    if (PyStatus ok = read(key, name); !ok) return ok;
    typename Map::mapped_type item{};
    if (PyStatus ok = read(value, item); !ok) return ok;
    out.emplace(std::move(name), std::move(item));
  }
  return {};
}

PyStatus read(PyObject* object, StringMap& out) { return read_str_keyed(object, out); }
PyStatus read(PyObject* object, std::unordered_map<std::string, std::uint64_t>& out) {
  return read_str_keyed(object, out);
}

// These forward declarations let the templates and fill functions below call one another
// recursively, whatever their definition order. Examples are a list of records, a record holding
// an optional list, or a report holding findings.
template <class T>
PyStatus read(PyObject* object, std::optional<T>& out);
template <class T>
PyStatus read(PyObject* object, std::vector<T>& out);
PyStatus read(PyObject* object, IdBuffer& out);
PyStatus read(PyObject* object, std::variant<NodeViolationTarget, EdgeViolationTarget>& out);
PyStatus fill(PyObject* dict, NodeViewValue& v);
PyStatus fill(PyObject* dict, EdgeViewValue& v);
PyStatus fill(PyObject* dict, NeighborEntryValue& v);
PyStatus fill(PyObject* dict, TraversalHitValue& v);
PyStatus fill(PyObject* dict, TraversalCursorValue& v);
PyStatus fill(PyObject* dict, PropertyRangeCursorValue& v);
PyStatus fill(PyObject* dict, ExportEdgeValue& v);
PyStatus fill(PyObject* dict, PprApproxMetaValue& v);
PyStatus fill(PyObject* dict, SchemaViolationValue& v);
PyStatus fill(PyObject* dict, SchemaValidationReportValue& v);
PyStatus fill(PyObject* dict, GraphSchemaValidationReportEntryValue& v);
PyStatus fill(PyObject* dict, ComponentScrubFindingValue& v);
PyStatus fill(PyObject* dict, DatabaseScrubFindingValue& v);
PyStatus fill(PyObject* dict, SegmentScrubResultValue& v);
PyStatus fill(PyObject* dict, WalScrubResultValue& v);
PyStatus fill(PyObject* dict, OrphanSegmentScrubResultValue& v);
PyStatus fill(PyObject* dict, ManifestScrubSummaryValue& v);

// This constrained overload covers every record type that has a fill overload. It requires a dict
// and then delegates. The non-template overloads above still win for scalar and map types.
template <class T>
  requires requires(PyObject* d, T& v) { fill(d, v); }
PyStatus read(PyObject* object, T& out) {
  if (!PyDict_Check(object)) return py_fail(conversion_type_error(object, "dict"));
  return fill(object, out);
}

// An explicit None clears the optional, while a missing key never reaches here (see field), so the
// default stays. Any other value is read into a fresh T and then moved in.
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

// Only a list is accepted; tuples are refused. out is cleared first, and on a failure it keeps the
// items read before the bad one.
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

// A missing key returns success and leaves out untouched, which is how absent keys keep their
// defaults. The dict lookup returns a borrowed reference, so nothing is released here.
template <class T>
PyStatus field(PyObject* dict, const char* name, T& out) {
  PyObject* value = PyDict_GetItemString(dict, name);
  if (value == nullptr) return {};
  return read(value, out);
}

// Reads the named fields in order; the first failure stops the rest.
struct Filler {
  // The dict is borrowed from the caller and must outlive the chain of calls.
  PyObject* dict;
  // status starts as success. After the first failure, later calls skip their reads, so status
  // holds the first error only.
  PyStatus status{};
  template <class T>
  Filler& operator()(const char* name, T& out) {
    if (status) status = field(dict, name, out);
    return *this;
  }
  // Moves the status out. It is meant to be called once, at the end of a chain.
  PyStatus take() { return std::move(status); }
};

PyStatus fill(PyObject* d, ComponentScrubFindingValue& v) {
  return Filler{d}("component_kind", v.component_kind)("finding_type", v.finding_type)("detail", v.detail).take();
}
PyStatus fill(PyObject* d, DatabaseScrubFindingValue& v) {
  return Filler{d}("component_kind", v.component_kind)("finding_type", v.finding_type)("severity", v.severity)
      ("detail", v.detail).take();
}
// findings is a list of finding dicts, read through the vector overload and then the record
// overload for each element.
PyStatus fill(PyObject* d, SegmentScrubResultValue& v) {
  return Filler{d}("segment_id", v.segment_id)("components_ok", v.components_ok)("bytes_digested", v.bytes_digested)
      ("findings", v.findings).take();
}
PyStatus fill(PyObject* d, WalScrubResultValue& v) {
  return Filler{d}("generation_id", v.generation_id)("role", v.role)("epoch_id", v.epoch_id)("segment_id", v.segment_id)
      ("file_len", v.file_len)("durable_len", v.durable_len)("trailing_bytes", v.trailing_bytes)
      ("records_checked", v.records_checked)("bytes_checked", v.bytes_checked)("findings", v.findings).take();
}
PyStatus fill(PyObject* d, OrphanSegmentScrubResultValue& v) {
  return Filler{d}("segment_id", v.segment_id)("path", v.path)("components_ok", v.components_ok)
      ("bytes_digested", v.bytes_digested)("semantic_checks_skipped", v.semantic_checks_skipped)("findings", v.findings)
      .take();
}
PyStatus fill(PyObject* d, ManifestScrubSummaryValue& v) {
  return Filler{d}("source", v.source)("segment_count", v.segment_count)("pending_flush_count", v.pending_flush_count)
      ("active_wal_generation_id", v.active_wal_generation_id)("next_wal_generation_id", v.next_wal_generation_id)
      .take();
}

// The ids are read as a plain list of unsigned 64-bit ints, then handed to make_id_buffer as a
// whole.
PyStatus read(PyObject* object, IdBuffer& out) {
  std::vector<std::uint64_t> ids;
  if (PyStatus ok = read(object, ids); !ok) return ok;
  out = make_id_buffer(std::move(ids));
  return {};
}

// Only kind "edge" selects an edge target. Any other kind, including a missing "kind" key (kind
// stays empty), gives a node target. out is assigned even when a later field fails, so it then
// holds a partly filled target alongside the error.
PyStatus read(PyObject* object, std::variant<NodeViolationTarget, EdgeViolationTarget>& out) {
  if (!PyDict_Check(object)) return py_fail(conversion_type_error(object, "dict"));
  std::string kind;
  if (PyStatus ok = field(object, "kind", kind); !ok) return ok;
  if (kind == "edge") {
    EdgeViolationTarget edge;
    PyStatus ok =
        Filler{object}("id", edge.id)("label", edge.label)("from_id", edge.from_id)("to_id", edge.to_id).take();
    out = std::move(edge);
    return ok;
  }
  NodeViolationTarget node;
  PyStatus ok = Filler{object}("id", node.id)("labels", node.labels)("key", node.key).take();
  out = std::move(node);
  return ok;
}

// Fields are read in the listed order, and the first failing one stops the rest (see Filler).
PyStatus fill(PyObject* d, NodeViewValue& v) {
  return Filler{d}("id", v.id)("labels", v.labels)("key", v.key)("created_at", v.created_at)
      ("updated_at", v.updated_at)("weight", v.weight)("dense_vector", v.dense_vector)
      ("sparse_vector", v.sparse_vector)("props", v.props).take();
}
PyStatus fill(PyObject* d, EdgeViewValue& v) {
  return Filler{d}("id", v.id)("from_id", v.from_id)("to_id", v.to_id)("label", v.label)("created_at", v.created_at)
      ("updated_at", v.updated_at)("weight", v.weight)("valid_from", v.valid_from)("valid_to", v.valid_to)
      ("props", v.props).take();
}
PyStatus fill(PyObject* d, NeighborEntryValue& v) {
  return Filler{d}("node_id", v.node_id)("edge_id", v.edge_id)("label", v.label)("weight", v.weight)
      ("valid_from", v.valid_from)("valid_to", v.valid_to).take();
}
PyStatus fill(PyObject* d, TraversalHitValue& v) {
  return Filler{d}("node_id", v.node_id)("depth", v.depth)("via_edge_id", v.via_edge_id)("score", v.score).take();
}
PyStatus fill(PyObject* d, TraversalCursorValue& v) {
  return Filler{d}("depth", v.depth)("last_node_id", v.last_node_id).take();
}
// With a "domain" word the value is read as the constructor reads it; without one it is any property
// value, so that a cursor can hold a kind the constructor would refuse.
PyStatus fill(PyObject* d, PropertyRangeCursorValue& v) {
  std::optional<std::string> word;
  // node_id and the optional domain word are read first. A None domain counts as absent here,
  // because of the optional reader.
  if (PyStatus ok = Filler{d}("node_id", v.node_id)("domain", word).take(); !ok) return ok;
  // With no domain, a missing "value" leaves the default, and any property value is accepted.
  if (!word) return field(d, "value", v.value);
  PyResult<RangeDomain> domain = parse_range_domain(*word);
  VR_TRY(domain);
  // With a domain, "value" is mandatory: a missing key raises ValueError. A present value is
  // parsed through parse_range_value under that domain.
  PyObject* given = PyDict_GetItemString(d, "value");
  if (given == nullptr) return py_fail(lazy_value_error("a range cursor with a domain needs a value"));
  PyResult<PropValue> value = parse_range_value(given, *domain);
  VR_TRY(value);
  v.value = std::move(*value);
  return {};
}
PyStatus fill(PyObject* d, ExportEdgeValue& v) {
  return Filler{d}("from_id", v.from_id)("to_id", v.to_id)("edge_label_index", v.edge_label_index)
      ("weight", v.weight).take();
}
PyStatus fill(PyObject* d, PprApproxMetaValue& v) {
  return Filler{d}("residual_tolerance", v.residual_tolerance)("pushes", v.pushes)
      ("max_remaining_residual", v.max_remaining_residual).take();
}
PyStatus fill(PyObject* d, SchemaViolationValue& v) {
  return Filler{d}("path", v.path)("message", v.message)("target", v.target).take();
}
PyStatus fill(PyObject* d, SchemaValidationReportValue& v) {
  return Filler{d}("checked_records", v.checked_records)("violation_count", v.violation_count)
      ("truncated", v.truncated)("scan_limit_hit", v.scan_limit_hit)("violations", v.violations).take();
}
PyStatus fill(PyObject* d, GraphSchemaValidationReportEntryValue& v) {
  return Filler{d}("target_kind", v.target_kind)("label", v.label)("report", v.report).take();
}
PyStatus fill(PyObject* d, SubgraphValue& v) { return Filler{d}("nodes", v.nodes)("edges", v.edges).take(); }
PyStatus fill(PyObject* d, IdArrayValue& v) { return Filler{d}("ids", v.ids).take(); }
// This overload covers any page type that has a next_cursor member. The constraint keeps it from
// competing with the record fills above, and each page's items are read through the element type's
// own overload.
template <class Page>
  requires requires(Page page) { page.next_cursor; }
PyStatus fill(PyObject* d, Page& v) {
  return Filler{d}("items", v.items)("next_cursor", v.next_cursor).take();
}
PyStatus fill(PyObject* d, ShortestPathValue& v) {
  return Filler{d}("nodes", v.nodes)("edges", v.edges)("total_cost", v.total_cost).take();
}
PyStatus fill(PyObject* d, AdjacencyExportValue& v) {
  return Filler{d}("node_ids", v.node_ids)("node_labels", v.node_labels)("node_label_indexes", v.node_label_indexes)
      ("edge_labels", v.edge_labels)("edges", v.edges).take();
}
PyStatus fill(PyObject* d, PprResultValue& v) {
  return Filler{d}("node_ids", v.node_ids)("scores", v.scores)("iterations", v.iterations)("converged", v.converged)
      ("algorithm", v.algorithm)("approx", v.approx).take();
}
PyStatus fill(PyObject* d, VectorHitValue& v) { return Filler{d}("node_id", v.node_id)("score", v.score).take(); }
PyStatus fill(PyObject* d, PatchResultValue& v) {
  return Filler{d}("node_ids", v.node_ids)("edge_ids", v.edge_ids).take();
}
PyStatus fill(PyObject* d, TxnCommitResultValue& v) {
  return Filler{d}("node_ids", v.node_ids)("edge_ids", v.edge_ids)("node_aliases", v.node_aliases)
      ("edge_aliases", v.edge_aliases).take();
}
PyStatus fill(PyObject* d, LabelInfoValue& v) { return Filler{d}("label", v.label)("label_id", v.label_id).take(); }
PyStatus fill(PyObject* d, PropertyIndexInfoValue& v) {
  return Filler{d}("index_id", v.index_id)("label", v.label)("fields", v.fields)("kind", v.kind)("state", v.state)
      ("last_error", v.last_error)("compound", v.compound).take();
}
PyStatus fill(PyObject* d, GraphSchemaCheckReportValue& v) {
  return Filler{d}("operation", v.operation)("checked_records", v.checked_records)
      ("violation_count", v.violation_count)("truncated", v.truncated)("scan_limit_hit", v.scan_limit_hit)
      ("entries", v.entries).take();
}
PyStatus fill(PyObject* d, GraphSchemaDropTargetResultValue& v) {
  return Filler{d}("target_kind", v.target_kind)("label", v.label)("action", v.action).take();
}

// The value is default-constructed, filled from the dict and moved into a new Python object of
// class Def. Because the class is a template argument, each table entry is a plain function
// pointer.
template <class T, ClassDef* Def>
PyResult<OwnedRef> build_filled(PyObject* dict) {
  T value{};
  VR_TRY(fill(dict, value));
  return create_py_object(*Def, std::move(value));
}

// Pairs a Python class name with the function that builds an instance of it from a fields dict.
struct ProbeClass {
  std::string_view name;
  PyResult<OwnedRef> (*build)(PyObject* fields);
};

// The classes built straight from their fill() of the stored fields.
const ProbeClass kFilledClasses[] = {
    {"NodeView", &build_filled<NodeViewValue, &g_node_view_class>},
    {"EdgeView", &build_filled<EdgeViewValue, &g_edge_view_class>},
    {"Subgraph", &build_filled<SubgraphValue, &g_subgraph_class>},
    {"IdArray", &build_filled<IdArrayValue, &g_id_array_class>},
    {"ExportEdge", &build_filled<ExportEdgeValue, &g_export_edge_class>},
    {"AdjacencyExport", &build_filled<AdjacencyExportValue, &g_adjacency_export_class>},
    {"ShortestPath", &build_filled<ShortestPathValue, &g_shortest_path_class>},
    {"IdPageResult", &build_filled<IdPageResultValue, &g_id_page_result_class>},
    {"NodePageResult", &build_filled<NodePageResultValue, &g_node_page_result_class>},
    {"EdgePageResult", &build_filled<EdgePageResultValue, &g_edge_page_result_class>},
    {"NeighborPageResult", &build_filled<NeighborPageResultValue, &g_neighbor_page_result_class>},
    {"TraversalPageResult", &build_filled<TraversalPageResultValue, &g_traversal_page_result_class>},
    {"PropertyRangePageResult", &build_filled<PropertyRangePageResultValue, &g_property_range_page_result_class>},
    {"NeighborEntry", &build_filled<NeighborEntryValue, &g_neighbor_entry_class>},
    {"TraversalHit", &build_filled<TraversalHitValue, &g_traversal_hit_class>},
    {"PatchResult", &build_filled<PatchResultValue, &g_patch_result_class>},
    {"TxnCommitResult", &build_filled<TxnCommitResultValue, &g_txn_commit_result_class>},
    {"PprApproxMeta", &build_filled<PprApproxMetaValue, &g_ppr_approx_meta_class>},
    {"PprResult", &build_filled<PprResultValue, &g_ppr_result_class>},
    {"VectorHit", &build_filled<VectorHitValue, &g_vector_hit_class>},
    {"NodeLabelInfo", &build_filled<LabelInfoValue, &g_node_label_info_class>},
    {"EdgeLabelInfo", &build_filled<LabelInfoValue, &g_edge_label_info_class>},
    {"NodePropertyIndexInfo", &build_filled<PropertyIndexInfoValue, &g_node_property_index_info_class>},
    {"EdgePropertyIndexInfo", &build_filled<PropertyIndexInfoValue, &g_edge_property_index_info_class>},
    {"SchemaViolation", &build_filled<SchemaViolationValue, &g_schema_violation_class>},
    {"SchemaValidationReport", &build_filled<SchemaValidationReportValue, &g_schema_validation_report_class>},
    {"GraphSchemaValidationReportEntry",
     &build_filled<GraphSchemaValidationReportEntryValue, &g_graph_schema_validation_report_entry_class>},
    {"GraphSchemaCheckReport", &build_filled<GraphSchemaCheckReportValue, &g_graph_schema_check_report_class>},
    {"GraphSchemaDropTargetResult",
     &build_filled<GraphSchemaDropTargetResultValue, &g_graph_schema_drop_target_result_class>},
};

// Works like build_filled but takes the fill as a callable, for classes handled inline in
// probe_result rather than through the table.
template <class T, class Fill>
PyResult<OwnedRef> build(ClassDef& def, PyObject* dict, Fill fill_fields) {
  T value{};
  VR_TRY(fill_fields(dict, value));
  return create_py_object(def, std::move(value));
}

}  // namespace

// A non-dict is refused before any name lookup. The names handled inline are tested first, then
// kFilledClasses is scanned in order, and an unknown name raises ValueError. For example,
// "NodeLabelInfo" and "EdgeLabelInfo" both fill a LabelInfoValue but produce objects of different
// classes.
PyResult<OwnedRef> probe_result(std::string_view name, PyObject* d) {
  if (!PyDict_Check(d)) return py_fail(conversion_type_error(d, "dict"));
  if (name == "CompactionStats") {
    return build<CompactionStats>(g_compaction_stats_class, d, [](PyObject* d, CompactionStats& v) -> PyStatus {
      return Filler{d}("segments_merged", v.segments_merged)("nodes_kept", v.nodes_kept)
          ("nodes_removed", v.nodes_removed)("edges_kept", v.edges_kept)("edges_removed", v.edges_removed)
          ("duration_ms", v.duration_ms)("output_segment_id", v.output_segment_id)
          ("nodes_auto_pruned", v.nodes_auto_pruned)("edges_auto_pruned", v.edges_auto_pruned).take();
    });
  }
  // phase goes through the CompactionPhase reader, so a code above 3 fails the whole build.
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
  // segments is a list of segment result dicts, each with its own nested findings list.
  if (name == "ScrubReport") {
    return build<ScrubReportValue>(g_scrub_report_class, d, [](PyObject* d, ScrubReportValue& v) -> PyStatus {
      return Filler{d}("total_components_checked", v.total_components_checked)
          ("total_components_ok", v.total_components_ok)("total_components_failed", v.total_components_failed)
          ("total_bytes_digested", v.total_bytes_digested)("duration_ms", v.duration_ms)("segments", v.segments).take();
    });
  }
  // The manifest, findings, segments, WAL generations and orphan segments each go through the read
  // overload that matches their member type, which reaches the fill overloads declared above.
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
  // These two classes reuse their named fill overloads but are built here, because kFilledClasses
  // does not list them.
  if (name == "OrphanSegmentScrubResult") {
    return build<OrphanSegmentScrubResultValue>(
        g_orphan_segment_scrub_result_class, d,
        [](PyObject* d, OrphanSegmentScrubResultValue& v) { return fill(d, v); });
  }
  if (name == "WalScrubResult") {
    return build<WalScrubResultValue>(g_wal_scrub_result_class, d,
                                      [](PyObject* d, WalScrubResultValue& v) { return fill(d, v); });
  }
  // A linear scan where the first matching name wins. Names handled inline above never reach it.
  for (const ProbeClass& probe : kFilledClasses) {
    if (probe.name == name) return probe.build(d);
  }
  return py_fail(lazy_value_error("no result probe for " + std::string(name)));
}

}  // namespace velvaroot::py
