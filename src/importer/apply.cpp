// Turning found connections and pasted rows into saved sessions.
#include <map>
#include <set>

#include "catalog/catalog.h"
#include "core/strings.h"
#include "importer/importer.h"
#include "importer/util.h"
#include "store/store.h"

namespace kelvane::importer {
namespace {

std::string match_key(const std::string& host, int64_t port, const std::string& user, const std::string& path) {
  return ascii_lower(host + ":" + std::to_string(port) + ":" + user + ":" + path);
}

bool folder_exists(store::Store& store, const std::string& id, Result<void>& failure) {
  auto folders = store.ListFolders();
  if (!folders.ok()) {
    failure = folders.error();
    return false;
  }
  for (const auto& f : folders.value())
    if (f.id == id) return true;
  return false;
}

// The folder path a group lands in: "A//B/" is "A/B", as the folders made for it are.
std::string folder_path(const std::string& group) {
  std::string out;
  for (std::string_view part : split(group, '/')) {
    std::string name = trim_space(part);
    if (!name.empty()) out += (out.empty() ? "" : "/") + name;
  }
  return out;
}

struct Existing {
  std::set<std::string> keys;
  std::string basePath;
};

// Imported sessions start as the editor's new ones do.
Result<bool> legacy_default(store::Store& store) {
  auto settings = store.GetSettings();
  if (!settings.ok()) return settings.error();
  return settings.value().legacyDefault;
}

Result<Existing> existing_for(store::Store& store, const std::string& folderId, bool skip) {
  Existing e;
  if (!skip) return e;
  auto keys = store.SessionKeyIndex();
  if (!keys.ok()) return keys.error();
  auto paths = store.FolderPathMap();
  if (!paths.ok()) return paths.error();
  e.keys = std::move(keys).value();
  if (auto it = paths.value().find(folderId); it != paths.value().end()) e.basePath = it->second;
  return e;
}

}  // namespace

std::string join_group_path(std::string_view base, std::string_view group) {
  auto strip = [](std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
  };
  base = strip(base);
  group = strip(group);
  if (base.empty()) return std::string(group);
  if (group.empty()) return std::string(base);
  return std::string(base) + "/" + std::string(group);
}

Result<std::string> ensure_folder(store::Store& store, catalog::Catalog& catalog, const std::string& parentId,
                                  const std::string& name) {
  auto folders = store.ListFolders();
  if (!folders.ok()) return folders.error();
  for (const auto& f : folders.value())
    if (f.parentId == parentId && f.name == name) return f.id;
  models::Folder folder;
  folder.name = name;
  folder.parentId = parentId;
  auto saved = catalog.SaveFolder(folder);
  if (!saved.ok()) return saved.error();
  return saved.value().id;
}

Result<std::string> ensure_folder_path(store::Store& store, catalog::Catalog& catalog, const std::string& rootId,
                                       const std::vector<std::string>& names) {
  std::string at = rootId;
  for (const std::string& raw : names) {
    std::string name = trim_space(raw);
    if (name.empty()) continue;
    auto next = ensure_folder(store, catalog, at, name);
    if (!next.ok()) return next.error();
    at = next.value();
  }
  return at;
}

Result<models::ImportApplyResult> apply(store::Store& store, catalog::Catalog& catalog, const ApplyRequest& req) {
  models::ImportApplyResult result;
  std::string target = trim_space(req.folderId);
  if (!target.empty()) {
    Result<void> failure;
    if (!folder_exists(store, target, failure)) {
      if (!failure.ok()) return failure.error();
      return Error{"目标分组不存在，请重新选择"};
    }
  } else if (std::string name = trim_space(req.newFolderName); !name.empty()) {
    auto made = ensure_folder(store, catalog, "", name);
    if (!made.ok()) return made.error();
    target = made.value();
  }
  auto existing = existing_for(store, target, req.skipExisting);
  if (!existing.ok()) return existing.error();
  auto legacy = legacy_default(store);
  if (!legacy.ok()) return legacy.error();
  std::set<std::string>& keys = existing.value().keys;

  std::map<std::string, std::string> groupFolders;
  for (const ImportSession& item : req.items) {
    if (trim_space(item.host).empty()) continue;
    std::string key;
    if (req.skipExisting) {
      key = match_key(item.host, item.port, item.username, join_group_path(existing.value().basePath, folder_path(item.group)));
      if (keys.contains(key)) {
        ++result.skipped;
        continue;
      }
    }
    std::string folderId = target;
    if (!trim_space(item.group).empty()) {
      auto known = groupFolders.find(item.group);
      if (known != groupFolders.end()) {
        folderId = known->second;
      } else {
        std::vector<std::string> names;
        for (std::string_view part : split(item.group, '/')) names.emplace_back(part);
        auto made = ensure_folder_path(store, catalog, target, names);
        if (!made.ok()) {
          result.errors.push_back(item.name + ": " + made.error().message);
          continue;
        }
        folderId = groupFolders[item.group] = made.value();
      }
    }
    models::Session s;
    s.folderId = folderId;
    s.name = trim_space(item.name).empty() ? item.host : item.name;
    s.host = item.host;
    s.port = item.port == 0 ? (item.protocol == "telnet" ? 23 : 22) : item.port;
    if (item.protocol == "telnet") s.protocol = "telnet";
    s.username = item.username;
    s.password = item.password;
    s.keyPath = item.keyPath;
    s.authType = item.keyPath.empty() ? "password" : "key";
    s.legacy = legacy.value();
    s.remark = trim_space(item.remark);
    if (s.remark.empty()) {
      // A scan of all sources names each item's own source.
      std::string name = source_name(req.source == "all" ? item.source : req.source);
      s.remark = "导入自 " + (name.empty() ? req.source : name);
    }
    auto saved = catalog.SaveSession(s);
    if (!saved.ok()) {
      result.errors.push_back(s.name + ": " + saved.error().message);
      continue;
    }
    ++result.added;
    if (req.skipExisting) keys.insert(key);
  }
  return result;
}

Result<models::ImportApplyResult> batch_import(store::Store& store, catalog::Catalog& catalog,
                                               const std::string& folderId,
                                               const std::vector<models::BatchImportRow>& rows, bool skipExisting) {
  models::ImportApplyResult result;
  std::string target = trim_space(folderId);
  if (!target.empty()) {
    Result<void> failure;
    if (!folder_exists(store, target, failure)) {
      if (!failure.ok()) return failure.error();
      return Error{"目标分组不存在"};
    }
  }
  auto existing = existing_for(store, target, skipExisting);
  if (!existing.ok()) return existing.error();
  auto legacy = legacy_default(store);
  if (!legacy.ok()) return legacy.error();
  std::set<std::string>& keys = existing.value().keys;
  for (size_t i = 0; i < rows.size(); ++i) {
    const models::BatchImportRow& row = rows[i];
    std::string host = trim_space(row.host);
    if (host.empty()) continue;
    std::string user = trim_space(row.username);
    int64_t port = valid_port(row.port) ? row.port : 22;
    std::string key = match_key(host, port, user, existing.value().basePath);
    if (skipExisting && keys.contains(key)) {
      ++result.skipped;
      continue;
    }
    models::Session s;
    s.folderId = target;
    s.name = trim_space(row.name).empty() ? host : trim_space(row.name);
    s.host = host;
    s.port = port;
    s.username = user;
    s.password = row.password;
    s.authType = "password";
    s.legacy = legacy.value();
    auto saved = catalog.SaveSession(s);
    if (!saved.ok()) {
      result.errors.push_back("第 " + std::to_string(i + 1) + " 行 " + host + "：" + saved.error().message);
      continue;
    }
    ++result.added;
    keys.insert(key);
  }
  return result;
}

}  // namespace kelvane::importer
