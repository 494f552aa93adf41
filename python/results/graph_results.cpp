// The graph algorithm result classes: attributes and representations.
#include "results/graph_results.hpp"

#include <fmt/core.h>

#include "core/py_classes.hpp"
#include "results/result_fields.hpp"

namespace velvaroot::py {

namespace {

// ---- ShortestPath ----

std::string shortest_path_repr(const ShortestPathValue& p) {
  // The repr reports the lengths of nodes and edges rather than their ids, so it stays one short
  // line for long paths; the cost is formatted by fixed_f64 with 4.
  return fmt::format("ShortestPath(nodes={}, edges={}, cost={})", p.nodes.size(), p.edges.size(),
                     fixed_f64(p.total_cost, 4));
}

// Each stored field becomes a Python attribute of the same name. VR_GETSET_END closes the table as
// the sentinel entry a getset array needs.
PyGetSetDef g_shortest_path_getset[] = {
    VR_STORED_FIELD(ShortestPathValue, nodes),
    VR_STORED_FIELD(ShortestPathValue, edges),
    VR_STORED_FIELD(ShortestPathValue, total_cost),
    VR_GETSET_END,
};

// A slot array passed to the type machinery must end with {0, nullptr}, as it does here; the repr
// slot is the only behaviour added beyond the attributes.
const PyType_Slot g_shortest_path_slots[] = {
    {Py_tp_getset, g_shortest_path_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<ShortestPathValue, shortest_path_repr>>)},
    {0, nullptr},
};

// ---- ExportEdge ----

std::string export_edge_repr(const ExportEdgeValue& e) {
  // from and to are the raw node ids, and weight is an optional formatted through debug_optional
  // with debug_f64, so an edge exported without weights still gets a repr.
  return fmt::format("ExportEdge(from={}, to={}, edge_label_index={}, weight={})", e.from_id, e.to_id,
                     e.edge_label_index, debug_optional(e.weight, debug_f64));
}

// weight holds a std::optional<double>, which the class doc describes to Python as float or None.
PyGetSetDef g_export_edge_getset[] = {
    VR_STORED_FIELD(ExportEdgeValue, from_id),
    VR_STORED_FIELD(ExportEdgeValue, to_id),
    VR_STORED_FIELD(ExportEdgeValue, edge_label_index),
    VR_STORED_FIELD(ExportEdgeValue, weight),
    VR_GETSET_END,
};

const PyType_Slot g_export_edge_slots[] = {
    {Py_tp_getset, g_export_edge_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<ExportEdgeValue, export_edge_repr>>)},
    {0, nullptr},
};

// ---- AdjacencyExport ----

std::string adjacency_export_repr(const AdjacencyExportValue& a) {
  // Only node_ids and edges are counted; the three label lists do not appear in the repr.
  return fmt::format("AdjacencyExport(nodes={}, edges={})", a.node_ids.size(), a.edges.size());
}

// edges is the one computed attribute. Its getter is given g_export_edge_class so the elements
// come out as ExportEdge objects, and because that class is defined further down, its declaration
// has to come from an included header.
PyGetSetDef g_adjacency_export_getset[] = {
    VR_STORED_FIELD(AdjacencyExportValue, node_ids),
    VR_STORED_FIELD(AdjacencyExportValue, node_labels),
    VR_STORED_FIELD(AdjacencyExportValue, node_label_indexes),
    VR_STORED_FIELD(AdjacencyExportValue, edge_labels),
    VR_COMPUTED_FIELD("edges",
                      (copied_list<AdjacencyExportValue, &AdjacencyExportValue::edges, &g_export_edge_class>)),
    VR_GETSET_END,
};

const PyType_Slot g_adjacency_export_slots[] = {
    {Py_tp_getset, g_adjacency_export_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<AdjacencyExportValue, adjacency_export_repr>>)},
    {0, nullptr},
};

// ---- PprApproxMeta ----

std::string ppr_approx_meta_repr(const PprApproxMetaValue& m) {
  // Both floats go through display_f64, unlike the fixed_f64 used for path costs and hit scores.
  return fmt::format("PprApproxMeta(residual_tolerance={}, pushes={}, max_remaining_residual={})",
                     display_f64(m.residual_tolerance), m.pushes, display_f64(m.max_remaining_residual));
}

PyGetSetDef g_ppr_approx_meta_getset[] = {
    VR_STORED_FIELD(PprApproxMetaValue, residual_tolerance),
    VR_STORED_FIELD(PprApproxMetaValue, pushes),
    VR_STORED_FIELD(PprApproxMetaValue, max_remaining_residual),
    VR_GETSET_END,
};

const PyType_Slot g_ppr_approx_meta_slots[] = {
    {Py_tp_getset, g_ppr_approx_meta_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<PprApproxMetaValue, ppr_approx_meta_repr>>)},
    {0, nullptr},
};

// ---- PprResult ----

std::string ppr_result_repr(const PprResultValue& r) {
  // nodes is the length of node_ids, and algorithm is printed inside single quotes.
  return fmt::format("PprResult(nodes={}, iterations={}, converged={}, algorithm='{}')", r.node_ids.size(),
                     r.iterations, bool_word(r.converged), r.algorithm);
}

// node_ids and scores are exposed as two separate lists that stay parallel, so index i of each
// describes the same node.
PyGetSetDef g_ppr_result_getset[] = {
    VR_STORED_FIELD(PprResultValue, node_ids),
    VR_STORED_FIELD(PprResultValue, scores),
    VR_STORED_FIELD(PprResultValue, iterations),
    VR_STORED_FIELD(PprResultValue, converged),
    VR_STORED_FIELD(PprResultValue, algorithm),
    VR_COMPUTED_FIELD("approx", (copied_record<PprResultValue, &PprResultValue::approx, &g_ppr_approx_meta_class>)),
    VR_GETSET_END,
};

const PyType_Slot g_ppr_result_slots[] = {
    {Py_tp_getset, g_ppr_result_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<PprResultValue, ppr_result_repr>>)},
    {0, nullptr},
};

// ---- VectorHit ----

std::string vector_hit_repr(const VectorHitValue& h) {
  // Only the id and the score appear; the score uses fixed_f64 with 4, the same as ShortestPath's
  // cost.
  return fmt::format("VectorHit(node_id={}, score={})", h.node_id, fixed_f64(h.score, 4));
}

PyGetSetDef g_vector_hit_getset[] = {
    VR_STORED_FIELD(VectorHitValue, node_id),
    VR_STORED_FIELD(VectorHitValue, score),
    VR_GETSET_END,
};

const PyType_Slot g_vector_hit_slots[] = {
    {Py_tp_getset, g_vector_hit_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<VectorHitValue, vector_hit_repr>>)},
    {0, nullptr},
};

}  // namespace

// Class documentation: what Python shows as the class's __doc__.
constexpr const char* kVectorHitClassDoc =
    "One result of vector_search().\n"
    "\n"
    "Attributes:\n"
    "    node_id (int): the node.\n"
    "    score (float): its similarity or fused score; higher is better";
// These doc strings go to make_class_def below. Their Attributes sections name the same attributes
// the getset tables expose, so renaming a field means changing both places.
constexpr const char* kShortestPathClassDoc =
    "A path found by shortest_path or all_shortest_paths.\n"
    "\n"
    "Attributes:\n"
    "    nodes (list[int]): node ids from start to target.\n"
    "    edges (list[int]): edge ids along the path.\n"
    "    total_cost (float): the hop count, or the summed weight_field costs";
constexpr const char* kExportEdgeClassDoc =
    "One edge of export_adjacency().\n"
    "\n"
    "Attributes:\n"
    "    from_id (int), to_id (int): source and target node ids.\n"
    "    edge_label_index (int): index into AdjacencyExport.edge_labels.\n"
    "    weight (float | None): the weight, or None when include_weights=False";
constexpr const char* kAdjacencyExportClassDoc =
    "The graph as adjacency lists (export_adjacency()).\n"
    "\n"
    "Attributes:\n"
    "    node_ids (list[int]): the exported nodes.\n"
    "    node_labels (list[str]): the distinct node labels.\n"
    "    node_label_indexes (list[list[int]]): per node, indexes into node_labels.\n"
    "    edge_labels (list[str]): the distinct edge labels.\n"
    "    edges (list[ExportEdge]): the outgoing edges of the exported nodes";
constexpr const char* kPprApproxMetaClassDoc =
    "Details of an approximate personalized PageRank run.\n"
    "\n"
    "Attributes:\n"
    "    residual_tolerance (float): the tolerance used.\n"
    "    pushes (int): push operations performed.\n"
    "    max_remaining_residual (float): the largest residual left";
constexpr const char* kPprResultClassDoc =
    "The result of personalized_pagerank().\n"
    "\n"
    "Attributes:\n"
    "    node_ids (list[int]): ranked nodes, best first.\n"
    "    scores (list[float]): their scores, same order.\n"
    "    iterations (int): iterations run.\n"
    "    converged (bool): whether the convergence test stopped it.\n"
    "    algorithm (str): \"exact\" or \"approx\".\n"
    "    approx (PprApproxMeta | None): details of the approximate algorithm";

// Each ClassDef ties a Python class name, doc and slot array to the C++ value type given as the
// template argument. Two of these, ExportEdge and PprApproxMeta, are also the classes the computed
// getters above build their elements from.
ClassDef g_shortest_path_class = make_class_def<ShortestPathValue>("ShortestPath", kShortestPathClassDoc, g_shortest_path_slots);
ClassDef g_export_edge_class = make_class_def<ExportEdgeValue>("ExportEdge", kExportEdgeClassDoc, g_export_edge_slots);
ClassDef g_adjacency_export_class =
    make_class_def<AdjacencyExportValue>("AdjacencyExport", kAdjacencyExportClassDoc, g_adjacency_export_slots);
ClassDef g_ppr_approx_meta_class =
    make_class_def<PprApproxMetaValue>("PprApproxMeta", kPprApproxMetaClassDoc, g_ppr_approx_meta_slots);
ClassDef g_ppr_result_class = make_class_def<PprResultValue>("PprResult", kPprResultClassDoc, g_ppr_result_slots);
ClassDef g_vector_hit_class = make_class_def<VectorHitValue>("VectorHit", kVectorHitClassDoc, g_vector_hit_slots);

}  // namespace velvaroot::py
