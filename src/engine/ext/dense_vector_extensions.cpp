/*
 * Installs the dense HNSW hooks: the flush hook points at the graph builder, and the check wraps
 * check_dense_hnsw_meta, keeping only its error and dropping the header it returns on success.
 */
#include "engine/ext/dense_vector_extensions.hpp"

#include "vector/dense_hnsw.hpp"

namespace velvaroot {

void install_dense_vector_extensions(EngineExtensions& extensions) {
  extensions.flush_sidecar_hooks.dense_hnsw = &flush_dense_hnsw_graph;
  extensions.dense_hnsw_check = [](PayloadBytes meta, std::uint64_t graph_length, std::uint64_t dense_vector_count,
                                   const std::optional<DenseVectorConfigFields>& config) -> Status {
    auto header = check_dense_hnsw_meta(meta, graph_length, dense_vector_count, config);
    if (!header) return fail(std::move(header.error()));
    return {};
  };
}

}  // namespace velvaroot
