// Fixtures for the compaction merge and writer tests: segments flushed from memtables into an in-memory
// file system and opened with the segment reader, and helpers that run a compaction and open its output.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/file_io_fault.hpp"
#include "engine/manifest/catalogue_state.hpp"
#include "engine/compaction/compaction_merge.hpp"
#include "engine/flush/flush_writer.hpp"
#include "engine/manifest/manifest.hpp"
#include "index/flush_index_sidecars.hpp"
#include "index/index_identity.hpp"
#include "memtable/memtable.hpp"
#include "memtable/memtable_testing.hpp"
#include "segment/degree_cache.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot::testing {

// Root directory for every segment the fixture writes: flushed inputs go to segment_dir_path under
// it, and compaction outputs to output_segment_dir_path under it.
inline constexpr const char* kCompactionDb = "/db";

class CompactionFixture : public ::testing::Test {
 protected:
  // A memtable maintaining every declaration of the fixture.
  std::shared_ptr<Memtable> memtable() const {
    auto m = Memtable::create();
    // The memtable is fresh on each call and takes each of the current declarations_, so what it
    // maintains depends on declarations_ at call time, not at fixture setup.
    for (const SecondaryIndexManifestEntry& d : declarations_) m->add_index(d);
    return m;
  }

  SegmentOpenOptions open_options() const {
    SegmentOpenOptions options;
    options.declarations = declarations_;
    // Readers get the same declarations and fingerprint that flush and writer_env hand to the
    // writers, so an opened segment's sidecars are checked against what was written.
    options.declaration_fingerprint = secondary_index_declaration_fingerprint;
    return options;
  }

  // Flushes `m` as segment `id` (with its degree deltas when given) and opens it.
  std::shared_ptr<const SegmentReader> flush(std::uint64_t id, const std::shared_ptr<Memtable>& m,
                                             std::shared_ptr<const DegreeCache> degree = nullptr) {
    // Epoch and WAL generation are fixed at 1. Only the segment id varies, so each id needs its
    // own directory.
    BgFlushJob job{.temp_dir = output_segment_dir_path(kCompactionDb, id),
                   .segment_dir = segment_dir_path(kCompactionDb, id),
                   .memtable = m,
                   .degree_cache = std::move(degree),
                   .epoch_id = 1,
                   .segment_id = id,
                   .wal_generation_id = 1,
                   .dense_vector_config = std::nullopt};
    FlushWriterEnv env;
    env.fs = &fs_;
    // The sidecar hooks use the same fingerprint as open_options, so the sidecars flushed here
    // pass the reader's check on open.
    install_index_sidecar_hooks(env.sidecar_hooks, secondary_index_declaration_fingerprint);
    auto written = flush_write_segment_job(job, declarations_, env);
    // Failures throw rather than use ASSERT_*, because gtest assertions only work in functions
    // that return void.
    if (!written) throw std::runtime_error("flush failed: " + written.error().message);
    // Opens the directory the writer reports, not job.segment_dir, together with the segment_info
    // it returned.
    auto reader = SegmentReader::open(fs_, written->segment_dir, written->segment_info, open_options());
    if (!reader) throw std::runtime_error("open failed: " + reader.error().display());
    return *reader;
  }

  CompactionWriterEnv writer_env() {
    CompactionWriterEnv env;
    // Outputs go to the same fs_ as the inputs, so open_output and later checks on fs_ can see
    // them.
    env.fs = &fs_;
    env.declaration_fingerprint = secondary_index_declaration_fingerprint;
    return env;
  }

  CompactionWriteInput write_input(std::uint64_t output_id, CompactionSegments segments) const {
    CompactionWriteInput input;
    input.output_dir = output_segment_dir_path(kCompactionDb, output_id);
    input.output_segment_id = output_id;
    // The segments keep the caller's order, which the merge treats as newest first.
    input.segments = segments;
    input.declarations = declarations_;
    return input;
  }

  Result<std::shared_ptr<const SegmentReader>> open_output(const CompactionWriteInput& input,
                                                           const CompactionWriteResult& written) {
    return SegmentReader::open(fs_, input.output_dir, written.segment_info, open_options());
  }

  // Collects the node tombstones of every input into one set, to pass as the merge's deleted ids.
  static IdSet deleted_nodes_of(CompactionSegments segments) {
    IdSet out;
    for (const auto& s : segments) out.insert(s->deleted_node_ids().begin(), s->deleted_node_ids().end());
    return out;
  }
  static IdSet deleted_edges_of(CompactionSegments segments) {
    IdSet out;
    for (const auto& s : segments) out.insert(s->deleted_edge_ids().begin(), s->deleted_edge_ids().end());
    return out;
  }

  // Every flush, write and open shares this in-memory file system. declarations_ starts empty and
  // tests may assign it between flushes.
  FaultInjectingFileSystem fs_;
  std::vector<SecondaryIndexManifestEntry> declarations_;
};

}  // namespace velvaroot::testing
