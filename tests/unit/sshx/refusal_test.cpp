#include <gtest/gtest.h>

#include "sshx/refusal.h"

using kelvane::sshx::describe_channel_failure;

TEST(ChannelRefusal, ReasonCodesAreSpelledOutAndOtherTextsPassUnchanged) {
  struct Case {
    std::string library, shown;
  };
  const std::string head = "服务器拒绝打开通道: ";
  for (const auto& c : std::vector<Case>{
           {"Channel opening failure: channel 43 error (1) ", head + "管理策略禁止 (administratively prohibited)"},
           {"Channel opening failure: channel 0 error (1) open failed",
            head + "管理策略禁止 (administratively prohibited): open failed"},
           {"Channel opening failure: channel 7 error (2) Connection refused",
            head + "连接目标失败 (connect failed): Connection refused"},
           {"Channel opening failure: channel 7 error (3) ", head + "未知通道类型 (unknown channel type)"},
           {"Channel opening failure: channel 7 error (4) too many", head + "资源不足 (resource shortage): too many"},
           {"Channel opening failure: channel 7 error (99) ", head + "原因码 99"},
           // Not the library's refusal: left as it is.
           {"Channel opening failure: channel x error (1) ", "Channel opening failure: channel x error (1) "},
           {"Channel opening failure: channel 7 error (", "Channel opening failure: channel 7 error ("},
           {"Channel opening failure: channel 7 error (99999999999999999999) ",
            "Channel opening failure: channel 7 error (99999999999999999999) "},
           {"SSH 连接已断开", "SSH 连接已断开"},
           {"", ""},
       }) {
    EXPECT_EQ(describe_channel_failure(c.library), c.shown) << c.library;
  }
}
