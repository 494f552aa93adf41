// Writing component files and the packed core container "segment.core".
//
// Every component file is a 192-byte identity header (component_identity.hpp) followed by its payload.
// The writers reserve the header as 192 zero bytes, stream the payload through an 8192-byte buffer while
// hashing it (no component is read back to be digested), and only at the end write the real header over
// the placeholder and sync the file: a file whose header is still zero was never finished and is refused
// by the magic check.
//
// "segment.core" holds many small core components one after another behind a single header; offsets of
// the packed ranges count from the first byte behind that header. It is written as "segment.core.tmp" and
// renamed into place once durable, so "segment.core" never exists half-written.
//
// A writer belongs to one job at a time. Flush and compaction run many writers in parallel, each on its
// own file; the only shared state is the counter behind sidecar_refresh_tmp_path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/checksum.hpp"
#include "common/engine_error.hpp"
#include "common/file_io.hpp"
#include "segment/component_digest.hpp"
#include "segment/component_identity.hpp"
#include "segment/component_kind.hpp"
#include "segment/segment_manifest.hpp"

namespace velvaroot {

inline constexpr std::size_t kComponentWriteBufferLen = 8192;
inline constexpr std::string_view kPackedCoreTempFileName = "segment.core.tmp";

// What a component file declares about itself.
struct ComponentFileSpec {
  std::uint64_t segment_id = 0;
  ComponentKind kind = ComponentVariant::NodeRecords;
  // 1 for flush and compaction output; the refresh generation for sidecars rewritten later.
  std::uint64_t created_generation = 1;
  ComponentTrustClass trust_class = ComponentTrustClass::PrimaryRecords;
  ComponentRequirement requirement;
  std::uint64_t build_fingerprint = 0;

  // Trust class and requirement from the kind's manifest contract, created generation 1.
  static ComponentFileSpec for_kind(std::uint64_t segment_id, ComponentKind kind, std::uint64_t build_fingerprint);
};

namespace component_writer_detail {

// A file written front to back through the 8192-byte buffer, its first 192 bytes reserved for the header.
// The first failure sticks: every later call returns it again, so a caller that missed one error cannot
// finish a file with a hole in it.
class BufferedComponentFile {
 public:
  static Result<BufferedComponentFile> open(FileSystem& fs, const std::string& path);

  Status write(std::span<const std::uint8_t> bytes);
  // Writes out the buffer, then the header at offset 0, then syncs and closes the file.
  Status finish(const ComponentIdentityHeaderBytes& header);

 private:
  Status flush_buffer();
  Status failed(EngineError error);
  void written(std::size_t count) noexcept;

  std::unique_ptr<FileHandle> file_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
  std::uint64_t file_pos_ = 0;  // where the buffer's first byte goes
  std::uint64_t writeback_from_ = 0;  // the first byte whose write-back has not been started
  std::optional<EngineError> error_;
};

}  // namespace component_writer_detail

// One component written as its own file.
class ComponentFileWriter {
 public:
  // Checks the relative path (component_relative_path_check), then creates or truncates `path` (0666 before
  // the umask). IoError for the file, ManifestError for the path.
  static Result<ComponentFileWriter> create(FileSystem& fs, const std::string& path, std::string relative_path,
                                            const ComponentFileSpec& spec);
  // Checks the relative path, joins it to `segment_dir`, creates the missing parent directories (0777), then
  // `create` with created generation 1.
  static Result<ComponentFileWriter> create_in_dir(FileSystem& fs, const std::string& segment_dir,
                                                   std::string relative_path, ComponentFileSpec spec);

  ComponentFileWriter(ComponentFileWriter&&) noexcept = default;
  ComponentFileWriter& operator=(ComponentFileWriter&&) noexcept = default;

  // Appends payload bytes (hashed as they pass). IoError.
  Status write(std::span<const std::uint8_t> bytes);
  Status write(std::string_view bytes) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  // Digests the payload and the dependency list, writes the identity header, syncs and closes the file, and
  // returns the component's manifest record (external handle, payload offset 192). On failure the
  // half-written file stays: the segment directory under construction is the caller's to discard.
  Result<SegmentComponentRecord> finish(std::vector<ComponentDependency> dependencies) &&;

  std::uint64_t payload_len() const noexcept { return payload_len_; }
  const std::string& relative_path() const noexcept { return relative_path_; }

 private:
  ComponentFileWriter(component_writer_detail::BufferedComponentFile file, std::string relative_path,
                      const ComponentFileSpec& spec)
      : file_(std::move(file)), relative_path_(std::move(relative_path)), spec_(spec) {}

  component_writer_detail::BufferedComponentFile file_;
  std::string relative_path_;
  ComponentFileSpec spec_;
  Sha256Hasher hasher_;
  std::uint64_t payload_len_ = 0;
};

class PackedCoreContainer;

// The view through which one packed component is written into the container: the bytes feed the
// container's digest and the component's own. Obtained from PackedCoreContainer::begin_component and closed
// by PackedCoreContainer::finish_component; only one is open at a time.
class PackedComponentWriter {
 public:
  PackedComponentWriter(PackedComponentWriter&&) noexcept = default;
  PackedComponentWriter& operator=(PackedComponentWriter&&) noexcept = default;

  Status write(std::span<const std::uint8_t> bytes);
  Status write(std::string_view bytes) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  ComponentKind kind() const noexcept { return kind_; }
  // Start of the component's range, counted from the first byte behind the container's header.
  std::uint64_t start() const noexcept { return start_; }
  std::uint64_t len() const noexcept { return len_; }

 private:
  friend class PackedCoreContainer;
  struct ContainerState;
  PackedComponentWriter(ContainerState* container, ComponentKind kind, std::uint64_t build_fingerprint,
                        std::uint64_t start)
      : container_(container), kind_(kind), build_fingerprint_(build_fingerprint), start_(start) {}

  ContainerState* container_;
  ComponentKind kind_;
  std::uint64_t build_fingerprint_;
  std::uint64_t start_;
  std::uint64_t len_ = 0;
};

inline Status packed_component_write(PackedComponentWriter& writer, std::span<const std::uint8_t> bytes) {
  return writer.write(bytes);
}

class EncodedPayload;

class PackedCoreContainer {
 public:
  // Creates `segment_dir` with its missing ancestors and opens "segment.core.tmp" in it.
  static Result<PackedCoreContainer> create(FileSystem& fs, std::string segment_dir, std::uint64_t segment_id);

  PackedCoreContainer(PackedCoreContainer&&) noexcept;
  PackedCoreContainer& operator=(PackedCoreContainer&&) noexcept;
  ~PackedCoreContainer();

  // Pads the container payload with zeros to the next multiple of 8 and starts a component there, with the
  // trust class and requirement of its kind's contract. The writer stays valid while the container lives,
  // even if the container object is moved.
  Result<PackedComponentWriter> begin_component(ComponentKind kind, std::uint64_t build_fingerprint);
  // Closes the component: its record (packed range, digests, dependencies) is kept for finish() and a copy
  // returned. The container id in the copy is still zero; finish() fills it in the kept records.
  Result<SegmentComponentRecord> finish_component(PackedComponentWriter&& writer,
                                                  std::vector<ComponentDependency> dependencies);
  // Adds a component whose payload was encoded elsewhere (sealed): the same padding, bytes and record as
  // begin_component, writing the payload and finish_component would give, with the payload's own digest
  // instead of hashing its bytes again. No component may be open.
  Result<SegmentComponentRecord> add_encoded_component(ComponentKind kind, std::uint64_t build_fingerprint,
                                                       const EncodedPayload& payload,
                                                       std::vector<ComponentDependency> dependencies);
  // Bytes that belong to no component (they count in the container's payload and digest).
  Status write_padding(std::size_t count);

  std::uint64_t payload_len() const noexcept;
  std::uint64_t segment_id() const noexcept;

  // Writes the container's header, syncs it, renames "segment.core.tmp" to "segment.core", syncs the
  // directory, and returns the packed records in the order they were added (container id filled in) followed
  // by the container's own record. A failure leaves no "segment.core".
  Result<std::vector<SegmentComponentRecord>> finish() &&;

 private:
  using State = PackedComponentWriter::ContainerState;
  explicit PackedCoreContainer(std::unique_ptr<State> state);
  Result<SegmentComponentRecord> close_component(const PackedComponentWriter& writer,
                                                 const Sha256Digest& payload_digest,
                                                 std::vector<ComponentDependency> dependencies);
  std::unique_ptr<State> state_;
};

// Makes a directory's entries durable (after renames into it). IoError.
Status fsync_path(FileSystem& fs, const std::string& path);

// The wall clock (common/clock.hpp) in milliseconds since the Unix epoch; 0 before the epoch, saturating at
// the largest int64.
std::int64_t wall_clock_ms() noexcept;

// "dir/stats.dat" with generation 3 gives "dir/stats.g0000000000000003.dat"; a name without extension gets
// ".g" and the 16-digit generation appended (a leading dot does not start an extension).
std::string sidecar_generation_file_name(std::string_view relative_path, std::uint64_t generation);
// A name for rewriting `relative_path` that no other call in any process returns:
// "dir/.stats.refresh_tmp.{pid}.{counter}.g{generation:016}.dat".
std::string sidecar_refresh_tmp_path(std::string_view relative_path, std::uint64_t generation);
// The same with the process id and counter value given (what the function above uses).
std::string sidecar_refresh_tmp_path_for(std::string_view relative_path, std::uint64_t generation,
                                         std::uint64_t process_id, std::uint64_t counter);

}  // namespace velvaroot
