// VelvaRoot.scrub: an integrity check of the open database's directory.
#include "engine/database.hpp"
#include "py_dispatch.hpp"
#include "velvaroot_frame.hpp"

namespace velvaroot::py {

namespace {

constexpr const char* kScrubDoc = "scrub($self)\n--\n\n";

PyResult<OwnedRef> velvaroot_scrub(PyObject* self) {
  return finish(with_engine(self, [](Database& db) { return db.scrub(); }), [] { return none_result(); });
}


const NumberedMethod kScrubMethods[] = {
    {6, {"scrub", noargs_method<velvaroot_scrub>(), METH_NOARGS, kScrubDoc}},
};

}  // namespace

std::span<const NumberedMethod> scrub_methods() { return kScrubMethods; }

}  // namespace velvaroot::py
