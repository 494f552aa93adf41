// VelvaRoot.scrub: an integrity check of the open database's segments. The engine copies its manifest under
// its runtime lock and then reads the segment files without any lock; the interpreter lock is released for
// the whole engine call.
#include "api/database.hpp"
#include "api/scrub.hpp"
#include "results/maintenance_results.hpp"
#include "core/doc_text.hpp"
#include "core/py_classes.hpp"
#include "core/py_dispatch.hpp"
#include "core/velvaroot_frame.hpp"

namespace velvaroot::py {

namespace {

constexpr const char* kScrubDoc =
    "scrub($self)\n--\n\n"
    "Verify the integrity of every segment of the open database (component digests and bounds).\n"
    "\n"
    "Reads every segment file on the shared thread pool; findings are reported, not raised, and\n"
    "nothing is repaired. To check a closed directory, including its manifest and logs, use\n"
    "velvaroot.scrub_path.\n"
    "\n"
    "Returns:\n"
    "    ScrubReport: per-segment results (segments) and totals; total_components_failed is 0 when\n"
    "    nothing was found.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_ENGINE;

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
