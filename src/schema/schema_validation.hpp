// Checking one record against the compiled schemas of its labels.
//
// A check stops at the first broken rule and returns it as a RecordViolation: a path naming the broken part
// ("key", "weight", "properties.age", "from.labels.all_of", ...) and the full message, "schema violation: node
// id {} label {} path {} expected {}; actual {}" (or "... edge id ..."). The commit turns it into an error;
// an existing-data scan counts it and goes on.
//
// Node rules run in six passes (label constraints, key, weight, vectors, properties, undeclared
// properties); each pass visits every applicable schema, in ascending label token order, before the next
// pass starts. An edge has at most one schema: weight, validity, properties, undeclared properties, self
// loops. Endpoint rules need the endpoints' label sets and are checked separately.
//
// The checks are pure, take no lock and allocate only to build the one violation they report.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/engine_error.hpp"
#include "common/function_ref.hpp"
#include "common/records.hpp"
#include "schema/schema_runtime.hpp"

namespace velvaroot {

struct RecordViolation {
  std::string path;
  std::string message;
  friend bool operator==(const RecordViolation&, const RecordViolation&) = default;
};

// The database's dense vector configuration as the node check needs it: the configured dimension and the
// write path's check of one vector (its refusal text goes into the violation).
struct DenseVectorCheck {
  std::uint32_t dimension = 0;
  FunctionRef<Status(std::span<const float>)> validate;
};

// `dense` is null when the database has no dense vector configuration.
std::optional<RecordViolation> validate_node_schema(const SchemaRuntime& runtime, const NodeRecord& node,
                                                    const DenseVectorCheck* dense);
// Does not look at the endpoints.
std::optional<RecordViolation> validate_edge_schema(const SchemaRuntime& runtime, const EdgeRecord& edge);
// An absent label set means that endpoint node does not exist.
std::optional<RecordViolation> check_edge_endpoint_rules(const SchemaRuntime& runtime, const EdgeRecord& edge,
                                                         const std::optional<NodeLabelSet>& from_labels,
                                                         const std::optional<NodeLabelSet>& to_labels);

// The 32-bit weight as violations show it: shortest round-trip digits, ".0" after a whole number, exponent
// form (1e16, 1.5e-5) from 1e16 up and below 1e-4, "NaN", "inf", "-inf".
std::string schema_weight_text(float weight);

}  // namespace velvaroot
