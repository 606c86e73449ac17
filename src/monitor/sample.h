#pragma once
// Figures of one server at one moment, built from agent frames. Rates and CPU usage come from the
// difference to the counters of the previous frame, kept in a DeltaState between polls.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/codec.h"
#include "monitor/frame.h"

namespace kelvane::monitor {

struct SysSample {
  std::string distro, version, kernel, arch, tz, hostname;
};
KV_RECORD(SysSample, distro, version, kernel, arch, tz, hostname)

struct CPUSample {
  double usage = 0;
  int64_t cores = 0;
  std::vector<double> perCore;
};
KV_RECORD(CPUSample, usage, cores, perCore)

struct MemSample {
  uint64_t totalKb = 0, freeKb = 0, usedKb = 0, availKb = 0, buffersKb = 0, cachedKb = 0;
  uint64_t swapTotalKb = 0, swapUsedKb = 0;
  double usage = 0;
};
KV_RECORD(MemSample, totalKb, freeKb, usedKb, availKb, buffersKb, cachedKb, swapTotalKb, swapUsedKb, usage)

struct Disk {
  std::string mount, dev, fsType;
  uint64_t totalKb = 0, usedKb = 0, availKb = 0;
  double usage = 0;
  double readKBs = 0, writeKBs = 0;
};
KV_RECORD(Disk, mount, dev, fsType, totalKb, usedKb, availKb, usage, readKBs, writeKBs)

struct Net {
  std::string iface;
  double rxRate = 0, txRate = 0;  // KB per second
  uint64_t rxTotal = 0, txTotal = 0;
};
KV_RECORD(Net, iface, rxRate, txRate, rxTotal, txTotal)

struct Proc {
  int64_t pid = 0;
  std::string user;
  double cpu = 0, mem = 0;
  uint64_t rss = 0;
  std::string stat, comm;
};
KV_RECORD(Proc, pid, user, cpu, mem, rss, stat, comm)

struct Sample {
  std::string id;
  int64_t ts = 0;  // client time, Unix milliseconds
  SysSample sys;
  CPUSample cpu;
  MemSample mem;
  std::vector<Disk> disks;
  std::vector<Net> nets;
  std::vector<double> load = std::vector<double>(3, 0.0);
  int64_t running = 0;
  int64_t total = 0;
  int64_t uptime = 0;
  std::vector<Proc> procs;
  bool procsTruncated = false;  // the server ran more processes than procs lists
};
KV_RECORD(Sample, id, ts, sys, cpu, mem, disks, nets, load, running, total, uptime, procs, procsTruncated)

struct CpuTimes {
  std::vector<uint64_t> fields;
};
struct NetTimes {
  uint64_t rx = 0, tx = 0;
};
struct IoTimes {
  uint64_t read = 0, write = 0;  // 512-byte sectors
};

// Each map holds only what the latest frame named, and at most kMaxCounters entries (the CPU map
// one per core number): a server inventing new names every poll cannot grow the client.
inline constexpr size_t kMaxCounters = 4096;

// Processes in a sample: the busiest few, or, while someone looks at the whole list, up to the
// larger limit.
inline constexpr size_t kTopProcs = 40;
inline constexpr size_t kAllProcs = 5000;

struct DeltaState {
  std::map<std::string, CpuTimes> cpu;  // "cpu", "cpu0", ...
  std::map<std::string, NetTimes> net;
  std::map<std::string, IoTimes> io;
};

using Sections = std::map<std::string, std::vector<std::string>>;

// With first set the counters are only stored. dt is in seconds; not positive means 1.
Sample buildSample(const Sections& sections, DeltaState& deltas, bool first, int64_t dt,
                   size_t maxProcs = kTopProcs);

// Per poll task: deltas is empty before the first frame, which then primes it from the snapshots
// the previous agent run left. prevTs is the previous frame's time.
Sample buildFrameSample(const Frame& frame, std::optional<DeltaState>& deltas, int64_t& prevTs,
                        size_t maxProcs = kTopProcs);

// Percent busy between two /proc/stat lines; none when it cannot be told.
std::optional<double> cpuUsage(const CpuTimes& previous, const CpuTimes& current);

SysSample parseSys(const std::vector<std::string>& lines);
std::string unquoteVal(std::string_view text);

}  // namespace kelvane::monitor
