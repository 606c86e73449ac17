// Transfer jobs side by side with OpenSSH's sftp on one sshd: upload and download of one file
// through a Kelvane job (from the bridge call to the job's final "sftp:job" event) and through
// `sftp -b` (whole command), MB/s and ratios; the transferred files must be identical. While each
// Kelvane job runs, a terminal on the same connection is typed into every 250 ms and the time until
// the keystrokes come back is reported, each probe with the time since the job started so that a
// slow one can be placed; so is the CPU time the back end spent on the job. Three rounds; each
// figure is the median.
//   sftp_bench loopback|latency [MiB]
// "latency" expects to run inside kvl_cli with sshd started in kvl_srv (../shared/tools/latency-ns.sh).
#include "fixtures/files.h"
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "common.h"
#include "table.h"
#include "core/base64.h"

using namespace kelvane;
using namespace kelvane::testing;
using namespace kelvane::bench;
namespace fx = kelvane::fixtures;
namespace fs = std::filesystem;

using kelvane::fixtures::make_random_file;
using kelvane::fixtures::same_file;

namespace {

constexpr int kRounds = 3;

struct JobRun {
  double seconds = 0;
  double cpu_seconds = 0;  // the back end's, user and system
  std::vector<double> echo_ms;
  std::vector<double> probe_at;  // seconds since the job started, one per echo
};

// Starts a job with `method`/`args`, types into terminal `term` every 250 ms while it runs and
// waits for its final event.
JobRun run_job(ServedClient& c, const std::string& job, const std::string& method, const Json& args,
               const std::string& term) {
  JobRun run;
  const double cpu_before = cpu_seconds(c.served.pid);
  auto start = Clock::now();
  c.client.send(Json{{"id", ++c.next_id}, {"method", method}, {"args", args}});
  int probes = 0;
  std::string marker, seen;
  Clock::time_point probe_sent, next_probe = start + std::chrono::milliseconds(250);
  for (;;) {
    auto now = Clock::now();
    if (marker.empty() && now >= next_probe) {
      marker = "K" + std::to_string(++probes) + "Q";
      seen.clear();
      probe_sent = now;
      c.client.send(Json{{"id", ++c.next_id}, {"method", "TermWrite"},
                         {"args", Json::array({term, base64::encode("#" + marker + "\r")})}});
    }
    Json f = c.client.next(std::chrono::milliseconds(20));
    if (f.is_null()) {
      if (seconds_since(start) > 1800) throw std::runtime_error(job + ": no end after 30 minutes");
      continue;
    }
    if (f.contains("id") && f.contains("error")) throw std::runtime_error(job + ": " + f["error"].get<std::string>());
    if (is_event(f, "term:data") && f["payload"]["id"] == term && !marker.empty()) {
      seen += base64::decode(f["payload"]["data"].get<std::string>()).value();
      if (seen.find(marker) != std::string::npos) {
        run.echo_ms.push_back(seconds_since(probe_sent) * 1000);
        run.probe_at.push_back(std::chrono::duration<double>(probe_sent - start).count());
        marker.clear();
        next_probe = Clock::now() + std::chrono::milliseconds(250);
      }
    }
    if (is_event(f, "sftp:job") && f["payload"]["jobId"] == job) {
      const std::string state = f["payload"]["state"];
      if (state == "done") break;
      if (state == "error" || state == "canceled")
        throw std::runtime_error(job + " ended " + state + ": " + f["payload"].value("message", ""));
    }
  }
  run.seconds = seconds_since(start);
  run.cpu_seconds = cpu_seconds(c.served.pid) - cpu_before;
  return run;
}

double openssh_sftp(const fx::Sshd& sshd, const fs::path& batch_file, const std::string& commands) {
  std::ofstream(batch_file) << commands;
  const auto& user = fx::ensure_test_user();
  auto start = Clock::now();
  auto r = fx::run_command({"sftp", "-q", "-b", batch_file.string(), "-i", user.key.string(), "-P",
                            std::to_string(sshd.port()), "-o", "StrictHostKeyChecking=no", "-o",
                            "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                            user.name + "@" + sshd.host()},
                           std::chrono::seconds(1800));
  double seconds = seconds_since(start);
  if (r.exit_code != 0) throw std::runtime_error("sftp failed: " + r.output);
  return seconds;
}

std::string echo_summary(std::vector<double> ms) {
  if (ms.empty()) return "no keystroke came back during the job";
  std::sort(ms.begin(), ms.end());
  char text[160];
  std::snprintf(text, sizeof text, "keystroke echo during the job: median %.0f ms, worst %.0f ms (%zu probes)",
                ms[ms.size() / 2], ms.back(), ms.size());
  return text;
}

// "at 0.25 s: 45 ms, at 0.55 s: 47 ms, ..." in the order the probes went.
std::string echo_timeline(const JobRun& run) {
  std::string text;
  for (size_t i = 0; i < run.echo_ms.size(); ++i) {
    char one[48];
    std::snprintf(one, sizeof one, "%sat %.2f s: %.0f ms", i ? ", " : "", run.probe_at[i], run.echo_ms[i]);
    text += one;
  }
  return text;
}

// Over the 40 ms link the echo must stay near the link's own round trip; loopback has no target.
void echo_row(const std::string& area, const std::string& figure, std::vector<double> ms, bool with_target) {
  const std::string median_target = with_target ? "<= 55 ms" : "", worst_target = with_target ? "<= 100 ms" : "";
  if (ms.empty()) {
    table_row(area, figure + " (median)", "none came back", "", "", median_target, false);
    return;
  }
  const double mid = median(ms), worst = *std::max_element(ms.begin(), ms.end());
  table_row(area, figure + " (median)", format("%.0f ms", mid), "", "", median_target, mid <= 55);
  table_row(area, figure + " (worst)", format("%.0f ms", worst), "", "", worst_target, worst <= 100);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "loopback";
  const size_t mib = argc > 2 ? std::stoul(argv[2]) : 512;
  const auto options = sshd_options_for(mode);
  if (!options) {
    std::fprintf(stderr, "usage: sftp_bench loopback|latency [MiB]\n");
    return 2;
  }
  try {
    fx::Sshd sshd(*options);
    auto root = fx::make_temp_dir("kv-bench-sftp");
    fs::path data = root / "data", key_home = root / "xdg", src = root / "src.bin";
    make_random_file(src, mib);
    seed_session(data, key_home, "bench", sshd);
    ServedClient c(data, key_home);
    if (!c.connected) throw std::runtime_error("the back end did not start");
    Json view = call_trusting(c, "SftpOpen", Json::array({"bench"}));
    std::string term = call_trusting(c, "TermOpen", Json::array({"bench", 120, 32}))["id"];
    const std::string view_id = view["id"];
    const std::string remote = view["home"].get<std::string>() + "/kv-bench-" + std::to_string(::getpid());
    call_trusting(c, "SftpMkdir", Json::array({view_id, remote}));

    const double bytes = static_cast<double>(mib) * 1024 * 1024;
    // Over the long link parallel channels and connections fill what one window per round trip
    // cannot; on loopback the cost per byte decides, and ours must stay ahead.
    const double target = mode == "latency" ? 2.5 : 1.2;
    auto mbps = [&](double seconds) { return bytes / seconds / 1e6; };
    std::printf("%s, %zu MiB file, sshd %s:%d\n", mode == "latency" ? "40 ms round trip" : "loopback", mib,
                sshd.host().c_str(), sshd.port());

    // Three rounds, each figure the median: one run swings with what the page cache is writing
    // back. The disks are synced before every transfer, so none pays for the one before it.
    const std::string area = (mode == "latency" ? "sftp 40 ms, " : "sftp loopback, ") + std::to_string(mib) + " MiB";
    const fs::path ours_down = root / "down" / "src.bin", theirs_down = root / "theirs.bin";
    fs::create_directories(root / "down");
    std::vector<double> up_s, up_cpu, sftp_up_s, down_s, down_cpu, sftp_down_s, up_echo, down_echo;
    bool ours_ok = true, theirs_ok = true;
    for (int round = 1; round <= kRounds; ++round) {
      const std::string up_id = "up-" + std::to_string(round), down_id = "down-" + std::to_string(round);
      ::sync();
      JobRun up = run_job(c, up_id, "SftpUpload", Json::array({view_id, up_id, Json::array({src.string()}), remote, Json::array()}), term);
      ::sync();
      sftp_up_s.push_back(openssh_sftp(sshd, root / "put.batch", "put " + src.string() + " " + remote + "/theirs.bin\n"));
      ::sync();
      JobRun down = run_job(c, down_id, "SftpDownload",
                            Json::array({view_id, down_id, Json::array({remote + "/src.bin"}), (root / "down").string()}), term);
      ::sync();
      sftp_down_s.push_back(openssh_sftp(sshd, root / "get.batch", "get " + remote + "/theirs.bin " + theirs_down.string() + "\n"));
      std::printf("round %d\n", round);
      std::printf("  upload:   kelvane %.1f MB/s, sftp %.1f MB/s, back end CPU %.2f s\n", mbps(up.seconds),
                  mbps(sftp_up_s.back()), up.cpu_seconds);
      std::printf("            %s\n            %s\n", echo_summary(up.echo_ms).c_str(), echo_timeline(up).c_str());
      std::printf("  download: kelvane %.1f MB/s, sftp %.1f MB/s, back end CPU %.2f s\n", mbps(down.seconds),
                  mbps(sftp_down_s.back()), down.cpu_seconds);
      std::printf("            %s\n            %s\n", echo_summary(down.echo_ms).c_str(), echo_timeline(down).c_str());
      up_s.push_back(up.seconds);
      up_cpu.push_back(up.cpu_seconds);
      down_s.push_back(down.seconds);
      down_cpu.push_back(down.cpu_seconds);
      up_echo.insert(up_echo.end(), up.echo_ms.begin(), up.echo_ms.end());
      down_echo.insert(down_echo.end(), down.echo_ms.begin(), down.echo_ms.end());
      ours_ok = ours_ok && same_file(src, ours_down);
      theirs_ok = theirs_ok && same_file(src, theirs_down);
      // The server's side of the files is on this machine's disk.
      for (const fs::path& f : {fs::path(remote) / "src.bin", fs::path(remote) / "theirs.bin", ours_down, theirs_down})
        fs::remove(f);
    }
    const double up_mbps = mbps(median(up_s)), sftp_up_mbps = mbps(median(sftp_up_s));
    const double down_mbps = mbps(median(down_s)), sftp_down_mbps = mbps(median(sftp_down_s));
    std::printf("median of %d rounds\n", kRounds);
    std::printf("upload:   kelvane %.1f MB/s, sftp %.1f MB/s, ratio kelvane/sftp %.2f (target >= %.1f)\n", up_mbps,
                sftp_up_mbps, up_mbps / sftp_up_mbps, target);
    std::printf("          back end CPU %.2f s; %s\n", median(up_cpu), echo_summary(up_echo).c_str());
    std::printf("download: kelvane %.1f MB/s, sftp %.1f MB/s, ratio kelvane/sftp %.2f (target >= %.1f)\n", down_mbps,
                sftp_down_mbps, down_mbps / sftp_down_mbps, target);
    std::printf("          back end CPU %.2f s; %s\n", median(down_cpu), echo_summary(down_echo).c_str());
    speed_row(area, "upload (median of " + std::to_string(kRounds) + ")", up_mbps, sftp_up_mbps, "sftp", target);
    echo_row(area, "keystroke echo during upload", up_echo, mode == "latency");
    speed_row(area, "download (median of " + std::to_string(kRounds) + ")", down_mbps, sftp_down_mbps, "sftp", target);
    echo_row(area, "keystroke echo during download", down_echo, mode == "latency");
    std::printf("files identical after every round trip: kelvane %s, sftp %s\n", ours_ok ? "yes" : "NO",
                theirs_ok ? "yes" : "NO");
    table_row(area, "files identical after every round trip", ours_ok ? "yes" : "NO", theirs_ok ? "sftp yes" : "sftp NO", "",
              "identical", ours_ok);
    call_trusting(c, "SftpDelete", Json::array({view_id, Json::array({remote})}));
    c.stop();
    fs::remove_all(root);
    return ours_ok && theirs_ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sftp bench failed: %s\n", e.what());
    return 1;
  }
}
