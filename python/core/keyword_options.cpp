/*
 * Turns the extra-keyword dict of VelvaRoot.open and scrub_path into OpenOptions and
 * ScrubPathOptions, and builds the docstrings of both from the same option tables. Each reader
 * starts from a default-constructed struct, rejects unknown keys through check_keys, then
 * overwrites only the fields whose key is present, so an absent option keeps its default. The
 * tables supply both the valid names and the documented option list. The defaults that list shows
 * come from open_option_default and scrub_path_option_default, and a table name with no branch
 * there throws when the docstring is first built.
 */
#include "core/keyword_options.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <limits>
#include <span>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/py_convert.hpp"

namespace velvaroot::py {

namespace {

// One keyword option: its name and what it does. The tables below are the single source of the valid
// names (in the order the unknown-option message lists them) and of the documentation of open and
// scrub_path; the default each documentation shows is read from a default-constructed options struct, so
// the text cannot drift from what the reader does.
struct OptionText {
  // Must equal the key a caller passes and the literal that the reader functions look up, because
  // check_keys and the default lookups compare it byte for byte.
  std::string_view name;
  // Continuation lines start with eight spaces. option_list adds four more, so they line up under
  // the first line, which it indents by twelve.
  std::string_view text;
};

// The order here is the order of both the docstring's option list and the name list in the
// "Unknown option" message.
constexpr std::array<OptionText, 10> kOpenOptions = {{
    {"create_if_missing", "create the database directory when it does not exist; False refuses a\n"
                          "        missing directory with VelvaRootError \"database not found: ...\"."},
    {"edge_uniqueness", "at most one edge per (from_id, to_id, label): upsert_edge of an existing triple\n"
                        "        replaces that edge instead of adding another."},
    {"memtable_flush_threshold", "bytes of in-memory writes at which the active memtable is frozen and\n"
                                 "        written to disk as a segment in the background."},
    {"compact_after_n_flushes", "segments flushed between automatic background compactions; 0 turns\n"
                                "        automatic compaction off."},
    {"wal_sync_mode", "\"group_commit\": writes are synced to the log in groups, every\n"
                      "        group_commit_interval_ms (a crash loses at most that window; sync() forces it);\n"
                      "        \"immediate\": every write is synced before it returns."},
    {"group_commit_interval_ms", "milliseconds between log syncs in group-commit mode; must be > 0;\n"
                                 "        ignored with wal_sync_mode=\"immediate\"."},
    {"memtable_hard_cap_bytes", "bytes of memtables (active and frozen) above which writes wait for\n"
                                "        flushes to catch up; 0 means no cap."},
    {"max_immutable_memtables", "frozen memtables that may wait for their flush before writes wait; 0 means\n"
                                "        no limit."},
    {"dense_vector_dimension", "length of every node's dense vector; None means the database stores\n"
                               "        no dense vectors. Must match the dimension the database was created with."},
    {"dense_vector_metric", "distance of dense vector search: \"cosine\", \"euclidean\" or \"dot_product\";\n"
                            "        read only with a dense_vector_dimension."},
}};

// Same layout for scrub_path; each name has a matching read_bool in read_scrub_path_options.
constexpr std::array<OptionText, 3> kScrubPathOptions = {{
    {"validate_wal", "also check the log generations the manifest refers to."},
    {"include_orphan_segments", "also check segment directories that the manifest does not list."},
    {"check_manifest_stability", "re-read the manifest at the end and report it when it changed\n"
                                 "        during the scrub."},
}};

// Evaluated at compile time, so the name arrays below need no run-time setup and keep the table
// order.
template <std::size_t N>
constexpr std::array<std::string_view, N> names_of(const std::array<OptionText, N>& options) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = options[i].name;
  return names;
}

// These views point into the string literals of the tables, so they stay valid for the whole
// process.
constexpr std::array<std::string_view, 10> kOpenOptionNames = names_of(kOpenOptions);
constexpr std::array<std::string_view, 3> kScrubPathOptionNames = names_of(kScrubPathOptions);

// Spells a default the way Python writes it in a docstring, not the way C++ prints a bool.
const char* python_bool(bool value) { return value ? "True" : "False"; }

// Adds the MiB figure only for a whole, nonzero number of mebibytes: 134217728 gives "134217728
// (128 MiB)", while 0 prints as plain "0".
std::string byte_size(std::uint64_t bytes) {
  if (bytes != 0 && bytes % (1024 * 1024) == 0) return fmt::format("{} ({} MiB)", bytes, bytes / (1024 * 1024));
  return fmt::format("{}", bytes);
}

// The default of an open option as Python would write it. Every name of the table needs a branch here:
// a missing one fails the import, so a new option cannot ship undocumented.
std::string open_option_default(std::string_view name) {
  const OpenOptions d;
  if (name == "create_if_missing") return python_bool(d.create_if_missing);
  if (name == "edge_uniqueness") return python_bool(d.edge_uniqueness);
  if (name == "memtable_flush_threshold") return byte_size(d.memtable_flush_threshold);
  if (name == "compact_after_n_flushes") return fmt::format("{}", d.compact_after_n_flushes);
  // Any value other than Immediate prints as "group_commit"; with the two-valued WalSyncChoice
  // that can only be GroupCommit.
  if (name == "wal_sync_mode") return d.wal_sync_mode == WalSyncChoice::Immediate ? "\"immediate\"" : "\"group_commit\"";
  if (name == "group_commit_interval_ms") return fmt::format("{}", d.group_commit_interval_ms);
  if (name == "memtable_hard_cap_bytes") return byte_size(d.memtable_hard_cap_bytes);
  if (name == "max_immutable_memtables") return fmt::format("{}", d.max_immutable_memtables);
  if (name == "dense_vector_dimension") {
    // An empty optional, which is the default, is documented as None; a set default would print as
    // its number.
    return d.dense_vector_dimension ? fmt::format("{}", *d.dense_vector_dimension) : std::string("None");
  }
  if (name == "dense_vector_metric") {
    // Each of the three metrics returns from the switch; a value outside the enum would fall
    // through to the throw below.
    switch (d.dense_vector_metric) {
      case DenseMetricChoice::Cosine:
        return "\"cosine\"";
      case DenseMetricChoice::Euclidean:
        return "\"euclidean\"";
      case DenseMetricChoice::DotProduct:
        return "\"dot_product\"";
    }
  }
  throw InternalFault("open option without a documented default");
}

// Same scheme as open_option_default, for the three scrub_path flags, all of which print as True
// or False.
std::string scrub_path_option_default(std::string_view name) {
  const ScrubPathOptions d;
  if (name == "validate_wal") return python_bool(d.validate_wal);
  if (name == "include_orphan_segments") return python_bool(d.include_orphan_segments);
  if (name == "check_manifest_stability") return python_bool(d.check_manifest_stability);
  throw InternalFault("scrub_path option without a documented default");
}

// Renders one block per option in table order: the name and default at eight spaces, the text at
// twelve. default_of maps a name to its Python spelling.
template <std::size_t N, class Default>
std::string option_list(const std::array<OptionText, N>& options, Default&& default_of) {
  std::string out;
  for (const OptionText& option : options) {
    // The texts continue their lines under the option name; here they sit one level deeper.
    std::string text(option.text);
    // Each insert lengthens the text by four, and the next search starts on the first inserted
    // space, so every line is indented exactly once. Example: "a\n        b" becomes "a\n
    // b".
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
      text.insert(at + 1, "    ");
    }
    out += fmt::format("        {} (default {}):\n            {}\n", option.name, default_of(option.name), text);
  }
  return out;
}

// Walks the whole dict before any value is read, so an unknown key is reported even when another
// value is also bad. The first unknown key in dict order is the one named, and the message lists
// every valid name in table order, joined by commas. A key that is not a str fails in extract_str.
PyStatus check_keys(PyObject* kwargs, std::span<const std::string_view> valid) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    PyResult<std::string_view> name = extract_str(key);
    VR_TRY(name);
    bool known = false;
    for (std::string_view candidate : valid) known = known || candidate == *name;
    if (!known) {
      return py_fail(
          lazy_value_error(fmt::format("Unknown option '{}'. Valid options: {}", *name, fmt::join(valid, ", "))));
    }
  }
  return {};
}

// The value under `name`, borrowed, or null when absent.
PyObject* option(PyObject* kwargs, const char* name) {
  // The result is borrowed from the dict, so the caller must not release it; a null dict behaves
  // like an empty one.
  return kwargs == nullptr ? nullptr : PyDict_GetItemString(kwargs, name);
}

// Leaves `out` untouched when the key is absent, so the struct's default survives.
PyStatus read_bool(PyObject* kwargs, const char* name, bool& out) {
  PyObject* value = option(kwargs, name);
  if (value == nullptr) return {};
  PyResult<bool> flag = extract_bool(value);
  // argument_error attaches the option name to the conversion error, so the message says which
  // keyword was wrong.
  if (!flag) return py_fail(argument_error(name, std::move(flag.error())));
  out = *flag;
  return {};
}

template <class T>
PyStatus read_unsigned(PyObject* kwargs, const char* name, T& out) {
  PyObject* value = option(kwargs, name);
  if (value == nullptr) return {};
  // The bound is the field's own maximum, so the cast below cannot truncate. For a std::uint32_t
  // field, 4294967295 is stored as given and 4294967296 is refused.
  PyResult<std::uint64_t> number = extract_unsigned(value, std::numeric_limits<T>::max());
  if (!number) return py_fail(argument_error(name, std::move(number.error())));
  out = static_cast<T>(*number);
  return {};
}

// Takes the value rather than the dict because its callers have already fetched the value to test
// for presence.
PyResult<std::string_view> read_str(PyObject* value, const char* name) {
  PyResult<std::string_view> text = extract_str(value);
  if (!text) return py_fail(argument_error(name, std::move(text.error())));
  return *text;
}

}  // namespace

PyResult<OpenOptions> read_open_options(PyObject* kwargs) {
  OpenOptions options;
  // No keywords at all: every field keeps its default, and there are no keys to check.
  if (kwargs == nullptr) return options;
  VR_TRY(check_keys(kwargs, kOpenOptionNames));

  // The mode must be settled before the interval, which is read only in group-commit mode. The
  // value "group_commit" leaves the default in place.
  if (PyObject* mode = option(kwargs, "wal_sync_mode")) {
    PyResult<std::string_view> text = read_str(mode, "wal_sync_mode");
    VR_TRY(text);
    if (*text == "immediate") {
      options.wal_sync_mode = WalSyncChoice::Immediate;
    } else if (*text != "group_commit") {
      return py_fail(
          lazy_value_error(fmt::format("Invalid wal_sync_mode '{}': expected 'immediate' or 'group_commit'", *text)));
    }
  }
  // Group commit is also the default mode, so its interval counts whether or not the mode was named (and a
  // zero interval reaches the engine, which refuses it); with immediate syncs it means nothing and is ignored.
  if (options.wal_sync_mode == WalSyncChoice::GroupCommit) {
    VR_TRY(read_unsigned(kwargs, "group_commit_interval_ms", options.group_commit_interval_ms));
  }

  // The metric is looked at only inside this branch, so a metric given without a dimension passes
  // check_keys and is then ignored.
  if (option(kwargs, "dense_vector_dimension") != nullptr) {
    // Read into a local because the field is an optional, while read_unsigned needs a plain
    // std::uint32_t to take its upper bound from.
    std::uint32_t dimension = 0;
    VR_TRY(read_unsigned(kwargs, "dense_vector_dimension", dimension));
    options.dense_vector_dimension = dimension;
    if (PyObject* metric = option(kwargs, "dense_vector_metric")) {
      PyResult<std::string_view> text = read_str(metric, "dense_vector_metric");
      VR_TRY(text);
      // "cosine" needs no branch of its own, because Cosine is already the default.
      if (*text == "dot_product") {
        options.dense_vector_metric = DenseMetricChoice::DotProduct;
      } else if (*text == "euclidean") {
        options.dense_vector_metric = DenseMetricChoice::Euclidean;
      } else if (*text != "cosine") {
        // A misspelt metric must not quietly become cosine: the index would answer with other distances.
        return py_fail(lazy_value_error(fmt::format(
            "Invalid dense_vector_metric '{}': expected 'cosine', 'euclidean' or 'dot_product'", *text)));
      }
    }
  }

  // These fields have no cross-checks, so their order here only decides which bad value is
  // reported first.
  VR_TRY(read_bool(kwargs, "create_if_missing", options.create_if_missing));
  VR_TRY(read_bool(kwargs, "edge_uniqueness", options.edge_uniqueness));
  VR_TRY(read_unsigned(kwargs, "memtable_flush_threshold", options.memtable_flush_threshold));
  VR_TRY(read_unsigned(kwargs, "compact_after_n_flushes", options.compact_after_n_flushes));
  VR_TRY(read_unsigned(kwargs, "memtable_hard_cap_bytes", options.memtable_hard_cap_bytes));
  VR_TRY(read_unsigned(kwargs, "max_immutable_memtables", options.max_immutable_memtables));
  return options;
}

// Keys are checked first; each of the three flags then keeps its default unless it was given.
PyResult<ScrubPathOptions> read_scrub_path_options(PyObject* kwargs) {
  ScrubPathOptions options;
  if (kwargs == nullptr) return options;
  VR_TRY(check_keys(kwargs, kScrubPathOptionNames));
  VR_TRY(read_bool(kwargs, "validate_wal", options.validate_wal));
  VR_TRY(read_bool(kwargs, "include_orphan_segments", options.include_orphan_segments));
  VR_TRY(read_bool(kwargs, "check_manifest_stability", options.check_manifest_stability));
  return options;
}

// The function-local static is built on the first call and kept, so the returned pointer stays
// valid for the rest of the process. The "\n--\n\n" after the signature is the CPython docstring
// form from which __text_signature__ is taken.
const char* open_method_doc() {
  static const std::string doc = std::string(kOpenSignature) + "\n--\n\n" +
      "Open the database in the directory path, creating it when it does not exist.\n\n"
      "Opening replays the write-ahead log, so writes that were acknowledged before a crash (as the\n"
      "wal_sync_mode allows) are there again. One process should open a directory once; close() the\n"
      "database, or use it as a context manager, to flush the memtables and release it.\n\n"
      "Args:\n"
      "    path: the database directory (str).\n"
      "    **kwargs: options, each optional:\n" +
      option_list(kOpenOptions, open_option_default) +
      "\nReturns:\n"
      "    VelvaRoot: the open database.\n\n"
      "Raises:\n"
      "    TypeError: path is not a str, or an option value has the wrong type (None included).\n"
      "    ValueError: an unknown option name, or an unknown wal_sync_mode or dense_vector_metric.\n"
      "    OverflowError: an integer option is negative or too large.\n"
      "    VelvaRootError: the directory cannot be opened (missing with create_if_missing=False,\n"
      "        damaged manifest, dense vector settings that differ from the stored ones, ...).\n";
  return doc.c_str();
}

// Built the same way as the open documentation, from kScrubPathOptions and
// scrub_path_option_default.
const char* scrub_path_doc() {
  static const std::string doc = std::string(kScrubPathSignature) + "\n--\n\n" +
      "Check the integrity of a database directory without opening it; nothing is written.\n\n"
      "Checks the manifests, every listed segment (component digests and bounds) and, by default,\n"
      "the log files. Findings are reported, not raised. The directory may be open in this or\n"
      "another process; the files are read as they are.\n\n"
      "Args:\n"
      "    path: the database directory (str).\n"
      "    **kwargs: options, each optional:\n" +
      option_list(kScrubPathOptions, scrub_path_option_default) +
      "\nReturns:\n"
      "    DatabaseScrubReport: the findings and totals.\n\n"
      "Raises:\n"
      "    TypeError: path is not a str, or an option value is not a bool.\n"
      "    ValueError: an unknown option name.\n"
      "    VelvaRootError: the path does not exist or is not a directory.\n";
  return doc.c_str();
}

}  // namespace velvaroot::py
