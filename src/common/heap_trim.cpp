#include "common/heap_trim.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velvaroot {

void return_free_heap_pages() noexcept {
#if defined(__GLIBC__)
  // 0: keep no extra pad at the top of the main heap; every arena's free pages are released too.
  static_cast<void>(::malloc_trim(0));
#endif
}

namespace {

// Blocks of at least this size are mapped on their own and unmapped when freed: large enough that a map
// call is cheap beside filling the block, small enough that batch buffers and index chunks never sit in an
// arena. A bulk load's per-batch pieces (log encoding runs, memtable chunks, adjacency lists) are a few
// hundred kilobytes each and are built on pool threads: left in those threads' arenas once freed, they stay
// resident beside the next batch's.
constexpr int kMmapThreshold = 256 << 10;
// Free space above this at an arena's top goes back to the system when a block is freed.
constexpr int kTrimThreshold = 2 << 20;

// The host's own threshold settings win. Each of these already keeps the allocator from moving its
// thresholds, so the host has made the choice this function would make.
[[maybe_unused]] bool host_chose_heap_thresholds() noexcept {
  if (const char* tunables = std::getenv("GLIBC_TUNABLES"); tunables != nullptr) {
    for (const char* name : {"glibc.malloc.mmap_threshold", "glibc.malloc.trim_threshold", "glibc.malloc.top_pad",
                             "glibc.malloc.mmap_max"}) {
      if (std::strstr(tunables, name) != nullptr) return true;
    }
  }
  for (const char* name : {"MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_", "MALLOC_MMAP_MAX_"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}

}  // namespace

void settle_heap_thresholds() noexcept {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    if (host_chose_heap_thresholds()) return;
    static_cast<void>(::mallopt(M_MMAP_THRESHOLD, kMmapThreshold));
    static_cast<void>(::mallopt(M_TRIM_THRESHOLD, kTrimThreshold));
  });
#endif
}

}  // namespace velvaroot
