/*
 * Tests the flush's sidecar builders and the core flush that drives them. Node records become key
 * memberships, label groups and time entries. Edge records become adjacency groups, label groups,
 * triple rows and per-edge sidecar lists. The results go straight to the payload writers, which
 * refuse out-of-order input, so their acceptance proves the order. Other tests check that encoding
 * components ahead and installing them matches direct writing, plus stat merging, declaration
 * partitioning, the degree sidecar file, and the errors and files flush_write_core_components
 * produces through its hooks.
 */
#include "segment/flush_sidecars.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common/cpu_pool.hpp"
#include "common/file_io_fault.hpp"
#include "segment/component_writer.hpp"
#include "segment/core_record_writer.hpp"
#include "segment/degree_sidecar.hpp"
#include "segment/flush_testing.hpp"
#include "segment/node_index_components.hpp"

namespace velvaroot {
namespace {

using testing::edge;
using testing::node;

// ---- Node index lists ----------------------------------------------------------------------------------

TEST(FlushNodeIndexLists, OrdersKeysByUnsignedBytesAndTimesSigned) {
  // node(id, labels, key, props, timestamp), as the lists read them. Node 5 carries labels 3 and 7
  // and so appears under each. Node 9's timestamp -5 sorts before the 100s, because timestamps
  // compare signed.
  std::vector<NodeRecord> nodes{node(2, {3}, "ab", {}, 100), node(5, {3, 7}, "k", {}, 100),
                                node(9, {3}, "abc", {}, -5), node(4, {7}, "", {}, 100),
                                node(6, {3}, "\xff", {}, 100), node(8, {3}, "z", {}, 100)};
  const NodeIndexLists lists = flush_node_index_lists(nodes);

  std::vector<std::tuple<LabelId, std::string, NodeId>> keys;
  for (const auto& m : lists.key_memberships) keys.emplace_back(m.label, m.key, m.node_id);
  // A prefix comes first; 0xff is above every ASCII byte; a larger label follows every key of a smaller one.
  const std::vector<std::tuple<LabelId, std::string, NodeId>> want_keys{
      {3, "ab", 2}, {3, "abc", 9}, {3, "k", 5}, {3, "z", 8}, {3, "\xff", 6}, {7, "", 4}, {7, "k", 5}};
  EXPECT_EQ(keys, want_keys);

  // Label groups list each label's node ids in ascending order.
  const std::vector<LabelGroup> want_groups{{3, {2, 5, 6, 8, 9}}, {7, {4, 5}}};
  EXPECT_EQ(lists.label_groups, want_groups);

  std::vector<std::tuple<LabelId, std::int64_t, NodeId>> times;
  for (const auto& t : lists.time_entries) times.emplace_back(t.label, t.timestamp, t.node_id);
  const std::vector<std::tuple<LabelId, std::int64_t, NodeId>> want_times{
      {3, -5, 9}, {3, 100, 2}, {3, 100, 5}, {3, 100, 6}, {3, 100, 8}, {7, 100, 4}, {7, 100, 5}};
  EXPECT_EQ(times, want_times);

  // The writers that check these orders accept the lists as they come.
  std::vector<std::uint8_t> sink_bytes;
  // All three writers share one sink; only their acceptance is checked, not the bytes.
  VectorPayloadSink sink(sink_bytes);
  EXPECT_TRUE(write_key_index_payload(lists.key_memberships, sink));
  EXPECT_TRUE(write_label_index_payload(lists.label_groups, sink));
  EXPECT_TRUE(write_timestamp_index_payload(lists.time_entries, sink));
}

TEST(FlushNodeIndexLists, TwoLiveNodesUnderOneKeyAreRefusedByTheWriter) {
  // The builder keeps both memberships. Refusing a duplicate key under one label is left to
  // write_key_index_payload.
  std::vector<NodeRecord> nodes{node(1, {3}, "same"), node(2, {3}, "same")};
  const NodeIndexLists lists = flush_node_index_lists(nodes);
  std::vector<std::uint8_t> bytes;
  VectorPayloadSink sink(bytes);
  auto written = write_key_index_payload(lists.key_memberships, sink);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "duplicate live node key membership for label 3 and key 'same'");
}

// ---- Edge index structures -----------------------------------------------------------------------------

TEST(FlushEdgeIndexStructures, GroupsAdjacencyByNodeAndLabel) {
  EdgeRecord e9 = edge(9, 1, 2, 5);
  EdgeRecord e4 = edge(4, 1, 2, 5);
  EdgeRecord loop = edge(7, 3, 3, 1);
  // valid_to -1 on the self-loop must reach its posting unchanged.
  loop.valid_to = -1;
  EdgeRecord other_label = edge(2, 1, 3, 8);
  // Edge 5 runs from node 2 to node 1 with a NaN weight. It still gets postings, a triple row and
  // time entries, but no weight entry.
  EdgeRecord nan_weight = edge(5, 2, 1, 5);
  nan_weight.weight = std::numeric_limits<float>::quiet_NaN();
  std::vector<EdgeRecord> edges{other_label, e4, nan_weight, loop, e9};  // sorted by id, as a snapshot is
  const EdgeIndexInput out = flush_edge_index_structures(edges);

  // Reduces groups to (node, label, edge ids) so both directions can be compared as plain tuples.
  auto groups_of = [](const std::vector<AdjacencyGroup>& groups) {
    std::vector<std::tuple<NodeId, LabelId, std::vector<EdgeId>>> shape;
    for (const auto& g : groups) {
      std::vector<EdgeId> ids;
      for (const auto& p : g.postings) ids.push_back(p.edge_id);
      shape.emplace_back(g.node_id, g.label_id, ids);
    }
    return shape;
  };
  using Shape = std::vector<std::tuple<NodeId, LabelId, std::vector<EdgeId>>>;
  // Out groups key on from and in groups on to. Edge 5 (2 to 1) is node 1's only in posting under
  // label 5, while edges 4 and 9 (both 1 to 2) share the (2, 5) in group.
  EXPECT_EQ(groups_of(out.adjacency_out), (Shape{{1, 5, {4, 9}}, {1, 8, {2}}, {2, 5, {5}}, {3, 1, {7}}}));
  EXPECT_EQ(groups_of(out.adjacency_in), (Shape{{1, 5, {5}}, {2, 5, {4, 9}}, {3, 1, {7}}, {3, 8, {2}}}));

  // The self-loop's posting keeps valid_to -1 as it is (the encoder keeps it apart from an open end).
  EXPECT_EQ(out.adjacency_out[3].postings[0].valid_to, -1);
  // adjacency_out[3] is the (3, 1) group, and a self-loop's neighbor is the node itself. The (1,
  // 5) in group's neighbor is 2, the edge's source.
  EXPECT_EQ(out.adjacency_out[3].postings[0].neighbor_id, 3u);
  EXPECT_EQ(out.adjacency_in[0].postings[0].neighbor_id, 2u);

  // Label groups here hold edge ids per label, in ascending order.
  const std::vector<LabelGroup> want_labels{{1, {7}}, {5, {4, 5, 9}}, {8, {2}}};
  EXPECT_EQ(out.label_groups, want_labels);
  const std::vector<EdgeTripleRow> want_triples{{1, 2, 5, 4}, {1, 2, 5, 9}, {1, 3, 8, 2}, {2, 1, 5, 5}, {3, 3, 1, 7}};
  // Triple rows sort by (from, to, label, edge id), so 4 and 9 sit together and edge 2 follows
  // them on to = 3.
  EXPECT_EQ(out.triple_rows, want_triples);
  EXPECT_EQ(out.sidecar_entries.weight.size(), 4u) << "a NaN weight has no weight entry";
  EXPECT_EQ(out.sidecar_entries.valid_to.size(), 5u);

  // Offsets and orders are what the payload writers demand.
  std::vector<std::uint8_t> bytes;
  VectorPayloadSink sink(bytes);
  // The writers refuse any group order, offset or entry order the builder got wrong.
  EXPECT_TRUE(write_adjacency_postings_payload(out.adjacency_out, sink));
  EXPECT_TRUE(write_adjacency_index_payload(out.adjacency_in, sink));
  EXPECT_TRUE(write_edge_triple_index_payload(out.triple_rows, sink));
  EXPECT_TRUE(write_edge_weight_index_payload(out.sidecar_entries.weight, sink));
  EXPECT_TRUE(write_edge_time_index_payload(out.sidecar_entries.valid_to, sink));
}

// A hub's postings and every per-edge list are held until the writers finish, so each is sized once to its
// length: growth by doubling would leave up to half of each unused (and hold two buffers while it grows).
// The edges given as fields build the same structures as the same edges given as records.
TEST(FlushEdgeIndexStructures, ListsAreSizedToTheirLengthAndFieldsMatchRecords) {
  std::vector<EdgeRecord> edges;
  // The 1000 edges split three ways. Every tenth id (100 edges) goes from node 2 to 3 under label
  // 6, the other even ids (400) from hub 1 to 4, and the odd ids (500) from 4 to 1. That gives the
  // three out groups (1, 5), (2, 6) and (4, 5).
  for (EdgeId id = 1; id <= 1000; ++id) {
    // Node 1 is a hub of label 5 in both directions; every tenth edge also goes elsewhere under label 6.
    edges.push_back(id % 10 == 0 ? edge(id, 2, 3, 6) : id % 2 == 0 ? edge(id, 1, 4, 5) : edge(id, 4, 1, 5));
  }
  const EdgeIndexInput out = flush_edge_index_structures(edges);
  ASSERT_EQ(out.adjacency_out.size(), 3u);
  for (const std::vector<AdjacencyGroup>* groups : {&out.adjacency_out, &out.adjacency_in}) {
    EXPECT_EQ(groups->capacity(), groups->size());
    for (const AdjacencyGroup& g : *groups) {
      EXPECT_EQ(g.postings.capacity(), g.postings.size()) << "node " << g.node_id << " label " << g.label_id;
    }
  }
  // The first out group is node 1 under label 5, holding the 400 even ids not divisible by ten.
  EXPECT_EQ(out.adjacency_out[0].postings.size(), 400u);
  for (const LabelGroup& g : out.label_groups) EXPECT_EQ(g.ids.capacity(), g.ids.size());
  // Every edge gets a triple row and an entry in each time list, so those lists must have room for
  // exactly 1000 and no more.
  EXPECT_EQ(out.triple_rows.capacity(), edges.size());
  EXPECT_EQ(out.sidecar_entries.updated_at.capacity(), edges.size());
  EXPECT_EQ(out.sidecar_entries.valid_to.capacity(), edges.size());

  // This overload takes a count and a callback that builds the fields of edge i. It must give the
  // same structures, compared field by field below.
  const EdgeIndexInput from_fields = flush_edge_index_structures(edges.size(), [&](std::size_t i) {
    const EdgeRecord& e = edges[i];
    return EdgeIndexFields{.id = e.id,
                           .from = e.from,
                           .to = e.to,
                           .label_id = e.label_id,
                           .weight = e.weight,
                           .updated_at = e.updated_at,
                           .valid_from = e.valid_from,
                           .valid_to = e.valid_to};
  });
  EXPECT_EQ(from_fields.adjacency_out, out.adjacency_out);
  EXPECT_EQ(from_fields.adjacency_in, out.adjacency_in);
  EXPECT_EQ(from_fields.label_groups, out.label_groups);
  EXPECT_EQ(from_fields.triple_rows, out.triple_rows);
  EXPECT_EQ(from_fields.sidecar_entries.weight, out.sidecar_entries.weight);
  EXPECT_EQ(from_fields.sidecar_entries.valid_from, out.sidecar_entries.valid_from);
}

// Each direction's groups hold every edge once, ordered by (node, label) and within a group by edge id,
// with the posting fields of that edge, whatever order the edges come in. Checked against a plain model on
// random multigraphs (parallel edges, self-loops, several labels), given in shuffled order.
TEST(FlushEdgeIndexStructures, AdjacencyMatchesAModelForShuffledEdges) {
  using Posting = std::tuple<EdgeId, NodeId, std::int64_t, std::uint32_t, std::int64_t>;
  using Model = std::map<std::pair<NodeId, LabelId>, std::vector<Posting>>;
  // Rebuilds a model from the groups, keeping postings in their stored order. The map itself
  // imposes (node, label) order, so group order is left to the writers at the end.
  const auto shape = [](const std::vector<AdjacencyGroup>& groups) {
    Model got;
    for (const AdjacencyGroup& g : groups) {
      auto& list = got[{g.node_id, g.label_id}];
      for (const AdjacencyPosting& p : g.postings) {
        list.emplace_back(p.edge_id, p.neighbor_id, p.valid_from, p.weight_bits, p.valid_to);
      }
    }
    return got;
  };
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    std::vector<EdgeRecord> edges;
    Model want_out;
    Model want_in;
    for (EdgeId id = 1; id <= 700; ++id) {
      // Ids step by three so they are not dense. Twelve nodes and three labels over 700 edges make
      // parallel edges and self-loops common.
      EdgeRecord e = edge(id * 3, rng() % 12, rng() % 12, 1 + rng() % 3);
      e.valid_from = static_cast<std::int64_t>(rng() % 50) - 25;
      // About one edge in four gets valid_to -1, the value that must stay apart from an open end.
      e.valid_to = rng() % 4 == 0 ? -1 : static_cast<std::int64_t>(rng() % 100);
      // Weights are quarters from 0 to 2 and are compared by bit pattern.
      e.weight = static_cast<float>(rng() % 9) / 4.0f;
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(e.weight);
      // Ids are generated ascending, so each model list is already in edge-id order, the order a
      // group's postings must have.
      want_out[{e.from, e.label_id}].emplace_back(e.id, e.to, e.valid_from, bits, e.valid_to);
      want_in[{e.to, e.label_id}].emplace_back(e.id, e.from, e.valid_from, bits, e.valid_to);
      edges.push_back(std::move(e));
    }
    // Shuffling with the seeded generator keeps each seed's run repeatable.
    std::shuffle(edges.begin(), edges.end(), rng);
    const EdgeIndexInput out = flush_edge_index_structures(edges);
    EXPECT_EQ(shape(out.adjacency_out), want_out) << "seed " << seed;
    EXPECT_EQ(shape(out.adjacency_in), want_in) << "seed " << seed;
    // The groups come in (node, label) order with offsets the writers accept.
    std::vector<std::uint8_t> bytes;
    VectorPayloadSink sink(bytes);
    EXPECT_TRUE(write_adjacency_postings_payload(out.adjacency_out, sink)) << "seed " << seed;
    EXPECT_TRUE(write_adjacency_index_payload(out.adjacency_in, sink)) << "seed " << seed;
  }
}

// A flush writes the edge index components while it builds them, one structure at a time. The container
// must come out byte for byte as when every structure is built first and then written: the stored bytes
// may not depend on how much the flush held at once.
TEST(FlushEdgeIndexComponents, BuildingWhileWritingGivesTheSameContainer) {
  std::vector<EdgeRecord> hub;
  for (EdgeId id = 1; id <= 600; ++id) {
    // Node 7 is a hub. Every third edge leaves it for id % 11 under label 2, and the rest enter it
    // from id % 13 under label 4. Weights run from -2 to 2 with every seventh NaN, and updated_at
    // goes negative.
    EdgeRecord e = id % 3 == 0 ? edge(id, 7, id % 11, 2) : edge(id, id % 13, 7, 4);
    e.weight = static_cast<float>(id % 5) - 2.0f;
    e.updated_at = static_cast<std::int64_t>(id * 37 % 101) - 50;
    e.valid_from = static_cast<std::int64_t>(id % 4);
    if (id % 7 == 0) e.weight = std::numeric_limits<float>::quiet_NaN();
    hub.push_back(e);
  }
  EdgeRecord loop = edge(3, 5, 5, 1);
  loop.valid_to = -1;
  // Enough edges that the larger payloads span several encoded chunks and the sorts split on the pool.
  std::vector<EdgeRecord> many;
  for (EdgeId id = 1; id <= 70'000; ++id) {
    // From and to ids spread over up to 5003 and 4999 nodes, and labels cycle through 1 to 3.
    EdgeRecord e = edge(id, 1 + id * 7919 % 5003, 1 + id * 104729 % 4999, static_cast<LabelId>(1 + id % 3));
    e.updated_at = static_cast<std::int64_t>(id * 31 % 977);
    many.push_back(e);
  }
  const struct {
    const char* name;
    std::vector<EdgeRecord> edges;  // ascending id, as a snapshot is
  } cases[] = {
      {"no edges", {}},
      {"one self-loop", {loop}},
      {"parallel edges and three labels", {edge(1, 1, 2, 5), edge(2, 1, 2, 5), loop, edge(4, 2, 1, 8)}},
      {"a hub in both directions, NaN weights, negative times", hub},
      {"70000 edges", many},
  };
  SegmentSourceDigests sources;
  for (std::size_t g = 0; g < sources.groups.size(); ++g) sources.groups[g] = sha256_digest(std::string(g + 3, 's'));
  // Writes one container into dir using body, then returns the durable segment.core bytes with the
  // component records. A failed finish gives an empty list, so the comparisons below still run.
  const auto write = [&](FaultInjectingFileSystem& fs, const std::string& dir, auto&& body) {
    EXPECT_TRUE(fs.create_dir(dir, true));
    auto container = PackedCoreContainer::create(fs, dir, 9);
    EXPECT_TRUE(container);
    EXPECT_TRUE(body(*container));
    auto records = std::move(*container).finish();
    EXPECT_TRUE(records);
    std::vector<SegmentComponentRecord> listed;
    if (records) listed = std::move(*records);
    return std::pair(fs.durable_contents(dir + "/segment.core"), std::move(listed));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultInjectingFileSystem fs;
    // Reference run: every structure is built first, then written by write_edge_index_sidecars.
    const auto built_first = write(fs, "/db/a", [&](PackedCoreContainer& container) {
      return write_edge_index_sidecars(container, sources, flush_edge_index_structures(c.edges));
    });
    // The flush paths take pointers into the case's edges rather than copies of them.
    std::vector<const EdgeRecord*> in_place;
    for (const EdgeRecord& e : c.edges) in_place.push_back(&e);
    // One structure at a time, then the four structures side by side on the pool, each encoded ahead of
    // the container and added in order: all ten at once, or as the flush does, the core group and then the
    // metadata group, each payload given back once it is in the container.
    int run = 0;
    for (CpuThreadPool* pool : {static_cast<CpuThreadPool*>(nullptr), &cpu_thread_pool()}) {
      for (const bool by_group : {false, true}) {
        SCOPED_TRACE(pool == nullptr ? "serial" : "pool");
        SCOPED_TRACE(by_group ? "core group, then metadata group" : "all at once");
        const auto built_while_writing =
            write(fs, "/db/run" + std::to_string(++run), [&](PackedCoreContainer& container) -> Status {
              // Either all ten components go in one call, or Core then Metadata are each encoded
              // into a list and installed: six components for the core set, four for the metadata
              // set.
              if (!by_group) return write_flush_edge_index_components(container, sources, in_place, pool);
              for (const EdgeIndexSet set : {EdgeIndexSet::Core, EdgeIndexSet::Metadata}) {
                auto encoded = encode_flush_edge_index_components(in_place, pool, set);
                if (!encoded) return fail(std::move(encoded.error()));
                EXPECT_EQ(encoded->size(), set == EdgeIndexSet::Core ? 6u : 4u);
                if (auto s = install_index_components(container, sources, *encoded); !s) return s;
                // Install must leave each encoded payload with no chunks; this is checked after
                // the whole set is installed.
                for (const EncodedIndexComponent& c : *encoded) {
                  EXPECT_TRUE(c.payload.chunks().empty()) << c.kind.text() << " payload still held after install";
                }
              }
              return {};
            });
        ASSERT_TRUE(built_first.first && built_while_writing.first);
        // Both the bytes and the records must match. The records are compared one by one so that a
        // failure names the kind that differs.
        EXPECT_TRUE(*built_first.first == *built_while_writing.first) << "segment.core bytes differ";
        ASSERT_EQ(built_first.second.size(), built_while_writing.second.size());
        for (std::size_t i = 0; i < built_first.second.size(); ++i) {
          EXPECT_TRUE(built_first.second[i] == built_while_writing.second[i]) << built_first.second[i].kind.text();
        }
      }
    }
  }
}

// The node index components encoded ahead of the container and added later are those the direct writer
// streams into it; an error is the writer's own.
TEST(FlushNodeIndexComponents, EncodedAheadGiveTheSameContainerAndErrors) {
  SegmentSourceDigests sources;
  // Group g's digest is of g+5 copies of 'n', so the digests differ per group.
  for (std::size_t g = 0; g < sources.groups.size(); ++g) sources.groups[g] = sha256_digest(std::string(g + 5, 'n'));
  std::vector<NodeRecord> nodes;
  for (NodeId id = 1; id <= 3000; ++id) {
    // Each node carries label 9 plus one label from 1 to 4, and a timestamp from -8 to 8. Its key
    // is key-(id*7 mod 3001). Since 7 does not divide 3001, the 3000 keys are all distinct and the
    // writer refuses none.
    nodes.push_back(node(id, {static_cast<LabelId>(1 + id % 4), 9}, "key-" + std::to_string(id * 7 % 3001), {},
                         static_cast<std::int64_t>(id % 17) - 8));
  }
  FaultInjectingFileSystem fs;
  const NodeIndexLists lists = flush_node_index_lists(nodes);
  const auto write = [&](const std::string& dir, auto&& body) {
    auto container = PackedCoreContainer::create(fs, dir, 4);
    EXPECT_TRUE(container);
    EXPECT_TRUE(body(*container));
    auto records = std::move(*container).finish();
    EXPECT_TRUE(records);
    return std::pair(fs.durable_contents(dir + "/segment.core"),
                     records ? *records : std::vector<SegmentComponentRecord>{});
  };
  // direct streams the lists into the container with write_node_index_sidecars; encoded builds the
  // components first and then installs them.
  const auto direct =
      write("/db/a", [&](PackedCoreContainer& c) { return write_node_index_sidecars(c, sources, lists); });
  const auto encoded = write("/db/b", [&](PackedCoreContainer& c) -> Status {
    auto components = encode_node_index_components(lists);
    if (!components) return fail(std::move(components.error()));
    return install_index_components(c, sources, *components);
  });
  ASSERT_TRUE(direct.first && encoded.first);
  EXPECT_TRUE(*direct.first == *encoded.first) << "segment.core bytes differ";
  // The direct writer records four node index components.
  ASSERT_EQ(direct.second.size(), 4u);
  EXPECT_TRUE(direct.second == encoded.second);

  // The duplicate surfaces from encode_node_index_components, with the writer's message, before
  // any container is involved.
  const std::vector<NodeRecord> twins{node(1, {3}, "same"), node(2, {3}, "same")};
  auto refused = encode_node_index_components(flush_node_index_lists(twins));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "duplicate live node key membership for label 3 and key 'same'");
}

// ---- Declarations and statistics -----------------------------------------------------------------------

TEST(FlushSidecarOutputs, AppendSortsStablyByIndexIdThenKind) {
  // Each entry carries an int tag in stats, so its place after the merge can be read back.
  auto entry = [](std::uint64_t id, SecondaryIndexKind kind, int tag) {
    return IndexPlannerStatsEntry{.index_id = id, .kind = kind, .stats = tag};
  };
  using K = SecondaryIndexKind;
  SidecarOutputs a;
  a.equality_index_stats = {entry(9, K::Equality, 1), entry(3, K::Equality, 2)};
  a.compound_index_stats = {entry(7, K::Range, 3)};
  SidecarOutputs b;
  b.equality_index_stats = {entry(5, K::Equality, 4), entry(3, K::Equality, 5)};
  b.compound_index_stats = {entry(7, K::Equality, 6), entry(2, K::Range, 7)};
  b.range_index_stats = {entry(1, K::Range, 8)};
  // Per the expectations below, b's entries go after a's, each list is stable-sorted by (index id,
  // kind), and b is emptied.
  sidecar_outputs_append(a, b);

  auto tags = [](const std::vector<IndexPlannerStatsEntry>& list) {
    std::vector<int> out;
    for (const auto& e : list) out.push_back(std::any_cast<int>(e.stats));
    return out;
  };
  // The equality list before sorting is 9:1, 3:2, 5:4, 3:5. The two id-3 entries keep their
  // a-then-b order, giving tags 2, 5, 4, 1.
  EXPECT_EQ(tags(a.equality_index_stats), (std::vector<int>{2, 5, 4, 1})) << "equal ids keep their order";
  EXPECT_EQ(tags(a.compound_index_stats), (std::vector<int>{7, 6, 3})) << "(7, Equality) before (7, Range)";
  EXPECT_EQ(tags(a.range_index_stats), (std::vector<int>{8}));
  EXPECT_TRUE(b.equality_index_stats.empty() && b.range_index_stats.empty() && b.compound_index_stats.empty());
}

TEST(FlushSidecarOutputs, PartitionKeepsDeclarationOrderPerSideAndKind) {
  using K = SecondaryIndexKind;
  std::vector<SecondaryIndexManifestEntry> decls{
      testing::node_property_index(4, 1, "a", K::Range),  testing::edge_property_index(2, 1, "b", K::Equality),
      testing::node_field_index(8, 1, {SecondaryIndexFieldManifest::property("c")}),
      testing::node_property_index(1, 1, "d", K::Equality), testing::edge_field_index(6, 1, {})};
  // Per the expectations, node field index 8 is filed with node equality and edge field index 6
  // with edge range. Within each list, declarations keep their given order, so 8 precedes 1.
  const DeclarationPartition p = partition_declarations(decls);
  auto ids = [](const std::vector<const SecondaryIndexManifestEntry*>& list) {
    std::vector<std::uint64_t> out;
    for (const auto* d : list) out.push_back(d->index_id);
    return out;
  };
  EXPECT_EQ(ids(p.node_equality), (std::vector<std::uint64_t>{8, 1}));
  EXPECT_EQ(ids(p.node_range), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(ids(p.edge_equality), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(ids(p.edge_range), (std::vector<std::uint64_t>{6}));
}

// ---- Degree sidecar ------------------------------------------------------------------------------------

class FlushDegreeSidecar : public ::testing::Test {
 protected:
  // Writes the degree sidecar into /seg of the fault-injecting file system. payload reads the
  // written degree_delta.dat back.
  Result<SegmentComponentRecord> write(std::span<const DegreeEntry> entries) {
    return flush_write_degree_sidecar(fs_, "/seg", 4, entries, sources_);
  }
  std::vector<std::uint8_t> payload() { return testing::read_component_file(fs_, "/seg/degree_delta.dat"); }

  FaultInjectingFileSystem fs_;
  // Group g is filled with the byte g+1, so each group's digest differs.
  SegmentSourceDigests sources_ = [] {
    SegmentSourceDigests d;
    for (std::size_t g = 0; g < kSourceGroupCount; ++g) d.groups[g].fill(static_cast<std::uint8_t>(g + 1));
    return d;
  }();
};

TEST_F(FlushDegreeSidecar, EmptyListWritesAnEmptySidecar) {
  auto record = write({});
  ASSERT_TRUE(record) << record.error().display();
  // An empty list still writes a 36-byte file, and the record depends on source group 5 alone.
  EXPECT_EQ(payload().size(), 36u);
  EXPECT_EQ(record->kind, ComponentKind(ComponentVariant::DegreeDelta));
  EXPECT_EQ(record->dependencies,
            (std::vector<ComponentDependency>{ComponentDependency::source_group(5, sources_.group(5))}));
  EXPECT_EQ(record->build_fingerprint, semantic_fingerprint("flush.degree_delta", {}));
}

TEST_F(FlushDegreeSidecar, ThreeHundredEntriesRoundTripInTwoBlocks) {
  std::vector<DegreeEntry> entries;
  for (NodeId id = 1; id <= 300; ++id) {
    // Node ids step by three, and each entry sets only out_count to a positive value, so no delta
    // is zero.
    entries.push_back({id * 3, NodeDegreeDelta{.out_count = static_cast<std::int64_t>(id)}});
  }
  ASSERT_TRUE(write(entries));
  const auto bytes = payload();
  // 36 bytes as for the empty file, 16 for each of the two blocks, then 64 per entry.
  EXPECT_EQ(bytes.size(), 36u + 16u * 2 + 64u * 300);
  auto decoded = degree_sidecar_decode(bytes);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(*decoded, entries);
}

TEST_F(FlushDegreeSidecar, RefusesEntriesThatBreakTheContract) {
  const NodeDegreeDelta one{.out_count = 1};
  // An out_weight_sum of -0.0 counts as a zero delta.
  const NodeDegreeDelta negative_zero{.out_weight_sum = -0.0};
  struct Case {
    std::vector<DegreeEntry> entries;
    std::string message;
  };
  const std::vector<Case> cases{
      {{{5, one}, {5, one}}, "sorted degree sidecar entries must be strictly ordered by node id"},
      {{{5, one}, {4, one}}, "sorted degree sidecar entries must be strictly ordered by node id"},
      // The zero test of an entry comes before its order test.
      {{{5, one}, {5, negative_zero}}, "sorted degree sidecar entries must not include zero deltas"},
  };
  for (const Case& c : cases) {
    auto record = write(c.entries);
    ASSERT_FALSE(record);
    // Every refusal is an InvalidOperation carrying the message shown.
    EXPECT_EQ(record.error().kind(), ErrorKind::InvalidOperation);
    EXPECT_EQ(record.error().message(), c.message);
  }
}

// ---- The build through the core writer -----------------------------------------------------------------

struct FakeGraph final : DenseHnswGraphPayload {
  // Writes fixed bytes: DHNW to the metadata file and "neighbours" to the graph file, so the test
  // can read the metadata file back.
  Status write(ComponentFileWriter& meta, ComponentFileWriter& graph) const override {
    if (auto s = meta.write(std::string_view("DHNW")); !s) return s;
    return graph.write(std::string_view("neighbours"));
  }
};

class FlushBuild : public ::testing::Test {
 protected:
  // Takes a fresh memtable snapshot and the sample degree entries into members, so the pointer and
  // span in the input stay valid for the whole call. The pool is null.
  Result<FlushCoreOutput> run(const FlushSidecarHooks& hooks, std::optional<DenseVectorConfigFields> config) {
    snapshot_ = FlushSnapshot::of(*memtable_);
    degree_ = testing::sample_degree_cache()->sorted_entries();
    FlushCoreInput input{.fs = &fs_,
                         .segment_dir = "/db/segments/seg_0002.tmp",
                         .segment_id = 2,
                         .snapshot = &snapshot_,
                         .memtable = memtable_.get(),
                         .degree_entries = std::span<const DegreeEntry>(degree_),
                         .dense_config = config,
                         .declarations = declarations_,
                         .hooks = &hooks,
                         .pool = nullptr};
    return flush_write_core_components(input);
  }

  FaultInjectingFileSystem fs_;
  std::shared_ptr<Memtable> memtable_ = testing::sample_flush_memtable();
  FlushSnapshot snapshot_;
  std::vector<DegreeEntry> degree_;
  std::vector<SecondaryIndexManifestEntry> declarations_;
};

// In every case, all jobs fail from one point on. The error returned is that of the first failing
// job in the order node, edge, sparse, hnsw.
TEST_F(FlushBuild, FirstJobErrorInJobOrderWins) {
  struct Case {
    bool node_fails, edge_fails, sparse_fails, hnsw_fails;
    std::string expected;
  };
  const std::vector<Case> cases{
      {true, false, true, true, "node side"},
      {false, true, true, true, "edge side"},
      {false, false, true, true, "sparse"},
      {false, false, false, true, "hnsw"},
  };
  for (const Case& c : cases) {
    // The jobs run side by side on the pool, so the count is shared between threads.
    std::atomic<int> calls{0};
    FlushSidecarHooks hooks;
    auto secondary = [&](bool fails, const char* what) {
      // The hook ignores its declaration lists; each call only counts, then fails or returns an
      // empty result.
      return [&calls, fails, what](const FlushSidecarContext&, auto, auto) -> Result<SecondarySidecarResult> {
        ++calls;
        if (fails) return fail(EngineError::invalid_operation(what));
        return SecondarySidecarResult{};
      };
    };
    hooks.node_secondary = secondary(c.node_fails, "node side");
    hooks.edge_secondary = secondary(c.edge_fails, "edge side");
    hooks.sparse_postings = [&calls, &c](const FlushSidecarContext&) -> Result<std::vector<SegmentComponentRecord>> {
      ++calls;
      if (c.sparse_fails) return fail(EngineError::invalid_operation("sparse"));
      return std::vector<SegmentComponentRecord>{};
    };
    hooks.dense_hnsw = [&calls, &c](std::span<const DensePoint>,
                                    const DenseVectorConfigFields&) -> Result<std::unique_ptr<DenseHnswGraphPayload>> {
      ++calls;
      if (c.hnsw_fails) return fail(EngineError::invalid_operation("hnsw"));
      return std::unique_ptr<DenseHnswGraphPayload>{};
    };
    // A dense configuration is passed so that the HNSW job reaches its hook.
    auto out =
        run(hooks, DenseVectorConfigFields{.dimension = 4, .metric = 1, .hnsw_m = 16, .hnsw_ef_construction = 200});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.expected);
    EXPECT_EQ(calls.load(), 4) << "every job runs to completion";
  }
}

TEST_F(FlushBuild, HnswFilesOnlyWithConfigurationAndPoints) {
  // seen records the node ids passed to each dense_hnsw call.
  std::vector<std::vector<NodeId>> seen;
  FlushSidecarHooks hooks;
  hooks.dense_hnsw = [&](std::span<const DensePoint> points,
                         const DenseVectorConfigFields&) -> Result<std::unique_ptr<DenseHnswGraphPayload>> {
    std::vector<NodeId> ids;
    for (const DensePoint& p : points) ids.push_back(p.node_id);
    seen.push_back(ids);
    return std::make_unique<FakeGraph>();
  };

  // Without a configuration, the hook must not be called at all.
  auto without = run(hooks, std::nullopt);
  ASSERT_TRUE(without) << without.error().display();
  EXPECT_TRUE(seen.empty()) << "no configuration: the HNSW job returns at once";

  const DenseVectorConfigFields config{.dimension = 4, .metric = 1, .hnsw_m = 16, .hnsw_ef_construction = 200};
  auto with = run(hooks, config);
  ASSERT_TRUE(with) << with.error().display();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::vector<NodeId>{1, 4})) << "the nodes with a dense vector, in id order";

  // The configuration fingerprint covers dimension, metric, hnsw_m and hnsw_ef_construction, in
  // that order, with the same four values as config.
  const std::uint64_t values[] = {4, 2, 16, 200};
  // Both HNSW records depend on source group 6 and then on the configuration fingerprint.
  const std::vector<ComponentDependency> deps{
      ComponentDependency::source_group(6, with->digests.group(6)),
      ComponentDependency{
          ComponentDependency::DenseVectorConfigFingerprint{semantic_fingerprint("dense_vector_config", values)}}};
  int hnsw_records = 0;
  for (const auto& r : with->records) {
    if (r.kind == ComponentKind(ComponentVariant::DenseHnswMetadata) ||
        r.kind == ComponentKind(ComponentVariant::DenseHnswGraph)) {
      ++hnsw_records;
      EXPECT_EQ(r.dependencies, deps);
    }
  }
  EXPECT_EQ(hnsw_records, 2);
  // FakeGraph's metadata bytes reach dense_hnsw_meta.dat in the segment directory.
  EXPECT_EQ(testing::read_component_file(fs_, "/db/segments/seg_0002.tmp/dense_hnsw_meta.dat"),
            (std::vector<std::uint8_t>{'D', 'H', 'N', 'W'}));
}

TEST_F(FlushBuild, JobsShareOneCompoundKeySnapshot) {
  // A compound node field index 21 on property age under label 3. It is added to the memtable so
  // that the hook finds entries for index 21 in the compound key snapshot.
  SecondaryIndexManifestEntry compound =
      testing::node_field_index(21, 3, {SecondaryIndexFieldManifest::property("age")});
  memtable_->add_index(compound);
  // Declarations are the compound node index 21 and an edge range index 22; each side's hook must
  // receive only its own.
  declarations_ = {compound, testing::edge_property_index(22, 5, "w", SecondaryIndexKind::Range)};
  const CompoundKeySnapshot* node_seen = nullptr;
  const CompoundKeySnapshot* edge_seen = nullptr;
  std::size_t compound_entries = 0;
  std::vector<std::uint64_t> node_lists, edge_lists;
  FlushSidecarHooks hooks;
  // Records the snapshot pointer, index 21's entry count and the declaration ids received, and
  // reports stats for index 21. The edge hook below reports index 3.
  hooks.node_secondary = [&](const FlushSidecarContext& ctx, auto eq, auto range) -> Result<SecondarySidecarResult> {
    node_seen = ctx.compound_keys;
    if (auto it = ctx.compound_keys->find(21); it != ctx.compound_keys->end()) compound_entries = it->second.size();
    for (const auto* d : eq) node_lists.push_back(d->index_id);
    for (const auto* d : range) node_lists.push_back(d->index_id);
    SecondarySidecarResult r;
    r.stats.equality_index_stats.push_back({.index_id = 21, .kind = SecondaryIndexKind::Equality, .stats = {}});
    return r;
  };
  hooks.edge_secondary = [&](const FlushSidecarContext& ctx, auto eq, auto range) -> Result<SecondarySidecarResult> {
    edge_seen = ctx.compound_keys;
    for (const auto* d : eq) edge_lists.push_back(d->index_id);
    for (const auto* d : range) edge_lists.push_back(d->index_id);
    SecondarySidecarResult r;
    r.stats.equality_index_stats.push_back({.index_id = 3, .kind = SecondaryIndexKind::Equality, .stats = {}});
    return r;
  };
  auto out = run(hooks, std::nullopt);
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_NE(node_seen, nullptr);
  // Both jobs receive the same snapshot pointer, not one snapshot each.
  EXPECT_EQ(node_seen, edge_seen);
  EXPECT_EQ(compound_entries, 2u) << "alice and bob carry label 3";
  EXPECT_EQ(node_lists, (std::vector<std::uint64_t>{21}));
  EXPECT_EQ(edge_lists, (std::vector<std::uint64_t>{22}));
  // The two sides' stats come out in index id order, so the edge side's 3 precedes the node side's
  // 21.
  ASSERT_EQ(out->stats.equality_index_stats.size(), 2u);
  EXPECT_EQ(out->stats.equality_index_stats[0].index_id, 3u);
}

}  // namespace
}  // namespace velvaroot
