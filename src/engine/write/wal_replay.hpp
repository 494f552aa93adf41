// Log replay at open: rebuilds the memtable of one log generation from its file.
//
// The database core calls wal_replay once for each frozen generation still awaiting its flush, oldest
// first, and then for the active generation, handing every call the same label registry and the same
// highest-sequence counter so that label tokens and sequences accumulate across generations. Replay
// applies the longest prefix of the file made of whole, checksummed frames and whole atomic batches and
// ignores the rest (the torn tail of a crash); it fails only when the file cannot be read, its header is
// wrong, a checksummed frame does not decode, or an applied op contradicts the engine's state. After the
// last call the core cuts the active generation back to the reported valid length; frozen generation
// files are never cut.
//
// Runs on the opening thread before any other engine thread exists; it is the only writer of the
// registry, the counter and the memtable it builds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/engine_error.hpp"
#include "common/file_io.hpp"
#include "common/records.hpp"
#include "engine/write/edge_lookup.hpp"
#include "engine/manifest/label_registry.hpp"
#include "engine/ext/vector_validation.hpp"
#include "wal/wal_op.hpp"
#include "wal/wal_reader.hpp"

namespace velvaroot {

class DegreeCache;
class Memtable;

struct WalReplayResult {
  // Every applied op, each at its logged sequence.
  std::shared_ptr<Memtable> memtable;
  // The per-node degree deltas of the applied edge ops.
  std::shared_ptr<const DegreeCache> degree_cache;
  // File offset just after the last frame that completed a unit (a plain op, or the commit marker of a
  // whole batch); 8 for a file holding only its header; 0 for a missing or empty file (and, for the
  // active generation, a torn header).
  std::uint64_t valid_length = 0;
};

// What replay reads and updates besides the file.
struct WalReplayContext {
  // The database's dense vector configuration; std::nullopt when dense vectors are not configured.
  std::optional<DenseVectorConfig> dense_config;
  // The sources the previous state of an edge is looked up in after the memtable being built, newest
  // first: the memtables of the generations replayed before this one, then the open segments.
  std::span<const std::shared_ptr<Memtable>> immutables;
  std::span<const SegmentEdgeSource* const> segments;
};

// Replays `dir`/wal_<generation>.wal. `registry` receives the generation's label tokens (an atomic batch
// registers all of its tokens or none) and `highest_seq` is raised to the largest applied sequence. Pass
// `read_options.short_file_is_empty` for the active generation only. On failure the caller's open fails;
// the file is never changed, and the registry and counter may hold what was applied before the failing
// op.
Result<WalReplayResult> wal_replay(FileSystem& fs, const std::string& dir, std::uint64_t generation,
                                   const WalReplayContext& context, LabelRegistry& registry, SeqNo& highest_seq,
                                   WalReadOptions read_options = {});

// The op as the memtable stores it: a node's vectors checked and normalised (an InvalidOperation of the
// check becomes CorruptWal "invalid vector payload for replayed node {} (key={}): {}"); every other op
// unchanged. Batch markers are refused with InvalidOperation "WAL atomic batch markers are not write
// operations". Consumes the op.
Result<WalOp> wal_replay_op_to_write(const std::optional<DenseVectorConfig>& dense_config, WalOp&& op);

// Registers the token of an ensure-label op (with generation tracking), or checks that every label id of
// a node or edge record is registered (CorruptWal "node record {} references missing node label label_id
// {}", "edge record {} references missing edge-label label_id {}"). Deletions need nothing; a batch
// marker is CorruptWal "WAL atomic batch marker reached normal replay apply".
Status wal_replay_apply_labels(LabelRegistry& registry, const WalOp& op, std::uint64_t generation);

}  // namespace velvaroot
