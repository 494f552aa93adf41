#include "query/node_scan.hpp"

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

#include "common/byte_coding.hpp"
#include "common/interrupt.hpp"
#include "engine/read/label_scans.hpp"
#include "memtable/memtable.hpp"
#include "segment/node_record_components.hpp"
#include "segment/payload_reader.hpp"
#include "query/scan_row_filter.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

// Rows one segment walks before the merge looks again at the others: a segment whose rows rarely pass
// must not read far ahead of one whose rows pass at once.
constexpr std::size_t kRowBudget = 4096;
// A single-label segment walk follows the label's postings instead of every row when fewer than one row
// in this many carries the label: each posting then costs a short forward search, each skipped row nothing.
constexpr std::uint64_t kPostingWalkShare = 8;
// Largest batch of passing segment ids checked against the memtables at once, and of memtable candidates
// verified at once.
constexpr std::size_t kBatchCap = 256;

// limit + 1, or 0 (no bound) without a limit or when it overflows.
std::uint64_t scan_fetch_limit(const NormalizedNodeQuery& query) {
  const std::uint64_t limit = query.page_limit();
  if (limit == 0 || limit == UINT64_MAX) return 0;
  return limit + 1;
}

// How many more ids the page can take, capped at one batch.
std::size_t batch_want(std::uint64_t fetch_limit, std::size_t accepted) {
  if (fetch_limit == 0) return kBatchCap;
  const std::uint64_t left = fetch_limit > accepted ? fetch_limit - accepted : 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(left, kBatchCap));
}

Result<std::uint64_t> row_id(PayloadBytes meta, const NodeMetadataTable& table, std::uint64_t row) {
  return read_u64_at(meta, offset_at(table.fixed_table_offset, row, kNodeMetadataFixedEntryBytes));
}

// A metadata row read straight from the mapped table, its label tokens checked as the table reader checks
// them (one to ten, ascending, none 0).
struct FastRow {
  NodeId id = 0;
  std::uint64_t record_offset = 0;
  std::int64_t updated_at = 0;
  float weight = 0.0f;
  std::uint8_t label_count = 0;
  LabelId labels[kMaxNodeLabels] = {};

  bool has(LabelId label) const noexcept {
    for (std::uint8_t i = 0; i < label_count; ++i) {
      if (labels[i] == label) return true;
    }
    return false;
  }
};

// The query's test of one segment row, and the test that no newer source than the row's segment settles
// the row's id. Shared by every segment cursor of a scan.
//
// Two roads test a row. The fast one reads the metadata row in place, tests labels on its tokens and the
// filter (when ScanRowFilter takes it) on the property bytes; the general one decodes the row with the
// table reader and runs the filter as verification does. A row the fast road cannot decide, because its
// bytes fall outside what the fast readers take, goes the general road, which also names any damage.
class RowTest {
 public:
  RowTest(const QueryReadContext& ctx, const NormalizedNodeQuery& query, std::span<const LabelId> labels,
          std::span<const CompiledPrunePolicy> policies, const NodeRecordProjection& projection)
      : query_(query), labels_(labels), policies_(policies), projection_(projection), check_(query, projection) {
    const auto segments = ctx.sources.segments();
    tombstones_.reserve(segments.size());
    spans_.reserve(segments.size());
    for (const auto& segment : segments) {
      const IdSet& deleted = segment->deleted_node_ids();
      tombstones_.push_back(deleted.empty() ? nullptr : &deleted);
      spans_.push_back(segment->node_id_range());
    }
    segments_ = segments;
    if (query.keys.empty()) fast_ = ScanRowFilter::compile(query.filter);
  }

  // The label and id tests of the fast road, on the row's tokens.
  bool labels_and_ids_pass(const FastRow& row) const {
    if (!labels_.empty() && std::none_of(labels_.begin(), labels_.end(), [&](LabelId l) { return row.has(l); })) {
      return false;
    }
    switch (query_.labels.kind) {
      case ResolvedNodeLabelFilter::Kind::AllNodes:
        break;
      case ResolvedNodeLabelFilter::Kind::NoNodes:
        return false;
      case ResolvedNodeLabelFilter::Kind::Labels: {
        const auto& wanted = query_.labels.labels;
        const bool ok = query_.labels.mode == LabelFilterMode::All
                            ? std::all_of(wanted.begin(), wanted.end(), [&](LabelId l) { return row.has(l); })
                            : std::any_of(wanted.begin(), wanted.end(), [&](LabelId l) { return row.has(l); });
        if (!ok) return false;
        break;
      }
    }
    return query_.ids.empty() || std::binary_search(query_.ids.begin(), query_.ids.end(), row.id);
  }

  // The rest of the fast road (prune policies and the filter); Undecided leaves the row to passes().
  ScanRowFilter::Verdict fast_rest(const SegmentReader& segment, const FastRow& row) {
    if (!fast_) return ScanRowFilter::Verdict::Undecided;
    if (!policies_.empty()) {
      auto labels = NodeLabelSet::from_ids(std::span<const LabelId>(row.labels, row.label_count));
      if (!labels) return ScanRowFilter::Verdict::Undecided;
      if (prune_policies_match_node(policies_, *labels, row.updated_at, row.weight)) {
        return ScanRowFilter::Verdict::Fail;
      }
    }
    std::span<const std::uint8_t> props;
    if (fast_->reads_properties() && !record_props(segment.node_records_payload(), row.record_offset, props)) {
      return ScanRowFilter::Verdict::Undecided;
    }
    return fast_->test(row.id, row.updated_at, row.weight, props);
  }

  // The general road.
  Result<bool> passes(const SegmentReader& segment, const NodeMetadataRow& row) {
    if (!labels_.empty() &&
        std::none_of(labels_.begin(), labels_.end(), [&](LabelId l) { return row.labels.contains(l); })) {
      return false;
    }
    if (!node_label_filter_matches(query_.labels, row.labels)) return false;
    if (!query_.ids.empty() && !std::binary_search(query_.ids.begin(), query_.ids.end(), row.id)) return false;
    if (!policies_.empty() && prune_policies_match_node(policies_, row.labels, row.updated_at, row.weight)) {
      return false;
    }
    const NodeMetadataSlot meta{NodeMetadataState::Found, row.updated_at, row.labels, row.weight};
    const Tristate t = node_filter_matches_metadata(query_.filter, row.id, meta);
    if (t == Tristate::False) return false;
    if (t == Tristate::True && query_.keys.empty()) return true;
    auto view = segment.node_view_at_row(row, projection_);
    if (!view) return fail(std::move(view.error()));
    return check_.row_matches(*view);
  }

  // True when neither a tombstone of segments 0..`index` nor a row of segments 0..`index` - 1 names `id`.
  Result<bool> newest_in_segments(std::size_t index, NodeId id) const {
    for (std::size_t j = 0; j <= index; ++j) {
      if (tombstones_[j] != nullptr && tombstones_[j]->contains(id)) return false;
    }
    for (std::size_t j = 0; j < index; ++j) {
      const std::optional<IdRange>& span = spans_[j];
      if (!span || id < span->first || id > span->last) continue;
      auto hit = segments_[j]->find_node_record(id);
      if (!hit) return fail(std::move(hit.error()));
      if (*hit) return false;
    }
    return true;
  }

 private:
  // The property map of the record at `at` (see the record table of node_record_components.cpp), when
  // every length in the way lies inside the payload.
  static bool record_props(PayloadBytes records, std::uint64_t at, std::span<const std::uint8_t>& props) {
    const std::uint64_t size = records.size();
    if (at >= size) return false;
    const std::uint64_t labels = records[at];
    if (labels == 0 || labels > kMaxNodeLabels) return false;
    const std::uint64_t key_length_at = at + 1 + 4 * labels;
    if (key_length_at > size || size - key_length_at < 2) return false;
    const std::uint64_t e = key_length_at + 2 + load_le<std::uint16_t>(records.data() + key_length_at);
    if (e > size || size - e < 24) return false;
    const std::uint64_t length = load_le<std::uint32_t>(records.data() + e + 20);
    if (size - (e + 24) < length) return false;
    props = records.subspan(static_cast<std::size_t>(e + 24), static_cast<std::size_t>(length));
    return true;
  }

  const NormalizedNodeQuery& query_;
  std::span<const LabelId> labels_;
  std::span<const CompiledPrunePolicy> policies_;
  const NodeRecordProjection& projection_;
  NodeVersionCheck check_;
  std::optional<ScanRowFilter> fast_;
  std::span<const std::shared_ptr<const SegmentReader>> segments_;
  std::vector<const IdSet*> tombstones_;
  std::vector<std::optional<IdRange>> spans_;
};

// One segment's node rows in id order from after a resume id: every row, or for a label that few rows
// carry, the rows its postings name.
class SegmentCursor {
 public:
  static Result<SegmentCursor> open(const SegmentReader& segment, std::size_t index, std::optional<NodeId> after,
                                    std::span<const LabelId> labels) {
    SegmentCursor c;
    c.segment_ = &segment;
    c.index_ = index;
    c.meta_ = segment.node_metadata_payload();
    auto parsed = NodeMetadataTable::parse(c.meta_);
    if (!parsed) return fail(std::move(parsed.error()));
    if (!*parsed || (*parsed)->row_count == 0 || (after && *after == UINT64_MAX)) return c;
    c.table_ = **parsed;
    c.n_ = c.table_.row_count;
    c.fast_ = c.geometry_holds();
    if (!labels.empty()) {
      // A segment that lists none of the labels holds no row to test.
      const PayloadBytes payload = segment.node_label_index_payload();
      std::uint64_t listed = 0;
      std::optional<LabelPostingList> only;
      for (LabelId label : labels) {
        auto list = label_index_postings(payload, label);
        if (!list) return fail(std::move(list.error()));
        if (*list) {
          listed += (*list)->count;
          only = **list;
        }
      }
      if (listed == 0) return c;
      if (labels.size() == 1 && listed < c.n_ / kPostingWalkShare) {
        c.postings_ = true;
        c.label_payload_ = payload;
        c.list_ = *only;
        if (after) {
          auto first = label_index_posting_lower_bound(payload, c.list_, *after);
          if (!first) return fail(std::move(first.error()));
          c.posting_ = *first;
        }
      }
    }
    if (after) {
      auto start = guided_lower_bound(c.n_, *after + 1,
                                      [&](std::uint64_t row) { return row_id(c.meta_, c.table_, row); });
      if (!start) return fail(std::move(start.error()));
      c.row_ = *start;
    }
    c.exhausted_ = false;
    if (auto settled = c.settle(); !settled) return fail(std::move(settled.error()));
    return c;
  }

  bool exhausted() const noexcept { return exhausted_; }
  // The id the cursor reads next; meaningful while not exhausted.
  NodeId position() const noexcept { return next_; }

  // Walks at most `budget` rows whose ids lie below `below` (all when none) and stops after the first that
  // passes `test` and is the newest among the segments, answering its id; none when it stopped before one.
  Result<std::optional<NodeId>> scan(std::optional<NodeId> below, std::size_t budget, RowTest& test) {
    for (; !exhausted_ && budget > 0; --budget) {
      const NodeId id = next_;
      if (below && id >= *below) break;
      std::optional<std::uint64_t> at;
      if (postings_) {
        auto row = row_not_below(id);
        if (!row) return fail(std::move(row.error()));
        row_ = *row;
        ++posting_;
        if (row_ < n_) {
          auto found = row_id(meta_, table_, row_);
          if (!found) return fail(std::move(found.error()));
          if (*found == id) at = row_;
        }
      } else {
        at = row_++;
      }
      if (auto settled = settle(); !settled) return fail(std::move(settled.error()));
      // A posting without a row of its own here names nothing to test; an older row is its own cursor's.
      if (!at) continue;
      FastRow fast;
      ScanRowFilter::Verdict verdict = ScanRowFilter::Verdict::Undecided;
      if (fast_ && read_fast(*at, fast)) {
        if (!test.labels_and_ids_pass(fast)) continue;
        verdict = test.fast_rest(*segment_, fast);
        if (verdict == ScanRowFilter::Verdict::Fail) continue;
      }
      if (verdict == ScanRowFilter::Verdict::Undecided) {
        auto row = NodeMetadataTable::row(meta_, table_, *at);
        if (!row) return fail(std::move(row.error()));
        auto passed = test.passes(*segment_, *row);
        if (!passed) return fail(std::move(passed.error()));
        if (!*passed) continue;
      }
      auto newest = test.newest_in_segments(index_, id);
      if (!newest) return fail(std::move(newest.error()));
      if (*newest) return std::optional<NodeId>(id);
    }
    return std::optional<NodeId>();
  }

 private:
  SegmentCursor() = default;

  // Whether the fixed rows, the label offsets and the label tokens all lie inside the payload, so that rows
  // can be read without a bounds check per field.
  bool geometry_holds() const noexcept {
    const std::uint64_t size = meta_.size();
    const auto within = [size](std::uint64_t offset, std::uint64_t count, std::uint64_t width) {
      std::uint64_t bytes = 0;
      if (__builtin_mul_overflow(count, width, &bytes)) return false;
      return offset <= size && size - offset >= bytes;
    };
    return n_ < UINT64_MAX && within(table_.fixed_table_offset, n_, kNodeMetadataFixedEntryBytes) &&
           within(table_.label_offset_table_offset, n_ + 1, 8) &&
           within(table_.label_id_offset, table_.label_id_count, 4);
  }

  // Row `row` read in place; false when its label range or tokens are not what the table reader accepts
  // (the caller then reads it with that reader, which names the fault).
  bool read_fast(std::uint64_t row, FastRow& out) const noexcept {
    const std::uint8_t* fixed = meta_.data() + table_.fixed_table_offset + row * kNodeMetadataFixedEntryBytes;
    out.id = load_le<std::uint64_t>(fixed);
    out.record_offset = load_le<std::uint64_t>(fixed + 8);
    out.updated_at = static_cast<std::int64_t>(load_le<std::uint64_t>(fixed + 20));
    out.weight = std::bit_cast<float>(load_le<std::uint32_t>(fixed + 28));
    const std::uint8_t* offsets = meta_.data() + table_.label_offset_table_offset + row * 8;
    const std::uint64_t start = load_le<std::uint64_t>(offsets);
    const std::uint64_t end = load_le<std::uint64_t>(offsets + 8);
    if (end < start || end > table_.label_id_count || end - start == 0 || end - start > kMaxNodeLabels) return false;
    out.label_count = static_cast<std::uint8_t>(end - start);
    const std::uint8_t* tokens = meta_.data() + table_.label_id_offset + start * 4;
    for (std::uint8_t i = 0; i < out.label_count; ++i) {
      out.labels[i] = load_le<std::uint32_t>(tokens + 4 * i);
      if (out.labels[i] == 0 || (i > 0 && out.labels[i] <= out.labels[i - 1])) return false;
    }
    return true;
  }

  // Reads the id at the current row or posting, or marks the cursor exhausted.
  Status settle() {
    if (postings_) {
      auto id = label_index_posting_at(label_payload_, list_, posting_);
      if (!id) return fail(std::move(id.error()));
      if (!*id) {
        exhausted_ = true;
        return {};
      }
      next_ = **id;
      return {};
    }
    if (row_ >= n_) {
      exhausted_ = true;
      return {};
    }
    if (fast_) {
      next_ = load_le<std::uint64_t>(meta_.data() + table_.fixed_table_offset + row_ * kNodeMetadataFixedEntryBytes);
      return {};
    }
    auto id = row_id(meta_, table_, row_);
    if (!id) return fail(std::move(id.error()));
    next_ = *id;
    return {};
  }

  // The first row from the current one whose id is not below `id` (n when none): doubling steps, then a
  // binary search within the last step, so that near postings cost few reads.
  Result<std::uint64_t> row_not_below(NodeId id) const {
    std::uint64_t lo = row_;
    std::uint64_t step = 1;
    std::uint64_t hi = lo;
    for (;;) {
      if (hi >= n_) {
        hi = n_;
        break;
      }
      auto at = row_id(meta_, table_, hi);
      if (!at) return fail(std::move(at.error()));
      if (*at >= id) break;
      lo = hi + 1;
      hi = step >= n_ - hi ? n_ : hi + step;
      step *= 2;
    }
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      auto at = row_id(meta_, table_, mid);
      if (!at) return fail(std::move(at.error()));
      if (*at < id) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  const SegmentReader* segment_ = nullptr;
  std::size_t index_ = 0;
  PayloadBytes meta_;
  NodeMetadataTable table_;
  std::uint64_t n_ = 0;
  std::uint64_t row_ = 0;
  bool postings_ = false;
  PayloadBytes label_payload_;
  LabelPostingList list_;
  std::uint64_t posting_ = 0;
  NodeId next_ = 0;
  bool exhausted_ = true;
  bool fast_ = false;  // the table's areas lie inside the payload
};

// The segments' passing ids, ascending: each step walks the cursor that stands lowest, never past the
// lowest id another cursor already holds, so the walks interleave only as far as the page needs.
class SegmentMerge {
 public:
  explicit SegmentMerge(RowTest& test) : test_(test) {}

  void add(SegmentCursor cursor) {
    if (cursor.exhausted()) return;
    cursors_.push_back(std::move(cursor));
    heads_.emplace_back();
  }

  Result<std::optional<NodeId>> next() {
    for (;;) {
      std::size_t held = kNone;
      std::size_t walk = kNone;
      for (std::size_t i = 0; i < cursors_.size(); ++i) {
        if (heads_[i]) {
          if (held == kNone || *heads_[i] < *heads_[held]) held = i;
        } else if (!cursors_[i].exhausted()) {
          if (walk == kNone || cursors_[i].position() < cursors_[walk].position()) walk = i;
        }
      }
      // A held id at or below every walk position is the lowest still to come: a row of that same id in
      // another segment is older (the held one passed the newer-segment test), so it is hidden.
      if (walk == kNone || (held != kNone && *heads_[held] <= cursors_[walk].position())) {
        if (held == kNone) return std::optional<NodeId>();
        const NodeId id = *heads_[held];
        heads_[held].reset();
        return std::optional<NodeId>(id);
      }
      const std::optional<NodeId> below = held == kNone ? std::nullopt : heads_[held];
      // A filter that rejects most rows walks the segments here, up to kRowBudget rows a step, without
      // returning an id.
      if (Status go_on = check_stop(); !go_on) return fail(std::move(go_on.error()));
      auto found = cursors_[walk].scan(below, kRowBudget, test_);
      if (!found) return fail(std::move(found.error()));
      heads_[walk] = *found;
    }
  }

 private:
  static constexpr std::size_t kNone = SIZE_MAX;
  RowTest& test_;
  std::vector<SegmentCursor> cursors_;
  std::vector<std::optional<NodeId>> heads_;
};

// Drops from `ids` (ascending) those a memtable settles at the read sequence: a version or a deletion
// there hides the segment row, and the memtable's own candidates answer for the node.
Status drop_memtable_settled(const QueryReadContext& ctx, std::span<const Memtable* const> memtables,
                             std::vector<NodeId>& ids) {
  if (memtables.empty() || ids.empty()) return {};
  std::vector<IdRequest> work;
  work.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) work.push_back({i, ids[i]});
  std::vector<NodeMetadataSlot> slots(ids.size());
  for (const Memtable* memtable : memtables) {
    if (work.empty()) break;
    work = memtable->node_states_at(work, ctx.read_seq, slots);
  }
  // The requests left keep their order, so the ids left stay ascending.
  std::size_t kept = 0;
  for (const IdRequest& req : work) ids[kept++] = req.id;
  ids.resize(kept);
  return {};
}

// The memtables' candidates under the labels (every live node when there are none), verified in batches;
// their verified ids, ascending.
class MemtableSide {
 public:
  static Result<MemtableSide> open(const QueryReadContext& ctx, const NormalizedNodeQuery& query,
                                   std::span<const LabelId> labels, std::optional<NodeId> after) {
    MemtableSide side;
    const PublishedReadSources& sources = ctx.view.sources();
    std::vector<const Memtable*> memtables{sources.active_memtable.get()};
    for (const FlushEpoch& epoch : sources.frozen) memtables.push_back(epoch.memtable.get());
    std::erase_if(memtables, [](const Memtable* m) { return m->is_empty(); });
    if (memtables.empty()) {
      side.done_ = true;
      return side;
    }
    if (labels.empty()) {
      std::vector<NodeId> ids;
      for (const Memtable* memtable : memtables) {
        std::vector<NodeId> live = memtable->live_node_ids_at(ctx.read_seq);
        ids.insert(ids.end(), live.begin(), live.end());
      }
      ids = ids_sort_dedup(std::move(ids));
      if (after) std::erase_if(ids, [&](NodeId id) { return id <= *after; });
      side.listed_ = std::move(ids);
    } else {
      std::vector<LabelScanCursor> cursors;
      for (LabelId label : labels) {
        for (const Memtable* memtable : memtables) {
          cursors.push_back(LabelScanCursor::over_memtable(*memtable, ctx.read_seq, label));
        }
      }
      auto scan = MergedLabelScan::over(std::move(cursors), after);
      if (!scan) return fail(std::move(scan.error()));
      side.scan_ = std::move(*scan);
    }
    side.batch_size_ = static_cast<std::size_t>(batch_want(scan_fetch_limit(query), 0));
    return side;
  }

  // The lowest verified id not yet taken, verifying further batches as needed; none when all are taken.
  Result<std::optional<NodeId>> peek(const QueryReadContext& ctx, const NormalizedNodeQuery& query,
                                     std::span<const CompiledPrunePolicy> policies,
                                     const NodeRecordProjection& projection) {
    while (taken_ >= verified_.size() && !done_) {
      verified_.clear();
      taken_ = 0;
      batch_.clear();
      while (batch_.size() < batch_size_) {
        std::optional<NodeId> id;
        if (scan_) {
          auto next = scan_->next();
          if (!next) return fail(std::move(next.error()));
          id = *next;
        } else if (listed_at_ < listed_.size()) {
          id = listed_[listed_at_++];
        }
        if (!id) {
          done_ = true;
          break;
        }
        batch_.push_back(*id);
      }
      if (batch_.empty()) break;
      auto reached = verify_node_candidates(ctx, batch_, query, policies, projection, verified_, 0);
      if (!reached) return fail(std::move(reached.error()));
      batch_size_ = std::min(batch_size_ * 2, kBatchCap);
    }
    if (taken_ >= verified_.size()) return std::optional<NodeId>();
    return std::optional<NodeId>(verified_[taken_]);
  }
  void take() noexcept { ++taken_; }

 private:
  std::optional<MergedLabelScan> scan_;
  std::vector<NodeId> listed_;
  std::size_t listed_at_ = 0;
  std::vector<NodeId> batch_;
  std::vector<NodeId> verified_;
  std::size_t taken_ = 0;
  std::size_t batch_size_ = 1;
  bool done_ = false;
};

}  // namespace

Result<NodeQueryPage> scan_node_query_page(const QueryReadContext& ctx, const NormalizedNodeQuery& query,
                                           std::span<const LabelId> labels, bool records,
                                           std::span<const CompiledPrunePolicy> policies) {
  const std::uint64_t fetch_limit = scan_fetch_limit(query);
  const NodeRecordProjection projection = node_verify_projection(query);
  std::vector<NodeId> accepted;
  if (query.labels.kind != ResolvedNodeLabelFilter::Kind::NoNodes) {
    RowTest test(ctx, query, labels, policies, projection);
    SegmentMerge merge(test);
    const auto segments = ctx.sources.segments();
    for (std::size_t i = 0; i < segments.size(); ++i) {
      auto cursor = SegmentCursor::open(*segments[i], i, query.after, labels);
      if (!cursor) return fail(std::move(cursor.error()));
      merge.add(std::move(*cursor));
    }
    // Only memtables holding a node version or deletion can settle a segment row's id.
    std::vector<const Memtable*> settling;
    const auto consider = [&](const Memtable& memtable) {
      if (!memtable.is_empty() || memtable.has_node_tombstones()) settling.push_back(&memtable);
    };
    consider(ctx.sources.active());
    for (const FlushEpoch& epoch : ctx.sources.frozen()) consider(*epoch.memtable);
    auto memtable_side = MemtableSide::open(ctx, query, labels, query.after);
    if (!memtable_side) return fail(std::move(memtable_side.error()));

    // Segment ids arrive in batches so that the memtables are asked once per batch; a batch is never
    // larger than what the page can still take.
    std::vector<NodeId> from_segments;
    std::size_t segment_at = 0;
    bool segments_done = false;
    // A scan of a whole label (the seeds of a graph-row run) can take a million ids before it returns.
    StopPoll stop_poll;
    while (fetch_limit == 0 || accepted.size() < fetch_limit) {
      if (Status go_on = stop_poll.tick(); !go_on) return fail(std::move(go_on.error()));
      while (segment_at >= from_segments.size() && !segments_done) {
        from_segments.clear();
        segment_at = 0;
        const std::size_t want = batch_want(fetch_limit, accepted.size());
        while (from_segments.size() < want) {
          auto id = merge.next();
          if (!id) return fail(std::move(id.error()));
          if (!*id) {
            segments_done = true;
            break;
          }
          from_segments.push_back(**id);
        }
        if (auto dropped = drop_memtable_settled(ctx, settling, from_segments); !dropped) {
          return fail(std::move(dropped.error()));
        }
      }
      auto from_memtables = memtable_side->peek(ctx, query, policies, projection);
      if (!from_memtables) return fail(std::move(from_memtables.error()));
      const bool segment_has = segment_at < from_segments.size();
      if (!segment_has && !*from_memtables) break;
      NodeId id;
      if (segment_has && (!*from_memtables || from_segments[segment_at] <= **from_memtables)) {
        id = from_segments[segment_at++];
        // A memtable candidate that verification resolved to this same row is the same node.
        if (*from_memtables && **from_memtables == id) memtable_side->take();
      } else {
        id = **from_memtables;
        memtable_side->take();
      }
      if (accepted.empty() || accepted.back() != id) accepted.push_back(id);
    }
  }
  NodeQueryPage page = finish_node_page(std::move(accepted), query.limit);
  if (records) {
    if (auto loaded = load_node_page_records(ctx, page); !loaded) return fail(std::move(loaded.error()));
  }
  return page;
}

}  // namespace velvaroot
