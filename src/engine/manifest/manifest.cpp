#include "engine/manifest/manifest.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdio>
#include <utility>

#include "common/msgpack_reader.hpp"
#include "engine/manifest/catalogue_state.hpp"
#include "engine/manifest/label_registry.hpp"
#include "segment/component_writer.hpp"
#include "common/warnings.hpp"

namespace velvaroot {
namespace {

constexpr std::array<std::string_view, 21> kMembers = {
    "version",                 // 0
    "label_token_schema_version",
    "node_label_tokens",
    "edge_label_tokens",
    "next_node_label_id",
    "next_edge_label_id",      // 5
    "segments",
    "next_node_id",
    "next_edge_id",
    "dense_vector",
    "prune_policies",          // 10
    "next_engine_seq",
    "next_wal_generation_id",
    "active_wal_generation_id",
    "pending_flush_epochs",
    "secondary_indexes",       // 15
    "next_secondary_index_id",
    "schema_catalog_version",
    "next_schema_id",
    "node_schemas",
    "edge_schemas",            // 20
};

// version, segments, next_node_id, next_edge_id.
constexpr std::bitset<21> kRequired{(1ull << 0) | (1ull << 6) | (1ull << 7) | (1ull << 8)};

// Reads `{ "name": value, ... }` where a repeated name keeps the later value.
template <class Value, class ReadValue>
bool read_name_map(ManifestJsonReader& r, std::map<std::string, Value, std::less<>>& out, ReadValue&& read_value) {
  if (!r.begin_object("a map")) return false;
  ManifestJsonReader::Cursor cursor;
  std::string key;
  while (true) {
    bool done = false;
    if (!r.next_member(cursor, key, done)) return false;
    if (done) return true;
    Value value{};
    if (!read_value(value)) return false;
    out.insert_or_assign(key, std::move(value));
  }
}

bool read_manifest_member(ManifestJsonReader& r, ManifestState& m, std::size_t index) {
  switch (index) {
    case 0: return read_u32(r, m.version);
    case 1: return read_u32(r, m.label_token_schema_version);
    case 2: return read_name_map(r, m.node_label_tokens, [&](LabelId& v) { return read_u32(r, v); });
    case 3: return read_name_map(r, m.edge_label_tokens, [&](LabelId& v) { return read_u32(r, v); });
    case 4: return read_u32(r, m.next_node_label_id);
    case 5: return read_u32(r, m.next_edge_label_id);
    case 6: return read_list(r, m.segments, [&](SegmentInfo& v) { return read_segment_info(r, v); });
    case 7: return read_u64(r, m.next_node_id);
    case 8: return read_u64(r, m.next_edge_id);
    case 9: {
      if (r.take_null()) {
        m.dense_vector.reset();
        return true;
      }
      DenseVectorConfig config;
      if (!read_dense_vector_config(r, config)) return false;
      m.dense_vector = config;
      return true;
    }
    case 10: return read_name_map(r, m.prune_policies, [&](PrunePolicy& v) { return read_prune_policy(r, v); });
    case 11: return read_u64(r, m.next_engine_seq);
    case 12: return read_u64(r, m.next_wal_generation_id);
    case 13: return read_u64(r, m.active_wal_generation_id);
    case 14:
      return read_list(r, m.pending_flush_epochs, [&](FlushEpochMeta& v) { return read_flush_epoch_meta(r, v); });
    case 15:
      return read_list(r, m.secondary_indexes,
                       [&](SecondaryIndexManifestEntry& v) { return read_secondary_index_entry(r, v); });
    case 16: return read_u64(r, m.next_secondary_index_id);
    case 17: return read_u32(r, m.schema_catalog_version);
    case 18: return read_u64(r, m.next_schema_id);
    case 19:
      return read_list(r, m.node_schemas, [&](NodeSchemaManifestEntry& v) { return read_node_schema_entry(r, v); });
    default:
      return read_list(r, m.edge_schemas, [&](EdgeSchemaManifestEntry& v) { return read_edge_schema_entry(r, v); });
  }
}

std::expected<ManifestState, ManifestParseError> parse_manifest(std::string_view text) {
  ManifestJsonReader r(text);
  ManifestState m;
  bool ok = r.begin_object("struct ManifestState");
  std::bitset<21> seen;
  ManifestJsonReader::Cursor cursor;
  std::string key;
  while (ok) {
    bool done = false;
    if (!r.next_member(cursor, key, done)) break;
    if (done) {
      for (std::size_t i = 0; i < kMembers.size(); ++i) {
        if (kRequired[i] && !seen[i]) {
          r.fail(fmt::format("missing field `{}`", kMembers[i]));
          break;
        }
      }
      break;
    }
    const auto it = std::find(kMembers.begin(), kMembers.end(), key);
    if (it == kMembers.end()) {
      ok = r.skip_value();
      continue;
    }
    const auto index = static_cast<std::size_t>(it - kMembers.begin());
    if (seen[index]) {
      r.fail(fmt::format("duplicate field `{}`", key));
      break;
    }
    seen.set(index);
    ok = read_manifest_member(r, m, index);
  }
  if (!r.error()) r.finish_document();
  if (r.error()) return std::unexpected(*r.error());
  return m;
}

void write_label_tokens(PrettyJsonWriter& w, const LabelTokenNameMap& tokens) {
  w.begin_object();
  for (const auto& [name, token] : tokens) {
    w.key(name);
    w.value_uint(token);
  }
  w.end_object();
}

template <class T, class WriteElement>
void write_list(PrettyJsonWriter& w, const std::vector<T>& list, WriteElement&& write_element) {
  w.begin_array();
  for (const T& element : list) write_element(w, element);
  w.end_array();
}

// Reads the whole file in fixed chunks: the buffer grows only by bytes actually read, never by a size
// that was asked for up front.
Result<std::string> read_whole_file(FileSystem& fs, const std::string& path) {
  auto file = fs.open(path, FileOpenOptions::read_only());
  if (!file) return fail(std::move(file.error()));
  std::string text;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  std::uint64_t offset = 0;
  while (true) {
    auto got = (*file)->read_at(offset, chunk);
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) return text;
    text.append(reinterpret_cast<const char*>(chunk.data()), *got);
    offset += *got;
  }
}

}  // namespace

ManifestState ManifestState::new_database() {
  ManifestState m;
  m.version = 1;
  m.label_token_schema_version = 1;
  m.next_node_label_id = 1;
  m.next_edge_label_id = 1;
  m.next_node_id = 1;
  m.next_edge_id = 1;
  m.next_secondary_index_id = 1;
  m.schema_catalog_version = 1;
  m.next_schema_id = 1;
  return m;
}

Result<std::string> manifest_to_json(const ManifestState& m) {
  std::string out;
  PrettyJsonWriter w(out);
  w.begin_object();
  w.key("version");
  w.value_uint(m.version);
  w.key("label_token_schema_version");
  w.value_uint(m.label_token_schema_version);
  w.key("node_label_tokens");
  write_label_tokens(w, m.node_label_tokens);
  w.key("edge_label_tokens");
  write_label_tokens(w, m.edge_label_tokens);
  w.key("next_node_label_id");
  w.value_uint(m.next_node_label_id);
  w.key("next_edge_label_id");
  w.value_uint(m.next_edge_label_id);
  w.key("segments");
  write_list(w, m.segments, write_segment_info);
  w.key("next_node_id");
  w.value_uint(m.next_node_id);
  w.key("next_edge_id");
  w.value_uint(m.next_edge_id);
  w.key("dense_vector");
  if (m.dense_vector) {
    write_dense_vector_config(w, *m.dense_vector);
  } else {
    w.value_null();
  }
  w.key("prune_policies");
  w.begin_object();
  for (const auto& [name, policy] : m.prune_policies) {
    w.key(name);
    write_prune_policy(w, policy);
  }
  w.end_object();
  w.key("next_engine_seq");
  w.value_uint(m.next_engine_seq);
  w.key("next_wal_generation_id");
  w.value_uint(m.next_wal_generation_id);
  w.key("active_wal_generation_id");
  w.value_uint(m.active_wal_generation_id);
  w.key("pending_flush_epochs");
  write_list(w, m.pending_flush_epochs, write_flush_epoch_meta);
  w.key("secondary_indexes");
  write_list(w, m.secondary_indexes, write_secondary_index_entry);
  w.key("next_secondary_index_id");
  w.value_uint(m.next_secondary_index_id);
  w.key("schema_catalog_version");
  w.value_uint(m.schema_catalog_version);
  w.key("next_schema_id");
  w.value_uint(m.next_schema_id);
  w.key("node_schemas");
  write_list(w, m.node_schemas, write_node_schema_entry);
  w.key("edge_schemas");
  write_list(w, m.edge_schemas, write_edge_schema_entry);
  w.end_object();
  if (w.error()) return fail(EngineError::manifest(fmt::format("serialize: {}", *w.error())));
  return out;
}

std::expected<ManifestState, ManifestParseError> parse_manifest_text(std::string_view text) {
  return parse_manifest(text);
}

std::expected<ManifestState, ManifestParseError> parse_manifest_bytes(std::span<const std::uint8_t> bytes) {
  return parse_manifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Status write_manifest(FileSystem& fs, const std::string& dir, const ManifestState& manifest) {
  // Serialised before any file is touched, so a manifest that cannot be written leaves no trace.
  Result<std::string> text = manifest_to_json(manifest);
  if (!text) return fail(std::move(text.error()));

  const std::string tmp = join_path(dir, kManifestTmpName);
  const std::string current = join_path(dir, kManifestCurrentName);
  const std::string prev = join_path(dir, kManifestPrevName);
  {
    FileOpenOptions options;
    options.read = false;
    options.write = true;
    options.create = true;
    options.truncate = true;
    auto file = fs.open(tmp, options);
    if (!file) return fail(std::move(file.error()));
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    if (auto written = (*file)->write_at(0, bytes); !written) return written;
    // The new text must be durable before any rename can make it the manifest in force.
    if (auto synced = (*file)->sync(); !synced) return synced;
  }
  // Only an existing manifest.current moves to manifest.prev: when the current file is missing (a writer
  // stopped after its first rename), the only older copy is manifest.prev and it must stay.
  bool replaced_current = false;
  if (fs.file_size(current)) {
    if (fs.file_size(prev)) {
      if (auto removed = fs.remove_file(prev); !removed) return removed;
    }
    if (auto moved = fs.rename(current, prev); !moved) return moved;
    replaced_current = true;
  }
  if (auto moved = fs.rename(tmp, current); !moved) {
    // manifest.current may already be manifest.prev, and a load takes manifest.tmp before manifest.prev:
    // left in place, the text this call reports as not written would be the manifest in force, and the
    // caller's retry would start from a state it believes never happened. Withdrawn, the manifest in force
    // is the one before this write, as the error says; moved back, it is again manifest.current, so an
    // open does not take it for a fallback copy.
    if (fs.remove_file(tmp) && !fs.file_size(current) && fs.file_size(prev)) {
      ignore_result(fs.rename(prev, current), "manifest.prev is loaded in its place");
    }
    ignore_result(fsync_path(fs, dir), "the withdrawal only has to be durable before a later write renames again");
    return moved;
  }
  if (Status synced = fsync_path(fs, dir); !synced) {
    // The new manifest is in place but not durable, and the caller hears of a failure: it keeps its state
    // as before this write, and its retry reloads the manifest from disk. Left in force, the new text would
    // be what that retry starts from, while the caller believes it never happened (a flush publication
    // would look for the epoch this write already removed, and fail so on every retry). Withdrawn, the
    // manifest in force is again the one before this write, as the error says. A crash may still bring
    // back either manifest whole, as at any point of a write.
    const bool withdrawn = replaced_current ? static_cast<bool>(fs.rename(prev, current))
                                            : static_cast<bool>(fs.remove_file(current));
    if (withdrawn) {
      ignore_result(fsync_path(fs, dir), "the withdrawal only has to be durable before a later write renames again");
      return synced;
    }
    // Nothing could be withdrawn, so the new manifest stays in force: it is reported written once the
    // directory sync succeeds after all, and the original failure is returned otherwise.
    if (fsync_path(fs, dir)) return {};
    return synced;
  }
  return {};
}

Result<std::optional<LoadedManifest>> read_manifest_file(FileSystem& fs, const std::string& path) {
  if (!fs.file_size(path)) return std::optional<LoadedManifest>();
  Result<std::string> text = read_whole_file(fs, path);
  if (!text) return fail(std::move(text.error()));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (msgpack_check_utf8(bytes)) return fail(EngineError::io_message("stream did not contain valid UTF-8"));

  auto parsed = parse_manifest_text(*text);
  if (!parsed) {
    report_warning(fmt::format("warning: corrupt manifest at {}: {}", path, parsed.error().display()));
    return std::optional<LoadedManifest>();
  }
  LoadedManifest loaded;
  loaded.manifest = std::move(*parsed);
  Result<bool> changed = schema_catalog_load(loaded.manifest);
  if (!changed) return fail(std::move(changed.error()));
  loaded.schema_catalog_changed = *changed;
  if (auto valid = validate_manifest_catalog(loaded.manifest); !valid) return fail(std::move(valid.error()));
  return std::optional<LoadedManifest>(std::move(loaded));
}

Result<std::optional<LoadedManifest>> load_manifest(FileSystem& fs, const std::string& dir,
                                                    UnusableManifest unusable) {
  static constexpr std::array<std::pair<std::string_view, ManifestSource>, 3> kOrder = {{
      {kManifestCurrentName, ManifestSource::Current},
      {kManifestTmpName, ManifestSource::Tmp},
      {kManifestPrevName, ManifestSource::Prev},
  }};
  std::optional<EngineError> first_unusable;
  for (const auto& [name, source] : kOrder) {
    const std::string path = join_path(dir, name);
    auto read = read_manifest_file(fs, path);
    if (!read) {
      if (unusable == UnusableManifest::Stop) return read;
      report_warning(fmt::format("warning: unusable manifest at {}: {}", path, read.error().display()));
      if (!first_unusable) first_unusable = std::move(read.error());
      continue;
    }
    if (*read) {
      (*read)->source = source;
      return read;
    }
  }
  if (first_unusable) return fail(std::move(*first_unusable));
  return std::optional<LoadedManifest>();
}

Result<ManifestState> load_manifest_for_update(FileSystem& fs, const std::string& dir,
                                               const ManifestState& in_memory, const LabelTokenRegistry& registry,
                                               std::uint64_t active_wal_generation) {
  auto loaded = load_manifest(fs, dir);
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) return fail(EngineError::manifest("manifest missing"));
  ManifestState manifest = std::move((*loaded)->manifest);
  manifest.next_wal_generation_id = std::max(manifest.next_wal_generation_id, in_memory.next_wal_generation_id);
  manifest.active_wal_generation_id = std::max(manifest.active_wal_generation_id, in_memory.active_wal_generation_id);
  // Tokens first assigned in the active log generation stay out: until that generation is retired they
  // live on disk only in the log, whose replay registers them again.
  std::optional<std::uint64_t> bound;
  if (active_wal_generation >= 1) bound = active_wal_generation - 1;
  merge_label_tokens_into_manifest(manifest, registry, bound);
  return manifest;
}

std::string segment_dir_path(std::string_view dir, std::uint64_t segment_id) {
  return join_path(join_path(dir, "segments"), fmt::format("seg_{:04}", segment_id));
}

}  // namespace velvaroot
