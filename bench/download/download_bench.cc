// Download benchmark: kelto against a loopback server that streams
// generated objects, compared with curl fetching the same bytes over HTTP.
//
//   download_bench [--size_mib N] [--small N] [--parallel N]
//
// The kelto program is taken from KELTO_BINARY (or the first free argument).
// It prints the wall time of each run, the ratio of kelto's time to curl's
// (target <= 1.2) and kelto's peak resident memory (target <= 64 MiB). It
// is a measurement, not a test: it judges nothing and always exits 0 once
// the runs have happened.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plinthwork/frontend/api/objects.grpc.pb.h"

extern char** environ;

namespace {

namespace fe = ::orrindale::plinthwork::frontend::api;
namespace fs = std::filesystem;

constexpr size_t kChunk = 1 << 20;
constexpr size_t kSmallSize = 4096;

// Objects named "big..." are `big_size` bytes, all others kSmallSize, sent
// in chunks of 1 MiB made once.
class Objects final : public fe::Objects::Service {
 public:
  explicit Objects(size_t big_size) : big_size_(big_size) {
    chunk_.mutable_data()->assign(kChunk, 'k');
  }
  grpc::Status GetObject(grpc::ServerContext*,
                         const fe::EnvironmentObjectId* request,
                         grpc::ServerWriter<fe::ObjectChunk>* writer) override {
    size_t left =
        request->sha256().rfind("big", 0) == 0 ? big_size_ : kSmallSize;
    fe::ObjectChunk last;
    while (left >= kChunk) {
      if (!writer->Write(chunk_)) return grpc::Status::CANCELLED;
      left -= kChunk;
    }
    if (left > 0) {
      last.mutable_data()->assign(left, 'k');
      writer->Write(last);
    }
    return grpc::Status::OK;
  }

 private:
  size_t big_size_;
  fe::ObjectChunk chunk_;
};

// Serves `size` bytes to every HTTP request, one connection at a time.
class HttpServer {
 public:
  explicit HttpServer(size_t size) : size_(size) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~HttpServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void Loop() {
    std::string buf(kChunk, 'k');
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char req[4096];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, req, sizeof req);
        if (n <= 0) break;
        head.append(req, static_cast<size_t>(n));
      }
      std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) +
          "\r\nConnection: close\r\n\r\n";
      bool ok = write(c, reply.data(), reply.size()) > 0;
      for (size_t left = size_; ok && left > 0;) {
        size_t n = std::min(left, buf.size());
        ssize_t w = write(c, buf.data(), n);
        if (w <= 0) break;
        left -= static_cast<size_t>(w);
      }
      close(c);
    }
  }

  size_t size_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Run {
  double seconds = 0;
  long max_rss_kib = 0;
  int status = -1;
};

// Runs `argv` with `extra_env` added, output to /dev/null.
Run Spawn(const std::vector<std::string>& argv,
          const std::vector<std::string>& extra_env) {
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
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  Run run;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) !=
      0) {
    std::perror(args[0]);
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

}  // namespace

// `--client <port> <bdp 0|1>`: reads the big object over a plain channel to
// a file, so that the transport's own cost can be told from kelto's.
int Client(const std::string& port, bool bdp, const std::string& out_path) {
  grpc::ChannelArguments args;
  if (!bdp) {
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 4 << 20);
  }
  auto channel = grpc::CreateCustomChannel(
      "127.0.0.1:" + port, grpc::InsecureChannelCredentials(), args);
  auto stub = fe::Objects::NewStub(channel);
  grpc::ClientContext context;
  fe::EnvironmentObjectId request;
  request.set_sha256("big-object");
  auto reader = stub->GetObject(&context, request);
  int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  fe::ObjectChunk chunk;
  while (reader->Read(&chunk)) {
    if (write(fd, chunk.data().data(), chunk.data().size()) < 0) return 1;
  }
  close(fd);
  return reader->Finish().ok() ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--client") {
    return Client(argv[2], std::string(argv[3]) == "1", argv[4]);
  }
  size_t size_mib = 1024;
  int small = 1000;
  int parallel = 8;
  std::string kelto =
      std::getenv("KELTO_BINARY") ? std::getenv("KELTO_BINARY") : "";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--size_mib" && i + 1 < argc) {
      size_mib = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--small" && i + 1 < argc) {
      small = std::atoi(argv[++i]);
    } else if (a == "--parallel" && i + 1 < argc) {
      parallel = std::atoi(argv[++i]);
    } else {
      kelto = a;
    }
  }
  if (kelto.empty()) {
    std::fprintf(
        stderr,
        "usage: download_bench [flags] <kelto binary> (or set KELTO_BINARY)\n");
    return 2;
  }
  size_t size = size_mib * kChunk;

  Objects service(size);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                           &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  HttpServer http(size);

  fs::path work = fs::temp_directory_path() /
                  ("kelto-download-bench-" + std::to_string(getpid()));
  fs::create_directories(work / "home");
  std::vector<std::string> env = {
      "HOME=" + (work / "home").string(),
      "KELTO_PLAINTEXT=true",
      "KELTO_AUTH_TOKEN=bench",
      "KELTO_PLINTHWORK_FRONTEND_ADDRESS=127.0.0.1:" + std::to_string(port),
      "KELTO_PARALLEL=" + std::to_string(parallel),
  };

  auto fresh = [&](const std::string& name) {
    fs::path dir = work / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  };

  fs::path big_dir = fresh("big");
  Run k = Spawn(
      {kelto, "objects", "download", "-t", big_dir.string(), "big-object"},
      env);
  std::error_code ec;
  uintmax_t got = fs::file_size(big_dir / "big-object", ec);
  fs::path curl_dir = fresh("curl");
  Run c = Spawn({"curl", "-s", "-o", (curl_dir / "object").string(),
                 "http://127.0.0.1:" + std::to_string(http.port()) + "/"},
                {});
  std::printf("one object of %zu MiB in 1 MiB chunks:\n", size_mib);
  std::printf(
      "  kelto: %.3f s (exit %d, %ju bytes), peak RSS %.1f MiB (target <= "
      "64)\n",
      k.seconds, k.status, got, k.max_rss_kib / 1024.0);
  std::printf("  curl:  %.3f s (exit %d)\n", c.seconds, c.status);
  if (c.seconds > 0) {
    std::printf("  ratio kelto/curl: %.2f (target <= 1.2)\n",
                k.seconds / c.seconds);
  }
  for (int bdp = 1; bdp >= 0; --bdp) {
    fs::path plain_dir = fresh("plain");
    Run p = Spawn({fs::read_symlink("/proc/self/exe").string(), "--client",
                   std::to_string(port), std::to_string(bdp),
                   (plain_dir / "object").string()},
                  {});
    std::printf(
        "  plain gRPC client (BDP probing %s): %.3f s (exit %d), peak RSS "
        "%.1f MiB\n",
        bdp ? "on" : "off", p.seconds, p.status, p.max_rss_kib / 1024.0);
  }
  fresh("plain");
  fresh("curl");
  fresh("big");

  fs::path small_dir = fresh("small");
  fs::path list = work / "list.txt";
  {
    std::ofstream out(list);
    for (int i = 0; i < small; ++i) out << "small-" << i << "\n";
  }
  Run s = Spawn({kelto, "objects", "download", "-t", small_dir.string(), "-f",
                 list.string()},
                env);
  size_t files = 0;
  for (auto it = fs::directory_iterator(small_dir);
       it != fs::directory_iterator(); ++it)
    ++files;
  std::printf("%d objects of %zu bytes at parallel %d:\n", small, kSmallSize,
              parallel);
  std::printf(
      "  kelto: %.3f s (exit %d, %zu files), %.0f objects/s, peak RSS %.1f "
      "MiB\n",
      s.seconds, s.status, files, s.seconds > 0 ? small / s.seconds : 0.0,
      s.max_rss_kib / 1024.0);

  fs::remove_all(work);
  server->Shutdown();
  return 0;
}
