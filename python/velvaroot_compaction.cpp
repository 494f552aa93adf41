// VelvaRoot methods: ingest mode and compaction.
#include <optional>
#include <utility>

#include "engine/database.hpp"
#include "py_args.hpp"
#include "py_classes.hpp"
#include "py_dispatch.hpp"
#include "velvaroot_frame.hpp"

namespace velvaroot::py {

namespace {

// Python methods of VelvaRoot for ingest mode and compaction. Each method runs one Database call
// through with_engine and turns the outcome into a Python result with finish. end_ingest, compact
// and compact_with_progress all return the same optional CompactionStats, so they share
// compaction_result. compaction_methods hands the numbered table to whoever assembles the class.
constexpr const char* kIngestModeDoc = "ingest_mode($self)\n--\n\n";
constexpr const char* kEndIngestDoc = "end_ingest($self)\n--\n\n";
constexpr const char* kCompactDoc = "compact($self)\n--\n\n";
constexpr const char* kCompactWithProgressDoc = "compact_with_progress($self, callback)\n--\n\n";

// On success the method returns None; a failure from begin_ingest or with_engine passes through
// finish as it is.
PyResult<OwnedRef> velvaroot_ingest_mode(PyObject* self) {
  return finish(with_engine(self, [](Database& db) { return db.begin_ingest(); }), [] { return none_result(); });
}

// The optional stats go to optional_instance as they are, whether or not they hold a value.
PyResult<OwnedRef> compaction_result(PyResult<Result<std::optional<CompactionStats>>>&& outcome) {
  return finish(std::move(outcome), [](std::optional<CompactionStats>&& stats) {
    return optional_instance(g_compaction_stats_class, std::move(stats));
  });
}

PyResult<OwnedRef> velvaroot_end_ingest(PyObject* self) {
  return compaction_result(with_engine(self, [](Database& db) { return db.end_ingest(); }));
}

PyResult<OwnedRef> velvaroot_compact(PyObject* self) {
  return compaction_result(with_engine(self, [](Database& db) { return db.compact(); }));
}

PyResult<OwnedRef> velvaroot_compact_with_progress(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                   PyObject* kwnames) {
  // A function-local static, so the spec is parsed from the doc signature on the first call only.
  static const ArgumentSpec spec =
      ArgumentSpec::from_signature("VelvaRoot", "compact_with_progress", kCompactWithProgressDoc);
  PyResult<BoundArguments> bound = bind_fastcall(spec, args, nargs, kwnames);
  if (!bound) return py_fail(std::move(bound.error()));
  // The callable is checked by calling it, at the first report.
  OwnedRef callback = OwnedRef::borrow((*bound)[0]);
  // Without captures, so the engine can keep this function for as long as it likes; returning true
  // lets the run go on.
  CompactionProgressFn report = [](const CompactionProgressReport&) {
    // Reports reach Python once compaction runs on the calling thread; until then the engine refuses the
    // request before any report is made.
    return true;
  };
  // Capturing report by reference is fine here, because with_engine returns before report goes out
  // of scope.
  return compaction_result(with_engine(self, [&](Database& db) { return db.compact_with_progress(report); }));
}

const NumberedMethod kCompactionMethods[] = {
    {97, {"ingest_mode", noargs_method<velvaroot_ingest_mode>(), METH_NOARGS, kIngestModeDoc}},
    {98, {"end_ingest", noargs_method<velvaroot_end_ingest>(), METH_NOARGS, kEndIngestDoc}},
    {99, {"compact", noargs_method<velvaroot_compact>(), METH_NOARGS, kCompactDoc}},
    {100,
     {"compact_with_progress", fastcall_method<velvaroot_compact_with_progress>(), METH_FASTCALL | METH_KEYWORDS,
      kCompactWithProgressDoc}},
};

}  // namespace

std::span<const NumberedMethod> compaction_methods() { return kCompactionMethods; }

}  // namespace velvaroot::py
