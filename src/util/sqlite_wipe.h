// Deleting so that the rows are gone from the files, not only from the tables: SQLite leaves
// deleted and overwritten content in the file's free space, and older copies of changed pages
// in the write-ahead log, until something writes over them.
#pragma once
#include "util/sqlite.h"

namespace sg::sql {

// From now on this connection zeroes whatever it deletes or overwrites (secure_delete).
void erase_freed_content(Db& db);

// Copies the write-ahead log into the file and empties the log (a TRUNCATE checkpoint), so no
// older copy of a page is left in either. A file without a log is left as it is. Throws
// SqliteError when readers kept the checkpoint from completing within the busy time-out.
void truncate_wal(Db& db);

}  // namespace sg::sql
