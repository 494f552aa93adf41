// Graph-row values: output cells (GraphValue), evaluation values (GraphRowValue) with their node, edge
// and path bindings, and request parameters (GraphParamValue).
//
// GraphValue is what a row hands back; GraphRowValue is what expressions compute, where a node or edge is
// an id plus a value that may not be loaded yet, so matching binds ids and records are read later, once
// per page. Maps are ordered by the byte order of their UTF-8 keys (std::string's order compares bytes as
// unsigned), and every walk visits entries in that order.
//
// Walks over caller-built values and expressions (evaluation, compilation, equality, conversions, keys)
// stop at kGraphMaxNesting levels of lists, maps and operands, the same cap as request filters: every walk
// then stays within a small, fixed stack on any thread, also in sanitizer builds, whose frames are several
// kilobytes. A stored property nested deeper (the stored form allows more) still loads and returns whole
// with its node; only walking into it (reading it as an expression value, comparing or keying it) is
// refused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "common/property_value.hpp"
#include "common/records.hpp"

namespace velvaroot {

struct LabelCatalog;
struct ProjectedNode;

// The deepest nesting of lists, maps and expression operands that the graph-row layer walks; a deeper
// value or expression is refused with "graph row value or expression nesting exceeds {} levels".
inline constexpr std::size_t kGraphMaxNesting = 128;
EngineError graph_nesting_error();

using GraphBytes = std::vector<std::uint8_t>;

class GraphValue;
using GraphValueList = std::vector<GraphValue>;
using GraphValueMap = std::map<std::string, GraphValue, std::less<>>;

// Every field is optional: absent (not loaded, not selected) is distinct from any value.
struct GraphNodeValue {
  std::optional<NodeId> id;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> key;
  std::optional<GraphValueMap> props;
  std::optional<float> weight;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  std::optional<std::vector<float>> dense_vector;
  std::optional<std::vector<SparseEntry>> sparse_vector;
};

struct GraphEdgeValue {
  std::optional<EdgeId> id;
  std::optional<NodeId> from;
  std::optional<NodeId> to;
  std::optional<std::string> label;
  std::optional<GraphValueMap> props;
  std::optional<float> weight;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  std::optional<std::int64_t> valid_from;
  std::optional<std::int64_t> valid_to;
};

struct GraphPathValue {
  std::vector<NodeId> node_ids;
  std::vector<EdgeId> edge_ids;
  std::optional<std::vector<GraphNodeValue>> nodes;
  std::optional<std::vector<GraphEdgeValue>> edges;
};

enum class GraphValueKind : std::uint8_t {
  Null = 0,
  Bool,
  Int,
  UInt,
  Float,
  String,
  Bytes,
  List,
  Map,
  NodeId,
  EdgeId,
  Node,
  Edge,
  Path
};

struct GraphNodeIdRef {
  NodeId id = 0;
};
struct GraphEdgeIdRef {
  EdgeId id = 0;
};

class GraphValue {
 public:
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, GraphBytes, GraphValueList,
                   GraphValueMap, GraphNodeIdRef, GraphEdgeIdRef, GraphNodeValue, GraphEdgeValue, GraphPathValue>;

  GraphValue() = default;
  template <class T>
    requires std::is_constructible_v<Storage, T&&>
  GraphValue(T&& v) : storage_(std::forward<T>(v)) {}

  static GraphValue null() { return {}; }
  static GraphValue node_id(NodeId id) { return GraphValue(GraphNodeIdRef{id}); }
  static GraphValue edge_id(EdgeId id) { return GraphValue(GraphEdgeIdRef{id}); }

  GraphValueKind kind() const noexcept { return static_cast<GraphValueKind>(storage_.index()); }
  bool is_null() const noexcept { return storage_.index() == 0; }
  template <class T>
  const T& as() const {
    return std::get<T>(storage_);
  }
  template <class T>
  T& as() {
    return std::get<T>(storage_);
  }
  const Storage& storage() const noexcept { return storage_; }

  // Diagnostic text (Int(5), NodeId(7), Node(GraphNodeValue { id: Some(1), ... })), embedded in messages.
  std::string debug_repr() const;

 private:
  Storage storage_;
};

// A node bound by id; `value` is the loaded record, absent while not loaded. Loaded values are shared
// between the rows that hold the same node and never changed in place: loading more fields makes a new one.
struct GraphNodeBinding {
  NodeId id = 0;
  std::shared_ptr<const GraphNodeValue> value;

  bool loaded() const noexcept { return value != nullptr; }
  static GraphNodeBinding unloaded(NodeId id) { return {id, nullptr}; }
  static GraphNodeBinding with_value(NodeId id, GraphNodeValue v) {
    return {id, std::make_shared<const GraphNodeValue>(std::move(v))};
  }
};

struct GraphEdgeBinding {
  EdgeId id = 0;
  std::shared_ptr<const GraphEdgeValue> value;

  bool loaded() const noexcept { return value != nullptr; }
  static GraphEdgeBinding unloaded(EdgeId id) { return {id, nullptr}; }
  static GraphEdgeBinding with_value(EdgeId id, GraphEdgeValue v) {
    return {id, std::make_shared<const GraphEdgeValue>(std::move(v))};
  }
};

// The id lists are the path's identity; there is one entry per id (entry i belongs to id i).
struct GraphPathBinding {
  std::vector<NodeId> node_ids;
  std::vector<EdgeId> edge_ids;
  std::vector<GraphNodeBinding> nodes;
  std::vector<GraphEdgeBinding> edges;
};

class GraphRowValue;
using GraphRowList = std::vector<GraphRowValue>;
using GraphRowMap = std::map<std::string, GraphRowValue, std::less<>>;

enum class GraphRowKind : std::uint8_t { Null = 0, Bool, Int, UInt, Float, String, Bytes, List, Map, Node, Edge, Path };

class GraphRowValue {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, GraphBytes,
                               GraphRowList, GraphRowMap, GraphNodeBinding, GraphEdgeBinding, GraphPathBinding>;

  GraphRowValue() = default;
  template <class T>
    requires std::is_constructible_v<Storage, T&&>
  GraphRowValue(T&& v) : storage_(std::forward<T>(v)) {}
  // Text literals would otherwise become Bool.
  GraphRowValue(const char* text) : storage_(std::string(text)) {}

  static GraphRowValue null() { return {}; }

  GraphRowKind kind() const noexcept { return static_cast<GraphRowKind>(storage_.index()); }
  bool is_null() const noexcept { return storage_.index() == 0; }
  template <class T>
  const T& as() const {
    return std::get<T>(storage_);
  }
  template <class T>
  T& as() {
    return std::get<T>(storage_);
  }
  const Storage& storage() const noexcept { return storage_; }

  // Diagnostic text in the GraphValue style; bindings print as Node(7) or Node(7, GraphNodeValue { ... }).
  std::string debug_repr() const;

 private:
  Storage storage_;
};

class GraphParamValue;
using GraphParamList = std::vector<GraphParamValue>;
using GraphParamMap = std::map<std::string, GraphParamValue, std::less<>>;

enum class GraphParamKind : std::uint8_t { Null = 0, Bool, Int, UInt, Float, String, Bytes, List, Map };

class GraphParamValue {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, GraphBytes,
                               GraphParamList, GraphParamMap>;

  GraphParamValue() = default;
  template <class T>
    requires std::is_constructible_v<Storage, T&&>
  GraphParamValue(T&& v) : storage_(std::forward<T>(v)) {}

  GraphParamKind kind() const noexcept { return static_cast<GraphParamKind>(storage_.index()); }
  template <class T>
  const T& as() const {
    return std::get<T>(storage_);
  }
  const Storage& storage() const noexcept { return storage_; }

  std::string debug_repr() const;

 private:
  Storage storage_;
};

// A stored property map as output values: kinds kept, Array becoming List. Cannot fail.
GraphValueMap graph_props_to_output(const PropMap& props);
GraphValue graph_value_from_prop(const PropValue& value);

// The node value of a projected record: id, labels (names in token order), props, weight and updated_at
// always; key, created_at and vectors when the read loaded them. A token the catalog lacks fails with
// "node record {} references missing node label_id {}".
Result<GraphNodeValue> graph_node_value_from_record(NodeId id, const ProjectedNode& record,
                                                    const LabelCatalog& catalog);

// A path with one not-loaded entry per id. Refuses an empty node list and counts that break
// node count = edge count + 1; repeated ids are accepted.
Result<GraphPathBinding> graph_path_binding_from_ids(std::vector<NodeId> node_ids, std::vector<EdgeId> edge_ids);

// Structural equality: same variant and equal payloads. Int(1), UInt(1) and Float(1.0) differ; floats
// compare by IEEE equality (NaN equals nothing, 0.0 equals -0.0). A loaded binding never equals a
// not-loaded one. Values nested beyond kGraphMaxNesting compare unequal.
bool graph_value_eq(const GraphValue& a, const GraphValue& b);
bool graph_value_map_eq(const GraphValueMap& a, const GraphValueMap& b);
bool graph_node_value_eq(const GraphNodeValue& a, const GraphNodeValue& b);
bool graph_edge_value_eq(const GraphEdgeValue& a, const GraphEdgeValue& b);
bool graph_path_value_eq(const GraphPathValue& a, const GraphPathValue& b);
bool graph_row_value_eq(const GraphRowValue& a, const GraphRowValue& b);

// Debug texts of the payload records (GraphNodeValue { id: Some(1), labels: None, ... }).
std::string graph_node_value_debug(const GraphNodeValue& v);
std::string graph_edge_value_debug(const GraphEdgeValue& v);
std::string graph_path_value_debug(const GraphPathValue& v);

}  // namespace velvaroot
