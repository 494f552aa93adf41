// Classes registered at import whose values, attributes and slots are not built yet: each holds an
// empty value and refuses construction, so the import surface (names, order, flags) is already the
// final one. A class moves out of this file when its own code defines its ClassDef.
#include "py_classes.hpp"

namespace velvaroot::py {

namespace {
struct ShellValue {};
}  // namespace

ClassDef g_write_txn_class = make_class_def<ShellValue>("WriteTxn", nullptr, nullptr);
ClassDef g_node_view_class = make_class_def<ShellValue>("NodeView", nullptr, nullptr);
ClassDef g_edge_view_class = make_class_def<ShellValue>("EdgeView", nullptr, nullptr);
ClassDef g_patch_result_class = make_class_def<ShellValue>("PatchResult", nullptr, nullptr);
ClassDef g_txn_commit_result_class = make_class_def<ShellValue>("TxnCommitResult", nullptr, nullptr);
ClassDef g_neighbor_entry_class = make_class_def<ShellValue>("NeighborEntry", nullptr, nullptr);
ClassDef g_traversal_hit_class = make_class_def<ShellValue>("TraversalHit", nullptr, nullptr);
ClassDef g_vector_hit_class = make_class_def<ShellValue>("VectorHit", nullptr, nullptr);
ClassDef g_node_label_info_class = make_class_def<ShellValue>("NodeLabelInfo", nullptr, nullptr);
ClassDef g_edge_label_info_class = make_class_def<ShellValue>("EdgeLabelInfo", nullptr, nullptr);
ClassDef g_node_property_index_info_class = make_class_def<ShellValue>("NodePropertyIndexInfo", nullptr, nullptr);
ClassDef g_edge_property_index_info_class = make_class_def<ShellValue>("EdgePropertyIndexInfo", nullptr, nullptr);
ClassDef g_node_schema_info_class = make_class_def<ShellValue>("NodeSchemaInfo", nullptr, nullptr);
ClassDef g_edge_schema_info_class = make_class_def<ShellValue>("EdgeSchemaInfo", nullptr, nullptr);
ClassDef g_schema_validation_report_class = make_class_def<ShellValue>("SchemaValidationReport", nullptr, nullptr);
ClassDef g_graph_schema_validation_report_entry_class =
    make_class_def<ShellValue>("GraphSchemaValidationReportEntry", nullptr, nullptr);
ClassDef g_graph_schema_check_report_class = make_class_def<ShellValue>("GraphSchemaCheckReport", nullptr, nullptr);
ClassDef g_graph_schema_drop_target_result_class =
    make_class_def<ShellValue>("GraphSchemaDropTargetResult", nullptr, nullptr);
ClassDef g_graph_schema_publish_result_class = make_class_def<ShellValue>("GraphSchemaPublishResult", nullptr, nullptr);
ClassDef g_schema_violation_class = make_class_def<ShellValue>("SchemaViolation", nullptr, nullptr);
ClassDef g_shortest_path_class = make_class_def<ShellValue>("ShortestPath", nullptr, nullptr);
ClassDef g_subgraph_class = make_class_def<ShellValue>("Subgraph", nullptr, nullptr);
ClassDef g_id_page_result_class = make_class_def<ShellValue>("IdPageResult", nullptr, nullptr);
ClassDef g_node_page_result_class = make_class_def<ShellValue>("NodePageResult", nullptr, nullptr);
ClassDef g_edge_page_result_class = make_class_def<ShellValue>("EdgePageResult", nullptr, nullptr);
ClassDef g_neighbor_page_result_class = make_class_def<ShellValue>("NeighborPageResult", nullptr, nullptr);
ClassDef g_property_range_page_result_class = make_class_def<ShellValue>("PropertyRangePageResult", nullptr, nullptr);
ClassDef g_traversal_page_result_class = make_class_def<ShellValue>("TraversalPageResult", nullptr, nullptr);
ClassDef g_ppr_approx_meta_class = make_class_def<ShellValue>("PprApproxMeta", nullptr, nullptr);
ClassDef g_ppr_result_class = make_class_def<ShellValue>("PprResult", nullptr, nullptr);
ClassDef g_export_edge_class = make_class_def<ShellValue>("ExportEdge", nullptr, nullptr);
ClassDef g_adjacency_export_class = make_class_def<ShellValue>("AdjacencyExport", nullptr, nullptr);
ClassDef g_id_array_iter_class = make_class_def<ShellValue>("IdArrayIter", nullptr, nullptr);

// Instances are made only by the module, so the three-line docstring is the whole public face of the
// class until its sequence methods exist.
ClassDef g_id_array_class = make_class_def<ShellValue>(
    "IdArray",
    "Lazy sequence over a native vector of unsigned 64-bit ids whose data stays in native memory;\n"
    "individual elements are only converted to Python ints on access.\n"
    "One Python object regardless of result set size.",
    nullptr);

}  // namespace velvaroot::py
