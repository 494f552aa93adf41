// The compaction's secondary-index sidecars: see compaction_sidecars.hpp.
//
// Nodes and edges follow the same steps; a Side type supplies what differs (how a winner is found by id,
// whether it carries the declaration's label, how one property is read from its winning record). Winners
// arrive sorted by id, so "does this id's winning version come from input i" is a binary search, with no
// per-declaration map built.
#include "engine/compaction/compaction_sidecars.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "common/interrupt.hpp"
#include "common/numeric_range_key.hpp"
#include "common/secondary_index_key.hpp"
#include "index/compound_entries.hpp"
#include "index/segment_index_sidecars.hpp"
#include "index/sidecar_collectors.hpp"
#include "index/sidecar_paths.hpp"
#include "memtable/memtable.hpp"
#include "segment/component_writer.hpp"
#include "segment/payload_reader.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

// Caps the up-front reservation of compound_rebuild's row vectors at 65536 rows, so a very large
// winner list does not reserve all its rows at once; the vectors still grow past it as rows are
// pushed.
constexpr std::size_t kSidecarsMaxInitialReserve = std::size_t{1} << 16;

// The node operations the generic steps call: a node may carry several labels, so carrying a label
// is membership in its label set, and its property is decoded from its winning record in its
// source.
struct NodeSide {
  using Entry = CompactionNodeEntry;
  static constexpr IndexTargetSide kSide = IndexTargetSide::Node;
  static NodeId id(const Entry& e) noexcept { return e.winner.node_id; }
  static std::uint64_t source(const Entry& e) noexcept { return e.winner.source_position; }
  static bool carries(const Entry& e, LabelId label) noexcept { return e.winner.labels.contains(label); }
  // Decodes only `key` from the node record at the winner's source offset; a record without the
  // key gives an empty optional rather than an error, while a decode failure is passed on.
  static Result<std::optional<PropValue>> property(const SegmentReader& segment, const Entry& e,
                                                   std::string_view key) {
    const std::string_view names[] = {key};
    auto props = segment.node_record_props_decode(e.winner.node_id, e.winner.record_offset, names);
    if (!props) return fail(std::move(props.error()));
    if (const PropValue* v = props->find(key)) return std::optional<PropValue>(*v);
    return std::optional<PropValue>();
  }
  // Null for any declaration that is not a node property (an edge property, a field list), which
  // makes run skip it on the single-property paths.
  static const std::string* property_key(const SecondaryIndexManifestEntry& d) noexcept {
    const auto* t = std::get_if<SecondaryIndexTarget::NodeProperty>(&d.target.target);
    return t != nullptr ? &t->prop_key : nullptr;
  }
  static bool is_compound(const SecondaryIndexManifestEntry& d) noexcept {
    return std::holds_alternative<SecondaryIndexTarget::NodeFieldIndex>(d.target.target);
  }
};

// The edge operations: an edge has one label, so carrying a label is equality with its label_id,
// and row.record_offset is still the offset in the source's edge records.
struct EdgeSide {
  using Entry = CompactionEdgeEntry;
  static constexpr IndexTargetSide kSide = IndexTargetSide::Edge;
  static EdgeId id(const Entry& e) noexcept { return e.row.id; }
  static std::uint64_t source(const Entry& e) noexcept { return e.source_position; }
  static bool carries(const Entry& e, LabelId label) noexcept { return e.row.label_id == label; }
  static Result<std::optional<PropValue>> property(const SegmentReader& segment, const Entry& e,
                                                   std::string_view key) {
    return segment.edge_record_props_decode(e.row.id, e.row.record_offset, key);
  }
  static const std::string* property_key(const SecondaryIndexManifestEntry& d) noexcept {
    const auto* t = std::get_if<SecondaryIndexTarget::EdgeProperty>(&d.target.target);
    return t != nullptr ? &t->prop_key : nullptr;
  }
  static bool is_compound(const SecondaryIndexManifestEntry& d) noexcept {
    return std::holds_alternative<SecondaryIndexTarget::EdgeFieldIndex>(d.target.target);
  }
};

// True when the winning version of `id` carries `label` and comes from input `source`.
template <class Side>
bool wins_from(std::span<const typename Side::Entry> entries, std::uint64_t id, LabelId label,
               std::uint64_t source) noexcept {
  // Binary search, so `entries` must be ascending by id with one entry per id. Example: winners
  // with ids 3, 7 and 9, where 7 won from input 1; a sidecar of input 0 listing 7 is rejected,
  // because input 0 holds an older version. A winning version that lost the label is rejected too.
  auto it = std::lower_bound(entries.begin(), entries.end(), id,
                             [](const typename Side::Entry& e, std::uint64_t key) { return Side::id(e) < key; });
  return it != entries.end() && Side::id(*it) == id && Side::source(*it) == source && Side::carries(*it, label);
}

// The reason an input's sidecar was not usable, from what its availability registry recorded; none for a
// sidecar that is simply missing.
std::optional<std::string> recorded_reason(const SegmentReader& segment, ComponentKind kind) {
  // Only these three states carry a reason worth reporting; any other state, a missing sidecar
  // among them, gives none, so no failure text is recorded for it.
  const ComponentAvailability state = segment.cached_component_state(kind);
  using S = ComponentAvailability::State;
  if (state.state == S::Incompatible || state.state == S::CorruptIdentity || state.state == S::Unsupported) {
    return state.reason;
  }
  return std::nullopt;
}

// Builds the secondary sidecars of one side for one output. It holds the context and the output by
// reference, so it must not outlive either; index errors land in out_.report while I/O and decode
// errors end the job.
class SidecarJob {
 public:
  SidecarJob(const CompactionSidecarContext& context, CompactionSecondaryOutput& out) : context_(context), out_(out) {
    // sidecars_ is indexed like context.segments, so position i is source position i; wins_from
    // and walk_values rely on that match.
    sidecars_.reserve(context.segments.size());
    for (std::size_t i = 0; i < context.segments.size(); ++i) {
      const SegmentIndexSidecars* shared =
          i < context.segment_sidecars.size() ? context.segment_sidecars[i] : nullptr;
      // A shared cache is taken only when it belongs to this very reader object; otherwise the job
      // opens its own, and owned_ keeps it alive for the job.
      if (shared != nullptr && &shared->segment() == context.segments[i].get()) {
        sidecars_.push_back(shared);
        continue;
      }
      owned_.push_back(std::make_unique<SegmentIndexSidecars>(context.segments[i], context.declaration_fingerprint));
      sidecars_.push_back(owned_.back().get());
    }
  }

  // Single-property equality declarations go first, then single-property range ones, then the
  // compound declarations of both lists together; the first hard error ends the run, while build
  // failures only add to the report.
  template <class Side>
  Status run(std::span<const typename Side::Entry> entries, std::span<const SecondaryIndexManifestEntry* const> equality,
             std::span<const SecondaryIndexManifestEntry* const> range) {
    // Without the index layer's fingerprints no sidecar's dependencies can be formed: the output simply
    // lists none, like a flush without the index hooks, and no declaration is blamed for it.
    if (context_.declaration_fingerprint == nullptr) return {};
    for (const SecondaryIndexManifestEntry* d : equality) {
      // Declarations of the other side and compound ones have no property key for this Side and
      // are skipped here.
      if (Side::property_key(*d) == nullptr) continue;
      if (auto s = equality_sidecar<Side>(entries, *d); !s) return s;
    }
    for (const SecondaryIndexManifestEntry* d : range) {
      if (Side::property_key(*d) == nullptr) continue;
      if (auto s = range_sidecar<Side>(entries, *d); !s) return s;
    }
    // Gathered from both lists, equality first, so that compound_sidecars can rebuild every
    // pending one in a single pass over the winners.
    std::vector<const SecondaryIndexManifestEntry*> compound;
    for (const auto* list : {&equality, &range}) {
      for (const SecondaryIndexManifestEntry* d : *list) {
        if (Side::is_compound(*d)) compound.push_back(d);
      }
    }
    if (!compound.empty()) return compound_sidecars<Side>(entries, compound);
    return {};
  }

 private:
  // Any kind other than Equality is reported under range failures.
  std::vector<IndexBuildFailure>& failures_of(const SecondaryIndexManifestEntry& d) {
    return d.kind == SecondaryIndexKind::Equality ? out_.report.equality_failures : out_.report.range_failures;
  }

  // Which path a single-property declaration takes: reuse when every input answers that its sidecar is
  // usable; the first input that does not selects a rebuild and, for a Ready declaration, gives the reason.
  struct Choice {
    // Starts as reuse, so with zero inputs a declaration is "reused" and written empty.
    bool reuse = true;
    std::optional<std::string> reason;
  };

  // A Failed declaration is always rebuilt and gets no new reason. For a non-Ready declaration a
  // rebuild is chosen silently; only a Ready one records why.
  template <class Side>
  Choice choose_single(const SecondaryIndexManifestEntry& d) {
    Choice choice;
    if (d.state == SecondaryIndexState::Failed) {
      choice.reuse = false;
      return choice;
    }
    const bool ready = d.state == SecondaryIndexState::Ready;
    const ComponentKind kind = declared_index_component_kind(d);
    for (std::size_t i = 0; i < sidecars_.size(); ++i) {
      const SegmentIndexSidecars& sidecars = *sidecars_[i];
      if (d.kind == SecondaryIndexKind::Equality) {
        // Equality asks only the cache here; the full walk of the group table is left to
        // reuse_equality.
        if (sidecars.equality_sidecar_cached(d.index_id, Side::kSide)) continue;
      } else {
        // A range sidecar is opened now; an open error does not end the compaction but selects a
        // rebuild, with the error's text as the reason.
        auto opened = sidecars.open_range_sidecar(d.index_id, Side::kSide);
        if (!opened) {
          choice.reuse = false;
          if (ready) choice.reason = opened.error().display();
          return choice;
        }
        if (*opened) continue;
      }
      choice.reuse = false;
      // The reason can still be none here, when the input's sidecar is simply missing.
      if (ready) choice.reason = recorded_reason(sidecars.segment(), kind);
      return choice;
    }
    return choice;
  }

  // The reuse paths answer false when an input's sidecar is no longer there although it was usable when
  // the path was chosen: the engine goes on while a compaction runs, and a dropped index has its files
  // purged, a rebuilt one has its file replaced. The caller then rebuilds from the records.
  template <class Side>
  Result<bool> reuse_equality(std::span<const typename Side::Entry> entries, const SecondaryIndexManifestEntry& d,
                              EqualityGroups& groups) {
    // Any malformed byte read here is an error of the whole job, not a fallback; only a sidecar
    // that has gone away answers false.
    const ComponentKind kind = declared_index_component_kind(d);
    const LabelId label = d.target.label_id();
    for (std::size_t i = 0; i < sidecars_.size(); ++i) {
      const SegmentIndexSidecars& sidecars = *sidecars_[i];
      // The full walk of the group table, once per reader; a failure marks the input's sidecar corrupt.
      auto valid = sidecars.open_equality_sidecar(d.index_id, Side::kSide);
      if (!valid) return fail(std::move(valid.error()));
      // No payload when the sidecar no longer opens valid or its component cannot be loaded; both
      // mean the input's file has changed since choose_single.
      std::optional<ComponentPayload> payload = *valid ? sidecars.segment().ensure_component(kind) : std::nullopt;
      if (!payload) return false;
      const PayloadBytes bytes = payload->bytes();
      auto header = legacy_equality_sidecar_header(bytes);
      if (!header) return fail(std::move(header.error()));
      for (std::uint64_t g = 0; g < header->group_count; ++g) {
        // Each group table entry is 20 bytes after an 8-byte header, starting with the u64 hash:
        // group 2 starts at 8 + 40 = 48.
        const std::uint64_t entry_offset = 8 + 20 * g;
        auto hash = payload_detail::read_fixed<std::uint64_t>(bytes, entry_offset, "u64");
        if (!hash) return fail(std::move(hash.error()));
        auto range = legacy_equality_sidecar_group_range(bytes, header->table_end, entry_offset);
        if (!range) return fail(std::move(range.error()));
        std::vector<std::uint64_t>& ids = groups[*hash];  // kept even when no id of it survives
        for (std::uint32_t k = 0; k < range->count; ++k) {
          auto id = payload_detail::read_fixed<std::uint64_t>(bytes, range->start + 8 * std::uint64_t{k}, "u64");
          if (!id) return fail(std::move(id.error()));
          // Only ids whose winning version came from this input and carries the label are kept;
          // older versions of ids in other inputs are dropped.
          if (wins_from<Side>(entries, *id, label, i)) ids.push_back(*id);
        }
      }
    }
    return true;
  }

  template <class Side>
  Result<bool> reuse_range(std::span<const typename Side::Entry> entries, const SecondaryIndexManifestEntry& d,
                           std::vector<RangeEntryKey>& out) {
    // Each range entry is 32 bytes: its key slice starts at 8 + 32j and its id at 32 + 32j, so
    // entry 1 has its key at 40 and its id at 64.
    const ComponentKind kind = declared_index_component_kind(d);
    const LabelId label = d.target.label_id();
    for (std::size_t i = 0; i < sidecars_.size(); ++i) {
      const SegmentIndexSidecars& sidecars = *sidecars_[i];
      auto valid = sidecars.open_range_sidecar(d.index_id, Side::kSide);
      if (!valid) return fail(std::move(valid.error()));
      std::optional<ComponentPayload> payload = *valid ? sidecars.segment().ensure_component(kind) : std::nullopt;
      if (!payload) return false;
      const PayloadBytes bytes = payload->bytes();
      auto count = legacy_range_sidecar_header(bytes);
      if (!count) return fail(std::move(count.error()));
      for (std::uint64_t j = 0; j < *count; ++j) {
        auto id = payload_detail::read_fixed<std::uint64_t>(bytes, 32 + 32 * j, "u64");
        if (!id) return fail(std::move(id.error()));
        // The id is checked before the key is sliced, so losing entries cost no key decoding.
        if (!wins_from<Side>(entries, *id, label, i)) continue;
        auto key = range_sidecar_key_slice(bytes, 8 + 32 * j);
        if (!key) return fail(std::move(key.error()));
        out.push_back(RangeEntryKey{range_key_from_checked_bytes(*key), *id});
      }
    }
    return true;
  }

  // Calls visit(id, value) for every winner carrying the label and the property, in id order.
  template <class Side, class Visit>
  Status walk_values(std::span<const typename Side::Entry> entries, const SecondaryIndexManifestEntry& d,
                     Visit&& visit) {
    // Dereferences the property key unchecked: run only calls this path for declarations whose
    // property_key is non-null.
    const LabelId label = d.target.label_id();
    const std::string& key = *Side::property_key(d);
    for (const typename Side::Entry& e : entries) {
      if (!Side::carries(e, label)) continue;
      // The property is read from the winning record in the segment at the winner's source
      // position; winners without the property are not visited.
      auto value = Side::property(*context_.segments[Side::source(e)], e, key);
      if (!value) return fail(std::move(value.error()));
      if (*value) visit(Side::id(e), **value);
    }
    return {};
  }

  // Creates the declaration's file in the output directory with a spec carrying the output segment
  // id, the component kind and the build fingerprint, writes the payload, and finishes with a
  // dependency on the declaration's fingerprint and the output's source digests.
  Result<SegmentComponentRecord> write_file(const SecondaryIndexManifestEntry& d, const CollectedSidecar& contents) {
    // fp is non-null here: run returns before any sidecar work when the context has no fingerprint
    // function.
    const DeclarationFingerprintFn fp = context_.declaration_fingerprint;
    auto writer = ComponentFileWriter::create_in_dir(
        *context_.fs, context_.segment_dir, declared_index_sidecar_path(d),
        ComponentFileSpec::for_kind(context_.segment_id, declared_index_component_kind(d),
                                    declared_sidecar_build_fingerprint(d, fp)));
    if (!writer) return fail(std::move(writer.error()));
    if (auto ok = write_declared_sidecar_payload(*writer, d, fp, contents); !ok) return fail(std::move(ok.error()));
    return std::move(*writer).finish(index_declaration_dependency(d, fp(d), *context_.digests));
  }

  // A statistics error ends the job; a value is appended with the declaration's id and kind.
  Status add_stats(std::vector<IndexPlannerStatsEntry>& into, const SecondaryIndexManifestEntry& d,
                   Result<std::any> stats) {
    if (!stats) return fail(std::move(stats.error()));
    into.push_back(IndexPlannerStatsEntry{d.index_id, d.kind, std::move(*stats)});
    return {};
  }

  // Reuse is tried first; if an input's file has vanished midway, the partially filled groups are
  // discarded and every winner is read again from the records. A reason recorded for the
  // declaration does not stop the file from being written.
  template <class Side>
  Status equality_sidecar(std::span<const typename Side::Entry> entries, const SecondaryIndexManifestEntry& d) {
    Choice choice = choose_single<Side>(d);
    EqualityGroups groups;
    if (choice.reuse) {
      auto reused = reuse_equality<Side>(entries, d, groups);
      if (!reused) return fail(std::move(reused.error()));
      if (!*reused) {
        // Clearing is needed because reuse may already have filled groups from earlier inputs
        // before it found the missing file.
        groups.clear();
        choice.reuse = false;
      }
    }
    if (!choice.reuse) {
      auto s = walk_values<Side>(entries, d, [&](std::uint64_t id, const PropValue& v) {
        // A rebuild groups ids by the hash of the value, not the value itself, matching what the
        // reused group tables hold.
        groups[equality_value_hash(v)].push_back(id);
      });
      if (!s) return s;
    }
    for (auto& [hash, ids] : groups) {
      // Reuse appends ids input by input, so a group can arrive out of order: [9] from input 0
      // then [4] from input 1 gives [9, 4], sorted to [4, 9]; unique removes repeats.
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    if (choice.reason) failures_of(d).push_back(IndexBuildFailure{d.index_id, *choice.reason});
    // A group the 32-bit count cannot hold makes the sidecar unwritable; the output goes without it.
    for (const auto& [hash, ids] : groups) {
      if (auto count = equality_group_id_count(hash, ids.size()); !count) {
        // At most one failure per declaration: if a reason was already recorded, the count error
        // is not added on top, and no file is written either way.
        if (!choice.reason) failures_of(d).push_back(IndexBuildFailure{d.index_id, count.error().display()});
        return {};
      }
    }
    const CollectedSidecar contents(std::move(groups));
    auto record = write_file(d, contents);
    if (!record) return fail(std::move(record.error()));
    out_.records.push_back(std::move(*record));
    // Statistics are gathered only for Ready declarations and only when the hook is set.
    if (d.state == SecondaryIndexState::Ready && context_.stats != nullptr && context_.stats->equality) {
      return add_stats(out_.stats.equality_index_stats, d,
                       context_.stats->equality(d, std::get<EqualityGroups>(contents)));
    }
    return {};
  }

  template <class Side>
  Status range_sidecar(std::span<const typename Side::Entry> entries, const SecondaryIndexManifestEntry& d) {
    // Same path as equality: reuse, fall back to a rebuild from records, then sort and dedupe.
    Choice choice = choose_single<Side>(d);
    std::vector<RangeEntryKey> keys;
    if (choice.reuse) {
      auto reused = reuse_range<Side>(entries, d, keys);
      if (!reused) return fail(std::move(reused.error()));
      if (!*reused) {
        keys.clear();
        choice.reuse = false;
      }
    }
    if (!choice.reuse) {
      auto s = walk_values<Side>(entries, d, [&](std::uint64_t id, const PropValue& v) {
        // Values that NumericRangeSortKey::encode rejects are left out of the sidecar rather than
        // failing it.
        if (auto key = NumericRangeSortKey::encode(v)) keys.push_back(RangeEntryKey{*key, id});
      });
      if (!s) return s;
    }
    // Sorted by key, then by id, so reused entries from several inputs interleave into one ordered
    // list; unlike equality, no size check precedes the write.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (choice.reason) failures_of(d).push_back(IndexBuildFailure{d.index_id, *choice.reason});
    const CollectedSidecar contents(std::move(keys));
    auto record = write_file(d, contents);
    if (!record) return fail(std::move(record.error()));
    out_.records.push_back(std::move(*record));
    if (d.state == SecondaryIndexState::Ready && context_.stats != nullptr && context_.stats->range) {
      return add_stats(out_.stats.range_index_stats, d,
                       context_.stats->range(d, std::get<std::vector<RangeEntryKey>>(contents)));
    }
    return {};
  }

  // ---- Compound (field-list) declarations ----

  struct CompoundPlan {
    const SecondaryIndexManifestEntry* declaration = nullptr;
    std::optional<std::string> reason;
    // Pending means the declaration still needs the rebuild pass; it is cleared once outcome holds
    // a result.
    bool pending = true;
    std::optional<Result<std::vector<CompoundSidecarEntry>>> outcome;
  };

  // Whether every input has a usable sidecar for the declaration (header and identity checked); the reason
  // of the first that has not, for a Ready declaration.
  Choice compound_reusable(const SecondaryIndexManifestEntry& d) {
    Choice choice;
    const bool ready = d.state == SecondaryIndexState::Ready;
    for (const auto& sidecars : sidecars_) {
      auto opened = sidecars->open_compound_sidecar(d);
      if (opened && *opened) continue;
      choice.reuse = false;
      if (!ready) return choice;
      if (!opened) {
        choice.reason = compound_unavailable_reason_from_error(opened.error());
      } else if (auto text = recorded_reason(sidecars->segment(), declared_index_component_kind(d))) {
        choice.reason = compound_unavailable_reason(*text);
      }
      return choice;
    }
    return choice;
  }

  // The entries of the inputs' sidecars whose ids won from that input, each sidecar verified in full first
  // (a failure is recorded corrupt in that input's registry by the verification). None when an input's
  // sidecar is gone since it was found usable, as for the single-property reuse.
  template <class Side>
  Result<std::optional<std::vector<CompoundSidecarEntry>>> compound_reuse(
      std::span<const typename Side::Entry> entries, const SecondaryIndexManifestEntry& d) {
    std::vector<CompoundSidecarEntry> out;
    const auto expectation = compound_sidecar_expectation(d, context_.declaration_fingerprint);
    // An expectation is formed only for compound declarations, so a single-property one arriving
    // here is an invalid operation.
    if (!expectation) {
      return fail(EngineError::invalid_operation(
          "compound secondary index unavailable: single-property declarations use legacy sidecars"));
    }
    const LabelId label = d.target.label_id();
    const ComponentKind kind = declared_index_component_kind(d);
    for (std::size_t i = 0; i < sidecars_.size(); ++i) {
      const SegmentIndexSidecars& sidecars = *sidecars_[i];
      // Verification walks the input's sidecar in full; a failure here is an error, which
      // compound_sidecars turns into a reason and a rebuild.
      auto verified = sidecars.compound_sidecar_verify(d);
      if (!verified) return fail(std::move(verified.error()));
      std::optional<ComponentPayload> payload = *verified ? sidecars.segment().ensure_component(kind) : std::nullopt;
      if (!payload) return std::optional<std::vector<CompoundSidecarEntry>>();
      const PayloadBytes bytes = payload->bytes();
      auto header = compound_sidecar_key_table(bytes, *expectation);
      if (!header) return fail(std::move(header.error()));
      for (std::uint64_t k = 0; k < header->key_count; ++k) {
        auto entry = compound_sidecar_key_entry(bytes, header->key_table_offset, k);
        if (!entry) return fail(std::move(entry.error()));
        auto key = compound_sidecar_key_bytes(bytes, *header, k);
        if (!key) return fail(std::move(key.error()));
        // Each key's postings are 8-byte ids at the postings section offset plus the key's own
        // offset; every surviving id gets its own copy of the key bytes.
        const std::uint64_t start = header->postings_offset + entry->postings_offset;
        for (std::uint32_t p = 0; p < entry->postings_count; ++p) {
          auto id = payload_detail::read_fixed<std::uint64_t>(bytes, start + 8 * std::uint64_t{p}, "u64");
          if (!id) return fail(std::move(id.error()));
          if (!wins_from<Side>(entries, *id, label, i)) continue;
          out.push_back(CompoundSidecarEntry{std::vector<std::uint8_t>(key->begin(), key->end()), *id});
        }
      }
    }
    // Sorted and deduplicated because inputs contribute in input order and the same key and id
    // pair may appear more than once.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return std::optional<std::vector<CompoundSidecarEntry>>(std::move(out));
  }

  // One pass over the winners for every pending declaration.
  template <class Side>
  std::vector<CompoundEntriesOutcome> compound_rebuild(std::span<const typename Side::Entry> entries,
                                                       std::span<const SecondaryIndexManifestEntry> declarations) {
    // sources is indexed by source position, and each row carries its position as a 32-bit index
    // into it, so the collectors read each winner's record from its own input.
    std::vector<PayloadBytes> sources;
    sources.reserve(context_.segments.size());
    if constexpr (Side::kSide == IndexTargetSide::Node) {
      for (const auto& s : context_.segments) sources.push_back(s->node_records_payload());
      std::vector<CompoundNodeRow> rows;
      rows.reserve(std::min(entries.size(), kSidecarsMaxInitialReserve));
      for (const CompactionNodeEntry& e : entries) {
        // Every winner gets a row, whatever its label; the collectors filter per declaration. The
        // metadata row keeps the source offset so the record is found in the source payload.
        rows.push_back(CompoundNodeRow{metadata_row_of(e.winner, e.winner.record_offset),
                                       static_cast<std::uint32_t>(e.winner.source_position)});
      }
      // Returns one outcome per declaration, in the order given; compound_sidecars pairs them with
      // its pending plans by that order.
      return collect_node_compound_entries(sources, rows, declarations);
    } else {
      for (const auto& s : context_.segments) sources.push_back(s->edge_records_payload());
      std::vector<CompoundEdgeRow> rows;
      rows.reserve(std::min(entries.size(), kSidecarsMaxInitialReserve));
      for (const CompactionEdgeEntry& e : entries) {
        rows.push_back(CompoundEdgeRow{e.row, static_cast<std::uint32_t>(e.source_position)});
      }
      return collect_edge_compound_entries(sources, rows, declarations);
    }
  }

  // Unlike the single-property paths, a reuse error does not end the job: it becomes the reason
  // for a Ready declaration, and the declaration is rebuilt.
  template <class Side>
  Status compound_sidecars(std::span<const typename Side::Entry> entries,
                           std::span<const SecondaryIndexManifestEntry* const> declarations) {
    std::vector<CompoundPlan> plans;
    plans.reserve(declarations.size());
    for (const SecondaryIndexManifestEntry* d : declarations) {
      CompoundPlan plan;
      plan.declaration = d;
      // A Failed declaration skips the reuse probe and stays pending, so it is rebuilt with no new
      // reason.
      if (d->state != SecondaryIndexState::Failed) {
        Choice choice = compound_reusable(*d);
        plan.reason = std::move(choice.reason);
        if (choice.reuse) {
          auto reused = compound_reuse<Side>(entries, *d);
          if (reused && *reused) {
            plan.pending = false;
            plan.outcome = Result<std::vector<CompoundSidecarEntry>>(std::move(**reused));
          } else if (!reused && d->state == SecondaryIndexState::Ready && !plan.reason) {
            plan.reason = compound_unavailable_reason_from_error(reused.error());
          }
        }
      }
      plans.push_back(std::move(plan));
    }

    // Pending declarations are copied by value into a contiguous vector so they can be passed as
    // one span.
    std::vector<SecondaryIndexManifestEntry> pending;
    for (const CompoundPlan& plan : plans) {
      if (plan.pending) pending.push_back(*plan.declaration);
    }
    if (!pending.empty()) {
      std::vector<CompoundEntriesOutcome> rebuilt = compound_rebuild<Side>(entries, pending);
      std::size_t next = 0;
      for (CompoundPlan& plan : plans) {
        if (!plan.pending) continue;
        // Guards the pairing by order: fewer outcomes than pending plans is an internal fault, not
        // an index failure.
        if (next >= rebuilt.size()) internal_fault("every pending declaration is resolved");
        plan.outcome = std::move(rebuilt[next++]);
        plan.pending = false;
      }
      // A collection cut short by its caller's stop is no verdict on the indexes: the compaction ends
      // instead of recording them as failed. The flags stay raised, so a stopped collection is seen here.
      if (Status go_on = check_stop(); !go_on) return go_on;
    }

    for (CompoundPlan& plan : plans) {
      const SecondaryIndexManifestEntry& d = *plan.declaration;
      // Every plan has an outcome by now: either reuse set it or the rebuild loop above assigned
      // it.
      Result<std::vector<CompoundSidecarEntry>>& outcome = *plan.outcome;
      // A failed rebuild costs only this declaration: it is reported and no file is written.
      if (!outcome) {
        failures_of(d).push_back(IndexBuildFailure{d.index_id, compound_unavailable_reason_from_error(outcome.error())});
        continue;
      }
      // As for single-property sidecars, a reason is recorded and the file is still written.
      if (plan.reason) failures_of(d).push_back(IndexBuildFailure{d.index_id, *plan.reason});
      const CollectedSidecar contents(std::move(*outcome));
      auto record = write_file(d, contents);
      if (!record) {
        // A sidecar that cannot be written costs this declaration only: the partial file is removed so
        // that the output lists and holds nothing for it.
        ignore_result(context_.fs->remove_file(join_path(context_.segment_dir, declared_index_sidecar_path(d))),
                      "best-effort cleanup: an unlisted partial sidecar is harmless");
        failures_of(d).push_back(IndexBuildFailure{d.index_id, compound_unavailable_reason_from_error(record.error())});
        continue;
      }
      out_.records.push_back(std::move(*record));
      if (d.state == SecondaryIndexState::Ready && context_.stats != nullptr && context_.stats->compound) {
        if (auto s = add_stats(out_.stats.compound_index_stats, d,
                               context_.stats->compound(d, std::get<std::vector<CompoundSidecarEntry>>(contents)));
            !s) {
          return s;
        }
      }
    }
    return {};
  }

  // Both references are the caller's, held for the job's life.
  const CompactionSidecarContext& context_;
  CompactionSecondaryOutput& out_;
  std::vector<std::unique_ptr<SegmentIndexSidecars>> owned_;
  // One entry per input, each either a shared cache or one from owned_.
  std::vector<const SegmentIndexSidecars*> sidecars_;  // one per input
};

}  // namespace

// Entry point for nodes; `nodes` must be ascending by id, one entry per id, for wins_from's binary
// search. Stats are ordered by sidecar_outputs_sort before return.
Result<CompactionSecondaryOutput> compaction_write_node_secondary_sidecars(
    const CompactionSidecarContext& context, std::span<const CompactionNodeEntry> nodes,
    std::span<const SecondaryIndexManifestEntry* const> equality,
    std::span<const SecondaryIndexManifestEntry* const> range) {
  CompactionSecondaryOutput out;
  SidecarJob job(context, out);
  if (auto s = job.run<NodeSide>(nodes, equality, range); !s) return fail(std::move(s.error()));
  sidecar_outputs_sort(out.stats);
  return out;
}

// The edge counterpart, with the same ordering requirement on `edges`.
Result<CompactionSecondaryOutput> compaction_write_edge_secondary_sidecars(
    const CompactionSidecarContext& context, std::span<const CompactionEdgeEntry> edges,
    std::span<const SecondaryIndexManifestEntry* const> equality,
    std::span<const SecondaryIndexManifestEntry* const> range) {
  CompactionSecondaryOutput out;
  SidecarJob job(context, out);
  if (auto s = job.run<EdgeSide>(edges, equality, range); !s) return fail(std::move(s.error()));
  sidecar_outputs_sort(out.stats);
  return out;
}

}  // namespace velvaroot
