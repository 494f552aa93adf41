// The values behind PatchResult and TxnCommitResult: the ids a graph patch or a transaction commit wrote.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace velvaroot::py {

struct PatchResultValue {
  // In the order of the patch's upsert lists.
  std::vector<std::uint64_t> node_ids;
  std::vector<std::uint64_t> edge_ids;
};

struct TxnCommitResultValue {
  std::vector<std::uint64_t> node_ids;
  std::vector<std::uint64_t> edge_ids;
  // Hash maps: the dicts Python gets have no defined key order, and callers may not rely on one.
  std::unordered_map<std::string, std::uint64_t> node_aliases;
  std::unordered_map<std::string, std::uint64_t> edge_aliases;
};

}  // namespace velvaroot::py
