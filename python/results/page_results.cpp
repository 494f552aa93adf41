// The page result classes and the records of their pages: attributes, length, truth and representations.
#include "results/page_results.hpp"

#include <type_traits>

#include <fmt/core.h>

#include "core/py_classes.hpp"
#include "results/result_fields.hpp"

namespace velvaroot::py {

namespace {

// ---- NeighborEntry ----

std::string neighbor_entry_repr(const NeighborEntryValue& n) {
  // Only node_id, edge_id and label appear in the repr; weight and the validity bounds are still
  // reachable as attributes.
  return fmt::format("NeighborEntry(node_id={}, edge_id={}, label='{}')", n.node_id, n.edge_id, n.label);
}

// One accessor per stored field. VR_GETSET_END must stay last because CPython walks a PyGetSetDef
// array until its empty sentinel entry.
PyGetSetDef g_neighbor_entry_getset[] = {
    VR_STORED_FIELD(NeighborEntryValue, node_id),
    VR_STORED_FIELD(NeighborEntryValue, edge_id),
    VR_STORED_FIELD(NeighborEntryValue, label),
    VR_STORED_FIELD(NeighborEntryValue, weight),
    VR_STORED_FIELD(NeighborEntryValue, valid_from),
    VR_STORED_FIELD(NeighborEntryValue, valid_to),
    VR_GETSET_END,
};

// Entry classes get only attributes and a repr, with no len() or truth slots. The {0, nullptr}
// entry ends the slot list that a PyType_Spec requires.
const PyType_Slot g_neighbor_entry_slots[] = {
    {Py_tp_getset, g_neighbor_entry_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<NeighborEntryValue, neighbor_entry_repr>>)},
    {0, nullptr},
};

// ---- TraversalHit ----

std::string u64_text(std::uint64_t value) { return std::to_string(value); }

// via_edge_id is optional, so it goes through debug_optional with u64_text for a present id; score
// is left out of the repr.
std::string traversal_hit_repr(const TraversalHitValue& h) {
  return fmt::format("TraversalHit(node_id={}, depth={}, via_edge_id={})", h.node_id, h.depth,
                     debug_optional(h.via_edge_id, u64_text));
}

// All four fields are stored; via_edge_id and score can be empty, as the class doc states.
PyGetSetDef g_traversal_hit_getset[] = {
    VR_STORED_FIELD(TraversalHitValue, node_id),
    VR_STORED_FIELD(TraversalHitValue, depth),
    VR_STORED_FIELD(TraversalHitValue, via_edge_id),
    VR_STORED_FIELD(TraversalHitValue, score),
    VR_GETSET_END,
};

// The repr is wired by wrapping traversal_hit_repr in repr_of and unary_entry, the same way
// NeighborEntry does it.
const PyType_Slot g_traversal_hit_slots[] = {
    {Py_tp_getset, g_traversal_hit_getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<TraversalHitValue, traversal_hit_repr>>)},
    {0, nullptr},
};

// ---- Shared by every page class ----

template <class Page>
std::size_t item_count(const Page& page) {
  // if constexpr picks the branch at compile time. Pages whose items is an IdBuffer reach the size
  // through ->, and all other pages call size() on the container directly; the branch not taken is
  // never compiled for that page type.
  if constexpr (std::is_same_v<decltype(page.items), IdBuffer>) {
    return page.items->size();
  } else {
    return page.items.size();
  }
}

// Backs len(). If borrowing the page fails, VR_TRY returns that failure at once; otherwise the
// item count is narrowed to Py_ssize_t.
template <class Page>
PyResult<Py_ssize_t> page_len(PyObject* self) {
  auto page = SharedBorrow<Page>::take(self);
  VR_TRY(page);
  return static_cast<Py_ssize_t>(item_count(page->value()));
}

// An empty page is falsy even when more pages follow.
template <class Page>
PyResult<bool> page_bool(PyObject* self) {
  // Only the item count decides truth. next_cursor is never consulted, so a page with three items
  // and no next page is still true.
  auto page = SharedBorrow<Page>::take(self);
  VR_TRY(page);
  return item_count(page->value()) > 0;
}

template <class Page>
std::string page_repr_text(const char* class_name, const Page& page) {
  // The repr shows the item count and whether a next cursor exists, never the items themselves, so
  // it stays short however large the page is. For example, an IdPageResult with 3 ids and a cursor
  // prints count=3 with bool_word(true) as has_next.
  return fmt::format("{}(count={}, has_next={})", class_name, item_count(page),
                     bool_word(page.next_cursor.has_value()));
}

template <class Page>
PyResult<OwnedRef> shared_id_items(PyObject* self) {
  // Id pages hand their items to id_array_to_py instead of building a Python list. Both
  // IdPageResult and PropertyRangePageResult use this getter.
  auto page = SharedBorrow<Page>::take(self);
  VR_TRY(page);
  return id_array_to_py(page->value().items);
}

// The slots of a page class: its attributes, its repr, and len() and truth over its items.
template <class Page, PyGetSetDef* Getset, std::string (*Render)(const Page&)>
const PyType_Slot kPageSlots[] = {
    {Py_tp_getset, Getset},
    {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr_of<Page, Render>>)},
    {Py_mp_length, reinterpret_cast<void*>(&length_entry<page_len<Page>>)},
    {Py_nb_bool, reinterpret_cast<void*>(&truth_entry<page_bool<Page>>)},
    {0, nullptr},
};

// ---- IdPageResult ----

std::string id_page_repr(const IdPageResultValue& p) { return page_repr_text("IdPageResult", p); }

// For id pages, items is computed on access and next_cursor is a stored field, which the class doc
// describes as int or None.
PyGetSetDef g_id_page_getset[] = {
    VR_COMPUTED_FIELD("items", shared_id_items<IdPageResultValue>),
    VR_STORED_FIELD(IdPageResultValue, next_cursor),
    VR_GETSET_END,
};


// ---- NodePageResult ----

std::string node_page_repr(const NodePageResultValue& p) { return page_repr_text("NodePageResult", p); }

// items is built through copied_list, with each NodePageResultValue item becoming an object of the
// NodeView class.
PyGetSetDef g_node_page_getset[] = {
    VR_COMPUTED_FIELD("items", (copied_list<NodePageResultValue, &NodePageResultValue::items, &g_node_view_class>)),
    VR_STORED_FIELD(NodePageResultValue, next_cursor),
    VR_GETSET_END,
};


// ---- EdgePageResult ----

std::string edge_page_repr(const EdgePageResultValue& p) { return page_repr_text("EdgePageResult", p); }

// Same as NodePageResult, but each item becomes an EdgeView.
PyGetSetDef g_edge_page_getset[] = {
    VR_COMPUTED_FIELD("items", (copied_list<EdgePageResultValue, &EdgePageResultValue::items, &g_edge_view_class>)),
    VR_STORED_FIELD(EdgePageResultValue, next_cursor),
    VR_GETSET_END,
};


// ---- NeighborPageResult ----

std::string neighbor_page_repr(const NeighborPageResultValue& p) { return page_repr_text("NeighborPageResult", p); }

// Each entry becomes a NeighborEntry; next_cursor stays a stored field holding an edge id.
PyGetSetDef g_neighbor_page_getset[] = {
    VR_COMPUTED_FIELD("items", (copied_list<NeighborPageResultValue, &NeighborPageResultValue::items,
                                            &g_neighbor_entry_class>)),
    VR_STORED_FIELD(NeighborPageResultValue, next_cursor),
    VR_GETSET_END,
};


// ---- TraversalPageResult ----

std::string traversal_page_repr(const TraversalPageResultValue& p) {
  return page_repr_text("TraversalPageResult", p);
}

// The cursor here is a record rather than an int, so next_cursor is computed through copied_record
// as a TraversalCursor object and not exposed as a stored field.
PyGetSetDef g_traversal_page_getset[] = {
    VR_COMPUTED_FIELD("items", (copied_list<TraversalPageResultValue, &TraversalPageResultValue::items,
                                            &g_traversal_hit_class>)),
    VR_COMPUTED_FIELD("next_cursor", (copied_record<TraversalPageResultValue, &TraversalPageResultValue::next_cursor,
                                                    &g_traversal_cursor_class>)),
    VR_GETSET_END,
};


// ---- PropertyRangePageResult ----

std::string property_range_page_repr(const PropertyRangePageResultValue& p) {
  return page_repr_text("PropertyRangePageResult", p);
}

using RangePage = PropertyRangePageResultValue;

// Ids are exposed like IdPageResult's, while the cursor becomes a PropertyRangeCursor object
// through copied_record.
PyGetSetDef g_property_range_page_getset[] = {
    VR_COMPUTED_FIELD("items", shared_id_items<RangePage>),
    VR_COMPUTED_FIELD("next_cursor",
                      (copied_record<RangePage, &RangePage::next_cursor, &g_property_range_cursor_class>)),
    VR_GETSET_END,
};


}  // namespace

// Class documentation: what Python shows as the class's __doc__.
constexpr const char* kNeighborEntryClassDoc =
    "One edge of a node and the neighbour at its other end.\n"
    "\n"
    "Attributes:\n"
    "    node_id (int): the neighbour.\n"
    "    edge_id (int): the edge.\n"
    "    label (str): the edge label.\n"
    "    weight (float): the edge weight (decayed when a decay rate was given).\n"
    "    valid_from (int), valid_to (int): the edge's validity, epoch milliseconds";
constexpr const char* kTraversalHitClassDoc =
    "One node reached by traverse().\n"
    "\n"
    "Attributes:\n"
    "    node_id (int): the node.\n"
    "    depth (int): hops from the start.\n"
    "    via_edge_id (int | None): the edge it was reached by (None for the start).\n"
    "    score (float | None): exp(-decay_lambda * depth), or None when no decay_lambda was given";
// The Attributes section of each class doc should list the same names as that class's getset
// table, since the table defines what Python can actually read.
constexpr const char* kIdPageResultClassDoc =
    "One page of ids. len() is the number of ids; a page is true when it has any.\n"
    "\n"
    "Attributes:\n"
    "    items (IdArray): the ids of this page.\n"
    "    next_cursor (int | None): pass as after= to get the next page; None after the last";
constexpr const char* kNodePageResultClassDoc =
    "One page of nodes. len() is the number of nodes; a page is true when it has any.\n"
    "\n"
    "Attributes:\n"
    "    items (list[NodeView]): the nodes of this page.\n"
    "    next_cursor (int | None): pass as after= to get the next page; None after the last";
constexpr const char* kEdgePageResultClassDoc =
    "One page of edges. len() is the number of edges; a page is true when it has any.\n"
    "\n"
    "Attributes:\n"
    "    items (list[EdgeView]): the edges of this page.\n"
    "    next_cursor (int | None): pass as after= to get the next page; None after the last";
constexpr const char* kNeighborPageResultClassDoc =
    "One page of neighbours (neighbors_paged()).\n"
    "\n"
    "Attributes:\n"
    "    items (list[NeighborEntry]): the entries of this page.\n"
    "    next_cursor (int | None): an edge id to pass as after=; None after the last page";
constexpr const char* kTraversalPageResultClassDoc =
    "One page of a traversal (traverse()).\n"
    "\n"
    "Attributes:\n"
    "    items (list[TraversalHit]): the nodes reached.\n"
    "    next_cursor (TraversalCursor | None): pass as cursor= to continue; None after the last page";
constexpr const char* kPropertyRangePageResultClassDoc =
    "One page of find_nodes_range_paged().\n"
    "\n"
    "Attributes:\n"
    "    items (IdArray): node ids, in (value, node id) order.\n"
    "    next_cursor (PropertyRangeCursor | None): pass as after= to continue; None after the last";

// Each class binds its value type, Python name, doc and slot array. The two entry classes use
// their own slot arrays, so len() and truth do not apply to them.
ClassDef g_neighbor_entry_class = make_class_def<NeighborEntryValue>("NeighborEntry", kNeighborEntryClassDoc, g_neighbor_entry_slots);
ClassDef g_traversal_hit_class = make_class_def<TraversalHitValue>("TraversalHit", kTraversalHitClassDoc, g_traversal_hit_slots);
// Each page class uses kPageSlots with its own getset table and repr. Render must take a const
// Page&, so a repr meant for a different page type fails to compile.
ClassDef g_id_page_result_class = make_class_def<IdPageResultValue>(
    "IdPageResult", kIdPageResultClassDoc, kPageSlots<IdPageResultValue, g_id_page_getset, id_page_repr>);
ClassDef g_node_page_result_class = make_class_def<NodePageResultValue>(
    "NodePageResult", kNodePageResultClassDoc, kPageSlots<NodePageResultValue, g_node_page_getset, node_page_repr>);
ClassDef g_edge_page_result_class = make_class_def<EdgePageResultValue>(
    "EdgePageResult", kEdgePageResultClassDoc, kPageSlots<EdgePageResultValue, g_edge_page_getset, edge_page_repr>);
ClassDef g_neighbor_page_result_class = make_class_def<NeighborPageResultValue>(
    "NeighborPageResult", kNeighborPageResultClassDoc, kPageSlots<NeighborPageResultValue, g_neighbor_page_getset, neighbor_page_repr>);
ClassDef g_traversal_page_result_class = make_class_def<TraversalPageResultValue>(
    "TraversalPageResult", kTraversalPageResultClassDoc,
    kPageSlots<TraversalPageResultValue, g_traversal_page_getset, traversal_page_repr>);
// RangePage is the same type as PropertyRangePageResultValue, so page_len and page_bool borrow the
// matching value.
ClassDef g_property_range_page_result_class = make_class_def<RangePage>(
    "PropertyRangePageResult", kPropertyRangePageResultClassDoc, kPageSlots<RangePage, g_property_range_page_getset, property_range_page_repr>);

}  // namespace velvaroot::py
