/*
 * Builds and renders EngineError values. Each factory sets the kind and fills a details block only
 * with the fields that kind reads; the block is allocated on first write. display turns an error
 * into the sentence users see, and debug_repr into a structured diagnostic form with a one-line or
 * multi-line layout. An error without details reads through one shared empty block, so a bare kind
 * or a moved-from error still renders. The name tables are indexed by the numeric value of their
 * enum, so their order must follow the enum declarations.
 */
#include "common/engine_error.hpp"

#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "common/text_escape.hpp"

namespace velvaroot {

namespace {

// Indexed by ErrorKind's position, so a kind added to the enum needs a name at the same place
// here; debug_repr takes the leading variant name from it.
constexpr const char* kErrorKindNames[] = {
    "IoError",        "CorruptRecord", "CorruptWal",     "SerializationError", "ManifestError", "DatabaseNotFound",
    "DatabaseClosed", "TxnConflict",   "TxnClosed",      "InvalidOperation",   "InvalidCursor", "CompactionCancelled",
    "WalSyncFailed",  "GqlParse",      "GqlUnsupported", "GqlSemantic",        "GqlParameter",  "InternalFault",
};

// Joins the system's text for the number with the number itself; for 13 the result is that text
// followed by " (os error 13)".
std::string os_error_text(int os_errno) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(os_errno, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, os_errno);
}

// Uses the same two layouts as debug_repr. In the alternate layout the fields sit four spaces past
// `indent` and the closing brace sits at `indent`, so with indent 4 the fields start at column 8.
std::string span_debug(const SourceSpan& span, bool alternate, int indent) {
  if (!alternate) {
    return fmt::format("SourceSpan {{ offset: {}, length: {}, line: {}, column: {} }}", span.offset, span.length,
                       span.line, span.column);
  }
  const std::string pad(static_cast<std::size_t>(indent + 4), ' ');
  const std::string close(static_cast<std::size_t>(indent), ' ');
  return fmt::format("SourceSpan {{\n{0}offset: {1},\n{0}length: {2},\n{0}line: {3},\n{0}column: {4},\n{5}}}", pad,
                     span.offset, span.length, span.line, span.column, close);
}

// Gives the quoted form that append_debug_quoted writes; every string field of debug_repr is shown
// this way.
std::string quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

}  // namespace

const char* gql_semantic_code_name(GqlSemanticCode code) noexcept {
  // Listed in GqlSemanticCode's declaration order and indexed by the code's value.
  static constexpr const char* kNames[] = {
      "DuplicateAlias",          "UnknownVariable",          "InvalidParameter",
      "ParameterTypeMismatch",   "InvalidReturnExpression",  "InvalidPropertyAccess",
      "DynamicLabelNotSupported", "DynamicRelationshipTypeNotSupported", "FullScanNotAllowed",
      "ReadOnlyViolation",
  };
  return kNames[static_cast<std::size_t>(code)];
}

// An empty message allocates nothing, so database_closed and the other bare kinds stay a kind and
// a null pointer.
EngineError::EngineError(ErrorKind kind, std::string message) : kind_(kind) {
  if (!message.empty()) details_for_write().message = std::move(message);
}

// Copies the details into a new block so the copy shares no texts with the source; a source
// without details gives a copy without details.
EngineError::EngineError(const EngineError& other)
    : kind_(other.kind_), details_(other.details_ ? std::make_unique<Details>(*other.details_) : nullptr) {}

EngineError& EngineError::operator=(const EngineError& other) {
  // Copy-constructs into a temporary and then move-assigns it, so a failed allocation leaves this
  // error unchanged.
  if (this != &other) *this = EngineError(other);
  return *this;
}

EngineError& EngineError::operator=(EngineError&&) noexcept = default;

EngineError::~EngineError() = default;

// A function-local static built on first use, so details() always has a block to return without
// allocating.
const EngineError::Details& EngineError::no_details() noexcept {
  static const Details kNone;
  return kNone;
}

// Allocates the block only on the first write; later writes reuse it, which lets a factory set
// several fields after construction.
EngineError::Details& EngineError::details_for_write() {
  if (!details_) details_ = std::make_unique<Details>();
  return *details_;
}

EngineError EngineError::io_errno(int os_errno) {
  EngineError error(ErrorKind::IoError, os_error_text(os_errno));
  error.details_for_write().os_errno = os_errno;
  return error;
}

EngineError EngineError::io_message(std::string message) { return {ErrorKind::IoError, std::move(message)}; }

EngineError EngineError::gql_parse(std::string message, SourceSpan span) {
  EngineError error(ErrorKind::GqlParse, std::move(message));
  error.details_for_write().span = span;
  return error;
}

EngineError EngineError::gql_unsupported(std::string feature, std::string message, SourceSpan span) {
  EngineError error(ErrorKind::GqlUnsupported, std::move(message));
  Details& details = error.details_for_write();
  details.name = std::move(feature);
  details.span = span;
  return error;
}

// Only GqlSemantic stores a code; every other kind keeps the default, and neither display nor
// debug_repr reads it.
EngineError EngineError::gql_semantic(GqlSemanticCode code, std::string message, SourceSpan span) {
  EngineError error(ErrorKind::GqlSemantic, std::move(message));
  Details& details = error.details_for_write();
  details.code = code;
  details.span = span;
  return error;
}

EngineError EngineError::gql_parameter(std::string name, std::string expected, std::string message, SourceSpan span) {
  EngineError error(ErrorKind::GqlParameter, std::move(message));
  Details& details = error.details_for_write();
  details.name = std::move(name);
  details.expected = std::move(expected);
  details.span = span;
  return error;
}

// Each kind has one fixed sentence. DatabaseClosed, TxnClosed and CompactionCancelled ignore the
// message.
std::string EngineError::display() const {
  const Details& d = details();
  switch (kind_) {
    case ErrorKind::IoError: return fmt::format("I/O error: {}", d.message);
    case ErrorKind::CorruptRecord: return fmt::format("corrupt record: {}", d.message);
    case ErrorKind::CorruptWal: return fmt::format("corrupt WAL: {}", d.message);
    case ErrorKind::SerializationError: return fmt::format("serialization error: {}", d.message);
    case ErrorKind::ManifestError: return fmt::format("manifest error: {}", d.message);
    case ErrorKind::DatabaseNotFound: return fmt::format("database not found: {}", d.message);
    case ErrorKind::DatabaseClosed: return "database is closed";
    case ErrorKind::TxnConflict: return fmt::format("transaction conflict: {}", d.message);
    case ErrorKind::TxnClosed: return "transaction is closed";
    case ErrorKind::InvalidOperation:
    case ErrorKind::InternalFault: return fmt::format("invalid operation: {}", d.message);
    case ErrorKind::InvalidCursor: return fmt::format("invalid cursor: {}", d.message);
    case ErrorKind::CompactionCancelled: return "compaction cancelled by callback";
    case ErrorKind::WalSyncFailed: return fmt::format("WAL sync failed: {}", d.message);
    case ErrorKind::GqlParse:
      return fmt::format("GQL parse error at line {}, column {}: {}", d.span.line, d.span.column, d.message);
    case ErrorKind::GqlUnsupported:
      return fmt::format("unsupported GQL feature '{}' at line {}, column {}: {}", d.name, d.span.line, d.span.column,
                         d.message);
    case ErrorKind::GqlSemantic:
      return fmt::format("GQL semantic error {} at line {}, column {}: {}", gql_semantic_code_name(d.code), d.span.line,
                         d.span.column, d.message);
    case ErrorKind::GqlParameter:
      return fmt::format("GQL parameter error for ${} at line {}, column {} (expected {}): {}", d.name, d.span.line,
                         d.span.column, d.expected, d.message);
  }
  // Reached only for a kind value outside the enum, since every declared kind returns above;
  // internal_fault throws.
  velvaroot::internal_fault("engine error kind out of range");
}

// Picks one of three shapes by kind: a bare name, a name with one payload in parentheses, or a
// struct-like form for the GQL kinds.
std::string EngineError::debug_repr(bool alternate) const {
  const Details& d = details();
  const char* name = kErrorKindNames[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    case ErrorKind::DatabaseClosed:
    case ErrorKind::TxnClosed:
    case ErrorKind::CompactionCancelled:
      return name;
    case ErrorKind::IoError: {
      // A nonzero os_errno marks an error that came from the operating system (Os, with its code);
      // zero marks one the system made itself (Custom).
      const std::string payload =
          d.os_errno != 0 ? fmt::format("Os {{ code: {}, message: {} }}", d.os_errno, quoted(d.message))
                          : fmt::format("Custom {{ message: {} }}", quoted(d.message));
      return alternate ? fmt::format("{}(\n    {},\n)", name, payload) : fmt::format("{}({})", name, payload);
    }
    case ErrorKind::GqlParse:
    case ErrorKind::GqlUnsupported:
    case ErrorKind::GqlSemantic:
    case ErrorKind::GqlParameter: {
      // Fields are collected in output order first so both layouts print the same ones. The span
      // comes last and is rendered at indent 4 so it nests under the error's own fields.
      std::vector<std::pair<const char*, std::string>> fields;
      if (kind_ == ErrorKind::GqlUnsupported) fields.emplace_back("feature", quoted(d.name));
      if (kind_ == ErrorKind::GqlSemantic) fields.emplace_back("code", gql_semantic_code_name(d.code));
      if (kind_ == ErrorKind::GqlParameter) {
        fields.emplace_back("name", quoted(d.name));
        fields.emplace_back("expected", quoted(d.expected));
      }
      fields.emplace_back("message", quoted(d.message));
      fields.emplace_back("span", span_debug(d.span, alternate, 4));
      std::string out = fmt::format("{} {{", name);
      if (alternate) {
        out += "\n";
        for (const auto& [field, value] : fields) out += fmt::format("    {}: {},\n", field, value);
        out += "}";
      } else {
        for (std::size_t i = 0; i < fields.size(); ++i) {
          // The first field follows the brace after a space and later ones after a comma, e.g.
          // GqlParse { message: "x", span: SourceSpan { ... } }.
          out += fmt::format("{}{}: {}", i == 0 ? " " : ", ", fields[i].first, fields[i].second);
        }
        out += " }";
      }
      return out;
    }
    // Every remaining kind, InternalFault included, carries one message and shows it quoted in
    // parentheses, e.g. CorruptRecord("bad").
    default:
      return alternate ? fmt::format("{}(\n    {},\n)", name, quoted(d.message))
                       : fmt::format("{}({})", name, quoted(d.message));
  }
}

// Throws instead of returning, as its [[noreturn]] declaration requires, so the fault unwinds to
// the nearest handler for InternalFault.
void internal_fault(const char* what) { throw InternalFault(what); }

}  // namespace velvaroot
