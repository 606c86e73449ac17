// Applying found connections and pasted rows to a real catalogue.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "../catalog/fixture.h"
#include "importer/importer.h"

namespace kelvane::testing {
namespace {

using importer::ApplyRequest;
using models::BatchImportRow;
using models::ImportSession;

class ImportApplyTest : public CatalogFixture {
 protected:
  // "folder path|name|host|port|user|auth|protocol|remark" of every saved session, by name.
  std::map<std::string, std::string> saved() {
    auto paths = must(store_->FolderPathMap());
    std::map<std::string, std::string> out;
    for (const auto& s : must(store_->ListSessions()))
      out[s.name] = paths[s.folderId] + "|" + s.host + "|" + std::to_string(s.port) + "|" + s.username + "|" +
                    s.authType + "|" + s.protocol + "|" + s.remark;
    return out;
  }
  std::string folder_named(const std::string& name, const std::string& parent = "") {
    for (const auto& f : must(store_->ListFolders()))
      if (f.name == name && f.parentId == parent) return f.id;
    return "";
  }
  // Makes the database refuse to save a session with this host.
  void refuse_host(const std::string& host) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store_->path().c_str(), &db), SQLITE_OK);
    std::string sql = "CREATE TRIGGER refuse BEFORE INSERT ON sessions WHEN NEW.host = '" + host +
                      "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
};

ImportSession item(std::string name, std::string host, int64_t port, std::string user, std::string group) {
  ImportSession s;
  s.name = std::move(name);
  s.host = std::move(host);
  s.port = port;
  s.username = std::move(user);
  s.group = std::move(group);
  s.source = "sshconfig";
  return s;
}

TEST_F(ImportApplyTest, ItemsLandInNestedFoldersUnderANewFolderAndASecondRunSkipsThem) {
  std::vector<ImportSession> items = {
      item("ab", "a.example", 22, "u", "A/B"),
      item("ab-slash", "b.example", 22, "u", "A/B/"),
      item("a-double", "c.example", 2200, "u", "A//B"),
      item("top", "d.example", 22, "", ""),
      item("  ", "blank-name.example", 22, "", "A"),
      item("no host", "  ", 22, "", "A"),
  };
  items[3].keyPath = "/home/u/.ssh/id_ed25519";
  items[3].password = "kept";
  items[2].remark = "  从别处来  ";
  ApplyRequest req{"sshconfig", items, "", "导入 2024", true};
  auto first = must(importer::apply(*store_, *catalog_, req));
  EXPECT_EQ(first.added, 5);
  EXPECT_EQ(first.skipped, 0);
  EXPECT_TRUE(first.errors.empty());
  EXPECT_EQ(saved(), (std::map<std::string, std::string>{
                         {"ab", "导入 2024/A/B|a.example|22|u|password|ssh|导入自 OpenSSH 配置"},
                         {"ab-slash", "导入 2024/A/B|b.example|22|u|password|ssh|导入自 OpenSSH 配置"},
                         {"a-double", "导入 2024/A/B|c.example|2200|u|password|ssh|从别处来"},
                         {"top", "导入 2024|d.example|22||key|ssh|导入自 OpenSSH 配置"},
                         {"blank-name.example", "导入 2024/A|blank-name.example|22||password|ssh|导入自 OpenSSH 配置"},
                     }));

  // The same inspection again: the new folder name is reused and everything is a duplicate.
  const auto before = saved();
  auto second = must(importer::apply(*store_, *catalog_, req));
  EXPECT_EQ(second.added, 0);
  EXPECT_EQ(second.skipped, 5);
  EXPECT_EQ(saved(), before);

  // Without the flag the same items are added again.
  req.skipExisting = false;
  auto third = must(importer::apply(*store_, *catalog_, req));
  EXPECT_EQ(third.added, 5);
  EXPECT_EQ(third.skipped, 0);
}

TEST_F(ImportApplyTest, DuplicatesWithinOneCallAndExistingTargets) {
  auto top = must(catalog_->SaveFolder(models::Folder{"", "机房", "", 0, 0, {}}));
  std::vector<ImportSession> twice = {item("one", "h.example", 22, "root", "X"), item("two", "H.example", 22, "ROOT", "x/")};
  // Group paths match without case, so the second is the first again.
  auto r = must(importer::apply(*store_, *catalog_, ApplyRequest{"putty", twice, top.id, "ignored", true}));
  EXPECT_EQ(r.added, 1);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_EQ(saved().at("one"), "机房/X|h.example|22|root|password|ssh|导入自 PuTTY");

  r = must(importer::apply(*store_, *catalog_, ApplyRequest{"putty", {twice[0]}, "", "机房", false}));
  EXPECT_EQ(r.added, 1);
  EXPECT_EQ(folder_named("机房"), top.id);  // reused, not a second top-level folder of that name

  auto missing = importer::apply(*store_, *catalog_, ApplyRequest{"putty", twice, "no-such-folder", "", false});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "目标分组不存在，请重新选择");
}

TEST_F(ImportApplyTest, PasswordsAreSealedAndTelnetStaysTelnet) {
  ImportSession withPassword = item("xt", "xt.example", 22, "root", "生产/数据库");
  withPassword.password = "s3cret";
  withPassword.source = "xterminal";
  ImportSession telnet = item("tel", "tel.example", 0, "", "");
  telnet.protocol = "telnet";
  telnet.source = "putty";
  auto r = must(importer::apply(*store_, *catalog_, ApplyRequest{"all", {withPassword, telnet}, "", "", false}));
  EXPECT_EQ(r.added, 2);
  EXPECT_EQ(saved().at("xt"), "生产/数据库|xt.example|22|root|password|ssh|导入自 XTerminal");
  EXPECT_EQ(saved().at("tel"), "|tel.example|23||password|telnet|导入自 PuTTY");

  for (const auto& s : must(store_->ListSessions())) {
    auto rec = must(store_->GetSessionRec(s.id));
    if (s.name != "xt") continue;
    EXPECT_TRUE(rec.session.hasPassword);
    EXPECT_EQ(rec.session.password, "");
    EXPECT_EQ(rec.passwordEnc.find("s3cret"), std::string::npos);
    EXPECT_EQ(must(catalog_->GetSessionDetail(s.id)).password, "s3cret");
  }
}

TEST_F(ImportApplyTest, AnItemThatCannotBeSavedIsReportedAndTheRestGoOn) {
  refuse_host("bad.example");
  std::vector<ImportSession> items = {item("bad", "bad.example", 22, "", "G"), item("good", "good.example", 22, "", "G")};
  auto r = must(importer::apply(*store_, *catalog_, ApplyRequest{"sshconfig", items, "", "", false}));
  EXPECT_EQ(r.added, 1);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("bad: ")) << r.errors[0];
  EXPECT_TRUE(saved().contains("good"));
}

TEST_F(ImportApplyTest, BatchRows) {
  auto folder = must(catalog_->SaveFolder(models::Folder{"", "批量", "", 0, 0, {}}));
  refuse_host("bad.example");
  std::vector<BatchImportRow> rows = {
      {" a.example ", 0, " root ", " p w ", ""},
      {"b.example", 70000, "", "", " 乙 "},
      {"bad.example", 22, "", "", ""},
      {"d.example", 2222, "ops", "", "丁"},
      {"  ", 22, "", "", "no host"},
      {"A.EXAMPLE", 22, "ROOT", "", "dup"},
  };
  auto r = must(importer::batch_import(*store_, *catalog_, folder.id, rows, true));
  EXPECT_EQ(r.added, 3);
  EXPECT_EQ(r.skipped, 1);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("第 3 行 bad.example：")) << r.errors[0];
  EXPECT_EQ(saved(), (std::map<std::string, std::string>{
                         {"a.example", "批量|a.example|22|root|password|ssh|"},
                         {"乙", "批量|b.example|22||password|ssh|"},
                         {"丁", "批量|d.example|2222|ops|password|ssh|"},
                     }));
  for (const auto& s : must(store_->ListSessions()))
    if (s.host == "a.example") {
      EXPECT_EQ(must(catalog_->GetSessionDetail(s.id)).password, " p w ");
    }

  auto missing = importer::batch_import(*store_, *catalog_, "gone", rows, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "目标分组不存在");
}

// Sessions made in the editor start with the compatibility mode the setting names; imported ones
// came out with it off whatever the setting said.
TEST_F(ImportApplyTest, ImportedSessionsTakeTheCompatibilityModeSetting) {
  for (bool legacy : {true, false}) {
    auto settings = must(store_->GetSettings());
    settings.legacyDefault = legacy;
    ASSERT_EQ(error_of(store_->SaveSettings(settings)), "<ok>");
    const std::string tag = legacy ? "on" : "off";
    must(importer::apply(*store_, *catalog_, ApplyRequest{"putty", {item("item-" + tag, tag + ".example", 22, "u", "")}, "", "", false}));
    must(importer::batch_import(*store_, *catalog_, "", {{tag + ".batch", 22, "u", "", "row-" + tag}}, false));
  }
  std::map<std::string, bool> modes;
  for (const auto& s : must(store_->ListSessions())) modes[s.name] = s.legacy;
  EXPECT_EQ(modes, (std::map<std::string, bool>{{"item-on", true}, {"row-on", true}, {"item-off", false}, {"row-off", false}}));
}

TEST(ImportGroupPaths, Joining) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "A/B", "A/B"}, {"/Base/", "/A/", "Base/A"}, {"Base", "", "Base"}, {"", "", ""}};
  for (const auto& [base, group, joined] : cases) EXPECT_EQ(importer::join_group_path(base, group), joined);
}

}  // namespace
}  // namespace kelvane::testing
