/*
 * Converts one segment's statistics to sidecar bytes and back. planner_stats_serialize wraps the
 * encoded payload in a 28-byte envelope. planner_stats_sidecar_encode serializes, and while the
 * bytes exceed the trim threshold it applies the trimming steps in a fixed order, reserializing
 * after each step that changed something. planner_stats_sidecar_write passes finished bytes to the
 * component writer, and planner_stats_sidecar_read checks the envelope field by field before
 * decoding and validating against the segment.
 */
#include "stats/planner_stats_sidecar.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>

#include "common/byte_coding.hpp"
#include "common/checksum.hpp"
#include "segment/component_kind.hpp"
#include "segment/component_writer.hpp"
#include "stats/planner_stats_codec.hpp"

namespace velvaroot {

namespace {

// All 8 bytes, trailing zero included, are compared by the reader.
constexpr std::array<std::uint8_t, 8> kMagic{'V', 'R', 'P', 'S', 'T', '0', '1', 0};


// One trimming step: true when it changed something.
using TrimStep = bool (*)(SegmentPlannerStatsV1&);

// Only entries tracked as GeneralTopProperty go; entries kept for declared equality or range
// indexes stay.
bool drop_general_properties(SegmentPlannerStatsV1& s) {
  const auto before = s.property_stats.size();
  std::erase_if(s.property_stats, [](const PropertyPlannerStats& p) {
    return p.tracked_reason == PropertyStatsTrackedReason::GeneralTopProperty;
  });
  return s.property_stats.size() != before;
}
// Hubs are emptied but the adjacency records stay; the next step removes those records entirely.
bool drop_hubs(SegmentPlannerStatsV1& s) {
  bool changed = false;
  for (AdjacencyPlannerStats& a : s.adjacency_stats) {
    changed |= !a.top_hubs.empty();
    a.top_hubs.clear();
  }
  return changed;
}
bool drop_adjacency(SegmentPlannerStatsV1& s) {
  const bool changed = !s.adjacency_stats.empty();
  s.adjacency_stats.clear();
  return changed;
}
// Empties both the equality indexes' top value hashes and every property's top values.
bool drop_top_values(SegmentPlannerStatsV1& s) {
  bool changed = false;
  for (EqualityIndexPlannerStats& e : s.equality_index_stats) {
    changed |= !e.top_value_hashes.empty();
    e.top_value_hashes.clear();
  }
  for (PropertyPlannerStats& p : s.property_stats) {
    changed |= !p.top_values.empty();
    p.top_values.clear();
  }
  return changed;
}
// The last step removes range index buckets and the buckets of every property numeric summary;
// counts and min/max keys stay.
bool drop_buckets(SegmentPlannerStatsV1& s) {
  bool changed = false;
  for (RangeIndexPlannerStats& r : s.range_index_stats) {
    changed |= !r.buckets.empty();
    r.buckets.clear();
  }
  for (PropertyPlannerStats& p : s.property_stats) {
    for (RangeValueSummary& summary : p.numeric_summaries) {
      changed |= !summary.buckets.empty();
      summary.buckets.clear();
    }
  }
  return changed;
}

}  // namespace

// For example, a 100-byte payload gives a 128-byte sidecar. The CRC covers only the payload, so
// the reader checks the length and reserved fields on their own.
Result<std::vector<std::uint8_t>> planner_stats_serialize(const SegmentPlannerStatsV1& stats) {
  auto payload = planner_stats_encode_payload(stats);
  if (!payload) return fail(std::move(payload.error()));
  Crc32Hasher crc;
  crc.update(*payload);
  std::vector<std::uint8_t> out(kPlannerStatsEnvelopeLen + payload->size());
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  put_u32(out.data() + 8, kPlannerStatsEnvelopeVersion);
  put_u64(out.data() + 12, payload->size());
  put_u32(out.data() + 20, crc.crc());
  put_u32(out.data() + 24, 0);
  if (!payload->empty()) std::memcpy(out.data() + kPlannerStatsEnvelopeLen, payload->data(), payload->size());
  return out;
}

Result<std::optional<std::vector<std::uint8_t>>> planner_stats_sidecar_encode(SegmentPlannerStatsV1 stats,
                                                                              PlannerStatsSizeLimits limits) {
  auto bytes = planner_stats_serialize(stats);
  if (!bytes) return fail(std::move(bytes.error()));
  // Bytes within the threshold are returned untrimmed, with truncated left as it was.
  if (bytes->size() <= limits.trim_threshold) return std::optional(std::move(*bytes));
  static constexpr TrimStep kSteps[] = {&drop_general_properties, &drop_hubs, &drop_adjacency, &drop_top_values,
                                        &drop_buckets};
  // The size is rechecked after every step, even one that changed nothing. For example, a 20 MiB
  // sidecar holding 5 MiB of general properties stops after the first step at 15 MiB, marked
  // truncated.
  for (TrimStep step : kSteps) {
    if (step(stats)) {
      stats.truncated = true;
      bytes = planner_stats_serialize(stats);
      if (!bytes) return fail(std::move(bytes.error()));
    }
    if (bytes->size() <= limits.trim_threshold) return std::optional(std::move(*bytes));
  }
  // Fully trimmed bytes between the threshold and the hard cap are still returned. Above the cap
  // the result is nullopt, not an error.
  if (bytes->size() <= limits.hard_cap) return std::optional(std::move(*bytes));
  return std::optional<std::vector<std::uint8_t>>{};
}

Result<SegmentComponentRecord> planner_stats_sidecar_write(FileSystem& fs, const std::string& segment_dir,
                                                           std::uint64_t segment_id,
                                                           std::vector<ComponentDependency> dependencies,
                                                           std::uint64_t semantic_fingerprint,
                                                           std::span<const std::uint8_t> sidecar) {
  const ComponentKind kind = ComponentVariant::PlannerStats;
  auto writer = ComponentFileWriter::create_in_dir(fs, segment_dir, std::string(component_fixed_file_name(kind)),
                                                   ComponentFileSpec::for_kind(segment_id, kind, semantic_fingerprint));
  if (!writer) return fail(std::move(writer.error()));
  if (auto written = writer->write(sidecar); !written) return fail(std::move(written.error()));
  // finish consumes the writer, takes the dependencies, and its manifest record or error is passed
  // through.
  return std::move(*writer).finish(std::move(dependencies));
}

PlannerStatsReadOutcome planner_stats_sidecar_read(std::span<const std::uint8_t> sidecar, std::uint64_t segment_id,
                                                   std::uint64_t node_count, std::uint64_t edge_count,
                                                   std::uint64_t hard_cap) {
  using Outcome = PlannerStatsReadOutcome;
  // Checks run in this order: empty, hard cap, envelope length, magic, version, payload length,
  // reserved field, CRC, decode, validation. The first failure's message becomes the Failed
  // outcome.
  if (sidecar.empty()) return Outcome::absent();
  if (sidecar.size() > hard_cap) {
    return Outcome::failed(fmt::format("planner stats sidecar exceeds hard cap: {} bytes", sidecar.size()));
  }
  if (sidecar.size() < kPlannerStatsEnvelopeLen)
    return Outcome::failed("planner stats sidecar is shorter than envelope");
  if (!std::equal(kMagic.begin(), kMagic.end(), sidecar.begin())) {
    return Outcome::failed("planner stats sidecar has bad magic");
  }
  const std::uint64_t version = get_u32(sidecar.data() + 8);
  if (version != kPlannerStatsEnvelopeVersion) {
    return Outcome::failed(fmt::format("unsupported planner stats version {}", version));
  }
  const std::uint64_t stored_len = get_u64(sidecar.data() + 12);
  // Cannot wrap, since sizes below the envelope length were refused above.
  const std::uint64_t actual_len = sidecar.size() - kPlannerStatsEnvelopeLen;
  if (stored_len != actual_len) {
    return Outcome::failed(
        fmt::format("planner stats payload length mismatch: header={}, actual={}", stored_len, actual_len));
  }
  if (get_u32(sidecar.data() + 24) != 0) return Outcome::failed("planner stats sidecar reserved field is nonzero");
  const std::span<const std::uint8_t> payload = sidecar.subspan(kPlannerStatsEnvelopeLen);
  Crc32Hasher crc;
  crc.update(payload);
  if (crc.crc() != get_u32(sidecar.data() + 20)) return Outcome::failed("planner stats payload crc mismatch");
  auto stats = planner_stats_decode_payload(payload);
  if (!stats) return Outcome::failed(std::move(stats.error()));
  // A payload that decodes but that planner_stats_validate rejects for this segment's id and
  // counts is refused like a corrupt one.
  if (auto bad = planner_stats_validate(*stats, segment_id, node_count, edge_count)) {
    return Outcome::failed(std::move(*bad));
  }
  return Outcome::loaded(std::move(*stats));
}

}  // namespace velvaroot
