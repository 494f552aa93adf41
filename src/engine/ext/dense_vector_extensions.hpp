// The vector layer's dense HNSW hooks: the flush's (and compaction's) graph build with its two files, and
// the check of those files when a segment opens.
#pragma once

#include "engine/engine_extensions.hpp"

namespace velvaroot {

// Sets flush_sidecar_hooks.dense_hnsw and dense_hnsw_check; other hooks are left as they are.
void install_dense_vector_extensions(EngineExtensions& extensions);

}  // namespace velvaroot
