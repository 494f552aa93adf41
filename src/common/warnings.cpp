/*
 * Routes each warning line to one process-wide sink held as an atomic function pointer, and falls
 * back to stderr while none is installed. set_warning_sink swaps the pointer, and report_warning
 * loads it once per call.
 */
#include "common/warnings.hpp"

#include <atomic>
#include <cstdio>

namespace velvaroot {

namespace {

std::atomic<WarningSink> g_sink{nullptr};

void write_to_stderr(std::string_view line) noexcept {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  // Flushes after every line, so a warning is on stderr before the call returns.
  std::fflush(stderr);
}

}  // namespace

WarningSink set_warning_sink(WarningSink sink) noexcept { return g_sink.exchange(sink, std::memory_order_acq_rel); }

void report_warning(std::string_view line) noexcept {
  if (WarningSink sink = g_sink.load(std::memory_order_acquire)) {
    sink(line);
    return;
  }
  write_to_stderr(line);
}

}  // namespace velvaroot
