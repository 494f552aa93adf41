// The phases of a transaction commit plan: labels, prefetch, replay, replacements, watched records.
#include "engine/txn/txn_commit_plan.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/interrupt.hpp"
#include "common/label_names.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/engine_state.hpp"
#include "engine/txn/txn_plan.hpp"
#include "engine/write/write_label_tokens.hpp"
#include "segment/component_writer.hpp"

namespace velvaroot {

namespace {

// Room reserved up front for the op list; longer transactions grow it.
constexpr std::size_t kReservedOps = 4096;

// The linear search keeps the list free of repeats and in first-seen order; each name costs one
// scan of the names gathered so far.
void add_unique(std::vector<std::string>& names, const std::string& name) {
  if (std::ranges::find(names, name) == names.end()) names.push_back(name);
}

// The key limit is checked against the byte length of the string. Both checks run before
// resolve_labels creates its token allocator, so a bad key or label name fails the commit before
// any token is allocated.
Status check_key_and_labels(const std::string& key, const std::vector<std::string>& labels) {
  if (key.size() > kMaxNodeKeyBytes) {
    return fail(EngineError::invalid_operation(
        fmt::format("node key must be at most {} UTF-8 bytes, got {}", kMaxNodeKeyBytes, key.size())));
  }
  if (auto checked = check_node_label_names(labels); !checked) return fail(std::move(checked.error()));
  return {};
}

// Label names that references mention: resolved against the registry, never created by the commit.
struct ReferencedLabels {
  // Node label names met in key references, and edge label names met in triple references.
  std::vector<std::string> node;
  std::vector<std::string> edge;

  // Only a key reference carries a label name; id and local references add nothing here.
  void node_ref(const TxnNodeRef& ref) {
    if (const TxnNodeRef::Key* key = ref.as_key()) add_unique(node, key->label);
  }
  // A triple names both endpoint nodes and an edge label. The other forms of an edge reference
  // contribute no name.
  void edge_ref(const TxnEdgeRef& ref) {
    if (const TxnEdgeRef::Triple* triple = ref.as_triple()) {
      node_ref(triple->from);
      node_ref(triple->to);
      add_unique(edge, triple->label);
    }
  }
};

// Labels: tokens for what the transaction writes (allocated when new), lookups for what it only names.
Status resolve_labels(TxnPlanContext& ctx, PlannedWrite& plan) {
  const StagedTxn& request = ctx.request;
  std::vector<std::string> written_nodes;
  std::vector<std::string> written_edges;
  // Written labels come from upserts. Each upserted node's key and labels are validated here,
  // before the registry is touched.
  for (const TxnStagedOp& staged : request.staged_ops) {
    if (const auto* n = std::get_if<txn_op::UpsertNode>(&staged.op)) {
      if (auto ok = check_key_and_labels(n->key, n->labels); !ok) return ok;
      for (const std::string& label : n->labels) add_unique(written_nodes, label);
    } else if (const auto* e = std::get_if<txn_op::UpsertEdge>(&staged.op)) {
      add_unique(written_edges, e->label);
    }
  }
  // A node replacement writes its labels too. An edge replacement's label is not gathered here: it
  // joins the referenced edge names below, so it is only looked up and never allocated.
  for (const TxnReplacement& replacement : request.replacements) {
    if (const auto* n = std::get_if<txn_replacement::Node>(&replacement)) {
      if (auto ok = check_key_and_labels(n->key, n->labels); !ok) return ok;
      for (const std::string& label : n->labels) add_unique(written_nodes, label);
    }
  }

  // Labels that are only referenced come from upsert endpoints and delete or invalidate targets.
  // An upserted node's own labels are already among the written ones.
  ReferencedLabels referenced;
  for (const TxnStagedOp& staged : request.staged_ops) {
    std::visit(
        [&](const auto& op) {
          using T = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<T, txn_op::UpsertEdge>) {
            referenced.node_ref(op.from);
            referenced.node_ref(op.to);
          } else if constexpr (std::is_same_v<T, txn_op::DeleteNode>) {
            referenced.node_ref(op.target);
          } else if constexpr (std::is_same_v<T, txn_op::DeleteEdge> || std::is_same_v<T, txn_op::InvalidateEdge>) {
            referenced.edge_ref(op.target);
          }
        },
        staged.op);
  }
  // Replacement node labels also land in the referenced list. They are normally written ones
  // already, so the lookup pass skips them.
  for (const TxnReplacement& replacement : request.replacements) {
    if (const auto* n = std::get_if<txn_replacement::Node>(&replacement)) {
      for (const std::string& label : n->labels) add_unique(referenced.node, label);
    } else {
      add_unique(referenced.edge, std::get<txn_replacement::Edge>(replacement).label);
    }
  }

  SharedLabelRegistry& shared = *ctx.runtime.labels;
  // The registry is taken under a shared lock only. Tokens the allocator creates stay pending in
  // it and reach the op list through append_label_token_ops below.
  std::shared_lock lock(shared.mutex);
  LabelTokenAllocator allocator(shared.registry);
  for (const std::string& name : written_nodes) {
    auto token = allocator.node_label_token_get_or_allocate(name);
    if (!token) return fail(std::move(token.error()));
    // emplace keeps an entry that is already present, so a name resolved earlier keeps its first
    // token.
    ctx.state.node_labels.emplace(name, *token);
  }
  for (const std::string& name : written_edges) {
    auto token = allocator.edge_label_token_get_or_allocate(name);
    if (!token) return fail(std::move(token.error()));
    ctx.state.edge_labels.emplace(name, *token);
  }
  for (const std::string& name : referenced.node) {
    // A name the transaction both writes and references keeps the token from the written pass, so
    // a label created by this commit can also be named by its references.
    if (ctx.state.node_labels.contains(name)) continue;
    auto token = lookup_label_token_id(shared.registry.catalog.node_labels, name);
    if (!token) return fail(std::move(token.error()));
    ctx.state.node_labels.emplace(name, *token);
  }
  for (const std::string& name : referenced.edge) {
    if (ctx.state.edge_labels.contains(name)) continue;
    auto token = lookup_label_token_id(shared.registry.catalog.edge_labels, name);
    if (!token) return fail(std::move(token.error()));
    ctx.state.edge_labels.emplace(name, *token);
  }
  // The reservation is capped. For example, 2 new labels and 10 staged ops reserve 12 slots, while
  // 10000 ops reserve only 4096.
  ctx.state.ops.reserve(std::min(kReservedOps, allocator.pending_node_tokens().size() +
                                                   allocator.pending_edge_tokens().size() + request.staged_ops.size()));
  // The ensure-label ops go into the list before any replayed op, so every later op that uses a
  // new token follows the op that defines it.
  append_label_token_ops(allocator, ctx.state.ops);
  plan.new_label_tokens = allocator.allocated_any();
  return {};
}

// Fills the caches in one batched lookup per kind and source, so a transaction naming many records does
// not probe the sources once per reference.
Status prefetch(TxnPlanContext& ctx) {
  const StagedTxn& request = ctx.request;
  std::vector<NodeId> node_ids;
  std::vector<EdgeId> edge_ids;
  std::vector<NodeKeyRequest> keys;
  // Id references go to the id batch. Key references go to the key batch only when their label
  // already has a token in the planning state. Local references name nothing stored and are
  // skipped.
  auto node_ref = [&](const TxnNodeRef& ref) {
    if (const NodeId* id = ref.as_id()) {
      node_ids.push_back(*id);
    } else if (const TxnNodeRef::Key* key = ref.as_key()) {
      if (auto token = txn_plan_node_label(ctx, key->label)) keys.push_back({*token, key->key});
    }
  };
  // For a triple, only its endpoint nodes are prefetched, not the edge itself.
  auto edge_ref = [&](const TxnEdgeRef& ref) {
    if (const EdgeId* id = ref.as_id()) {
      edge_ids.push_back(*id);
    } else if (const TxnEdgeRef::Triple* triple = ref.as_triple()) {
      node_ref(triple->from);
      node_ref(triple->to);
    }
  };
  // An upserted node's key is probed once under each of its labels.
  auto node_keys = [&](const std::vector<std::string>& labels, const std::string& key) {
    for (const std::string& label : labels) {
      if (auto token = txn_plan_node_label(ctx, label)) keys.push_back({*token, key});
    }
  };
  // Every op type not matched above is read through its target as an edge reference, which covers
  // DeleteEdge and InvalidateEdge.
  for (const TxnStagedOp& staged : request.staged_ops) {
    std::visit(
        [&](const auto& op) {
          using T = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<T, txn_op::UpsertNode>) {
            node_keys(op.labels, op.key);
          } else if constexpr (std::is_same_v<T, txn_op::UpsertEdge>) {
            node_ref(op.from);
            node_ref(op.to);
          } else if constexpr (std::is_same_v<T, txn_op::DeleteNode>) {
            node_ref(op.target);
          } else {
            edge_ref(op.target);
          }
        },
        staged.op);
  }
  // A node replacement contributes its id and its key under each label. An edge replacement
  // contributes its id and both endpoint ids.
  for (const TxnReplacement& replacement : request.replacements) {
    if (const auto* n = std::get_if<txn_replacement::Node>(&replacement)) {
      node_ids.push_back(n->node_id);
      node_keys(n->labels, n->key);
    } else {
      const auto& e = std::get<txn_replacement::Edge>(replacement);
      edge_ids.push_back(e.edge_id);
      node_ids.push_back(e.from);
      node_ids.push_back(e.to);
    }
  }
  // Deduplicating keeps each batched lookup free of repeats; the caches are keyed by id, so a
  // repeat would only be wasted work.
  node_ids = ids_sort_dedup(std::move(node_ids));
  edge_ids = ids_sort_dedup(std::move(edge_ids));
  // std::unique only drops adjacent equal requests, so the requests are first sorted by (label,
  // key).
  std::ranges::sort(keys, [](const NodeKeyRequest& a, const NodeKeyRequest& b) {
    return std::tie(a.label_id, a.key) < std::tie(b.label_id, b.key);
  });
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [](const NodeKeyRequest& a, const NodeKeyRequest& b) {
                           return a.label_id == b.label_id && a.key == b.key;
                         }),
             keys.end());

  TxnLookupCache& cache = ctx.cache;
  if (!keys.empty()) {
    // Each key is looked up twice: at the transaction's snapshot and in the current sources.
    // Answers come back in request order, so index i of each result belongs to keys[i].
    auto before = ctx.snapshot_sources.nodes_by_keys(keys);
    if (!before) return fail(std::move(before.error()));
    auto now = ctx.current_sources.nodes_by_keys(keys);
    if (!now) return fail(std::move(now.error()));
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const TxnKey key{keys[i].label_id, keys[i].key};
      // Keys were deduplicated above, so each cache entry is inserted exactly once and the answers
      // can be moved out.
      cache.snapshot_node_by_key.emplace(key, std::move((*before)[i]));
      cache.current_node_by_key.emplace(key, std::move((*now)[i]));
    }
  }
  if (!node_ids.empty()) {
    // For nodes by id, only the snapshot side is batched. The current side is kept as a stamp per
    // node, fetched one id at a time from txn_plan_node_stamp.
    auto before = ctx.snapshot_sources.nodes_by_ids(node_ids);
    if (!before) return fail(std::move(before.error()));
    for (std::size_t i = 0; i < node_ids.size(); ++i) cache.snapshot_node_by_id.emplace(node_ids[i], std::move((*before)[i]));
    for (NodeId id : node_ids) {
      auto stamp = txn_plan_node_stamp(ctx.runtime, id);
      if (!stamp) return fail(std::move(stamp.error()));
      cache.node_stamps.emplace(id, *stamp);
    }
  }
  if (!edge_ids.empty()) {
    // Edges by id are cached on both sides, like keys.
    auto before = ctx.snapshot_sources.edges_by_ids(edge_ids);
    if (!before) return fail(std::move(before.error()));
    auto now = ctx.current_sources.edges_by_ids(edge_ids);
    if (!now) return fail(std::move(now.error()));
    for (std::size_t i = 0; i < edge_ids.size(); ++i) {
      cache.snapshot_edge_by_id.emplace(edge_ids[i], std::move((*before)[i]));
      cache.current_edge_by_id.emplace(edge_ids[i], std::move((*now)[i]));
    }
  }
  return {};
}

// Owns a planning context and hands it to the engine's releasing thread when the planning ends (it is
// freed here when the engine is gone).
class ReleasedAtExit {
 public:
  explicit ReleasedAtExit(std::shared_ptr<TxnPlanContext> context) : context_(std::move(context)) {}
  // This destructor runs on every return path of plan_txn_commit, failures included. When the
  // engine is gone, the lock fails and the context is freed in this thread as context_ is
  // destroyed.
  ~ReleasedAtExit() {
    if (const std::shared_ptr<DatabaseEngine> engine = context_->runtime.engine.lock()) {
      engine->release_later(std::move(context_));
    }
  }
  ReleasedAtExit(const ReleasedAtExit&) = delete;
  ReleasedAtExit& operator=(const ReleasedAtExit&) = delete;
  // The method is const, yet it hands out a mutable context, because constness stops at the
  // shared_ptr and not at its pointee.
  TxnPlanContext& context() const noexcept { return *context_; }

 private:
  std::shared_ptr<TxnPlanContext> context_;
};

}  // namespace

Result<PlannedWrite> plan_txn_commit(EngineRuntime& runtime, const StagedTxn& request) {
  // The snapshot is checked before begin_planned_write, so a commit without one leaves nothing
  // begun.
  if (!request.snapshot) return fail(EngineError::invalid_operation("transaction commit carries no snapshot"));
  PlannedWrite plan = begin_planned_write(runtime);
  // The planning's lookups and state hold a record for every key the transaction staged, which takes long
  // to free: the engine's releasing thread frees them however the planning ends, so that neither the log
  // nor the answer to a refused commit waits for it.
  const ReleasedAtExit held(std::make_shared<TxnPlanContext>(runtime, request));
  TxnPlanContext& ctx = held.context();
  // A wall clock reading before the epoch is clamped to 0.
  ctx.state.now_ms = std::max<std::int64_t>(0, wall_clock_ms());

  // An interrupted caller's commit is refused between the stages of its planning, before anything is
  // logged; commit_planned_write looks once more just before the log.
  if (auto ok = resolve_labels(ctx, plan); !ok) return fail(std::move(ok.error()));
  if (auto ok = prefetch(ctx); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_stop(); !ok) return fail(std::move(ok.error()));

  // Ids are taken from local copies; they reach the engine only through a commit that succeeds.
  ctx.state.next_node_id = plan.counters.next_node_id;
  // Planning hands out ids from the state's copies of the counters. The first_new values mark
  // where this commit's own ids begin.
  ctx.state.next_edge_id = plan.counters.next_edge_id;
  ctx.state.first_new_node_id = plan.counters.next_node_id;
  ctx.state.first_new_edge_id = plan.counters.next_edge_id;
  // Staged ops are replayed first, then replacements are applied on top. The watched records are
  // checked last, after every write of the plan is known.
  if (auto ok = txn_replay_staged_ops(ctx); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_stop(); !ok) return fail(std::move(ok.error()));
  if (auto ok = txn_apply_replacements(ctx); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_watched_records(ctx); !ok) return fail(std::move(ok.error()));

  // The counters return to the plan only on success, advanced past every id this commit used.
  plan.counters.next_node_id = ctx.state.next_node_id;
  plan.counters.next_edge_id = ctx.state.next_edge_id;
  plan.ops = std::move(ctx.state.ops);
  plan.run_flush_control = true;
  // The result is moved into a shared_ptr to const for the reply.
  plan.reply = core_reply::TxnCommit{std::make_shared<const TxnCommitResult>(std::move(ctx.state.result))};
  return plan;
}

}  // namespace velvaroot
