// The pattern grammar: plain MATCH clauses, path patterns with their node and relationship parts and hop
// ranges, and the shortest-path MATCH form. Pattern syntax of the fuller language that the system does not
// run (quantifiers, pattern-local WHERE, dynamic labels, unbounded lengths) is refused by name here, so the
// user learns what is missing rather than meeting a generic syntax error.
#include <string>
#include <utility>

#include "gql/parser/parser_internal.hpp"

namespace velvaroot {

namespace {

// Feature labels passed to the unsupported-syntax errors; each groups several refused forms under
// one name.
constexpr const char* kShortestFeature = "shortest-path syntax";
constexpr const char* kPatternV2 = "Graph Pattern v2";
constexpr const char* kVariableLength = "variable-length relationship syntax";
constexpr const char* kUnboundedVlp = "unbounded VLP";

// The text is lowercased before the lookup, so shortestPath, SHORTESTPATH and shortestpath all
// match.
bool is_shortest_path_identifier(const GqlToken& t) {
  return t.is(GqlTokenKind::Identifier) && gql_is_shortest_path_name(gql_ascii_lower(t.text()));
}

// Shared by the node and relationship parsers for a WHERE written inside their brackets.
EngineError pattern_local_predicate(const GqlParser& p) {
  return gql_unsupported_at_current(p, kPatternV2, "pattern-local predicates are not supported in Phase 31");
}

}  // namespace

// Refuses shortest-path syntax where a plain path pattern is expected. It catches the word forms
// "shortest", "any shortest" and "all shortest", and a shortest-path function name directly
// followed by '('. It only looks ahead and consumes nothing.
Status gql_reject_shortest_path_syntax(const GqlParser& p) {
  const std::size_t i = p.position;
  const bool word_form =
      gql_token_is_word(p, i, "shortest") ||
      ((gql_token_is_word(p, i, "any") || gql_token_is_word(p, i, "all")) && gql_token_is_word(p, i + 1, "shortest"));
  const bool call_form = is_shortest_path_identifier(p.current()) && p.peek(1).is(GqlTokenKind::LParen);
  if (word_form || call_form) {
    return fail(
        gql_unsupported_at_current(p, kShortestFeature, "shortest-path pattern syntax is not supported in Phase 31"));
  }
  return {};
}

// Reads (alias:Label1:Label2 {props}), where every part is optional, so () is an anonymous node.
// Each label needs its own ':', and the span covers both brackets.
Result<GqlNodePattern> gql_parse_node_pattern(GqlParser& p) {
  if (!p.at(GqlTokenKind::LParen)) return fail(gql_parse_error_at_current(p, "expected '(' to start node pattern"));
  GqlNodePattern node;
  const SourceSpan open = p.current().span;
  p.advance();
  if (p.at(GqlTokenKind::Identifier)) {
    auto alias = gql_expect_identifier(p, "expected node variable");
    if (!alias) return fail(std::move(alias.error()));
    node.alias = std::move(*alias);
  }
  while (p.at(GqlTokenKind::Colon)) {
    p.advance();
    if (p.at(GqlTokenKind::Dollar)) {
      return fail(gql_unsupported_at_current(p, "dynamic labels", "dynamic node labels are not supported in Phase 31"));
    }
    auto label = gql_expect_identifier(p, "expected node label after ':'");
    if (!label) return fail(std::move(label.error()));
    node.labels.push_back(std::move(*label));
  }
  if (p.at(GqlTokenKind::LBrace)) {
    auto properties = gql_parse_map_literal(p, 0);
    if (!properties) return fail(std::move(properties.error()));
    node.properties = std::move(*properties);
  }
  // A WHERE inside the node brackets is refused by name instead of failing as a missing ')'.
  if (p.at_keyword(GqlKeyword::WHERE)) return fail(pattern_local_predicate(p));
  if (!p.at(GqlTokenKind::RParen)) return fail(gql_parse_error_at_current(p, "expected ')' to close node pattern"));
  node.span = gql_span_join(open, p.current().span);
  p.advance();
  return node;
}

// Reads one integer bound and narrows it to u8, so 255 is the largest bound and 256 fails with the
// u8 message. The message argument is used only when the token is not an integer.
Result<std::uint8_t> gql_check_hop_bound(GqlParser& p, std::string_view message) {
  if (!p.at(GqlTokenKind::Integer)) return fail(gql_parse_error_at_current(p, std::string(message)));
  const std::int64_t value = p.current().integer();
  if (value > 255) return fail(gql_parse_error_at_current(p, "relationship hop bound must fit in u8"));
  p.advance();
  return static_cast<std::uint8_t>(value);
}

namespace {

// Called on the '*' token. *3 stores 3..3, *..5 stores 0..5, and *2..5 stores 2..5. The forms *]
// and *2..], which have no upper bound, are refused, and so is *5..2, whose lower bound exceeds
// its upper bound.
Result<GqlHopRange> parse_hop_range(GqlParser& p) {
  const SourceSpan star = p.current().span;
  p.advance();
  if (p.at(GqlTokenKind::RBracket)) {
    return fail(gql_unsupported_at_current(p, kUnboundedVlp,
                                           "unbounded variable-length relationship patterns require a finite upper "
                                           "bound"));
  }
  // '..' arrives as two Dot tokens, so both are checked here and both are consumed below.
  auto at_range_dots = [&] { return p.at(GqlTokenKind::Dot) && p.peek(1).is(GqlTokenKind::Dot); };
  GqlHopRange range;
  // A missing lower bound defaults to 0, so *..5 and *0..5 produce the same tree.
  // gql_check_shortest_path_match reads the source text to tell them apart.
  range.min_hops = 0;
  if (!at_range_dots()) {
    auto lower = gql_check_hop_bound(p, "expected finite lower hop bound after '*'");
    if (!lower) return fail(std::move(lower.error()));
    range.min_hops = *lower;
  }
  // Without '..', the single bound is both min and max.
  range.max_hops = range.min_hops;
  if (at_range_dots()) {
    p.advance();
    p.advance();
    if (p.at(GqlTokenKind::RBracket)) {
      // The error spans from '*' to the ']', so the whole open range is marked.
      return fail(EngineError::gql_unsupported(kUnboundedVlp,
                                               "variable-length relationship patterns must include a finite upper "
                                               "bound",
                                               gql_span_join(star, p.current().span)));
    }
    auto upper = gql_check_hop_bound(p, "expected finite upper hop bound after '..'");
    if (!upper) return fail(std::move(upper.error()));
    range.max_hops = *upper;
  }
  // The span is closed before the order check so the bound error can point at the whole range.
  range.span = gql_span_join(star, p.previous_span());
  if (range.min_hops > range.max_hops) {
    return fail(EngineError::gql_parse("relationship quantifier lower bound " + std::to_string(range.min_hops) +
                                           " exceeds upper bound " + std::to_string(range.max_hops),
                                       range.span));
  }
  return range;
}

}  // namespace

// Reads [alias:T1|T2*min..max {props}], with every part optional. Alternatives after '|' are bare
// names, and a '$' after '|' or after '|:' is refused as a dynamic type. Direction and span are
// set later by parse_step.
Result<GqlRelationshipPattern> gql_parse_relationship_pattern(GqlParser& p) {
  if (!p.at(GqlTokenKind::LBracket)) {
    return fail(gql_parse_error_at_current(p, "expected '[' to start relationship pattern"));
  }
  p.advance();
  GqlRelationshipPattern rel;
  if (p.at(GqlTokenKind::Identifier)) {
    auto alias = gql_expect_identifier(p, "expected relationship variable");
    if (!alias) return fail(std::move(alias.error()));
    rel.alias = std::move(*alias);
  }
  // Builds its error at the current token when called, so the error points at whichever '$'
  // triggered it.
  auto dynamic_type = [&] {
    return gql_unsupported_at_current(p, "dynamic relationship types",
                                      "dynamic relationship labels are not supported in Phase 31");
  };
  if (p.at(GqlTokenKind::Colon)) {
    p.advance();
    if (p.at(GqlTokenKind::Dollar)) return fail(dynamic_type());
    auto type = gql_expect_identifier(p, "expected relationship label after ':'");
    if (!type) return fail(std::move(type.error()));
    rel.types.push_back(std::move(*type));
    while (p.at(GqlTokenKind::Pipe)) {
      p.advance();
      if (p.at(GqlTokenKind::Dollar) || (p.at(GqlTokenKind::Colon) && p.peek(1).is(GqlTokenKind::Dollar))) {
        return fail(dynamic_type());
      }
      auto alternative = gql_expect_identifier(p, "expected relationship label after '|'");
      if (!alternative) return fail(std::move(alternative.error()));
      rel.types.push_back(std::move(*alternative));
    }
  }
  // hops stays unset without '*'. gql_check_shortest_path_match relies on that to demand explicit
  // bounds.
  if (p.at(GqlTokenKind::Star)) {
    auto hops = parse_hop_range(p);
    if (!hops) return fail(std::move(hops.error()));
    rel.hops = *hops;
  }
  if (p.at(GqlTokenKind::LBrace)) {
    auto properties = gql_parse_map_literal(p, 0);
    if (!properties) return fail(std::move(properties.error()));
    rel.properties = std::move(*properties);
  }
  if (p.at_keyword(GqlKeyword::WHERE)) return fail(pattern_local_predicate(p));
  if (!p.at(GqlTokenKind::RBracket)) {
    return fail(gql_parse_error_at_current(p, "expected ']' to close relationship pattern"));
  }
  p.advance();
  return rel;
}

namespace {

EngineError variable_length_star(const GqlParser& p) {
  return gql_unsupported_at_current(p, kVariableLength,
                                    "variable-length relationship patterns are not supported in Phase 31");
}

// Called on '-' or '<-', the two tokens gql_parse_path_pattern loops on, and reads one
// relationship plus the node it leads to. <-[...]- is Incoming, -[...]-> is Outgoing and -[...]-
// is Both; without brackets the relationship stays default except for its direction.
Result<GqlPatternStep> parse_step(GqlParser& p) {
  const SourceSpan first = p.current().span;
  GqlRelationshipPattern rel;
  if (p.at(GqlTokenKind::ArrowLeft)) {
    p.advance();
    if (p.at(GqlTokenKind::LBracket)) {
      auto bracket = gql_parse_relationship_pattern(p);
      if (!bracket) return fail(std::move(bracket.error()));
      rel = std::move(*bracket);
    }
    if (!p.at(GqlTokenKind::Minus)) {
      return fail(gql_parse_error_at_current(p, "expected '-' after reverse relationship pattern"));
    }
    p.advance();
    rel.direction = Direction::Incoming;
  } else {
    p.advance();  // "-"
    if (p.at(GqlTokenKind::LBracket)) {
      auto bracket = gql_parse_relationship_pattern(p);
      if (!bracket) return fail(std::move(bracket.error()));
      rel = std::move(*bracket);
    } else if (p.at(GqlTokenKind::Star)) {
      // A '*' straight after '-', or after the closing ']' below, is a variable-length form
      // outside brackets and is refused by name.
      return fail(variable_length_star(p));
    }
    if (p.at(GqlTokenKind::ArrowRight)) {
      rel.direction = Direction::Outgoing;
    } else if (p.at(GqlTokenKind::Minus)) {
      rel.direction = Direction::Both;
    } else if (p.at(GqlTokenKind::Star)) {
      return fail(variable_length_star(p));
    } else {
      return fail(gql_parse_error_at_current(p, "expected '-' or '->' after relationship pattern"));
    }
    p.advance();
  }
  // The relationship span runs from the first dash or arrow through the closing one.
  rel.span = gql_span_join(first, p.previous_span());
  // A '{' after the relationship quantifies the relationship, and a '{' after the node below
  // quantifies the path. Both are refused with their own messages.
  if (p.at(GqlTokenKind::LBrace)) {
    return fail(
        gql_unsupported_at_current(p, kVariableLength, "relationship quantifiers are not supported in Phase 31"));
  }
  auto node = gql_parse_node_pattern(p);
  if (!node) return fail(std::move(node.error()));
  if (p.at(GqlTokenKind::LBrace)) {
    return fail(gql_unsupported_at_current(p, kPatternV2, "path quantifiers are not supported in Phase 31"));
  }
  const SourceSpan span = gql_span_join(first, node->span);
  return GqlPatternStep{std::move(rel), std::move(*node), span};
}

}  // namespace

// Reads [var =] node followed by any number of steps. The shortest-path check runs at the start
// and again after 'var =', so shortestPath(...) is refused with or without a path variable.
Result<GqlPathPattern> gql_parse_path_pattern(GqlParser& p) {
  if (Status s = gql_reject_shortest_path_syntax(p); !s) return fail(std::move(s.error()));
  const SourceSpan first = p.current().span;
  GqlPathPattern pattern;
  // An identifier followed by '=' marks a path variable. A lone identifier is left for the node
  // parser, which then fails for want of '('.
  if (p.at(GqlTokenKind::Identifier) && p.peek(1).is(GqlTokenKind::Eq)) {
    auto variable = gql_expect_identifier(p, "expected path variable");
    if (!variable) return fail(std::move(variable.error()));
    pattern.variable = std::move(*variable);
    if (!p.at(GqlTokenKind::Eq)) return fail(gql_parse_error_at_current(p, "expected '=' after path variable"));
    p.advance();
    if (Status s = gql_reject_shortest_path_syntax(p); !s) return fail(std::move(s.error()));
  }
  auto start = gql_parse_node_pattern(p);
  if (!start) return fail(std::move(start.error()));
  pattern.start = std::move(*start);
  if (p.at(GqlTokenKind::LBrace)) {
    return fail(gql_unsupported_at_current(p, kPatternV2, "pattern quantifiers are not supported in Phase 31"));
  }
  while (p.at(GqlTokenKind::Minus) || p.at(GqlTokenKind::ArrowLeft)) {
    // pattern_relationships lives on the parser and is not reset here, so it counts steps across
    // every pattern that parser reads. It is increased before the test, so the step that would
    // pass kGqlMaxPatternRelationships fails before it is parsed.
    if (++p.pattern_relationships > kGqlMaxPatternRelationships) {
      return fail(gql_parse_error_at_current(
          p, "pattern holds more than " + std::to_string(kGqlMaxPatternRelationships) +
                 " relationships, the most one query may hold (planning time grows faster than the square of their "
                 "number)"));
    }
    auto step = parse_step(p);
    if (!step) return fail(std::move(step.error()));
    pattern.steps.push_back(std::move(*step));
  }
  pattern.span = gql_span_join(first, p.previous_span());
  return pattern;
}

// Reads [OPTIONAL] MATCH pattern, pattern ... [WHERE expr]. The WHERE belongs to the whole clause,
// not to a single pattern.
Result<GqlMatchClause> gql_parse_simple_match_clause(GqlParser& p) {
  GqlMatchClause clause;
  const SourceSpan first = p.current().span;
  if (p.at_keyword(GqlKeyword::OPTIONAL)) {
    clause.optional = true;
    p.advance();
  }
  if (auto match = gql_expect_keyword(p, GqlKeyword::MATCH, "expected MATCH clause"); !match) {
    return fail(std::move(match.error()));
  }
  for (;;) {
    auto pattern = gql_parse_path_pattern(p);
    if (!pattern) return fail(std::move(pattern.error()));
    clause.patterns.push_back(std::move(*pattern));
    if (!p.at(GqlTokenKind::Comma)) break;
    p.advance();
  }
  if (p.at_keyword(GqlKeyword::WHERE)) {
    p.advance();
    auto where = gql_parse_expr(p, 0);
    if (!where) return fail(std::move(where.error()));
    clause.where_clause = std::move(where->expr);
  }
  clause.span = gql_span_join(first, p.previous_span());
  return clause;
}

// Pure lookahead, consuming nothing. It returns true when, after [OPTIONAL] MATCH, a shortest-path
// function name appears either directly or after 'identifier ='.
bool gql_is_shortest_path_match_start(const GqlParser& p) {
  std::size_t i = p.position;
  if (p.tokens[i].is_keyword(GqlKeyword::OPTIONAL)) ++i;
  if (i >= p.tokens.size() || !p.tokens[i].is_keyword(GqlKeyword::MATCH)) return false;
  // Reads past the end fall back to the last token, so looking three tokens ahead near the end of
  // input stays inside the vector.
  auto at = [&](std::size_t k) -> const GqlToken& { return k < p.tokens.size() ? p.tokens[k] : p.tokens.back(); };
  const GqlToken& x = at(i + 1);
  if (!x.is(GqlTokenKind::Identifier)) return false;
  if (at(i + 2).is(GqlTokenKind::Eq)) return is_shortest_path_identifier(at(i + 3));
  // Also true for MATCH shortestPath(...) with no alias. gql_parse_shortest_path_match is then
  // reached and reports the missing alias rather than a generic error.
  return is_shortest_path_identifier(x);
}

// Reads [OPTIONAL] MATCH alias = fn(pattern). Only shortestPath and allShortestPaths are accepted,
// in any letter case. Other shortest-path names get an unsupported error and any other name a
// parse error.
Result<GqlShortestPathStage> gql_parse_shortest_path_match(GqlParser& p) {
  GqlShortestPathStage stage;
  const SourceSpan first = p.current().span;
  if (p.at_keyword(GqlKeyword::OPTIONAL)) {
    stage.optional = true;
    p.advance();
  }
  if (auto match = gql_expect_keyword(p, GqlKeyword::MATCH, "expected MATCH clause"); !match) {
    return fail(std::move(match.error()));
  }
  if (!p.at(GqlTokenKind::Identifier) || !p.peek(1).is(GqlTokenKind::Eq)) {
    return fail(gql_parse_error_at_current(p, "shortest-path MATCH requires a path alias before '='"));
  }
  auto alias = gql_expect_identifier(p, "expected shortest-path alias");
  if (!alias) return fail(std::move(alias.error()));
  stage.path_alias = std::move(*alias);
  if (!p.at(GqlTokenKind::Eq)) return fail(gql_parse_error_at_current(p, "expected '=' after shortest-path alias"));
  p.advance();
  auto function = gql_expect_identifier(p, "expected shortest-path function");
  if (!function) return fail(std::move(function.error()));
  const std::string lower = gql_ascii_lower(function->name);
  if (lower == "shortestpath" || lower == "allshortestpaths") {
    stage.all = lower == "allshortestpaths";
  } else if (gql_is_shortest_path_name(lower)) {
    return fail(EngineError::gql_unsupported(
        kShortestFeature, "shortest-path function '" + function->name + "' is not supported in the current GQL subset",
        function->span));
  } else {
    return fail(EngineError::gql_parse("expected shortestPath or allShortestPaths", function->span));
  }
  if (!p.at(GqlTokenKind::LParen))
    return fail(gql_parse_error_at_current(p, "expected '(' after shortest-path function"));
  p.advance();
  // The inner pattern goes through gql_parse_path_pattern, which refuses nested shortest syntax.
  // gql_check_shortest_path_match then narrows it further, using the full source text to inspect
  // the hop range.
  auto pattern = gql_parse_path_pattern(p);
  if (!pattern) return fail(std::move(pattern.error()));
  if (!p.at(GqlTokenKind::RParen))
    return fail(gql_parse_error_at_current(p, "expected ')' after shortest-path pattern"));
  p.advance();
  if (Status s = gql_check_shortest_path_match(p.text, *pattern); !s) return fail(std::move(s.error()));
  stage.pattern = std::move(*pattern);
  stage.span = gql_span_join(first, p.previous_span());
  return stage;
}

// The pattern must have no variable of its own and exactly one relationship. That relationship
// needs no alias or properties and a '*' range with both bounds written, such as (a)-[*1..3]-(b).
Status gql_check_shortest_path_match(std::string_view text, const GqlPathPattern& pattern) {
  if (pattern.variable) {
    return fail(EngineError::gql_unsupported(
        kShortestFeature, "shortest-path MATCH uses the alias before '='; nested path aliases are not supported",
        pattern.variable->span));
  }
  if (pattern.steps.size() != 1) {
    return fail(EngineError::gql_unsupported(
        kShortestFeature, "shortest-path MATCH supports exactly one relationship pattern", pattern.span));
  }
  const GqlRelationshipPattern& rel = pattern.steps.front().relationship;
  if (rel.alias) {
    return fail(EngineError::gql_unsupported("shortest-path relationship alias",
                                             "relationship aliases are not supported inside shortest-path MATCH",
                                             rel.alias->span));
  }
  if (rel.properties) {
    return fail(EngineError::gql_unsupported(
        "weighted GQL shortest path syntax",
        "relationship properties and weighted shortest-path syntax are not supported in GQL", rel.span));
  }
  if (!rel.hops) {
    return fail(EngineError::gql_parse("shortest-path relationship patterns require '*min..max' hop bounds", rel.span));
  }
  // The tree stores both bounds either way; only the text tells whether the lower one was written.
  const SourceSpan& hs = rel.hops->span;
  // A span starting past the end of the text gives an empty view, which counts as no lower bound.
  // substr clamps the length to the end of the text.
  const std::string_view hop_text = hs.offset < text.size() ? text.substr(hs.offset, hs.length) : std::string_view{};
  // "*1..3" has '..' at index 2 and the digit '1' before it, so it passes. "*..3" has only '*'
  // before the dots, and "*3" has no dots at all, so both fail with the both-bounds message.
  const std::size_t dots = hop_text.find("..");
  bool lower_written = false;
  if (dots != std::string_view::npos) {
    for (std::size_t i = 0; i < dots; ++i) lower_written |= hop_text[i] >= '0' && hop_text[i] <= '9';
  }
  if (!lower_written) {
    return fail(EngineError::gql_parse("shortest-path relationship patterns require both min and max hop bounds", hs));
  }
  return {};
}

}  // namespace velvaroot
