// Notes and note folders, search, and the Markdown export and import.
#include <iconv.h>

#include <algorithm>
#include <functional>
#include <set>

#include "catalog/notes_files.h"
#include "../peak_memory.h"
#include "fixture.h"

using namespace kelvane;
using namespace kelvane::testing;
using models::Note;
using models::NoteFolder;

namespace {

class NotesTest : public CatalogFixture {
 protected:
  NoteFolder folder(const std::string& name, const std::string& parent = "") {
    NoteFolder f;
    f.name = name;
    f.parentId = parent;
    return must(catalog_->SaveNoteFolder(f));
  }
  Note note(const std::string& title, const std::string& content, const std::string& folderId = "") {
    Note n;
    n.title = title;
    n.content = content;
    n.folderId = folderId;
    return must(catalog_->SaveNote(n));
  }
  // "folder path/title: content" of every note, for comparing trees.
  std::multiset<std::string> tree() {
    auto list = must(catalog_->ListNotes());
    std::map<std::string, NoteFolder> byId;
    for (auto& f : list.folders) byId[f.id] = f;
    std::function<std::string(const std::string&)> path = [&](const std::string& id) -> std::string {
      auto it = byId.find(id);
      if (it == byId.end()) return "";
      std::string parent = path(it->second.parentId);
      return parent.empty() ? it->second.name : parent + "/" + it->second.name;
    };
    std::multiset<std::string> out;
    // The export ends each file with a line break, which the import keeps.
    for (auto& n : list.notes) {
      std::string content = must(catalog_->GetNote(n.id)).content;
      while (!content.empty() && content.back() == '\n') content.pop_back();
      out.insert(path(n.folderId) + "|" + n.title + "|" + content);
    }
    return out;
  }
  std::set<std::string> files_under(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      out.insert(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
    return out;
  }
};

std::string to_gb18030(const std::string& utf8) {
  iconv_t cd = iconv_open("GB18030", "UTF-8");
  std::string out(utf8.size() * 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size(), out_left = out.size();
  char* dst = out.data();
  iconv(cd, &in, &in_left, &dst, &out_left);
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

TEST(NoteFilesTest, SafeNamesFollowTheRule) {
  EXPECT_EQ(catalog::safe_note_name("a/b: c"), "a_b_ c");
  EXPECT_EQ(catalog::safe_note_name("CON"), "_CON");
  EXPECT_EQ(catalog::safe_note_name("lpt9"), "_lpt9");
  EXPECT_EQ(catalog::safe_note_name("COM0"), "COM0");
  EXPECT_EQ(catalog::safe_note_name("  x\\y*z?\"<>|\t.. "), "x_y_z______");
  EXPECT_EQ(catalog::safe_note_name(".."), "");
  EXPECT_EQ(catalog::safe_note_name("  "), "");
  EXPECT_EQ(catalog::safe_note_name(std::string(100, 'a')), std::string(80, 'a'));
  std::string han;
  for (int i = 0; i < 90; ++i) han += "笔";
  std::string cut;
  for (int i = 0; i < 66; ++i) cut += "笔";
  EXPECT_EQ(catalog::safe_note_name(han), cut) << "80 characters would pass 200 bytes";
  EXPECT_EQ(catalog::safe_note_name(std::string(79, 'a') + " .b"), std::string(79, 'a'));
}

TEST(NoteFilesTest, DecodingAndSplitting) {
  EXPECT_EQ(catalog::decode_note_markdown("\xEF\xBB\xBFhi"), "hi");
  EXPECT_EQ(catalog::decode_note_markdown(to_gb18030("# 运维手册\n重启服务")), "# 运维手册\n重启服务");
  EXPECT_FALSE(catalog::decode_note_markdown(std::string("\x00\xFF\xFE\x80\xFF", 5)).has_value());

  auto split = catalog::split_note_markdown("x.md", "\xEF\xBB\xBF# 标题 \r\n\r\n\r\nbody\r\nmore");
  EXPECT_EQ(split.title, "标题");
  EXPECT_EQ(split.body, "body\nmore");
  split = catalog::split_note_markdown("名字.md", "# \nbody");
  EXPECT_EQ(split.title, "名字");
  EXPECT_EQ(split.body, "# \nbody");
  EXPECT_EQ(catalog::split_note_markdown(".md", "text").title, "无标题");
  EXPECT_EQ(catalog::split_note_markdown(" .md", "text").title, "无标题");
  EXPECT_EQ(catalog::split_note_markdown("v1.2.md", "text").title, "v1.2");
  EXPECT_EQ(catalog::split_note_markdown("noext", "text").title, "noext");
  EXPECT_TRUE(catalog::is_markdown_name("A.Md"));
  EXPECT_TRUE(catalog::is_markdown_name(".md"));
  EXPECT_FALSE(catalog::is_markdown_name("md"));
  EXPECT_FALSE(catalog::is_markdown_name("a.md.txt"));
  split = catalog::split_note_markdown("a.md", "#nospace");
  EXPECT_EQ(split.title, "a");
  EXPECT_EQ(catalog::split_note_markdown("", "x").title, "无标题");
}

TEST_F(NotesTest, SavingListingSearchingAndDeleting) {
  NoteFolder blank;
  blank.name = " ";
  EXPECT_EQ(error_of(catalog_->SaveNoteFolder(blank)), "目录名不能为空");
  NoteFolder ops = folder("ops");
  Note n = note("重启", "systemctl restart nginx", ops.id);
  EXPECT_FALSE(n.id.empty());
  EXPECT_TRUE(n.content.empty()) << "the answer leaves the content out";
  EXPECT_EQ(Json(n).count("content"), 0u);
  EXPECT_GT(n.createdAt, 1700000000000) << "milliseconds";
  EXPECT_EQ(n.createdAt, n.updatedAt);
  Note again = n;
  again.content = "new";
  again = must(catalog_->SaveNote(again));
  EXPECT_EQ(again.createdAt, n.createdAt);
  EXPECT_GE(again.updatedAt, n.updatedAt);
  EXPECT_EQ(must(catalog_->GetNote(n.id)).content, "new");

  auto list = must(catalog_->ListNotes());
  ASSERT_EQ(list.folders.size(), 1u);
  ASSERT_EQ(list.notes.size(), 1u);
  EXPECT_TRUE(list.notes[0].content.empty());

  note("percent", "disk 100% full");
  note("under", "a_b");
  note("slash", "C:\\Windows");
  note("plain", "abc");
  auto titles = [&](const std::string& q) {
    std::set<std::string> out;
    for (auto& h : must(catalog_->SearchNotes(q))) out.insert(h.title);
    return out;
  };
  EXPECT_EQ(titles("%"), (std::set<std::string>{"percent"}));
  EXPECT_EQ(titles("_"), (std::set<std::string>{"under"}));
  EXPECT_EQ(titles("\\"), (std::set<std::string>{"slash"}));
  EXPECT_EQ(titles("\\W"), (std::set<std::string>{"slash"}));
  EXPECT_EQ(must(catalog_->SearchNotes("100%"))[0].snippet, "disk 100% full");
  EXPECT_TRUE(titles("  ").empty());

  NoteFolder child = folder("child", ops.id);
  Note inner = note("inner", "x", child.id);
  ASSERT_TRUE(catalog_->DeleteNoteFolder(child.id).ok());
  EXPECT_EQ(must(catalog_->GetNote(inner.id)).folderId, "") << "notes move to the top level";
  NoteFolder grand = folder("grand", ops.id);
  NoteFolder leaf = folder("leaf", grand.id);
  ASSERT_TRUE(catalog_->DeleteNoteFolder(grand.id).ok());
  for (auto& f : must(catalog_->ListNotes()).folders) {
    if (f.id == leaf.id) {
      EXPECT_EQ(f.parentId, ops.id) << "child folders move up";
    }
  }
  ASSERT_TRUE(catalog_->DeleteNote(inner.id).ok());
  EXPECT_FALSE(catalog_->GetNote(inner.id).ok());
}

TEST_F(NotesTest, ExportWritesAFolderTreeWithSafeUniqueNames) {
  EXPECT_EQ(error_of(catalog_->ExportNotesMarkdown(" ")), "未选择导出目录");
  EXPECT_EQ(error_of(catalog_->ExportNotesMarkdown((root_ / "out").string())), "还没有笔记可导出");

  NoteFolder upper = folder("Ops"), lower = folder("ops"), sub = folder("db/main", upper.id);
  NoteFolder dots = folder("..");
  note("CON", "device", upper.id);
  note("a/b: c", "colon", lower.id);
  note("  ", "untitled one", sub.id);
  note("", "untitled two", "");
  for (auto [title, sort] : {std::pair<const char*, int64_t>{"dup", 1}, {"DUP", 2}}) {
    Note n;
    n.title = title;
    n.content = "c";
    n.folderId = dots.id;
    n.sort = sort;
    must(catalog_->SaveNote(n));
  }
  Note orphan = note("orphan", "no folder", "missing-folder");
  (void)orphan;

  fs::path out = root_ / "out";
  write_file(out / "无标题.md", "already here");
  auto result = must(catalog_->ExportNotesMarkdown("  " + out.string() + " "));
  EXPECT_EQ(result.dir, out.string());
  EXPECT_EQ(result.notes, 7);
  EXPECT_EQ(result.folders, 4) << "Ops, ops (2), Ops/db_main, 目录";
  EXPECT_EQ(files_under(out),
            (std::set<std::string>{"无标题.md", "无标题 (2).md", "orphan.md", "Ops/", "Ops/_CON.md", "Ops/db_main/",
                                   "Ops/db_main/无标题.md", "ops (2)/", "ops (2)/a_b_ c.md", "目录/", "目录/dup.md",
                                   "目录/DUP (2).md"}));
  EXPECT_EQ(read_file(out / "无标题.md"), "already here") << "never overwritten";
  EXPECT_EQ(read_file(out / "无标题 (2).md"), "# 无标题\n\nuntitled two\n");
  EXPECT_EQ(read_file(out / "Ops" / "_CON.md"), "# CON\n\ndevice\n");
  EXPECT_EQ(fs::status(out / "Ops" / "_CON.md").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(NotesTest, ExportDoesNotFollowALinkOutOfTheFolder) {
  NoteFolder f = folder("linked"), sub = folder("sub", f.id);
  note("n", "x", sub.id);
  fs::path out = root_ / "out", elsewhere = root_ / "elsewhere";
  fs::create_directories(out);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, out / "linked");
  EXPECT_NE(error_of(catalog_->ExportNotesMarkdown(out.string())).find("路径指向导出目录之外"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(NotesTest, ExportThenImportGivesTheSameTree) {
  NoteFolder a = folder("运维"), b = folder("数据库", a.id), c = folder("网络");
  note("重启", "systemctl restart nginx\n\n## 步骤\n1. 停止", a.id);
  note("备份", "pg_dump > x.sql", b.id);
  note("路由", "ip route", c.id);
  note("顶层", "top level");
  auto before = tree();

  // Outside the fixture's folder, which the second database replaces.
  fs::path out = root_.string() + "-export";
  fs::remove_all(out);
  ASSERT_TRUE(catalog_->ExportNotesMarkdown(out.string()).ok());

  // A second database receives the files.
  TearDown();
  SetUp();
  auto result = must(catalog_->ImportNotesMarkdownFolder(out.string()));
  fs::remove_all(out);
  EXPECT_EQ(result.folders, 3);
  EXPECT_EQ(result.notes, 4);
  EXPECT_EQ(result.skipped, 0);
  EXPECT_EQ(tree(), before);
}

TEST_F(NotesTest, ImportFolderRulesAndCounts) {
  EXPECT_EQ(error_of(catalog_->ImportNotesMarkdownFolder("")), "未选择导入文件夹");
  EXPECT_EQ(error_of(catalog_->ImportNotesMarkdownFolder((root_ / "none").string())), "所选文件夹不可用");
  fs::path in = root_ / "in";
  write_file(in / "readme.txt", "x");
  EXPECT_EQ(error_of(catalog_->ImportNotesMarkdownFolder(in.string())), "所选文件夹下没有 Markdown 文件");

  NoteFolder existing = folder("A");
  write_file(in / "a" / "one.md", "# One\nbody");
  write_file(in / "a" / "two.MD", "two body");
  write_file(in / "a" / "b" / "three.md", "three");
  write_file(in / ".git" / "hidden.md", "never");
  write_file(in / "top.md", to_gb18030("# 中文标题\n正文"));
  write_file(in / "binary.md", std::string("\x00\xFF\xFE\x80\xFF", 5));
  write_file(in / "exact.md", std::string(8388608, 'x'));
  write_file(in / "big.md", std::string(8388609, 'x'));
  fs::path outside = root_ / "secret.md";
  write_file(outside, "# secret\noutside the folder");
  fs::create_symlink(outside, in / "link.md");

  auto result = must(catalog_->ImportNotesMarkdownFolder(in.string()));
  EXPECT_EQ(result.folders, 1) << "only b is new: a matches A without case";
  EXPECT_EQ(result.notes, 5);
  EXPECT_EQ(result.skipped, 3) << "binary, too big, and the link out of the folder";
  auto t = tree();
  EXPECT_EQ(t.count("A|One|body"), 1u);
  EXPECT_EQ(t.count("A|two|two body"), 1u);
  EXPECT_EQ(t.count("A/b|three|three"), 1u);
  EXPECT_EQ(t.count("|中文标题|正文"), 1u);
  EXPECT_EQ(t.count("|exact|" + std::string(8388608, 'x')), 1u);
  for (const auto& entry : t) {
    EXPECT_EQ(entry.find("never"), std::string::npos);
    EXPECT_EQ(entry.find("outside"), std::string::npos);
  }
  (void)existing;

  // Again: the folders are reused, not made twice.
  auto again = must(catalog_->ImportNotesMarkdownFolder(in.string()));
  EXPECT_EQ(again.folders, 0);
  EXPECT_EQ(must(catalog_->ListNotes()).folders.size(), 2u);
}

// Each file is read as long as it is: a folder of small notes does not cost the 8 MiB per-file
// limit for every one of them.
TEST_F(NotesTest, ImportingSmallNotesCostsTheirSizeNotTheLimit) {
  fs::path in = root_ / "in";
  for (int i = 0; i < 3; ++i) write_file(in / ("n" + std::to_string(i) + ".md"), "# N\nsmall");
  Result<models::NoteImportResult> result = Error{""};
  long long grown = peak_growth_mib([&] { result = catalog_->ImportNotesMarkdownFolder(in.string()); });
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->notes, 3);
  EXPECT_LT(grown, 6) << "MiB at the peak";
}

TEST_F(NotesTest, ImportedNotesFollowHandOrderedOnesAndNewFoldersFollowTheLast) {
  NoteFolder f = folder("F");
  NoteFolder later;
  later.name = "Z";
  later.sort = 30;
  later = must(catalog_->SaveNoteFolder(later));
  Note ordered;
  ordered.title = "manual";
  ordered.folderId = f.id;
  ordered.sort = 20;
  must(catalog_->SaveNote(ordered));
  fs::path in = root_ / "in";
  write_file(in / "F" / "x.md", "x");
  write_file(in / "F" / "y.md", "y");
  write_file(in / "G" / "z.md", "z");
  ASSERT_TRUE(catalog_->ImportNotesMarkdownFolder(in.string()).ok());
  auto list = must(catalog_->ListNotes());
  std::map<std::string, int64_t> sorts;
  for (auto& n : list.notes) sorts[n.title] = n.sort;
  EXPECT_EQ(sorts["x"], 30);
  EXPECT_EQ(sorts["y"], 40);
  EXPECT_EQ(sorts["z"], 0);
  for (auto& folder : list.folders) {
    if (folder.name == "G") {
      EXPECT_EQ(folder.sort, 40);
    }
  }
}

TEST_F(NotesTest, ImportChosenFiles) {
  EXPECT_EQ(error_of(catalog_->ImportNotesMarkdownFiles({})), "未选择 Markdown 文件");
  fs::path dir = root_ / "files";
  write_file(dir / "only.txt", "text");
  EXPECT_EQ(error_of(catalog_->ImportNotesMarkdownFiles({(dir / "only.txt").string()})),
            "所选文件没有可导入的 Markdown 笔记");
  EXPECT_TRUE(must(catalog_->ListNotes()).notes.empty());

  write_file(dir / "a.md", "# A\n\nalpha");
  fs::create_directories(dir / "d.md");
  auto result = must(catalog_->ImportNotesMarkdownFiles(
      {(dir / "a.md").string(), (dir / "only.txt").string(), (dir / "d.md").string(), (dir / "gone.md").string()}));
  EXPECT_EQ(result.notes, 1);
  EXPECT_EQ(result.skipped, 3);
  EXPECT_EQ(result.folders, 0);
  EXPECT_EQ(tree(), (std::multiset<std::string>{"|A|alpha"}));
}

}  // namespace
