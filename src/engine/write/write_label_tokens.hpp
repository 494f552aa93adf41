// Label token allocation on the write side: which token a label name gets when a write names a label the
// database does not know yet, the check of requested (name, token) pairs against a manifest, and the
// registration of pairs that catalogue operations record in the manifest themselves.
//
// A write request never changes the registry while it is planned: its allocator hands out tokens from the
// registry's next ids into a pending list, the planner turns that list into ensure-label log ops at the
// head of the request's ops, and the tokens become real when the commit applies those ops. A refused
// request therefore uses up no token.
//
// Everything here runs on the coordinator thread. The planner holds the registry's read lock while its
// allocator lives; only the coordinator takes the write lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/engine_error.hpp"
#include "common/label_names.hpp"
#include "common/records.hpp"
#include "wal/wal_op.hpp"

namespace velvaroot {

struct LabelTokenRegistry;
struct ManifestState;
struct EngineRuntime;

using LabelTokenPair = std::pair<std::string, LabelId>;

// The allocation state of one request. Borrows the registry, which the caller keeps read-locked for the
// allocator's whole life.
class LabelTokenAllocator final : public NodeLabelTokenAllocator {
 public:
  explicit LabelTokenAllocator(const LabelTokenRegistry& registry);

  // The registered token of `name`, else the token this request gave it already, else a new one (the
  // name must then pass the label name rules; "node label token ID space exhausted" once the ids run out).
  // Registered names are not checked again.
  Result<LabelId> node_label_token_get_or_allocate(std::string_view name) override;
  // The same for edge labels ("edge-label token ID space exhausted").
  Result<LabelId> edge_label_token_get_or_allocate(std::string_view name);

  // Pending pairs in allocation order.
  const std::vector<LabelTokenPair>& pending_node_tokens() const noexcept { return node_order_; }
  const std::vector<LabelTokenPair>& pending_edge_tokens() const noexcept { return edge_order_; }
  bool allocated_any() const noexcept { return !node_order_.empty() || !edge_order_.empty(); }

 private:
  const LabelTokenRegistry& registry_;
  std::map<std::string, LabelId, std::less<>> pending_node_;
  std::map<std::string, LabelId, std::less<>> pending_edge_;
  std::vector<LabelTokenPair> node_order_;
  std::vector<LabelTokenPair> edge_order_;
  LabelId next_node_;
  LabelId next_edge_;
};

// What a label name would get without allocating: (registered token, false), or (the registry's next id,
// true) for a valid new name. Changes nothing.
struct PeekedLabelToken {
  LabelId token = 0;
  bool is_new = false;
};
Result<PeekedLabelToken> node_label_token_peek(const LabelTokenRegistry& registry, std::string_view name);
Result<PeekedLabelToken> edge_label_token_peek(const LabelTokenRegistry& registry, std::string_view name);

// Appends one ensure-node-label op per pending node token, then one ensure-edge-label op per pending edge
// token, each in allocation order.
void append_label_token_ops(const LabelTokenAllocator& allocator, std::vector<WalOp>& ops);

// Merges requested pairs into a manifest being updated: a pair already recorded identically changes
// nothing; a name recorded with another token, or a token recorded for another name, is ManifestError
// ("node label token conflict: label '{}' already has label_id {}, not {}", "node label token conflict:
// label_id {} is assigned to both '{}' and '{}'", and the edge-label twins). New pairs raise the next id
// to token + 1 (saturating). Node pairs first, then edge pairs; the first failure ends the check.
Status label_token_conflict_check(ManifestState& manifest, const std::vector<LabelTokenPair>& node_pairs,
                                  const std::vector<LabelTokenPair>& edge_pairs);

// Registers pairs that a catalogue operation has already written to the manifest, then copies the
// registry's tokens into the runtime's in-memory manifest. Two empty lists change nothing and take no
// lock. A failing pair ends the call; the pairs before it stay registered.
Status label_registry_register_tokens(EngineRuntime& runtime, const std::vector<LabelTokenPair>& node_pairs,
                                      const std::vector<LabelTokenPair>& edge_pairs);

}  // namespace velvaroot
