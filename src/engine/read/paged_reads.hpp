// Paged label reads: one page of a label's node ids (or records) at a time, resuming strictly after the last
// id of the previous page.
//
// A page runs the merged label scan from its resume point and stops as soon as one verified id more than
// the page needs is found, which tells whether another page exists. With prune policies the page is built
// from inner pages of four times the limit, dropping hidden ids, and then `has_more` is set whenever the
// page fills, so a following page may come back empty. Batches and result lists grow as ids arrive; a
// caller's limit never sizes an allocation.
#pragma once

#include <cstdint>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/read/read_view.hpp"
#include "engine/read/sorted_id_merge.hpp"

namespace velvaroot {

// The live nodes carrying `label`, without applying prune policies.
Result<IdPage> node_ids_with_label_page(const ReadView& view, SeqNo read_seq, LabelId label,
                                        const IdPageRequest& page);
// The same with the view's prune policies applied.
Result<IdPage> node_ids_by_labels_paged(const ReadView& view, SeqNo read_seq, LabelId label,
                                        const IdPageRequest& page);

struct NodeRecordPage {
  std::vector<NodeRecord> records;
  bool has_more = false;
  std::uint64_t last_id = 0;
};

// The records of node_ids_by_labels_paged's page, in id order.
Result<NodeRecordPage> get_nodes_by_labels_paged(const ReadView& view, SeqNo read_seq, LabelId label,
                                                 const IdPageRequest& page);

// Scan sizing from a limit: the verified ids wanted (limit + 1) and the batch size (4 x (limit + 1)), both
// saturating; without a limit no target and batches of 256.
struct PageScanSizing {
  std::uint64_t target = UINT64_MAX;
  std::uint64_t batch = 256;
};
PageScanSizing page_scan_sizing(const IdPageRequest& page) noexcept;

// Cuts `ids` (holding up to limit + 1 verified ids) into the page: more than the limit sets has_more.
IdPage cut_page(std::vector<std::uint64_t>&& ids, const IdPageRequest& page);

}  // namespace velvaroot
