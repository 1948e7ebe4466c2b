/*
 * Carries out one scroll edit, from validation to the index. put() and remove() check the name
 * (and, for put, the text) before taking index_lock by polling. They then find the file through
 * the index, or fall back to <name>.md, read what lies there and check If-Match against its tag.
 * Only then do they change the disk and finally the index, all while still holding the lock.
 * Writes go through TempFile: the new text is fully written and flushed before the old text is
 * copied to .<name>.prev and the new file is renamed over the target, after which the folder
 * itself is flushed.
 */
#include "index/scroll_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/event_log.h"
#include "index/scroll_lookup.h"
#include "index/scroll_routes.h"
#include "util/text.h"

namespace sg::index {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWriteEvent = "scroll.write";
constexpr const char* kDeleteEvent = "scroll.delete";
constexpr const char* kNewSuffix = ".md";
constexpr const char* kTempInfix = ".tmp-XXXXXX";
constexpr const char* kPrevSuffix = ".prev";
constexpr const char* kNestedScrolls = "/lore-scrolls/lore-scrolls/";
constexpr const char* kScrolls = "/lore-scrolls/";
constexpr mode_t kNewFileMode = 0644;
constexpr auto kLockPoll = std::chrono::milliseconds(10);

// Joins `what`, ": " and the C library's text for the error number, so callers pass errno right
// after the failing call.
std::string os_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// A file descriptor closed at scope end.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// index_lock, taken by polling (it is never waited on elsewhere) and released at scope end.
class Held {
 public:
  // Tries the lock every kLockPoll (10 ms) until `wait` has passed; with the default 5 s that is
  // about 500 tries. The deadline is checked only after a failed try, so even a zero wait makes
  // one attempt. Busy is thrown before the constructor completes, so the unlocking destructor runs
  // only once the lock was taken.
  Held(IndexLock& l, std::chrono::milliseconds wait) : lock_(l) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!lock_.try_lock()) {
      if (std::chrono::steady_clock::now() >= deadline)
        throw EditError(EditFault::Busy, "the scroll index is being loaded; try again shortly");
      std::this_thread::sleep_for(kLockPoll);
    }
  }
  ~Held() { lock_.unlock(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  IndexLock& lock_;
};

// A name that can never name a scroll file: empty, a folder separator, a parent reference, NUL.
void check_any_name(std::string_view name) {
  // Rules out only what could leave the folder or break a path. Whether a name may create a new
  // file is decided separately by valid_new_scroll_name. The length here counts characters through
  // text::length, not bytes.
  if (name.empty() || name == "." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || text::length(name) > kMaxScrollNameChars)
    throw EditError(EditFault::BadName, "A scroll name is letters, digits, '-' and '_', at most 100 characters");
}

// The size check comes first, so an oversized body is refused without being scanned for UTF-8. The
// title is looked for in the normalized text, the same form read_target builds the tag from.
void check_text(std::string_view body) {
  if (body.size() > kMaxScrollBytes)
    throw EditError(EditFault::TooLarge, "A scroll is at most 1 MiB");
  if (!text::valid_utf8(body)) throw EditError(EditFault::NotUtf8, "A scroll must be valid UTF-8");
  if (title_line(normalize_scroll_text(body)).empty())
    throw EditError(EditFault::NoTitle, "A scroll needs a title: its first non-blank line");
}

// The path of a document's file relative to the scroll folder; nullopt when it lies outside.
std::optional<fs::path> relative_file(const std::string& root, const std::string& id) {
  // The root is made absolute, resolved through whatever links exist, and given a trailing slash
  // so "/x/scrolls" cannot match "/x/scrolls2/a.md". A root resolving to
  // /srv/lore-scrolls/lore-scrolls gives the prefixes /srv/lore-scrolls/lore-scrolls/ and
  // /srv/lore-scrolls/, so the id /srv/lore-scrolls/a/b.md yields a/b.md.
  const std::string resolved = fs::weakly_canonical(fs::absolute(fs::path(root))).string() + "/";
  for (const std::string& prefix : {resolved, text::replace_all(resolved, kNestedScrolls, kScrolls)}) {
    // The strict length test refuses an id equal to the prefix itself, so the relative path
    // returned is never empty.
    if (id.size() > prefix.size() && id.compare(0, prefix.size(), prefix) == 0)
      return fs::path(id.substr(prefix.size()));
  }
  return std::nullopt;
}

// Where scroll `name` lies (relative to the folder): the file of the document the name finds,
// else `fallback` for a new one.
std::optional<fs::path> locate(IndexControl& ctl, const std::string& name) {
  std::optional<ScrollText> found;
  ScrollLookup::run(ctl.index, [&](ScrollLookup& lookup) { found = lookup.by_name(name); });
  // nullopt means the index knows no scroll by that name; callers then treat it as a new or
  // unindexed file.
  if (!found) return std::nullopt;
  auto rel = relative_file(ctl.scrolls_dir, found->id);
  // A scroll the index finds but whose file lies outside the folder is refused rather than written
  // there.
  if (!rel) throw EditError(EditFault::Conflict, "the scroll lies outside the scroll folder");
  return rel;
}

// The file at the target as it is now: absent, or its raw text and validator.
struct OnDisk {
  bool exists = false;
  std::string raw;
  std::string etag;
  // An absent file reports the mode a new file gets, so put() can pass disk.mode without a special
  // case.
  mode_t mode = kNewFileMode;
};

OnDisk read_target(ScrollIndex& index, const std::string& root, const fs::path& target) {
  OnDisk out;
  struct stat st {};
  // lstat, not stat, so a link at the target is seen as a link and refused below instead of being
  // followed. An absent file is no error and returns exists false.
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    throw EditError(EditFault::Conflict, os_error("cannot read the scroll's file", errno));
  }
  if (S_ISLNK(st.st_mode)) throw EditError(EditFault::Conflict, "a link lies at the scroll's path; it is not followed");
  if (!S_ISREG(st.st_mode)) throw EditError(EditFault::Conflict, "something other than a file lies at the scroll's path");
  // O_NOFOLLOW makes open fail if a link was put at the path after the lstat, instead of following
  // it.
  Fd fd(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) throw EditError(EditFault::Conflict, os_error("cannot read the scroll's file", errno));
  struct stat opened {};
  ::fstat(fd.fd, &opened);
  char buf[1 << 16];
  // Reads in 64 KiB chunks until end of file; short reads simply loop.
  for (ssize_t n; (n = ::read(fd.fd, buf, sizeof buf)) != 0;) {
    if (n < 0) throw EditError(EditFault::Conflict, os_error("cannot read the scroll's file", errno));
    out.raw.append(buf, static_cast<size_t>(n));
  }
  out.exists = true;
  // Only the permission bits are kept, so a replacement file can be given the old one's mode with
  // fchmod.
  out.mode = opened.st_mode & 07777;
  // The modification time as fractional seconds: tv_sec 100 with tv_nsec 250000000 gives 100.25.
  // It enters the tag with the document id and normalized text, so touching the file alone changes
  // the tag.
  const double ts = static_cast<double>(opened.st_mtim.tv_sec) + static_cast<double>(opened.st_mtim.tv_nsec) / 1e9;
  out.etag = scroll_etag(index.document_id(root, target.string()), normalize_scroll_text(out.raw), ts);
  return out;
}

// If-Match: "*" or a list of strong tags, one of which is the file's.
void check_if_match(const std::optional<std::string>& if_match, const OnDisk& disk) {
  if (!if_match) return;
  // With a header, a missing file always fails, even for "*". Items are split on commas, trimmed
  // and compared whole, so a weak tag such as W/"x" never matches.
  if (disk.exists) {
    for (const auto& item : text::split(*if_match, ",")) {
      const std::string_view t = text::trim(item);
      if (t == "*" || t == disk.etag) return;
    }
  }
  throw EditError(EditFault::Stale, "The scroll changed since it was read; read it again");
}

void sync_folder(const fs::path& dir) {
  // Flushing the folder makes the renames in it durable, not just the file contents.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0 || ::fsync(fd.fd) != 0)
    throw EditError(EditFault::Conflict, os_error("cannot flush the scroll folder", errno));
}

// A temporary file beside the target, removed unless it was renamed into place.
class TempFile {
 public:
  TempFile(const fs::path& dir, const std::string& name) {
    // A leading dot plus kTempInfix gives mkstemp a hidden template in the target's own folder,
    // which keeps the later rename within one file system.
    std::string tmpl = (dir / ("." + name + kTempInfix)).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw EditError(EditFault::Conflict, os_error("the scroll folder cannot be written", errno));
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    fd_ = fd;
    path_ = tmpl;
  }
  // Closes the file if fill() did not, and unlinks it unless place() succeeded, so a throw
  // anywhere between creation and rename leaves no temporary file behind.
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Writes and flushes the whole text, then closes the file.
  void fill(std::string_view data, mode_t mode) {
    // Loops over partial writes and retries on EINTR.
    for (size_t off = 0; off < data.size();) {
      const ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw EditError(EditFault::Conflict, os_error("the scroll could not be written", errno));
      }
      off += static_cast<size_t>(n);
    }
    // mkstemp creates the file as 0600, so the intended mode is set here. fsync puts the bytes on
    // disk before the rename can make them visible.
    if (::fchmod(fd_, mode) != 0 || ::fsync(fd_) != 0)
      throw EditError(EditFault::Conflict, os_error("the scroll could not be written", errno));
    const int fd = fd_;
    // fd_ is cleared before close, so the destructor never closes the descriptor twice, even when
    // close fails.
    fd_ = -1;
    if (::close(fd) != 0) throw EditError(EditFault::Conflict, os_error("the scroll could not be written", errno));
  }
  // Renames it over `target` (a link there is replaced, never followed).
  void place(const fs::path& target) {
    // rename replaces the target in one step, so readers see either the old file or the new one.
    if (::rename(path_.c_str(), target.c_str()) != 0)
      throw EditError(EditFault::Conflict, os_error("the scroll could not be put in place", errno));
    placed_ = true;
  }

 private:
  int fd_ = -1;
  std::string path_;
  bool placed_ = false;
};

}  // namespace

bool valid_new_scroll_name(std::string_view name) {
  // Only ASCII letters, digits, '-' and '_' are allowed, so the byte length checked equals the
  // character count. "my-notes_2" passes; "notes.md" fails on the dot.
  if (name.empty() || name.size() > kMaxNewScrollName) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

WriteResult ScrollWriter::put(std::string_view name_in, std::string_view body,
                              const std::optional<std::string>& if_match) {
  // Both checks run before the lock, so a bad request is refused without waiting on a load.
  check_any_name(name_in);
  check_text(body);
  const std::string name(name_in);
  // Held until return, covering the If-Match check, the renames and the index load.
  Held held(ctl_.index_lock, wait_);

  auto rel = locate(ctl_, name);
  const bool indexed = rel.has_value();
  // A name the index does not know must also be a valid new name, and it lands at the folder's top
  // as <name>.md.
  if (!rel) {
    if (!valid_new_scroll_name(name))
      throw EditError(EditFault::BadName, "A scroll name is letters, digits, '-' and '_', at most 100 characters");
    rel = fs::path(name + kNewSuffix);
  }
  const fs::path target = fs::path(ctl_.scrolls_dir) / *rel;
  const fs::path dir = target.parent_path();
  // A file may already lie at <name>.md even though the index did not find it. It is overwritten
  // after the If-Match check, and created then stays false.
  const OnDisk disk = read_target(ctl_.index, ctl_.scrolls_dir, target);
  check_if_match(if_match, disk);

  // The new text is fully written and flushed before anything on disk changes, so a failure here
  // leaves the target and the old .prev untouched.
  TempFile next(dir, name);
  next.fill(body, disk.exists ? disk.mode : kNewFileMode);
  if (disk.exists) {
    // The old text is copied through its own temporary file and renamed over .<name>.prev. Only
    // one earlier version is kept, and a half-written copy never appears.
    TempFile prev(dir, name);
    prev.fill(disk.raw, disk.mode);
    prev.place(dir / ("." + name + kPrevSuffix));
  }
  next.place(target);
  sync_folder(dir);

  // The file is indexed at once, still under the lock, and the returned tag is built from the
  // document the index loaded.
  const Document d = ctl_.index.load_file(ctl_.scrolls_dir, target.string());
  jlog(kWriteEvent, Json{{"name", name}, {"size", body.size()}});
  WriteResult r;
  r.name = name;
  r.title = d.title;
  r.series = d.series;
  r.etag = scroll_etag(d.id, d.text, d.ts);
  // True only when neither a file nor an index entry existed before.
  r.created = !disk.exists && !indexed;
  return r;
}

size_t ScrollWriter::remove(std::string_view name_in, const std::optional<std::string>& if_match) {
  check_any_name(name_in);
  const std::string name(name_in);
  Held held(ctl_.index_lock, wait_);

  auto rel = locate(ctl_, name);
  const bool indexed = rel.has_value();
  // An unindexed name may still have a file at <name>.md; if the name cannot form one, the scroll
  // is not found.
  if (!rel && valid_new_scroll_name(name)) rel = fs::path(name + kNewSuffix);
  if (!rel) throw EditError(EditFault::NotFound, kScrollNotFound);
  const fs::path target = fs::path(ctl_.scrolls_dir) / *rel;
  const fs::path dir = target.parent_path();
  const OnDisk disk = read_target(ctl_.index, ctl_.scrolls_dir, target);
  // When the scroll is indexed but its file is already gone, only the index entry is removed and 0
  // bytes are returned.
  if (!disk.exists && !indexed) throw EditError(EditFault::NotFound, kScrollNotFound);
  check_if_match(if_match, disk);

  // The id is taken from the path the file has before the rename moves it.
  const std::string id = ctl_.index.document_id(ctl_.scrolls_dir, target.string());
  if (disk.exists) {
    // The removed text stays recoverable as the one kept copy.
    if (::rename(target.c_str(), (dir / ("." + name + kPrevSuffix)).c_str()) != 0)
      throw EditError(EditFault::Conflict, os_error("the scroll could not be removed", errno));
    sync_folder(dir);
  }
  // The index entry goes only after the disk change succeeded, still under the lock.
  ctl_.index.remove_document(id);
  jlog(kDeleteEvent, Json{{"name", name}, {"size", disk.raw.size()}});
  return disk.raw.size();
}

}  // namespace sg::index
