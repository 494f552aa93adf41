// VelvaRoot methods: ingest mode and compaction.
#include <mutex>
#include <optional>
#include <utility>

#include "api/database.hpp"
#include "core/doc_text.hpp"
#include "core/py_args.hpp"
#include "core/py_classes.hpp"
#include "core/py_dispatch.hpp"
#include "core/velvaroot_frame.hpp"

namespace velvaroot::py {

namespace {

constexpr const char* kIngestModeDoc =
    "ingest_mode($self)\n--\n\n"
    "Enter ingest mode: suspend automatic background compaction during a bulk load.\n"
    "\n"
    "Calling it again changes nothing. Ingest mode is not persisted: a reopened database compacts as\n"
    "its compact_after_n_flushes option says. End it with end_ingest().\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_ENGINE;
constexpr const char* kEndIngestDoc =
    "end_ingest($self)\n--\n\n"
    "Leave ingest mode (restoring automatic compaction) and compact now, as compact() does.\n"
    "\n"
    "Returns:\n"
    "    CompactionStats | None: the statistics of the compaction, or None when fewer than two\n"
    "    segments exist.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_ENGINE;
constexpr const char* kCompactDoc =
    "compact($self)\n--\n\n"
    "Merge all segments into one, dropping deleted and prune-policy records.\n"
    "\n"
    "Flushes the memtables first when there is something to merge. Runs on the write thread: other\n"
    "writes wait while it runs.\n"
    "\n"
    "Returns:\n"
    "    CompactionStats | None: what the merge did, or None when fewer than two segments exist.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_ENGINE;
constexpr const char* kCompactWithProgressDoc =
    "compact_with_progress($self, callback)\n--\n\n"
    "Merge all segments into one, as compact() does, reporting progress to a callback.\n"
    "\n"
    "The compaction runs on the calling thread with the interpreter lock released; writes submitted\n"
    "meanwhile wait until it ends.\n"
    "\n"
    "Args:\n"
    "    callback: a callable taking one CompactionProgress (phase, segments_processed,\n"
    "        total_segments, records_processed, total_records). Returning False (or a numpy false)\n"
    "        cancels the compaction; any other return value, None included, lets it go on. An\n"
    "        exception it raises stops the compaction and is raised from this method.\n"
    "\n"
    "Returns:\n"
    "    CompactionStats | None: what the merge did, or None (callback never called) when fewer than\n"
    "    two segments exist.\n"
    "\n"
    "Raises:\n"
    "    VelvaRootError: \"compaction cancelled by callback\", the database is closed, or the merge\n"
    "        failed.\n"
    "    Exception: whatever the callback raised.\n";

PyResult<OwnedRef> velvaroot_ingest_mode(PyObject* self) {
  return finish(with_engine(self, [](Database& db) { return db.begin_ingest(); }), [] { return none_result(); });
}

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

// The callback and the first exception a call of it raised. Reports run one at a time on the compacting
// thread, but the slot is also read by the method once the compaction has ended, hence the mutex.
struct ProgressCallbackHolder {
  PyObject* callback = nullptr;  // kept alive by the method's arguments for the whole call
  std::mutex mutex;
  std::optional<PendingException> error;

  void store(PendingException&& raised) {
    std::lock_guard lock(mutex);
    // A later exception replaces an earlier one (only one call can raise: the first stops the compaction).
    error.reset();
    error.emplace(std::move(raised));
  }
  std::optional<PendingException> take() {
    std::lock_guard lock(mutex);
    std::optional<PendingException> taken = std::move(error);
    error.reset();
    return taken;
  }
};

// numpy's boolean scalar answers like a bool; it is recognized by its type's name and module, so that
// numpy need not be imported here.
bool is_numpy_bool(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(type, "__name__"));
  OwnedRef module = OwnedRef::steal(PyObject_GetAttrString(type, "__module__"));
  if (!name || !module || !PyUnicode_Check(name.get()) || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return false;
  }
  const bool named = PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
                     PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
  return named && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

// What a callback's return value says: False (or numpy's false) stops; anything else, None and 0
// included, goes on. Errors met while looking are dropped.
bool callback_answer(PyObject* returned) {
  if (returned == Py_True) return true;
  if (returned == Py_False) return false;
  if (is_numpy_bool(returned)) {
    const int truth = PyObject_IsTrue(returned);
    if (truth < 0) {
      PyErr_Clear();
      return true;
    }
    return truth != 0;
  }
  return true;
}

// One report, on the compacting thread without the interpreter lock: the lock is taken for the call only.
bool call_compaction_progress_callback(ProgressCallbackHolder& holder, const CompactionProgressReport& report) {
  GilEnsure gil;
  PyResult<OwnedRef> progress = create_py_object(g_compaction_progress_class, CompactionProgressReport(report));
  if (!progress) {
    holder.store(std::move(progress.error()));
    return false;
  }
  OwnedRef args = OwnedRef::steal(PyTuple_New(1));
  if (!args) {
    holder.store(PendingException::fetch());
    return false;
  }
  PyTuple_SetItem(args.get(), 0, progress->release());
  OwnedRef returned = OwnedRef::steal(PyObject_Call(holder.callback, args.get(), nullptr));
  if (!returned) {
    holder.store(PendingException::fetch());
    return false;
  }
  return callback_answer(returned.get());
}

PyResult<OwnedRef> velvaroot_compact_with_progress(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                   PyObject* kwnames) {
  static const ArgumentSpec spec =
      ArgumentSpec::from_signature("VelvaRoot", "compact_with_progress", kCompactWithProgressDoc);
  PyResult<BoundArguments> bound = bind_fastcall(spec, args, nargs, kwnames);
  VR_TRY(bound);
  // The callable is checked by calling it, at the first report.
  ProgressCallbackHolder holder;
  holder.callback = (*bound)[0];
  CompactionProgressFn report = [&holder](const CompactionProgressReport& progress) {
    return call_compaction_progress_callback(holder, progress);
  };
  auto outcome = with_engine(self, [&](Database& db) { return db.compact_with_progress(report); });
  // The callback's own exception wins over whatever the engine answered (its cancellation above all).
  if (std::optional<PendingException> raised = holder.take()) return py_fail(std::move(*raised));
  return compaction_result(std::move(outcome));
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

std::span<const NumberedMethod> compaction_methods() {
  return kCompactionMethods;
}

}  // namespace velvaroot::py
