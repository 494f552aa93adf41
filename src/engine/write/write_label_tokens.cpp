/*
 * Implements the write-side label token functions: a per-request allocator that resolves a name
 * against the registry, then its own pending tokens, before handing out the next id; a peek with
 * the same checks that changes nothing; conversion of pending pairs into ensure-label ops; a merge
 * of requested pairs into a manifest that refuses conflicting bindings; and registration of pairs
 * into the live registry. Node and edge labels share the same anonymous helpers and differ only in
 * maps, counters and error texts. In this file only label_registry_register_tokens writes the
 * registry, under its exclusive lock, and then mirrors it into the in-memory manifest.
 */
#include "engine/write/write_label_tokens.hpp"

#include <fmt/core.h>

#include <limits>
#include <mutex>
#include <shared_mutex>

#include "engine/manifest/catalogue_state.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/manifest/label_registry.hpp"
#include "engine/manifest/manifest.hpp"

namespace velvaroot {

namespace {

// Allocation stops when the counter reaches this value, so the largest LabelId is never handed out
// and the counter cannot wrap to zero.
constexpr LabelId kExhausted = std::numeric_limits<LabelId>::max();
constexpr const char* kNodeExhausted = "node label token ID space exhausted";
constexpr const char* kEdgeExhausted = "edge-label token ID space exhausted";

// The registry is checked first, then this request's pending names, so a name used twice in one
// request gets one token. Only a name new to both is validated and advances `next`. It is recorded
// in the map for lookup and in `order` so ops follow allocation order. Example: with next 7, "A"
// gets 7, then "B" gets 8, and "A" again returns 7 while next stays 9.
Result<LabelId> get_or_allocate(const LabelTokenMap& registered, std::map<std::string, LabelId, std::less<>>& pending,
                                std::vector<LabelTokenPair>& order, LabelId& next, std::string_view name,
                                const char* exhausted) {
  if (const std::optional<LabelId> bound = registered.id_of(name)) return *bound;
  if (auto found = pending.find(name); found != pending.end()) return found->second;
  if (Status valid = validate_label_token_name(name); !valid) return fail(std::move(valid.error()));
  if (next == kExhausted) return fail(EngineError::invalid_operation(exhausted));
  const LabelId token = next++;
  pending.emplace(std::string(name), token);
  order.emplace_back(std::string(name), token);
  return token;
}

// Nothing is recorded, so peeking the same new name twice reports the same next id both times.
Result<PeekedLabelToken> peek(const LabelTokenMap& registered, LabelId next, std::string_view name,
                              const char* exhausted) {
  if (const std::optional<LabelId> bound = registered.id_of(name)) return PeekedLabelToken{*bound, false};
  if (Status valid = validate_label_token_name(name); !valid) return fail(std::move(valid.error()));
  if (next == kExhausted) return fail(EngineError::invalid_operation(exhausted));
  return PeekedLabelToken{next, true};
}

struct ConflictTexts {
  const char* name_bound;  // name, recorded token, requested token
  const char* id_bound;    // token, recorded name, requested name
};

// Each pair is validated, skipped when the name already holds the same token, and refused when the
// name holds another token or another name holds this token. The second check scans every binding,
// so it is linear per pair. Pairs merged before a failing one stay in `tokens`.
Status merge_pairs(LabelTokenNameMap& tokens, LabelId& next, const std::vector<LabelTokenPair>& pairs,
                   const ConflictTexts& texts) {
  for (const auto& [name, token] : pairs) {
    if (Status valid = validate_label_token_name(name); !valid) return valid;
    if (auto found = tokens.find(name); found != tokens.end()) {
      if (found->second == token) continue;
      return fail(EngineError::manifest(fmt::format(fmt::runtime(texts.name_bound), name, found->second, token)));
    }
    for (const auto& [bound_name, bound_token] : tokens) {
      if (bound_token == token) {
        return fail(EngineError::manifest(fmt::format(fmt::runtime(texts.id_bound), token, bound_name, name)));
      }
    }
    tokens.emplace(name, token);
    // Example: merging token 4 while next is 2 sets next to 5; a smaller token never lowers it. A
    // pair at kExhausted leaves next at kExhausted instead of overflowing.
    const LabelId after = token == kExhausted ? kExhausted : token + 1;
    next = std::max(next, after);
  }
  return {};
}

}  // namespace

LabelTokenAllocator::LabelTokenAllocator(const LabelTokenRegistry& registry)
    : registry_(registry), next_node_(registry.next_node_label_id), next_edge_(registry.next_edge_label_id) {}

Result<LabelId> LabelTokenAllocator::node_label_token_get_or_allocate(std::string_view name) {
  return get_or_allocate(registry_.catalog.node_labels, pending_node_, node_order_, next_node_, name,
                         kNodeExhausted);
}

Result<LabelId> LabelTokenAllocator::edge_label_token_get_or_allocate(std::string_view name) {
  return get_or_allocate(registry_.catalog.edge_labels, pending_edge_, edge_order_, next_edge_, name,
                         kEdgeExhausted);
}

Result<PeekedLabelToken> node_label_token_peek(const LabelTokenRegistry& registry, std::string_view name) {
  return peek(registry.catalog.node_labels, registry.next_node_label_id, name, kNodeExhausted);
}

Result<PeekedLabelToken> edge_label_token_peek(const LabelTokenRegistry& registry, std::string_view name) {
  return peek(registry.catalog.edge_labels, registry.next_edge_label_id, name, kEdgeExhausted);
}

void append_label_token_ops(const LabelTokenAllocator& allocator, std::vector<WalOp>& ops) {
  for (const auto& [name, token] : allocator.pending_node_tokens()) {
    ops.emplace_back(WalOp::EnsureNodeLabel{name, token});
  }
  for (const auto& [name, token] : allocator.pending_edge_tokens()) {
    ops.emplace_back(WalOp::EnsureEdgeLabel{name, token});
  }
}

Status label_token_conflict_check(ManifestState& manifest, const std::vector<LabelTokenPair>& node_pairs,
                                  const std::vector<LabelTokenPair>& edge_pairs) {
  if (Status nodes = merge_pairs(manifest.node_label_tokens, manifest.next_node_label_id, node_pairs,
                                 {"node label token conflict: label '{}' already has label_id {}, not {}",
                                  "node label token conflict: label_id {} is assigned to both '{}' and '{}'"});
      !nodes) {
    return nodes;
  }
  return merge_pairs(manifest.edge_label_tokens, manifest.next_edge_label_id, edge_pairs,
                     {"edge-label token conflict: edge label '{}' already has label_id {}, not {}",
                      "edge-label token conflict: label_id {} is assigned to both '{}' and '{}'"});
}

Status label_registry_register_tokens(EngineRuntime& runtime, const std::vector<LabelTokenPair>& node_pairs,
                                      const std::vector<LabelTokenPair>& edge_pairs) {
  if (node_pairs.empty() && edge_pairs.empty()) return {};
  // An exclusive lock is needed because the registry is modified; planners hold the shared side
  // while their allocators read it.
  std::unique_lock lock(runtime.labels->mutex);
  LabelTokenRegistry& registry = runtime.labels->registry;
  Status result;
  for (const auto& [name, token] : node_pairs) {
    if (result = register_node_label_token(registry, name, token, false, 0); !result) break;
  }
  // Edge pairs are registered only when every node pair succeeded, so a failure stops the call
  // before any edge pair is registered.
  if (result) {
    for (const auto& [name, token] : edge_pairs) {
      if (result = register_edge_label_token(registry, name, token, false, 0); !result) break;
    }
  }
  // Whatever was registered reaches the in-memory manifest, so that the two never disagree.
  write_label_tokens_to_manifest(runtime.manifest, registry);
  return result;
}

}  // namespace velvaroot
