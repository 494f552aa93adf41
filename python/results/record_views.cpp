// NodeView, EdgeView and Subgraph: attributes and representations.
#include "results/record_views.hpp"

#include <fmt/core.h>

#include "core/py_classes.hpp"
#include "results/result_fields.hpp"

namespace velvaroot::py {

namespace {

// ---- NodeView ----

// Deliberately asymmetric: the label list is quoted and escaped name by name, the key stands between the
// template's quotes exactly as stored.
std::string node_view_repr(const NodeViewValue& n) {
  return fmt::format("NodeView(id={}, labels={}, key='{}')", n.id, debug_str_list(n.labels), n.key);
}

PyGetSetDef g_node_view_getset[] = {
    VR_STORED_FIELD(NodeViewValue, id),
    VR_STORED_FIELD(NodeViewValue, labels),
    VR_STORED_FIELD(NodeViewValue, key),
    VR_STORED_FIELD(NodeViewValue, created_at),
    VR_STORED_FIELD(NodeViewValue, updated_at),
    VR_STORED_FIELD(NodeViewValue, weight),
    VR_STORED_FIELD(NodeViewValue, dense_vector),
    VR_STORED_FIELD(NodeViewValue, sparse_vector),
    VR_STORED_FIELD(NodeViewValue, props),
    VR_GETSET_END,
};

const PyType_Slot g_node_view_slots[] = {
    {Py_tp_getset, g_node_view_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<NodeViewValue, node_view_repr>>)},
    {0, nullptr},
};

// ---- EdgeView ----

std::string edge_view_repr(const EdgeViewValue& e) {
  return fmt::format("EdgeView(id={}, {}->{}, label='{}')", e.id, e.from_id, e.to_id, e.label);
}

PyGetSetDef g_edge_view_getset[] = {
    VR_STORED_FIELD(EdgeViewValue, id),
    VR_STORED_FIELD(EdgeViewValue, from_id),
    VR_STORED_FIELD(EdgeViewValue, to_id),
    VR_STORED_FIELD(EdgeViewValue, label),
    VR_STORED_FIELD(EdgeViewValue, created_at),
    VR_STORED_FIELD(EdgeViewValue, updated_at),
    VR_STORED_FIELD(EdgeViewValue, weight),
    VR_STORED_FIELD(EdgeViewValue, valid_from),
    VR_STORED_FIELD(EdgeViewValue, valid_to),
    VR_STORED_FIELD(EdgeViewValue, props),
    VR_GETSET_END,
};

const PyType_Slot g_edge_view_slots[] = {
    {Py_tp_getset, g_edge_view_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<EdgeViewValue, edge_view_repr>>)},
    {0, nullptr},
};

// ---- Subgraph ----

std::string subgraph_repr(const SubgraphValue& s) {
  return fmt::format("Subgraph(nodes={}, edges={})", s.nodes.size(), s.edges.size());
}

PyGetSetDef g_subgraph_getset[] = {
    VR_COMPUTED_FIELD("nodes", (copied_list<SubgraphValue, &SubgraphValue::nodes, &g_node_view_class>)),
    VR_COMPUTED_FIELD("edges", (copied_list<SubgraphValue, &SubgraphValue::edges, &g_edge_view_class>)),
    VR_GETSET_END,
};

const PyType_Slot g_subgraph_slots[] = {
    {Py_tp_getset, g_subgraph_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<SubgraphValue, subgraph_repr>>)},
    {0, nullptr},
};

}  // namespace

ClassDef g_node_view_class = make_class_def<NodeViewValue>("NodeView", nullptr, g_node_view_slots);
ClassDef g_edge_view_class = make_class_def<EdgeViewValue>("EdgeView", nullptr, g_edge_view_slots);
ClassDef g_subgraph_class = make_class_def<SubgraphValue>("Subgraph", nullptr, g_subgraph_slots);

}  // namespace velvaroot::py
