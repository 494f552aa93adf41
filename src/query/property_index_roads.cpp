// The index roads of the property finds. Equality finds go through the declared equality indexes' sidecars
// when a Ready declaration covers them. Range finds have no sidecar road yet: no declaration covers them and
// every range find answers by its label scan, which gives the same ids in the same order a Ready index must.
#include "query/index_lookups.hpp"
#include "query/property_finds.hpp"
#include "query/range_finds.hpp"

namespace velvaroot {

Result<EqualityIndexAnswer> equality_index_road(const ReadView& view, SeqNo read_seq,
                                                const EqualityFindRequest& request) {
  return equality_index_road_through_sidecars(view, read_seq, request);
}

Result<RangeIndexAnswer> range_index_road(const ReadView& view, SeqNo read_seq, const RangeFindRequest& request) {
  return range_index_road_through_sidecars(view, read_seq, request);
}

}  // namespace velvaroot
