// Element lookup and hydration of the mutation evaluator: which element an alias or an id stands for, read
// from the statement's own sources in a fixed order, never from the database.
//
// Before the commit the statement's working copies are the truth (a SET the statement made must show);
// after it the records read back from the committed view are, since the commit stamped times and ids the
// working copies never had. A created element read after the commit is found through the id the commit gave
// its local reference.
#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "gql/exec/mutation_eval.hpp"
#include "gql/exec/mutation_eval_internal.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

namespace {

// Converts stored values into result values without recursion: each pending pair names a source value and
// the destination slot for its conversion. A container is given its final size before its children are
// queued, so the queued destinations stay where they are.
class PropConversion {
 public:
  // Queues the root pair and drains it. The result is written into `dest` in place, so `dest` must
  // stay alive and unmoved until this returns.
  void value(const PropValue& source, GqlValue& dest) {
    pending_.push_back({&source, &dest});
    drain();
  }

  // The top-level entries are queued first and then drained. `out` is returned only after every
  // queued slot inside it has been written.
  GqlValueMap map(const PropMap& source) {
    GqlValueMap out;
    entries(source, out);
    drain();
    return out;
  }

 private:
  // Both pointers are borrowed: `source` points into the caller's property value and `dest` into
  // an output slot created before the pair was queued.
  struct Pending {
    const PropValue* source;
    GqlValue* dest;
  };

  // Stored keys are unique and ascending, so each entry goes to the end.
  void entries(const PropMap& source, GqlValueMap& dest) {
    for (const PropMapEntry& entry : source) {
      // Each slot starts as Null and is overwritten when its pair is drained.
      GqlValue& slot = dest.emplace_hint(dest.end(), entry.key, GqlValue{})->second;
      pending_.push_back({&entry.value, &slot});
    }
  }

  // Works as a last-in, first-out stack. Order does not matter because each pair writes only its
  // own slot, and nesting depth grows the heap vector instead of the call stack.
  void drain() {
    while (!pending_.empty()) {
      // The pair is copied before pop_back because convert_one may push new pairs and reallocate
      // `pending_`.
      const Pending p = pending_.back();
      pending_.pop_back();
      convert_one(*p.source, *p.dest);
    }
  }

  void convert_one(const PropValue& v, GqlValue& dest) {
    switch (v.kind()) {
      case PropKind::Null:
        dest = GqlValue{};
        return;
      case PropKind::Bool:
        dest = GqlValue(v.as_bool());
        return;
      case PropKind::Int:
        dest = GqlValue(v.as_int());
        return;
      case PropKind::UInt:
        dest = GqlValue(v.as_uint());
        return;
      case PropKind::Float:
        dest = GqlValue(v.as_float());
        return;
      case PropKind::String:
        dest = GqlValue(v.as_string());
        return;
      case PropKind::Bytes:
        dest = GqlValue(v.as_bytes());
        return;
      case PropKind::Array: {
        const PropArray& items = v.as_array();
        // Assigning into `dest` first and then taking the list through dest.as makes the queued
        // pointers refer to the list inside `dest`, not to a temporary.
        dest = GqlValue(GqlValueList(items.size()));
        GqlValueList& out = dest.as<GqlValueList>();
        for (std::size_t i = 0; i < items.size(); ++i) pending_.push_back({&items[i], &out[i]});
        return;
      }
      case PropKind::Map:
        // As with arrays, the empty map is placed in `dest` before its entries are added, so the
        // slots that entries() queues live inside `dest`.
        dest = GqlValue(GqlValueMap{});
        entries(v.as_map(), dest.as<GqlValueMap>());
        return;
    }
  }

  std::vector<Pending> pending_;
};

// One PropConversion handles the whole map, nested containers included.
GqlValueMap props_of(const PropMap& props) {
  return PropConversion{}.map(props);
}

// A missing key and a key stored as Null both read as Null, and the caller cannot tell them apart.
GqlValue prop_of(const PropMap& props, std::string_view key) {
  const PropValue* value = props.find(key);
  return value == nullptr ? GqlValue{} : gql_value_from_prop(*value);
}

// Looks up the id the commit gave a local reference. A reference the commit did not map gives
// nullopt.
template <class Id>
std::optional<Id> mapped_id(const std::map<TxnLocalRef, Id>& ids, const TxnLocalRef& ref) {
  const auto it = ids.find(ref);
  if (it == ids.end()) return std::nullopt;
  return it->second;
}

// `sorted` must be in ascending id order, as sort_ids leaves it. lower_bound lands on the first
// pair with the id; for example [(5,0),(7,2),(7,3)] gives index 2 for id 7 and nullopt for id 6.
template <class Id>
std::optional<std::size_t> index_of_id(const std::vector<std::pair<Id, std::size_t>>& sorted, Id id) {
  const auto it =
      std::lower_bound(sorted.begin(), sorted.end(), id,
                       [](const std::pair<Id, std::size_t>& entry, Id wanted) { return entry.first < wanted; });
  if (it == sorted.end() || it->first != id) return std::nullopt;
  return it->second;
}

// The first created element the commit mapped to `id`: through the prepared index when the caller built
// one, else by scanning the created list in staging order.
const GqlCreatedNode* created_node_by_id(NodeId id, const GqlMutationReturnContext& context) {
  // Only after the commit can a created element have an id, so before it nothing is found.
  if (context.created_nodes == nullptr || context.commit_ids == nullptr) return nullptr;
  const auto& nodes = *context.created_nodes;
  if (context.created_ids != nullptr) {
    const auto index = index_of_id(context.created_ids->nodes, id);
    // An index past the end of the created list reads as not found.
    return index && *index < nodes.size() ? &nodes[*index] : nullptr;
  }
  // Without the prepared index, every lookup scans the whole created list and returns the first
  // element mapped to `id`, matching the index's tie rule.
  for (const GqlCreatedNode& node : nodes) {
    if (mapped_id(context.commit_ids->node_aliases, node.local) == id) return &node;
  }
  return nullptr;
}

const GqlCreatedEdge* created_edge_by_id(EdgeId id, const GqlMutationReturnContext& context) {
  if (context.created_edges == nullptr || context.commit_ids == nullptr) return nullptr;
  const auto& edges = *context.created_edges;
  if (context.created_ids != nullptr) {
    const auto index = index_of_id(context.created_ids->edges, id);
    return index && *index < edges.size() ? &edges[*index] : nullptr;
  }
  for (const GqlCreatedEdge& edge : edges) {
    // A created edge without a local reference cannot be mapped, so it is skipped.
    if (edge.local && mapped_id(context.commit_ids->edge_aliases, *edge.local) == id) return &edge;
  }
  return nullptr;
}

template <class Map>
const typename Map::mapped_type* find_in(const Map* map, typename Map::key_type id) {
  // Gives a pointer to the mapped value or null; a null map counts as empty.
  if (map == nullptr) return nullptr;
  const auto it = map->find(id);
  return it == map->end() ? nullptr : &it->second;
}

std::optional<NodeId> endpoint_id(const TxnNodeRef& endpoint, const TxnCommitResult* commit_ids) {
  // An endpoint given as a store id is known even before the commit.
  if (const NodeId* id = endpoint.as_id()) return *id;
  if (const TxnLocalRef* local = endpoint.as_local(); local != nullptr && commit_ids != nullptr) {
    // A local endpoint is resolved only through the commit's mapping, and stays nullopt if the
    // commit did not map it.
    return mapped_id(commit_ids->node_aliases, *local);
  }
  return std::nullopt;  // not committed yet, or named by label and key
}

// Sorted by id; of equal ids the first created element stays first.
template <class Id>
void sort_ids(std::vector<std::pair<Id, std::size_t>>& ids) {
  // stable_sort keeps staging order among equal ids, so index_of_id finds the earliest created
  // element, just as the scan in created_node_by_id does.
  std::stable_sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

GqlValue gql_value_from_prop(const PropValue& value) {
  GqlValue out;
  // Converts one stored value, nested lists and maps included, without recursion.
  PropConversion{}.value(value, out);
  return out;
}

// Builds the index that created_node_by_id and created_edge_by_id use: (committed id, position in
// the created list) for each element the commit mapped. For example, nodes A and B where only A
// maps to 9 give nodes [(9,0)].
GqlMutationCreatedIds gql_mutation_created_ids(const std::vector<GqlCreatedNode>& nodes,
                                               const std::vector<GqlCreatedEdge>& edges,
                                               const TxnCommitResult& commit_ids) {
  GqlMutationCreatedIds out;
  // The reserve is an upper bound; unmapped elements add no pair.
  out.nodes.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (const auto id = mapped_id(commit_ids.node_aliases, nodes[i].local)) out.nodes.emplace_back(*id, i);
  }
  out.edges.reserve(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (!edges[i].local) continue;
    // Edges without a local reference, or without a mapping, are left out of the index.
    if (const auto id = mapped_id(commit_ids.edge_aliases, *edges[i].local)) out.edges.emplace_back(*id, i);
  }
  sort_ids(out.nodes);
  sort_ids(out.edges);
  return out;
}

// ---- Ids of aliases ----

namespace gql_mutation_eval_detail {

const GqlCreatedNode* created_node_of_alias(std::string_view alias, const GqlMutationReturnContext& context) {
  if (context.row == nullptr) return nullptr;
  // created_node_aliases maps the alias to an index in the created list, and created_nodes must
  // hold that index.
  const auto it = context.row->created_node_aliases.find(alias);
  if (it == context.row->created_node_aliases.end()) return nullptr;
  // The operations fill the created list and the row's indexes together; a stray index is our own fault.
  if (context.created_nodes == nullptr || it->second >= context.created_nodes->size()) {
    internal_fault("GQL mutation row names a created node outside the created list");
  }
  return &(*context.created_nodes)[static_cast<std::size_t>(it->second)];
}

const GqlCreatedEdge* created_edge_of_alias(std::string_view alias, const GqlMutationReturnContext& context) {
  if (context.row == nullptr) return nullptr;
  const auto it = context.row->created_edge_aliases.find(alias);
  if (it == context.row->created_edge_aliases.end()) return nullptr;
  if (context.created_edges == nullptr || it->second >= context.created_edges->size()) {
    internal_fault("GQL mutation row names a created edge outside the created list");
  }
  return &(*context.created_edges)[static_cast<std::size_t>(it->second)];
}

// Without a plan every name is unknown, so the callers of this function answer Null.
std::optional<GqlAliasKind> alias_kind(std::string_view alias, const GqlMutationReturnContext& context) {
  if (context.plan == nullptr) return std::nullopt;
  const auto it = context.plan->aliases.find(alias);
  if (it == context.plan->aliases.end()) return std::nullopt;
  return it->second.kind;
}

const GqlMutationPathIds* path_of_alias(std::string_view alias, const GqlMutationReturnContext& context) {
  if (context.row == nullptr) return nullptr;
  const auto it = context.row->paths.find(alias);
  // A path alias that is present but bound to no path reads the same as an absent one.
  if (it == context.row->paths.end() || !it->second) return nullptr;
  return &*it->second;
}

}  // namespace gql_mutation_eval_detail

using namespace gql_mutation_eval_detail;

std::optional<NodeId> gql_mutation_lookup_node_id(std::string_view alias, const GqlMutationReturnContext& context) {
  // A created alias is resolved only through the commit's mapping, so before the commit it has no
  // id and matched_nodes is never consulted for it.
  if (const GqlCreatedNode* created = created_node_of_alias(alias, context)) {
    if (context.commit_ids == nullptr) return std::nullopt;
    return mapped_id(context.commit_ids->node_aliases, created->local);
  }
  // Otherwise the id comes from the nodes the row matched.
  if (context.row == nullptr) return std::nullopt;
  const auto it = context.row->matched_nodes.find(alias);
  if (it == context.row->matched_nodes.end()) return std::nullopt;
  return it->second;
}

std::optional<EdgeId> gql_mutation_lookup_edge_id(std::string_view alias, const GqlMutationReturnContext& context) {
  if (const GqlCreatedEdge* created = created_edge_of_alias(alias, context)) {
    // A created edge without a local reference has no id even after the commit.
    if (context.commit_ids == nullptr || !created->local) return std::nullopt;
    return mapped_id(context.commit_ids->edge_aliases, *created->local);
  }
  if (context.row == nullptr) return std::nullopt;
  const auto it = context.row->matched_edges.find(alias);
  if (it == context.row->matched_edges.end()) return std::nullopt;
  return it->second;
}

// ---- Values of created elements ----

GqlNodeValue gql_node_value_from_create(const GqlCreatedNode& node, const TxnCommitResult* commit_ids) {
  // Before the commit `id` stays empty. Creation and update times and the vectors are never set
  // from a create operation.
  GqlNodeValue out;
  // The commit mapping supplies the created node's id only once the commit has run.
  if (commit_ids != nullptr) out.id = mapped_id(commit_ids->node_aliases, node.local);
  out.labels = node.labels;
  out.key = node.key;
  out.props = props_of(node.props);
  out.weight = node.weight;
  return out;
}

GqlEdgeValue gql_edge_value_from_create(const GqlCreatedEdge& edge, const TxnCommitResult* commit_ids) {
  GqlEdgeValue out;
  if (commit_ids != nullptr && edge.local) out.id = mapped_id(commit_ids->edge_aliases, *edge.local);
  // Each endpoint resolves the same way as in edge_fields: a store id at once, a local reference
  // only after the commit.
  out.from = endpoint_id(edge.from, commit_ids);
  out.to = endpoint_id(edge.to, commit_ids);
  out.label = edge.label;
  out.props = props_of(edge.props);
  out.weight = edge.weight;
  // The statement stamps a created edge's valid_from when the CREATE gives none, so it is always known.
  out.valid_from = edge.valid_from;
  out.valid_to = edge.valid_to;
  return out;
}

// ---- Sources and hydration ----

namespace gql_mutation_eval_detail {

// Both lookups run first and the phase picks the winner. Before the commit a staged entry hides a
// hydrated one with the same id; after it the order flips. Created elements are found only after
// the commit, by the id it gave them.
Result<NodeSource> node_source_by_id(NodeId id, const GqlMutationReturnContext& context) {
  const GqlNodeTargetState* staged = find_in(context.staged_nodes, id);
  const GqlHydratedNode* hydrated = find_in(context.hydrated ? &context.hydrated->nodes : nullptr, id);
  if (context.commit_ids == nullptr) {
    if (staged != nullptr) return NodeSource{.staged = staged, .id = id};
    if (hydrated != nullptr) return NodeSource{.hydrated = hydrated, .id = id};
  } else {
    if (hydrated != nullptr) return NodeSource{.hydrated = hydrated, .id = id};
    if (staged != nullptr) return NodeSource{.staged = staged, .id = id};
    if (const GqlCreatedNode* created = created_node_by_id(id, context)) {
      return NodeSource{.created = created, .id = id};
    }
  }
  // An id found in no source is an error, not Null, because callers reach here only with an id the
  // row bound.
  return fail(EngineError::invalid_operation(fmt::format("GQL mutation RETURN node {} was not hydrated", id)));
}

Result<EdgeSource> edge_source_by_id(EdgeId id, const GqlMutationReturnContext& context) {
  const GqlEdgeTargetState* staged = find_in(context.staged_edges, id);
  const GqlHydratedEdge* hydrated = find_in(context.hydrated ? &context.hydrated->edges : nullptr, id);
  if (context.commit_ids == nullptr) {
    if (staged != nullptr) return EdgeSource{.staged = staged, .id = id};
    if (hydrated != nullptr) return EdgeSource{.hydrated = hydrated, .id = id};
  } else {
    if (hydrated != nullptr) return EdgeSource{.hydrated = hydrated, .id = id};
    if (staged != nullptr) return EdgeSource{.staged = staged, .id = id};
    if (const GqlCreatedEdge* created = created_edge_by_id(id, context)) {
      return EdgeSource{.created = created, .id = id};
    }
  }
  return fail(EngineError::invalid_operation(fmt::format("GQL mutation RETURN edge {} was not hydrated", id)));
}

Result<std::optional<NodeSource>> node_source_of_alias(std::string_view alias,
                                                       const GqlMutationReturnContext& context) {
  // Before the commit a created alias is served directly by its create operation, and `id` stays
  // empty.
  if (context.commit_ids == nullptr) {
    if (const GqlCreatedNode* created = created_node_of_alias(alias, context)) {
      return std::optional<NodeSource>(NodeSource{.created = created});
    }
  }
  // After the commit a created alias goes through its mapped id, so a hydrated record of the
  // committed element is preferred over the create operation.
  const auto id = gql_mutation_lookup_node_id(alias, context);
  if (!id) return std::optional<NodeSource>{};
  auto source = node_source_by_id(*id, context);
  if (!source) return fail(std::move(source.error()));
  return std::optional<NodeSource>(*source);
}

Result<std::optional<EdgeSource>> edge_source_of_alias(std::string_view alias,
                                                       const GqlMutationReturnContext& context) {
  if (context.commit_ids == nullptr) {
    if (const GqlCreatedEdge* created = created_edge_of_alias(alias, context)) {
      return std::optional<EdgeSource>(EdgeSource{.created = created});
    }
  }
  const auto id = gql_mutation_lookup_edge_id(alias, context);
  if (!id) return std::optional<EdgeSource>{};
  auto source = edge_source_by_id(*id, context);
  if (!source) return fail(std::move(source.error()));
  return std::optional<EdgeSource>(*source);
}

// Exactly one pointer of the source is set. Created and hydrated are tested in turn, and the last
// branch dereferences `staged` without a check.
NodeFields node_fields(const NodeSource& source) {
  NodeFields out;
  // A created node leaves created_at and updated_at empty.
  if (source.created != nullptr) {
    const GqlCreatedNode& node = *source.created;
    out.labels = &node.labels;
    out.key = &node.key;
    out.props = &node.props;
    out.weight = node.weight;
  } else if (source.hydrated != nullptr) {
    const NodeRecord& record = source.hydrated->record;
    out.labels = &source.hydrated->labels;
    out.key = &record.key;
    out.props = &record.props;
    out.weight = record.weight;
    out.created_at = record.created_at;
    out.updated_at = record.updated_at;
  } else {
    // A staged node shows what the statement made of it; its key and times stay the stored ones.
    const GqlNodeTargetState& staged = *source.staged;
    out.labels = &staged.working.labels;
    out.key = &staged.stored.key;
    out.props = &staged.working.props;
    out.weight = staged.working.weight;
    out.created_at = staged.stored.created_at;
    out.updated_at = staged.stored.updated_at;
  }
  return out;
}

// For a created edge the creation and update times stay empty, and its endpoints resolve through
// the commit mapping held by `context`.
EdgeFields edge_fields(const EdgeSource& source, const GqlMutationReturnContext& context) {
  EdgeFields out;
  if (source.created != nullptr) {
    const GqlCreatedEdge& edge = *source.created;
    out.from = endpoint_id(edge.from, context.commit_ids);
    out.to = endpoint_id(edge.to, context.commit_ids);
    out.label = &edge.label;
    out.props = &edge.props;
    out.weight = edge.weight;
    // The statement stamps a created edge's valid_from when the CREATE gives none, so it is always known.
    out.valid_from = edge.valid_from;
    out.valid_to = edge.valid_to;
  } else if (source.hydrated != nullptr) {
    const EdgeRecord& record = source.hydrated->record;
    out.from = record.from;
    out.to = record.to;
    out.label = &source.hydrated->label;
    out.props = &record.props;
    out.weight = record.weight;
    out.created_at = record.created_at;
    out.updated_at = record.updated_at;
    out.valid_from = record.valid_from;
    out.valid_to = record.valid_to;
  } else {
    const GqlEdgeTargetState& staged = *source.staged;
    // A staged edge keeps its stored endpoints, label and times, while properties, weight and the
    // validity window come from the working copy.
    out.from = staged.stored.from;
    out.to = staged.stored.to;
    out.label = &staged.stored_label;
    out.props = &staged.working.props;
    out.weight = staged.working.weight;
    out.created_at = staged.stored.created_at;
    out.updated_at = staged.stored.updated_at;
    out.valid_from = staged.working.valid_from;
    out.valid_to = staged.working.valid_to;
  }
  return out;
}

GqlNodeValue node_value_of(const NodeSource& source, const GqlMutationReturnContext& context) {
  // A created source is delegated, so it never carries times or vectors whatever include_vectors
  // says.
  if (source.created != nullptr) return gql_node_value_from_create(*source.created, context.commit_ids);
  const NodeFields fields = node_fields(source);
  GqlNodeValue out;
  out.id = source.id;
  out.labels = *fields.labels;
  out.key = *fields.key;
  out.props = props_of(*fields.props);
  out.weight = fields.weight;
  out.created_at = fields.created_at;
  out.updated_at = fields.updated_at;
  if (context.include_vectors) {
    // The branch that is not hydrated must be staged, because created sources returned above.
    if (source.hydrated != nullptr) {
      out.dense_vector = source.hydrated->record.dense_vector;
      out.sparse_vector = source.hydrated->record.sparse_vector;
    } else {
      out.dense_vector = source.staged->working.dense_vector;
      out.sparse_vector = source.staged->working.sparse_vector;
    }
  }
  return out;
}

GqlEdgeValue edge_value_of(const EdgeSource& source, const GqlMutationReturnContext& context) {
  // A created edge is built from its create operation, with the commit mapping giving its id.
  if (source.created != nullptr) return gql_edge_value_from_create(*source.created, context.commit_ids);
  const EdgeFields fields = edge_fields(source, context);
  GqlEdgeValue out;
  out.id = source.id;
  out.from = fields.from;
  out.to = fields.to;
  out.label = *fields.label;
  out.props = props_of(*fields.props);
  out.weight = fields.weight;
  out.created_at = fields.created_at;
  out.updated_at = fields.updated_at;
  out.valid_from = fields.valid_from;
  out.valid_to = fields.valid_to;
  return out;
}

}  // namespace gql_mutation_eval_detail

// Fails when the id is in none of the sources that node_source_by_id consults for the current
// phase.
Result<GqlNodeValue> gql_mutation_node_value_by_id(NodeId id, const GqlMutationReturnContext& context) {
  auto source = node_source_by_id(id, context);
  if (!source) return fail(std::move(source.error()));
  return node_value_of(*source, context);
}

Result<GqlEdgeValue> gql_mutation_edge_value_by_id(EdgeId id, const GqlMutationReturnContext& context) {
  auto source = edge_source_by_id(id, context);
  if (!source) return fail(std::move(source.error()));
  return edge_value_of(*source, context);
}

Result<GqlValueList> gql_mutation_node_values_by_ids(std::span<const NodeId> ids,
                                                     const GqlMutationReturnContext& context) {
  GqlValueList out;
  out.reserve(ids.size());  // the row's own path, not a caller-claimed size
  // Stops at the first id that fails, and the partial list is dropped.
  for (const NodeId id : ids) {
    auto node = gql_mutation_node_value_by_id(id, context);
    if (!node) return fail(std::move(node.error()));
    out.emplace_back(std::move(*node));
  }
  return out;
}

Result<GqlValueList> gql_mutation_edge_values_by_ids(std::span<const EdgeId> ids,
                                                     const GqlMutationReturnContext& context) {
  GqlValueList out;
  out.reserve(ids.size());
  // Edges are converted in path order, and the first failure stops the loop.
  for (const EdgeId id : ids) {
    auto edge = gql_mutation_edge_value_by_id(id, context);
    if (!edge) return fail(std::move(edge.error()));
    out.emplace_back(std::move(*edge));
  }
  return out;
}

// ---- Properties and scalars ----

GqlValue gql_mutation_node_property(const GqlNodeValue& node, std::string_view key) {
  // A node value without a property map and a missing key both read as Null.
  if (!node.props) return GqlValue{};
  const auto it = node.props->find(key);
  return it == node.props->end() ? GqlValue{} : it->second;
}

GqlValue gql_mutation_edge_property(const GqlEdgeValue& edge, std::string_view key) {
  // Same rules as gql_mutation_node_property.
  if (!edge.props) return GqlValue{};
  const auto it = edge.props->find(key);
  return it == edge.props->end() ? GqlValue{} : it->second;
}

// Node and edge aliases read the one property in place through the fields, and only that value is
// converted, not the whole map.
Result<GqlValue> gql_mutation_alias_property(std::string_view alias, std::string_view key,
                                             const GqlMutationReturnContext& context) {
  const auto kind = alias_kind(alias, context);
  // The kind comes from the plan. Each of node_source_of_alias and edge_source_of_alias ignores
  // it, so this check is what keeps node and edge lookups apart.
  if (kind == GqlAliasKind::Node) {
    auto source = node_source_of_alias(alias, context);
    if (!source) return fail(std::move(source.error()));
    if (!*source) return GqlValue{};
    return prop_of(*node_fields(**source).props, key);
  }
  if (kind == GqlAliasKind::Edge) {
    auto source = edge_source_of_alias(alias, context);
    if (!source) return fail(std::move(source.error()));
    if (!*source) return GqlValue{};
    return prop_of(*edge_fields(**source, context).props, key);
  }
  return GqlValue{};  // a path, a scalar, or a name the plan does not know
}

// Scalar aliases are read from the row's scalars. No row, or a name not in the row, reads as Null.
Result<GqlValue> gql_mutation_scalar_alias(std::string_view alias, const GqlMutationReturnContext& context) {
  if (context.row == nullptr) return GqlValue{};
  const auto it = context.row->scalars.find(alias);
  if (it == context.row->scalars.end()) return GqlValue{};
  return gql_result_value_from_graph(it->second);
}

}  // namespace velvaroot
