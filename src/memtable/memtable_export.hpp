// Result types of the memtable's whole-set exports: deleted ids as of a snapshot (for merged reads that
// must hide older records), and deletion entries and present index entries of the newest state (for the
// flush, which exports frozen memtables, and for statistics). Every result is freshly built and owned by
// the caller; nothing refers back into the memtable.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_set>
#include <vector>

#include "common/siphash.hpp"
#include "memtable/memtable_versions.hpp"

namespace velvaroot {

using IdSet = std::unordered_set<std::uint64_t, IdHash>;

// id -> the deletion marker of its newest version.
using DeletionEntries = IdMap<DeletionMarker>;

// index id -> value hash -> record ids (ascending). Ordered throughout so that a flush writes the same
// sidecar bytes for the same memtable on every run.
using EqualityEntriesExport = std::map<std::uint64_t, std::map<std::uint64_t, std::vector<std::uint64_t>>>;

// index id -> (sort key, record id) pairs in ascending (key bytes, id) order, without repeats.
using RangeEntriesExport = std::map<std::uint64_t, std::vector<RangeEntryKey>>;

}  // namespace velvaroot
