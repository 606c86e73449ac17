// What one monitor poll costs: CPU time of the agent on this machine (the server side) under each
// shell, and the time to parse its frame and build the sample (the client side). The agent should
// stay well under 30 ms of CPU per poll. Run through `./dev bench monitor [POLLS]`.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "monitor/agent.h"
#include "monitor/frame.h"
#include "monitor/sample.h"
#include "table.h"

using namespace kelvane;
using namespace kelvane::monitor;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double childCpuMs() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

std::string poll(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) std::abort();
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int polls = argc > 1 ? std::atoi(argv[1]) : 50;
  if (polls < 1) polls = 1;
  char tmpl[] = "/tmp/kv-monitor-bench-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  fs::path dir = home / ".sterrow" / "monitor";
  for (const auto& f : agentFiles()) {
    fs::create_directories((dir / f.rel).parent_path());
    std::ofstream(dir / f.rel, std::ios::binary) << f.data;
  }

  std::printf("%-12s %14s %16s\n", "shell", "agent CPU ms", "client parse ms");
  for (const char* shell : {"dash", "bash", "busybox sh"}) {
    // exec keeps the popen shell itself out of the figure as far as it can be.
    std::string command = "exec env HOME=" + home.string() + " " + shell + " " + (dir / "info.sh").string() +
                          " 2>/dev/null";
    poll(command);  // leaves the snapshots a steady poll finds
    double cpu = 0, parse = 0;
    std::optional<DeltaState> deltas;
    int64_t prevTs = 0;
    for (int i = 0; i < polls; ++i) {
      double before = childCpuMs();
      std::string text = poll(command);
      cpu += childCpuMs() - before;
      auto start = Clock::now();
      auto frame = parseFrame(text, 1);
      if (!frame.ok()) {
        std::fprintf(stderr, "%s: %s\n", shell, frame.error().message.c_str());
        return 1;
      }
      (void)buildFrameSample(*frame, deltas, prevTs);
      parse += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    std::printf("%-12s %14.1f %16.3f\n", shell, cpu / polls, parse / polls);
    bench::table_row("monitor agent", std::string("agent CPU per poll, ") + shell, bench::format("%.1f ms", cpu / polls), "",
                     "", "< 30 ms", cpu / polls < 30);
  }
  fs::remove_all(home);
  return 0;
}
