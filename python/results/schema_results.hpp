// The values behind the label, property-index and schema-check result classes: NodeLabelInfo,
// EdgeLabelInfo, NodePropertyIndexInfo, EdgePropertyIndexInfo, SchemaViolation, SchemaValidationReport,
// GraphSchemaValidationReportEntry, GraphSchemaCheckReport and GraphSchemaDropTargetResult.
//
// Labels appear by name, never by token, except as the label_id of the label info classes. The node and
// edge twins of a class share one value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/py_lists.hpp"

namespace velvaroot::py {

struct LabelInfoValue {
  std::string label;
  std::uint32_t label_id = 0;
};

struct PropertyIndexInfoValue {
  std::uint64_t index_id = 0;
  std::string label;
  // One map per indexed field, in index field order: {"key": name, "source": "property"} or
  // {"field": name, "source": "metadata"}.
  std::vector<StringMap> fields;
  // "equality" or "range".
  std::string kind;
  // "building", "ready" or "failed".
  std::string state;
  std::optional<std::string> last_error;
  bool compound = false;
};

struct NodeViolationTarget {
  std::uint64_t id = 0;
  std::vector<std::string> labels;
  std::string key;
};

struct EdgeViolationTarget {
  std::uint64_t id = 0;
  std::string label;
  std::uint64_t from_id = 0;
  std::uint64_t to_id = 0;
};

struct SchemaViolationValue {
  std::string path;
  std::string message;
  std::variant<NodeViolationTarget, EdgeViolationTarget> target;
};

struct SchemaValidationReportValue {
  std::uint64_t checked_records = 0;
  std::uint64_t violation_count = 0;
  bool truncated = false;
  bool scan_limit_hit = false;
  std::vector<SchemaViolationValue> violations;
};

struct GraphSchemaValidationReportEntryValue {
  // "node" or "edge".
  std::string target_kind;
  std::string label;
  SchemaValidationReportValue report;
};

struct GraphSchemaCheckReportValue {
  // "add", "set", "drop", "drop_all", "check_add" or "check_set".
  std::string operation;
  std::uint64_t checked_records = 0;
  std::uint64_t violation_count = 0;
  bool truncated = false;
  bool scan_limit_hit = false;
  std::vector<GraphSchemaValidationReportEntryValue> entries;
};

struct GraphSchemaDropTargetResultValue {
  // "node" or "edge".
  std::string target_kind;
  std::string label;
  // "dropped" or "not_found".
  std::string action;
};

}  // namespace velvaroot::py
