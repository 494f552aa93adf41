/*
 * Validates page requests and gathers the parameters a row query uses. ParamNameCollector walks
 * the WHERE, ORDER BY and RETURN expressions and the WHERE clauses of nested optional groups,
 * recording each parameter name once in first-reference order. graph_row_resolve_params then looks
 * each name up in query.params and returns the bindings sorted by name. graph_row_check_page
 * checks the effective limit and bounds the cursor text length with graph_row_max_cursor_text_len,
 * which turns a byte budget into a character bound.
 */
#include "rows/graph_compiled_query.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <set>

namespace velvaroot {

namespace {

// Added to every cursor text bound computed below.
constexpr std::uint64_t kCursorTokenPrefixLen = 8;  // "vrr32c1_"

// Parameter names in order of first reference; walks stay within kGraphMaxNesting.
class ParamNameCollector {
 public:
  // Depth grows by one per child expression, and passing kGraphMaxNesting fails. The first failing
  // child stops the walk and its status is returned.
  Status expr(const GraphExpr& e, std::size_t depth) {
    if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
    switch (e.kind()) {
      case GraphExprKind::Param:
        add(e.as<GraphExprParam>().name);
        return {};
      case GraphExprKind::List:
        for (const GraphExpr& item : e.as<GraphExprList>()) {
          if (auto st = expr(item, depth + 1); !st) return st;
        }
        return {};
      case GraphExprKind::Map:
        for (const auto& [k, item] : e.as<GraphExprMap>()) {
          if (auto st = expr(item, depth + 1); !st) return st;
        }
        return {};
      case GraphExprKind::Function:
        for (const GraphExpr& a : e.as<GraphExprFunction>().args) {
          if (auto st = expr(a, depth + 1); !st) return st;
        }
        return {};
      case GraphExprKind::AggregateCall: {
        const auto& a = e.as<GraphExprAggregate>();
        // An aggregate without an argument adds no names.
        return a.arg ? expr(**a.arg, depth + 1) : Status{};
      }
      case GraphExprKind::Unary:
        return expr(*e.as<GraphExprUnary>().expr, depth + 1);
      case GraphExprKind::Binary: {
        const auto& b = e.as<GraphExprBinary>();
        if (auto st = expr(*b.left, depth + 1); !st) return st;
        return expr(*b.right, depth + 1);
      }
      case GraphExprKind::Case: {
        const auto& c = e.as<GraphExprCase>();
        // Visiting order is operand, then each branch's when and then, then else; this fixes the
        // first-reference order of names.
        if (c.operand) {
          if (auto st = expr(**c.operand, depth + 1); !st) return st;
        }
        for (const GraphCaseBranch& br : c.branches) {
          if (auto st = expr(br.when, depth + 1); !st) return st;
          if (auto st = expr(br.then, depth + 1); !st) return st;
        }
        return c.else_expr ? expr(**c.else_expr, depth + 1) : Status{};
      }
      case GraphExprKind::IsNull:
        return expr(*e.as<GraphExprIsNull>().expr, depth + 1);
      case GraphExprKind::IsNotNull:
        return expr(*e.as<GraphExprIsNotNull>().expr, depth + 1);
      default:
        // Literals and alias reads hold no parameter. An EXISTS subquery's stages are the pipeline's to
        // resolve: this layer only carries them.
        return {};
    }
  }

  // Nested groups are walked before their own WHERE, so an inner group's names come first. Piece
  // nesting has its own depth, and each WHERE restarts expression depth at 0.
  Status optional_wheres(std::span<const GraphPatternPiece> pieces, std::size_t depth) {
    if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
    for (const GraphPatternPiece& p : pieces) {
      const GraphOptionalGroup* g = p.optional();
      if (g == nullptr) continue;
      if (auto st = optional_wheres(g->pieces, depth + 1); !st) return st;
      if (g->where_) {
        if (auto st = expr(*g->where_, 0); !st) return st;
      }
    }
    return {};
  }

  const std::vector<std::string>& names() const noexcept { return names_; }

 private:
  void add(const std::string& name) {
    // The set rejects repeats while the vector keeps first-seen order.
    if (seen_.insert(name).second) names_.push_back(name);
  }

  // std::less<> makes the set's lookups transparent.
  std::set<std::string, std::less<>> seen_;
  std::vector<std::string> names_;
};

}  // namespace

// Four characters per three bytes, plus rem + 1 for a partial group, plus the prefix. For example,
// 10 bytes gives 12 + 2 + 8 = 22.
std::optional<std::uint64_t> graph_row_max_cursor_text_len(std::uint64_t max_cursor_bytes) noexcept {
  constexpr std::uint64_t kNoCheckFrom = std::uint64_t{3} << 62;
  // At or above this budget, nullopt tells the caller to skip the length check altogether.
  if (max_cursor_bytes >= kNoCheckFrom) return std::nullopt;
  // Below 3 * 2^62 the full groups give fewer than 2^64 characters; only the tail and prefix can overflow.
  const std::uint64_t full = (max_cursor_bytes / 3) * 4;
  const std::uint64_t rem = max_cursor_bytes % 3;
  const std::uint64_t tail = rem == 0 ? 0 : rem + 1;
  const std::uint64_t extra = tail + kCursorTokenPrefixLen;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates at the largest uint64 instead of wrapping when tail and prefix push past it.
  return full > kMax - extra ? kMax : full + extra;
}

// Checks run in order: the limit must be positive, the limit must be within max_page_limit, then
// the cursor length is checked. The cursor is only measured here, never decoded.
Status graph_row_check_page(const GraphPageRequest& page, const GraphRowOptions& options) {
  const std::uint64_t limit = graph_page_effective_limit(page, options);
  if (limit == 0) return fail(EngineError::invalid_operation("graph row page limit must be > 0"));
  if (limit > options.max_page_limit) {
    return fail(EngineError::invalid_operation(
        fmt::format("graph row page limit {} exceeds max_page_limit {}", limit, options.max_page_limit)));
  }
  if (page.cursor) {
    const auto max_len = graph_row_max_cursor_text_len(options.max_cursor_bytes);
    // Compares the raw text length, so an over-long cursor is refused before any decoding work.
    if (max_len && page.cursor->size() > *max_len) {
      return fail(EngineError::invalid_cursor(fmt::format(
          "encoded graph row cursor is too large to decode within max_cursor_bytes {}", options.max_cursor_bytes)));
    }
  }
  return {};
}

// Fails on the first missing name in first-reference order. Entries of query.params that no
// expression references are left out of the result.
Result<GraphParamBindings> graph_row_resolve_params(const GraphRowQuery& query) {
  ParamNameCollector names;
  if (query.where_) {
    if (auto st = names.expr(*query.where_, 0); !st) return fail(std::move(st.error()));
  }
  for (const GraphOrderItem& item : query.order_by) {
    if (auto st = names.expr(item.expr, 0); !st) return fail(std::move(st.error()));
  }
  if (query.return_items) {
    for (const GraphProjectItem& item : *query.return_items) {
      if (auto st = names.expr(item.expr, 0); !st) return fail(std::move(st.error()));
    }
  }
  if (auto st = names.optional_wheres(query.pieces, 0); !st) return fail(std::move(st.error()));

  GraphParamBindings out;
  out.reserve(names.names().size());
  for (const std::string& name : names.names()) {
    auto it = query.params.find(name);
    if (it == query.params.end()) {
      return fail(EngineError::invalid_operation(
          fmt::format("graph row expression references missing param '{}'", name)));
    }
    out.emplace_back(name, it->second);
  }
  // Names are unique after collection, so sorting by name alone gives a total order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace velvaroot
