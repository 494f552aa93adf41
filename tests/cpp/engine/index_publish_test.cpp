// Adding a sidecar to a published segment: generation-suffixed files, the component manifest switch, the
// guard against a segment changed underneath, and the purge of a dropped declaration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "database_testing.hpp"
#include "engine/engine_testing.hpp"
#include "engine/ext/index_builder.hpp"
#include "index/index_identity.hpp"
#include "index/segment_index_sidecars.hpp"
#include "index/sidecar_paths.hpp"
#include "index/sidecar_publish.hpp"
#include "segment/component_writer.hpp"
#include "segment/segment_manifest.hpp"

namespace velvaroot {
namespace {

namespace fs = std::filesystem;

// Fixture holding a database with one flushed segment and a Building equality-index declaration
// (id 7, property "v" of label "P") over it. Each test publishes or purges sidecars of that
// segment through the file system directly, with the engine already closed.
class IndexPublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir() + "/db";
    EngineHandle engine = testing::open_or_die(dir_, testing::immediate_options());
    // The reply's first element is the id given to label "P". The node op and the declaration both
    // reuse it, so the index targets the label the node carries.
    auto label = testing::commit(engine, {WalOp::EnsureNodeLabel{"P", 0}});
    ASSERT_TRUE(label);
    WalOp node = testing::node_op(static_cast<LabelId>(label->front()), "a");
    std::get<WalOp::Node>(node.op).record.props.set("v", PropValue::integer(4));
    ASSERT_TRUE(testing::commit(engine, {std::move(node)}));
    // The flush moves the node with v = 4 out of the memtable into segment 1, whose directory is
    // the one every test publishes into.
    ASSERT_TRUE(expect_reply<core_reply::Segment>(engine->submit_core_write_request(core_op::Flush{})));
    ASSERT_TRUE(engine->close(false));
    segment_dir_ = segment_dir_path(dir_, 1);
    // Id 7 is what names the sidecar files: node_prop_eq_7.dat and its generation-suffixed forms
    // checked below.
    declaration_ = {7, {SecondaryIndexTarget::NodeProperty{static_cast<LabelId>(label->front()), "v"}},
                    SecondaryIndexKind::Equality, SecondaryIndexState::Building, std::nullopt};
  }

  // Kind, relative path and build fingerprint all come from declaration_. The dependency is
  // computed lazily from whatever source digests the publication reads. write_payload is the
  // caller's hook that fills the component file, and the race test uses it to rewrite the manifest
  // mid-publication.
  Status publish(FunctionRef<Status(ComponentFileWriter&)> write_payload) {
    const auto dependencies = [&](const SegmentSourceDigests& sources) {
      return index_declaration_dependency(declaration_, secondary_index_declaration_fingerprint(declaration_),
                                          sources);
    };
    const SidecarPublication publication{
        .kind = declared_index_component_kind(declaration_),
        .relative_base_path = declared_index_sidecar_path(declaration_),
        .build_fingerprint = declared_sidecar_build_fingerprint(declaration_, &secondary_index_declaration_fingerprint),
        .dependencies = dependencies,
        .write_payload = write_payload,
    };
    return publish_segment_sidecar(posix_file_system(), segment_dir_, publication);
  }

  // An empty EqualityGroups still publishes a sidecar and a manifest record, as the second
  // publication in the first test relies on.
  Status publish_groups(const EqualityGroups& groups) {
    return publish([&](ComponentFileWriter& writer) { return write_equality_sidecar_payload(groups, writer); });
  }

  // After any number of publications this must be 1: a republish replaces the record of its kind
  // rather than adding one.
  std::size_t records_of_kind(const SegmentComponentManifest& manifest) {
    const ComponentKind kind = declared_index_component_kind(declaration_);
    return static_cast<std::size_t>(
        std::count_if(manifest.records.begin(), manifest.records.end(), [&](const auto& r) { return r.kind == kind; }));
  }

  std::string dir_;
  std::string segment_dir_;
  SecondaryIndexManifestEntry declaration_;
};

TEST_F(IndexPublishTest, EachPublicationIsANewGenerationThatReplacesTheRecord) {
  auto before = segment_manifest_read(posix_file_system(), segment_dir_);
  ASSERT_TRUE(before);
  // Each publication raises this generation by exactly one and stamps the manifest with
  // SecondaryIndexRefresh as its build kind.
  const std::uint64_t g = before->generation;

  ASSERT_TRUE(publish_groups({{equality_value_hash(PropValue::integer(4)), {1}}}));
  auto once = segment_manifest_read(posix_file_system(), segment_dir_);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->generation, g + 1);
  EXPECT_EQ(once->build_kind, SegmentBuildKind::SecondaryIndexRefresh);
  EXPECT_EQ(records_of_kind(*once), 1u);
  // The file name carries the generation it was published under, so the g + 1 and g + 2 files sit
  // side by side.
  const std::string first = sidecar_generation_file_name("secondary_indexes/node_prop_eq_7.dat", g + 1);
  EXPECT_TRUE(fs::exists(segment_dir_ + "/" + first)) << first;

  ASSERT_TRUE(publish_groups({}));
  auto twice = segment_manifest_read(posix_file_system(), segment_dir_);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->generation, g + 2);
  EXPECT_EQ(records_of_kind(*twice), 1u);
  EXPECT_TRUE(fs::exists(segment_dir_ + "/" + first));  // left for the sweep
  EXPECT_TRUE(fs::exists(segment_dir_ + "/" + sidecar_generation_file_name("secondary_indexes/node_prop_eq_7.dat",
                                                                         g + 2)));

  // The segment opens with the published sidecar, which is checked and usable.
  SegmentOpenOptions options;
  std::vector<SecondaryIndexManifestEntry> declarations{declaration_};
  // Only the copy handed to the reader is Ready. The fingerprint function matches the one used at
  // publication, so the sidecar's build fingerprint can be checked.
  declarations[0].state = SecondaryIndexState::Ready;
  options.declarations = declarations;
  options.declaration_fingerprint = &secondary_index_declaration_fingerprint;
  // Counts and data id come from the latest manifest, so the reader sees the segment as the last
  // publication left it.
  SegmentInfo info{1, twice->node_count, twice->edge_count, 10, twice->segment_data_id};
  auto reader = SegmentReader::open(posix_file_system(), segment_dir_, info, options);
  ASSERT_TRUE(reader) << reader.error().display();
  const SegmentIndexSidecars sidecars(*reader, &secondary_index_declaration_fingerprint);
  // The outer result and the inner boolean are asserted separately, so an open error and a sidecar
  // judged unusable fail differently.
  auto usable = sidecars.open_declared_index_sidecar(declarations[0]);
  ASSERT_TRUE(usable) << usable.error().display();
  EXPECT_TRUE(*usable);
}

TEST_F(IndexPublishTest, AManifestRewrittenDuringThePublicationStopsIt) {
  auto before = segment_manifest_read(posix_file_system(), segment_dir_);
  ASSERT_TRUE(before);
  const EqualityGroups groups;
  Status published = publish([&](ComponentFileWriter& writer) -> Status {
    // Another writer bumps the generation while the sidecar is being written.
    SegmentComponentManifest changed = *before;
    changed.generation += 5;
    // The write falls after publication read the manifest and before it commits, which is exactly
    // the window the generation check guards.
    if (Status w = segment_manifest_write(posix_file_system(), segment_dir_, changed); !w) return w;
    return write_equality_sidecar_payload(groups, writer);
  });
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().display(), "corrupt record: segment 1 changed before optional component publication");
  auto after = segment_manifest_read(posix_file_system(), segment_dir_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->generation, before->generation + 5);  // the rewrite stays
  // The failed publication added no record, even though its payload was written.
  EXPECT_EQ(records_of_kind(*after), 0u);
}

TEST_F(IndexPublishTest, PurgeRemovesRecordsGenerationsAndTemporariesOfThatIdOnly) {
  ASSERT_TRUE(publish_groups({}));
  ASSERT_TRUE(publish_groups({}));
  const std::string sidecars = segment_dir_ + "/secondary_indexes/";
  // The three files are a refresh temporary of id 7, a file of id 70, and a plain id-7 name. Only
  // the id-70 file must survive, so matching must not treat node_prop_eq_70 as belonging to 7.
  for (const char* name : {".node_prop_eq_7.refresh_tmp.1.1.g0000000000000009.dat", "node_prop_eq_70.dat",
                           "node_prop_eq_7.dat"}) {
    std::ofstream(sidecars + name) << "x";
  }
  IndexBuildContext context;
  context.fs = &posix_file_system();
  context.dir = dir_;
  context.manifest_mutex = std::make_shared<std::mutex>();
  // The stop flag stays false, so the purge runs to completion before the directory is listed.
  const std::atomic<bool> stop{false};
  purge_secondary_index(context, declaration_, stop);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(sidecars)) left.push_back(entry.path().filename().string());
  // With one expected name, directory iteration order cannot affect the result.
  EXPECT_EQ(left, std::vector<std::string>{"node_prop_eq_70.dat"});
  auto manifest = segment_manifest_read(posix_file_system(), segment_dir_);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(records_of_kind(*manifest), 0u);
}

}  // namespace
}  // namespace velvaroot
