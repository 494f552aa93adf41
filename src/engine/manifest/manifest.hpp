// The database manifest: the one JSON document that names the published segments of a database and
// carries its catalogue and counters, and its atomic replacement on disk.
//
// Files in the database directory:
//   manifest.current  the manifest in force
//   manifest.tmp      the next manifest while it is written; a complete new one if a writer stopped
//                     between its two renames
//   manifest.prev     the manifest that manifest.current last replaced
//
// Textual form: UTF-8 JSON, two spaces per nesting level, one member or element per line (the 32 bytes of
// a segment_data_id take 32 lines), "name": value, [] and {} when empty, no newline after the final brace.
// The top level is one object with exactly these members, written in this order (absent: what a reader
// uses when the member is missing):
//
//    #  member                       value                          absent
//    1  version                      u32                            required
//    2  label_token_schema_version   u32                            0
//    3  node_label_tokens            object name -> u32 token       empty
//    4  edge_label_tokens            object name -> u32 token       empty
//    5  next_node_label_id           u32                            0
//    6  next_edge_label_id           u32                            0
//    7  segments                     array of SegmentInfo           required
//    8  next_node_id                 u64                            required
//    9  next_edge_id                 u64                            required
//   10  dense_vector                 DenseVectorConfig or null      null
//   11  prune_policies               object name -> PrunePolicy     empty
//   12  next_engine_seq              u64                            0
//   13  next_wal_generation_id       u64                            0
//   14  active_wal_generation_id     u64                            0
//   15  pending_flush_epochs         array of FlushEpochMeta        empty
//   16  secondary_indexes            array of index declarations    empty
//   17  next_secondary_index_id      u64                            0
//   18  schema_catalog_version       u32                            0
//   19  next_schema_id               u64                            0
//   20  node_schemas                 array of NodeSchemaManifestEntry  empty
//   21  edge_schemas                 array of EdgeSchemaManifestEntry  empty
//
// Readers take members in any order, skip unknown ones, refuse a member given twice and a missing required
// one; in the three name-keyed objects a repeated name keeps the later value; after the document only
// white space may follow. The records follow engine/manifest_records.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "common/file_io.hpp"
#include "engine/manifest/manifest_json.hpp"
#include "engine/manifest/manifest_records.hpp"

namespace velvaroot {

inline constexpr std::string_view kManifestCurrentName = "manifest.current";
inline constexpr std::string_view kManifestTmpName = "manifest.tmp";
inline constexpr std::string_view kManifestPrevName = "manifest.prev";

// Maps keyed by name keep the byte order of the UTF-8 names, which is the order they are written in.
using LabelTokenNameMap = std::map<std::string, LabelId, std::less<>>;
using PrunePolicyMap = std::map<std::string, PrunePolicy, std::less<>>;

// The whole manifest. A default-constructed value holds what a reader gives every absent member (version
// 0); ManifestState::new_database() is the manifest of a new database.
struct ManifestState {
  std::uint32_t version = 0;
  std::uint32_t label_token_schema_version = 0;
  LabelTokenNameMap node_label_tokens;
  LabelTokenNameMap edge_label_tokens;
  LabelId next_node_label_id = 0;
  LabelId next_edge_label_id = 0;
  // In the order of the engine's segment list.
  std::vector<SegmentInfo> segments;
  std::uint64_t next_node_id = 0;
  std::uint64_t next_edge_id = 0;
  std::optional<DenseVectorConfig> dense_vector;
  PrunePolicyMap prune_policies;
  std::uint64_t next_engine_seq = 0;
  std::uint64_t next_wal_generation_id = 0;
  std::uint64_t active_wal_generation_id = 0;
  std::vector<FlushEpochMeta> pending_flush_epochs;
  std::vector<SecondaryIndexManifestEntry> secondary_indexes;
  std::uint64_t next_secondary_index_id = 0;
  std::uint32_t schema_catalog_version = 0;
  std::uint64_t next_schema_id = 0;
  std::vector<NodeSchemaManifestEntry> node_schemas;
  std::vector<EdgeSchemaManifestEntry> edge_schemas;

  // version 1, label-token and schema catalogue version 1, every next id 1 except the engine sequence and
  // the log generations (0), no dense-vector configuration, every list and map empty.
  static ManifestState new_database();

  friend bool operator==(const ManifestState&, const ManifestState&) = default;
};

// The textual form above. Fails with ManifestError "serialize: {}" when a string (a label or policy name,
// an error text) is not UTF-8: such a manifest would be refused by every reader, so it is never written.
Result<std::string> manifest_to_json(const ManifestState& manifest);

// The JSON reader over a text known to be UTF-8 as a whole, and over raw bytes whose UTF-8 is checked
// only in the names and strings the reader decodes ("invalid unicode code point"). Both accept exactly the
// same documents otherwise. A refusal carries the reader's message and the position where it stopped.
std::expected<ManifestState, ManifestParseError> parse_manifest_text(std::string_view text);
std::expected<ManifestState, ManifestParseError> parse_manifest_bytes(std::span<const std::uint8_t> bytes);

// Which file a loaded manifest came from.
enum class ManifestSource : std::uint8_t { Current, Tmp, Prev };

struct LoadedManifest {
  ManifestState manifest;
  // The schema-catalogue load changed the manifest while loading it; open writes it back.
  bool schema_catalog_changed = false;
  ManifestSource source = ManifestSource::Current;
};

// Writes the whole manifest atomically: the text goes to manifest.tmp, which is fully synced; an existing
// manifest.current replaces manifest.prev (deleted first); manifest.tmp is renamed to manifest.current;
// the directory is synced. A failure leaves the manifest before this write in force: a failure before the
// last rename leaves manifest.current as it was, and when the directory sync after it fails the new
// manifest is withdrawn again (unless even that fails; then the directory sync is tried once more and the
// write reports success if it succeeds). A crash at any point leaves a file set from which load_manifest
// returns the old or the new manifest whole. The caller holds the engine's manifest mutex from its reload
// to the return of this call.
Status write_manifest(FileSystem& fs, const std::string& dir, const ManifestState& manifest);

// Reads one manifest file: nothing when its status cannot be read (absent) or when it does not parse (the
// line "warning: corrupt manifest at {path}: {reader error}" goes to standard error); IoError when it
// cannot be read or is not UTF-8 as a whole; the schema catalogue's or the catalogue check's error for a
// parsed manifest they refuse; else the checked manifest.
Result<std::optional<LoadedManifest>> read_manifest_file(FileSystem& fs, const std::string& path);

// What load_manifest does with a candidate that exists but cannot be used: it cannot be read, is not
// UTF-8, or is refused by the catalogue checks (a candidate that does not parse is always passed over).
enum class UnusableManifest : std::uint8_t {
  // Stop with that error. A running engine reloading its manifest must not quietly fall back to an older
  // copy on what may be a passing read failure: it would write the older state back over the newer one.
  Stop,
  // Warn ("warning: unusable manifest at {path}: {error}") and try the next copy, as the scrub does; when
  // no copy yields a manifest the first such error is returned, so that a database whose only manifest is
  // unusable is never taken for a new one. Open uses this.
  FallBack,
};

// read_manifest_file on manifest.current, manifest.tmp, manifest.prev in turn, stopping at the first that
// gives a manifest (or, with Stop, an error); nothing when none does.
Result<std::optional<LoadedManifest>> load_manifest(FileSystem& fs, const std::string& dir,
                                                    UnusableManifest unusable = UnusableManifest::Stop);

struct LabelTokenRegistry;

// The manifest on disk made ready for a coordinator operation to change and write back: loaded (none is
// ManifestError "manifest missing"), its log generation counters raised to the engine's in-memory
// manifest's, and the registry's label tokens merged in with the bound "active generation - 1" (no bound
// while the active generation is 0). The caller holds the manifest mutex and the registry's read lock.
Result<ManifestState> load_manifest_for_update(FileSystem& fs, const std::string& dir,
                                               const ManifestState& in_memory, const LabelTokenRegistry& registry,
                                               std::uint64_t active_wal_generation);

// dir/segments/seg_NNNN: the segment id in decimal, zero-padded to at least four digits.
std::string segment_dir_path(std::string_view dir, std::uint64_t segment_id);

}  // namespace velvaroot
