/*
 * Implements deep copy, structural equality, teardown and parameter collection for the GQL syntax
 * tree, plus the name tables for its enums. Each walker keeps explicit work lists of GqlExpr and
 * GqlQueryBlock nodes, so the nesting of expressions and subquery blocks does not deepen the call
 * stack. Records are reached through the `fields` tuples and nest-point visitors of ast_fields.
 * The move assignments and destructors of both node types unwind through the Dismantler. gql_clone
 * and gql_eq exist only for the types instantiated near the end.
 */
#include "gql/parser/ast.hpp"

#include <algorithm>
#include <utility>

#include "gql/parser/ast_fields.hpp"

namespace velvaroot {

using namespace gql_ast_fields;

namespace {

// Deep copy. Records are copied field by field; every GqlExpr and GqlQueryBlock met on the way gets its
// destination slot made at once (so the shape is final and the slot's address stays put) and its contents
// copied later from the work list.
class Cloner {
 public:
  // Dispatches on the static type. Leaves are assigned, expressions and blocks are deferred, and a
  // non-null box gets its new node allocated now with the copy deferred. A vector is resized to
  // the source size before its elements are copied, so the addresses queued for its elements never
  // move. Optionals and variants build the destination value first, and any other record copies
  // field by field.
  template <class T>
  void copy(const T& s, T& d) {
    if constexpr (kLeaf<T>) {
      d = s;
    } else if constexpr (std::is_same_v<T, GqlExpr>) {
      // The destination slot already sits in its final place, so run() can fill it through this
      // pointer later.
      exprs_.emplace_back(&s, &d);
    } else if constexpr (std::is_same_v<T, GqlQueryBlock>) {
      blocks_.emplace_back(&s, &d);
    } else if constexpr (std::is_same_v<T, GqlBox<GqlExpr>>) {
      if (s == nullptr) {
        d.reset();
      } else {
        d = std::make_unique<GqlExpr>();
        exprs_.emplace_back(s.get(), d.get());
      }
    } else if constexpr (std::is_same_v<T, GqlBox<GqlQueryBlock>>) {
      if (s == nullptr) {
        d.reset();
      } else {
        d = std::make_unique<GqlQueryBlock>();
        blocks_.emplace_back(s.get(), d.get());
      }
    } else if constexpr (IsVector<T>::value) {
      // Clearing first drops any old elements, so every element the resize makes is freshly
      // default-constructed.
      d.clear();
      d.resize(s.size());
      for (std::size_t i = 0; i < s.size(); ++i) copy(s[i], d[i]);
    } else if constexpr (IsOptional<T>::value) {
      if (s.has_value()) {
        d.emplace();
        copy(*s, *d);
      } else {
        d.reset();
      }
    } else if constexpr (IsVariant<T>::value) {
      std::visit(
          [&](const auto& alt) {
            using A = std::decay_t<decltype(alt)>;
            // emplace<A> switches the destination to the source's alternative and returns the new
            // object, which is then filled.
            copy(alt, d.template emplace<A>());
          },
          s);
    } else {
      copy_fields(s, d);
    }
  }

  template <class T>
  void copy_fields(const T& s, T& d) {
    auto sf = fields(s);
    auto df = fields(d);
    copy_tuple(sf, df, std::make_index_sequence<std::tuple_size_v<decltype(sf)>>{});
  }

  // Drains expressions before blocks. Each copy_fields may queue more pairs, and the loop ends
  // once nothing is pending. The order between the two lists does not change the result, because
  // every pair names its own destination.
  void run() {
    while (!exprs_.empty() || !blocks_.empty()) {
      if (!exprs_.empty()) {
        const auto [s, d] = exprs_.back();
        exprs_.pop_back();
        copy_fields(*s, *d);
      } else {
        const auto [s, d] = blocks_.back();
        blocks_.pop_back();
        copy_fields(*s, *d);
      }
    }
  }

 private:
  template <class S, class D, std::size_t... I>
  void copy_tuple(const S& s, D& d, std::index_sequence<I...>) {
    (copy(std::get<I>(s), std::get<I>(d)), ...);
  }

  // Pending pairs of source and already-placed destination; filled by copy() and emptied by run().
  std::vector<std::pair<const GqlExpr*, GqlExpr*>> exprs_;
  std::vector<std::pair<const GqlQueryBlock*, GqlQueryBlock*>> blocks_;
};

// Structural equality over the same work lists as the copy.
class Comparer {
 public:
  // Mirrors copy(). Leaves compare with ==, and nested expressions and blocks are queued and count
  // as equal until run() checks them. Two null boxes are equal, but one null and one set box are
  // not. Vectors must match in size and optionals in presence before their contents are compared.
  template <class T>
  bool eq(const T& a, const T& b) {
    if constexpr (kLeaf<T>) {
      return a == b;
    } else if constexpr (std::is_same_v<T, GqlExpr>) {
      exprs_.emplace_back(&a, &b);
      return true;
    } else if constexpr (std::is_same_v<T, GqlQueryBlock>) {
      blocks_.emplace_back(&a, &b);
      return true;
    } else if constexpr (std::is_same_v<T, GqlBox<GqlExpr>>) {
      if (a == nullptr || b == nullptr) return a == nullptr && b == nullptr;
      exprs_.emplace_back(a.get(), b.get());
      return true;
    } else if constexpr (std::is_same_v<T, GqlBox<GqlQueryBlock>>) {
      if (a == nullptr || b == nullptr) return a == nullptr && b == nullptr;
      blocks_.emplace_back(a.get(), b.get());
      return true;
    } else if constexpr (IsVector<T>::value) {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!eq(a[i], b[i])) return false;
      }
      return true;
    } else if constexpr (IsOptional<T>::value) {
      if (a.has_value() != b.has_value()) return false;
      return !a.has_value() || eq(*a, *b);
    } else if constexpr (IsVariant<T>::value) {
      // Variants with different alternatives differ at once; the alternatives are compared only
      // when the indexes match.
      if (a.index() != b.index()) return false;
      return std::visit(
          [&](const auto& alt) {
            using A = std::decay_t<decltype(alt)>;
            // The indexes were checked to match, so get_if on `b` cannot be null here.
            return eq(alt, *std::get_if<A>(&b));
          },
          a);
    } else {
      return eq_fields(a, b);
    }
  }

  template <class T>
  bool eq_fields(const T& a, const T& b) {
    auto af = fields(a);
    auto bf = fields(b);
    // The && fold stops at the first field that differs.
    return eq_tuple(af, bf, std::make_index_sequence<std::tuple_size_v<decltype(af)>>{});
  }

  // Pops pairs until one differs, and the remaining pairs are not examined. A pair whose two
  // pointers name the same node counts as equal without being walked.
  bool run() {
    while (!exprs_.empty() || !blocks_.empty()) {
      bool same = true;
      if (!exprs_.empty()) {
        const auto [a, b] = exprs_.back();
        exprs_.pop_back();
        same = a == b || eq_fields(*a, *b);
      } else {
        const auto [a, b] = blocks_.back();
        blocks_.pop_back();
        same = a == b || eq_fields(*a, *b);
      }
      if (!same) return false;
    }
    return true;
  }

 private:
  template <class S, std::size_t... I>
  bool eq_tuple(const S& a, const S& b, std::index_sequence<I...>) {
    return (eq(std::get<I>(a), std::get<I>(b)) && ...);
  }

  std::vector<std::pair<const GqlExpr*, const GqlExpr*>> exprs_;
  std::vector<std::pair<const GqlQueryBlock*, const GqlQueryBlock*>> blocks_;
};

// Takes a subtree apart without recursion: each node's expressions and subquery blocks are moved onto the
// work lists before the node itself is dropped, so every destructor that runs finds nothing left to free
// below it.
class Dismantler {
 public:
  // Moves each nest point out of `node`. An expression held by value goes to values_, and non-null
  // boxes go to boxes_ or blocks_. Any other nest is a block held by value, and its parts are
  // taken out in place. Map parameters go to a no-op.
  template <class Node>
  void take_children(Node& node) {
    auto visit = [this](auto& nest) {
      using T = std::remove_reference_t<decltype(nest)>;
      if constexpr (std::is_same_v<T, GqlExpr>) {
        values_.push_back(std::move(nest));
      } else if constexpr (std::is_same_v<T, GqlBox<GqlExpr>>) {
        if (nest != nullptr) boxes_.push_back(std::move(nest));
      } else if constexpr (std::is_same_v<T, GqlBox<GqlQueryBlock>>) {
        if (nest != nullptr) blocks_.push_back(std::move(nest));
      } else {
        take_children(nest);  // a block held by value: its parts join the work lists
      }
    };
    auto ignore = [](const GqlMapParameter&) {};
    for_each_nest_point_in_fields(node, visit, ignore);
  }

  // Each popped node is moved into a local and its children are taken out. The local is then
  // destroyed at the end of the iteration and finds its nested expressions and blocks already
  // moved away.
  void run() {
    while (!values_.empty() || !boxes_.empty() || !blocks_.empty()) {
      if (!values_.empty()) {
        GqlExpr e = std::move(values_.back());
        values_.pop_back();
        take_children(e);
      } else if (!boxes_.empty()) {
        GqlBox<GqlExpr> e = std::move(boxes_.back());
        boxes_.pop_back();
        take_children(*e);
      } else {
        GqlBox<GqlQueryBlock> b = std::move(blocks_.back());
        blocks_.pop_back();
        take_children(*b);
      }
    }
  }

 private:
  // Expressions held by value; boxes_ and blocks_ hold the owned heap nodes.
  std::vector<GqlExpr> values_;
  std::vector<GqlBox<GqlExpr>> boxes_;
  std::vector<GqlBox<GqlQueryBlock>> blocks_;
};

// Literal, parameter and variable expressions are the kinds the destructor treats as leaves, so it
// skips the Dismantler for them.
bool has_no_children(const GqlExpr& e) noexcept {
  return std::holds_alternative<GqlLiteralExpr>(e.kind) || std::holds_alternative<GqlParameterExpr>(e.kind) ||
         std::holds_alternative<GqlVariableExpr>(e.kind);
}

// Every parameter name under the given roots, expressions and subqueries walked from a work list.
class ParamCollector {
 public:
  // Only queues the root's nest points; names are gathered when finish() drains the lists.
  template <class Node>
  void add(const Node& node) {
    for_each_nest_point(node, visit_, on_parameter_);
  }

  // Walks the queued expressions and blocks until both lists are empty. It records the name of
  // each parameter expression and of each map parameter met among the fields. It then sorts the
  // names and removes duplicates, so "b", "a", "b" yields "a", "b".
  std::vector<std::string> finish() {
    while (!exprs_.empty() || !blocks_.empty()) {
      if (!exprs_.empty()) {
        const GqlExpr* e = exprs_.back();
        exprs_.pop_back();
        if (const auto* p = std::get_if<GqlParameterExpr>(&e->kind)) names_.push_back(p->name);
        // The expression's own fields may hold further expressions, blocks or map parameters, and
        // those go onto the lists.
        for_each_nest_point_in_fields(*e, visit_, on_parameter_);
      } else {
        const GqlQueryBlock* b = blocks_.back();
        blocks_.pop_back();
        for_each_nest_point_in_fields(*b, visit_, on_parameter_);
      }
    }
    std::sort(names_.begin(), names_.end());
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
    return std::move(names_);
  }

 private:
  // Accepts the four nest shapes and skips null boxes, so every queued pointer names a real node.
  struct Visit {
    ParamCollector* self;
    void operator()(const GqlExpr& e) const { self->exprs_.push_back(&e); }
    void operator()(const GqlQueryBlock& b) const { self->blocks_.push_back(&b); }
    void operator()(const GqlBox<GqlExpr>& e) const {
      if (e != nullptr) self->exprs_.push_back(e.get());
    }
    void operator()(const GqlBox<GqlQueryBlock>& b) const {
      if (b != nullptr) self->blocks_.push_back(b.get());
    }
  };
  struct OnParameter {
    ParamCollector* self;
    void operator()(const GqlMapParameter& p) const { self->names_.push_back(p.name); }
  };

  // Both functors hold `this`, so a copy of the collector would still push onto the original's
  // lists.
  Visit visit_{this};
  OnParameter on_parameter_{this};
  std::vector<const GqlExpr*> exprs_;
  std::vector<const GqlQueryBlock*> blocks_;
  std::vector<std::string> names_;
};

}  // namespace

// `old` is destroyed when the if block closes, so the previous contents are unwound through the
// destructor's work lists only after `other` has been taken.
GqlExpr& GqlExpr::operator=(GqlExpr&& other) noexcept {
  if (this != &other) {
    // `other` may live inside the old subtree: keep that subtree alive until the move is done.
    GqlExpr old(std::move(*this));
    kind = std::move(other.kind);
    span = other.span;
  }
  return *this;
}

// Leaf kinds return at once. Any other expression unwinds its subtree through a Dismantler, so a
// long chain of nested expressions is freed without deep recursion.
GqlExpr::~GqlExpr() {
  if (has_no_children(*this)) return;
  Dismantler d;
  d.take_children(*this);
  d.run();
}

// Same pattern as the GqlExpr assignment: the old block moves into a local before `other`'s parts
// are taken, in case `other` sits inside it.
GqlQueryBlock& GqlQueryBlock::operator=(GqlQueryBlock&& other) noexcept {
  if (this != &other) {
    GqlQueryBlock old(std::move(*this));
    stages = std::move(other.stages);
    unions = std::move(other.unions);
    span = other.span;
  }
  return *this;
}

// A block with no stages and no unions has nothing nested to unwind.
GqlQueryBlock::~GqlQueryBlock() {
  if (stages.empty() && unions.empty()) return;
  Dismantler d;
  d.take_children(*this);
  d.run();
}

// A value outside the enumeration reports as "query".
std::string_view gql_statement_kind_name(GqlStatementKind kind) noexcept {
  switch (kind) {
    case GqlStatementKind::Query:
      return "query";
    case GqlStatementKind::Mutation:
      return "mutation";
    case GqlStatementKind::Schema:
      return "schema";
    case GqlStatementKind::Index:
      return "index";
  }
  return "query";
}

// A value outside the enumeration renders as "?"; gql_aggregate_function_name below does the same.
std::string_view gql_binary_op_text(GqlBinaryOp op) noexcept {
  switch (op) {
    case GqlBinaryOp::Or:
      return "OR";
    case GqlBinaryOp::And:
      return "AND";
    case GqlBinaryOp::Add:
      return "+";
    case GqlBinaryOp::Sub:
      return "-";
    case GqlBinaryOp::Mul:
      return "*";
    case GqlBinaryOp::Div:
      return "/";
    case GqlBinaryOp::Eq:
      return "=";
    case GqlBinaryOp::Neq:
      return "<>";
    case GqlBinaryOp::Lt:
      return "<";
    case GqlBinaryOp::Le:
      return "<=";
    case GqlBinaryOp::Gt:
      return ">";
    case GqlBinaryOp::Ge:
      return ">=";
    case GqlBinaryOp::In:
      return "IN";
    case GqlBinaryOp::StartsWith:
      return "STARTS WITH";
    case GqlBinaryOp::EndsWith:
      return "ENDS WITH";
    case GqlBinaryOp::Contains:
      return "CONTAINS";
  }
  return "?";
}

std::string_view gql_aggregate_function_name(GqlAggregateFunction function) noexcept {
  switch (function) {
    case GqlAggregateFunction::Count:
      return "count";
    case GqlAggregateFunction::Sum:
      return "sum";
    case GqlAggregateFunction::Avg:
      return "avg";
    case GqlAggregateFunction::Min:
      return "min";
    case GqlAggregateFunction::Max:
      return "max";
    case GqlAggregateFunction::Collect:
      return "collect";
  }
  return "?";
}

// Only ASCII A to Z change, and every other byte is copied as it is.
std::string gql_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects a name already lowered with gql_ascii_lower, because the table holds lowercase names
// only: "elementKey" must arrive as "elementkey". A linear scan over seven entries gives Other for
// any name not in the table.
GqlMetadataFunction gql_metadata_function_from_name(std::string_view lower_name) noexcept {
  static constexpr std::pair<std::string_view, GqlMetadataFunction> kNames[] = {
      {"id", GqlMetadataFunction::Id},
      {"elementkey", GqlMetadataFunction::ElementKey},
      {"weight", GqlMetadataFunction::Weight},
      {"createdat", GqlMetadataFunction::CreatedAt},
      {"updatedat", GqlMetadataFunction::UpdatedAt},
      {"validfrom", GqlMetadataFunction::ValidFrom},
      {"validto", GqlMetadataFunction::ValidTo},
  };
  for (const auto& [name, function] : kNames) {
    if (name == lower_name) return function;
  }
  return GqlMetadataFunction::Other;
}

// copy() fills only the top level and queues the nested nodes; run() must follow before `out` is
// complete.
template <class T>
T gql_clone(const T& node) {
  T out;
  Cloner c;
  c.copy(node, out);
  c.run();
  return out;
}

template <class T>
bool gql_eq(const T& a, const T& b) {
  Comparer c;
  // eq() can return true with pairs still queued, so run() must succeed as well; && skips run()
  // once the top level already differs.
  return c.eq(a, b) && c.run();
}

// The templates are defined only in this file, so other files can clone or compare only the types
// instantiated here.
#define VELVAROOT_GQL_INSTANTIATE(T) \
  template T gql_clone<T>(const T&); \
  template bool gql_eq<T>(const T&, const T&);
VELVAROOT_GQL_INSTANTIATE(GqlIdentifier)
VELVAROOT_GQL_INSTANTIATE(GqlExpr)
VELVAROOT_GQL_INSTANTIATE(GqlCaseBranch)
VELVAROOT_GQL_INSTANTIATE(GqlMapEntry)
VELVAROOT_GQL_INSTANTIATE(GqlMapLiteral)
VELVAROOT_GQL_INSTANTIATE(GqlHopRange)
VELVAROOT_GQL_INSTANTIATE(GqlNodePattern)
VELVAROOT_GQL_INSTANTIATE(GqlRelationshipPattern)
VELVAROOT_GQL_INSTANTIATE(GqlPatternStep)
VELVAROOT_GQL_INSTANTIATE(GqlPathPattern)
VELVAROOT_GQL_INSTANTIATE(GqlMatchClause)
VELVAROOT_GQL_INSTANTIATE(GqlShortestPathStage)
VELVAROOT_GQL_INSTANTIATE(GqlCallStage)
VELVAROOT_GQL_INSTANTIATE(GqlProjectionItem)
VELVAROOT_GQL_INSTANTIATE(GqlProjectionItems)
VELVAROOT_GQL_INSTANTIATE(GqlOrderItem)
VELVAROOT_GQL_INSTANTIATE(GqlProjection)
VELVAROOT_GQL_INSTANTIATE(GqlStage)
VELVAROOT_GQL_INSTANTIATE(GqlUnionBranch)
VELVAROOT_GQL_INSTANTIATE(GqlQueryBlock)
VELVAROOT_GQL_INSTANTIATE(GqlQuery)
VELVAROOT_GQL_INSTANTIATE(GqlReturnTail)
VELVAROOT_GQL_INSTANTIATE(GqlSetItem)
VELVAROOT_GQL_INSTANTIATE(GqlRemoveItem)
VELVAROOT_GQL_INSTANTIATE(GqlMutationClause)
VELVAROOT_GQL_INSTANTIATE(GqlMutationStatement)
VELVAROOT_GQL_INSTANTIATE(GqlMapOrParameter)
VELVAROOT_GQL_INSTANTIATE(GqlSchemaItem)
VELVAROOT_GQL_INSTANTIATE(GqlSchemaDropItem)
VELVAROOT_GQL_INSTANTIATE(GqlSchemaShowTarget)
VELVAROOT_GQL_INSTANTIATE(GqlGraphTypeStatement)
VELVAROOT_GQL_INSTANTIATE(GqlIndexField)
VELVAROOT_GQL_INSTANTIATE(GqlIndexTarget)
VELVAROOT_GQL_INSTANTIATE(GqlIndexStatement)
VELVAROOT_GQL_INSTANTIATE(GqlStatement)
VELVAROOT_GQL_INSTANTIATE(std::vector<GqlExpr>)
VELVAROOT_GQL_INSTANTIATE(std::vector<GqlIdentifier>)
VELVAROOT_GQL_INSTANTIATE(std::vector<GqlMapEntry>)
VELVAROOT_GQL_INSTANTIATE(std::vector<GqlPathPattern>)
VELVAROOT_GQL_INSTANTIATE(std::vector<GqlPatternStep>)
VELVAROOT_GQL_INSTANTIATE(std::vector<GqlMatchClause>)
VELVAROOT_GQL_INSTANTIATE(std::vector<GqlStage>)
VELVAROOT_GQL_INSTANTIATE(std::vector<GqlUnionBranch>)
VELVAROOT_GQL_INSTANTIATE(std::vector<GqlOrderItem>)
#undef VELVAROOT_GQL_INSTANTIATE

std::vector<std::string> gql_collect_params(const GqlStatement& statement) {
  // Returns a statement's distinct parameter names in sorted order. It walks only the parts that
  // are not copies, so copied parts are not walked a second time. Statement kinds other than the
  // three below give an empty list.
  ParamCollector c;
  if (const auto* q = std::get_if<GqlQuery>(&statement.body)) {
    // The fields beside `body` are copies of parts of it.
    c.add(q->body);
  } else if (const auto* m = std::get_if<GqlMutationStatement>(&statement.body)) {
    // `match_clauses` copies the read prefix when both are present.
    if (m->read_prefix.has_value()) {
      c.add(*m->read_prefix);
    } else {
      c.add(m->match_clauses);
    }
    c.add(m->clauses);
    if (m->return_tail.has_value()) c.add(*m->return_tail);
  } else if (const auto* g = std::get_if<GqlGraphTypeStatement>(&statement.body)) {
    // A graph-type statement is walked whole.
    c.add(*g);
  }
  return c.finish();
}

}  // namespace velvaroot
