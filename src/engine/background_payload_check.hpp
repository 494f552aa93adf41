// The pass that checks, after an open, the payload digests of the segments the database found on disk.
//
// A read hashes the components it touches before it is served (segment_reader.hpp), so the first read after
// an open costs what it reads rather than what the database holds. The rest is hashed here, on a thread of
// its own (the hashing itself runs on the CPU pool, largest payloads first), off every caller's path: a
// damaged component that no read has touched yet is found, recorded in its reader (known_damage then
// refuses every read of the segment, an optional one is set aside) and reported through the background
// error sink. Segments this process wrote were hashed as they were written and are not listed.
//
// The pass holds its segments alive while it runs. stop() makes it end after the payloads being hashed
// and waits for it; the close stops it before anything else, and the runtime's teardown again.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "engine/background_errors.hpp"

namespace velvaroot {

class SegmentReader;

class BackgroundPayloadCheck {
 public:
  // Starts the pass over `segments` (the order they are checked in); none when nothing is left to check.
  static std::shared_ptr<BackgroundPayloadCheck> start(std::vector<std::shared_ptr<const SegmentReader>> segments,
                                                       std::shared_ptr<BackgroundErrorSink> errors);
  ~BackgroundPayloadCheck();
  BackgroundPayloadCheck(const BackgroundPayloadCheck&) = delete;
  BackgroundPayloadCheck& operator=(const BackgroundPayloadCheck&) = delete;

  // Asks the pass to end after the payloads it is hashing and waits for its thread. Safe to repeat.
  void stop() noexcept;
  // True once the pass has checked every segment (false when it was stopped first).
  bool completed() const noexcept { return completed_.load(std::memory_order_acquire); }

  // A test seam: run on the pass's thread before it hashes anything (a test holds the pass there). Null
  // removes it.
  static void set_start_hook(std::function<void()> hook);

 private:
  BackgroundPayloadCheck() = default;
  void run(const std::vector<std::shared_ptr<const SegmentReader>>& segments, BackgroundErrorSink& errors);

  std::atomic<bool> stop_{false};
  std::atomic<bool> completed_{false};
  std::thread thread_;
};

}  // namespace velvaroot
