// The keyword options of VelvaRoot.open and scrub_path, read from the dict of extra keywords.
//
// Every key is checked before any value is read, in the order given, so a misspelt option is reported
// as such even when another option's value is also wrong. A value of None counts as given and fails
// its option's type check.
#pragma once

#include <cstdint>
#include <optional>

#include "core/py_errors.hpp"

namespace velvaroot::py {

enum class WalSyncChoice : std::uint8_t { Immediate, GroupCommit };
enum class DenseMetricChoice : std::uint8_t { Cosine, Euclidean, DotProduct };

// What VelvaRoot.open hands to the engine's open, with the defaults of a call without keywords.
struct OpenOptions {
  bool create_if_missing = true;
  bool edge_uniqueness = false;
  std::uint64_t memtable_flush_threshold = 134217728;
  std::uint32_t compact_after_n_flushes = 4;
  WalSyncChoice wal_sync_mode = WalSyncChoice::GroupCommit;
  std::uint64_t group_commit_interval_ms = 50;  // meaningful with GroupCommit only
  std::uint64_t memtable_hard_cap_bytes = 536870912;
  std::uint64_t max_immutable_memtables = 4;
  std::optional<std::uint32_t> dense_vector_dimension;
  DenseMetricChoice dense_vector_metric = DenseMetricChoice::Cosine;  // meaningful with a dimension only
};

// `kwargs` is the dict of extra keywords, or null when none were given. Unknown key: ValueError
// "Unknown option '{}'. Valid options: {}"; wrong value type: TypeError naming the option; an integer
// outside its field: OverflowError; an unknown wal_sync_mode: ValueError "Invalid wal_sync_mode '{}':
// expected 'immediate' or 'group_commit'"; an unknown metric (read only with a dimension): ValueError
// "Invalid dense_vector_metric '{}': expected 'cosine', 'euclidean' or 'dot_product'". The group-commit
// interval is read whenever the mode is group commit, named or by default.
PyResult<OpenOptions> read_open_options(PyObject* kwargs);

struct ScrubPathOptions {
  bool validate_wal = true;
  bool include_orphan_segments = false;
  bool check_manifest_stability = true;
};

PyResult<ScrubPathOptions> read_scrub_path_options(PyObject* kwargs);

inline constexpr const char* kOpenSignature = "open(path, **kwargs)";
inline constexpr const char* kScrubPathSignature = "scrub_path(path, **kwargs)";

// The whole documentation of VelvaRoot.open and of scrub_path: the signature, then a docstring that
// lists every option the readers above accept, with its default. Built once, kept for the process.
const char* open_method_doc();
const char* scrub_path_doc();

}  // namespace velvaroot::py
