// Writing and removing one scroll in the scroll folder, and indexing the change at once.
// A write lands whole or not at all: the text goes to a temporary file beside the target
// (".<name>.tmp-XXXXXX", no scroll suffix, so no load or watch reads it), is flushed, renamed
// over the target, and the folder is flushed. The text it replaces is kept once beside it as
// ".<name>.prev". A link at the target is refused, never followed.
// Each write or removal holds the service's index_lock from the If-Match check through the
// rename to the index write, so two edits never interleave and a load never sees half of one;
// while a load holds the lock an edit waits up to `wait`, then gives up (Fault::Busy).
// Threads: any thread may call put() and remove(); the writer keeps no state of its own.
#pragma once
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "index/reindex_routes.h"

namespace sg::index {

// The longest scroll text a write accepts, in bytes.
constexpr size_t kMaxScrollBytes = size_t{1} << 20;
// The longest name a new scroll may have, in characters.
constexpr size_t kMaxNewScrollName = 100;

// Why an edit was refused.
enum class EditFault {
  BadName,    // a new scroll's name is not letters, digits, "-", "_" (1-100), or names no file
  NotFound,   // removal of a scroll that does not exist
  TooLarge,   // over kMaxScrollBytes
  NotUtf8,    // the text is not valid UTF-8
  NoTitle,    // the text has no title line
  Stale,      // If-Match does not name the file on disk
  Busy,       // a load held the index for the whole wait
  Conflict,   // the file cannot be written where it lies (read-only folder, a link, not a file)
};

struct EditError : std::runtime_error {
  EditFault fault;
  EditError(EditFault f, const std::string& reason) : std::runtime_error(reason), fault(f) {}
};

struct WriteResult {
  std::string name;
  std::string title;
  std::string series;
  std::string etag;  // as GET /scrolls/{name} sends it
  bool created = false;
};

class ScrollWriter {
 public:
  explicit ScrollWriter(IndexControl& ctl, std::chrono::milliseconds wait = std::chrono::seconds(5))
      : ctl_(ctl), wait_(wait) {}

  // Writes `text` as scroll `name`: the file of the scroll that name finds, wherever it lies,
  // else SCROLLS_DIR/<name>.md. `if_match` (the header's value) must name the file on disk.
  // Throws EditError; other errors (the index) reach the caller.
  WriteResult put(std::string_view name, std::string_view text,
                  const std::optional<std::string>& if_match);

  // Removes the scroll `name` (its file becomes ".<name>.prev") and its document. Returns the
  // size in bytes of the text removed.
  size_t remove(std::string_view name, const std::optional<std::string>& if_match);

 private:
  IndexControl& ctl_;
  const std::chrono::milliseconds wait_;
};

// True when `name` may name a new scroll.
bool valid_new_scroll_name(std::string_view name);

}  // namespace sg::index
