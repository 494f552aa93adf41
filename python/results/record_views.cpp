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
  // Only id, labels and key appear in the repr; the timestamps, weight, vectors and props are left
  // out.
  return fmt::format("NodeView(id={}, labels={}, key='{}')", n.id, debug_str_list(n.labels), n.key);
}

// Each VR_STORED_FIELD entry exposes one stored member of NodeViewValue under the same name, and
// VR_GETSET_END ends the table. The type has no setters here.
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

// The only slots are getset and repr; any other type behaviour comes from make_class_def and the
// defaults.
const PyType_Slot g_node_view_slots[] = {
    {Py_tp_getset, g_node_view_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<NodeViewValue, node_view_repr>>)},
    {0, nullptr},
};

// ---- EdgeView ----

std::string edge_view_repr(const EdgeViewValue& e) {
  // The label is put between quotes without escaping. For example, edge 9 from 3 to 4 labelled
  // knows gives EdgeView(id=9, 3->4, label='knows').
  return fmt::format("EdgeView(id={}, {}->{}, label='{}')", e.id, e.from_id, e.to_id, e.label);
}

// The timestamps, weight, validity bounds and props are exposed as attributes, but none of them
// appear in the repr above.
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
  // Only the counts are printed. For example, three nodes and two edges give Subgraph(nodes=3,
  // edges=2).
  return fmt::format("Subgraph(nodes={}, edges={})", s.nodes.size(), s.edges.size());
}

// nodes and edges are computed fields. Each read calls copied_list with the member pointer and the
// class, NodeView for nodes and EdgeView for edges, which becomes the type of each list element.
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

// Class documentation: what Python shows as the class's __doc__.
constexpr const char* kNodeViewClassDoc =
    "A node as read from the database (immutable snapshot).\n"
    "\n"
    "Attributes:\n"
    "    id (int): the node id.\n"
    "    labels (list[str]): its labels.\n"
    "    key (str): its key, unique among the nodes of each of its labels.\n"
    "    props (dict): its properties.\n"
    "    weight (float): its weight.\n"
    "    created_at (int): creation time, epoch milliseconds.\n"
    "    updated_at (int): time of the last write, epoch milliseconds.\n"
    "    dense_vector (list[float] | None): its dense vector.\n"
    "    sparse_vector (list[tuple[int, float]] | None): its sparse vector";
constexpr const char* kEdgeViewClassDoc =
    "An edge as read from the database (immutable snapshot).\n"
    "\n"
    "Attributes:\n"
    "    id (int): the edge id.\n"
    "    from_id (int), to_id (int): source and target node ids.\n"
    "    label (str): its label.\n"
    "    props (dict): its properties.\n"
    "    weight (float): its weight.\n"
    "    created_at (int), updated_at (int): epoch milliseconds.\n"
    "    valid_from (int): start of validity, epoch milliseconds.\n"
    "    valid_to (int): end of validity (exclusive), epoch milliseconds; 2**63 - 1 when open-ended";
constexpr const char* kSubgraphClassDoc =
    "The result of extract_subgraph.\n"
    "\n"
    "Attributes:\n"
    "    nodes (list[NodeView]): the nodes reached.\n"
    "    edges (list[EdgeView]): the edges between them";

// The Subgraph getters refer to these two class definitions when they build their lists, so the
// node and edge view classes have to be set up for those getters to work.
ClassDef g_node_view_class = make_class_def<NodeViewValue>("NodeView", kNodeViewClassDoc, g_node_view_slots);
ClassDef g_edge_view_class = make_class_def<EdgeViewValue>("EdgeView", kEdgeViewClassDoc, g_edge_view_slots);
// Subgraph is registered with its own slot table, whose getters build NodeView and EdgeView lists.
ClassDef g_subgraph_class = make_class_def<SubgraphValue>("Subgraph", kSubgraphClassDoc, g_subgraph_slots);

}  // namespace velvaroot::py
