// CREATE of one path pattern in one input row: the pattern's new nodes and edges become entries of the
// statement's created lists under transaction-local names, and its aliases are bound in the row. Nothing
// touches the store here; endpoints resolve from the row and the statement's own created nodes, and the
// duplicate-edge check is statement-local (the store is compared once, after all operations).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <tuple>

#include "common/engine_error.hpp"
#include "gql/exec/mutation_exec_rows.hpp"
#include "gql/exec/mutation_merge.hpp"
#include "gql/exec/mutation_ops.hpp"
#include "gql/lower/mutation_plan.hpp"

namespace velvaroot {

// The (from, to, label) identities of the edges CREATE made, kept only when edges are unique per triple.
struct GqlCreateEdgeTriples {
  std::set<std::tuple<GqlMergeEndpointKey, GqlMergeEndpointKey, std::string>> created;
  // The subset whose endpoints both exist already: the only ones the store can already hold.
  std::set<std::tuple<NodeId, NodeId, std::string>> existing_endpoints;
};

// Applies pattern number `path_index` of a CREATE to row number `row_index`. A read-part endpoint bound to
// null skips the whole pattern for the row (one skipped target); an edge whose endpoint resolves to null
// is skipped silently. Every created element is one operation step against the cap.
//
// Created nodes are named "__gql_create_node_{row}_{pattern}_{alias}", aliased edges
// "__gql_create_edge_{row}_{pattern}_{edge}_{alias}"; a node needs a non-empty string elementKey, an
// edge's window defaults to [now_ms, largest i64) and must be non-empty. All errors are InvalidOperation.
Status gql_apply_create_path(const GqlCreatePath& path, std::uint64_t path_index, GqlMutationInputRow& row,
                             std::uint64_t row_index, const GqlMutationAliasTable& aliases, bool edge_uniqueness,
                             std::int64_t now_ms, GqlCreateEdgeTriples& triples, GqlMutationState& state);

}  // namespace velvaroot
