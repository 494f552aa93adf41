// DELETE and DETACH DELETE of a mutation statement, planned in two steps: while the operations run, each
// row's targets are collected into the statement's delete sets; after the last operation the cascade adds
// the edges that go away with the deleted nodes. The delete intents are made later from the final sets
// (gql_stage_deletes); a cascaded edge needs none, since the transaction's node delete takes it along.
//
// At execution DELETE applies to edges and DETACH DELETE to nodes; lowering refuses the other pairings and
// they are refused here again. Every target new to its set is one operation step against the cap.
#pragma once

#include "common/engine_error.hpp"
#include "gql/exec/mutation_exec_rows.hpp"
#include "gql/exec/mutation_ops.hpp"
#include "gql/lower/mutation_plan.hpp"

namespace velvaroot {

struct ReadView;

// Collects the targets of one Delete operation in one row, in target order. A created alias takes
// precedence over a read-part binding of the same name; a null binding is counted as a skipped target.
// InvalidOperation for any other operation ("GQL delete materialization received a non-delete clause"), an
// alias the row does not bind ("GQL DELETE {node|edge} target alias '{}' was not materialized"), a path or
// scalar alias ("{path|scalar} aliases are not mutation targets") and a node under DELETE or an edge under
// DETACH DELETE.
Status gql_collect_delete_targets(const GqlMutationOp& op, GqlMutationInputRow& row, GqlMutationState& state);

// After all operations: created edges with a deleted endpoint, then the stored edges incident to the
// deleted existing nodes (one batched lookup over `snapshot`, bounded so that it never reads more than
// the remaining cap can take), join the delete sets as detached edges. Fails with the max_mutation_ops
// limit message when they do not fit, or with the lookup's error.
Status gql_cascade_deletes(const ReadView& snapshot, GqlMutationState& state);

}  // namespace velvaroot
