// Checking stored data against candidate schemas: the chunked scan of one label's nodes or edges, the scan of
// several labels for graph schemas, the verdicts that turn a scan into a refused publication, and the
// side-effect-free graph schema checks.
//
// A scan reads through one read view and changes nothing. Ids of the label are walked in ascending order
// across all sources, looked up a chunk at a time (records deleted, absent or no longer carrying the label are
// skipped and not counted) and checked with the record checks; a violation is counted, kept while fewer than
// max_violations are kept, and never stops the scan. Only scan_limit stops it: once that many records were
// checked and another remains, scan_limit_hit is set. Memory stays bounded by the chunk size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "engine/manifest/label_registry.hpp"
#include "engine/read/read_view.hpp"
#include "schema/schema_catalog.hpp"
#include "schema/schema_runtime.hpp"

namespace velvaroot {

class DatabaseEngine;
struct ManifestState;

struct SchemaScanOptions {
  std::uint64_t max_violations = 100;
  std::uint64_t chunk_size = 4096;
  std::optional<std::uint64_t> scan_limit;

  // The defaults of publications: the first violation decides.
  static SchemaScanOptions for_publication() { return {1, 4096, std::nullopt}; }
};

// Codes 0 to 5; the names are what results show.
enum class GraphSchemaOperationKind : std::uint8_t { Add = 0, Set, Drop, DropAll, CheckAdd, CheckSet };
const char* graph_schema_operation_name(GraphSchemaOperationKind kind) noexcept;

struct SchemaViolationTarget {
  struct Node {
    NodeId id = 0;
    std::string key;
    // In the ascending token order of the node's label set.
    std::vector<std::string> labels;
    friend bool operator==(const Node&, const Node&) = default;
  };
  struct Edge {
    EdgeId id = 0;
    std::string label;
    NodeId from_id = 0;
    NodeId to_id = 0;
    friend bool operator==(const Edge&, const Edge&) = default;
  };
  std::variant<Node, Edge> target;
  friend bool operator==(const SchemaViolationTarget&, const SchemaViolationTarget&) = default;
};

struct SchemaViolation {
  std::string path;
  std::string message;
  SchemaViolationTarget target;
};

struct SchemaValidationReport {
  std::vector<SchemaViolation> violations;
  std::uint64_t checked_records = 0;
  std::uint64_t violation_count = 0;
  bool truncated = false;
  bool scan_limit_hit = false;
};

enum class SchemaTargetKind : std::uint8_t { Node = 0, Edge = 1 };
inline const char* schema_target_kind_name(SchemaTargetKind kind) noexcept {
  return kind == SchemaTargetKind::Node ? "node" : "edge";
}

// One label to scan: its kind, token and the name as the caller wrote it.
struct SchemaTarget {
  SchemaTargetKind kind = SchemaTargetKind::Node;
  LabelId label_id = 0;
  std::string label;
};

struct GraphSchemaValidationReportEntry {
  SchemaTargetKind target_kind = SchemaTargetKind::Node;
  std::string label;
  SchemaValidationReport report;
};

struct GraphSchemaCheckReport {
  GraphSchemaOperationKind operation = GraphSchemaOperationKind::CheckSet;
  std::vector<GraphSchemaValidationReportEntry> entries;
  std::uint64_t checked_records = 0;
  std::uint64_t violation_count = 0;
  bool truncated = false;
  bool scan_limit_hit = false;
};

// The scan of one label against `runtime`, reading through `view` at `read_seq`. `names` names the labels of
// violation targets: a token it cannot name ends the scan with ManifestError "node record {} references
// missing node label_id {}" ("edge record {} references missing edge label_id {}"). Read errors end it too.
Result<SchemaValidationReport> scan_node_label_against_schema(const ReadView& view, SeqNo read_seq,
                                                              const LabelTokenRegistry& names, LabelId label,
                                                              const SchemaRuntime& runtime,
                                                              const SchemaScanOptions& options);
Result<SchemaValidationReport> scan_edge_label_against_schema(const ReadView& view, SeqNo read_seq,
                                                              const LabelTokenRegistry& names, LabelId label,
                                                              const SchemaRuntime& runtime,
                                                              const SchemaScanOptions& options);

// Each target scanned in order with the same options (each its own scan_limit); the first error ends it.
Result<GraphSchemaCheckReport> schema_publication_scan(const ReadView& view, SeqNo read_seq,
                                                       const LabelTokenRegistry& names,
                                                       const std::vector<SchemaTarget>& targets,
                                                       const SchemaRuntime& runtime, const SchemaScanOptions& options,
                                                       GraphSchemaOperationKind operation);

// "schema publication rejected: existing data scan limit exceeded" when the limit was hit; accepted without
// violations; else "schema publication rejected: {first kept violation's message}" or "... existing data
// violates schema" when none was kept (InvalidOperation).
Status schema_publication_verdict(const SchemaValidationReport& report);
Status graph_schema_publication_verdict(const GraphSchemaCheckReport& report);

// The published targets' entries get updated_at_ms = now, and created_at_ms = now too at revision 1.
void stamp_published_schema_times(ManifestState& candidate, const std::vector<SchemaTarget>& targets,
                                  std::int64_t now_ms);

// The checks without side effects, on the caller's thread against one read view: the candidate catalogue is
// exactly the request's schemas (set) or the current catalogue with them added or replaced (add); only the
// request's labels are scanned. Refused before any read: a label named twice ("invalid graph schema:
// duplicate {} target '{}' in check_graph_schema_set"/"..._add"), chunk_size 0 ("invalid graph schema:
// options.chunk_size must be positive"), for add an empty request ("invalid graph schema:
// check_graph_schema_add requires at least one schema"), registration and compilation errors.
Result<GraphSchemaCheckReport> check_graph_schema_set(DatabaseEngine& engine, const GraphSchema& schema,
                                                      const SchemaScanOptions& options);
Result<GraphSchemaCheckReport> check_graph_schema_add(DatabaseEngine& engine, const GraphSchema& schema,
                                                      const SchemaScanOptions& options);

// The check of one candidate node or edge schema against the stored records of its label, without side
// effects (the candidate is registered in a scratch plan over the current catalogue).
Result<SchemaValidationReport> check_node_schema(DatabaseEngine& engine, const std::string& label,
                                                 const NodeSchema& schema, const SchemaScanOptions& options);
Result<SchemaValidationReport> check_edge_schema(DatabaseEngine& engine, const std::string& label,
                                                 const EdgeSchema& schema, const SchemaScanOptions& options);

}  // namespace velvaroot
