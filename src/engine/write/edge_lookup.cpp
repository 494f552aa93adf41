#include "engine/write/edge_lookup.hpp"

#include "memtable/memtable.hpp"

namespace velvaroot {

namespace {

// One memtable's answer: a live core, a deletion (settled: absent) or nothing here (ask the next source).
enum class Settled : std::uint8_t { Live, Deleted, Unknown };

Settled edge_in_memtable(const Memtable& memtable, EdgeId id, EdgeCore& out) {
  // The header carries the label; the core adds created_at. Two short shared holds instead of a copy of
  // the whole record with its property map. No writer runs between them: the caller is the only writer.
  if (const std::optional<EdgeHeader> header = memtable.edge_header_at(id, kLatestSeq)) {
    const std::optional<LatestEdgeCore> core = memtable.latest_edge_core(id);
    if (!core) internal_fault("memtable edge header without a latest core");
    out = EdgeCore{.from = core->from,
                   .to = core->to,
                   .label_id = header->label_id,
                   .created_at = core->created_at,
                   .updated_at = core->updated_at,
                   .weight = core->weight,
                   .valid_from = core->valid_from,
                   .valid_to = core->valid_to};
    return Settled::Live;
  }
  return memtable.edge_presence_at(id, kLatestSeq) == EdgePresence::Deleted ? Settled::Deleted : Settled::Unknown;
}

}  // namespace

Result<std::optional<EdgeCore>> lookup_edge_across_sources(const Memtable& memtable,
                                                           std::span<const std::shared_ptr<Memtable>> immutables,
                                                           std::span<const SegmentEdgeSource* const> segments,
                                                           EdgeId id) {
  EdgeCore core;
  switch (edge_in_memtable(memtable, id, core)) {
    case Settled::Live: return core;
    case Settled::Deleted: return std::nullopt;
    case Settled::Unknown: break;
  }
  for (const std::shared_ptr<Memtable>& older : immutables) {
    if (older == nullptr) continue;
    switch (edge_in_memtable(*older, id, core)) {
      case Settled::Live: return core;
      case Settled::Deleted: return std::nullopt;
      case Settled::Unknown: break;
    }
  }
  for (const SegmentEdgeSource* segment : segments) {
    if (segment == nullptr) continue;
    auto answer = segment->edge_state(id);
    if (!answer) return fail(std::move(answer.error()));
    switch (answer->state) {
      case SegmentEdgeAnswer::State::Live: return answer->core;
      case SegmentEdgeAnswer::State::Deleted: return std::nullopt;
      case SegmentEdgeAnswer::State::Absent: break;
    }
  }
  return std::nullopt;
}

}  // namespace velvaroot
