// VelvaRoot.scrub: an integrity check of the open database's segments. The engine copies its manifest under
// its runtime lock and then reads the segment files without any lock; the interpreter lock is released for
// the whole engine call.
#include "api/database.hpp"
#include "api/scrub.hpp"
#include "results/maintenance_results.hpp"
#include "core/py_classes.hpp"
#include "core/py_dispatch.hpp"
#include "core/velvaroot_frame.hpp"

namespace velvaroot::py {

namespace {

constexpr const char* kScrubDoc = "scrub($self)\n--\n\n";

PyResult<OwnedRef> velvaroot_scrub(PyObject* self) {
  return finish(with_engine(self, [](Database& db) { return scrub_open_database(db); }), [](ScrubReport&& report) {
    return create_py_object(g_scrub_report_class, scrub_report_value(report));
  });
}

const NumberedMethod kScrubMethods[] = {
    {6, {"scrub", noargs_method<velvaroot_scrub>(), METH_NOARGS, kScrubDoc}},
};

}  // namespace

std::span<const NumberedMethod> scrub_methods() {
  return kScrubMethods;
}

}  // namespace velvaroot::py
