/*
 * Turns row values into canonical keys, orders those keys and writes them as bytes. `from_value`
 * walks a value recursively with a depth counter, failing on too deep a nesting or on a non-finite
 * float. Lists and maps become nested keys, and nodes, edges and paths keep only their ids.
 * Comparison orders first by key kind and then by payload, with shorter sequences first on a
 * common prefix. Writing emits one kind byte followed by the payload, with every length and count
 * as a 4-byte value checked by `put_len`. Encoding a tuple prefixes the key count.
 */
#include "rows/values/canonical_key.hpp"

#include <cmath>

#include "common/byte_coding.hpp"

namespace velvaroot {

namespace {

using K = GraphCanonicalKeyKind;

GraphCanonicalKey make(K kind, decltype(GraphCanonicalKey::payload) payload) {
  return GraphCanonicalKey{kind, std::move(payload)};
}

// Depth starts at 0 and each list or map element adds one, so a value nested deeper than
// kGraphMaxNesting fails. The first failing element stops its loop and that error is returned
// unchanged.
Result<GraphCanonicalKey> from_value(const GraphRowValue& v, std::size_t depth) {
  if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
  switch (v.kind()) {
    case GraphRowKind::Null:
      return GraphCanonicalKey{};
    case GraphRowKind::Bool:
      return make(K::Bool, v.as<bool>());
    case GraphRowKind::Float:
      // Finite floats fall through to the integer cases, so Int, UInt and Float all become a
      // Number key built from the exact numeric form, and equal numbers of different kinds compare
      // equal.
      if (!std::isfinite(v.as<double>())) {
        return fail(EngineError::invalid_operation("graph pipeline non-finite floats are not valid in canonical keys"));
      }
      [[fallthrough]];
    case GraphRowKind::Int:
    case GraphRowKind::UInt:
      return make(K::Number, graph_number_key(graph_numeric_form(v)));
    case GraphRowKind::String:
      return make(K::String, v.as<std::string>());
    case GraphRowKind::Bytes: {
      const GraphBytes& b = v.as<GraphBytes>();
      // Bytes are copied into a std::string so String and Bytes share comparison and writing; only
      // the kind keeps them apart.
      return make(K::Bytes, std::string(b.begin(), b.end()));
    }
    case GraphRowKind::Node:
      // Only the id enters the key, so two loads of one node with different properties give equal
      // keys.
      return make(K::NodeId, std::uint64_t{v.as<GraphNodeBinding>().id});
    case GraphRowKind::Edge:
      return make(K::EdgeId, std::uint64_t{v.as<GraphEdgeBinding>().id});
    case GraphRowKind::Path: {
      const GraphPathBinding& p = v.as<GraphPathBinding>();
      return make(K::Path, GraphCanonicalPath{p.node_ids, p.edge_ids});
    }
    case GraphRowKind::List: {
      GraphCanonicalList out;
      out.reserve(v.as<GraphRowList>().size());
      for (const GraphRowValue& e : v.as<GraphRowList>()) {
        auto k = from_value(e, depth + 1);
        if (!k) return k;
        out.push_back(std::move(*k));
      }
      return make(K::List, std::move(out));
    }
    case GraphRowKind::Map: {
      GraphCanonicalMap out;
      out.reserve(v.as<GraphRowMap>().size());
      // Entries keep the map's iteration order; comparison and writing then go position by
      // position, with no sorting here.
      for (const auto& [name, e] : v.as<GraphRowMap>()) {
        auto k = from_value(e, depth + 1);
        if (!k) return k;
        out.emplace_back(name, std::move(*k));
      }
      return make(K::Map, std::move(out));
    }
  }
  // A kind outside the switch yields the Null key.
  return GraphCanonicalKey{};
}

// Converts std::string::compare's int into a strong_ordering: lexicographic, with a proper prefix
// first.
std::strong_ordering bytes_cmp(const std::string& a, const std::string& b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Lexicographic over ids, with the shorter first on a common prefix, e.g. [1,2] < [1,2,3] < [1,3].
template <class T>
std::strong_ordering ids_cmp(const std::vector<T>& a, const std::vector<T>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (auto c = a[i] <=> b[i]; c != 0) return c;
  }
  return a.size() <=> b.size();
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) { append_be(out, v); }

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) { append_be(out, v); }

// Counts above 4294967295 fail before anything is appended. Bytes written earlier for the same key
// stay in `out`.
Status put_len(std::vector<std::uint8_t>& out, std::size_t n) {
  if (n > 0xFFFF'FFFFULL) return fail(EngineError::invalid_operation("graph canonical key is too large"));
  put_u32(out, static_cast<std::uint32_t>(n));
  return {};
}

Status put_text(std::vector<std::uint8_t>& out, const std::string& s) {
  if (auto st = put_len(out, s.size()); !st) return st;
  out.insert(out.end(), s.begin(), s.end());
  return {};
}

template <class T>
Status put_ids(std::vector<std::uint8_t>& out, const std::vector<T>& ids) {
  if (auto st = put_len(out, ids.size()); !st) return st;
  for (T id : ids) put_u64(out, id);
  return {};
}

}  // namespace

Result<GraphCanonicalKey> graph_canonical_key_from_value(const GraphRowValue& value) {
  return from_value(value, 0);
}

// Keys nest no deeper than the values they were built from, which were checked when they were built.
std::strong_ordering graph_canonical_key_cmp(const GraphCanonicalKey& a, const GraphCanonicalKey& b) {
  // Keys of different kinds order by the enum value, so Null sorts before everything and any
  // Number before any String.
  if (a.kind != b.kind) return a.kind <=> b.kind;
  switch (a.kind) {
    case K::Null:
      return std::strong_ordering::equal;
    case K::Bool:
      return std::get<bool>(a.payload) <=> std::get<bool>(b.payload);
    case K::Number:
      return std::get<GraphNumberKey>(a.payload) <=> std::get<GraphNumberKey>(b.payload);
    case K::String:
    case K::Bytes:
      return bytes_cmp(std::get<std::string>(a.payload), std::get<std::string>(b.payload));
    case K::NodeId:
    case K::EdgeId:
      return std::get<std::uint64_t>(a.payload) <=> std::get<std::uint64_t>(b.payload);
    case K::Path: {
      const auto& x = std::get<GraphCanonicalPath>(a.payload);
      const auto& y = std::get<GraphCanonicalPath>(b.payload);
      // Node ids decide first; edge ids are compared only when the node sequences are equal.
      if (auto c = ids_cmp(x.node_ids, y.node_ids); c != 0) return c;
      return ids_cmp(x.edge_ids, y.edge_ids);
    }
    case K::List:
      return graph_canonical_keys_cmp(std::get<GraphCanonicalList>(a.payload), std::get<GraphCanonicalList>(b.payload));
    case K::Map: {
      const auto& x = std::get<GraphCanonicalMap>(a.payload);
      const auto& y = std::get<GraphCanonicalMap>(b.payload);
      // Each position compares the entry name first, then its key; on a common prefix the map with
      // fewer entries is smaller.
      for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
        if (auto c = bytes_cmp(x[i].first, y[i].first); c != 0) return c;
        if (auto c = graph_canonical_key_cmp(x[i].second, y[i].second); c != 0) return c;
      }
      return x.size() <=> y.size();
    }
  }
  return std::strong_ordering::equal;
}

std::strong_ordering graph_canonical_keys_cmp(std::span<const GraphCanonicalKey> a,
                                              std::span<const GraphCanonicalKey> b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (auto c = graph_canonical_key_cmp(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

Status graph_canonical_key_write(std::vector<std::uint8_t>& out, const GraphCanonicalKey& key) {
  // The kind byte leads every key, so a reader can tell which payload layout follows.
  out.push_back(static_cast<std::uint8_t>(key.kind));
  switch (key.kind) {
    case K::Null:
      return {};
    case K::Bool:
      out.push_back(std::get<bool>(key.payload) ? 1 : 0);
      return {};
    case K::Number: {
      const auto& n = std::get<GraphNumberKey>(key.payload);
      // The number key's bytes are written as they are, followed by three zero bytes.
      out.insert(out.end(), n.begin(), n.end());
      out.insert(out.end(), 3, 0);
      return {};
    }
    case K::String:
    case K::Bytes:
      return put_text(out, std::get<std::string>(key.payload));
    case K::NodeId:
    case K::EdgeId:
      // Written as 8 bytes through append_be, the same way as path ids.
      put_u64(out, std::get<std::uint64_t>(key.payload));
      return {};
    case K::Path: {
      const auto& p = std::get<GraphCanonicalPath>(key.payload);
      if (auto st = put_ids(out, p.node_ids); !st) return st;
      return put_ids(out, p.edge_ids);
    }
    case K::List: {
      const auto& list = std::get<GraphCanonicalList>(key.payload);
      // The element count comes first, then each element written recursively; a failure partway
      // leaves a partial list in `out`.
      if (auto st = put_len(out, list.size()); !st) return st;
      for (const GraphCanonicalKey& e : list) {
        if (auto st = graph_canonical_key_write(out, e); !st) return st;
      }
      return {};
    }
    case K::Map: {
      const auto& map = std::get<GraphCanonicalMap>(key.payload);
      if (auto st = put_len(out, map.size()); !st) return st;
      for (const auto& [name, e] : map) {
        if (auto st = put_text(out, name); !st) return st;
        if (auto st = graph_canonical_key_write(out, e); !st) return st;
      }
      return {};
    }
  }
  return {};
}

Result<std::vector<std::uint8_t>> graph_canonical_keys_encode(std::span<const GraphCanonicalKey> keys) {
  std::vector<std::uint8_t> out;
  // Any failure returns only the error, so the partial buffer is dropped here.
  if (auto st = put_len(out, keys.size()); !st) return fail(std::move(st.error()));
  for (const GraphCanonicalKey& k : keys) {
    if (auto st = graph_canonical_key_write(out, k); !st) return fail(std::move(st.error()));
  }
  return out;
}

}  // namespace velvaroot
