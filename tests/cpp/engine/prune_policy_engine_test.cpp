// Setting prune policies on an open database: a policy on a label no node carries yet creates that label
// (in the manifest written with the policy, then in the live registry), so the view that follows resolves
// it; an unchanged policy is neither written nor republished; a failed write registers nothing.
#include <gtest/gtest.h>

#include <optional>
#include <shared_mutex>
#include <string>

#include "common/file_io_fault.hpp"
#include "database_testing.hpp"
#include "engine/manifest/manifest.hpp"
#include "engine_testing.hpp"

namespace velvaroot {
namespace {

using testing::commit;
using testing::immediate_options;
using testing::open_or_die;

Status set_policy(EngineHandle& engine, std::string name, PrunePolicy policy) {
  auto reply = expect_reply<core_reply::Unit>(
      engine->submit_core_write_request(core_op::SetPrunePolicy{std::move(name), std::move(policy)}));
  if (!reply) return fail(std::move(reply.error()));
  return {};
}

std::optional<LabelId> registered(EngineHandle& engine, const std::string& name) {
  auto access = engine->lock_runtime();
  std::shared_lock lock(access.runtime->labels->mutex);
  const auto& names = access.runtime->labels->registry.node_names;
  const auto it = names.find(name);
  return it == names.end() ? std::nullopt : std::optional<LabelId>(it->second);
}

ManifestState manifest_of(FileSystem& fs) {
  auto loaded = load_manifest(fs, "/db");
  if (!loaded || !*loaded) {
    ADD_FAILURE() << "manifest not loadable";
    return {};
  }
  return (*loaded)->manifest;
}

class PrunePolicyEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(faults_.create_dir("/db", true));
    engine_ = open_or_die("/db", immediate_options(), faults_);
    ASSERT_TRUE(engine_);
  }
  void TearDown() override {
    if (engine_) {
      EXPECT_TRUE(engine_->close(false));
    }
  }

  FaultInjectingFileSystem faults_;
  EngineHandle engine_;
};

TEST_F(PrunePolicyEngineTest, APolicyOnANewLabelCreatesTheLabel) {
  ASSERT_TRUE(commit(engine_, {WalOp::EnsureNodeLabel{"Old", 0}}));
  const PrunePolicy policy{std::nullopt, 0.5f, "Fresh"};
  ASSERT_TRUE(set_policy(engine_, "light", policy));

  const std::optional<LabelId> token = registered(engine_, "Fresh");
  ASSERT_TRUE(token);
  EXPECT_NE(*token, *registered(engine_, "Old"));
  // The manifest on disk carries the token with the policy, so it loads on its own.
  const ManifestState on_disk = manifest_of(faults_);
  EXPECT_EQ(on_disk.node_label_tokens.at("Fresh"), *token);
  EXPECT_GT(on_disk.next_node_label_id, *token);
  EXPECT_EQ(on_disk.prune_policies.at("light"), policy);
  // The published view resolved the policy to that token.
  const auto& resolved = engine_->current_view()->sources().prune_policies;
  ASSERT_EQ(resolved.count("light"), 1u);
  EXPECT_EQ(resolved.at("light").node_label_id, token);
  // A write naming the label later finds it, not a second token.
  auto ensured = commit(engine_, {WalOp::EnsureNodeLabel{"Fresh", 0}});
  ASSERT_TRUE(ensured) << ensured.error().display();
  EXPECT_EQ(ensured->front(), *token);

  // Both survive a reopen.
  ASSERT_TRUE(engine_->close(false));
  engine_ = open_or_die("/db", immediate_options(), faults_);
  ASSERT_TRUE(engine_);
  EXPECT_EQ(registered(engine_, "Fresh"), token);
  EXPECT_EQ(engine_->current_view()->sources().prune_policies.at("light").node_label_id, token);
}

TEST_F(PrunePolicyEngineTest, AnUnchangedPolicyIsNeitherWrittenNorRepublished) {
  const PrunePolicy policy{10, std::nullopt, "Fresh"};
  ASSERT_TRUE(set_policy(engine_, "old", policy));
  const std::uint64_t opens = faults_.calls(FileOpKind::Open);
  const auto view = engine_->current_view();
  ASSERT_TRUE(set_policy(engine_, "old", policy));
  EXPECT_EQ(faults_.calls(FileOpKind::Open), opens) << "the manifest was read or written again";
  EXPECT_EQ(engine_->current_view(), view);
  // A changed limit is a change.
  ASSERT_TRUE(set_policy(engine_, "old", PrunePolicy{11, std::nullopt, "Fresh"}));
  EXPECT_NE(engine_->current_view(), view);
  EXPECT_EQ(manifest_of(faults_).prune_policies.at("old").max_age_ms, 11);
}

TEST_F(PrunePolicyEngineTest, AFailedWriteCreatesNoLabel) {
  const ManifestState before = manifest_of(faults_);
  faults_.inject(FileFault::on(FileOpKind::Open).on_path("manifest.tmp"));
  EXPECT_FALSE(set_policy(engine_, "p", PrunePolicy{10, std::nullopt, "Ghost"}));
  EXPECT_FALSE(registered(engine_, "Ghost"));
  EXPECT_EQ(manifest_of(faults_), before);
  EXPECT_TRUE(engine_->current_view()->sources().prune_policies.empty());
  // The same request succeeds once the file system does.
  ASSERT_TRUE(set_policy(engine_, "p", PrunePolicy{10, std::nullopt, "Ghost"}));
  EXPECT_TRUE(registered(engine_, "Ghost"));
}

TEST_F(PrunePolicyEngineTest, AnInvalidLabelNameIsRefusedBeforeAnythingIsAllocated) {
  const ManifestState before = manifest_of(faults_);
  auto refused = set_policy(engine_, "p", PrunePolicy{10, std::nullopt, " padded"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid operation: label token name must not contain leading or trailing whitespace");
  EXPECT_FALSE(registered(engine_, " padded"));
  EXPECT_EQ(manifest_of(faults_), before);
}

}  // namespace
}  // namespace velvaroot
