#include "requests/request_labels.hpp"

#include <array>
#include <utility>

#include <fmt/core.h>

#include "requests/request_dict.hpp"

namespace velvaroot::py {

namespace {

// The one refusal of extract_string_list that is not about types: it is passed on as it stands instead of
// being folded into "must be a sequence of str".
bool is_length_refusal(const PendingException& error) {
  return !error.is_fetched() && error.exc_class() == ExcClass::ValueError;
}

}  // namespace

PyResult<std::vector<std::string>> parse_labels_arg(PyObject* value, std::string_view name) {
  if (PyUnicode_Check(value)) {
    PyResult<std::string> one = extract_request_string(value);
    if (one) return std::vector<std::string>{std::move(*one)};
    discard_py_error(std::move(one.error()));
  } else {
    PyResult<std::vector<std::string>> many = extract_string_list(value);
    if (many) return std::move(*many);
    if (is_length_refusal(many.error())) return py_fail(std::move(many.error()));
    discard_py_error(std::move(many.error()));
  }
  // Why the sequence could not be read (a set, an int item, a lone surrogate) is not shown: the one
  // message says what is accepted.
  return py_fail(lazy_type_error(fmt::format("{} must be str or a sequence of str", name)));
}

PyResult<std::vector<std::string>> parse_label_list(PyObject* dict, std::string_view ctx) {
  PyResult<OwnedRef> value = get_optional_field(dict, "labels");
  VR_TRY(value);
  if (!*value) return py_fail(lazy_value_error(fmt::format("{} requires labels", ctx)));
  if (PyUnicode_Check(value->get())) {
    return py_fail(lazy_type_error(fmt::format("{} labels must be a sequence of str, not str", ctx)));
  }
  PyResult<std::vector<std::string>> names = extract_string_list(value->get());
  if (!names) {
    if (is_length_refusal(names.error())) return py_fail(std::move(names.error()));
    discard_py_error(std::move(names.error()));
    return py_fail(lazy_type_error(fmt::format("{} labels must be a sequence of str", ctx)));
  }
  return std::move(*names);
}

PyResult<LabelFilterMode> parse_label_filter_mode(std::string_view text, std::string_view ctx) {
  if (text == "any") return LabelFilterMode::Any;
  if (text == "all") return LabelFilterMode::All;
  return py_fail(lazy_value_error(fmt::format("{} mode must be 'any' or 'all', got '{}'", ctx, text)));
}

PyResult<NodeLabelFilter> parse_label_filter(PyObject* value, std::string_view ctx) {
  if (!PyDict_Check(value)) return py_fail(lazy_type_error(fmt::format("{} must be a dict", ctx)));
  static constexpr std::array<std::string_view, 2> kFields = {"labels", "mode"};
  VR_TRY(reject_unknown_fields(value, kFields, ctx));
  PyResult<std::vector<std::string>> labels = parse_label_list(value, ctx);
  VR_TRY(labels);
  NodeLabelFilter filter;
  filter.labels = std::move(*labels);
  filter.mode = LabelFilterMode::All;
  PyResult<std::optional<std::string>> mode = get_optional_string_field(value, "mode");
  VR_TRY(mode);
  if (*mode) {
    PyResult<LabelFilterMode> parsed = parse_label_filter_mode(**mode, ctx);
    VR_TRY(parsed);
    filter.mode = *parsed;
  }
  return filter;
}

}  // namespace velvaroot::py
