// Secondary property indexes on an open database: declarations and their persistence, the background
// build over existing segments, the index road of equality finds against the label scan, and the ways an
// index becomes unusable (a corrupt sidecar, a failure notice, a builder that cannot start).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>

#include "database_testing.hpp"
#include "client/indexes.hpp"
#include "engine/engine_testing.hpp"
#include "engine/ext/index_builder.hpp"
#include "query/index_lookups.hpp"
#include "engine/ext/index_runtime.hpp"
#include "engine/manifest/manifest.hpp"
#include "query/property_finds.hpp"
#include "query/range_finds.hpp"

namespace velvaroot {
namespace {

using testing::as_database;
using testing::commit;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;
using Field = SecondaryIndexFieldManifest;
namespace fs = std::filesystem;

// Builds a spec from an ordered field list. The order is kept as given, so the first test can
// declare the fields (b, a) and then (a, b) as two separate indexes.
PropertyIndexSpec spec_of(std::vector<Field> fields, SecondaryIndexKind kind = SecondaryIndexKind::Equality) {
  return PropertyIndexSpec{std::move(fields), kind};
}
// Shorthand for a single-property declaration. Most tests use it on the property "v" that
// add_nodes and set_value write.
PropertyIndexSpec property_spec(const std::string& key, SecondaryIndexKind kind = SecondaryIndexKind::Equality) {
  return spec_of({Field::property(key)}, kind);
}

// Each test gets a new temporary directory and a fresh engine. dir_ stays the same across reopen,
// so manifests and sidecars written before a close are read again at the next open.
class IndexEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir() + "/db";
    open();
  }
  // The engine is released first. The thread starter is then set back to the default, because
  // several tests install one that throws, and it must not carry over to the next test.
  void TearDown() override {
    engine_.reset();
    set_index_builder_thread_starter(nullptr);
  }

  void open() { engine_ = open_or_die(dir_, immediate_options()); }
  // A helper that uses ASSERT returns only from itself. If the close fails, the helper stops
  // before reopening and the test records the failure.
  void reopen() {
    ASSERT_TRUE(engine_->close(false));
    engine_.reset();
    open();
  }

  // Commits one EnsureNodeLabel op and takes the first returned id as the label. On failure it
  // records a non-fatal error and returns 0, so the test goes on with a label that matches
  // nothing.
  LabelId node_label(const std::string& name) {
    auto ids = commit(engine_, {WalOp::EnsureNodeLabel{name, 0}});
    EXPECT_TRUE(ids) << ids.error().display();
    return ids ? static_cast<LabelId>(ids->front()) : 0;
  }

  // One node per value (none: the node lacks the property); returns the ids.
  std::vector<NodeId> add_nodes(LabelId label, const std::vector<std::optional<PropValue>>& values) {
    std::vector<WalOp> ops;
    for (const auto& value : values) {
      WalOp op = node_op(label, "k" + std::to_string(next_key_++));
      // Only present values set "v". A std::nullopt entry leaves the node without the property,
      // and such nodes must never match any probe.
      if (value) std::get<WalOp::Node>(op.op).record.props.set("v", *value);
      ops.push_back(std::move(op));
    }
    auto ids = commit(engine_, std::move(ops));
    EXPECT_TRUE(ids) << ids.error().display();
    return ids ? *ids : std::vector<NodeId>{};
  }

  // A new version of the node with property "v" set to `value`.
  void set_value(NodeId id, PropValue value) {
    auto view = engine_->current_view();
    auto node = testing::read_node(*view, id);
    ASSERT_TRUE(node);
    node->props.set("v", std::move(value));
    ASSERT_TRUE(commit(engine_, {WalOp::Node{*node}}));
  }

  // Each flush turns the memtable into one more segment. The tests count one sidecar per segment
  // for each declaration built over it.
  void flush() {
    auto reply = expect_reply<core_reply::Segment>(engine_->submit_core_write_request(core_op::Flush{}));
    ASSERT_TRUE(reply) << reply.error().display();
  }

  // Searches the node listing for the id. It returns nullopt when listing fails or the id is not a
  // listed node declaration, for example once it is dropped or when it is an edge index.
  std::optional<NodePropertyIndexInfo> info_of(std::uint64_t index_id) {
    auto listed = list_node_property_indexes(as_database(engine_));
    EXPECT_TRUE(listed);
    if (!listed) return std::nullopt;
    for (const auto& info : *listed) {
      if (info.index_id == index_id) return info;
    }
    return std::nullopt;
  }

  // Waits until the declaration leaves `from` in a published view.
  SecondaryIndexState wait_until_not(std::uint64_t index_id, SecondaryIndexState from) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto info = info_of(index_id);
      if (!info) return from;
      if (info->state != from || std::chrono::steady_clock::now() > deadline) return info->state;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // The index road (when it answers) and the label scan, for one value and page.
  struct Roads {
    // Falls back to NotCovered when the index road call errors, after the failure has already been
    // recorded.
    EqualityIndexAnswer::Kind kind;
    IdPage found;
    IdPage scanned;
  };
  // All three calls share one view and its published sequence number, so they read the same
  // snapshot. Writes that land between the calls cannot make the roads disagree.
  Roads roads(LabelId label, const PropValue& value, IdPageRequest page = {}) {
    auto view = engine_->current_view();
    const SeqNo seq = view->published_seq();
    // The request holds a pointer to `value`. The caller's reference outlives every call in this
    // helper.
    EqualityFindRequest request{label, "v", &value, page};
    auto indexed = equality_index_road(*view, seq, request);
    EXPECT_TRUE(indexed) << indexed.error().display();
    auto found = find_nodes_by_property(*view, seq, request);
    EXPECT_TRUE(found) << found.error().display();
    auto scanned = scan_nodes_by_property_paged(*view, seq, label, "v", value, page);
    EXPECT_TRUE(scanned) << scanned.error().display();
    return {indexed ? indexed->kind : EqualityIndexAnswer::Kind::NotCovered, found ? found->page : IdPage{},
            scanned ? *scanned : IdPage{}};
  }

  // Matches files that start with "node_prop_eq_<id>." or ".node_prop_eq_<id>.", anywhere under
  // the segments directory. For id 7 the trailing dot keeps files of id 70 from matching.
  std::vector<fs::path> sidecar_files(std::uint64_t index_id) {
    std::vector<fs::path> out;
    const std::string prefix = "node_prop_eq_" + std::to_string(index_id) + ".";
    for (const auto& entry : fs::recursive_directory_iterator(dir_ + "/segments")) {
      const std::string name = entry.path().filename().string();
      // substr drops the prefix's trailing dot and re-adds it after the leading dot. For id 7 the
      // second pattern is ".node_prop_eq_7.".
      if (name.starts_with(prefix) || name.starts_with("." + prefix.substr(0, prefix.size() - 1) + ".")) {
        out.push_back(entry.path());
      }
    }
    return out;
  }

  std::string dir_;
  EngineHandle engine_;
  // Feeds add_nodes' key suffixes. It is never reset, so keys do not repeat across calls in one
  // test.
  int next_key_ = 0;
};

TEST_F(IndexEngineTest, EnsureDropAndListKeepIdentityAndSurviveReopen) {
  // Reports false when the runtime lock cannot be taken, as well as when no builder is running.
  const auto builder_running = [&] {
    RuntimeAccess access = engine_->lock_runtime();
    return access && secondary_index_builder_running(*access.runtime);
  };
  EXPECT_FALSE(builder_running());  // started lazily, by the first declaration
  auto first = ensure_node_property_index(as_database(engine_), "Person", property_spec("age"));
  EXPECT_TRUE(builder_running());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->label, "Person");
  EXPECT_FALSE(first->compound);
  EXPECT_NE(first->state, SecondaryIndexState::Failed);
  // Ensuring the same label and spec again is idempotent: it returns the existing declaration and
  // id instead of creating a second one.
  auto again = ensure_node_property_index(as_database(engine_), "Person", property_spec("age"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->index_id, first->index_id);

  // The range kind on the same property, the same two fields in swapped order, a metadata field
  // and an edge index are each a separate declaration.
  auto range =
      ensure_node_property_index(as_database(engine_), "Person", property_spec("age", SecondaryIndexKind::Range));
  auto pair =
      ensure_node_property_index(as_database(engine_), "Person", spec_of({Field::property("b"), Field::property("a")}));
  auto swapped =
      ensure_node_property_index(as_database(engine_), "Person", spec_of({Field::property("a"), Field::property("b")}));
  auto weight = ensure_node_property_index(as_database(engine_), "Person",
                                           spec_of({Field::node_metadata(NodeMetadataField::Weight)}));
  auto edge = ensure_edge_property_index(as_database(engine_), "KNOWS", property_spec("since"));
  for (const auto* r : {&range, &pair, &swapped, &weight}) ASSERT_TRUE(*r) << r->error().display();
  ASSERT_TRUE(edge) << edge.error().display();
  // The std::set drops duplicates, so a size of 6 proves every declaration got its own id.
  const std::set<std::uint64_t> ids{first->index_id, range->index_id, pair->index_id, swapped->index_id,
                                    weight->index_id, edge->index_id};
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_TRUE(pair->compound);
  EXPECT_FALSE(weight->compound);  // one metadata field is a field list, not a compound of several
  EXPECT_EQ(weight->fields, (std::vector<Field>{Field::node_metadata(NodeMetadataField::Weight)}));

  // Validation errors change nothing.
  auto invalid = ensure_node_property_index(as_database(engine_), "Person", spec_of({Field::property("")}));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(), "invalid operation: invalid secondary index: property key must not be empty");
  // An edge metadata field on a node index is rejected like an empty key.
  auto wrong_side = ensure_node_property_index(as_database(engine_), "Person",
                                               spec_of({Field::edge_metadata(EdgeMetadataField::From)}));
  ASSERT_FALSE(wrong_side);

  // Drop reports true only when it removes something. A repeat drop and a drop on an unknown label
  // both return false, and the unknown label is not created by the attempt.
  EXPECT_EQ(drop_node_property_index(as_database(engine_), "Person", property_spec("age")).value(), true);
  EXPECT_EQ(drop_node_property_index(as_database(engine_), "Person", property_spec("age")).value(), false);
  EXPECT_EQ(drop_node_property_index(as_database(engine_), "Nobody", property_spec("age")).value(), false);
  EXPECT_FALSE(engine_->current_view()->labels->node_labels.id_of("Nobody"));
  // Redeclaring after a drop gives a new id, larger than every earlier one, rather than reusing
  // the dropped id.
  auto redeclared = ensure_node_property_index(as_database(engine_), "Person", property_spec("age"));
  ASSERT_TRUE(redeclared);
  EXPECT_GT(redeclared->index_id, weight->index_id);

  // Five node declarations remain: range, pair, swapped, weight and the redeclared equality index.
  auto before = list_node_property_indexes(as_database(engine_));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size(), 5u);
  for (const auto& info : *before) EXPECT_EQ(info.label, "Person");  // edge declarations are listed apart
  ASSERT_EQ(list_edge_property_indexes(as_database(engine_))->size(), 1u);

  // Compares entries position by position, so listing order must also survive the reopen.
  reopen();
  auto after = list_node_property_indexes(as_database(engine_));
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), before->size());
  for (std::size_t i = 0; i < after->size(); ++i) {
    EXPECT_EQ((*after)[i].index_id, (*before)[i].index_id);
    EXPECT_EQ((*after)[i].fields, (*before)[i].fields);
    EXPECT_EQ((*after)[i].kind, (*before)[i].kind);
  }
  EXPECT_EQ(list_edge_property_indexes(as_database(engine_))->front().label, "KNOWS");
  // The id counter does not go back after a reopen.
  auto later = ensure_node_property_index(as_database(engine_), "Other", property_spec("x"));
  ASSERT_TRUE(later);
  EXPECT_GT(later->index_id, redeclared->index_id);
}

TEST_F(IndexEngineTest, BuiltIndexAnswersEqualityFindsExactlyLikeTheScan) {
  // A second label holds an Int 1 that must never appear in Person results.
  const LabelId person = node_label("Person");
  const LabelId other = node_label("Other");
  // Numerically equal values of every numeric kind, look-alikes of other kinds, and nodes without the
  // property, spread over two segments, a frozen-free memtable, an update and a deletion.
  auto a = add_nodes(person, {PropValue::integer(1), PropValue::floating(1.0), PropValue::uinteger(1),
                              PropValue::string("1"), PropValue::integer(2), std::nullopt});
  add_nodes(other, {PropValue::integer(1)});
  // The flushes split the data: a in the first segment, b in the second, and c in the memtable.
  flush();
  auto b = add_nodes(person, {PropValue::floating(1.0), PropValue::integer(2), PropValue::boolean(true)});
  flush();
  auto c = add_nodes(person, {PropValue::integer(1), PropValue::floating(1.5)});
  set_value(a[4], PropValue::integer(1));  // 2 -> 1: the segment's sidecar still lists it under 2
  // a[0] held Int 1. After the delete it must vanish from both roads, although its segment still
  // stores it.
  ASSERT_TRUE(commit(engine_, {WalOp::DeleteNode{a[0]}}));

  // The declaration comes after all the data, so the background build alone must cover both
  // existing segments.
  auto info = ensure_node_property_index(as_database(engine_), "Person", property_spec("v"));
  ASSERT_TRUE(info);
  ASSERT_EQ(wait_until_not(info->index_id, SecondaryIndexState::Building), SecondaryIndexState::Ready);
  EXPECT_FALSE(sidecar_files(info->index_id).empty());

  // The probes include String "1", which must not match numeric 1; Float 1.5, which only c[1]
  // holds; and Int 7, which matches nothing. Every probe must still be answered by the index.
  const std::vector<PropValue> probes{PropValue::integer(1), PropValue::floating(1.0), PropValue::uinteger(1),
                                      PropValue::integer(2), PropValue::string("1"),  PropValue::floating(1.5),
                                      PropValue::boolean(true), PropValue::integer(7)};
  for (const PropValue& probe : probes) {
    // Three page shapes: the default, a limit of 1, and a limit of 2 resuming after a[1].
    for (const IdPageRequest& page : {IdPageRequest{}, IdPageRequest{1, std::nullopt}, IdPageRequest{2, a[1]}}) {
      const Roads r = roads(person, probe, page);
      EXPECT_EQ(r.kind, EqualityIndexAnswer::Kind::Answered);
      EXPECT_EQ(r.found, r.scanned);
    }
  }
  // An Int 1 finds the stored Float 1.0 and UInt 1, whichever road answers.
  const Roads ones = roads(person, PropValue::integer(1));
  EXPECT_EQ(ones.found.ids, (std::vector<std::uint64_t>{a[1], a[2], a[4], b[0], c[0]}));

  // New data after the build: flushed segments carry the sidecar from the start.
  auto d = add_nodes(person, {PropValue::integer(1)});
  flush();
  const Roads fresh = roads(person, PropValue::floating(1.0));
  EXPECT_EQ(fresh.kind, EqualityIndexAnswer::Kind::Answered);
  EXPECT_EQ(fresh.found, fresh.scanned);
  EXPECT_EQ(fresh.found.ids.back(), d[0]);
}

TEST_F(IndexEngineTest, CorruptSidecarMakesTheIndexUnusableUntilRebuilt) {
  const LabelId person = node_label("Person");
  // Int 1 and Float 1.0 are numerically equal, so the scan for Int 1 finds exactly two nodes.
  add_nodes(person, {PropValue::integer(1), PropValue::integer(2), PropValue::floating(1.0)});
  flush();
  auto info = ensure_node_property_index(as_database(engine_), "Person", property_spec("v"));
  ASSERT_TRUE(info);
  ASSERT_EQ(wait_until_not(info->index_id, SecondaryIndexState::Building), SecondaryIndexState::Ready);
  // The expected page is taken from the scan before corruption and serves as the reference
  // afterwards.
  const IdPage expected = roads(person, PropValue::integer(1)).scanned;
  ASSERT_EQ(expected.ids.size(), 2u);

  // The engine is closed before the file is edited, so the next open checks the damaged sidecar
  // from disk.
  ASSERT_TRUE(engine_->close(false));
  engine_.reset();
  auto files = sidecar_files(info->index_id);
  // One flushed segment and one declaration give exactly one sidecar.
  ASSERT_EQ(files.size(), 1u);
  {
    // A group count far beyond the file: the header check fails.
    std::fstream file(files.front(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(192);
    const char huge[8] = {0, 0, 0, 0, 0, 0, 0, 0x10};
    file.write(huge, sizeof huge);
  }
  // Open itself detects the damage and marks the declaration Failed. The stored error keeps the
  // "corrupt record: " prefix of the error's display form.
  open();
  auto failed = info_of(info->index_id);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, SecondaryIndexState::Failed);
  ASSERT_TRUE(failed->last_error);
  EXPECT_TRUE(failed->last_error->starts_with("corrupt record: ")) << *failed->last_error;
  // With the index unusable, reads fall back to the scan and still return the same two ids.
  Roads r = roads(person, PropValue::integer(1));
  EXPECT_EQ(r.kind, EqualityIndexAnswer::Kind::NotCovered);
  EXPECT_EQ(r.found, expected);

  // Ensuring it again rebuilds the sidecar as a new generation and the index serves again.
  auto revived = ensure_node_property_index(as_database(engine_), "Person", property_spec("v"));
  ASSERT_TRUE(revived);
  EXPECT_EQ(revived->index_id, info->index_id);
  // Ensuring a failed declaration keeps its id, clears the error and returns it in Building
  // straight away. The rebuild then runs in the background.
  EXPECT_EQ(revived->state, SecondaryIndexState::Building);
  EXPECT_FALSE(revived->last_error);
  ASSERT_EQ(wait_until_not(info->index_id, SecondaryIndexState::Building), SecondaryIndexState::Ready);
  r = roads(person, PropValue::integer(1));
  EXPECT_EQ(r.kind, EqualityIndexAnswer::Kind::Answered);
  EXPECT_EQ(r.found, expected);
}

// A failed build ends Failed in the manifest and is kept with the engine's background errors. When the
// manifest cannot be rewritten, the failure (which nothing else would remember) is still kept, with the
// reason it was not recorded.
TEST_F(IndexEngineTest, AFailedBuildIsKeptEvenWhenItsStateCannotBeWritten) {
  const LabelId person = node_label("Person");
  add_nodes(person, {PropValue::integer(1)});
  flush();
  auto info = ensure_node_property_index(as_database(engine_), "Person", property_spec("v"));
  ASSERT_TRUE(info);
  ASSERT_EQ(wait_until_not(info->index_id, SecondaryIndexState::Building), SecondaryIndexState::Ready);
  // Both values are copied out while the runtime lock is held. The shared_ptr keeps the error sink
  // reachable after the lock is released.
  IndexBuildContext context;
  std::shared_ptr<BackgroundErrorSink> errors;
  {
    RuntimeAccess access = engine_->lock_runtime();
    context = index_build_context(*access.runtime);
    errors = access.runtime->background_errors;
  }
  const EngineError cause = EngineError::corrupt_record("injected build failure");

  // The failure is recorded directly rather than through a real build. The manifest is then
  // reloaded from disk, to prove the Failed state was persisted and not only held in memory.
  record_failed_index_build(context, info->index_id, cause);
  auto on_disk = load_manifest(posix_file_system(), dir_);
  ASSERT_TRUE(on_disk && *on_disk);
  const auto& declarations = (*on_disk)->manifest.secondary_indexes;
  auto declared = std::find_if(declarations.begin(), declarations.end(),
                               [&](const SecondaryIndexManifestEntry& d) { return d.index_id == info->index_id; });
  ASSERT_NE(declared, declarations.end());
  EXPECT_EQ(declared->state, SecondaryIndexState::Failed);
  // last_error stores the error's display form: the kind prefix followed by the message.
  EXPECT_EQ(declared->last_error, "corrupt record: injected build failure");

  // A directory without a manifest: the Failed state cannot be written.
  IndexBuildContext unwritable = context;
  unwritable.dir = make_temp_dir();
  record_failed_index_build(unwritable, info->index_id + 1, cause);

  // Failures are kept in call order. Only the second carries an unrecorded reason, of kind
  // ManifestError.
  const std::vector<FailedIndexBuild> kept = errors->failed_index_builds();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].index_id, info->index_id);
  EXPECT_EQ(kept[0].error, cause);
  EXPECT_FALSE(kept[0].unrecorded);
  EXPECT_EQ(kept[1].index_id, info->index_id + 1);
  EXPECT_EQ(kept[1].error, cause);
  ASSERT_TRUE(kept[1].unrecorded);
  EXPECT_EQ(kept[1].unrecorded->kind(), ErrorKind::ManifestError) << kept[1].unrecorded->display();
  // Kept, not printed: a failed build never wrote to stderr.
  const std::vector<BackgroundErrorReport> reports = errors->recent();
  // One report per call, whether or not the manifest write succeeded.
  ASSERT_EQ(reports.size(), 2u);
  for (const BackgroundErrorReport& report : reports) {
    EXPECT_EQ(report.source, BackgroundSource::IndexBuild);
    EXPECT_FALSE(report.printed);
  }
  // The report line embeds the index id and the error's display form.
  EXPECT_EQ(reports[0].line, fmt::format("secondary index {} build failed: corrupt record: injected build failure",
                                         info->index_id));
}

// Open records a compound declaration's failure with the reason a read meeting the same error computes, so
// the read has no new notice to queue, and the coordinator's key for that notice carries the same reason.
TEST_F(IndexEngineTest, ACompoundFailureRecordedAtOpenIsTheReasonAReadWouldReport) {
  const LabelId person = node_label("Person");
  add_nodes(person, {PropValue::integer(1), PropValue::integer(2)});
  flush();
  // Two property fields make a compound declaration, checked just below.
  auto info =
      ensure_node_property_index(as_database(engine_), "Person", spec_of({Field::property("v"), Field::property("w")}));
  ASSERT_TRUE(info) << info.error().display();
  ASSERT_TRUE(info->compound);
  ASSERT_EQ(wait_until_not(info->index_id, SecondaryIndexState::Building), SecondaryIndexState::Ready);
  ASSERT_TRUE(engine_->close(false));
  engine_.reset();

  // The message holds two "unavailable" parts joined by ";  " and ends with a space. The recorded
  // reason at open is the second part, trimmed and without the "corrupt record: " prefix.
  const EngineError error = EngineError::corrupt_record(
      "compound secondary index unavailable: corrupt sidecar one;  "
      "compound secondary index unavailable: corrupt sidecar two ");
  // A copy of the default extensions. Only this declaration's availability check fails at open,
  // and every other declaration passes.
  auto extensions = std::make_shared<EngineExtensions>(*index_engine_extensions());
  extensions->sidecar_available = [error, id = info->index_id](const SegmentReader&,
                                                               const SecondaryIndexManifestEntry& d) -> Result<bool> {
    if (d.index_id == id) return fail(error);
    return true;
  };
  // open_database is called directly so the custom extensions take effect; the fixture's open()
  // does not take them.
  auto opened = open_database(dir_, immediate_options(), posix_file_system(), extensions);
  ASSERT_TRUE(opened) << opened.error().display();
  engine_ = std::move(*opened);

  auto failed = info_of(info->index_id);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, SecondaryIndexState::Failed);
  EXPECT_EQ(failed->last_error, "compound secondary index unavailable: corrupt sidecar two");
  // A read meeting the same error computes the same reason, so no new notice is built.
  EXPECT_FALSE(
      build_index_failure_notice(*engine_->current_view(), info->index_id, SecondaryIndexKind::Equality, error));
  // The coordinator's key carries the reason already stored as last_error, so the two match.
  EXPECT_EQ(make_secondary_index_failure_key(2, info->index_id, error).reason, failed->last_error);
}

TEST_F(IndexEngineTest, FailureNoticesMoveTheDeclarationAndTheBuilderRepairsIt) {
  const LabelId person = node_label("Person");
  add_nodes(person, {PropValue::integer(1), PropValue::integer(1)});
  flush();
  auto info = ensure_node_property_index(as_database(engine_), "Person", property_spec("v"));
  ASSERT_TRUE(info);
  ASSERT_EQ(wait_until_not(info->index_id, SecondaryIndexState::Building), SecondaryIndexState::Ready);

  // A range notice for an equality declaration changes nothing.
  engine_->report_secondary_index_failure(1, info->index_id, EngineError::corrupt_record("bad"));
  // An equality notice with an error moves the declaration to Failed. This happens asynchronously,
  // so the loop below polls for up to 10 s while it is still Ready.
  engine_->report_secondary_index_failure(0, info->index_id, EngineError::corrupt_record("bad group"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<NodePropertyIndexInfo> now;
  // The loop stops when the declaration is missing, its state changes or the deadline passes. The
  // ASSERT and EXPECT below tell these cases apart.
  while ((now = info_of(info->index_id)) && now->state == SecondaryIndexState::Ready &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(now);
  EXPECT_EQ(now->state, SecondaryIndexState::Failed);
  // The stored reason is "bad group", not "bad", which shows the range notice before it was
  // ignored.
  EXPECT_EQ(now->last_error, "corrupt record: bad group");
  EXPECT_EQ(roads(person, PropValue::integer(1)).kind, EqualityIndexAnswer::Kind::NotCovered);

  // A notice without error asks for a rebuild; the builder brings it back to Ready.
  engine_->report_secondary_index_failure(0, info->index_id, std::nullopt);
  // Ready is polled for up to 30 s, because the rebuild runs on the background builder.
  const auto ready = [&] {
    auto i = info_of(info->index_id);
    return i && i->state == SecondaryIndexState::Ready;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ready() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(ready());
  const Roads r = roads(person, PropValue::integer(1));
  EXPECT_EQ(r.kind, EqualityIndexAnswer::Kind::Answered);
  // Once rebuilt, the index answers and returns both Int 1 nodes.
  EXPECT_EQ(r.found.ids.size(), 2u);
}

TEST_F(IndexEngineTest, DropPurgesOnlyThatIndexsSidecars) {
  const LabelId person = node_label("Person");
  add_nodes(person, {PropValue::integer(1)});
  flush();
  add_nodes(person, {PropValue::integer(1)});
  flush();
  // Two declarations on one label, over two segments, give each index two sidecars once built.
  auto dropped = ensure_node_property_index(as_database(engine_), "Person", property_spec("v"));
  auto kept = ensure_node_property_index(as_database(engine_), "Person", property_spec("w"));
  ASSERT_TRUE(dropped && kept);
  ASSERT_EQ(wait_until_not(dropped->index_id, SecondaryIndexState::Building), SecondaryIndexState::Ready);
  ASSERT_EQ(wait_until_not(kept->index_id, SecondaryIndexState::Building), SecondaryIndexState::Ready);
  ASSERT_EQ(sidecar_files(dropped->index_id).size(), 2u);

  // The sidecars are purged in the background after the drop, so the test polls until none remain
  // or 30 s pass.
  ASSERT_TRUE(drop_node_property_index(as_database(engine_), "Person", property_spec("v")).value());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!sidecar_files(dropped->index_id).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(sidecar_files(dropped->index_id).empty());
  // The other declaration's two sidecars must survive the purge.
  EXPECT_EQ(sidecar_files(kept->index_id).size(), 2u);
  EXPECT_EQ(roads(person, PropValue::integer(1)).kind, EqualityIndexAnswer::Kind::NotCovered);
  // The segments still open: their component manifests no longer list the dropped sidecar.
  reopen();
  // The scan still reads both segments after reopen, although the dropped sidecars are gone from
  // disk.
  EXPECT_EQ(roads(person, PropValue::integer(1)).scanned.ids.size(), 2u);
}

TEST_F(IndexEngineTest, BuilderThatCannotStartLeavesDeclarationsBuildingAndReadsScanning) {
  const LabelId person = node_label("Person");
  add_nodes(person, {PropValue::integer(1), PropValue::floating(1.0)});
  flush();
  // The starter throws EAGAIN as if no thread could be created. The declaration itself must still
  // succeed.
  set_index_builder_thread_starter(
      [](std::function<void()>) -> std::thread { throw std::system_error(EAGAIN, std::generic_category()); });
  auto info = ensure_node_property_index(as_database(engine_), "Person", property_spec("v"));
  ASSERT_TRUE(info) << info.error().display();
  EXPECT_EQ(info->state, SecondaryIndexState::Building);
  // The 50 ms pause gives any builder time to run. With none started, the state stays Building.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(info_of(info->index_id)->state, SecondaryIndexState::Building);
  // Reads fall back to the scan and find Int 1 and Float 1.0.
  const Roads r = roads(person, PropValue::integer(1));
  EXPECT_EQ(r.kind, EqualityIndexAnswer::Kind::NotCovered);
  EXPECT_EQ(r.found.ids.size(), 2u);

  // Once threads can start again, the first builder that runs also builds the declaration left behind.
  set_index_builder_thread_starter(nullptr);
  // Declaring another index starts a builder, and that builder also picks up the earlier
  // declaration still in Building.
  auto other = ensure_node_property_index(as_database(engine_), "Person", property_spec("w"));
  ASSERT_TRUE(other);
  ASSERT_EQ(wait_until_not(info->index_id, SecondaryIndexState::Building), SecondaryIndexState::Ready);
  EXPECT_EQ(roads(person, PropValue::integer(1)).kind, EqualityIndexAnswer::Kind::Answered);

}

TEST_F(IndexEngineTest, DeclarationsStillBuildingAtCloseAreBuiltAfterTheNextOpen) {
  const LabelId person = node_label("Person");
  add_nodes(person, {PropValue::integer(1), PropValue::floating(1.0)});
  flush();
  // With the throwing starter both declarations stay Building, and they are persisted that way at
  // close.
  set_index_builder_thread_starter(
      [](std::function<void()>) -> std::thread { throw std::system_error(EAGAIN, std::generic_category()); });
  auto first = ensure_node_property_index(as_database(engine_), "Person", property_spec("v"));
  auto second =
      ensure_node_property_index(as_database(engine_), "Person", property_spec("v", SecondaryIndexKind::Range));
  ASSERT_TRUE(first && second);
  // The default starter is restored before reopen, so open can start a builder for the Building
  // declarations read from the manifest.
  set_index_builder_thread_starter(nullptr);
  reopen();
  EXPECT_EQ(wait_until_not(first->index_id, SecondaryIndexState::Building), SecondaryIndexState::Ready);
  EXPECT_EQ(wait_until_not(second->index_id, SecondaryIndexState::Building), SecondaryIndexState::Ready);
}

TEST_F(IndexEngineTest, RandomDataGivesTheSameAnswersWhileBuildingReadyAndDropped) {
  // The seed is shown through SCOPED_TRACE, so a failing run can be repeated with a fixed seed.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const LabelId person = node_label("Person");
  // Values 0..4 as Int, Float and UInt, Float half-steps from 0 to 4.5, digit strings, or absent
  // (one case in six). The narrow range makes matches across numeric kinds frequent.
  const auto random_value = [&]() -> std::optional<PropValue> {
    switch (rng() % 6) {
      case 0: return PropValue::integer(static_cast<std::int64_t>(rng() % 5));
      case 1: return PropValue::floating(static_cast<double>(rng() % 5));
      case 2: return PropValue::uinteger(rng() % 5);
      case 3: return PropValue::floating((rng() % 10) / 2.0);
      case 4: return PropValue::string(std::to_string(rng() % 5));
      default: return std::nullopt;
    }
  };
  std::vector<NodeId> ids;
  // Adds 40 nodes, then mutates up to 5 random ids from everything added so far. The ASSERT on
  // delete requires that deleting an already deleted id also commits. Updates only touch nodes
  // still readable.
  const auto write_round = [&] {
    std::vector<std::optional<PropValue>> values;
    for (int i = 0; i < 40; ++i) values.push_back(random_value());
    auto added = add_nodes(person, values);
    ids.insert(ids.end(), added.begin(), added.end());
    for (int i = 0; i < 5 && !ids.empty(); ++i) {
      const NodeId victim = ids[rng() % ids.size()];
      if (rng() % 2 == 0) {
        // An ASSERT inside the lambda returns only from the lambda, so write_round stops early and
        // the test continues.
        ASSERT_TRUE(commit(engine_, {WalOp::DeleteNode{victim}}));
      } else if (testing::read_node(*engine_->current_view(), victim)) {
        set_value(victim, PropValue::integer(static_cast<std::int64_t>(rng() % 5)));
      }
    }
  };
  // Twelve probes. An absent value becomes Int 3, because a find needs a value. About a third of
  // probes set a limit of 1..7, and about a third resume after a random known id.
  const auto check_all = [&](bool expect_answered) {
    for (int probe = 0; probe < 12; ++probe) {
      const PropValue value = random_value().value_or(PropValue::integer(3));
      const IdPageRequest page{rng() % 3 == 0 ? std::optional<std::uint64_t>(1 + rng() % 7) : std::nullopt,
                               rng() % 3 == 0 && !ids.empty() ? std::optional<std::uint64_t>(ids[rng() % ids.size()])
                                                              : std::nullopt};
      const Roads r = roads(person, value, page);
      // Finder and scan must always agree. The index road is required only when expect_answered is
      // set.
      EXPECT_EQ(r.found, r.scanned);
      if (expect_answered) {
        EXPECT_EQ(r.kind, EqualityIndexAnswer::Kind::Answered);
      }
    }
  };
  write_round();
  flush();
  write_round();
  flush();
  write_round();
  check_all(false);  // absent
  auto info = ensure_node_property_index(as_database(engine_), "Person", property_spec("v"));
  ASSERT_TRUE(info);
  // Right after ensure the build may or may not have finished, so only agreement is checked.
  check_all(false);  // building (or already ready)
  ASSERT_EQ(wait_until_not(info->index_id, SecondaryIndexState::Building), SecondaryIndexState::Ready);
  check_all(true);
  // Writes after Ready land in the memtable and in a new flushed segment, both of which the index
  // must cover.
  write_round();
  flush();
  write_round();
  check_all(true);
  ASSERT_TRUE(drop_node_property_index(as_database(engine_), "Person", property_spec("v")).value());
  // After the drop, every find must match the scan through the fallback.
  check_all(false);
}

TEST_F(IndexEngineTest, FieldListDeclarationsAreBuiltOverExistingSegments) {
  const LabelId person = node_label("Person");
  // The first segment mixes an Int, a String and a node without "v"; the second holds a Float. No
  // node sets "w".
  add_nodes(person, {PropValue::integer(1), PropValue::string("x"), std::nullopt});
  flush();
  add_nodes(person, {PropValue::floating(2.5)});
  flush();
  auto pair =
      ensure_node_property_index(as_database(engine_), "Person", spec_of({Field::property("v"), Field::property("w")}));
  // The range declaration leads with the node weight metadata and follows with a property.
  auto weight = ensure_node_property_index(
      as_database(engine_), "Person",
      spec_of({Field::node_metadata(NodeMetadataField::Weight), Field::property("v")}, SecondaryIndexKind::Range));
  ASSERT_TRUE(pair && weight);
  EXPECT_EQ(wait_until_not(pair->index_id, SecondaryIndexState::Building), SecondaryIndexState::Ready);
  EXPECT_EQ(wait_until_not(weight->index_id, SecondaryIndexState::Building), SecondaryIndexState::Ready);
  // Counts files named node_compound_ under the segments directory. Both field-list declarations
  // are stored under that name, including the one led by metadata.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ + "/segments")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("node_compound_")) ++files;
  }
  EXPECT_EQ(files, 4u);  // two declarations in two segments
  reopen();  // the sidecars pass the checks at open: the declarations stay Ready
  EXPECT_EQ(info_of(pair->index_id)->state, SecondaryIndexState::Ready);
  EXPECT_EQ(info_of(weight->index_id)->state, SecondaryIndexState::Ready);
}

TEST_F(IndexEngineTest, RangeIndexAnswersRangeFindsExactlyLikeTheScan) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const LabelId person = node_label("Person");
  // Ints -5..14, UInts 0..19, Floats -5..14.5 in half-steps, a String "3" that no numeric range
  // may match, or absent.
  const auto number = [&]() -> std::optional<PropValue> {
    switch (rng() % 5) {
      case 0: return PropValue::integer(static_cast<std::int64_t>(rng() % 20) - 5);
      case 1: return PropValue::uinteger(rng() % 20);
      case 2: return PropValue::floating((static_cast<double>(rng() % 40) - 10) / 2.0);
      case 3: return PropValue::string("3");
      default: return std::nullopt;
    }
  };
  std::vector<NodeId> ids;
  const auto write_round = [&] {
    std::vector<std::optional<PropValue>> values;
    for (int i = 0; i < 30; ++i) values.push_back(number());
    auto added = add_nodes(person, values);
    ids.insert(ids.end(), added.begin(), added.end());
    // Four mutation attempts, skipping ids no longer readable. Updates set Floats -10..19.
    for (int i = 0; i < 4; ++i) {
      const NodeId id = ids[rng() % ids.size()];
      if (!testing::read_node(*engine_->current_view(), id)) continue;
      if (rng() % 2 == 0) {
        ASSERT_TRUE(commit(engine_, {WalOp::DeleteNode{id}}));
      } else {
        set_value(id, PropValue::floating(static_cast<double>(rng() % 30) - 10));
      }
    }
  };
  write_round();
  flush();
  write_round();
  flush();
  write_round();
  // Declared after three rounds. The round after Ready leaves new data only in the memtable.
  auto info = ensure_node_property_index(as_database(engine_), "Person", property_spec("v", SecondaryIndexKind::Range));
  ASSERT_TRUE(info);
  ASSERT_EQ(wait_until_not(info->index_id, SecondaryIndexState::Building), SecondaryIndexState::Ready);
  write_round();

  // No bound in a quarter of cases. Otherwise an Int -6..13 or a Float -6..13.5 in half-steps,
  // included or excluded at random.
  const auto bound = [&]() -> std::optional<RangeBound> {
    if (rng() % 4 == 0) return std::nullopt;
    PropValue v = rng() % 2 == 0 ? PropValue::integer(static_cast<std::int64_t>(rng() % 20) - 6)
                                 : PropValue::floating((static_cast<double>(rng() % 40) - 12) / 2.0);
    return rng() % 2 == 0 ? RangeBound::included(std::move(v)) : RangeBound::excluded(std::move(v));
  };
  int answered = 0;
  for (int probe = 0; probe < 40; ++probe) {
    RangeFindRequest request{person, "v", bound(), bound(), {}};
    // With neither end set, the lower bound becomes included 0, so no request is unbounded on both
    // sides.
    if (!request.lower && !request.upper) request.lower = RangeBound::included(PropValue::integer(0));
    // The probe is skipped when normalizing errors or reports an empty range. For example, lower
    // excluded 2 with upper excluded 2 is skipped, and both roads are compared only on non-empty
    // ranges.
    if (auto empty = normalize_numeric_range(request.lower, request.upper, nullptr); !empty || *empty) continue;
    // Half the probes page with a limit of 1..5; the rest ask for one unlimited page.
    request.page.limit = rng() % 2 == 0 ? std::optional<std::uint64_t>(1 + rng() % 5) : std::nullopt;
    // One view and sequence number serve every page of a probe, so all pages read the same
    // snapshot.
    auto view = engine_->current_view();
    const SeqNo seq = view->published_seq();
    // Page through both roads; every page must agree.
    for (int pages = 0; pages < 50; ++pages) {
      auto indexed = range_index_road(*view, seq, request);
      ASSERT_TRUE(indexed) << indexed.error().display();
      auto scanned = scan_nodes_in_range(*view, seq, request);
      ASSERT_TRUE(scanned) << scanned.error().display();
      ASSERT_EQ(indexed->kind, RangeIndexAnswer::Kind::Answered);
      ++answered;
      EXPECT_EQ(indexed->page.ids, scanned->ids);
      EXPECT_EQ(indexed->page.next_cursor, scanned->next_cursor);
      if (!scanned->next_cursor) break;
      request.page.after = scanned->next_cursor;
    }
  }
  // answered counts compared pages. Requiring more than 10 guards against a run whose probes were
  // nearly all skipped as empty.
  EXPECT_GT(answered, 10);
}

}  // namespace
}  // namespace velvaroot
