#include "segment/component_writer.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/clock.hpp"
#include "common/file_writeback.hpp"
#include "segment/record_components.hpp"

namespace velvaroot {

ComponentFileSpec ComponentFileSpec::for_kind(std::uint64_t segment_id, ComponentKind kind,
                                              std::uint64_t build_fingerprint) {
  const ComponentManifestContract contract = component_manifest_contract(kind);
  return {segment_id, kind, 1, contract.trust_class, contract.requirement, build_fingerprint};
}

namespace component_writer_detail {

Result<BufferedComponentFile> BufferedComponentFile::open(FileSystem& fs, const std::string& path) {
  auto file = fs.open(path, FileOpenOptions{.read = false, .write = true, .create = true, .truncate = true});
  if (!file) return fail(std::move(file.error()));
  BufferedComponentFile out;
  out.file_ = std::move(*file);
  // The header placeholder: 192 zero bytes counted as already buffered.
  out.buffer_.assign(kComponentWriteBufferLen, 0);
  out.used_ = kComponentIdentityHeaderLen;
  return out;
}

Status BufferedComponentFile::failed(EngineError error) {
  error_ = error;
  file_.reset();  // closes the descriptor on every failure path
  return fail(std::move(error));
}

// A file of many megabytes would otherwise reach storage only at its sync, all at once, after the writer
// has finished with it; started every few megabytes, the write-back runs beside the writing.
constexpr std::uint64_t kWritebackStepBytes = std::uint64_t{8} << 20;

void BufferedComponentFile::written(std::size_t count) noexcept {
  file_pos_ += count;
  if (file_pos_ - writeback_from_ >= kWritebackStepBytes) {
    start_file_writeback(*file_, writeback_from_, file_pos_ - writeback_from_);
    writeback_from_ = file_pos_;
  }
}

Status BufferedComponentFile::flush_buffer() {
  if (used_ == 0) return {};
  if (auto written = file_->write_at(file_pos_, std::span<const std::uint8_t>(buffer_.data(), used_)); !written) {
    return failed(std::move(written.error()));
  }
  written(used_);
  used_ = 0;
  return {};
}

Status BufferedComponentFile::write(std::span<const std::uint8_t> bytes) {
  if (error_) return fail(*error_);
  if (file_ == nullptr) internal_fault("component file written after it was finished");
  if (bytes.size() <= buffer_.size() - used_) {
    if (!bytes.empty()) std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  if (auto flushed = flush_buffer(); !flushed) return flushed;
  if (bytes.size() < buffer_.size()) {
    std::memcpy(buffer_.data(), bytes.data(), bytes.size());
    used_ = bytes.size();
    return {};
  }
  // Large writes go straight to the file rather than through the buffer.
  if (auto done = file_->write_at(file_pos_, bytes); !done) return failed(std::move(done.error()));
  written(bytes.size());
  return {};
}

Status BufferedComponentFile::finish(const ComponentIdentityHeaderBytes& header) {
  if (error_) return fail(*error_);
  if (file_ == nullptr) internal_fault("component file finished twice");
  if (auto flushed = flush_buffer(); !flushed) return flushed;
  // The header goes last: until this write a crash leaves a zero header that no reader accepts.
  if (auto written = file_->write_at(0, header); !written) return failed(std::move(written.error()));
  if (auto synced = file_->sync(); !synced) return failed(std::move(synced.error()));
  file_.reset();
  return {};
}

}  // namespace component_writer_detail

// ---- ComponentFileWriter ---------------------------------------------------------------------------

Result<ComponentFileWriter> ComponentFileWriter::create(FileSystem& fs, const std::string& path,
                                                        std::string relative_path, const ComponentFileSpec& spec) {
  if (auto checked = component_relative_path_check(relative_path); !checked) return fail(std::move(checked.error()));
  auto file = component_writer_detail::BufferedComponentFile::open(fs, path);
  if (!file) return fail(std::move(file.error()));
  return ComponentFileWriter(std::move(*file), std::move(relative_path), spec);
}

Result<ComponentFileWriter> ComponentFileWriter::create_in_dir(FileSystem& fs, const std::string& segment_dir,
                                                               std::string relative_path, ComponentFileSpec spec) {
  // The path is checked before any directory is created: a hostile "../" path must not create directories
  // outside the segment either.
  if (auto checked = component_relative_path_check(relative_path); !checked) return fail(std::move(checked.error()));
  const std::string path = join_path(segment_dir, relative_path);
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash != 0) {
    if (auto made = fs.create_dir(path.substr(0, slash), /*parents=*/true); !made) return fail(std::move(made.error()));
  }
  spec.created_generation = 1;
  return create(fs, path, std::move(relative_path), spec);
}

Status ComponentFileWriter::write(std::span<const std::uint8_t> bytes) {
  if (auto written = file_.write(bytes); !written) return written;
  hasher_.update(bytes);
  payload_len_ += bytes.size();
  return {};
}

Result<SegmentComponentRecord> ComponentFileWriter::finish(std::vector<ComponentDependency> dependencies) && {
  const Sha256Digest payload_digest = hasher_.finalize();
  const Sha256Digest dependency_digest = component_dependency_list_digest(dependencies);

  ComponentIdentityHeader header;
  header.kind = spec_.kind;
  header.segment_id = spec_.segment_id;
  header.created_generation = spec_.created_generation;
  header.payload_offset = kComponentIdentityHeaderLen;
  header.payload_len = payload_len_;
  header.dependency_digest = dependency_digest;
  header.build_fingerprint = spec_.build_fingerprint;
  header.segment_format_version = kSegmentFormatVersion;
  header.logical_format_version = kComponentLogicalFormatVersion;
  header.payload_digest = payload_digest;
  header.component_id =
      component_identity_digest({spec_.segment_id, spec_.kind, kComponentLogicalFormatVersion, payload_len_,
                                 payload_digest, dependency_digest, spec_.build_fingerprint});
  if (auto finished = file_.finish(header.encode()); !finished) return fail(std::move(finished.error()));

  SegmentComponentRecord record;
  record.handle = {ComponentHandle::External{kComponentIdentityHeaderLen, payload_len_, std::move(relative_path_)}};
  record.kind = spec_.kind;
  record.dependencies = std::move(dependencies);
  record.component_id = header.component_id;
  record.created_generation = spec_.created_generation;
  record.payload_len = payload_len_;
  record.dependency_digest = dependency_digest;
  record.build_fingerprint = spec_.build_fingerprint;
  record.logical_format_version = kComponentLogicalFormatVersion;
  record.payload_digest = payload_digest;
  record.trust_class = spec_.trust_class;
  record.requirement = spec_.requirement;
  return record;
}

// ---- PackedCoreContainer ---------------------------------------------------------------------------

namespace {

// The container's digest covers every byte its components' digests cover, so each byte would be hashed
// twice on the writing thread. Each of the two digests is taken by a hasher with a thread of its own:
// bytes are gathered into chunks, and a full chunk is hashed there while the writer goes on encoding into
// the other one. The digest is the one hashing the bytes in order gives; only the thread that does the
// work changes. A hasher that never fills a chunk (small components, small flushes) starts no thread.
class BackgroundSha256 {
 public:
  BackgroundSha256() = default;
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;
  ~BackgroundSha256() { stop(); }

  void update(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (filling_.empty()) filling_.reserve(kChunkLen);
      const std::size_t n = std::min(bytes.size(), kChunkLen - filling_.size());
      filling_.insert(filling_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      if (filling_.size() == kChunkLen) hand_over();
    }
  }

  // The digest of everything fed since the last call; the hasher then starts over (its thread stays).
  Sha256Digest finalize() {
    wait_idle();
    hasher_.update(filling_);
    filling_.clear();
    const Sha256Digest digest = hasher_.finalize();
    hasher_ = Sha256Hasher();
    return digest;
  }

 private:
  static constexpr std::size_t kChunkLen = std::size_t{1} << 20;

  // Gives the full chunk to the hashing thread once it is done with the previous one.
  void hand_over() {
    if (!thread_.joinable() && !inline_only_) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // No thread to be had: hash here, as a writer without this helper would.
        inline_only_ = true;
      }
    }
    if (inline_only_) {
      hasher_.update(filling_);
      filling_.clear();
      return;
    }
    wait_idle();
    {
      std::lock_guard lock(mutex_);
      hashing_.swap(filling_);
      busy_ = true;
    }
    filling_.clear();
    cond_.notify_all();
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [&] { return !busy_; });
  }

  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cond_.notify_all();
    thread_.join();
  }

  void run() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      cond_.wait(lock, [&] { return busy_ || stopping_; });
      if (busy_) {
        // The writer touches neither the hasher nor this chunk until busy_ is cleared.
        lock.unlock();
        hasher_.update(hashing_);
        lock.lock();
        busy_ = false;
        cond_.notify_all();
        continue;
      }
      return;
    }
  }

  Sha256Hasher hasher_;
  std::vector<std::uint8_t> filling_;
  std::vector<std::uint8_t> hashing_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool busy_ = false;
  bool stopping_ = false;
  bool inline_only_ = false;
  std::thread thread_;
};

}  // namespace

struct PackedComponentWriter::ContainerState {
  FileSystem* fs;
  std::string segment_dir;
  std::uint64_t segment_id;
  component_writer_detail::BufferedComponentFile file;
  BackgroundSha256 hasher;
  // The open component's digest; one component is open at a time, so one hasher serves them all in turn.
  BackgroundSha256 component_hasher;
  std::uint64_t payload_len = 0;
  std::vector<SegmentComponentRecord> records;
  bool component_open = false;

  ContainerState(FileSystem* fs_in, std::string dir, std::uint64_t id, component_writer_detail::BufferedComponentFile f)
      : fs(fs_in), segment_dir(std::move(dir)), segment_id(id), file(std::move(f)) {}

  Status write(std::span<const std::uint8_t> bytes) {
    if (auto written = file.write(bytes); !written) return written;
    hasher.update(bytes);
    payload_len += bytes.size();
    return {};
  }
};

Status PackedComponentWriter::write(std::span<const std::uint8_t> bytes) {
  if (auto written = container_->write(bytes); !written) return written;
  container_->component_hasher.update(bytes);
  len_ += bytes.size();
  return {};
}

PackedCoreContainer::PackedCoreContainer(std::unique_ptr<State> state) : state_(std::move(state)) {}
PackedCoreContainer::PackedCoreContainer(PackedCoreContainer&&) noexcept = default;
PackedCoreContainer& PackedCoreContainer::operator=(PackedCoreContainer&&) noexcept = default;
PackedCoreContainer::~PackedCoreContainer() = default;

Result<PackedCoreContainer> PackedCoreContainer::create(FileSystem& fs, std::string segment_dir,
                                                        std::uint64_t segment_id) {
  if (auto made = fs.create_dir(segment_dir, /*parents=*/true); !made) return fail(std::move(made.error()));
  auto file = component_writer_detail::BufferedComponentFile::open(fs, join_path(segment_dir, kPackedCoreTempFileName));
  if (!file) return fail(std::move(file.error()));
  auto state = std::make_unique<State>(&fs, std::move(segment_dir), segment_id, std::move(*file));
  return PackedCoreContainer(std::move(state));
}

std::uint64_t PackedCoreContainer::payload_len() const noexcept {
  return state_->payload_len;
}
std::uint64_t PackedCoreContainer::segment_id() const noexcept {
  return state_->segment_id;
}

Status PackedCoreContainer::write_padding(std::size_t count) {
  static constexpr std::array<std::uint8_t, 64> kZeros{};
  while (count > 0) {
    const std::size_t n = std::min(count, kZeros.size());
    if (auto written = state_->write(std::span<const std::uint8_t>(kZeros.data(), n)); !written) return written;
    count -= n;
  }
  return {};
}

Result<PackedComponentWriter> PackedCoreContainer::begin_component(ComponentKind kind,
                                                                   std::uint64_t build_fingerprint) {
  if (state_->component_open) internal_fault("a packed component was begun while another is open");
  // Every packed component starts 8-aligned so that readers can take its fixed-width tables in place.
  const std::uint64_t misalignment = state_->payload_len % 8;
  if (misalignment != 0) {
    if (auto padded = write_padding(static_cast<std::size_t>(8 - misalignment)); !padded) {
      return fail(std::move(padded.error()));
    }
  }
  state_->component_open = true;
  return PackedComponentWriter(state_.get(), kind, build_fingerprint, state_->payload_len);
}

Result<SegmentComponentRecord> PackedCoreContainer::finish_component(PackedComponentWriter&& writer,
                                                                     std::vector<ComponentDependency> dependencies) {
  if (writer.container_ != state_.get() || !state_->component_open) {
    internal_fault("packed component finished on a container that did not begin it");
  }
  state_->component_open = false;
  return close_component(writer, state_->component_hasher.finalize(), std::move(dependencies));
}

Result<SegmentComponentRecord> PackedCoreContainer::add_encoded_component(
    ComponentKind kind, std::uint64_t build_fingerprint, const EncodedPayload& payload,
    std::vector<ComponentDependency> dependencies) {
  if (!payload.sealed()) internal_fault("an encoded payload was added to the container before it was sealed");
  auto writer = begin_component(kind, build_fingerprint);
  if (!writer) return fail(std::move(writer.error()));
  state_->component_open = false;
  // The payload's digest was taken as it was encoded; only the container's own digest sees the bytes here.
  for (const std::vector<std::uint8_t>& chunk : payload.chunks()) {
    if (auto written = state_->write(chunk); !written) return fail(std::move(written.error()));
    writer->len_ += chunk.size();
  }
  return close_component(*writer, payload.digest(), std::move(dependencies));
}

Result<SegmentComponentRecord> PackedCoreContainer::close_component(const PackedComponentWriter& writer,
                                                                    const Sha256Digest& payload_digest,
                                                                    std::vector<ComponentDependency> dependencies) {
  const Sha256Digest dependency_digest = component_dependency_list_digest(dependencies);
  const ComponentManifestContract contract = component_manifest_contract(writer.kind_);

  SegmentComponentRecord record;
  record.handle = {ComponentHandle::PackedRange{writer.start_, writer.len_, Sha256Digest{}}};
  record.kind = writer.kind_;
  record.dependencies = std::move(dependencies);
  record.component_id =
      component_identity_digest({state_->segment_id, writer.kind_, kComponentLogicalFormatVersion, writer.len_,
                                 payload_digest, dependency_digest, writer.build_fingerprint_});
  record.created_generation = 1;
  record.payload_len = writer.len_;
  record.dependency_digest = dependency_digest;
  record.build_fingerprint = writer.build_fingerprint_;
  record.logical_format_version = kComponentLogicalFormatVersion;
  record.payload_digest = payload_digest;
  record.trust_class = contract.trust_class;
  record.requirement = contract.requirement;
  state_->records.push_back(record);
  return record;
}

Result<std::vector<SegmentComponentRecord>> PackedCoreContainer::finish() && {
  State& s = *state_;
  if (s.component_open) internal_fault("packed core container finished with a component still open");
  const ComponentKind kind = ComponentVariant::PackedSegmentContainer;
  const Sha256Digest payload_digest = s.hasher.finalize();
  const Sha256Digest dependency_digest = component_dependency_list_digest({});
  const std::uint64_t build_fingerprint = semantic_fingerprint(component_build_name(kind), {});

  ComponentIdentityHeader header;
  header.kind = kind;
  header.segment_id = s.segment_id;
  header.created_generation = 1;
  header.payload_offset = kComponentIdentityHeaderLen;
  header.payload_len = s.payload_len;
  header.dependency_digest = dependency_digest;
  header.build_fingerprint = build_fingerprint;
  header.segment_format_version = kSegmentFormatVersion;
  header.logical_format_version = kComponentLogicalFormatVersion;
  header.payload_digest = payload_digest;
  header.component_id = component_identity_digest({s.segment_id, kind, kComponentLogicalFormatVersion, s.payload_len,
                                                   payload_digest, dependency_digest, build_fingerprint});
  if (auto finished = s.file.finish(header.encode()); !finished) return fail(std::move(finished.error()));
  if (auto renamed = s.fs->rename(join_path(s.segment_dir, kPackedCoreTempFileName),
                                  join_path(s.segment_dir, kPackedCoreFileName));
      !renamed) {
    return fail(std::move(renamed.error()));
  }
  if (auto synced = fsync_path(*s.fs, s.segment_dir); !synced) return fail(std::move(synced.error()));

  SegmentComponentRecord record;
  record.handle = {
      ComponentHandle::External{kComponentIdentityHeaderLen, s.payload_len, std::string(kPackedCoreFileName)}};
  record.kind = kind;
  record.component_id = header.component_id;
  record.created_generation = 1;
  record.payload_len = s.payload_len;
  record.dependency_digest = dependency_digest;
  record.build_fingerprint = build_fingerprint;
  record.logical_format_version = kComponentLogicalFormatVersion;
  record.payload_digest = payload_digest;
  record.trust_class = ComponentTrustClass::AuxiliaryBlob;
  record.requirement = ComponentRequirement::required();

  std::vector<SegmentComponentRecord> out = std::move(s.records);
  for (SegmentComponentRecord& r : out) {
    if (auto* range = std::get_if<ComponentHandle::PackedRange>(&r.handle.value)) {
      range->container_component_id = header.component_id;
    }
  }
  out.push_back(std::move(record));
  return out;
}

// ---- Small utilities -------------------------------------------------------------------------------

Status fsync_path(FileSystem& fs, const std::string& path) {
  return fs.sync_dir(path);
}

std::int64_t wall_clock_ms() noexcept {
  return now_millis_i64();
}

namespace {

struct SplitPath {
  std::string_view parent;  // empty when the path has no parent
  std::string_view stem;
  std::optional<std::string_view> extension;
};

SplitPath split_relative_path(std::string_view path) {
  SplitPath out;
  std::string_view name = path;
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) {
    name = path.substr(slash + 1);
    std::string_view parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    out.parent = parent;
  }
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) {
    out.stem = name;
  } else {
    out.stem = name.substr(0, dot);
    out.extension = name.substr(dot + 1);
  }
  return out;
}

std::string with_parent(std::string_view parent, const std::string& name) {
  if (parent.empty()) return name;
  return fmt::format("{}/{}", parent, name);
}

std::atomic<std::uint64_t> g_refresh_counter{0};

}  // namespace

std::string sidecar_generation_file_name(std::string_view relative_path, std::uint64_t generation) {
  const SplitPath p = split_relative_path(relative_path);
  const std::string name = p.extension ? fmt::format("{}.g{:016}.{}", p.stem, generation, *p.extension)
                                       : fmt::format("{}.g{:016}", p.stem, generation);
  return with_parent(p.parent, name);
}

std::string sidecar_refresh_tmp_path_for(std::string_view relative_path, std::uint64_t generation,
                                         std::uint64_t process_id, std::uint64_t counter) {
  const SplitPath p = split_relative_path(relative_path);
  return with_parent(p.parent,
                     fmt::format(".{}.refresh_tmp.{}.{}.g{:016}.dat", p.stem, process_id, counter, generation));
}

std::string sidecar_refresh_tmp_path(std::string_view relative_path, std::uint64_t generation) {
  const std::uint64_t counter = g_refresh_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return sidecar_refresh_tmp_path_for(relative_path, generation, static_cast<std::uint64_t>(::getpid()), counter);
}

}  // namespace velvaroot
