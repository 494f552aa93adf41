/*
 * Exercises label token name validation, checked node label name lists, the sorted fixed-capacity
 * NodeLabelSet built from ids or from names resolved through an allocator, label filters, the
 * two-way label token map with catalog lookups, and the filtering of time-range node candidates
 * against a metadata source. Most tests are tables that pair an input with the expected display
 * text of the error, or "ok", compared through outcome. That pins both the exact wording and which
 * rule wins when an input breaks several. Two fakes stand in for the token allocator and the
 * metadata source and record each call, so tests can assert how many lookups happen and in what
 * order.
 */
#include "common/records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/label_names.hpp"

namespace velvaroot {
namespace {

// These exact texts are expected from several entry points: from_ids, from_id_vec, without_label,
// check_node_label_names and from_tokens. A change of wording in the library has to be matched
// here.
constexpr const char* kNoLabel = "invalid operation: node label set must contain at least one label";
constexpr const char* kTooMany = "invalid operation: node label set must contain at most 10 labels";
constexpr const char* kReserved = "invalid operation: node label token ID 0 is reserved";

// Display text of the error, or "ok".
template <class T>
std::string outcome(const Result<T>& r) {
  // A Result that converts to true counts as success. Any other result becomes its error's display
  // text, so every outcome reduces to one string that a table can compare.
  return r ? "ok" : r.error().display();
}

// Each case pins the message of one rule. "a\t" breaks both the end white-space rule and the
// control-character rule, and it shows that the white-space rule is reported first.
TEST(LabelNames, ValidationRulesInOrder) {
  const std::string ws = "invalid operation: label token name must not contain leading or trailing whitespace";
  const std::string ctl = "invalid operation: label token name must not contain ASCII control characters or NUL";
  const std::string utf8 = "invalid operation: label token name must be valid UTF-8";
  // U+20AC takes three UTF-8 bytes, so 100 of them make 300 bytes, which matches the "got 300"
  // text: the limit counts bytes, not characters.
  std::string euro100;
  for (int i = 0; i < 100; ++i) euro100 += "\u20AC";
  std::string euro85;  // 255 bytes of three-byte characters
  for (int i = 0; i < 85; ++i) euro85 += "\u20AC";
  struct Case {
    std::string name;
    std::string expected;
  };
  // Both the 255-byte ASCII name and the 255-byte euro85 name are accepted, so the limit is
  // inclusive. The white-space cases cover several non-ASCII Unicode spaces, each refused at
  // either end of a name.
  const Case cases[] = {
      {"Person", "ok"},
      {"a b", "ok"},
      {std::string(255, 'x'), "ok"},
      {euro85, "ok"},
      {"a\u0085b", "ok"},       // NEL is white space but not an ASCII control: fine inside
      {"a\u200B", "ok"},        // zero width space has no White_Space property
      {"\u00E9t\u00E9", "ok"},
      {"", "invalid operation: label token name must not be empty"},
      {std::string(256, 'x'), "invalid operation: label token name must be at most 255 UTF-8 bytes, got 256"},
      {euro100, "invalid operation: label token name must be at most 255 UTF-8 bytes, got 300"},
      {" ", ws},
      {"a ", ws},
      {" a", ws},
      {"a\t", ws},  // white space is judged before control characters
      {"\na", ws},
      {"a\u00A0", ws},
      {"\u1680a", ws},
      {"a\u2000", ws},
      {"a\u200A", ws},
      {"\u2028a", ws},
      {"a\u2029", ws},
      {"a\u202F", ws},
      {"a\u205F", ws},
      {"\u3000a", ws},
      {"a\u0085", ws},
      {"a\tb", ctl},
      {std::string("a\0b", 3), ctl},
      {"a\x7f", ctl},
      {"a\x1f" "b", ctl},
      {"\xff", utf8},
      {"a\xC0\x80", utf8},      // overlong NUL
      {"a\xED\xA0\x80", utf8},  // surrogate
      {"a\xE2\x82", utf8},      // truncated
      {"\xF4\x90\x80\x80", utf8},  // beyond U+10FFFF
      {"\x80" "a", utf8},       // stray continuation byte
  };
  for (const auto& c : cases) {
    const Status s = validate_label_token_name(c.name);
    // PrintToString escapes non-printable bytes, so a failing case with NUL or invalid UTF-8 stays
    // readable in the log.
    EXPECT_EQ(outcome(s), c.expected) << "name " << testing::PrintToString(c.name);
    // Whichever rule refuses the name, the error kind is always InvalidOperation.
    if (!s) {
      EXPECT_EQ(s.error().kind(), ErrorKind::InvalidOperation);
    }
  }
}

// Both the checking entry point and the validating one must give the same outcome for every case.
TEST(LabelNames, CheckNodeLabelNames) {
  using V = std::vector<std::string_view>;
  // This list has eleven names and an empty last one, yet it reports the empty name rather than
  // kTooMany: per-name validation runs before the count limit.
  const V eleven_with_bad_last = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", ""};
  const V eleven = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
  const V ten = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  struct Case {
    V names;
    std::string expected;
  };
  // {"a", "b", "b", "a"} reports 'b' because it is the first name seen again in input order. {"a",
  // " b", "a"} shows that name validation runs before the duplicate check.
  const Case cases[] = {
      {{"Person", "person"}, "ok"},  // no case folding
      {ten, "ok"},
      {{}, kNoLabel},
      {eleven, kTooMany},
      {eleven_with_bad_last, "invalid operation: label token name must not be empty"},
      {{"Person", "Person"}, "invalid operation: node label set contains duplicate label 'Person'"},
      {{"a", "b", "b", "a"}, "invalid operation: node label set contains duplicate label 'b'"},
      {{"a", " b", "a"}, "invalid operation: label token name must not contain leading or trailing whitespace"},
  };
  for (const auto& c : cases) {
    const auto checked = check_node_label_names(std::span<const std::string_view>(c.names));
    EXPECT_EQ(outcome(checked), c.expected);
    EXPECT_EQ(outcome(validate_node_label_names(std::span<const std::string_view>(c.names))), c.expected);
    if (checked) {
      // On success the checked list keeps every name, in the caller's order, with no sorting.
      ASSERT_EQ(checked->count, c.names.size());
      EXPECT_TRUE(std::equal(checked->begin(), checked->end(), c.names.begin()));
    }
  }
  // Owned strings: the checked names borrow the caller's storage.
  const std::vector<std::string> owned = {"B", "A"};
  const auto checked = check_node_label_names(std::span<const std::string>(owned));
  ASSERT_TRUE(checked);
  // Equal data pointers show that the checked name refers to the caller's string bytes rather than
  // to a copy. The caller's vector must therefore outlive the checked list.
  EXPECT_EQ(checked->names[0].data(), owned[0].data());
  EXPECT_EQ(checked->names[1], "A");
}

TEST(NodeLabelSet, FromIds) {
  using V = std::vector<LabelId>;
  struct Case {
    V ids;
    std::string expected;  // debug form or error text
  };
  // The ids come out sorted ascending whatever the input order. The cases also show the order of
  // checks. {0, 0} reports the reserved id rather than a duplicate, and eleven ids that include 0
  // report kTooMany, so the count is checked first, then id 0, then duplicates.
  const Case cases[] = {
      {{3, 1, 2}, "NodeLabelSet([1, 2, 3])"},
      {{7}, "NodeLabelSet([7])"},
      {{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, "NodeLabelSet([1, 2, 3, 4, 5, 6, 7, 8, 9, 10])"},
      {{4294967295u, 1}, "NodeLabelSet([1, 4294967295])"},
      {{}, kNoLabel},
      {{5, 5}, "invalid operation: node label set contains duplicate label ID 5"},
      {{0, 0}, kReserved},
      {{9, 0, 3}, kReserved},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0}, kTooMany},
  };
  for (const auto& c : cases) {
    const auto set = NodeLabelSet::from_ids(c.ids);
    EXPECT_EQ(set ? set->debug_repr() : set.error().display(), c.expected);
    // from_id_vec takes its vector by value and must agree with from_ids on every input, success
    // or error.
    EXPECT_EQ(outcome(NodeLabelSet::from_id_vec(V(c.ids))), outcome(set));
  }
  const auto set = NodeLabelSet::from_ids(V{3, 1, 2});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->count(), 3);
  // Entries past the count are zero, so sets compare and copy bit for bit.
  EXPECT_EQ(set->raw(), (std::array<LabelId, kMaxNodeLabels>{1, 2, 3, 0, 0, 0, 0, 0, 0, 0}));
}

// Random id lists checked against a plain model of the rules.
TEST(NodeLabelSet, FromIdsAgainstModel) {
  // The seed changes on every run. SCOPED_TRACE prints it with any failure so the exact sequence
  // can be replayed.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < 2000; ++round) {
    // Lengths 0 to 12 straddle the ten-label limit. Ids 0 to 14 make zeros and repeats frequent,
    // so every branch of the model below is exercised.
    std::vector<LabelId> ids(rng() % 13);
    for (auto& id : ids) id = rng() % 15;
    const std::set<LabelId> distinct(ids.begin(), ids.end());
    std::string expected;
    if (ids.empty()) {
      expected = kNoLabel;
    } else if (ids.size() > kMaxNodeLabels) {
      expected = kTooMany;
    } else if (distinct.contains(0)) {
      expected = kReserved;
    } else if (distinct.size() != ids.size()) {
      std::vector<LabelId> sorted = ids;
      std::sort(sorted.begin(), sorted.end());
      const auto dup = std::adjacent_find(sorted.begin(), sorted.end());
      // After sorting, adjacent_find lands on the smallest repeated id. For {4, 2, 4, 2} it finds
      // 2, so the library must report the smallest duplicate.
      expected = "invalid operation: node label set contains duplicate label ID " + std::to_string(*dup);
    } else {
      expected = "ok";
    }
    const auto set = NodeLabelSet::from_ids(ids);
    ASSERT_EQ(outcome(set), expected) << testing::PrintToString(ids);
    if (!set) continue;
    // std::set iterates in ascending order, so this checks both the members of the set and their
    // sorted order.
    ASSERT_TRUE(std::equal(set->begin(), set->end(), distinct.begin(), distinct.end()));
    // Probes 0 and 15 can never be members, which covers the reserved id and an id above the
    // generated range.
    for (LabelId probe = 0; probe < 16; ++probe) ASSERT_EQ(set->contains(probe), distinct.contains(probe));
  }
}

TEST(NodeLabelSet, WithoutLabel) {
  using V = std::vector<LabelId>;
  struct Case {
    V ids;
    LabelId removed;
    std::string expected;
  };
  // The id is removed before the set is validated. That explains each case here: {0, 3} minus 0 is
  // valid, eleven ids minus an absent 12 still exceed the limit, {5} minus 5 is empty, and
  // removing an absent id changes nothing.
  const Case cases[] = {
      {{2, 5, 9}, 5, "NodeLabelSet([2, 9])"},
      {{2, 5, 9}, 4, "NodeLabelSet([2, 5, 9])"},
      {{5}, 5, kNoLabel},
      // Eleven ids of which one is removed leave ten: a valid set.
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 6, "NodeLabelSet([1, 2, 3, 4, 5, 7, 8, 9, 10, 11])"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12, kTooMany},
      {{0, 3}, 0, "NodeLabelSet([3])"},
  };
  for (const auto& c : cases) {
    const auto set = NodeLabelSet::without_label(c.ids, c.removed);
    EXPECT_EQ(set ? set->debug_repr() : set.error().display(), c.expected);
  }
}

// A write request's label plan: committed names first, then consecutive new ids.
class FakeLabelPlan final : public NodeLabelTokenAllocator {
 public:
  // std::less<> makes the map's lookup transparent, so find accepts a string_view without building
  // a std::string.
  std::map<std::string, LabelId, std::less<>> committed;
  LabelId next_id = 1;
  // The default is the largest id, so a default plan can only be exhausted after about four
  // billion allocations.
  LabelId exhausted_at = 4294967295u;
  // Every call is appended, including repeats, so tests can count lookups and see their order.
  std::vector<std::string> asked;

  Result<LabelId> node_label_token_get_or_allocate(std::string_view name) override {
    asked.emplace_back(name);
    if (auto it = committed.find(name); it != committed.end()) return it->second;
    // The failure returns before emplace, so a refused name leaves committed unchanged.
    if (next_id == exhausted_at) return fail(EngineError::invalid_operation("node label token ID space exhausted"));
    committed.emplace(std::string(name), next_id);
    return next_id++;
  }
};

// Reports a test failure for an invalid list but still returns an empty default list, so the rest
// of the test keeps running.
CheckedNodeLabelNames checked(std::initializer_list<std::string_view> names) {
  auto r = check_node_label_names(std::span<const std::string_view>(names.begin(), names.size()));
  if (!r) ADD_FAILURE() << r.error().display();
  return r.value_or(CheckedNodeLabelNames{});
}

TEST(NodeLabelSet, FromTokensResolvesEachNameOnce) {
  FakeLabelPlan plan;
  plan.committed = {{"Person", 40}};
  plan.next_id = 41;
  // Person is committed as 40. City, first seen in the first list, takes 41, and Zoo, first seen
  // in the third list, takes 42. The third set is still sorted as 40, 41, 42.
  const std::vector<CheckedNodeLabelNames> lists = {checked({"Person", "City"}), checked({"City"}),
                                                    checked({"Zoo", "Person", "City"})};
  const auto sets = NodeLabelSet::from_tokens(plan, lists);
  ASSERT_TRUE(sets) << sets.error().display();
  ASSERT_EQ(sets->size(), 3u);
  EXPECT_EQ((*sets)[0].debug_repr(), "NodeLabelSet([40, 41])");
  EXPECT_EQ((*sets)[1].debug_repr(), "NodeLabelSet([41])");
  EXPECT_EQ((*sets)[2].debug_repr(), "NodeLabelSet([40, 41, 42])");
  // Person and City appear in several lists, yet each is asked for only once, in order of first
  // appearance: from_tokens resolves each distinct name a single time.
  EXPECT_EQ(plan.asked, (std::vector<std::string>{"Person", "City", "Zoo"}));

  // No lists give an empty vector of sets, not an error.
  const auto none = NodeLabelSet::from_tokens(plan, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(NodeLabelSet, FromTokensStopsAtFirstFailure) {
  FakeLabelPlan plan;
  // A takes 1 and B takes 2. C arrives when next_id is 3 and fails, and that error is returned
  // unchanged.
  plan.exhausted_at = 3;
  const std::vector<CheckedNodeLabelNames> lists = {checked({"A", "B"}), checked({"C"}), checked({"D"})};
  EXPECT_EQ(outcome(NodeLabelSet::from_tokens(plan, lists)), "invalid operation: node label token ID space exhausted");
  EXPECT_EQ(plan.asked.size(), 3u);  // D is never asked for

  // Two names the plan maps to one id: the set refuses the duplicate.
  FakeLabelPlan aliasing;
  // Both names are distinct and valid, so the duplicate is only found after resolution, by the id
  // check in the set.
  aliasing.committed = {{"A", 7}, {"B", 7}};
  const std::vector<CheckedNodeLabelNames> aliased = {checked({"A", "B"})};
  EXPECT_EQ(outcome(NodeLabelSet::from_tokens(aliasing, aliased)),
            "invalid operation: node label set contains duplicate label ID 7");

  // A hand-built list claiming more names than it can hold is refused, not read past its end.
  CheckedNodeLabelNames overlong = checked({"A"});
  // A count of 200 is beyond the ten names a list can hold, and the test expects kTooMany.
  overlong.count = 200;
  EXPECT_EQ(outcome(NodeLabelSet::from_tokens(aliasing, std::span(&overlong, 1))), kTooMany);
}

// In All mode every filter label must be on the node, and in Any mode at least one must be.
// all_nodes and no_nodes decide without looking at the node's labels.
TEST(NodeLabelSet, FilterMatches) {
  // value() is safe here because every id list used below is a valid set.
  const auto set = [](std::vector<LabelId> ids) { return NodeLabelSet::from_ids(ids).value(); };
  using F = ResolvedNodeLabelFilter;
  struct Case {
    F filter;
    NodeLabelSet node;
    bool matches;
  };
  const Case cases[] = {
      {F::all_nodes(), set({1}), true},
      {F::no_nodes(), set({1}), false},
      {F::of_labels(LabelFilterMode::All, set({2, 5})), set({2, 5, 9}), true},
      {F::of_labels(LabelFilterMode::All, set({2, 5})), set({2}), false},
      {F::of_labels(LabelFilterMode::All, set({2})), set({2}), true},
      {F::of_labels(LabelFilterMode::All, set({2, 5})), set({5, 7}), false},
      {F::of_labels(LabelFilterMode::Any, set({4, 9})), set({2, 5, 9}), true},
      {F::of_labels(LabelFilterMode::Any, set({4, 9})), set({2, 5}), false},
      {F::of_labels(LabelFilterMode::Any, set({1, 10})), set({1}), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(node_label_filter_matches(c.filter, c.node), c.matches)
        << c.filter.labels.debug_repr() << " vs " << c.node.debug_repr();
  }
}

// Inserting a pair already bound succeeds. Binding a bound name to another id, or a bound id to
// another name, fails, as do id 0 and the empty name.
TEST(LabelCatalog, TokenMapBindsBothWays) {
  LabelTokenMap map;
  EXPECT_TRUE(map.insert("Person", 1));
  EXPECT_TRUE(map.insert("Person", 1));  // repeated identical pair
  EXPECT_FALSE(map.insert("Person", 2));
  EXPECT_FALSE(map.insert("City", 1));
  EXPECT_FALSE(map.insert("Zero", 0));
  EXPECT_FALSE(map.insert("", 3));
  // Ids far from the dense run, up to the largest, still answer both ways.
  EXPECT_TRUE(map.insert("Far", 999'999));
  EXPECT_TRUE(map.insert("Top", 4294967295u));
  EXPECT_TRUE(map.insert("Near", 2));
  // The repeated pair counts once and refused inserts add nothing, leaving Person, Far, Top and
  // Near.
  EXPECT_EQ(map.size(), 4u);
  for (const auto& [name, id] : std::vector<std::pair<std::string, LabelId>>{
           {"Person", 1}, {"Near", 2}, {"Far", 999'999}, {"Top", 4294967295u}}) {
    EXPECT_EQ(map.id_of(name), id);
    ASSERT_NE(map.name_of(id), nullptr) << id;
    EXPECT_EQ(*map.name_of(id), name);
  }
  // Unbound ids return null, including 0, the gap at 3 and 999'998 right next to a bound id.
  EXPECT_EQ(map.name_of(0), nullptr);
  EXPECT_EQ(map.name_of(3), nullptr);
  EXPECT_EQ(map.name_of(999'998), nullptr);
  // Lookup by name is case-sensitive.
  EXPECT_FALSE(map.id_of("person").has_value());
}

TEST(LabelCatalog, LookupsAndRecordNames) {
  LabelCatalog catalog;
  ASSERT_TRUE(catalog.node_labels.insert("Person", 3));
  ASSERT_TRUE(catalog.node_labels.insert("Admin", 7));
  ASSERT_TRUE(catalog.edge_labels.insert("KNOWS", 3));

  // The lookup validates the name before searching. A valid but unknown name gives a successful
  // empty optional, while an invalid name such as "Admin " gives an error. Node and edge labels
  // are separate spaces even when they share id 3.
  EXPECT_EQ(lookup_label_token_id(catalog.node_labels, "Admin").value(), std::optional<LabelId>(7));
  EXPECT_EQ(lookup_label_token_id(catalog.node_labels, "admin").value(), std::nullopt);
  EXPECT_EQ(lookup_label_token_id(catalog.node_labels, "KNOWS").value(), std::nullopt);  // other space
  EXPECT_EQ(outcome(lookup_label_token_id(catalog.node_labels, "Admin ")),
            "invalid operation: label token name must not contain leading or trailing whitespace");

  NodeRecord node;
  node.id = 12;
  node.labels = NodeLabelSet::from_ids(std::vector<LabelId>{7, 3}).value();
  // The names follow the set's ascending id order (3 is Person, 7 is Admin), not the order given
  // to from_ids.
  EXPECT_EQ(node_record_label_names(node, catalog).value(), (std::vector<std::string>{"Person", "Admin"}));
  node.labels = NodeLabelSet::from_ids(std::vector<LabelId>{3, 8, 9}).value();
  // The error names the record id and the first unbound label id; 8 comes before 9 in the sorted
  // set.
  EXPECT_EQ(outcome(node_record_label_names(node, catalog)),
            "invalid operation: node record 12 references missing node label_id 8");
}

// The read path's source list, as a table of metadata answers.
class FakeMetadataSource final : public NodeMetadataSource {
 public:
  std::map<NodeId, SourceNodeMetadata> nodes;
  std::optional<EngineError> failure;
  // mutable because the overridden query is const but still has to record its calls.
  mutable std::vector<std::vector<NodeId>> requests;
  mutable SeqNo seen_seq = 0;

  Result<std::vector<SourceNodeMetadata>> node_metadata_by_ids(std::span<const NodeId> ids,
                                                               SeqNo read_seq) const override {
    requests.emplace_back(ids.begin(), ids.end());
    seen_seq = read_seq;
    if (failure) return fail(*failure);
    std::vector<SourceNodeMetadata> slots;
    for (const NodeId id : ids) {
      const auto it = nodes.find(id);
      slots.push_back(it == nodes.end() ? SourceNodeMetadata{} : it->second);
    }
    return slots;
  }

  void found(NodeId id, std::int64_t updated_at, std::vector<LabelId> labels) {
    nodes[id] = {SourceNodeState::Found, updated_at, NodeLabelSet::from_ids(labels).value(), 1.0f};
  }
};

TEST(TimeRangeCandidates, KeepsLiveLabelledNodesInRange) {
  FakeMetadataSource source;
  source.found(3, 100, {5});
  source.found(9, 200, {2, 5});
  source.found(4, 150, {2});          // lacks the label
  source.found(6, 99, {5});           // before the range
  source.found(7, 201, {5});          // after it
  source.nodes[8] = {SourceNodeState::Deleted, 150, NodeLabelSet::from_ids(std::vector<LabelId>{5}).value(), 1.0f};
  // 11 is absent.
  const auto kept = verify_node_time_range_candidates(source, 42, {9, 3, 9, 4, 6, 7, 8, 11, 3}, 5, 100, 200);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(*kept, (std::vector<NodeId>{3, 9}));  // both ends of the range are inclusive
  ASSERT_EQ(source.requests.size(), 1u);
  // Candidates arrive unsorted and repeated, but the source is queried once, with each id once and
  // in ascending order.
  EXPECT_EQ(source.requests[0], (std::vector<NodeId>{3, 4, 6, 7, 8, 9, 11}));  // sorted, once each
  EXPECT_EQ(source.seen_seq, 42u);
}

// A source error is passed through with its text unchanged. An empty candidate list gives an empty
// success.
TEST(TimeRangeCandidates, FailureAndEmptyInput) {
  FakeMetadataSource source;
  source.failure = EngineError::corrupt_record("u64 read at offset 8 exceeds data length 4");
  EXPECT_EQ(outcome(verify_node_time_range_candidates(source, kLatestSeq, {1}, 5, 0, 10)),
            "corrupt record: u64 read at offset 8 exceeds data length 4");
  const auto none = verify_node_time_range_candidates(source, kLatestSeq, {}, 5, 0, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace velvaroot
