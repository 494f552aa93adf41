// Stored schemas and schema violations as GQL maps, for SHOW and CHECK result rows. The maps use the key
// names and tagged forms of the schema maps that ALTER and CHECK accept, so a shown schema can be written
// back as it reads: an unsigned integer is {type: "uint", value: "<decimal digits>"}, a byte string
// {type: "bytes", value: [0..255, ...]}, and every node or edge id is such a tagged uint.
//
// Every map keeps its keys in ascending byte order; an unset optional count or bound is Null, an unset rule
// is Null, an empty property list is an empty Map. Nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/property_value.hpp"
#include "engine/ext/schema_checks.hpp"
#include "gql/check/value.hpp"
#include "schema/schema_catalog.hpp"

namespace velvaroot {

GqlValue gql_tagged_uint_value(std::uint64_t value);
// Null, Bool, Int, Float and String as themselves; UInt and Bytes tagged; arrays and maps element-wise.
GqlValue gql_schema_value_to_gql(const PropValue& value);

GqlValue gql_node_schema_to_map(const NodeSchema& schema);
GqlValue gql_edge_schema_to_map(const EdgeSchema& schema);
GqlValue gql_property_schemas_to_map(const PropertySchemaMap& properties);
GqlValue gql_numeric_field_schema_to_map(const std::optional<NumericFieldSchemaRule>& rule);
template <class Rule>
GqlValue gql_endpoint_rule_to_map(const std::optional<Rule>& rule);
GqlValue gql_schema_violation_to_map(const SchemaViolation& violation);

// One row per schema, in list order: "node" or "edge", the label, the schema map.
std::vector<std::vector<GqlValue>> gql_node_schema_rows(std::vector<NodeSchemaInfo> schemas);
std::vector<std::vector<GqlValue>> gql_edge_schema_rows(std::vector<EdgeSchemaInfo> schemas);

}  // namespace velvaroot
