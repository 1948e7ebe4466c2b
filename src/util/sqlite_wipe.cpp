#include "util/sqlite_wipe.h"

#include <sqlite3.h>

namespace sg::sql {

void erase_freed_content(Db& db) { db.exec("PRAGMA secure_delete=ON"); }

void truncate_wal(Db& db) {
  auto st = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  // One row: busy (1 when it could not complete), frames in the log, frames copied.
  if (st.step() && st.int64(0) != 0) {
    throw SqliteError(SQLITE_BUSY, "the write-ahead log of " + db.path() + " could not be emptied");
  }
}

}  // namespace sg::sql
