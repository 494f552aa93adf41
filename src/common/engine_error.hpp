// The engine's one error type and the Result carrier of "failures are values".
//
// Every fallible engine operation returns Result<T>: either the value or one EngineError. Nothing is
// thrown across engine interfaces; internal faults (a broken invariant) are InternalFault exceptions,
// caught at the top of every thread and every Python entry point. Where such a fault has to travel as a
// value (a caught exception, an unexpected coordinator reply) it is ErrorKind::InternalFault, which users
// see as an invalid operation. A Result cannot be dropped silently: see Result below.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace velvaroot {

// Variant order is part of the contract (diagnostics and tests name them by position).
enum class ErrorKind : std::uint8_t {
  IoError,
  CorruptRecord,
  CorruptWal,
  SerializationError,
  ManifestError,
  DatabaseNotFound,
  DatabaseClosed,
  TxnConflict,
  TxnClosed,
  InvalidOperation,
  InvalidCursor,
  CompactionCancelled,
  WalSyncFailed,
  GqlParse,
  GqlUnsupported,
  GqlSemantic,
  GqlParameter,
  // A fault of the engine itself (an unexpected coordinator reply, a broken invariant) reported as a value.
  // Users see it as an invalid operation, as they always have; code can tell it apart by the kind.
  InternalFault,
};

// Location in a GQL statement that an error refers to.
struct SourceSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const SourceSpan&, const SourceSpan&) = default;
};

enum class GqlSemanticCode : std::uint8_t {
  DuplicateAlias,
  UnknownVariable,
  InvalidParameter,
  ParameterTypeMismatch,
  InvalidReturnExpression,
  InvalidPropertyAccess,
  DynamicLabelNotSupported,
  DynamicRelationshipTypeNotSupported,
  FullScanNotAllowed,
  ReadOnlyViolation,
};

const char* gql_semantic_code_name(GqlSemanticCode code) noexcept;

class EngineError {
 public:
  // IoError from an operating-system error number: displays as the system's message for the number
  // followed by " (os error N)".
  static EngineError io_errno(int os_errno);
  // IoError made by the system itself (no OS error number): displays the message as it stands.
  static EngineError io_message(std::string message);
  static EngineError corrupt_record(std::string message) { return {ErrorKind::CorruptRecord, std::move(message)}; }
  static EngineError corrupt_wal(std::string message) { return {ErrorKind::CorruptWal, std::move(message)}; }
  static EngineError serialization(std::string message) { return {ErrorKind::SerializationError, std::move(message)}; }
  static EngineError manifest(std::string message) { return {ErrorKind::ManifestError, std::move(message)}; }
  static EngineError database_not_found(std::string message) { return {ErrorKind::DatabaseNotFound, std::move(message)}; }
  static EngineError database_closed() { return {ErrorKind::DatabaseClosed, {}}; }
  static EngineError txn_conflict(std::string message) { return {ErrorKind::TxnConflict, std::move(message)}; }
  static EngineError txn_closed() { return {ErrorKind::TxnClosed, {}}; }
  static EngineError invalid_operation(std::string message) { return {ErrorKind::InvalidOperation, std::move(message)}; }
  static EngineError invalid_cursor(std::string message) { return {ErrorKind::InvalidCursor, std::move(message)}; }
  static EngineError compaction_cancelled() { return {ErrorKind::CompactionCancelled, {}}; }
  static EngineError wal_sync_failed(std::string message) { return {ErrorKind::WalSyncFailed, std::move(message)}; }
  // The engine's own fault (not the caller's): displays as "invalid operation: <message>".
  static EngineError internal_fault(std::string message) { return {ErrorKind::InternalFault, std::move(message)}; }
  static EngineError gql_parse(std::string message, SourceSpan span);
  static EngineError gql_unsupported(std::string feature, std::string message, SourceSpan span);
  static EngineError gql_semantic(GqlSemanticCode code, std::string message, SourceSpan span);
  static EngineError gql_parameter(std::string name, std::string expected, std::string message, SourceSpan span);

  ErrorKind kind() const noexcept { return kind_; }
  // The payload text: the message of single-text variants, the GQL message for GQL variants, the
  // OS description for an IoError.
  const std::string& message() const noexcept { return details().message; }
  // IoError only: the OS error number, or 0 when the error was made by the system itself.
  int os_errno() const noexcept { return details().os_errno; }
  const SourceSpan& span() const noexcept { return details().span; }
  GqlSemanticCode semantic_code() const noexcept { return details().code; }
  // GqlUnsupported: the feature; GqlParameter: the parameter name (without "$").
  const std::string& name() const noexcept { return details().name; }
  // GqlParameter: what the parameter should have been.
  const std::string& expected() const noexcept { return details().expected; }

  // The only text form shown to users ("corrupt record: ...").
  std::string display() const;
  // Diagnostic form: CorruptRecord("..."), DatabaseClosed, GqlParse { message: "...", span: ... }.
  // `alternate` selects the multi-line layout.
  std::string debug_repr(bool alternate = false) const;

  EngineError(const EngineError& other);
  EngineError& operator=(const EngineError& other);
  EngineError(EngineError&&) noexcept = default;
  EngineError& operator=(EngineError&&) noexcept;
  // Out of line: errors are rare, and every Result's destructor would otherwise carry the details' one.
  ~EngineError();

  friend bool operator==(const EngineError& a, const EngineError& b) {
    return a.kind_ == b.kind_ && a.details() == b.details();
  }

 private:
  struct Details {
    std::string message;
    int os_errno = 0;
    SourceSpan span{};
    GqlSemanticCode code = GqlSemanticCode::DuplicateAlias;
    std::string name;
    std::string expected;
    friend bool operator==(const Details&, const Details&) = default;
  };

  EngineError(ErrorKind kind, std::string message);
  // What an error without details (a bare kind, or one moved from) reads as.
  static const Details& no_details() noexcept;
  const Details& details() const noexcept { return details_ ? *details_ : no_details(); }
  Details& details_for_write();

  // Every Status and Result holds an EngineError's storage beside its value, on every call that returns
  // one. Kept to a kind and a pointer, a Status is 24 bytes instead of 152; errors are rare, and their
  // texts live out of line.
  ErrorKind kind_;
  std::unique_ptr<Details> details_;
};

// std::expected with the one addition that a dropped Result is a compile error (the build turns
// unused-result into an error): a failure is handled, passed on, or ignored by name with a reason.
// Everything else (construction from a value, from fail(...), from another Result, the monadic
// members) is std::expected's own.
template <class T>
class [[nodiscard]] Result : public std::expected<T, EngineError> {
  using Base = std::expected<T, EngineError>;

 public:
  using Base::Base;
  using Base::operator=;
  // User-provided, so that `return {}` does not zero-fill the whole object before constructing it.
  constexpr Result() : Base() {}
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}

  // Without this, std::expected's comparison with a plain value would take the other Result as that value.
  friend constexpr bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};
using Status = Result<void>;

inline std::unexpected<EngineError> fail(EngineError error) { return std::unexpected<EngineError>(std::move(error)); }

// Drops a Result on purpose. `reason` says why losing its failure is harmless (best-effort cleanup, a
// failure already reported elsewhere); it is there for the reader and for search.
template <class T, class E>
inline void ignore_result(const std::expected<T, E>&, [[maybe_unused]] const char* reason) noexcept {}

// A broken internal invariant. Never returned as a value: it stops the operation, is caught at the top
// of the thread or Python entry point, and marks the state it left as failed.
class InternalFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void internal_fault(const char* what);

}  // namespace velvaroot
