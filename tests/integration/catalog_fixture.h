#pragma once
// What the catalogue suites share: calls that may wait on a dial or a key, and an sshd that admits
// the test user by given public keys only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/servers.h"
#include "served.h"

namespace kelvane::testing {

namespace fx = kelvane::fixtures;

// A call with a longer wait than ServedClient::call (key generation, connections), answering every
// host-key question with "accept, remember".
inline Json slow_call(ServedClient& c, const std::string& method, Json args) {
  int64_t id = ++c.next_id;
  c.client.send(Json{{"id", id}, {"method", method}, {"args", std::move(args)}});
  for (;;) {
    Json frame = c.client.take(
        [&](const Json& f) {
          return (f.contains("id") && f["id"] == id) || (f.contains("event") && f["event"] == "hostkey:prompt");
        },
        std::chrono::seconds(90));
    if (!frame.is_object() || frame.contains("id")) return frame;
    c.call("ConfirmHostKey", {frame["payload"]["reqId"], true, true});
  }
}

// Public key lines in a file of their own, readable by the test user; an sshd that admits the test
// user by those keys only.
inline std::unique_ptr<fx::Sshd> sshd_for_keys(const fs::path& dir, const std::vector<std::string>& lines) {
  fs::create_directories(dir);
  // sshd reads the file as the test user, who must be able to reach it.
  fs::permissions(dir.parent_path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::path file = dir / "authorized_keys";
  {
    std::ofstream out(file, std::ios::trunc);
    for (const auto& l : lines) out << l << "\n";
  }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  fx::SshdOptions options;
  options.extra_config = {"AuthorizedKeysFile " + file.string(), "StrictModes no", "PasswordAuthentication no",
                          "KbdInteractiveAuthentication no"};
  return std::make_unique<fx::Sshd>(options);
}

}  // namespace kelvane::testing
