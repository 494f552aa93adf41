// Damaged record components: every decoder, run over randomly mutated and truncated payloads, answers with
// values or CorruptRecord errors, never a crash or an out-of-bounds read (the sanitizer build checks the
// latter). Seeded; the seed of a failing round is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "segment/edge_record_components.hpp"
#include "segment/node_record_components.hpp"
#include "segment/node_vector_components.hpp"
#include "segment/record_testing.hpp"
#include "segment/tombstone_component.hpp"

namespace velvaroot {
namespace {

using segtest::Bytes;

// Bounds the work per damaged payload: a count read from the file must not make the test walk forever.
constexpr std::uint64_t kMaxRowsVisited = 48;

struct Bundle {
  Bytes node_records, node_meta, tombstones, vector_meta, dense_blob, sparse_blob, edge_records, edge_meta;
  std::uint64_t node_count = 0;
  bool has_dense = false;  // blobs exist only when some row refers to them
  bool has_sparse = false;
};

// Builds one intact bundle from the seed, with 1 to 12 nodes and 0 to 11 edges carrying random
// 64-bit ids. The same seed always gives the same bundle, so a failing round can be rebuilt from
// its printed seed.
Bundle build_bundle(std::uint64_t seed) {
  segtest::RandomRecords gen(seed);
  Bundle b;
  std::vector<NodeRecord> nodes;
  std::vector<EdgeRecord> edges;
  const std::size_t n_nodes = 1 + gen.pick(12);
  const std::size_t n_edges = gen.pick(12);
  for (std::size_t i = 0; i < n_nodes; ++i) nodes.push_back(gen.node(gen.raw()));
  for (std::size_t i = 0; i < n_edges; ++i) edges.push_back(gen.edge(gen.raw()));
  b.node_count = nodes.size();

  // The pointers point into `nodes`, which is not resized after this point, so they stay valid
  // while the writers use them.
  std::vector<const NodeRecord*> node_ptrs;
  std::map<NodeId, const NodeRecord*> node_by_id;
  for (const NodeRecord& n : nodes) {
    node_ptrs.push_back(&n);
    node_by_id[n.id] = &n;
  }
  // The records payload has to be written first: it fills node_refs, and the metadata writer walks
  // those refs. The writer looks up each ref's node through node_by_id.at, which throws
  // std::out_of_range for an id it does not hold.
  std::vector<RecordRef> node_refs;
  VectorPayloadSink nr(b.node_records);
  EXPECT_TRUE(write_node_records_payload(node_ptrs, nr, node_refs));
  VectorPayloadSink nm(b.node_meta);
  EXPECT_TRUE(write_node_metadata_payload(node_refs, [&](NodeId id) { return node_by_id.at(id); }, nm));

  std::vector<const EdgeRecord*> edge_ptrs;
  std::map<EdgeId, const EdgeRecord*> edge_by_id;
  for (const EdgeRecord& e : edges) {
    edge_ptrs.push_back(&e);
    edge_by_id[e.id] = &e;
  }
  std::vector<RecordRef> edge_refs;
  VectorPayloadSink er(b.edge_records);
  EXPECT_TRUE(write_edge_records_payload(edge_ptrs, er, edge_refs));
  VectorPayloadSink em(b.edge_meta);
  EXPECT_TRUE(write_edge_metadata_payload(edge_refs, [&](EdgeId id) { return edge_by_id.at(id); }, em));

  std::vector<TombstoneEntry> dead_nodes, dead_edges;
  // Each list gets 0 to 3 entries, each with a random first field and fixed values in the other
  // two.
  for (std::size_t i = gen.pick(4); i > 0; --i) dead_nodes.push_back({gen.raw(), 1, 2});
  for (std::size_t i = gen.pick(4); i > 0; --i) dead_edges.push_back({gen.raw(), 3, 4});
  VectorPayloadSink tb(b.tombstones);
  EXPECT_TRUE(write_tombstones_payload(dead_nodes, dead_edges, tb));

  NodeVectorLayout layout;
  std::vector<NodeVectorMetadataRow> rows;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // A third of the rows get no dense values and the rest get 1 to 6. Half get no sparse entries
    // and the rest get 1 to 4. The blobs are appended in row order alongside layout.next, as
    // 4-byte float bits and 8-byte entries.
    const std::uint64_t dense = gen.pick(3) == 0 ? 0 : 1 + gen.pick(6);
    const std::uint64_t sparse = gen.pick(2) == 0 ? 0 : 1 + gen.pick(4);
    rows.push_back(layout.next(i, dense, sparse).value());
    for (std::uint64_t k = 0; k < dense; ++k) segtest::put_le(b.dense_blob, segtest::f32_bits(0.25f * k), 4);
    for (std::uint64_t k = 0; k < sparse; ++k) segtest::put_le(b.sparse_blob, (k << 32) | 7, 8);
  }
  b.has_dense = layout.any_dense();
  b.has_sparse = layout.any_sparse();
  VectorPayloadSink vm(b.vector_meta);
  EXPECT_TRUE(write_node_vector_metadata_payload(rows, vm));
  return b;
}

// Runs every decoder over the bundle. Returns the number of errors seen; fails the test on an error of
// another kind than CorruptRecord.
int decode_everything(const Bundle& b, std::mt19937_64& rng) {
  // The lambda returns whether the result succeeded, so callers can skip the decodes that depend
  // on a value that failed.
  int errors = 0;
  auto note = [&](const auto& result) {
    if (!result) {
      ++errors;
      EXPECT_EQ(result.error().kind(), ErrorKind::CorruptRecord) << result.error().display();
    }
    return static_cast<bool>(result);
  };

  // The count comes from the possibly damaged header and is capped at kMaxRowsVisited. A count
  // that cannot be read becomes zero rows and is not counted as an error here.
  const std::uint64_t nodes = std::min(record_index_count(b.node_records).value_or(0), kMaxRowsVisited);
  for (std::uint64_t i = 0; i < nodes; ++i) {
    auto id = record_index_id_at(b.node_records, i);
    auto offset = record_index_offset_at(b.node_records, i);
    // The || short-circuits, so when the id read fails the offset read is not noted. That row adds
    // one error, not two.
    if (!note(id) || !note(offset)) continue;
    note(node_record_decode(b.node_records, *offset, *id));
    note(record_index_find(b.node_records, *id));
  }
  // This is a random id, which the bundle need not hold. The intact round expects zero errors, so
  // a lookup miss on good data must not be an error.
  note(record_index_find(b.node_records, rng()));

  auto table = NodeMetadataTable::parse(b.node_meta);
  // A parse that succeeds but yields no table is skipped, because there are no rows to visit.
  if (note(table) && *table) {
    const std::uint64_t rows = std::min((*table)->row_count, kMaxRowsVisited);
    for (std::uint64_t i = 0; i < rows; ++i) note(NodeMetadataTable::row(b.node_meta, **table, i));
  }

  // The tombstone count is not a Result. The first entry that fails to decode ends the walk, so
  // the tombstones add at most one error per call.
  const std::uint64_t dead = std::min(tombstones_entry_count(b.tombstones), kMaxRowsVisited);
  for (std::uint64_t i = 0; i < dead; ++i) {
    if (!note(tombstone_entry_at(b.tombstones, i))) break;
  }

  auto blob_length = [](bool present, const Bytes& blob) {
    return present ? std::optional<std::uint64_t>(blob.size()) : std::nullopt;
  };
  // A blob's length is passed only when some row refers to it, and nullopt otherwise, the same way
  // build_bundle decided whether the blob exists.
  note(check_node_vector_metadata(1, PayloadBytes(b.vector_meta), blob_length(b.has_dense, b.dense_blob),
                                  blob_length(b.has_sparse, b.sparse_blob), b.node_count));
  // The row count is read directly as the first 8 little-endian bytes and capped like the others.
  // A payload shorter than 8 bytes gives 0 rows.
  const std::uint64_t vector_rows =
      std::min(b.vector_meta.size() >= 8 ? segtest::get_le(b.vector_meta, 0, 8) : 0, kMaxRowsVisited);
  for (std::uint64_t i = 0; i < vector_rows; ++i) {
    auto row = node_vector_metadata_row(b.vector_meta, i);
    if (!note(row)) continue;
    // The offsets and counts come from a row that may be damaged, so these calls put the blob
    // decoders' own bounds checks under test.
    note(dense_vector_decode(b.dense_blob, row->dense_offset, row->dense_count));
    note(sparse_vector_decode(b.sparse_blob, row->sparse_offset, row->sparse_count));
  }

  const std::uint64_t edges = std::min(record_index_count(b.edge_records).value_or(0), kMaxRowsVisited);
  for (std::uint64_t i = 0; i < edges; ++i) {
    auto id = record_index_id_at(b.edge_records, i);
    auto offset = record_index_offset_at(b.edge_records, i);
    if (!note(id) || !note(offset)) continue;
    note(edge_record_metadata_decode(b.edge_records, *offset, *id));
    note(edge_metadata_row_decode(b.edge_meta, i));
  }
  // This reads the edge index as a table of 16-byte entries after an 8-byte header. k runs from 3
  // to 7, above 2, the value the search answers without reading any key.
  if (auto n = record_index_count(b.edge_records)) {
    note(table_key_range_search(b.edge_records, 8, *n, 16, 3 + rng() % 5, 0, rng()));
  }
  return errors;
}

// Picks one of five kinds of damage with equal odds. at() returns 0 on an empty payload, and every
// case that calls it first checks for empty.
void mutate(Bytes& bytes, std::mt19937_64& rng) {
  auto at = [&] { return bytes.empty() ? 0 : rng() % bytes.size(); };
  switch (rng() % 5) {
    case 0:  // flip a few bytes
      // Makes 1 to 6 flips. XOR with a value from 1 to 255 always changes the byte, although two
      // flips can land on the same byte and cancel out.
      for (int i = 1 + rng() % 6; i > 0 && !bytes.empty(); --i) {
        bytes[at()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      }
      break;
    case 1:  // truncate
      // The new length is always shorter: a 10-byte payload becomes 0 to 9 bytes, and an empty one
      // stays empty.
      bytes.resize(bytes.empty() ? 0 : rng() % bytes.size());
      break;
    case 2: {  // plant an extreme 64-bit value (a count, an offset, a length)
      static const std::uint64_t kValues[] = {0, 1, 0x7f, 0xffffffff, 0x100000000, std::uint64_t{1} << 62,
                                              std::uint64_t{1} << 63, ~std::uint64_t{0}, ~std::uint64_t{0} - 7};
      // Adding 0 to 2 lands the value on each boundary or just above it, and ~0 + 1 wraps to 0.
      // The start runs from 0 to size − 8 and the width is at most 8, so the patch always ends
      // inside the payload. For example, a 12-byte payload takes starts 0 to 4.
      const std::uint64_t v = kValues[rng() % std::size(kValues)] + (rng() % 3);
      if (bytes.size() >= 8) segtest::patch_le(bytes, rng() % (bytes.size() - 7), v, static_cast<int>(1 + rng() % 8));
      break;
    }
    case 3:  // append junk
      for (int i = 1 + rng() % 16; i > 0; --i) bytes.push_back(static_cast<std::uint8_t>(rng()));
      break;
    default:  // set one byte to a boundary value
      if (!bytes.empty()) bytes[at()] = (rng() % 2) ? 0xff : 0x00;
      break;
  }
}

// Setting VELVAROOT_FUZZ_SEED replays chosen rounds, and std::stoull throws if its value is not a
// number. Round r uses the base seed plus r, both to build the bundle and to seed the rng.
TEST(RecordComponentsFuzz, DamagedPayloadsGiveErrorsNeverCrashes) {
  const std::uint64_t base_seed = std::getenv("VELVAROOT_FUZZ_SEED") ? std::stoull(std::getenv("VELVAROOT_FUZZ_SEED"))
                                                                     : 20240611;
  int total_errors = 0;
  for (std::uint64_t round = 0; round < 400; ++round) {
    const std::uint64_t seed = base_seed + round;
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Bundle intact = build_bundle(seed);
    std::mt19937_64 rng(seed);
    // The intact bundle must decode with zero errors, so every error counted later comes from the
    // damage.
    ASSERT_EQ(decode_everything(intact, rng), 0) << "an intact bundle must decode";
    for (int trial = 0; trial < 12; ++trial) {
      // Each trial copies the intact bundle, so damage does not build up across trials. Each trial
      // damages one of the eight payloads with 1 to 3 mutations.
      Bundle damaged = intact;
      Bytes* targets[] = {&damaged.node_records, &damaged.node_meta,  &damaged.tombstones, &damaged.vector_meta,
                          &damaged.dense_blob,   &damaged.sparse_blob, &damaged.edge_records, &damaged.edge_meta};
      Bytes& target = *targets[rng() % std::size(targets)];
      for (int m = 1 + rng() % 3; m > 0; --m) mutate(target, rng);
      total_errors += decode_everything(damaged, rng);
      // HasFailure also sees failed EXPECTs, so the first bad trial stops the test before the
      // remaining rounds add more failures.
      if (::testing::Test::HasFailure()) return;
    }
  }
  // The damage must actually reach the checks, or this test proves nothing.
  EXPECT_GT(total_errors, 1000);
}

}  // namespace
}  // namespace velvaroot
