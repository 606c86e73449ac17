#pragma once
// The agent: the shell scripts uploaded to a server and run by every poll.

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::monitor {

inline constexpr std::string_view kAgentVersion = "3";

struct AgentFile {
  std::string rel;  // relative to the agent directory, "/" separated
  std::string_view data;
};

// Upload order: the version file last, so an interrupted upload is redone next time.
const std::vector<AgentFile>& agentFiles();

}  // namespace kelvane::monitor
