// Canonical keys: how DISTINCT, grouping, UNION and the subquery caches recognize values as the same.
// Nodes, edges and paths are identified by their ids only, numerically equal numbers of any kind share one
// key, and keys have one total order (Null first) and a byte form (big-endian counts and ids).
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "rows/values/numeric.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

enum class GraphCanonicalKeyKind : std::uint8_t {
  Null = 0,
  Bool,
  Number,
  String,
  Bytes,
  NodeId,
  EdgeId,
  Path,
  List,
  Map
};

struct GraphCanonicalKey;
struct GraphCanonicalPath {
  std::vector<NodeId> node_ids;
  std::vector<EdgeId> edge_ids;
};
using GraphCanonicalList = std::vector<GraphCanonicalKey>;
using GraphCanonicalMap = std::vector<std::pair<std::string, GraphCanonicalKey>>;

struct GraphCanonicalKey {
  GraphCanonicalKeyKind kind = GraphCanonicalKeyKind::Null;
  std::variant<std::monostate, bool, GraphNumberKey, std::string, std::uint64_t, GraphCanonicalPath, GraphCanonicalList,
               GraphCanonicalMap>
      payload;
};

// Fails with "graph pipeline non-finite floats are not valid in canonical keys" for a NaN or infinity
// anywhere in the value.
Result<GraphCanonicalKey> graph_canonical_key_from_value(const GraphRowValue& value);

std::strong_ordering graph_canonical_key_cmp(const GraphCanonicalKey& a, const GraphCanonicalKey& b);
// Key tuples: key by key, then the shorter first.
std::strong_ordering graph_canonical_keys_cmp(std::span<const GraphCanonicalKey> a,
                                              std::span<const GraphCanonicalKey> b);

// Appends the byte form of one key; a length or count above 4294967295 fails with "graph canonical key is
// too large" (the buffer may then hold a partial key, which the caller drops).
Status graph_canonical_key_write(std::vector<std::uint8_t>& out, const GraphCanonicalKey& key);
// The byte form of a key tuple: a 4-byte count, then each key.
Result<std::vector<std::uint8_t>> graph_canonical_keys_encode(std::span<const GraphCanonicalKey> keys);

// A strict weak order for ordered sets and maps of keys.
struct GraphCanonicalKeyLess {
  bool operator()(const GraphCanonicalKey& a, const GraphCanonicalKey& b) const {
    return graph_canonical_key_cmp(a, b) < 0;
  }
};

}  // namespace velvaroot
