// VelvaRoot methods: label scans and counts, paged scans, property and time-range finds, pruning.
//
// Each read converts its arguments first, then reads one published view with the interpreter lock released;
// the result objects are built after the lock is taken back. Paged methods take `limit` (None or 0: no
// limit) and `after` (the previous page's next_cursor) as keyword-only arguments.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/database_reads.hpp"
#include "api/database_writes.hpp"
#include "core/doc_text.hpp"
#include "core/id_array.hpp"
#include "results/maintenance_results.hpp"
#include "results/named_record_views.hpp"
#include "results/page_results.hpp"
#include "core/py_lists.hpp"
#include "results/range_cursors.hpp"
#include "requests/request_labels.hpp"
#include "core/velvaroot_args.hpp"
#include "core/velvaroot_frame.hpp"

namespace velvaroot::py {

namespace {

// Methods registered with this flag pair use the vectorcall-style convention. Positional values
// arrive as a C array with a count, and keyword names arrive separately in kwnames, so no argument
// tuple or dict is built for each call.
constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

// The first line, up to "--\n\n", is a text signature in the form CPython exposes as
// __text_signature__. ArgumentSpec::from_signature parses this same string, so it decides which
// parameter binds to which slot of BoundArguments. Reordering parameters or changing a default
// here changes the (*bound)[i] indices the method bodies read. The VR_DOC_RAISES_* macros are
// string literals joined to the text by adjacent-literal concatenation.
constexpr const char* kFindNodesDoc =
    "find_nodes($self, label, prop_key, prop_value)\n--\n\n"
    "Find the nodes of a label whose property equals a value.\n"
    "\n"
    "Uses an equality index on (label, prop_key) when one is declared and ready, else scans the label.\n"
    "\n"
    "Args:\n"
    "    label: a node label name.\n"
    "    prop_key: the property name.\n"
    "    prop_value: the value to match (None, bool, int, float, str, bytes, list or dict); the numeric\n"
    "        kinds compare by exact value, so 1 matches 1.0.\n"
    "\n"
    "Returns:\n"
    "    IdArray: the matching node ids, ascending.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    VR_DOC_RAISES_CLOSED;
// labels may be one str or a sequence of str. Both forms reach the engine as a vector of names
// built by parse_labels_arg, and the single label sits in bound slot 0.
constexpr const char* kNodesByLabelsDoc =
    "nodes_by_labels($self, labels)\n--\n\n"
    "List the ids of the nodes that carry every given label.\n"
    "\n"
    "Args:\n"
    "    labels: one node label name, or a list of names; a node qualifies when it carries all of them.\n"
    "\n"
    "Returns:\n"
    "    IdArray: node ids, ascending; empty when a label is unknown.\n"
    "\n"
    "Raises:\n"
    "    TypeError: labels is not a str or a sequence of str.\n"
    VR_DOC_RAISES_CLOSED;
// Same argument rules as nodes_by_labels. It returns full NodeView records instead of ids, built
// by node_list_result after the engine call.
constexpr const char* kGetNodesByLabelsDoc =
    "get_nodes_by_labels($self, labels)\n--\n\n"
    "Read the nodes that carry every given label.\n"
    "\n"
    "Args:\n"
    "    labels: one node label name, or a list of names; a node qualifies when it carries all of them.\n"
    "\n"
    "Returns:\n"
    "    list[NodeView]: ascending by node id; empty when a label is unknown.\n"
    "\n"
    "Raises:\n"
    "    TypeError: labels is not a str or a sequence of str.\n"
    VR_DOC_RAISES_CLOSED;
// Edges take exactly one label, converted with str_arg, unlike the node scans, which accept a list
// of labels.
constexpr const char* kEdgesByLabelDoc =
    "edges_by_label($self, label)\n--\n\n"
    "List the ids of the edges of a label.\n"
    "\n"
    "Args:\n"
    "    label: an edge label name.\n"
    "\n"
    "Returns:\n"
    "    IdArray: edge ids; empty when the label is unknown.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    VR_DOC_RAISES_CLOSED;
// Same single-label rule as edges_by_label. Each engine record becomes an EdgeView through
// edge_list_result.
constexpr const char* kGetEdgesByLabelDoc =
    "get_edges_by_label($self, label)\n--\n\n"
    "Read the edges of a label.\n"
    "\n"
    "Args:\n"
    "    label: an edge label name.\n"
    "\n"
    "Returns:\n"
    "    list[EdgeView]: the edges; empty when the label is unknown.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    VR_DOC_RAISES_CLOSED;
// Shares node_labels_body with the two node scans; only the engine call and the count_result
// builder differ.
constexpr const char* kCountNodesByLabelsDoc =
    "count_nodes_by_labels($self, labels)\n--\n\n"
    "Count the nodes that carry every given label.\n"
    "\n"
    "Args:\n"
    "    labels: one node label name, or a list of names; a node qualifies when it carries all of them.\n"
    "\n"
    "Returns:\n"
    "    int: the count; 0 when a label is unknown.\n"
    "\n"
    "Raises:\n"
    "    TypeError: labels is not a str or a sequence of str.\n"
    VR_DOC_RAISES_CLOSED;
// The count is returned as a Python int built from an unsigned 64-bit value by count_result.
constexpr const char* kCountEdgesByLabelDoc =
    "count_edges_by_label($self, label)\n--\n\n"
    "Count the edges of a label.\n"
    "\n"
    "Args:\n"
    "    label: an edge label name.\n"
    "\n"
    "Returns:\n"
    "    int: the count; 0 when the label is unknown.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    VR_DOC_RAISES_CLOSED;
// Both ends are inclusive by this text. time_range_args passes them to the engine without
// comparing them, so a from_ms larger than to_ms is not rejected in this file.
constexpr const char* kFindNodesByTimeRangeDoc =
    "find_nodes_by_time_range($self, label, from_ms, to_ms)\n--\n\n"
    "Find the nodes of a label last updated within a time range.\n"
    "\n"
    "Args:\n"
    "    label: a node label name.\n"
    "    from_ms: start of the range, epoch milliseconds (inclusive).\n"
    "    to_ms: end of the range, epoch milliseconds (inclusive).\n"
    "\n"
    "Returns:\n"
    "    IdArray: node ids whose updated_at lies in the range, ascending.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    OverflowError: a time outside the signed 64-bit range.\n"
    VR_DOC_RAISES_CLOSED;
// lower and upper have defaults but come before any `*`, so they may be passed positionally in
// slots 2 and 3. A bound must be a PropertyRangeBound instance, never a bare number.
constexpr const char* kFindNodesRangeDoc =
    "find_nodes_range($self, label, prop_key, lower=None, upper=None)\n--\n\n"
    "Find the nodes of a label whose numeric property lies between two bounds.\n"
    "\n"
    "Uses a range index on (label, prop_key) when one is declared and ready, else scans the label.\n"
    "Non-numeric values never match.\n"
    "\n"
    "Args:\n"
    "    label: a node label name.\n"
    "    prop_key: the property name.\n"
    "    lower: None (default: unbounded) or a PropertyRangeBound(value, inclusive=True, domain=...).\n"
    "    upper: None (default: unbounded) or a PropertyRangeBound; domain is \"int\", \"uint\" or \"float\"\n"
    "        and says how the bound compares with stored numbers.\n"
    "\n"
    "Returns:\n"
    "    IdArray: matching node ids, in (value, node id) order.\n"
    "\n"
    "Raises:\n"
    "    TypeError: a bound is not a PropertyRangeBound, or another argument has the wrong type.\n"
    VR_DOC_RAISES_CLOSED;
// Everything after `*` is keyword-only, so bound slots 0 to 2 always hold max_age_ms, max_weight
// and label in that order. The closed-database case is folded into the VelvaRootError entry here
// rather than given by VR_DOC_RAISES_CLOSED.
constexpr const char* kPruneDoc =
    "prune($self, *, max_age_ms=None, max_weight=None, label=None)\n--\n\n"
    "Delete, now, every node that meets the criteria, with the edges attached to it.\n"
    "\n"
    "Args:\n"
    "    max_age_ms: None or milliseconds: nodes whose updated_at is older than now - max_age_ms match.\n"
    "    max_weight: None or a float: nodes whose weight is <= max_weight match.\n"
    "    label: None (every node) or a node label name: only nodes carrying it match.\n"
    "    At least one of max_age_ms and max_weight must be given; a node must meet every given criterion.\n"
    "\n"
    "Returns:\n"
    "    PruneResult: nodes_pruned and edges_pruned.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    VelvaRootError: the database is closed, no criterion is given, max_age_ms is not positive,\n"
    "        max_weight is negative or NaN, or the label name is invalid.\n";
// name is positional and the criteria are keyword-only, so name is slot 0 and the criteria are
// slots 1 to 3, which velvaroot_set_prune_policy relies on.
constexpr const char* kSetPrunePolicyDoc =
    "set_prune_policy($self, name, *, max_age_ms=None, max_weight=None, label=None)\n--\n\n"
    "Store a named prune policy: reads hide the nodes it matches, and compaction drops them.\n"
    "\n"
    "Setting a policy under an existing name replaces it. Policies persist in the manifest.\n"
    "\n"
    "Args:\n"
    "    name: the policy name.\n"
    "    max_age_ms: None or milliseconds: nodes whose updated_at is older than now - max_age_ms match.\n"
    "    max_weight: None or a float: nodes whose weight is <= max_weight match.\n"
    "    label: None (every node) or a node label name: only nodes carrying it match.\n"
    "    At least one of max_age_ms and max_weight must be given; a node must meet every given criterion.\n"
    "\n"
    "Returns:\n"
    "    None.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    VelvaRootError: the database is closed, or the criteria are invalid (as for prune).\n";
// The engine's bool result is handed back as the Python True or False singleton.
constexpr const char* kRemovePrunePolicyDoc =
    "remove_prune_policy($self, name)\n--\n\n"
    "Remove a named prune policy.\n"
    "\n"
    "Args:\n"
    "    name: the policy name.\n"
    "\n"
    "Returns:\n"
    "    bool: True when a policy of that name existed and was removed, else False.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    VR_DOC_RAISES_CLOSED;
// The signature has only $self, matching the METH_NOARGS registration of list_prune_policies in
// kReadMethods.
constexpr const char* kListPrunePoliciesDoc =
    "list_prune_policies($self)\n--\n\n"
    "List the stored prune policies.\n"
    "\n"
    "Returns:\n"
    "    list[NamedPrunePolicy]: ordered by name.\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_CLOSED;
// With limit and after keyword-only after labels, bound slot 0 is labels, 1 is limit and 2 is
// after, as node_labels_paged_body reads them.
constexpr const char* kNodesByLabelsPagedDoc =
    "nodes_by_labels_paged($self, labels, *, limit=None, after=None)\n--\n\n"
    "Like nodes_by_labels, one page at a time.\n"
    "\n"
    "Pages are in ascending id order; pass the page's next_cursor as after to get the next one.\n"
    "\n"
    "Args:\n"
    "    labels: one node label name, or a list of names; a node qualifies when it carries all of them.\n"
    "    limit: None (default: all that are left) or the most ids of this page.\n"
    "    after: None (default: from the start) or the next_cursor of the previous page (an id).\n"
    "\n"
    "Returns:\n"
    "    IdPageResult: items (IdArray) and next_cursor (int, or None after the last page).\n"
    "\n"
    "Raises:\n"
    "    TypeError: labels is not a str or a sequence of str, or limit/after is not an int.\n"
    "    OverflowError: limit or after is negative.\n"
    VR_DOC_RAISES_CLOSED;
// Slots are label 0, limit 1 and after 2. edge_label_paged_body converts the label before the
// page, the reverse of the node form.
constexpr const char* kEdgesByLabelPagedDoc =
    "edges_by_label_paged($self, label, *, limit=None, after=None)\n--\n\n"
    "Like edges_by_label, one page at a time, in ascending edge id order.\n"
    "\n"
    "Args:\n"
    "    label: an edge label name.\n"
    "    limit: None (default: all that are left) or the most ids of this page.\n"
    "    after: None (default: from the start) or the next_cursor of the previous page (an id).\n"
    "\n"
    "Returns:\n"
    "    IdPageResult: items (IdArray) and next_cursor (int, or None after the last page).\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    OverflowError: limit or after is negative.\n"
    VR_DOC_RAISES_CLOSED;
// Uses the same slots as nodes_by_labels_paged. The page builder is record_page_result with
// NodePageResultValue, so next_cursor is the last node id on a page that has more.
constexpr const char* kGetNodesByLabelsPagedDoc =
    "get_nodes_by_labels_paged($self, labels, *, limit=None, after=None)\n--\n\n"
    "Like get_nodes_by_labels, one page at a time.\n"
    "\n"
    "Pages are in ascending id order; pass the page's next_cursor as after to get the next one.\n"
    "\n"
    "Args:\n"
    "    labels: one node label name, or a list of names; a node qualifies when it carries all of them.\n"
    "    limit: None (default: all that are left) or the most ids of this page.\n"
    "    after: None (default: from the start) or the next_cursor of the previous page (an id).\n"
    "\n"
    "Returns:\n"
    "    NodePageResult: items (list[NodeView]) and next_cursor (int, or None after the last page).\n"
    "\n"
    "Raises:\n"
    "    TypeError: labels is not a str or a sequence of str, or limit/after is not an int.\n"
    "    OverflowError: limit or after is negative.\n"
    VR_DOC_RAISES_CLOSED;
// Records become EdgeView items through record_page_result with EdgePageResultValue, and the
// cursor is the last edge id.
constexpr const char* kGetEdgesByLabelPagedDoc =
    "get_edges_by_label_paged($self, label, *, limit=None, after=None)\n--\n\n"
    "Like get_edges_by_label, one page at a time, in ascending edge id order.\n"
    "\n"
    "Args:\n"
    "    label: an edge label name.\n"
    "    limit: None (default: all that are left) or the most ids of this page.\n"
    "    after: None (default: from the start) or the next_cursor of the previous page (an id).\n"
    "\n"
    "Returns:\n"
    "    EdgePageResult: items (list[EdgeView]) and next_cursor (int, or None after the last page).\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    OverflowError: limit or after is negative.\n"
    VR_DOC_RAISES_CLOSED;
// Slots are label 0, prop_key 1, prop_value 2, limit 3 and after 4.
constexpr const char* kFindNodesPagedDoc =
    "find_nodes_paged($self, label, prop_key, prop_value, *, limit=None, after=None)\n--\n\n"
    "Like find_nodes, one page at a time.\n"
    "\n"
    "Pages are in ascending id order; pass the page's next_cursor as after to get the next one.\n"
    "\n"
    "Args:\n"
    "    label: a node label name.\n"
    "    prop_key: the property name.\n"
    "    prop_value: the value to match.\n"
    "    limit: None (default: all that are left) or the most ids of this page.\n"
    "    after: None (default: from the start) or the next_cursor of the previous page (an id).\n"
    "\n"
    "Returns:\n"
    "    IdPageResult: items (IdArray) and next_cursor (int, or None after the last page).\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    OverflowError: limit or after is negative.\n"
    VR_DOC_RAISES_CLOSED;
// Slots are label 0, from_ms 1, to_ms 2, limit 3 and after 4. All three range arguments convert
// before the page.
constexpr const char* kFindNodesByTimeRangePagedDoc =
    "find_nodes_by_time_range_paged($self, label, from_ms, to_ms, *, limit=None, after=None)\n--\n\n"
    "Like find_nodes_by_time_range, one page at a time.\n"
    "\n"
    "Pages are in ascending id order; pass the page's next_cursor as after to get the next one.\n"
    "\n"
    "Args:\n"
    "    label: a node label name.\n"
    "    from_ms: start of the range, epoch milliseconds (inclusive).\n"
    "    to_ms: end of the range, epoch milliseconds (inclusive).\n"
    "    limit: None (default: all that are left) or the most ids of this page.\n"
    "    after: None (default: from the start) or the next_cursor of the previous page (an id).\n"
    "\n"
    "Returns:\n"
    "    IdPageResult: items (IdArray) and next_cursor (int, or None after the last page).\n"
    "\n"
    "Raises:\n"
    VR_DOC_RAISES_TYPES
    "    OverflowError: a negative limit or after, or a time outside the signed 64-bit range.\n"
    VR_DOC_RAISES_CLOSED;
// after here is a PropertyRangeCursor object, not an int. The cursor carries both the value and
// the node id where the previous page ended in (value, node id) order. Slots are label, prop_key,
// lower, upper, limit and after, numbered 0 through 5.
constexpr const char* kFindNodesRangePagedDoc =
    "find_nodes_range_paged($self, label, prop_key, lower=None, upper=None, *, limit=None, after=None)\n--\n\n"
    "Like find_nodes_range, one page at a time, in (value, node id) order.\n"
    "\n"
    "Args:\n"
    "    label: a node label name.\n"
    "    prop_key: the property name.\n"
    "    lower: None (default: unbounded) or a PropertyRangeBound(value, inclusive=True, domain=...).\n"
    "    upper: None (default: unbounded) or a PropertyRangeBound; domain is \"int\", \"uint\" or \"float\"\n"
    "        and says how the bound compares with stored numbers.\n"
    "    limit: None (default: all that are left) or the most ids of this page.\n"
    "    after: None (default: from the start) or the PropertyRangeCursor of the previous page's\n"
    "        next_cursor.\n"
    "\n"
    "Returns:\n"
    "    PropertyRangePageResult: items (IdArray) and next_cursor (PropertyRangeCursor or None).\n"
    "\n"
    "Raises:\n"
    "    TypeError: a bound or the cursor has the wrong class, or another argument the wrong type.\n"
    VR_DOC_RAISES_CLOSED;

// ---- Argument conversions ----

PyResult<std::optional<std::uint64_t>> optional_id_arg(PyObject* object, std::string_view name) {
  // A null pointer (an optional argument the caller left out) and None both mean absent. Anything
  // else must convert through id_arg, and a failure from id_arg is returned unchanged. For
  // example, limit=5 gives an optional holding 5, and limit=None gives an empty optional.
  if (object == nullptr || object == Py_None) return std::optional<std::uint64_t>{};
  PyResult<std::uint64_t> id = id_arg(object, name);
  VR_TRY(id);
  return std::optional<std::uint64_t>{*id};
}

// limit is converted before after, so when both are bad the reported error names limit. The result
// is IdPageRequest{limit, after}, in that field order.
PyResult<IdPageRequest> page_args(PyObject* limit, PyObject* after) {
  PyResult<std::optional<std::uint64_t>> l = optional_id_arg(limit, "limit");
  VR_TRY(l);
  PyResult<std::optional<std::uint64_t>> a = optional_id_arg(after, "after");
  VR_TRY(a);
  return IdPageRequest{*l, *a};
}

// A number converted to a 64-bit float and narrowed to 32 bits; None is absent.
PyResult<std::optional<float>> optional_weight_arg(PyObject* object, std::string_view name) {
  if (object == nullptr || object == Py_None) return std::optional<float>{};
  // PyFloat_AsDouble accepts floats, ints and objects with __float__. It signals failure by
  // returning -1.0 with an exception set. Because -1.0 is also a possible weight, the
  // PyErr_Occurred check is what tells the two apart.
  const double value = PyFloat_AsDouble(object);
  // The pending exception is fetched and wrapped by argument_error together with the parameter
  // name, so the error says which keyword was bad.
  if (value == -1.0 && PyErr_Occurred() != nullptr) return py_fail(argument_error(name, PendingException::fetch()));
  // The narrowing loses precision: 0.1 is stored as 0.100000001490116. NaN and negative numbers
  // pass through this function unchanged.
  return std::optional<float>{static_cast<float>(value)};
}

PyResult<std::optional<std::string>> optional_str_arg(PyObject* object, std::string_view name) {
  // Follows the same absent rule as optional_id_arg. A present value must be a str accepted by
  // str_arg, and its text is moved into the optional.
  if (object == nullptr || object == Py_None) return std::optional<std::string>{};
  PyResult<std::string> text = str_arg(object, name);
  VR_TRY(text);
  return std::optional<std::string>{std::move(*text)};
}

// The prune criteria, converted in the order max_age_ms, max_weight, label.
PyResult<PrunePolicy> criteria_args(PyObject* max_age_ms, PyObject* max_weight, PyObject* label) {
  // The conversion order fixes which error surfaces first when several are bad: max_age_ms, then
  // max_weight, then label. No test here requires that any criterion be given; all three may come
  // back empty.
  PyResult<std::optional<std::int64_t>> age = optional_time_arg(max_age_ms, "max_age_ms");
  VR_TRY(age);
  PyResult<std::optional<float>> weight = optional_weight_arg(max_weight, "max_weight");
  VR_TRY(weight);
  PyResult<std::optional<std::string>> name = optional_str_arg(label, "label");
  VR_TRY(name);
  // PrunePolicy is built positionally, so its members must stay in the order age, weight, label.
  return PrunePolicy{*age, *weight, std::move(*name)};
}

PyResult<std::optional<RangeBound>> bound_arg(PyObject* object, std::string_view name) {
  // None, or an omitted argument, leaves the range open on that side.
  if (object == nullptr || object == Py_None) return std::optional<RangeBound>{};
  // borrow_py_ref accepts only instances of the PropertyRangeBound class. Any other object,
  // including a plain number, fails, and the error is wrapped with the parameter name "lower" or
  // "upper".
  auto bound = borrow_py_ref<PropertyRangeBoundValue>(g_property_range_bound_class, object);
  if (!bound) return py_fail(argument_error(name, std::move(bound.error())));
  const PropertyRangeBoundValue& value = bound->value();
  // inclusive=True selects RangeBound::included and False selects RangeBound::excluded, both built
  // from the bound's stored value. For example, PropertyRangeBound(10, inclusive=False) becomes an
  // excluded bound at 10.
  return std::optional<RangeBound>{value.inclusive ? RangeBound::included(value.value)
                                                   : RangeBound::excluded(value.value)};
}

PyResult<std::optional<PropertyRangeCursor>> range_cursor_arg(PyObject* object) {
  // An absent cursor starts the range scan from the beginning of the (value, node id) order.
  if (object == nullptr || object == Py_None) return std::optional<PropertyRangeCursor>{};
  auto cursor = borrow_py_ref<PropertyRangeCursorValue>(g_property_range_cursor_class, object);
  // Only PropertyRangeCursor instances are accepted. The error always names "after", the only
  // parameter this converter serves.
  if (!cursor) return py_fail(argument_error("after", std::move(cursor.error())));
  // The engine cursor takes the stored value and node id, the pair that marks where the previous
  // page stopped.
  return std::optional<PropertyRangeCursor>{PropertyRangeCursor{cursor->value().value, cursor->value().node_id}};
}

// ---- Results ----

PyResult<OwnedRef> id_array_result(std::vector<std::uint64_t>&& ids) {
  // Moves the id vector into an id buffer and wraps that buffer as a Python IdArray.
  return id_array_to_py(make_id_buffer(std::move(ids)));
}

std::optional<std::uint64_t> cursor_of(const IdPage& page) {
  // Only a page that has more results yields a cursor, namely its last id. For example, ids [3, 7,
  // 9] with has_more give 9, which the caller passes back as after. A final page gives nullopt,
  // and next_cursor becomes None.
  return page.has_more ? std::optional<std::uint64_t>(page.last_id) : std::nullopt;
}

PyResult<OwnedRef> id_page_result(IdPage&& page) {
  // The cursor is read from has_more and last_id before page.ids is moved into the buffer.
  const std::optional<std::uint64_t> cursor = cursor_of(page);
  return create_py_object(g_id_page_result_class, IdPageResultValue{make_id_buffer(std::move(page.ids)), cursor});
}

template <class Record, class ToView>
PyResult<OwnedRef> record_list_result(ClassDef& cls, std::vector<Record>&& records, ToView to_view) {
  // The view type is whatever to_view returns for an rvalue record, so one template serves both
  // nodes and edges. Reserving first means one allocation for n records.
  std::vector<std::invoke_result_t<ToView, Record&&>> views;
  views.reserve(records.size());
  // Each record is moved into its view, so records holds moved-from values afterwards.
  for (Record& record : records) views.push_back(to_view(std::move(record)));
  return records_to_py_list(cls, std::move(views));
}

PyResult<OwnedRef> node_list_result(std::vector<NamedNodeRecord>&& nodes) {
  // Node records become NodeView objects; edge_list_result runs the same loop for EdgeView.
  return record_list_result(g_node_view_class, std::move(nodes), node_view_value);
}

PyResult<OwnedRef> edge_list_result(std::vector<NamedEdgeRecord>&& edges) {
  return record_list_result(g_edge_view_class, std::move(edges), edge_view_value);
}

// The count is an unsigned 64-bit value, so PyLong_FromUnsignedLongLong keeps counts above 2^63
// exact. steal takes ownership of the new reference.
PyResult<OwnedRef> count_result(std::uint64_t count) { return OwnedRef::steal(PyLong_FromUnsignedLongLong(count)); }

// A page of full records: every record's view, and the last id as the cursor when more follow.
template <class ResultValue, class Page, class ToView>
PyResult<OwnedRef> record_page_result(ClassDef& cls, Page&& page, ToView to_view) {
  // ResultValue must provide items, a vector of views, and next_cursor, an optional id. A
  // default-constructed value starts with no cursor, which shows as None.
  ResultValue value;
  value.items.reserve(page.records.size());
  for (auto& record : page.records) value.items.push_back(to_view(std::move(record)));
  // As in cursor_of, the cursor is the last id, and only when has_more is set.
  if (page.has_more) value.next_cursor = page.last_id;
  return create_py_object(cls, std::move(value));
}

PyResult<OwnedRef> range_page_result(RangePage&& page) {
  // Range pages already carry an optional (value, node id) cursor from the engine, so there is no
  // has_more test. An empty cursor stays empty and becomes None.
  std::optional<PropertyRangeCursorValue> cursor;
  if (page.next_cursor) {
    cursor = PropertyRangeCursorValue{std::move(page.next_cursor->value), page.next_cursor->node_id};
  }
  return create_py_object(g_property_range_page_result_class,
                          PropertyRangePageResultValue{make_id_buffer(std::move(page.ids)), std::move(cursor)});
}

// ---- Label scans ----

template <const char* const* Doc, const char* Name, const char* LabelsContext, class Engine, class Build>
PyResult<OwnedRef> node_labels_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                    Engine engine, Build build) {
  // Each template instantiation has its own function-local static, so the signature in Doc is
  // parsed on the first call of that method and then reused. Doc is the address of the docstring
  // pointer because a pointer variable's value cannot be a template argument, while its address
  // can.
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", Name, *Doc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  // LabelsContext, for example "nodes_by_labels labels", is the text parse_labels_arg uses, so
  // errors name both the method and the parameter.
  PyResult<std::vector<std::string>> labels = parse_labels_arg((*bound)[0], LabelsContext);
  VR_TRY(labels);
  // engine runs inside with_engine with the parsed names. The lambda refers to labels on this
  // stack frame, which lives until with_engine returns. finish then hands the engine result to
  // build, which creates the Python object.
  return finish(with_engine(self, [&](Database& db) { return engine(db, *labels); }), build);
}

// These are char arrays with static storage, not pointers, so their addresses can serve as the
// Name and LabelsContext template arguments.
constexpr char kNodesByLabels[] = "nodes_by_labels";
constexpr char kNodesByLabelsCtx[] = "nodes_by_labels labels";
constexpr char kGetNodesByLabels[] = "get_nodes_by_labels";
constexpr char kGetNodesByLabelsCtx[] = "get_nodes_by_labels labels";
constexpr char kCountNodesByLabels[] = "count_nodes_by_labels";
constexpr char kCountNodesByLabelsCtx[] = "count_nodes_by_labels labels";

PyResult<OwnedRef> velvaroot_nodes_by_labels(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  // The three node label methods differ only in the engine call and the builder: ids as an
  // IdArray, records as a NodeView list, or a count.
  return node_labels_body<&kNodesByLabelsDoc, kNodesByLabels, kNodesByLabelsCtx>(self, args, nargs, kwnames,
                                                                                 nodes_by_labels, id_array_result);
}

PyResult<OwnedRef> velvaroot_get_nodes_by_labels(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                 PyObject* kwnames) {
  return node_labels_body<&kGetNodesByLabelsDoc, kGetNodesByLabels, kGetNodesByLabelsCtx>(
      self, args, nargs, kwnames, get_nodes_by_labels, node_list_result);
}

PyResult<OwnedRef> velvaroot_count_nodes_by_labels(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                   PyObject* kwnames) {
  return node_labels_body<&kCountNodesByLabelsDoc, kCountNodesByLabels, kCountNodesByLabelsCtx>(
      self, args, nargs, kwnames, count_nodes_by_labels, count_result);
}

// Same shape as node_labels_body, but the single label is taken by str_arg, and errors name the
// parameter "label".
template <const char* const* Doc, const char* Name, class Engine, class Build>
PyResult<OwnedRef> edge_label_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                   Engine engine, Build build) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", Name, *Doc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<std::string> label = str_arg((*bound)[0], "label");
  VR_TRY(label);
  return finish(with_engine(self, [&](Database& db) { return engine(db, *label); }), build);
}

constexpr char kEdgesByLabel[] = "edges_by_label";
constexpr char kGetEdgesByLabel[] = "get_edges_by_label";
constexpr char kCountEdgesByLabel[] = "count_edges_by_label";

PyResult<OwnedRef> velvaroot_edges_by_label(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames) {
  // Edge scans pair the same three builders with the edge engine calls: ids, EdgeView records or a
  // count.
  return edge_label_body<&kEdgesByLabelDoc, kEdgesByLabel>(self, args, nargs, kwnames, edges_by_label, id_array_result);
}

PyResult<OwnedRef> velvaroot_get_edges_by_label(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames) {
  return edge_label_body<&kGetEdgesByLabelDoc, kGetEdgesByLabel>(self, args, nargs, kwnames, get_edges_by_label,
                                                                 edge_list_result);
}

PyResult<OwnedRef> velvaroot_count_edges_by_label(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
  return edge_label_body<&kCountEdgesByLabelDoc, kCountEdgesByLabel>(self, args, nargs, kwnames, count_edges_by_label,
                                                                     count_result);
}

// ---- Paged label scans ----

template <const char* const* Doc, const char* Name, const char* LabelsContext, class Engine, class Build>
PyResult<OwnedRef> node_labels_paged_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                          Engine engine, Build build) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", Name, *Doc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  // Here limit and after (slots 1 and 2) are converted before labels, so a bad limit is reported
  // ahead of a bad labels value.
  PyResult<IdPageRequest> page = page_args((*bound)[1], (*bound)[2]);
  VR_TRY(page);
  PyResult<std::vector<std::string>> labels = parse_labels_arg((*bound)[0], LabelsContext);
  VR_TRY(labels);
  // The engine receives the label names and the IdPageRequest together in one call.
  return finish(with_engine(self, [&](Database& db) { return engine(db, *labels, *page); }), build);
}

constexpr char kNodesByLabelsPaged[] = "nodes_by_labels_paged";
constexpr char kNodesByLabelsPagedCtx[] = "nodes_by_labels_paged labels";
constexpr char kGetNodesByLabelsPaged[] = "get_nodes_by_labels_paged";
constexpr char kGetNodesByLabelsPagedCtx[] = "get_nodes_by_labels_paged labels";

PyResult<OwnedRef> velvaroot_nodes_by_labels_paged(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                   PyObject* kwnames) {
  return node_labels_paged_body<&kNodesByLabelsPagedDoc, kNodesByLabelsPaged, kNodesByLabelsPagedCtx>(
      self, args, nargs, kwnames, nodes_by_labels_paged, id_page_result);
}

PyResult<OwnedRef> velvaroot_get_nodes_by_labels_paged(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                       PyObject* kwnames) {
  // The builder is a lambda because record_page_result needs its ResultValue type named
  // explicitly. It turns each node record into a NodeView and sets the cursor from has_more and
  // last_id.
  return node_labels_paged_body<&kGetNodesByLabelsPagedDoc, kGetNodesByLabelsPaged, kGetNodesByLabelsPagedCtx>(
      self, args, nargs, kwnames, get_nodes_by_labels_paged, [](NamedNodePage&& page) {
        return record_page_result<NodePageResultValue>(g_node_page_result_class, std::move(page), node_view_value);
      });
}

template <const char* const* Doc, const char* Name, class Engine, class Build>
PyResult<OwnedRef> edge_label_paged_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                         Engine engine, Build build) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", Name, *Doc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  // The label is converted before the page here, so a bad label is reported ahead of a bad limit.
  PyResult<std::string> label = str_arg((*bound)[0], "label");
  VR_TRY(label);
  PyResult<IdPageRequest> page = page_args((*bound)[1], (*bound)[2]);
  VR_TRY(page);
  return finish(with_engine(self, [&](Database& db) { return engine(db, *label, *page); }), build);
}

constexpr char kEdgesByLabelPaged[] = "edges_by_label_paged";
constexpr char kGetEdgesByLabelPaged[] = "get_edges_by_label_paged";

PyResult<OwnedRef> velvaroot_edges_by_label_paged(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
  return edge_label_paged_body<&kEdgesByLabelPagedDoc, kEdgesByLabelPaged>(self, args, nargs, kwnames,
                                                                           edges_by_label_paged, id_page_result);
}

PyResult<OwnedRef> velvaroot_get_edges_by_label_paged(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                      PyObject* kwnames) {
  return edge_label_paged_body<&kGetEdgesByLabelPagedDoc, kGetEdgesByLabelPaged>(
      self, args, nargs, kwnames, get_edges_by_label_paged, [](NamedEdgePage&& page) {
        return record_page_result<EdgePageResultValue>(g_edge_page_result_class, std::move(page), edge_view_value);
      });
}

// ---- Property and time-range finds ----

struct FindArgs {
  // Shared by find_nodes and find_nodes_paged; it holds only the two string arguments.
  std::string label;
  std::string key;
};

// label and prop_key; the value is converted by the caller (the paged method converts the page first).
PyResult<FindArgs> find_args(const BoundArguments& bound) {
  // label is converted before prop_key, so a bad label is the error reported when both are wrong.
  PyResult<std::string> label = str_arg(bound[0], "label");
  VR_TRY(label);
  PyResult<std::string> key = str_arg(bound[1], "prop_key");
  VR_TRY(key);
  return FindArgs{std::move(*label), std::move(*key)};
}

// from and to default to 0, but time_range_args always sets both.
struct TimeRangeArgs {
  std::string label;
  std::int64_t from = 0;
  std::int64_t to = 0;
};

PyResult<TimeRangeArgs> time_range_args(const BoundArguments& bound) {
  PyResult<std::string> label = str_arg(bound[0], "label");
  VR_TRY(label);
  // time_arg yields a signed 64-bit millisecond value. The docstrings list OverflowError for ints
  // outside that range.
  PyResult<std::int64_t> from = time_arg(bound[1], "from_ms");
  VR_TRY(from);
  PyResult<std::int64_t> to = time_arg(bound[2], "to_ms");
  VR_TRY(to);
  return TimeRangeArgs{std::move(*label), *from, *to};
}

PyResult<OwnedRef> velvaroot_find_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "find_nodes", kFindNodesDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<FindArgs> find = find_args(*bound);
  VR_TRY(find);
  // prop_value is converted after label and prop_key; py_to_prop_value handles the kinds listed in
  // the docstring.
  PyResult<PropValue> value = py_to_prop_value((*bound)[2]);
  VR_TRY(value);
  // The unpaged form sends an empty IdPageRequest, meaning no limit and a start from the
  // beginning. The builder keeps only the ids and drops has_more and last_id.
  return finish(
      with_engine(self, [&](Database& db) { return find_nodes(db, find->label, find->key, *value, IdPageRequest{}); }),
      [](IdPage&& page) { return id_array_result(std::move(page.ids)); });
}

PyResult<OwnedRef> velvaroot_find_nodes_paged(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "find_nodes_paged", kFindNodesPagedDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<FindArgs> find = find_args(*bound);
  VR_TRY(find);
  // Slots 3 and 4 hold limit and after. The page is converted before the value, so a bad limit
  // wins over a bad prop_value.
  PyResult<IdPageRequest> page = page_args((*bound)[3], (*bound)[4]);
  VR_TRY(page);
  PyResult<PropValue> value = py_to_prop_value((*bound)[2]);
  VR_TRY(value);
  // Same engine call as find_nodes, but the request carries the page, and id_page_result keeps the
  // cursor.
  return finish(with_engine(self, [&](Database& db) { return find_nodes(db, find->label, find->key, *value, *page); }),
                id_page_result);
}

PyResult<OwnedRef> velvaroot_find_nodes_by_time_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                      PyObject* kwnames) {
  static const ArgumentSpec spec =
      ArgumentSpec::from_signature("VelvaRoot", "find_nodes_by_time_range", kFindNodesByTimeRangeDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  // Label, from_ms and to_ms convert in that order; the engine gets the whole range with no limit.
  PyResult<TimeRangeArgs> range = time_range_args(*bound);
  VR_TRY(range);
  return finish(with_engine(self,
                            [&](Database& db) {
                              return find_nodes_by_time_range(db, range->label, range->from, range->to,
                                                              IdPageRequest{});
                            }),
                [](IdPage&& page) { return id_array_result(std::move(page.ids)); });
}

PyResult<OwnedRef> velvaroot_find_nodes_by_time_range_paged(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                            PyObject* kwnames) {
  static const ArgumentSpec spec =
      ArgumentSpec::from_signature("VelvaRoot", "find_nodes_by_time_range_paged", kFindNodesByTimeRangePagedDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<TimeRangeArgs> range = time_range_args(*bound);
  VR_TRY(range);
  // The page comes after all three range arguments, so a bad to_ms is reported ahead of a bad
  // limit.
  PyResult<IdPageRequest> page = page_args((*bound)[3], (*bound)[4]);
  VR_TRY(page);
  return finish(with_engine(self,
                            [&](Database& db) {
                              return find_nodes_by_time_range(db, range->label, range->from, range->to, *page);
                            }),
                id_page_result);
}

// An empty lower or upper means the scan is unbounded on that side.
struct RangeArgs {
  std::string label;
  std::string key;
  std::optional<RangeBound> lower;
  std::optional<RangeBound> upper;
};

PyResult<RangeArgs> range_args(const BoundArguments& bound) {
  PyResult<std::string> label = str_arg(bound[0], "label");
  VR_TRY(label);
  PyResult<std::string> key = str_arg(bound[1], "prop_key");
  VR_TRY(key);
  // Bounds come from slots 2 and 3, and each error names "lower" or "upper".
  PyResult<std::optional<RangeBound>> lower = bound_arg(bound[2], "lower");
  VR_TRY(lower);
  PyResult<std::optional<RangeBound>> upper = bound_arg(bound[3], "upper");
  VR_TRY(upper);
  return RangeArgs{std::move(*label), std::move(*key), std::move(*lower), std::move(*upper)};
}

PyResult<OwnedRef> velvaroot_find_nodes_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "find_nodes_range", kFindNodesRangeDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<RangeArgs> range = range_args(*bound);
  VR_TRY(range);
  return finish(with_engine(self,
                            [&](Database& db) {
                              // An empty RangePageRequest asks for every match. The builder keeps
                              // only the ids and drops next_cursor.
                              return find_nodes_range(db, range->label, range->key, range->lower, range->upper,
                                                      RangePageRequest{});
                            }),
                [](RangePage&& page) { return id_array_result(std::move(page.ids)); });
}

PyResult<OwnedRef> velvaroot_find_nodes_range_paged(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
  static const ArgumentSpec spec =
      ArgumentSpec::from_signature("VelvaRoot", "find_nodes_range_paged", kFindNodesRangePagedDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<RangeArgs> range = range_args(*bound);
  VR_TRY(range);
  // limit goes through optional_id_arg and after goes through range_cursor_arg rather than
  // page_args, because this cursor is a (value, node id) pair, not an id.
  PyResult<std::optional<std::uint64_t>> limit = optional_id_arg((*bound)[4], "limit");
  VR_TRY(limit);
  PyResult<std::optional<PropertyRangeCursor>> after = range_cursor_arg((*bound)[5]);
  VR_TRY(after);
  return finish(with_engine(self,
                            [&](Database& db) {
                              // RangePageRequest takes the limit first, then the cursor.
                              return find_nodes_range(db, range->label, range->key, range->lower, range->upper,
                                                      RangePageRequest{*limit, *after});
                            }),
                range_page_result);
}

// ---- Pruning ----

PyResult<OwnedRef> velvaroot_prune(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "prune", kPruneDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  // Slots 0 to 2 hold max_age_ms, max_weight and label, converted in that order.
  PyResult<PrunePolicy> criteria = criteria_args((*bound)[0], (*bound)[1], (*bound)[2]);
  VR_TRY(criteria);
  // PruneRequest mirrors the PrunePolicy fields. The label is moved out, leaving criteria->label
  // moved-from.
  PruneRequest request{criteria->max_age_ms, criteria->max_weight, std::move(criteria->label)};
  // request is moved into prune inside the lambda, so that lambda must run at most once.
  return finish(with_engine(self, [&](Database& db) { return prune(db, std::move(request)); }),
                [](PruneResult&& result) {
                  // The builder copies the two counters into a PruneResult object.
                  return create_py_object(g_prune_result_class,
                                          PruneResultValue{result.nodes_pruned, result.edges_pruned});
                });
}

PyResult<OwnedRef> velvaroot_set_prune_policy(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  static const ArgumentSpec spec = ArgumentSpec::from_signature("VelvaRoot", "set_prune_policy", kSetPrunePolicyDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  // name (slot 0) is converted before the criteria (slots 1 to 3), so a bad name is reported
  // first.
  PyResult<std::string> name = str_arg((*bound)[0], "name");
  VR_TRY(name);
  PyResult<PrunePolicy> criteria = criteria_args((*bound)[1], (*bound)[2], (*bound)[3]);
  VR_TRY(criteria);
  // Both name and criteria are moved into the engine call. The builder takes no argument and
  // always returns None.
  return finish(with_engine(self,
                            [&](Database& db) { return set_prune_policy(db, std::move(*name), std::move(*criteria)); }),
                [] { return none_result(); });
}

PyResult<OwnedRef> velvaroot_remove_prune_policy(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                 PyObject* kwnames) {
  static const ArgumentSpec spec =
      ArgumentSpec::from_signature("VelvaRoot", "remove_prune_policy", kRemovePrunePolicyDoc);
  PyResult<BoundArguments> bound = bind_velvaroot_method(spec, self, args, nargs, kwnames);
  VR_TRY(bound);
  PyResult<std::string> name = str_arg((*bound)[0], "name");
  VR_TRY(name);
  // The engine's bool decides which Python bool singleton is returned.
  return finish(with_engine(self, [&](Database& db) { return remove_prune_policy(db, std::move(*name)); }),
                [](bool removed) { return OwnedRef::borrow(removed ? Py_True : Py_False); });
}

PyResult<OwnedRef> velvaroot_list_prune_policies(PyObject* self) {
  // A METH_NOARGS method receives only self; every stored policy is listed, in the engine's order.
  return finish(with_engine(self, [](Database& db) { return list_prune_policies(db); }),
                [](std::vector<std::pair<std::string, PrunePolicy>>&& policies) {
                  std::vector<NamedPrunePolicyValue> values;
                  values.reserve(policies.size());
                  for (auto& [name, policy] : policies) {
                    std::optional<double> weight;
                    // The float weight is widened to double for Python, so a stored 0.1f reads
                    // back as 0.10000000149011612, not 0.1. A policy without a weight keeps an
                    // empty optional.
                    if (policy.max_weight) weight = static_cast<double>(*policy.max_weight);
                    // The name and label are moved out of each pair into its NamedPrunePolicy
                    // value.
                    values.push_back(NamedPrunePolicyValue{std::move(name), policy.max_age_ms, weight,
                                                           std::move(policy.label)});
                  }
                  return records_to_py_list(g_named_prune_policy_class, std::move(values));
                });
}

// Each entry pairs a number with the name, C trampoline, calling flags and docstring of one
// method. Entries built with fastcall_method carry kFastcall, and the single noargs_method entry
// carries METH_NOARGS; adapter and flags must agree. The numbers in this table are unique and
// ascending but not contiguous.
const NumberedMethod kReadMethods[] = {
    {48, {"find_nodes", fastcall_method<velvaroot_find_nodes>(), kFastcall, kFindNodesDoc}},
    {69, {"nodes_by_labels", fastcall_method<velvaroot_nodes_by_labels>(), kFastcall, kNodesByLabelsDoc}},
    {70, {"get_nodes_by_labels", fastcall_method<velvaroot_get_nodes_by_labels>(), kFastcall, kGetNodesByLabelsDoc}},
    {71, {"edges_by_label", fastcall_method<velvaroot_edges_by_label>(), kFastcall, kEdgesByLabelDoc}},
    {72, {"get_edges_by_label", fastcall_method<velvaroot_get_edges_by_label>(), kFastcall, kGetEdgesByLabelDoc}},
    {73,
     {"count_nodes_by_labels", fastcall_method<velvaroot_count_nodes_by_labels>(), kFastcall, kCountNodesByLabelsDoc}},
    {74, {"count_edges_by_label", fastcall_method<velvaroot_count_edges_by_label>(), kFastcall, kCountEdgesByLabelDoc}},
    {75,
     {"find_nodes_by_time_range", fastcall_method<velvaroot_find_nodes_by_time_range>(), kFastcall,
      kFindNodesByTimeRangeDoc}},
    {76, {"find_nodes_range", fastcall_method<velvaroot_find_nodes_range>(), kFastcall, kFindNodesRangeDoc}},
    {91, {"prune", fastcall_method<velvaroot_prune>(), kFastcall, kPruneDoc}},
    {92, {"set_prune_policy", fastcall_method<velvaroot_set_prune_policy>(), kFastcall, kSetPrunePolicyDoc}},
    {93, {"remove_prune_policy", fastcall_method<velvaroot_remove_prune_policy>(), kFastcall, kRemovePrunePolicyDoc}},
    {94, {"list_prune_policies", noargs_method<velvaroot_list_prune_policies>(), METH_NOARGS, kListPrunePoliciesDoc}},
    {101,
     {"nodes_by_labels_paged", fastcall_method<velvaroot_nodes_by_labels_paged>(), kFastcall, kNodesByLabelsPagedDoc}},
    {102,
     {"edges_by_label_paged", fastcall_method<velvaroot_edges_by_label_paged>(), kFastcall, kEdgesByLabelPagedDoc}},
    {103,
     {"get_nodes_by_labels_paged", fastcall_method<velvaroot_get_nodes_by_labels_paged>(), kFastcall,
      kGetNodesByLabelsPagedDoc}},
    {104,
     {"get_edges_by_label_paged", fastcall_method<velvaroot_get_edges_by_label_paged>(), kFastcall,
      kGetEdgesByLabelPagedDoc}},
    {105, {"find_nodes_paged", fastcall_method<velvaroot_find_nodes_paged>(), kFastcall, kFindNodesPagedDoc}},
    {106,
     {"find_nodes_by_time_range_paged", fastcall_method<velvaroot_find_nodes_by_time_range_paged>(), kFastcall,
      kFindNodesByTimeRangePagedDoc}},
    {107,
     {"find_nodes_range_paged", fastcall_method<velvaroot_find_nodes_range_paged>(), kFastcall,
      kFindNodesRangePagedDoc}},
};

}  // namespace

// The span views the static table, so it stays valid for the lifetime of the program.
std::span<const NumberedMethod> read_methods() { return kReadMethods; }

}  // namespace velvaroot::py
