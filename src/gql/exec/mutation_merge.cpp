// Node and relationship MERGE over all input rows of one operation.
//
// Both forms run in the same four phases, each finished for every row before the next begins: identities
// (each row's key or endpoints), one batched snapshot lookup of the identities the overlay does not know
// yet, resolution of every row in row order (overlay first, then the snapshot, else a new element), and
// application (bind the alias, run the row's action items). Errors that depend only on the rows come before
// any state changes, and nothing is bound or applied before the operation cap has accepted every create of
// the operation, so a refused MERGE leaves no row half merged.
#include "gql/exec/mutation_merge.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include "common/saturating.hpp"
#include "engine/read/label_lookups.hpp"
#include "engine/read/read_view.hpp"
#include "engine/read/source_list.hpp"
#include "engine/txn/write_txn.hpp"

namespace velvaroot {
namespace {

constexpr std::uint64_t kMergeCountMax =
    std::numeric_limits<std::uint64_t>::max();

// The next local number; at the top of the range it stays there rather than wrapping onto number 0.
std::uint64_t take_local(std::uint64_t& next) {
  const std::uint64_t number = next;
  if (next != kMergeCountMax)
    ++next;
  return number;
}

// Counts an operation's creates against max_mutation_ops all at once, before any of them is applied.
Status charge_creates(GqlMutationState& state, std::uint64_t creates) {
  if (creates == 0) return {};
  const std::uint64_t attempted = saturating::add(state.op_count, creates);
  if (attempted > state.max_mutation_ops) {
    return fail(gql_mutation_limit_error("max_mutation_ops", attempted, state.max_mutation_ops));
  }
  state.op_count = attempted;
  return {};
}

enum class Outcome : std::uint8_t { Skipped, Create, MatchedCreated, MatchedExisting };

// One row's resolution: the local number of a created element, or the id of an existing one.
struct Resolution {
  Outcome outcome = Outcome::Skipped;
  std::uint64_t number = 0;
};

// What one distinct identity of the operation resolved to: the snapshot's element when the lookup found
// one, and the overlay entry once the identity is in the overlay (map entries never move).
struct DistinctIdentity {
  std::optional<std::uint64_t> snapshot_id;
  const GqlMergeOverlayEntry* overlay = nullptr;
};

// Resolves one row whose identity is `distinct`, entering it into the overlay the first time.
template <class Insert>
Resolution resolve_row(DistinctIdentity& distinct, std::uint64_t& next_local, Insert&& insert) {
  if (distinct.overlay != nullptr) {
    return {distinct.overlay->created ? Outcome::MatchedCreated : Outcome::MatchedExisting, distinct.overlay->number};
  }
  GqlMergeOverlayEntry entry;
  if (distinct.snapshot_id) {
    entry = {false, *distinct.snapshot_id};
  } else {
    entry = {true, take_local(next_local)};
  }
  distinct.overlay = &insert(entry);
  return {entry.created ? Outcome::Create : Outcome::MatchedExisting, entry.number};
}

// The existing ids the rows matched that the statement has not loaded yet.
template <class Targets>
std::set<std::uint64_t> unloaded_matches(const std::vector<Resolution>& resolutions,
                                         const std::set<std::uint64_t>& found, const Targets& targets) {
  std::set<std::uint64_t> ids;
  for (const std::uint64_t id : found) {
    if (!targets.contains(id)) ids.insert(id);
  }
  for (const auto& r : resolutions) {
    if (r.outcome == Outcome::MatchedExisting && !targets.contains(r.number)) ids.insert(r.number);
  }
  return ids;
}

std::uint64_t count_creates(const std::vector<Resolution>& resolutions) {
  std::uint64_t creates = 0;
  for (const auto& r : resolutions) creates += r.outcome == Outcome::Create ? 1 : 0;
  return creates;
}

// The matched elements the statement has not loaded yet, read in one batch into its targets, the store
// hits counted (`asked` identities plus the loads), then the operation's creates charged against the cap
// before any row changes.
template <class Targets, class Load>
Status load_matches_and_charge(const std::vector<Resolution>& resolutions, const std::set<std::uint64_t>& found,
                               std::uint64_t asked, const ReadView& snapshot, Targets& targets, Load load,
                               GqlMergeOverlay& overlay, GqlMutationState& state) {
  const std::set<std::uint64_t> ids = unloaded_matches(resolutions, found, targets);
  overlay.lookups =
      saturating::add(overlay.lookups, saturating::add(asked, ids.size()));
  if (!ids.empty()) {
    auto loaded = load(snapshot, ids);
    if (!loaded) return fail(std::move(loaded.error()));
    targets.merge(*loaded);
  }
  return charge_creates(state, count_creates(resolutions));
}

// A triple endpoint in overlay form. Created nodes always carry an alias; a slot reference is kept apart
// from every alias by its empty name.
GqlMergeEndpointKey endpoint_key(const TxnNodeRef& ref) {
  if (const NodeId* id = ref.as_id()) return {false, *id, {}};
  const TxnLocalRef& local = *ref.as_local();
  if (local.is_alias()) return {true, 0, local.alias};
  return {true, local.slot, {}};
}

struct RowEndpoints {
  TxnNodeRef from;
  TxnNodeRef to;
};

}  // namespace

Status gql_merge_node(const GqlMutationMerge& op, const GqlMergeNodeTarget& target,
                      std::vector<GqlMutationInputRow>& rows, const GqlMergeContext& context, GqlMergeOverlay& overlay,
                      GqlMutationState& state) {
  const auto* key_ref = std::get_if<std::uint64_t>(&target.key);
  if (key_ref == nullptr) {
    return fail(EngineError::invalid_operation("GQL mutation item value was not numbered before execution"));
  }
  // The keys stay views into the rows' values: nothing below writes a row's values.
  std::vector<std::string_view> keys;
  keys.reserve(rows.size());
  for (const auto& row : rows) {
    if (*key_ref >= row.values.size() || !row.values[*key_ref]) {
      return fail(EngineError::invalid_operation(
          fmt::format("GQL mutation expression ref #{} is missing from execution row", *key_ref)));
    }
    const GraphValue& value = *row.values[*key_ref];
    if (value.kind() != GraphValueKind::String || value.as<std::string>().empty()) {
      return fail(EngineError::invalid_operation("GQL MERGE node key must be a non-empty string"));
    }
    keys.emplace_back(value.as<std::string>());
  }
  if (context.txn.is_closed()) return fail(EngineError::txn_closed());

  // One operation has one label, so its distinct (label, key) pairs are its distinct keys.
  const std::string& label = target.label.name;
  std::map<std::string_view, DistinctIdentity> distinct;
  for (const auto key : keys) distinct.try_emplace(key);
  const std::uint64_t pairs = distinct.size();

  const ReadView& snapshot = *context.txn.snapshot();
  std::set<std::uint64_t> found;
  if (pairs > 0) {
    auto label_id = node_label_id_lookup(*snapshot.labels, label);
    if (!label_id) return fail(std::move(label_id.error()));
    // Pairs the overlay already holds resolve through it; the rest are asked of the snapshot, unless no node
    // can carry the label at all.
    std::vector<NodeKeyRequest> requests;
    std::vector<DistinctIdentity*> asked;
    for (auto& [key, identity] : distinct) {
      auto known = overlay.node_keys.find({label, std::string(key)});
      if (known != overlay.node_keys.end()) {
        identity.overlay = &known->second;
      } else if (*label_id) {
        requests.push_back(NodeKeyRequest{**label_id, std::string(key)});
        asked.push_back(&identity);
      }
    }
    if (!requests.empty()) {
      auto records = SourceList::of_view(snapshot, snapshot.published_seq()).nodes_by_keys(requests);
      if (!records) return fail(std::move(records.error()));
      for (std::size_t i = 0; i < asked.size(); ++i) {
        if (!(*records)[i]) continue;
        asked[i]->snapshot_id = (*records)[i]->id;
        found.insert((*records)[i]->id);
      }
    }
  }

  std::vector<Resolution> resolutions;
  resolutions.reserve(rows.size());
  for (const auto key : keys) {
    resolutions.push_back(
        resolve_row(distinct.at(key), overlay.next_node_local, [&](GqlMergeOverlayEntry entry) -> auto& {
          return overlay.node_keys.emplace(std::pair{label, std::string(key)}, entry).first->second;
        }));
  }

  if (Status st = load_matches_and_charge(resolutions, found, pairs, snapshot, state.node_targets,
                                          gql_load_node_targets, overlay, state);
      !st) {
    return st;
  }

  const std::string& alias = target.alias.name;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    GqlMutationInputRow& row = rows[i];
    const Resolution& r = resolutions[i];
    const std::vector<GqlMutationSetItem>* items = &op.on_match;
    switch (r.outcome) {
      case Outcome::Create: {
        const std::uint64_t index = state.created_nodes.size();
        state.created_nodes.push_back(
            GqlCreatedNode{{label},
                           std::string(keys[i]),
                           {},
                           1.0f,
                           TxnLocalRef::of_alias(fmt::format("__gql_merge_node_{}_{}", i, alias))});
        overlay.merged_node_locals[r.number] = index;
        row.matched_nodes.erase(alias);
        row.created_node_aliases.insert_or_assign(alias, index);
        row.created_node_indexes.insert(index);
        row.affected = true;
        items = &op.on_create;
        break;
      }
      case Outcome::MatchedCreated: {
        auto local = overlay.merged_node_locals.find(r.number);
        if (local == overlay.merged_node_locals.end()) {
          return fail(EngineError::invalid_operation("GQL node MERGE local overlay target was not materialized"));
        }
        row.matched_nodes.erase(alias);
        row.created_node_aliases.insert_or_assign(alias, local->second);
        break;
      }
      case Outcome::MatchedExisting:
        row.created_node_aliases.erase(alias);
        row.matched_nodes.insert_or_assign(alias, std::optional<NodeId>(r.number));
        break;
      case Outcome::Skipped:
        continue;
    }
    if (auto applied = gql_apply_set_items(*items, row, context.plan, context.evaluate, state); !applied) {
      return applied;
    }
  }
  return {};
}

Status gql_merge_relationship(const GqlMutationMerge& op, const GqlMergeRelationshipTarget& target,
                              std::vector<GqlMutationInputRow>& rows, const GqlMergeContext& context,
                              GqlMergeOverlay& overlay, GqlMutationState& state) {
  std::vector<std::optional<RowEndpoints>> endpoints;
  endpoints.reserve(rows.size());
  for (const auto& row : rows) {
    auto from = gql_resolve_create_endpoint(row, target.from, state.created_nodes);
    if (!from) return fail(std::move(from.error()));
    if (!*from) {
      endpoints.emplace_back();
      continue;
    }
    auto to = gql_resolve_create_endpoint(row, target.to, state.created_nodes);
    if (!to) return fail(std::move(to.error()));
    if (!*to) {
      endpoints.emplace_back();
      continue;
    }
    endpoints.emplace_back(RowEndpoints{std::move(**from), std::move(**to)});
  }
  if (context.txn.is_closed()) return fail(EngineError::txn_closed());
  if (!context.edge_uniqueness) {
    return fail(EngineError::invalid_operation("GQL relationship MERGE requires edge_uniqueness=true"));
  }
  for (const auto& row : endpoints) {
    if (row && (row->from.as_key() != nullptr || row->to.as_key() != nullptr)) {
      return fail(EngineError::invalid_operation(
          "transaction relationship MERGE planner requires resolved node IDs or local refs"));
    }
  }

  // One operation has one label, so its distinct triples are its distinct endpoint pairs.
  const std::string& label = target.label.name;
  using EndpointPair = std::pair<GqlMergeEndpointKey, GqlMergeEndpointKey>;
  std::vector<std::optional<EndpointPair>> row_pairs;
  row_pairs.reserve(rows.size());
  std::map<EndpointPair, DistinctIdentity> distinct;
  for (const auto& row : endpoints) {
    if (!row) {
      row_pairs.emplace_back();
      continue;
    }
    EndpointPair pair{endpoint_key(row->from), endpoint_key(row->to)};
    distinct.try_emplace(pair);
    row_pairs.emplace_back(std::move(pair));
  }

  // Only triples between two existing nodes can be in the snapshot; one with a created endpoint is either
  // in the overlay already or new.
  std::vector<EdgeTripleKey> requests;
  std::vector<DistinctIdentity*> asked;
  for (auto& [pair, identity] : distinct) {
    auto known = overlay.relationship_triples.find({pair.first, pair.second, label});
    if (known != overlay.relationship_triples.end()) {
      identity.overlay = &known->second;
    } else if (!pair.first.local && !pair.second.local) {
      requests.push_back(EdgeTripleKey{pair.first.id, pair.second.id, 0});
      asked.push_back(&identity);
    }
  }
  const std::uint64_t triples = requests.size();
  const ReadView& snapshot = *context.txn.snapshot();
  std::set<std::uint64_t> found;
  if (triples > 0) {
    auto label_id = lookup_label_token_id(snapshot.labels->edge_labels, label);
    if (!label_id) return fail(std::move(label_id.error()));
    if (*label_id) {
      for (auto& request : requests) request.label_id = **label_id;
      auto records = SourceList::of_view(snapshot, snapshot.published_seq()).edges_by_triples(requests);
      if (!records) return fail(std::move(records.error()));
      for (std::size_t i = 0; i < asked.size(); ++i) {
        if (!(*records)[i]) continue;
        asked[i]->snapshot_id = (*records)[i]->id;
        found.insert((*records)[i]->id);
      }
    }
  }

  std::vector<Resolution> resolutions;
  resolutions.reserve(rows.size());
  for (const auto& pair : row_pairs) {
    if (!pair) {
      resolutions.push_back({Outcome::Skipped, 0});
      continue;
    }
    resolutions.push_back(
        resolve_row(distinct.at(*pair), overlay.next_relationship_local, [&](GqlMergeOverlayEntry entry) -> auto& {
          return overlay.relationship_triples.emplace(std::tuple{pair->first, pair->second, label}, entry)
              .first->second;
        }));
  }

  if (Status st = load_matches_and_charge(resolutions, found, triples, snapshot, state.edge_targets,
                                          gql_load_edge_targets, overlay, state);
      !st) {
    return st;
  }

  const std::string& alias = target.alias.name;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    GqlMutationInputRow& row = rows[i];
    const Resolution& r = resolutions[i];
    const std::vector<GqlMutationSetItem>* items = &op.on_match;
    switch (r.outcome) {
      case Outcome::Skipped:
        ++state.book.null_targets;
        row.created_edge_aliases.erase(alias);
        row.matched_edges.insert_or_assign(alias, std::nullopt);
        continue;
      case Outcome::MatchedExisting:
        row.created_edge_aliases.erase(alias);
        row.matched_edges.insert_or_assign(alias, std::optional<EdgeId>(r.number));
        break;
      case Outcome::MatchedCreated: {
        auto local = overlay.merged_edge_locals.find(r.number);
        if (local == overlay.merged_edge_locals.end()) {
          return fail(
              EngineError::invalid_operation("GQL relationship MERGE local overlay target was not materialized"));
        }
        row.matched_edges.erase(alias);
        row.created_edge_aliases.insert_or_assign(alias, local->second);
        break;
      }
      case Outcome::Create: {
        const std::uint64_t index = state.created_edges.size();
        GqlCreatedEdge edge;
        edge.valid_from = context.now_ms;
        edge.valid_to = kTxnOpenValidTo;
        edge.from = endpoints[i]->from;
        edge.to = endpoints[i]->to;
        edge.label = label;
        edge.weight = 1.0f;
        edge.local = TxnLocalRef::of_alias(fmt::format("__gql_merge_edge_{}_{}", i, alias));
        state.created_edges.push_back(std::move(edge));
        overlay.merged_edge_locals[r.number] = index;
        row.matched_edges.erase(alias);
        row.created_edge_aliases.insert_or_assign(alias, index);
        row.created_edge_indexes.insert(index);
        row.affected = true;
        items = &op.on_create;
        break;
      }
    }
    if (auto applied = gql_apply_set_items(*items, row, context.plan, context.evaluate, state); !applied) {
      return applied;
    }
  }
  return {};
}

}  // namespace velvaroot
