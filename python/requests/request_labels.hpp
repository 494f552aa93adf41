// Labels as Python gives them: one label or several as a method argument, the `labels` field of a request
// dictionary, and node label filters ({"labels": [...], "mode": "any" | "all"}).
//
// Only Python types are checked here. Names pass on exactly as given (no trimming, no deduplication, no
// reordering, an empty list allowed); the engine judges names and counts when it resolves them, so one rule
// set holds for every route a name can take.
//
// Every message begins with the context text the caller passes ("upsert_node labels", "Node input",
// "vector_search label_filter"). All functions run with the interpreter lock held and keep no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/database_lookups.hpp"
#include "core/py_errors.hpp"
#include "core/py_ref.hpp"

namespace velvaroot::py {

// A str is one label; any other object must be a sequence (lists and tuples; not sets, dicts or iterators)
// of str, read in order. Anything else, whatever the reason, is TypeError "{name} must be str or a sequence
// of str".
PyResult<std::vector<std::string>> parse_labels_arg(PyObject* value, std::string_view name);

// The `labels` field of a request dictionary (the caller has checked it is a dict):
//   absent or None      ValueError "{ctx} requires labels"
//   a str               TypeError "{ctx} labels must be a sequence of str, not str"
//   anything else bad   TypeError "{ctx} labels must be a sequence of str"
PyResult<std::vector<std::string>> parse_label_list(PyObject* dict, std::string_view ctx);

// A node label filter dict; the caller has already treated None as "no filter". In order: not a dict is
// TypeError "{ctx} must be a dict"; a key other than labels and mode is the unknown-field ValueError;
// labels as parse_label_list; mode absent or None means all-of, a non-str is the string conversion's
// TypeError, and the text must be exactly "any" or "all".
PyResult<NodeLabelFilter> parse_label_filter(PyObject* value, std::string_view ctx);

// "any" or "all", exactly; otherwise ValueError "{ctx} mode must be 'any' or 'all', got '{text}'".
PyResult<LabelFilterMode> parse_label_filter_mode(std::string_view text, std::string_view ctx);

}  // namespace velvaroot::py
