/*
 * Linear lookups over the catalogue rows. GQL names match ignoring ASCII case and request names
 * match exactly. Each lookup returns the first matching row, or null when none matches.
 */
#include "common/function_catalogue.hpp"
#include "common/unicode_text.hpp"

namespace velvaroot {

// Scans the rows in enum order, so "STARTNODE" and "startnode" both find the startNode row.
const FunctionEntry* function_by_gql_name(std::string_view name) noexcept {
  for (const FunctionEntry& entry : kFunctionCatalogue) {
    if (ascii_iequals(entry.gql_name, name)) return &entry;
  }
  return nullptr;
}

const FunctionEntry* function_by_request_name(std::string_view name) noexcept {
  for (const FunctionEntry& entry : kFunctionCatalogue) {
    if (entry.request_name == name) return &entry;
  }
  return nullptr;
}

bool is_gql_path_id_function(std::string_view name) noexcept {
  for (const std::string_view entry : kGqlPathIdFunctions) {
    if (ascii_iequals(entry, name)) return true;
  }
  return false;
}

}  // namespace velvaroot
