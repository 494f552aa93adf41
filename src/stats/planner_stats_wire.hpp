// The MessagePack field tables of the planner statistics records. Included by the statistics codec and
// by tests that check single records; not by headers, since it pulls in the template machinery of
// msgpack_record.hpp.
//
// Every record is written as an array of its fields in declaration order, enums as their variant names,
// 24-byte keys and byte strings as arrays of unsigned integers, absent optionals as nil. Readers accept
// the array, map and bin forms of msgpack_record.hpp. Two records have fields with defaults that a short
// array or a map may leave out: the declared-index record (`target` NodeProperty, `field_fingerprint` and
// `field_count` 0) and the top-level record (`compound_index_stats` empty); they are read by
// msgpack_read_record_with_defaults below.
#pragma once

#include <tuple>

#include "common/msgpack_record.hpp"
#include "stats/planner_stats.hpp"

namespace velvaroot {

// Each enum here is written as one of the names in its kVariants list, as the file header states.
// SecondaryIndexRefresh is the build kind that segment_planner_stats_view stamps.
template <>
struct MsgpackEnumTraits<PlannerStatsBuildKind> {
  static constexpr std::string_view kName = "PlannerStatsBuildKind";
  static constexpr std::array<std::string_view, 3> kVariants{"Flush", "Compaction", "SecondaryIndexRefresh"};
};
template <>
struct MsgpackEnumTraits<PlannerStatsDeclaredIndexKind> {
  static constexpr std::string_view kName = "PlannerStatsDeclaredIndexKind";
  static constexpr std::array<std::string_view, 2> kVariants{"Equality", "Range"};
};
template <>
struct MsgpackEnumTraits<PlannerStatsDeclaredIndexTarget> {
  static constexpr std::string_view kName = "PlannerStatsDeclaredIndexTarget";
  static constexpr std::array<std::string_view, 4> kVariants{"NodeProperty", "EdgeProperty", "NodeFieldIndex",
                                                             "EdgeFieldIndex"};
};
// Only Available lets a compound entry survive segment_planner_stats_view; the other three states
// get it dropped.
template <>
struct MsgpackEnumTraits<DeclaredIndexRuntimeCoverageState> {
  static constexpr std::string_view kName = "DeclaredIndexRuntimeCoverageState";
  static constexpr std::array<std::string_view, 4> kVariants{"Available", "Missing", "Corrupt", "Unknown"};
};
template <>
struct MsgpackEnumTraits<PlannerStatsDirection> {
  static constexpr std::string_view kName = "PlannerStatsDirection";
  static constexpr std::array<std::string_view, 2> kVariants{"Outgoing", "Incoming"};
};
// GeneralTopProperty marks the property entries that the sidecar trimmer removes first; entries
// with the three Declared reasons survive that step.
template <>
struct MsgpackEnumTraits<PropertyStatsTrackedReason> {
  static constexpr std::string_view kName = "PropertyStatsTrackedReason";
  static constexpr std::array<std::string_view, 4> kVariants{"DeclaredEquality", "DeclaredRange",
                                                             "DeclaredEqualityAndRange", "GeneralTopProperty"};
};

// #f stringizes the member name, so each field's wire name is exactly the C++ member name.
// Renaming a member therefore changes the key that the map form carries.
#define VR_FIELD(R, f) msgpack_field(#f, &R::f)

// Each kFields tuple gives the array order of its record's fields, so inserting a field in the
// middle shifts the position of every later one.
template <>
struct MsgpackRecordTraits<NodeLabelPlannerStats> {
  using R = NodeLabelPlannerStats;
  static constexpr std::string_view kName = "NodeLabelPlannerStats";
  static constexpr auto kFields =
      std::tuple{VR_FIELD(R, label_id),    VR_FIELD(R, node_count),        VR_FIELD(R, min_node_id),
                 VR_FIELD(R, max_node_id), VR_FIELD(R, min_updated_at_ms), VR_FIELD(R, max_updated_at_ms)};
};
template <>
struct MsgpackRecordTraits<TimestampBucket> {
  using R = TimestampBucket;
  static constexpr std::string_view kName = "TimestampBucket";
  static constexpr auto kFields = std::tuple{VR_FIELD(R, upper_ms), VR_FIELD(R, count)};
};
template <>
struct MsgpackRecordTraits<TimestampPlannerStats> {
  using R = TimestampPlannerStats;
  static constexpr std::string_view kName = "TimestampPlannerStats";
  static constexpr auto kFields = std::tuple{VR_FIELD(R, label_id), VR_FIELD(R, count), VR_FIELD(R, min_ms),
                                             VR_FIELD(R, max_ms), VR_FIELD(R, buckets)};
};
template <>
struct MsgpackRecordTraits<ValueFrequency> {
  using R = ValueFrequency;
  static constexpr std::string_view kName = "ValueFrequency";
  static constexpr auto kFields = std::tuple{VR_FIELD(R, value_hash), VR_FIELD(R, count)};
};
template <>
struct MsgpackRecordTraits<ValueKindCounts> {
  using R = ValueKindCounts;
  static constexpr std::string_view kName = "ValueKindCounts";
  static constexpr auto kFields =
      std::tuple{VR_FIELD(R, null_count),  VR_FIELD(R, bool_count),  VR_FIELD(R, int_count),
                 VR_FIELD(R, uint_count),  VR_FIELD(R, float_count), VR_FIELD(R, string_count),
                 VR_FIELD(R, bytes_count), VR_FIELD(R, array_count), VR_FIELD(R, map_count)};
};
template <>
struct MsgpackRecordTraits<RangeBucket> {
  using R = RangeBucket;
  static constexpr std::string_view kName = "RangeBucket";
  static constexpr auto kFields = std::tuple{VR_FIELD(R, upper_key), VR_FIELD(R, count)};
};
template <>
struct MsgpackRecordTraits<RangeValueSummary> {
  using R = RangeValueSummary;
  static constexpr std::string_view kName = "RangeValueSummary";
  static constexpr auto kFields =
      std::tuple{VR_FIELD(R, count), VR_FIELD(R, min_key), VR_FIELD(R, max_key), VR_FIELD(R, buckets)};
};
// top_values and numeric_summaries are lists the trimmer empties; the record still carries both
// fields, only with fewer elements.
template <>
struct MsgpackRecordTraits<PropertyPlannerStats> {
  using R = PropertyPlannerStats;
  static constexpr std::string_view kName = "PropertyPlannerStats";
  static constexpr auto kFields = std::tuple{VR_FIELD(R, label_id),
                                             VR_FIELD(R, prop_key),
                                             VR_FIELD(R, tracked_reason),
                                             VR_FIELD(R, present_count),
                                             VR_FIELD(R, null_count),
                                             VR_FIELD(R, value_kind_counts),
                                             VR_FIELD(R, exact_distinct_count),
                                             VR_FIELD(R, distinct_lower_bound),
                                             VR_FIELD(R, top_values),
                                             VR_FIELD(R, numeric_summaries)};
};
// sidecar_present_at_build is the flag property_entry_current requires; an entry holding false is
// dropped on refresh.
template <>
struct MsgpackRecordTraits<EqualityIndexPlannerStats> {
  using R = EqualityIndexPlannerStats;
  static constexpr std::string_view kName = "EqualityIndexPlannerStats";
  static constexpr auto kFields =
      std::tuple{VR_FIELD(R, index_id),         VR_FIELD(R, target_label_id),         VR_FIELD(R, prop_key),
                 VR_FIELD(R, total_postings),   VR_FIELD(R, value_group_count),       VR_FIELD(R, max_group_postings),
                 VR_FIELD(R, top_value_hashes), VR_FIELD(R, sidecar_present_at_build)};
};
template <>
struct MsgpackRecordTraits<RangeIndexPlannerStats> {
  using R = RangeIndexPlannerStats;
  static constexpr std::string_view kName = "RangeIndexPlannerStats";
  static constexpr auto kFields = std::tuple{VR_FIELD(R, index_id), VR_FIELD(R, target_label_id),
                                             VR_FIELD(R, prop_key), VR_FIELD(R, total_entries),
                                             VR_FIELD(R, min_key),  VR_FIELD(R, max_key),
                                             VR_FIELD(R, buckets),  VR_FIELD(R, sidecar_present_at_build)};
};
template <>
struct MsgpackRecordTraits<CompoundExactPrefixStat> {
  using R = CompoundExactPrefixStat;
  static constexpr std::string_view kName = "CompoundExactPrefixStat";
  static constexpr auto kFields = std::tuple{VR_FIELD(R, encoded_prefix), VR_FIELD(R, postings)};
};
template <>
struct MsgpackRecordTraits<CompoundPrefixStats> {
  using R = CompoundPrefixStats;
  static constexpr std::string_view kName = "CompoundPrefixStats";
  static constexpr auto kFields = std::tuple{VR_FIELD(R, prefix_len), VR_FIELD(R, distinct_prefixes),
                                             VR_FIELD(R, max_postings_per_prefix), VR_FIELD(R, exact_prefix_postings)};
};
template <>
struct MsgpackRecordTraits<CompoundRangeStats> {
  using R = CompoundRangeStats;
  static constexpr std::string_view kName = "CompoundRangeStats";
  static constexpr auto kFields = std::tuple{VR_FIELD(R, equality_prefix_len),
                                             VR_FIELD(R, range_field_ordinal),
                                             VR_FIELD(R, total_numeric_entries),
                                             VR_FIELD(R, min_key),
                                             VR_FIELD(R, max_key),
                                             VR_FIELD(R, buckets)};
};
template <>
struct MsgpackRecordTraits<CompoundIndexPlannerStats> {
  using R = CompoundIndexPlannerStats;
  static constexpr std::string_view kName = "CompoundIndexPlannerStats";
  static constexpr auto kFields = std::tuple{VR_FIELD(R, index_id),          VR_FIELD(R, target),
                                             VR_FIELD(R, target_label_id),   VR_FIELD(R, kind),
                                             VR_FIELD(R, field_fingerprint), VR_FIELD(R, field_count),
                                             VR_FIELD(R, total_postings),    VR_FIELD(R, distinct_full_keys),
                                             VR_FIELD(R, prefix_stats),      VR_FIELD(R, range_stats),
                                             VR_FIELD(R, coverage)};
};
template <>
struct MsgpackRecordTraits<NodeFanoutFrequency> {
  using R = NodeFanoutFrequency;
  static constexpr std::string_view kName = "NodeFanoutFrequency";
  static constexpr auto kFields = std::tuple{VR_FIELD(R, node_id), VR_FIELD(R, count)};
};
// drop_hubs empties only top_hubs; the fanout figures before it stay.
template <>
struct MsgpackRecordTraits<AdjacencyPlannerStats> {
  using R = AdjacencyPlannerStats;
  static constexpr std::string_view kName = "AdjacencyPlannerStats";
  static constexpr auto kFields = std::tuple{
      VR_FIELD(R, direction),  VR_FIELD(R, edge_label_id), VR_FIELD(R, source_node_count), VR_FIELD(R, total_edges),
      VR_FIELD(R, min_fanout), VR_FIELD(R, max_fanout),    VR_FIELD(R, p50_fanout),        VR_FIELD(R, p90_fanout),
      VR_FIELD(R, p99_fanout), VR_FIELD(R, top_hubs)};
};

// The declared-index record in wire order, with its enums typed.
struct DeclaredIndexStatsFingerprintWire {
  // Mirrors DeclaredIndexStatsFingerprint, but with target and kind typed as enums so they are
  // written by name; the MsgpackCodec below converts in both directions.
  std::uint64_t index_id = 0;
  // These initializers are the defaults a short array or a map gets, because read_with_defaults
  // starts from a value-initialized record: target NodeProperty, and field_fingerprint and
  // field_count 0.
  PlannerStatsDeclaredIndexTarget target = PlannerStatsDeclaredIndexTarget::NodeProperty;
  PlannerStatsDeclaredIndexKind kind = PlannerStatsDeclaredIndexKind::Equality;
  std::uint32_t target_label_id = 0;
  std::string prop_key;
  std::uint64_t field_fingerprint = 0;
  std::uint16_t field_count = 0;
};
template <>
struct MsgpackRecordTraits<DeclaredIndexStatsFingerprintWire> {
  using R = DeclaredIndexStatsFingerprintWire;
  static constexpr std::string_view kName = "DeclaredIndexStatsFingerprint";
  static constexpr auto kFields =
      std::tuple{VR_FIELD(R, index_id),        VR_FIELD(R, target),   VR_FIELD(R, kind),
                 VR_FIELD(R, target_label_id), VR_FIELD(R, prop_key), VR_FIELD(R, field_fingerprint),
                 VR_FIELD(R, field_count)};
  // target, field_fingerprint, field_count
  static constexpr std::uint64_t kDefaults = (1u << 1) | (1u << 5) | (1u << 6);
};

// 21 fields at positions 0 to 20; only compound_index_stats, at position 20, has a default.
template <>
struct MsgpackRecordTraits<SegmentPlannerStatsV1> {
  using R = SegmentPlannerStatsV1;
  static constexpr std::string_view kName = "SegmentPlannerStatsV1";
  static constexpr auto kFields = std::tuple{VR_FIELD(R, format_version),
                                             VR_FIELD(R, segment_id),
                                             VR_FIELD(R, build_kind),
                                             VR_FIELD(R, built_at_ms),
                                             VR_FIELD(R, declaration_fingerprint),
                                             VR_FIELD(R, declared_indexes),
                                             VR_FIELD(R, node_count),
                                             VR_FIELD(R, edge_count),
                                             VR_FIELD(R, truncated),
                                             VR_FIELD(R, general_property_stats_complete),
                                             VR_FIELD(R, general_property_sampled_node_count),
                                             VR_FIELD(R, general_property_sampled_raw_bytes),
                                             VR_FIELD(R, general_property_budget_exhausted),
                                             VR_FIELD(R, node_label_stats),
                                             VR_FIELD(R, timestamp_stats),
                                             VR_FIELD(R, property_stats),
                                             VR_FIELD(R, equality_index_stats),
                                             VR_FIELD(R, range_index_stats),
                                             VR_FIELD(R, adjacency_stats),
                                             VR_FIELD(R, node_id_sample),
                                             VR_FIELD(R, compound_index_stats)};
  // With this bit, an array of exactly 20 elements is accepted with an empty compound list, while
  // 19 elements fails at position 19 (node_id_sample).
  static constexpr std::uint64_t kDefaults = std::uint64_t{1} << 20;  // compound_index_stats
};

#undef VR_FIELD

namespace planner_stats_wire_detail {

// A record whose traits name fields with defaults (kDefaults, one bit per field position). The record's
// default-constructed value holds the defaults. A short array takes the default of each missing field
// until the first one without a default, which fails with its position; a map leaves defaulted fields at
// their default; a short bin behaves like a short array and bytes after the last field are passed over.
template <class R, std::size_t... I>
MsgpackReadResult<R> read_with_defaults(MsgpackDeserializer& de, std::index_sequence<I...> fields) {
  using Traits = MsgpackRecordTraits<R>;
  // The seen and kDefaults masks hold one bit per field position, so a record read here can have
  // at most 64 fields.
  constexpr std::size_t kN = sizeof...(I);
  constexpr std::uint64_t kDefaults = Traits::kDefaults;
  // Returns the first field position at or after `from` that has no default, or nullopt when all
  // remaining fields have one. For the declared-index record, from=5 gives nullopt because bits 5
  // and 6 are set; from=1 gives 2 (kind), because bit 1 is set but bit 2 is not.
  const auto missing_fails = [](std::size_t from) -> std::optional<std::size_t> {
    for (std::size_t i = from; i < kN; ++i) {
      if (!(kDefaults & (std::uint64_t{1} << i))) return i;
    }
    return std::nullopt;
  };

  // With accept_map set, the head reports which of array, bin or map follows, with its count or
  // its bytes.
  auto head = msgpack_read_seq_head(de, {"struct ", Traits::kName}, /*accept_map=*/true);
  if (!head) return std::unexpected(std::move(head.error()));
  // Every field left unread keeps its member-initializer default.
  R record{};
  MsgpackReadStatus status;
  switch (head->form) {
    case MsgpackSeqHead::Form::Array: {
      const std::size_t n = head->count;
      // Fold over field positions: positions at or past n are skipped and the rest are read in
      // order. && stops at the first failing read, whose error stays in status.
      const bool ok = ((I >= n || (status = msgpack_detail::read_field<R, I>(de, record)).has_value()) && ...);
      if (!ok) return std::unexpected(std::move(status.error()));
      // The prefix is read first; only then is each missing field checked for a default bit.
      if (n < kN) {
        if (auto first = missing_fails(n)) {
          return std::unexpected(msgpack_record_invalid_length(*first, Traits::kName, kN));
        }
      }
      // An array longer than kN is refused only after its first kN fields were read.
      if (n > kN) return std::unexpected(MsgpackDecodeError::incorrect_array_length(kN));
      de.leave_container();
      return record;
    }
    case MsgpackSeqHead::Form::Bin: {
      const std::span<const std::uint8_t> bin = head->bin;
      const bool ok =
          ((I >= bin.size() || (status = msgpack_detail::field_from_byte<R, I>(bin[I], record)).has_value()) && ...);
      if (!ok) return std::unexpected(std::move(status.error()));
      if (bin.size() < kN) {
        if (auto first = missing_fails(bin.size())) {
          return std::unexpected(msgpack_record_invalid_length(*first, Traits::kName, kN));
        }
      }
      return record;
    }
    case MsgpackSeqHead::Form::Map: {
      // Keys may come in any order. An identifier resolving to a position at or past kN has its
      // value skipped instead of failing the read.
      std::uint32_t remaining = head->count;
      std::uint64_t seen = 0;
      while (remaining != 0) {
        --remaining;
        auto index = msgpack_read_field_identifier(de, msgpack_detail::kFieldNames<R>);
        if (!index) return std::unexpected(std::move(index.error()));
        if (*index >= kN) {
          if (auto skipped = msgpack_skip_value(de); !skipped) return std::unexpected(std::move(skipped.error()));
          continue;
        }
        const std::uint64_t bit = std::uint64_t{1} << *index;
        // A field named twice, such as two "segment_id" keys, fails at its second occurrence.
        if (seen & bit) return std::unexpected(msgpack_duplicate_field(msgpack_detail::kFieldNames<R>[*index]));
        status = msgpack_detail::read_field_at(de, record, *index, fields);
        if (!status) return std::unexpected(std::move(status.error()));
        seen |= bit;
      }
      // Once all entries are read, a field is required only if it was not seen, has no default bit
      // and is not optional in kFieldOptional. The first such field in position order is the one
      // reported.
      for (std::size_t i = 0; i < kN; ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (!(seen & bit) && !(kDefaults & bit) && !msgpack_detail::kFieldOptional<R>[i]) {
          return std::unexpected(msgpack_missing_field(msgpack_detail::kFieldNames<R>[i]));
        }
      }
      de.leave_container();
      return record;
    }
  }
  // Reached only if the head carries a form that none of the three cases handles.
  internal_fault("unknown MessagePack sequence form");
}

}  // namespace planner_stats_wire_detail

// Entry point for the two records with kDefaults; it passes every field position from 0 to
// kFieldCount - 1.
template <class R>
MsgpackReadResult<R> msgpack_read_record_with_defaults(MsgpackDeserializer& de) {
  return planner_stats_wire_detail::read_with_defaults<R>(de,
                                                          std::make_index_sequence<msgpack_detail::kFieldCount<R>>{});
}

// The in-memory record keeps target and kind as raw bytes. This codec routes it through
// DeclaredIndexStatsFingerprintWire, so those two go on the wire as enum names, converted value
// for value by static_cast.
template <>
struct MsgpackCodec<DeclaredIndexStatsFingerprint> {
  static DeclaredIndexStatsFingerprintWire to_wire(const DeclaredIndexStatsFingerprint& d) {
    return {d.index_id,
            static_cast<PlannerStatsDeclaredIndexTarget>(d.target),
            static_cast<PlannerStatsDeclaredIndexKind>(d.kind),
            d.target_label_id,
            d.prop_key,
            d.field_fingerprint,
            d.field_count};
  }
  // Because decoding goes through the defaults reader, a declared-index record without target,
  // field_fingerprint and field_count comes back as NodeProperty with zeros before being cast back
  // to bytes.
  static MsgpackReadResult<DeclaredIndexStatsFingerprint> read(MsgpackDeserializer& de) {
    auto wire = msgpack_read_record_with_defaults<DeclaredIndexStatsFingerprintWire>(de);
    if (!wire) return std::unexpected(std::move(wire.error()));
    DeclaredIndexStatsFingerprint d;
    d.index_id = wire->index_id;
    d.target = static_cast<std::uint8_t>(wire->target);
    d.kind = static_cast<std::uint8_t>(wire->kind);
    d.target_label_id = wire->target_label_id;
    d.prop_key = std::move(wire->prop_key);
    d.field_fingerprint = wire->field_fingerprint;
    d.field_count = wire->field_count;
    return d;
  }
  // A single bin byte cannot hold this record, so this always fails, naming the struct.
  static MsgpackReadResult<DeclaredIndexStatsFingerprint> from_byte(std::uint8_t byte) {
    return std::unexpected(msgpack_refuse_byte(byte, {"struct ", "DeclaredIndexStatsFingerprint"}));
  }
  // Writes the wire form in its kFields order.
  static MsgpackWriteResult write(MsgpackSerializer& ser, const DeclaredIndexStatsFingerprint& d) {
    return msgpack_write_record(ser, to_wire(d));
  }
};

}  // namespace velvaroot
