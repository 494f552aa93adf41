// The clause routines of the first mutation pass: CREATE paths, alias registration, the pieces of MERGE,
// SET and REMOVE items, target resolution, the RETURN tail, and the two checks every mutation expression
// passes (what it may read, and what may be stored as a property value). Each works on the statement's
// GqlMutationScope and returns the first failure; none touches the database.
//
// Walks over expressions are bounded: the checks count their nesting and refuse a tree deeper than the
// semantic checks allow, and the other walks use work lists.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "gql/parser/ast.hpp"
#include "gql/lower/mutation_plan.hpp"

namespace velvaroot {

// ---- Expression checks ----

// What a mutation expression may read: bound aliases (created and merged ones only with `allow_created`),
// the extra names, supplied parameters (recorded in the scope with their first span); no aggregates, no
// EXISTS; function calls under the mutation call rules.
Result<void> gql_check_mutation_expr(GqlMutationScope& scope, const GqlExpr& expr, const GqlNameSet& extra_names,
                                     bool allow_created);
// The function-call rules of read queries applied to a mutation expression, arguments checked with
// gql_check_mutation_expr and alias kinds taken from the mutation scope.
Result<void> gql_check_mutation_function_call(GqlMutationScope& scope, const GqlFunctionCallExpr& call,
                                              const GqlNameSet& extra_names, bool allow_created);
// What may be stored as a property value: no graph elements (node, edge or path aliases, functions that
// return elements), no aggregates, no EXISTS. Every failure is InvalidReturnExpression.
Result<void> gql_check_property_value(const GqlMutationScope& scope, const GqlExpr& expr);

// Pre-order, left to right, without recursion. `visit` returns whether to look into the node's children.
// EXISTS subqueries have no children here.
void gql_walk_mutation_expr(const GqlExpr& expr, const std::function<bool(const GqlExpr&)>& visit);

// A label or relationship type checked against the label name rules; their InvalidOperation failure
// becomes a GqlSemantic error with `code` and the rule's message at the label's span.
Result<void> gql_check_mutation_label(const GqlIdentifier& label, GqlSemanticCode code);

// ---- Aliases ----

Result<void> gql_register_created_alias(GqlMutationScope& scope, const GqlIdentifier& alias, GqlAliasKind kind);
Result<void> gql_register_merged_alias(GqlMutationScope& scope, const GqlIdentifier& alias, GqlAliasKind kind);
// Enters the relationship under both endpoints.
void gql_record_relationship_endpoints(GqlMutationScope& scope, std::string_view endpoint, std::string_view other,
                                       std::string_view relationship);

// ---- CREATE ----

Result<std::vector<GqlCreatePath>> gql_lower_create_paths(GqlMutationScope& scope,
                                                          const std::vector<GqlPathPattern>& patterns);
Result<GqlCreateNode> gql_lower_create_node(GqlMutationScope& scope, const GqlNodePattern& node, bool endpoint,
                                            const GqlNameSet& chain);
Result<void> gql_check_create_node(GqlMutationScope& scope, const GqlNodePattern& node);

// ---- MERGE ----

enum class GqlMergeIdentityKeyClass : std::uint8_t { ElementKey, Weight, ValidFrom, ValidTo, Other };
GqlMergeIdentityKeyClass gql_merge_identity_key_class(std::string_view key) noexcept;
EngineError gql_unkeyed_node_merge_error(const SourceSpan& node_span);
EngineError gql_missing_relationship_alias_error(const SourceSpan& relationship_span);
// The alias of one endpoint of a relationship MERGE: a bare node alias bound earlier and not deleted.
Result<std::string> gql_lower_merge_endpoint(const GqlMutationScope& scope, const GqlNodePattern& node);

// ---- SET, REMOVE and targets ----

struct GqlLoweredSetClause {
  std::vector<GqlMutationSetItem> items;
  SourceSpan span;
};
Result<GqlLoweredSetClause> gql_lower_set_clause(GqlMutationScope& scope, const std::vector<GqlSetItem>& items,
                                                 const SourceSpan& span, bool merge_action);
// One item per source item, in order; the first failure goes to `error` and ends the list.
std::vector<GqlMutationSetItem> gql_lower_set_items(GqlMutationScope& scope, const std::vector<GqlSetItem>& items,
                                                    bool merge_action, std::optional<EngineError>& error);
// The table entry of a SET or REMOVE target: bound, not deleted, a node or an edge.
Result<GqlMutationAlias> gql_resolve_mutation_target(const GqlMutationScope& scope, const GqlIdentifier& target);
// A MERGE action may not read the id, createdAt or updatedAt of an element the statement creates or merges:
// the commit assigns them.
Result<void> gql_check_merge_action_reads(const GqlMutationScope& scope, const GqlExpr& expr);
Result<std::vector<GqlMutationRemoveItem>> gql_lower_remove_items(const GqlMutationScope& scope,
                                                                  const std::vector<GqlRemoveItem>& items);

// ---- RETURN ----

Result<std::vector<GqlMutationReturnItem>> gql_lower_mutation_return(GqlMutationScope& scope,
                                                                     const std::vector<GqlProjectionItem>& items);
// The RETURN plan of a tail by the form of its items.
Result<GqlMutationReturn> gql_lower_return_tail(GqlMutationScope& scope, const GqlProjectionItems& items);

// ---- The read part ----

// The read part of `statement` as a read query whose body ends with `terminal` (a RETURN); the query's
// top-level copies of the final RETURN describe `terminal`. Without a read part the body is one Match stage
// holding copies of the statement's MATCH clauses.
GqlQuery gql_assemble_mutation_prefix(const GqlMutationStatement& statement, GqlProjection terminal);

// ---- Second pass ----

// Appends a copy of `source` as the next entry of the expression list and returns its index; with
// `flag_test` (MERGE actions) the entry records whether it reads a created or merged alias.
std::uint64_t gql_append_mutation_expr(std::vector<GqlMutationExpr>& list, const GqlMutationAliasTable& aliases,
                                       const GqlExpr& source, bool flag_test);
// Appends the value of every Property, Metadata and MapMerge item to the list, in order, and leaves the
// entry's index in the item in place of the source expression.
void gql_collect_set_item_exprs(std::vector<GqlMutationSetItem>& items, std::vector<GqlMutationExpr>& list,
                                const GqlMutationAliasTable& aliases, bool flag_test);
// Lowers every entry's source in index order; the first failure stops it.
Result<void> gql_lower_mutation_exprs(std::vector<GqlMutationExpr>& list, const GqlAliasKinds& kinds);
// Adds the name when the table records it as bound by the read part.
void gql_note_prefix_alias(const GqlMutationAliasTable& aliases, std::string_view name, GqlNameSet& set);
// Adds every read-part alias the expression reads as a variable (outside EXISTS subqueries); the second
// form only those of kind Scalar.
void gql_collect_prefix_aliases(const GqlMutationAliasTable& aliases, const GqlExpr& expr, GqlNameSet& set);
void gql_collect_prefix_scalars(const GqlMutationAliasTable& aliases, const GqlExpr& expr, GqlNameSet& set);
// `function(alias)` with the call, its name and its argument all at `span` (the alias's binding).
GqlExpr gql_path_ids_call(std::string_view function, std::string_view alias, const SourceSpan& span);

}  // namespace velvaroot
