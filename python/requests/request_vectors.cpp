/*
 * Turns the bound arguments of vector_search into a VectorSearchRequest in two passes. First,
 * every argument is converted by the shared argument helpers, each reporting its own error under
 * its parameter name. Only then are the words and combinations judged. Slot gives each parameter's
 * index in the BoundArguments, so its order must follow kVectorSearchDoc's signature. The scope
 * arguments are held in locals and reach the request only when a start node is given, and the
 * function keeps no state between calls.
 */
#include "requests/request_vectors.hpp"

#include <fmt/core.h>

#include "requests/graph_args.hpp"
#include "core/py_convert.hpp"
#include "requests/request_inputs.hpp"
#include "requests/request_labels.hpp"
#include "core/velvaroot_args.hpp"

namespace velvaroot::py {

namespace {

// Argument slots, in the order of the text signature.
enum Slot : std::size_t {
  // Each enumerator's value is its position, so inserting or reordering one shifts every later
  // slot and reads the wrong argument.
  kMode,
  kK,
  kDenseQuery,
  kSparseQuery,
  kLabelFilter,
  kEfSearch,
  kScopeStart,
  kScopeMaxDepth,
  kScopeDirection,
  kScopeEdgeLabels,
  kScopeAtEpoch,
  kDenseWeight,
  kSparseWeight,
  kFusionMode,
};

// A null slot and an explicit None both count as not given, so optional arguments behave the same
// whether omitted or passed as None.
bool given(PyObject* object) noexcept { return object != nullptr && object != Py_None; }

PyResult<std::optional<float>> optional_f32_arg(PyObject* object, std::string_view name) {
  PyResult<std::optional<double>> value = optional_f64_arg(object, name);
  VR_TRY(value);
  if (!*value) return std::optional<float>{};
  return std::optional<float>{static_cast<float>(**value)};
}

}  // namespace

PyResult<VectorSearchRequest> parse_vector_search_request(const BoundArguments& a) {
  VectorSearchRequest request;
  // The mode is only converted here. Its word is judged after every other argument has converted,
  // so mode='x' together with k='a' reports k's error first.
  PyResult<std::string> mode = str_arg(a[kMode], "mode");
  VR_TRY(mode);
  PyResult<std::uint64_t> k = id_arg(a[kK], "k");
  VR_TRY(k);
  request.k = *k;
  // The extractor's error is wrapped by argument_error so the message names dense_query.
  if (given(a[kDenseQuery])) {
    PyResult<std::vector<float>> dense = extract_dense_vector(a[kDenseQuery]);
    if (!dense) return py_fail(argument_error("dense_query", std::move(dense.error())));
    request.dense_query = std::move(*dense);
  }
  if (given(a[kSparseQuery])) {
    // ExcClass::TypeError selects the exception class handed to the sparse extractor, and its
    // error is wrapped to name sparse_query.
    PyResult<std::vector<SparseEntry>> sparse = extract_sparse_vector(a[kSparseQuery], ExcClass::TypeError);
    if (!sparse) return py_fail(argument_error("sparse_query", std::move(sparse.error())));
    request.sparse_query = std::move(*sparse);
  }
  PyResult<std::optional<std::uint64_t>> ef_search = optional_u64_arg(a[kEfSearch], "ef_search");
  VR_TRY(ef_search);
  request.ef_search = *ef_search;
  // The scope pieces are kept in locals rather than in the request, because they apply only when a
  // start node is present.
  PyResult<std::optional<std::uint64_t>> start = optional_u64_arg(a[kScopeStart], "scope_start_node_id");
  VR_TRY(start);
  PyResult<std::optional<std::uint32_t>> max_depth = optional_u32_arg(a[kScopeMaxDepth], "scope_max_depth");
  VR_TRY(max_depth);
  PyResult<std::optional<std::string>> direction = optional_str_arg(a[kScopeDirection], "scope_direction");
  VR_TRY(direction);
  std::optional<std::vector<std::string>> edge_labels;
  if (given(a[kScopeEdgeLabels])) {
    PyResult<std::vector<std::string>> labels = edge_label_filter_arg(a[kScopeEdgeLabels], "scope_edge_label_filter");
    VR_TRY(labels);
    edge_labels = std::move(*labels);
  }
  PyResult<std::optional<std::int64_t>> at_epoch = optional_time_arg(a[kScopeAtEpoch], "scope_at_epoch");
  VR_TRY(at_epoch);
  PyResult<std::optional<float>> dense_weight = optional_f32_arg(a[kDenseWeight], "dense_weight");
  VR_TRY(dense_weight);
  request.dense_weight = *dense_weight;
  PyResult<std::optional<float>> sparse_weight = optional_f32_arg(a[kSparseWeight], "sparse_weight");
  VR_TRY(sparse_weight);
  request.sparse_weight = *sparse_weight;
  PyResult<std::optional<std::string>> fusion = optional_str_arg(a[kFusionMode], "fusion_mode");
  VR_TRY(fusion);

  // An unknown word yields an empty optional, which becomes the ValueError that quotes the word
  // back.
  const std::optional<VectorSearchMode> parsed_mode = vector_search_mode_from_text(*mode);
  if (!parsed_mode) {
    return py_fail(
        lazy_value_error(fmt::format("Invalid mode '{}'. Must be 'dense', 'sparse', or 'hybrid'.", *mode)));
  }
  request.mode = *parsed_mode;
  if (given(a[kLabelFilter])) {
    PyResult<NodeLabelFilter> filter = parse_label_filter(a[kLabelFilter], "vector_search label_filter");
    VR_TRY(filter);
    request.label_filter = std::move(*filter);
  }
  // An unknown fusion word leaves request.fusion_mode empty, and that empty value is the failure
  // test. Without fusion_mode the field keeps its default.
  if (*fusion) {
    request.fusion_mode = vector_fusion_mode_from_text(**fusion);
    if (!request.fusion_mode) {
      return py_fail(lazy_value_error(fmt::format(
          "Invalid fusion_mode '{}'. Must be 'weighted_rank', 'reciprocal_rank', or 'weighted_score'.", **fusion)));
    }
  }
  // For example, scope_start_node_id=7 without scope_max_depth fails, while scope_max_depth=2
  // alone is dropped along with the other scope arguments.
  if (*start) {
    if (!*max_depth) {
      return py_fail(lazy_value_error_static("scope_max_depth is required when scope_start_node_id is provided"));
    }
    VectorSearchScope scope;
    scope.start_node_id = **start;
    scope.max_depth = **max_depth;
    // Without a direction word, scope.direction keeps VectorSearchScope's default.
    if (*direction) {
      PyResult<Direction> parsed = direction_from_text(**direction);
      VR_TRY(parsed);
      scope.direction = *parsed;
    }
    // An omitted filter stays an empty optional, while a given [] is an engaged empty list, so the
    // two remain distinct.
    scope.edge_label_filter = std::move(edge_labels);
    scope.at_epoch = *at_epoch;
    request.scope = std::move(scope);
  }
  return request;
}

}  // namespace velvaroot::py
