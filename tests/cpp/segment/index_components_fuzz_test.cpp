// Damaged index components: every reader, run over randomly mutated and truncated payloads, answers with
// values or CorruptRecord errors, never a crash, a hang or an out-of-bounds read (the sanitizer build checks
// the latter). Counts are taken from the damaged payload itself, as an unchecked reader would. Seeded; the
// seed of a failing round is printed (set VELVAROOT_FUZZ_SEED to replay another base seed).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "segment/index_component_readers.hpp"
#include "segment/index_testing.hpp"

namespace velvaroot {
namespace {

using segtest::Bytes;
using segtest::TestEdge;

// Node ids drawn by build_bundle are 0..9; read_everything also queries node 10, which has no
// data.
constexpr NodeId kNodeSpace = 10;
// Labels drawn are 0..3; the label loop in read_everything also asks for label 4, which is never
// written.
constexpr LabelId kLabelSpace = 4;

// One seed's encoded payloads, plus the sorted key memberships and triple rows used to form
// queries that should hit. Each trial copies the whole bundle, so the intact one stays untouched.
struct Bundle {
  Bytes key_index, node_labels, timestamps;
  segtest::EdgeIndexPayloads edges;
  std::vector<NodeKeyMembership> keys;
  std::vector<EdgeTripleRow> triples;
};

// All randomness comes from this generator, so one seed always rebuilds the same bundle.
Bundle build_bundle(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bundle b;
  // Nodes 0..9, each with one to three labels and a short key.
  std::map<std::pair<LabelId, std::string>, NodeId> keys;
  // The sets keep each label's node ids ascending and unique, as the label writer requires.
  std::map<LabelId, std::set<std::uint64_t>> label_ids;
  // The tuple order (label, updated_at, node) is the strictly ascending order the timestamp writer
  // demands. The set also drops the repeat when a node draws the same label twice.
  std::set<std::tuple<LabelId, std::int64_t, NodeId>> times;
  for (NodeId node = 0; node < kNodeSpace; ++node) {
    // Six digits with an optional two-byte non-ASCII suffix give twelve keys, so nodes often
    // collide on a (label, key).
    const std::string key = "k" + std::to_string(rng() % 6) + (rng() % 3 == 0 ? "\xc3\xa9" : "");
    // Times fall in -100..99, so negative timestamps occur.
    const std::int64_t updated_at = static_cast<std::int64_t>(rng() % 200) - 100;
    // One to three label draws. A repeated label leaves the map and sets unchanged.
    for (int l = 1 + rng() % 3; l > 0; --l) {
      const LabelId label = rng() % kLabelSpace;
      // Later nodes with the same (label, key) are dropped, keeping the key writer's no-duplicate
      // rule.
      keys.emplace(std::make_pair(label, key), node);  // the first node keeps a (label, key)
      label_ids[label].insert(node);
      times.emplace(label, updated_at, node);
    }
  }
  // Map iteration yields the ascending (label, key) order the key writer checks.
  for (const auto& [k, node] : keys) b.keys.push_back({k.first, k.second, node});
  std::vector<LabelGroup> groups;
  for (const auto& [label, ids] : label_ids) groups.push_back({label, {ids.begin(), ids.end()}});
  std::vector<NodeTimeEntry> time_entries;
  // NodeTimeEntry takes {timestamp, label, node}, not the tuple's order.
  for (const auto& [label, t, node] : times) time_entries.push_back({t, label, node});
  // encode_payload fails the test if a writer refuses, so an inconsistent bundle is caught here.
  b.key_index = segtest::encode_payload([&](PayloadSink& s) { return write_key_index_payload(b.keys, s); });
  b.node_labels = segtest::encode_payload([&](PayloadSink& s) { return write_label_index_payload(groups, s); });
  b.timestamps =
      segtest::encode_payload([&](PayloadSink& s) { return write_timestamp_index_payload(time_entries, s); });

  std::vector<TestEdge> edges;
  // Zero to 39 edges, so empty edge payloads also occur.
  const int n_edges = rng() % 40;
  for (int i = 0; i < n_edges; ++i) {
    // Ids are 3i plus 0..2, which keeps them unique. One in eight also gets bit 62, e.g. i=5 with
    // draw 1 gives 16 or 16 + 2^62. Members are initialized in order, so the draws repeat per
    // seed. One weight in ten is NaN; the others are -4..3.875. Half the valid_to values are
    // open-ended, and the rest may precede valid_from.
    edges.push_back({.id = static_cast<EdgeId>(i) * 3 + rng() % 3 + (rng() % 8 == 0 ? (1ull << 62) : 0),
                     .from = rng() % kNodeSpace,
                     .to = rng() % kNodeSpace,
                     .label = static_cast<LabelId>(rng() % kLabelSpace),
                     .weight = rng() % 10 == 0 ? std::nanf("") : static_cast<float>(rng() % 64) / 8 - 4,
                     .updated_at = static_cast<std::int64_t>(rng() % 100),
                     .valid_from = static_cast<std::int64_t>(rng() % 100) - 50,
                     .valid_to = rng() % 2 ? std::numeric_limits<std::int64_t>::max()
                                           : static_cast<std::int64_t>(rng() % 100) - 50});
  }
  const EdgeIndexInput input = segtest::build_edge_index_input(edges);
  b.triples = input.triple_rows;
  b.edges = segtest::encode_edge_indexes(input);
  return b;
}

// Counts the errors of one result; fails the test on an error of another kind than CorruptRecord.
template <class T>
int errors(const Result<T>& r) {
  if (r) return 0;
  // EXPECT rather than ASSERT, so counting continues. The test loop stops on the recorded failure.
  EXPECT_EQ(r.error().kind(), ErrorKind::CorruptRecord) << r.error().display();
  return 1;
}

// Each bound is present half the time, in -100..99, with random inclusivity, so inverted and empty
// ranges occur.
RangeBoundFlags<std::int64_t> random_time_bounds(std::mt19937_64& rng) {
  RangeBoundFlags<std::int64_t> b;
  if (rng() % 2) b.lower = static_cast<std::int64_t>(rng() % 200) - 100;
  if (rng() % 2) b.upper = static_cast<std::int64_t>(rng() % 200) - 100;
  b.lower_inclusive = rng() % 2;
  b.upper_inclusive = rng() % 2;
  return b;
}

// Runs every reader over the bundle; returns the number of errors.
int read_everything(const Bundle& b, std::mt19937_64& rng) {
  int n = 0;
  // Key index: single finds and a dense batch.
  std::vector<KeyRequest> requests;
  for (std::size_t i = 0; i < b.keys.size(); ++i) requests.push_back({i, b.keys[i].label, b.keys[i].key});
  n += errors(key_index_lookup(b.key_index, requests));
  // Digit 6 is never generated, so "k6" always misses.
  n += errors(key_index_find(b.key_index, rng() % kLabelSpace, "k" + std::to_string(rng() % 7)));

  // Label indexes.
  const IdSet excluded{1, 3};
  // Node and edge label payloads share one writer, so the same readers apply.
  for (const Bytes* payload : {&b.node_labels, &b.edges.label}) {
    for (LabelId label = 0; label <= kLabelSpace; ++label) {
      auto list = label_index_postings(*payload, label);
      n += errors(list);
      n += errors(label_index_postings_excluding(*payload, label, excluded));
      // Only a found list is probed by position.
      if (list && *list) {
        // The index runs 0..count inclusive, so one past the last posting is asked too. On damage,
        // count is whatever the payload claims.
        n += errors(label_index_posting_at(*payload, **list, rng() % ((*list)->count + 1)));
        n += errors(label_index_posting_lower_bound(*payload, **list, rng() % 64));
      }
    }
  }

  // Adjacency, both forms.
  const AdjacencyPayloads adjacency{b.edges.out_index, b.edges.out_postings, b.edges.in_index, b.edges.in_postings};
  const IdSet deleted_edges{3, 4};
  const IdSet deleted_nodes{7};
  const AdjacencyExclusions exclusions{&deleted_edges, &deleted_nodes};
  const std::vector<LabelId> label_list{static_cast<LabelId>(rng() % kLabelSpace)};
  const EdgeLabelFilter filter = rng() % 2 ? EdgeLabelFilter::any() : EdgeLabelFilter::of(label_list);
  // Includes node 10, which has no edges.
  for (NodeId node = 0; node <= kNodeSpace; ++node) {
    for (Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
      n += errors(collect_neighbors(adjacency, exclusions, node, d, filter));
    }
  }
  std::vector<NodeId> nodes;
  for (NodeId node = 0; node <= kNodeSpace; ++node) {
    if (rng() % 2) nodes.push_back(node);
  }
  // A random subset of nodes gets cursors. Each cursor is then drained.
  auto cursors = adjacency_edges(adjacency, nodes, Direction::Both, filter);
  n += errors(cursors);
  if (cursors) {
    for (SegmentAdjacencyCursor c : *cursors) {
      while (true) {
        auto next = segment_adjacency_cursor_next(adjacency, exclusions, c);
        n += errors(next);
        // The loop ends on an error or when the cursor yields nothing.
        if (!next || !*next) break;
      }
    }
  }

  // Triples.
  for (const EdgeTripleRow& row : b.triples) {
    std::vector<EdgeId> ids;
    n += errors(edge_triple_index_edges(b.edges.triple, {row.from, row.to, row.label_id}, ids));
  }
  // The row count comes from the payload itself. After damage it may exceed the real rows, so the
  // reader must check the position.
  if (const std::uint64_t rows = index_payload_count(b.edges.triple); rows > 0) {
    n += errors(edge_triple_index_row(b.edges.triple, rng() % rows));
  }

  // Time and weight tables, with the count the damaged payload claims.
  for (const Bytes* payload : {&b.timestamps, &b.edges.updated_at, &b.edges.valid_from, &b.edges.valid_to}) {
    const std::uint64_t count = index_payload_count(*payload);
    // Two queries in three restrict to a label.
    const std::optional<LabelId> label = rng() % 3 ? std::optional<LabelId>(rng() % kLabelSpace) : std::nullopt;
    const auto bounds = random_time_bounds(rng);
    n += errors(edge_time_index_count(*payload, count, label, bounds));
    n += errors(edge_time_index_lower_bound(*payload, count, rng() % kLabelSpace, bounds.lower));
    n += errors(time_index_label_range(*payload, count, rng() % kLabelSpace, bounds));
    if (count > 0) n += errors(time_index_entry_at(*payload, rng() % count));
  }
  const std::uint64_t weight_count = index_payload_count(b.edges.weight);
  const auto tb = random_time_bounds(rng);
  // Weight bounds are the time bounds divided by 16, e.g. -48 gives -3.0. That spans -6.25..6.1875
  // and covers every non-NaN weight.
  const RangeBoundFlags<float> wb{tb.lower ? std::optional<float>(*tb.lower / 16.0f) : std::nullopt,
                                  tb.upper ? std::optional<float>(*tb.upper / 16.0f) : std::nullopt, tb.lower_inclusive,
                                  tb.upper_inclusive};
  n += errors(edge_weight_index_count(b.edges.weight, weight_count, std::nullopt, wb));
  n += errors(edge_weight_index_count(b.edges.weight, weight_count, rng() % kLabelSpace, wb));
  n += errors(weight_index_label_range(b.edges.weight, weight_count, rng() % kLabelSpace, wb));
  return n;
}

void mutate(Bytes& bytes, std::mt19937_64& rng) {
  // at() takes the size modulo, so every case that calls it first checks the bytes are non-empty.
  const auto at = [&] { return static_cast<std::size_t>(rng() % bytes.size()); };
  switch (rng() % 6) {
    case 0:  // flip bits of one byte
      // XOR with 1..255 always changes the byte.
      if (!bytes.empty()) bytes[at()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      break;
    case 1:  // truncate
      // The new size is strictly smaller and may be zero.
      bytes.resize(bytes.empty() ? 0 : rng() % bytes.size());
      break;
    case 2:  // overwrite a word with a boundary value (counts, offsets, lengths)
      if (bytes.size() >= 8) {
        const std::uint64_t values[] = {0, 1, 0xffffffffull, 0x7fffffffffffffffull, ~0ull, rng()};
        const std::uint64_t v = values[rng() % std::size(values)];
        // p is at most size-8, so the eight little-endian bytes fit.
        const std::size_t p = rng() % (bytes.size() - 7);
        for (int i = 0; i < 8; ++i) bytes[p + i] = static_cast<std::uint8_t>(v >> (8 * i));
      }
      break;
    case 3:  // append junk
      for (int i = 1 + rng() % 16; i > 0; --i) bytes.push_back(static_cast<std::uint8_t>(rng()));
      break;
    case 4:  // a run of continuation bytes (long varints)
      if (!bytes.empty()) {
        const std::size_t p = at();
        // Sets the high bit on up to twelve bytes from p, clipped at the end.
        for (std::size_t i = p; i < std::min(bytes.size(), p + 12); ++i) bytes[i] = 0x80 | bytes[i];
      }
      break;
    default:  // set one byte to a boundary value
      if (!bytes.empty()) bytes[at()] = (rng() % 2) ? 0xff : 0x00;
      break;
  }
}

TEST(IndexComponentsFuzz, DamagedPayloadsGiveErrorsNeverCrashes) {
  // stoull throws on a non-numeric variable.
  const std::uint64_t base_seed = std::getenv("VELVAROOT_FUZZ_SEED") ? std::stoull(std::getenv("VELVAROOT_FUZZ_SEED"))
                                                                     : 20240612;
  int total_errors = 0;
  // 500 rounds of 16 damaged trials.
  for (std::uint64_t round = 0; round < 500; ++round) {
    const std::uint64_t seed = base_seed + round;
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Bundle intact = build_bundle(seed);
    // A separate generator with the same seed makes the intact read's query choices reproducible.
    std::mt19937_64 rng(seed);
    // ASSERT ends the test, since damaged reads would mean nothing.
    ASSERT_EQ(read_everything(intact, rng), 0) << "an intact bundle must read";
    for (int trial = 0; trial < 16; ++trial) {
      Bundle damaged = intact;
      Bytes* targets[] = {&damaged.key_index,          &damaged.node_labels,      &damaged.timestamps,
                          &damaged.edges.label,        &damaged.edges.triple,     &damaged.edges.out_index,
                          &damaged.edges.out_postings, &damaged.edges.in_index,   &damaged.edges.in_postings,
                          &damaged.edges.weight,       &damaged.edges.updated_at, &damaged.edges.valid_from,
                          &damaged.edges.valid_to};
      // One of the thirteen payloads is chosen uniformly.
      Bytes& target = *targets[rng() % std::size(targets)];
      // One to three mutations pile onto the same payload.
      for (int m = 1 + rng() % 3; m > 0; --m) mutate(target, rng);
      total_errors += read_everything(damaged, rng);
      // Stopping at the first failing trial leaves one seed in the trace.
      if (::testing::Test::HasFailure()) return;
    }
  }
  // The damage must actually reach the checks, or this test proves nothing.
  EXPECT_GT(total_errors, 1000);
}

}  // namespace
}  // namespace velvaroot
