// Secondary-index sidecars: how fast the flush writes them and how fast reads search them. A compound
// sidecar is formed in memory and fully verified by the background build; the range and equality sidecars
// are searched in place by every index lookup.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "common/numeric_range_key.hpp"
#include "common/secondary_index_key.hpp"
#include "index/compound_sidecar_format.hpp"
#include "index/property_sidecar_format.hpp"

namespace {

using namespace velvaroot;

// Encoding, verifying and building entries all call this, so each compound sidecar is written and
// checked against the same fields, index id and fingerprint.
CompoundSidecarExpectation expectation() {
  CompoundSidecarExpectation e;
  e.fields = {SecondaryIndexFieldManifest::property("city"),
              SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::UpdatedAt)};
  e.index_id = 9;
  e.declaration_fingerprint = 77;
  return e;
}

// n entries over n / 4 distinct keys, in no particular order.
std::vector<CompoundSidecarEntry> compound_entries(std::size_t n) {
  const auto e = expectation();
  std::vector<CompoundSidecarEntry> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Keys cycle over at most n / 4 + 1 values, so each key repeats about four times; for n = 4096
    // the modulus is 1025.
    const std::size_t k = (i * 7919) % (n / 4 + 1);
    const PropValue city = PropValue::string("city-" + std::to_string(k % 97));
    const CompoundFieldValue values[] = {CompoundFieldValue::property(&city),
                                         CompoundFieldValue::signed_int(static_cast<std::int64_t>(k))};
    // The index key is dereferenced without a check, so the encode is assumed to succeed for these
    // two-field values; the entry's id is its position i.
    out.push_back({*encode_compound_index_key(CompoundKeyDeclaration{e.fields, 3, 0}, values), i});
  }
  return out;
}

void BM_CompoundSidecarEncode(benchmark::State& state) {
  const auto entries = compound_entries(static_cast<std::size_t>(state.range(0)));
  const auto e = expectation();
  for (auto _ : state) benchmark::DoNotOptimize(compound_sidecar_encode(e, entries));
  // Counts entries, not bytes, so runs with 4096 and 65536 entries compare per entry.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CompoundSidecarEncode)->Arg(1 << 12)->Arg(1 << 16);

void BM_CompoundSidecarVerify(benchmark::State& state) {
  const auto e = expectation();
  // The file is built once outside the timed loop, so only verification is measured.
  const auto file = *compound_sidecar_encode(e, compound_entries(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(compound_sidecar_verify_payload(file, e));
  // The rate is in payload bytes, because verification reads the whole file.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_CompoundSidecarVerify)->Arg(1 << 12)->Arg(1 << 16);

std::vector<std::uint8_t> range_payload(std::size_t n) {
  std::vector<RangeEntryKey> entries;
  for (std::size_t i = 0; i < n; ++i) {
    // The key is i / 2, so entries come in ascending key order with each key held by two ids; i =
    // 4 and i = 5 both get key 2.
    entries.push_back({*NumericRangeSortKey::encode(PropValue::integer(static_cast<std::int64_t>(i / 2))), i});
  }
  std::vector<std::uint8_t> out;
  (void)write_range_sidecar_payload(entries, [&](std::span<const std::uint8_t> b) -> Status {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  });
  return out;
}

// One page of 100 hits from the middle of a million-entry range sidecar: a binary search, then a scan.
void BM_RangeSidecarPage(benchmark::State& state) {
  const auto payload = range_payload(1 << 20);
  const IdSet none;
  // Key 200000 first appears at ids 400000 and 400001, well inside the 1 << 20 entries.
  const RangeKeyBound lower{*NumericRangeSortKey::encode(PropValue::integer(200000)), true};
  std::vector<RangeEntryKey> hits;
  for (auto _ : state) {
    hits.clear();
    // Hits are cleared each iteration so the vector never grows past the page limit of 100.
    benchmark::DoNotOptimize(range_sidecar_postings(payload, none, lower, std::nullopt, std::nullopt, 100, hits));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 100);
}
BENCHMARK(BM_RangeSidecarPage);

void BM_EqualitySidecarFind(benchmark::State& state) {
  EqualityGroups groups;
  // Each of the 2^18 groups holds the two ids h and h + 1, under a key that unsigned
  // multiplication wraps and spreads across 64 bits.
  for (std::uint64_t h = 0; h < (1 << 18); ++h) groups[h * 0x9e3779b97f4a7c15ull] = {h, h + 1};
  std::vector<std::uint8_t> payload;
  (void)write_equality_sidecar_payload(groups, [&](std::span<const std::uint8_t> b) -> Status {
    payload.insert(payload.end(), b.begin(), b.end());
    return {};
  });
  std::uint64_t h = 0;
  for (auto _ : state) {
    // Lookups cycle through exactly the keys written above, so every find targets an existing
    // group.
    benchmark::DoNotOptimize(equality_sidecar_find(payload, (h++ % (1 << 18)) * 0x9e3779b97f4a7c15ull));
  }
}
BENCHMARK(BM_EqualitySidecarFind);

}  // namespace

BENCHMARK_MAIN();
