/*
 * Computes the four 128-bit request fingerprints of a compiled graph-row query (query, order,
 * output and params) that cursor_put_request_keys stores in every cursor. Each part of the query
 * is written as a canonical byte sequence into a GraphFingerprintStream, which folds every byte
 * into FNV-1a-128 and can also copy the bytes into a capture buffer. The private Writer walks
 * property values, parameter values, expressions, filters and pattern pieces, writing a tag byte
 * and then the fields, with counts and lengths written before variable data. Past the depth caps
 * it writes one 0xFF byte instead of descending. EXISTS bodies are written through a
 * caller-supplied callback that receives the stream and the next depth.
 */
#include "rows/plan/fingerprint.hpp"

#include <bit>
#include <type_traits>
#include <variant>

namespace velvaroot {

namespace {

// Stored and request property values nest deeper than graph-row values (filter values come from property
// conversions); past this the writers stop descending.
constexpr std::size_t kMaxPropDepth = 1024;
// Written in place of a value, expression, filter or piece that lies beyond its depth cap; nothing
// below that point reaches the digest.
constexpr std::uint8_t kTooDeep = 0xFF;

// One FNV-1a round per character: xor the byte into the state, then multiply by the 128-bit prime.
// Being constexpr, it lets the four starting states below be computed at compile time.
constexpr GraphFingerprint fnv128(GraphFingerprint h, std::string_view text) {
  for (char c : text) {
    h ^= static_cast<std::uint8_t>(c);
    h *= kFnv128Prime;
  }
  return h;
}

// Hashing a distinct domain string from the offset basis gives each stream its own start, so the
// same bytes written to the query and order streams still give different digests. Editing a string
// changes every fingerprint of that kind, and cursors that hold the old value stop matching.
constexpr GraphFingerprint kStartQuery = fnv128(kFnv128OffsetBasis, "velvaroot.graph_row.query_fingerprint.v1");
constexpr GraphFingerprint kStartOrder = fnv128(kFnv128OffsetBasis, "velvaroot.graph_row.order_fingerprint.v1");
constexpr GraphFingerprint kStartOutput = fnv128(kFnv128OffsetBasis, "velvaroot.graph_row.output_fingerprint.v1");
constexpr GraphFingerprint kStartParams = fnv128(kFnv128OffsetBasis, "velvaroot.graph_row.params_fingerprint.v1");

// Writes the count as a u64 before the items, so a list of two one-item texts cannot hash like one
// two-item text. An empty list writes just eight zero bytes.
template <class T, class F>
void list(GraphFingerprintStream& s, std::span<const T> items, F write) {
  s.u64(items.size());
  for (const T& item : items) write(item);
}

// A presence byte comes first: an absent value writes only 0, a present one writes 1 and then the
// value.
template <class T, class F>
void optional(GraphFingerprintStream& s, const std::optional<T>& v, F write) {
  if (!v) {
    s.byte(0);
    return;
  }
  s.byte(1);
  write(*v);
}

// Helpers for the id vectors and optional scalars; they all share the count and presence prefixes
// of list and optional.
void ids(GraphFingerprintStream& s, std::span<const std::uint64_t> v) {
  list(s, v, [&](std::uint64_t x) { s.u64(x); });
}

void opt_u64(GraphFingerprintStream& s, const std::optional<std::uint64_t>& v) {
  optional(s, v, [&](std::uint64_t x) { s.u64(x); });
}
void opt_i64(GraphFingerprintStream& s, const std::optional<std::int64_t>& v) {
  optional(s, v, [&](std::int64_t x) { s.i64(x); });
}
void opt_f32(GraphFingerprintStream& s, const std::optional<float>& v) {
  optional(s, v, [&](float x) { s.f32(x); });
}
void opt_text(GraphFingerprintStream& s, const std::optional<std::string>& v) {
  optional(s, v, [&](const std::string& x) { s.text(x); });
}

// Walks request structures into the stream. Most of its members take a depth and raise it by one
// per nesting level; each recursive walk checks its depth against its own cap before writing
// anything.
class Writer {
 public:
  // `base` is the nesting level of the request the walked items belong to: where optional-group WHERE
  // expressions start, so that EXISTS bodies inside them keep counting levels.
  explicit Writer(GraphFingerprintStream& s, GraphExistsFingerprintWriter exists = nullptr, std::size_t base = 0)
      : s_(s), exists_(exists), base_(base) {}

  // depth starts at 0 for a top-level value. With kMaxPropDepth at 1024, an element at depth 1025
  // is replaced by the 0xFF marker, and its contents are not hashed.
  void prop(const PropValue& v, std::size_t depth) {
    if (depth > kMaxPropDepth) {
      s_.byte(kTooDeep);
      return;
    }
    // The tag is the numeric value of the PropKind enumerator, so renumbering that enum changes
    // every fingerprint that contains a property value.
    s_.byte(static_cast<std::uint8_t>(v.kind()));
    switch (v.kind()) {
      case PropKind::Null:
        return;
      case PropKind::Bool:
        s_.flag(v.as_bool());
        return;
      case PropKind::Int:
        s_.i64(v.as_int());
        return;
      case PropKind::UInt:
        s_.u64(v.as_uint());
        return;
      case PropKind::Float:
        s_.f64(v.as_float());
        return;
      case PropKind::String:
        s_.text(v.as_string());
        return;
      case PropKind::Bytes:
        s_.bytes_field(v.as_bytes());
        return;
      case PropKind::Array:
        // Arrays write their element count, then each element one level deeper.
        list(s_.stream(), std::span<const PropValue>(v.as_array()), [&](const PropValue& e) { prop(e, depth + 1); });
        return;
      case PropKind::Map:
        // Maps write their entry count, then each key as length-prefixed text followed by its
        // value, in the map's iteration order.
        s_.stream().u64(v.as_map().size());
        for (const auto& entry : v.as_map()) {
          s_.text(entry.key);
          prop(entry.value, depth + 1);
        }
        return;
    }
  }

  // Same layout as prop, over request parameter values. The tag byte comes from GraphParamKind.
  void param(const GraphParamValue& v, std::size_t depth) {
    if (depth > kMaxPropDepth) {
      s_.byte(kTooDeep);
      return;
    }
    s_.byte(static_cast<std::uint8_t>(v.kind()));
    switch (v.kind()) {
      case GraphParamKind::Null:
        return;
      case GraphParamKind::Bool:
        s_.flag(v.as<bool>());
        return;
      case GraphParamKind::Int:
        s_.i64(v.as<std::int64_t>());
        return;
      case GraphParamKind::UInt:
        s_.u64(v.as<std::uint64_t>());
        return;
      case GraphParamKind::Float:
        s_.f64(v.as<double>());
        return;
      case GraphParamKind::String:
        s_.text(v.as<std::string>());
        return;
      case GraphParamKind::Bytes:
        s_.bytes_field(v.as<GraphBytes>());
        return;
      case GraphParamKind::List:
        list(s_.stream(), std::span<const GraphParamValue>(v.as<GraphParamList>()),
             [&](const GraphParamValue& e) { param(e, depth + 1); });
        return;
      case GraphParamKind::Map:
        s_.stream().u64(v.as<GraphParamMap>().size());
        for (const auto& [k, e] : v.as<GraphParamMap>()) {
          s_.text(k);
          param(e, depth + 1);
        }
        return;
    }
  }

  // Capped at kGraphMaxNesting, not at kMaxPropDepth. The tags 0 to 22 are written as literals, so
  // they do not depend on the order of GraphExprKind.
  void expr(const GraphExpr& e, std::size_t depth) {
    if (depth > kGraphMaxNesting) {
      s_.byte(kTooDeep);
      return;
    }
    auto sub = [&](const GraphExpr& child) { expr(child, depth + 1); };
    // Optional child expressions take a presence byte first, as optional does.
    auto opt_sub = [&](const std::optional<Box<GraphExpr>>& child) {
      if (!child) {
        s_.byte(0);
        return;
      }
      s_.byte(1);
      sub(**child);
    };
    auto exprs = [&](const GraphExprList& items) { list(s_.stream(), std::span<const GraphExpr>(items), sub); };
    switch (e.kind()) {
      case GraphExprKind::Null:
        s_.byte(0);
        return;
      case GraphExprKind::Bool:
        s_.byte(1);
        s_.flag(e.as<bool>());
        return;
      case GraphExprKind::Int:
        s_.byte(2);
        s_.i64(e.as<std::int64_t>());
        return;
      case GraphExprKind::UInt:
        s_.byte(3);
        s_.u64(e.as<std::uint64_t>());
        return;
      case GraphExprKind::Float:
        s_.byte(4);
        s_.f64(e.as<double>());
        return;
      case GraphExprKind::String:
        s_.byte(5);
        s_.text(e.as<std::string>());
        return;
      case GraphExprKind::Bytes:
        s_.byte(6);
        s_.bytes_field(e.as<GraphBytes>());
        return;
      case GraphExprKind::List:
        s_.byte(7);
        exprs(e.as<GraphExprList>());
        return;
      case GraphExprKind::Map:
        s_.byte(8);
        s_.stream().u64(e.as<GraphExprMap>().size());
        for (const auto& [k, v] : e.as<GraphExprMap>()) {
          s_.text(k);
          sub(v);
        }
        return;
      // Only the parameter name is hashed here. Its value goes into the separate params
      // fingerprint, so a new value leaves the query fingerprint unchanged.
      case GraphExprKind::Param:
        s_.byte(9);
        s_.text(e.as<GraphExprParam>().name);
        return;
      case GraphExprKind::Binding:
        s_.byte(10);
        s_.text(e.as<GraphExprBinding>().alias);
        return;
      case GraphExprKind::Property:
        s_.byte(11);
        s_.text(e.as<GraphExprProperty>().alias);
        s_.text(e.as<GraphExprProperty>().key);
        return;
      case GraphExprKind::NodeField:
        s_.byte(12);
        s_.text(e.as<GraphExprNodeField>().alias);
        s_.byte(static_cast<std::uint8_t>(e.as<GraphExprNodeField>().field));
        return;
      case GraphExprKind::EdgeField:
        s_.byte(13);
        s_.text(e.as<GraphExprEdgeField>().alias);
        s_.byte(static_cast<std::uint8_t>(e.as<GraphExprEdgeField>().field));
        return;
      case GraphExprKind::PathField:
        s_.byte(14);
        s_.text(e.as<GraphExprPathField>().alias);
        s_.byte(static_cast<std::uint8_t>(e.as<GraphExprPathField>().field));
        return;
      // The function name is an enumerator written as one byte, followed by the argument count and
      // the arguments.
      case GraphExprKind::Function:
        s_.byte(15);
        s_.byte(static_cast<std::uint8_t>(e.as<GraphExprFunction>().name));
        exprs(e.as<GraphExprFunction>().args);
        return;
      case GraphExprKind::Unary:
        s_.byte(16);
        s_.byte(static_cast<std::uint8_t>(e.as<GraphExprUnary>().op));
        sub(*e.as<GraphExprUnary>().expr);
        return;
      case GraphExprKind::Binary:
        s_.byte(17);
        s_.byte(static_cast<std::uint8_t>(e.as<GraphExprBinary>().op));
        sub(*e.as<GraphExprBinary>().left);
        sub(*e.as<GraphExprBinary>().right);
        return;
      case GraphExprKind::IsNull:
        s_.byte(18);
        sub(*e.as<GraphExprIsNull>().expr);
        return;
      case GraphExprKind::IsNotNull:
        s_.byte(19);
        sub(*e.as<GraphExprIsNotNull>().expr);
        return;
      // Layout: optional operand, branch count, each WHEN then THEN, then the optional ELSE.
      case GraphExprKind::Case: {
        const auto& c = e.as<GraphExprCase>();
        s_.byte(20);
        opt_sub(c.operand);
        s_.stream().u64(c.branches.size());
        for (const GraphCaseBranch& b : c.branches) {
          sub(b.when);
          sub(b.then);
        }
        opt_sub(c.else_expr);
        return;
      }
      case GraphExprKind::AggregateCall: {
        const auto& a = e.as<GraphExprAggregate>();
        s_.byte(21);
        s_.byte(static_cast<std::uint8_t>(a.function));
        s_.flag(a.distinct);
        opt_sub(a.arg);
        return;
      }
      // When no callback is given or the body is null, only the tag byte is written. The callback
      // gets depth + 1, so an EXISTS body keeps counting levels from its enclosing expression.
      case GraphExprKind::ExistsSubquery: {
        s_.byte(22);
        const auto& body = e.as<GraphExprExists>().subquery;
        if (exists_ != nullptr && body != nullptr) exists_(s_.stream(), *body, depth + 1);
        return;
      }
    }
  }

  // 0 means no bound, 1 an included bound and 2 an excluded one. The bound's value follows and is
  // checked against the property-value cap.
  void range_bound(const std::optional<RangeBound>& b, std::size_t depth) {
    if (!b) {
      s_.byte(0);
      return;
    }
    s_.byte(b->is_included() ? 1 : 2);
    prop(b->value, depth + 1);
  }

  // Writes the leaf's tag and property name. Equals adds the value, Values adds the counted value
  // list, and Range adds both bounds. Exists and Missing stop after the name.
  void property_common(std::uint8_t code, const auto& leaf, std::size_t depth) {
    using Leaf = std::decay_t<decltype(leaf)>;
    s_.byte(code);
    s_.text(leaf.property);
    if constexpr (std::is_same_v<Leaf, FilterPropertyEquals>) {
      prop(leaf.value, depth + 1);
    } else if constexpr (std::is_same_v<Leaf, FilterPropertyValues>) {
      list(s_.stream(), std::span<const PropValue>(leaf.values), [&](const PropValue& v) { prop(v, depth + 1); });
    } else if constexpr (std::is_same_v<Leaf, FilterPropertyRange>) {
      range_bound(leaf.lower, depth);
      range_bound(leaf.upper, depth);
    }
  }

  // Both optional bounds are written before the two inclusive flags. The same order is used for
  // created-at and weight ranges.
  void id_range(const FilterIdRange& r) {
    opt_u64(s_.stream(), r.lower);
    opt_u64(s_.stream(), r.upper);
    s_.flag(r.lower_inclusive);
    s_.flag(r.upper_inclusive);
  }

  void created_range(const FilterCreatedAtRange& r) {
    opt_i64(s_.stream(), r.lower);
    opt_i64(s_.stream(), r.upper);
    s_.flag(r.lower_inclusive);
    s_.flag(r.upper_inclusive);
  }

  template <class Bounds>
  void time_bounds(const Bounds& b) {
    opt_i64(s_.stream(), b.lower_ms);
    opt_i64(s_.stream(), b.upper_ms);
  }

  // Node and edge filters share most leaf kinds but number them differently; the numbers are part of
  // the fingerprint, so they stay as they were.
  template <class Filter, class Leaf>
  static constexpr std::uint8_t filter_tag() {
    // Worked: FilterAnd gets tag 6 in a NodeFilter and tag 10 in an EdgeFilter. A leaf type
    // missing from this chain hits the static_assert, so a new filter kind will not compile until
    // it has a tag.
    constexpr bool node = std::is_same_v<Filter, NodeFilter>;
    if constexpr (std::is_same_v<Leaf, FilterPropertyEquals>) return 0;
    else if constexpr (std::is_same_v<Leaf, FilterPropertyValues>) return 1;
    else if constexpr (std::is_same_v<Leaf, FilterPropertyRange>) return 2;
    else if constexpr (std::is_same_v<Leaf, FilterPropertyExists>) return 3;
    else if constexpr (std::is_same_v<Leaf, FilterPropertyMissing>) return 4;
    else if constexpr (std::is_same_v<Leaf, FilterEdgeWeightBounds>) return 5;
    else if constexpr (std::is_same_v<Leaf, FilterUpdatedAtBounds>) return node ? 5 : 6;
    else if constexpr (std::is_same_v<Leaf, FilterValidAt>) return 7;
    else if constexpr (std::is_same_v<Leaf, FilterValidFromBounds>) return 8;
    else if constexpr (std::is_same_v<Leaf, FilterValidToBounds>) return 9;
    else if constexpr (std::is_same_v<Leaf, FilterAnd<Filter>>) return node ? 6 : 10;
    else if constexpr (std::is_same_v<Leaf, FilterOr<Filter>>) return node ? 7 : 11;
    else if constexpr (std::is_same_v<Leaf, FilterNot<Filter>>) return node ? 8 : 12;
    else if constexpr (std::is_same_v<Leaf, FilterIdRange>) return 13;
    else if constexpr (std::is_same_v<Leaf, FilterKeyEquals>) return 14;
    else if constexpr (std::is_same_v<Leaf, FilterKeyIn>) return 15;
    else if constexpr (std::is_same_v<Leaf, FilterWeightRange>) return 16;
    else if constexpr (std::is_same_v<Leaf, FilterCreatedAtRange>) return node ? 17 : 14;
    else static_assert(sizeof(Leaf) == 0, "filter leaf without a fingerprint tag");
  }

  template <class Filter>
  void write_filter(const Filter& f, std::size_t depth) {
    if (depth > kGraphMaxNesting) {
      s_.byte(kTooDeep);
      return;
    }
    // The five property leaves write their tag inside property_common. Every other leaf writes its
    // tag here, then its body.
    std::visit(
        [&](const auto& leaf) {
          using Leaf = std::decay_t<decltype(leaf)>;
          constexpr std::uint8_t tag = filter_tag<Filter, Leaf>();
          if constexpr (std::is_same_v<Leaf, FilterPropertyEquals> || std::is_same_v<Leaf, FilterPropertyValues> ||
                        std::is_same_v<Leaf, FilterPropertyRange> || std::is_same_v<Leaf, FilterPropertyExists> ||
                        std::is_same_v<Leaf, FilterPropertyMissing>) {
            property_common(tag, leaf, depth);
            return;
          }
          s_.byte(tag);
          if constexpr (std::is_same_v<Leaf, FilterUpdatedAtBounds> || std::is_same_v<Leaf, FilterValidFromBounds> ||
                        std::is_same_v<Leaf, FilterValidToBounds>) {
            time_bounds(leaf);
          } else if constexpr (std::is_same_v<Leaf, FilterAnd<Filter>> || std::is_same_v<Leaf, FilterOr<Filter>>) {
            // And and Or write their child count, then each child one level deeper. Not writes its
            // single child with no count.
            list(s_.stream(), std::span<const Filter>(leaf.children), [&](const Filter& c) { write_filter(c, depth + 1); });
          } else if constexpr (std::is_same_v<Leaf, FilterNot<Filter>>) {
            write_filter(*leaf.child, depth + 1);
          } else if constexpr (std::is_same_v<Leaf, FilterIdRange>) {
            id_range(leaf);
          } else if constexpr (std::is_same_v<Leaf, FilterKeyEquals>) {
            s_.text(leaf.key);
          } else if constexpr (std::is_same_v<Leaf, FilterKeyIn>) {
            fingerprint_write_text_list(s_.stream(), leaf.keys);
          } else if constexpr (std::is_same_v<Leaf, FilterWeightRange>) {
            opt_f32(s_.stream(), leaf.lower);
            opt_f32(s_.stream(), leaf.upper);
            s_.flag(leaf.lower_inclusive);
            s_.flag(leaf.upper_inclusive);
          } else if constexpr (std::is_same_v<Leaf, FilterEdgeWeightBounds>) {
            opt_f32(s_.stream(), leaf.lower);
            opt_f32(s_.stream(), leaf.upper);
          } else if constexpr (std::is_same_v<Leaf, FilterValidAt>) {
            s_.i64(leaf.at);
          } else if constexpr (std::is_same_v<Leaf, FilterCreatedAtRange>) {
            created_range(leaf);
          }
        },
        f.node);
  }

  // Optional groups nest like expressions and are bounded the same way.
  void pieces(std::span<const GraphPatternPiece> items, std::size_t depth) {
    // Every piece in a sequence is written at the same depth. Only an optional group raises the
    // depth for the pieces inside it.
    s_.stream().u64(items.size());
    for (const GraphPatternPiece& p : items) piece(p, depth);
  }

  // Tags 0 (edge), 1 (optional group) and 2 (variable-length) come first, and each kind writes its
  // aliases, direction and labels in a fixed order.
  void piece(const GraphPatternPiece& p, std::size_t depth) {
    if (depth > kGraphMaxNesting) {
      s_.byte(kTooDeep);
      return;
    }
    // Edge filters start from depth 0 whatever the piece depth, because filters have their own
    // nesting count.
    auto filter = [&](const std::optional<EdgeFilter>& f) {
      optional(s_.stream(), f, [&](const EdgeFilter& x) { write_filter(x, 0); });
    };
    if (const GraphEdgePattern* e = p.edge()) {
      s_.byte(0);
      opt_text(s_.stream(), e->alias);
      s_.text(e->from_alias);
      s_.text(e->to_alias);
      s_.byte(static_cast<std::uint8_t>(e->direction));
      fingerprint_write_text_list(s_.stream(), e->label_filter);
      filter(e->filter);
    } else if (const GraphOptionalGroup* g = p.optional()) {
      s_.byte(1);
      pieces(g->pieces, depth + 1);
      // The group's WHERE starts at base_, the nesting level of the enclosing request, not at the
      // group depth, so EXISTS bodies inside it keep counting from the request's level.
      optional(s_.stream(), g->where_, [&](const GraphExpr& w) { expr(w, base_); });
    } else if (const GraphVariableLengthPattern* v = p.variable_length()) {
      s_.byte(2);
      opt_text(s_.stream(), v->path_alias);
      opt_text(s_.stream(), v->edge_alias);
      s_.text(v->from_alias);
      s_.text(v->to_alias);
      s_.byte(static_cast<std::uint8_t>(v->direction));
      fingerprint_write_text_list(s_.stream(), v->label_filter);
      filter(v->filter);
      // The hop bounds are written as single bytes.
      s_.byte(v->min_hops);
      s_.byte(v->max_hops);
    }
  }

 private:
  // Field-level helpers over the stream.
  struct Out {
    // Thin forwarding to the stream. bytes_field adds a u64 length before the raw bytes, the same
    // prefix that text uses.
    GraphFingerprintStream& s;
    void byte(std::uint8_t b) { s.byte(b); }
    void flag(bool b) { s.flag(b); }
    void u64(std::uint64_t v) { s.u64(v); }
    void i64(std::int64_t v) { s.i64(v); }
    void f64(double v) { s.f64(v); }
    void text(std::string_view t) { s.text(t); }
    void bytes_field(std::span<const std::uint8_t> b) {
      s.u64(b.size());
      s.bytes(b);
    }
    GraphFingerprintStream& stream() { return s; }
  };
  // exists_ may be null, in which case EXISTS expressions write only their tag. base_ is used only
  // for optional-group WHERE clauses.
  Out s_;
  GraphExistsFingerprintWriter exists_;
  std::size_t base_;
};

// The leading 0 marks a node selection, 1 an edge selection and 2 a path selection, so the three
// never hash alike.
void node_selection(GraphFingerprintStream& s, const GraphSelectedNodeProjection& n) {
  s.byte(0);
  s.flag(n.id);
  s.flag(n.labels);
  s.flag(n.key);
  // Property selection: None 0, Keys 1 with the key list, All 2.
  s.byte(static_cast<std::uint8_t>(n.props.selection.index()));
  if (const auto* keys = n.props.key_list()) fingerprint_write_text_list(s, *keys);
  s.flag(n.weight);
  s.flag(n.created_at);
  s.flag(n.updated_at);
  s.byte(static_cast<std::uint8_t>(n.vectors));
}

void edge_selection(GraphFingerprintStream& s, const GraphSelectedEdgeProjection& e) {
  s.byte(1);
  s.flag(e.id);
  s.flag(e.from);
  s.flag(e.to);
  s.flag(e.label);
  s.byte(static_cast<std::uint8_t>(e.props.selection.index()));
  if (const auto* keys = e.props.key_list()) fingerprint_write_text_list(s, *keys);
  s.flag(e.weight);
  s.flag(e.created_at);
  s.flag(e.updated_at);
  s.flag(e.valid_from);
  s.flag(e.valid_to);
}

}  // namespace

// Each byte goes through one FNV-1a round. When a capture buffer is set, it receives exactly the
// bytes that were hashed, in the same order.
void GraphFingerprintStream::bytes(std::span<const std::uint8_t> data) {
  for (std::uint8_t b : data) {
    state_ ^= b;
    state_ *= kFnv128Prime;
  }
  if (capture_ != nullptr) capture_->insert(capture_->end(), data.begin(), data.end());
}

// Big-endian: 0x0102 becomes 00 00 00 00 00 00 01 02.
void GraphFingerprintStream::u64(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  bytes(b);
}

// Hashes the raw bit pattern, so 0.0 and -0.0 differ, as do NaNs with different payloads.
void GraphFingerprintStream::f64(double v) {
  u64(std::bit_cast<std::uint64_t>(v));
}

// Four big-endian bytes of the float's bit pattern.
void GraphFingerprintStream::f32(float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(bits >> (24 - 8 * i));
  bytes(b);
}

// The length prefix keeps "ab","c" apart from "a","bc".
void GraphFingerprintStream::text(std::string_view t) {
  u64(t.size());
  bytes({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
}

// These expose the compile-time starting states so other writers can open streams that match the
// ones hashed here.
GraphFingerprint graph_fingerprint_start_query() noexcept {
  return kStartQuery;
}
GraphFingerprint graph_fingerprint_start_order() noexcept {
  return kStartOrder;
}
GraphFingerprint graph_fingerprint_start_output() noexcept {
  return kStartOutput;
}
GraphFingerprint graph_fingerprint_start_params() noexcept {
  return kStartParams;
}

void fingerprint_write_text_list(GraphFingerprintStream& s, std::span<const std::string> texts) {
  s.u64(texts.size());
  for (const std::string& t : texts) s.text(t);
}

void fingerprint_write_node_patterns(GraphFingerprintStream& s, std::span<const GraphNodePattern> nodes) {
  s.u64(nodes.size());
  for (const GraphNodePattern& n : nodes) {
    s.text(n.alias);
    optional(s, n.label_filter, [&](const NodeLabelFilter& f) {
      s.byte(static_cast<std::uint8_t>(f.mode));
      fingerprint_write_text_list(s, f.labels);
    });
    ids(s, n.ids);
    s.u64(n.keys.size());
    for (const NodeKeyQuery& k : n.keys) {
      s.text(k.label);
      s.text(k.key);
    }
    optional(s, n.filter, [&](const NodeFilter& f) { fingerprint_write_node_filter(s, f); });
  }
}

// The caller's depth becomes the Writer's base_, used for WHERE clauses in optional groups. Group
// nesting itself is counted from 0.
void fingerprint_write_pieces(GraphFingerprintStream& s, std::span<const GraphPatternPiece> pieces,
                              GraphExistsFingerprintWriter exists, std::size_t depth) {
  Writer(s, exists, depth).pieces(pieces, 0);
}

// The base stays 0 here. Only the expression depth starts at the caller's value.
void fingerprint_write_expr(GraphFingerprintStream& s, const GraphExpr& expr, GraphExistsFingerprintWriter exists,
                            std::size_t depth) {
  Writer(s, exists).expr(expr, depth);
}

// Each item writes its expression, then its direction as one byte. The item count comes first.
void fingerprint_write_order_items(GraphFingerprintStream& s, std::span<const GraphOrderItem> items,
                                   GraphExistsFingerprintWriter exists, std::size_t depth) {
  s.u64(items.size());
  for (const GraphOrderItem& item : items) {
    fingerprint_write_expr(s, item.expr, exists, depth);
    s.byte(static_cast<std::uint8_t>(item.direction));
  }
}

// Anything that is neither a node nor an edge selection is read as a path selection, which writes
// its two flags and then optional node and edge selections.
void fingerprint_write_selection(GraphFingerprintStream& s, const GraphSelectedProjection& selection) {
  if (const auto* n = std::get_if<GraphSelectedNodeProjection>(&selection)) {
    node_selection(s, *n);
  } else if (const auto* e = std::get_if<GraphSelectedEdgeProjection>(&selection)) {
    edge_selection(s, *e);
  } else {
    const auto& p = std::get<GraphSelectedPathProjection>(selection);
    s.byte(2);
    s.flag(p.node_ids);
    s.flag(p.edge_ids);
    optional(s, p.nodes, [&](const GraphSelectedNodeProjection& n) { node_selection(s, n); });
    optional(s, p.edges, [&](const GraphSelectedEdgeProjection& e) { edge_selection(s, e); });
  }
}

void fingerprint_write_projection(GraphFingerprintStream& s, const GraphOutputProjection& projection) {
  // Auto 0, IdOnly 1, Element 2 with its detail, Selected 3 with the selection: the variant's order.
  s.byte(static_cast<std::uint8_t>(projection.index()));
  if (const auto* detail = std::get_if<GraphElementDetail>(&projection)) {
    s.byte(static_cast<std::uint8_t>(*detail));
  } else if (const auto* selection = std::get_if<GraphSelectedProjection>(&projection)) {
    fingerprint_write_selection(s, *selection);
  }
}

void fingerprint_write_edge_filter(GraphFingerprintStream& s, const EdgeFilter& filter) {
  Writer(s).write_filter(filter, 0);
}

void fingerprint_write_node_filter(GraphFingerprintStream& s, const NodeFilter& filter) {
  Writer(s).write_filter(filter, 0);
}

void fingerprint_write_value(GraphFingerprintStream& s, const GraphParamValue& value) {
  Writer(s).param(value, 0);
}

void fingerprint_write_prop_value(GraphFingerprintStream& s, const PropValue& value) {
  Writer(s).prop(value, 0);
}

// Four independent streams. effective_at_epoch, original_skip and the logical row limit enter only
// the query stream. Ordering, output shape and parameter values each change only their own digest.
GraphRowFingerprints graph_row_request_fingerprint(const CompiledGraphRowQuery& query, std::int64_t effective_at_epoch,
                                                   std::uint64_t original_skip) {
  GraphRowFingerprints out;

  // Query stream order: epoch, skip, limit, node patterns, pieces, fixed path aliases, explicit
  // edge ids, then the optional WHERE.
  GraphFingerprintStream q(kStartQuery);
  q.i64(effective_at_epoch);
  q.u64(original_skip);
  opt_u64(q, query.logical_row_limit);
  fingerprint_write_node_patterns(q, query.nodes);
  fingerprint_write_pieces(q, query.pieces);
  q.u64(query.fixed_paths.size());
  for (const GraphFixedPathAlias& f : query.fixed_paths) {
    ids(q, f.scope);
    q.text(f.alias);
    fingerprint_write_text_list(q, f.node_aliases);
    ids(q, f.edge_piece_indexes);
    q.u64(f.after_piece_index);
  }
  // Explicit edge ids are written as alias and id list pairs, in the container's iteration order,
  // after their count.
  q.u64(query.explicit_edge_ids.size());
  for (const auto& [alias, edge_ids] : query.explicit_edge_ids) {
    q.text(alias);
    ids(q, edge_ids);
  }
  optional(q, query.where_, [&](const GraphExpr& w) { fingerprint_write_expr(q, w); });
  out.query = q.digest();

  GraphFingerprintStream o(kStartOrder);
  fingerprint_write_order_items(o, query.order_by);
  out.order = o.digest();

  GraphFingerprintStream r(kStartOutput);
  // Absent return items write a single 0. The column names and the output mode follow either way.
  optional(r, query.return_items, [&](const std::vector<GraphProjectItem>& items) {
    r.u64(items.size());
    for (const GraphProjectItem& item : items) {
      fingerprint_write_expr(r, item.expr);
      opt_text(r, item.alias);
      fingerprint_write_projection(r, item.projection);
    }
  });
  fingerprint_write_text_list(r, query.columns);
  r.byte(static_cast<std::uint8_t>(query.output.mode));
  r.flag(query.output.include_vectors);
  out.output = r.digest();

  // Compilation lists each referenced parameter once, ascending by name.
  GraphFingerprintStream p(kStartParams);
  p.u64(query.params.size());
  for (const auto& [name, value] : query.params) {
    p.text(name);
    fingerprint_write_value(p, value);
  }
  out.params = p.digest();
  return out;
}

// Fills the 32 hex digits from the right, one nibble per step, so the most significant nibble
// comes first. A fingerprint of 1 gives 31 zeros and then "1".
std::string graph_fingerprint_hex(GraphFingerprint fingerprint) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 31; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[static_cast<unsigned>(fingerprint & 0xF)];
    fingerprint >>= 4;
  }
  return out;
}

}  // namespace velvaroot
