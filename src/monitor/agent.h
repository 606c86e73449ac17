#pragma once
// The agent: the shell scripts uploaded to a server and run by every poll.

#include <string>
#include <string_view>
#include <vector>

namespace kelvane::monitor {

struct AgentFile {
  std::string rel;  // relative to the agent directory, "/" separated
  std::string_view data;
};

// Upload order: the version file last, so an interrupted upload is redone next time.
const std::vector<AgentFile>& agentFiles();

// What the version file holds: a digest of the scripts, so any change to them reaches servers
// that have an older agent.
const std::string& agentVersion();

}  // namespace kelvane::monitor
