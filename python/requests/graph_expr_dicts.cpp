/*
 * Converts a Python expression value into one GraphExpr by recursive descent. Parser::value sorts
 * literals by type and hands dicts to object, which finds the single discriminant key and
 * dispatches to one reader per form. Each reader converts its operands by calling value again,
 * with depth one higher and a Label extended by one frame. Labels live on the C++ stack as a
 * parent-linked chain, so a path becomes text only when a message is built. The spelling tables
 * map request words to enum values, and several spellings can share one value. The Parser keeps
 * only the subquery reader, which exists forwards to, and the first failure is returned at once
 * through VR_TRY.
 */
#include "requests/graph_expr_dicts.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>
#include <vector>

#include "core/py_convert.hpp"
#include "requests/request_dict.hpp"

namespace velvaroot::py {

namespace {

// The forms object looks for, one per reader. A dict must contain exactly one of them, whatever
// other keys it has.
constexpr std::array<std::string_view, 16> kDiscriminants = {
    "bytes",      "list", "map",       "param",  "binding", "property", "node_field", "edge_field",
    "path_field", "fn",   "aggregate", "exists", "op",      "case",     "is_null",    "is_not_null"};

constexpr std::array<std::pair<std::string_view, GraphAggregateFunction>, 6> kAggregates = {{
    {"count", GraphAggregateFunction::Count},
    {"sum", GraphAggregateFunction::Sum},
    {"avg", GraphAggregateFunction::Avg},
    {"min", GraphAggregateFunction::Min},
    {"max", GraphAggregateFunction::Max},
    {"collect", GraphAggregateFunction::Collect},
}};

// Several spellings map to one operator: "=", "==" and "eq" all give Eq. "-" appears here as Sub,
// but op treats it as negation instead when the dict has an "expr" key.
constexpr std::array<std::pair<std::string_view, GraphBinaryOp>, 24> kBinaryOps = {{
    {"or", GraphBinaryOp::Or},
    {"and", GraphBinaryOp::And},
    {"=", GraphBinaryOp::Eq},
    {"==", GraphBinaryOp::Eq},
    {"eq", GraphBinaryOp::Eq},
    {"!=", GraphBinaryOp::Neq},
    {"<>", GraphBinaryOp::Neq},
    {"neq", GraphBinaryOp::Neq},
    {"<", GraphBinaryOp::Lt},
    {"<=", GraphBinaryOp::Le},
    {">", GraphBinaryOp::Gt},
    {">=", GraphBinaryOp::Ge},
    {"in", GraphBinaryOp::In},
    {"+", GraphBinaryOp::Add},
    {"add", GraphBinaryOp::Add},
    {"-", GraphBinaryOp::Sub},
    {"sub", GraphBinaryOp::Sub},
    {"*", GraphBinaryOp::Mul},
    {"mul", GraphBinaryOp::Mul},
    {"/", GraphBinaryOp::Div},
    {"div", GraphBinaryOp::Div},
    {"starts_with", GraphBinaryOp::StartsWith},
    {"ends_with", GraphBinaryOp::EndsWith},
    {"contains", GraphBinaryOp::Contains},
}};

constexpr std::array<std::pair<std::string_view, GraphNodeField>, 6> kNodeFields = {{
    {"id", GraphNodeField::Id},
    {"labels", GraphNodeField::Labels},
    {"key", GraphNodeField::Key},
    {"weight", GraphNodeField::Weight},
    {"created_at", GraphNodeField::CreatedAt},
    {"updated_at", GraphNodeField::UpdatedAt},
}};

// Aliases share a value: "from" and "from_id" both give From, and "type" and "label" both give
// Label.
constexpr std::array<std::pair<std::string_view, GraphEdgeField>, 12> kEdgeFields = {{
    {"id", GraphEdgeField::Id},
    {"from", GraphEdgeField::From},
    {"from_id", GraphEdgeField::From},
    {"to", GraphEdgeField::To},
    {"to_id", GraphEdgeField::To},
    {"type", GraphEdgeField::Label},
    {"label", GraphEdgeField::Label},
    {"weight", GraphEdgeField::Weight},
    {"created_at", GraphEdgeField::CreatedAt},
    {"updated_at", GraphEdgeField::UpdatedAt},
    {"valid_from", GraphEdgeField::ValidFrom},
    {"valid_to", GraphEdgeField::ValidTo},
}};

constexpr std::array<std::pair<std::string_view, GraphPathField>, 3> kPathFields = {{
    {"node_ids", GraphPathField::NodeIds},
    {"edge_ids", GraphPathField::EdgeIds},
    {"length", GraphPathField::Length},
}};

template <class T, std::size_t N>
std::optional<T> look_up(const std::array<std::pair<std::string_view, T>, N>& table, std::string_view name) {
  // Linear scan in table order, where the first equal spelling wins. A miss is nullopt, which each
  // caller turns into its own "unsupported" ValueError.
  for (const auto& [spelling, value] : table) {
    if (spelling == name) return value;
  }
  return std::nullopt;
}


// The label of a value: its parent's label, a space, a segment word, then a map key or a "[i]" index.
// Kept as a chain of frames on the parser's stack and written out only for a message.
struct Label {
  // Null only at the root. Every other parent is the frame of a call still running, so the chain
  // stays valid while a message is rendered.
  const Label* parent = nullptr;
  std::string_view text;  // the whole label at the root
  std::string_view key;   // after the word, for map entries
  // -1 means no index; a non-negative value is written as "[i]" after the word.
  std::ptrdiff_t index = -1;

  Label child(std::string_view word) const { return Label{this, word, {}, -1}; }
  Label item(std::string_view word, std::size_t i) const {
    return Label{this, word, {}, static_cast<std::ptrdiff_t>(i)};
  }
  // Map entries use the word "map." with the key right after it, so key "k" renders as " map.k".
  Label entry(std::string_view key_text) const { return Label{this, "map.", key_text, -1}; }

  // Collects the frames from this one up to the root, then writes them root first. Each frame but
  // the root adds a space, its word, its key and any index. Example: root "graph row where", then
  // child("left"), then item("list", 2) renders "graph row where left list[2]".
  std::string render() const {
    std::vector<const Label*> chain;
    for (const Label* l = this; l != nullptr; l = l->parent) chain.push_back(l);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const Label& l = **it;
      if (l.parent != nullptr) out.push_back(' ');
      out += l.text;
      out += l.key;
      if (l.index >= 0) out += fmt::format("[{}]", l.index);
    }
    return out;
  }
};

// The label is rendered only here, when a failure is being built. Every caller's text begins with
// a space, so the two join as one phrase.
PendingException value_error(const Label& label, std::string_view what) {
  return lazy_value_error(label.render() + std::string(what));
}

GraphExpr make(GraphExpr::Storage storage) {
  return GraphExpr(std::move(storage));
}

// The interpreter's error of a conversion attempt that the next step replaces.
void discard_pending() {
  // Fetching clears the interpreter's error indicator, so the next conversion attempt and the
  // later PyErr_Occurred tests start with no error set.
  discard_py_error(PendingException::fetch());
}

class Parser {
 public:
  explicit Parser(GraphSubqueryReader reader) : reader_(reader) {}

  // Tries the cases in a fixed order: None becomes an empty GraphExpr, then bools, integers, other
  // numbers through float, bytes, str and finally dicts. A bare list or tuple is none of these and
  // ends in the TypeError; lists must be written as {"list": [...]}.
  PyResult<GraphExpr> value(PyObject* v, const Label& label, std::size_t depth) {
    // Every recursive call adds one to depth, so a dict that contains itself stops here instead of
    // recursing without bound.
    if (depth > kGraphMaxNesting) {
      return py_fail(value_error(label, fmt::format(" expression nesting exceeds {} levels", kGraphMaxNesting)));
    }
    if (v == Py_None) return GraphExpr{};
    // Before the integers: bool is an int subclass, and NumPy's boolean scalar has __float__.
    if (PyBool_Check(v)) return make(v == Py_True);
    if (is_numpy_bool(v)) {
      PyResult<bool> flag = extract_request_bool(v);
      VR_TRY(flag);
      return make(*flag);
    }
    if (std::optional<GraphExpr> number = integer(v)) return std::move(*number);
    // str, bytes, dict, list and tuple have neither __index__ nor __float__: no attempt to make.
    if (!PyUnicode_CheckExact(v) && !PyBytes_CheckExact(v) && !PyDict_CheckExact(v) && !PyList_CheckExact(v) &&
        !PyTuple_CheckExact(v)) {
      // Any other object is tried as a float. A value with neither __float__ nor __index__ sets an
      // error, which is discarded so the type checks below decide. An int too large even for a
      // double, such as 10**400, also fails here and ends in the TypeError.
      const double x = PyFloat_AsDouble(v);
      if (x == -1.0 && PyErr_Occurred() != nullptr) {
        discard_pending();
      } else {
        // NaN and infinities are rejected. A real -1.0 passes, because the error test above also
        // needs a pending error.
        if (!std::isfinite(x)) return py_fail(value_error(label, " must be finite"));
        return make(x);
      }
    }
    if (PyBytes_Check(v)) {
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(v, &data, &size) < 0) return py_fail(PendingException::fetch());
      // Copies the range [data, data + size) into the GraphBytes. Zero bytes are kept, since the
      // size and not a terminator bounds the copy.
      return make(GraphBytes(data, data + size));
    }
    if (PyUnicode_Check(v)) {
      PyResult<std::string> text = extract_request_string(v);
      VR_TRY(text);
      return make(std::move(*text));
    }
    // Dict subclasses reach object too. Exact dicts skipped the float attempt, while subclasses
    // went through it first.
    if (PyDict_Check(v)) return object(v, label, depth);
    return py_fail(lazy_type_error(label.render() + " must be a graph expression"));
  }

 private:
  // Int for a negative integer, UInt from 0 up to 2^64 - 1; nothing (the interpreter's error discarded)
  // for a value without __index__ or beyond both ranges, which is then tried as a float.
  std::optional<GraphExpr> integer(PyObject* v) {
    if (!PyIndex_Check(v)) return std::nullopt;
    OwnedRef index = OwnedRef::steal(PyNumber_Index(v));
    if (!index) {
      discard_pending();
      return std::nullopt;
    }
    int overflow = 0;
    // Within the signed range a non-negative value still becomes UInt, so 5 and -5 give different
    // kinds.
    const long long s = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow == 0) {
      if (s == -1 && PyErr_Occurred() != nullptr) {
        discard_pending();
        return std::nullopt;
      }
      if (s < 0) return make(static_cast<std::int64_t>(s));
      return make(static_cast<std::uint64_t>(s));
    }
    // Example: 2**63 overflows long long with overflow 1 and is read as unsigned, giving UInt
    // 9223372036854775808. -2**63 - 1 has overflow -1 and goes to the float path here. 2**64 fails
    // the unsigned read below and also falls to the float path.
    if (overflow < 0) return std::nullopt;
    const unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
      discard_pending();
      return std::nullopt;
    }
    return make(static_cast<std::uint64_t>(u));
  }

  // The keys of an expression object or an inner dictionary, in order; the first one not allowed is
  // ValueError "{} does not accept field '{}'".
  static PyStatus check_keys(PyObject* dict, std::initializer_list<std::string_view> allowed, const Label& label) {
    Py_ssize_t pos = 0;
    PyObject* borrowed_key = nullptr;
    PyObject* borrowed_value = nullptr;
    // Every key must be a str, and a failed extraction is returned. The message names the first
    // key not in allowed; an empty dict passes.
    while (PyDict_Next(dict, &pos, &borrowed_key, &borrowed_value)) {
      OwnedRef key = OwnedRef::borrow(borrowed_key);
      PyResult<std::string_view> text = extract_str(key.get());
      VR_TRY(text);
      if (std::find(allowed.begin(), allowed.end(), *text) == allowed.end()) {
        return py_fail(value_error(label, fmt::format(" does not accept field '{}'", *text)));
      }
    }
    return {};
  }

  PyResult<GraphExpr> object(PyObject* dict, const Label& label, std::size_t depth) {
    // Checked before the discriminant count, so an empty dict gets its own message.
    if (PyDict_Size(dict) == 0) return py_fail(value_error(label, " expression object must not be empty"));
    std::string_view form;
    std::size_t present = 0;
    // Tests every discriminant, counting the ones present and remembering the first. Example:
    // {"list": [], "map": {}} counts two and fails below, and {"x": 1} counts none.
    for (std::string_view name : kDiscriminants) {
      PyResult<bool> has = py_dict_contains_str(dict, name);
      VR_TRY(has);
      if (*has && present++ == 0) form = name;
    }
    if (present != 1) {
      return py_fail(value_error(label, " expression object must contain exactly one known discriminant"));
    }
    // The value stays held while the form's reader runs, since those readers can run user code.
    PyResult<OwnedRef> held = py_dict_get_str(dict, form);
    VR_TRY(held);
    PyObject* v = held->get();

    // bytes, fn and op accept keys beyond the discriminant and check them themselves, each at its
    // own point. Every later form accepts only its discriminant key in the outer dict.
    if (form == "bytes") return bytes(dict, v, label);
    if (form == "fn") return function(dict, v, label, depth);
    if (form == "op") return op(dict, v, label, depth);
    VR_TRY(check_keys(dict, {form}, label));
    if (form == "list") {
      PyResult<GraphExprList> items = list(v, label, "list", depth);
      VR_TRY(items);
      return make(std::move(*items));
    }
    if (form == "map") return map(v, label, depth);
    if (form == "param" || form == "binding") {
      PyResult<std::string> name = extract_request_string(v);
      VR_TRY(name);
      if (form == "param") return make(GraphExprParam{std::move(*name)});
      return make(GraphExprBinding{std::move(*name)});
    }
    if (form == "property") return property(v, label);
    if (form == "node_field") return field(v, label, "node_field", kNodeFields, [](std::string a, GraphNodeField f) {
        return make(GraphExprNodeField{std::move(a), f});
      });
    if (form == "edge_field") return field(v, label, "edge_field", kEdgeFields, [](std::string a, GraphEdgeField f) {
        return make(GraphExprEdgeField{std::move(a), f});
      });
    if (form == "path_field") return field(v, label, "path_field", kPathFields, [](std::string a, GraphPathField f) {
        return make(GraphExprPathField{std::move(a), f});
      });
    if (form == "aggregate") return aggregate(v, label, depth);
    if (form == "exists") return exists(v, label, depth);
    if (form == "case") return case_expr(v, label, depth);
    // Only is_null and is_not_null remain here. The operand is labelled with the form's word, as
    // in "... is_null".
    const bool is_null = form == "is_null";
    PyResult<GraphExpr> operand = value(v, label.child(form), depth + 1);
    VR_TRY(operand);
    if (is_null) return make(GraphExprIsNull{Box<GraphExpr>(std::move(*operand))});
    return make(GraphExprIsNotNull{Box<GraphExpr>(std::move(*operand))});
  }

  // The byte list is read before the keys are checked, as the parameter values' byte lists are.
  PyResult<GraphExpr> bytes(PyObject* dict, PyObject* v, const Label& label) {
    // Each item must be a non-bool integer, checked by extract_unsigned against 255. bool is
    // rejected first because it is an int subclass and would otherwise pass as 0 or 1.
    VR_TRY(require_list(v));
    GraphBytes out;
    // Reading an item can run user code (__index__) that changes the list: its length is read each round.
    for (Py_ssize_t i = 0; i < PyList_Size(v); ++i) {
      OwnedRef item = OwnedRef::borrow(PyList_GetItem(v, i));
      if (!item) return py_fail(PendingException::fetch());
      if (PyBool_Check(item.get())) {
        return py_fail(lazy_type_error(label.item("bytes", static_cast<std::size_t>(i)).render() +
                                       " must be an integer, not bool"));
      }
      PyResult<std::uint64_t> b = extract_unsigned(item.get(), 255);
      VR_TRY(b);
      out.push_back(static_cast<std::uint8_t>(*b));
    }
    // Keys are checked after the list, so a bad byte is reported before an extra key.
    VR_TRY(check_keys(dict, {"bytes"}, label));
    return make(std::move(out));
  }

  // Shared by the list form and fn args. suffix becomes the label word, giving " list[0]" or "
  // args[3]". The length is re-read each round, as in bytes.
  PyResult<GraphExprList> list(PyObject* v, const Label& label, std::string_view suffix, std::size_t depth) {
    VR_TRY(require_list(v));
    GraphExprList out;
    for (Py_ssize_t i = 0; i < PyList_Size(v); ++i) {
      OwnedRef item = OwnedRef::borrow(PyList_GetItem(v, i));
      if (!item) return py_fail(PendingException::fetch());
      PyResult<GraphExpr> e = value(item.get(), label.item(suffix, static_cast<std::size_t>(i)), depth + 1);
      VR_TRY(e);
      out.push_back(std::move(*e));
    }
    return out;
  }

  PyResult<GraphExpr> map(PyObject* v, const Label& label, std::size_t depth) {
    VR_TRY(require_dict(v));
    GraphExprMap out;
    // The size is recorded before the walk. Each value conversion can run user code, and a changed
    // size stops the walk with the RuntimeError Python gives for dict iteration.
    const Py_ssize_t size = PyDict_Size(v);
    Py_ssize_t pos = 0;
    PyObject* borrowed_key = nullptr;
    PyObject* borrowed_value = nullptr;
    while (PyDict_Next(v, &pos, &borrowed_key, &borrowed_value)) {
      // Held: converting the value can run user code that changes the dict.
      OwnedRef key = OwnedRef::borrow(borrowed_key);
      OwnedRef item = OwnedRef::borrow(borrowed_value);
      PyResult<std::string> text = extract_request_string(key.get());
      VR_TRY(text);
      PyResult<GraphExpr> e = value(item.get(), label.entry(*text), depth + 1);
      VR_TRY(e);
      if (PyDict_Size(v) != size) return py_fail(lazy_runtime_error("dictionary changed size during iteration"));
      // Two str keys share a text only through a subclass with its own equality: the later one wins.
      out.insert_or_assign(std::move(*text), std::move(*e));
    }
    return make(std::move(out));
  }

  PyResult<GraphExpr> property(PyObject* v, const Label& label) {
    VR_TRY(require_dict(v));
    // The inner dict takes only alias and key, and both are required str.
    VR_TRY(check_keys(v, {"alias", "key"}, label));
    PyResult<std::string> alias = get_required_string_field(v, "alias");
    VR_TRY(alias);
    PyResult<std::string> key = get_required_string_field(v, "key");
    VR_TRY(key);
    return make(GraphExprProperty{std::move(*alias), std::move(*key)});
  }

  // One reader for the three field forms: table is the form's spelling table, and build wraps the
  // alias and enum value in that form's GraphExpr. Example: {"edge_field": {"alias": "e", "field":
  // "from_id"}} gives GraphExprEdgeField{"e", From}.
  template <class T, std::size_t N, class Make>
  PyResult<GraphExpr> field(PyObject* v, const Label& label, std::string_view form,
                            const std::array<std::pair<std::string_view, T>, N>& table, Make build) {
    VR_TRY(require_dict(v));
    VR_TRY(check_keys(v, {"alias", "field"}, label));
    PyResult<std::string> alias = get_required_string_field(v, "alias");
    VR_TRY(alias);
    PyResult<std::string> name = get_required_string_field(v, "field");
    VR_TRY(name);
    std::optional<T> f = look_up(table, *name);
    if (!f) return py_fail(value_error(label, fmt::format(" {} field is unsupported: '{}'", form, *name)));
    return build(std::move(*alias), *f);
  }

  // Reads the name, then requires args, then checks keys, so a missing args is reported before an
  // extra key. Names function_by_request_name resolves come first; otherwise node_ids and edge_ids
  // turn into path fields.
  PyResult<GraphExpr> function(PyObject* dict, PyObject* v, const Label& label, std::size_t depth) {
    PyResult<std::string> name = extract_request_string(v);
    VR_TRY(name);
    PyResult<OwnedRef> args_obj = py_dict_get_str(dict, "args");
    VR_TRY(args_obj);
    if (!*args_obj) return py_fail(value_error(label, " function requires args"));
    VR_TRY(check_keys(dict, {"fn", "args"}, label));
    PyResult<GraphExprList> args = list(args_obj->get(), label, "args", depth);
    VR_TRY(args);
    if (const FunctionEntry* f = function_by_request_name(*name)) {
      return make(GraphExprFunction{f->function, std::move(*args)});
    }
    // Example: {"fn": "node_ids", "args": [{"binding": "p"}]} gives GraphExprPathField{"p",
    // NodeIds}. Any other argument count or argument kind is a ValueError.
    if (*name == "node_ids" || *name == "edge_ids") {
      if (args->size() != 1) {
        return py_fail(value_error(label, fmt::format(" {}() requires exactly one binding argument", *name)));
      }
      if (args->front().kind() != GraphExprKind::Binding) {
        return py_fail(value_error(label, fmt::format(" {}() currently requires a binding argument", *name)));
      }
      const GraphPathField field = *name == "node_ids" ? GraphPathField::NodeIds : GraphPathField::EdgeIds;
      return make(GraphExprPathField{args->front().as<GraphExprBinding>().alias, field});
    }
    return py_fail(value_error(label, fmt::format(" function is unsupported: '{}'", *name)));
  }

  // function must be a kAggregates spelling, and distinct defaults to false. arg is optional; when
  // it is absent, the aggregate carries none.
  PyResult<GraphExpr> aggregate(PyObject* v, const Label& label, std::size_t depth) {
    VR_TRY(require_dict(v));
    PyResult<std::string> name = get_required_string_field(v, "function");
    VR_TRY(name);
    std::optional<GraphAggregateFunction> f = look_up(kAggregates, *name);
    if (!f) return py_fail(value_error(label, fmt::format(" aggregate function is unsupported: '{}'", *name)));
    PyResult<std::optional<bool>> distinct = get_optional_bool_field(v, "distinct");
    VR_TRY(distinct);
    PyResult<OwnedRef> arg_obj = get_optional_field(v, "arg");
    VR_TRY(arg_obj);
    GraphExprAggregate out{*f, distinct->value_or(false), std::nullopt};
    if (*arg_obj) {
      PyResult<GraphExpr> arg = value(arg_obj->get(), label.child("aggregate arg"), depth + 1);
      VR_TRY(arg);
      out.arg.emplace(std::move(*arg));
    }
    return make(std::move(out));
  }

  PyResult<GraphExpr> exists(PyObject* v, const Label& label, std::size_t depth) {
    VR_TRY(require_dict(v));
    // Rendered once, because the reader takes a std::string. The same text also labels the
    // missing-reader error.
    const std::string body_label = label.child("exists").render();
    if (reader_ == nullptr) {
      return py_fail(
          PendingException::make(ExcClass::NotImplementedError, body_label + " subqueries are not accepted here"));
    }
    // depth + 1, so the reader counts the body as one level below this expression.
    PyResult<std::shared_ptr<const GraphSubqueryStage>> stage = reader_(v, body_label, depth + 1);
    VR_TRY(stage);
    return make(GraphExprExists{std::move(*stage)});
  }

  // The unary forms are "not", "neg", and "-" when an "expr" key is present; otherwise "-" is the
  // binary Sub. Example: {"op": "-", "expr": 5} is Neg, and {"op": "-", "left": 3, "right": 1} is
  // Sub.
  PyResult<GraphExpr> op(PyObject* dict, PyObject* v, const Label& label, std::size_t depth) {
    PyResult<std::string> text = extract_request_string(v);
    VR_TRY(text);
    PyResult<bool> has_expr = py_dict_contains_str(dict, "expr");
    VR_TRY(has_expr);
    if ((*text == "-" && *has_expr) || *text == "neg" || *text == "not") {
      VR_TRY(check_keys(dict, {"op", "expr"}, label));
      const GraphUnaryOp unary = *text == "not" ? GraphUnaryOp::Not : GraphUnaryOp::Neg;
      // Reached for "not" or "neg" without expr, after the key check has passed.
      if (!*has_expr) return py_fail(value_error(label, fmt::format(" {} requires expr", *text)));
      PyResult<OwnedRef> operand_obj = py_dict_get_str(dict, "expr");
      VR_TRY(operand_obj);
      // Looked up again: the key may have gone, through user code run since the presence test.
      if (!*operand_obj) return py_fail(value_error(label, fmt::format(" {} requires expr", *text)));
      PyResult<GraphExpr> operand = value(operand_obj->get(), label.child("expr"), depth + 1);
      VR_TRY(operand);
      return make(GraphExprUnary{unary, Box<GraphExpr>(std::move(*operand))});
    }
    VR_TRY(check_keys(dict, {"op", "left", "right"}, label));
    PyResult<OwnedRef> left_obj = py_dict_get_str(dict, "left");
    VR_TRY(left_obj);
    if (!*left_obj) return py_fail(value_error(label, " binary op requires left"));
    PyResult<OwnedRef> right_obj = py_dict_get_str(dict, "right");
    VR_TRY(right_obj);
    if (!*right_obj) return py_fail(value_error(label, " binary op requires right"));
    // left is converted before the operator is looked up, and right after. So an error in left is
    // reported ahead of an unknown operator, which in turn is reported ahead of an error in right.
    PyResult<GraphExpr> left = value(left_obj->get(), label.child("left"), depth + 1);
    VR_TRY(left);
    std::optional<GraphBinaryOp> binary = look_up(kBinaryOps, *text);
    if (!binary) return py_fail(value_error(label, fmt::format(" binary op is unsupported: '{}'", *text)));
    PyResult<GraphExpr> right = value(right_obj->get(), label.child("right"), depth + 1);
    VR_TRY(right);
    return make(GraphExprBinary{*binary, Box<GraphExpr>(std::move(*left)), Box<GraphExpr>(std::move(*right))});
  }

  // branches is required and must be a list. Each branch is a dict with required when and then,
  // converted in that order under labels like " case branches[1] when". operand and else are
  // optional and are read after all branches.
  PyResult<GraphExpr> case_expr(PyObject* v, const Label& label, std::size_t depth) {
    VR_TRY(require_dict(v));
    PyResult<OwnedRef> branches = get_optional_field(v, "branches");
    VR_TRY(branches);
    if (!*branches) return py_fail(value_error(label, " case requires branches"));
    PyObject* list = branches->get();
    VR_TRY(require_list(list));
    GraphExprCase out;
    for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
      OwnedRef branch = OwnedRef::borrow(PyList_GetItem(list, i));
      if (!branch) return py_fail(PendingException::fetch());
      const Label branch_label = label.item("case branches", static_cast<std::size_t>(i));
      VR_TRY(require_dict(branch.get()));
      PyResult<OwnedRef> when_obj = get_optional_field(branch.get(), "when");
      VR_TRY(when_obj);
      if (!*when_obj) return py_fail(value_error(branch_label, " requires when"));
      PyResult<OwnedRef> then_obj = get_optional_field(branch.get(), "then");
      VR_TRY(then_obj);
      if (!*then_obj) return py_fail(value_error(branch_label, " requires then"));
      PyResult<GraphExpr> when = value(when_obj->get(), branch_label.child("when"), depth + 1);
      VR_TRY(when);
      PyResult<GraphExpr> then = value(then_obj->get(), branch_label.child("then"), depth + 1);
      VR_TRY(then);
      out.branches.push_back(GraphCaseBranch{std::move(*when), std::move(*then)});
    }
    // One loop serves both optional parts. slot points into out, so an absent key leaves that part
    // empty.
    for (auto [key, word, slot] : {std::tuple{"operand", "case operand", &out.operand},
                                   std::tuple{"else", "case else", &out.else_expr}}) {
      PyResult<OwnedRef> obj = get_optional_field(v, key);
      VR_TRY(obj);
      if (!*obj) continue;
      PyResult<GraphExpr> e = value(obj->get(), label.child(word), depth + 1);
      VR_TRY(e);
      slot->emplace(std::move(*e));
    }
    return make(std::move(out));
  }

  GraphSubqueryReader reader_;
};

}  // namespace

PyResult<GraphExpr> parse_expression(PyObject* value, std::string_view label, GraphSubqueryReader subquery_reader,
                                     std::size_t depth) {
  // The root frame has no parent and the caller's label as text. depth lets a nested request
  // continue its own count.
  const Label root{nullptr, label, {}, -1};
  return Parser(subquery_reader).value(value, root, depth);
}

}  // namespace velvaroot::py
