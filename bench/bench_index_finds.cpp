// Secondary-index finds against label scans, through the database facades, over 1,000,000 nodes of one
// label spread over 8 flushed segments (automatic freezing and compaction off, so the segment count is
// exactly what the fixture flushed):
//   - BM_FindEquality: find_nodes on a property with an Equality index (indexed:1) and on a twin property
//     holding the same values without one (indexed:0), for values held by 100, 10,000 and 100,000 nodes.
//   - BM_FindRange: find_nodes_range over a closed interval of a property with a Range index and of its
//     unindexed twin, with 100, 10,000 and 100,000 nodes inside the interval.
//   - BM_IndexBuild: the background build of an Equality (kind:0) or Range (kind:1) index over a property
//     of the 1M nodes already in segments: from the ensure call until the listing shows the declaration
//     Ready. Each repetition drops the index afterwards and waits for the builder to finish purging it, so
//     the next build starts from nothing and no purge is timed.
// Every find returns its whole result (no page limit). The dataset is built once per process in a
// temporary directory removed at exit. Before anything is timed, the fixture checks that both roads give
// the same ids as the ground truth, and that the index road really answers for the indexed properties (an
// index that silently fell back to the scan would make the comparison meaningless).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/property_value.hpp"
#include "common/property_value_semantics.hpp"
#include "engine/database.hpp"
#include "client/indexes.hpp"
#include "client/reads.hpp"
#include "client/writes.hpp"
#include "engine/engine_state.hpp"
#include "engine/ext/index_builder.hpp"
#include "query/property_finds.hpp"
#include "query/range_finds.hpp"

namespace {

using namespace velvaroot;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kNodeCount = 1'000'000;
constexpr std::uint64_t kSegmentCount = 8;
constexpr std::uint64_t kNodesPerSegment = kNodeCount / kSegmentCount;
constexpr std::uint64_t kBatchSize = 10'000;
constexpr int kRepetitions = 5;

constexpr std::string_view kLabel = "Item";
// Twin properties: the same values under an indexed and an unindexed name, so both roads read the same
// records and differ only in how they find the candidates.
constexpr std::string_view kEqIndexed = "tier_ix";
constexpr std::string_view kEqPlain = "tier";
constexpr std::string_view kRankIndexed = "rank_ix";
constexpr std::string_view kRankPlain = "rank";
// Indexed only by the build benchmark, so building and dropping it leaves the finds' indexes alone.
constexpr std::string_view kGroup = "grp";
constexpr std::int64_t kGroupCount = 1000;

// Equality selectivity comes from one skewed property: node i holds "hot" when i % 10 == 0 (100,000
// nodes), "warm" when i % 100 == 1 (10,000), "rare" when i % 10,000 == 2 (100); the other 889,900 nodes
// spread over 4,999 filler values. The three residues are disjoint, so the counts are exact, and the
// matches are spread evenly over every segment.
std::string tier_of(std::uint64_t i) {
  if (i % 10 == 0) return "hot";
  if (i % 100 == 1) return "warm";
  if (i % 10'000 == 2) return "rare";
  return fmt::format("filler-{}", i % 4999);
}

std::string tier_for_matches(std::int64_t matches) {
  switch (matches) {
    case 100: return "rare";
    case 10'000: return "warm";
    case 100'000: return "hot";
    default: return {};
  }
}

// Range selectivity: node i holds rank (i * 7919 + 13) mod 1,000,000. 7919 is prime to 10^6, so the ranks
// are a permutation of 0..999,999 and [kRangeBase, kRangeBase + n - 1] holds exactly n nodes, scattered
// over all segments rather than packed into one.
constexpr std::int64_t kRangeBase = 400'000;
std::int64_t rank_of(std::uint64_t i) { return static_cast<std::int64_t>((i * 7919 + 13) % kNodeCount); }

struct Dataset {
  std::filesystem::path dir;
  std::optional<Database> db;
  LabelId label = 0;
  // The engine id of node i, in load order.
  std::vector<NodeId> ids;

  ~Dataset() {
    // Closing first: the engine holds files in the directory until it is closed.
    if (db) db->release();
    db.reset();
    if (!dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
};

std::unique_ptr<Dataset> g_dataset;

// Failing setup leaves no numbers worth reading: say why, remove the directory and stop the process.
[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "bench_index_finds: {}\n", what);
  std::fflush(stderr);
  g_dataset.reset();
  std::exit(EXIT_FAILURE);
}

template <class T>
T take(Result<T> result, std::string_view step) {
  if (!result) die(fmt::format("{}: {}", step, result.error().display()));
  return std::move(*result);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

PropertyIndexSpec index_on(std::string_view prop, SecondaryIndexKind kind) {
  return PropertyIndexSpec{{SecondaryIndexFieldManifest::property(std::string(prop))}, kind};
}

// Polls the listing until the declaration is Ready. The listing reads the published view, which the
// builder replaces only after it has installed the new sidecars, so Ready here means finds can use them.
void wait_until_ready(Database& db, std::uint64_t index_id) {
  const auto deadline = Clock::now() + std::chrono::minutes(30);
  for (;;) {
    const auto listed = take(list_node_property_indexes(db), "listing indexes");
    const auto found = std::find_if(listed.begin(), listed.end(),
                                    [&](const NodePropertyIndexInfo& info) { return info.index_id == index_id; });
    if (found == listed.end()) die(fmt::format("index {} vanished from the listing", index_id));
    if (found->state == SecondaryIndexState::Ready) return;
    if (found->state == SecondaryIndexState::Failed) {
      die(fmt::format("index {} on {} failed to build: {}", index_id, found->label,
                      found->last_error.value_or("(no error recorded)")));
    }
    if (Clock::now() > deadline) die(fmt::format("index {} still Building after 30 minutes", index_id));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

std::uint64_t ensure_and_wait(Database& db, std::string_view prop, SecondaryIndexKind kind) {
  const auto info = take(ensure_node_property_index(db, std::string(kLabel), index_on(prop, kind)),
                         fmt::format("ensuring the index on {}", prop));
  wait_until_ready(db, info.index_id);
  return info.index_id;
}

// A drop only queues the purge of the index's sidecars on the builder thread; the next ensure's build
// would queue behind it. The facades offer no way to wait for the builder, so this reaches into the
// runtime. Holding the runtime lock meanwhile is safe: a purge never takes it.
void wait_for_builder_idle(Database& db) {
  DatabaseEngine* engine = db.engine();
  if (engine == nullptr) die("database released while waiting for the index builder");
  {
    RuntimeAccess access = engine->lock_runtime();
    if (access) {
      wait_for_secondary_index_builder_idle(*access.runtime);
      return;
    }
  }
  die("database closed while waiting for the index builder");
}

std::string sample(const std::vector<NodeId>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size() && i < 5; ++i) out += fmt::format("{} ", ids[i]);
  return out + (ids.size() > 5 ? "..." : "");
}

void expect_same(const std::vector<NodeId>& got, const std::vector<NodeId>& want, std::string_view what) {
  if (got == want) return;
  die(fmt::format("{}: {} ids [{}] where {} ids [{}] were expected", what, got.size(), sample(got), want.size(),
                  sample(want)));
}

// ---- Ground truth and the two roads --------------------------------------------------------------------

std::vector<NodeId> expected_equality(const Dataset& data, std::string_view tier) {
  std::vector<NodeId> out;
  for (std::uint64_t i = 0; i < kNodeCount; ++i) {
    if (tier_of(i) == tier) out.push_back(data.ids[i]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Ordered by (value, id), as the range find orders its page.
std::vector<NodeId> expected_range(const Dataset& data, std::int64_t lo, std::int64_t hi,
                                   std::int64_t (*value_of)(std::uint64_t)) {
  std::vector<std::pair<std::int64_t, NodeId>> hits;
  for (std::uint64_t i = 0; i < kNodeCount; ++i) {
    const std::int64_t v = value_of(i);
    if (v >= lo && v <= hi) hits.emplace_back(v, data.ids[i]);
  }
  std::sort(hits.begin(), hits.end());
  std::vector<NodeId> out;
  for (const auto& [v, id] : hits) out.push_back(id);
  return out;
}

std::int64_t group_of(std::uint64_t i) { return static_cast<std::int64_t>(i % kGroupCount); }

std::vector<NodeId> facade_equality(Database& db, std::string_view prop, const PropValue& value) {
  auto page = take(find_nodes(db, kLabel, prop, value, IdPageRequest{}), fmt::format("find_nodes on {}", prop));
  if (page.has_more) die(fmt::format("find_nodes on {} cut an unlimited page", prop));
  return std::move(page.ids);
}

std::vector<NodeId> facade_range(Database& db, std::string_view prop, std::int64_t lo, std::int64_t hi) {
  auto page = take(find_nodes_range(db, kLabel, prop, RangeBound::included(PropValue::integer(lo)),
                                    RangeBound::included(PropValue::integer(hi)), RangePageRequest{}),
                   fmt::format("find_nodes_range on {}", prop));
  if (page.next_cursor) die(fmt::format("find_nodes_range on {} cut an unlimited page", prop));
  return std::move(page.ids);
}

// Runs `work` on the view of one admitted read and ends the read before returning, so that a failure
// reported afterwards can close the database: a close waits for every admitted read.
template <class Work>
auto with_admitted_read(Database& db, Work&& work) -> decltype(work(std::declval<const ReadView&>())) {
  auto guard = db.engine()->begin_read();
  if (!guard) return fail(std::move(guard.error()));
  auto result = work(guard->view());
  guard->release();
  return result;
}

// Asks the index road itself, so that a declaration that quietly fell back to the scan is caught: the
// facade would give the right ids either way. `covered` says whether an index must answer.
void expect_equality_road(Database& db, LabelId label, std::string_view prop, const PropValue& value, bool covered,
                          const std::vector<NodeId>& want) {
  const auto answer = take(with_admitted_read(db, [&](const ReadView& view) {
                             return equality_index_road(view, view.published_seq(),
                                                        EqualityFindRequest{label, prop, &value, IdPageRequest{}});
                           }),
                           fmt::format("equality index road on {}", prop));
  using Kind = EqualityIndexAnswer::Kind;
  if (!covered) {
    if (answer.kind != Kind::NotCovered) die(fmt::format("an index answered for unindexed property {}", prop));
    return;
  }
  if (answer.kind != Kind::Answered) die(fmt::format("the Equality index on {} did not answer", prop));
  expect_same(answer.page.ids, want, fmt::format("equality index road on {}", prop));
}

void expect_range_road(Database& db, LabelId label, std::string_view prop, std::int64_t lo, std::int64_t hi,
                       bool covered, const std::vector<NodeId>& want) {
  const RangeFindRequest request{label, prop, RangeBound::included(PropValue::integer(lo)),
                                 RangeBound::included(PropValue::integer(hi)), RangePageRequest{}};
  const auto answer = take(with_admitted_read(db, [&](const ReadView& view) {
                             return range_index_road(view, view.published_seq(), request);
                           }),
                           fmt::format("range index road on {}", prop));
  using Kind = RangeIndexAnswer::Kind;
  if (!covered) {
    if (answer.kind != Kind::NotCovered) die(fmt::format("an index answered for unindexed property {}", prop));
    return;
  }
  if (answer.kind != Kind::Answered) die(fmt::format("the Range index on {} did not answer", prop));
  expect_same(answer.page.ids, want, fmt::format("range index road on {}", prop));
}

// ---- The dataset ---------------------------------------------------------------------------------------

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velvaroot_bench_index_finds_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    die(fmt::format("mkdtemp {}: {}", pattern, std::error_code(errno, std::generic_category()).message()));
  }
  return pattern;
}

void load(Dataset& data) {
  DatabaseOptions options;
  // Flushes happen only where the loader asks for them, and nothing merges the segments afterwards.
  options.memtable_flush_threshold = 0;
  options.memtable_hard_cap_bytes = 0;
  options.max_immutable_memtables = 0;
  options.compact_after_n_flushes = 1'000'000;
  data.db = take(Database::open((data.dir / "db").string(), options), "opening the database");
  Database& db = *data.db;
  data.label = take(ensure_node_label(db, kLabel), "ensuring the label");

  const auto start = Clock::now();
  std::uint64_t next = 0;
  for (std::uint64_t segment = 0; segment < kSegmentCount; ++segment) {
    const std::uint64_t segment_end = next + kNodesPerSegment;
    while (next < segment_end) {
      const std::uint64_t batch_end = std::min(next + kBatchSize, segment_end);
      std::vector<NodeInput> batch;
      for (std::uint64_t i = next; i < batch_end; ++i) {
        NodeInput node;
        node.labels = {std::string(kLabel)};
        node.key = fmt::format("item-{:07}", i);
        const std::string tier = tier_of(i);
        node.props.set(std::string(kEqIndexed), PropValue::string(tier));
        node.props.set(std::string(kEqPlain), PropValue::string(tier));
        node.props.set(std::string(kRankIndexed), PropValue::integer(rank_of(i)));
        node.props.set(std::string(kRankPlain), PropValue::integer(rank_of(i)));
        node.props.set(std::string(kGroup), PropValue::integer(group_of(i)));
        batch.push_back(std::move(node));
      }
      const auto ids = take(batch_upsert_nodes(db, std::move(batch)), "loading a batch");
      if (ids.size() != batch_end - next) die("a batch returned the wrong number of ids");
      data.ids.insert(data.ids.end(), ids.begin(), ids.end());
      next = batch_end;
    }
    if (!take(db.flush(), "flushing")) die("a flush published no segment");
  }
  const auto stats = take(db.stats(), "reading statistics");
  if (stats.segment_count != kSegmentCount) {
    die(fmt::format("expected {} segments after loading, found {}", kSegmentCount, stats.segment_count));
  }
  fmt::print(stderr, "dataset: {} nodes in {} segments loaded in {:.1f} s\n", kNodeCount, stats.segment_count,
             seconds_since(start));

  for (const auto& [prop, kind] : {std::pair{kEqIndexed, SecondaryIndexKind::Equality},
                                   std::pair{kRankIndexed, SecondaryIndexKind::Range}}) {
    const auto built = Clock::now();
    ensure_and_wait(db, prop, kind);
    fmt::print(stderr, "index on {} Ready after {:.2f} s\n", prop, seconds_since(built));
  }
}

void verify(Dataset& data) {
  Database& db = *data.db;
  const auto start = Clock::now();
  for (const std::int64_t matches : {100, 10'000, 100'000}) {
    const std::string tier = tier_for_matches(matches);
    const PropValue value = PropValue::string(tier);
    const auto want = expected_equality(data, tier);
    if (want.size() != static_cast<std::size_t>(matches)) die(fmt::format("tier {} has {} nodes", tier, want.size()));
    expect_same(facade_equality(db, kEqIndexed, value), want, fmt::format("indexed find of {}", tier));
    expect_same(facade_equality(db, kEqPlain, value), want, fmt::format("unindexed find of {}", tier));
    expect_equality_road(db, data.label, kEqIndexed, value, true, want);
    expect_equality_road(db, data.label, kEqPlain, value, false, want);

    const std::int64_t lo = kRangeBase;
    const std::int64_t hi = kRangeBase + matches - 1;
    const auto in_range = expected_range(data, lo, hi, rank_of);
    if (in_range.size() != static_cast<std::size_t>(matches)) die("the rank range holds the wrong count");
    expect_same(facade_range(db, kRankIndexed, lo, hi), in_range, fmt::format("indexed range of {}", matches));
    expect_same(facade_range(db, kRankPlain, lo, hi), in_range, fmt::format("unindexed range of {}", matches));
    expect_range_road(db, data.label, kRankIndexed, lo, hi, true, in_range);
    expect_range_road(db, data.label, kRankPlain, lo, hi, false, in_range);
  }
  // A find that falls back reports the index as unusable, which would turn it Failed.
  for (const auto& info : take(list_node_property_indexes(db), "listing indexes")) {
    if (info.state != SecondaryIndexState::Ready) die(fmt::format("index {} left Ready during checks", info.index_id));
  }
  fmt::print(stderr, "indexed and unindexed finds agree ({:.1f} s of checks)\n", seconds_since(start));
}

Dataset& dataset() {
  if (!g_dataset) {
    g_dataset = std::make_unique<Dataset>();
    g_dataset->dir = make_temp_dir();
    load(*g_dataset);
    verify(*g_dataset);
  }
  return *g_dataset;
}

// ---- Benchmarks ----------------------------------------------------------------------------------------

void BM_FindEquality(benchmark::State& state) {
  Dataset& data = dataset();
  const bool indexed = state.range(0) != 0;
  const std::int64_t matches = state.range(1);
  const std::string_view prop = indexed ? kEqIndexed : kEqPlain;
  const PropValue value = PropValue::string(tier_for_matches(matches));
  for (auto _ : state) {
    auto page = find_nodes(*data.db, kLabel, prop, value, IdPageRequest{});
    if (!page || page->ids.size() != static_cast<std::size_t>(matches)) {
      state.SkipWithError("find_nodes failed or returned the wrong count");
      break;
    }
    benchmark::DoNotOptimize(page->ids.data());
  }
  state.SetItemsProcessed(state.iterations() * matches);
}

void BM_FindRange(benchmark::State& state) {
  Dataset& data = dataset();
  const bool indexed = state.range(0) != 0;
  const std::int64_t matches = state.range(1);
  const std::string_view prop = indexed ? kRankIndexed : kRankPlain;
  const std::optional<RangeBound> lower = RangeBound::included(PropValue::integer(kRangeBase));
  const std::optional<RangeBound> upper = RangeBound::included(PropValue::integer(kRangeBase + matches - 1));
  for (auto _ : state) {
    auto page = find_nodes_range(*data.db, kLabel, prop, lower, upper, RangePageRequest{});
    if (!page || page->ids.size() != static_cast<std::size_t>(matches)) {
      state.SkipWithError("find_nodes_range failed or returned the wrong count");
      break;
    }
    benchmark::DoNotOptimize(page->ids.data());
  }
  state.SetItemsProcessed(state.iterations() * matches);
}

void BM_IndexBuild(benchmark::State& state) {
  Dataset& data = dataset();
  Database& db = *data.db;
  const auto kind = state.range(0) == 0 ? SecondaryIndexKind::Equality : SecondaryIndexKind::Range;
  const PropertyIndexSpec wanted = index_on(kGroup, kind);
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto info = take(ensure_node_property_index(db, std::string(kLabel), wanted), "ensuring the built index");
    if (info.state == SecondaryIndexState::Ready) die("the index to build was Ready at once: an earlier drop failed");
    wait_until_ready(db, info.index_id);
    state.SetIterationTime(seconds_since(start));

    // Untimed: the new index answers, and answers right, before it is dropped for the next repetition.
    if (kind == SecondaryIndexKind::Equality) {
      const PropValue value = PropValue::integer(7);
      std::vector<NodeId> want;
      for (std::uint64_t i = 7; i < kNodeCount; i += kGroupCount) want.push_back(data.ids[i]);
      std::sort(want.begin(), want.end());
      expect_equality_road(db, data.label, kGroup, value, true, want);
    } else {
      expect_range_road(db, data.label, kGroup, 100, 109, true, expected_range(data, 100, 109, group_of));
    }
    if (!take(drop_node_property_index(db, std::string(kLabel), wanted), "dropping the built index")) {
      die("the built index was not there to drop");
    }
    wait_for_builder_idle(db);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kNodeCount));
}

void find_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"indexed", "matches"});
  for (const std::int64_t matches : {100, 10'000, 100'000}) {
    for (const std::int64_t indexed : {1, 0}) b->Args({indexed, matches});
  }
  b->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_FindEquality)->Apply(find_args);
BENCHMARK(BM_FindRange)->Apply(find_args);
BENCHMARK(BM_IndexBuild)
    ->ArgName("kind")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
