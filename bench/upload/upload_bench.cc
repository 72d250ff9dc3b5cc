// Upload benchmark: `kelto objects upload` against a loopback intake that
// hashes every body while it streams in, compared with the floor of the
// protocol done by hand with standard tools.
//
//   upload_bench [--big_mib N] [--small N] [--baseline_small N]
//                [--parallel N] [kelto binary]
//
// The kelto program is taken from KELTO_BINARY (or the free argument).
// Three measurements:
//   (a) one big file (1 GiB): kelto's wall time against
//       `openssl dgst -sha256 FILE` plus `curl --data-binary @FILE` to the
//       same upload endpoint (the digest is needed before the upload, so
//       that pair is the floor; `curl -T FILE` stands in when it is faster
//       or when --data-binary refuses a file that large); target <= 1.15;
//   (b) many files of 4 KiB at parallel 8: files per second against one
//       curl process per request (two per file, 8 at a time), target >= 3x;
//       the curl side runs over `--baseline_small` files (rates compare);
//   (c) kelto's peak RSS for 8 files of 1 MiB, 8 of 100 MiB and one of the
//       big size at parallel 8: flat, target <= 64 MiB.
// Each result is also printed as a line "result<TAB>name<TAB>value<TAB>
// target" for bench/run. It judges nothing and exits 0 once it has run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A buffered reader of one connection.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd), buf_(256 * 1024) {}
  ~Conn() { close(fd_); }

  // The head of the next request, up to the blank line; false at the end.
  bool ReadHead(std::string* head) {
    head->clear();
    while (true) {
      const char* begin = buf_.data() + pos_;
      const char* end = buf_.data() + len_;
      const char* found = std::search(begin, end, "\r\n\r\n", "\r\n\r\n" + 4);
      if (found != end) {
        head->assign(begin, found + 4);
        pos_ = static_cast<size_t>(found + 4 - buf_.data());
        return true;
      }
      if (!Fill()) return false;
    }
  }
  // Calls `sink` with up to `n` bytes at a time until `n` have passed.
  template <typename Sink>
  bool ReadBody(uint64_t n, Sink&& sink) {
    while (n > 0) {
      if (pos_ == len_ && !Fill()) return false;
      size_t take = std::min<uint64_t>(n, len_ - pos_);
      sink(buf_.data() + pos_, take);
      pos_ += take;
      n -= take;
    }
    return true;
  }
  bool ReadLine(std::string* line) {
    line->clear();
    while (true) {
      const char* begin = buf_.data() + pos_;
      const char* end = buf_.data() + len_;
      const char* nl =
          static_cast<const char*>(memchr(begin, '\n', end - begin));
      if (nl != nullptr) {
        line->append(begin, nl + 1);
        pos_ = static_cast<size_t>(nl + 1 - buf_.data());
        return true;
      }
      line->append(begin, end);
      pos_ = len_;
      if (!Fill()) return false;
    }
  }
  template <typename Sink>
  bool ReadChunked(Sink&& sink) {
    std::string line;
    while (true) {
      if (!ReadLine(&line)) return false;
      uint64_t size = std::strtoull(line.c_str(), nullptr, 16);
      if (size == 0) {
        // Trailers up to the blank line.
        do {
          if (!ReadLine(&line)) return false;
        } while (line != "\r\n");
        return true;
      }
      if (!ReadBody(size, sink) || !ReadLine(&line)) return false;
    }
  }
  bool Write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(fd_, s.data() + off, s.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  bool Fill() {
    if (pos_ == len_) pos_ = len_ = 0;
    if (pos_ > 0 && len_ == buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    if (len_ == buf_.size()) buf_.resize(buf_.size() * 2);
    ssize_t n = ::read(fd_, buf_.data() + len_, buf_.size() - len_);
    if (n <= 0) return false;
    len_ += static_cast<size_t>(n);
    return true;
  }

  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(c));
  return s;
}

// The intake's two endpoints on 127.0.0.1, one thread per connection with
// keep-alive: "/v2021.05/upload" answers one UPLOAD instruction that
// points at "/upload/file", which hashes the body as it streams in.
class Intake {
 public:
  Intake() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 512);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    instruction_ = "{\"fileActions\":[{\"uploadUrl\":\"" + URL() +
                   "/upload/file\",\"fileField\":\"file\",\"method\":\"POST\","
                   "\"action\":\"UPLOAD\"}]}";
    thread_ = std::thread([this] { Accept(); });
  }
  ~Intake() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }
  uint64_t uploaded_bytes() const { return uploaded_.load(); }
  int uploads() const { return uploads_.load(); }

 private:
  void Accept() {
    while (true) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([this, c] { Serve(c); }).detach();
    }
  }

  void Serve(int fd) {
    Conn conn(fd);
    std::string head;
    while (conn.ReadHead(&head)) {
      const std::string lower = Lower(head);
      const bool upload = head.find(" /upload/") != std::string::npos;
      const bool chunked =
          lower.find("transfer-encoding: chunked") != std::string::npos;
      uint64_t length = 0;
      if (size_t p = lower.find("content-length:"); p != std::string::npos) {
        length = std::strtoull(lower.c_str() + p + 15, nullptr, 10);
      }
      // curl asks before it sends a large body; answer at once.
      if (lower.find("expect: 100-continue") != std::string::npos &&
          !conn.Write("HTTP/1.1 100 Continue\r\n\r\n")) {
        return;
      }
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
      uint64_t got = 0;
      auto sink = [&](const char* data, size_t n) {
        if (upload) EVP_DigestUpdate(md, data, n);
        got += n;
      };
      bool ok = chunked ? conn.ReadChunked(sink) : conn.ReadBody(length, sink);
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int dn = 0;
      EVP_DigestFinal_ex(md, digest, &dn);
      EVP_MD_CTX_free(md);
      if (!ok) return;
      std::string body = upload ? "ok" : instruction_;
      if (upload) {
        uploaded_ += got;
        ++uploads_;
      }
      std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: " +
          std::string(upload ? "text/plain" : "application/json") +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
          body;
      if (!conn.Write(reply)) return;
      if (lower.find("connection: close") != std::string::npos) return;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::string instruction_;
  std::atomic<uint64_t> uploaded_{0};
  std::atomic<int> uploads_{0};
  std::thread thread_;
};

struct Run {
  double seconds = 0;
  long max_rss_kib = 0;
  int status = -1;
};

// Runs `argv` with `extra_env` added (and no KELTO_* variables of the
// caller's), output to /dev/null.
Run Spawn(const std::vector<std::string>& argv,
          const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "KELTO_", 6) != 0) env_text.emplace_back(*e);
  }
  for (const std::string& e : extra_env) env_text.push_back(e);
  std::vector<char*> args, env;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env_text)
    env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Run run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) !=
      0) {
    std::perror(args[0]);
    posix_spawn_file_actions_destroy(&actions);
    return run;
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  run.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  run.max_rss_kib = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

void WriteFile(const fs::path& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>(i * 131 + 7);
  for (uint64_t left = size; left > 0;) {
    size_t n = std::min<uint64_t>(left, block.size());
    block[0] = static_cast<char>(left);  // no two blocks alike
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// Reads a file once so that every contender finds it in the page cache.
void Warm(const fs::path& path) { Spawn({"cat", path.string()}); }

void Result(const std::string& name, double value, const std::string& target) {
  std::printf("result\t%s\t%.3f\t%s\n", name.c_str(), value, target.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t big_mib = 1024;
  int small = 10000;
  int baseline_small = 1000;
  int parallel = 8;
  std::string kelto =
      std::getenv("KELTO_BINARY") ? std::getenv("KELTO_BINARY") : "";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--big_mib" && i + 1 < argc) {
      big_mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--small" && i + 1 < argc) {
      small = std::atoi(argv[++i]);
    } else if (a == "--baseline_small" && i + 1 < argc) {
      baseline_small = std::atoi(argv[++i]);
    } else if (a == "--parallel" && i + 1 < argc) {
      parallel = std::atoi(argv[++i]);
    } else {
      kelto = a;
    }
  }
  if (kelto.empty()) {
    std::fprintf(stderr,
                 "usage: upload_bench [flags] <kelto binary> (or set "
                 "KELTO_BINARY)\n");
    return 2;
  }
  baseline_small = std::min(baseline_small, small);

  Intake intake;
  const fs::path work = fs::temp_directory_path() /
                        ("kelto-upload-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "home");
  const std::vector<std::string> env = {
      "HOME=" + (work / "home").string(),
      "KELTO_INTAKE_SERVER_ADDRESS=" + intake.URL(),
      "KELTO_PARALLEL=" + std::to_string(parallel),
  };
  auto upload = [&](const std::vector<std::string>& paths) {
    std::vector<std::string> args = {kelto,   "objects",    "upload", "--asset",
                                     "bench", "--max_size", "-1"};
    args.insert(args.end(), paths.begin(), paths.end());
    return Spawn(args, env);
  };

  // (a) One big file.
  const fs::path big = work / "big";
  WriteFile(big, big_mib << 20);
  Warm(big);
  uint64_t before = intake.uploaded_bytes();
  Run k = upload({big.string()});
  uint64_t kelto_bytes = intake.uploaded_bytes() - before;
  Run dgst = Spawn({"openssl", "dgst", "-sha256", big.string()});
  Run curl = Spawn({"curl", "-s", "-o", "/dev/null", "--data-binary",
                    "@" + big.string(), intake.URL() + "/upload/file"});
  // --data-binary reads the whole file into memory first (and refuses one
  // of 1 GiB or more); -T streams it. The floor takes the faster of the
  // two that worked.
  Run stream = Spawn({"curl", "-s", "-o", "/dev/null", "-X", "POST", "-T",
                      big.string(), intake.URL() + "/upload/file"});
  double upload_floor = -1;
  for (const Run* r : {&curl, &stream}) {
    if (r->status == 0 && (upload_floor < 0 || r->seconds < upload_floor)) {
      upload_floor = r->seconds;
    }
  }
  std::printf("(a) one file of %ju MiB:\n", static_cast<uintmax_t>(big_mib));
  std::printf("  kelto: %.3f s (exit %d, %ju body bytes), peak RSS %.1f MiB\n",
              k.seconds, k.status, static_cast<uintmax_t>(kelto_bytes),
              k.max_rss_kib / 1024.0);
  std::printf("  openssl dgst: %.3f s (exit %d)\n", dgst.seconds, dgst.status);
  std::printf(
      "  curl --data-binary: %.3f s (exit %d), curl -T: %.3f s (exit "
      "%d)\n",
      curl.seconds, curl.status, stream.seconds, stream.status);
  if (dgst.status == 0 && upload_floor > 0) {
    const double floor = dgst.seconds + upload_floor;
    std::printf("  ratio kelto/(openssl+curl): %.2f (target <= 1.15)\n",
                k.seconds / floor);
    Result("upload: big file, kelto / (openssl + curl)", k.seconds / floor,
           "<= 1.15");
  }

  // (b) Many small files.
  const fs::path dir = work / "small";
  fs::create_directories(dir);
  std::vector<std::string> small_paths;
  {
    std::string data(4096, 'x');
    for (int i = 0; i < small; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%05d", i);
      std::memcpy(data.data(), name, 5);
      std::ofstream(dir / name, std::ios::binary) << data;
      small_paths.push_back((dir / name).string());
    }
  }
  before = intake.uploads();
  Run s = upload({dir.string()});
  const int kelto_files = intake.uploads() - static_cast<int>(before);
  const double kelto_rate = s.seconds > 0 ? small / s.seconds : 0;

  // One curl per request, `parallel` files at a time.
  const std::string meta =
      "{\"asset\":{\"id\":\"bench\"},\"files\":[{\"expectedAttributes\":{"
      "\"identifiers\":[{\"sha256\":\"" +
      std::string(64, '0') + "\"}],\"size\":\"4096\"}}]}";
  std::atomic<int> next{0};
  std::atomic<int> curl_failures{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < baseline_small; i = next++) {
        Run a = Spawn({"curl", "-s", "-o", "/dev/null", "-H",
                       "Content-Type: application/json", "--data-binary", meta,
                       intake.URL() + "/v2021.05/upload"});
        Run b =
            Spawn({"curl", "-s", "-o", "/dev/null", "-F",
                   "file=@" + small_paths[i], intake.URL() + "/upload/file"});
        if (a.status != 0 || b.status != 0) ++curl_failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double curl_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  const double curl_rate = curl_seconds > 0 ? baseline_small / curl_seconds : 0;
  std::printf("(b) %d files of 4 KiB at parallel %d:\n", small, parallel);
  std::printf(
      "  kelto: %.3f s (exit %d, %d uploads), %.0f files/s, peak RSS "
      "%.1f MiB\n",
      s.seconds, s.status, kelto_files, kelto_rate, s.max_rss_kib / 1024.0);
  std::printf(
      "  curl, two per file over %d files: %.3f s (%d failed), %.0f "
      "files/s\n",
      baseline_small, curl_seconds, curl_failures.load(), curl_rate);
  if (curl_rate > 0) {
    std::printf("  ratio kelto/curl files per second: %.2f (target >= 3)\n",
                kelto_rate / curl_rate);
    Result("upload: 4 KiB files/s, kelto / curl", kelto_rate / curl_rate,
           ">= 3");
  }
  fs::remove_all(dir);

  // (c) Peak memory by file size.
  std::printf("(c) peak RSS at parallel %d:\n", parallel);
  double worst = 0;
  for (uint64_t mib : {uint64_t{1}, uint64_t{100}}) {
    const fs::path d = work / ("rss" + std::to_string(mib));
    fs::create_directories(d);
    for (int i = 0; i < 8; ++i) WriteFile(d / std::to_string(i), mib << 20);
    Run r = upload({d.string()});
    std::printf("  8 files of %ju MiB: %.1f MiB (exit %d, %.3f s)\n",
                static_cast<uintmax_t>(mib), r.max_rss_kib / 1024.0, r.status,
                r.seconds);
    worst = std::max(worst, r.max_rss_kib / 1024.0);
    fs::remove_all(d);
  }
  std::printf("  1 file of %ju MiB: %.1f MiB\n",
              static_cast<uintmax_t>(big_mib), k.max_rss_kib / 1024.0);
  worst = std::max(worst, k.max_rss_kib / 1024.0);
  std::printf("  largest: %.1f MiB (target <= 64)\n", worst);
  Result("upload: peak RSS MiB (1 MiB .. big file)", worst, "<= 64");

  fs::remove_all(work);
  return 0;
}
