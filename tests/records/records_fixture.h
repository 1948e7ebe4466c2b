// Test helpers for the record stores: a temporary folder per test and one-line SQL reads.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/values.h"
#include "util/json.h"
#include "util/sqlite.h"

namespace rectest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sg-records-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Every row of a query, each as a list of column values.
inline std::vector<sg::Json> rows(const std::string& db_path, const std::string& sql) {
  sg::sql::Db db(db_path);
  auto st = db.prepare(sql);
  std::vector<sg::Json> out;
  while (st.step()) {
    sg::Json row = sg::Json::array();
    for (int c = 0; c < st.column_count(); ++c) row.push_back(sg::records::column_json(st, c));
    out.push_back(std::move(row));
  }
  return out;
}

// The first column of the first row (null when there is no row).
inline sg::Json scalar(const std::string& db_path, const std::string& sql) {
  auto r = rows(db_path, sql);
  return r.empty() ? sg::Json() : r[0][0];
}

inline void exec(const std::string& db_path, const std::string& sql) {
  sg::sql::Db db(db_path);
  db.exec(sql);
}

// A path SQLite cannot open: its folder does not exist.
inline std::string unopenable_path() { return "/nonexistent-sg-records/dir/main.db"; }

// Fixture with a fresh main database path per test.
class RecordsTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string db_ = dir_.file("stillglass-v4.db");
};

}  // namespace rectest
