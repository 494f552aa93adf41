#include "memtable/memtable_vectors.hpp"

#include <algorithm>

namespace velvaroot {

DenseArenaSlot& DenseVectorArena::slot(std::size_t index) noexcept {
  return chunks_[index / kChunkSlots].slots[index % kChunkSlots];
}

DenseArenaRun DenseVectorArena::run(std::size_t i) const noexcept {
  const Chunk& c = chunks_[i];
  return DenseArenaRun{c.values.data(), c.slots.data(), c.slots.size()};
}

void DenseVectorArena::on_new_version(NodeId id, const std::vector<float>* vector, SeqNo seq) {
  if (!usable_) return;
  if (auto it = newest_.find(id); it != newest_.end()) {
    slot(it->second).until = seq;
    if (vector == nullptr) {
      newest_.erase(it);
      return;
    }
  } else if (vector == nullptr) {
    return;
  }
  if (dimension_ == 0) dimension_ = vector->size();
  if (vector->empty() || vector->size() != dimension_) {
    // Every vector of a database has its configured length; anything else leaves the search to the chains.
    usable_ = false;
    chunks_.clear();
    chunks_.shrink_to_fit();
    newest_.clear();
    slot_count_ = 0;
    return;
  }
  // A chunk grows like any vector up to its fixed slot count (readers never hold a pointer across lock
  // holds, so a move while it grows is harmless), then the next one starts.
  if (slot_count_ % kChunkSlots == 0) chunks_.emplace_back();
  Chunk& c = chunks_.back();
  c.values.insert(c.values.end(), vector->begin(), vector->end());
  c.slots.push_back(DenseArenaSlot{id, seq, std::numeric_limits<SeqNo>::max()});
  newest_[id] = slot_count_;
  ++slot_count_;
}

void SparseVectorArena::on_new_version(NodeId id, const std::vector<SparseEntry>* vector, SeqNo seq) {
  if (!usable_) return;
  if (auto it = newest_.find(id); it != newest_.end()) {
    slots_[it->second].until = seq;
    newest_.erase(it);
  }
  if (vector == nullptr || vector->empty()) return;
  if (slots_.size() >= std::numeric_limits<std::uint32_t>::max()) {
    usable_ = false;
    slots_.clear();
    slots_.shrink_to_fit();
    postings_.clear();
    newest_.clear();
    return;
  }
  const auto slot = static_cast<std::uint32_t>(slots_.size());
  slots_.push_back(DenseArenaSlot{id, seq, std::numeric_limits<SeqNo>::max()});
  for (const SparseEntry& e : *vector) postings_[e.dim].push_back(SparseArenaPosting{slot, e.value});
  newest_[id] = slot;
}

std::span<const SparseArenaPosting> SparseVectorArena::postings(std::uint32_t dim) const noexcept {
  const auto it = postings_.find(dim);
  if (it == postings_.end()) return {};
  return it->second;
}

}  // namespace velvaroot
