/*
 * Answers single-property node lookups through secondary index sidecars: equality and range
 * requests for a label and property, plus the notices raised when a declared index cannot serve
 * them. The equality road gathers candidates from the active memtable, the frozen memtables and
 * then the segments, merges them into one ascending list, applies the page cursor and verifies the
 * ids in batches against their records. The range road drains one range iterator per memtable and
 * per segment sidecar, then offers each resolved record to a page collector. A failed or missing
 * sidecar in any source makes the whole answer Unusable, with a notice when the declaration's
 * recorded state differs. report_index_failures hands collected notices to the engine.
 */
#include "query/index_lookups.hpp"

#include <algorithm>
#include <cerrno>

#include "common/numeric_range_key.hpp"
#include "common/property_value_semantics.hpp"
#include "common/secondary_index_key.hpp"
#include "engine/engine_state.hpp"
#include "engine/read/source_list.hpp"
#include "memtable/memtable_lookups.hpp"

#include "engine/read/label_scans.hpp"
#include "engine/read/paged_reads.hpp"
#include "index/index_identity.hpp"
#include "index/index_registry.hpp"
#include "index/segment_index_sidecars.hpp"
#include "memtable/memtable.hpp"
#include "query/read_sources.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

// Linear search of the view's published declarations by id; nullptr when no declaration carries
// it.
const SecondaryIndexManifestEntry* view_declaration(const ReadView& view, std::uint64_t index_id) {
  for (const SecondaryIndexManifestEntry& d : view.sources().declarations) {
    if (d.index_id == index_id) return &d;
  }
  return nullptr;
}

}  // namespace

// No notice when the declaration is gone or is of another kind. No error, or an IoError with
// ENOENT, counts as an absent sidecar (Building, no reason). Any other error counts as Failed,
// with the error text as the reason, or the compound form of it for a field index.
std::optional<SecondaryIndexFailureNotice> build_index_failure_notice(const ReadView& view, std::uint64_t index_id,
                                                                      SecondaryIndexKind kind,
                                                                      const std::optional<EngineError>& error) {
  const SecondaryIndexManifestEntry* declaration = view_declaration(view, index_id);
  if (declaration == nullptr || declaration->kind != kind) return std::nullopt;
  const bool absent = !error || (error->kind() == ErrorKind::IoError && error->os_errno() == ENOENT);
  std::optional<std::string> reason;
  if (!absent) {
    const std::string text = error->display();
    reason = declaration->target.is_field_index() ? compound_unavailable_reason(text) : text;
  }
  const SecondaryIndexState recorded = absent ? SecondaryIndexState::Building : SecondaryIndexState::Failed;
  // Nothing to report when the declaration already records this state and reason, so the same
  // failure met again does not raise a fresh notice.
  if (declaration->state == recorded && declaration->last_error == reason) return std::nullopt;
  SecondaryIndexFailureNotice notice;
  // The field-index flag adds 2 and range adds 1: a single-property equality index gives 0, a
  // compound range index gives 3.
  notice.kind = static_cast<std::uint8_t>((declaration->target.is_field_index() ? 2 : 0) +
                                          (kind == SecondaryIndexKind::Range ? 1 : 0));
  notice.index_id = index_id;
  if (!absent) notice.error = *error;
  return notice;
}

PropertyEqualityLookup property_equality_node_ids(const ReadView& view, SeqNo read_seq, std::uint64_t index_id,
                                                  std::string_view prop_key, const PropValue& value) {
  const PublishedReadSources& sources = view.sources();
  PropertyEqualityLookup out;
  // Clearing the candidates is what tells the caller the index cannot be used; the notice may
  // still be empty.
  const auto unusable = [&](const std::optional<EngineError>& error) {
    out.candidates.reset();
    out.notice = build_index_failure_notice(view, index_id, SecondaryIndexKind::Equality, error);
    return out;
  };

  PropertyEqualityCandidates candidates;
  // Collects the node ids deleted in the sources visited so far. Each later source's candidates
  // are filtered against it before that source adds its own deletions, so the active memtable's
  // ids are never filtered.
  IdSet hidden;
  if (sources.active_memtable) {
    candidates.memtable_ids = sources.active_memtable->secondary_index_lookup(index_id, prop_key, value, read_seq);
    std::sort(candidates.memtable_ids.begin(), candidates.memtable_ids.end());
    hidden = sources.active_memtable->deleted_node_ids_at(read_seq);
  }
  for (const FlushEpoch& epoch : sources.frozen) {
    std::vector<std::uint64_t> ids = epoch.memtable->secondary_index_lookup(index_id, prop_key, value, read_seq);
    std::sort(ids.begin(), ids.end());
    std::erase_if(ids, [&](std::uint64_t id) { return hidden.contains(id); });
    candidates.source_ids.push_back(std::move(ids));
    for (const std::uint64_t id : epoch.memtable->deleted_node_ids_at(read_seq)) hidden.insert(id);
  }

  // Segment sidecars file ids by the value's hash, so one hash serves every segment and may also
  // return ids of other values; the equality road verifies each candidate against its record.
  const std::uint64_t hash = equality_value_hash(value);
  const SecondaryIndexRegistry* registry = sources.index_registry.get();
  for (const std::shared_ptr<const SegmentReader>& segment : sources.segments) {
    // Uses the registry's cached sidecars when present, else a temporary one for this segment that
    // lives only for this iteration.
    const SegmentIndexSidecars* sidecars = registry != nullptr ? registry->segment_sidecars(*segment) : nullptr;
    std::optional<SegmentIndexSidecars> own;
    if (sidecars == nullptr) {
      own.emplace(segment, &secondary_index_declaration_fingerprint);
      sidecars = &*own;
    }
    auto ids = sidecars->equality_sidecar_ids(index_id, IndexTargetSide::Node, hash);
    // A read error makes the lookup unusable with that error. A sidecar that is not available,
    // with no error, goes through the absent (Building) path of the notice builder.
    if (!ids) return unusable(std::move(ids.error()));
    if (!*ids) return unusable(std::nullopt);
    std::vector<std::uint64_t> list = std::move(**ids);
    std::sort(list.begin(), list.end());
    // Sorted and deduplicated so the erase against hidden and the later merge see each id once per
    // source.
    list.erase(std::unique(list.begin(), list.end()), list.end());
    std::erase_if(list, [&](std::uint64_t id) { return hidden.contains(id); });
    candidates.source_ids.push_back(std::move(list));
    for (const std::uint64_t id : segment->deleted_node_ids()) hidden.insert(id);
  }
  out.candidates = std::move(candidates);
  return out;
}

Result<EqualityIndexAnswer> equality_index_road_through_sidecars(const ReadView& view, SeqNo read_seq,
                                                                 const EqualityFindRequest& request) {
  EqualityIndexAnswer answer;
  const SecondaryIndexRegistry* registry = view.sources().index_registry.get();
  // Without a registry or a value to match there is no index road, and the default-constructed
  // answer is returned.
  if (registry == nullptr || request.value == nullptr) return answer;
  const SecondaryIndexManifestEntry* declaration =
      registry->single_property(false, SecondaryIndexKind::Equality, request.label, request.prop_key);
  // Only a Ready declaration may serve; any other state also leaves the answer at its default.
  if (declaration == nullptr || declaration->state != SecondaryIndexState::Ready) return answer;

  PropertyEqualityLookup lookup =
      property_equality_node_ids(view, read_seq, declaration->index_id, request.prop_key, *request.value);
  if (!lookup.candidates) {
    answer.kind = EqualityIndexAnswer::Kind::Unusable;
    if (lookup.notice) {
      answer.notice = IndexRoadNotice{lookup.notice->kind, lookup.notice->index_id, std::move(lookup.notice->error)};
    }
    return answer;
  }

  // Every source's candidates in one ascending list; shadowing and stale values are settled by verifying
  // each id against its newest visible record.
  std::vector<std::uint64_t> ids = std::move(lookup.candidates->memtable_ids);
  for (const std::vector<std::uint64_t>& list : lookup.candidates->source_ids) {
    ids.insert(ids.end(), list.begin(), list.end());
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Drops every id up to and including the cursor: ids {3, 7, 9} with after 7 leave {9}.
  if (request.page.after) {
    ids.erase(ids.begin(), std::upper_bound(ids.begin(), ids.end(), *request.page.after));
  }

  const std::vector<CompiledPrunePolicy> policies = compile_view_prune_policies(view);
  const PageScanSizing sizing = page_scan_sizing(request.page);
  std::vector<NodeId> verified;
  verified.reserve(bounded_reserve(request.page.bound().value_or(0)));
  // Verification runs in batches of at most 4096 ids and stops at the first batch after which the
  // filter reports the sizing target reached. cut_page then trims the verified ids to the
  // requested page.
  const std::size_t batch = static_cast<std::size_t>(std::min<std::uint64_t>(sizing.batch, 4096));
  for (std::size_t start = 0; start < ids.size(); start += batch) {
    const std::size_t len = std::min(batch, ids.size() - start);
    auto reached = filter_node_batch_by_property(view, read_seq, request.label,
                                                 std::span<const NodeId>(ids.data() + start, len), policies,
                                                 request.prop_key, *request.value, verified, sizing.target);
    if (!reached) return fail(std::move(reached.error()));
    if (*reached) break;
  }
  answer.kind = EqualityIndexAnswer::Kind::Answered;
  answer.page = cut_page(std::move(verified), request.page);
  return answer;
}

namespace {

// Candidate bounds: always inclusive, since the sort key is only required to keep numeric order; the exact
// bound semantics are applied when each candidate is verified.
// Drains one iterator into `ids`; false when a sidecar could not be used (`error` set when reading failed).
bool drain(RangeIndexIter& iter, std::vector<NodeId>& ids, std::optional<EngineError>& error) {
  // Pulls steps until End. A failed step stores its error and returns false; an Unavailable step
  // returns false with no error, which the notice builder reads as an absent sidecar.
  for (;;) {
    auto step = iter.next();
    if (!step) {
      error = std::move(step.error());
      return false;
    }
    if (step->kind == RangeIndexStep::Kind::End) return true;
    if (step->kind == RangeIndexStep::Kind::Unavailable) return false;
    ids.push_back(step->item.id);
  }
}

}  // namespace

Result<RangeIndexAnswer> range_index_road_through_sidecars(const ReadView& view, SeqNo read_seq,
                                                           const RangeFindRequest& request) {
  RangeIndexAnswer answer;
  const PublishedReadSources& sources = view.sources();
  const SecondaryIndexRegistry* registry = sources.index_registry.get();
  if (registry == nullptr) return answer;
  const SecondaryIndexManifestEntry* declaration =
      registry->single_property(false, SecondaryIndexKind::Range, request.label, request.prop_key);
  if (declaration == nullptr || declaration->state != SecondaryIndexState::Ready) return answer;
  const std::uint64_t index_id = declaration->index_id;
  const std::optional<RangeKeyBound> lower = range_candidate_bound(request.lower);
  const std::optional<RangeKeyBound> upper = range_candidate_bound(request.upper);

  std::vector<NodeId> ids;
  std::optional<EngineError> error;
  const auto unusable = [&]() {
    answer.kind = RangeIndexAnswer::Kind::Unusable;
    if (auto notice = build_index_failure_notice(view, index_id, SecondaryIndexKind::Range, error)) {
      answer.notice = IndexRoadNotice{notice->kind, notice->index_id, std::move(notice->error)};
    }
    return answer;
  };
  // The active memtable first, then each frozen epoch. Unlike the equality lookup, no deletions
  // are filtered while draining; an id whose lookup finds no record is skipped during
  // verification.
  std::vector<std::shared_ptr<const Memtable>> memtables;
  if (sources.active_memtable) memtables.push_back(sources.active_memtable);
  for (const FlushEpoch& epoch : sources.frozen) memtables.push_back(epoch.memtable);
  for (const auto& memtable : memtables) {
    RangeIndexIter iter = RangeIndexIter::over_memtable(memtable, index_id, read_seq, lower, upper, kVerifyBatch);
    if (!drain(iter, ids, error)) return unusable();
  }
  for (const auto& segment : sources.segments) {
    std::shared_ptr<const SegmentIndexSidecars> sidecars;
    // Prefers the registry's shared sidecars for this segment; otherwise builds one held by the
    // iterator for the length of the drain.
    if (const auto found = registry->all_segment_sidecars().find(segment.get());
        found != registry->all_segment_sidecars().end()) {
      sidecars = found->second;
    } else {
      sidecars = std::make_shared<const SegmentIndexSidecars>(segment, &secondary_index_declaration_fingerprint);
    }
    RangeIndexIter iter = RangeIndexIter::over_sidecar(sidecars, index_id, lower, upper, kVerifyBatch);
    if (!drain(iter, ids, error)) return unusable();
  }
  // Different sources may report the same id, so the merged list is deduplicated before
  // verification to look up each id once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  // The same verification, order and page cut as the scan road, over the candidates only.
  RangePageCollector collector(view, request);
  const SourceList list = SourceList::of_view(view, read_seq);
  for (std::size_t start = 0; start < ids.size(); start += kVerifyBatch) {
    const std::size_t len = std::min<std::size_t>(kVerifyBatch, ids.size() - start);
    const std::span<const NodeId> batch(ids.data() + start, len);
    auto records = list.nodes_by_ids(batch);
    if (!records) return fail(std::move(records.error()));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const auto& record = (*records)[i];
      // Only ids that resolve to a visible record are offered. The collector applies the exact
      // bounds, label check, order and page cut.
      if (record) collector.offer(batch[i], record->labels, record->updated_at, record->weight, record->props);
    }
  }
  answer.page = collector.take_page();
  answer.kind = RangeIndexAnswer::Kind::Answered;
  return answer;
}

// Forwards each notice to the engine in the order given.
void report_index_failures(DatabaseEngine& engine, const std::vector<SecondaryIndexFailureNotice>& notices) {
  for (const SecondaryIndexFailureNotice& notice : notices) {
    engine.report_secondary_index_failure(notice.kind, notice.index_id, notice.error);
  }
}

}  // namespace velvaroot
