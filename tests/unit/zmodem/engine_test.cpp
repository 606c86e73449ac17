// The engine against the real lrzsz programs, joined by pipes: what they send arrives identical,
// what we send they store identical, and ordinary output around a session passes through.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "zmodem/engine.h"
#include "zmodem/names.h"

using namespace kelvane;
using namespace kelvane::zmodem;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A peer program on two pipes, run in `dir`, with the engine reading its output.
class Peer {
 public:
  Peer(const fs::path& dir, std::vector<std::string> argv) {
    int to[2], from[2];
    EXPECT_EQ(::pipe2(to, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in_ = to[1];
    out_ = from[0];
  }
  ~Peer() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    ::close(out_);
  }

  Result<void> write(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::write(in_, b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error{"closed pipe"};
      b.remove_prefix(static_cast<size_t>(n));
    }
    return success();
  }

  void pump(Engine& engine) {
    reader_ = std::thread([this, &engine] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) break;
        engine.input(std::string_view(buf, static_cast<size_t>(n)));
      }
    });
  }

  // The exit code, or -1 when it did not end within the wait.
  int wait(std::chrono::seconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
};

struct MemorySink : Sink {
  std::string* into;
  bool* finished;
  explicit MemorySink(std::string* s, bool* f) : into(s), finished(f) {}
  Result<void> write(std::string_view b) override {
    into->append(b);
    return success();
  }
  Result<void> finish() override {
    *finished = true;
    return success();
  }
  void abandon(const Error&) override { into->clear(); }
};

class ZmodemEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kv-zm-engine-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

}  // namespace

TEST_F(ZmodemEngineTest, ReceivesWhatSzSends) {
  struct File {
    std::string name, data;
  };
  std::vector<File> files = {{"big.bin", random_bytes(3 * 1024 * 1024 + 17, 1)},
                             {"empty", ""},
                             {"ctl.bin", std::string(70000, '\x18') + std::string(5000, '\x11') + "@\r@\r"}};
  std::vector<std::string> argv = {"sz", "-q"};
  for (const auto& f : files) {
    std::ofstream(dir_ / f.name, std::ios::binary) << f.data;
    argv.push_back(f.name);
  }

  std::mutex mu;
  std::map<std::string, std::string> got;
  std::map<std::string, bool> finished;
  std::vector<Offer> offers;
  std::string passed;
  Peer* peer = nullptr;
  Callbacks cb;
  cb.write = [&](std::string_view b) { return peer->write(b); };
  cb.pass = [&](std::string_view b) {
    std::lock_guard lock(mu);
    passed += b;
  };
  cb.announced = [&](const Offer& o) { offers.push_back(o); };
  cb.accept = [&](const Offer& o) -> Result<std::unique_ptr<Sink>> {
    return std::unique_ptr<Sink>(std::make_unique<MemorySink>(&got[o.name], &finished[o.name]));
  };
  Engine engine(cb);
  Peer p(dir_, argv);
  peer = &p;
  p.pump(engine);
  EXPECT_EQ(p.wait(), 0);
  engine.join();
  EXPECT_EQ(engine.status(), Status::Idle);
  ASSERT_EQ(offers.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(offers[i].name, files[i].name);
    EXPECT_EQ(offers[i].size, static_cast<int64_t>(files[i].data.size()));
    EXPECT_TRUE(finished[files[i].name]) << files[i].name;
    EXPECT_TRUE(got[files[i].name] == files[i].data) << files[i].name;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(passed.find('\x18'), std::string::npos) << "protocol bytes reached the terminal";
  EXPECT_EQ(passed.find("OO"), std::string::npos);
}

TEST_F(ZmodemEngineTest, RefusedFilesAreSkippedAndTheRestArrives) {
  std::ofstream(dir_ / "no", std::ios::binary) << "unwanted";
  std::ofstream(dir_ / "yes", std::ios::binary) << "wanted";
  std::string got;
  bool finished = false;
  Peer* peer = nullptr;
  Callbacks cb;
  cb.write = [&](std::string_view b) { return peer->write(b); };
  cb.pass = [](std::string_view) {};
  cb.accept = [&](const Offer& o) -> Result<std::unique_ptr<Sink>> {
    if (o.name == "no") return Error{"refused"};
    return std::unique_ptr<Sink>(std::make_unique<MemorySink>(&got, &finished));
  };
  Engine engine(cb);
  Peer p(dir_, {"sz", "-q", "no", "yes"});
  peer = &p;
  p.pump(engine);
  p.wait();
  engine.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(got, "wanted");
}

TEST_F(ZmodemEngineTest, RzStoresWhatWeSend) {
  fs::path src = dir_ / "src";
  fs::path dst = dir_ / "dst";
  fs::create_directories(src);
  fs::create_directories(dst);
  std::string data = random_bytes(2 * 1024 * 1024 + 5, 2) + std::string(3000, '\x18');
  std::ofstream(src / "up.bin", std::ios::binary) << data;
  int asked = 0;
  std::string passed;
  Peer* peer = nullptr;
  Callbacks cb;
  cb.write = [&](std::string_view b) { return peer->write(b); };
  cb.pass = [&](std::string_view b) { passed += b; };
  cb.next_file = [&]() -> std::shared_ptr<LocalFile> {
    if (asked++ > 0) return nullptr;
    return open_local((src / "up.bin").string()).value();
  };
  Engine engine(cb);
  Peer p(dst, {"rz", "-q"});
  peer = &p;
  p.pump(engine);
  EXPECT_EQ(p.wait(), 0);
  engine.join();
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(read_file(dst / "up.bin") == data);
  EXPECT_EQ(passed.find('\x18'), std::string::npos);
}

TEST_F(ZmodemEngineTest, CancelFromThePeerEndsTheSession) {
  Callbacks cb;
  std::string passed;
  std::mutex mu;
  std::condition_variable cv;
  std::string written;
  cb.write = [&](std::string_view b) {
    std::lock_guard lock(mu);
    written += b;
    cv.notify_all();
    return success();
  };
  cb.pass = [&](std::string_view b) { passed += b; };
  bool abandoned = false;
  struct Tracking : Sink {
    bool* abandoned;
    explicit Tracking(bool* a) : abandoned(a) {}
    Result<void> write(std::string_view) override { return success(); }
    Result<void> finish() override { return success(); }
    void abandon(const Error&) override { *abandoned = true; }
  };
  cb.accept = [&](const Offer&) -> Result<std::unique_ptr<Sink>> {
    return std::unique_ptr<Sink>(std::make_unique<Tracking>(&abandoned));
  };
  Engine engine(cb);
  engine.input("before\n**\x18" "B00000000000000\r\x8a\x11");
  EXPECT_EQ(engine.status(), Status::Receiving);
  std::string zfile = bin_header(Header::flags(ZFILE, 1), true);
  Escaper esc;
  append_subpacket(zfile, std::string("f\0" "10 0 644", 11), ZCRCW, true, esc);
  engine.input(zfile);
  {
    // Data only follows the receiver's ZRPOS.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return written.find(hex_header(Header::at(ZRPOS, 0))) != std::string::npos; }));
  }
  engine.input(bin_header(Header::at(ZDATA, 0), true));
  engine.input(std::string(kAbortSequence) + "$ ");
  engine.join();
  EXPECT_EQ(engine.status(), Status::Idle);
  EXPECT_TRUE(abandoned);
  EXPECT_EQ(passed.substr(0, 7), "before\n");
}
