// Classes registered at import whose values, attributes and slots are not built yet: each holds an
// empty value and refuses construction, so the import surface (names, order, flags) is already the
// final one. A class moves out of this file when its own code defines its ClassDef.
#include "core/py_classes.hpp"

namespace velvaroot::py {

namespace {
struct ShellValue {};
}  // namespace


}  // namespace velvaroot::py
