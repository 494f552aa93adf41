// Graph-row requests as Python gives them: the request dictionary of query_graph_rows and
// explain_graph_rows, with its node patterns, pattern pieces, return items, ordering, page, parameters and
// output options.
//
// Only shapes and Python types are checked here. Whether aliases exist, whether the pieces connect and
// anchor the nodes, whether hop counts are ordered and the limit fits max_page_limit, whether a cursor
// belongs to the request: all of that is the compiler's and the page's judgement. The request, its options
// and output dictionaries, node patterns, pieces, return and order items ignore keys they do not read; the
// three selection dictionaries and the list/map parameter objects refuse them.
//
// Optional groups and parameter lists and maps are read recursively; both stop at kGraphMaxNesting levels
// with ValueError, so neither the parse nor the compiler's walks can run the stack out.
//
// All functions run with the interpreter lock held and keep no state. Messages begin with the context text
// of the value at fault ("graph row pieces[0] pieces[1]").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "api/graph_rows.hpp"
#include "core/py_errors.hpp"
#include "core/py_ref.hpp"
#include "requests/request_dict.hpp"

namespace velvaroot::py {

// Calls `read(item, i)` for each item of a list; the length is read every round because reading an item
// can run user code that changes the list.
template <class Read>
PyStatus for_each_list_item(PyObject* list, Read read) {
  if (PyStatus ok = require_list(list); !ok) return ok;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    OwnedRef item = OwnedRef::borrow(PyList_GetItem(list, i));
    if (!item) return py_fail(PendingException::fetch());
    if (PyStatus ok = read(item.get(), static_cast<std::size_t>(i)); !ok) return ok;
  }
  return {};
}

// A request object (a dict, or an object whose to_dict() returns one) converted into the engine's request.
PyResult<GraphRowQuery> parse_graph_row_request(PyObject* request);
PyResult<GraphRowQuery> parse_graph_row_query(PyObject* dict);

// Readers shared with the pipeline request parser.
PyResult<std::optional<std::uint64_t>> get_optional_strict_u64_field(PyObject* dict, std::string_view key,
                                                                     std::string_view ctx);
PyResult<std::optional<std::uint8_t>> get_optional_strict_u8_field(PyObject* dict, std::string_view key,
                                                                   std::string_view ctx);
PyResult<std::optional<std::int64_t>> parse_at_epoch(PyObject* dict, std::string_view ctx);
PyResult<GraphParamMap> parse_request_params(PyObject* dict);
PyResult<GraphParamValue> graph_row_param_from_py(PyObject* value, std::string_view ctx);
PyResult<GraphOutputOptions> parse_output_options(PyObject* dict);

PyResult<GraphNodePattern> parse_node_pattern(PyObject* dict, std::string_view ctx);
PyResult<GraphPatternPiece> parse_pattern_piece(PyObject* dict, std::string_view ctx);

PyResult<std::optional<std::vector<GraphProjectItem>>> parse_return_items(PyObject* dict);
PyResult<std::vector<GraphOrderItem>> parse_order_by(PyObject* dict);
PyResult<std::optional<std::string>> parse_item_alias(PyObject* dict, std::string_view ctx);
PyResult<GraphOutputProjection> parse_projection(PyObject* dict, std::string_view ctx);

}  // namespace velvaroot::py
