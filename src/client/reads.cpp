/*
 * Answers the client-facing scans, pages and finds, and forwards prune-policy changes. Most
 * functions go through with_read, which admits one read and hands the engine, the published view
 * and its sequence number to a lambda. The lambda turns a label name into a token from that view's
 * catalogue, answers empty when the name is unknown, and calls the engine-level scan with the same
 * view and sequence, so every step sees one snapshot. Node scans over more than one label are
 * built as a NodeQuery and run by the query engine instead. Prune-policy changes are submitted to
 * the coordinator as core write requests and wait for its typed reply.
 */
#include "client/reads.hpp"

#include <utility>

#include "common/label_names.hpp"
#include "engine/coordinator/coordinator.hpp"
#include "engine/database.hpp"
#include "engine/read/edge_label_scans.hpp"
#include "engine/engine_state.hpp"
#include "engine/read/label_scans.hpp"
#include "engine/read/paged_reads.hpp"
#include "query/node_query.hpp"
#include "query/property_finds.hpp"
#include "query/time_range_finds.hpp"

namespace velvaroot {

namespace {

// Runs `work(engine, view, read_seq)` under one admitted read.
template <class Work>
auto with_read(Database& db, Work&& work) -> decltype(work(std::declval<DatabaseEngine&>(),
                                                           std::declval<const ReadView&>(), SeqNo{})) {
  // A released database has no engine; that is reported as closed before any read is attempted.
  DatabaseEngine* engine = db.engine();
  if (engine == nullptr) return fail(EngineError::database_closed());
  auto guard = engine->begin_read();
  // begin_read can fail on its own; its error passes through unchanged.
  if (!guard) return fail(std::move(guard.error()));
  // The view is borrowed from the guard, which lives until work returns.
  const ReadView& view = guard->view();
  // The sequence passed is the view's own published sequence, so callees read exactly the snapshot
  // the view describes.
  return work(*engine, view, view.published_seq());
}

// The label names of a scan are checked before any read is admitted: the name rules, then the count, then
// repeats. One name scans that label's postings; two to ten are a node query whose only condition is that a
// node carries every one of them, which leaves out deleted and prune-hidden nodes like the one-label scan.
NodeQuery all_labels_query(std::span<const std::string> labels, const IdPageRequest& page) {
  NodeQuery query;
  query.limit = page.limit;
  query.after = page.after;
  query.label_filter = NodeLabelFilter{std::vector<std::string>(labels.begin(), labels.end()), LabelFilterMode::All};
  return query;
}

// Maps the query engine's result to the scan page shape: has_more is whether a next cursor came
// back, and last_id is that cursor or 0 without one. For example, cursor 42 gives has_more true
// and last_id 42.
Result<IdPage> run_labels_id_page(Database& db, std::span<const std::string> labels, const IdPageRequest& page) {
  auto found = run_node_id_query(db, all_labels_query(labels, page));
  if (!found) return fail(std::move(found.error()));
  IdPage out;
  out.ids = std::move(found->ids);
  out.has_more = found->next_cursor.has_value();
  out.last_id = found->next_cursor.value_or(0);
  return out;
}

// Same mapping as run_labels_id_page, but over node records, which move straight into the page
// without a second naming pass.
Result<NamedNodePage> run_labels_node_page(Database& db, std::span<const std::string> labels,
                                           const IdPageRequest& page) {
  auto found = run_node_query(db, all_labels_query(labels, page));
  if (!found) return fail(std::move(found.error()));
  NamedNodePage out;
  out.records = std::move(found->nodes);
  out.has_more = found->next_cursor.has_value();
  out.last_id = found->next_cursor.value_or(0);
  return out;
}

// Forwards a secondary-index failure the find carried back to the engine; it returns nothing, so
// it cannot fail the read that produced the notice.
void report(DatabaseEngine& engine, const std::optional<IndexRoadNotice>& notice) {
  if (notice) engine.report_secondary_index_failure(notice->target_kind, notice->index_id, notice->error);
}

// Converts raw records to named ones with the scanned label token and the view's catalogue; the
// first record that cannot be materialized fails the whole batch, and the partly built vector is
// discarded.
Result<std::vector<NamedNodeRecord>> name_nodes(std::vector<NodeRecord>&& records, LabelId label,
                                                const LabelCatalog& catalog) {
  std::vector<NamedNodeRecord> out;
  out.reserve(records.size());
  for (NodeRecord& record : records) {
    auto named = node_record_materialize_if_labeled(std::move(record), label, catalog);
    if (!named) return fail(std::move(named.error()));
    out.push_back(std::move(*named));
  }
  return out;
}

}  // namespace

Result<std::vector<NodeId>> nodes_by_labels(Database& db, std::span<const std::string> labels) {
  // Names are validated before the engine is reached, so a malformed name fails even on a closed
  // database.
  if (auto valid = validate_node_label_names(labels); !valid) return fail(std::move(valid.error()));
  // Two or more labels go through the node query with a default page request; only its ids are
  // returned, and has_more and last_id are dropped.
  if (labels.size() > 1) {
    auto page = run_labels_id_page(db, labels, IdPageRequest{});
    if (!page) return fail(std::move(page.error()));
    return std::move(page->ids);
  }
  return with_read(db, [&](DatabaseEngine&, const ReadView& view, SeqNo seq) -> Result<std::vector<NodeId>> {
    // One label is resolved against the catalogue of the admitted view, so the token and the
    // postings come from the same snapshot; an unknown name yields an empty list, not an error.
    auto label = node_label_id_lookup(*view.labels, labels[0]);
    if (!label) return fail(std::move(label.error()));
    if (!*label) return std::vector<NodeId>{};
    return node_ids_by_label(view, seq, **label);
  });
}

Result<std::vector<NamedNodeRecord>> get_nodes_by_labels(Database& db, std::span<const std::string> labels) {
  if (auto valid = validate_node_label_names(labels); !valid) return fail(std::move(valid.error()));
  if (labels.size() > 1) {
    auto page = run_labels_node_page(db, labels, IdPageRequest{});
    if (!page) return fail(std::move(page.error()));
    return std::move(page->records);
  }
  return with_read(db, [&](DatabaseEngine&, const ReadView& view,
                           SeqNo seq) -> Result<std::vector<NamedNodeRecord>> {
    auto label = node_label_id_lookup(*view.labels, labels[0]);
    if (!label) return fail(std::move(label.error()));
    if (!*label) return std::vector<NamedNodeRecord>{};
    auto records = get_nodes_by_labels(view, seq, **label);
    if (!records) return fail(std::move(records.error()));
    // Records are named with the token resolved above and the same view's catalogue before the
    // read ends.
    return name_nodes(std::move(*records), **label, *view.labels);
  });
}

Result<std::uint64_t> count_nodes_by_labels(Database& db, std::span<const std::string> labels) {
  // Unlike the other node scans, names are not validated before admission:
  // resolve_node_label_filter handles them inside the read, any error it gives is returned, and
  // the count uses the resolved filter whatever the number of labels.
  return with_read(db, [&](DatabaseEngine&, const ReadView& view, SeqNo seq) -> Result<std::uint64_t> {
    NodeLabelFilter request{std::vector<std::string>(labels.begin(), labels.end()), LabelFilterMode::All};
    auto resolved = resolve_node_label_filter(*view.labels, request);
    if (!resolved) return fail(std::move(resolved.error()));
    return count_nodes_by_labels(view, seq, resolved->filter);
  });
}

Result<IdPage> nodes_by_labels_paged(Database& db, std::span<const std::string> labels, const IdPageRequest& page) {
  if (auto valid = validate_node_label_names(labels); !valid) return fail(std::move(valid.error()));
  // Paged multi-label scans pass the caller's page through all_labels_query, so limit and after
  // apply to the query engine's results.
  if (labels.size() > 1) return run_labels_id_page(db, labels, page);
  return with_read(db, [&](DatabaseEngine&, const ReadView& view, SeqNo seq) -> Result<IdPage> {
    auto label = node_label_id_lookup(*view.labels, labels[0]);
    if (!label) return fail(std::move(label.error()));
    if (!*label) return IdPage{};
    return node_ids_by_labels_paged(view, seq, **label, page);
  });
}

Result<NamedNodePage> get_nodes_by_labels_paged(Database& db, std::span<const std::string> labels,
                                                const IdPageRequest& page) {
  if (auto valid = validate_node_label_names(labels); !valid) return fail(std::move(valid.error()));
  if (labels.size() > 1) return run_labels_node_page(db, labels, page);
  return with_read(db, [&](DatabaseEngine&, const ReadView& view, SeqNo seq) -> Result<NamedNodePage> {
    auto label = node_label_id_lookup(*view.labels, labels[0]);
    if (!label) return fail(std::move(label.error()));
    if (!*label) return NamedNodePage{};
    auto records = get_nodes_by_labels_paged(view, seq, **label, page);
    if (!records) return fail(std::move(records.error()));
    auto named = name_nodes(std::move(records->records), **label, *view.labels);
    if (!named) return fail(std::move(named.error()));
    // has_more and last_id come from the raw page, so naming never changes where the next page
    // starts.
    return NamedNodePage{std::move(*named), records->has_more, records->last_id};
  });
}

Result<std::vector<EdgeId>> edges_by_label(Database& db, std::string_view label) {
  return with_read(db, [&](DatabaseEngine&, const ReadView& view, SeqNo seq) -> Result<std::vector<EdgeId>> {
    // Edge names resolve through the view's edge-label token table; an unknown name gives an empty
    // list.
    auto token = lookup_label_token_id(view.labels->edge_labels, label);
    if (!token) return fail(std::move(token.error()));
    if (!*token) return std::vector<EdgeId>{};
    return edge_ids_by_label(view, seq, **token);
  });
}

Result<std::vector<NamedEdgeRecord>> get_edges_by_label(Database& db, std::string_view label) {
  return with_read(db, [&](DatabaseEngine&, const ReadView& view,
                           SeqNo seq) -> Result<std::vector<NamedEdgeRecord>> {
    auto token = lookup_label_token_id(view.labels->edge_labels, label);
    if (!token) return fail(std::move(token.error()));
    if (!*token) return std::vector<NamedEdgeRecord>{};
    auto ids = edge_ids_by_label(view, seq, **token);
    if (!ids) return fail(std::move(ids.error()));
    // Ids and records are fetched from the same view and sequence, so every id the label scan
    // found is read at that snapshot.
    auto records = found_edge_records(view, seq, *ids);
    if (!records) return fail(std::move(records.error()));
    // Names the records with the caller's label string, which resolved to this token, rather than
    // looking each one up in the catalogue.
    return collect_edges_with_label_name(std::move(*records), **token, label);
  });
}

Result<std::uint64_t> count_edges_by_label(Database& db, std::string_view label) {
  // Counting reuses the full id scan in its own read and takes its size, so its cost grows with
  // the number of matching edges.
  auto ids = edges_by_label(db, label);
  if (!ids) return fail(std::move(ids.error()));
  return static_cast<std::uint64_t>(ids->size());
}

Result<IdPage> edges_by_label_paged(Database& db, std::string_view label, const IdPageRequest& page) {
  return with_read(db, [&](DatabaseEngine&, const ReadView& view, SeqNo seq) -> Result<IdPage> {
    auto token = lookup_label_token_id(view.labels->edge_labels, label);
    if (!token) return fail(std::move(token.error()));
    if (!*token) return IdPage{};
    return edge_ids_by_label_paged(view, seq, **token, page);
  });
}

Result<NamedEdgePage> get_edges_by_label_paged(Database& db, std::string_view label, const IdPageRequest& page) {
  return with_read(db, [&](DatabaseEngine&, const ReadView& view, SeqNo seq) -> Result<NamedEdgePage> {
    auto token = lookup_label_token_id(view.labels->edge_labels, label);
    if (!token) return fail(std::move(token.error()));
    if (!*token) return NamedEdgePage{};
    auto ids = edge_ids_by_label_paged(view, seq, **token, page);
    if (!ids) return fail(std::move(ids.error()));
    // Records are fetched only for the ids of this page.
    auto records = found_edge_records(view, seq, ids->ids);
    if (!records) return fail(std::move(records.error()));
    auto named = collect_edges_with_label_name(std::move(*records), **token, label);
    if (!named) return fail(std::move(named.error()));
    return NamedEdgePage{std::move(*named), ids->has_more, ids->last_id};
  });
}

Result<IdPage> find_nodes(Database& db, std::string_view label, std::string_view prop_key, const PropValue& value,
                          const IdPageRequest& page) {
  return with_read(db, [&](DatabaseEngine& engine, const ReadView& view, SeqNo seq) -> Result<IdPage> {
    auto token = node_label_id_lookup(*view.labels, label);
    if (!token) return fail(std::move(token.error()));
    if (!*token) return IdPage{};
    auto found = find_nodes_by_property(view, seq, EqualityFindRequest{**token, prop_key, &value, page});
    if (!found) return fail(std::move(found.error()));
    // The index notice is reported only after the find succeeded; a failed find has already
    // returned.
    report(engine, found->notice);
    return std::move(found->page);
  });
}

Result<IdPage> find_nodes_by_time_range(Database& db, std::string_view label, std::int64_t from_ms,
                                        std::int64_t to_ms, const IdPageRequest& page) {
  return with_read(db, [&](DatabaseEngine&, const ReadView& view, SeqNo seq) -> Result<IdPage> {
    auto token = node_label_id_lookup(*view.labels, label);
    if (!token) return fail(std::move(token.error()));
    if (!*token) return IdPage{};
    return find_nodes_by_time_range(view, seq, **token, from_ms, to_ms, page);
  });
}

Result<RangePage> find_nodes_range(Database& db, std::string_view label, std::string_view prop_key,
                                   const std::optional<RangeBound>& lower, const std::optional<RangeBound>& upper,
                                   const RangePageRequest& page) {
  return with_read(db, [&](DatabaseEngine& engine, const ReadView& view, SeqNo seq) -> Result<RangePage> {
    auto token = node_label_id_lookup(*view.labels, label);
    if (!token) return fail(std::move(token.error()));
    // Even with no such label, the bounds and the after cursor's value go through
    // normalize_numeric_range, so bad bounds fail the same way whether or not the label exists.
    if (!*token) {
      const PropValue* cursor_value = page.after ? &page.after->value : nullptr;
      if (auto checked = normalize_numeric_range(lower, upper, cursor_value); !checked) {
        return fail(std::move(checked.error()));
      }
      return RangePage{};
    }
    auto found = find_nodes_range(view, seq, RangeFindRequest{**token, prop_key, lower, upper, page});
    if (!found) return fail(std::move(found.error()));
    report(engine, found->notice);
    return std::move(found->page);
  });
}

// No read is admitted here: the change is a coordinator request, and a reply other than Unit
// becomes an error through expect_reply.
Status set_prune_policy(Database& db, std::string name, PrunePolicy policy) {
  DatabaseEngine* engine = db.engine();
  if (engine == nullptr) return fail(EngineError::database_closed());
  auto reply = expect_reply<core_reply::Unit>(
      engine->submit_core_write_request(core_op::SetPrunePolicy{std::move(name), std::move(policy)}));
  if (!reply) return fail(std::move(reply.error()));
  return {};
}

Result<bool> remove_prune_policy(Database& db, std::string name) {
  DatabaseEngine* engine = db.engine();
  if (engine == nullptr) return fail(EngineError::database_closed());
  auto reply =
      expect_reply<core_reply::Bool>(engine->submit_core_write_request(core_op::RemovePrunePolicy{std::move(name)}));
  if (!reply) return fail(std::move(reply.error()));
  // The Bool reply tells whether a policy of that name was there to remove.
  return reply->value;
}

Result<std::vector<std::pair<std::string, PrunePolicy>>> list_prune_policies(Database& db) {
  return with_read(db, [&](DatabaseEngine& engine, const ReadView&,
                           SeqNo) -> Result<std::vector<std::pair<std::string, PrunePolicy>>> {
    // The admitted read only gates the call on an open engine; the view is unused, and the
    // policies come from the live runtime manifest under lock_runtime.
    RuntimeAccess access = engine.lock_runtime();
    // A failed runtime lock is answered as a closed database.
    if (!access) return fail(EngineError::database_closed());
    std::vector<std::pair<std::string, PrunePolicy>> out;
    // Pairs are copied out while the lock is held, in the manifest's iteration order.
    for (const auto& [name, policy] : access.runtime->manifest.prune_policies) out.emplace_back(name, policy);
    return out;
  });
}

}  // namespace velvaroot
