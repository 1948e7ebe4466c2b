// Where the record stores find the main database file.
#pragma once
#include <string>

namespace sg {

// Ledger, journal and traveler memory: LEDGER_DB, else "stillglass-v4.db" in the working
// directory. Read once, on first use.
const std::string& main_db_path();

// Identity registry: LEDGER_DB, else "stillglass-v4.db" in STILLGLASS_ROOT (default: the
// working directory). Read once, on first use.
const std::string& registry_db_path();

// The memory status route's file, computed at each call: LEDGER_DB, else "stillglass-v4.db"
// in STILLGLASS_ROOT, whose default here is the application root.
std::string status_db_path();

}  // namespace sg
