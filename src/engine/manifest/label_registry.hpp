// The label token registry: the engine's one authority on which label name has which token, in two
// independent spaces (node labels and edge labels), token 0 reserved in both.
//
// Built from the manifest at open, it grows when the log replays or a commit applies an ensure-label
// operation, is copied into the manifest whenever that is rewritten, and into a read view's LabelCatalog
// at every publication. It only grows: no operation removes a binding or lowers a counter, and a refused
// registration leaves it unchanged.
//
// Threads: the opening thread owns it while open builds it; afterwards the engine guards it with a
// reader-writer lock (writes on the coordinator, under the write lock). Nothing here locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/engine_error.hpp"
#include "common/label_names.hpp"
#include "common/records.hpp"
#include "common/siphash.hpp"

namespace velvaroot {

struct ManifestState;
struct WalOp;

struct LabelTokenRegistry {
  using NameMap = std::map<std::string, LabelId, std::less<>>;
  using GenerationMap = std::unordered_map<std::string, std::uint64_t, SipTextHasher, std::equal_to<>>;

  // Name <-> token in both spaces, for lookups; a read view's catalog is a copy of it.
  LabelCatalog catalog;
  // The same bindings ordered by name bytes: manifest copies and merges walk these.
  NameMap node_names;
  NameMap edge_names;
  // For names registered with generation tracking (log replay, commits): the lowest log generation an
  // ensure operation registered the name in. Tokens loaded from a manifest or registered by catalogue
  // operations (which write the manifest at once) have none.
  GenerationMap node_label_generations;
  GenerationMap edge_label_generations;
  // Next token to hand out in each space: never below any bound token + 1 (saturating at the u32 maximum).
  LabelId next_node_label_id = 1;
  LabelId next_edge_label_id = 1;
};

// The name the log replay was written against.
using LabelRegistry = LabelTokenRegistry;

// Binds a node label name to `id`. Refuses, changing nothing: a name that breaks the label name rules (the
// rule's InvalidOperation), id 0 (InvalidOperation "node label token ID 0 is reserved"), a name bound to
// another id and an id bound to another name (CorruptWal: whoever meets a contradiction, the log and the
// registry disagree). A pair already bound is accepted; with `track_generation` the name's generation
// becomes the lowest one it was registered in.
Status register_node_label_token(LabelTokenRegistry& registry, std::string_view name, LabelId id,
                                 bool track_generation, std::uint64_t generation);
// The same for edge labels, with the edge-label texts.
Status register_edge_label_token(LabelTokenRegistry& registry, std::string_view name, LabelId id,
                                 bool track_generation, std::uint64_t generation);

// The registry of a loaded manifest: its two token maps in both directions, no generations, the next ids
// of the manifest (raised above the largest bound token should the manifest's be lower). A token bound to
// two names is ManifestError "node label token conflict: label_id {} is assigned to both '{}' and '{}'"
// (or the "edge-label token conflict: ..." twin), naming the names in byte order.
Result<LabelTokenRegistry> manifest_label_tokens_check(const ManifestState& manifest);

// The label side of applying one committed log operation, on the coordinator after the operation was
// logged and before it reaches the active memtable:
//   - a node record whose label set holds an unbound token fails with InvalidOperation "node label_id {}
//     does not exist in the node label catalog" (the first, in ascending order); an edge record likewise
//     with "edge-label label_id {} does not exist in the edge-label catalog";
//   - deletions need nothing;
//   - an ensure-label operation registers its binding with generation `current_generation` and then
//     copies the registry's tokens into `manifest` (the engine's in-memory copy);
//   - an atomic batch marker fails with InvalidOperation "WAL atomic batch markers cannot be applied as
//     normal write ops".
// On any failure neither the registry nor the manifest changes. The caller holds the registry's write lock
// and owns the in-memory manifest.
Status apply_label_token_op(LabelTokenRegistry& registry, ManifestState& manifest, const WalOp& op,
                            std::uint64_t current_generation);

}  // namespace velvaroot
