// The module's 52 classes, in the order the module registers them.
//
// Each class's definition lives with the code of its class.
#pragma once

#include <array>

#include "core/py_class.hpp"

namespace velvaroot::py {

// The definitions are non-const because class_type and class_type_for_registration store the
// created type object into each one's atomic type field. A definition therefore needs static
// lifetime, like these globals, since its cached pointer is kept for the process.
extern ClassDef g_velvaroot_class;
extern ClassDef g_write_txn_class;
extern ClassDef g_db_stats_class;
extern ClassDef g_node_view_class;
extern ClassDef g_edge_view_class;
extern ClassDef g_patch_result_class;
extern ClassDef g_txn_commit_result_class;
extern ClassDef g_neighbor_entry_class;
extern ClassDef g_traversal_hit_class;
extern ClassDef g_vector_hit_class;
extern ClassDef g_node_label_info_class;
extern ClassDef g_edge_label_info_class;
extern ClassDef g_node_property_index_info_class;
extern ClassDef g_edge_property_index_info_class;
extern ClassDef g_node_schema_info_class;
extern ClassDef g_edge_schema_info_class;
extern ClassDef g_schema_validation_report_class;
extern ClassDef g_graph_schema_validation_report_entry_class;
extern ClassDef g_graph_schema_check_report_class;
extern ClassDef g_graph_schema_drop_target_result_class;
extern ClassDef g_graph_schema_publish_result_class;
extern ClassDef g_schema_violation_class;
extern ClassDef g_property_range_bound_class;
extern ClassDef g_property_range_cursor_class;
extern ClassDef g_traversal_cursor_class;
extern ClassDef g_shortest_path_class;
extern ClassDef g_subgraph_class;
extern ClassDef g_prune_result_class;
extern ClassDef g_named_prune_policy_class;
extern ClassDef g_segment_info_class;
extern ClassDef g_compaction_stats_class;
extern ClassDef g_compaction_progress_class;
extern ClassDef g_id_page_result_class;
extern ClassDef g_node_page_result_class;
extern ClassDef g_edge_page_result_class;
extern ClassDef g_neighbor_page_result_class;
extern ClassDef g_property_range_page_result_class;
extern ClassDef g_traversal_page_result_class;
extern ClassDef g_ppr_approx_meta_class;
extern ClassDef g_ppr_result_class;
extern ClassDef g_export_edge_class;
extern ClassDef g_adjacency_export_class;
extern ClassDef g_id_array_class;
extern ClassDef g_id_array_iter_class;
extern ClassDef g_scrub_report_class;
extern ClassDef g_segment_scrub_result_class;
extern ClassDef g_component_scrub_finding_class;
extern ClassDef g_database_scrub_report_class;
extern ClassDef g_manifest_scrub_summary_class;
extern ClassDef g_database_scrub_finding_class;
extern ClassDef g_wal_scrub_result_class;
// The last declaration. A class added here must also be listed in registered_classes below, and
// the array size raised to match. Otherwise it never appears in the registration order or in
// __all__.
extern ClassDef g_orphan_segment_scrub_result_class;

// Registration order, which is also the order of the class names in the module's __all__.
inline std::array<ClassDef*, 52> registered_classes() {
  // A fresh array of the globals' addresses is built on every call. The element count is fixed at
  // 52. Listing more pointers fails to compile, while listing fewer leaves the trailing elements
  // value-initialised to null. Because this order is also the order of __all__, moving an entry
  // changes both where the class is registered and where its name appears in the module's __all__.
  return {
      &g_velvaroot_class,
      &g_write_txn_class,
      &g_db_stats_class,
      &g_node_view_class,
      &g_edge_view_class,
      &g_patch_result_class,
      &g_txn_commit_result_class,
      &g_neighbor_entry_class,
      &g_traversal_hit_class,
      &g_vector_hit_class,
      &g_node_label_info_class,
      &g_edge_label_info_class,
      &g_node_property_index_info_class,
      &g_edge_property_index_info_class,
      &g_node_schema_info_class,
      &g_edge_schema_info_class,
      &g_schema_validation_report_class,
      &g_graph_schema_validation_report_entry_class,
      &g_graph_schema_check_report_class,
      &g_graph_schema_drop_target_result_class,
      &g_graph_schema_publish_result_class,
      &g_schema_violation_class,
      &g_property_range_bound_class,
      &g_property_range_cursor_class,
      &g_traversal_cursor_class,
      &g_shortest_path_class,
      &g_subgraph_class,
      &g_prune_result_class,
      &g_named_prune_policy_class,
      &g_segment_info_class,
      &g_compaction_stats_class,
      &g_compaction_progress_class,
      &g_id_page_result_class,
      &g_node_page_result_class,
      &g_edge_page_result_class,
      &g_neighbor_page_result_class,
      &g_property_range_page_result_class,
      &g_traversal_page_result_class,
      &g_ppr_approx_meta_class,
      &g_ppr_result_class,
      &g_export_edge_class,
      &g_adjacency_export_class,
      &g_id_array_class,
      &g_id_array_iter_class,
      &g_scrub_report_class,
      &g_segment_scrub_result_class,
      &g_component_scrub_finding_class,
      &g_database_scrub_report_class,
      &g_manifest_scrub_summary_class,
      &g_database_scrub_finding_class,
      &g_wal_scrub_result_class,
      &g_orphan_segment_scrub_result_class,
  };
}

}  // namespace velvaroot::py
