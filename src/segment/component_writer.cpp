#include "segment/component_writer.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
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

// The container's bytes pass through a ring of chunks on their way to the file. The container's digest
// covers every byte its components' digests cover, so each byte would be hashed twice, and written once
// more, on the writing thread; instead each sealed chunk is taken, in order, by three threads of the
// container's own: one feeds the container's digest, one the open component's digest, one writes the
// chunk to the file. The writer only copies bytes into the next free chunk, so it encodes while the
// slowest of the three is at work. The digests are those hashing the bytes in order gives and the file
// holds the same bytes; only the threads that do the work change.
//
// A chunk holds bytes of one component or bytes outside any (padding, payloads encoded elsewhere), never
// both: a chunk is sealed before the kind of byte changes and when a component ends, so the component's
// thread knows from the chunk alone what to hash and when to finish. Until the first chunk fills, chunks
// are handled on the writing thread (a small container starts no thread); a file error stays with the
// pipeline and is returned by the next write or by finish.
class ContainerPipeline {
 public:
  explicit ContainerPipeline(component_writer_detail::BufferedComponentFile& file) : file_(file) {}
  ContainerPipeline(const ContainerPipeline&) = delete;
  ContainerPipeline& operator=(const ContainerPipeline&) = delete;
  ~ContainerPipeline() { stop(); }

  // `in_component`: the open component's digest takes these bytes too.
  Status write(std::span<const std::uint8_t> bytes, bool in_component) {
    while (!bytes.empty()) {
      Chunk& chunk = current();
      if (!chunk.bytes.empty() && chunk.in_component != in_component) {
        if (auto s = seal(); !s) return s;
        continue;
      }
      chunk.in_component = in_component;
      if (chunk.bytes.capacity() < kChunkLen) chunk.bytes.reserve(kChunkLen);
      const std::size_t n = std::min(bytes.size(), kChunkLen - chunk.bytes.size());
      chunk.bytes.insert(chunk.bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      if (chunk.bytes.size() == kChunkLen) {
        if (auto s = seal(); !s) return s;
      }
    }
    return failure();
  }

  // The digest of the component's bytes written since the last call; the component's thread has taken
  // them all when it returns.
  Result<Sha256Digest> finish_component() {
    // Bytes outside the component (the padding before an empty one) go in a chunk of their own.
    if (!current().bytes.empty() && !current().in_component) {
      if (auto s = seal(); !s) return fail(std::move(s.error()));
    }
    current().in_component = true;
    current().ends_component = true;
    const std::uint64_t sequence = sealed_;
    if (auto s = seal(); !s) return fail(std::move(s.error()));
    std::unique_lock lock(mutex_);
    producer_cond_.wait(lock, [&] { return done_[kComponentDigest] > sequence; });
    if (fault_) std::rethrow_exception(fault_);
    return component_digest_;
  }

  // Hands over what is left, waits for all three threads and gives the container's digest, or the first
  // file error. The file is idle afterwards: its header and sync are the caller's.
  Result<Sha256Digest> finish() {
    if (!current().bytes.empty()) {
      if (auto s = seal(); !s) return fail(std::move(s.error()));
    }
    {
      std::unique_lock lock(mutex_);
      producer_cond_.wait(lock, [&] { return all_done(sealed_); });
    }
    if (auto s = failure(); !s) return fail(std::move(s.error()));
    return container_hasher_.finalize();
  }

 private:
  static constexpr std::size_t kChunkLen = std::size_t{1} << 20;
  static constexpr std::size_t kRingLen = 4;
  enum Worker : std::size_t { kContainerDigest, kComponentDigest, kFileWrite, kWorkers };

  struct Chunk {
    std::vector<std::uint8_t> bytes;
    bool in_component = false;
    bool ends_component = false;
  };

  Chunk& current() noexcept { return ring_[sealed_ % kRingLen]; }

  bool all_done(std::uint64_t count) const noexcept {
    return std::all_of(std::begin(done_), std::end(done_), [&](std::uint64_t d) { return d >= count; });
  }

  // The first file error or thread fault, if any.
  Status failure() {
    std::lock_guard lock(mutex_);
    if (fault_) std::rethrow_exception(fault_);
    if (file_error_) return fail(*file_error_);
    return {};
  }

  // Hands the current chunk over and makes the next slot of the ring free for the writer.
  Status seal() {
    Chunk& chunk = current();
    if (!started_ && !inline_only_ && chunk.bytes.size() == kChunkLen) start();
    if (!started_) {
      for (std::size_t w = 0; w < kWorkers; ++w) take(static_cast<Worker>(w), chunk);
      ++sealed_;
      for (std::uint64_t& d : done_) d = sealed_;
      reset(current());
      return failure();
    }
    {
      std::unique_lock lock(mutex_);
      ++sealed_;
      worker_cond_.notify_all();
      // The next slot held chunk sealed_ - kRingLen, which every thread must be done with.
      const std::uint64_t reused = sealed_ >= kRingLen ? sealed_ - kRingLen + 1 : 0;
      producer_cond_.wait(lock, [&] { return all_done(reused); });
      if (fault_) std::rethrow_exception(fault_);
      if (file_error_) return fail(*file_error_);
    }
    reset(current());
    return {};
  }

  static void reset(Chunk& chunk) noexcept {
    chunk.bytes.clear();
    chunk.in_component = false;
    chunk.ends_component = false;
  }

  // One thread's work on one chunk. Each thread touches only its own state and reads the chunk.
  void take(Worker worker, const Chunk& chunk) {
    switch (worker) {
      case kContainerDigest:
        container_hasher_.update(chunk.bytes);
        return;
      case kComponentDigest:
        if (!chunk.in_component) return;
        component_hasher_.update(chunk.bytes);
        if (chunk.ends_component) {
          const Sha256Digest digest = component_hasher_.finalize();
          component_hasher_ = Sha256Hasher();
          std::lock_guard lock(mutex_);
          component_digest_ = digest;
        }
        return;
      case kFileWrite: {
        if (chunk.bytes.empty()) return;
        Status written = file_.write(chunk.bytes);
        if (!written) {
          std::lock_guard lock(mutex_);
          if (!file_error_) file_error_ = std::move(written.error());
        }
        return;
      }
      case kWorkers:
        return;
    }
  }

  void start() {
    try {
      for (std::size_t w = 0; w < kWorkers; ++w) {
        threads_.emplace_back([this, w] { run(static_cast<Worker>(w)); });
      }
      started_ = true;
    } catch (const std::system_error&) {
      // Fewer threads than needed: those started end, and the chunks are handled here, as a writer
      // without the ring would.
      stop();
      inline_only_ = true;
    }
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    worker_cond_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  void run(Worker worker) noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      worker_cond_.wait(lock, [&] { return stopping_ || done_[worker] < sealed_; });
      if (stopping_) return;
      // The writer does not touch this slot until this thread has moved past it.
      const Chunk& chunk = ring_[done_[worker] % kRingLen];
      lock.unlock();
      std::exception_ptr fault;
      try {
        take(worker, chunk);
      } catch (...) {
        fault = std::current_exception();
      }
      lock.lock();
      if (fault && !fault_) fault_ = fault;
      ++done_[worker];
      producer_cond_.notify_all();
    }
  }

  component_writer_detail::BufferedComponentFile& file_;
  std::array<Chunk, kRingLen> ring_;
  std::uint64_t sealed_ = 0;  // chunks handed over
  Sha256Hasher container_hasher_;
  Sha256Hasher component_hasher_;

  std::mutex mutex_;
  std::condition_variable worker_cond_;
  std::condition_variable producer_cond_;
  std::uint64_t done_[kWorkers] = {};  // chunks each thread is done with
  Sha256Digest component_digest_{};
  std::optional<EngineError> file_error_;
  std::exception_ptr fault_;
  bool stopping_ = false;
  bool started_ = false;
  bool inline_only_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

struct PackedComponentWriter::ContainerState {
  FileSystem* fs;
  std::string segment_dir;
  std::uint64_t segment_id;
  component_writer_detail::BufferedComponentFile file;
  // After the file, which its threads write: they are stopped before the file goes.
  ContainerPipeline pipeline{file};
  std::uint64_t payload_len = 0;
  std::vector<SegmentComponentRecord> records;
  bool component_open = false;

  ContainerState(FileSystem* fs_in, std::string dir, std::uint64_t id, component_writer_detail::BufferedComponentFile f)
      : fs(fs_in), segment_dir(std::move(dir)), segment_id(id), file(std::move(f)) {}

  // `in_component`: bytes of the open component, which its digest takes too.
  Status write(std::span<const std::uint8_t> bytes, bool in_component) {
    if (auto written = pipeline.write(bytes, in_component); !written) return written;
    payload_len += bytes.size();
    return {};
  }
};

Status PackedComponentWriter::write(std::span<const std::uint8_t> bytes) {
  if (auto written = container_->write(bytes, true); !written) return written;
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
    if (auto written = state_->write(std::span<const std::uint8_t>(kZeros.data(), n), false); !written) {
      return written;
    }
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
  auto digest = state_->pipeline.finish_component();
  if (!digest) return fail(std::move(digest.error()));
  return close_component(writer, *digest, std::move(dependencies));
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
    if (auto written = state_->write(chunk, false); !written) return fail(std::move(written.error()));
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
  auto hashed = s.pipeline.finish();
  if (!hashed) return fail(std::move(hashed.error()));
  const Sha256Digest payload_digest = *hashed;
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
