// The JSON reader and pretty writer under the database manifest and its records.
//
// The manifest needs refusals that a general JSON library cannot give: a member given twice in one record
// is an error naming it, a missing required member is named in declaration order, every refusal ends with
// the line and column where reading stopped, and UTF-8 is checked only in the names and strings actually
// decoded. So the manifest has its own small pull reader. It never recurses over the input: the fixed
// record shapes nest a handful of levels, and values that are skipped or kept opaque are walked with an
// explicit stack bounded by kManifestJsonMaxDepth.
//
// The writer produces the one textual form of the manifest: two spaces per nesting level, one member or
// element per line, "name": value, [] and {} for empty containers, nothing after the last bracket.
//
// Both are engine-internal: only the manifest and its record readers use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/function_ref.hpp"

namespace velvaroot {

// Deepest nesting the reader accepts anywhere in a manifest. Opaque schema members may hold property
// values, which may nest up to kJsonMaxValueDepth levels of their own; the margin covers the records
// around them.
inline constexpr std::size_t kManifestJsonMaxDepth = 1100;

// A refused manifest text: the reader's message and the position where reading stopped. Lines count from
// 1; the column is the number of bytes of that line consumed so far (0 before its first byte).
struct ManifestParseError {
  std::string message;
  std::uint64_t line = 1;
  std::uint64_t column = 0;

  // "{message} at line {line} column {column}".
  std::string display() const;
  friend bool operator==(const ManifestParseError&, const ManifestParseError&) = default;
};

// Pull reader over one JSON text. Every read returns false on refusal; the first refusal is kept (with its
// position) and later calls keep returning false, so record readers simply stop at the first false.
class ManifestJsonReader {
 public:
  explicit ManifestJsonReader(std::string_view text) noexcept : text_(text) {}

  const std::optional<ManifestParseError>& error() const noexcept { return error_; }
  // Records `message` at the current position (unless an error is already kept). Always false.
  bool fail(std::string message);

  // The next byte after white space, or -1 at the end of the text.
  int peek() noexcept;
  // Consumes a `null` when one comes next; false (consuming nothing) otherwise or after an error.
  bool take_null();

  // Integers without fraction or exponent, within [0, max] / the signed 64-bit range. `type_name` ("u64",
  // "u32", "i64", ...) is the expected part of the refusal.
  bool read_uint(std::uint64_t& out, std::uint64_t max, std::string_view type_name);
  bool read_int(std::int64_t& out, std::string_view type_name);
  // Any JSON number, rounded to the nearest 32-bit float (a magnitude beyond its range becomes infinite).
  bool read_f32(float& out);
  bool read_bool(bool& out);
  // A JSON string, escapes decoded; refuses a result that is not UTF-8 ("invalid unicode code point").
  bool read_string(std::string& out);

  // Consumes one well-formed value of any type without decoding it (its strings are not UTF-8 checked).
  bool skip_value();
  // Consumes one value and appends its compact form to `out`: no white space, strings decoded (and UTF-8
  // checked) and re-escaped the way the writer escapes them, numbers as they were written.
  bool capture_value(std::string& out);

  // Objects: begin_object, then next_member until `done`. The member's name is decoded into `key` and the
  // colon consumed; the caller then reads or skips the value. `expected` names what a value of another
  // type was expected to be ("struct SegmentInfo", "a map").
  struct Cursor {
    bool first = true;
  };
  bool begin_object(std::string_view expected);
  bool next_member(Cursor& cursor, std::string& key, bool& done);
  // Arrays: begin_array, then next_element until `done`; the caller reads each element.
  bool begin_array(std::string_view expected);
  bool next_element(Cursor& cursor, bool& done);

  // Refuses the coming value as "invalid type: {found}, expected {expected}", consuming it when it is a
  // scalar. Always false.
  bool invalid_type(std::string_view expected);

  // An enumeration whose variants carry no data: the variant's name as a string, or an object whose only
  // member is named after the variant and holds null. `index` is the variant's position in `names`.
  bool read_unit_variant(std::span<const std::string_view> names, std::string_view enum_name, std::size_t& index);
  // An enumeration whose variants carry data: reads `{ "Name":` and leaves the reader at the variant's
  // data; the caller reads it and then calls end_data_variant. A bare string naming a variant is refused.
  bool begin_data_variant(std::span<const std::string_view> names, std::string_view enum_name, std::size_t& index);
  bool end_data_variant();

  // After the document only white space may follow ("trailing characters").
  bool finish_document();

 private:
  bool fail_at(std::size_t pos, std::string message);
  void skip_ws() noexcept;
  bool expect_byte(char c, std::string_view eof_message, std::string_view message);
  // Scans a number token; on success [begin, end) is its text and `integral` tells whether it had no
  // fraction or exponent.
  bool scan_number(std::size_t& begin, std::size_t& end, bool& integral);
  // Where a number of `type_name` is expected: anything else is an invalid type; a malformed number is
  // refused as scan_number refuses it. On success `token` is the number's text.
  bool number_token(std::string_view type_name, std::string_view& token, bool& integral);
  bool scan_literal(std::string_view word);
  // Reads a string starting at '"'. With `decode` the text is decoded into `out` (and UTF-8 checked);
  // without, it is only checked for well-formedness.
  bool scan_string(std::string* out);
  // Reads a variant name (a string at '"') and finds its position in `names`; an unknown name is refused
  // with the list of expected ones.
  bool scan_variant_name(std::span<const std::string_view> names, std::size_t& index);
  bool walk_value(std::string* compact);
  std::string describe_next();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<ManifestParseError> error_;
};

// Unsigned integers of a fixed width; a value beyond it is refused as "invalid value: integer `{}`,
// expected u16" (u32, u64).
bool read_u16(ManifestJsonReader& reader, std::uint16_t& out);
bool read_u32(ManifestJsonReader& reader, std::uint32_t& out);
bool read_u64(ManifestJsonReader& reader, std::uint64_t& out);

// A JSON array whose elements `read_element(T&)` reads, each into a value-initialized T appended to `out`.
template <class T, class ReadElement>
bool read_list(ManifestJsonReader& reader, std::vector<T>& out, ReadElement&& read_element) {
  if (!reader.begin_array("a sequence")) return false;
  ManifestJsonReader::Cursor cursor;
  while (true) {
    bool done = false;
    if (!reader.next_element(cursor, done)) return false;
    if (done) return true;
    T element{};
    if (!read_element(element)) return false;
    out.push_back(std::move(element));
  }
}

// One record object: members in any order, unknown ones skipped, a repeated field refused as "duplicate
// field `{}`", the first absent one of the first `required` fields (declaration order) refused as "missing
// field `{}`". `read_field(i)` reads the value of fields[i]. At most 64 fields.
bool read_manifest_record(ManifestJsonReader& reader, std::string_view expected,
                          std::span<const std::string_view> fields, std::size_t required,
                          FunctionRef<bool(std::size_t)> read_field);

// "unknown variant `{}`, expected {}" lists the names in backticks: one alone, two joined by " or ",
// three or more after "one of " separated by ", ".
std::string expected_variants_text(std::span<const std::string_view> names);

// Pretty writer of the manifest's textual form. Strings must be UTF-8; the first one that is not makes
// the writer failed (`error()`), since a manifest the readers would refuse must never reach the disk.
class PrettyJsonWriter {
 public:
  explicit PrettyJsonWriter(std::string& out) noexcept : out_(out) {}

  const std::optional<std::string>& error() const noexcept { return error_; }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Starts an object member: places it and writes `"name": `; the value follows.
  void key(std::string_view name);

  void value_uint(std::uint64_t v);
  void value_int(std::int64_t v);
  // Shortest decimal text that reads back to the same float; null when not finite.
  void value_f32(float v);
  void value_bool(bool v);
  void value_null();
  void value_string(std::string_view v);
  // A value in the compact form that ManifestJsonReader::capture_value produces, laid out like the rest.
  void value_compact(std::string_view compact);

 private:
  struct Frame {
    bool is_object;
    bool empty;
  };
  void before_value();
  void newline(std::size_t level);
  bool check_utf8(std::string_view text);

  std::string& out_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
  std::optional<std::string> error_;
};

}  // namespace velvaroot
