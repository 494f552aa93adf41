#include "common/function_catalogue.hpp"

namespace velvaroot {

namespace {

bool iequals_ascii_name(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const FunctionEntry* function_by_gql_name(std::string_view name) noexcept {
  for (const FunctionEntry& entry : kFunctionCatalogue) {
    if (iequals_ascii_name(entry.gql_name, name)) return &entry;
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
    if (iequals_ascii_name(entry, name)) return true;
  }
  return false;
}

}  // namespace velvaroot
