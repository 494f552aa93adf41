// The property-index statements: CREATE and DROP PROPERTY INDEX FOR target ON (fields) KIND kind, and SHOW
// [NODE | EDGE] PROPERTY INDEX[ES]. Only the shape is checked here; which labels and fields an index may
// have is decided when the statement is lowered. Index declarations are stored and compared by their
// exact shape, so nothing in them may be left to a parameter.
#include <string>
#include <utility>

#include "common/index_declaration.hpp"
#include "gql/parser/parser_internal.hpp"

namespace velvaroot {

namespace {

// These cap the ON list at 8 fields. kFieldCount is the message for both an empty list and a
// trailing comma.
constexpr std::size_t kMaxIndexFields = 8;
constexpr const char* kFieldCount = "GQL index DDL error: index ON field list must contain 1 to 8 fields";
// This feature name and message go to gql_unsupported_at_current when an arrow appears where an
// undirected '-' is required.
constexpr const char* kDirectedFeature = "directed edge property index target";
constexpr const char* kDirectedMessage = "edge property index target must be undirected: use ()-[r:Label]-()";

// Only inspects the current token and never consumes it. Callers run it just before reading a
// variable, label, field or kind.
Status refuse_parameter(const GqlParser& p) {
  if (p.at(GqlTokenKind::Dollar)) {
    return fail(gql_parse_error_at_current(p, "parameters are not allowed in GQL index DDL"));
  }
  return {};
}

// Wraps a parse error at the current token as a Status for the Status-returning target parsers
// below.
Status error_at_current(const GqlParser& p, std::string message) {
  return fail(gql_parse_error_at_current(p, std::move(message)));
}

// Matches either arrow direction, so a directed edge target is reported as unsupported rather than
// as a plain parse error.
bool at_arrow(const GqlParser& p) {
  return p.at(GqlTokenKind::ArrowRight) || p.at(GqlTokenKind::ArrowLeft);
}

// A variable: an identifier, after refusing a parameter.
Result<GqlIdentifier> expect_variable(GqlParser& p, std::string_view message) {
  if (Status s = refuse_parameter(p); !s) return fail(std::move(s.error()));
  return gql_expect_identifier(p, message);
}

// Labels are read with gql_expect_name, whereas variables above are read with
// gql_expect_identifier.
Result<GqlIdentifier> expect_label(GqlParser& p, std::string_view message) {
  if (Status s = refuse_parameter(p); !s) return fail(std::move(s.error()));
  return gql_expect_name(p, message);
}

// Entered only when the token after the name is '(', which the caller has checked, so the first
// two advances skip the name and '(' unchecked. The name is compared lowercased. Two shapes are
// accepted: `id(startNode(v))` or `id(endNode(v))` gives an endpoint field, and `fn(v)` gives a
// metadata field.
Result<GqlIndexField> parse_function_field(GqlParser& p, bool edge) {
  const GqlToken& name_token = p.current();
  const std::string name(p.source(name_token));
  const SourceSpan name_span = name_token.span;
  const std::string lower = gql_ascii_lower(name);
  p.advance();  // the name
  p.advance();  // "("
  const GqlToken& inner = p.current();
  const bool inner_is_word = inner.is(GqlTokenKind::Identifier) || inner.is(GqlTokenKind::Keyword);
  const std::string inner_lower = inner_is_word ? gql_ascii_lower(p.source(inner)) : std::string();
  // The nested form needs the name id, an inner word startnode or endnode, and a '(' after that
  // word. Because both are lowercased, `ID(StartNode(r))` matches. `id(startNode)` has no inner
  // '(' and so falls through to the one-argument form, where startNode is read as the variable.
  if (lower == "id" && (inner_lower == "startnode" || inner_lower == "endnode") && p.peek(1).is(GqlTokenKind::LParen)) {
    if (!edge) {
      // Endpoint fields are rejected for node indexes, and the error points at the inner word.
      return fail(EngineError::gql_parse(
          "GQL index DDL error: endpoint metadata functions are valid only for edge property indexes", inner.span));
    }
    const GqlEndpoint endpoint = inner_lower == "startnode" ? GqlEndpoint::Start : GqlEndpoint::End;
    // Skips the inner function name and its '('. Two ')' must then close the inner and outer
    // calls.
    p.advance();
    p.advance();
    auto variable = expect_variable(p, "expected variable in endpoint metadata function");
    if (!variable) return fail(std::move(variable.error()));
    if (!p.at(GqlTokenKind::RParen)) {
      return fail(gql_parse_error_at_current(p, "expected ')' after endpoint metadata function variable"));
    }
    p.advance();
    if (!p.at(GqlTokenKind::RParen)) {
      return fail(gql_parse_error_at_current(p, "expected ')' after id(endpoint) metadata function"));
    }
    p.advance();
    return GqlIndexField{GqlIndexEndpointField{endpoint, std::move(*variable)}};
  }
  auto variable = expect_variable(p, "expected variable in index metadata function");
  if (!variable) return fail(std::move(variable.error()));
  if (!p.at(GqlTokenKind::RParen)) {
    return fail(gql_parse_error_at_current(p, "expected ')' after index metadata function variable"));
  }
  p.advance();
  const GqlMetadataFunction function = gql_metadata_function_from_name(lower);
  if (function == GqlMetadataFunction::Other) {
    // These names get their own message using the original spelling. For example, `labels(n)`
    // gives "labels is not a supported scalar index field", while an unknown name gives the
    // generic unsupported-function message.
    if (lower == "type" || lower == "labels" || lower == "startnode" || lower == "endnode") {
      return fail(
          EngineError::gql_parse("GQL index DDL error: " + name + " is not a supported scalar index field", name_span));
    }
    return fail(EngineError::gql_parse(
        "GQL index DDL error: unsupported metadata function '" + name + "' in index ON field list", name_span));
  }
  // elementKey is allowed only for node indexes, and validFrom/validTo only for edge indexes,
  // which is why `edge` is passed down.
  if (edge && function == GqlMetadataFunction::ElementKey) {
    return fail(EngineError::gql_parse(
        "GQL index DDL error: elementKey metadata is valid only for node property indexes", name_span));
  }
  if (!edge && (function == GqlMetadataFunction::ValidFrom || function == GqlMetadataFunction::ValidTo)) {
    return fail(EngineError::gql_parse("GQL index DDL error: validity metadata is valid only for edge property indexes",
                                       name_span));
  }
  return GqlIndexField{GqlIndexMetadataField{function, std::move(*variable)}};
}

// Entered when the token after the variable is '.', as checked by the caller's peek, so the '.' is
// skipped without a test. Only the key position refuses a parameter here, because the caller
// already did so for the variable.
Result<GqlIndexField> parse_property_field(GqlParser& p) {
  auto variable = gql_expect_identifier(p, "expected variable in index ON property reference");
  if (!variable) return fail(std::move(variable.error()));
  p.advance();  // "."
  if (Status s = refuse_parameter(p); !s) return fail(std::move(s.error()));
  auto key = gql_expect_name(p, "expected property key after '.'");
  if (!key) return fail(std::move(key.error()));
  return GqlIndexField{GqlIndexPropertyField{std::move(*variable), std::move(*key)}};
}

}  // namespace

// The ON list; `fields_span` receives its span, parenthesis to parenthesis.
Result<std::vector<GqlIndexField>> gql_parse_index_fields(GqlParser& p, bool edge, SourceSpan& fields_span) {
  // The list must open with '('. An empty `()` is rejected with the 1-to-8 count message.
  if (!p.at(GqlTokenKind::LParen)) return fail(gql_parse_error_at_current(p, "expected '(' after ON"));
  const SourceSpan open = p.current().span;
  p.advance();
  if (p.at(GqlTokenKind::RParen)) return fail(gql_parse_error_at_current(p, kFieldCount));
  std::vector<GqlIndexField> fields;
  for (;;) {
    if (Status s = refuse_parameter(p); !s) return fail(std::move(s.error()));
    // This default error stands when the token is followed by neither '(' nor '.'. The gql_at_eof
    // checks keep peek(1) from running at end of input.
    Result<GqlIndexField> field = fail(gql_parse_error_at_current(p, "expected index field"));
    if (!gql_at_eof(p) && p.peek(1).is(GqlTokenKind::LParen)) {
      field = parse_function_field(p, edge);
    } else if (!gql_at_eof(p) && p.peek(1).is(GqlTokenKind::Dot)) {
      field = parse_property_field(p);
    }
    if (!field) return fail(std::move(field.error()));
    fields.push_back(std::move(*field));
    // The size check runs after the push, so the ninth field triggers it, and the error points at
    // the token after that field.
    if (fields.size() > kMaxIndexFields) {
      return fail(
          gql_parse_error_at_current(p, "GQL index DDL error: compound secondary indexes support at most 8 fields"));
    }
    if (p.at(GqlTokenKind::Comma)) {
      p.advance();
      // A comma directly followed by ')', as in `(n.a,)`, counts as a bad field count rather than
      // a missing field.
      if (p.at(GqlTokenKind::RParen)) return fail(gql_parse_error_at_current(p, kFieldCount));
      continue;
    }
    if (p.at(GqlTokenKind::RParen)) break;
    return fail(gql_parse_error_at_current(p, "expected ')' after index ON field list"));
  }
  // The span covers '(' through ')' inclusive and is taken before the closing parenthesis is
  // consumed.
  fields_span = gql_span_join(open, p.current().span);
  p.advance();
  return fields;
}

namespace {

// Whether the target's parenthesis is a node pattern that an arrow follows: an edge target whose endpoint
// is not empty. Seen before anything is taken, so the error points at the target's start.
bool endpoint_not_empty(const GqlParser& p) {
  // The scan starts with depth 1 at the target's '(' and finds its matching ')', then checks
  // whether '-' or an arrow follows it. For example, `(a)-[r:L]-()` returns true, while
  // `(n:Person) ON` returns false. An immediately empty `()` or reaching Eof also returns false.
  if (p.peek(1).is(GqlTokenKind::RParen)) return false;
  std::size_t depth = 1;
  for (std::size_t i = p.position + 1; i < p.tokens.size(); ++i) {
    const GqlToken& t = p.tokens[i];
    if (t.is(GqlTokenKind::Eof)) return false;
    if (t.is(GqlTokenKind::LParen)) ++depth;
    if (t.is(GqlTokenKind::RParen) && --depth == 0) {
      // When the ')' is the last token, the check falls back to the final token instead of reading
      // past the vector.
      const GqlToken& after = i + 1 < p.tokens.size() ? p.tokens[i + 1] : p.tokens.back();
      return after.is(GqlTokenKind::Minus) || after.is(GqlTokenKind::ArrowRight) || after.is(GqlTokenKind::ArrowLeft);
    }
  }
  return false;
}

// Entered after the target's '(' has been consumed, expecting `n:Label)`. A property map is
// checked both before and after the label, so `(n {...})` and `(n:L {...})` both get the specific
// message, while a second ':' such as `(n:A:B)` is rejected.
Status parse_node_target(GqlParser& p, GqlIndexTarget& target) {
  target.target_kind = GqlIndexTargetKind::Node;
  auto variable = expect_variable(p, "node property index target requires a variable");
  if (!variable) return fail(std::move(variable.error()));
  target.variable = std::move(*variable);
  if (p.at(GqlTokenKind::LBrace))
    return error_at_current(p, "node property index target must not include a property map");
  if (!p.at(GqlTokenKind::Colon)) return error_at_current(p, "node property index target requires exactly one label");
  p.advance();
  auto label = expect_label(p, "expected node property index label");
  if (!label) return fail(std::move(label.error()));
  target.label = std::move(*label);
  if (p.at(GqlTokenKind::Colon)) return error_at_current(p, "node property index target supports exactly one label");
  if (p.at(GqlTokenKind::LBrace))
    return error_at_current(p, "node property index target must not include a property map");
  if (p.at_keyword(GqlKeyword::WHERE)) {
    return fail(gql_unsupported_at_current(p, "node property index target predicates",
                                           "node property index target predicates are not supported"));
  }
  if (!p.at(GqlTokenKind::RParen)) return error_at_current(p, "expected ')' after node property index target");
  p.advance();
  return {};
}

// Entered with the current token at the ')' of an empty first endpoint, expecting `-[r:Label]-()`.
// Only the single-dash form is accepted.
Status parse_edge_target(GqlParser& p, GqlIndexTarget& target) {
  target.target_kind = GqlIndexTargetKind::Edge;
  auto expect_undirected_dash = [&](std::string_view message) -> Status {
    // Arrows are tested before '-', so `()-[r:L]->()` is reported as unsupported at the arrow
    // rather than as a missing dash.
    if (at_arrow(p)) return fail(gql_unsupported_at_current(p, kDirectedFeature, kDirectedMessage));
    if (!p.at(GqlTokenKind::Minus)) return error_at_current(p, std::string(message));
    p.advance();
    return {};
  };
  p.advance();  // ")" of the empty first endpoint
  if (Status s = expect_undirected_dash("expected '-' after edge property index endpoint"); !s) return s;
  if (!p.at(GqlTokenKind::LBracket)) {
    return error_at_current(p, "expected '[' to start edge property index relationship target");
  }
  p.advance();
  auto variable = expect_variable(p, "edge property index target requires a relationship variable");
  if (!variable) return fail(std::move(variable.error()));
  target.variable = std::move(*variable);
  if (p.at(GqlTokenKind::LBrace))
    return error_at_current(p, "edge property index target must not include a property map");
  if (!p.at(GqlTokenKind::Colon)) {
    return error_at_current(p, "edge property index target requires exactly one relationship label");
  }
  p.advance();
  auto label = expect_label(p, "expected edge property index label");
  if (!label) return fail(std::move(label.error()));
  target.label = std::move(*label);
  // Both ':' and '|' after the label are rejected, covering `[r:A:B]` and `[r:A|B]`.
  if (p.at(GqlTokenKind::Colon) || p.at(GqlTokenKind::Pipe)) {
    return error_at_current(p, "edge property index target supports exactly one relationship label");
  }
  if (p.at(GqlTokenKind::Star)) {
    return fail(gql_unsupported_at_current(p, "variable-length edge property index target",
                                           "variable-length edge property index targets are not supported"));
  }
  if (p.at(GqlTokenKind::LBrace))
    return error_at_current(p, "edge property index target must not include a property map");
  if (p.at_keyword(GqlKeyword::WHERE)) {
    return fail(gql_unsupported_at_current(p, "edge property index target predicates",
                                           "edge property index target predicates are not supported"));
  }
  if (!p.at(GqlTokenKind::RBracket))
    return error_at_current(p, "expected ']' after edge property index relationship target");
  p.advance();
  if (Status s = expect_undirected_dash("expected '-' after edge property index relationship target"); !s) return s;
  // The second endpoint must be exactly `()`. A variable or label inside it fails at that token.
  if (!p.at(GqlTokenKind::LParen))
    return error_at_current(p, "expected empty endpoint node in edge property index target");
  p.advance();
  if (!p.at(GqlTokenKind::RParen))
    return error_at_current(p, "edge property index target endpoints must be empty anonymous nodes");
  p.advance();
  return {};
}

}  // namespace

Result<GqlIndexTarget> gql_parse_index_target(GqlParser& p) {
  if (auto f = gql_expect_word(p, "FOR", "expected FOR after PROPERTY INDEX"); !f) return fail(std::move(f.error()));
  if (!p.at(GqlTokenKind::LParen))
    return fail(gql_parse_error_at_current(p, "expected index target pattern after FOR"));
  const SourceSpan open = p.current().span;
  // Checked before anything is consumed, so the error span is the opening '(' of the FOR pattern.
  if (endpoint_not_empty(p)) {
    return fail(EngineError::gql_parse("edge property index target endpoints must be empty anonymous nodes", open));
  }
  p.advance();
  GqlIndexTarget target;
  // With '(' consumed, an immediate ')' selects the edge form; anything else is a node target. For
  // example, `FOR (n:Person) ON (n.name)` parses as a node target.
  const bool edge = p.at(GqlTokenKind::RParen);
  if (Status s = edge ? parse_edge_target(p, target) : parse_node_target(p, target); !s)
    return fail(std::move(s.error()));
  if (auto on = gql_expect_keyword(p, GqlKeyword::ON, "expected ON after index target"); !on) {
    return fail(std::move(on.error()));
  }
  // `edge` is passed on so that endpoint, elementKey and validity metadata fields are checked
  // against the target kind.
  auto fields = gql_parse_index_fields(p, edge, target.fields_span);
  if (!fields) return fail(std::move(fields.error()));
  target.fields = std::move(*fields);
  // The target span runs from the FOR pattern's '(' to the ON list's ')'.
  target.span = gql_span_join(open, target.fields_span);
  return target;
}

// Only EQUALITY and RANGE are accepted. Any other identifier or keyword is named in the error, and
// a non-word token gets the generic "expected property index kind".
Result<SecondaryIndexKind> gql_parse_index_kind(GqlParser& p) {
  if (Status s = refuse_parameter(p); !s) return fail(std::move(s.error()));
  if (gql_token_is_word(p, p.position, "EQUALITY")) {
    p.advance();
    return SecondaryIndexKind::Equality;
  }
  if (gql_token_is_word(p, p.position, "RANGE")) {
    p.advance();
    return SecondaryIndexKind::Range;
  }
  if (p.at(GqlTokenKind::Identifier) || p.at(GqlTokenKind::Keyword)) {
    return fail(gql_parse_error_at_current(p, "unsupported property index kind '" + std::string(p.source(p.current())) +
                                                  "'; supported kinds are equality and range"));
  }
  return fail(gql_parse_error_at_current(p, "expected property index kind"));
}

Result<GqlStatement> gql_parse_index_statement(GqlParser& p) {
  const SourceSpan first = p.current().span;
  GqlIndexStatement statement;
  SourceSpan span;
  // SHOW accepts an optional NODE or EDGE, whose scope otherwise defaults to All, then advances
  // over PROPERTY and INDEX or INDEXES. The span ends at that last token.
  if (p.at_keyword(GqlKeyword::SHOW)) {
    p.advance();
    GqlIndexShowScope scope = GqlIndexShowScope::All;
    if (gql_token_is_word(p, p.position, "NODE") || gql_token_is_word(p, p.position, "EDGE")) {
      scope = gql_token_is_word(p, p.position, "NODE") ? GqlIndexShowScope::Node : GqlIndexShowScope::Edge;
      p.advance();
    }
    p.advance();  // PROPERTY
    span = gql_span_join(first, p.current().span);
    p.advance();  // INDEX or INDEXES
    statement = GqlIndexShow{scope, span};
  } else {
    // `create` is read before the advances. Any statement that does not start with SHOW or CREATE
    // is built as a drop.
    const bool create = p.at_keyword(GqlKeyword::CREATE);
    p.advance();  // CREATE or DROP
    p.advance();  // PROPERTY
    p.advance();  // INDEX
    auto target = gql_parse_index_target(p);
    if (!target) return fail(std::move(target.error()));
    if (auto k = gql_expect_word(p, "KIND", "expected KIND after index target"); !k) return fail(std::move(k.error()));
    auto kind = gql_parse_index_kind(p);
    if (!kind) return fail(std::move(kind.error()));
    // The span runs from CREATE or DROP through the kind word, and the same target and kind shape
    // is stored for both create and drop.
    span = gql_span_join(first, p.previous_span());
    if (create) {
      statement = GqlIndexCreate{std::move(*target), *kind, span};
    } else {
      statement = GqlIndexDrop{std::move(*target), *kind, span};
    }
  }
  if (Status s = gql_finish_statement(p, "unexpected token after index statement"); !s)
    return fail(std::move(s.error()));
  return GqlStatement{std::move(statement), span, GqlStatementKind::Index};
}

}  // namespace velvaroot
