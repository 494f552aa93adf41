// A record payload written with the CPU pool is the payload written without it: the same bytes, the same
// refs, and on a bad source the same error, whichever position in which encoding window goes wrong.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/cpu_pool.hpp"
#include "segment/record_components.hpp"

namespace velvaroot {
namespace {

// Records of varying length (0 to 300 bytes, from the position), with ids that step by 3 unless a fault is
// planted: an id that breaks the order, or an encoding that fails, at one position.
class PlantedSource final : public RecordPayloadSource {
 public:
  explicit PlantedSource(std::uint64_t count) : count_(count) {}
  std::optional<std::uint64_t> out_of_order_at;
  std::optional<std::uint64_t> failing_at;

  std::uint64_t count() const override { return count_; }
  std::uint64_t id_at(std::uint64_t i) const override {
    return out_of_order_at == i ? 1 : 10 + 3 * i;  // 1 is below every earlier id
  }
  Status encode_at(std::uint64_t i, std::vector<std::uint8_t>& buffer) const override {
    if (failing_at == i) return fail(EngineError::serialization("planted failure at " + std::to_string(i)));
    buffer.assign((i * 7919) % 301, static_cast<std::uint8_t>(i));
    return {};
  }
  const char* kind_word() const override { return "node"; }

 private:
  std::uint64_t count_;
};

struct Written {
  std::vector<std::uint8_t> bytes;
  std::vector<RecordRef> refs;
  std::string error;  // empty when the write succeeded
};

Written write(const PlantedSource& source, CpuThreadPool* pool) {
  Written out;
  VectorPayloadSink sink(out.bytes);
  if (Status s = write_record_payload(source, sink, out.refs, pool); !s) out.error = s.error().display();
  return out;
}

void expect_same(const Written& serial, const Written& pooled) {
  EXPECT_EQ(serial.error, pooled.error);
  if (!serial.error.empty()) return;  // bytes already sunk before a failure are not part of the promise
  EXPECT_TRUE(serial.bytes == pooled.bytes);
  EXPECT_TRUE(serial.refs == pooled.refs);
}

TEST(RecordPayloadPool, SameBytesAndRefsAsTheSerialWrite) {
  // Counts around one block (1024 records) and one window (32 blocks), and several windows with a tail.
  for (const std::uint64_t count : {0u, 1u, 1024u, 1025u, 32u * 1024u, 32u * 1024u + 1u, 70'001u}) {
    SCOPED_TRACE(count);
    const PlantedSource source(count);
    const Written serial = write(source, nullptr);
    ASSERT_TRUE(serial.error.empty()) << serial.error;
    expect_same(serial, write(source, &cpu_thread_pool()));
  }
}

TEST(RecordPayloadPool, AFaultIsReportedAsTheSerialWriteReportsIt) {
  constexpr std::uint64_t kCount = 70'001;
  // Positions at a block's start and end, inside the second window, and the last record.
  for (const std::uint64_t at : {1u, 1023u, 1024u, 40'000u, 70'000u}) {
    for (const bool order_fault : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "at " << at << (order_fault ? " out of order" : " failing"));
      PlantedSource source(kCount);
      (order_fault ? source.out_of_order_at : source.failing_at) = at;
      const Written serial = write(source, nullptr);
      ASSERT_FALSE(serial.error.empty());
      expect_same(serial, write(source, &cpu_thread_pool()));
    }
  }
  // Both faults: the earlier position speaks, whichever kind it is.
  for (const auto& [order_at, fail_at] : {std::pair<std::uint64_t, std::uint64_t>{5'000, 5'001}, {5'001, 5'000}}) {
    PlantedSource source(kCount);
    source.out_of_order_at = order_at;
    source.failing_at = fail_at;
    const Written serial = write(source, nullptr);
    expect_same(serial, write(source, &cpu_thread_pool()));
    EXPECT_NE(serial.error.find(order_at < fail_at ? "ascending" : "planted"), std::string::npos) << serial.error;
  }
}

}  // namespace
}  // namespace velvaroot
