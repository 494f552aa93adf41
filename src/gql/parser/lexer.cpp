/*
 * Turns the text of one GQL call into tokens in a single forward pass. A Lexer holds a view of the
 * text, a Cursor with the byte offset and the line and column, and the token list. run decodes the
 * UTF-8 character at the cursor, skips white space and hands everything else to lex_one, which
 * picks a routine for punctuation, comments, strings, numbers or words. Each routine moves the
 * cursor past what it consumed and pushes at most one token, spanning from where it started. The
 * first failing Status ends the run, and keywords are found by binary search over a table sorted
 * at compile time.
 */
#include "gql/parser/lexer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "common/utf8.hpp"

namespace velvaroot {

namespace {

// Indexed by GqlKeyword value, so the names stay in enum order, which is not byte order ("TRUE"
// comes before "THEN"). The static_assert below ties only the count to the last enum value, so a
// new keyword's name must go at its matching index.
constexpr std::array<std::string_view, kGqlKeywordCount> kKeywordNames = {
    "ALTER",   "AND",    "AS",     "ASC",      "BY",    "CALL",   "CASE",   "CONTAINS", "CONSTRAINT", "CREATE",
    "DELETE",  "DESC",   "DETACH", "DISTINCT", "DROP",  "ELSE",   "END",    "ENDS",     "EXISTS",     "FALSE",
    "FOREACH", "GRAPH",  "IN",     "INDEX",    "IS",    "LIMIT",  "LOAD",   "MATCH",    "MERGE",      "NOT",
    "NULL",    "OFFSET", "ON",     "OPTIONAL", "OR",    "ORDER",  "REMOVE", "RETURN",   "SET",        "SHOW",
    "SKIP",    "STARTS", "TRUE",   "THEN",     "UNION", "UNWIND", "USE",    "WHERE",    "WHEN",       "WITH",
};
static_assert(static_cast<std::size_t>(GqlKeyword::WITH) + 1 == kGqlKeywordCount);

// Sizes the upper-casing buffer in gql_keyword_from_word, so it must be at least the length of the
// longest name above or that keyword could never be found.
constexpr std::size_t kLongestKeyword = 10;  // CONSTRAINT
// 9223372036854775808: the magnitude of the smallest signed 64-bit integer.
constexpr std::uint64_t kMinIntMagnitude = std::uint64_t{1} << 63;

// Pairs each name with its enum value, so the sort below moves both together.
struct KeywordEntry {
  std::string_view name;
  GqlKeyword keyword;
};

// The keywords in byte order of their names, for a binary search per word.
constexpr std::array<KeywordEntry, kGqlKeywordCount> kKeywordsByName = [] {
  std::array<KeywordEntry, kGqlKeywordCount> entries{};
  for (std::size_t i = 0; i < kGqlKeywordCount; ++i) {
    entries[i] = {kKeywordNames[i], static_cast<GqlKeyword>(i)};
  }
  // Needed because lower_bound in gql_keyword_from_word requires names in ascending byte order;
  // the constexpr sort builds the table at compile time.
  std::sort(entries.begin(), entries.end(),
            [](const KeywordEntry& a, const KeywordEntry& b) { return a.name < b.name; });
  return entries;
}();

// Indexed by GqlTokenKind value and read by gql_token_kind_name; the static_assert checks that
// Eof, the last kind, takes the last slot.
constexpr std::array<std::string_view, 31> kTokenKindNames = {
    "Identifier", "Keyword", "Integer", "Float",     "String",     "LParen",    "RParen", "LBracket",
    "RBracket",   "LBrace",  "RBrace",  "Colon",     "Comma",      "Dot",       "Dollar", "Semicolon",
    "Eq",         "Neq",     "Lt",      "Le",        "Gt",         "Ge",        "Minus",  "ArrowRight",
    "ArrowLeft",  "Star",    "Pipe",    "Plus",      "PlusEq",     "Slash",     "Eof",
};
static_assert(static_cast<std::size_t>(GqlTokenKind::Eof) + 1 == kTokenKindNames.size());

using Char = Utf8Char;

// ASCII classes only: identifiers and numbers are made of ASCII, so a non-ASCII letter reaches the
// unexpected-character error in lex_one.
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_start(unsigned char c) { return is_letter(c) || c == '_'; }
bool is_word_part(unsigned char c) { return is_word_start(c) || is_digit(c); }

// Returns -1 for anything that is not a hex digit, which unicode_escape reports as an invalid
// escape.
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// The value of a float literal whose nearest double is out of range: infinity when the literal is large,
// zero when it is tiny. The two cases lie hundreds of decimal orders apart, so the order of the first
// significant digit decides. `mantissa` is the digits with an optional '.', `exponent` the signed digits.
double out_of_range_float(std::string_view mantissa, std::string_view exponent) {
  const std::size_t dot = mantissa.find('.');
  const std::int64_t int_digits = static_cast<std::int64_t>(dot == std::string_view::npos ? mantissa.size() : dot);
  // Leading zeros before and after the '.' are counted, and the loop stops at the first nonzero
  // digit.
  std::int64_t first_significant = 0;  // digit index, not counting the '.'
  for (const char c : mantissa) {
    if (c == '.') continue;
    if (c != '0') break;
    ++first_significant;
  }
  // Past a billion the magnitude of the exponent no longer matters: clamp instead of overflowing.
  constexpr std::int64_t kClamp = 1'000'000'000;
  std::int64_t exp = 0;
  bool negative = false;
  for (const char c : exponent) {
    // A '+' is skipped by the digit test like any other non-digit; only '-' changes the result.
    if (c == '-') negative = true;
    if (!is_digit(static_cast<unsigned char>(c))) continue;
    exp = std::min<std::int64_t>(exp * 10 + (c - '0'), kClamp);
  }
  if (negative) exp = -exp;
  // The decimal order of the first significant digit. For "0.00012" with exponent "-400",
  // int_digits 1, first_significant 4 and exp -400 give 1-1-4-400 = -404, so zero; for "12" with
  // exponent "400", 2-1-0+400 = 401, so infinity.
  const std::int64_t order = int_digits - 1 - first_significant + exp;
  return order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// A position in the text: byte offset, then a 1-based line and column counted in characters.
// Copies taken before a token is consumed become the start of its span.
struct Cursor {
  std::uint64_t offset = 0;
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};

// gql_lex builds a fresh one per call, since run moves the token list out.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Result<std::vector<GqlToken>> run() {
    while (!at_end()) {
      const Char c = peek();
      // An undecodable byte is refused before the white-space test, so invalid UTF-8 never passes
      // as skipped text.
      if (!c.valid) return fail(undecodable(c));
      if (is_unicode_white_space(c.code)) {
        advance(c);
        continue;
      }
      if (auto status = lex_one(c); !status) return fail(std::move(status.error()));
    }
    // Eof carries an empty payload and a zero-length span at the cursor, which after the loop is
    // the text size.
    tokens_.push_back({GqlTokenKind::Eof, {}, {cur_.offset, 0, cur_.line, cur_.column}});
    return std::move(tokens_);
  }

 private:
  bool at_end() const { return cur_.offset >= text_.size(); }
  // The byte `ahead` bytes past the cursor, or 0 past the end (0 is no byte the punctuation rules look for).
  unsigned char byte_at(std::size_t ahead) const {
    const std::uint64_t i = cur_.offset + ahead;
    return i < text_.size() ? static_cast<unsigned char>(text_[i]) : 0;
  }
  Char peek() const { return utf8_decode_at(text_, cur_.offset); }

  // Line and column stop at the largest uint32 value instead of wrapping. A line feed resets the
  // column, and every other character, carriage return included, adds one.
  void advance(const Char& c) {
    cur_.offset += c.length;
    if (c.code == '\n') {
      if (cur_.line != std::numeric_limits<std::uint32_t>::max()) ++cur_.line;
      cur_.column = 1;
    } else if (cur_.column != std::numeric_limits<std::uint32_t>::max()) {
      ++cur_.column;
    }
  }
  // Over `count` ASCII characters known not to include a line feed.
  void advance_ascii(std::uint64_t count) {
    cur_.offset += count;
    // The room left before the column saturates: at column max-1 with count 5, room is 1 and the
    // column lands exactly on max.
    const std::uint64_t room = std::numeric_limits<std::uint32_t>::max() - cur_.column;
    cur_.column += static_cast<std::uint32_t>(std::min(count, room));
  }

  // The length is the bytes consumed since start, so callers take it after advancing past the
  // token.
  SourceSpan span_from(const Cursor& start) const {
    return {start.offset, cur_.offset - start.offset, start.line, start.column};
  }
  static SourceSpan span_at(const Cursor& at, std::uint64_t length) {
    return {at.offset, length, at.line, at.column};
  }
  // Used for unterminated constructs: the error covers everything from the opening to the end of
  // the text.
  SourceSpan span_to_end(const Cursor& start) const {
    return {start.offset, text_.size() - start.offset, start.line, start.column};
  }
  std::string_view slice(const Cursor& start) const {
    return text_.substr(start.offset, cur_.offset - start.offset);
  }

  EngineError undecodable(const Char& c) const {
    // Each byte is written as \xHH rather than copied, so the message never holds the bytes that
    // failed to decode; byte 0xC3 becomes \xC3.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string message = "unexpected character '";
    for (std::uint32_t i = 0; i < c.length; ++i) {
      const auto b = static_cast<unsigned char>(text_[cur_.offset + i]);
      message += "\\x";
      message += kHex[b >> 4];
      message += kHex[b & 0x0F];
    }
    message += '\'';
    return EngineError::gql_parse(std::move(message), span_at(cur_, c.length));
  }

  // The span runs from start to the current cursor, so push is called after the cursor has moved
  // past the token.
  void push(GqlTokenKind kind, const Cursor& start, GqlToken::Payload payload = {}) {
    tokens_.push_back({kind, std::move(payload), span_from(start)});
  }
  // A punctuation token of `length` ASCII bytes at the cursor.
  void punct(GqlTokenKind kind, std::uint64_t length) {
    const Cursor start = cur_;
    advance_ascii(length);
    push(kind, start);
  }

  Status lex_one(const Char& c) {
    // Two-character operators take both bytes when the next one is `second`. byte_at yields 0 at
    // the end, which matches no second character, so a trailing '-' becomes Minus.
    const auto pair = [&](char second, GqlTokenKind both, GqlTokenKind single) {
      if (byte_at(1) == static_cast<unsigned char>(second)) {
        punct(both, 2);
      } else {
        punct(single, 1);
      }
    };
    switch (c.code) {
      case '(': punct(GqlTokenKind::LParen, 1); return {};
      case ')': punct(GqlTokenKind::RParen, 1); return {};
      case '[': punct(GqlTokenKind::LBracket, 1); return {};
      case ']': punct(GqlTokenKind::RBracket, 1); return {};
      case '{': punct(GqlTokenKind::LBrace, 1); return {};
      case '}': punct(GqlTokenKind::RBrace, 1); return {};
      case ':': punct(GqlTokenKind::Colon, 1); return {};
      case ',': punct(GqlTokenKind::Comma, 1); return {};
      case '.': punct(GqlTokenKind::Dot, 1); return {};
      case '$': punct(GqlTokenKind::Dollar, 1); return {};
      case ';': punct(GqlTokenKind::Semicolon, 1); return {};
      case '=': punct(GqlTokenKind::Eq, 1); return {};
      case '*': punct(GqlTokenKind::Star, 1); return {};
      case '|': punct(GqlTokenKind::Pipe, 1); return {};
      // "--" is two Minus tokens, since only '>' pairs with '-'.
      case '-': pair('>', GqlTokenKind::ArrowRight, GqlTokenKind::Minus); return {};
      case '>': pair('=', GqlTokenKind::Ge, GqlTokenKind::Gt); return {};
      case '+': pair('=', GqlTokenKind::PlusEq, GqlTokenKind::Plus); return {};
      case '<':
        // Only two characters are ever taken: "<->" is ArrowLeft then Gt, the parser's business.
        switch (byte_at(1)) {
          case '-': punct(GqlTokenKind::ArrowLeft, 2); return {};
          case '=': punct(GqlTokenKind::Le, 2); return {};
          case '>': punct(GqlTokenKind::Neq, 2); return {};
          default: punct(GqlTokenKind::Lt, 1); return {};
        }
      case '!':
        // A lone '!' has no token of its own; only "!=" is accepted, as a second spelling of Neq.
        if (byte_at(1) != '=') return fail(EngineError::gql_parse("expected '=' after '!'", span_at(cur_, 1)));
        punct(GqlTokenKind::Neq, 2);
        return {};
      case '/':
        if (byte_at(1) == '/') return line_comment();
        if (byte_at(1) == '*') return block_comment();
        punct(GqlTokenKind::Slash, 1);
        return {};
      case '"':
      case '\'':
        // The opening quote is passed on and only the same quote closes the string, so the other
        // kind may stand inside it unescaped.
        return string_literal(static_cast<char>(c.code));
      default: break;
    }
    // The < 0x80 test comes first because the casts keep only the low byte: U+0130 would otherwise
    // truncate to 0x30 and be read as the digit '0'.
    if (c.code < 0x80 && is_digit(static_cast<unsigned char>(c.code))) return number();
    if (c.code < 0x80 && is_word_start(static_cast<unsigned char>(c.code))) {
      word();
      return {};
    }
    // The character decoded fine here, so its raw bytes are quoted in the message as they stand.
    return fail(EngineError::gql_parse(
        "unexpected character '" + std::string(text_.substr(cur_.offset, c.length)) + "'", span_at(cur_, c.length)));
  }

  // The line feed is consumed with the comment, and a comment that runs to the end of the text
  // ends without error. Every character inside is still checked as UTF-8.
  Status line_comment() {
    advance_ascii(2);
    while (!at_end()) {
      const Char c = peek();
      if (!c.valid) return fail(undecodable(c));
      advance(c);
      if (c.code == '\n') break;
    }
    return {};
  }

  Status block_comment() {
    const Cursor start = cur_;
    advance_ascii(2);
    while (!at_end()) {
      const Char c = peek();
      if (!c.valid) return fail(undecodable(c));
      if (c.code == '*' && byte_at(1) == '/') {
        advance_ascii(2);
        return {};
      }
      advance(c);
    }
    return fail(EngineError::gql_parse("unterminated block comment", span_to_end(start)));
  }

  // `value` collects the decoded content. Unescaped characters are copied as their raw bytes (line
  // feeds included, which also advance the line count), and escapes as the bytes they stand for.
  Status string_literal(char quote) {
    const Cursor start = cur_;
    advance_ascii(1);
    std::string value;
    while (true) {
      if (at_end()) return fail(EngineError::gql_parse("unterminated string literal", span_to_end(start)));
      const Char c = peek();
      if (!c.valid) return fail(undecodable(c));
      if (c.code == static_cast<char32_t>(quote)) {
        advance(c);
        break;
      }
      if (c.code != '\\') {
        value.append(text_.substr(cur_.offset, c.length));
        advance(c);
        continue;
      }
      // The backslash is consumed first, so a backslash that is the last character of the text is
      // an unterminated escape.
      advance(c);
      if (at_end()) return fail(EngineError::gql_parse("unterminated string escape", span_to_end(start)));
      const Char e = peek();
      if (!e.valid) return fail(undecodable(e));
      char decoded = 0;
      switch (e.code) {
        case '"': decoded = '"'; break;
        case '\'': decoded = '\''; break;
        case '\\': decoded = '\\'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        // unicode_escape leaves the cursor past the four digits, so this branch skips the shared
        // push and advance below.
        case 'u': {
          advance(e);
          auto code = unicode_escape();
          if (!code) return fail(std::move(code.error()));
          append_utf8(value, *code);
          continue;
        }
        default:
          // Any other escaped character, \x or \0 among them, is refused with the span of that
          // character.
          return fail(EngineError::gql_parse(
              "unsupported string escape '\\" + std::string(text_.substr(cur_.offset, e.length)) + "'",
              span_at(cur_, e.length)));
      }
      value.push_back(decoded);
      advance(e);
    }
    push(GqlTokenKind::String, start, std::move(value));
    return {};
  }

  // The four hex digits after "\u", the cursor just past the 'u'.
  Result<char32_t> unicode_escape() {
    const Cursor after_u = cur_;
    char32_t code = 0;
    // Big-endian accumulation: "00e9" gives digit values 0, 0, 14, 9 and code
    // ((0*16+0)*16+14)*16+9 = 233.
    for (int i = 0; i < 4; ++i) {
      // The error span is empty and sits just after the 'u'.
      if (at_end()) return fail(EngineError::gql_parse("incomplete unicode escape", span_at(after_u, 0)));
      const Char d = peek();
      if (!d.valid) return fail(undecodable(d));
      const int value = hex_value(d.code);
      if (value < 0) return fail(EngineError::gql_parse("invalid unicode escape", span_at(cur_, d.length)));
      code = code * 16 + static_cast<char32_t>(value);
      advance(d);
    }
    if (code >= 0xD800 && code <= 0xDFFF) {
      return fail(EngineError::gql_parse("invalid unicode scalar value", span_at(after_u, 0)));
    }
    return code;
  }

  // Counts consecutive ASCII digits starting `from` bytes past the cursor; the 0 that byte_at
  // returns past the end stops the count.
  std::uint64_t digits_ahead(std::size_t from) const {
    std::uint64_t n = 0;
    while (is_digit(byte_at(from + n))) ++n;
    return n;
  }

  // Shape: digits, then optionally '.' and digits, then optionally e or E, a sign and digits. A
  // sign before the number is a separate Minus token. "1.x" stays Integer, Dot, Identifier because
  // the '.' is taken only before a digit, and "12abc" becomes Integer then Identifier since
  // nothing here checks the byte that follows.
  Status number() {
    const Cursor start = cur_;
    advance_ascii(digits_ahead(0));
    bool is_float = false;
    if (byte_at(0) == '.' && is_digit(byte_at(1))) {
      advance_ascii(1 + digits_ahead(1));
      is_float = true;
    }
    // Marks where the mantissa ends, so an out-of-range literal can be split into mantissa and
    // exponent.
    const Cursor mantissa_end = cur_;
    if (byte_at(0) == 'e' || byte_at(0) == 'E') {
      advance_ascii(byte_at(1) == '+' || byte_at(1) == '-' ? 2 : 1);
      const std::uint64_t digits = digits_ahead(0);
      // An exponent marker without digits, as in "1e" or "1e+", is an error spanning the literal
      // so far.
      if (digits == 0) return fail(EngineError::gql_parse("expected exponent digits", span_from(start)));
      advance_ascii(digits);
      is_float = true;
    }
    const std::string_view literal = slice(start);
    if (is_float) {
      double value = 0;
      const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
      // from_chars reports overflow and underflow alike, and out_of_range_float tells them apart.
      // An underflowing literal such as 1e-400 becomes 0.0 and is accepted.
      if (ec == std::errc::result_out_of_range) {
        const std::string_view mantissa = literal.substr(0, mantissa_end.offset - start.offset);
        const std::string_view exponent = literal.substr(mantissa.size() + 1);
        value = out_of_range_float(mantissa, exponent);
        // A literal too large for a double is a typo or a misunderstanding, not a request for infinity.
        if (std::isinf(value)) {
          return fail(EngineError::gql_parse("invalid float literal '" + std::string(literal) + "'",
                                             span_from(start)));
        }
      } else if (ec != std::errc() || end != literal.data() + literal.size()) {
        // The shape checked above is one from_chars parses whole, so any other outcome is reported
        // as an internal fault rather than a parse error.
        internal_fault("GQL float literal not taken whole by from_chars");
      }
      push(GqlTokenKind::Float, start, value);
      return {};
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (ec == std::errc::result_out_of_range) {
      // 2^63 is written only as the magnitude of the smallest integer, right after a minus. The token keeps
      // the wrapped value; the parser takes it only as the operand of a prefix minus and refuses it
      // everywhere else with this same message.
      std::uint64_t magnitude = 0;
      // A second parse as unsigned picks out exactly 2^63. The previous token only has to be
      // Minus: white space and comments push nothing, so "- 9223372036854775808" also qualifies.
      const auto [uend, uec] = std::from_chars(literal.data(), literal.data() + literal.size(), magnitude);
      if (uec == std::errc() && uend == literal.data() + literal.size() && magnitude == kMinIntMagnitude &&
          !tokens_.empty() && tokens_.back().is(GqlTokenKind::Minus)) {
        push(GqlTokenKind::Integer, start, std::numeric_limits<std::int64_t>::min());
        return {};
      }
      return fail(EngineError::gql_parse("invalid integer literal '" + std::string(literal) + "'",
                                         span_from(start)));
    }
    if (ec != std::errc() || end != literal.data() + literal.size()) {
      internal_fault("GQL integer literal not taken whole by from_chars");
    }
    push(GqlTokenKind::Integer, start, value);
    return {};
  }

  // A word begins at a letter or '_' and runs over ASCII letters, digits and '_'. Keywords match
  // regardless of case, so "match" is Keyword MATCH, while an identifier such as "Match_1" keeps
  // its text as written.
  void word() {
    const Cursor start = cur_;
    std::uint64_t n = 1;
    while (is_word_part(byte_at(n))) ++n;
    advance_ascii(n);
    const std::string_view text = slice(start);
    if (const auto keyword = gql_keyword_from_word(text)) {
      push(GqlTokenKind::Keyword, start, *keyword);
    } else {
      push(GqlTokenKind::Identifier, start, std::string(text));
    }
  }

  // A view: spans index into this text, and identifier payloads are copied out of it.
  std::string_view text_;
  Cursor cur_;
  std::vector<GqlToken> tokens_;
};

}  // namespace

// Returns an empty view for a value outside the table.
std::string_view gql_keyword_name(GqlKeyword keyword) noexcept {
  const auto i = static_cast<std::size_t>(keyword);
  return i < kKeywordNames.size() ? kKeywordNames[i] : std::string_view{};
}

// Only ASCII a-z are upper-cased; other bytes are kept and so match no name. Empty words and words
// longer than kLongestKeyword return at once, which also keeps the buffer in bounds. "Where"
// becomes "WHERE" and is found.
std::optional<GqlKeyword> gql_keyword_from_word(std::string_view word) noexcept {
  if (word.empty() || word.size() > kLongestKeyword) return std::nullopt;
  char upper[kLongestKeyword];
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const std::string_view key(upper, word.size());
  const auto it = std::lower_bound(kKeywordsByName.begin(), kKeywordsByName.end(), key,
                                   [](const KeywordEntry& e, std::string_view k) { return e.name < k; });
  // lower_bound returns the first name not less than the key, so equality must still be checked.
  if (it == kKeywordsByName.end() || it->name != key) return std::nullopt;
  return it->keyword;
}

std::string_view gql_token_kind_name(GqlTokenKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < kTokenKindNames.size() ? kTokenKindNames[i] : std::string_view{};
}

// Builds a fresh Lexer for each call, since run moves its tokens out.
Result<std::vector<GqlToken>> gql_lex(std::string_view text) { return Lexer(text).run(); }

}  // namespace velvaroot
