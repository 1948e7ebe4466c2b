/*
 * Tests ScrollWriter, which writes and removes scroll files by name in the scroll folder and keeps
 * the index in step, in both index modes. Each fixture builds a temp root, an index over its db,
 * an IndexControl over the scroll folder and a writer that waits 50 ms for the lock. Results are
 * checked against the sorted folder listing, raw file bytes and ScrollLookup lookups, and etags
 * from scroll_etag serve as If-Match tags. The cases cover creation, replacement that keeps a
 * hidden .prev copy, refused input, stale tags, links, a held lock, racing saves, a read-only
 * folder, and a later folder pass that finds nothing left to do.
 */
#include "index/scroll_writer.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "index/index_fixture.h"
#include "index/scroll_lookup.h"
#include "index/scroll_routes.h"

namespace sg::index {
namespace {

using testing::TempRoot;
namespace fs = std::filesystem;

// Every entry below the scroll folder with its content ("->target" for a link).
std::vector<std::string> folder_listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Paths are relative to dir, so the expected listings do not depend on where the temp root
    // lies.
    std::string line = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      // A link shows its target and is not read through, so a link to a file outside the folder is
      // listed as a link.
      line += "->" + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      // A file gets '=' and its whole content, and a folder only its name, as "deep" in the
      // replace test.
      line += "=" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    out.push_back(line);
  }
  // Sorting is needed because recursive_directory_iterator gives no fixed order, and the listings
  // are compared whole.
  std::sort(out.begin(), out.end());
  return out;
}

// Binary mode keeps the bytes as written, so a \r\n in a file survives for comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ScrollWriterTest : public ::testing::TestWithParam<bool> {
 protected:
  // Members are built in declaration order, each from the one before: root, then idx, ctl and
  // finally the writer with its 50 ms wait.
  ScrollWriterTest()
      : idx(root.db(), GetParam() ? ScrollIndex::Probe(ScrollIndex::fts5_probe) : [] { return false; }),
        ctl(idx, root.scrolls()),
        writer(ctl, std::chrono::milliseconds(50)) {}

  void load() {
    ::testing::internal::CaptureStdout();
    idx.load_index_from_folder(root.scrolls(), "**/*");
    ::testing::internal::GetCapturedStdout();
  }
  // Returns nullopt when by_name finds no scroll of that name.
  std::optional<ScrollText> find(const std::string& name) {
    std::optional<ScrollText> out;
    ScrollLookup::run(idx, [&](ScrollLookup& l) { out = l.by_name(name); });
    return out;
  }
  std::string etag_of(const std::string& name) {
    auto t = find(name);
    return t ? scroll_etag(t->id, t->text, t->ts) : "<none>";
  }
  // Runs `f` and returns the fault it threw, or nullopt.
  template <class F>
  static std::optional<EditFault> fault_of(F&& f) {
    try {
      f();
    } catch (const EditError& e) {
      return e.fault;
    }
    return std::nullopt;
  }

  TempRoot root;
  ScrollIndex idx;
  IndexControl ctl;
  ScrollWriter writer;
};

TEST_P(ScrollWriterTest, NewScrollIsCreatedIndexedAndServedWithTheSameTag) {
  ::testing::internal::CaptureStdout();
  // The body starts with a blank line and uses \r\n, yet the title is still found, and the file
  // keeps the bytes exactly as sent.
  const WriteResult w = writer.put("RIVO_L900", "\n# The Kingfisher Steps\r\nBuilt by Orla.\n", std::nullopt);
  // The event's size of 40 counts the bytes as sent, \r included: 1 + 22 + 2 + 14 + 1.
  const std::string events = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(w.created);
  EXPECT_EQ(w.name, "RIVO_L900");
  EXPECT_EQ(w.title, "The Kingfisher Steps");
  EXPECT_EQ(w.series, "RIVO_L");
  EXPECT_EQ(slurp(root.path() / "lore-scrolls/RIVO_L900.md"), "\n# The Kingfisher Steps\r\nBuilt by Orla.\n");
  auto t = find("RIVO_L900");
  ASSERT_TRUE(t);
  // Only the indexed text has \r\n turned into \n.
  EXPECT_EQ(t->text, "\n# The Kingfisher Steps\nBuilt by Orla.\n");  // as a load stores it
  EXPECT_EQ(w.etag, etag_of("RIVO_L900"));
  // The event names the scroll and its size, never the text.
  EXPECT_NE(events.find(R"("evt": "scroll.write", "name": "RIVO_L900", "size": 40)"), std::string::npos) << events;
  EXPECT_EQ(events.find("Orla"), std::string::npos);
}

TEST_P(ScrollWriterTest, ReplacesTheFileWhereItLiesAndKeepsThePreviousText) {
  const auto old = root.write("deep/RIVO_QA127.txt", "# Old answer\nold\n");
  load();
  const std::string tag = etag_of("RIVO_QA127");
  // The file stays in deep/ with its .txt extension, and the old text goes to a hidden .prev
  // beside it.
  const WriteResult w = writer.put("RIVO_QA127", "# New answer\nnew\n", tag);
  EXPECT_FALSE(w.created);
  EXPECT_EQ(w.series, "RIVO_QA");
  EXPECT_EQ(folder_listing(root.scrolls()),
            (std::vector<std::string>{"deep", "deep/.RIVO_QA127.prev=# Old answer\nold\n",
                                      "deep/RIVO_QA127.txt=# New answer\nnew\n"}));
  EXPECT_EQ(find("RIVO_QA127")->title, "New answer");
  EXPECT_EQ(w.etag, etag_of("RIVO_QA127"));
  // The previous text is kept once: a second edit replaces the copy.
  writer.put("RIVO_QA127", "# Third\n", w.etag);
  EXPECT_EQ(slurp(root.path() / "lore-scrolls/deep/.RIVO_QA127.prev"), "# New answer\nnew\n");
}

TEST_P(ScrollWriterTest, BadInputIsRefusedWithTheFolderAndIndexUnharmed) {
  root.write("RIVO_L001.md", "# One\nfirst\n");
  load();
  const std::string ok = "# Fine\nbody\n";
  // Names with separators, a dot, a NUL, a leading dot, none at all, or over 100 characters are
  // BadName. A body 6 bytes over kMaxScrollBytes is TooLarge. Blank, empty or bare '#' bodies are
  // NoTitle.
  const struct {
    std::string name;
    std::string body;
    EditFault fault;
  } cases[] = {
      {"..", ok, EditFault::BadName},
      {"../RIVO_L001", ok, EditFault::BadName},
      {"a/b", ok, EditFault::BadName},
      {"a\\b", ok, EditFault::BadName},
      {std::string("a\0b", 3), ok, EditFault::BadName},
      {"RIVO.L2", ok, EditFault::BadName},
      {".hidden", ok, EditFault::BadName},
      {"", ok, EditFault::BadName},
      {std::string(101, 'a'), ok, EditFault::BadName},
      {std::string(300, 'a'), ok, EditFault::BadName},
      {"RIVO_L002", "# Big\n" + std::string(kMaxScrollBytes, 'x'), EditFault::TooLarge},
      {"RIVO_L002", "# Bad \xff\xfe bytes\n", EditFault::NotUtf8},
      {"RIVO_L002", "  \n\t\n", EditFault::NoTitle},
      {"RIVO_L002", "", EditFault::NoTitle},
      {"RIVO_L002", "#\n", EditFault::NoTitle},
  };
  const auto before = folder_listing(root.scrolls());
  for (const auto& c : cases) {
    // Only the first 20 characters of the name are printed, because two of the names are 101 and
    // 300 characters long.
    EXPECT_EQ(fault_of([&] { writer.put(c.name, c.body, std::nullopt); }), c.fault) << c.name.substr(0, 20);
  }
  // A 100-character name is accepted; its file is removed next so the listing can match the one
  // taken before.
  EXPECT_EQ(fault_of([&] { writer.put(std::string(100, 'a'), ok, std::nullopt); }), std::nullopt);
  fs::remove(root.path() / "lore-scrolls" / (std::string(100, 'a') + ".md"));
  EXPECT_EQ(folder_listing(root.scrolls()), before);
  EXPECT_EQ(find("RIVO_L001")->title, "One");
  EXPECT_FALSE(find("RIVO_L002"));
  // No refusal leaves index_lock held.
  EXPECT_FALSE(ctl.index_lock.locked());
}

TEST_P(ScrollWriterTest, IfMatchGuardsWritesAndRemovals) {
  root.write("RIVO_L001.md", "# One\nfirst\n");
  load();
  const std::string tag = etag_of("RIVO_L001");
  // This tag was never issued by etag_of for this file.
  const std::string stale = "\"0123\"";
  EXPECT_EQ(fault_of([&] { writer.put("RIVO_L001", "# Two\n", stale); }), EditFault::Stale);
  EXPECT_EQ(fault_of([&] { writer.remove("RIVO_L001", stale); }), EditFault::Stale);
  // "*" needs a file there.
  EXPECT_EQ(fault_of([&] { writer.put("RIVO_L777", "# New\n", "*"); }), EditFault::Stale);
  // A file changed behind the index: the tag the page read no longer names what is on disk.
  testing::set_mtime(root.path() / "lore-scrolls/RIVO_L001.md", 1700000000);
  // Only the mtime changed, yet the tag read earlier is now Stale and the indexed title is
  // unchanged.
  EXPECT_EQ(fault_of([&] { writer.put("RIVO_L001", "# Two\n", tag); }), EditFault::Stale);
  EXPECT_EQ(find("RIVO_L001")->title, "One");
  // A list of tags passes when any entry matches: the stale entry fails, but "*" passes because
  // the file exists.
  EXPECT_EQ(fault_of([&] { writer.put("RIVO_L001", "# Two\n", stale + ", *"); }), std::nullopt);
  EXPECT_EQ(find("RIVO_L001")->title, "Two");
}

TEST_P(ScrollWriterTest, RemovalKeepsTheTextAsPreviousAndDropsTheDocument) {
  root.write("sub/RIVO_L005.md", "# Five\nfive\n");
  load();
  ::testing::internal::CaptureStdout();
  // The returned 12 is the size of the removed text: 7 bytes for "# Five\n" and 5 for "five\n".
  EXPECT_EQ(writer.remove("RIVO_L005", etag_of("RIVO_L005")), 12u);
  const std::string events = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(events.find(R"("evt": "scroll.delete", "name": "RIVO_L005", "size": 12)"), std::string::npos);
  EXPECT_FALSE(find("RIVO_L005"));
  EXPECT_EQ(folder_listing(root.scrolls()), (std::vector<std::string>{"sub", "sub/.RIVO_L005.prev=# Five\nfive\n"}));
  // After the removal a second one is NotFound, even though the .prev copy is still there.
  EXPECT_EQ(fault_of([&] { writer.remove("RIVO_L005", std::nullopt); }), EditFault::NotFound);
  EXPECT_EQ(fault_of([&] { writer.remove("..", std::nullopt); }), EditFault::BadName);
}

TEST_P(ScrollWriterTest, ALinkAtTheTargetIsRefusedNotFollowed) {
  const fs::path outside = root.path() / "outside.md";
  std::ofstream(outside) << "# Outside\n";
  // The target name is a link to a file outside the folder; neither put nor remove may follow it.
  root.link("RIVO_L010.md", outside.string());
  const auto before = folder_listing(root.scrolls());
  EXPECT_EQ(fault_of([&] { writer.put("RIVO_L010", "# Taken\n", std::nullopt); }), EditFault::Conflict);
  EXPECT_EQ(fault_of([&] { writer.remove("RIVO_L010", std::nullopt); }), EditFault::Conflict);
  EXPECT_EQ(slurp(outside), "# Outside\n");
  EXPECT_EQ(folder_listing(root.scrolls()), before);
}

TEST_P(ScrollWriterTest, WaitsForALoadThenGivesUp) {
  // With index_lock held, both calls give Busy after the writer's wait, and no file is made.
  ASSERT_TRUE(ctl.index_lock.try_lock());
  EXPECT_EQ(fault_of([&] { writer.put("RIVO_L001", "# One\n", std::nullopt); }), EditFault::Busy);
  EXPECT_EQ(fault_of([&] { writer.remove("RIVO_L001", std::nullopt); }), EditFault::Busy);
  EXPECT_FALSE(fs::exists(root.path() / "lore-scrolls/RIVO_L001.md"));
  ctl.index_lock.unlock();
  EXPECT_EQ(fault_of([&] { writer.put("RIVO_L001", "# One\n", std::nullopt); }), std::nullopt);
}

TEST_P(ScrollWriterTest, OfTwoSavesWithOneTagOneWinsWhole) {
  root.write("RIVO_L001.md", "# One\nfirst\n");
  load();
  const std::string tag = etag_of("RIVO_L001");
  // The 30 s wait lets the second save wait out the first instead of giving Busy, and the
  // 300000-byte bodies make a file mixing both easy to spot.
  ScrollWriter patient(ctl, std::chrono::seconds(30));
  const std::string a = "# Version A\n" + std::string(300000, 'a') + "\n";
  const std::string b = "# Version B\n" + std::string(300000, 'b') + "\n";
  std::atomic<int> won{0}, stale{0};
  auto save = [&](const std::string& body) {
    try {
      patient.put("RIVO_L001", body, tag);
      ++won;
    } catch (const EditError& e) {
      if (e.fault == EditFault::Stale) ++stale;
    }
  };
  ::testing::internal::CaptureStdout();
  // Both saves carry the same tag, so the one that runs second finds it Stale: one wins, and .prev
  // keeps the original text.
  std::thread t1(save, a), t2(save, b);
  t1.join();
  t2.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(stale.load(), 1);
  const std::string now = slurp(root.path() / "lore-scrolls/RIVO_L001.md");
  EXPECT_TRUE(now == a || now == b);
  EXPECT_EQ(find("RIVO_L001")->text, now);
  EXPECT_EQ(slurp(root.path() / "lore-scrolls/.RIVO_L001.prev"), "# One\nfirst\n");
}

TEST_P(ScrollWriterTest, AReadOnlyFolderRefusesWithNothingHalfWritten) {
  root.write("RIVO_L001.md", "# One\nfirst\n");
  load();
  const std::string tag = etag_of("RIVO_L001");
  idx.close_db();  // the child opens its own connections
  ::chmod(root.scrolls().c_str(), 0555);
  // Only a Conflict is expected here (with "cannot be written" for puts); any other outcome is
  // added to the returned string, which must come back empty.
  const std::string wrong = testing::as_unprivileged(root.path(), [&]() -> std::string {
    std::string out;
    for (auto [name, body] : {std::pair{"RIVO_L001", "# Changed\n"}, std::pair{"RIVO_L002", "# New\n"}}) {
      try {
        writer.put(name, body, std::nullopt);
        out += std::string(name) + " written; ";
      } catch (const EditError& e) {
        if (e.fault != EditFault::Conflict || std::string(e.what()).find("cannot be written") == std::string::npos)
          out += std::string(name) + ": " + e.what() + "; ";
      }
    }
    try {
      writer.remove("RIVO_L001", std::nullopt);
      out += "removed; ";
    } catch (const EditError& e) {
      if (e.fault != EditFault::Conflict) out += std::string("remove: ") + e.what();
    }
    return out;
  });
  ::chmod(root.scrolls().c_str(), 0755);
  EXPECT_EQ(wrong, "");
  // The folder must hold only the original file: no new scroll, temp file or .prev copy was left.
  EXPECT_EQ(folder_listing(root.scrolls()), (std::vector<std::string>{"RIVO_L001.md=# One\nfirst\n"}));
  EXPECT_EQ(etag_of("RIVO_L001"), tag);
}

INSTANTIATE_TEST_SUITE_P(Modes, ScrollWriterTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "FullText" : "Memory"; });

// What the watch's pass would do after an edit: with the edit indexed by the load's own code,
// nothing is left to load or remove.
TEST(ScrollWriterWatch, TheNextFolderPassFindsNothingToDo) {
  TempRoot root;
  ScrollIndex idx(root.db());
  IndexControl ctl(idx, root.scrolls());
  ScrollWriter writer(ctl);
  root.write("sub/RIVO_L001.md", "# One\n");
  root.write("RIVO_L002.md", "# Two\n");
  ::testing::internal::CaptureStdout();
  // The first pass indexes both scrolls. The edits then go through the writer, and the second pass
  // must be complete with nothing updated or removed, leaving two documents: RIVO_L001 and
  // RIVO_L003.
  ASSERT_TRUE(idx.follow_folder(root.scrolls(), "**/*"));
  writer.put("RIVO_L001", "# One again\n", std::nullopt);
  writer.put("RIVO_L003", "# Three\n", std::nullopt);
  writer.remove("RIVO_L002", std::nullopt);
  const auto pass = idx.follow_folder(root.scrolls(), "**/*");
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(pass);
  EXPECT_TRUE(pass->complete);
  EXPECT_EQ(pass->updated, 0);
  EXPECT_EQ(pass->removed, 0);
  EXPECT_EQ(idx.index_stats()["docs"], 2);
}

}  // namespace
}  // namespace sg::index
