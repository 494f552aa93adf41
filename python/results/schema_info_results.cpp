// NodeSchemaInfo, EdgeSchemaInfo and GraphSchemaPublishResult: attributes and representations, and the
// conversions of schema check and publication results from the engine.
#include "results/schema_info_results.hpp"

#include <fmt/core.h>

#include "core/py_classes.hpp"
#include "requests/request_schemas.hpp"
#include "results/result_fields.hpp"

namespace velvaroot::py {

namespace {

// Getter for `schema`. It holds a shared borrow of the instance while ToDict converts the stored
// schema, so every read returns a new dict. ToDict's parameter type is tied to Info::schema, so a
// mismatched converter fails to compile.
template <class Info, PyResult<OwnedRef> (*ToDict)(const decltype(Info::schema)&)>
PyResult<OwnedRef> schema_dict(PyObject* self) {
  auto borrow = SharedBorrow<Info>::take(self);
  VR_TRY(borrow);
  return ToDict(borrow->value().schema);
}

// Reads `label` through field_to_py under a shared borrow, the same path a stored-field getter
// takes.
template <class Info>
PyResult<OwnedRef> label_of(PyObject* self) {
  auto borrow = SharedBorrow<Info>::take(self);
  VR_TRY(borrow);
  return field_to_py(borrow->value().label);
}

// The label is put between single quotes as is, without debug_str escaping; for example,
// NodeSchemaInfo(label='Person').
std::string node_info_repr(const NodeSchemaInfo& i) {
  return fmt::format("NodeSchemaInfo(label='{}')", i.label);
}
std::string edge_info_repr(const EdgeSchemaInfo& i) {
  return fmt::format("EdgeSchemaInfo(label='{}')", i.label);
}

// The template arguments are wrapped in parentheses because their comma would otherwise split the
// macro argument.
PyGetSetDef g_node_info_getset[] = {
    VR_COMPUTED_FIELD("label", label_of<NodeSchemaInfo>),
    VR_COMPUTED_FIELD("schema", (schema_dict<NodeSchemaInfo, &node_schema_to_py_dict>)),
    VR_GETSET_END,
};
// The {0, nullptr} entry ends the slot list that make_class_def receives.
const PyType_Slot g_node_info_slots[] = {
    {Py_tp_getset, g_node_info_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<NodeSchemaInfo, node_info_repr>>)},
    {0, nullptr},
};

PyGetSetDef g_edge_info_getset[] = {
    VR_COMPUTED_FIELD("label", label_of<EdgeSchemaInfo>),
    VR_COMPUTED_FIELD("schema", (schema_dict<EdgeSchemaInfo, &edge_schema_to_py_dict>)),
    VR_GETSET_END,
};
const PyType_Slot g_edge_info_slots[] = {
    {Py_tp_getset, g_edge_info_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<EdgeSchemaInfo, edge_info_repr>>)},
    {0, nullptr},
};

using Publish = GraphSchemaPublishResultValue;

// Only the operation and the two target counts are shown. Validation, the schema lists and the
// drop targets are left to their attributes.
std::string publish_repr(const Publish& p) {
  return fmt::format("GraphSchemaPublishResult(operation='{}', targets_published={}, targets_dropped={})", p.operation,
                     p.targets_published, p.targets_dropped);
}

// The operation and counts convert straight from their fields. Validation, the schemas and the
// drop targets become new instances of their classes on every read, each holding a copy of the
// stored value.
PyGetSetDef g_publish_getset[] = {
    VR_STORED_FIELD(Publish, operation),
    VR_COMPUTED_FIELD("validation", (copied_record<Publish, &Publish::validation, &g_graph_schema_check_report_class>)),
    VR_STORED_FIELD(Publish, targets_published),
    VR_STORED_FIELD(Publish, targets_dropped),
    VR_STORED_FIELD(Publish, node_schemas_dropped),
    VR_STORED_FIELD(Publish, edge_schemas_dropped),
    VR_COMPUTED_FIELD("node_schemas", (copied_list<Publish, &Publish::node_schemas, &g_node_schema_info_class>)),
    VR_COMPUTED_FIELD("edge_schemas", (copied_list<Publish, &Publish::edge_schemas, &g_edge_schema_info_class>)),
    VR_COMPUTED_FIELD("drop_targets",
                      (copied_list<Publish, &Publish::drop_targets, &g_graph_schema_drop_target_result_class>)),
    VR_GETSET_END,
};
const PyType_Slot g_publish_slots[] = {
    {Py_tp_getset, g_publish_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<Publish, publish_repr>>)},
    {0, nullptr},
};

}  // namespace

// Class documentation: what Python shows as the class's __doc__.
constexpr const char* kNodeSchemaInfoClassDoc =
    "The schema of a node label.\n"
    "\n"
    "Attributes:\n"
    "    label (str): the node label.\n"
    "    schema (dict): the schema as stored (every rule with its defaults filled in)";
constexpr const char* kEdgeSchemaInfoClassDoc =
    "The schema of an edge label.\n"
    "\n"
    "Attributes:\n"
    "    label (str): the edge label.\n"
    "    schema (dict): the schema as stored";
constexpr const char* kGraphSchemaPublishResultClassDoc =
    "The result of set_graph_schema, alter_graph_schema or drop_graph_schema.\n"
    "\n"
    "Attributes:\n"
    "    operation (str): \"set\", \"add\", \"drop\" or \"drop_all\".\n"
    "    validation (GraphSchemaCheckReport | None): the check of the stored data.\n"
    "    targets_published (int), targets_dropped (int): counts.\n"
    "    node_schemas_dropped (int), edge_schemas_dropped (int): counts.\n"
    "    node_schemas (list[NodeSchemaInfo]), edge_schemas (list[EdgeSchemaInfo]): published schemas.\n"
    "    drop_targets (list[GraphSchemaDropTargetResult]): what was dropped";

// The copied_list and copied_record getters reach these globals by address, for example
// node_schemas through g_node_schema_info_class.
ClassDef g_node_schema_info_class = make_class_def<NodeSchemaInfo>("NodeSchemaInfo", kNodeSchemaInfoClassDoc, g_node_info_slots);
ClassDef g_edge_schema_info_class = make_class_def<EdgeSchemaInfo>("EdgeSchemaInfo", kEdgeSchemaInfoClassDoc, g_edge_info_slots);
ClassDef g_graph_schema_publish_result_class =
    make_class_def<Publish>("GraphSchemaPublishResult", kGraphSchemaPublishResultClassDoc, g_publish_slots);

// Paths, messages, labels and keys are moved out of the engine report, leaving its violations
// moved-from. Counts and flags are copied.
SchemaValidationReportValue schema_validation_report_from_engine(SchemaValidationReport&& report) {
  SchemaValidationReportValue out;
  out.checked_records = report.checked_records;
  out.violation_count = report.violation_count;
  out.truncated = report.truncated;
  out.scan_limit_hit = report.scan_limit_hit;
  out.violations.reserve(report.violations.size());
  for (SchemaViolation& v : report.violations) {
    SchemaViolationValue value;
    value.path = std::move(v.path);
    value.message = std::move(v.message);
    // A target that is not the node alternative is read as the edge alternative.
    if (auto* node = std::get_if<SchemaViolationTarget::Node>(&v.target.target)) {
      // The fields follow the order id, labels, key, which the Python target dict repeats.
      value.target = NodeViolationTarget{node->id, std::move(node->labels), std::move(node->key)};
    } else {
      auto& edge = std::get<SchemaViolationTarget::Edge>(v.target.target);
      value.target = EdgeViolationTarget{edge.id, std::move(edge.label), edge.from_id, edge.to_id};
    }
    out.violations.push_back(std::move(value));
  }
  return out;
}

GraphSchemaCheckReportValue graph_schema_check_report_from_engine(GraphSchemaCheckReport&& report) {
  GraphSchemaCheckReportValue out;
  // The engine's operation value becomes its public name string, which the operation attribute
  // returns.
  out.operation = graph_schema_operation_name(report.operation);
  out.checked_records = report.checked_records;
  out.violation_count = report.violation_count;
  out.truncated = report.truncated;
  out.scan_limit_hit = report.scan_limit_hit;
  // Each entry's nested report goes through the same conversion as a single-schema check, so
  // entries expose SchemaValidationReport instances.
  for (GraphSchemaValidationReportEntry& entry : report.entries) {
    out.entries.push_back({schema_target_kind_name(entry.target_kind), std::move(entry.label),
                           schema_validation_report_from_engine(std::move(entry.report))});
  }
  return out;
}

GraphSchemaPublishResultValue graph_schema_publish_result_from_engine(GraphSchemaResult&& result) {
  GraphSchemaPublishResultValue out;
  out.operation = graph_schema_operation_name(result.operation);
  // The publish's own operation is written into the validation report before conversion, so
  // validation.operation names the publishing operation, as the class doc describes.
  result.validation.operation = result.operation;
  out.validation = graph_schema_check_report_from_engine(std::move(result.validation));
  out.targets_published = result.targets_published;
  out.targets_dropped = result.targets_dropped;
  out.node_schemas_dropped = result.node_schemas_dropped;
  out.edge_schemas_dropped = result.edge_schemas_dropped;
  // The schemas are moved as they are, because the value keeps them in the same public form.
  out.node_schemas = std::move(result.node_schemas);
  out.edge_schemas = std::move(result.edge_schemas);
  for (const GraphSchemaDropTargetResult& d : result.drop_targets) {
    // The loop reads drop targets by const reference, so each label is copied rather than moved;
    // action() supplies the action text.
    out.drop_targets.push_back({schema_target_kind_name(d.target_kind), d.label, d.action()});
  }
  return out;
}

}  // namespace velvaroot::py
