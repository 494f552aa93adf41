// Schema items of ALTER / CHECK CURRENT GRAPH TYPE to node and edge schemas: each NODE Label = {...} or
// EDGE Label = {...} is checked (label rules, a label named twice for one kind), its map read key by key
// with fixed defaults, and the finished schema validated exactly as a direct schema publication would be.
//
// Reading only shapes; limits on counts, names, bounds and enum values are schema validation's. Every error
// is GqlSemantic InvalidParameter at the span of what it rejects (the label, the key, the value, or for a
// validation failure the whole item); the first error drops everything built.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "engine/ext/schema_requests.hpp"
#include "gql/parser/ast.hpp"
#include "gql/ddl/schema_value.hpp"
#include "schema/schema_catalog.hpp"

namespace velvaroot {

// The items, in order, as one GraphSchema; an empty list gives an empty one.
Result<GraphSchema> gql_schema_from_map(const std::vector<GqlSchemaItem>& items, const GqlSchemaValueContext& context);

// Adds `label` to `seen`; a label already there is "duplicate {kind_word} schema target '{label}'" at `span`.
Status gql_check_duplicate_schema_target(std::set<std::string, std::less<>>& seen, const std::string& label,
                                         std::string_view kind_word, const SourceSpan& span);

// One NodeSet per node schema in order, then one EdgeSet per edge schema; the schema is left as it was.
std::vector<GraphSchemaAlteration> gql_graph_schema_to_operations(const GraphSchema& graph_schema);

// A label name through the label rules; their InvalidOperation becomes GqlSemantic InvalidParameter with the
// same message at `span`, any other error passes unchanged.
Status gql_check_schema_label(std::string_view label, const SourceSpan& span);

// The `properties` value of a node or edge schema map: property name -> rule, ordered by name.
Result<PropertySchemaMap> gql_property_schemas_from_map(const GqlSchemaValue& value);
// "bool", "int", "uint", "float", "number", "string", "bytes", "array", "map", exactly; any other text is
// "invalid schema value type '{}'" at `span`.
Result<SchemaValueType> gql_schema_value_type_from_name(std::string_view name, const SourceSpan& span);

}  // namespace velvaroot
