// Upload benchmark: `kelto objects upload` against a loopback intake that
// hashes every body while it streams in, compared with the floor of the
// protocol done by hand with standard tools.
//
//   upload_bench [--big_mib N] [--small N] [--baseline_small N]
//                [--parallel N] [--big_rounds N] [--small_rounds N]
//                [--rss_samples N] [kelto binary]
//
// The kelto program is taken from KELTO_BINARY (or the free argument).
// Three measurements, each row the median of repeated samples, the
// programs compared taken in turn:
//   (a) one big file (--big_mib, 1 GiB): kelto's wall time against
//       `openssl dgst -sha256 FILE` plus `curl --data-binary @FILE` to the
//       same upload endpoint (the digest is needed before the upload, so
//       that pair is the floor; `curl -T FILE` stands in when it is faster
//       or when --data-binary refuses a file that large). After a warm-up
//       round that is not counted, each of --big_rounds rounds (5) runs
//       the four once, the order rotating; the row is kelto's median over
//       the sum of openssl's and the faster curl's; target <= 1.15;
//   (b) --small files (10,000) of 4 KiB at parallel --parallel (8): files
//       per second against one curl process per request (two per file,
//       8 at a time) over --baseline_small of the files (1,000; rates
//       compare); --small_rounds rounds (3) of the two, alternating which
//       goes first; the row is the ratio of the median rates, target >= 3;
//   (c) kelto's peak RSS for 8 files of 1 MiB and 8 of 100 MiB at parallel
//       8 (--rss_samples rounds, 3, after a warm-up round), and for the big
//       file (the samples of (a)): a row per size, target <= 64 MiB.
// Every sample is printed. Memory and CPU time are those of the measured
// program alone (see bench/common/spawn.h). Each row is also printed as a
// line "result<TAB>name<TAB>value<TAB>target" for bench/run. It judges
// nothing and exits 0 once it has run.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text/strutils/fold.h"
#include "bench/common/flags.h"
#include "bench/common/loopback_listener.h"
#include "bench/common/report.h"
#include "bench/common/spawn.h"
#include "crypto/hashes/sha256.h"

namespace {

namespace fs = std::filesystem;
using ::kelto::bench::Measure;
using ::kelto::bench::Median;
using ::kelto::bench::PrintFailedResult;
using ::kelto::bench::PrintResult;
using ::kelto::bench::PrintSample;
using ::kelto::bench::PrintSampleHeader;
using ::kelto::bench::Run;
using ::kelto::bench::Spawn;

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

// The intake's two endpoints on 127.0.0.1, one thread per connection with
// keep-alive: "/v2021.05/upload" answers one UPLOAD instruction that
// points at "/upload/file", which hashes the body as it streams in.
class Intake {
 public:
  Intake() {
    instruction_ = "{\"fileActions\":[{\"uploadUrl\":\"" + URL() +
                   "/upload/file\",\"fileField\":\"file\",\"method\":\"POST\","
                   "\"action\":\"UPLOAD\"}]}";
    listener_.Start([this](int c) {
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([this, c] { Serve(c); }).detach();
    });
  }
  std::string URL() const { return listener_.url(); }
  uint64_t uploaded_bytes() const { return uploaded_.load(); }
  int uploads() const { return uploads_.load(); }

 private:
  void Serve(int fd) {
    Conn conn(fd);
    std::string head;
    while (conn.ReadHead(&head)) {
      const std::string lower = ::kelto::strutils::ToLowerAscii(head);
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
      // The digest goes unused: computing it is the work a real intake does
      // for every byte it takes in.
      ::kelto::hashes::Sha256 sha;
      uint64_t got = 0;
      auto sink = [&](const char* data, size_t n) {
        if (upload) sha.Update(std::string_view(data, n));
        got += n;
      };
      bool ok = chunked ? conn.ReadChunked(sink) : conn.ReadBody(length, sink);
      (void)sha.Finish();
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

  std::string instruction_;
  std::atomic<uint64_t> uploaded_{0};
  std::atomic<int> uploads_{0};
  // Last, so that it stops accepting before the rest is gone.
  ::kelto::bench::LoopbackListener listener_;
};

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

// One program of a comparison and its samples.
struct Contender {
  std::string name;
  std::function<Run()> run;  // runs it once; status 0 when it did its work
  std::vector<Run> samples;
  bool failed = false;  // a sample failed; it runs no more

  std::vector<double> Values(double Run::*field) const {
    std::vector<double> v;
    for (const Run& r : samples) v.push_back(r.*field);
    return v;
  }
  double MedianOf(double Run::*field) const { return Median(Values(field)); }
};

std::string RoundName(int round) {
  return round == 0 ? "warm" : std::to_string(round);
}

// Runs `rounds` rounds of `contenders` after one warm-up round that is not
// counted, the order rotating from round to round so that no contender
// always runs first; prints every sample.
void RunRounds(std::vector<Contender>& contenders, int rounds) {
  PrintSampleHeader();
  for (int round = 0; round <= rounds; ++round) {
    for (size_t k = 0; k < contenders.size(); ++k) {
      Contender& c = contenders[(k + round) % contenders.size()];
      if (c.failed) continue;
      Run r = c.run();
      PrintSample(RoundName(round), c.name, r);
      if (!r.ok()) c.failed = true;
      if (round > 0) c.samples.push_back(r);
    }
  }
}

std::string MedianOf(int n) { return "(median of " + std::to_string(n) + ")"; }

}  // namespace

int main(int argc, char** argv) {
  size_t big_mib = 1024;
  int small = 10000;
  int baseline_small = 1000;
  int parallel = 8;
  int big_rounds = 5;
  int small_rounds = 3;
  int rss_samples = 3;
  ::kelto::bench::Flags flags;
  flags.Size("--big_mib", &big_mib);
  flags.Int("--small", &small);
  flags.Int("--baseline_small", &baseline_small);
  flags.Count("--parallel", &parallel);
  flags.Count("--big_rounds", &big_rounds);
  flags.Count("--small_rounds", &small_rounds);
  flags.Count("--rss_samples", &rss_samples);
  std::vector<std::string> free;
  const std::string kelto =
      flags.Parse(argc, argv, &free) ? ::kelto::bench::KeltoBinary(free) : "";
  if (kelto.empty() || big_mib == 0 || small <= 0) {
    std::fprintf(stderr,
                 "usage: upload_bench [--big_mib N] [--small N] "
                 "[--baseline_small N] [--parallel N] [--big_rounds N] "
                 "[--small_rounds N] [--rss_samples N] <kelto binary> (or "
                 "set KELTO_BINARY)\n");
    return 2;
  }
  baseline_small = std::max(1, std::min(baseline_small, small));

  Intake intake;
  const fs::path work = fs::temp_directory_path() /
                        ("kelto-upload-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "home");
  const std::vector<std::string> kelto_env = ::kelto::bench::BenchEnv({
      "HOME=" + (work / "home").string(),
      "KELTO_INTAKE_SERVER_ADDRESS=" + intake.URL(),
      "KELTO_PARALLEL=" + std::to_string(parallel),
  });
  const std::vector<std::string> env = ::kelto::bench::BenchEnv();
  // An upload by kelto of `paths`; it succeeds when it exits 0 and the
  // intake received `files` files.
  auto upload = [&](const std::vector<std::string>& paths, int files) {
    std::vector<std::string> args = {kelto,   "objects",    "upload", "--asset",
                                     "bench", "--max_size", "-1"};
    args.insert(args.end(), paths.begin(), paths.end());
    const int before = intake.uploads();
    Run r = Measure(args, kelto_env);
    if (r.ok() && intake.uploads() - before != files) r.status = -1;
    return r;
  };

  // (a) One big file.
  const fs::path big = work / "big";
  const uint64_t big_size = big_mib << 20;
  WriteFile(big, big_size);
  Spawn({"cat", big.string()}, env);  // into the page cache for everyone
  // A curl upload of the big file, which must deliver all of it.
  auto curl_upload = [&](std::vector<std::string> args) {
    const uint64_t before = intake.uploaded_bytes();
    Run r = Measure(args, env);
    if (r.ok() && intake.uploaded_bytes() - before != big_size) r.status = -1;
    return r;
  };
  const std::string file_url = intake.URL() + "/upload/file";
  // --data-binary reads the whole file into memory first (and refuses one
  // of 1 GiB or more); -T streams it. The floor takes the faster of the
  // two that work.
  std::vector<Contender> big_contenders = {
      {"kelto", [&] { return upload({big.string()}, 1); }},
      {"openssl dgst",
       [&] {
         return Measure({"openssl", "dgst", "-sha256", big.string()}, env);
       }},
      {"curl --data-binary",
       [&] {
         return curl_upload({"curl", "-s", "-o", "/dev/null", "--data-binary",
                             "@" + big.string(), file_url});
       }},
      {"curl -T",
       [&] {
         return curl_upload({"curl", "-s", "-o", "/dev/null", "-X", "POST",
                             "-T", big.string(), file_url});
       }},
  };
  std::printf("(a) one file of %ju MiB, %d rounds after a warm-up round:\n",
              static_cast<uintmax_t>(big_mib), big_rounds);
  RunRounds(big_contenders, big_rounds);
  const Contender& k = big_contenders[0];
  const Contender& dgst = big_contenders[1];
  double curl_floor = -1;
  for (size_t i = 2; i < big_contenders.size(); ++i) {
    const Contender& c = big_contenders[i];
    if (c.failed) continue;
    const double m = c.MedianOf(&Run::wall);
    std::printf("  median %s: %.3f s\n", c.name.c_str(), m);
    if (curl_floor < 0 || m < curl_floor) curl_floor = m;
  }
  const std::string big_rows = std::to_string(big_mib) + " MiB file";
  const std::string ratio_name = "upload: one " + big_rows +
                                 ", kelto / (openssl + curl) " +
                                 MedianOf(big_rounds);
  if (k.failed || dgst.failed || curl_floor <= 0) {
    std::printf("  some runs failed; no ratio\n");
    PrintFailedResult(ratio_name, "<= 1.15");
  } else {
    const double floor = dgst.MedianOf(&Run::wall) + curl_floor;
    std::printf(
        "  median kelto: %.3f s, median openssl dgst: %.3f s; ratio "
        "kelto/(openssl+curl): %.3f (target <= 1.15)\n",
        k.MedianOf(&Run::wall), dgst.MedianOf(&Run::wall),
        k.MedianOf(&Run::wall) / floor);
    PrintResult(ratio_name, k.MedianOf(&Run::wall) / floor, "<= 1.15");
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
  // One curl per request, `parallel` files at a time.
  const std::string meta =
      "{\"asset\":{\"id\":\"bench\"},\"files\":[{\"expectedAttributes\":{"
      "\"identifiers\":[{\"sha256\":\"" +
      std::string(64, '0') + "\"}],\"size\":\"4096\"}}]}";
  auto curl_baseline = [&] {
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    const int before = intake.uploads();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < parallel; ++t) {
      threads.emplace_back([&] {
        for (int i = next++; i < baseline_small; i = next++) {
          Run a = Spawn({"curl", "-s", "-o", "/dev/null", "-H",
                         "Content-Type: application/json", "--data-binary",
                         meta, intake.URL() + "/v2021.05/upload"},
                        env);
          Run b = Spawn({"curl", "-s", "-o", "/dev/null", "-F",
                         "file=@" + small_paths[i], file_url},
                        env);
          if (!a.ok() || !b.ok()) ++failures;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    Run r;
    r.wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    r.status =
        failures == 0 && intake.uploads() - before == baseline_small ? 0 : 1;
    return r;
  };
  std::printf(
      "(b) %d files of 4 KiB at parallel %d (curl: two processes per file, "
      "over %d of the files), %d rounds:\n",
      small, parallel, baseline_small, small_rounds);
  std::vector<double> kelto_rates, curl_rates;
  bool small_failed = false;
  PrintSampleHeader();
  for (int round = 1; round <= small_rounds && !small_failed; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn + round) % 2 == 0) {
        Run r = upload({dir.string()}, small);
        const double rate = r.wall > 0 ? small / r.wall : 0;
        PrintSample(RoundName(round), "kelto", r,
                    "  " + std::to_string(static_cast<int>(rate)) + " files/s");
        small_failed = small_failed || !r.ok();
        kelto_rates.push_back(rate);
      } else {
        Run r = curl_baseline();
        const double rate = r.wall > 0 ? baseline_small / r.wall : 0;
        PrintSample(RoundName(round), "curl", r,
                    "  " + std::to_string(static_cast<int>(rate)) + " files/s");
        small_failed = small_failed || !r.ok();
        curl_rates.push_back(rate);
      }
    }
  }
  const std::string small_name =
      "upload: 4 KiB files/s, kelto / curl " + MedianOf(small_rounds);
  if (small_failed) {
    PrintFailedResult(small_name, ">= 3");
  } else {
    std::printf(
        "  median kelto: %.0f files/s, median curl: %.0f files/s; ratio "
        "%.2f (target >= 3)\n",
        Median(kelto_rates), Median(curl_rates),
        Median(kelto_rates) / Median(curl_rates));
    PrintResult(small_name, Median(kelto_rates) / Median(curl_rates), ">= 3");
  }
  fs::remove_all(dir);

  // (c) Peak memory by file size: the big file's from (a), and 8 files of
  // each of the other sizes, the sizes taken in turn.
  std::vector<Contender> rss_contenders;
  for (uint64_t mib : {uint64_t{1}, uint64_t{100}}) {
    const fs::path d = work / ("rss" + std::to_string(mib));
    fs::create_directories(d);
    for (int i = 0; i < 8; ++i) WriteFile(d / std::to_string(i), mib << 20);
    rss_contenders.push_back(
        {"8 files of " + std::to_string(mib) + " MiB",
         [&upload, d] { return upload({d.string()}, 8); }});
  }
  std::printf("(c) peak RSS at parallel %d, %d rounds:\n", parallel,
              rss_samples);
  RunRounds(rss_contenders, rss_samples);
  rss_contenders.push_back(k);
  rss_contenders.back().name = "one " + big_rows;
  for (const Contender& c : rss_contenders) {
    const int n = static_cast<int>(c.samples.size());
    const std::string name =
        "upload: peak RSS MiB, " + c.name + " " + MedianOf(c.failed ? 0 : n);
    if (c.failed) {
      PrintFailedResult(name, "<= 64");
      continue;
    }
    std::printf("  median %s: %.1f MiB (target <= 64)\n", c.name.c_str(),
                c.MedianOf(&Run::rss_mib));
    PrintResult(name, c.MedianOf(&Run::rss_mib), "<= 64");
  }

  fs::remove_all(work);
  return 0;
}
