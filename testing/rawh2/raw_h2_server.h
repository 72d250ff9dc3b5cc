// A loopback HTTP/2 server that answers every call with one hand-made
// reply, for end-to-end tests of replies that no well-behaved gRPC server
// sends: a message cut short by the end of the stream, trailers without a
// status, header values that are not valid metadata. Its first requests
// may get a refusal of the transport's instead (`First`), and it logs every
// request it receives with its headers (`Requests`).
//
//   RawH2Server::Reply reply;
//   reply.headers = {{":status", "200"}, {"content-type", "application/grpc"}};
//   reply.data = GrpcFrame(message.SerializeAsString());
//   reply.trailers = {{"grpc-status", "0"}};
//   errors::Result<std::unique_ptr<RawH2Server>> server =
//       RawH2Server::Start(reply);
//   ... kelto against (*server)->address() ...
//
// The server is testing/rawh2/raw_h2_server.py run by Debian's python3 with
// its python3-h2 module. It listens on 127.0.0.1 on a port of the system's
// choice and ends when its standard input closes: when the object goes, or
// the test program with it, however it ends.
#ifndef KELTO_TESTING_RAWH2_RAW_H2_SERVER_H_
#define KELTO_TESTING_RAWH2_RAW_H2_SERVER_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"

namespace kelto::rawh2 {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the first requests that the server receives get.
enum class First {
  kAnswer,  // the reply, as every other request
  // A GOAWAY that names no stream as taken (last stream id 0), then the
  // connection closed.
  kGoAwayUntaken,
  // Its stream reset with REFUSED_STREAM; the connection stays.
  kRefuse,
  // A GOAWAY that names its stream as taken, then the connection closed
  // without a reply.
  kGoAwayTaken,
  // The reply's headers, then what `kGoAwayUntaken` or `kRefuse` sends.
  kHeadersThenGoAwayUntaken,
  kHeadersThenRefuse,
};

// Where the server listens.
enum class Listen {
  kIpv4,          // 127.0.0.1, a port of the system's choice
  kIpv6,          // ::1, a port of the system's choice
  kUnix,          // a socket file in a new temporary directory
  kUnixAbstract,  // a name of its own in the abstract namespace
};

class RawH2Server {
 public:
  struct Reply {
    Headers headers;   // sent as given, pseudo-headers included
    std::string data;  // the body, raw; under 64 KiB
    // Sent as a last HEADERS frame; without, the data ends the stream.
    std::optional<Headers> trailers;
    First first = First::kAnswer;
    // How many of the first requests get `first`.
    int first_count = 1;
    // How many of the first connections are drained as they open: the
    // server's SETTINGS and a GOAWAY that names no stream as taken, in one
    // write, before any request is read; then the connection is closed.
    int drain_connections = 0;
    // How many of the first connections that are not drained are held:
    // they allow one stream at a time, take its request without answering
    // it ("held"), and close the socket `hold_for` after its headers came,
    // without a GOAWAY. The requests queued behind it never reach the
    // server; a stream that the client opened beside it before it knew of
    // the limit is refused (REFUSED_STREAM, "refuse").
    int hold_connections = 0;
    std::chrono::milliseconds hold_for{500};
    // Whether a request that gets other than the reply gets it as soon as
    // its HEADERS came, before its body; otherwise at its end.
    bool at_headers = false;
    // Whether the flow-control window of a request's body is given back as
    // it comes. Without, a request of more than 64 KiB never comes whole.
    bool give_window = false;
    Listen listen = Listen::kIpv4;
    // Whether nothing follows the data: neither the trailers nor the end
    // of the stream.
    bool silence = false;
  };

  // Starts the server. Fails when it cannot run here; `Unavailable` tells
  // whether that is for want of its script or of python3-h2.
  static errors::Result<std::unique_ptr<RawH2Server>> Start(const Reply& reply);

  ~RawH2Server();
  RawH2Server(const RawH2Server&) = delete;
  RawH2Server& operator=(const RawH2Server&) = delete;

  // "127.0.0.1:<port>", "[::1]:<port>", the socket file's path, or the
  // abstract name, as `Reply::listen` says.
  const std::string& address() const { return address_; }

  // A request received whole, logged before anything was sent back.
  struct Request {
    // What it got: "answer", "goaway-untaken", "refuse", "goaway-taken",
    // "headers-goaway-untaken", "headers-refuse", "drained" for one that
    // came on a drained connection all the same, "held" for one taken
    // unanswered on a held connection, or "unended" for one whose
    // message came without the end of the client's side (its stream reset
    // with PROTOCOL_ERROR then, rather than waited on).
    std::string got;
    Headers headers;  // as received, pseudo-headers included

    // The value of its first header `name`; none when it has none.
    std::optional<std::string> Header(std::string_view name) const;
  };

  // The requests received so far, in order.
  std::vector<Request> Requests() const;
  // The connections opened so far, in order: "drained", "held" or "open".
  std::vector<std::string> Connections() const;
  // The HTTP/2 error codes of the streams that the client reset so far, in
  // order (8 for CANCEL).
  std::vector<int> Resets() const;

 private:
  RawH2Server(pid_t pid, int stdin_fd, std::string address,
              std::string log_path, std::string socket_dir)
      : pid_(pid),
        stdin_fd_(stdin_fd),
        address_(std::move(address)),
        log_path_(std::move(log_path)),
        socket_dir_(std::move(socket_dir)) {}

  pid_t pid_;
  int stdin_fd_;
  std::string address_;
  std::string log_path_;
  // The directory of a socket file, removed with it; empty for a port.
  std::string socket_dir_;
};

// Why the server cannot run here (its script not found under
// $KELTO_SOURCE_DIR, which the build's tests set, no python3, or no h2
// module for it), or OK. `RawH2Server::Start` fails with it.
errors::Error Unavailable();

// `message` as one gRPC message on the wire: the uncompressed flag and the
// length, then the bytes.
std::string GrpcFrame(std::string_view message);

}  // namespace kelto::rawh2

#endif  // KELTO_TESTING_RAWH2_RAW_H2_SERVER_H_
