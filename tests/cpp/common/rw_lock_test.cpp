#include "common/rw_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace velvaroot
