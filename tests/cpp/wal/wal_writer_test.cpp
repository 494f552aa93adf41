#include "wal/wal_writer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "common/checksum.hpp"
#include "common/file_io_fault.hpp"
#include "wal/wal_reader.hpp"
#include "wal/wal_testing.hpp"

namespace velvaroot {
namespace {

using testing::Bytes;
using testing::concat;
using testing::le;

constexpr const char* kDir = "/db";

class WalFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.create_dir(kDir, false)); }

  WalWriter open_writer(std::uint64_t generation = 1) {
    auto w = WalWriter::open(fs_, kDir, generation);
    EXPECT_TRUE(w) << w.error().display();
    return std::move(*w);
  }
  Bytes live(std::uint64_t generation = 1) { return fs_.live_contents(wal_generation_path(kDir, generation)).value(); }
  Bytes durable(std::uint64_t generation = 1) {
    return fs_.durable_contents(wal_generation_path(kDir, generation)).value_or(Bytes{});
  }
  WalGenerationLog read(std::uint64_t generation = 1, WalReadOptions options = {}) {
    auto log = wal_read_generation(fs_, kDir, generation, options);
    EXPECT_TRUE(log) << log.error().display();
    return log ? std::move(*log) : WalGenerationLog{};
  }
  std::string read_error(std::uint64_t generation = 1, WalReadOptions options = {}) {
    auto log = wal_read_generation(fs_, kDir, generation, options);
    return log ? "ok" : log.error().display();
  }
  void put(Bytes bytes, std::uint64_t generation = 1) {
    fs_.put_durable_file(wal_generation_path(kDir, generation), std::move(bytes));
  }

  FaultInjectingFileSystem fs_;
};

const Bytes kHeader = {'V', 'L', 'R', 'T', 3, 0, 0, 0};

// A whole frame built independently of the writer: CRC over the joined payload at once.
Bytes frame_bytes(SeqNo seq, const Bytes& op_bytes) {
  const Bytes payload = concat({le(seq, 8), op_bytes});
  Crc32Hasher crc;
  crc.update(payload);
  return concat({le(payload.size(), 4), le(crc.crc(), 4), payload});
}

Bytes op_bytes(const WalOp& op) {
  Bytes out;
  EXPECT_TRUE(wal_encode_op(op, out));
  return out;
}

std::vector<WalSeqOp> batch_of(SeqNo first, std::vector<WalOp> ops) {
  std::vector<WalSeqOp> out;
  for (std::size_t i = 0; i < ops.size(); ++i) out.push_back({first + i, std::move(ops[i])});
  return out;
}

// A node that encodes (its props blob is under the 64 MiB field limit) but whose frame payload, with the
// other fields and the sequence, exceeds what a reader accepts.
WalOp oversized_node() {
  NodeRecord rec = testing::make_node(1, {1});
  rec.props.set("p", PropValue::string(std::string(kWalMaxBytesPayload - 20, 'x')));
  return WalOp(WalOp::Node{std::move(rec)});
}

// A node of roughly `bytes` op bytes.
WalOp node_of_size(NodeId id, std::size_t bytes) {
  NodeRecord rec = testing::make_node(id, {1});
  rec.props.set("p", PropValue::string(std::string(bytes, 'n')));
  return WalOp(WalOp::Node{std::move(rec)});
}

TEST_F(WalFileTest, NewGenerationHasDurableHeaderAndName) {
  WalWriter w = open_writer(7);
  EXPECT_EQ(w.end_offset(), 8u);
  fs_.simulate_crash();
  EXPECT_EQ(fs_.live_contents("/db/wal_7.wal"), kHeader);
  EXPECT_EQ(wal_generation_file_name(18446744073709551615ull), "wal_18446744073709551615.wal");
}

TEST_F(WalFileTest, HeaderFaultsOnOpenAndRead) {
  struct Case {
    const char* name;
    Bytes file;
    std::string expected;
  };
  const Case cases[] = {
      {"five bytes", {'V', 'L', 'R', 'T', 3}, "corrupt WAL: WAL file too small for header"},
      {"version 2", {'V', 'L', 'R', 'T', 2, 0, 0, 0}, "corrupt WAL: unsupported WAL version: expected 3, got 2"},
      {"bad magic", {1, 2, 3, 4, 3, 0, 0, 0},
       "corrupt WAL: invalid WAL magic: expected [86, 76, 82, 84], got [1, 2, 3, 4]"},
  };
  for (const Case& c : cases) {
    put(c.file);
    auto w = WalWriter::open(fs_, kDir, 1);
    ASSERT_FALSE(w) << c.name;
    EXPECT_EQ(w.error().display(), c.expected) << c.name;
    EXPECT_EQ(read_error(), c.expected) << c.name;
  }
}

TEST_F(WalFileTest, FrameLayoutIsByteExact) {
  WalWriter w = open_writer();
  const WalOp del = testing::delete_node_op(42, 1000);
  EXPECT_EQ(wal_append_frame(w, 5, del).value(), 33u);  // 17 op bytes + 16
  ASSERT_TRUE(w.sync());
  EXPECT_EQ(durable(), concat({kHeader, frame_bytes(5, op_bytes(del))}));
  const Bytes frame = frame_bytes(5, op_bytes(del));
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), le(25, 4));  // length = 8 + 17
}

TEST_F(WalFileTest, BatchIsBracketedByMarkers) {
  WalWriter w = open_writer();
  const auto ops = batch_of(10, {testing::delete_node_op(1), testing::delete_node_op(2), testing::delete_node_op(3)});
  const auto appended = wal_append_batch(w, ops);
  ASSERT_TRUE(appended);
  ASSERT_TRUE(w.sync());
  const Bytes expected =
      concat({kHeader, frame_bytes(10, op_bytes(WalOp(WalOp::BeginAtomicBatch{10, 3}))),
              frame_bytes(10, op_bytes(ops[0].op)), frame_bytes(11, op_bytes(ops[1].op)),
              frame_bytes(12, op_bytes(ops[2].op)), frame_bytes(10, op_bytes(WalOp(WalOp::CommitAtomicBatch{10, 3})))});
  EXPECT_EQ(durable(), expected);
  EXPECT_EQ(*appended, expected.size() - 8);

  // One op is a plain frame, no markers; no ops append nothing.
  EXPECT_EQ(wal_append_batch(w, batch_of(13, {testing::delete_node_op(4)})).value(), 33u);
  EXPECT_EQ(wal_append_batch(w, {}).value(), 0u);

  // The same commits handed over as runs of ops from a first sequence give the same bytes.
  WalWriter runs = open_writer(2);
  std::vector<WalOp> three = {ops[0].op, ops[1].op, ops[2].op};
  ASSERT_EQ(runs.append_batch(WalOpRun{10, three}).value(), expected.size() - 8);
  std::vector<WalOp> one = {testing::delete_node_op(4)};
  EXPECT_EQ(runs.append_batch(WalOpRun{13, one}).value(), 33u);
  EXPECT_EQ(runs.append_batch(WalOpRun{14, {}}).value(), 0u);
  ASSERT_TRUE(w.sync());
  ASSERT_TRUE(runs.sync());
  EXPECT_EQ(durable(2), durable(1));
}

TEST_F(WalFileTest, BatchShapeErrorsAppendNothing) {
  const SeqNo max = std::numeric_limits<SeqNo>::max();
  struct Case {
    std::vector<SeqNo> seqs;
    std::string expected;
  };
  const Case cases[] = {
      {{10, 12}, "atomic WAL batch sequences must be contiguous"},
      {{10, 11, 11}, "atomic WAL batch sequences must be contiguous"},
      {{0, 1}, "atomic WAL batch first sequence must be nonzero"},
      {{max - 1, max, 0}, "atomic WAL batch sequence range overflows u64"},
  };
  WalWriter w = open_writer();
  for (const Case& c : cases) {
    std::vector<WalSeqOp> ops;
    for (SeqNo s : c.seqs) ops.push_back({s, testing::delete_node_op(1)});
    auto r = wal_append_batch(w, ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidOperation);
    EXPECT_EQ(r.error().message(), c.expected);
    EXPECT_EQ(w.end_offset(), 8u);
  }

  // A run's sequences are consecutive by construction; its first one must be nonzero and its last fit.
  const struct RunCase {
    SeqNo first;
    std::size_t count;
    std::string expected;
  } run_cases[] = {
      {0, 2, "atomic WAL batch first sequence must be nonzero"},
      {max, 2, "atomic WAL batch sequence range overflows u64"},
      {max - 1, 3, "atomic WAL batch sequence range overflows u64"},
  };
  for (const RunCase& c : run_cases) {
    std::vector<WalOp> ops(c.count, testing::delete_node_op(1));
    for (bool encoded_first : {false, true}) {
      auto r = encoded_first ? w.append_batch(WalEncodedBatch::encode(WalOpRun{c.first, ops}))
                             : w.append_batch(WalOpRun{c.first, ops});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidOperation);
      EXPECT_EQ(r.error().message(), c.expected);
      EXPECT_EQ(w.end_offset(), 8u);
    }
  }
  // The last sequence may be the largest one.
  std::vector<WalOp> last_two(2, testing::delete_node_op(1));
  EXPECT_TRUE(w.append_batch(WalOpRun{max - 1, last_two}));
  EXPECT_TRUE(w.append_batch(WalEncodedBatch::encode(WalOpRun{max - 1, last_two})));
  // An empty run appends nothing.
  EXPECT_EQ(w.append_batch(WalEncodedBatch::encode(WalOpRun{0, {}})).value(), 0u);
}

TEST_F(WalFileTest, ReopenAppendsAfterTheLastByte) {
  {
    WalWriter w = open_writer();
    ASSERT_TRUE(wal_append_frame(w, 1, testing::delete_node_op(1)));
    ASSERT_TRUE(w.sync());
  }
  WalWriter w = open_writer();
  EXPECT_EQ(w.end_offset(), 8u + 33);
  ASSERT_TRUE(wal_append_frame(w, 2, testing::delete_node_op(2)));
  ASSERT_TRUE(w.sync());
  const WalGenerationLog log = read();
  ASSERT_EQ(log.ops.size(), 2u);
  EXPECT_EQ(log.ops[1], (WalSeqOp{2, testing::delete_node_op(2)}));
  EXPECT_EQ(log.valid_length, 8u + 66);
}

TEST_F(WalFileTest, TruncateAndRemoveGenerationFiles) {
  EXPECT_TRUE(wal_truncate_generation_file(fs_, kDir, 9, 0));  // missing: nothing to do
  EXPECT_TRUE(wal_remove_generation_file(fs_, kDir, 9));
  put(concat({kHeader, Bytes(10, 0xEE)}));
  EXPECT_TRUE(wal_truncate_generation_file(fs_, kDir, 1, 18));
  EXPECT_TRUE(wal_truncate_generation_file(fs_, kDir, 1, 100));
  EXPECT_EQ(live().size(), 18u);
  ASSERT_TRUE(wal_truncate_generation_file(fs_, kDir, 1, 8));
  EXPECT_EQ(durable(), kHeader);  // the cut is synced
  ASSERT_TRUE(wal_remove_generation_file(fs_, kDir, 1));
  EXPECT_FALSE(fs_.live_contents(wal_generation_path(kDir, 1)));
  put(concat({kHeader, Bytes(4, 0)}));
  for (FileOpKind kind : {FileOpKind::Truncate, FileOpKind::Size}) {
    // A metadata error is not a missing file: skipping the cut would leave a torn tail behind.
    fs_.inject(FileFault::on(kind));
    auto failed = wal_truncate_generation_file(fs_, kDir, 1, 8);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::IoError);
    fs_.clear_faults();
  }
  EXPECT_EQ(live().size(), 12u);
}

TEST_F(WalFileTest, MissingEmptyAndHeaderOnlyFiles) {
  WalGenerationLog missing = read(3);
  EXPECT_FALSE(missing.present);
  EXPECT_EQ(missing.valid_length, 0u);
  put({}, 4);
  EXPECT_EQ(read(4).valid_length, 0u);
  put(kHeader, 5);
  EXPECT_EQ(read(5).valid_length, 8u);
  EXPECT_TRUE(read(5).ops.empty());
}

// The log written by the crash table: plain op, 3-op batch, plain op, 2-op batch. Records the file offset at
// which each unit ends and the ops each unit contributes to the read log.
struct UnitLog {
  Bytes file;
  std::vector<std::uint64_t> unit_end;
  std::vector<std::vector<WalSeqOp>> unit_ops;
};

UnitLog write_unit_log(FaultInjectingFileSystem& fs) {
  auto w = WalWriter::open(fs, kDir, 1).value();
  testing::RandomOps gen(5);
  UnitLog out;
  SeqNo seq = 1;
  for (std::size_t n : {1, 3, 1, 2}) {
    std::vector<WalOp> ops;
    for (std::size_t i = 0; i < n; ++i) ops.push_back(gen.next_plain());
    auto commit = batch_of(seq, std::move(ops));
    EXPECT_TRUE(w.append_batch(commit));
    std::vector<WalSeqOp> expected;
    if (n > 1) expected.push_back({seq, WalOp(WalOp::BeginAtomicBatch{seq, static_cast<std::uint32_t>(n)})});
    expected.insert(expected.end(), commit.begin(), commit.end());
    if (n > 1) expected.push_back({seq, WalOp(WalOp::CommitAtomicBatch{seq, static_cast<std::uint32_t>(n)})});
    out.unit_end.push_back(w.end_offset());
    out.unit_ops.push_back(std::move(expected));
    seq += n;
  }
  EXPECT_TRUE(w.sync());
  out.file = fs.durable_contents(wal_generation_path(kDir, 1)).value();
  return out;
}

TEST_F(WalFileTest, CrashTableEveryCutKeepsExactlyTheWholeUnits) {
  const UnitLog full = write_unit_log(fs_);
  ASSERT_EQ(full.file.size(), full.unit_end.back());
  for (std::size_t cut = 8; cut <= full.file.size(); ++cut) {
    put(Bytes(full.file.begin(), full.file.begin() + static_cast<std::ptrdiff_t>(cut)), 2);
    std::vector<WalSeqOp> expected_ops;
    std::uint64_t expected_valid = 8;
    for (std::size_t u = 0; u < full.unit_end.size() && full.unit_end[u] <= cut; ++u) {
      expected_ops.insert(expected_ops.end(), full.unit_ops[u].begin(), full.unit_ops[u].end());
      expected_valid = full.unit_end[u];
    }
    const WalGenerationLog log = read(2);
    ASSERT_EQ(log.valid_length, expected_valid) << "cut at " << cut;
    ASSERT_EQ(log.ops, expected_ops) << "cut at " << cut;
  }
}

// A flipped bit anywhere in a frame that other frames follow is damage, not a torn tail: the read fails,
// naming the file, the damaged frame and the valid frame after it. The same flip in the file's last frame
// is a torn tail, and the log ends before it.
TEST_F(WalFileTest, DamagedFrameIsCorruptUnlessNothingValidFollows) {
  const UnitLog full = write_unit_log(fs_);
  const std::uint64_t third = full.unit_end[1];
  const std::uint64_t fourth = full.unit_end[2];
  for (std::uint64_t at = third; at < fourth; ++at) {
    SCOPED_TRACE(::testing::Message() << "flip at " << at);
    Bytes damaged = full.file;
    damaged[at] ^= 0x10;
    put(damaged, 2);
    const std::string error = read_error(2);
    EXPECT_TRUE(error.starts_with(fmt::format("corrupt WAL: /db/wal_2.wal: damaged at offset {}: ", third))) << error;
    EXPECT_TRUE(error.ends_with(fmt::format("; a valid frame follows at offset {}", fourth))) << error;

    damaged.resize(fourth);
    put(damaged, 3);
    const WalGenerationLog log = read(3);
    EXPECT_EQ(log.valid_length, third);
    EXPECT_EQ(log.ops.size(), 1u + 5);
  }
}

// Every frame that ends the log, once as the end of the file and once with a valid frame after it. Alone,
// it ends the log quietly unless the tail itself holds a valid frame after it; followed, it is damage at
// its own offset. A checksummed op that does not decode fails either way.
TEST_F(WalFileTest, FramesThatEndTheLogQuietlyOrFailIt) {
  const Bytes plain = frame_bytes(1, op_bytes(testing::delete_node_op(1)));
  const Bytes begin3 = frame_bytes(5, op_bytes(WalOp(WalOp::BeginAtomicBatch{5, 3})));
  auto op_at = [](SeqNo s) { return frame_bytes(s, op_bytes(testing::delete_node_op(s))); };
  auto commit = [](SeqNo first, std::uint32_t n) {
    return frame_bytes(first, op_bytes(WalOp(WalOp::CommitAtomicBatch{first, n})));
  };
  Bytes short_payload = concat({le(4, 4), Bytes(4, 0), Bytes(4, 0)});
  {
    Crc32Hasher crc;
    crc.update(std::span(short_payload).subspan(8));
    short_payload = concat({le(4, 4), le(crc.crc(), 4), Bytes(4, 0)});
  }
  const std::uint64_t after_plain = 8 + plain.size();
  const std::uint64_t op_size = plain.size();
  const std::string undecodable = "corrupt WAL: failed to decode WAL record: corrupt record: unexpected EOF reading i64";
  // "ok": the log ends quietly after the first plain frame; "damaged N": corrupt at offset after_plain + N;
  // anything else: that exact error.
  struct Case {
    const char* name;
    Bytes tail;  // after the header and one good plain frame
    std::string alone;
    std::string followed;  // by one more good plain frame
  };
  const std::string at_start = "damaged 0";
  const Case cases[] = {
      {"length 0", concat({le(0, 4), Bytes(20, 1)}), "ok", at_start},
      {"length above 64 MiB", concat({le(kWalMaxFramePayload + 1, 4), Bytes(20, 1)}), "ok", at_start},
      {"length beyond the file", concat({le(60u << 20, 4), Bytes(20, 1)}), "ok", at_start},
      {"payload shorter than its sequence", short_payload, "ok", at_start},
      {"payload of exactly 8 bytes", frame_bytes(9, {}), "ok", at_start},
      {"tag 0", frame_bytes(9, {0}), "ok", at_start},
      {"tag 9", frame_bytes(9, {9, 1}), "ok", at_start},
      {"undecodable marker", frame_bytes(9, {7, 1}), "ok", at_start},
      {"undecodable plain op", frame_bytes(9, concat({{3}, le(0, 15)})), undecodable, undecodable},
      {"undecodable op inside a batch", concat({begin3, frame_bytes(5, concat({{3}, le(0, 15)}))}), undecodable,
       undecodable},
      {"begin with op_count 1", concat({frame_bytes(5, op_bytes(WalOp(WalOp::BeginAtomicBatch{5, 1}))), op_at(5)}),
       at_start, at_start},
      {"begin with first_seq 0", frame_bytes(0, op_bytes(WalOp(WalOp::BeginAtomicBatch{0, 2}))), "ok", at_start},
      {"batch op out of sequence", concat({begin3, op_at(5), op_at(7), op_at(7), commit(5, 3)}),
       fmt::format("damaged {}", begin3.size() + op_size), fmt::format("damaged {}", begin3.size() + op_size)},
      {"batch op beyond op_count", concat({begin3, op_at(5), op_at(6), op_at(7), op_at(8), commit(5, 3)}),
       fmt::format("damaged {}", begin3.size() + 3 * op_size), fmt::format("damaged {}", begin3.size() + 3 * op_size)},
      {"commit too early", concat({begin3, op_at(5), op_at(6), commit(5, 3)}), "ok",
       fmt::format("damaged {}", begin3.size() + 2 * op_size)},
      {"commit for another batch", concat({begin3, op_at(5), op_at(6), op_at(7), commit(6, 3)}), "ok",
       fmt::format("damaged {}", begin3.size() + 3 * op_size)},
      {"commit without begin", commit(5, 3), "ok", at_start},
      {"begin inside a batch", concat({begin3, op_at(5), begin3}), "ok",
       fmt::format("damaged {}", begin3.size() + op_size)},
      {"batch without commit", concat({begin3, op_at(5), op_at(6), op_at(7), op_at(8)}), "ok",
       fmt::format("damaged {}", begin3.size() + 3 * op_size)},
      {"unfinished batch", concat({begin3, op_at(5), op_at(6)}), "ok", "ok"},
  };
  auto check = [&](const std::string& expected, const Bytes& file, const char* how) {
    SCOPED_TRACE(how);
    put(file, 2);
    if (expected == "ok") {
      const WalGenerationLog log = read(2);
      EXPECT_EQ(log.valid_length, after_plain);
      EXPECT_EQ(log.ops.size(), 1u);
    } else if (expected.starts_with("damaged ")) {
      const std::string error = read_error(2);
      const std::uint64_t stop = after_plain + std::stoull(expected.substr(8));
      EXPECT_TRUE(error.starts_with(fmt::format("corrupt WAL: /db/wal_2.wal: damaged at offset {}: ", stop)))
          << error;
    } else {
      EXPECT_EQ(read_error(2), expected);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c.alone, concat({kHeader, plain, c.tail}), "alone");
    if (std::string(c.name) == "unfinished batch") continue;  // a plain frame after it breaks the batch
    check(c.followed, concat({kHeader, plain, c.tail, plain}), "followed");
  }
  // A complete batch and the plain frame after it are all log.
  put(concat({kHeader, plain, begin3, op_at(5), op_at(6), op_at(7), commit(5, 3), plain}), 2);
  EXPECT_EQ(read(2).valid_length, after_plain + begin3.size() + 3 * op_size + commit(5, 3).size() + plain.size());
}

TEST_F(WalFileTest, ReadErrorsFailInsteadOfEndingTheLog) {
  const UnitLog full = write_unit_log(fs_);
  (void)full;
  // A device error is not a torn tail: reporting a shorter valid length would let the caller cut away
  // acknowledged commits. The open refuses the log as unreadable, naming the file and the offset.
  fs_.inject(FileFault::on(FileOpKind::Read, 2));
  auto log = wal_read_generation(fs_, kDir, 1);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().kind(), ErrorKind::CorruptWal);
  EXPECT_EQ(log.error().display(), "corrupt WAL: cannot read /db/wal_1.wal at offset 8: Input/output error (os error 5)");
  fs_.clear_faults();
  fs_.inject(FileFault::on(FileOpKind::Size));
  ASSERT_FALSE(wal_read_generation(fs_, kDir, 1));
}

// A generation the manifest needs: missing, empty or shorter than its header is corrupt rather than an
// empty log, which would let the open carry on without its commits.
TEST_F(WalFileTest, RequiredGenerationMustHoldAHeader) {
  const WalReadOptions required{.required = true};
  EXPECT_EQ(read_error(3, required),
            "corrupt WAL: /db/wal_3.wal is missing, but the manifest needs the commits of this generation");
  put({}, 4);
  EXPECT_EQ(read_error(4, required),
            "corrupt WAL: /db/wal_4.wal holds 0 bytes, no whole header, but the manifest needs the commits of this "
            "generation");
  put({'V', 'L'}, 5);
  EXPECT_TRUE(read_error(5, {.short_file_is_empty = true, .required = true}).starts_with("corrupt WAL: /db/wal_5.wal holds 2 bytes"));
  put(kHeader, 6);
  EXPECT_EQ(read(6, required).valid_length, 8u);
  EXPECT_FALSE(read(3).present);  // not required: a missing file is an empty log
}

// --- Faults the writer must survive -------------------------------------------------------------------

TEST_F(WalFileTest, OversizedFrameIsRefusedAndNothingIsWritten) {
  WalWriter w = open_writer();
  ASSERT_TRUE(wal_append_frame(w, 1, testing::delete_node_op(1)));
  std::vector<WalOp> single = {oversized_node()};
  std::vector<WalOp> pair = {testing::delete_node_op(2), oversized_node()};
  const WalOp long_name = WalOp(WalOp::EnsureNodeLabel{std::string(70000, 'x'), 1});
  const std::string payload_refusal = "WAL frame payload too large: ";
  const std::string text_refusal = "string too long: 70000 bytes (max 65535)";
  const std::vector<std::pair<std::function<Result<std::uint64_t>()>, std::string>> appends = {
      {[&] { return wal_append_frame(w, 2, oversized_node()); }, payload_refusal},
      {[&] { return wal_append_batch(w, batch_of(2, {testing::delete_node_op(2), oversized_node()})); },
       payload_refusal},
      {[&] { return w.append_batch(WalEncodedBatch::encode(WalOpRun{2, single})); }, payload_refusal},
      {[&] { return w.append_batch(WalEncodedBatch::encode(WalOpRun{2, pair})); }, payload_refusal},
      // An op that cannot be encoded at all, encoded behind the frames already appended.
      {[&] { return wal_append_frame(w, 2, long_name); }, text_refusal},
  };
  for (std::size_t i = 0; i < appends.size(); ++i) {
    SCOPED_TRACE(i);
    Result<std::uint64_t> r = appends[i].first();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::SerializationError);
    EXPECT_TRUE(r.error().message().starts_with(appends[i].second)) << r.error().message();
    if (appends[i].second == payload_refusal) {
      EXPECT_TRUE(r.error().message().ends_with(" bytes (max 67108864)"));
    }
    EXPECT_EQ(w.end_offset(), 8u + 33);
  }
  ASSERT_TRUE(wal_append_frame(w, 2, testing::delete_node_op(2)));
  ASSERT_TRUE(w.sync());
  EXPECT_EQ(read().ops.size(), 2u);
}

TEST_F(WalFileTest, LargeBatchBytesAreThoseOfItsFramesInOrder) {
  // Large batches encode their frames side by side; the log must hold exactly the frames of the ops one
  // after the other, and the first op that cannot be encoded must refuse the whole batch.
  testing::RandomOps random(20261213);
  std::uint64_t generation = 10;
  for (const std::size_t count : {std::size_t{4095}, std::size_t{4096}, std::size_t{9001}}) {
    SCOPED_TRACE(count);
    ++generation;
    WalWriter w = open_writer(generation);
    std::vector<WalOp> ops;
    for (std::size_t i = 0; i < count; ++i) ops.push_back(random.next_plain());
    const auto batch = batch_of(7, ops);
    const auto appended = wal_append_batch(w, batch);
    ASSERT_TRUE(appended) << appended.error().display();
    ASSERT_TRUE(w.sync());
    const auto n = static_cast<std::uint32_t>(count);
    Bytes expected = concat({kHeader, frame_bytes(7, op_bytes(WalOp(WalOp::BeginAtomicBatch{7, n})))});
    for (const WalSeqOp& item : batch) {
      const Bytes frame = frame_bytes(item.seq, op_bytes(item.op));
      expected.insert(expected.end(), frame.begin(), frame.end());
    }
    const Bytes commit = frame_bytes(7, op_bytes(WalOp(WalOp::CommitAtomicBatch{7, n})));
    expected.insert(expected.end(), commit.begin(), commit.end());
    const Bytes written = durable(generation);
    ASSERT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
    EXPECT_EQ(*appended, expected.size() - 8);
    // The reader hands back the markers too.
    const WalGenerationLog log = read(generation);
    ASSERT_EQ(log.ops.size(), count + 2);
    EXPECT_TRUE(log.ops[count] == batch.back());

    // The same ops as a run from the first sequence: the same bytes.
    ++generation;
    WalWriter run_writer = open_writer(generation);
    const auto run_appended = run_writer.append_batch(WalOpRun{7, ops});
    ASSERT_TRUE(run_appended) << run_appended.error().display();
    ASSERT_TRUE(run_writer.sync());
    EXPECT_EQ(*run_appended, *appended);
    EXPECT_TRUE(durable(generation) == expected);

    // And encoded beforehand, behind a frame already appended: the same bytes after that frame.
    ++generation;
    WalWriter encoded_writer = open_writer(generation);
    ASSERT_TRUE(wal_append_frame(encoded_writer, 6, testing::delete_node_op(6)));
    WalEncodedBatch encoded = WalEncodedBatch::encode(WalOpRun{7, ops});
    EXPECT_EQ(encoded.op_count(), count);
    const auto encoded_appended = encoded_writer.append_batch(std::move(encoded));
    ASSERT_TRUE(encoded_appended) << encoded_appended.error().display();
    ASSERT_TRUE(encoded_writer.sync());
    EXPECT_EQ(*encoded_appended, *appended);
    const Bytes first = frame_bytes(6, op_bytes(testing::delete_node_op(6)));
    Bytes behind = concat({kHeader, first});
    behind.insert(behind.end(), expected.begin() + 8, expected.end());
    EXPECT_TRUE(durable(generation) == behind);
  }

  // Two ops that cannot be logged, far apart: the earlier one is reported and nothing is written.
  WalWriter w = open_writer(20);
  std::vector<WalOp> ops(8000, testing::delete_node_op(3));
  ops[6100] = oversized_node();
  ops[7900] = WalOp(WalOp::EnsureNodeLabel{std::string(70000, 'x'), 1});
  const auto refused = wal_append_batch(w, batch_of(1, ops));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::SerializationError);
  EXPECT_TRUE(refused.error().message().starts_with("WAL frame payload too large: "))
      << refused.error().message();
  EXPECT_EQ(w.end_offset(), 8u);
  const auto refused_run = w.append_batch(WalOpRun{1, ops});
  ASSERT_FALSE(refused_run);
  EXPECT_EQ(refused_run.error().message(), refused.error().message());
  EXPECT_EQ(w.end_offset(), 8u);
  const auto refused_encoded = w.append_batch(WalEncodedBatch::encode(WalOpRun{1, ops}));
  ASSERT_FALSE(refused_encoded);
  EXPECT_EQ(refused_encoded.error().message(), refused.error().message());
  EXPECT_EQ(w.end_offset(), 8u);
  ASSERT_TRUE(w.sync());
  EXPECT_EQ(read(20).ops.size(), 0u);
}

TEST_F(WalFileTest, TornWriteOutTakesTheFailedCommitBackOut) {
  WalWriter w = open_writer();
  ASSERT_TRUE(wal_append_frame(w, 1, testing::delete_node_op(1)));
  // A batch large enough to be written out during the append; the write dies after the begin marker and
  // the first op frame reached the file whole.
  const auto batch = batch_of(2, {node_of_size(2, 100), node_of_size(3, 9000)});
  const std::size_t whole_prefix = 33 + 29 + frame_bytes(2, op_bytes(batch[0].op)).size();
  fs_.inject(FileFault::on(FileOpKind::Write).torn_after(whole_prefix + 5));
  auto failed = wal_append_batch(w, batch);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::IoError);
  EXPECT_EQ(w.end_offset(), 8u + 33);
  EXPECT_EQ(live().size(), 8u);  // cut back to the last byte known to be whole
  // A later commit lands where the failed one began; the failed batch's whole frames are gone.
  ASSERT_TRUE(wal_append_frame(w, 2, testing::delete_node_op(9)));
  ASSERT_TRUE(w.sync());
  fs_.simulate_crash();
  const WalGenerationLog log = read();
  EXPECT_EQ(log.ops, (std::vector<WalSeqOp>{{1, testing::delete_node_op(1)}, {2, testing::delete_node_op(9)}}));
  EXPECT_EQ(log.valid_length, live().size());
}

TEST_F(WalFileTest, TornWriteOutOfAnEncodedBatchTakesItBackOut) {
  WalWriter w = open_writer();
  w.set_write_through(true);
  ASSERT_TRUE(wal_append_frame(w, 1, testing::delete_node_op(1)));
  std::vector<WalOp> ops;
  for (NodeId id = 2; id < 2 + kWalParallelEncodeMinOps; ++id) ops.push_back(testing::delete_node_op(id));
  fs_.inject(FileFault::on(FileOpKind::Write).torn_after(1000));
  auto failed = w.append_batch(WalEncodedBatch::encode(WalOpRun{2, ops}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::IoError);
  EXPECT_EQ(w.end_offset(), 8u + 33);
  EXPECT_EQ(live().size(), 8u + 33);
  ASSERT_TRUE(wal_append_frame(w, 2, testing::delete_node_op(9)));
  ASSERT_TRUE(w.sync());
  fs_.simulate_crash();
  EXPECT_EQ(read().ops, (std::vector<WalSeqOp>{{1, testing::delete_node_op(1)}, {2, testing::delete_node_op(9)}}));
}

TEST_F(WalFileTest, FailedUndoStopsTheWriter) {
  WalWriter w = open_writer();
  fs_.inject(FileFault::on(FileOpKind::Write).torn_after(3));
  fs_.inject(FileFault::on(FileOpKind::Truncate));
  auto failed = wal_append_frame(w, 1, node_of_size(1, 9000));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::IoError);
  EXPECT_TRUE(w.stopped());
  // The stop comes before any refusal of the commit itself (a batch whose first sequence is 0, an op over
  // the frame limit), however it is appended.
  std::vector<WalOp> bad_shape(2, testing::delete_node_op(2));
  std::vector<WalOp> oversized = {oversized_node()};
  const std::vector<std::function<Result<std::uint64_t>()>> appends = {
      [&] { return wal_append_frame(w, 2, testing::delete_node_op(2)); },
      [&] { return wal_append_frame(w, 2, testing::delete_node_op(2)); },
      [&] { return w.append_batch(WalOpRun{0, bad_shape}); },
      [&] { return w.append_batch(WalEncodedBatch::encode(WalOpRun{0, bad_shape})); },
      [&] { return w.append_batch(WalEncodedBatch::encode(WalOpRun{2, oversized})); },
  };
  for (std::size_t i = 0; i < appends.size(); ++i) {
    SCOPED_TRACE(i);
    auto refused = appends[i]();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::WalSyncFailed);
    EXPECT_TRUE(refused.error().message().starts_with("WAL writer stopped: a failed write could not be undone: "));
  }
  EXPECT_FALSE(w.sync());
}

TEST_F(WalFileTest, SyncRetryWritesTheUnsyncedFramesAgain) {
  WalWriter w = open_writer();
  for (SeqNo s = 1; s <= 3; ++s) ASSERT_TRUE(wal_append_frame(w, s, testing::delete_node_op(s)));
  // The failing fsync drops the dirty pages while marking them clean (as Linux may).
  fs_.inject(FileFault::on(FileOpKind::Sync));
  ASSERT_FALSE(w.sync());
  EXPECT_EQ(w.unsynced_bytes(), 99u);
  ASSERT_TRUE(wal_append_frame(w, 4, testing::delete_node_op(4)));
  ASSERT_TRUE(w.sync());
  fs_.simulate_crash();
  EXPECT_EQ(read().ops.size(), 4u);
}

TEST_F(WalFileTest, FailedWriteOutDuringSyncIsRewrittenWhole) {
  WalWriter w = open_writer();
  for (SeqNo s = 1; s <= 3; ++s) ASSERT_TRUE(wal_append_frame(w, s, testing::delete_node_op(s)));
  fs_.inject(FileFault::on(FileOpKind::Write).torn_after(40));
  ASSERT_FALSE(w.sync());
  ASSERT_TRUE(w.sync());
  fs_.simulate_crash();
  const WalGenerationLog log = read();
  EXPECT_EQ(log.ops.size(), 3u);
  EXPECT_EQ(log.valid_length, 8u + 99);
}

TEST_F(WalFileTest, ImmediateCommitWhoseSyncFailsNeverReachesTheLog) {
  for (bool sync_persisted_anyway : {false, true}) {
    SCOPED_TRACE(sync_persisted_anyway ? "failed sync persisted the bytes" : "failed sync dropped the bytes");
    const std::uint64_t gen = sync_persisted_anyway ? 2 : 1;
    auto w = WalWriter::open(fs_, kDir, gen).value();
    ASSERT_TRUE(wal_commit_immediate(w, batch_of(1, {testing::delete_node_op(1)})));
    FileFault fault = FileFault::on(FileOpKind::Sync);
    if (sync_persisted_anyway) fault.keeping_unsynced();
    fs_.inject(fault);
    auto refused = wal_commit_immediate(w, batch_of(2, {testing::delete_node_op(2), testing::delete_node_op(3)}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::IoError);
    fs_.clear_faults();
    // The next commit is exactly as long as the refused batch's begin marker, so if the refused frames
    // stayed in the file its op frames would follow as well-formed plain frames.
    const WalOp next = WalOp(WalOp::EnsureNodeLabel{"abcdef", 7});
    ASSERT_EQ(op_bytes(next).size(), 13u);
    ASSERT_TRUE(wal_commit_immediate(w, batch_of(2, {next})));
    fs_.simulate_crash();
    EXPECT_EQ(read(gen).ops, (std::vector<WalSeqOp>{{1, testing::delete_node_op(1)}, {2, next}}));
  }
}

// The bytes a commit of `ops` from sequence `first` adds to the log, built frame by frame.
Bytes commit_bytes(SeqNo first, const std::vector<WalOp>& ops) {
  if (ops.size() == 1) return frame_bytes(first, op_bytes(ops[0]));
  const auto n = static_cast<std::uint32_t>(ops.size());
  Bytes out = frame_bytes(first, op_bytes(WalOp(WalOp::BeginAtomicBatch{first, n})));
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Bytes frame = frame_bytes(first + i, op_bytes(ops[i]));
    out.insert(out.end(), frame.begin(), frame.end());
  }
  const Bytes commit = frame_bytes(first, op_bytes(WalOp(WalOp::CommitAtomicBatch{first, n})));
  out.insert(out.end(), commit.begin(), commit.end());
  return out;
}

bool is_prefix(const Bytes& prefix, const Bytes& of) {
  return prefix.size() <= of.size() && std::equal(prefix.begin(), prefix.end(), of.begin());
}

TEST_F(WalFileTest, TornWritesRollbacksAndSyncsAtTheEdgesOfTakenOverParts) {
  // A small frame, a large encoded batch (its begin marker behind the small frame, its op slices taken
  // over as they are) and another small frame: the unsynced frames span several chunks, and the failures
  // below fall at their edges and inside them.
  std::vector<WalOp> small = {testing::delete_node_op(1)};
  std::vector<WalOp> large(kWalParallelEncodeMinOps + 100, testing::delete_node_op(5));
  std::vector<WalOp> last = {testing::delete_node_op(9)};
  const Bytes small_bytes = commit_bytes(1, small);
  const Bytes large_bytes = commit_bytes(2, large);
  const Bytes last_bytes = commit_bytes(2 + large.size(), last);
  const Bytes all = concat({kHeader, small_bytes, large_bytes, last_bytes});
  constexpr std::size_t kSlice = 2048 * 33;  // one slice of delete frames
  std::uint64_t generation = 40;

  // A write-out of the large batch fails at the nth write call, torn after some bytes of it. The batch
  // is taken back; appended again it lands whole behind the small frame.
  struct Tear {
    std::uint64_t nth;
    std::size_t bytes;
  };
  for (const bool write_through : {false, true}) {
    for (const Tear tear : {Tear{1, 0}, Tear{1, 40}, Tear{2, 0}, Tear{2, 1000}, Tear{2, kSlice}, Tear{3, 0},
                            Tear{3, kSlice - 1}, Tear{3, 100 * 33 + 5}}) {
      SCOPED_TRACE(fmt::format("write-through {} write {} torn after {}", write_through, tear.nth, tear.bytes));
      WalWriter w = open_writer(++generation);
      w.set_write_through(write_through);
      ASSERT_TRUE(w.append_batch(WalOpRun{1, small}));
      fs_.inject(FileFault::on(FileOpKind::Write, tear.nth).torn_after(tear.bytes));
      auto failed = w.append_batch(WalEncodedBatch::encode(WalOpRun{2, large}));
      fs_.clear_faults();
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().kind(), ErrorKind::IoError);
      EXPECT_EQ(w.end_offset(), 8 + small_bytes.size());
      EXPECT_TRUE(is_prefix(live(generation), concat({kHeader, small_bytes})));
      ASSERT_TRUE(w.append_batch(WalEncodedBatch::encode(WalOpRun{2, large})));
      ASSERT_TRUE(w.append_batch(WalOpRun{2 + large.size(), last}));
      ASSERT_TRUE(w.sync());
      fs_.simulate_crash();
      EXPECT_TRUE(durable(generation) == all);
    }
  }

  // Withdrawing to each commit boundary: inside the chunk that holds the small frame and the begin
  // marker, at the end of the last taken-over part, and at the start. What follows lands right behind it.
  const std::vector<std::size_t> boundaries = {0, small_bytes.size(), small_bytes.size() + large_bytes.size()};
  for (const bool write_through : {false, true}) {
    for (const std::size_t boundary : boundaries) {
      SCOPED_TRACE(fmt::format("write-through {} rollback to {}", write_through, boundary));
      WalWriter w = open_writer(++generation);
      w.set_write_through(write_through);
      ASSERT_TRUE(w.append_batch(WalOpRun{1, small}));
      ASSERT_TRUE(w.append_batch(WalEncodedBatch::encode(WalOpRun{2, large})));
      ASSERT_TRUE(w.append_batch(WalOpRun{2 + large.size(), last}));
      ASSERT_TRUE(w.flush());
      ASSERT_TRUE(w.rollback_to(boundary));
      EXPECT_EQ(w.end_offset(), 8 + boundary);
      EXPECT_EQ(live(generation).size(), 8 + boundary);
      ASSERT_TRUE(w.append_batch(WalOpRun{2 + large.size(), last}));
      ASSERT_TRUE(w.sync());
      Bytes expected(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(8 + boundary));
      expected.insert(expected.end(), last_bytes.begin(), last_bytes.end());
      EXPECT_TRUE(durable(generation) == expected);
    }
  }

  // A sync in flight whose bytes end with a taken-over part or inside the writer's own chunk, while
  // commits go on beside it (write-through): the first one's write fails and it is withdrawn, the next
  // waits in memory behind the cut. The sync makes exactly its own bytes durable; the next sync the rest.
  std::vector<WalOp> whole_slices(2 * 2048, testing::delete_node_op(6));
  const Bytes whole_slices_bytes = commit_bytes(2, whole_slices);
  for (const bool ends_with_part : {false, true}) {
    for (const bool failing_is_large : {false, true}) {
      SCOPED_TRACE(fmt::format("sync ends with a part {}, failing commit large {}", ends_with_part, failing_is_large));
      WalWriter w = open_writer(++generation);
      w.set_write_through(true);
      ASSERT_TRUE(w.append_batch(WalOpRun{1, small}));
      ASSERT_TRUE(w.append_batch(WalEncodedBatch::encode(WalOpRun{2, ends_with_part ? whole_slices : large})));
      Bytes expected = concat({kHeader, small_bytes, ends_with_part ? whole_slices_bytes : large_bytes});
      const SeqNo next = 2 + (ends_with_part ? whole_slices.size() : large.size());
      auto ticket = w.begin_sync();
      ASSERT_TRUE(ticket);
      fs_.inject(FileFault::on(FileOpKind::Write).torn_after(20));
      auto failed = failing_is_large ? w.append_batch(WalEncodedBatch::encode(WalOpRun{next, large}))
                                     : w.append_batch(WalOpRun{next, last});
      fs_.clear_faults();
      ASSERT_FALSE(failed);
      ASSERT_TRUE(w.append_batch(WalOpRun{next, last}));
      ASSERT_TRUE(ticket->sync_file());
      w.finish_sync(*ticket, true);
      EXPECT_EQ(w.durable_offset(), expected.size());
      EXPECT_TRUE(durable(generation) == expected);
      ASSERT_TRUE(w.sync());
      const Bytes next_bytes = commit_bytes(next, last);
      expected.insert(expected.end(), next_bytes.begin(), next_bytes.end());
      fs_.simulate_crash();
      EXPECT_TRUE(durable(generation) == expected);
    }
  }
}

TEST_F(WalFileTest, RandomAppendsSyncsFaultsAndRollbacksKeepTheLogEqualToAModel) {
  // Commits of every form and size (small frames in the writer's own chunks, large batches taken over in
  // parts), flushes, whole and split syncs (appends while the file syncs), rollbacks, torn writes and
  // failed syncs, checked against a plain model of the log: the bytes of every commit not taken back.
  for (const std::uint64_t seed : {1, 2, 3, 4, 5, 6, 7, 8}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937_64 rng(seed);
    const auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };
    const std::uint64_t generation = 100 + seed;
    WalWriter w = open_writer(generation);
    w.set_write_through(seed % 2 == 0);
    Bytes model = kHeader;
    // Log positions rollback_to may return to: commit boundaries since the last successful sync.
    std::vector<std::size_t> marks;
    SeqNo next_seq = 1;

    // Frames of varied sizes; a large one (up to 20000 bytes) in small commits only.
    const auto random_op = [&](std::size_t max_node_bytes) {
      return pick(8) == 0 ? node_of_size(1 + pick(100), pick(max_node_bytes)) : testing::delete_node_op(1 + pick(100));
    };
    const auto maybe_tear_a_write = [&](std::uint64_t one_in = 4) {
      if (pick(one_in) == 0) fs_.inject(FileFault::on(FileOpKind::Write, 1 + pick(3)).torn_after(pick(150000)));
    };
    const auto append = [&](std::uint64_t tear_one_in) {
      std::vector<WalOp> ops;
      const std::size_t form = pick(5);
      std::size_t count = 1;
      if (form == 1 || form == 2) count = 2 + pick(3);
      if (form >= 3) count = kWalParallelEncodeMinOps + pick(3000);
      for (std::size_t i = 0; i < count; ++i) ops.push_back(random_op(count < 8 ? 20000 : 200));
      const Bytes bytes = commit_bytes(next_seq, ops);
      const std::size_t before = model.size();
      maybe_tear_a_write(tear_one_in);
      Result<std::uint64_t> appended = std::uint64_t{0};
      if (form == 0) {
        appended = wal_append_frame(w, next_seq, ops[0]);
      } else if (form == 1) {
        appended = wal_append_batch(w, batch_of(next_seq, ops));
      } else if (form == 2 || form == 3) {
        appended = w.append_batch(WalEncodedBatch::encode(WalOpRun{next_seq, ops}));
      } else {
        appended = w.append_batch(WalOpRun{next_seq, ops});
      }
      fs_.clear_faults();
      if (!appended) {
        ASSERT_EQ(appended.error().kind(), ErrorKind::IoError) << appended.error().display();
        return;
      }
      ASSERT_EQ(*appended, bytes.size());
      model.insert(model.end(), bytes.begin(), bytes.end());
      marks.push_back(before);
      next_seq += count;
    };

    for (int step = 0; step < 40; ++step) {
      SCOPED_TRACE(fmt::format("step {}", step));
      switch (pick(6)) {
        case 0:
        case 1:
          append(4);
          break;
        case 2: {
          maybe_tear_a_write();
          Status flushed = w.flush();
          fs_.clear_faults();
          if (!flushed) {
            ASSERT_EQ(flushed.error().kind(), ErrorKind::IoError);
          }
          break;
        }
        case 3: {
          if (pick(3) == 0) {
            fs_.inject(FileFault::on(FileOpKind::Sync));
          } else {
            maybe_tear_a_write();
          }
          Status synced = w.sync();
          fs_.clear_faults();
          if (synced) {
            marks.clear();
            ASSERT_TRUE(durable(generation) == model);
          }
          break;
        }
        case 4: {
          // Mostly with something to sync, so that the sync's last chunk is there while appends go on.
          if (pick(4) != 0) append(4);
          maybe_tear_a_write();
          auto ticket = w.begin_sync();
          fs_.clear_faults();
          if (!ticket) break;
          const std::size_t covered = model.size();
          ASSERT_EQ(ticket->bytes(), covered - w.durable_offset());
          // In write-through mode these are written beside the sync; one that fails is cut off when it ends.
          for (std::size_t i = pick(4); i > 0; --i) append(2);
          const bool fail_sync = pick(3) == 0;
          if (fail_sync) fs_.inject(FileFault::on(FileOpKind::Sync));
          const bool synced = ticket->sync_file().has_value();
          fs_.clear_faults();
          ASSERT_EQ(synced, !fail_sync);
          w.finish_sync(*ticket, synced);
          if (synced) {
            marks.clear();
            ASSERT_EQ(w.durable_offset(), covered);
          }
          break;
        }
        default: {
          if (marks.empty()) break;
          const std::size_t to = marks[pick(marks.size())];
          ASSERT_TRUE(w.rollback_to(to - w.durable_offset()));
          model.resize(to);
          std::erase_if(marks, [&](std::size_t m) { return m > to; });
          break;
        }
      }
      ASSERT_FALSE(w.stopped());
      ASSERT_EQ(w.end_offset(), model.size());
      ASSERT_TRUE(is_prefix(live(generation), model));
      const Bytes on_disk = durable(generation);
      ASSERT_TRUE(is_prefix(on_disk, model));
      ASSERT_GE(on_disk.size(), w.durable_offset());
    }
    ASSERT_TRUE(w.sync());
    fs_.simulate_crash();
    ASSERT_TRUE(durable(generation) == model);
    EXPECT_EQ(read(generation).valid_length, model.size());
  }
}

TEST_F(WalFileTest, TornHeaderOfTheNewestGenerationReadsAsEmpty) {
  put({'V', 'L', 'R'}, 4);
  EXPECT_EQ(read_error(4), "corrupt WAL: WAL file too small for header");
  const WalGenerationLog log = read(4, {.short_file_is_empty = true});
  EXPECT_TRUE(log.present);
  EXPECT_EQ(log.valid_length, 0u);
  // The open sequence: cut to the valid length, reopen, append.
  ASSERT_TRUE(wal_truncate_generation_file(fs_, kDir, 4, log.valid_length));
  WalWriter w = open_writer(4);
  ASSERT_TRUE(wal_commit_immediate(w, batch_of(1, {testing::delete_node_op(1)})));
  EXPECT_EQ(read(4).ops.size(), 1u);
}

TEST_F(WalFileTest, OpenFailuresAreIoErrors) {
  for (FileOpKind kind : {FileOpKind::Open, FileOpKind::Write, FileOpKind::Sync, FileOpKind::SyncDir}) {
    fs_.inject(FileFault::on(kind));
    auto w = WalWriter::open(fs_, kDir, 30 + static_cast<int>(kind));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind(), ErrorKind::IoError);
    fs_.clear_faults();
  }
}

}  // namespace
}  // namespace velvaroot
