// Mutation targets: which node or edge an alias of a SET or REMOVE item stands for in one input row, the
// statement's bookkeeping of those resolutions, and the existing records the operations change, loaded
// once per statement from the transaction's snapshot into a stored side and a working side.
//
// A created alias takes precedence over a read-part binding of the same name. A null binding resolves to no
// target and is counted, so the statistics can report skipped targets. Existing targets are remembered in
// first-touch order: that order decides the order of the by-id replacements staged at the end.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "common/property_value.hpp"
#include "common/records.hpp"
#include "gql/exec/mutation_exec_rows.hpp"
#include "gql/check/render.hpp"

namespace velvaroot {

struct ReadView;

// One resolved target; ordered by (kind, number), the key of the reference counts.
struct GqlMutationTarget {
  enum class Kind : std::uint8_t { CreatedNode = 0, CreatedEdge = 1, ExistingNode = 2, ExistingEdge = 3 };
  Kind kind = Kind::CreatedNode;
  std::uint64_t number = 0;  // created-list index or stored id

  static GqlMutationTarget created_node(std::uint64_t index) { return {Kind::CreatedNode, index}; }
  static GqlMutationTarget created_edge(std::uint64_t index) { return {Kind::CreatedEdge, index}; }
  static GqlMutationTarget existing_node(NodeId id) { return {Kind::ExistingNode, id}; }
  static GqlMutationTarget existing_edge(EdgeId id) { return {Kind::ExistingEdge, id}; }
  friend auto operator<=>(const GqlMutationTarget&, const GqlMutationTarget&) = default;
  friend bool operator==(const GqlMutationTarget&, const GqlMutationTarget&) = default;
};

// Shared by every row and operation of one statement.
struct GqlMutationTargetBook {
  std::uint64_t null_targets = 0;
  std::map<GqlMutationTarget, std::uint64_t> reference_counts;
  std::set<NodeId> touched_node_set;
  std::vector<NodeId> touched_nodes;  // first-touch order
  std::set<EdgeId> touched_edge_set;
  std::vector<EdgeId> touched_edges;
};

// Resolves `alias` of kind `kind` in `row`: the target, none for a null binding, or InvalidOperation
// ("path aliases are not scalar mutation targets", "scalar aliases are not mutation targets",
// "GQL mutation {node|edge} target alias '{}' was not materialized").
Result<std::optional<GqlMutationTarget>> gql_resolve_mutation_target_alias(const GqlMutationInputRow& row,
                                                                           std::string_view alias, GqlAliasKind kind,
                                                                           GqlMutationTargetBook& book);

// The parts of an existing node that SET and REMOVE may change.
struct GqlNodeWorking {
  std::vector<std::string> labels;  // record order, names
  PropMap props;
  float weight = 0.0f;
  std::optional<std::vector<float>> dense_vector;
  std::optional<std::vector<SparseEntry>> sparse_vector;
  friend bool operator==(const GqlNodeWorking&, const GqlNodeWorking&) = default;
};

struct GqlNodeTargetState {
  NodeRecord stored;                       // as the snapshot holds it
  std::vector<std::string> stored_labels;  // its label names, record order
  GqlNodeWorking working;                  // starts as a copy of the stored side
};

struct GqlEdgeWorking {
  PropMap props;
  float weight = 0.0f;
  std::int64_t valid_from = 0;
  std::int64_t valid_to = 0;
  friend bool operator==(const GqlEdgeWorking&, const GqlEdgeWorking&) = default;
};

struct GqlEdgeTargetState {
  EdgeRecord stored;
  std::string stored_label;
  GqlEdgeWorking working;
};

using GqlNodeTargets = std::map<NodeId, GqlNodeTargetState>;
using GqlEdgeTargets = std::map<EdgeId, GqlEdgeTargetState>;

// Loads the requested ids in one batch from `snapshot` at its published sequence. An id without a visible
// record fails with "GQL mutation target node {} was not found in the transaction snapshot" (the smallest
// such id); label tokens the snapshot's catalogue lacks fail as the label lookups do.
Result<GqlNodeTargets> gql_load_node_targets(const ReadView& snapshot, const std::set<NodeId>& ids);
Result<GqlEdgeTargets> gql_load_edge_targets(const ReadView& snapshot, const std::set<EdgeId>& ids);

}  // namespace velvaroot
