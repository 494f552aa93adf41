#include "gql/check/render.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/function_catalogue.hpp"
#include "common/unicode_text.hpp"
#include "common/utf8.hpp"

namespace velvaroot {

namespace {

// Whether the escaped string form writes a code point as \u{hex}: every character that is not printable
// (control, format, surrogate, private-use, unassigned, line and paragraph separators, spaces other than
// U+0020) and every grapheme-extending one.
bool is_escaped_code_point(char32_t c) noexcept {
  // U+0020 is category Zs, so it is tested first to keep ordinary spaces literal. The
  // grapheme-extend test comes before the switch because combining marks fall outside the listed
  // categories.
  if (c == U' ') return false;
  if (unicode_is_grapheme_extend(c)) return true;
  switch (unicode_general_category(c)) {
    case UnicodeCategory::Cc:
    case UnicodeCategory::Cf:
    case UnicodeCategory::Cs:
    case UnicodeCategory::Co:
    case UnicodeCategory::Cn:
    case UnicodeCategory::Zl:
    case UnicodeCategory::Zp:
    case UnicodeCategory::Zs:
      return true;
    default:
      return false;
  }
}

// The code point at `i` and its length, or U+FFFD over one byte where the text is not UTF-8.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) noexcept {
  const Utf8Char c = utf8_decode_at(s, i);
  // An invalid byte is replaced and consumed alone, so decoding always advances and a stray byte
  // never swallows the valid character after it.
  if (!c.valid) return {0xFFFD, 1};
  return {c.code, c.length};
}

// Any alternative other than null, bool, int64 and double reaches the string branches. It is
// quoted and escaped for explain text and written raw for a column name.
void append_literal(std::string& out, const GqlLiteral& value, bool quote_strings) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          fmt::format_to(std::back_inserter(out), "{}", v);
        } else if constexpr (std::is_same_v<T, double>) {
          out += gql_float_text(v);
        } else if (quote_strings) {
          out += gql_escaped_string(v);
        } else {
          out += v;
        }
      },
      value);
}

// Writes an expression from a work list of pieces (an expression still to write, or text), so that the
// depth of the tree never becomes depth of the C++ stack. Pieces are pushed in reverse output order.
class ExprWriter {
 public:
  // `render`: the explain text; otherwise the default column name.
  explicit ExprWriter(bool render) : render_(render) {}

  // Each popped piece either appends its text or expands an expression, which may append text at
  // once and push more pieces. out_ is moved out at the end, so one writer serves one call.
  std::string write(const GqlExpr& root) {
    push(root);
    while (!work_.empty()) {
      // The piece is copied before pop_back, since a reference into work_ would dangle once
      // write_one pushes new pieces.
      const Piece p = work_.back();
      work_.pop_back();
      if (p.expr == nullptr) {
        out_ += p.text;
      } else {
        write_one(*p.expr);
      }
    }
    return std::move(out_);
  }

 private:
  struct Piece {
    // A null expr marks a text piece. Text views point at string literals or at names inside the
    // tree, so the tree must outlive write.
    const GqlExpr* expr;
    std::string_view text;
  };

  void push(const GqlExpr& e) { work_.push_back({&e, {}}); }
  void push(std::string_view text) { work_.push_back({nullptr, text}); }
  // A child that a malformed tree left unset is written as nothing rather than read.
  void push(const GqlBox<GqlExpr>& e) {
    if (e != nullptr) push(*e);
  }
  // Walks backwards, pushing a separator after every element but the first. For [a, b, c], the
  // pops give a, ", ", b, ", ", c.
  void push_list(const std::vector<GqlExpr>& items) {
    for (std::size_t i = items.size(); i-- > 0;) {
      push(items[i]);
      if (i != 0) push(std::string_view(", "));
    }
  }

  void write_one(const GqlExpr& e) {
    std::visit([&](const auto& k) { write_kind(k); }, e.kind);
  }

  void write_kind(const GqlLiteralExpr& k) { append_literal(out_, k.value, render_); }
  void write_kind(const GqlParameterExpr& k) {
    out_ += '$';
    out_ += k.name;
  }
  void write_kind(const GqlVariableExpr& k) { out_ += k.name; }
  void write_kind(const GqlPropertyAccessExpr& k) {
    // Pushed as key, dot, object, so the object is written first, as in n.name.
    push(k.key.name);
    push(std::string_view("."));
    push(k.object);
  }
  void write_kind(const GqlUnaryExpr& k) {
    if (!render_) return expr_placeholder();
    // The operator text is appended at once because it precedes the operand; only the operand is
    // deferred.
    out_ += k.op == GqlUnaryOp::Not ? "NOT " : "-";
    push(k.operand);
  }
  void write_kind(const GqlBinaryExpr& k) {
    if (!render_) return expr_placeholder();
    // Pushed in reverse so the output reads left, space, operator, space, right.
    push(k.right);
    work_.push_back({nullptr, " "});
    push(gql_binary_op_text(k.op));
    work_.push_back({nullptr, " "});
    push(k.left);
  }
  void write_kind(const GqlIsNullExpr& k) {
    if (!render_) return expr_placeholder();
    push(std::string_view(k.negated ? " IS NOT NULL" : " IS NULL"));
    push(k.operand);
  }
  void write_kind(const GqlFunctionCallExpr& k) {
    // Function calls and aggregates are spelled out in both modes, unlike operators, so
    // count(n.age) also names its column "count(n.age)".
    out_ += k.name;
    out_ += '(';
    push(std::string_view(")"));
    push_list(k.args);
  }
  void write_kind(const GqlAggregateExpr& k) {
    out_ += gql_aggregate_function_name(k.function);
    out_ += '(';
    push(std::string_view(")"));
    // A missing argument stands for the star form, as in count(*). DISTINCT is appended at once
    // because it precedes the argument.
    if (k.argument == nullptr) {
      push(std::string_view("*"));
      return;
    }
    if (k.distinct) out_ += "DISTINCT ";
    push(k.argument);
  }
  void write_kind(const GqlExistsExpr&) {
    if (!render_) return expr_placeholder();
    out_ += "EXISTS subquery";
  }
  void write_kind(const GqlCaseExpr& k) {
    if (!render_) return expr_placeholder();
    // Pushed as END, the ELSE part, the branches from last to first, then the operand. The text
    // therefore reads CASE operand WHEN a THEN b ... ELSE c END.
    out_ += "CASE";
    push(std::string_view(" END"));
    if (k.else_expr != nullptr) {
      push(k.else_expr);
      push(std::string_view(" ELSE "));
    }
    for (std::size_t i = k.branches.size(); i-- > 0;) {
      push(k.branches[i].then_expr);
      push(std::string_view(" THEN "));
      push(k.branches[i].when_expr);
      push(std::string_view(" WHEN "));
    }
    if (k.operand != nullptr) {
      push(k.operand);
      push(std::string_view(" "));
    }
  }
  // List and map literals are named only by their kind, in both modes.
  void write_kind(const GqlListExpr&) { out_ += "list"; }
  void write_kind(const GqlMapExpr&) { out_ += "map"; }

  void expr_placeholder() { out_ += "expr"; }

  bool render_;
  std::string out_;
  std::vector<Piece> work_;
};

}  // namespace

std::string_view gql_alias_kind_name(GqlAliasKind kind) noexcept {
  switch (kind) {
    case GqlAliasKind::Node:
      return "Node";
    case GqlAliasKind::Edge:
      return "Edge";
    case GqlAliasKind::Path:
      return "Path";
    case GqlAliasKind::Scalar:
      return "Scalar";
  }
  // Reached only for a value outside the four enumerators.
  return "Scalar";
}

bool gql_is_reserved_alias(std::string_view name) noexcept {
  // Reserved names are the two exact internal aliases plus anything under either internal prefix.
  return name == "__node" || name == "__edge" || name.starts_with("__gql_") || name.starts_with("__vr_");
}

bool gql_is_scalar_function_name(std::string_view lower_name) noexcept {
  // The caller folds the name first; one it did not fold names no function here.
  if (std::any_of(lower_name.begin(), lower_name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return false;
  const FunctionEntry* entry = function_by_gql_name(lower_name);
  return entry != nullptr && entry->kind == FunctionKind::Scalar;
}

std::optional<GqlEndpointIdCall> gql_match_endpoint_id_call(std::string_view name, std::span<const GqlExpr> arguments) {
  // Matches only id(startNode(v)) or id(endNode(v)) in any ASCII case, with exactly one argument
  // at each level and a bare variable innermost; anything else gives nullopt.
  if (!ascii_iequals(name, "id") || arguments.size() != 1) return std::nullopt;
  const auto* inner = std::get_if<GqlFunctionCallExpr>(&arguments[0].kind);
  if (inner == nullptr || inner->args.size() != 1) return std::nullopt;
  GqlEndpoint endpoint;
  if (ascii_iequals(inner->name, "startnode")) {
    endpoint = GqlEndpoint::Start;
  } else if (ascii_iequals(inner->name, "endnode")) {
    endpoint = GqlEndpoint::End;
  } else {
    return std::nullopt;
  }
  const auto* variable = std::get_if<GqlVariableExpr>(&inner->args[0].kind);
  if (variable == nullptr) return std::nullopt;
  return GqlEndpointIdCall{endpoint, variable->name};
}

std::string gql_default_column_name(const GqlExpr& expr) {
  return ExprWriter(false).write(expr);
}

std::string gql_render_expr(const GqlExpr& expr) {
  return ExprWriter(true).write(expr);
}

std::string gql_float_text(double value) {
  // NaN and the infinities get fixed spellings because fixed notation has no digits for them.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation of the shortest round-trip digits: the longest case (the smallest subnormal) needs
  // about 330 characters.
  std::array<char, 400> buf;
  // Fixed notation never uses an exponent: 1e20 prints as 100000000000000000000 and 0.1 as 0.1.
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);  // cannot happen with this buffer
  return std::string(buf.data(), end);
}

std::string gql_escaped_string(std::string_view text) {
  std::string out;
  // The reserve covers only the unescaped case; escapes grow the string as needed.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = decode_utf8(text, i);
    switch (cp) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (is_escaped_code_point(cp)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else if (cp == 0xFFFD && len == 1) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace velvaroot
