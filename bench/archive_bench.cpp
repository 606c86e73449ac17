// Many small files: a tree of 10,000 files of 4 KiB up and down through Kelvane's archive jobs
// (SftpTarUpload / SftpTarDownload), its plain jobs (SftpUpload / SftpDownload), OpenSSH's `scp -r`
// and the tar pipes over ssh (`tar c | ssh tar x` up, `ssh tar cz > file` down), side by side on
// one sshd. Times from the bridge call to the job's final event, or of the whole command; ratios;
// every result is checked against the source tree.
//   archive_bench loopback|latency [FILES]
// "latency" expects to run inside kvl_cli with sshd started in kvl_srv (../shared/tools/latency-ns.sh).
#include <cstdio>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common.h"
#include "table.h"

using namespace kelvane;
using namespace kelvane::testing;
using namespace kelvane::bench;
namespace fx = kelvane::fixtures;
namespace fs = std::filesystem;

namespace {

// Also the basis of the MB/s figures in main, which count file contents only and leave out names
// and archive headers.
constexpr size_t kFileSize = 4096;
constexpr size_t kPerFolder = 100;

// Fills `root` with `files` files, 100 to a folder: index 250 becomes d002/f00250.bin. The fixed
// seed gives the same bytes on every run, and random bytes leave gzip almost nothing to shrink, so
// compressed downloads carry about the full size.
void make_tree(const fs::path& root, size_t files) {
  std::mt19937 rng(7);
  std::string data(kFileSize, '\0');
  for (size_t i = 0; i < files; ++i) {
    fs::path dir = root / fmt::format("d{:03}", i / kPerFolder);
    // Indexes ascend, so the first file of each hundred makes the folder before anything is
    // written into it; this also creates `root` itself.
    if (i % kPerFolder == 0) fs::create_directories(dir);
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(dir / fmt::format("f{:05}.bin", i), std::ios::binary) << data;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "loopback";
  const size_t files = argc > 2 ? std::stoul(argv[2]) : 10000;
  const auto options = sshd_options_for(mode);
  if (!options) {
    std::fprintf(stderr, "usage: archive_bench loopback|latency [FILES]\n");
    return 2;
  }
  try {
    fx::Sshd sshd(*options);
    const Ssh ssh = Ssh::of(sshd);
    auto root = fx::make_temp_dir("kv-bench-archive");
    fs::path data = root / "data", key_home = root / "xdg", src = root / "src" / "tree";
    make_tree(src, files);
    // Taken once, before any transfer. The digest covers paths relative to the tree, so copies in
    // other places, here or on the server, can be compared with it as plain strings.
    const std::string want = sh(digest_command(src.string()));
    // The session has to be in the store before SftpOpen asks for "bench"; the client is given the
    // same two directories.
    seed_session(data, key_home, "bench", sshd);
    ServedClient c(data, key_home);
    if (!c.connected) throw std::runtime_error("the back end did not start");
    Json view = call_trusting(c, "SftpOpen", Json::array({"bench"}));
    const std::string view_id = view["id"];
    // The process id keeps the remote folder of one run apart from that of another.
    const std::string remote = view["home"].get<std::string>() + "/kv-bench-archive-" + std::to_string(::getpid());
    call_trusting(c, "SftpMkdir", Json::array({view_id, remote}));
    // The folder count rounds up: 250 files give (250 + 99) / 100 = 3.
    std::printf("%s, %zu files of %zu bytes in %zu folders, sshd %s:%d\n",
                mode == "latency" ? "40 ms round trip" : "loopback", files, kFileSize,
                (files + kPerFolder - 1) / kPerFolder, sshd.host().c_str(), sshd.port());

    struct Row {
      const char* name;
      double seconds;
      bool identical;
      size_t events = 0;
    };
    auto remote_ok = [&](const std::string& dir) { return sh(ssh.ssh(digest_command(dir))) == want; };
    auto local_ok = [&](const fs::path& dir) { return sh(digest_command(dir.string())) == want; };
    // An archive is checked by unpacking it here.
    auto archive_ok = [&](const fs::path& file) {
      // Unpacks beside the archive. The checks look under "tree" because that is the archive's top
      // folder. A failing tar makes sh throw, which ends the bench instead of marking the row.
      fs::path out = file.parent_path() / "unpacked";
      fs::create_directories(out);
      sh("tar -xzf " + shell_quote(file.string()) + " -C " + shell_quote(out.string()));
      return local_ok(out / "tree");
    };

    // The order of rows matters: print reads 0 as the archive job, 1 as the plain job, 2 as scp
    // and 3 as the tar pipe.
    std::vector<Row> up, down;
    const std::string src_arg = src.string();
    {
      size_t events = 0;
      std::string dir = remote + "/archive";
      // The id is passed twice and must match, because run_job waits for events whose jobId equals
      // its own argument.
      double s = run_job(c, "tar-up", "SftpTarUpload",
                         Json::array({view_id, "tar-up", Json::array({src_arg}), dir, Json::array()}), &events);
      // The time is already fixed in `s`, so the digest check does not count towards it.
      up.push_back({"archive job", s, remote_ok(dir + "/tree"), events});
    }
    {
      size_t events = 0;
      std::string dir = remote + "/plain";
      call_trusting(c, "SftpMkdir", Json::array({view_id, dir}));
      double s = run_job(c, "plain-up", "SftpUpload",
                         Json::array({view_id, "plain-up", Json::array({src_arg}), dir, Json::array()}), &events);
      up.push_back({"plain job", s, remote_ok(dir + "/tree"), events});
    }
    {
      std::string dir = remote + "/scp";
      // Made outside the timed part; with the folder in place, scp puts the source below it as
      // "tree".
      sh(ssh.ssh("mkdir -p " + shell_quote(dir)));
      double s = timed([&] { sh(ssh.scp(src_arg, ssh.remote(dir + "/"))); });
      up.push_back({"scp -r", s, remote_ok(dir + "/tree")});
    }
    {
      std::string dir = remote + "/pipe";
      sh(ssh.ssh("mkdir -p " + shell_quote(dir)));
      double s = timed([&] {
        // Changing to the parent folder makes the archive's paths start at "tree", the layout the
        // digest check expects.
        sh("tar -cf - -C " + shell_quote(src.parent_path().string()) + " tree | " + ssh.ssh("tar -xf - -C " + shell_quote(dir)));
      });
      up.push_back({"tar c | ssh tar x", s, remote_ok(dir + "/tree")});
    }

    // Every download reads the tree the archive job uploaded, so the uploads must come first.
    const std::string tree = remote + "/archive/tree";
    {
      size_t events = 0;
      fs::path dir = root / "down-archive";
      double s = run_job(c, "tar-down", "SftpTarDownload", Json::array({view_id, "tar-down", Json::array({tree}), dir.string()}), &events);
      down.push_back({"archive job", s, archive_ok(dir / "tree.tar.gz"), events});
    }
    {
      size_t events = 0;
      fs::path dir = root / "down-plain";
      double s = run_job(c, "plain-down", "SftpDownload", Json::array({view_id, "plain-down", Json::array({tree}), dir.string()}), &events);
      down.push_back({"plain job", s, local_ok(dir / "tree"), events});
    }
    {
      fs::path dir = root / "down-scp";
      fs::create_directories(dir);
      double s = timed([&] { sh(ssh.scp(ssh.remote(tree), dir.string() + "/")); });
      down.push_back({"scp -r", s, local_ok(dir / "tree")});
    }
    {
      fs::path dir = root / "down-pipe";
      fs::create_directories(dir);
      fs::path file = dir / "tree.tar.gz";
      double s = timed([&] {
        // The redirection stands outside the quoted remote command, so the local shell writes the
        // file and the compressed stream crosses the link.
        sh(ssh.ssh("tar -czf - -C " + shell_quote(remote + "/archive") + " tree") + " > " + shell_quote(file.string()));
      });
      down.push_back({"ssh tar cz > file", s, archive_ok(file)});
    }

    bool all_ok = true;
    // Called once per direction; all_ok gathers the results of both calls for the exit code.
    auto print = [&](const char* what, const std::vector<Row>& rows) {
      std::printf("%s:\n", what);
      for (const auto& r : rows) {
        all_ok = all_ok && r.identical;
        // With 10000 files in 2 s this shows 5000 files/s and 20.5 MB/s. Rows of outside commands
        // keep events at 0 and print no count.
        std::printf("  %-18s %7.2f s  %7.0f files/s  %6.1f MB/s%s%s\n", r.name, r.seconds, files / r.seconds,
                    static_cast<double>(files * kFileSize) / r.seconds / 1e6, r.identical ? "" : "  CONTENT DIFFERS",
                    r.events ? fmt::format("  ({} events)", r.events).c_str() : "");
      }
      // The first ratio divides the plain time by the archive time, so higher is better; the other
      // two divide the archive time by the rival's, so lower is better. Archive 2 s, plain 10 s
      // and pipe 1.8 s give 5.00x and 1.11x, within the 1.2 target.
      std::printf("  archive/plain %.2fx faster; archive vs tar over ssh: %.2fx the time (target <= 1.2); vs scp -r: %.2fx\n",
                  rows[1].seconds / rows[0].seconds, rows[0].seconds / rows[3].seconds, rows[0].seconds / rows[2].seconds);
      const std::string area = fmt::format("archive {}, {} files", mode == "latency" ? "40 ms" : "loopback", files);
      const double vs_pipe = rows[0].seconds / rows[3].seconds;
      table_row(area, fmt::format("{} archive job", what), fmt::format("{:.2f} s", rows[0].seconds),
                fmt::format("{} {:.2f} s", rows[3].name, rows[3].seconds), fmt::format("{:.2f}x the time", vs_pipe),
                "<= 1.2x the time", vs_pipe <= 1.2);
      table_row(area, fmt::format("{} plain job", what), fmt::format("{:.2f} s", rows[1].seconds),
                fmt::format("scp -r {:.2f} s", rows[2].seconds), fmt::format("{:.2f}x the time", rows[1].seconds / rows[2].seconds),
                "", false);
      // Only differing rows reach the table here; matching ones add nothing.
      for (const auto& r : rows)
        if (!r.identical) table_row(area, fmt::format("{} {}", what, r.name), "CONTENT DIFFERS", "", "", "identical", false);
    };
    print("upload", up);
    print("download", down);
    std::printf("(ssh and scp rows include their own connection set-up; the jobs use the open view's connection)\n");
    sh(ssh.ssh("rm -rf " + shell_quote(remote)));  // one command: removing over SFTP costs a round trip per file
    // The back end is stopped before the directory holding its data is removed.
    c.stop();
    fs::remove_all(root);
    // Only content decides the exit code; a missed speed target still returns 0.
    return all_ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "archive bench failed: %s\n", e.what());
    return 1;
  }
}
