// The label, property-index and schema-check result classes: attributes and representations.
#include "results/schema_results.hpp"

#include <fmt/core.h>

#include "core/py_classes.hpp"
#include "results/result_fields.hpp"

namespace velvaroot::py {

namespace {

// ---- NodeLabelInfo, EdgeLabelInfo ----

template <const char* Name>
std::string label_info_repr(const LabelInfoValue& l) {
  // Name is a template parameter so one function renders both label classes; for example,
  // NodeLabelInfo(label='Person', label_id=3). The label is not escaped.
  return fmt::format("{}(label='{}', label_id={})", Name, l.label, l.label_id);
}

// A const char* template argument must name an object with linkage, so the class names are named
// arrays rather than string literals.
constexpr char kNodeLabelInfo[] = "NodeLabelInfo";
constexpr char kEdgeLabelInfo[] = "EdgeLabelInfo";

// One getter table serves both label classes, because both store a LabelInfoValue.
PyGetSetDef g_label_info_getset[] = {
    VR_STORED_FIELD(LabelInfoValue, label),
    VR_STORED_FIELD(LabelInfoValue, label_id),
    VR_GETSET_END,
};

// A variable template gives each class name its own slot array. The arrays differ only in the
// repr, which embeds the name.
template <const char* Name>
const PyType_Slot kLabelInfoSlots[] = {
    {Py_tp_getset, g_label_info_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<LabelInfoValue, label_info_repr<Name>>>)},
    {0, nullptr},
};

// ---- NodePropertyIndexInfo, EdgePropertyIndexInfo ----

// [{"key": "age", "source": "property"}]: each map's entries in ascending key order, keys and values
// quoted and escaped.
std::string field_maps_text(const std::vector<StringMap>& maps) {
  // Trace: one map {key: age, source: property} renders as [{"key": "age", "source": "property"}].
  // `first` places the separators inside a map, and `i` places them between maps. An empty vector
  // renders as [], and an empty map as {}.
  std::string out = "[";
  for (std::size_t i = 0; i < maps.size(); ++i) {
    if (i > 0) out += ", ";
    out += '{';
    bool first = true;
    for (const auto& [key, value] : maps[i]) {
      if (!first) out += ", ";
      first = false;
      out += debug_str(key) + ": " + debug_str(value);
    }
    out += '}';
  }
  out += ']';
  return out;
}

// The build error stays out of the text: it can be long, and `last_error` carries it.
template <const char* Name>
std::string index_info_repr(const PropertyIndexInfoValue& i) {
  // compound renders in lowercase as true or false through bool_word, and fields goes through
  // field_maps_text.
  return fmt::format("{}(index_id={}, label='{}', fields={}, kind='{}', state='{}', compound={})", Name, i.index_id,
                     i.label, field_maps_text(i.fields), i.kind, i.state, bool_word(i.compound));
}

constexpr char kNodePropertyIndexInfo[] = "NodePropertyIndexInfo";
constexpr char kEdgePropertyIndexInfo[] = "EdgePropertyIndexInfo";

// last_error is readable here even though the repr leaves it out.
PyGetSetDef g_index_info_getset[] = {
    VR_STORED_FIELD(PropertyIndexInfoValue, index_id),
    VR_STORED_FIELD(PropertyIndexInfoValue, label),
    VR_STORED_FIELD(PropertyIndexInfoValue, fields),
    VR_STORED_FIELD(PropertyIndexInfoValue, kind),
    VR_STORED_FIELD(PropertyIndexInfoValue, state),
    VR_STORED_FIELD(PropertyIndexInfoValue, last_error),
    VR_STORED_FIELD(PropertyIndexInfoValue, compound),
    VR_GETSET_END,
};

// Same scheme as the label slots: one slot array per class name, sharing the getter table.
template <const char* Name>
const PyType_Slot kIndexInfoSlots[] = {
    {Py_tp_getset, g_index_info_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<PropertyIndexInfoValue, index_info_repr<Name>>>)},
    {0, nullptr},
};

// ---- SchemaViolation ----

// Fills a new dict key by key, in insertion order; the first failed conversion is kept and returned.
class DictBuilder {
 public:
  // A failed PyDict_New is an interpreter failure raised at construction, before any put.
  DictBuilder() : dict_(checked_new(PyDict_New())) {}
  DictBuilder& put(const char* key, PyResult<OwnedRef> value) {
    // After a failure, later puts return unchanged. Their value arguments are still built before
    // each call, and those results are dropped.
    if (!status_) return *this;
    if (!value) {
      // The failed conversion's error is kept in status_ so that take() can return it.
      status_ = py_fail(std::move(value.error()));
    } else if (PyDict_SetItemString(dict_.get(), key, value->get()) < 0) {
      // A failed insertion does not go into status_; it is reported at once as an interpreter
      // failure.
      python_api_failed();
    }
    return *this;
  }
  PyResult<OwnedRef> take() {
    // If any conversion failed, its error is returned instead of the partly filled dict.
    VR_TRY(status_);
    return std::move(dict_);
  }

 private:
  OwnedRef dict_;
  PyStatus status_;
};

// A new dict on every read, its keys in a fixed order by target kind.
PyResult<OwnedRef> violation_target(PyObject* self) {
  auto borrow = SharedBorrow<SchemaViolationValue>::take(self);
  VR_TRY(borrow);
  // A node target gives kind, id, labels and key. An edge target gives kind, id, label, from_id
  // and to_id. Dict order is the order of the put calls.
  if (const auto* node = std::get_if<NodeViolationTarget>(&borrow->value().target)) {
    return DictBuilder()
        .put("kind", make_str("node"))
        .put("id", field_to_py(node->id))
        .put("labels", field_to_py(node->labels))
        .put("key", field_to_py(node->key))
        .take();
  }
  // Anything that is not a node target is read as the edge alternative.
  const auto& edge = std::get<EdgeViolationTarget>(borrow->value().target);
  return DictBuilder()
      .put("kind", make_str("edge"))
      .put("id", field_to_py(edge.id))
      .put("label", field_to_py(edge.label))
      .put("from_id", field_to_py(edge.from_id))
      .put("to_id", field_to_py(edge.to_id))
      .take();
}

std::string violation_repr(const SchemaViolationValue& v) {
  // The path and message are put between single quotes as is, without debug_str escaping.
  return fmt::format("SchemaViolation(path='{}', message='{}')", v.path, v.message);
}

PyGetSetDef g_violation_getset[] = {
    VR_STORED_FIELD(SchemaViolationValue, path),
    VR_STORED_FIELD(SchemaViolationValue, message),
    VR_COMPUTED_FIELD("target", violation_target),
    VR_GETSET_END,
};

const PyType_Slot g_violation_slots[] = {
    {Py_tp_getset, g_violation_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<SchemaViolationValue, violation_repr>>)},
    {0, nullptr},
};

// ---- SchemaValidationReport ----

using Report = SchemaValidationReportValue;

// The two flags render in lowercase through bool_word. The violations are left to their attribute.
std::string report_repr(const Report& r) {
  return fmt::format("SchemaValidationReport(checked_records={}, violation_count={}, truncated={}, scan_limit_hit={})",
                     r.checked_records, r.violation_count, bool_word(r.truncated), bool_word(r.scan_limit_hit));
}

// Each read of violations builds a new list of new SchemaViolation instances, each holding a copy,
// so changing that list never touches the report.
PyGetSetDef g_report_getset[] = {
    VR_STORED_FIELD(Report, checked_records),
    VR_STORED_FIELD(Report, violation_count),
    VR_STORED_FIELD(Report, truncated),
    VR_STORED_FIELD(Report, scan_limit_hit),
    VR_COMPUTED_FIELD("violations", (copied_list<Report, &Report::violations, &g_schema_violation_class>)),
    VR_GETSET_END,
};

const PyType_Slot g_report_slots[] = {
    {Py_tp_getset, g_report_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<Report, report_repr>>)},
    {0, nullptr},
};

// ---- GraphSchemaValidationReportEntry ----

using Entry = GraphSchemaValidationReportEntryValue;

// The nested report is left out of the text; it is read through the report attribute.
std::string entry_repr(const Entry& e) {
  return fmt::format("GraphSchemaValidationReportEntry(target_kind='{}', label='{}')", e.target_kind, e.label);
}

// report returns a new SchemaValidationReport instance holding a copy on every read.
PyGetSetDef g_entry_getset[] = {
    VR_STORED_FIELD(Entry, target_kind),
    VR_STORED_FIELD(Entry, label),
    VR_COMPUTED_FIELD("report", (copied_record<Entry, &Entry::report, &g_schema_validation_report_class>)),
    VR_GETSET_END,
};

const PyType_Slot g_entry_slots[] = {
    {Py_tp_getset, g_entry_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<Entry, entry_repr>>)},
    {0, nullptr},
};

// ---- GraphSchemaCheckReport ----

using CheckReport = GraphSchemaCheckReportValue;

// Entries are shown as a count, not their contents; for example, entries=2.
std::string check_report_repr(const CheckReport& r) {
  return fmt::format("GraphSchemaCheckReport(operation='{}', entries={}, checked_records={}, violation_count={})",
                     r.operation, r.entries.size(), r.checked_records, r.violation_count);
}

// truncated and scan_limit_hit are exposed here though the repr leaves them out. entries yields
// new GraphSchemaValidationReportEntry instances on every read.
PyGetSetDef g_check_report_getset[] = {
    VR_STORED_FIELD(CheckReport, operation),
    VR_STORED_FIELD(CheckReport, checked_records),
    VR_STORED_FIELD(CheckReport, violation_count),
    VR_STORED_FIELD(CheckReport, truncated),
    VR_STORED_FIELD(CheckReport, scan_limit_hit),
    VR_COMPUTED_FIELD("entries",
                      (copied_list<CheckReport, &CheckReport::entries, &g_graph_schema_validation_report_entry_class>)),
    VR_GETSET_END,
};

const PyType_Slot g_check_report_slots[] = {
    {Py_tp_getset, g_check_report_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<CheckReport, check_report_repr>>)},
    {0, nullptr},
};

// ---- GraphSchemaDropTargetResult ----

using DropTarget = GraphSchemaDropTargetResultValue;

// All three fields are plain strings put between single quotes without escaping.
std::string drop_target_repr(const DropTarget& d) {
  return fmt::format("GraphSchemaDropTargetResult(target_kind='{}', label='{}', action='{}')", d.target_kind, d.label,
                     d.action);
}

PyGetSetDef g_drop_target_getset[] = {
    VR_STORED_FIELD(DropTarget, target_kind),
    VR_STORED_FIELD(DropTarget, label),
    VR_STORED_FIELD(DropTarget, action),
    VR_GETSET_END,
};

const PyType_Slot g_drop_target_slots[] = {
    {Py_tp_getset, g_drop_target_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<DropTarget, drop_target_repr>>)},
    {0, nullptr},
};

}  // namespace

// Class documentation: what Python shows as the class's __doc__.
constexpr const char* kNodeLabelInfoClassDoc =
    "A node label and its id.\n"
    "\n"
    "Attributes:\n"
    "    label (str): the name.\n"
    "    label_id (int): the id";
constexpr const char* kEdgeLabelInfoClassDoc =
    "An edge label and its id.\n"
    "\n"
    "Attributes:\n"
    "    label (str): the name.\n"
    "    label_id (int): the id";
constexpr const char* kNodePropertyIndexInfoClassDoc =
    "A secondary index declared on node properties.\n"
    "\n"
    "Attributes:\n"
    "    index_id (int): the index id.\n"
    "    label (str): the node label.\n"
    "    kind (str): \"equality\" or \"range\".\n"
    "    fields (list[dict]): the indexed fields, {\"source\": \"property\", \"key\": ...} or\n"
    "        {\"source\": \"metadata\", \"field\": ...}.\n"
    "    compound (bool): True for more than one field.\n"
    "    state (str): \"building\", \"ready\" or \"failed\".\n"
    "    last_error (str | None): why the build failed";
constexpr const char* kEdgePropertyIndexInfoClassDoc =
    "A secondary index declared on edge properties.\n"
    "\n"
    "Attributes:\n"
    "    index_id (int): the index id.\n"
    "    label (str): the edge label.\n"
    "    kind (str): \"equality\" or \"range\".\n"
    "    fields (list[dict]): the indexed fields.\n"
    "    compound (bool): True for more than one field.\n"
    "    state (str): \"building\", \"ready\" or \"failed\".\n"
    "    last_error (str | None): why the build failed";
constexpr const char* kSchemaValidationReportClassDoc =
    "The result of checking stored records against a schema.\n"
    "\n"
    "Attributes:\n"
    "    checked_records (int): records checked.\n"
    "    violation_count (int): violations found.\n"
    "    violations (list[SchemaViolation]): the violations collected (at most max_violations).\n"
    "    truncated (bool): True when the check stopped at max_violations.\n"
    "    scan_limit_hit (bool): True when it stopped at scan_limit";
constexpr const char* kSchemaViolationClassDoc =
    "One record that breaks a schema.\n"
    "\n"
    "Attributes:\n"
    "    target (dict): the record ({\"kind\": \"node\" | \"edge\", \"id\": int, ...}).\n"
    "    path (str): the part of the record at fault, e.g. \"props.age\".\n"
    "    message (str): what rule it breaks";
constexpr const char* kGraphSchemaValidationReportEntryClassDoc =
    "The check of one target (label) of a graph schema.\n"
    "\n"
    "Attributes:\n"
    "    target_kind (str): \"node\" or \"edge\".\n"
    "    label (str): the label.\n"
    "    report (SchemaValidationReport): its check";
constexpr const char* kGraphSchemaCheckReportClassDoc =
    "The result of checking stored data against a graph schema.\n"
    "\n"
    "Attributes:\n"
    "    operation (str): \"check_set\", \"check_add\", or the publishing operation.\n"
    "    checked_records (int), violation_count (int), truncated (bool), scan_limit_hit (bool).\n"
    "    entries (list[GraphSchemaValidationReportEntry]): one per target";
constexpr const char* kGraphSchemaDropTargetResultClassDoc =
    "One schema dropped or kept by a graph schema change.\n"
    "\n"
    "Attributes:\n"
    "    target_kind (str): \"node\" or \"edge\".\n"
    "    label (str): the label.\n"
    "    action (str): what happened to its schema";

// The node and edge label classes share LabelInfoValue storage and getters and differ only in
// name, doc and slot array. The two index classes are built the same way.
ClassDef g_node_label_info_class =
    make_class_def<LabelInfoValue>(kNodeLabelInfo, kNodeLabelInfoClassDoc, kLabelInfoSlots<kNodeLabelInfo>);
ClassDef g_edge_label_info_class =
    make_class_def<LabelInfoValue>(kEdgeLabelInfo, kEdgeLabelInfoClassDoc, kLabelInfoSlots<kEdgeLabelInfo>);
ClassDef g_node_property_index_info_class =
    make_class_def<PropertyIndexInfoValue>(kNodePropertyIndexInfo, kNodePropertyIndexInfoClassDoc, kIndexInfoSlots<kNodePropertyIndexInfo>);
ClassDef g_edge_property_index_info_class =
    make_class_def<PropertyIndexInfoValue>(kEdgePropertyIndexInfo, kEdgePropertyIndexInfoClassDoc, kIndexInfoSlots<kEdgePropertyIndexInfo>);
// The copied_list getter of SchemaValidationReport.violations points at this class.
ClassDef g_schema_violation_class =
    make_class_def<SchemaViolationValue>("SchemaViolation", kSchemaViolationClassDoc, g_violation_slots);
ClassDef g_schema_validation_report_class = make_class_def<Report>("SchemaValidationReport", kSchemaValidationReportClassDoc, g_report_slots);
ClassDef g_graph_schema_validation_report_entry_class =
    make_class_def<Entry>("GraphSchemaValidationReportEntry", kGraphSchemaValidationReportEntryClassDoc, g_entry_slots);
// The copied_record getter for GraphSchemaPublishResult.validation reaches this class by address.
ClassDef g_graph_schema_check_report_class =
    make_class_def<CheckReport>("GraphSchemaCheckReport", kGraphSchemaCheckReportClassDoc, g_check_report_slots);
ClassDef g_graph_schema_drop_target_result_class =
    make_class_def<DropTarget>("GraphSchemaDropTargetResult", kGraphSchemaDropTargetResultClassDoc, g_drop_target_slots);

}  // namespace velvaroot::py
