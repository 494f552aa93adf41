// The GQL lexer: the text of one call as a list of tokens with their source spans.
//
// Spans count bytes for offset and length and characters for line and column: a line feed starts a new
// line at column 1, every other character (carriage return included) moves one column. The lexer knows no
// grammar; the parser reads words such as PROPERTY or shortestPath from Identifier tokens.
#pragma once

#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "gql/parser/token.hpp"

namespace velvaroot {

// The tokens of `text` in text order, the last one Eof (offset = text size, length 0, at the line and
// column after the last character). Whitespace (the Unicode White_Space characters) and comments (// to the
// end of the line, /* to the first */, not nested) are skipped. The first fault ends the run with a
// GqlParse error carrying the message and span of the offending text; no tokens come with it.
//
// Text that is not UTF-8 is refused where the first undecodable bytes stand, in a string or comment as
// anywhere else, as "unexpected character '\xHH...'" spanning those bytes as one character: the longest
// start of a well-formed sequence found there, or one byte. A decoded string payload is therefore always
// well-formed UTF-8.
//
// Memory: one token per token of the text and the identifier and string payloads; nothing per character.
Result<std::vector<GqlToken>> gql_lex(std::string_view text);

}  // namespace velvaroot
