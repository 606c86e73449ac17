// Catalogue operations on a real database: upsert rules, orderings, folder deletion, searches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "store/store.h"

namespace fs = std::filesystem;
using namespace kelvane;
using store::Store;

namespace {

// The value of a result taken out of its temporary, so a range-for over it is safe.
template <class T>
T must(Result<T> r) {
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message;
    return T{};
  }
  return std::move(r).value();
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-catalog-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    auto s = Store::Open(dir_.string());
    ASSERT_TRUE(s.ok()) << s.error().message;
    store_ = std::move(s).value();
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }

  models::SessionRec session(const std::string& id, const std::string& folder = "", int64_t sort = 0) {
    models::SessionRec rec;
    rec.session.id = id;
    rec.session.name = id;
    rec.session.host = "host-" + id;
    rec.session.folderId = folder;
    rec.session.sort = sort;
    return rec;
  }

  fs::path dir_;
  std::unique_ptr<Store> store_;
};

// The three folder kinds behave alike; each row maps the generic steps onto one kind.
struct FolderKind {
  const char* name;
  std::function<void(Store&, const std::string& id, const std::string& parent)> add_folder;
  std::function<void(Store&, const std::string& id, const std::string& folder)> add_item;
  std::function<Result<void>(Store&, const std::string& id)> remove;
  std::function<std::map<std::string, std::string>(Store&)> folder_parents;
  std::function<std::map<std::string, std::string>(Store&)> item_folders;
};

const FolderKind kFolderKinds[] = {
    {"sessions",
     [](Store& s, const std::string& id, const std::string& parent) {
       ASSERT_TRUE(s.SaveFolder(models::Folder{id, id, parent, 0, 0, {}}).ok());
     },
     [](Store& s, const std::string& id, const std::string& folder) {
       models::SessionRec rec;
       rec.session.id = id;
       rec.session.host = "h";
       rec.session.folderId = folder;
       ASSERT_TRUE(s.SaveSessionRec(rec).ok());
     },
     [](Store& s, const std::string& id) { return s.DeleteFolder(id); },
     [](Store& s) {
       std::map<std::string, std::string> m;
       for (const auto& f : must(s.ListFolders())) m[f.id] = f.parentId;
       return m;
     },
     [](Store& s) {
       std::map<std::string, std::string> m;
       for (const auto& x : must(s.ListSessions())) m[x.id] = x.folderId;
       return m;
     }},
    {"quick commands",
     [](Store& s, const std::string& id, const std::string& parent) {
       ASSERT_TRUE(s.SaveQuickCmdFolder(models::QuickCmdFolder{id, id, parent, 0, 0}).ok());
     },
     [](Store& s, const std::string& id, const std::string& folder) {
       ASSERT_TRUE(s.SaveQuickCmd(models::QuickCmd{id, folder, id, "true", 0}).ok());
     },
     [](Store& s, const std::string& id) { return s.DeleteQuickCmdFolder(id); },
     [](Store& s) {
       std::map<std::string, std::string> m;
       for (const auto& f : must(s.ListQuickCmdFolders())) m[f.id] = f.parentId;
       return m;
     },
     [](Store& s) {
       std::map<std::string, std::string> m;
       for (const auto& x : must(s.ListQuickCmds())) m[x.id] = x.folderId;
       return m;
     }},
    {"notes",
     [](Store& s, const std::string& id, const std::string& parent) {
       ASSERT_TRUE(s.SaveNoteFolder(models::NoteFolder{id, id, parent, 0, 0}).ok());
     },
     [](Store& s, const std::string& id, const std::string& folder) {
       ASSERT_TRUE(s.SaveNote(models::Note{id, folder, id, "body", 0, 1, 1}).ok());
     },
     [](Store& s, const std::string& id) { return s.DeleteNoteFolder(id); },
     [](Store& s) {
       std::map<std::string, std::string> m;
       for (const auto& f : must(s.ListNoteFolders())) m[f.id] = f.parentId;
       return m;
     },
     [](Store& s) {
       std::map<std::string, std::string> m;
       for (const auto& x : must(s.ListNotes())) m[x.id] = x.folderId;
       return m;
     }},
};

}  // namespace

TEST_F(CatalogTest, DeletingAFolderMovesChildFoldersUpAndItemsToTheTop) {
  for (const FolderKind& k : kFolderKinds) {
    SCOPED_TRACE(k.name);
    std::string p = std::string(k.name) + "-";
    k.add_folder(*store_, p + "top", "");
    k.add_folder(*store_, p + "mid", p + "top");
    k.add_folder(*store_, p + "sub", p + "mid");
    k.add_folder(*store_, p + "orphan", p + "gone");
    k.add_item(*store_, p + "a", p + "mid");
    k.add_item(*store_, p + "b", p + "mid");
    k.add_item(*store_, p + "c", p + "top");

    ASSERT_TRUE(k.remove(*store_, p + "mid").ok());
    // A folder that does not exist counts as having the top level as parent.
    ASSERT_TRUE(k.remove(*store_, p + "gone").ok());

    EXPECT_EQ(k.folder_parents(*store_),
              (std::map<std::string, std::string>{{p + "top", ""}, {p + "sub", p + "top"}, {p + "orphan", ""}}));
    EXPECT_EQ(k.item_folders(*store_),
              (std::map<std::string, std::string>{{p + "a", ""}, {p + "b", ""}, {p + "c", p + "top"}}));
  }
}

TEST_F(CatalogTest, SessionsGetDefaultsTimesAndKeepTheirSecretsAsBytes) {
  auto telnet = session("t");
  telnet.session.protocol = "telnet";
  telnet.passwordEnc = std::string("\x00\xff\x10", 3);
  telnet.session.sysInfo.os = "Debian";
  telnet.session.favorite = true;
  telnet.session.password = "clear text is never stored";
  telnet.session.createdAt = 100;
  ASSERT_TRUE(store_->SaveSessionRec(telnet).ok());
  ASSERT_TRUE(store_->SaveSessionRec(session("s")).ok());

  auto t = store_->GetSessionRec("t").value();
  EXPECT_EQ(t.session.port, 23);
  EXPECT_EQ(t.session.termType, "xterm-256color");
  EXPECT_EQ(t.session.encoding, "utf-8");
  EXPECT_EQ(t.session.password, "");
  EXPECT_EQ(t.passwordEnc, std::string("\x00\xff\x10", 3));
  EXPECT_TRUE(t.session.hasPassword);
  EXPECT_FALSE(t.session.hasKeyPassphrase);
  EXPECT_TRUE(t.session.favorite);
  EXPECT_EQ(t.session.sysInfo.os, "Debian");
  EXPECT_EQ(t.session.createdAt, 100);
  EXPECT_GT(t.session.updatedAt, 100);
  auto s = store_->GetSessionRec("s").value();
  EXPECT_GT(s.session.createdAt, 0);
  EXPECT_EQ(s.session.updatedAt, s.session.createdAt);
  EXPECT_EQ(s.session.protocol, "ssh");
  EXPECT_EQ(s.session.port, 22);
  EXPECT_FALSE(s.session.hasPassword);

  // A save with createdAt 0 again keeps the creation time of the row.
  t.session.createdAt = 0;
  t.session.name = "renamed";
  t.passwordEnc.clear();
  ASSERT_TRUE(store_->SaveSessionRec(t).ok());
  auto again = store_->GetSessionRec("t").value();
  EXPECT_EQ(again.session.name, "renamed");
  EXPECT_EQ(again.session.createdAt, 100);
  EXPECT_FALSE(again.session.hasPassword);

  auto missing = store_->GetSessionRec("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(store::is_no_row(missing.error()));
}

TEST_F(CatalogTest, SessionOrderReorderAndMatchKeys) {
  ASSERT_TRUE(store_->SaveFolder(models::Folder{"f1", "Prod", "", 0, 0, {}}).ok());
  ASSERT_TRUE(store_->SaveFolder(models::Folder{"f2", "Web", "f1", 0, 0, {}}).ok());
  ASSERT_TRUE(store_->SaveSessionRec(session("b", "", 5)).ok());
  ASSERT_TRUE(store_->SaveSessionRec(session("a", "", 5)).ok());
  ASSERT_TRUE(store_->SaveSessionRec(session("c", "", 1)).ok());
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& s : must(store_->ListSessions())) out.push_back(s.id + "@" + s.folderId + ":" + std::to_string(s.sort));
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"c@:1", "a@:5", "b@:5"}));

  ASSERT_TRUE(store_->ReorderSessions("f1", {"b", "missing", "a"}).ok());
  EXPECT_EQ(ids(), (std::vector<std::string>{"b@f1:0", "c@:1", "a@f1:20"}));

  auto upper = session("UP", "f2");
  upper.session.host = "Host.Example";
  upper.session.username = "Root";
  ASSERT_TRUE(store_->SaveSessionRec(upper).ok());
  auto keys = store_->SessionKeyIndex().value();
  EXPECT_TRUE(keys.count("host.example:22:root:prod/web")) << *keys.begin();
  EXPECT_TRUE(keys.count("host-c:22::"));
  EXPECT_TRUE(keys.count("host-a:22::prod"));
}

TEST_F(CatalogTest, FolderPathsSurviveMissingParentsAndCycles) {
  ASSERT_TRUE(store_->SaveFolder(models::Folder{"a", "A", "b", 0, 0, {}}).ok());
  ASSERT_TRUE(store_->SaveFolder(models::Folder{"b", "B", "a", 1, 0, {}}).ok());
  ASSERT_TRUE(store_->SaveFolder(models::Folder{"c", "C", "a", 2, 0, {}}).ok());
  ASSERT_TRUE(store_->SaveFolder(models::Folder{"d", "D", "nowhere", 3, 0, {}}).ok());
  EXPECT_EQ(store_->FolderPathMap().value(),
            (std::map<std::string, std::string>{{"a", "B/A"}, {"b", "B"}, {"c", "B/A/C"}, {"d", "D"}}));
}

TEST_F(CatalogTest, FolderDefaultsAreStoredOnlyWhenSet) {
  models::Folder with{"w", "W", "", 0, 3, {}};
  with.defaults.username = "deploy";
  with.defaults.port = 2222;
  ASSERT_TRUE(store_->SaveFolder(with).ok());
  ASSERT_TRUE(store_->SaveFolder(models::Folder{"e", "E", "", 1, 0, {}}).ok());
  auto folders = store_->ListFolders().value();
  auto folder = [&](const std::string& id) {
    auto it = std::find_if(folders.begin(), folders.end(), [&](const models::Folder& f) { return f.id == id; });
    EXPECT_NE(it, folders.end()) << id;
    return it == folders.end() ? models::Folder{} : *it;
  };
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(Json(folder("w")), Json(with));
  EXPECT_EQ(Json(folder("e").defaults), Json(models::FolderDefaults{}));
}

TEST_F(CatalogTest, HistoryListsNewestFirstWithLikeFilter) {
  for (int i = 0; i < 210; ++i) ASSERT_TRUE(store_->AddHistory("s", "S", (i % 3 == 0 ? "git log " : "ls ") + std::to_string(i)).ok());
  auto all = store_->ListHistory("  ", 0).value();
  ASSERT_EQ(all.size(), 200u);
  // A full-width space from an input method is white space too.
  EXPECT_EQ(store_->ListHistory("\u3000", 0).value().size(), 200u);
  EXPECT_EQ(all.front().command, "ls 209");
  EXPECT_GT(all.front().id, all.back().id);
  auto git = store_->ListHistory("git", 5).value();
  ASSERT_EQ(git.size(), 5u);
  EXPECT_EQ(git.front().command, "git log 207");
  EXPECT_EQ(git.back().command, "git log 195");
  // The filter is a LIKE fragment: "_" is a wildcard.
  EXPECT_EQ(store_->ListHistory("g_t", 1).value().front().command, "git log 207");

  ASSERT_TRUE(store_->DeleteHistory(all.front().id).ok());
  EXPECT_EQ(store_->ListHistory("", 1).value().front().command, "ls 208");
  ASSERT_TRUE(store_->ClearHistory().ok());
  EXPECT_TRUE(store_->ListHistory("", 0).value().empty());
}

TEST_F(CatalogTest, NoteSearchMatchesTheQueryLiterally) {
  const std::pair<const char*, const char*> notes[] = {
      {"pct", "disk at 50% now"}, {"num", "disk at 500 now"},  {"und", "use a_b here"},
      {"any", "use axb here"},    {"win", "path C:\\temp\\x"}, {"tab", "only tabs\there"},
  };
  int64_t t = 1;
  for (const auto& [id, content] : notes) ASSERT_TRUE(store_->SaveNote(models::Note{id, "", id, content, 0, t, t++}).ok());

  auto hits = [&](const std::string& q) {
    std::vector<std::string> ids;
    for (const auto& h : must(store_->SearchNotes(q))) ids.push_back(h.id);
    return ids;
  };
  EXPECT_EQ(hits("50%"), std::vector<std::string>{"pct"});
  EXPECT_EQ(hits("a_b"), std::vector<std::string>{"und"});
  // "\" is the escape character: unescaped it would swallow the next character or break the pattern.
  EXPECT_EQ(hits("\\"), std::vector<std::string>{"win"});
  EXPECT_EQ(hits("C:\\T"), std::vector<std::string>{"win"});
  EXPECT_EQ(hits("\\t"), std::vector<std::string>{"win"});
  EXPECT_EQ(hits("  DISK  "), (std::vector<std::string>{"num", "pct"}));
  EXPECT_TRUE(hits("   ").empty());
  EXPECT_TRUE(hits("\u3000").empty());
  EXPECT_EQ(hits("\u3000DISK\u3000"), (std::vector<std::string>{"num", "pct"}));

  auto hit = store_->SearchNotes("c:\\").value();
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0].snippet, "path C:\\temp\\x");
  EXPECT_EQ(hit[0].title, "win");
}

TEST(NoteSnippet, CutsAroundTheMatchInCharacters) {
  std::string body;
  for (int i = 0; i < 300; ++i) body += static_cast<char>('a' + i % 26);
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "字";
  struct Case {
    const char* name;
    std::string content, query, expected;
  };
  const Case cases[] = {
      {"match at 10", "0123456789XYZ" + body.substr(0, 287), "xyz", "0123456789XYZ" + body.substr(0, 83) + "…"},
      {"match at 100", std::string(100, '.') + "XYZ" + std::string(197, ','), "xyz",
       "…" + std::string(36, '.') + "XYZ" + std::string(57, ',') + "…"},
      {"no match: 80 characters, no ellipsis", body, "title-only", body.substr(0, 80)},
      {"white space collapsed", "  one\t\n two\u3000 three  ", "two", "one two three"},
      {"characters, not bytes", chinese + "命中" + chinese, "命中",
       "…" + [&] { std::string s; for (int i = 0; i < 36; ++i) s += "字"; return s; }() + "命中" +
           [&] { std::string s; for (int i = 0; i < 58; ++i) s += "字"; return s; }() + "…"},
      {"blank", " \n\t ", "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store::note_snippet(c.content, c.query), c.expected);
  }
}

TEST_F(CatalogTest, KeysKnownHostsAndTunnelsUpsert) {
  models::KeyRec key;
  key.key = models::KeyItem{"k1", "laptop", "ssh-ed25519", "ssh-ed25519 AAAA", false, "", 0};
  key.privateKeyEnc = "sealed-pem";
  key.passphraseEnc = "sealed-pass";
  ASSERT_TRUE(store_->SaveKeyRec(key).ok());
  auto first = store_->GetKeyRec("k1").value();
  EXPECT_GT(first.key.createdAt, 0);
  EXPECT_TRUE(first.key.hasPassphrase);
  EXPECT_EQ(first.privateKeyEnc, "sealed-pem");
  key.key.name = "renamed";
  key.key.createdAt = 5;
  key.passphraseEnc.clear();
  ASSERT_TRUE(store_->SaveKeyRec(key).ok());
  auto listed = store_->ListKeys().value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "renamed");
  EXPECT_EQ(listed[0].createdAt, first.key.createdAt);
  EXPECT_FALSE(store_->GetKeyRec("k1").value().key.hasPassphrase);
  EXPECT_TRUE(store::is_no_row(store_->GetKeyRec("nope").error()));

  EXPECT_FALSE(store_->GetKnownHost("h", 22, "ssh-ed25519").value().has_value());
  ASSERT_TRUE(store_->UpsertKnownHost(models::KnownHost{"h", 22, "ssh-ed25519", "SHA256:old", "", 0}).ok());
  ASSERT_TRUE(store_->UpsertKnownHost(models::KnownHost{"h", 22, "ssh-ed25519", "SHA256:new", "pk", 7}).ok());
  ASSERT_TRUE(store_->UpsertKnownHost(models::KnownHost{"h", 22, "ssh-rsa", "SHA256:rsa", "", 0}).ok());
  auto host = store_->GetKnownHost("h", 22, "ssh-ed25519").value();
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->fingerprint, "SHA256:new");
  EXPECT_EQ(host->addedAt, 7);
  EXPECT_EQ(store_->ListKnownHosts().value().size(), 2u);
  ASSERT_TRUE(store_->DeleteKnownHost("h", 22, "ssh-rsa").ok());
  EXPECT_EQ(store_->ListKnownHosts().value().size(), 1u);

  models::Tunnel tunnel{"tn-1", "s1", "db", "local", "127.0.0.1", 15432, "db.internal", 5432, true};
  ASSERT_TRUE(store_->SaveTunnel(tunnel).ok());
  tunnel.autoStart = false;
  tunnel.localPort = 15433;
  ASSERT_TRUE(store_->SaveTunnel(tunnel).ok());
  EXPECT_EQ(Json(store_->GetTunnel("tn-1").value()), Json(tunnel));
  ASSERT_TRUE(store_->DeleteTunnel("tn-1").ok());
  EXPECT_TRUE(store::is_no_row(store_->GetTunnel("tn-1").error()));
}

TEST_F(CatalogTest, AMissingRowIsTheNotFoundCodeAndOtherFailuresHaveNone) {
  const Error missing[] = {
      store_->GetSessionRec("nope").error(),
      store_->GetKeyRec("nope").error(),
      store_->GetNote("nope").error(),
      store_->GetTunnel("nope").error(),
  };
  for (const Error& e : missing) {
    EXPECT_EQ(e.message, "记录不存在");
    EXPECT_EQ(e.code, ErrorCode::not_found);
  }
  // Wrapping for the user keeps the code.
  EXPECT_EQ(wrap("会话不存在", missing[0]).code, ErrorCode::not_found);

  ASSERT_TRUE(store_->Close().ok());
  auto closed = store_->GetSessionRec("nope");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().code, ErrorCode::none) << closed.error().message;
  EXPECT_FALSE(store::is_no_row(closed.error()));
}
