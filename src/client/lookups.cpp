/*
 * Answers point reads (nodes and edges by id, nodes by label and key, edges by endpoint triple)
 * and label queries for an open database. Each record lookup admits one checked read and reads
 * through the view's sources at its published sequence. It drops records readers must not see,
 * meaning nodes hidden by prune policy and edges with a hidden endpoint, and then names the
 * record's labels from the view's catalogue. Label id, name and list calls read the live registry
 * instead, through with_label_registry, which takes admission, the runtime mutex and the
 * registry's shared lock in that order.
 */
#include "client/lookups.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "client/request_submit.hpp"
#include "common/cpu_pool.hpp"
#include "common/label_names.hpp"
#include "engine/database.hpp"
#include "engine/engine_state.hpp"
#include "engine/read/edge_endpoints.hpp"
#include "engine/read/read_pruning.hpp"
#include "engine/read/source_list.hpp"

namespace velvaroot {

namespace {

// Lookups by id, key and triple read segments only through the reader's checked reads: each touches, and
// so hashes, only the components its ids lead to.
constexpr DatabaseEngine::ReadReach kCheckedReads = DatabaseEngine::ReadReach::CheckedReads;

// One admitted read of the engine behind `database`; a released reference reads as a closed database.
SourceList sources_of(const ReadGuard& read) { return SourceList::of_view(read.view(), read.view().published_seq()); }

// An absent record stays absent without any catalogue work. A present record is named, and a
// naming failure fails the lookup.
Result<std::optional<NamedNodeRecord>> materialize_optional(std::optional<NodeRecord>&& record,
                                                            const LabelCatalog& catalog) {
  if (!record) return std::optional<NamedNodeRecord>{};
  Result<NamedNodeRecord> named = node_record_materialize(std::move(*record), catalog);
  if (!named) return fail(std::move(named.error()));
  return std::optional<NamedNodeRecord>{std::move(*named)};
}

// An edge whose endpoint is deleted or hidden now is not there for readers (edge_endpoints.hpp).
Status hide_edge_if_endpoint_hidden(const ReadGuard& read, std::optional<EdgeRecord>& edge) {
  // Both endpoints are checked against the view at its published sequence. If any is hidden, the
  // edge is cleared, so callers see it as not found rather than as an error.
  if (!edge) return {};
  const ReadView& view = read.view();
  const NodeId ends[] = {edge->from, edge->to};
  auto hidden = EdgeEndpointFilter(view, view.published_seq()).hidden_endpoints(ends);
  if (!hidden) return fail(std::move(hidden.error()));
  if (!hidden->empty()) edge.reset();
  return {};
}

// Any space other than Node selects the edge labels.
const LabelTokenMap& space_of(const LabelCatalog& catalog, LabelSpace space) {
  return space == LabelSpace::Node ? catalog.node_labels : catalog.edge_labels;
}

// Runs `read` on the live label registry: under read admission (so a close waits for us), then the
// runtime mutex (a close may already have taken the runtime out), then the registry's read lock. The
// locks are held only for the copy `read` makes.
template <class Read>
auto with_label_registry(Database& database, Read&& read)
    -> Result<std::invoke_result_t<Read&, const LabelTokenRegistry&>> {
  // The guard, the runtime access and the shared lock are locals. They are released in reverse
  // order on return, after `read` has produced its copy.
  Result<ReadGuard> admitted = admit_read(database, kCheckedReads);
  if (!admitted) return fail(std::move(admitted.error()));
  RuntimeAccess access = database.engine()->lock_runtime();
  // A runtime already taken out by a close reports DatabaseClosed even though admission succeeded.
  if (!access) return fail(EngineError::database_closed());
  std::shared_lock registry_lock(access.runtime->labels->mutex);
  return read(access.runtime->labels->registry);
}

}  // namespace

// The node is fetched by id and then checked against the prune policy, so a node present but
// hidden by a policy reads as absent.
Result<std::optional<NamedNodeRecord>> lookup_node(Database& database, NodeId id) {
  Result<ReadGuard> read = admit_read(database, kCheckedReads);
  if (!read) return fail(std::move(read.error()));
  Result<std::optional<NodeRecord>> found = sources_of(*read).node_by_id(id);
  if (!found) return fail(std::move(found.error()));
  if (*found && node_hidden_by_prune_policy(read->view(), **found)) found->reset();
  return materialize_optional(std::move(*found), *read->view().labels);
}

// An edge hidden through its endpoints comes back as nullopt, the same as an unknown id.
Result<std::optional<NamedEdgeRecord>> lookup_edge(Database& database, EdgeId id) {
  Result<ReadGuard> read = admit_read(database, kCheckedReads);
  if (!read) return fail(std::move(read.error()));
  Result<std::optional<EdgeRecord>> found = sources_of(*read).edge_by_id(id);
  if (!found) return fail(std::move(found.error()));
  if (Status shown = hide_edge_if_endpoint_hidden(*read, *found); !shown) return fail(std::move(shown.error()));
  if (!*found) return std::optional<NamedEdgeRecord>{};
  Result<NamedEdgeRecord> named = edge_record_materialize(std::move(**found), *read->view().labels);
  if (!named) return fail(std::move(named.error()));
  return std::optional<NamedEdgeRecord>{std::move(*named)};
}

// Visibility is decided by get_visible_nodes for the whole batch. The output has one slot per slot
// it returns, in the same order, with empty slots staying empty.
Result<std::vector<std::optional<NamedNodeRecord>>> lookup_nodes(Database& database, std::span<const NodeId> ids) {
  Result<ReadGuard> read = admit_read(database, kCheckedReads);
  if (!read) return fail(std::move(read.error()));
  const ReadView& view = read->view();
  Result<std::vector<std::optional<NodeRecord>>> found = get_visible_nodes(view, view.published_seq(), ids);
  if (!found) return fail(std::move(found.error()));
  std::vector<std::optional<NamedNodeRecord>> out;
  out.reserve(found->size());
  for (std::optional<NodeRecord>& slot : *found) {
    Result<std::optional<NamedNodeRecord>> named = materialize_optional(std::move(slot), *view.labels);
    if (!named) return fail(std::move(named.error()));
    out.push_back(std::move(*named));
  }
  return out;
}

// The endpoint filter runs over the whole batch before naming, and the loop below names only the
// slots still filled.
Result<std::vector<std::optional<NamedEdgeRecord>>> lookup_edges(Database& database, std::span<const EdgeId> ids) {
  Result<ReadGuard> read = admit_read(database, kCheckedReads);
  if (!read) return fail(std::move(read.error()));
  Result<std::vector<std::optional<EdgeRecord>>> found = sources_of(*read).edges_by_ids(ids);
  if (!found) return fail(std::move(found.error()));
  const ReadView& view = read->view();
  if (Status shown = EdgeEndpointFilter(view, view.published_seq()).apply(*found); !shown) {
    return fail(std::move(shown.error()));
  }
  std::vector<std::optional<NamedEdgeRecord>> out;
  out.reserve(found->size());
  for (std::optional<EdgeRecord>& slot : *found) {
    if (!slot) {
      out.emplace_back();
      continue;
    }
    Result<NamedEdgeRecord> named = edge_record_materialize(std::move(*slot), *read->view().labels);
    if (!named) return fail(std::move(named.error()));
    out.emplace_back(std::move(*named));
  }
  return out;
}

// A single-key lookup is a one-element batch, so it shares the batch's name checks and prune
// filtering. front() exists because the batch sizes its output to queries.size().
Result<std::optional<NamedNodeRecord>> lookup_node_by_key(Database& database, std::string_view label,
                                                          std::string_view key) {
  std::vector<NodeKeyQuery> query;
  query.push_back(NodeKeyQuery{std::string(label), std::string(key)});
  Result<std::vector<std::optional<NamedNodeRecord>>> found = lookup_nodes_by_keys(database, std::move(query));
  if (!found) return fail(std::move(found.error()));
  return std::move(found->front());
}

Result<std::vector<std::optional<NamedNodeRecord>>> lookup_nodes_by_keys(Database& database,
                                                                         std::vector<NodeKeyQuery> queries) {
  Result<ReadGuard> read = admit_read(database, kCheckedReads);
  if (!read) return fail(std::move(read.error()));
  const ReadView& view = read->view();

  // Every name is judged before anything is read, so one malformed name fails the whole call however
  // many others would have been found. Each distinct name is resolved once.
  std::unordered_map<std::string_view, std::optional<LabelId>> resolved;
  // The map's keys are views into queries[i].label. Only keys are moved out of queries later, so
  // these views stay valid while the map is used.
  for (const NodeKeyQuery& query : queries) {
    if (resolved.contains(query.label)) continue;
    Result<std::optional<LabelId>> id = node_label_id_lookup(*view.labels, query.label);
    if (!id) return fail(std::move(id.error()));
    resolved.emplace(query.label, *id);
  }

  std::vector<NodeKeyRequest> requests;
  std::vector<std::size_t> positions;
  requests.reserve(queries.size());
  positions.reserve(queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    // A query whose label is unknown gets no request and keeps an empty slot; positions maps each
    // request back to its query. Example: labels [A, Zz, A] with Zz unknown produce requests for
    // queries 0 and 2, and positions is [0, 2].
    const std::optional<LabelId> id = resolved.at(queries[i].label);
    if (!id) continue;
    // Only the key is moved out. The label must stay intact because `resolved` is keyed by views
    // into it.
    requests.push_back(NodeKeyRequest{*id, std::move(queries[i].key)});
    positions.push_back(i);
  }

  std::vector<std::optional<NamedNodeRecord>> out(queries.size());
  // When no label is known, nothing is read from the sources and every slot stays empty.
  if (requests.empty()) return out;
  Result<std::vector<std::optional<NodeRecord>>> found = sources_of(*read).nodes_by_keys(requests);
  if (!found) return fail(std::move(found.error()));

  // Policies are compiled once per call against the current time, and only when the view declares
  // any.
  std::vector<CompiledPrunePolicy> policies;
  if (!view.sources().prune_policies.empty()) {
    policies = compile_prune_policies(view.sources().prune_policies, static_cast<std::int64_t>(now_millis()));
  }
  for (std::size_t r = 0; r < requests.size(); ++r) {
    std::optional<NodeRecord>& slot = (*found)[r];
    if (!slot) continue;
    // A node matched by a prune policy is skipped, leaving its slot empty as if it had not been
    // found.
    if (prune_policies_match_node(policies, slot->labels, slot->updated_at, slot->weight)) continue;
    Result<NamedNodeRecord> named =
        node_record_materialize_if_labeled(std::move(*slot), requests[r].label_id, *view.labels);
    if (!named) return fail(std::move(named.error()));
    // Each result lands at its query's original index through positions, not at the request index.
    out[positions[r]] = std::move(*named);
  }
  return out;
}

Result<std::optional<NamedEdgeRecord>> lookup_edge_by_triple(Database& database, NodeId from, NodeId to,
                                                             std::string_view label) {
  Result<ReadGuard> read = admit_read(database, kCheckedReads);
  if (!read) return fail(std::move(read.error()));
  // The label is resolved in the view's edge catalogue. An unknown label means no such edge and is
  // answered without reading the sources.
  Result<std::optional<LabelId>> id = lookup_label_token_id(read->view().labels->edge_labels, label);
  if (!id) return fail(std::move(id.error()));
  if (!*id) return std::optional<NamedEdgeRecord>{};
  Result<std::optional<EdgeRecord>> found = sources_of(*read).edge_by_triple(from, to, **id);
  if (!found) return fail(std::move(found.error()));
  if (Status shown = hide_edge_if_endpoint_hidden(*read, *found); !shown) return fail(std::move(shown.error()));
  if (!*found) return std::optional<NamedEdgeRecord>{};
  // The label name comes from the argument rather than the catalogue, since its id was just
  // resolved from that name.
  Result<NamedEdgeRecord> named = named_edge_record_for_label(std::move(**found), **id, std::string(label));
  if (!named) return fail(std::move(named.error()));
  return std::optional<NamedEdgeRecord>{std::move(*named)};
}

// Names a record the caller already holds against the catalogue of a freshly admitted read.
Result<NamedEdgeRecord> name_written_edge(Database& database, EdgeRecord&& record) {
  Result<ReadGuard> read = admit_read(database, kCheckedReads);
  if (!read) return fail(std::move(read.error()));
  return edge_record_materialize(std::move(record), *read->view().labels);
}

Result<std::optional<LabelId>> lookup_label_id(Database& database, LabelSpace space, std::string_view name) {
  // A malformed name is refused before the registry is touched, and before a closed engine is noticed.
  if (Status valid = validate_label_token_name(name); !valid) return fail(std::move(valid.error()));
  // The lookup runs on the registry's catalogue under the shared lock. An unknown but well-formed
  // name gives nullopt, not an error.
  return with_label_registry(database, [&](const LabelTokenRegistry& registry) {
    return space_of(registry.catalog, space).id_of(name);
  });
}

// No name check is needed here: an id unknown to the space gives nullopt, and a known name is
// copied out before the locks are released.
Result<std::optional<std::string>> lookup_label_name(Database& database, LabelSpace space, LabelId id) {
  return with_label_registry(database, [&](const LabelTokenRegistry& registry) -> std::optional<std::string> {
    const std::string* name = space_of(registry.catalog, space).name_of(id);
    if (name == nullptr) return std::nullopt;
    return *name;
  });
}

Result<std::vector<LabelTokenEntry>> list_labels(Database& database, LabelSpace space) {
  Result<std::vector<LabelTokenEntry>> entries =
      with_label_registry(database, [&](const LabelTokenRegistry& registry) {
        // Reads the registry's name maps rather than its catalogue, copying each name and id pair
        // while the lock is held.
        const LabelTokenRegistry::NameMap& names =
            space == LabelSpace::Node ? registry.node_names : registry.edge_names;
        std::vector<LabelTokenEntry> out;
        out.reserve(names.size());
        for (const auto& [name, id] : names) out.push_back(LabelTokenEntry{name, id});
        return out;
      });
  // A failed registry read is returned as is, with nothing to sort.
  if (!entries) return entries;
  // Sorted after the locks are gone; tokens are unique, the name only orders a registry that broke that.
  std::sort(entries->begin(), entries->end(), [](const LabelTokenEntry& a, const LabelTokenEntry& b) {
    // Example: entries (b,2), (a,1), (c,1) sort to (a,1), (c,1), (b,2).
    return a.id != b.id ? a.id < b.id : a.name < b.name;
  });
  return entries;
}

}  // namespace velvaroot
