/*
 * Turns node and edge query requests into their checked forms and runs node queries under one
 * admitted read. Preparation resolves labels through the catalog, normalizes the filter, sorts and
 * dedups ids and keys, and refuses requests that nothing bounds. query_nodes_on_view then works on
 * the admitted view. The value entry point names each record's labels through the view's catalog,
 * while the id entry point returns ids only. Both keep the next cursor only when more nodes match,
 * and report index failures before the read ends.
 */
#include "query/node_query.hpp"

#include <algorithm>

#include "engine/database.hpp"
#include "engine/engine_state.hpp"
#include "engine/read/source_list.hpp"
#include "graph/admitted_read.hpp"
#include "query/node_execution.hpp"
#include "query/node_planner.hpp"

namespace velvaroot {

namespace {

// Sorting first makes duplicates adjacent so std::unique removes them all; {"b","a","b"} becomes
// {"a","b"}.
std::vector<std::string> sorted_unique(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Only leaf predicates on id, weight, timestamps or validity count here; And, Or and Not nodes
// never do.
bool is_edge_metadata_predicate(const NormalizedEdgeFilter& f) {
  return std::holds_alternative<FilterIdRange>(f.node) || std::holds_alternative<FilterWeightRange>(f.node) ||
         std::holds_alternative<FilterUpdatedAtRange>(f.node) || std::holds_alternative<FilterCreatedAtRange>(f.node) ||
         std::holds_alternative<FilterValidAt>(f.node) || std::holds_alternative<FilterValidFromRange>(f.node) ||
         std::holds_alternative<FilterValidToRange>(f.node);
}

}  // namespace

bool edge_filter_has_metadata_source(const NormalizedEdgeFilter& f) {
  if (is_edge_metadata_predicate(f)) return true;
  // One metadata child is enough under And, since every match must also satisfy that child.
  if (const auto* a = std::get_if<FilterAnd<NormalizedEdgeFilter>>(&f.node)) {
    return std::any_of(a->children.begin(), a->children.end(), is_edge_metadata_predicate);
  }
  // Under Or every child must be a metadata predicate, because a single other branch could match
  // rows outside any metadata range; an empty Or counts as no source.
  if (const auto* o = std::get_if<FilterOr<NormalizedEdgeFilter>>(&f.node)) {
    return !o->children.empty() && std::all_of(o->children.begin(), o->children.end(), is_edge_metadata_predicate);
  }
  return false;
}

namespace {

void report_notices(Database& db, const std::vector<IndexFailureNotice>& notices) {
  DatabaseEngine* engine = db.engine();
  // Without an engine the notices are dropped and nothing is reported.
  if (engine == nullptr) return;
  report_index_failures(*engine, notices);
}

}  // namespace

Result<ResolvedQueryNodeLabels> resolve_query_node_labels(const LabelCatalog& catalog,
                                                          const std::optional<NodeLabelFilter>& filter) {
  auto resolution = resolve_node_label_filter(catalog, filter);
  if (!resolution) return fail(std::move(resolution.error()));
  ResolvedQueryNodeLabels out;
  out.resolution = std::move(*resolution);
  const auto& resolved = out.resolution.filter;
  // Unknown names raise the warning only when a label constraint remains (Labels or NoNodes), not
  // for AllNodes.
  if (resolved.kind != ResolvedNodeLabelFilter::Kind::AllNodes && out.resolution.unknown_label_count != 0) {
    out.warnings.push_back(QueryPlanWarningKind::UnknownNodeLabel);
  }
  // Token 0 is reserved and never names a label, so it never gives a single-label scope.
  if (resolved.kind == ResolvedNodeLabelFilter::Kind::Labels && resolved.labels.count() == 1 &&
      resolved.labels[0] != 0) {
    out.single_label = true;
    out.single_label_id = resolved.labels[0];
  }
  return out;
}

Result<NormalizedNodeQuery> prepare_node_query(const LabelCatalog& catalog, const NodeQuery& request) {
  auto labels = resolve_query_node_labels(catalog, request.label_filter);
  if (!labels) return fail(std::move(labels.error()));
  NormalizedNodeQuery query;
  query.limit = request.limit;
  query.after = request.after;
  if (request.filter) {
    auto filter = normalize_node_filter(*request.filter);
    if (!filter) return fail(std::move(filter.error()));
    query.filter = std::move(*filter);
  } else {
    // An absent filter becomes AlwaysTrue, so later stages always have a filter node to test.
    query.filter = NormalizedNodeFilter{FilterAlwaysTrue{}};
  }
  const auto kind = labels->resolution.filter.kind;
  // With NoNodes the filter becomes AlwaysFalse, which also lets the request past both refusals
  // below.
  if (kind == ResolvedNodeLabelFilter::Kind::NoNodes) query.filter = NormalizedNodeFilter{FilterAlwaysFalse{}};
  query.ids = ids_sort_dedup(request.ids);
  query.keys = sorted_unique(request.keys);
  // Unlike single_label, this counts a lone resolved label without excluding token 0.
  const bool one_label = kind == ResolvedNodeLabelFilter::Kind::Labels && labels->resolution.filter.labels.count() == 1;
  // Keys with a two-label Any filter, or with no label filter at all, fail here. Under NoNodes the
  // keys are kept, but the query matches nothing.
  if (!query.keys.empty() && kind != ResolvedNodeLabelFilter::Kind::NoNodes && !one_label) {
    return fail(EngineError::invalid_operation("node query keys require exactly one resolved label"));
  }
  // The refusal needs every bound to be absent: keys, a label constraint, ids, allow_full_scan and
  // an AlwaysFalse filter. Non-empty keys under AllNodes have already failed above.
  if (query.keys.empty() && kind == ResolvedNodeLabelFilter::Kind::AllNodes && query.ids.empty() &&
      !request.allow_full_scan && !std::holds_alternative<FilterAlwaysFalse>(query.filter.node)) {
    return fail(EngineError::invalid_operation("node query requires label_filter, ids, keys, or allow_full_scan"));
  }
  query.warnings = std::move(labels->warnings);
  query.single_label = labels->single_label;
  query.single_label_id = labels->single_label_id;
  query.labels = labels->resolution.filter;
  query.unknown_label_count = labels->resolution.unknown_label_count;
  query.allow_full_scan = request.allow_full_scan;
  return query;
}

Result<NormalizedEdgeQuery> prepare_edge_query(const LabelCatalog& catalog, const EdgeQuery& request) {
  NormalizedEdgeQuery query;
  query.limit = request.limit;
  query.after = request.after;
  if (request.filter) {
    auto filter = normalize_edge_filter(*request.filter);
    if (!filter) return fail(std::move(filter.error()));
    query.filter = std::move(*filter);
  } else {
    query.filter = NormalizedEdgeFilter{FilterAlwaysTrue{}};
  }
  if (request.label) {
    auto token = lookup_label_token_id(catalog.edge_labels, *request.label);
    if (!token) return fail(std::move(token.error()));
    // A found token sets the label; a name the catalog lacks leaves the label unresolved and makes
    // the query match nothing.
    if (*token) {
      query.label_resolved = true;
      query.label_id = **token;
    } else {
      query.filter = NormalizedEdgeFilter{FilterAlwaysFalse{}};
      query.warnings.push_back(QueryPlanWarningKind::UnknownEdgeLabel);
    }
  }
  query.ids = ids_sort_dedup(request.ids);
  query.from_ids = ids_sort_dedup(request.from_ids);
  query.to_ids = ids_sort_dedup(request.to_ids);
  query.endpoint_ids = ids_sort_dedup(request.endpoint_ids);
  query.allow_full_scan = request.allow_full_scan;
  // This runs after the label lookup, so a request naming only an unknown label passes through its
  // AlwaysFalse filter.
  const bool has_source = query.label_resolved || !query.ids.empty() || !query.from_ids.empty() ||
                          !query.to_ids.empty() || !query.endpoint_ids.empty() || query.allow_full_scan ||
                          std::holds_alternative<FilterAlwaysFalse>(query.filter.node) ||
                          edge_filter_has_metadata_source(query.filter);
  if (!has_source) {
    return fail(EngineError::invalid_operation(
        "edge query requires label, ids, from_ids, to_ids, endpoint_ids, metadata filter, or allow_full_scan"));
  }
  return query;
}

Result<NodeValueQueryPage> run_node_query(Database& db, const NodeQuery& request) {
  auto run = with_admitted_read(db, [&](const ReadView& view, SeqNo read_seq) -> Result<NodeValueQueryPage> {
    // The last argument is true here, where records are read, and false in run_node_id_query,
    // which reads only ids.
    auto result = query_nodes_on_view(view, read_seq, request, true);
    if (!result) return fail(std::move(result.error()));
    NodeValueQueryPage page;
    page.nodes.reserve(result->page.records.size());
    for (NodeRecord& record : result->page.records) {
      // Records are moved into their named form one by one; the first failure ends the call and
      // returns no page.
      auto named = node_record_materialize(std::move(record), *view.labels);
      if (!named) return fail(std::move(named.error()));
      page.nodes.push_back(std::move(*named));
    }
    // A cursor is set only when has_more is true, so a final page carries none.
    if (result->page.has_more) page.next_cursor = result->page.next_cursor;
    // Reported while the read is still admitted: the engine cannot be torn down under the report.
    report_notices(db, result->notices);
    return page;
  });
  // The lambda's page or error is returned as it is, after with_admitted_read has ended the read.
  return run;
}

Result<NodeIdQueryPage> run_node_id_query(Database& db, const NodeQuery& request) {
  return with_admitted_read(db, [&](const ReadView& view, SeqNo read_seq) -> Result<NodeIdQueryPage> {
    auto result = query_nodes_on_view(view, read_seq, request, false);
    if (!result) return fail(std::move(result.error()));
    NodeIdQueryPage page;
    page.ids = std::move(result->page.ids);
    if (result->page.has_more) page.next_cursor = result->page.next_cursor;
    // As in run_node_query, failures are reported only on success and before the admitted read
    // ends.
    report_notices(db, result->notices);
    return page;
  });
}

}  // namespace velvaroot
