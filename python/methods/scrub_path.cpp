// The module function scrub_path(path, **kwargs): an integrity check of a database directory that
// need not be open. Arguments are checked before any file is touched.
#include <optional>
#include <string>

#include "api/database.hpp"
#include "api/scrub.hpp"
#include "core/keyword_options.hpp"
#include "results/maintenance_results.hpp"
#include "core/module_functions.hpp"
#include "core/py_args.hpp"
#include "core/py_classes.hpp"
#include "core/py_convert.hpp"
#include "core/py_dispatch.hpp"

namespace velvaroot::py {

namespace {

PyResult<OwnedRef> scrub_path(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("", "scrub_path", kScrubPathDoc);
  PyResult<BoundArguments> bound = bind_tuple_dict(spec, args, kwargs);
  VR_TRY(bound);
  PyResult<std::string> path = extract_path((*bound)[0]);
  if (!path) return py_fail(argument_error("path", std::move(path.error())));
  PyResult<ScrubPathOptions> options = read_scrub_path_options(bound->extra_keywords.get());
  VR_TRY(options);
  const std::string path_copy(std::move(*path));
  const ScrubDirectoryOptions engine_options{.validate_wal = options->validate_wal,
                                             .include_orphan_segments = options->include_orphan_segments,
                                             .check_manifest_stability = options->check_manifest_stability};
  std::optional<Result<DatabaseScrubReport>> scrubbed;
  {
    // The scrub reads the directory as it is, without opening the database; other threads keep running.
    AllowThreads nogil;
    scrubbed.emplace(scrub_database_directory(path_copy, engine_options));
  }
  if (!*scrubbed) return py_fail(engine_error_to_py_err(scrubbed->error()));
  return create_py_object(g_database_scrub_report_class, database_scrub_report_value(**scrubbed));
}

}  // namespace

PyObject* scrub_path_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept {
  return varargs_entry<scrub_path>(module, args, kwargs);
}

}  // namespace velvaroot::py
