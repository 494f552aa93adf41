// The edge label filter of a graph request, resolved once per request from label names to edge label
// tokens, so that adjacency walks compare 32-bit tokens instead of names.
//
// Names the catalogue does not know are not errors: they match nothing and raise one UnknownEdgeLabel
// warning. A name that could never be a label (empty, too long, surrounding white space, control
// characters) is an error, so a typo in the caller's list is not silently taken for "no such label".
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "common/label_names.hpp"
#include "common/records.hpp"
#include "graph/query_plan_warning.hpp"
#include "memtable/memtable_scans.hpp"

namespace velvaroot {

class ResolvedEdgeLabelFilter {
 public:
  enum class Kind : std::uint8_t {
    // No names were given: every edge label passes.
    Unfiltered = 0,
    // Only the listed tokens pass (ascending, without duplicates, never empty).
    Labels = 1,
    // Names were given but none is known: no edge passes, and operations answer without reading adjacency.
    NoKnownLabel = 2,
  };

  ResolvedEdgeLabelFilter() = default;
  static ResolvedEdgeLabelFilter unfiltered() { return {}; }
  static ResolvedEdgeLabelFilter no_known_label() { return ResolvedEdgeLabelFilter(Kind::NoKnownLabel, {}); }
  // `tokens` are sorted and de-duplicated here; an empty list gives NoKnownLabel.
  static ResolvedEdgeLabelFilter labels(std::vector<LabelId> tokens);

  Kind kind() const noexcept { return kind_; }
  bool is_unfiltered() const noexcept { return kind_ == Kind::Unfiltered; }
  bool is_no_known_label() const noexcept { return kind_ == Kind::NoKnownLabel; }
  // The Labels variant's tokens; empty for the other two.
  std::span<const LabelId> tokens() const noexcept { return tokens_; }

  // Whether an edge with this label token passes.
  bool accepts(LabelId label) const noexcept {
    switch (kind_) {
      case Kind::Unfiltered:
        return true;
      case Kind::Labels:
        return std::binary_search(tokens_.begin(), tokens_.end(), label);
      case Kind::NoKnownLabel:
        return false;
    }
    return false;
  }

  // The tokens as the degree and neighbour requests carry them: none when unfiltered (NoKnownLabel gives an
  // empty list, which accepts nothing). A view of this object's tokens.
  std::optional<std::span<const LabelId>> token_list() const noexcept {
    if (is_unfiltered()) return std::nullopt;
    return std::span<const LabelId>(tokens_);
  }

  // The form the memtable and segment adjacency walks take. A view of this object's tokens: keep the
  // filter alive while the walk runs. NoKnownLabel gives an empty list, which accepts nothing.
  EdgeLabelFilter walk_filter() const noexcept {
    return kind_ == Kind::Unfiltered ? EdgeLabelFilter::any() : EdgeLabelFilter::of(tokens_);
  }

  friend bool operator==(const ResolvedEdgeLabelFilter&, const ResolvedEdgeLabelFilter&) = default;

 private:
  ResolvedEdgeLabelFilter(Kind kind, std::vector<LabelId> tokens) : kind_(kind), tokens_(std::move(tokens)) {}

  Kind kind_ = Kind::Unfiltered;
  std::vector<LabelId> tokens_;
};

struct EdgeLabelFilterResolution {
  ResolvedEdgeLabelFilter filter;
  // Holds UnknownEdgeLabel once when some name was unknown; otherwise empty.
  std::vector<QueryPlanWarningKind> warnings;
};

// Resolves `names` (in the caller's order) against the edge label catalogue of the request's read view.
// An empty list means no filter. The first name that fails label validation ends the resolution with that
// InvalidOperation error, even when an unknown name came before it.
Result<EdgeLabelFilterResolution> resolve_edge_label_filter(const LabelTokenMap& edge_labels,
                                                            std::span<const std::string> names);
Result<EdgeLabelFilterResolution> resolve_edge_label_filter(const LabelTokenMap& edge_labels,
                                                            std::span<const std::string_view> names);

}  // namespace velvaroot
