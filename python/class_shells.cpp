// Classes registered at import whose values, attributes and slots are not built yet: each holds an
// empty value and refuses construction, so the import surface (names, order, flags) is already the
// final one. A class moves out of this file when its own code defines its ClassDef.
#include "py_classes.hpp"

namespace velvaroot::py {

namespace {
struct ShellValue {};
}  // namespace

ClassDef g_node_schema_info_class = make_class_def<ShellValue>("NodeSchemaInfo", nullptr, nullptr);
ClassDef g_edge_schema_info_class = make_class_def<ShellValue>("EdgeSchemaInfo", nullptr, nullptr);
ClassDef g_graph_schema_publish_result_class = make_class_def<ShellValue>("GraphSchemaPublishResult", nullptr, nullptr);

}  // namespace velvaroot::py
