// The options of one GQL call. Every step of a call (parsing, parameter binding, lowering, execution,
// explain, the mutation and graph-type executors) reads its limits from this one record.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velvaroot {

// ReadOnly refuses mutation statements, property-index creation and dropping and graph-type publication;
// reads and SHOW statements run in both modes.
enum class GqlMode : std::uint8_t { Auto, ReadOnly };

// "auto" or "read_only".
std::string_view gql_mode_name(GqlMode mode) noexcept;

// The mode a caller names: exactly "auto" or "read_only" (case and spaces count). Any other text gives
// the message "GQL mode must be 'auto' or 'read_only', got '{}'" with the text as given, which the caller
// raises before the statement is parsed.
[[nodiscard]] std::expected<GqlMode, std::string> gql_mode_from_text(std::string_view text);

// The defaults are those of a call that names no option (and of a numeric limit or cursor given as None).
// The twenty limits from max_rows to max_skip are contiguous and in the order explain plans list them.
struct GqlExecutionOptions {
  std::optional<std::string> cursor;  // resumes a read page; refused by the other statement kinds
  std::uint64_t max_rows = 10000;
  std::uint64_t max_cursor_bytes = 16384;
  std::uint64_t max_mutation_rows = 10000;
  std::uint64_t max_mutation_ops = 50000;
  std::uint64_t max_pipeline_rows = 65536;
  std::uint64_t max_groups = 65536;
  std::uint64_t max_collect_items = 65536;
  std::uint64_t max_union_branches = 16;
  std::uint64_t max_subquery_invocations = 4096;
  std::uint64_t max_subquery_depth = 2;
  std::uint64_t max_shortest_path_pairs = 4096;
  std::uint64_t max_query_bytes = 1048576;
  std::uint64_t max_param_bytes = 1048576;
  std::uint64_t max_ast_depth = 256;
  std::uint64_t max_literal_items = 10000;
  std::uint64_t max_intermediate_bindings = 65536;
  std::uint64_t max_frontier = 65536;
  std::uint64_t max_paths_per_start = 4096;
  std::uint64_t max_order_materialization = 65536;
  std::uint64_t max_skip = 100000;
  GqlMode mode = GqlMode::Auto;
  bool allow_full_scan = false;
  bool include_plan = false;
  bool profile = false;
  bool compact_rows = false;     // rows become lists at the Python boundary
  bool include_vectors = false;  // carried into the lowered target's output options
  std::uint8_t max_path_hops = 16;
};

inline constexpr std::size_t kGqlExecutionLimitCount = 20;

struct GqlExecutionLimit {
  std::string_view name;  // the option's name, "max_rows" ... "max_skip"
  std::uint64_t value;
};

// The twenty limits from max_rows to max_skip, named, in declaration order (the caps of an explain plan
// list them so, then max_path_hops and allow_full_scan).
std::array<GqlExecutionLimit, kGqlExecutionLimitCount> gql_execution_limits(const GqlExecutionOptions& options);

}  // namespace velvaroot
