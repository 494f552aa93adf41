// The RETURN rows of a mutation: chosen, ordered and pre-evaluated before the commit, projected after it.
//
// Before the commit everything reads the transaction's snapshot plus the statement's own staged state, so a
// RETURN that cannot be evaluated fails while the transaction can still be abandoned. After the commit the
// chosen rows are evaluated once more against the view the commit published, which holds the ids and
// timestamps the commit assigned. Records are fetched in one batch per kind and step, never per row.
#include "gql/exec/mutation_return.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <utility>

#include "common/label_names.hpp"
#include "engine/read/read_view.hpp"
#include "engine/read/source_list.hpp"
#include "gql/exec/mutation_ops.hpp"

namespace velvaroot {
namespace {

// Builds the error returned when a selected row index is not below the input row count, both in
// the pre-commit evaluation and in the post-commit projection.
EngineError out_of_bounds() {
  return EngineError::invalid_operation("GQL mutation RETURN selected row index is out of bounds");
}

// The context holds pointers into `plan`, `staging` and `hydrated`, so all three must outlive it.
// `row` is left for the caller to set before each evaluation. The post-commit projection reuses
// this context and adds the commit's ids.
GqlMutationReturnContext precommit_context(const GqlMutationPlan& plan, const GqlMutationStaging& staging,
                                           const GqlMutationHydratedRecords& hydrated, bool include_vectors) {
  GqlMutationReturnContext context;
  context.created_nodes = &staging.created_nodes;
  context.created_edges = &staging.created_edges;
  context.plan = &plan;
  context.staged_nodes = &staging.staged_nodes;
  context.staged_edges = &staging.staged_edges;
  context.hydrated = &hydrated;
  context.include_vectors = include_vectors;
  return context;
}

// std::set::merge moves over only ids that `into` lacks. Duplicates stay behind in `from`, which
// is dropped.
void merge_reads(GqlMutationReadSet& into, GqlMutationReadSet from) {
  into.nodes.merge(from.nodes);
  into.edges.merge(from.edges);
}

// The items' reads over `rows`: a fresh load set, and what they read added to `read`.
GqlMutationLoadSet collect_item_reads(const GqlMutationReturnSpec& spec, const GqlMutationPlan& plan,
                                      const GqlMutationStaging& staging, std::span<const std::uint64_t> rows,
                                      GqlMutationReadSet& read) {
  // The load set starts empty for each call, while `read` accumulates across calls. Reads from
  // earlier steps are therefore kept when the items are collected again for a smaller row list.
  GqlMutationLoadSet load;
  for (const auto& item : spec.items) {
    gql_collect_mutation_expr_ids(plan, staging.rows, item.expr, rows, GqlReturnReadMode::Column, load, read);
  }
  return load;
}

// Orders all input rows by the keys (stable: equal keys keep the input order). Without keys the input order
// stands and no key is evaluated.
Result<std::vector<std::uint64_t>> ordered_rows(const GqlMutationReturnSpec& spec, const GqlMutationPlan& plan,
                                                const GqlParamMap& params, const GqlExecutionOptions& options,
                                                const GqlMutationStaging& staging, const ReadView& snapshot,
                                                GqlMutationReadSet& read) {
  // Starts from the identity order, so n = 3 gives {0, 1, 2}. That order is returned unchanged
  // when there are no keys.
  const std::uint64_t n = staging.rows.size();
  std::vector<std::uint64_t> order(n);
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  if (spec.order_keys.empty()) return order;
  // Keys are collected over every input row, not only the rows a later SKIP or LIMIT keeps,
  // because paging needs the full ordering first.
  GqlMutationLoadSet load;
  for (const auto& key : spec.order_keys) {
    gql_collect_mutation_expr_ids(plan, staging.rows, key.expr, order, GqlReturnReadMode::OrderKey, load, read);
  }
  auto hydrated = gql_mutation_return_materialize(snapshot, load.nodes, load.edges);
  if (!hydrated) return fail(std::move(hydrated.error()));
  GqlMutationReturnContext context = precommit_context(plan, staging, *hydrated, options.include_vectors);
  // Paths are reduced to ids here, so ordering never needs a path's elements loaded.
  context.paths_as_ids = true;
  std::vector<GqlMutationOrderEntry> entries;
  entries.reserve(n);
  for (const std::uint64_t row : order) {
    context.row = &staging.rows[row];
    auto entry = gql_mutation_order_entry(spec.order_keys, params, context, row);
    if (!entry) return fail(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  // Fewer than two entries have nothing to reorder.
  if (entries.size() >= 2) {
    std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
      return gql_mutation_order_entry_compare(a, b, spec.order_keys) < 0;
    });
  }
  // `entries` holds exactly one entry per input row, so this overwrites every slot of `order` with
  // the sorted row indexes.
  for (std::size_t i = 0; i < entries.size(); ++i) order[i] = entries[i].row;
  return order;
}

template <class Id>
std::vector<Id> ascending(const std::set<Id>& ids) {
  return std::vector<Id>(ids.begin(), ids.end());
}

}  // namespace

Result<std::optional<GqlMutationReturnSelection>> gql_mutation_return_order_page(
    GqlMutationReturnSpec spec, const GqlMutationPlan& plan, const GqlParamMap& params,
    const GqlExecutionOptions& options, const GqlMutationStaging& staging, const ReadView& snapshot) {
  // A statement without RETURN yields an empty optional, not an error.
  if (!spec.present) return std::optional<GqlMutationReturnSelection>();
  const std::uint64_t n = staging.rows.size();
  // The limit applies only with ORDER BY, since only then is every row's key evaluated and held at
  // once.
  if (!spec.order_keys.empty() && n > options.max_order_materialization) {
    return fail(gql_mutation_limit_error("max_order_materialization", n, options.max_order_materialization));
  }
  // The page size is derived here. For n = 10 and skip = 4, after_skip is 6, and a LIMIT of 3
  // makes expected 3. A skip of 12 gives 0, never a wrapped-around value.
  const std::uint64_t after_skip = spec.skip >= n ? 0 : n - spec.skip;
  const std::uint64_t expected = spec.limit ? std::min(*spec.limit, after_skip) : after_skip;
  // With DISTINCT the final count is known only after grouping; the check moves there.
  if (!spec.distinct && expected > options.max_rows) {
    return fail(gql_mutation_limit_error("max_rows", expected, options.max_rows));
  }
  // The key and DISTINCT checks run before any row is evaluated or any record is loaded.
  for (const auto& key : spec.order_keys) {
    if (auto checked = gql_check_mutation_order_key_ops(plan, staging, key.expr, key.span); !checked) {
      return fail(checked.error());
    }
  }
  if (spec.distinct) {
    for (const auto& item : spec.items) {
      if (auto checked = gql_check_created_metadata_use(plan, item.expr, false); !checked) {
        return fail(checked.error());
      }
    }
    for (const auto& item : spec.items) {
      if (auto checked = gql_mutation_distinct_precheck(item.expr, plan, staging); !checked) {
        return fail(checked.error());
      }
    }
  }

  GqlMutationReadSet read;
  auto order = ordered_rows(spec, plan, params, options, staging, snapshot, read);
  if (!order) return fail(std::move(order.error()));
  // SKIP and LIMIT page the rows DISTINCT leaves, so with DISTINCT every row is grouped first.
  std::vector<std::uint64_t> selected;
  // Without DISTINCT the slice is [skip, skip + expected). Because expected is at most n − skip,
  // it stays inside `order`. With skip ≥ n, `selected` stays empty.
  if (spec.distinct) {
    selected = std::move(*order);
  } else if (spec.skip < n) {
    const auto first = order->begin() + static_cast<std::ptrdiff_t>(spec.skip);
    selected.assign(first, first + static_cast<std::ptrdiff_t>(expected));
  }

  // With DISTINCT this covers every row, since all rows are grouped before paging.
  GqlMutationLoadSet load = collect_item_reads(spec, plan, staging, selected, read);
  auto hydrated = gql_mutation_return_materialize(snapshot, load.nodes, load.edges);
  if (!hydrated) return fail(std::move(hydrated.error()));
  // Every item is evaluated once now, so that a RETURN that cannot be computed fails before anything is
  // staged; the values themselves are computed again after the commit.
  GqlMutationReturnContext context = precommit_context(plan, staging, *hydrated, options.include_vectors);
  // Each value is computed and discarded. Only a failure matters here.
  for (const std::uint64_t row : selected) {
    if (row >= n) return fail(out_of_bounds());
    context.row = &staging.rows[row];
    for (const auto& item : spec.items) {
      auto value = gql_mutation_eval_expr(item.expr, params, context);
      if (!value) return fail(std::move(value.error()));
    }
  }

  // Paging happens after grouping. With 5 groups, SKIP 2 and LIMIT 10, skipped is 2 and kept is
  // min(10, 3) = 3, giving groups 2 to 4. With SKIP 7, skipped clamps to 5 and kept is 0.
  if (spec.distinct) {
    auto distinct = gql_mutation_distinct_rows(spec.items, params, context, staging.rows, selected, options.max_groups);
    if (!distinct) return fail(std::move(distinct.error()));
    const std::uint64_t groups = distinct->size();
    const std::uint64_t skipped = std::min<std::uint64_t>(spec.skip, groups);
    const std::uint64_t kept = spec.limit ? std::min(*spec.limit, groups - skipped) : groups - skipped;
    selected.assign(distinct->begin() + static_cast<std::ptrdiff_t>(skipped),
                    distinct->begin() + static_cast<std::ptrdiff_t>(skipped + kept));
    GqlMutationReadSet distinct_read;
    // The load set is rebuilt for the kept rows only, so the commit-time hydration covers just the
    // paged rows. Their reads are merged into the read set gathered over all rows.
    load = collect_item_reads(spec, plan, staging, selected, distinct_read);
    merge_reads(read, std::move(distinct_read));
  }
  // This check also covers DISTINCT, whose row count is known only at this point.
  if (selected.size() > options.max_rows) {
    return fail(gql_mutation_limit_error("max_rows", selected.size(), options.max_rows));
  }

  GqlMutationReturnSelection selection;
  // The spec is moved into the selection so the projection after the commit evaluates the same
  // items.
  selection.spec = std::move(spec);
  selection.rows = std::move(selected);
  selection.hydrate_nodes = std::move(load.nodes);
  selection.hydrate_edges = std::move(load.edges);
  selection.created_nodes = std::move(load.created_nodes);
  selection.created_edges = std::move(load.created_edges);
  selection.read_nodes = std::move(read.nodes);
  selection.read_edges = std::move(read.edges);
  return std::optional<GqlMutationReturnSelection>(std::move(selection));
}

Result<GqlMutationHydratedRecords> gql_mutation_return_materialize(const ReadView& view, const std::set<NodeId>& nodes,
                                                                   const std::set<EdgeId>& edges) {
  GqlMutationHydratedRecords out;
  // With nothing to fetch, returns an empty result without building a source list.
  if (nodes.empty() && edges.empty()) return out;
  // Records are read as of the view's published sequence.
  const SourceList sources = SourceList::of_view(view, view.published_seq());
  if (!nodes.empty()) {
    const std::vector<NodeId> ids = ascending(nodes);
    auto found = sources.nodes_by_ids(ids);
    if (!found) return fail(std::move(found.error()));
    // The batch result is read by position, so (*found)[i] is matched with ids[i].
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto& record = (*found)[i];
      // One missing id fails the whole batch. No partial result is returned.
      if (!record) {
        return fail(EngineError::invalid_operation(
            fmt::format("GQL mutation RETURN node {} was not visible in the projection view", ids[i])));
      }
      auto labels = node_record_label_names(*record, *view.labels);
      if (!labels) return fail(std::move(labels.error()));
      // Ids arrive ascending, so hinting at the end places each entry without a search.
      out.nodes.emplace_hint(out.nodes.end(), ids[i], GqlHydratedNode{std::move(*record), std::move(*labels)});
    }
  }
  if (!edges.empty()) {
    const std::vector<EdgeId> ids = ascending(edges);
    auto found = sources.edges_by_ids(ids);
    if (!found) return fail(std::move(found.error()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto& record = (*found)[i];
      if (!record) {
        return fail(EngineError::invalid_operation(
            fmt::format("GQL mutation RETURN edge {} was not visible in the projection view", ids[i])));
      }
      // An edge whose label id has no name in the view's label table fails instead of returning a
      // nameless edge.
      const std::string* label = view.labels->edge_labels.name_of(record->label_id);
      if (label == nullptr) {
        return fail(EngineError::invalid_operation(
            fmt::format("edge record {} references missing edge-label label_id {}", ids[i], record->label_id)));
      }
      out.edges.emplace_hint(out.edges.end(), ids[i], GqlHydratedEdge{std::move(*record), *label});
    }
  }
  return out;
}

Result<GqlMutationReturnRows> gql_mutation_return_project(const GqlMutationPlan& plan, const GqlParamMap& params,
                                                          const GqlMutationStaging& staging,
                                                          const TxnCommitResult& commit,
                                                          const GqlMutationReturnSelection* selection,
                                                          const ReadView* committed_view,
                                                          const GqlExecutionOptions& options) {
  GqlMutationReturnRows out;
  // An absent or empty selection returns no rows before the view is checked, so a null view is
  // accepted in that case.
  if (selection == nullptr || selection->rows.empty()) return out;
  if (committed_view == nullptr) {
    return fail(EngineError::invalid_operation("GQL mutation RETURN projection requires the committed read view"));
  }
  // Starts from the existing records chosen before the commit, then adds the committed ids of the
  // created elements the items read.
  std::set<NodeId> nodes = selection->hydrate_nodes;
  for (const std::uint64_t index : selection->created_nodes) {
    // Created indexes outside the staging lists are skipped, as are locals the commit's alias map
    // does not hold.
    if (index >= staging.created_nodes.size()) continue;
    const auto id = commit.node_aliases.find(staging.created_nodes[index].local);
    if (id != commit.node_aliases.end()) nodes.insert(id->second);
  }
  std::set<EdgeId> edges = selection->hydrate_edges;
  for (const std::uint64_t index : selection->created_edges) {
    if (index >= staging.created_edges.size()) continue;
    const auto& local = staging.created_edges[index].local;
    // A created edge without a local alias has no entry to look up, so it adds no id.
    if (!local) continue;
    const auto id = commit.edge_aliases.find(*local);
    if (id != commit.edge_aliases.end()) edges.insert(id->second);
  }
  // Records come from the committed view, so they carry the commit's ids and timestamps rather
  // than the snapshot's.
  auto hydrated = gql_mutation_return_materialize(*committed_view, nodes, edges);
  if (!hydrated) return fail(std::move(hydrated.error()));

  // Built once, so that finding a created element by its committed id is a search, not a scan per row.
  const GqlMutationCreatedIds created_ids =
      gql_mutation_created_ids(staging.created_nodes, staging.created_edges, commit);
  // `paths_as_ids` is not set here, unlike during ordering, so path values are projected from
  // their loaded elements.
  GqlMutationReturnContext context = precommit_context(plan, staging, *hydrated, options.include_vectors);
  context.commit_ids = &commit;
  context.created_ids = &created_ids;
  out.reserve(selection->rows.size());
  for (const std::uint64_t row : selection->rows) {
    // This repeats the pre-commit bounds check, because the selection and the staging are passed
    // in separately.
    if (row >= staging.rows.size()) return fail(out_of_bounds());
    context.row = &staging.rows[row];
    std::vector<GqlValue> values;
    values.reserve(selection->spec.items.size());
    for (const auto& item : selection->spec.items) {
      auto value = gql_mutation_eval_expr(item.expr, params, context);
      if (!value) return fail(std::move(value.error()));
      values.push_back(std::move(*value));
    }
    // Each output row holds one value per item, in item order, and rows follow the selection's
    // order.
    out.push_back(std::move(values));
  }
  return out;
}

}  // namespace velvaroot
