// Terminal output speed and idle memory, side by side with OpenSSH's client on the same sshd:
//   the time for `seq 1 2000000` through a Kelvane terminal until its last byte has arrived as
//   "term:data" over the bridge, and the same through `ssh -tt ... > /dev/null`; then the back
//   end's resident memory with ten open idle terminals; then a flood: 30 s of `yes` to a page that
//   shows (and acknowledges) output slowly, with the back end's peak resident memory and the time
//   from Ctrl+C until the prompt is shown.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <algorithm>
#include <thread>
#include <vector>

#include "common.h"
#include "table.h"
#include "core/base64.h"

using namespace kelvane;
using namespace kelvane::testing;
using namespace kelvane::bench;
namespace fx = kelvane::fixtures;
namespace fs = std::filesystem;

namespace {

// The data of a "term:data" frame of terminal `id`, read straight from the frame text (the general
// JSON reader would cost this process more than the back end spends, on the same two cores; a web
// view's JSON.parse is far quicker); nullopt for any other frame.
std::optional<std::string> term_data(const std::string& frame, const std::string& id) {
  const std::string head = R"({"event":"term:data","payload":{"id":")" + id + R"(","data":")";
  if (frame.rfind(head, 0) != 0) return std::nullopt;
  size_t end = frame.find('"', head.size());
  if (end == std::string::npos) return std::nullopt;
  auto bytes = base64::decode(std::string_view(frame).substr(head.size(), end - head.size()));
  return bytes.ok() ? std::optional<std::string>(bytes.value()) : std::nullopt;
}

void ack(ServedClient& c, const std::string& id, size_t bytes) {
  c.client.send(Json{{"id", ++c.next_id}, {"method", "TermAck"}, {"args", Json::array({id, bytes})}});
}

// Reads frames in order until `marker` shows in the output of terminal `id`, acknowledging each at
// once like a page that keeps up; false on a stall.
bool read_until(ServedClient& c, const std::string& id, const std::string& marker, std::string* sink = nullptr) {
  std::string tail;
  for (;;) {
    std::string frame = c.client.next_text(std::chrono::seconds(60));
    if (frame.empty()) return false;
    auto bytes = term_data(frame, id);
    if (!bytes) continue;
    ack(c, id, bytes->size());
    if (sink) *sink += *bytes;
    tail += *bytes;
    if (tail.find(marker) != std::string::npos) return true;
    if (tail.size() > marker.size()) tail.erase(0, tail.size() - marker.size());
  }
}

// A page slower than the output: it takes frames off the socket only as fast as it can show them
// (`rate` bytes a second) and acknowledges each once shown.
struct SlowPage {
  ServedClient& c;
  std::string id;
  double rate;
  Clock::time_point busy_until = Clock::now();
  long peak_rss_kib = 0;
  Clock::time_point sampled;
  size_t shown = 0;

  void sample() {
    if (Clock::now() - sampled < std::chrono::milliseconds(100)) return;
    sampled = Clock::now();
    peak_rss_kib = std::max(peak_rss_kib, rss_kib(c.served.pid));
  }
  // Shows output until `stop` is reached or `marker` was shown; true for the marker.
  bool show(Clock::time_point stop, const std::string& marker = "") {
    std::string tail;
    while (Clock::now() < stop) {
      sample();
      std::string frame = c.client.next_text(std::chrono::milliseconds(100));
      if (frame.empty()) continue;
      auto bytes = term_data(frame, id);
      if (!bytes) continue;
      busy_until = std::max(busy_until, Clock::now()) +
                   std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bytes->size() / rate));
      while (Clock::now() < busy_until) {
        sample();
        std::this_thread::sleep_until(std::min(busy_until, Clock::now() + std::chrono::milliseconds(100)));
      }
      shown += bytes->size();
      ack(c, id, bytes->size());
      if (marker.empty()) continue;
      tail += *bytes;
      if (tail.find(marker) != std::string::npos) return true;
      if (tail.size() > marker.size()) tail.erase(0, tail.size() - marker.size());
    }
    return false;
  }
};

std::string open_terminal(ServedClient& c) {
  return call_trusting(c, "TermOpen", Json::array({"bench", 120, 32}))["id"].get<std::string>();
}

}  // namespace

int main() {
  try {
    fx::Sshd sshd;
    const auto& user = fx::ensure_test_user();
    auto root = fx::make_temp_dir("kv-bench-term");
    fs::path data = root / "data", key_home = root / "xdg";
    seed_session(data, key_home, "bench", sshd);
    ServedClient c(data, key_home);
    if (!c.connected) throw std::runtime_error("the back end did not start");
    std::string id = open_terminal(c);
    if (id.empty() || !read_until(c, id, "$ ")) throw std::runtime_error("no terminal");

    // Three rounds, alternating, so that a busy moment does not decide the result: medians count.
    std::vector<double> ours, theirs, cpu;
    for (int round = 0; round < 3; ++round) {
      c.client.send(Json{{"id", ++c.next_id}, {"method", "TermWrite"},
                         {"args", Json::array({id, base64::encode("seq 1 2000000; echo EN''D-MARK-" + std::to_string(round) + "\r")})}});
      auto t0 = Clock::now();
      double cpu0 = cpu_seconds(c.served.pid);
      std::string out;
      if (!read_until(c, id, "END-MARK-" + std::to_string(round), &out)) throw std::runtime_error("output stalled");
      ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      cpu.push_back(cpu_seconds(c.served.pid) - cpu0);
      if (out.find("\r\n2000000\r\n") == std::string::npos) throw std::runtime_error("output incomplete");

      auto t1 = Clock::now();
      auto ssh = fx::run_command({"sh", "-c",
                                  "ssh -tt -i '" + user.key.string() +
                                      "' -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
                                      " -o BatchMode=yes -p " + std::to_string(sshd.port()) + " " + user.name + "@" +
                                      sshd.host() + " 'seq 1 2000000' > /dev/null"},
                                 std::chrono::seconds(120));
      theirs.push_back(std::chrono::duration<double>(Clock::now() - t1).count());
      if (ssh.exit_code != 0) throw std::runtime_error("ssh failed: " + ssh.output);
    }
    double our_time = median(ours), their_time = median(theirs);
    std::printf("seq 1 2000000, median of 3: kelvane %.3f s (typed command to last byte over the bridge), "
                "ssh -tt %.3f s (whole command), ratio kelvane/ssh %.2f (target <= 1)\n",
                our_time, their_time, our_time / their_time);
    std::printf("back end CPU during the kelvane run: %.3f s\n", median(cpu));
    table_row("terminal", "seq 1 2000000 to the front end (median of 3)", format("%.3f s", our_time),
              "ssh -tt " + format("%.3f s", their_time), format("%.2fx the time", our_time / their_time), "<= 1x ssh -tt",
              our_time <= their_time);

    for (int i = 0; i < 10; ++i) {
      std::string more = open_terminal(c);
      if (more.empty() || !read_until(c, more, "$ ")) throw std::runtime_error("terminal " + std::to_string(i));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long rss = rss_kib(c.served.pid);
    std::printf("resident memory with 10 more idle terminals open (11 in all): %.1f MB (target < 150 MB)\n",
                rss / 1024.0);
    table_row("terminal", "back end RSS, 11 idle terminals", format("%.1f MB", rss / 1024.0), "", "", "< 150 MB",
              rss / 1024.0 < 150);

    // The flood, in the first terminal. A back end without flow control queues what the page has
    // not taken: the run stops early rather than take the machine's memory.
    constexpr double kShowRate = 10e6;
    constexpr auto kFlood = std::chrono::seconds(30);
    constexpr long kGiveUpKib = 1024 * 1024;
    SlowPage page{c, id, kShowRate};
    c.client.send(Json{{"id", ++c.next_id}, {"method", "TermWrite"}, {"args", Json::array({id, base64::encode("yes\r")})}});
    auto flood_start = Clock::now();
    while (Clock::now() - flood_start < kFlood && page.peak_rss_kib < kGiveUpKib)
      page.show(std::min(flood_start + kFlood, Clock::now() + std::chrono::seconds(1)));
    double flood_s = seconds_since(flood_start);
    c.client.send(Json{{"id", ++c.next_id}, {"method", "TermWrite"}, {"args", Json::array({id, base64::encode("\x03")})}});
    auto interrupted = Clock::now();
    bool prompt = page.show(interrupted + std::chrono::seconds(120), "$ ");
    double to_prompt = seconds_since(interrupted);
    std::printf("yes for %.0f s to a page showing %.0f MB/s: back end peak resident memory %.1f MB%s (target flat, "
                "< 200 MB), %.1f MB shown\n",
                flood_s, kShowRate / 1e6, page.peak_rss_kib / 1024.0, page.peak_rss_kib >= kGiveUpKib ? " (run cut short)" : "",
                page.shown / 1e6);
    table_row("flood", "yes to a slow page: back end peak RSS", format("%.1f MB", page.peak_rss_kib / 1024.0), "", "",
              "< 200 MB", page.peak_rss_kib / 1024.0 < 200);
    table_row("flood", "Ctrl+C to the prompt shown", prompt ? format("%.2f s", to_prompt) : format("> %.0f s", to_prompt),
              "", "", "< 1 s", prompt && to_prompt < 1);
    if (prompt)
      std::printf("Ctrl+C to the prompt shown: %.2f s (target < 1 s)\n", to_prompt);
    else
      std::printf("Ctrl+C to the prompt shown: more than %.0f s (target < 1 s)\n", to_prompt);
    c.stop();
    fs::remove_all(root);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "term bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
