/*
 * Builds graph values from stored properties and projected records, and provides structural
 * equality and debug text for output, row and parameter values. Equality and debug writing both
 * carry a depth through every list, map and props step and compare it with kGraphMaxNesting, so
 * walks over caller-built values stop there. Node, edge and path records pass the depth on
 * unchanged except into their props. DebugWriter appends all text to one caller-owned string, and
 * RecordWriter lays out each record's fields as None or Some(...).
 */
#include "rows/values/value.hpp"

#include <fmt/core.h>

#include <array>
#include <charconv>
#include <cmath>

#include "common/float_text.hpp"
#include "common/label_names.hpp"
#include "common/text_escape.hpp"
#include "memtable/memtable_reads.hpp"

namespace velvaroot {

// The message is formatted from kGraphMaxNesting itself, so it follows any change to the cap.
EngineError graph_nesting_error() {
  return EngineError::invalid_operation(
      fmt::format("graph row value or expression nesting exceeds {} levels", kGraphMaxNesting));
}

// ---------------------------------------------------------------------------------------------------
// Conversions from stored values.

GraphValue graph_value_from_prop(const PropValue& value) {
  // Each stored kind maps to the output kind of the same name, except Array, which becomes List.
  // Map goes through graph_props_to_output, so nested maps convert the same way as top-level
  // property maps.
  switch (value.kind()) {
    case PropKind::Null:
      return {};
    case PropKind::Bool:
      return GraphValue(value.as_bool());
    case PropKind::Int:
      return GraphValue(value.as_int());
    case PropKind::UInt:
      return GraphValue(value.as_uint());
    case PropKind::Float:
      return GraphValue(value.as_float());
    case PropKind::String:
      return GraphValue(value.as_string());
    case PropKind::Bytes:
      return GraphValue(GraphBytes(value.as_bytes()));
    case PropKind::Array: {
      // Stored values are bounded in depth by their MessagePack reader, so this recursion is too.
      GraphValueList list;
      list.reserve(value.as_array().size());
      for (const PropValue& e : value.as_array()) list.push_back(graph_value_from_prop(e));
      return GraphValue(std::move(list));
    }
    case PropKind::Map:
      return GraphValue(graph_props_to_output(value.as_map()));
  }
  // Reached only for a kind outside the listed cases; such a value becomes Null.
  return {};
}

GraphValueMap graph_props_to_output(const PropMap& props) {
  GraphValueMap out;
  // The end hint makes each insert constant time when entries arrive in ascending key order;
  // otherwise the map still orders them. A key met twice keeps its first value, since emplace
  // never overwrites.
  for (const PropMapEntry& e : props) out.emplace_hint(out.end(), e.key, graph_value_from_prop(e.value));
  return out;
}

Result<GraphNodeValue> graph_node_value_from_record(NodeId id, const ProjectedNode& record,
                                                    const LabelCatalog& catalog) {
  // Labels are resolved in the record's token order. The first token with no name in the catalog
  // stops the conversion with an error naming the node id and the token, and no partial value is
  // returned.
  std::vector<std::string> labels;
  labels.reserve(record.labels.count());
  for (LabelId token : record.labels) {
    const std::string* name = catalog.node_labels.name_of(token);
    if (name == nullptr) {
      return fail(
          EngineError::invalid_operation(fmt::format("node record {} references missing node label_id {}", id, token)));
    }
    labels.push_back(*name);
  }
  GraphNodeValue v;
  v.id = id;
  v.labels = std::move(labels);
  // The remaining fields are copied from the record as they are. Which of them hold data depends
  // on the read projection that produced the record.
  v.key = record.key;
  v.props = graph_props_to_output(record.props);
  v.weight = record.weight;
  v.created_at = record.created_at;
  v.updated_at = record.updated_at;
  v.dense_vector = record.dense_vector;
  v.sparse_vector = record.sparse_vector;
  return v;
}

Result<GraphPathBinding> graph_path_binding_from_ids(std::vector<NodeId> node_ids, std::vector<EdgeId> edge_ids) {
  // Checked before the count rule so the error names the real problem; an empty list would
  // otherwise only show up as a count mismatch.
  if (node_ids.empty()) {
    return fail(EngineError::invalid_operation("graph row path must contain at least one node id"));
  }
  // Example: 3 node ids need exactly 2 edge ids. 3 node ids with 3 edge ids fails, and the message
  // gives both counts.
  if (node_ids.size() != edge_ids.size() + 1) {
    return fail(EngineError::invalid_operation(fmt::format(
        "graph row path must have exactly one more node id than edge id, got {} node id(s) and {} edge id(s)",
        node_ids.size(), edge_ids.size())));
  }
  GraphPathBinding path;
  path.nodes.reserve(node_ids.size());
  // Entry i is made unloaded for id i, so the bindings line up with the id lists by index and a
  // later load can fill them by position.
  for (NodeId n : node_ids) path.nodes.push_back(GraphNodeBinding::unloaded(n));
  path.edges.reserve(edge_ids.size());
  for (EdgeId e : edge_ids) path.edges.push_back(GraphEdgeBinding::unloaded(e));
  // The id lists are moved in only after both loops have read them; moving first would leave the
  // loops walking empty vectors.
  path.node_ids = std::move(node_ids);
  path.edge_ids = std::move(edge_ids);
  return path;
}

// ---------------------------------------------------------------------------------------------------
// Structural equality.

namespace {

// Two absent values are equal, and present against absent is not. eq is called only when both are
// present.
template <class T, class Eq>
bool optional_eq(const std::optional<T>& a, const std::optional<T>& b, Eq eq) {
  if (a.has_value() != b.has_value()) return false;
  return !a.has_value() || eq(*a, *b);
}

template <class T>
bool optional_plain_eq(const std::optional<T>& a, const std::optional<T>& b) {
  return optional_eq(a, b, [](const T& x, const T& y) { return x == y; });
}

bool value_eq(const GraphValue& a, const GraphValue& b, std::size_t depth);

// Walks both maps in step. Both are ordered the same way and have equal sizes, so entry i of one
// must match entry i of the other in key and value. depth is the level of the map's values.
bool map_eq(const GraphValueMap& a, const GraphValueMap& b, std::size_t depth) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !value_eq(ia->second, ib->second, depth)) return false;
  }
  return true;
}

// Every field takes part, absent or present. props is the only nested field, so only it steps the
// depth. Labels and vectors use their own ==, so vector floats compare element by element with
// IEEE equality.
bool node_value_eq(const GraphNodeValue& a, const GraphNodeValue& b, std::size_t depth) {
  return optional_plain_eq(a.id, b.id) && optional_plain_eq(a.labels, b.labels) && optional_plain_eq(a.key, b.key) &&
         optional_eq(a.props, b.props,
                     [depth](const GraphValueMap& x, const GraphValueMap& y) { return map_eq(x, y, depth + 1); }) &&
         optional_plain_eq(a.weight, b.weight) && optional_plain_eq(a.created_at, b.created_at) &&
         optional_plain_eq(a.updated_at, b.updated_at) && optional_plain_eq(a.dense_vector, b.dense_vector) &&
         optional_plain_eq(a.sparse_vector, b.sparse_vector);
}

// Same rule as for nodes: all ten fields are compared, and only props goes one level deeper.
bool edge_value_eq(const GraphEdgeValue& a, const GraphEdgeValue& b, std::size_t depth) {
  return optional_plain_eq(a.id, b.id) && optional_plain_eq(a.from, b.from) && optional_plain_eq(a.to, b.to) &&
         optional_plain_eq(a.label, b.label) &&
         optional_eq(a.props, b.props,
                     [depth](const GraphValueMap& x, const GraphValueMap& y) { return map_eq(x, y, depth + 1); }) &&
         optional_plain_eq(a.weight, b.weight) && optional_plain_eq(a.created_at, b.created_at) &&
         optional_plain_eq(a.updated_at, b.updated_at) && optional_plain_eq(a.valid_from, b.valid_from) &&
         optional_plain_eq(a.valid_to, b.valid_to);
}

// Compares elements in order. Lists of different lengths are unequal without any call to eq.
template <class T, class Eq>
bool list_eq(const std::vector<T>& a, const std::vector<T>& b, Eq eq) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!eq(a[i], b[i])) return false;
  }
  return true;
}

// The id lists decide identity and are compared first. The optional node and edge lists must then
// both be absent, or both present with equal entries. Entries keep the path's depth.
bool path_value_eq(const GraphPathValue& a, const GraphPathValue& b, std::size_t depth) {
  if (a.node_ids != b.node_ids || a.edge_ids != b.edge_ids) return false;
  auto node_eq = [depth](const GraphNodeValue& x, const GraphNodeValue& y) { return node_value_eq(x, y, depth); };
  auto edge_eq = [depth](const GraphEdgeValue& x, const GraphEdgeValue& y) { return edge_value_eq(x, y, depth); };
  return optional_eq(a.nodes, b.nodes, [&](const auto& x, const auto& y) { return list_eq(x, y, node_eq); }) &&
         optional_eq(a.edges, b.edges, [&](const auto& x, const auto& y) { return list_eq(x, y, edge_eq); });
}

// Past the cap the result is false, not an error, so two identical values nested deeper than
// kGraphMaxNesting compare unequal. Kinds must match before payloads are read, which is why Int(1)
// and UInt(1) differ and why each as<T> below finds the type it asks for.
bool value_eq(const GraphValue& a, const GraphValue& b, std::size_t depth) {
  if (depth > kGraphMaxNesting) return false;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case GraphValueKind::Null:
      return true;
    case GraphValueKind::Bool:
      return a.as<bool>() == b.as<bool>();
    case GraphValueKind::Int:
      return a.as<std::int64_t>() == b.as<std::int64_t>();
    case GraphValueKind::UInt:
      return a.as<std::uint64_t>() == b.as<std::uint64_t>();
    case GraphValueKind::Float:
      // IEEE comparison: NaN equals nothing, including itself, and 0.0 equals -0.0.
      return a.as<double>() == b.as<double>();
    case GraphValueKind::String:
      return a.as<std::string>() == b.as<std::string>();
    case GraphValueKind::Bytes:
      return a.as<GraphBytes>() == b.as<GraphBytes>();
    case GraphValueKind::List:
      return list_eq(a.as<GraphValueList>(), b.as<GraphValueList>(),
                     [depth](const GraphValue& x, const GraphValue& y) { return value_eq(x, y, depth + 1); });
    case GraphValueKind::Map:
      return map_eq(a.as<GraphValueMap>(), b.as<GraphValueMap>(), depth + 1);
    case GraphValueKind::NodeId:
      // Id references compare by id alone.
      return a.as<GraphNodeIdRef>().id == b.as<GraphNodeIdRef>().id;
    case GraphValueKind::EdgeId:
      return a.as<GraphEdgeIdRef>().id == b.as<GraphEdgeIdRef>().id;
    case GraphValueKind::Node:
      return node_value_eq(a.as<GraphNodeValue>(), b.as<GraphNodeValue>(), depth);
    case GraphValueKind::Edge:
      return edge_value_eq(a.as<GraphEdgeValue>(), b.as<GraphEdgeValue>(), depth);
    case GraphValueKind::Path:
      return path_value_eq(a.as<GraphPathValue>(), b.as<GraphPathValue>(), depth);
  }
  // Reached only for a kind outside the switch.
  return false;
}

// Ids and loaded state must agree first. Two loaded bindings that share one pointer are equal
// without walking the record; otherwise their records are compared field by field.
template <class Binding, class Eq>
bool binding_eq(const Binding& a, const Binding& b, Eq eq) {
  if (a.id != b.id || a.loaded() != b.loaded()) return false;
  return !a.loaded() || a.value == b.value || eq(*a.value, *b.value);
}

bool row_value_eq(const GraphRowValue& a, const GraphRowValue& b, std::size_t depth) {
  // Same cap as value_eq: past it, values compare unequal.
  if (depth > kGraphMaxNesting) return false;
  if (a.kind() != b.kind()) return false;
  // Bindings keep the current depth; only the props inside their records step deeper.
  auto node_eq = [depth](const GraphNodeBinding& x, const GraphNodeBinding& y) {
    return binding_eq(x, y,
                      [depth](const GraphNodeValue& p, const GraphNodeValue& q) { return node_value_eq(p, q, depth); });
  };
  auto edge_eq = [depth](const GraphEdgeBinding& x, const GraphEdgeBinding& y) {
    return binding_eq(x, y,
                      [depth](const GraphEdgeValue& p, const GraphEdgeValue& q) { return edge_value_eq(p, q, depth); });
  };
  switch (a.kind()) {
    case GraphRowKind::Null:
      return true;
    case GraphRowKind::Bool:
      return a.as<bool>() == b.as<bool>();
    case GraphRowKind::Int:
      return a.as<std::int64_t>() == b.as<std::int64_t>();
    case GraphRowKind::UInt:
      return a.as<std::uint64_t>() == b.as<std::uint64_t>();
    case GraphRowKind::Float:
      return a.as<double>() == b.as<double>();
    case GraphRowKind::String:
      return a.as<std::string>() == b.as<std::string>();
    case GraphRowKind::Bytes:
      return a.as<GraphBytes>() == b.as<GraphBytes>();
    case GraphRowKind::List:
      return list_eq(a.as<GraphRowList>(), b.as<GraphRowList>(),
                     [depth](const auto& x, const auto& y) { return row_value_eq(x, y, depth + 1); });
    // Row maps are compared inline in the same lockstep way as map_eq, since map_eq only takes
    // output maps.
    case GraphRowKind::Map: {
      const GraphRowMap& x = a.as<GraphRowMap>();
      const GraphRowMap& y = b.as<GraphRowMap>();
      if (x.size() != y.size()) return false;
      for (auto ix = x.begin(), iy = y.begin(); ix != x.end(); ++ix, ++iy) {
        if (ix->first != iy->first || !row_value_eq(ix->second, iy->second, depth + 1)) return false;
      }
      return true;
    }
    case GraphRowKind::Node:
      return node_eq(a.as<GraphNodeBinding>(), b.as<GraphNodeBinding>());
    case GraphRowKind::Edge:
      return edge_eq(a.as<GraphEdgeBinding>(), b.as<GraphEdgeBinding>());
    // Path bindings have no optional lists. Ids come first, then each entry's binding, so a path
    // with some entries loaded differs from the same path with those entries unloaded.
    case GraphRowKind::Path: {
      const GraphPathBinding& x = a.as<GraphPathBinding>();
      const GraphPathBinding& y = b.as<GraphPathBinding>();
      return x.node_ids == y.node_ids && x.edge_ids == y.edge_ids && list_eq(x.nodes, y.nodes, node_eq) &&
             list_eq(x.edges, y.edges, edge_eq);
    }
  }
  return false;
}

}  // namespace

bool graph_value_eq(const GraphValue& a, const GraphValue& b) {
  return value_eq(a, b, 0);
}
// Starts at 1 because a map's values sit one level in, matching the depth + 1 that value_eq passes
// into a Map.
bool graph_value_map_eq(const GraphValueMap& a, const GraphValueMap& b) {
  return map_eq(a, b, 1);
}
bool graph_node_value_eq(const GraphNodeValue& a, const GraphNodeValue& b) {
  return node_value_eq(a, b, 0);
}
bool graph_edge_value_eq(const GraphEdgeValue& a, const GraphEdgeValue& b) {
  return edge_value_eq(a, b, 0);
}
bool graph_path_value_eq(const GraphPathValue& a, const GraphPathValue& b) {
  return path_value_eq(a, b, 0);
}
bool graph_row_value_eq(const GraphRowValue& a, const GraphRowValue& b) {
  return row_value_eq(a, b, 0);
}

// ---------------------------------------------------------------------------------------------------
// Debug text.

namespace {

// 24 chars hold any 64-bit integer in decimal with its sign, which is at most 20 digits plus '-'.
// So to_chars cannot run out of room here, and its error code is not checked.
template <class T>
void append_int(std::string& out, T v) {
  std::array<char, 24> buf;
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), end);
}

// Each byte prints as an unsigned decimal; for example, bytes 1 and 255 print as [1, 255].
void append_bytes(std::string& out, const GraphBytes& bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    append_int(out, static_cast<unsigned>(bytes[i]));
  }
  out.push_back(']');
}

template <class T, class F>
void append_list(std::string& out, const std::vector<T>& items, F item) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    item(items[i]);
  }
  out.push_back(']');
}

// Keys are quoted with the debug escape. Entries come in the map's own key order, so the text is
// the same for equal maps.
template <class M, class F>
void append_map(std::string& out, const M& map, F item) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, k);
    out += ": ";
    item(v);
  }
  out.push_back('}');
}

// Writes "name: None" or "name: Some(<value>)".
class RecordWriter {
 public:
  // Writes the type name and opening brace at once. Fields then appear in call order separated by
  // commas, and finish must be called to close the brace.
  RecordWriter(std::string& out, std::string_view type) : out_(out) {
    out_ += type;
    out_ += " { ";
  }
  template <class T, class F>
  void field(std::string_view name, const std::optional<T>& v, F print) {
    sep();
    out_ += name;
    out_ += ": ";
    if (!v) {
      out_ += "None";
      return;
    }
    out_ += "Some(";
    print(*v);
    out_.push_back(')');
  }
  template <class F>
  void plain(std::string_view name, F print) {
    sep();
    out_ += name;
    out_ += ": ";
    print();
  }
  void finish() { out_ += " }"; }

 private:
  // The first field gets no separator, and every later one is preceded by ", ".
  void sep() {
    if (!first_) out_ += ", ";
    first_ = false;
  }
  std::string& out_;
  bool first_ = true;
};

// Appends into a string held by reference, so the string must outlive the writer. Each public
// debug function makes a writer over a fresh string.
class DebugWriter {
 public:
  explicit DebugWriter(std::string& out) : out_(out) {}

  void value(const GraphValue& v, std::size_t depth) {
    // Indexed by kind(), which is the variant index, so the names must stay in GraphValueKind
    // order.
    static constexpr const char* kNames[] = {"Null", "Bool", "Int",    "UInt",   "Float", "String", "Bytes",
                                             "List", "Map",  "NodeId", "EdgeId", "Node",  "Edge",   "Path"};
    out_ += kNames[static_cast<std::size_t>(v.kind())];
    if (v.kind() == GraphValueKind::Null) return;
    out_.push_back('(');
    // Past the cap, the kind name is followed by (...) instead of the payload, so deep values
    // still produce text. For example, a List at depth 129 prints as List(...).
    if (depth > kGraphMaxNesting) {
      out_ += "...";
    } else {
      payload(v, depth);
    }
    out_.push_back(')');
  }

  // Fields print in the struct's declaration order, each as None or Some(...). Only props goes one
  // level deeper.
  void node(const GraphNodeValue& v, std::size_t depth) {
    RecordWriter r(out_, "GraphNodeValue");
    r.field("id", v.id, [&](NodeId id) { append_int(out_, id); });
    r.field("labels", v.labels, [&](const auto& l) { strings(l); });
    r.field("key", v.key, [&](const std::string& k) { append_debug_quoted(out_, k); });
    r.field("props", v.props, [&](const GraphValueMap& m) { map(m, depth + 1); });
    // weight and vector entries are 32-bit floats and use the float32 formatter, while double
    // payloads use append_float_debug.
    r.field("weight", v.weight, [&](float w) { append_float32_debug(out_, w); });
    r.field("created_at", v.created_at, [&](std::int64_t t) { append_int(out_, t); });
    r.field("updated_at", v.updated_at, [&](std::int64_t t) { append_int(out_, t); });
    r.field("dense_vector", v.dense_vector, [&](const std::vector<float>& d) {
      append_list(out_, d, [&](float f) { append_float32_debug(out_, f); });
    });
    r.field("sparse_vector", v.sparse_vector, [&](const std::vector<SparseEntry>& s) {
      append_list(out_, s, [&](const SparseEntry& e) {
        out_.push_back('(');
        append_int(out_, e.dim);
        out_ += ", ";
        append_float32_debug(out_, e.value);
        out_.push_back(')');
      });
    });
    r.finish();
  }

  void edge(const GraphEdgeValue& v, std::size_t depth) {
    RecordWriter r(out_, "GraphEdgeValue");
    // One lambda serves id, from and to, each widened to a 64-bit unsigned value before printing.
    auto id = [&](std::uint64_t x) { append_int(out_, x); };
    auto time = [&](std::int64_t t) { append_int(out_, t); };
    r.field("id", v.id, id);
    r.field("from", v.from, id);
    r.field("to", v.to, id);
    r.field("label", v.label, [&](const std::string& l) { append_debug_quoted(out_, l); });
    r.field("props", v.props, [&](const GraphValueMap& m) { map(m, depth + 1); });
    r.field("weight", v.weight, [&](float w) { append_float32_debug(out_, w); });
    r.field("created_at", v.created_at, time);
    r.field("updated_at", v.updated_at, time);
    r.field("valid_from", v.valid_from, time);
    r.field("valid_to", v.valid_to, time);
    r.finish();
  }

  void path(const GraphPathValue& v, std::size_t depth) {
    RecordWriter r(out_, "GraphPathValue");
    // The id lists always exist and print plainly. The record lists print as None or Some([...]).
    r.plain("node_ids", [&] { append_list(out_, v.node_ids, [&](NodeId x) { append_int(out_, x); }); });
    r.plain("edge_ids", [&] { append_list(out_, v.edge_ids, [&](EdgeId x) { append_int(out_, x); }); });
    r.field("nodes", v.nodes, [&](const std::vector<GraphNodeValue>& nodes) {
      append_list(out_, nodes, [&](const GraphNodeValue& n) { node(n, depth); });
    });
    r.field("edges", v.edges, [&](const std::vector<GraphEdgeValue>& edges) {
      append_list(out_, edges, [&](const GraphEdgeValue& e) { edge(e, depth); });
    });
    r.finish();
  }

  // Names are indexed by the variant index and must stay in GraphRowKind order.
  void row(const GraphRowValue& v, std::size_t depth) {
    static constexpr const char* kNames[] = {"Null",  "Bool", "Int", "UInt", "Float", "String",
                                             "Bytes", "List", "Map", "Node", "Edge",  "Path"};
    // open_value writes the name and '('. It returns false for Null and for a value past the cap,
    // and then nothing more is written here.
    if (!open_value(kNames[static_cast<std::size_t>(v.kind())], v.kind() == GraphRowKind::Null, depth)) return;
    // Scalars, lists and maps print through common_kinds; only Node, Edge and Path reach the
    // switch.
    if (!common_kinds<GraphRowList, GraphRowMap>(v, [&](const GraphRowValue& e) { row(e, depth + 1); })) {
      switch (v.kind()) {
        case GraphRowKind::Node:
          node_binding(v.as<GraphNodeBinding>(), depth);
          break;
        case GraphRowKind::Edge:
          edge_binding(v.as<GraphEdgeBinding>(), depth);
          break;
        case GraphRowKind::Path: {
          const GraphPathBinding& p = v.as<GraphPathBinding>();
          RecordWriter r(out_, "GraphPathBinding");
          r.plain("node_ids", [&] { append_list(out_, p.node_ids, [&](NodeId x) { append_int(out_, x); }); });
          r.plain("edge_ids", [&] { append_list(out_, p.edge_ids, [&](EdgeId x) { append_int(out_, x); }); });
          r.plain("nodes",
                  [&] { append_list(out_, p.nodes, [&](const GraphNodeBinding& b) { node_binding(b, depth); }); });
          r.plain("edges",
                  [&] { append_list(out_, p.edges, [&](const GraphEdgeBinding& b) { edge_binding(b, depth); }); });
          r.finish();
          break;
        }
        default:
          break;
      }
    }
    // Closes the parenthesis that open_value opened.
    out_.push_back(')');
  }

  // Parameter kinds stop at Map, so common_kinds covers every kind that gets past open_value.
  void param(const GraphParamValue& v, std::size_t depth) {
    static constexpr const char* kNames[] = {"Null", "Bool", "Int", "UInt", "Float", "String", "Bytes", "List", "Map"};
    if (!open_value(kNames[static_cast<std::size_t>(v.kind())], v.kind() == GraphParamKind::Null, depth)) return;
    common_kinds<GraphParamList, GraphParamMap>(v, [&](const GraphParamValue& e) { param(e, depth + 1); });
    out_.push_back(')');
  }

 private:
  // Writes the kind name and, for a value with contents, the opening parenthesis. False when nothing more is
  // to be written: a null, or a value nested past the cap (its "...)" already written).
  bool open_value(const char* name, bool is_null, std::size_t depth) {
    out_ += name;
    if (is_null) return false;
    out_.push_back('(');
    if (depth > kGraphMaxNesting) {
      out_ += "...)";
      return false;
    }
    return true;
  }

  // Row and parameter values share their scalar, list and map kinds, with the same names; only row values
  // carry graph elements. False for a kind this does not write.
  template <class List, class Map, class V>
  bool common_kinds(const V& v, auto&& nested) {
    using K = decltype(v.kind());
    // K is whichever kind enum V uses. Both enums name Bool through Map alike, so one switch
    // serves row and parameter values.
    switch (v.kind()) {
      case K::Bool:
        out_ += v.template as<bool>() ? "true" : "false";
        return true;
      case K::Int:
        append_int(out_, v.template as<std::int64_t>());
        return true;
      case K::UInt:
        append_int(out_, v.template as<std::uint64_t>());
        return true;
      case K::Float:
        append_float_debug(out_, v.template as<double>());
        return true;
      case K::String:
        append_debug_quoted(out_, v.template as<std::string>());
        return true;
      case K::Bytes:
        append_bytes(out_, v.template as<GraphBytes>());
        return true;
      case K::List:
        append_list(out_, v.template as<List>(), nested);
        return true;
      case K::Map:
        append_map(out_, v.template as<Map>(), nested);
        return true;
      default:
        return false;
    }
  }

  void strings(const std::vector<std::string>& list) {
    append_list(out_, list, [&](const std::string& s) { append_debug_quoted(out_, s); });
  }

  void map(const GraphValueMap& m, std::size_t depth) {
    append_map(out_, m, [&](const GraphValue& e) { value(e, depth); });
  }

  // An unloaded binding prints only its id, giving Node(7). A loaded one adds its record, giving
  // Node(7, GraphNodeValue { ... }).
  void node_binding(const GraphNodeBinding& b, std::size_t depth) {
    append_int(out_, b.id);
    if (b.value) {
      out_ += ", ";
      node(*b.value, depth);
    }
  }

  void edge_binding(const GraphEdgeBinding& b, std::size_t depth) {
    append_int(out_, b.id);
    if (b.value) {
      out_ += ", ";
      edge(*b.value, depth);
    }
  }

  // Lists and maps raise the depth; node, edge and path records keep it and raise it only inside
  // their props.
  void payload(const GraphValue& v, std::size_t depth) {
    switch (v.kind()) {
      case GraphValueKind::Null:
        break;
      case GraphValueKind::Bool:
        out_ += v.as<bool>() ? "true" : "false";
        break;
      case GraphValueKind::Int:
        append_int(out_, v.as<std::int64_t>());
        break;
      case GraphValueKind::UInt:
        append_int(out_, v.as<std::uint64_t>());
        break;
      case GraphValueKind::Float:
        append_float_debug(out_, v.as<double>());
        break;
      case GraphValueKind::String:
        append_debug_quoted(out_, v.as<std::string>());
        break;
      case GraphValueKind::Bytes:
        append_bytes(out_, v.as<GraphBytes>());
        break;
      case GraphValueKind::List:
        append_list(out_, v.as<GraphValueList>(), [&](const GraphValue& e) { value(e, depth + 1); });
        break;
      case GraphValueKind::Map:
        map(v.as<GraphValueMap>(), depth + 1);
        break;
      case GraphValueKind::NodeId:
        append_int(out_, v.as<GraphNodeIdRef>().id);
        break;
      case GraphValueKind::EdgeId:
        append_int(out_, v.as<GraphEdgeIdRef>().id);
        break;
      case GraphValueKind::Node:
        node(v.as<GraphNodeValue>(), depth);
        break;
      case GraphValueKind::Edge:
        edge(v.as<GraphEdgeValue>(), depth);
        break;
      case GraphValueKind::Path:
        path(v.as<GraphPathValue>(), depth);
        break;
    }
  }

  // Borrowed from the caller, never owned.
  std::string& out_;
};

}  // namespace


// Starts at depth 0 in an empty string. The same holds for every debug function below.
std::string GraphValue::debug_repr() const {
  std::string out;
  DebugWriter(out).value(*this, 0);
  return out;
}

std::string GraphRowValue::debug_repr() const {
  std::string out;
  DebugWriter(out).row(*this, 0);
  return out;
}

std::string GraphParamValue::debug_repr() const {
  std::string out;
  DebugWriter(out).param(*this, 0);
  return out;
}

std::string graph_node_value_debug(const GraphNodeValue& v) {
  std::string out;
  DebugWriter(out).node(v, 0);
  return out;
}

std::string graph_edge_value_debug(const GraphEdgeValue& v) {
  std::string out;
  DebugWriter(out).edge(v, 0);
  return out;
}

std::string graph_path_value_debug(const GraphPathValue& v) {
  std::string out;
  DebugWriter(out).path(v, 0);
  return out;
}

}  // namespace velvaroot
