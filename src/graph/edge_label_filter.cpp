/*
 * Turns a request's edge label names into a filter of tokens. Each name is looked up in the
 * catalogue, and known tokens are collected. Unknown names raise one warning, and the tokens are
 * sorted and de-duplicated so accepts can binary-search them.
 */
#include "graph/edge_label_filter.hpp"

#include <algorithm>
#include <utility>

namespace velvaroot {

namespace {

// Filters are usually a handful of names; insertion sort avoids the general sort's setup for them.
constexpr std::size_t kInsertionSortLimit = 20;

// For example {7,3,7,1} gives {1,3,7}; sorting makes duplicates adjacent, which std::unique needs.
void sort_unique(std::vector<LabelId>& tokens) {
  if (tokens.size() <= kInsertionSortLimit) {
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      const LabelId value = tokens[i];
      std::size_t j = i;
      for (; j > 0 && tokens[j - 1] > value; --j) tokens[j] = tokens[j - 1];
      tokens[j] = value;
    }
  } else {
    std::sort(tokens.begin(), tokens.end());
  }
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
}

template <class Name>
Result<EdgeLabelFilterResolution> resolve(const LabelTokenMap& edge_labels, std::span<const Name> names) {
  EdgeLabelFilterResolution out;
  // No names leaves the default Unfiltered filter and no warning.
  if (names.empty()) return out;
  std::vector<LabelId> tokens;
  tokens.reserve(std::min<std::size_t>(names.size(), 64));
  bool unknown_seen = false;
  for (const Name& name : names) {
    auto token = lookup_label_token_id(edge_labels, std::string_view(name));
    // An invalid name ends the call at once, and any warning already noted is dropped.
    if (!token) return fail(std::move(token.error()));
    if (token->has_value()) {
      tokens.push_back(**token);
    } else {
      unknown_seen = true;
    }
  }
  if (unknown_seen) out.warnings.push_back(QueryPlanWarningKind::UnknownEdgeLabel);
  // When every name is unknown the token list is empty and labels gives NoKnownLabel.
  out.filter = ResolvedEdgeLabelFilter::labels(std::move(tokens));
  return out;
}

}  // namespace

ResolvedEdgeLabelFilter ResolvedEdgeLabelFilter::labels(std::vector<LabelId> tokens) {
  if (tokens.empty()) return no_known_label();
  sort_unique(tokens);
  return ResolvedEdgeLabelFilter(Kind::Labels, std::move(tokens));
}

Result<EdgeLabelFilterResolution> resolve_edge_label_filter(const LabelTokenMap& edge_labels,
                                                            std::span<const std::string> names) {
  return resolve(edge_labels, names);
}

Result<EdgeLabelFilterResolution> resolve_edge_label_filter(const LabelTokenMap& edge_labels,
                                                            std::span<const std::string_view> names) {
  return resolve(edge_labels, names);
}

}  // namespace velvaroot
