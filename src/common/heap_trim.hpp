// Handing freed heap pages back to the system after the engine drops a large working set.
//
// A flush, a compaction or a retired memtable frees hundreds of megabytes at once, but the allocator keeps
// freed pages mapped: big blocks come from per-thread arenas once its mmap threshold has risen, and a page
// freed by one thread's arena is never reused by another's. The process then carries every peak it ever
// had, summed over threads, which is what the host sees as its resident size. A trim after each such drop
// returns the free pages, so the resident size follows what is in use.
#pragma once

namespace velvaroot {

// Returns the allocator's free pages to the system; does nothing where the allocator cannot. Costs a walk
// over the free lists, so callers trim after dropping a large set, not per record.
void return_free_heap_pages() noexcept;

// Fixes the allocator's mmap and trim thresholds, once per process, unless the host has set them itself
// (through the allocator's environment settings). The allocator raises both thresholds on its own each time
// a large block is freed, by the host (a few megabytes of input bytes) as much as by the engine, up to tens
// of megabytes; from then on every block below the raised threshold comes from the per-thread arenas, and
// an arena keeps up to twice that threshold of free space at its top, where a trim never reaches. With
// several engine threads that is a hundred megabytes and more held after a large load. Fixed thresholds
// keep large blocks mapped on their own and arena tops small, at the cost of a map call per large block.
void settle_heap_thresholds() noexcept;

}  // namespace velvaroot
