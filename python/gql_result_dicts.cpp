/*
 * Builds the Python dicts for mutation, schema and index statistics by inserting each field under
 * a fixed key. Python dicts keep insertion order, so the order of the put calls is the key order
 * callers see. A missing elapsed time becomes None through the local helper, and warnings go
 * through text_list.
 */
#include "gql_result_dicts.hpp"

#include <utility>

#include "py_dict_build.hpp"

namespace velvaroot::py {

namespace {

// An empty optional maps to None and a present one to an int, so elapsed_us is always a key even
// when no time was measured.
OwnedRef optional_u64(const std::optional<std::uint64_t>& value) {
  return value ? u64(*value) : OwnedRef::borrow(Py_None);
}

}  // namespace

PyResult<OwnedRef> gql_mutation_stats_to_py_dict(const GqlMutationStats& s) {
  OwnedRef dict = created(PyDict_New());
  PyObject* d = dict.get();
  // Each braced pair deduces pair<const char*, T> from its count field, and one initializer_list
  // needs every pair to have the same T. All sixteen counts must therefore share one type; a field
  // of another type stops this from compiling rather than being converted.
  for (auto [key, count] :
       {std::pair{"rows_matched", s.rows_matched}, std::pair{"mutation_rows", s.mutation_rows},
        std::pair{"mutation_ops", s.mutation_ops}, std::pair{"nodes_created", s.nodes_created},
        std::pair{"nodes_updated", s.nodes_updated}, std::pair{"nodes_deleted", s.nodes_deleted},
        std::pair{"edges_created", s.edges_created}, std::pair{"edges_updated", s.edges_updated},
        std::pair{"edges_deleted", s.edges_deleted}, std::pair{"labels_added", s.labels_added},
        std::pair{"labels_removed", s.labels_removed}, std::pair{"properties_set", s.properties_set},
        std::pair{"properties_removed", s.properties_removed},
        std::pair{"skipped_null_targets", s.skipped_null_targets}, std::pair{"duplicate_targets", s.duplicate_targets},
        std::pair{"db_hits", s.db_hits}}) {
    put(d, key, u64(count));
  }
  put(d, "elapsed_us", optional_u64(s.elapsed_us));
  put(d, "warnings", text_list(s.warnings));
  return dict;
}

PyResult<OwnedRef> gql_schema_result_to_py_dict(const GqlSchemaStats& s) {
  OwnedRef dict = created(PyDict_New());
  PyObject* d = dict.get();
  // operation is inserted before the counts, so it comes first among the schema dict's keys.
  put(d, "operation", make_str(s.operation));
  // The five schema counts face the same rule: they must all share one type for this list to
  // deduce.
  for (auto [key, count] :
       {std::pair{"targets_checked", s.targets_checked}, std::pair{"targets_published", s.targets_published},
        std::pair{"targets_dropped", s.targets_dropped}, std::pair{"checked_records", s.checked_records},
        std::pair{"violation_count", s.violation_count}}) {
    put(d, key, u64(count));
  }
  put(d, "truncated", boolean(s.truncated));
  put(d, "scan_limit_hit", boolean(s.scan_limit_hit));
  put(d, "elapsed_us", optional_u64(s.elapsed_us));
  put(d, "warnings", text_list(s.warnings));
  return dict;
}

PyResult<OwnedRef> gql_index_result_to_py_dict(const GqlIndexStats& s) {
  OwnedRef dict = created(PyDict_New());
  PyObject* d = dict.get();
  put(d, "operation", make_str(s.operation));
  put(d, "indexes_ensured", u64(s.indexes_ensured));
  put(d, "indexes_dropped", u64(s.indexes_dropped));
  put(d, "indexes_returned", u64(s.indexes_returned));
  put(d, "elapsed_us", optional_u64(s.elapsed_us));
  put(d, "warnings", text_list(s.warnings));
  return dict;
}

}  // namespace velvaroot::py
