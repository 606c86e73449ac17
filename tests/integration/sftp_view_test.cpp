// SFTP views against a real server: listing, every file operation with its rules and messages.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/base64.h"
#include "fixtures/servers.h"
#include "sftp_server_test.h"
#include "sftp/manager.h"
#include "store/store.h"
#include "vault/vault.h"

using namespace kelvane;
using namespace kelvane::sftp;
namespace fx = kelvane::fixtures;
namespace fs = std::filesystem;

// Each test gets a Manager with one open view on the "s1" session and its own remote directory,
// root_, under the login's home. The order in SetUp matters: the catalogue supplies the pool and
// store the manager is built on, Open supplies the view id and home, and only then can root_ be
// made. The helpers go through the same manager as the calls under test.
class SftpView : public SftpServerTest {
 protected:
  void SetUp() override {
    open_catalogue("kv-sftpview");
    mgr_ = std::make_unique<Manager>(*pool_, *store_, data_.string());
    auto info = mgr_->Open("s1", "one");
    ASSERT_TRUE(info.ok()) << info.error().message;
    view_ = info.value().id;
    home_ = info.value().home;
    EXPECT_EQ(info.value().serverVersion, sshd_->banner());
    root_ = home_ + "/" + per_test_name("view");
    ASSERT_TRUE(mgr_->Mkdir(view_, root_).ok());
  }
  void TearDown() override {
    (void)mgr_->Delete(view_, {root_});
    // The manager was built on *pool_ and *store_, so it has to go before close_catalogue() ends
    // them.
    mgr_.reset();
    close_catalogue();
  }
  // WriteFile takes base64, so the text is encoded here. The ASSERT returns from this helper only;
  // the calling test goes on.
  void write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(mgr_->WriteFile(view_, path, base64::encode(text)).ok()) << path;
  }
  // A failed read comes back as "<message>", so the caller's string comparison fails and prints
  // the reason.
  std::string read(const std::string& path) {
    auto r = mgr_->ReadFile(view_, path, 0);
    return r.ok() ? base64::decode(r.value().data).value() : "<" + r.error().message + ">";
  }
  // Sorted, so callers need not depend on the server's order. A failed listing gives an empty
  // vector, just as an empty directory does.
  std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    auto listed = mgr_->List(view_, dir);
    if (listed.ok())
      for (const auto& e : listed.value().entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<Manager> mgr_;
  std::string view_, home_, root_;
};

TEST_F(SftpView, ListsEntriesWithTheirFields) {
  write(root_ + "/f.txt", "12345");
  ASSERT_TRUE(mgr_->Mkdir(view_, root_ + "/sub").ok());
  // The link's target comes first, then the link's own path. The target "sub" is relative, so it
  // resolves from root_, where the link lies.
  ASSERT_TRUE(mgr_->Symlink(view_, "sub", root_ + "/to-sub").ok());
  // The ".." has to be resolved: the listing must report root_ itself, and the entries' paths are
  // built from that.
  auto listed = mgr_->List(view_, root_ + "/sub/..");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.value().path, root_);
  std::map<std::string, models::FileEntry> by_name;
  for (const auto& e : listed.value().entries) by_name[e.name] = e;
  EXPECT_EQ(by_name["f.txt"].size, 5);
  EXPECT_EQ(by_name["f.txt"].path, root_ + "/f.txt");
  EXPECT_FALSE(by_name["f.txt"].isDir);
  EXPECT_TRUE(by_name["sub"].isDir);
  EXPECT_EQ(by_name["sub"].mode[0], 'd');
  EXPECT_TRUE(by_name["to-sub"].isLink);
  // A link to a directory counts as a link only; the listing does not follow it.
  EXPECT_FALSE(by_name["to-sub"].isDir);
  EXPECT_EQ(by_name["to-sub"].mode.substr(0, 1), "L");
  EXPECT_GT(by_name["f.txt"].modTime, 0);
  EXPECT_EQ(mgr_->List(view_, "").value().path, home_);
  auto missing = mgr_->List(view_, root_ + "/nope/");
  ASSERT_FALSE(missing.ok());
  // rfind(prefix, 0) == 0 means "starts with". Only the fixed prefix is compared, because the rest
  // carries the underlying error's own wording.
  EXPECT_EQ(missing.error().message.rfind("读取目录失败: ", 0), 0u);
  EXPECT_EQ(mgr_->List("no-such-view", "/").error().message, "SFTP 视图不存在");
}

TEST_F(SftpView, CopyAndMoveCheckEverythingFirst) {
  ASSERT_TRUE(mgr_->Mkdir(view_, root_ + "/a").ok());
  write(root_ + "/a/x", "x-data");
  ASSERT_TRUE(mgr_->Symlink(view_, "x", root_ + "/a/lx").ok());
  ASSERT_TRUE(mgr_->Mkdir(view_, root_ + "/dest").ok());
  write(root_ + "/one", "1");
  write(root_ + "/two", "2");
  write(root_ + "/dest/two", "old");

  // The two refusals differ: a directory would land inside itself, while the file a/x copied into
  // a would land exactly on itself.
  EXPECT_EQ(mgr_->Copy(view_, {root_ + "/a"}, root_ + "/a").error().message, "不能复制到自身的子目录");
  EXPECT_EQ(mgr_->Copy(view_, {root_ + "/a/x"}, root_ + "/a").error().message, "不能复制到自身");
  // "one" is free in dest and "two" is taken. The whole call is refused, so even "one", which
  // comes first, must not arrive.
  EXPECT_EQ(mgr_->Copy(view_, {root_ + "/one", root_ + "/two"}, root_ + "/dest").error().message,
            "目标已存在：" + root_ + "/dest/two");
  EXPECT_EQ(names(root_ + "/dest"), std::vector<std::string>{"two"}) << "nothing copied when one target exists";

  ASSERT_TRUE(mgr_->Copy(view_, {root_ + "/a", root_ + "/one"}, root_ + "/dest").ok());
  EXPECT_EQ(read(root_ + "/dest/a/x"), "x-data");
  EXPECT_EQ(read(root_ + "/dest/one"), "1");
  auto copied = mgr_->List(view_, root_ + "/dest/a").value().entries;
  // The link inside the copied directory must stay a link rather than become a copy of the file it
  // points to.
  EXPECT_TRUE(std::any_of(copied.begin(), copied.end(), [](const auto& e) { return e.name == "lx" && e.isLink; }));

  // The parent of root_/one is root_ already. The refused move leaves the file in place, which the
  // successful move below relies on.
  EXPECT_EQ(mgr_->Move(view_, {root_ + "/one"}, root_).error().message, "目标目录与源目录相同");
  EXPECT_EQ(mgr_->Move(view_, {root_ + "/two"}, root_ + "/dest").error().message, "目标已存在：" + root_ + "/dest/two");
  ASSERT_TRUE(mgr_->Move(view_, {root_ + "/one"}, root_ + "/a").ok());
  EXPECT_EQ(read(root_ + "/a/one"), "1");
}

TEST_F(SftpView, ChecksumReadWriteAndTheirLimits) {
  write(root_ + "/empty", "");
  EXPECT_EQ(mgr_->Checksum(view_, root_ + "/empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(mgr_->Checksum(view_, root_).error().message, "目录不支持校验和");
  write(root_ + "/ten", "0123456789");
  write(root_ + "/eleven", "0123456789A");
  // Exactly at the limit: 10 bytes with a limit of 10 are complete. With 11 bytes the first 10
  // come back, truncated is set, and size is 10, the bytes returned, not the file's length.
  auto ten = mgr_->ReadFile(view_, root_ + "/ten", 10).value();
  EXPECT_FALSE(ten.truncated);
  EXPECT_EQ(ten.size, 10);
  auto eleven = mgr_->ReadFile(view_, root_ + "/eleven", 10).value();
  EXPECT_TRUE(eleven.truncated);
  EXPECT_EQ(eleven.size, 10);
  EXPECT_EQ(base64::decode(eleven.data).value(), "0123456789");
  EXPECT_EQ(mgr_->ReadFile(view_, root_ + "/missing", 10).error().message.rfind("打开文件失败: ", 0), 0u);

  // A save keeps the permissions of the file it replaces, and a planted temporary name is not used.
  ASSERT_TRUE(mgr_->Chmod(view_, root_ + "/ten", 0600).ok());
  write(root_ + "/ten.sterrow.tmp", "planted");
  write(root_ + "/ten", "new text");
  EXPECT_EQ(read(root_ + "/ten"), "new text");
  EXPECT_EQ(read(root_ + "/ten.sterrow.tmp"), "planted");
  auto listed = mgr_->List(view_, root_).value().entries;
  for (const auto& e : listed)
    if (e.name == "ten") {
      // The literal is octal, and the plain comparison shows that modeRaw holds the permission
      // bits without the file type.
      EXPECT_EQ(e.modeRaw, 0600u);
    }
  EXPECT_FALSE(mgr_->WriteFile(view_, root_ + "/x", "not base64!").ok());
}

TEST_F(SftpView, CreateSymlinkDeleteAndRemoteCommands) {
  write(root_ + "/exists", "e");
  // Creating over an existing file must fail rather than empty it.
  EXPECT_EQ(mgr_->CreateFile(view_, root_ + "/exists").error().message.rfind("创建文件失败: ", 0), 0u);
  ASSERT_TRUE(mgr_->CreateFile(view_, root_ + "/new").ok());
  EXPECT_EQ(mgr_->Symlink(view_, "x", root_ + "/exists").error().message, "目标已存在：" + root_ + "/exists");

  // These names are awkward for a remote shell command: a quote can end a quoted argument, a
  // leading dash can pass for an option, and the space in "b c" can split one name in two.
  write(root_ + "/it's", "quote");
  write(root_ + "/-dash", "dash");
  ASSERT_TRUE(mgr_->Mkdir(view_, root_ + "/b c").ok());
  write(root_ + "/b c/inner", "inner");
  ASSERT_TRUE(mgr_->Compress(view_, {root_ + "/it's", root_ + "/-dash", root_ + "/b c"}, root_ + "/X.TGZ").ok());
  // The two files have different parents, root_ and root_/b c, so no single directory could serve
  // as the archive's base.
  EXPECT_EQ(mgr_->Compress(view_, {root_ + "/it's", root_ + "/b c/inner"}, root_ + "/y.tgz").error().message,
            "请选择同一目录下的文件");
  EXPECT_EQ(mgr_->Compress(view_, {root_ + "/it's"}, root_ + "/X.TGZ").error().message, "目标已存在：" + root_ + "/X.TGZ");
  EXPECT_EQ(mgr_->Compress(view_, {}, root_ + "/z.tgz").error().message, "未选择文件");
  // With the sources gone, what is read back below can only have come out of the archive. The
  // upper-case .TGZ must be recognised as well.
  ASSERT_TRUE(mgr_->Delete(view_, {root_ + "/it's", root_ + "/-dash", root_ + "/b c"}).ok());
  ASSERT_TRUE(mgr_->Decompress(view_, root_ + "/X.TGZ").ok());
  EXPECT_EQ(read(root_ + "/it's"), "quote");
  EXPECT_EQ(read(root_ + "/-dash"), "dash");
  EXPECT_EQ(read(root_ + "/b c/inner"), "inner");
  // The test never creates this file, yet the answer is about its format: the name is judged
  // first.
  EXPECT_EQ(mgr_->Decompress(view_, root_ + "/a.tar.bz2").error().message, "仅支持 tar.gz / tgz / tar / zip 归档");

  // One result per path, in the order asked. The missing path does not fail the call; its own
  // entry carries 0 kB and the error text.
  auto sizes = mgr_->DirSize(view_, {root_ + "/b c", root_ + "/missing"});
  ASSERT_TRUE(sizes.ok());
  ASSERT_EQ(sizes.value().size(), 2u);
  EXPECT_EQ(sizes.value()[0].name, "b c");
  EXPECT_GT(sizes.value()[0].kb, 0);
  EXPECT_EQ(sizes.value()[1].kb, 0);
  EXPECT_NE(sizes.value()[1].err.find("missing"), std::string::npos) << sizes.value()[1].err;

  // Deletion works through the list in order without checking it all first, unlike Copy: "new" is
  // already gone when "gone" fails.
  EXPECT_EQ(mgr_->Delete(view_, {root_ + "/new", root_ + "/gone"}).error().message.rfind("删除 " + root_ + "/gone 失败: ", 0),
            0u);
  auto left = names(root_);
  EXPECT_EQ(std::count(left.begin(), left.end(), "new"), 0) << "deleted before the failure";
}

TEST_F(SftpView, CloseRemovesOnlyTheViewsOwnEditorFolder) {
  fs::path editor = dir_ / "data" / "editor";
  fs::create_directories(editor / view_);
  fs::create_directories(dir_ / "data" / "keep");
  // Joined to the editor folder this id would lead to data/keep. It names no open view, so nothing
  // may be removed.
  mgr_->Close("../keep");
  EXPECT_TRUE(fs::exists(dir_ / "data" / "keep"));
  mgr_->Close(view_);
  EXPECT_FALSE(fs::exists(editor / view_));
  EXPECT_EQ(mgr_->List(view_, "/").error().message, "SFTP 视图不存在");
  // A fresh view for TearDown's clean-up.
  view_ = mgr_->Open("s1", "one").value().id;
}
