// The HTTP intake client: adds one file to an asset of the platform.
//
// `AddObject` first posts the file's metadata as JSON to the intake server
// ("<base>/v2021.05/upload"), retrying with exponential backoff, and reads
// one upload instruction. When the instruction's action is "UPLOAD" it
// streams the file as multipart/form-data to the URL, with the method and
// headers, that the instruction names; any other action sends nothing.
// No auth token is sent: the asset's upload token travels in the JSON body.
//
// A `Client` is safe for concurrent `AddObject` calls; it keeps a pool of
// HTTP handles so connections are reused across files.
//
// A request that a limit of this machine stops before it goes out (no
// descriptor for its socket, no thread or descriptor for the look-up of its
// host's name, no memory) fails the call at once, naming the limit ("dial
// tcp 127.0.0.1:8080: socket: too many open files"): waiting for a retry
// would not cure it, and a caller that runs calls side by side can tell
// from `MetLimitBeforeSending` that such a call may be made again as it
// was, by a worker of its own, say.
#ifndef KELTO_INTAKE_HTTPINTAKE_CLIENT_CLIENT_H_
#define KELTO_INTAKE_HTTPINTAKE_CLIENT_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrency/room.h"
#include "base/errors/error.h"
#include "intake/httpintake/api/upload_instructions.h"
#include "intake/httpintake/client/backoff.h"
#include "intake/httpintake/client/multipart.h"

namespace orrindale::plinthwork::intake::http::api {
class File;
}

namespace kelto::httpintake {

// The error wrapped into the error of a reply that holds no instruction.
const errors::Error& ErrNoFileActions();

// Cancellation and deadline of one upload request.
struct UploadCancellation {
  // When set, the upload fails once this point in time has passed.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // When set and returning an error, the upload stops with that error.
  std::function<errors::Error()> cancelled;
};

// Limits of the requests, so that a dead or dawdling server cannot hang
// the command. An instruction attempt that passes one fails and is
// retried; an upload that passes one fails the call.
struct TransportLimits {
  // Both requests.
  std::chrono::seconds connect_timeout{30};
  // Both requests: abort when no byte moves for this long.
  std::chrono::seconds stall_timeout{120};
  // The whole instruction request, reply included: a reply that trickles in
  // keeps the stall limit content but not this one. The upload has no
  // overall limit but the caller's deadline.
  std::chrono::milliseconds request_timeout{std::chrono::minutes(5)};
};

// The longest instruction reply read; a longer one is a decoding error.
inline constexpr size_t kMaxInstructionReply = 1 << 20;

// The buffer in which the HTTP client gathers an upload's body to send it.
inline constexpr size_t kUploadBufferSize = size_t{2} << 20;

// The connections that a handle keeps open between calls: one to the
// intake server and one to the server that takes the uploads.
inline constexpr int kKeptConnections = 2;

// What one `AddObject` call in flight takes at most, for a caller that
// counts how many fit the limits of the process (base/concurrency/room.h).
// Measured with libcurl 7.88 on Linux (strace of the calls, descriptors
// and the allocator's figures sampled around the requests):
//   - threads: libcurl's look-up of a host name runs on a thread of its
//     own (none for an address or "localhost");
//   - descriptors: the socket pair with which the handle's transfers are
//     woken (2), the connections it keeps (kKeptConnections), and while a
//     name is looked up the look-up's socket pair (2) and what the C
//     library opens for it (1 measured, at most 2: its files, then a
//     socket for the name server); the look-up is over, its descriptors
//     closed, before a connection is made, whose sockets (one per address
//     family tried) are within those kept and those of the look-up;
//   - address space: the look-up thread's stack, the upload buffer, the
//     handle's state and its buffer for replies (about 30 KiB: counted as
//     64 KiB), and the TLS state of the connections kept (about 240 KiB
//     each once made, more during the handshake: 512 KiB each).
inline constexpr concurrency::SlotNeeds kCallNeeds{
    .threads = 1,
    .descriptors = 2 + kKeptConnections + 2 + 2,
    .address_space = concurrency::kThreadAddressSpace + kUploadBufferSize +
                     (64 << 10) + kKeptConnections * (512 << 10),
};

// What the calls of a client take once, beside the calls in flight: the
// trusted certificates, read on the first request and kept (the system's
// bundle and directory come to about 450 KiB: counted as 2 MiB), one
// descriptor while they are read, and the cryptography library's set-up
// for the first TLS connection (about 300 KiB measured: 1 MiB).
inline constexpr concurrency::SlotNeeds kClientNeeds{
    .threads = 0,
    .descriptors = 1,
    .address_space = (2 << 20) + (1 << 20),
};

// Whether `err`, the error of an `AddObject` call, is that of a limit of
// this machine met before any request of the call went out. The server
// has seen nothing of the call.
bool MetLimitBeforeSending(const errors::Error& err);
class Client {
 public:
  // A client for the intake server at `base_url`.
  static std::unique_ptr<Client> New(std::string base_url);
  ~Client();

  // Adds `file_to_add` (read only when the server asks for the upload) as
  // `file_meta` to the asset whose upload token is `asset_id`. Returns
  // success also when the instruction asked for no upload. Only a 2xx reply
  // to the upload is success, and once the whole file has gone out its head
  // is enough: the reply's body is not read, and its loss fails nothing. A
  // redirect is not followed and fails the call. Instruction headers that frame
  // the message or name the connection (Content-Length, Host, Proxy-* and the
  // like) are the HTTP client's own and are left out. Server text quoted in an
  // error is cut to a readable length and made safe for a terminal.
  errors::Error AddObject(
      const UploadCancellation& cancellation, Reader& file_to_add,
      const std::string& asset_id,
      const orrindale::plinthwork::intake::http::api::File& file_meta);

  // Keeps at most `handles` idle handles (and their connections) from now
  // on, for a caller that makes fewer calls at once than before: those
  // beyond are closed, now or as their calls end.
  void KeepIdleHandles(size_t handles);

 private:
  friend class ClientTestPeer;

  explicit Client(std::string base_url);

  // `AddObject`, noting in `sent` when a request is about to go out.
  errors::Error Add(
      const UploadCancellation& cancellation, Reader& file_to_add,
      const std::string& asset_id,
      const orrindale::plinthwork::intake::http::api::File& file_meta,
      bool& sent);

  // The one instruction the server gives for the request body `json`
  // posted to `url`, asked for under the retry policy. Fails with the last
  // attempt's error.
  errors::Result<UploadInstruction> FetchInstruction(const std::string& url,
                                                     const std::string& json,
                                                     bool& sent);
  // Sends `file` as `file_name` as `instruction` says. Fails when the
  // instruction names a request that cannot be made, when the transfer
  // fails before the head of a 2xx reply to the whole body and when the
  // reply is not 2xx.
  errors::Error Upload(const UploadCancellation& cancellation,
                       const UploadInstruction& instruction,
                       const std::string& file_name, Reader& file, bool& sent);

  // A handle of the pool, or a new one, set up to check servers against the
  // trusted certificates; call `CheckRoots` first. Null when there is no
  // memory for a new one.
  void* TakeHandle();
  void ReturnHandle(void* handle);
  // Closes `handle` with its connections: its request met a limit of the
  // machine, and what it holds is better given back.
  static void CloseHandle(void* handle);
  // Fails for an https `url` when the system's trusted certificates cannot
  // be read.
  errors::Error CheckRoots(const std::string& url);
  // Makes `handle` check servers against those certificates.
  void UseRoots(void* handle);

  std::string base_;
  BackoffPolicy policy_;
  BackoffEnv backoff_env_;
  TransportLimits limits_;
  std::mutex mu_;
  std::vector<void*> handles_;
  size_t idle_limit_ = SIZE_MAX;
  // The trusted certificates (PEM), read on the first request.
  std::once_flag roots_once_;
  errors::Result<std::string> roots_ = std::string();
};

// Joins a URL path with "/v2021.05/upload" the way path.Join does: pieces
// joined with "/", "." and ".." resolved, trailing slashes removed.
std::string JoinUploadPath(const std::string& base_path);

}  // namespace kelto::httpintake

#endif  // KELTO_INTAKE_HTTPINTAKE_CLIENT_CLIENT_H_
