// What a GQL write statement reports about itself: the counters of a mutation, of a graph-type statement
// and of a property-index statement. Each executor fills its own record; the result carries at most one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velvaroot {

struct GqlMutationStats {
  std::uint64_t rows_matched = 0;
  std::uint64_t mutation_rows = 0;
  std::uint64_t mutation_ops = 0;
  std::uint64_t nodes_created = 0;
  std::uint64_t nodes_updated = 0;
  std::uint64_t nodes_deleted = 0;
  std::uint64_t edges_created = 0;
  std::uint64_t edges_updated = 0;
  std::uint64_t edges_deleted = 0;
  std::uint64_t labels_added = 0;
  std::uint64_t labels_removed = 0;
  std::uint64_t properties_set = 0;
  std::uint64_t properties_removed = 0;
  std::uint64_t skipped_null_targets = 0;
  std::uint64_t duplicate_targets = 0;
  std::uint64_t db_hits = 0;
  std::optional<std::uint64_t> elapsed_us;  // measured only under the profile option
  std::vector<std::string> warnings;
};

struct GqlSchemaStats {
  std::string operation;
  std::uint64_t targets_checked = 0;
  std::uint64_t targets_published = 0;
  std::uint64_t targets_dropped = 0;
  std::uint64_t checked_records = 0;
  std::uint64_t violation_count = 0;
  bool truncated = false;       // the violation list was cut at max_violations
  bool scan_limit_hit = false;  // the scan stopped at scan_limit
  std::optional<std::uint64_t> elapsed_us;
  std::vector<std::string> warnings;
};

struct GqlIndexStats {
  std::string operation;
  std::uint64_t indexes_ensured = 0;
  std::uint64_t indexes_dropped = 0;
  std::uint64_t indexes_returned = 0;
  std::optional<std::uint64_t> elapsed_us;
  std::vector<std::string> warnings;
};

}  // namespace velvaroot
