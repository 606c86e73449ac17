// One monitor against the fixture sshd through the real back end, at a 2 s interval: the server's
// CPU time per poll (the agent's processes, read from /proc as the children time of the sshd
// processes that ran them, and sshd's own share beside it) and the wall time from poll to sample
// (the spacing of the samples less the interval). Run through `./dev bench monitor`.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "common.h"
#include "table.h"

using namespace kelvane;
using namespace kelvane::bench;
namespace fs = std::filesystem;
namespace fx = kelvane::fixtures;

namespace {

struct Times {
  double own = 0;       // the processes themselves
  double children = 0;  // their ended children
};

// /proc/<pid>/stat fields 14-17 (utime, stime, cutime, cstime) in seconds.
Times times_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;
  double ut = 0, st = 0, cut = 0, cst = 0;
  fields >> ut >> st >> cut >> cst;
  double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(ut + st) / tick, (cut + cst) / tick};
}

pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  fields >> state >> ppid;
  return ppid;
}

// Every process below `root` (not `root` itself) with its times.
std::map<pid_t, Times> tree_below(pid_t root) {
  std::map<pid_t, pid_t> parents;
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid > 0) parents[pid] = parent_of(pid);
  }
  std::map<pid_t, Times> below;
  for (const auto& [pid, ppid] : parents) {
    for (pid_t up = ppid; up > 1; up = parents.count(up) ? parents[up] : 0) {
      if (up != root) continue;
      below[pid] = times_of(pid);
      break;
    }
  }
  return below;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int interval = 2;
  try {
    fx::Sshd sshd;
    auto root = fx::make_temp_dir("kv-monitor-bench");
    fs::path data = root / "data", key_home = root / "xdg";
    seed_session(data, key_home, "bench", sshd);
    kelvane::testing::ServedClient c(data, key_home);
    if (!c.connected) throw std::runtime_error("the back end did not start");
    Json started = call_trusting(c, "MonitorEnable", Json::array({"bench", interval}));
    if (started["state"] != "running") throw std::runtime_error("monitor: " + started.dump());
    auto take_sample = [&] {
      Json f = c.client.take([](const Json& f) { return is_event(f, "monitor:sample"); }, std::chrono::seconds(30));
      if (f.is_null()) throw std::runtime_error("no sample within 30 s");
      return f["payload"];
    };
    take_sample();  // the first poll installs nothing more and leaves the steady state
    std::map<pid_t, Times> before = tree_below(sshd.pid());
    int64_t first_ts = take_sample()["ts"];
    int64_t last_ts = first_ts;
    int gaps = 0;
    auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
      last_ts = take_sample()["ts"];
      ++gaps;
    }
    std::map<pid_t, Times> after = tree_below(sshd.pid());
    // Both figures cover the polls between the first and the last sample taken here, plus the
    // poll that produced the first one.
    double agent = 0, sshd_own = 0;
    for (const auto& [pid, t] : after) {
      Times was = before.count(pid) ? before[pid] : Times{};
      agent += t.children - was.children;
      sshd_own += t.own - was.own;
    }
    int polls = gaps + 1;
    double spacing_ms = static_cast<double>(last_ts - first_ts) / gaps;
    std::printf("monitor of the fixture sshd at a %d s interval over %d s (%d polls)\n", interval, seconds, polls);
    std::printf("%-44s %10.1f ms   (target < 30)\n", "server CPU per poll, agent processes", agent * 1000 / polls);
    std::printf("%-44s %10.1f ms\n", "server CPU per poll, sshd itself", sshd_own * 1000 / polls);
    std::printf("%-44s %10.1f ms\n", "poll to sample (sample spacing - interval)", spacing_ms - interval * 1000);
    const double agent_ms = agent * 1000 / polls;
    table_row("monitor", "server CPU per poll, agent processes", format("%.1f ms", agent_ms), "", "", "< 30 ms", agent_ms < 30);
    table_row("monitor", "poll to sample", format("%.1f ms", spacing_ms - interval * 1000), "", "", "", false);
    c.call("MonitorStop", {started["id"]});
    c.call("MonitorUninstall", {"bench"});
    c.stop();
    fs::remove_all(root);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "monitor bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
