// The agent scripts run for real on this machine under each shell a server may have as "sh", and
// their frames must give this machine's own figures.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "monitor/agent.h"
#include "monitor/frame.h"
#include "monitor/sample.h"
#include "../../integration/wait_until.h"

namespace fs = std::filesystem;
using namespace kelvane;
using namespace kelvane::monitor;

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Clock ticks of CPU time the process has used (utime + stime of /proc/<pid>/stat).
long cpuTicks(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(") ");
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skipped;
  for (int i = 0; i < 11; ++i) fields >> skipped;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint64_t memTotalKb() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "MemTotal:") return value;
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// A home directory with the agent installed as the installer lays it out.
class AgentHome {
 public:
  AgentHome() {
    char tmpl[] = "/tmp/kv-monitor-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    for (const auto& f : agentFiles()) {
      fs::path target = dir() / f.rel;
      fs::create_directories(target.parent_path());
      std::ofstream(target, std::ios::binary) << f.data;
    }
  }
  ~AgentHome() {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  fs::path dir() const { return home_ / ".sterrow" / "monitor"; }

  // extraPath goes before the usual PATH, to stand in for a reduced tool.
  std::string poll(const std::string& shell, const std::string& extraPath = "", const std::string& arg = "") const {
    std::string path = extraPath.empty() ? "" : "PATH=" + extraPath + ":$PATH ";
    return run(path + "HOME=" + home_.string() + " " + shell + " " + (dir() / "info.sh").string() + " " + arg +
               " 2>/dev/null");
  }

 private:
  fs::path home_;
};

const char* const kShells[] = {"dash", "bash", "busybox sh"};

// A ps that takes -o but cannot sort, as small systems have.
const char* const kPsWithoutSort =
    "#!/bin/sh\nfor a in \"$@\"; do case $a in --sort*) echo 'bad option' >&2; exit 1 ;; esac; done\n"
    "exec /usr/bin/ps \"$@\"\n";

TEST(MonitorAgent, FilesAreTheScriptsInUploadOrderWithVersionLast) {
  std::vector<std::string> rels;
  for (const auto& f : agentFiles()) {
    rels.push_back(f.rel);
    EXPECT_FALSE(f.data.empty()) << f.rel;
  }
  EXPECT_EQ(rels, (std::vector<std::string>{"info.sh", "sub/cpu.sh", "sub/disk.sh", "sub/load.sh", "sub/mem.sh",
                                            "sub/net.sh", "sub/proc.sh", "sub/sys.sh", "version"}));
  EXPECT_EQ(agentFiles().back().data, agentVersion() + "\n");
  // Agents of earlier releases all said "3", whatever their scripts were.
  EXPECT_NE(agentVersion(), "3");
  EXPECT_EQ(agentVersion().size(), 16u);
  EXPECT_EQ(agentVersion().find_first_not_of("0123456789abcdef"), std::string::npos) << agentVersion();
}

TEST(MonitorAgent, TwoPollsUnderEveryShellGiveThisMachinesFigures) {
  utsname uts{};
  ASSERT_EQ(::uname(&uts), 0);
  // The machine's processors, as its /proc/stat lists them: not `nproc`, which counts only those this
  // process may run on (fewer under taskset).
  int64_t cores = std::strtoll(run("getconf _NPROCESSORS_ONLN").c_str(), nullptr, 10);
  ASSERT_GT(cores, 0);

  for (const char* shell : kShells) {
    SCOPED_TRACE(shell);
    AgentHome home;
    auto first = parseFrame(home.poll(shell), 1);
    ASSERT_TRUE(first.ok()) << first.error().message;
    for (const char* name : {"CPU", "MEM", "DISK", "IO", "NET", "LOAD", "SYS", "PROC"}) {
      EXPECT_TRUE(first->sections.contains(name)) << name;
    }
    EXPECT_TRUE(first->olds.empty()) << "no snapshot before the first run";
    for (const char* snap : {"cpu.tmp", "io.tmp", "net.tmp", "output.stats"}) {
      EXPECT_TRUE(fs::is_regular_file(home.dir() / snap)) << snap;
    }

    std::optional<DeltaState> deltas;
    int64_t prevTs = 0;
    Sample s = buildFrameSample(*first, deltas, prevTs);
    EXPECT_EQ(s.cpu.cores, cores);
    EXPECT_EQ(static_cast<int64_t>(s.cpu.perCore.size()), cores);
    EXPECT_EQ(s.mem.totalKb, memTotalKb());
    EXPECT_GT(s.mem.availKb, 0u);
    EXPECT_FALSE(s.procs.empty());
    EXPECT_FALSE(s.disks.empty());
    EXPECT_GT(s.uptime, 0);
    EXPECT_GT(s.total, 0);
    EXPECT_EQ(s.sys.kernel, uts.release);
    EXPECT_EQ(s.sys.arch, uts.machine);
    EXPECT_EQ(s.sys.hostname, uts.nodename);
    EXPECT_FALSE(s.sys.tz.empty());

    // The server clock must move on, so the second frame has a later time than the snapshots.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::string text = home.poll(shell);
    EXPECT_EQ(text, readFile(home.dir() / "output.stats"));
    auto second = parseFrame(text, 1);
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_GT(second->ts, first->ts);
    ASSERT_TRUE(second->olds.contains("CPU"));
    EXPECT_EQ(second->olds.at("CPU").ts, first->ts);

    Sample next = buildFrameSample(*second, deltas, prevTs);
    // A new poll task primes from the snapshots the previous run left.
    std::optional<DeltaState> fresh;
    int64_t freshTs = 0;
    Sample primed = buildFrameSample(*second, fresh, freshTs);
    for (const Sample* x : {&next, &primed}) {
      EXPECT_GE(x->cpu.usage, 0);
      EXPECT_LE(x->cpu.usage, 100);
      ASSERT_EQ(static_cast<int64_t>(x->cpu.perCore.size()), cores);
      for (double c : x->cpu.perCore) EXPECT_TRUE(c >= 0 && c <= 100) << c;
      for (const auto& d : x->disks) EXPECT_TRUE(d.readKBs >= 0 && d.writeKBs >= 0) << d.mount;
      for (const auto& n : x->nets) EXPECT_TRUE(n.rxRate >= 0 && n.txRate >= 0) << n.iface;
    }
    EXPECT_EQ(next.cpu.usage, primed.cpu.usage);
    for (const auto& entry : fs::directory_iterator(home.dir())) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << "left behind: " << entry.path();
    }
  }
}

// Servers whose ps lacks "-o" fall back to "ps aux"; those with no usable ps at all read /proc.
TEST(MonitorAgent, ProcessListFallsBackWhenPsIsReduced) {
  AgentHome home;
  fs::path bin = home.dir().parent_path() / "bin";
  fs::create_directories(bin);
  struct Case {
    const char* name;
    const char* fakePs;
  };
  const Case cases[] = {
      {"ps aux only", "#!/bin/sh\n[ \"$1\" = aux ] && exec /usr/bin/ps aux\nexit 1\n"},
      {"ps -o without sorting", kPsWithoutSort},
      {"no ps", "#!/bin/sh\nexit 1\n"},
  };
  std::string init = readFile("/proc/1/comm");
  while (!init.empty() && init.back() == '\n') init.pop_back();
  for (const auto& c : cases) {
    std::ofstream(bin / "ps") << c.fakePs;
    fs::permissions(bin / "ps", fs::perms::owner_all);
    for (const char* shell : kShells) {
      SCOPED_TRACE(std::string(c.name) + " / " + shell);
      auto frame = parseFrame(home.poll(shell, bin.string()), 1);
      ASSERT_TRUE(frame.ok()) << frame.error().message;
      std::optional<DeltaState> deltas;
      int64_t prevTs = 0;
      Sample s = buildFrameSample(*frame, deltas, prevTs);
      ASSERT_FALSE(s.procs.empty());
      bool sawInit = false;
      for (const auto& p : s.procs) {
        EXPECT_GT(p.pid, 0);
        EXPECT_FALSE(p.stat.empty());
        EXPECT_GE(p.cpu, 0);
        if (p.pid == 1) {
          sawInit = true;
          EXPECT_NE(p.comm.find(init), std::string::npos) << p.comm;
          EXPECT_EQ(p.user, std::string(c.name) == "no ps" ? "0" : "root");
        }
      }
      // Only the /proc tier goes by pid; the ps tiers send the busiest, where init need not be.
      if (std::string(c.name) == "no ps") EXPECT_TRUE(sawInit);
    }
  }
}

// A process started long after boot has a high pid; when it is the busiest it must be listed,
// however many older processes the server has.
TEST(MonitorAgent, TheBusiestProcessIsListedWhateverItsPid) {
  AgentHome home;
  std::string older = run("for i in $(seq 70); do sleep 120 >/dev/null 2>&1 & echo $!; done");
  std::string busy = run("sh -c 'while :; do :; done' >/dev/null 2>&1 & echo $!");
  // Ended by their pids however the test ends: a busy loop left behind would slow every other test.
  struct Reap {
    std::string pids;
    ~Reap() { run("kill " + pids + " 2>/dev/null"); }
  } reap{busy + " " + older};
  std::replace(reap.pids.begin(), reap.pids.end(), '\n', ' ');
  int64_t busyPid = std::strtoll(busy.c_str(), nullptr, 10);
  ASSERT_GT(busyPid, 0);
  // Busy for a measurable while before the agent looks.
  ASSERT_TRUE(kelvane::testing::wait_until([&] { return cpuTicks(busyPid) >= 30; }));
  struct Variant {
    const char* name;
    const char* fakePs;  // nullptr: the real one
  };
  const Variant variants[] = {{"ps -eo", nullptr},
                              {"ps aux", "#!/bin/sh\n[ \"$1\" = aux ] && exec /usr/bin/ps aux\nexit 1\n"},
                              {"ps -eo without sorting", kPsWithoutSort}};
  for (const char* shell : kShells) {
    for (const auto& v : variants) {
      SCOPED_TRACE(std::string(shell) + " / " + v.name);
      fs::path bin = home.dir().parent_path() / "bin";
      fs::remove_all(bin);
      if (v.fakePs) {
        fs::create_directories(bin);
        std::ofstream(bin / "ps") << v.fakePs;
        fs::permissions(bin / "ps", fs::perms::owner_all);
      }
      auto frame = parseFrame(home.poll(shell, v.fakePs ? bin.string() : ""), 1);
      ASSERT_TRUE(frame.ok()) << frame.error().message;
      std::optional<DeltaState> deltas;
      int64_t prevTs = 0;
      Sample s = buildFrameSample(*frame, deltas, prevTs);
      bool listed = false;
      for (const auto& p : s.procs) listed |= p.pid == busyPid && p.cpu > 10;
      EXPECT_TRUE(listed);
    }
  }
}

size_t psCount() { return static_cast<size_t>(std::strtoll(run("ps -e -o pid= | wc -l").c_str(), nullptr, 10)); }

// Asked for "all", the list has every process, under each tier of ps; the process count is that of
// ps, not the thread count of the load average (this process holds many threads to tell them apart).
TEST(MonitorAgent, TheWholeProcessListAndTheProcessCountAreThoseOfPs) {
  AgentHome home;
  std::string idle = run("for i in $(seq 80); do sleep 120 >/dev/null 2>&1 & echo $!; done");
  struct Reap {
    std::string pids;
    ~Reap() { run("kill " + pids + " 2>/dev/null"); }
  } reap{idle};
  std::replace(reap.pids.begin(), reap.pids.end(), '\n', ' ');
  std::vector<int64_t> sleepers;
  std::istringstream in(idle);
  for (int64_t pid; in >> pid;) sleepers.push_back(pid);
  ASSERT_EQ(sleepers.size(), 80u);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < 200; ++i)
    threads.emplace_back([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done; });
    });
  struct Join {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& done;
    std::vector<std::thread>& threads;
    ~Join() {
      {
        std::lock_guard lock(mu);
        done = true;
      }
      cv.notify_all();
      for (auto& t : threads) t.join();
    }
  } join{mu, cv, done, threads};

  const char* const fakes[] = {nullptr, "#!/bin/sh\n[ \"$1\" = aux ] && exec /usr/bin/ps aux\nexit 1\n", kPsWithoutSort,
                               "#!/bin/sh\nexit 1\n"};
  for (const char* shell : kShells) {
    for (const char* fake : fakes) {
      SCOPED_TRACE(std::string(shell) + " / " + (fake ? fake : "ps"));
      fs::path bin = home.dir().parent_path() / "bin";
      fs::remove_all(bin);
      if (fake) {
        fs::create_directories(bin);
        std::ofstream(bin / "ps") << fake;
        fs::permissions(bin / "ps", fs::perms::owner_all);
      }
      size_t before = psCount();
      auto frame = parseFrame(home.poll(shell, fake ? bin.string() : "", "all"), 1);
      size_t after = psCount();
      ASSERT_TRUE(frame.ok()) << frame.error().message;
      std::optional<DeltaState> deltas;
      int64_t prevTs = 0;
      Sample s = buildFrameSample(*frame, deltas, prevTs, kAllProcs);
      std::set<int64_t> listed;
      for (const auto& p : s.procs) listed.insert(p.pid);
      for (int64_t pid : sleepers) EXPECT_TRUE(listed.contains(pid)) << pid;
      EXPECT_FALSE(s.procsTruncated);
      // Other processes of the machine come and go meanwhile (tests run side by side), so allow
      // some either way: still far below the 200 extra threads a thread count would add.
      constexpr int64_t kSlack = 100;
      EXPECT_GE(s.total + kSlack, static_cast<int64_t>(std::min(before, after)));
      EXPECT_LE(s.total, static_cast<int64_t>(std::max(before, after)) + kSlack);
      EXPECT_GE(static_cast<int64_t>(s.procs.size()) + kSlack, static_cast<int64_t>(std::min(before, after)));
    }
  }
  // Without "all", the busiest 60 at most.
  auto top = parseFrame(home.poll("dash"), 1);
  ASSERT_TRUE(top.ok());
  EXPECT_LE(top->sections["PROC"].size(), 60u);
}

// The system's identity is taken from the last answer for ten minutes of the server's clock; an
// older, future or damaged one is replaced by a fresh answer.
TEST(MonitorAgent, TheSystemIdentityIsReusedForTenMinutesOnly) {
  utsname uts{};
  ASSERT_EQ(::uname(&uts), 0);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  struct Case {
    const char* name;
    std::string saved;
    std::string kernel;  // what the frame then says
  };
  const std::string cached = "###SYS\nKERNEL 0.0-cached\nARCH x\nHOST h\nTZ UTC +0000\n";
  const Case cases[] = {
      {"fresh", "#ts " + std::to_string(now - 60) + "\n" + cached, "0.0-cached"},
      {"eleven minutes old", "#ts " + std::to_string(now - 660) + "\n" + cached, uts.release},
      {"from the future", "#ts " + std::to_string(now + 3600) + "\n" + cached, uts.release},
      {"damaged", "#ts x\n" + cached, uts.release},
      {"empty", "", uts.release},
  };
  for (const char* shell : kShells) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shell) + " / " + c.name);
      AgentHome home;
      std::ofstream(home.dir() / "sys.tmp") << c.saved;
      auto frame = parseFrame(home.poll(shell), 1);
      ASSERT_TRUE(frame.ok()) << frame.error().message;
      std::optional<DeltaState> deltas;
      int64_t prevTs = 0;
      Sample s = buildFrameSample(*frame, deltas, prevTs);
      EXPECT_EQ(s.sys.kernel, c.kernel);
      if (c.kernel == uts.release) {
        // The fresh answer is kept for the next poll.
        auto again = parseFrame(home.poll(shell), 1);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(buildFrameSample(*again, deltas, prevTs).sys.kernel, uts.release);
        EXPECT_NE(readFile(home.dir() / "sys.tmp").find(uts.release), std::string::npos);
      }
    }
  }
}

}  // namespace

