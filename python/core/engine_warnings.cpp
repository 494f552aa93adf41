#include "core/engine_warnings.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "api/warnings.hpp"

namespace velvaroot::py {

namespace {

// More than this many unissued lines (a thread reporting in a loop while nobody calls in) are counted
// instead of kept.
constexpr std::size_t kQueuedWarnings = 256;

struct WarningQueue {
  std::mutex mutex;
  std::deque<std::string> lines;
  std::uint64_t dropped = 0;
};

// Never freed: engine threads may still report while the process exits.
WarningQueue& queue() {
  static WarningQueue* const instance = new WarningQueue;
  return *instance;
}

std::atomic<bool> g_queued{false};
std::atomic<PyObject*> g_warning_class{nullptr};

void queue_engine_warning(std::string_view line) noexcept {
  try {
    WarningQueue& q = queue();
    std::lock_guard lock(q.mutex);
    if (q.lines.size() < kQueuedWarnings) {
      q.lines.emplace_back(line);
    } else {
      ++q.dropped;
    }
    g_queued.store(true, std::memory_order_release);
  } catch (...) {
    // Out of memory while queueing: the line is lost, as a line on a full pipe would be.
  }
}

// The oldest queued line (or the count of dropped ones once the lines are out); false when none is left.
bool take_line(std::string& out) {
  WarningQueue& q = queue();
  std::lock_guard lock(q.mutex);
  if (!q.lines.empty()) {
    out = std::move(q.lines.front());
    q.lines.pop_front();
  } else if (q.dropped != 0) {
    out = fmt::format("{} more engine warnings were dropped while nobody called into the module", q.dropped);
    q.dropped = 0;
  } else {
    g_queued.store(false, std::memory_order_relaxed);
    return false;
  }
  if (q.lines.empty() && q.dropped == 0) g_queued.store(false, std::memory_order_relaxed);
  return true;
}

}  // namespace

PyObject* velvaroot_warning_class() noexcept {
  if (PyObject* existing = g_warning_class.load(std::memory_order_acquire)) return existing;
  PyObject* created = PyErr_NewExceptionWithDoc(
      "velvaroot.VelvaRootWarning",
      "Category of the warnings the database engine issues: damage it worked around (a manifest it could\n"
      "not use, a missing segment) and failures of its background work (flushes, compactions, index builds,\n"
      "log syncs). Filter or log them like any other warning.",
      PyExc_UserWarning, nullptr);
  if (created == nullptr) return nullptr;
  PyObject* expected = nullptr;
  if (!g_warning_class.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    Py_DECREF(created);
    return expected;
  }
  return created;
}

void route_engine_warnings_to_python() noexcept { set_warning_sink(&queue_engine_warning); }

PyStatus emit_engine_warnings() {
  if (!g_queued.load(std::memory_order_acquire)) return {};
  PyObject* category = velvaroot_warning_class();
  if (category == nullptr) return py_fail(PendingException::fetch());
  std::string line;
  while (take_line(line)) {
    if (PyErr_WarnEx(category, line.c_str(), 1) < 0) return py_fail(PendingException::fetch());
  }
  return {};
}

void emit_engine_warnings_keeping_error() noexcept {
  if (!g_queued.load(std::memory_order_acquire)) return;
  try {
    PendingException pending = PendingException::fetch();
    // A warning turned into an error is dropped: the call's own failure is what the caller must see.
    PyStatus warned = emit_engine_warnings();
    static_cast<void>(warned);
    std::move(pending).restore();
  } catch (...) {
    // Leaves the call's exception as it is; the warnings stay queued.
  }
}

}  // namespace velvaroot::py
