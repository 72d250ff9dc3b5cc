/*
 * Runs a Python HTTP/2 server as a child process and reads back what it logged. The scripted reply
 * goes to the child as one JSON argument, and the child's first line of output tells that it is
 * ready and, for IP listeners, on which port. The pipe to its standard input stays open for the
 * object's life, since closing it is the signal to exit. Everything observed comes back through a
 * log file of one JSON value a line, which the accessors read afresh on each call.
 */
#include "testing/rawh2/raw_h2_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/errors/os_error.h"

namespace kelto::rawh2 {
namespace {

// Debian's interpreter, which the python3-h2 package serves: a python3
// earlier on the PATH may have modules of its own.
constexpr char kPython[] = "/usr/bin/python3";

// Without KELTO_SOURCE_DIR the path is relative to the working directory, which the child
// inherits, so the check in Unavailable() and the interpreter look at the same file.
std::string Script() {
  const char* source = std::getenv("KELTO_SOURCE_DIR");
  return std::string(source == nullptr ? "." : source) +
         "/testing/rawh2/raw_h2_server.py";
}

// Pairs in an array, not a JSON object, keep the order of the headers and repeated names; no
// headers give [] and not null.
nlohmann::json Pairs(const Headers& headers) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, value] : headers) out.push_back({name, value});
  return out;
}

// Hex, because a JSON string must be UTF-8 and the data may be any bytes. The loop variable is
// unsigned so that the shift gives an index of 0 to 15: byte 0xf3 becomes "f3".
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Runs `argv` with standard input and output on pipes; the parent's ends
// in `*in` and `*out`.
errors::Result<pid_t> Spawn(std::vector<std::string> argv, int* in, int* out) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps these ends out of other children; one that inherited the write end of the
  // input would keep the server from ever seeing its input close.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return errors::Errno(errno);
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return errors::Errno(e);
  }
  // Built before the fork, as the child of a threaded process should not allocate. The pointers
  // lead into `argv`, this function's own copy.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    execv(args[0], args.data());
    // Reached only when execv fails. The parent gets a pid all the same and learns of it as output
    // that ends without a line.
    _exit(127);
  }
  // Saved before the closes can change it. The parent must drop its copy of the output's write
  // end, or ReadLine would never meet the end when the child dies.
  int e = errno;
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (pid < 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return errors::Errno(e);
  }
  *in = in_pipe[1];
  *out = out_pipe[0];
  return pid;
}

// What the child prints up to its end or the first line end. No time
// limit: a loaded machine may take long to start the interpreter, and the
// child either prints or exits.
std::string ReadLine(int fd) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  // The line end is kept, so callers can tell a whole line from the output of a child that died
  // midway.
  return line;
}

// Takes over `stdin_fd` and always reaps the child: up to 100 polls 20 ms apart, about two
// seconds, then SIGKILL and a wait that blocks.
void Stop(pid_t pid, int stdin_fd) {
  ::close(stdin_fd);
  int status = 0;
  // The server exits as its input closes; one that does not is killed.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

const char* FirstName(First first) {
  switch (first) {
    case First::kAnswer:
      return "answer";
    case First::kGoAwayUntaken:
      return "goaway-untaken";
    case First::kRefuse:
      return "refuse";
    case First::kGoAwayTaken:
      return "goaway-taken";
    case First::kHeadersThenGoAwayUntaken:
      return "headers-goaway-untaken";
    case First::kHeadersThenRefuse:
      return "headers-refuse";
  }
  return "answer";
}

std::string TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// A new empty file for the server's log, in the temporary directory.
errors::Result<std::string> NewLog() {
  // mkstemp writes the chosen name over the X's in place, so `path` then names the real file.
  std::string path = TempDir() + "/raw_h2_log.XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) return errors::OsError("mkstemp", path, errno);
  ::close(fd);
  return path;
}

}  // namespace

errors::Result<std::unique_ptr<RawH2Server>> RawH2Server::Start(
    const Reply& reply) {
  // Checked before anything is created, so a failure here leaves nothing to remove.
  RETURN_IF_ERROR(Unavailable());
  ASSIGN_OR_RETURN(std::string log_path, NewLog());
  // The socket file's directory, or the abstract name.
  std::string socket_dir;
  std::string listen = "ipv4";
  std::string address;
  switch (reply.listen) {
    case Listen::kIpv4:
      break;
    case Listen::kIpv6:
      listen = "ipv6";
      break;
    case Listen::kUnix: {
      socket_dir = TempDir() + "/raw_h2_sock.XXXXXX";
      if (::mkdtemp(socket_dir.data()) == nullptr) {
        const int e = errno;
        ::unlink(log_path.c_str());
        return errors::OsError("mkdtemp", socket_dir, e);
      }
      address = socket_dir + "/h2.sock";
      listen = "unix:" + address;
      break;
    }
    // A log named "raw_h2_log.Ab12Cd" gives "kelto-raw-h2-Ab12Cd". No file stands behind the name,
    // so `socket_dir` stays empty and nothing is unlinked for it.
    case Listen::kUnixAbstract:
      // The log file's random part makes the name the test's own.
      address = "kelto-raw-h2-" + log_path.substr(log_path.rfind('.') + 1);
      listen = "unix-abstract:" + address;
      break;
  }
  // Cleans up for the failures below, until the returned object owns these paths. The socket goes
  // first, as rmdir takes only an empty directory.
  auto discard = [&] {
    ::unlink(log_path.c_str());
    if (!socket_dir.empty()) {
      ::unlink(address.c_str());
      ::rmdir(socket_dir.c_str());
    }
  };
  // Trailers that are not set become null, which the script can tell from an empty list, [].
  nlohmann::json spec = {
      {"headers", Pairs(reply.headers)},
      {"data", Hex(reply.data)},
      {"trailers", reply.trailers ? Pairs(*reply.trailers) : nullptr},
      {"silence", reply.silence},
      {"first", FirstName(reply.first)},
      {"count", reply.first_count},
      {"drain", reply.drain_connections},
      {"hold", reply.hold_connections},
      {"hold_ms", reply.hold_for.count()},
      {"at_headers", reply.at_headers},
      {"give_window", reply.give_window},
      {"listen", listen},
      {"log", log_path},
  };
  int in = -1, out = -1;
  errors::Result<pid_t> pid =
      Spawn({kPython, Script(), spec.dump()}, &in, &out);
  if (!pid.ok()) {
    discard();
    return pid.error();
  }
  std::string line = ReadLine(out);
  ::close(out);
  const bool port_chosen =
      reply.listen == Listen::kIpv4 || reply.listen == Listen::kIpv6;
  const int port = std::atoi(line.c_str());
  // "43127\n" gives port 43127, while "43127" without its line end is refused. For Unix sockets
  // any whole line will do, as the address is already known.
  if (line.empty() || line.back() != '\n' || (port_chosen && port <= 0)) {
    Stop(*pid, in);
    discard();
    return errors::Errorf(
        "the raw HTTP/2 server did not start (printed \"{}\")", line);
  }
  if (reply.listen == Listen::kIpv4) {
    address = "127.0.0.1:" + std::to_string(port);
  } else if (reply.listen == Listen::kIpv6) {
    address = "[::1]:" + std::to_string(port);
  }
  return std::unique_ptr<RawH2Server>(
      new RawH2Server(*pid, in, std::move(address), std::move(log_path),
                      std::move(socket_dir)));
}

// The server is stopped first, so that it no longer uses the files being removed. `address_` is a
// path only when `socket_dir_` is set.
RawH2Server::~RawH2Server() {
  Stop(pid_, stdin_fd_);
  ::unlink(log_path_.c_str());
  if (!socket_dir_.empty()) {
    ::unlink(address_.c_str());
    ::rmdir(socket_dir_.c_str());
  }
}

// Compares exactly and returns the first of repeated headers; HTTP/2 names are lowercase, so
// `name` must be too.
std::optional<std::string> RawH2Server::Request::Header(
    std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::vector<RawH2Server::Request> RawH2Server::Requests() const {
  std::vector<Request> requests;
  std::ifstream in(log_path_);
  for (std::string line; std::getline(in, line);) {
    // A line still being written is not one yet.
    const nlohmann::json logged =
        nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    // Skips lines of other kinds as well as a half-written last one, which a later call will find
    // complete.
    if (logged.is_discarded() || !logged.contains("got")) continue;
    Request& request = requests.emplace_back();
    request.got = logged.at("got").get<std::string>();
    for (const auto& pair : logged.at("headers")) {
      request.headers.emplace_back(pair.at(0).get<std::string>(),
                                   pair.at(1).get<std::string>());
    }
  }
  return requests;
}

std::vector<int> RawH2Server::Resets() const {
  std::vector<int> resets;
  std::ifstream in(log_path_);
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json logged =
        nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (logged.is_discarded() || !logged.contains("reset")) continue;
    resets.push_back(logged.at("reset").get<int>());
  }
  return resets;
}

std::vector<std::string> RawH2Server::Connections() const {
  std::vector<std::string> connections;
  std::ifstream in(log_path_);
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json logged =
        nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (logged.is_discarded() || !logged.contains("connection")) continue;
    connections.push_back(logged.at("connection").get<std::string>());
  }
  return connections;
}

// An OK result means that the server can run. The import is really tried, in the same interpreter
// that Start() uses.
errors::Error Unavailable() {
  // Run outside the build's tests, without the source tree named, the
  // script is not at hand either.
  if (const std::string script = Script();
      ::access(script.c_str(), R_OK) != 0) {
    return errors::OsError("access", script, errno);
  }
  int in = -1, out = -1;
  errors::Result<pid_t> pid =
      Spawn({kPython, "-c", "import h2.connection; print('ok', flush=True)"},
            &in, &out);
  if (!pid.ok()) {
    return errors::Errorf("{} cannot run: {}", kPython, pid.error());
  }
  std::string line = ReadLine(out);
  ::close(out);
  ::close(in);
  int status = 0;
  // Only reaps the child; the printed line decides, not the exit status.
  waitpid(*pid, &status, 0);
  if (line != "ok\n") {
    return errors::Errorf("{} cannot import h2 (Debian's python3-h2)", kPython);
  }
  return errors::OK();
}

// Flag byte 0 for an uncompressed message, then the length in four bytes, highest first: 300 bytes
// give 00 00 00 01 2c. The size must fit in 32 bits.
std::string GrpcFrame(std::string_view message) {
  std::string out(5, '\0');
  uint32_t n = static_cast<uint32_t>(message.size());
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  out.append(message);
  return out;
}

}  // namespace kelto::rawh2
