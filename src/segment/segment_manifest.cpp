// Reading and checking the segment component manifest.
//
// File layout of "segment_manifest.dat", envelope integers little-endian:
//
//   | offset | width | content                                                                  |
//   |--------|-------|--------------------------------------------------------------------------|
//   | 0      | 8     | magic "VRSID01" and one zero byte (compared as one little-endian u64)     |
//   | 8      | 4     | u32 envelope version, 1                                                  |
//   | 12     | 4     | u32 segment format version, 10                                           |
//   | 16     | 8     | u64 payload length L, at most 16 MiB (the hard cap)                      |
//   | 24     | 4     | u32 CRC-32 of the L payload bytes                                        |
//   | 28     | L     | payload: one MessagePack SegmentComponentManifestWireV1                  |
//
// The file is exactly 28 + L bytes. The payload records are arrays of their fields in declaration order
// (segment_manifest.hpp): the manifest 10 fields, a component record 14, a handle 7, a dependency 10. A
// 32-byte digest is an array of 32 small unsigned integers, never bin; a missing optional value is nil. The
// reader also accepts each record as a map keyed by field names or positions, and a digest as a bin.
#include "segment/segment_manifest.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "common/byte_coding.hpp"
#include "common/msgpack_reader.hpp"
#include "common/msgpack_record.hpp"
#include "segment/segment_manifest_internal.hpp"

namespace velvaroot {

// Reads, decodes and checks a segment's component manifest, and converts manifest records to and
// from their MessagePack wire form. segment_manifest_read bounds the file by its size and hands
// the bytes to segment_manifest_parse, which checks the envelope and CRC, decodes the wire
// payload, turns tags into typed records in segment_manifest_decode_tags and then applies
// segment_manifest_validate. Records whose kind tag is unknown are kept untouched as wire records
// beside the typed ones, so a manifest written back from a parsed one still carries them. After
// parsing, segment_manifest_check_root compares the manifest with the root manifest's SegmentInfo
// and recomputes the segment data id from the core components, and packed_core_container_check
// checks the packed ranges inside the segment.core container. segment_manifest_load_checked
// collects every external path the manifest names for a caller-supplied sidecar sweep.
template <>
struct MsgpackRecordTraits<ComponentDependencyWireV1> {
  using R = ComponentDependencyWireV1;
  static constexpr std::string_view kName = "ComponentDependencyWireV1";
  // The tuple order is each field's position in the array form, so it must follow the layout
  // above: ten entries for a dependency. Reordering entries would move fields on the wire and make
  // older files decode into the wrong members.
  static constexpr auto kFields = std::tuple{
      msgpack_field("dependency_tag", &R::dependency_tag),
      msgpack_field("component_kind_tag", &R::component_kind_tag),
      msgpack_field("component_index_id", &R::component_index_id),
      msgpack_field("component_id", &R::component_id),
      msgpack_field("group_tag", &R::group_tag),
      msgpack_field("group_id", &R::group_id),
      msgpack_field("index_id", &R::index_id),
      msgpack_field("target_kind_tag", &R::target_kind_tag),
      msgpack_field("secondary_index_kind_tag", &R::secondary_index_kind_tag),
      msgpack_field("fingerprint", &R::fingerprint),
  };
};

template <>
struct MsgpackRecordTraits<ComponentHandleWireV1> {
  using R = ComponentHandleWireV1;
  static constexpr std::string_view kName = "ComponentHandleWireV1";
  // Seven entries, in the array order of the wire handle; an external handle uses relative_path,
  // payload_offset and payload_len, a packed one the last three.
  static constexpr auto kFields = std::tuple{
      msgpack_field("handle_tag", &R::handle_tag),
      msgpack_field("relative_path", &R::relative_path),
      msgpack_field("payload_offset", &R::payload_offset),
      msgpack_field("payload_len", &R::payload_len),
      msgpack_field("container_component_id", &R::container_component_id),
      msgpack_field("offset", &R::offset),
      msgpack_field("len", &R::len),
  };
};

template <>
struct MsgpackRecordTraits<SegmentComponentRecordWireV1> {
  using R = SegmentComponentRecordWireV1;
  static constexpr std::string_view kName = "SegmentComponentRecordWireV1";
  // Fourteen entries in wire order; `handle` and `dependencies` are nested records encoded through
  // their own traits above.
  static constexpr auto kFields = std::tuple{
      msgpack_field("component_id", &R::component_id),
      msgpack_field("kind_tag", &R::kind_tag),
      msgpack_field("index_id", &R::index_id),
      msgpack_field("logical_format_version", &R::logical_format_version),
      msgpack_field("created_generation", &R::created_generation),
      msgpack_field("requirement_tag", &R::requirement_tag),
      msgpack_field("fallback_tag", &R::fallback_tag),
      msgpack_field("trust_class_tag", &R::trust_class_tag),
      msgpack_field("handle", &R::handle),
      msgpack_field("payload_len", &R::payload_len),
      msgpack_field("payload_digest", &R::payload_digest),
      msgpack_field("dependency_digest", &R::dependency_digest),
      msgpack_field("dependencies", &R::dependencies),
      msgpack_field("build_fingerprint", &R::build_fingerprint),
  };
};

template <>
struct MsgpackRecordTraits<SegmentComponentManifestWireV1> {
  using R = SegmentComponentManifestWireV1;
  static constexpr std::string_view kName = "SegmentComponentManifestWireV1";
  // Ten entries in wire order; `components` holds known and unknown component records alike, as
  // the reader sees them before tag decoding.
  static constexpr auto kFields = std::tuple{
      msgpack_field("format_version", &R::format_version),
      msgpack_field("segment_format_version", &R::segment_format_version),
      msgpack_field("segment_id", &R::segment_id),
      msgpack_field("generation", &R::generation),
      msgpack_field("built_at_ms", &R::built_at_ms),
      msgpack_field("build_kind_tag", &R::build_kind_tag),
      msgpack_field("segment_data_id", &R::segment_data_id),
      msgpack_field("node_count", &R::node_count),
      msgpack_field("edge_count", &R::edge_count),
      msgpack_field("components", &R::components),
  };
};

namespace {

// Every structural failure in this file uses the manifest error kind; only the checks against the
// root entry use corrupt_record instead.
EngineError manifest_error(std::string text) { return EngineError::manifest(std::move(text)); }

// Control characters: C0, DEL and C1 (U+0080..U+009F, encoded 0xC2 0x80..0x9F).
bool has_control_character(std::string_view path) noexcept {
  // Works on raw bytes: UTF-8 validity is checked separately, so here a C1 control is recognised
  // by its two-byte encoding. For example, "a\xc2\x85b" is refused, while a lone 0xC2 at the end
  // of the string is not looked at further.
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(path[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < path.size()) {
      const auto next = static_cast<std::uint8_t>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// End of a packed range; `overflow` tells whether offset + length wrapped around 64 bits.
std::uint64_t packed_range_end(const ComponentHandle::PackedRange& r, bool& overflow) noexcept {
  std::uint64_t end = 0;
  // The compiler builtin stores the wrapped sum and returns true on wrap; offset 2^64 - 4 with len
  // 8 gives overflow and a stored end of 4, which callers must not use.
  overflow = __builtin_add_overflow(r.offset, r.len, &end);
  return end;
}

}  // namespace

// ---- Wire records ----------------------------------------------------------------------------------

Result<std::vector<std::uint8_t>> SegmentComponentManifestWireV1::serialize() const {
  // The output vector is built from empty; a serializer failure is turned into an engine error and
  // no partial bytes are returned.
  std::vector<std::uint8_t> out;
  MsgpackSerializer ser(out);
  if (auto written = msgpack_write_record(ser, *this); !written) {
    return fail(engine_error_from_serialization(std::move(written.error())));
  }
  return out;
}

Result<SegmentComponentManifestWireV1> SegmentComponentManifestWireV1::deserialize(
    std::span<const std::uint8_t> payload) {
  // Decoding failures surface as serialization errors carrying the decoder's display text, not as
  // manifest errors; the tag and structure checks come later in segment_manifest_decode_tags and
  // segment_manifest_validate.
  auto decoded = msgpack_decode<SegmentComponentManifestWireV1>(payload);
  if (!decoded) return fail(EngineError::serialization(decoded.error().display()));
  return std::move(*decoded);
}

std::uint64_t ComponentHandle::length() const noexcept {
  // segment_manifest_validate and packed_core_container_check compare this against the record's
  // own payload_len.
  if (const External* e = external()) return e->payload_len;
  return std::get<PackedRange>(value).len;
}

// ---- Tag conversions -------------------------------------------------------------------------------

Result<ComponentRequirement> component_requirement_check(std::uint8_t requirement_tag, std::uint8_t fallback_tag) {
  // Tag 1 is required and allows only fallback tag 0; tag 2 is optional, where fallback 0 means no
  // fallback and tags 1 to 7 are stored shifted down by one, so fallback tag 3 becomes the value
  // 2. Any fallback above 7 and any other requirement tag are refused.
  switch (requirement_tag) {
    case 1:
      if (fallback_tag != 0) return fail(manifest_error("required component must use empty fallback tag"));
      return ComponentRequirement::required();
    case 2:
      if (fallback_tag == 0) return ComponentRequirement::optional_without_fallback();
      if (fallback_tag > 7) return fail(manifest_error(fmt::format("unknown component fallback tag {}", fallback_tag)));
      return ComponentRequirement{static_cast<std::uint8_t>(fallback_tag - 1)};
    default:
      return fail(manifest_error(fmt::format("unknown component requirement tag {}", requirement_tag)));
  }
}

Result<ComponentTrustClass> component_trust_class_from_tag(std::uint8_t tag) {
  // Wire tags start at 1, so tag 0 is refused and tag t maps to the enumerator t - 1;
  // component_record_to_wire adds the 1 back.
  if (tag < 1 || tag > kComponentTrustClassCount) {
    return fail(manifest_error(fmt::format("unknown component trust class tag {}", tag)));
  }
  return static_cast<ComponentTrustClass>(tag - 1);
}

Result<SegmentBuildKind> segment_build_kind_from_tag(std::uint8_t tag) {
  // Four build kinds, tags 1 to 4 mapped to 0 to 3; segment_manifest_to_wire adds the 1 back.
  if (tag < 1 || tag > 4) return fail(manifest_error(fmt::format("unknown component manifest build kind tag {}", tag)));
  return static_cast<SegmentBuildKind>(tag - 1);
}

// Only the fields of the tagged variant are read: an external handle ignores the container id,
// offset and len, and a packed handle ignores the path. An external path must pass
// component_relative_path_check before a handle is built.
Result<ComponentHandle> component_handle_from_wire(const ComponentHandleWireV1& wire) {
  switch (wire.handle_tag) {
    case 1: {
      if (!wire.relative_path) return fail(manifest_error("external component handle missing relative_path"));
      if (auto checked = component_relative_path_check(*wire.relative_path); !checked) {
        return fail(std::move(checked.error()));
      }
      return ComponentHandle{ComponentHandle::External{wire.payload_offset, wire.payload_len, *wire.relative_path}};
    }
    case 2:
      if (!wire.container_component_id) return fail(manifest_error("packed component handle missing container id"));
      return ComponentHandle{ComponentHandle::PackedRange{wire.offset, wire.len, *wire.container_component_id}};
    default:
      return fail(manifest_error(fmt::format("unknown component handle tag {}", wire.handle_tag)));
  }
}

ComponentHandleWireV1 component_handle_to_wire(const ComponentHandle& handle) {
  ComponentHandleWireV1 w;
  // Fields of the other variant stay as the default-constructed wire handle leaves them.
  if (const auto* e = handle.external()) {
    w.handle_tag = 1;
    w.relative_path = e->relative_path;
    w.payload_offset = e->payload_offset;
    w.payload_len = e->payload_len;
  } else {
    const auto& p = *handle.packed();
    w.handle_tag = 2;
    w.container_component_id = p.container_component_id;
    w.offset = p.offset;
    w.len = p.len;
  }
  return w;
}

// Mirrors segment_manifest_decode_tags: kind and index id, requirement and fallback tags, and a
// trust class shifted back to 1-based, with each dependency converted on its own.
SegmentComponentRecordWireV1 component_record_to_wire(const SegmentComponentRecord& r) {
  SegmentComponentRecordWireV1 w;
  w.component_id = r.component_id;
  w.kind_tag = r.kind.tag();
  w.index_id = r.kind.index_id();
  w.logical_format_version = r.logical_format_version;
  w.created_generation = r.created_generation;
  w.requirement_tag = r.requirement.requirement_tag();
  w.fallback_tag = r.requirement.fallback_tag();
  w.trust_class_tag = static_cast<std::uint8_t>(static_cast<std::uint8_t>(r.trust_class) + 1);
  w.handle = component_handle_to_wire(r.handle);
  w.payload_len = r.payload_len;
  w.payload_digest = r.payload_digest;
  w.dependency_digest = r.dependency_digest;
  w.dependencies.reserve(r.dependencies.size());
  for (const ComponentDependency& d : r.dependencies) w.dependencies.push_back(component_dependency_to_wire(d));
  w.build_fingerprint = r.build_fingerprint;
  return w;
}

SegmentComponentManifestWireV1 segment_manifest_to_wire(const SegmentComponentManifest& m) {
  SegmentComponentManifestWireV1 w;
  w.format_version = m.format_version;
  w.segment_format_version = m.segment_format_version;
  w.segment_id = m.segment_id;
  w.generation = m.generation;
  w.built_at_ms = m.built_at_ms;
  w.build_kind_tag = static_cast<std::uint8_t>(static_cast<std::uint8_t>(m.build_kind) + 1);
  w.segment_data_id = m.segment_data_id;
  w.node_count = m.node_count;
  w.edge_count = m.edge_count;
  // Known records are written first and unknown ones after them, unchanged. A manifest read and
  // written again keeps every component, but the components can come out in a different order than
  // in the file.
  w.components.reserve(m.records.size() + m.unknown_records.size());
  for (const SegmentComponentRecord& r : m.records) w.components.push_back(component_record_to_wire(r));
  for (const SegmentComponentRecordWireV1& r : m.unknown_records) w.components.push_back(r);
  return w;
}

// The checks run in a fixed order, so a path that breaks several rules reports the first one:
// emptiness, a trailing separator, any backslash, UTF-8, control characters, then a leading slash.
Status component_relative_path_check(std::string_view path) {
  if (path.empty()) return fail(manifest_error("component relative path is empty"));
  if (path.back() == '/' || path.back() == '\\') {
    return fail(manifest_error("component relative path must not end with a separator"));
  }
  if (path.find('\\') != std::string_view::npos) {
    return fail(manifest_error("component relative path must not contain backslashes"));
  }
  // A path that is not UTF-8 could be written but never read back: the manifest decoder refuses such text.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(path.data());
  // The call's result is treated as a refusal when it is truthy, so a non-null return here means
  // the bytes are not valid UTF-8.
  if (msgpack_check_utf8(std::span<const std::uint8_t>(bytes, path.size()))) {
    return fail(manifest_error("component relative path must be valid UTF-8"));
  }
  if (has_control_character(path)) {
    return fail(manifest_error("component relative path must not contain control characters"));
  }
  if (path.front() == '/') return fail(manifest_error("component relative path must not be absolute"));

  // Segments as a Unix path splits them: empty segments vanish and "." counts only in first place.
  std::size_t segments = 0;
  bool normalized = true;
  std::size_t pos = 0;
  // The loop goes one past the last separator so the final segment is seen too. "a/b" yields "a"
  // and "b"; "a//b" and "a/./b" count two segments and pass; "./a", "a/.." and "." are refused as
  // not normalized.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    // A "." is refused only in first place; elsewhere it is skipped like an empty segment and
    // neither counts nor fails.
    if (segment == "." && pos == 0) {
      normalized = false;
      ++segments;
    } else if (segment == "..") {
      normalized = false;
      ++segments;
    } else if (!segment.empty() && segment != ".") {
      ++segments;
    }
    pos = end + 1;
  }
  if (segments == 0) return fail(manifest_error("component relative path must include a file name"));
  if (!normalized) return fail(manifest_error("component relative path must be normalized"));
  return {};
}

// ---- Parsing ---------------------------------------------------------------------------------------

Result<SegmentComponentManifest> segment_manifest_read(FileSystem& fs, const std::string& segment_dir) {
  // The manifest is always read from the fixed file name inside segment_dir; open and size errors
  // are returned as they are.
  const std::string path = join_path(segment_dir, kSegmentManifestFileName);
  auto file = fs.open(path, FileOpenOptions::read_only());
  if (!file) return fail(std::move(file.error()));
  // The file's own size bounds the buffer; a manifest larger than the envelope plus the hard cap is refused
  // without reading it, so a huge or hostile file costs no memory.
  auto size = (*file)->size();
  if (!size) return fail(std::move(size.error()));
  // Such a file can never be valid, so only the envelope is read to give the exact reason: a
  // header length above the cap fails the cap check, and a length within the cap fails the length
  // comparison because the real payload is larger than the cap.
  if (*size > kSegmentManifestEnvelopeLen + kSegmentManifestHardCap) {
    std::vector<std::uint8_t> head(std::min<std::uint64_t>(*size, kSegmentManifestEnvelopeLen));
    if (auto read = read_exact_at(**file, 0, head); !read) return fail(std::move(read.error()));
    auto parsed = segment_manifest_parse_envelope(head, *size);
    if (!parsed) return fail(std::move(parsed.error()));
    // Reaching this point would mean segment_manifest_parse_envelope accepted a payload length
    // beyond the cap, which its checks rule out.
    internal_fault("oversized segment manifest passed the envelope checks");
  }
  // The cast cannot truncate here because the size is at most the envelope length plus the hard
  // cap.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
  if (auto read = read_exact_at(**file, 0, bytes); !read) return fail(std::move(read.error()));
  return segment_manifest_parse(bytes);
}

Result<SegmentManifestEnvelope> segment_manifest_parse_envelope(std::span<const std::uint8_t> head,
                                                                std::uint64_t file_len) {
  // Both lengths are checked so that the subtraction below cannot wrap and the fixed-offset loads
  // stay inside `head`.
  if (file_len < kSegmentManifestEnvelopeLen || head.size() < kSegmentManifestEnvelopeLen) {
    return fail(manifest_error("segment component manifest is shorter than envelope"));
  }
  const std::uint8_t* p = head.data();
  if (load_le<std::uint64_t>(p) != kSegmentManifestMagic) {
    return fail(manifest_error("segment component manifest has bad magic"));
  }
  SegmentManifestEnvelope env;
  const auto envelope_version = load_le<std::uint32_t>(p + 8);
  if (envelope_version != kSegmentManifestEnvelopeVersion) {
    return fail(manifest_error(
        fmt::format("unsupported segment component manifest envelope version {}", envelope_version)));
  }
  // The segment format version is only carried here; it is compared with kSegmentFormatVersion in
  // segment_manifest_check_root.
  env.segment_format_version = load_le<std::uint32_t>(p + 12);
  env.payload_len = load_le<std::uint64_t>(p + 16);
  env.payload_crc = load_le<std::uint32_t>(p + 24);
  // The cap is tested before the length comparison, so an oversized header reports the cap rather
  // than a mismatch.
  if (env.payload_len > kSegmentManifestHardCap) {
    return fail(manifest_error("segment component manifest exceeds hard cap"));
  }
  // For a 128-byte file the payload must be exactly 100 bytes; a header claiming 99 or 101 is
  // refused with both numbers in the message.
  const std::uint64_t actual = file_len - kSegmentManifestEnvelopeLen;
  if (env.payload_len != actual) {
    return fail(manifest_error(fmt::format("segment component manifest payload length mismatch: header={}, actual={}",
                                           env.payload_len, actual)));
  }
  return env;
}

Result<SegmentComponentManifest> segment_manifest_parse(std::span<const std::uint8_t> bytes) {
  // The whole buffer is the file, so its size serves as file_len and the payload is everything
  // after the 28-byte envelope.
  auto env = segment_manifest_parse_envelope(bytes, bytes.size());
  if (!env) return fail(std::move(env.error()));
  const auto payload = bytes.subspan(kSegmentManifestEnvelopeLen);
  Crc32Hasher crc;
  crc.update(payload);
  // The CRC is checked before decoding, so damaged bytes are refused without being passed to the
  // MessagePack decoder.
  if (crc.crc() != env->payload_crc) return fail(manifest_error("segment component manifest payload crc mismatch"));

  auto wire = SegmentComponentManifestWireV1::deserialize(payload);
  if (!wire) return fail(std::move(wire.error()));
  auto manifest = segment_manifest_decode_tags(*wire);
  if (!manifest) return fail(std::move(manifest.error()));
  // The envelope's version is the one that counts; the payload's copy is not compared with it.
  manifest->segment_format_version = env->segment_format_version;
  if (auto valid = segment_manifest_validate(*manifest); !valid) return fail(std::move(valid.error()));
  return manifest;
}

// Each component's requirement tags are checked even when its kind is unknown, so bad tags fail
// the whole manifest either way. Errors in component records are reported before a bad build kind
// tag, which is decoded only after the loop.
Result<SegmentComponentManifest> segment_manifest_decode_tags(const SegmentComponentManifestWireV1& wire) {
  SegmentComponentManifest m;
  m.records.reserve(wire.components.size());
  for (const SegmentComponentRecordWireV1& w : wire.components) {
    auto kind = component_kind_from_tag(w.kind_tag, w.index_id.has_value(), w.index_id.value_or(0));
    if (!kind) return fail(std::move(kind.error()));
    auto requirement = component_requirement_check(w.requirement_tag, w.fallback_tag);
    if (!requirement) return fail(std::move(requirement.error()));
    // The kind lookup returns no kind for a tag it does not know. Such a record is kept only when
    // it is optional, and then its trust class, handle and dependencies are left undecoded here;
    // segment_manifest_validate decodes its handle and checks its dependency digest later.
    if (!*kind) {
      if (requirement->is_required()) {
        return fail(manifest_error(fmt::format("unknown required component kind tag {}", w.kind_tag)));
      }
      m.unknown_records.push_back(w);
      continue;
    }
    auto trust = component_trust_class_from_tag(w.trust_class_tag);
    if (!trust) return fail(std::move(trust.error()));
    auto handle = component_handle_from_wire(w.handle);
    if (!handle) return fail(std::move(handle.error()));

    SegmentComponentRecord r;
    r.dependencies.reserve(w.dependencies.size());
    // Dependencies are decoded before the other fields are copied, so a bad dependency stops the
    // record before any of it is pushed.
    for (const ComponentDependencyWireV1& dw : w.dependencies) {
      auto dep = component_dependency_from_wire(dw);
      if (!dep) return fail(std::move(dep.error()));
      r.dependencies.push_back(std::move(*dep));
    }
    r.handle = std::move(*handle);
    r.kind = **kind;
    r.component_id = w.component_id;
    r.created_generation = w.created_generation;
    r.payload_len = w.payload_len;
    r.dependency_digest = w.dependency_digest;
    r.build_fingerprint = w.build_fingerprint;
    r.logical_format_version = w.logical_format_version;
    r.payload_digest = w.payload_digest;
    r.trust_class = *trust;
    r.requirement = *requirement;
    m.records.push_back(std::move(r));
  }
  auto build_kind = segment_build_kind_from_tag(wire.build_kind_tag);
  if (!build_kind) return fail(std::move(build_kind.error()));
  m.segment_id = wire.segment_id;
  m.generation = wire.generation;
  m.built_at_ms = wire.built_at_ms;
  m.segment_data_id = wire.segment_data_id;
  m.node_count = wire.node_count;
  m.edge_count = wire.edge_count;
  m.format_version = wire.format_version;
  m.segment_format_version = wire.segment_format_version;
  m.build_kind = *build_kind;
  return m;
}

Status segment_manifest_validate(const SegmentComponentManifest& m) {
  // Only the payload version is checked here; the envelope and segment format versions are checked
  // elsewhere.
  if (m.format_version != kSegmentManifestPayloadVersion) {
    return fail(
        manifest_error(fmt::format("unsupported segment component manifest payload version {}", m.format_version)));
  }
  auto length_mismatch = [](std::uint64_t record, std::uint64_t handle) {
    return manifest_error(fmt::format("component payload length mismatch: record={}, handle={}", record, handle));
  };
  // One set of ids spans known and unknown records, so an unknown record cannot reuse the id of a
  // known one or of another unknown one.
  std::set<Sha256Digest> ids;
  std::set<std::pair<std::uint32_t, std::uint64_t>> known_kinds;
  for (const SegmentComponentRecord& r : m.records) {
    if (!ids.insert(r.component_id).second) return fail(manifest_error("duplicate component id"));
    // Known kinds are keyed by tag and index id with a missing index counted as 0, so each kind
    // and index pair may appear only once.
    if (!known_kinds.emplace(r.kind.tag(), r.kind.index_id_or_zero()).second) {
      return fail(manifest_error("duplicate known component kind"));
    }
    // The path is checked again here so that a manifest passed in without decoding is held to the
    // same rule as one read from disk.
    if (const auto* e = r.handle.external()) {
      if (auto checked = component_relative_path_check(e->relative_path); !checked) {
        return fail(std::move(checked.error()));
      }
    }
    if (r.payload_len != r.handle.length()) return fail(length_mismatch(r.payload_len, r.handle.length()));
    // The stored digest must equal the one recomputed from the dependency list, so editing either
    // one alone is refused.
    if (component_dependency_list_digest(r.dependencies) != r.dependency_digest) {
      return fail(manifest_error("component dependency digest does not match dependency list"));
    }
  }
  std::set<std::pair<std::uint32_t, std::optional<std::uint64_t>>> unknown_kinds;
  for (const SegmentComponentRecordWireV1& w : m.unknown_records) {
    if (!ids.insert(w.component_id).second) return fail(manifest_error("duplicate component id"));
    auto kind = component_kind_from_tag(w.kind_tag, w.index_id.has_value(), w.index_id.value_or(0));
    if (!kind) return fail(std::move(kind.error()));
    // An unknown record whose kind this build now recognises is refused rather than quietly
    // treated as known.
    if (*kind) return fail(manifest_error("unknown optional component record uses a known kind tag"));
    auto requirement = component_requirement_check(w.requirement_tag, w.fallback_tag);
    if (!requirement) return fail(std::move(requirement.error()));
    if (requirement->is_required()) return fail(manifest_error("unknown component record must be optional"));
    // Unknown kinds keep the index id as an optional, so the same tag with index nil and with
    // index 0 count as two different kinds.
    if (!unknown_kinds.emplace(w.kind_tag, w.index_id).second) {
      return fail(manifest_error("duplicate unknown optional component kind"));
    }
    auto handle = component_handle_from_wire(w.handle);
    if (!handle) return fail(std::move(handle.error()));
    if (w.payload_len != handle->length()) return fail(length_mismatch(w.payload_len, handle->length()));
    // The unknown record's wire dependencies are digested directly; that digest can fail, and its
    // error is returned as it is.
    auto digest = component_dependencies_digest(w.dependencies);
    if (!digest) return fail(std::move(digest.error()));
    if (*digest != w.dependency_digest) {
      return fail(manifest_error("unknown component dependency digest does not match dependency list"));
    }
  }
  return {};
}

// ---- Checks against the root entry and over the container ------------------------------------------

Result<SegmentSourceDigests> segment_data_digest(std::uint64_t segment_id, std::uint64_t node_count,
                                                 std::uint64_t edge_count,
                                                 std::span<const SegmentComponentRecord> records) {
  // Returns the first record of the variant; segment_manifest_validate has already refused
  // duplicate known kinds.
  auto find = [records](ComponentVariant v) -> const Sha256Digest* {
    for (const SegmentComponentRecord& r : records) {
      if (r.kind.variant() == v) return &r.component_id;
    }
    return nullptr;
  };
  SegmentSourceMembers members;
  // These five core components must all be present, and a manifest missing any of them is refused
  // by name. The four vector and property-hash members below are optional and left empty when
  // absent.
  const std::pair<ComponentVariant, Sha256Digest*> core[] = {
      {ComponentVariant::NodeRecords, &members.node_records},
      {ComponentVariant::EdgeRecords, &members.edge_records},
      {ComponentVariant::NodeMetadata, &members.node_metadata},
      {ComponentVariant::EdgeMetadata, &members.edge_metadata},
      {ComponentVariant::Tombstones, &members.tombstones},
  };
  for (const auto& [variant, slot] : core) {
    const Sha256Digest* id = find(variant);
    if (id == nullptr) {
      return fail(manifest_error(fmt::format("missing source component {}", ComponentKind(variant).text())));
    }
    *slot = *id;
  }
  auto optional_member = [&find](ComponentVariant v) -> std::optional<Sha256Digest> {
    const Sha256Digest* id = find(v);
    return id ? std::optional<Sha256Digest>(*id) : std::nullopt;
  };
  members.node_vector_metadata = optional_member(ComponentVariant::NodeVectorMetadata);
  members.node_dense_vector_blob = optional_member(ComponentVariant::NodeDenseVectorBlob);
  members.node_sparse_vector_blob = optional_member(ComponentVariant::NodeSparseVectorBlob);
  members.node_property_hash_metadata = optional_member(ComponentVariant::NodePropertyHashMetadata);
  // The data id covers segment id, both counts and the component ids of the source members, so
  // swapping a core component for another changes it.
  return segment_source_digests(segment_id, node_count, edge_count, members);
}

Result<SegmentSourceDigests> segment_manifest_check_root(const SegmentInfo& root, const SegmentComponentManifest& m) {
  // Mismatches with the root entry are reported as corrupt records, not as manifest errors.
  auto corrupt = [](std::string text) { return fail(EngineError::corrupt_record(std::move(text))); };
  if (m.segment_id != root.id) {
    return corrupt(fmt::format("segment manifest id {} does not match root segment {}", m.segment_id, root.id));
  }
  if (m.node_count != root.node_count) {
    return corrupt(fmt::format("segment manifest node_count {} does not match root node_count {} for segment {}",
                               m.node_count, root.node_count, root.id));
  }
  if (m.edge_count != root.edge_count) {
    return corrupt(fmt::format("segment manifest edge_count {} does not match root edge_count {} for segment {}",
                               m.edge_count, root.edge_count, root.id));
  }
  // When both ids are all zero this comparison passes; the zero-id check below then refuses the
  // entry.
  if (m.segment_data_id != root.segment_data_id) {
    return corrupt(fmt::format("segment manifest segment_data_id does not match root for segment {}", root.id));
  }
  // Both the manifest's and the root's format versions must equal kSegmentFormatVersion; an older
  // segment is refused with a message asking for a rebuild rather than being read.
  if (m.segment_format_version != kSegmentFormatVersion) {
    return corrupt(
        fmt::format("unsupported segment manifest version {}; rebuild the database", m.segment_format_version));
  }
  if (root.segment_format_version != kSegmentFormatVersion) {
    return corrupt(
        fmt::format("root manifest segment {} has unsupported segment manifest version {}; rebuild the database",
                    root.id, root.segment_format_version));
  }
  if (root.segment_data_id == Sha256Digest{}) {
    return corrupt(fmt::format("root manifest segment {} is missing segment_data_id; rebuild the database", root.id));
  }
  // The stored id is trusted only after it is recomputed from the manifest's own components; a
  // manifest that matches the root yet names other components is refused here.
  auto digests = segment_data_digest(m.segment_id, m.node_count, m.edge_count, m.records);
  if (!digests) return fail(std::move(digests.error()));
  if (digests->segment_data_id() != m.segment_data_id) {
    return corrupt(fmt::format("segment manifest segment_data_id does not match component source groups for segment {}",
                               m.segment_id));
  }
  return digests;
}

Status packed_core_container_check(std::span<const SegmentComponentRecord> records, PackedContainerCheckMode mode) {
  for (const SegmentComponentRecord& r : records) {
    // Any packable kind stored as an external file is refused, whether it is required or optional.
    if (r.kind.packable() && r.handle.is_external()) {
      return fail(manifest_error(fmt::format("packed core component {} must use a PackedRange handle", r.kind.text())));
    }
  }
  const auto container_it = std::find_if(records.begin(), records.end(), [](const SegmentComponentRecord& r) {
    return r.kind.variant() == ComponentVariant::PackedSegmentContainer;
  });
  if (container_it == records.end()) {
    // With no container, only required packed records are an error; optional packed records are
    // left for the reader to mark unavailable.
    const bool required_packed = std::any_of(records.begin(), records.end(), [](const SegmentComponentRecord& r) {
      return !r.handle.is_external() && r.requirement.is_required();
    });
    if (required_packed) {
      return fail(manifest_error("packed core manifest has packed ranges without segment.core container"));
    }
    return {};
  }
  const SegmentComponentRecord& container = *container_it;
  if (!container.requirement.is_required()) return fail(manifest_error("packed core container must be required"));
  if (container.trust_class != ComponentTrustClass::AuxiliaryBlob) {
    return fail(manifest_error("packed core container must use AuxiliaryBlob trust class"));
  }
  const auto* file = container.handle.external();
  if (file == nullptr) return fail(manifest_error("packed core container must use an external segment.core handle"));
  if (file->relative_path != kPackedCoreFileName) {
    return fail(manifest_error(fmt::format("packed core container path must be {}", kPackedCoreFileName)));
  }
  // The container's payload must start right after the component identity header, at
  // kComponentIdentityHeaderLenForManifest bytes into the file.
  if (file->payload_offset != kComponentIdentityHeaderLenForManifest) {
    return fail(manifest_error("packed core container payload offset must follow identity header"));
  }
  const std::uint64_t container_len = container.payload_len;

  struct Range {
    std::uint64_t start, end;
    std::uint32_t tag;
    bool operator<(const Range& o) const { return std::tie(start, end, tag) < std::tie(o.start, o.end, o.tag); }
  };
  std::vector<Range> ranges;
  for (const SegmentComponentRecord& r : records) {
    const auto* range = r.handle.packed();
    if (range == nullptr) continue;
    if (r.kind.variant() == ComponentVariant::PackedSegmentContainer) {
      return fail(manifest_error("packed core container cannot be a packed range"));
    }
    // An optional component that breaks a range rule is only unusable; the reader marks it unavailable.
    const bool required = r.requirement.is_required();
    // An optional record that breaks a range rule is skipped without error, and each rule below
    // follows the same pattern; a required record with the same fault fails the check.
    if (!r.kind.packable()) {
      if (!required) continue;
      return fail(manifest_error(fmt::format("component {} is not allowed in segment.core", r.kind.text())));
    }
    if (r.payload_len != range->len) {
      if (!required) continue;
      return fail(
          manifest_error(fmt::format("packed component {} payload length does not match packed range", r.kind.text())));
    }
    if (range->container_component_id != container.component_id) {
      if (!required) continue;
      return fail(
          manifest_error(fmt::format("required packed component {} points at the wrong container", r.kind.text())));
    }
    bool overflow = false;
    const std::uint64_t end = packed_range_end(*range, overflow);
    if (overflow) {
      if (!required) continue;
      return fail(manifest_error(fmt::format("packed component {} range overflows", r.kind.text())));
    }
    // A range may end exactly at the container length: offset 90 with len 10 in a 100-byte payload
    // passes, offset 91 does not.
    if (end > container_len) {
      if (!required) continue;
      return fail(manifest_error(
          fmt::format("packed component {} range [{}, {}) exceeds segment.core payload length {}", r.kind.text(),
                      range->offset, end, container_len)));
    }
    // Zero-length ranges never take part in the overlap check, because [5,5) sorted after [0,10)
    // would otherwise be flagged. Optional ranges are checked only in Publish mode; otherwise only
    // required ranges must not overlap.
    if (range->len != 0 && (required || mode == PackedContainerCheckMode::Publish)) {
      ranges.push_back({range->offset, end, r.kind.tag()});
    }
  }
  // After sorting by start, checking neighbours is enough. If ranges i and j with i < j overlap,
  // then range i+1 starts no later than range j, so it overlaps range i as well. [0,10) and
  // [10,20) pass; [0,10) and [8,12) fail.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const Range& prev = ranges[i - 1];
    const Range& cur = ranges[i];
    if (cur.start < prev.end) {
      return fail(manifest_error(fmt::format("packed component ranges overlap: previous=[{}, {}), current=[{}, {})",
                                             prev.start, prev.end, cur.start, cur.end)));
    }
  }
  return {};
}

void segment_manifest_load_checked(FileSystem& fs, const std::string& segment_dir, const SidecarSweepFn& sweep) {
  // Only a manifest that reads and validates cleanly drives the sweep; with any error no files are
  // swept.
  auto manifest = segment_manifest_read(fs, segment_dir);
  if (!manifest) return;  // the segment open reports it
  std::set<std::string> referenced;
  for (const SegmentComponentRecord& r : manifest->records) {
    if (const auto* e = r.handle.external()) referenced.insert(e->relative_path);
  }
  // Paths of unknown external records are kept too, so the sweep never treats a file owned by a
  // component this build does not understand as unreferenced.
  for (const SegmentComponentRecordWireV1& w : manifest->unknown_records) {
    if (w.handle.handle_tag == 1 && w.handle.relative_path) referenced.insert(*w.handle.relative_path);
  }
  std::set<std::string> touched;
  // The sweep fills `touched` with the directories it changed; with no sweep function nothing is
  // touched or synced.
  if (sweep) sweep(fs, segment_dir, referenced, touched);
  for (const std::string& dir : touched) {
    // Best effort: a removal that is not yet durable only means the sweep runs again at the next open.
    ignore_result(fs.sync_dir(dir),
                  "best-effort: a removal that is not yet durable only means the sweep runs again at the next open");
  }
}

}  // namespace velvaroot
