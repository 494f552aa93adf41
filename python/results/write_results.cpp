// PatchResult and TxnCommitResult: attributes and representations.
#include "results/write_results.hpp"

#include <fmt/core.h>

#include "core/py_classes.hpp"
#include "results/result_fields.hpp"

namespace velvaroot::py {

namespace {

// Shows only how many ids each list holds, not the ids themselves: a patch that wrote two nodes
// and no edges prints PatchResult(nodes=2, edges=0).
std::string patch_result_repr(const PatchResultValue& p) {
  return fmt::format("PatchResult(nodes={}, edges={})", p.node_ids.size(), p.edge_ids.size());
}

// Makes each stored id list a Python attribute; the closing VR_GETSET_END entry marks where the
// interpreter stops reading the table.
PyGetSetDef g_patch_result_getset[] = {
    VR_STORED_FIELD(PatchResultValue, node_ids),
    VR_STORED_FIELD(PatchResultValue, edge_ids),
    VR_GETSET_END,
};

// The {0, nullptr} entry ends the slot list the type spec reads; repr_of adapts patch_result_repr
// to the unary repr slot through unary_entry.
const PyType_Slot g_patch_result_slots[] = {
    {Py_tp_getset, g_patch_result_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<PatchResultValue, patch_result_repr>>)},
    {0, nullptr},
};

// Counts the node and edge ids only; the two alias maps do not appear in the repr.
std::string txn_commit_result_repr(const TxnCommitResultValue& c) {
  return fmt::format("TxnCommitResult(nodes={}, edges={})", c.node_ids.size(), c.edge_ids.size());
}

// The alias maps come from unordered maps, so the dicts Python sees have no defined key order.
PyGetSetDef g_txn_commit_result_getset[] = {
    VR_STORED_FIELD(TxnCommitResultValue, node_ids),
    VR_STORED_FIELD(TxnCommitResultValue, edge_ids),
    VR_STORED_FIELD(TxnCommitResultValue, node_aliases),
    VR_STORED_FIELD(TxnCommitResultValue, edge_aliases),
    VR_GETSET_END,
};

const PyType_Slot g_txn_commit_result_slots[] = {
    {Py_tp_getset, g_txn_commit_result_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<TxnCommitResultValue, txn_commit_result_repr>>)},
    {0, nullptr},
};

}  // namespace

// Class documentation: what Python shows as the class's __doc__.
constexpr const char* kPatchResultClassDoc =
    "What graph_patch() wrote.\n"
    "\n"
    "Attributes:\n"
    "    node_ids (list[int]): ids of the upserted nodes, in input order.\n"
    "    edge_ids (list[int]): ids of the upserted edges, in input order";
constexpr const char* kTxnCommitResultClassDoc =
    "What WriteTxn.commit() wrote.\n"
    "\n"
    "Attributes:\n"
    "    node_ids (list[int]), edge_ids (list[int]): ids of the nodes and edges written.\n"
    "    node_aliases (dict[str, int]): node alias (upsert_node_as) to node id.\n"
    "    edge_aliases (dict[str, int]): edge alias (upsert_edge_as) to edge id";

// The template argument fixes the value type each instance holds, so the getset and repr entries
// above must use the same type.
ClassDef g_patch_result_class = make_class_def<PatchResultValue>("PatchResult", kPatchResultClassDoc, g_patch_result_slots);
ClassDef g_txn_commit_result_class =
    make_class_def<TxnCommitResultValue>("TxnCommitResult", kTxnCommitResultClassDoc, g_txn_commit_result_slots);

}  // namespace velvaroot::py
