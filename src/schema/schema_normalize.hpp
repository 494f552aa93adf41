// From declared schemas (label names) to stored entries (label tokens) and back.
//
// normalize_node_schema / normalize_edge_schema apply every rule of a declaration in a fixed order and report
// the first broken one as InvalidOperation "invalid schema: ...". The checks shared with the stored catalogue
// (numeric bounds, enum lists) report the stored form's "invalid schema manifest: " messages, which a
// declaration rewrites to "invalid schema: " with the same remainder.
//
// The conversions to entries resolve label names through the caller's resolver, in the order all_of, any_of,
// none_of, so new tokens are given out in the order the names are met; they fail only through the resolver.
// The reverse conversions name tokens through the caller's lookup and fail with ManifestErrors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/engine_error.hpp"
#include "common/function_ref.hpp"
#include "schema/schema_catalog.hpp"

namespace velvaroot {

Status normalize_node_schema(const NodeSchema& schema);
Status normalize_edge_schema(const EdgeSchema& schema);

// The identity a registration gives an entry.
struct SchemaIdentity {
  std::uint64_t schema_id = 0;
  std::uint64_t revision = 0;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
};

// Turns a node label name into a node label token (existing or newly assigned), or fails.
using NodeLabelResolver = FunctionRef<Result<LabelId>(std::string_view)>;

// Conversions of checked declarations. Label lists become sorted, repeat-free token lists; an empty rule is
// stored absent.
Result<NodeSchemaManifestEntry> node_schema_to_entry(const NodeSchema& schema, LabelId label_id,
                                                     const SchemaIdentity& identity, NodeLabelResolver resolve);
Result<EdgeSchemaManifestEntry> edge_schema_to_entry(const EdgeSchema& schema, LabelId label_id,
                                                     const SchemaIdentity& identity, NodeLabelResolver resolve);

// Token to name; nullptr for a token without a name.
using LabelNameLookup = FunctionRef<const std::string*(LabelId)>;

// Reverse conversions: "node schema {schema_id} references missing node label label_id {label_id}" ("edge
// schema ... missing edge label ...") for the entry's own label, "schema references missing node label
// label_id {}" for a rule token (ManifestError).
Result<NodeSchemaInfo> node_schema_materialize(const NodeSchemaManifestEntry& entry, LabelNameLookup node_names);
Result<EdgeSchemaInfo> edge_schema_materialize(const EdgeSchemaManifestEntry& entry, LabelNameLookup edge_names,
                                               LabelNameLookup node_names);

}  // namespace velvaroot
