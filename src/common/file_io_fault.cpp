/*
 * Models files and directories in memory for crash and fault tests. Each file node keeps live
 * bytes, durable bytes and the changes made since its last sync. Each directory keeps live and
 * durable entry maps. The file system and every handle share one State, and every operation takes
 * its single mutex and passes through check(), which counts the call and may return an injected
 * fault. sync replays a node's pending changes onto its durable bytes, and sync_dir copies a
 * directory's live entries to durable. simulate_crash bumps the epoch so older handles fail, then
 * restores everything to its durable form.
 */
#include "common/file_io_fault.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

namespace velvaroot {

namespace {

// A copy of the bytes that reached the live content, replayed onto the durable bytes at the next
// successful sync.
struct PendingWrite {
  std::uint64_t offset;
  std::vector<std::uint8_t> bytes;
};
// Recorded by truncate, and by open with truncate as length 0.
struct PendingTruncate {
  std::uint64_t length;
};
using PendingChange = std::variant<PendingWrite, PendingTruncate>;

// Grows data with zeros up to offset + size, so a write past the end leaves a hole: data of 4
// bytes with 2 bytes written at 6 becomes 8 bytes, and bytes 4 and 5 are zero.
void apply_write(std::vector<std::uint8_t>& data, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const std::uint64_t end = offset + bytes.size();
  if (data.size() < end) data.resize(static_cast<std::size_t>(end), 0);
  std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(offset));
}

void apply_change(std::vector<std::uint8_t>& data, const PendingChange& change) {
  if (const auto* write = std::get_if<PendingWrite>(&change)) {
    apply_write(data, write->offset, write->bytes);
  } else {
    data.resize(static_cast<std::size_t>(std::get<PendingTruncate>(change).length), 0);
  }
}

// Shared by pointer: a rename moves the pointer, so a live and a durable entry under different
// names can hold the same node. Reads see `live`; a crash keeps `durable`.
struct Node {
  std::vector<std::uint8_t> live;
  std::vector<std::uint8_t> durable;
  // Changes since the last sync, in order; a successful sync replays them onto `durable`.
  std::vector<PendingChange> pending;
};

// Subdirectories are not entries here; they exist only as keys of State::dirs, which sync_dir and
// crashes leave alone.
struct Dir {
  std::map<std::string, std::shared_ptr<Node>> live;
  std::map<std::string, std::shared_ptr<Node>> durable;
};

// Collapses repeated slashes and strips trailing ones, except for a lone "/"; "a//b/" becomes
// "a/b", and an empty path becomes ".". "." and ".." components are left as text.
std::string normalize(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) out = ".";
  return out;
}

// (directory, name) of a normalized path.
std::pair<std::string, std::string> split(const std::string& path) {
  // "/x" gives ("/", "x"), "x" gives (".", "x"), and "a/b/c" gives ("a/b", "c"), so relative names
  // without a slash live in ".".
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::unexpected<EngineError> os_fail(int error) { return fail(EngineError::io_errno(error)); }

}  // namespace

// Owned jointly by the file system and every open handle; directory locks hold it only weakly.
struct FaultInjectingFileSystem::State {
  struct ActiveFault {
    FileFault fault;
    std::uint64_t matched = 0;
  };

  mutable std::mutex mutex;
  std::map<std::string, Dir> dirs;
  std::vector<ActiveFault> faults;
  // Counted whether or not a fault fires, but not for calls refused by a stale handle.
  std::uint64_t counters[kFileOpKindCount] = {};
  // Bumped at each simulated crash; a handle remembers the value it was opened under.
  std::uint64_t epoch = 0;
  // Directory renames not yet made durable by a sync of the destination's parent, oldest first.
  std::vector<std::pair<std::string, std::string>> pending_dir_renames;
  // Locked directories with the token of their lock; a lock released after a crash finds its token gone.
  std::map<std::string, std::uint64_t> directory_locks;
  std::uint64_t next_lock_token = 1;

  // "/" and "." are separate roots, so absolute and relative paths never reach the same directory.
  State() {
    dirs["/"];
    dirs["."];
  }

  // Counts the call; returns the fault that makes it fail, if any.
  const FileFault* check(FileOpKind kind, const std::string& path) {
    // Every matching fault advances its count even after an earlier one has hit; the first in
    // injection order wins. With nth 3 and times 2, the third and fourth matching calls fail and
    // the fifth passes.
    ++counters[static_cast<std::size_t>(kind)];
    const FileFault* hit = nullptr;
    for (ActiveFault& active : faults) {
      if (active.fault.kind != kind) continue;
      if (!active.fault.path_contains.empty() && path.find(active.fault.path_contains) == std::string::npos) continue;
      ++active.matched;
      const bool in_run = active.matched >= active.fault.nth && active.matched - active.fault.nth < active.fault.times;
      if (hit == nullptr && in_run) hit = &active.fault;
    }
    return hit;
  }

  Dir* find_dir(const std::string& dir) {
    auto it = dirs.find(dir);
    return it == dirs.end() ? nullptr : &it->second;
  }

  // Looks only at the parent's live entries; a directory's path gives null because directories are
  // not nodes.
  std::shared_ptr<Node> find_node(const std::string& path) {
    auto [dir, name] = split(path);
    Dir* d = find_dir(dir);
    if (d == nullptr) return nullptr;
    auto it = d->live.find(name);
    return it == d->live.end() ? nullptr : it->second;
  }

  bool has_subdir(const std::string& path) const {
    for (const auto& [dir_path, dir] : dirs) {
      if (dir_path != path && split(dir_path).first == path) return true;
    }
    return false;
  }

  // Re-keys directory `from` and every directory below it under `to`.
  void move_dir_tree(const std::string& from, const std::string& to) {
    // Keys are gathered first and re-keyed afterwards, since changing the map while walking it
    // would break the walk. The '/' check keeps "a/bc" out of a move of "a/b"; moving "a/b" to "x"
    // turns "a/b/c" into "x/c".
    std::vector<std::string> moved;
    for (const auto& [dir_path, dir] : dirs) {
      if (dir_path == from || (dir_path.size() > from.size() && dir_path.starts_with(from) &&
                               dir_path[from.size()] == '/')) {
        moved.push_back(dir_path);
      }
    }
    for (const std::string& old_path : moved) {
      auto node = dirs.extract(old_path);
      node.key() = to + old_path.substr(from.size());
      dirs.insert(std::move(node));
    }
  }
};

namespace {

class FaultFile final : public FileHandle {
 public:
  FaultFile(std::shared_ptr<FaultInjectingFileSystem::State> state, std::shared_ptr<Node> node, std::string path,
            bool readable, bool writable)
      : state_(std::move(state)),
        node_(std::move(node)),
        path_(std::move(path)),
        epoch_(state_->epoch),
        readable_(readable),
        writable_(writable) {}

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::lock_guard lock(state_->mutex);
    // A stale handle fails before check(), so its calls are neither counted nor matched against
    // faults.
    if (auto bad = usable(); !bad) return fail(std::move(bad.error()));
    if (const FileFault* f = state_->check(FileOpKind::Read, path_)) return os_fail(f->error);
    if (!readable_) return os_fail(EBADF);
    if (offset >= node_->live.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(out.size(), node_->live.size() - static_cast<std::size_t>(offset));
    std::copy_n(node_->live.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
    return n;
  }

  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(state_->mutex);
    if (auto bad = usable(); !bad) return bad;
    // The fault check runs before the writable check, so a write through a read-only handle still
    // counts and can still fail from a fault. A fault with partial_bytes 3 on a 10-byte write lets
    // 3 bytes reach live and pending, then returns the error.
    const FileFault* f = state_->check(FileOpKind::Write, path_);
    if (!writable_) return os_fail(EBADF);
    std::span<const std::uint8_t> reaching = bytes;
    if (f != nullptr) reaching = bytes.first(std::min(f->partial_bytes, bytes.size()));
    if (!reaching.empty()) {
      apply_write(node_->live, offset, reaching);
      node_->pending.emplace_back(PendingWrite{offset, {reaching.begin(), reaching.end()}});
    }
    if (f != nullptr) return os_fail(f->error);
    return {};
  }

  // Both sync kinds make the same pending changes durable.
  Status sync() override { return do_sync(); }
  Status data_sync() override { return do_sync(); }

  Result<std::uint64_t> size() override {
    std::lock_guard lock(state_->mutex);
    if (auto bad = usable(); !bad) return fail(std::move(bad.error()));
    if (const FileFault* f = state_->check(FileOpKind::Size, path_)) return os_fail(f->error);
    return static_cast<std::uint64_t>(node_->live.size());
  }

  Status truncate(std::uint64_t length) override {
    std::lock_guard lock(state_->mutex);
    if (auto bad = usable(); !bad) return bad;
    if (const FileFault* f = state_->check(FileOpKind::Truncate, path_)) return os_fail(f->error);
    // A non-writable handle fails with EINVAL here but with EBADF in write_at.
    if (!writable_) return os_fail(EINVAL);
    node_->live.resize(static_cast<std::size_t>(length), 0);
    node_->pending.emplace_back(PendingTruncate{length});
    return {};
  }

 private:
  Status usable() const {
    // Any handle opened before the latest simulated crash fails with EBADF.
    if (epoch_ != state_->epoch) return os_fail(EBADF);
    return {};
  }

  Status do_sync() {
    std::lock_guard lock(state_->mutex);
    if (auto bad = usable(); !bad) return bad;
    // A failed sync leaves the pending changes in place for a later sync to apply, unless
    // drop_unsynced forgets them. Live still shows those bytes, so a caller must write them again
    // before they can become durable.
    if (const FileFault* f = state_->check(FileOpKind::Sync, path_)) {
      if (f->drop_unsynced) node_->pending.clear();
      return os_fail(f->error);
    }
    // Replayed in order, so a truncate followed by a write gives the same durable bytes as the
    // live ones.
    for (const PendingChange& change : node_->pending) apply_change(node_->durable, change);
    node_->pending.clear();
    return {};
  }

  std::shared_ptr<FaultInjectingFileSystem::State> state_;
  std::shared_ptr<Node> node_;
  std::string path_;
  std::uint64_t epoch_;
  bool readable_;
  bool writable_;
};

// Holds a copy of the live bytes at map time; later writes to the file do not show through.
class SnapshotMap final : public MappedFile {
 public:
  explicit SnapshotMap(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::span<const std::uint8_t> bytes() const noexcept override { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

FaultInjectingFileSystem::FaultInjectingFileSystem() : state_(std::make_shared<State>()) {}
FaultInjectingFileSystem::~FaultInjectingFileSystem() = default;

void FaultInjectingFileSystem::inject(FileFault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back({std::move(fault), 0});
}

void FaultInjectingFileSystem::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

std::uint64_t FaultInjectingFileSystem::calls(FileOpKind kind) const {
  std::lock_guard lock(state_->mutex);
  return state_->counters[static_cast<std::size_t>(kind)];
}

void FaultInjectingFileSystem::simulate_crash() { simulate_crash(KeepUnsynced{}); }

void FaultInjectingFileSystem::simulate_crash(const KeepUnsynced& keep) {
  std::lock_guard lock(state_->mutex);
  ++state_->epoch;
  // Undo the directory renames that never became durable, newest first.
  for (auto it = state_->pending_dir_renames.rbegin(); it != state_->pending_dir_renames.rend(); ++it) {
    if (state_->dirs.contains(it->second) && !state_->dirs.contains(it->first)) {
      state_->move_dir_tree(it->second, it->first);
    }
  }
  state_->pending_dir_renames.clear();
  // The process that held them is gone.
  state_->directory_locks.clear();
  // One node can sit under several names, so each is restored only once.
  std::set<Node*> done;
  for (auto& [dir_path, dir] : state_->dirs) {
    // Entries created since the directory's last sync vanish, and removed ones return.
    dir.live = dir.durable;
    for (auto& [name, node] : dir.live) {
      if (!done.insert(node.get()).second) continue;
      std::vector<std::uint8_t> after = node->durable;
      // The tail survives only when live bytes extend durable ones unchanged; an empty keep keeps
      // none. With durable 100 bytes and live 150, keep returning 120 leaves 120 bytes, and 500 is
      // clamped to 150.
      const bool appended_only = keep && node->live.size() > after.size() &&
                                 std::equal(after.begin(), after.end(), node->live.begin());
      if (appended_only) {
        const std::string path = dir_path == "/" ? "/" + name : dir_path + "/" + name;
        const std::uint64_t wanted = keep(path, after.size(), node->live.size());
        const std::size_t length = static_cast<std::size_t>(
            std::clamp<std::uint64_t>(wanted, after.size(), node->live.size()));
        after.assign(node->live.begin(), node->live.begin() + static_cast<std::ptrdiff_t>(length));
      }
      node->durable = after;
      node->live = std::move(after);
      node->pending.clear();
    }
  }
}

// Reads through live entries, while durable_contents goes through durable entries to that node's
// durable bytes.
std::optional<std::vector<std::uint8_t>> FaultInjectingFileSystem::live_contents(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  auto node = state_->find_node(normalize(path));
  if (!node) return std::nullopt;
  return node->live;
}

std::optional<std::vector<std::uint8_t>> FaultInjectingFileSystem::durable_contents(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  auto [dir, name] = split(normalize(path));
  Dir* d = state_->find_dir(dir);
  if (d == nullptr) return std::nullopt;
  auto it = d->durable.find(name);
  if (it == d->durable.end()) return std::nullopt;
  return it->second->durable;
}

// Installs one node as both the live and durable entry, replacing any file there, with nothing
// pending. The directory must exist.
void FaultInjectingFileSystem::put_durable_file(const std::string& path, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(state_->mutex);
  auto [dir, name] = split(normalize(path));
  Dir* d = state_->find_dir(dir);
  if (d == nullptr) internal_fault("put_durable_file: directory does not exist");
  auto node = std::make_shared<Node>();
  node->live = bytes;
  node->durable = std::move(bytes);
  d->live[name] = node;
  d->durable[name] = node;
}

Result<std::unique_ptr<FileHandle>> FaultInjectingFileSystem::open(const std::string& raw_path,
                                                                   FileOpenOptions options) {
  const std::string path = normalize(raw_path);
  std::lock_guard lock(state_->mutex);
  // The fault check comes before any existence check, so an Open fault can fail a call on a
  // missing path.
  if (const FileFault* f = state_->check(FileOpKind::Open, path)) return os_fail(f->error);
  auto [dir, name] = split(path);
  Dir* d = state_->find_dir(dir);
  if (d == nullptr) return os_fail(ENOENT);
  if (state_->dirs.contains(path)) return os_fail(EISDIR);
  auto it = d->live.find(name);
  std::shared_ptr<Node> node;
  if (it == d->live.end()) {
    if (!options.create) return os_fail(ENOENT);
    node = std::make_shared<Node>();
    // The new entry is live only: it survives a crash after a sync_dir of its directory, and its
    // bytes after a sync of the file.
    d->live.emplace(name, node);
  } else {
    if (options.create && options.exclusive) return os_fail(EEXIST);
    node = it->second;
    // Truncation needs a writable open and becomes durable only at the next sync.
    if (options.truncate && options.write) {
      node->live.clear();
      node->pending.emplace_back(PendingTruncate{0});
    }
  }
  return std::make_unique<FaultFile>(state_, std::move(node), path, options.read, options.write);
}

Result<std::uint64_t> FaultInjectingFileSystem::file_size(const std::string& raw_path) {
  const std::string path = normalize(raw_path);
  std::lock_guard lock(state_->mutex);
  if (const FileFault* f = state_->check(FileOpKind::Size, path)) return os_fail(f->error);
  // A directory reports size 0.
  if (state_->dirs.contains(path)) return std::uint64_t{0};
  auto node = state_->find_node(path);
  if (!node) return os_fail(ENOENT);
  return static_cast<std::uint64_t>(node->live.size());
}

Status FaultInjectingFileSystem::rename(const std::string& raw_from, const std::string& raw_to) {
  const std::string from = normalize(raw_from);
  const std::string to = normalize(raw_to);
  std::lock_guard lock(state_->mutex);
  // Rename faults are matched against the source path.
  if (const FileFault* f = state_->check(FileOpKind::Rename, from)) return os_fail(f->error);
  auto [from_dir, from_name] = split(from);
  auto [to_dir, to_name] = split(to);
  Dir* src = state_->find_dir(from_dir);
  Dir* dst = state_->find_dir(to_dir);
  if (src == nullptr || dst == nullptr) return os_fail(ENOENT);
  // A directory rename re-keys its whole subtree at once and stays pending until its destination's
  // parent is synced. A rename into its own subtree gives EINVAL, and onto a file name gives
  // ENOTDIR.
  if (state_->dirs.contains(from)) {
    if (from == to) return {};
    if (to.starts_with(from + "/")) return os_fail(EINVAL);
    if (dst->live.contains(to_name)) return os_fail(ENOTDIR);
    if (Dir* existing = state_->find_dir(to)) {
      // As rename(2): an existing destination directory is replaced only when it is empty.
      if (!existing->live.empty() || state_->has_subdir(to)) return os_fail(ENOTEMPTY);
      state_->dirs.erase(to);
    }
    state_->move_dir_tree(from, to);
    state_->pending_dir_renames.emplace_back(from, to);
    return {};
  }
  // A file rename moves the node between live entries, replacing any file at the destination; a
  // crash restores both directories' durable entries.
  if (state_->dirs.contains(to)) return os_fail(EISDIR);
  auto it = src->live.find(from_name);
  if (it == src->live.end()) return os_fail(ENOENT);
  std::shared_ptr<Node> node = it->second;
  src->live.erase(it);
  dst->live[to_name] = std::move(node);
  return {};
}

Status FaultInjectingFileSystem::remove_file(const std::string& raw_path) {
  const std::string path = normalize(raw_path);
  std::lock_guard lock(state_->mutex);
  if (const FileFault* f = state_->check(FileOpKind::Remove, path)) return os_fail(f->error);
  auto [dir, name] = split(path);
  Dir* d = state_->find_dir(dir);
  // Only the live entry goes; until its directory is synced a crash brings the file back.
  if (d == nullptr || d->live.erase(name) == 0) return os_fail(ENOENT);
  return {};
}

Status FaultInjectingFileSystem::create_dir(const std::string& raw_path, bool parents) {
  const std::string path = normalize(raw_path);
  std::lock_guard lock(state_->mutex);
  if (const FileFault* f = state_->check(FileOpKind::CreateDir, path)) return os_fail(f->error);
  std::vector<std::string> chain;
  // Collects the path and each missing ancestor up to the first existing directory. For "a/b/c"
  // with only "." present the chain is "a/b/c", "a/b" and "a", so without `parents` the call fails
  // with ENOENT once the chain has two. An existing directory gives an empty chain and succeeds.
  for (std::string p = path; !state_->dirs.contains(p); p = split(p).first) {
    chain.push_back(p);
    if (!parents && chain.size() > 1) return os_fail(ENOENT);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    // A file with a chain name fails with EEXIST; directories created earlier in the loop remain.
    if (state_->find_node(*it)) return os_fail(EEXIST);
    state_->dirs[*it];
  }
  return {};
}

Result<std::vector<std::string>> FaultInjectingFileSystem::list_dir(const std::string& raw_path) {
  const std::string path = normalize(raw_path);
  std::lock_guard lock(state_->mutex);
  if (const FileFault* f = state_->check(FileOpKind::ListDir, path)) return os_fail(f->error);
  Dir* d = state_->find_dir(path);
  if (d == nullptr) return os_fail(ENOENT);
  std::vector<std::string> names;
  // File entries plus subdirectory names taken from the directory keys, sorted together.
  for (const auto& [name, node] : d->live) names.push_back(name);
  for (const auto& [dir_path, dir] : state_->dirs) {
    if (dir_path != path && split(dir_path).first == path) names.push_back(split(dir_path).second);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Status FaultInjectingFileSystem::sync_dir(const std::string& raw_path) {
  const std::string path = normalize(raw_path);
  std::lock_guard lock(state_->mutex);
  if (const FileFault* f = state_->check(FileOpKind::SyncDir, path)) return os_fail(f->error);
  Dir* d = state_->find_dir(path);
  if (d == nullptr) return os_fail(ENOENT);
  // Also makes durable every pending directory rename whose destination lies in this directory.
  d->durable = d->live;
  std::erase_if(state_->pending_dir_renames, [&](const auto& rename) { return split(rename.second).first == path; });
  return {};
}

Status FaultInjectingFileSystem::remove_dir(const std::string& raw_path) {
  const std::string path = normalize(raw_path);
  std::lock_guard lock(state_->mutex);
  if (const FileFault* f = state_->check(FileOpKind::Remove, path)) return os_fail(f->error);
  Dir* d = state_->find_dir(path);
  if (d == nullptr) return os_fail(state_->find_node(path) ? ENOTDIR : ENOENT);
  // The two roots are never removed.
  if (path == "/" || path == ".") return os_fail(EBUSY);
  if (!d->live.empty() || state_->has_subdir(path)) return os_fail(ENOTEMPTY);
  state_->dirs.erase(path);
  return {};
}

Result<std::unique_ptr<MappedFile>> FaultInjectingFileSystem::map_read_only(const std::string& raw_path) {
  const std::string path = normalize(raw_path);
  std::lock_guard lock(state_->mutex);
  if (const FileFault* f = state_->check(FileOpKind::Map, path)) return os_fail(f->error);
  auto node = state_->find_node(path);
  if (!node) return os_fail(ENOENT);
  // A copy of the live bytes, not a view.
  return std::make_unique<SnapshotMap>(node->live);
}

namespace {

class FaultDirectoryLock final : public DirectoryLock {
 public:
  FaultDirectoryLock(std::weak_ptr<FaultInjectingFileSystem::State> state, std::string dir, std::uint64_t token)
      : state_(std::move(state)), dir_(std::move(dir)), token_(token) {}
  ~FaultDirectoryLock() override;

 private:
  // Weak, so a lock that outlives its file system releases nothing.
  std::weak_ptr<FaultInjectingFileSystem::State> state_;
  std::string dir_;
  std::uint64_t token_;
};

}  // namespace

FaultDirectoryLock::~FaultDirectoryLock() {
  const std::shared_ptr<FaultInjectingFileSystem::State> state = state_.lock();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  auto it = state->directory_locks.find(dir_);
  // Erases only its own token: after a crash cleared the table, or a later holder took the
  // directory, this release leaves that later lock in place.
  if (it != state->directory_locks.end() && it->second == token_) state->directory_locks.erase(it);
}

Result<DirectoryLockAttempt> FaultInjectingFileSystem::lock_directory(const std::string& raw_dir,
                                                                      std::string_view lock_file_name) {
  const std::string dir = normalize(raw_dir);
  std::lock_guard lock(state_->mutex);
  Dir* d = state_->find_dir(dir);
  if (d == nullptr) return os_fail(state_->find_node(dir) ? ENOTDIR : ENOENT);
  // Any lock held here counts as this process's.
  if (state_->directory_locks.contains(dir)) return DirectoryLockAttempt{nullptr, DirectoryLockHolder::ThisProcess};
  // The lock file exists as on disk: created, durable once its directory is synced.
  d->live.try_emplace(std::string(lock_file_name), std::make_shared<Node>());
  const std::uint64_t token = state_->next_lock_token++;
  state_->directory_locks.emplace(dir, token);
  return DirectoryLockAttempt{std::make_unique<FaultDirectoryLock>(state_, dir, token),
                              DirectoryLockHolder::ThisProcess};
}

}  // namespace velvaroot
