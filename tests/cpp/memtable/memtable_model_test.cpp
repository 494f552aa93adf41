// Random sequences of committed ops checked against a plain model: after the run, every snapshot of every
// chain, derived index and secondary-index entry map must show exactly the state the model had at that
// sequence. Each seed runs twice: op by op, and in batches of random length applied as one call each, which
// must leave the same memtable.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <random>
#include <set>
#include <tuple>
#include <variant>

#include "common/prop_value_testing.hpp"
#include "memtable/memtable.hpp"
#include "memtable/memtable_testing.hpp"
#include "wal/wal_format.hpp"

namespace velvaroot {
namespace {

using namespace velvaroot::testing;
using Field = SecondaryIndexFieldManifest;

// Record equality that treats a NaN property as equal to the same NaN (plain == never does).
template <class Record>
bool same_record(Record a, Record b) {
  // The records are taken by value, so clearing their props here leaves the caller's copies
  // untouched. Props are compared first with identical(), then emptied so that == judges only the
  // remaining fields.
  const bool props_same = velvaroot::testing::identical(PropValue::map(a.props), PropValue::map(b.props));
  a.props.clear();
  b.props.clear();
  return props_same && a == b;
}

// Ids are drawn from 1 to 6 over 250 ops, so the same ids are written and deleted again and again,
// and most chains hold many versions.
constexpr NodeId kNodeIds = 6;
constexpr EdgeId kEdgeIds = 6;
// Keys that several nodes may ask for. free_key falls back to "own<id>" when one is taken.
const std::vector<std::string> kSharedKeys = {"x", "y", "z"};

// Holds the newest model state per id: a record or a deletion marker. An id missing from the map
// was never written, which the checks keep apart from deleted.
struct ModelState {
  std::map<NodeId, std::variant<NodeRecord, DeletionMarker>> nodes;
  std::map<EdgeId, std::variant<EdgeRecord, DeletionMarker>> edges;

  // Returns null both for an id never written and for one whose newest state is a deletion.
  const NodeRecord* live_node(NodeId id) const {
    auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : std::get_if<NodeRecord>(&it->second);
  }
  const EdgeRecord* live_edge(EdgeId id) const {
    auto it = edges.find(id);
    return it == edges.end() ? nullptr : std::get_if<EdgeRecord>(&it->second);
  }
};

// The test parameter. PrintTo lets gtest show it in failure output.
struct ModelRun {
  std::uint64_t seed = 0;
  bool batched = false;
  friend void PrintTo(const ModelRun& run, std::ostream* os) {
    *os << "seed " << run.seed << (run.batched ? " batched" : " op by op");
  }
};

class MemtableModel : public ::testing::TestWithParam<ModelRun> {
 protected:
  // Every random choice of the run comes from this generator, including the batch lengths drawn in
  // flush_batch.
  std::mt19937_64 rng{GetParam().seed};
  Memtable m;
  // run pushes one state per op, so the vector holds ops + 1 entries and states[0] is the empty
  // store before any op.
  std::vector<ModelState> states{ModelState{}};  // states[s]: the model after the op of sequence s
  // Ops of a batched run that have not yet been handed to the memtable.
  std::vector<WalSeqOp> pending;
  // The size at which the current batch is applied, redrawn after each flush.
  std::size_t batch_length = 1;
  // The estimate after the last apply. check_estimate requires it never to go down.
  std::uint64_t last_bytes = 0;

  // Applies the op at once, or, in a batched run, once the batch it joins is complete.
  void apply(WalOp op, SeqNo s) {
    // Op by op: every single apply is followed by an estimate check.
    if (!GetParam().batched) {
      m.apply_committed_op(std::move(op), s);
      check_estimate(s);
      return;
    }
    // In a batched run the estimate is only checked after the whole batch has been applied.
    pending.push_back(WalSeqOp{s, std::move(op)});
    // The batch is applied as soon as it reaches the drawn length. This can be a batch of one.
    if (pending.size() >= batch_length) flush_batch();
  }

  void flush_batch() {
    // The final flush in run finds nothing when the last op completed a batch.
    if (pending.empty()) return;
    m.apply_committed_batch(pending);
    // The last sequence is taken before clearing, for the failure message.
    const SeqNo last = pending.back().seq;
    pending.clear();
    // pick(40) yields 0..39, so batches hold 1 to 40 ops.
    batch_length = 1 + pick(40);
    check_estimate(last);
  }

  void check_estimate(SeqNo s) {
    // A fatal assertion only leaves check_estimate. run's HasFatalFailure check after each op is
    // what stops the loop.
    ASSERT_GE(m.estimated_bytes(), last_bytes) << "apply lowered the estimate at " << s;
    last_bytes = m.estimated_bytes();
  }

  // Returns a value in [0, n) by modulo. n must not be zero.
  std::uint64_t pick(std::uint64_t n) { return rng() % n; }

  // The pool of values is small. Cases 0–2 give the same numbers 0..3 as signed, unsigned and
  // floating values, case 3 a NaN (which same_record handles), and cases 4 and 5 give a string and
  // 0.5. Equal values therefore recur across nodes.
  PropValue random_v() {
    switch (pick(6)) {
      case 0: return PropValue::integer(static_cast<std::int64_t>(pick(4)));
      case 1: return PropValue::uinteger(pick(4));
      case 2: return PropValue::floating(static_cast<double>(pick(4)));
      case 3: return PropValue::floating(std::nan(""));
      case 4: return PropValue::string("s");
      default: return PropValue::floating(0.5);
    }
  }

  // A key no other live node holds under any of `ls` (the write path refuses such conflicts).
  std::string free_key(const ModelState& st, NodeId id, const NodeLabelSet& ls) {
    // One draw in three asks for "own<id>". The others ask for a shared key. "own<id>" can never
    // clash, because other nodes only ever hold shared keys or their own "own<n>".
    const std::string wanted = pick(3) == 0 ? "own" + std::to_string(id) : kSharedKeys[pick(kSharedKeys.size())];
    for (const auto& [other, v] : st.nodes) {
      const auto* r = std::get_if<NodeRecord>(&v);
      // The node's own older version does not count, since it is being replaced. Deleted nodes and
      // other keys are skipped too. Example: if node 2 is live with key "x" and labels {1}, node 4
      // asking for "x" with {1,3} gets "own4", but with {2} it gets "x".
      if (other == id || r == nullptr || r->key != wanted) continue;
      for (LabelId l : ls) {
        if (r->labels.contains(l)) return "own" + std::to_string(id);
      }
    }
    return wanted;
  }

  // Registers the indexes and then, for each sequence 1..ops, draws one op. The op is applied to
  // the memtable and mirrored into a copy of the previous model state.
  void run(SeqNo ops) {
    // check_secondary reads entries back by these ids and expects the following: 1 and 2 cover
    // label-1 nodes with "v", 3 covers label-2 nodes, 4 covers label-1 edges with "w", and 5
    // covers label-2 edges.
    m.add_index(node_property_index(1, 1, "v", SecondaryIndexKind::Equality));
    m.add_index(node_property_index(2, 1, "v", SecondaryIndexKind::Range));
    m.add_index(node_field_index(3, 2, {Field::property("v"), Field::node_metadata(NodeMetadataField::UpdatedAt)}));
    m.add_index(edge_property_index(4, 1, "w", SecondaryIndexKind::Equality));
    m.add_index(edge_field_index(5, 2, {Field::edge_metadata(EdgeMetadataField::To), Field::property("w")}));
    // The baseline is taken after index setup, so the first check compares against the estimate of
    // the empty memtable with its indexes.
    last_bytes = m.estimated_bytes();
    batch_length = 1 + pick(40);
    for (SeqNo s = 1; s <= ops; ++s) {
      // Each op works on a copy, so the states of earlier sequences stay intact for the snapshot
      // checks.
      ModelState st = states.back();
      // Eight outcomes: 0–2 put a node (3/8), 3 deletes a node, 4–6 put an edge (3/8), and 7
      // deletes an edge.
      switch (pick(8)) {
        case 0:
        case 1:
        case 2: {
          const NodeId id = 1 + pick(kNodeIds);
          std::vector<LabelId> ids;
          // Each of labels 1..3 is kept with probability one half. If none is kept, one is drawn,
          // so every node has at least one label.
          for (LabelId l = 1; l <= 3; ++l) {
            if (pick(2) == 0) ids.push_back(l);
          }
          if (ids.empty()) ids.push_back(static_cast<LabelId>(1 + pick(3)));
          // Only 100, 200 or 300 are used, so several nodes share a time in the time lists.
          NodeRecord r = node(id, {}, "", {}, 100 * static_cast<std::int64_t>(1 + pick(3)));
          r.labels = *NodeLabelSet::from_ids(ids);
          // The key is chosen after the labels, because a conflict depends on which labels the
          // node has.
          r.key = free_key(st, id, r.labels);
          if (pick(4) != 0) r.props.set("v", random_v());
          // The WalOp holds its own copy of r, so r can still be used here. The model's record
          // gets seq s, because reads return records stamped with their apply sequence.
          apply(WalOp{WalOp::Node{r}}, s);
          r.seq = s;
          st.nodes[id] = r;
          break;
        }
        case 3: {
          const NodeId id = 1 + pick(kNodeIds);
          // Deleting an id that is absent or already deleted is still applied and modelled as a
          // marker with time and sequence s.
          apply(WalOp{WalOp::DeleteNode{id, static_cast<std::int64_t>(s)}}, s);
          st.nodes[id] = DeletionMarker{static_cast<std::int64_t>(s), s};
          break;
        }
        case 4:
        case 5:
        case 6: {
          const EdgeId id = 1 + pick(kEdgeIds);
          // Endpoints 1..4 and labels 1..2 make triples collide often. An endpoint may be a node
          // never written or deleted, and from may equal to (a self loop).
          EdgeRecord r = edge(id, 1 + pick(4), 1 + pick(4), static_cast<LabelId>(1 + pick(2)));
          if (pick(3) != 0) r.props.set("w", PropValue::integer(static_cast<std::int64_t>(pick(3))));
          // The weights 0, 0.25, 0.5 and 0.75 are exact in float, so the later EXPECT_EQ on weight
          // compares exactly.
          r.weight = 0.25f * static_cast<float>(pick(4));
          r.valid_to = 1000 + static_cast<std::int64_t>(pick(3));
          bool conflict = false;  // the write path refuses a second live edge on one triple
          // Another live id on the same triple is a conflict. The same id's earlier version is
          // not.
          for (const auto& [other, v] : st.edges) {
            const auto* o = std::get_if<EdgeRecord>(&v);
            conflict |= other != id && o != nullptr && o->from == r.from && o->to == r.to && o->label_id == r.label_id;
          }
          // A different op is applied instead, so sequence s is still used and states[s] stays
          // aligned with the memtable, holding the unchanged model.
          if (conflict) {
            apply(WalOp{WalOp::EnsureEdgeLabel{"skip", 1}}, s);
            break;
          }
          apply(WalOp{WalOp::Edge{r}}, s);
          r.seq = s;
          st.edges[id] = r;
          break;
        }
        // pick result 7: delete an edge, with the same marker rules as for nodes.
        default: {
          const EdgeId id = 1 + pick(kEdgeIds);
          apply(WalOp{WalOp::DeleteEdge{id, static_cast<std::int64_t>(s)}}, s);
          st.edges[id] = DeletionMarker{static_cast<std::int64_t>(s), s};
          break;
        }
      }
      // Pushing after every op keeps states.size() == s + 1.
      states.push_back(std::move(st));
      // A failed estimate assertion ends the run early. The test then fails at its own
      // ASSERT_FALSE.
      if (HasFatalFailure()) return;
    }
    // Applies the last, incomplete batch.
    flush_batch();
  }

  // For each id 1..6 at snapshot s, compares the point reads with the model: the record, the
  // deletion marker and the deleted flag.
  void check_records(SeqNo s, const ModelState& st) {
    for (NodeId id = 1; id <= kNodeIds; ++id) {
      const auto it = st.nodes.find(id);
      const NodeRecord* live = st.live_node(id);
      const auto got = m.node_at(id, s);
      EXPECT_EQ(got.has_value(), live != nullptr) << "node " << id;
      if (got && live) {
        EXPECT_TRUE(same_record(*got, *live)) << "node " << id;
      }
      // A marker is expected only when the newest model state is a deletion. A never-written id
      // expects nullopt.
      const DeletionMarker* marker = it == st.nodes.end() ? nullptr : std::get_if<DeletionMarker>(&it->second);
      EXPECT_EQ(m.node_deletion_at(id, s), marker ? std::optional<DeletionMarker>(*marker) : std::nullopt);
      EXPECT_EQ(m.is_node_deleted_at(id, s), marker != nullptr);
    }
    for (EdgeId id = 1; id <= kEdgeIds; ++id) {
      const auto it = st.edges.find(id);
      const EdgeRecord* live = st.live_edge(id);
      const auto got = m.edge_at(id, s);
      EXPECT_EQ(got.has_value(), live != nullptr) << "edge " << id;
      if (got && live) {
        EXPECT_TRUE(same_record(*got, *live)) << "edge " << id;
      }
      // Never written maps to Absent, live maps to Live, and anything else (a marker) maps to
      // Deleted.
      const EdgePresence presence = it == st.edges.end() ? EdgePresence::Absent
                                    : live != nullptr    ? EdgePresence::Live
                                                         : EdgePresence::Deleted;
      EXPECT_EQ(m.edge_presence_at(id, s), presence) << "edge " << id;
    }
  }

  // free_key keeps at most one live node per (label, key), so the scan finds at most one match. 3
  // labels × 9 keys gives 27 lookups per snapshot.
  void check_lookups(SeqNo s, const ModelState& st) {
    std::vector<std::string> keys = kSharedKeys;
    for (NodeId id = 1; id <= kNodeIds; ++id) keys.push_back("own" + std::to_string(id));
    for (LabelId l = 1; l <= 3; ++l) {
      for (const std::string& key : keys) {
        std::pair<bool, NodeId> expected{false, 0};
        for (const auto& [id, v] : st.nodes) {
          const auto* r = std::get_if<NodeRecord>(&v);
          if (r && r->key == key && r->labels.contains(l)) expected = {true, id};
        }
        EXPECT_EQ(m.lookup_node_key(l, key, s), expected) << "label " << l << " key " << key;
      }
    }
    // Endpoints 1..4 and labels 1..2 cover every triple run can generate. The conflict rule leaves
    // at most one live edge per triple.
    for (NodeId from = 1; from <= 4; ++from) {
      for (NodeId to = 1; to <= 4; ++to) {
        for (LabelId l = 1; l <= 2; ++l) {
          std::optional<EdgeId> expected;
          for (const auto& [id, v] : st.edges) {
            const auto* r = std::get_if<EdgeRecord>(&v);
            if (r && r->from == from && r->to == to && r->label_id == l) expected = id;
          }
          const auto got = m.edge_by_triple_at(from, to, l, s);
          EXPECT_EQ(got ? std::optional<EdgeId>(got->id) : std::nullopt, expected)
              << "triple " << from << "," << to << "," << l;
        }
      }
    }
  }

  void check_derived(SeqNo s, const ModelState& st) {
    const MemtableBody& b = MemtableTestAccess::body(m);
    // Label and time lists: present exactly for the model's live items, each list strictly ascending (so
    // nothing is filed twice).
    std::set<std::pair<LabelId, NodeId>> labels_expected;
    std::set<std::tuple<LabelId, std::int64_t, NodeId>> times_expected;
    for (const auto& [id, v] : st.nodes) {
      if (const auto* r = std::get_if<NodeRecord>(&v)) {
        for (LabelId l : r->labels) {
          labels_expected.insert({l, id});
          times_expected.insert({l, r->updated_at, id});
        }
      }
    }
    std::set<std::pair<LabelId, NodeId>> labels_got;
    // Raw lists can still hold slots whose node no longer has the label at s. The strict ordering
    // is checked over all entries, stale ones included. Only visible ones are counted. Node ids
    // start at 1, so last = 0 lets the first entry pass.
    for (const auto& [label, list] : b.node_label_index) {
      NodeId last = 0;
      for (const std::uint32_t slot : list) {
        const NodeId id = node_id_of_slot(b, slot);
        EXPECT_LT(last, id) << "label list " << label;
        last = id;
        if (visible_node_of_slot(b, slot, label, s) != nullptr) labels_got.insert({label, id});
      }
    }
    std::set<std::tuple<LabelId, std::int64_t, NodeId>> times_got;
    for (const auto& [label, list] : b.node_updated_at_index) {
      std::optional<std::pair<std::int64_t, NodeId>> last;
      for (const TimeSlotList::Entry& e : list) {
        // Entries must be strictly ascending by (time, node id).
        const std::pair<std::int64_t, NodeId> key{e.time, node_id_of_slot(b, e.slot)};
        if (last) {
          EXPECT_LT(*last, key) << "time list " << label;
        }
        last = key;
        const NodeRecord* r = visible_node_of_slot(b, e.slot, label, s);
        // A stale entry for an older time of a node that is still visible is ignored. Example:
        // node 1 written with 100 and then 300 under label 1 may leave (100,1) and (300,1). Only
        // (300,1) matches the visible record.
        if (r != nullptr && r->updated_at == e.time) times_got.insert({label, e.time, key.second});
      }
    }
    // Set equality checks both directions: every live label membership is listed, and no visible
    // extra is.
    EXPECT_TRUE(labels_got == labels_expected) << "node label lists";
    EXPECT_TRUE(times_got == times_expected) << "node time lists";

    // Edge scans through the reads that use the adjacency, label and id structures.
    std::map<LabelId, std::vector<EdgeId>> edge_labels_expected;
    std::vector<EdgeId> edge_ids_expected;
    // node -> (edge id -> neighbour), per direction, leaving out neighbours deleted at s.
    std::map<NodeId, std::map<EdgeId, NodeId>> out_expected, in_expected;
    // Only an explicit marker counts as deleted. An endpoint that was never written does not hide
    // the edge from adjacency.
    auto deleted = [&](NodeId id) {
      auto it = st.nodes.find(id);
      return it != st.nodes.end() && std::holds_alternative<DeletionMarker>(it->second);
    };
    // std::map iterates in ascending id order, so the expected vectors are sorted. The scans and
    // cursors must return ids in ascending order.
    for (const auto& [id, v] : st.edges) {
      if (const auto* r = std::get_if<EdgeRecord>(&v)) {
        edge_labels_expected[r->label_id].push_back(id);
        edge_ids_expected.push_back(id);
        // An edge with a deleted endpoint leaves the adjacency expectations but stays in the label
        // and id scans.
        if (!deleted(r->from) && !deleted(r->to)) {
          out_expected[r->from][id] = r->to;
          in_expected[r->to][id] = r->from;
        }
      }
    }
    // Label 3 is never given to an edge, so the reads for it must be empty.
    for (LabelId l = 1; l <= 3; ++l) {
      const std::vector<EdgeId>& want = edge_labels_expected[l];
      EXPECT_EQ(m.edge_ids_with_label_at(l, s), want) << "edge label " << l;
      EXPECT_EQ(m.count_edges_with_label_at(l, s), want.size()) << "edge label " << l;
      std::vector<EdgeId> stepped;
      // Stepping starts from nullopt and feeds each id back as "after" until nullopt comes back.
      for (auto id = m.next_edge_id_after(l, s, std::nullopt); id; id = m.next_edge_id_after(l, s, id)) {
        stepped.push_back(*id);
      }
      EXPECT_EQ(stepped, want) << "edge label cursor " << l;
    }
    std::vector<EdgeId> scanned;
    // The no-op deleter lets the cursor borrow the fixture's memtable without taking ownership of
    // it.
    auto cursor = EdgeIdScanCursor::over_memtable(std::shared_ptr<const Memtable>(&m, [](const Memtable*) {}), s,
                                                  std::nullopt);
    // Stops when either the outer or the inner optional is empty.
    for (auto id = cursor.next(); id && *id; id = cursor.next()) scanned.push_back(**id);
    EXPECT_EQ(scanned, edge_ids_expected) << "edge id cursor";

    // Every (node, edge) pair any version ever joined, for the upper bound.
    std::map<NodeId, std::set<EdgeId>> out_ever, in_ever;
    // Takes every model state of the run, including those later than s. The bound is expected to
    // equal this count for any snapshot, or 0 if the node is deleted at s.
    for (const ModelState& any : states) {
      for (const auto& [id, v] : any.edges) {
        if (const auto* r = std::get_if<EdgeRecord>(&v)) {
          out_ever[r->from].insert(id);
          in_ever[r->to].insert(id);
        }
      }
    }
    const EdgeLabelFilter all;
    for (NodeId node = 1; node <= kNodeIds; ++node) {
      for (const Direction dir : {Direction::Outgoing, Direction::Incoming}) {
        const bool out = dir == Direction::Outgoing;
        // A node deleted at s has no neighbours in either direction.
        std::map<EdgeId, NodeId> want = deleted(node) ? std::map<EdgeId, NodeId>{}
                                                      : (out ? out_expected : in_expected)[node];
        std::map<EdgeId, NodeId> got;
        for (const NeighborHit& hit : m.neighbors_at(node, dir, all, s)) {
          // A false second value from emplace means the edge id was already listed.
          EXPECT_TRUE(got.emplace(hit.edge_id, hit.node_id).second) << "edge listed twice";
          // Each hit must name an edge live in the model at s. Its label, weight and valid_to are
          // checked against that edge.
          const auto* r = std::get_if<EdgeRecord>(&st.edges.at(hit.edge_id));
          ASSERT_NE(r, nullptr);
          EXPECT_EQ(hit.label_id, r->label_id);
          EXPECT_EQ(hit.weight, r->weight);
          EXPECT_EQ(hit.valid_to, r->valid_to);
        }
        EXPECT_EQ(got, want) << "neighbours of " << node << (out ? " out" : " in");
        std::vector<EdgeId> stepped, want_ids;
        for (const auto& [id, n] : want) want_ids.push_back(id);
        auto step = [&](std::optional<EdgeId> after) {
          return out ? m.next_out_edge_at(node, all, s, after) : m.next_in_edge_at(node, all, s, after);
        };
        for (auto id = step(std::nullopt); id; id = step(id)) stepped.push_back(*id);
        EXPECT_EQ(stepped, want_ids) << "ordered adjacency of " << node << (out ? " out" : " in");
        const NodeId one[] = {node};
        const AdjacencyCountBound bound = m.adjacency_count_upper_bound(one, dir, all, s);
        EXPECT_EQ(bound.count, deleted(node) ? 0 : (out ? out_ever : in_ever)[node].size());
      }
      // Both: each edge once, a self loop included.
      std::map<EdgeId, NodeId> both_want;
      // Merging by edge id lists a self loop, which sits in both maps, only once. Either copy
      // names the node itself.
      if (!deleted(node)) {
        both_want = out_expected[node];
        both_want.insert(in_expected[node].begin(), in_expected[node].end());
      }
      std::map<EdgeId, NodeId> both_got;
      for (const NeighborHit& hit : m.neighbors_at(node, Direction::Both, all, s)) {
        EXPECT_TRUE(both_got.emplace(hit.edge_id, hit.node_id).second) << "edge listed twice";
      }
      EXPECT_EQ(both_got, both_want) << "neighbours of " << node << " both ways";
    }
  }

  // Rebuilds, from the model's live records, the entries each of the five indexes should hold.
  // These are compared with the raw entries present at s.
  void check_secondary(SeqNo s, const ModelState& st) {
    const MemtableBody& b = MemtableTestAccess::body(m);
    std::set<std::pair<std::uint64_t, std::uint64_t>> eq_expected, eq_got, edge_eq_expected, edge_eq_got;
    std::set<std::pair<NumericRangeSortKey, std::uint64_t>> range_expected, range_got;
    std::set<std::pair<std::vector<std::uint8_t>, std::uint64_t>> field_expected, field_got, edge_field_expected,
        edge_field_got;
    const std::vector<Field> node_fields = {Field::property("v"), Field::node_metadata(NodeMetadataField::UpdatedAt)};
    const std::vector<Field> edge_fields = {Field::edge_metadata(EdgeMetadataField::To), Field::property("w")};
    for (const auto& [id, v] : st.nodes) {
      const auto* r = std::get_if<NodeRecord>(&v);
      if (r == nullptr) continue;
      const PropValue* value = r->props.find("v");
      // Label-1 nodes with "v" get an equality entry. They get a range entry only when encode
      // produces a key for the value.
      if (r->labels.contains(1) && value) {
        eq_expected.insert({equality_value_hash(*value), id});
        if (auto key = NumericRangeSortKey::encode(*value)) range_expected.insert({*key, id});
      }
      // Every label-2 node gets a field entry, even without "v". The key is computed by the
      // memtable's own function with index 3's field list.
      if (r->labels.contains(2)) field_expected.insert({Memtable::node_field_index_key(2, node_fields, *r), id});
    }
    for (const auto& [id, v] : st.edges) {
      const auto* r = std::get_if<EdgeRecord>(&v);
      if (r == nullptr) continue;
      const PropValue* w = r->props.find("w");
      // Label-1 edges with "w" get an equality entry. Every label-2 edge gets a field entry.
      if (r->label_id == 1 && w) edge_eq_expected.insert({equality_value_hash(*w), id});
      if (r->label_id == 2) edge_field_expected.insert({Memtable::edge_field_index_key(2, edge_fields, *r), id});
    }
    // Walks hash to (id, membership) and keeps pairs present at s. An index id with no entries
    // yields nothing, so the expected set must be empty then.
    auto collect_eq = [&](std::uint64_t index_id, auto& out) {
      if (!b.equality_entries.contains(index_id)) return;
      for (const auto& [hash, ids] : b.equality_entries.at(index_id)) {
        for (const auto& [id, mem] : ids) {
          if (present_at(mem, s)) out.insert({hash, id});
        }
      }
    };
    // Ordered maps key each entry by a struct holding the index key and the id. Membership is
    // filtered by present_at as for equality.
    auto collect_ordered = [&](const auto& entries, std::uint64_t index_id, auto& out) {
      if (!entries.contains(index_id)) return;
      for (const auto& [key, mem] : entries.at(index_id)) {
        if (present_at(mem, s)) out.insert({key.key, key.id});
      }
    };
    collect_eq(1, eq_got);
    collect_eq(4, edge_eq_got);
    collect_ordered(b.range_entries, 2, range_got);
    collect_ordered(b.field_index_entries, 3, field_got);
    collect_ordered(b.field_index_entries, 5, edge_field_got);
    EXPECT_TRUE(eq_got == eq_expected) << "node equality entries";
    EXPECT_TRUE(range_got == range_expected) << "node range entries";
    EXPECT_TRUE(field_got == field_expected) << "node field entries";
    EXPECT_TRUE(edge_eq_got == edge_eq_expected) << "edge equality entries";
    EXPECT_TRUE(edge_field_got == edge_field_expected) << "edge field entries";
  }
};

TEST_P(MemtableModel, EverySnapshotMatchesTheModel) {
  const SeqNo ops = 250;
  run(ops);
  ASSERT_FALSE(HasFatalFailure());
  // Snapshots 0..ops are compared with states[s]. The extra iteration reads at kLatestSeq against
  // the final state.
  for (SeqNo s = 0; s <= ops + 1; ++s) {
    const SeqNo snapshot = s == ops + 1 ? kLatestSeq : s;
    const ModelState& st = states[std::min<SeqNo>(s, ops)];
    SCOPED_TRACE("seed " + std::to_string(GetParam().seed) + (GetParam().batched ? " batched" : " op by op") +
                 ", snapshot " + std::to_string(snapshot));
    check_records(snapshot, st);
    check_lookups(snapshot, st);
    check_derived(snapshot, st);
    check_secondary(snapshot, st);
    // Stops after the first snapshot that fails.
    if (HasFailure()) return;  // one snapshot's report is enough
  }
  // Counts the final live items. The body's node count and live_edge_count must match them.
  std::uint64_t live_nodes = 0, live_edges = 0;
  for (NodeId id = 1; id <= kNodeIds; ++id) live_nodes += states.back().live_node(id) != nullptr;
  for (EdgeId id = 1; id <= kEdgeIds; ++id) live_edges += states.back().live_edge(id) != nullptr;
  EXPECT_EQ(MemtableTestAccess::body(m).node_count, live_nodes);
  EXPECT_EQ(m.live_edge_count(), live_edges);
}

// Six seeds, each run both op by op and batched: 12 runs.
std::vector<ModelRun> model_runs() {
  std::vector<ModelRun> runs;
  for (const std::uint64_t seed : {1, 2, 3, 20260512, 77, 4242}) {
    runs.push_back({seed, false});
    runs.push_back({seed, true});
  }
  return runs;
}

// Test names are the seed plus "_single" or "_batched".
INSTANTIATE_TEST_SUITE_P(Seeds, MemtableModel, ::testing::ValuesIn(model_runs()),
                         [](const ::testing::TestParamInfo<ModelRun>& info) {
                           const char* mode = info.param.batched ? "_batched" : "_single";
                           return std::to_string(info.param.seed) + mode;
                         });

}  // namespace
}  // namespace velvaroot
