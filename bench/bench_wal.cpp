// Commit throughput of the log on a real file in the temporary directory, in both durability modes.
//   Immediate:   every commit appends and fsyncs before it returns (bounded by the device's sync latency).
//   GroupCommit: commits append to the shared writer; the sync thread fsyncs every 50 ms or at 2 MiB.
//   AppendOnly:  encoding, checksum and buffering with no sync at all (the ceiling of the write path).
// The argument is the number of ops per commit (1 = a plain frame, more = an atomic batch).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/file_io.hpp"
#include "wal/wal_sync.hpp"
#include "wal/wal_writer.hpp"

namespace {

using namespace velvaroot;

class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velvaroot_bench_wal_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A typical small node write: two labels, a key, three properties.
WalOp sample_node(NodeId id) {
  NodeRecord rec;
  rec.id = id;
  const LabelId labels[] = {3, 9};
  rec.labels = NodeLabelSet::from_ids(labels).value();
  rec.key = "user-" + std::to_string(id);
  rec.props.set("name", PropValue::string("Ada Lovelace"));
  rec.props.set("age", PropValue::integer(36));
  rec.props.set("score", PropValue::floating(0.75));
  rec.created_at = rec.updated_at = 1700000000000;
  rec.weight = 1.0f;
  return WalOp(WalOp::Node{std::move(rec)});
}

std::vector<WalSeqOp> commit_of(SeqNo first, std::size_t n) {
  std::vector<WalSeqOp> ops;
  for (std::size_t i = 0; i < n; ++i) ops.push_back({first + i, sample_node(first + i)});
  return ops;
}

void report(benchmark::State& state, std::uint64_t bytes, std::size_t ops_per_commit) {
  state.counters["commits/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["ops/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * ops_per_commit), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_WalImmediateCommit(benchmark::State& state) {
  BenchDir dir;
  auto writer = WalWriter::open(posix_file_system(), dir.path(), 1).value();
  const auto n = static_cast<std::size_t>(state.range(0));
  auto ops = commit_of(1, n);
  SeqNo seq = 1;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) ops[i].seq = seq + i;
    auto r = wal_commit_immediate(writer, ops);
    if (!r) state.SkipWithError(r.error().display().c_str());
    bytes += *r;
    seq += n;
  }
  report(state, bytes, n);
}

void BM_WalGroupCommit(benchmark::State& state) {
  BenchDir dir;
  auto writer = WalWriter::open(posix_file_system(), dir.path(), 1).value();
  const WalSyncMode::GroupCommit config;  // 50 ms, 2 MiB soft trigger, 16 MiB hard cap
  auto group = std::make_shared<GroupCommitState>(std::move(writer), config);
  auto thread = WalSyncThread::start(group, wal_sync_interval(config));
  const auto n = static_cast<std::size_t>(state.range(0));
  auto ops = commit_of(1, n);
  SeqNo seq = 1;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) ops[i].seq = seq + i;
    auto r = group->commit_append(ops);
    if (!r) state.SkipWithError(r.error().display().c_str());
    bytes += *r;
    seq += n;
  }
  // Counted in the measurement: every acknowledged commit is durable when the benchmark ends.
  if (auto s = GroupCommitState::shutdown(group, &thread); !s) state.SkipWithError(s.error().display().c_str());
  report(state, bytes, n);
}

void BM_WalAppendOnly(benchmark::State& state) {
  BenchDir dir;
  auto writer = WalWriter::open(posix_file_system(), dir.path(), 1).value();
  const auto n = static_cast<std::size_t>(state.range(0));
  auto ops = commit_of(1, n);
  SeqNo seq = 1;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) ops[i].seq = seq + i;
    auto r = writer.append_batch(ops);
    if (!r) state.SkipWithError(r.error().display().c_str());
    bytes += *r;
    seq += n;
    // Keep the in-memory unsynced frames bounded, as the group-commit hard cap would.
    if (writer.unsynced_bytes() > (std::uint64_t{16} << 20)) {
      state.PauseTiming();
      if (!writer.sync()) state.SkipWithError("sync failed");
      state.ResumeTiming();
    }
  }
  report(state, bytes, n);
}

BENCHMARK(BM_WalImmediateCommit)->Arg(1)->Arg(10)->UseRealTime();
BENCHMARK(BM_WalGroupCommit)->Arg(1)->Arg(10)->UseRealTime();
BENCHMARK(BM_WalAppendOnly)->Arg(1)->Arg(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
