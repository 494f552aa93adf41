// The two handle types callers hold on an open database: EngineHandle (a counted outside reference) and
// ReadGuard (an admitted read). The engine itself is in engine_state.hpp.
#pragma once

#include <memory>
#include <utility>

namespace velvaroot {

class DatabaseEngine;
struct ReadView;

// One counted outside reference to the engine (the database object's slot, a method call, a write
// transaction). Releasing the last one closes the database.
class EngineHandle {
 public:
  EngineHandle() = default;
  EngineHandle(const EngineHandle& other);
  EngineHandle(EngineHandle&& other) noexcept = default;
  EngineHandle& operator=(const EngineHandle& other);
  EngineHandle& operator=(EngineHandle&& other) noexcept;
  ~EngineHandle() { reset(); }

  // Releases the reference; the last outside handle runs the close on release first.
  void reset() noexcept;

  DatabaseEngine* get() const noexcept { return engine_.get(); }
  DatabaseEngine* operator->() const noexcept { return engine_.get(); }
  DatabaseEngine& operator*() const noexcept { return *engine_; }
  explicit operator bool() const noexcept { return engine_ != nullptr; }

 private:
  friend class DatabaseEngine;
  // Adopts a reference that has already been counted.
  explicit EngineHandle(std::shared_ptr<DatabaseEngine> engine) noexcept : engine_(std::move(engine)) {}

  std::shared_ptr<DatabaseEngine> engine_;
};

// One admitted read: holds the view published at admission until released.
class ReadGuard {
 public:
  ReadGuard() = default;
  ReadGuard(ReadGuard&& other) noexcept = default;
  ReadGuard& operator=(ReadGuard&& other) noexcept;
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() { release(); }

  // Drops the view and ends the read.
  void release() noexcept;

  const ReadView& view() const noexcept { return *view_; }
  const std::shared_ptr<const ReadView>& view_ptr() const noexcept { return view_; }
  explicit operator bool() const noexcept { return engine_ != nullptr; }

 private:
  friend class DatabaseEngine;
  ReadGuard(std::shared_ptr<DatabaseEngine> engine, std::shared_ptr<const ReadView> view) noexcept
      : engine_(std::move(engine)), view_(std::move(view)) {}

  std::shared_ptr<DatabaseEngine> engine_;
  std::shared_ptr<const ReadView> view_;
};

}  // namespace velvaroot
