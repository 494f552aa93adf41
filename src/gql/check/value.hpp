// The values a GQL statement hands back: every result cell is a GqlValue. The read path and the mutation
// RETURN compute graph-row values; gql_result_value_from_graph turns one into the result model, where a
// bare node or edge id is simply an unsigned integer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"

namespace velvaroot {

class GraphValue;
struct GqlParamValue;
struct GraphNodeValue;
struct GraphEdgeValue;

class GqlValue;
using GqlValueList = std::vector<GqlValue>;
// Ascending byte order of the keys.
using GqlValueMap = std::map<std::string, GqlValue, std::less<>>;

// The fields and presence rules of the graph-row node value; only the property values differ in type.
struct GqlNodeValue {
  std::optional<NodeId> id;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> key;
  std::optional<GqlValueMap> props;
  std::optional<float> weight;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  std::optional<std::vector<float>> dense_vector;
  std::optional<std::vector<SparseEntry>> sparse_vector;
  friend bool operator==(const GqlNodeValue&, const GqlNodeValue&) = default;
};

struct GqlEdgeValue {
  std::optional<EdgeId> id;
  std::optional<NodeId> from;
  std::optional<NodeId> to;
  std::optional<std::string> label;
  std::optional<GqlValueMap> props;
  std::optional<float> weight;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  std::optional<std::int64_t> valid_from;
  std::optional<std::int64_t> valid_to;
  friend bool operator==(const GqlEdgeValue&, const GqlEdgeValue&) = default;
};

struct GqlPathValue {
  std::vector<NodeId> node_ids;
  std::vector<EdgeId> edge_ids;
  std::optional<std::vector<GqlNodeValue>> nodes;
  std::optional<std::vector<GqlEdgeValue>> edges;
  friend bool operator==(const GqlPathValue&, const GqlPathValue&) = default;
};

enum class GqlValueKind : std::uint8_t { Null = 0, Bool, Int, UInt, Float, String, Bytes, List, Map, Node, Edge, Path };

class GqlValue {
 public:
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, std::vector<std::uint8_t>,
                   GqlValueList, GqlValueMap, GqlNodeValue, GqlEdgeValue, GqlPathValue>;

  GqlValue() = default;
  template <class T>
    requires std::is_constructible_v<Storage, T&&>
  GqlValue(T&& v) : storage_(std::forward<T>(v)) {}

  GqlValueKind kind() const noexcept { return static_cast<GqlValueKind>(storage_.index()); }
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
  Storage& storage() noexcept { return storage_; }

  // Structural; floats compare as numbers (NaN is unequal to itself).
  friend bool operator==(const GqlValue& a, const GqlValue& b) { return a.storage_ == b.storage_; }

 private:
  Storage storage_;
};

// Consume one graph-row value. Strings, byte strings, labels, vectors and id lists are moved, never
// copied; ids become UInt. The walk keeps its own stack, so stored properties nested as deep as the
// stored form allows convert on any thread.
GqlValue gql_result_value_from_graph(GraphValue value);
GqlNodeValue gql_node_value_from_graph(GraphNodeValue node);
GqlEdgeValue gql_edge_value_from_graph(GraphEdgeValue edge);

// Evaluation borrows the graph-row operations: operands go to the graph side and results come back.
// A parameter converts kind for kind (maps keep their key order).
GqlValue gql_param_to_value(const GqlParamValue& param);
// Plain values only: a node, edge or path anywhere inside gives nullopt (callers choose their own error or
// compare element-aware).
std::optional<GraphValue> gql_value_to_graph(const GqlValue& value);
// Back from the graph side; a graph element at any depth fails with InvalidReturnExpression "scalar
// expression produced a graph element value" at `span`.
Result<GqlValue> gql_value_from_graph_scalar(GraphValue value, const SourceSpan& span);

}  // namespace velvaroot
