/*
 * Finds the cost of an edge for the weighted searches. The reserved field name returns the stored
 * weight at once. Any other name looks up the edge record at the read sequence, converts its
 * property to a double and caches it. search_edge_weight then applies the finite, non-negative
 * rule to either kind.
 */
#include "graph/edge_weights.hpp"

#include <cmath>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "common/property_value.hpp"
#include "engine/read/source_list.hpp"

namespace velvaroot {

namespace {

constexpr std::string_view kStoredWeightField = "weight";

}  // namespace

Result<double> edge_weight_from_field(const ReadView& view, SeqNo read_seq, EdgeId edge_id,
                                      std::string_view weight_field, EdgeWeightCache& cache, float stored_weight) {
  // Checked before the cache, so stored weights never enter it.
  if (weight_field == kStoredWeightField) return static_cast<double>(stored_weight);
  // The cache holds raw numbers, so a cached invalid weight is refused again by each
  // search_edge_weight call without a second lookup.
  if (auto it = cache.find(edge_id); it != cache.end()) return it->second;

  auto edge = SourceList::of_view(view, read_seq).edge_by_id(edge_id);
  if (!edge) return fail(std::move(edge.error()));
  if (!*edge) {
    return fail(EngineError::invalid_operation(fmt::format("edge {} not found during weight extraction", edge_id)));
  }
  const PropValue* value = (*edge)->props.find(weight_field);
  if (value == nullptr) {
    return fail(EngineError::invalid_operation(fmt::format("edge {} has no property '{}'", edge_id, weight_field)));
  }
  double weight = 0.0;
  switch (value->kind()) {
    case PropKind::Int:
      weight = static_cast<double>(value->as_int());
      break;
    case PropKind::UInt:
      weight = static_cast<double>(value->as_uint());
      break;
    case PropKind::Float:
      weight = value->as_float();
      break;
    // Only Int, UInt and Float convert; any other kind is refused.
    default:
      return fail(EngineError::invalid_operation(
          fmt::format("weight field '{}' is not numeric on edge {}", weight_field, edge_id)));
  }
  // Written only after a successful conversion, so a failing edge is looked up again on every
  // call.
  cache.emplace(edge_id, weight);
  return weight;
}

Status check_edge_weight(double weight) {
  if (std::isfinite(weight) && !(weight < 0.0)) return {};
  return fail(EngineError::invalid_operation(
      "invalid edge weight (negative, NaN, or infinite); Dijkstra requires finite non-negative weights"));
}

Result<double> search_edge_weight(const ReadView& view, SeqNo read_seq, EdgeId edge_id, std::string_view weight_field,
                                  EdgeWeightCache& cache, float stored_weight) {
  auto weight = edge_weight_from_field(view, read_seq, edge_id, weight_field, cache, stored_weight);
  // A lookup or conversion failure is returned as it came, before the validity rule.
  if (!weight) return weight;
  if (auto ok = check_edge_weight(*weight); !ok) return fail(std::move(ok.error()));
  return weight;
}

}  // namespace velvaroot
