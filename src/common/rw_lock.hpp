// A reader-writer lock that lets a waiting writer in before new readers.
//
// std::shared_mutex on glibc prefers readers: while readers keep overlapping, a writer waits for as long as
// they keep coming, and the single writer thread of a memtable (the coordinator) stalls under read load. This
// lock queues new readers behind a waiting writer, so a writer waits for the readers already inside and no
// longer. The price: a thread must never take the shared side twice (a second shared lock behind a waiting
// writer would wait for that writer, which waits for the first).
#pragma once

#include <pthread.h>

namespace velvaroot {

class WriterPreferringRwLock {
 public:
  WriterPreferringRwLock() noexcept {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterPreferringRwLock() { pthread_rwlock_destroy(&lock_); }
  WriterPreferringRwLock(const WriterPreferringRwLock&) = delete;
  WriterPreferringRwLock& operator=(const WriterPreferringRwLock&) = delete;

  void lock() noexcept { pthread_rwlock_wrlock(&lock_); }
  void unlock() noexcept { pthread_rwlock_unlock(&lock_); }
  void lock_shared() noexcept { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() noexcept { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace velvaroot
