/*
 * Converts values between three models: graph-row values, GQL result values and parameter values.
 * Every walk keeps its own stack of (source, destination) pairs instead of recursing, so nesting
 * depth does not grow the call stack. Conversion consumes a graph-row tree, including nodes, edges
 * and paths, and moves its owned data out. convert_tree is driven by a per-kind step lambda; it
 * reads its source without changing it, copies plain list and map trees, and lets the step stop
 * the walk when it meets a graph element. In every walk a destination container is sized before
 * its children are queued.
 */
#include "gql/check/value.hpp"

#include <utility>

#include "gql/check/params.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

namespace {

// Converts a graph-row value tree into a result tree without recursion: each pending pair names a source
// value (consumed) and the destination slot that receives its conversion. Containers are given their final
// size before their children are queued, so the queued destination addresses stay valid.
class Conversion {
 public:
  // Each entry point seeds the stack and drains it before returning, so pending_ is empty between
  // calls and the converted tree is complete when the caller reads dest.
  void value(GraphValue& source, GqlValue& dest) {
    pending_.push_back({&source, &dest});
    drain();
  }
  // A node or edge is not a GraphValue, so its fields are filled directly; only its property
  // values go through the stack.
  void node(GraphNodeValue& source, GqlNodeValue& dest) {
    start_node(source, dest);
    drain();
  }
  void edge(GraphEdgeValue& source, GqlEdgeValue& dest) {
    start_edge(source, dest);
    drain();
  }

 private:
  struct Pending {
    GraphValue* source;
    GqlValue* dest;
  };

  // LIFO order: the children a container queues sit above its queued siblings, so a container's
  // whole subtree converts before the next sibling does.
  void drain() {
    while (!pending_.empty()) {
      const Pending p = pending_.back();
      pending_.pop_back();
      convert_one(*p.source, *p.dest);
    }
  }

  // An absent property map stays nullopt, while a present but empty one becomes an empty map, so
  // the two cases stay distinct.
  void props(std::optional<GraphValueMap>& source, std::optional<GqlValueMap>& dest) {
    if (!source) return;
    dest.emplace();
    map(*source, *dest);
  }

  // Source keys are unique and ascending, so the result holds the same entries in the same order.
  void map(GraphValueMap& source, GqlValueMap& dest) {
    for (auto it = source.begin(); it != source.end(); ++it) {
      // Map nodes never move once inserted, so the slot address pushed here stays valid while
      // later keys are added; with ascending source keys, the end hint places each key without a
      // search.
      auto& slot = dest.emplace_hint(dest.end(), it->first, GqlValue{})->second;
      pending_.push_back({&it->second, &slot});
    }
  }

  // Scalar fields are copied and owned containers are moved, leaving those source fields
  // moved-from; only props adds work to the stack.
  void start_node(GraphNodeValue& s, GqlNodeValue& d) {
    d.id = s.id;
    d.labels = std::move(s.labels);
    d.key = std::move(s.key);
    props(s.props, d.props);
    d.weight = s.weight;
    d.created_at = s.created_at;
    d.updated_at = s.updated_at;
    d.dense_vector = std::move(s.dense_vector);
    d.sparse_vector = std::move(s.sparse_vector);
  }

  void start_edge(GraphEdgeValue& s, GqlEdgeValue& d) {
    d.id = s.id;
    d.from = s.from;
    d.to = s.to;
    d.label = std::move(s.label);
    props(s.props, d.props);
    d.weight = s.weight;
    d.created_at = s.created_at;
    d.updated_at = s.updated_at;
    d.valid_from = s.valid_from;
    d.valid_to = s.valid_to;
  }

  // Scalars are final when this returns; a container gets its empty or sized shell here and its
  // children are left on the stack.
  void convert_one(GraphValue& source, GqlValue& dest) {
    switch (source.kind()) {
      case GraphValueKind::Null:
        dest = GqlValue{};
        return;
      case GraphValueKind::Bool:
        dest = source.as<bool>();
        return;
      case GraphValueKind::Int:
        dest = source.as<std::int64_t>();
        return;
      case GraphValueKind::UInt:
        dest = source.as<std::uint64_t>();
        return;
      case GraphValueKind::Float:
        dest = source.as<double>();
        return;
      case GraphValueKind::String:
        dest = std::move(source.as<std::string>());
        return;
      case GraphValueKind::Bytes:
        dest = std::move(source.as<GraphBytes>());
        return;
      case GraphValueKind::NodeId:
        // A node id becomes a plain unsigned integer: an id of 7 and an integer 7 convert to equal
        // values.
        dest = std::uint64_t{source.as<GraphNodeIdRef>().id};
        return;
      case GraphValueKind::EdgeId:
        dest = std::uint64_t{source.as<GraphEdgeIdRef>().id};
        return;
      case GraphValueKind::List: {
        GraphValueList& items = source.as<GraphValueList>();
        // dest must hold the list before as<> is called, because it may hold another alternative;
        // sizing it first fixes the element addresses that are queued below.
        dest = GqlValueList(items.size());
        GqlValueList& out = dest.as<GqlValueList>();
        // Queued last to first so the items convert in order.
        for (std::size_t i = items.size(); i-- > 0;) pending_.push_back({&items[i], &out[i]});
        return;
      }
      case GraphValueKind::Map: {
        // The empty map is placed in dest first, so map() writes into the slot's own storage
        // rather than into a temporary.
        dest = GqlValueMap{};
        map(source.as<GraphValueMap>(), dest.as<GqlValueMap>());
        return;
      }
      case GraphValueKind::Node: {
        dest = GqlNodeValue{};
        start_node(source.as<GraphNodeValue>(), dest.as<GqlNodeValue>());
        return;
      }
      case GraphValueKind::Edge: {
        dest = GqlEdgeValue{};
        start_edge(source.as<GraphEdgeValue>(), dest.as<GqlEdgeValue>());
        return;
      }
      // Id lists are moved whole; the optional node and edge lists are sized by emplace(n) before
      // the loops, so the props slots that start_node and start_edge queue point into storage that
      // does not reallocate.
      case GraphValueKind::Path: {
        GraphPathValue& s = source.as<GraphPathValue>();
        dest = GqlPathValue{};
        GqlPathValue& d = dest.as<GqlPathValue>();
        d.node_ids = std::move(s.node_ids);
        d.edge_ids = std::move(s.edge_ids);
        if (s.nodes) {
          d.nodes.emplace(s.nodes->size());
          for (std::size_t i = 0; i < s.nodes->size(); ++i) start_node((*s.nodes)[i], (*d.nodes)[i]);
        }
        if (s.edges) {
          d.edges.emplace(s.edges->size());
          for (std::size_t i = 0; i < s.edges->size(); ++i) start_edge((*s.edges)[i], (*d.edges)[i]);
        }
        return;
      }
    }
  }

  // Raw pointers into the source and destination trees; each one is pushed only after the storage
  // it points to has its final size.
  std::vector<Pending> pending_;
};

// Plain list/map trees between the three value models, walked with an explicit stack like the conversion
// above. `Step` converts one source node into its destination: scalars directly; for a container it sizes
// the destination and queues the children through `queue`. It returns false to stop the whole walk.
template <class Source, class Dest, class Step>
bool convert_tree(const Source& source, Dest& dest, Step step) {
  // The root pair seeds the stack; queue only appends, and the step decides, per node, what to
  // write and what to queue.
  std::vector<std::pair<const Source*, Dest*>> pending{{&source, &dest}};
  const auto queue = [&pending](const Source& s, Dest& d) { pending.emplace_back(&s, &d); };
  while (!pending.empty()) {
    const auto [s, d] = pending.back();
    pending.pop_back();
    // Stopping returns at once and drops the remaining pairs, so dest may be half written; both
    // callers that check the result discard it when it is false.
    if (!step(*s, *d, queue)) return false;
  }
  return true;
}

}  // namespace

GqlValue gql_result_value_from_graph(GraphValue value) {
  GqlValue out;
  Conversion{}.value(value, out);
  return out;
}

GqlNodeValue gql_node_value_from_graph(GraphNodeValue node) {
  GqlNodeValue out;
  Conversion{}.node(node, out);
  return out;
}

GqlEdgeValue gql_edge_value_from_graph(GraphEdgeValue edge) {
  GqlEdgeValue out;
  Conversion{}.edge(edge, out);
  return out;
}

}  // namespace velvaroot

namespace velvaroot {

// The step always returns true here, so the walk never stops early. Indices 0 to 7 are read as
// null, bool, signed, unsigned, double, string, bytes and list, and any later index is read as map
// entries.
GqlValue gql_param_to_value(const GqlParamValue& param) {
  GqlValue out;
  (void)convert_tree(param, out, [](const GqlParamValue& s, GqlValue& d, auto& queue) {
    switch (s.v.index()) {
      case 0:
        d = GqlValue{};
        break;
      case 1:
        d = std::get<bool>(s.v);
        break;
      case 2:
        d = std::get<std::int64_t>(s.v);
        break;
      case 3:
        d = std::get<std::uint64_t>(s.v);
        break;
      case 4:
        d = std::get<double>(s.v);
        break;
      case 5:
        d = std::get<std::string>(s.v);
        break;
      case 6: {
        const std::string& b = std::get<GqlParamBytes>(s.v).bytes;
        // Each char of the byte string becomes one uint8_t element; a 3-byte string gives a
        // 3-element vector.
        d = std::vector<std::uint8_t>(b.begin(), b.end());
        break;
      }
      case 7: {
        const GqlParamList& items = std::get<GqlParamList>(s.v);
        d = GqlValueList(items.size());
        auto& out_items = d.as<GqlValueList>();
        for (std::size_t i = items.size(); i-- > 0;) queue(items[i], out_items[i]);
        break;
      }
      default: {
        // Map entries are kept in key byte order by whoever built them; the ordered map holds that order
        // whatever arrives.
        d = GqlValueMap{};
        auto& out_map = d.as<GqlValueMap>();
        for (const GqlParamEntry& e : std::get<GqlParamMapEntries>(s.v)) {
          // insert_or_assign returns the entry for the key, and map nodes are stable, so the
          // queued slot stays valid.
          queue(e.value, out_map.insert_or_assign(e.key, GqlValue{}).first->second);
        }
        break;
      }
    }
    return true;
  });
  return out;
}

std::optional<GraphValue> gql_value_to_graph(const GqlValue& value) {
  GraphValue out;
  // Values are copied from the const source; the walk stops at the first node, edge or path it
  // pops, so for the list [1, node] the node's pair returns false and the function gives nullopt.
  const bool plain = convert_tree(value, out, [](const GqlValue& s, GraphValue& d, auto& queue) {
    switch (s.kind()) {
      case GqlValueKind::Null:
        d = GraphValue{};
        return true;
      case GqlValueKind::Bool:
        d = s.as<bool>();
        return true;
      case GqlValueKind::Int:
        d = s.as<std::int64_t>();
        return true;
      case GqlValueKind::UInt:
        d = s.as<std::uint64_t>();
        return true;
      case GqlValueKind::Float:
        d = s.as<double>();
        return true;
      case GqlValueKind::String:
        d = s.as<std::string>();
        return true;
      case GqlValueKind::Bytes:
        d = s.as<std::vector<std::uint8_t>>();
        return true;
      case GqlValueKind::List: {
        const auto& items = s.as<GqlValueList>();
        d = GraphValueList(items.size());
        auto& out_items = d.as<GraphValueList>();
        for (std::size_t i = items.size(); i-- > 0;) queue(items[i], out_items[i]);
        return true;
      }
      case GqlValueKind::Map: {
        d = GraphValueMap{};
        auto& out_map = d.as<GraphValueMap>();
        for (const auto& [key, v] : s.as<GqlValueMap>())
          queue(v, out_map.emplace_hint(out_map.end(), key, GraphValue{})->second);
        return true;
      }
      case GqlValueKind::Node:
      case GqlValueKind::Edge:
      case GqlValueKind::Path:
        return false;
    }
    // Reached only if kind() yields a value outside the listed enumerators; that also stops the
    // walk.
    return false;
  });
  if (!plain) return std::nullopt;
  return out;
}

Result<GqlValue> gql_value_from_graph_scalar(GraphValue value, const SourceSpan& span) {
  GqlValue out;
  // The step reads the source through a const reference, so strings and bytes are copied even
  // though value is taken by value. Unlike gql_result_value_from_graph, this walk rejects node and
  // edge ids instead of turning them into integers.
  const bool plain = convert_tree(value, out, [](const GraphValue& s, GqlValue& d, auto& queue) {
    switch (s.kind()) {
      case GraphValueKind::Null:
        d = GqlValue{};
        return true;
      case GraphValueKind::Bool:
        d = s.as<bool>();
        return true;
      case GraphValueKind::Int:
        d = s.as<std::int64_t>();
        return true;
      case GraphValueKind::UInt:
        d = s.as<std::uint64_t>();
        return true;
      case GraphValueKind::Float:
        d = s.as<double>();
        return true;
      case GraphValueKind::String:
        d = s.as<std::string>();
        return true;
      case GraphValueKind::Bytes:
        d = s.as<GraphBytes>();
        return true;
      case GraphValueKind::List: {
        const auto& items = s.as<GraphValueList>();
        d = GqlValueList(items.size());
        auto& out_items = d.as<GqlValueList>();
        for (std::size_t i = items.size(); i-- > 0;) queue(items[i], out_items[i]);
        return true;
      }
      case GraphValueKind::Map: {
        d = GqlValueMap{};
        auto& out_map = d.as<GqlValueMap>();
        for (const auto& [key, v] : s.as<GraphValueMap>())
          queue(v, out_map.emplace_hint(out_map.end(), key, GqlValue{})->second);
        return true;
      }
      default:
        return false;  // NodeId, EdgeId, Node, Edge, Path
    }
  });
  // One error covers a graph element at any depth; it carries the span passed in, not the position
  // of the element inside the value.
  if (!plain) {
    return fail(EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                          "scalar expression produced a graph element value", span));
  }
  return out;
}

}  // namespace velvaroot
