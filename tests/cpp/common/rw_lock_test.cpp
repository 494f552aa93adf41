#include "common/rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace velvaroot {
namespace {

// A reader that arrives while a writer waits queues behind the writer, so overlapping readers cannot keep
// the writer out.
TEST(WriterPreferringRwLock, WaitingWriterGoesBeforeNewReaders) {
  WriterPreferringRwLock lock;
  std::atomic<bool> written{false};
  std::atomic<int> reader_saw{-1};
  lock.lock_shared();
  std::thread writer([&] {
    lock.lock();
    written = true;
    lock.unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer is now waiting
  std::thread reader([&] {
    lock.lock_shared();
    reader_saw = written ? 1 : 0;
    lock.unlock_shared();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reader_saw.load(), -1);  // still queued behind the writer
  lock.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(reader_saw.load(), 1);
}

// Readers never see a half-done write, and every write lands, while four readers and two writers
// hammer the lock (the writers also contend with each other for the writer side).
TEST(WriterPreferringRwLock, ExcludesWritersFromReadersAndEachOther) {
  WriterPreferringRwLock lock;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> torn{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        lock.lock_shared();
        if (a != b) torn.fetch_add(1);
        lock.unlock_shared();
      }
    });
  }
  constexpr int kWritesPerWriter = 20000;
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kWritesPerWriter; ++i) {
        lock.lock();
        ++a;
        ++b;
        lock.unlock();
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0u);
  EXPECT_EQ(a, 2u * kWritesPerWriter);
  EXPECT_EQ(b, a);
}

}  // namespace
}  // namespace velvaroot
