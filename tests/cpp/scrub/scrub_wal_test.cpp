// The log scrub: how far a generation file can be replayed, why the walk stopped, and how grave a missing,
// torn or corrupt generation is for each role the manifest gives it. Logs are built frame by frame and then
// damaged (cut, flipped, reordered, markers dropped); the whole-database cases write through the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "common/checksum.hpp"
#include "common/file_io_fault.hpp"
#include "engine/database_testing.hpp"
#include "engine/engine_testing.hpp"
#include "engine/manifest/manifest.hpp"
#include "scrub/scrub_wal.hpp"
#include "wal/wal_format.hpp"
#include "wal/wal_op.hpp"
#include "wal/wal_reader.hpp"

namespace velvaroot {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::make_temp_dir;

// Appends the low width bytes of v, least significant first. For example, v = 0x1234 with width 4
// appends 34 12 00 00.
void put_le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A log under construction; `unit_ends` are the offsets replay would accept as the end of the log.
struct LogBuilder {
  Bytes bytes;
  std::vector<std::uint64_t> unit_ends;

  // The log starts as just the header, and the header's end is already a unit end, so a
  // header-only log scans clean.
  LogBuilder() {
    const auto header = wal_header_bytes();
    bytes.assign(header.begin(), header.end());
    unit_ends.push_back(bytes.size());
  }

  std::uint64_t size() const { return bytes.size(); }

  // A frame around arbitrary op bytes (sequence prefix added) with its correct CRC.
  LogBuilder& op_bytes(std::uint64_t seq, const Bytes& op) {
    // wal_append_encoded_frame adds the sequence prefix, length and CRC around op. No unit end is
    // recorded, so ops inside a batch are not acceptable cut points.
    auto appended = wal_append_encoded_frame(bytes, seq, op);
    EXPECT_TRUE(appended);
    return *this;
  }
  LogBuilder& op(std::uint64_t seq, const WalOp& op) {
    Bytes scratch;
    EXPECT_TRUE(wal_encode_op(op, scratch));
    return op_bytes(seq, scratch);
  }
  // A plain op outside a batch: its end is a unit end.
  LogBuilder& plain(std::uint64_t seq, NodeId id = 1) {
    // Each plain op is a DeleteNode of id. Replay treats a lone op as a complete unit.
    op(seq, WalOp::DeleteNode{id, 5});
    unit_ends.push_back(bytes.size());
    return *this;
  }
  // The begin marker is framed under the batch's first sequence and carries that sequence and the
  // op count.
  LogBuilder& begin(std::uint64_t first, std::uint32_t count) {
    return op(first, WalOp::BeginAtomicBatch{first, count});
  }
  // unit_end false builds commit markers that do not close a valid batch, so their end must not
  // count as an acceptable end.
  LogBuilder& commit(std::uint64_t first, std::uint32_t count, bool unit_end = true) {
    op(first, WalOp::CommitAtomicBatch{first, count});
    if (unit_end) unit_ends.push_back(bytes.size());
    return *this;
  }
  // A frame with the given payload (no sequence prefix added) and CRC.
  LogBuilder& raw(const Bytes& payload, std::optional<std::uint32_t> crc = std::nullopt) {
    // Frame layout: 4-byte length, 4-byte CRC of the payload, then the payload. This gives 8 bytes
    // of framing per frame. Passing crc replaces the computed checksum.
    Crc32Hasher hasher;
    hasher.update(std::span<const std::uint8_t>(payload));
    put_le(bytes, payload.size(), 4);
    put_le(bytes, crc.value_or(hasher.crc()), 4);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return *this;
  }
  // Appends bytes with no framing at all, to model partial or garbage frames.
  LogBuilder& tail(const Bytes& extra) {
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    return *this;
  }
};

// Builds the payload a framed op carries: an 8-byte sequence followed by the op bytes. raw() can
// then frame it without any checks.
Bytes seq_payload(std::uint64_t seq, const Bytes& op) {
  Bytes out;
  put_le(out, seq, 8);
  out.insert(out.end(), op.begin(), op.end());
  return out;
}

void write_file(const std::string& path, const Bytes& bytes) {
  // trunc replaces any earlier case's content at the same path.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Expected reasons embed the decoder's own message, so the test follows whatever wal_decode_op
// reports.
std::string decode_error_text(const Bytes& op) {
  auto decoded = wal_decode_op(op);
  EXPECT_FALSE(decoded);
  return decoded ? std::string() : decoded.error().display();
}

// One expected WalFileScan per damaged log. durable_len is the prefix replay keeps, and
// bytes_checked is how far the walk read.
struct ScanCase {
  std::string name;
  Bytes bytes;
  WalScanStatus status;
  std::string reason;
  std::uint64_t durable_len;
  std::uint64_t records_checked;
  std::uint64_t bytes_checked;
};

std::vector<ScanCase> scan_cases() {
  std::vector<ScanCase> cases;
  // When checked is omitted, the scan is expected to have read the whole file.
  auto add = [&](std::string name, const LogBuilder& log, WalScanStatus status, std::string reason,
                 std::uint64_t durable, std::uint64_t records, std::optional<std::uint64_t> checked = std::nullopt) {
    cases.push_back(
        {std::move(name), log.bytes, status, std::move(reason), durable, records, checked.value_or(log.bytes.size())});
  };
  using S = WalScanStatus;

  {
    LogBuilder empty;
    // A zero-byte file has no header at all and still counts as clean with nothing durable.
    empty.bytes.clear();
    add("empty file", empty, S::Clean, "", 0, 0, 0);
    LogBuilder five;
    // Five bytes is shorter than the 8-byte header, so the file is corrupt rather than torn.
    five.bytes.resize(5);
    add("five bytes", five, S::Corrupt, "WAL file too small for header", 0, 0, 5);
  }
  add("header only", LogBuilder(), S::Clean, "", 8, 0);
  {
    LogBuilder magic;
    // Changing the first header byte breaks the magic. The scan stops after the 8 header bytes, so
    // the plain frame after it is never read.
    magic.bytes[0] = 'X';
    magic.plain(1);
    add("bad magic", magic, S::Corrupt,
        "corrupt WAL: invalid WAL magic: expected [86, 76, 82, 84], got [88, 76, 82, 84]", 0, 0, 8);
    LogBuilder version;
    // The byte at index 4 is the one the version check reports.
    version.bytes[4] = 4;
    add("bad version", version, S::Corrupt, "corrupt WAL: unsupported WAL version: expected 3, got 4", 0, 0, 8);
  }
  {
    // Sequence numbers outside batches are not checked for order.
    LogBuilder log;
    // Sequences 9, 3, 3 still scan clean, with all three records counted.
    log.plain(9).plain(3).plain(3);
    add("plain ops in any order", log, S::Clean, "", log.size(), 3);
  }
  {
    LogBuilder log;
    log.plain(1);
    const std::uint64_t durable = log.size();
    log.plain(2);
    LogBuilder cut = log;
    // Dropping 3 bytes cuts the second frame inside its payload. Only the first frame stays
    // durable.
    cut.bytes.resize(cut.bytes.size() - 3);
    add("last frame cut in its payload", cut, S::Trailing, "partial WAL frame payload at end of file", durable, 1);
    // Two bytes where a 4-byte length belongs.
    LogBuilder len = LogBuilder().plain(1).tail({0x10, 0x00});
    add("partial frame length", len, S::Trailing, "partial WAL frame length at end of file", durable, 1);
    // Four length bytes followed by only 2 of the 4 CRC bytes.
    LogBuilder crc = LogBuilder().plain(1).tail({0x19, 0, 0, 0, 0xAA, 0xBB});
    add("partial frame CRC", crc, S::Trailing, "partial WAL frame CRC at end of file", durable, 1);
    // Damage with a valid frame after it is no torn tail: replay refuses it, so the scrub calls it corrupt.
    LogBuilder zero = LogBuilder().plain(1).tail({0, 0, 0, 0, 0, 0, 0, 0}).plain(2);
    add("zero-length frame", zero, S::Corrupt,
        fmt::format("damaged at offset {}: zero-length WAL frame; a valid frame follows at offset {}", durable,
                    durable + 8),
        durable, 1, durable + 4);
    // The same empty frame with nothing valid after it is a trailing tail, not corruption.
    add("zero-length frame at the end", LogBuilder().plain(1).tail({0, 0, 0, 0, 0, 0, 0, 0}), S::Trailing,
        "zero-length WAL frame", durable, 1, durable + 4);
    // The 4 length bytes name a payload one byte over the maximum given in the message. The next
    // valid frame starts right after them, at durable + 4.
    LogBuilder huge = LogBuilder().plain(1).tail({0x01, 0x00, 0x00, 0x04}).plain(2);
    add("frame longer than the maximum", huge, S::Corrupt,
        fmt::format("damaged at offset {}: WAL frame payload length 67108865 exceeds maximum 67108864; a valid frame "
                    "follows at offset {}",
                    durable, durable + 4),
        durable, 1, durable + 4);
  }
  {
    LogBuilder log;
    log.plain(1);
    const std::uint64_t durable = log.size();
    log.plain(2).plain(3);
    // All three plain frames have the same size F. With durable = 8 + F and size = 8 + 3F, the
    // midpoint gives 8 + 2F, the end of the second frame.
    const std::uint64_t second_end = durable + (log.size() - durable) / 2;
    LogBuilder flipped = log;
    flipped.bytes[second_end - 1] ^= 0x40;  // last payload byte of the second frame
    add("flipped payload byte", flipped, S::Corrupt,
        fmt::format("damaged at offset {}: WAL frame CRC mismatch; a valid frame follows at offset {}", durable,
                    second_end),
        durable, 1, second_end);
    LogBuilder flipped_last = log;
    // The same flip in the final frame has no valid frame after it, so it is a trailing tail. The
    // first two frames stay durable.
    flipped_last.bytes.back() ^= 0x40;
    add("flipped payload byte in the last frame", flipped_last, S::Trailing, "WAL frame CRC mismatch", second_end, 2);
  }
  {
    // A 5-byte payload cannot hold the 8-byte sequence prefix.
    LogBuilder short_payload = LogBuilder().plain(1).raw({1, 2, 3, 4, 5});
    add("payload shorter than its sequence", short_payload, S::Trailing, "WAL frame is missing engine sequence prefix",
        LogBuilder().plain(1).size(), 1);
    // A payload that is only a sequence has no tag byte, and the scan reports that the same way as
    // an unknown tag.
    LogBuilder seq_only = LogBuilder().raw(seq_payload(4, {}));
    add("payload of only a sequence", seq_only, S::Trailing, "unknown WAL operation tag", 8, 0);
    LogBuilder tag9 = LogBuilder().raw(seq_payload(4, {9, 0, 0}));
    add("unknown tag", tag9, S::Trailing, "unknown WAL operation tag", 8, 0);
    const Bytes bad_begin{7, 1, 0, 0};
    // The marker bytes pass the frame checks but are rejected as an atomic marker. They sit at the
    // end of the file, so they form a trailing tail.
    LogBuilder marker = LogBuilder().plain(1).op_bytes(2, bad_begin);
    add("malformed begin marker", marker, S::Trailing, "malformed WAL atomic marker", LogBuilder().plain(1).size(), 1);
    const Bytes bad_node{1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // This frame's CRC is right but its op does not decode, and plain(3) follows. The walk calls
    // it corrupt and stops right after the bad frame.
    LogBuilder node = LogBuilder().plain(1).op_bytes(2, bad_node).plain(3);
    add("checksummed node op that does not decode", node, S::Corrupt,
        "failed to decode WAL record: " + decode_error_text(bad_node), LogBuilder().plain(1).size(), 1,
        LogBuilder().plain(1).op_bytes(2, bad_node).size());
  }
  {
    LogBuilder batch;
    // plain() inside the batch recorded unit ends for seq 10 and 11. The resize below keeps only
    // the header end and the end of plain(1).
    batch.plain(1).begin(10, 2).plain(10, 7).plain(11, 8);
    batch.unit_ends.resize(2);  // the batch's ops are no unit ends
    // Only the commit closes the unit. The five records are the plain op, begin, two ops and
    // commit.
    batch.commit(10, 2);
    add("complete batch", batch, S::Clean, "", batch.size(), 5);

    LogBuilder open_batch;
    open_batch.plain(1);
    const std::uint64_t before_begin = open_batch.size();
    open_batch.begin(10, 2).op(10, WalOp::DeleteNode{7, 5}).op(11, WalOp::DeleteNode{8, 5});
    // An unterminated batch rolls back to just before its begin. The four records read still count
    // as checked.
    add("batch without its commit marker", open_batch, S::Trailing, "incomplete WAL atomic batch at end of file",
        before_begin, 4);

    // The second begin arrives inside an open batch. Only the first begin is counted.
    LogBuilder nested = LogBuilder().begin(10, 2).begin(10, 2);
    add("nested begin", nested, S::Trailing, "nested WAL atomic batch begin", 8, 1);
    LogBuilder single = LogBuilder().begin(10, 1);
    // Neither a count of 1 nor a first sequence of 0 is accepted as a begin, so zero records are
    // counted and only the header is durable.
    add("begin with count 1", single, S::Trailing, "malformed WAL atomic batch begin marker", 8, 0);
    LogBuilder zero_first = LogBuilder().begin(0, 2);
    add("begin with first sequence 0", zero_first, S::Trailing, "malformed WAL atomic batch begin marker", 8, 0);
    LogBuilder lone_commit = LogBuilder().plain(1).commit(10, 2, false);
    add("commit without begin", lone_commit, S::Trailing, "WAL atomic batch commit without begin",
        LogBuilder().plain(1).size(), 1);
    // Begin says 2 and commit says 3. All three records before the commit count, but none are
    // durable.
    LogBuilder wrong_count =
        LogBuilder().begin(10, 2).op(10, WalOp::DeleteNode{7, 5}).op(11, WalOp::DeleteNode{8, 5}).commit(10, 3, false);
    add("commit count differs from begin", wrong_count, S::Trailing, "WAL atomic batch commit does not match begin", 8,
        3);
    // The commit comes after only one of the two ops.
    LogBuilder early = LogBuilder().begin(10, 2).op(10, WalOp::DeleteNode{7, 5}).commit(10, 2, false);
    add("commit before all ops", early, S::Trailing, "WAL atomic batch commit does not match begin", 8, 2);
    LogBuilder reordered =
        LogBuilder().begin(10, 2).op(11, WalOp::DeleteNode{7, 5}).op(10, WalOp::DeleteNode{8, 5}).commit(10, 2, false);
    // first_op is where the op with sequence 11 starts, and second_op is where the op with
    // sequence 10 starts. The damage is reported at the first and the walk resumes at the second.
    const std::uint64_t second_op = LogBuilder().begin(10, 2).op(11, WalOp::DeleteNode{7, 5}).size();
    const std::uint64_t first_op = LogBuilder().begin(10, 2).size();
    add("batch ops out of sequence", reordered, S::Corrupt,
        fmt::format("damaged at offset {}: WAL atomic batch sequence is not contiguous; a valid frame follows at "
                    "offset {}",
                    first_op, second_op),
        8, 1, second_op);
    // A frame that passed its checksum and does not decode is damaged content, not a torn tail, inside a
    // batch as well.
    const Bytes bad_node{1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Even with nothing after the undecodable op, damage inside a batch is corrupt, and the whole
    // file counts as checked.
    LogBuilder in_batch = LogBuilder().begin(10, 2).op_bytes(10, bad_node);
    add("undecodable op inside a batch", in_batch, S::Corrupt,
        "failed to decode WAL record: " + decode_error_text(bad_node), 8, 1);
    LogBuilder extra = LogBuilder()
                           .begin(10, 2)
                           .op(10, WalOp::DeleteNode{7, 5})
                           .op(11, WalOp::DeleteNode{8, 5})
                           .op(12, WalOp::DeleteNode{9, 5});
    // The op with sequence 12 is a third op in a batch of two. The begin and the first two ops are
    // the three records counted.
    add("more ops than the batch counts", extra, S::Trailing, "WAL atomic batch sequence is not contiguous", 8, 3);
    LogBuilder overflow =
        LogBuilder().begin(UINT64_MAX, 2).op(UINT64_MAX, WalOp::DeleteNode{7, 5}).op(0, WalOp::DeleteNode{8, 5});
    add("batch sequence wraps around", overflow, S::Trailing, "WAL atomic batch sequence is not contiguous", 8, 2);
  }
  return cases;
}

TEST(ScrubWalTest, ScanClassifiesEveryKindOfDamage) {
  const std::string dir = make_temp_dir();
  // Every case reuses one path, and write_file truncates it first.
  for (const ScanCase& c : scan_cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/wal_1.wal";
    write_file(path, c.bytes);
    const WalFileScan scan = scan_wal_file(posix_file_system(), path);
    EXPECT_EQ(scan.status, c.status);
    EXPECT_EQ(scan.reason, c.reason);
    EXPECT_EQ(scan.file_len, c.bytes.size());
    EXPECT_EQ(scan.durable_len, c.durable_len);
    EXPECT_EQ(scan.records_checked, c.records_checked);
    EXPECT_EQ(scan.bytes_checked, c.bytes_checked);
  }
}

// Cutting a log anywhere leaves exactly what replay keeps: the scrub's durable length agrees with the
// reader's valid length at every cut point, and only cuts at a unit end scan clean.
TEST(ScrubWalTest, EveryCutPointAgreesWithReplay) {
  LogBuilder log;
  // Two plain ops, a three-op batch and a final plain op. Inside the batch, only the commit's end
  // is a unit end.
  log.plain(1)
      .plain(2)
      .begin(3, 3)
      .op(3, WalOp::DeleteNode{7, 5})
      .op(4, WalOp::DeleteNode{8, 5})
      .op(5, WalOp::DeleteNode{9, 5});
  log.commit(3, 3);
  log.plain(6);
  const std::string dir = make_temp_dir();
  // The file is named as generation 4 so wal_read_generation can read the same bytes.
  const std::string path = join_path(dir, wal_generation_file_name(4));
  // The loop tries every prefix length, from 0 to the full size inclusive.
  for (std::size_t cut = 0; cut <= log.bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    write_file(path, Bytes(log.bytes.begin(), log.bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
    const WalFileScan scan = scan_wal_file(posix_file_system(), path);
    // The walk reads every byte it is given, whatever it decides.
    EXPECT_EQ(scan.bytes_checked, cut);
    auto replayed = wal_read_generation(posix_file_system(), dir, 4);
    // A cut inside the 8-byte header fails replay and is corrupt, while cut 0 (an empty file) is
    // read as an empty log.
    if (cut > 0 && cut < kWalHeaderSize) {
      EXPECT_FALSE(replayed);
      EXPECT_EQ(scan.status, WalScanStatus::Corrupt);
      continue;
    }
    ASSERT_TRUE(replayed) << replayed.error().display();
    EXPECT_EQ(scan.durable_len, replayed->valid_length);
    const bool at_unit_end =
        cut == 0 || std::find(log.unit_ends.begin(), log.unit_ends.end(), cut) != log.unit_ends.end();
    EXPECT_EQ(scan.status, at_unit_end ? WalScanStatus::Clean : WalScanStatus::Trailing) << scan.reason;
  }
}

// Random byte flips never crash the walk, and whenever replay accepts the damaged file the scrub keeps the
// same prefix and does not call it corrupt.
TEST(ScrubWalTest, RandomFlipsMatchReplay) {
  LogBuilder log;
  // Six plain ops with sequences and node ids 1 to 6, then a batch of sequences 7 and 8.
  for (std::uint64_t s = 1; s <= 6; ++s) log.plain(s, s);
  log.begin(7, 2).op(7, WalOp::DeleteNode{1, 5}).op(8, WalOp::DeleteNode{2, 5}).commit(7, 2);
  const std::string dir = make_temp_dir();
  const std::string path = join_path(dir, wal_generation_file_name(2));
  // The seed goes into the trace so a failing round can be replayed.
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 300; ++round) {
    Bytes damaged = log.bytes;
    const int flips = 1 + static_cast<int>(rng() % 3);
    // Each XOR value is 1 to 255, so each single flip changes its byte. Two flips on the same byte
    // can cancel out.
    for (int f = 0; f < flips; ++f) damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    write_file(path, damaged);
    const WalFileScan scan = scan_wal_file(posix_file_system(), path);
    EXPECT_LE(scan.durable_len, damaged.size());
    EXPECT_LE(scan.bytes_checked, damaged.size());
    auto replayed = wal_read_generation(posix_file_system(), dir, 2);
    // Whenever replay accepts the damaged file, the scrub must keep the same prefix. Whenever
    // replay rejects it, the scrub must say corrupt.
    if (replayed) {
      EXPECT_EQ(scan.durable_len, replayed->valid_length);
      EXPECT_NE(scan.status, WalScanStatus::Corrupt) << scan.reason;
    } else {
      EXPECT_EQ(scan.status, WalScanStatus::Corrupt) << replayed.error().display();
    }
  }
}

// Read failures are corrupt (they are not the end of the log), each named by the read that failed.
TEST(ScrubWalTest, ReadFailuresAreCorrupt) {
  FaultInjectingFileSystem fs;
  // The fault-injecting file system holds the log in memory, so faults can target single reads of
  // wal_1.
  ASSERT_TRUE(fs.create_dir("/db", true));
  LogBuilder log;
  log.plain(1);
  Bytes big_op{1};  // a node op whose body fills several read buffers; it never decodes: the read fails first
  big_op.resize(20000, 0x5A);
  log.op_bytes(2, big_op);
  fs.put_durable_file("/db/wal_1.wal", log.bytes);

  struct Case {
    std::uint64_t failing_read;
    std::string reason;
  };
  // Expected reasons end with the engine's message for EIO.
  const std::string eio = EngineError::io_errno(EIO).message();
  for (const Case& c :
       {Case{1, "I/O error reading WAL header: " + eio}, Case{2, "I/O error reading WAL frame payload: " + eio}}) {
    SCOPED_TRACE(c.failing_read);
    // Faults are cleared before each case so only one read fails.
    fs.clear_faults();
    fs.inject(FileFault::on(FileOpKind::Read, c.failing_read).on_path("wal_1"));
    const WalFileScan scan = scan_wal_file(fs, "/db/wal_1.wal");
    EXPECT_EQ(scan.status, WalScanStatus::Corrupt);
    EXPECT_EQ(scan.reason, c.reason);
  }
  fs.clear_faults();
  // Open and size faults get their own reasons, distinct from read failures.
  fs.inject(FileFault::on(FileOpKind::Open).on_path("wal_1"));
  EXPECT_EQ(scan_wal_file(fs, "/db/wal_1.wal").reason, "cannot open WAL file: " + eio);
  fs.clear_faults();
  fs.inject(FileFault::on(FileOpKind::Size).on_path("wal_1"));
  EXPECT_EQ(scan_wal_file(fs, "/db/wal_1.wal").reason, "cannot stat WAL file: " + eio);
}

// Only the id is set, which is enough for the manifest's segment list.
SegmentInfo segment_info(std::uint64_t id) {
  SegmentInfo info;
  info.id = id;
  return info;
}

// Builds a pending flush epoch tying epoch id to a WAL generation, with the segment it published,
// if any.
FlushEpochMeta epoch(std::uint64_t id, std::uint64_t generation, FlushEpochState state,
                     std::optional<std::uint64_t> segment) {
  FlushEpochMeta meta;
  meta.epoch_id = id;
  meta.wal_generation_id = generation;
  meta.state = state;
  meta.segment_id = segment;
  return meta;
}

// The severity of a missing generation follows its role and, for a published epoch, whether its segment is
// safely there.
TEST(ScrubWalTest, MissingGenerationSeverityFollowsRole) {
  const std::string dir = make_temp_dir();
  // The clean result has no findings. The damaged one has one component finding for the same
  // segment 5.
  const SegmentScrubResult clean{.segment_id = 5, .components_ok = 3, .bytes_digested = 10, .findings = {}};
  const SegmentScrubResult damaged{
      .segment_id = 5,
      .components_ok = 2,
      .bytes_digested = 10,
      .findings = {{"NodeRecords", "payload SHA-256 mismatch", ComponentScrubFindingKind::PayloadDigestMismatch}}};
  using P = FlushEpochState;
  struct Case {
    std::string name;
    std::vector<FlushEpochMeta> epochs;
    std::vector<SegmentInfo> segments;
    std::vector<SegmentScrubResult> results;
    // Index 0 is the active generation (9). Index 1 is the epoch's generation (3).
    std::size_t index;  // which generation-list entry is checked
    ScrubSeverity severity;
  };
  const std::vector<Case> cases = {
      // Every log after the first is created before a manifest names it: missing, it is damage even when
      // nothing is frozen.
      {"active, nothing frozen",
       {epoch(1, 3, P::PublishedPendingRetire, 5)},
       {segment_info(5)},
       {clean},
       0,
       ScrubSeverity::Error},
      {"active with a frozen epoch",
       {epoch(1, 3, P::FrozenPendingFlush, std::nullopt)},
       {},
       {},
       0,
       ScrubSeverity::Error},
      {"frozen epoch", {epoch(1, 3, P::FrozenPendingFlush, std::nullopt)}, {}, {}, 1, ScrubSeverity::Error},
      {"published, segment clean",
       {epoch(1, 3, P::PublishedPendingRetire, 5)},
       {segment_info(5)},
       {clean},
       1,
       ScrubSeverity::Warning},
      {"published, segment has a finding",
       {epoch(1, 3, P::PublishedPendingRetire, 5)},
       {segment_info(5)},
       {damaged},
       1,
       ScrubSeverity::Error},
      {"published, segment not listed",
       {epoch(1, 3, P::PublishedPendingRetire, 5)},
       {},
       {clean},
       1,
       ScrubSeverity::Error},
      {"published, listed segment without result",
       {epoch(1, 3, P::PublishedPendingRetire, 5)},
       {segment_info(5)},
       {},
       1,
       ScrubSeverity::Error},
      {"published without segment id",
       {epoch(1, 3, P::PublishedPendingRetire, std::nullopt)},
       {},
       {},
       1,
       ScrubSeverity::Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No log files are written, so every referenced generation is missing. Only the grade depends
    // on the case.
    ManifestState manifest = ManifestState::new_database();
    manifest.active_wal_generation_id = 9;
    manifest.pending_flush_epochs = c.epochs;
    manifest.segments = c.segments;
    const auto refs = wal_generation_refs(manifest);
    const auto results = scrub_wal(dir, manifest, c.results, refs);
    ASSERT_EQ(results.size(), refs.size());
    const WalScrubResult& r = results[c.index];
    const std::string name = wal_generation_file_name(refs[c.index].generation_id);
    ASSERT_EQ(r.findings.size(), 1u);
    // Every missing generation yields exactly one WalMissing finding naming the file and its full
    // path. The severity comes from the case.
    EXPECT_EQ(r.findings[0], (DatabaseScrubFinding{name,
                                                   fmt::format("manifest references missing WAL generation {} at {}",
                                                               refs[c.index].generation_id, join_path(dir, name)),
                                                   c.severity, DatabaseScrubFindingKind::WalMissing}));
    // A missing file leaves both counters at zero.
    EXPECT_EQ(r.file_len, 0u);
    EXPECT_EQ(r.bytes_checked, 0u);
  }

  // Log 0 of a new database: an older release named it before creating it (next_wal_generation_id 0), so
  // its absence is a warning unless the manifest's own figures show commits; this release counts it as
  // allocated first (next_wal_generation_id 1), and then it must be there.
  struct FirstLog {
    std::uint64_t next_generation;
    std::uint64_t next_engine_seq;
    ScrubSeverity severity;
  };
  for (const FirstLog& c : {FirstLog{0, 0, ScrubSeverity::Warning}, FirstLog{0, 20, ScrubSeverity::Error},
                            FirstLog{1, 0, ScrubSeverity::Error}}) {
    SCOPED_TRACE(::testing::Message() << c.next_generation << " " << c.next_engine_seq);
    ManifestState manifest = ManifestState::new_database();
    // A new database with no epochs references only its first log.
    manifest.next_wal_generation_id = c.next_generation;
    manifest.next_engine_seq = c.next_engine_seq;
    const auto refs = wal_generation_refs(manifest);
    const auto results = scrub_wal(dir, manifest, {}, refs);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results[0].findings.size(), 1u);
    EXPECT_EQ(results[0].findings[0].kind, DatabaseScrubFindingKind::WalMissing);
    EXPECT_EQ(results[0].findings[0].severity, c.severity);
  }
}

// Files present but damaged: an empty file is "missing", a corrupt one is graded by role, trailing bytes are
// always a warning. Counters and the result's identity fields come through.
TEST(ScrubWalTest, PresentGenerationsAreGradedByScanStatus) {
  const std::string dir = make_temp_dir();
  ManifestState manifest = ManifestState::new_database();
  manifest.active_wal_generation_id = 4;
  // Two published epochs, on generations 2 and 3, both point at segment 5, which scrubs clean.
  manifest.segments = {segment_info(5)};
  manifest.pending_flush_epochs = {epoch(1, 2, FlushEpochState::PublishedPendingRetire, 5),
                                   epoch(2, 3, FlushEpochState::PublishedPendingRetire, 5)};
  const std::vector<SegmentScrubResult> segments{
      {.segment_id = 5, .components_ok = 1, .bytes_digested = 0, .findings = {}}};

  write_file(dir + "/wal_2.wal", {});                    // published, empty
  write_file(dir + "/wal_3.wal", Bytes{1, 2, 3, 4, 5});  // published, too short: corrupt, segment clean
  LogBuilder torn;
  torn.plain(1).plain(2);
  // Dropping the last byte tears the second frame, so only the first plain op stays durable.
  torn.bytes.pop_back();
  write_file(dir + "/wal_4.wal", torn.bytes);  // active, torn tail

  // Results come in reference order: active generation 4, then epoch 1's generation 2, then epoch
  // 2's generation 3.
  const auto results = scrub_wal(dir, manifest, segments, wal_generation_refs(manifest));
  ASSERT_EQ(results.size(), 3u);

  const WalScrubResult& active = results[0];
  EXPECT_EQ(active.role, WalGenerationRole::Active);
  EXPECT_EQ(active.epoch_id, std::nullopt);
  EXPECT_EQ(active.file_len, torn.size());
  EXPECT_EQ(active.durable_len, LogBuilder().plain(1).size());
  // trailing_bytes is file_len minus durable_len, which here is the whole torn second frame.
  EXPECT_EQ(active.trailing_bytes, torn.size() - LogBuilder().plain(1).size());
  EXPECT_EQ(active.records_checked, 1u);
  EXPECT_EQ(active.bytes_checked, torn.size());
  EXPECT_EQ(active.findings,
            (std::vector<DatabaseScrubFinding>{
                {"wal_4.wal",
                 fmt::format("WAL generation 4 has recoverable trailing bytes after durable offset {}: partial WAL "
                             "frame payload at end of file",
                             LogBuilder().plain(1).size()),
                 ScrubSeverity::Warning, DatabaseScrubFindingKind::WalTrailingBytes}}));

  const WalScrubResult& empty = results[1];
  EXPECT_EQ(empty.role, WalGenerationRole::PublishedPendingRetire);
  EXPECT_EQ(empty.epoch_id, 1u);
  EXPECT_EQ(empty.segment_id, 5u);
  // The zero sum shows each of the four counters is zero for the zero-byte file.
  EXPECT_EQ(empty.file_len + empty.durable_len + empty.records_checked + empty.bytes_checked, 0u);
  EXPECT_EQ(empty.findings,
            (std::vector<DatabaseScrubFinding>{{"wal_2.wal", "WAL generation 2 exists but is zero bytes",
                                                ScrubSeverity::Warning, DatabaseScrubFindingKind::WalMissing}}));

  const WalScrubResult& short_file = results[2];
  EXPECT_EQ(short_file.bytes_checked, 5u);
  EXPECT_EQ(short_file.durable_len, 0u);
  EXPECT_EQ(short_file.trailing_bytes, 5u);
  // A corrupt published generation whose segment scrubbed clean is only a warning.
  EXPECT_EQ(
      short_file.findings,
      (std::vector<DatabaseScrubFinding>{{"wal_3.wal", "WAL generation 3 is corrupt: WAL file too small for header",
                                          ScrubSeverity::Warning, DatabaseScrubFindingKind::WalCorrupt}}));

  // The same short file as the active generation is an error.
  manifest.active_wal_generation_id = 3;
  // With no epochs left, generation 3 is the only reference, and it is now the active one.
  manifest.pending_flush_epochs.clear();
  const auto active_short = scrub_wal(dir, manifest, segments, wal_generation_refs(manifest));
  ASSERT_EQ(active_short.size(), 1u);
  ASSERT_EQ(active_short[0].findings.size(), 1u);
  EXPECT_EQ(active_short[0].findings[0].severity, ScrubSeverity::Error);
}

// Things that are not plain files: a directory where a log should be cannot be read, a self-referencing
// link cannot even be examined. Both are corrupt, never a crash or an error of the call.
TEST(ScrubWalTest, UnexaminableFilesAreCorrupt) {
  const std::string dir = make_temp_dir();
  // A directory named like a log passes stat, and reading its header fails with EISDIR.
  std::filesystem::create_directory(dir + "/wal_1.wal");
  // A link to itself cannot be examined at all, so stat fails with ELOOP.
  std::filesystem::create_symlink(dir + "/wal_2.wal", dir + "/wal_2.wal");
  ManifestState manifest = ManifestState::new_database();
  manifest.active_wal_generation_id = 1;
  manifest.pending_flush_epochs = {epoch(1, 2, FlushEpochState::FrozenPendingFlush, std::nullopt)};
  const auto results = scrub_wal(dir, manifest, {}, wal_generation_refs(manifest));
  ASSERT_EQ(results.size(), 2u);
  ASSERT_EQ(results[0].findings.size(), 1u);
  EXPECT_EQ(results[0].findings[0].kind, DatabaseScrubFindingKind::WalCorrupt);
  EXPECT_EQ(results[0].findings[0].severity, ScrubSeverity::Error);
  EXPECT_EQ(results[0].findings[0].detail,
            "WAL generation 1 is corrupt: I/O error reading WAL header: " + EngineError::io_errno(EISDIR).message());
  ASSERT_EQ(results[1].findings.size(), 1u);
  EXPECT_EQ(results[1].findings[0].detail, fmt::format("cannot stat WAL generation 2 at {}/wal_2.wal: {}", dir,
                                                       EngineError::io_errno(ELOOP).message()));
  EXPECT_EQ(results[1].findings[0].kind, DatabaseScrubFindingKind::WalCorrupt);
  // A generation that could not be examined reports no length.
  EXPECT_EQ(results[1].file_len, 0u);
}

// One generation under two roles is examined once per listing, and each result ends with the conflict.
TEST(ScrubWalTest, GenerationUnderTwoRolesIsAConflict) {
  const std::string dir = make_temp_dir();
  write_file(dir + "/wal_6.wal", LogBuilder().plain(1).bytes);
  ManifestState manifest = ManifestState::new_database();
  manifest.active_wal_generation_id = 6;
  // Generation 6 is active and also frozen twice, which is two different roles. Generation 7 is
  // frozen twice, which is one role.
  manifest.pending_flush_epochs = {epoch(1, 6, FlushEpochState::FrozenPendingFlush, std::nullopt),
                                   epoch(2, 6, FlushEpochState::FrozenPendingFlush, std::nullopt),
                                   epoch(3, 7, FlushEpochState::FrozenPendingFlush, std::nullopt),
                                   epoch(4, 7, FlushEpochState::FrozenPendingFlush, std::nullopt)};
  // Generation 7 holds only a header, so it would scan clean.
  write_file(dir + "/wal_7.wal", LogBuilder().bytes);
  const auto results = scrub_wal(dir, manifest, {}, wal_generation_refs(manifest));
  // One result per listing: the active generation plus four epochs.
  ASSERT_EQ(results.size(), 5u);
  const DatabaseScrubFinding conflict{"wal_6.wal",
                                      "WAL generation 6 is referenced by multiple manifest roles: Active, "
                                      "FrozenPendingFlush",
                                      ScrubSeverity::Error, DatabaseScrubFindingKind::WalCorrupt};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].findings, std::vector<DatabaseScrubFinding>{conflict});
    // The conflict is added after each listing's own scan, so each listing still checked the one
    // record.
    EXPECT_EQ(results[i].records_checked, 1u);
  }
  // The same role twice is no conflict.
  EXPECT_TRUE(results[3].findings.empty());
  EXPECT_TRUE(results[4].findings.empty());
}

// A database written through the engine scrubs clean, while it is open and after a close that leaves its
// commits in the log; damage to its active log shows up as the finding replay would act on.
TEST(ScrubWalTest, EngineWrittenLogScrubsCleanUntilDamaged) {
  const std::string dir = make_temp_dir();
  EngineHandle engine = testing::open_or_die(dir, testing::immediate_options());
  ASSERT_TRUE(engine);
  auto ids = testing::commit(engine,
                             {WalOp::EnsureNodeLabel{"Person", 0}, testing::node_op(1, "a"), testing::node_op(1, "b")});
  ASSERT_TRUE(ids) << ids.error().display();
  ASSERT_TRUE(testing::commit(engine, {testing::node_op(1, "c")}));

  // The manifest is reread from disk for each scrub, so later scrubs see the state after close.
  auto scrub_now = [&] {
    const ManifestState manifest = testing::manifest_on_disk(dir);
    return scrub_wal(dir, manifest, {}, wal_generation_refs(manifest));
  };
  const auto while_open = scrub_now();
  ASSERT_FALSE(while_open.empty());
  EXPECT_EQ(while_open[0].findings, std::vector<DatabaseScrubFinding>{});
  // The open engine's log must already hold at least the two commits, fully durable with nothing
  // trailing.
  EXPECT_GE(while_open[0].records_checked, 2u);
  EXPECT_EQ(while_open[0].durable_len, while_open[0].file_len);

  // The close leaves the commits in the log, so the scrub after it checks the same number of
  // records.
  ASSERT_TRUE(engine->close(/*force=*/true));
  const auto closed = scrub_now();
  ASSERT_FALSE(closed.empty());
  EXPECT_EQ(closed[0].findings, std::vector<DatabaseScrubFinding>{});
  EXPECT_EQ(closed[0].records_checked, while_open[0].records_checked);

  const ManifestState manifest = testing::manifest_on_disk(dir);
  const std::string log_path = join_path(dir, wal_generation_file_name(manifest.active_wal_generation_id));
  const std::uint64_t len = std::filesystem::file_size(log_path);
  // Cutting one byte tears the last frame. The scan drops that record and reports the remainder as
  // trailing bytes.
  std::filesystem::resize_file(log_path, len - 1);
  const auto torn = scrub_now();
  ASSERT_EQ(torn[0].findings.size(), 1u);
  EXPECT_EQ(torn[0].findings[0].kind, DatabaseScrubFindingKind::WalTrailingBytes);
  EXPECT_EQ(torn[0].findings[0].severity, ScrubSeverity::Warning);
  EXPECT_EQ(torn[0].records_checked, closed[0].records_checked - 1);
  EXPECT_EQ(torn[0].trailing_bytes, len - 1 - torn[0].durable_len);
}

}  // namespace
}  // namespace velvaroot
