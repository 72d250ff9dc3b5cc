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
#ifndef KELTO_INTAKE_HTTPINTAKE_CLIENT_CLIENT_H_
#define KELTO_INTAKE_HTTPINTAKE_CLIENT_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

 private:
  friend class ClientTestPeer;

  explicit Client(std::string base_url);

  // The one instruction the server gives for the request body `json`
  // posted to `url`, asked for under the retry policy. Fails with the last
  // attempt's error.
  errors::Result<UploadInstruction> FetchInstruction(const std::string& url,
                                                     const std::string& json);
  // Sends `file` as `file_name` as `instruction` says. Fails when the
  // instruction names a request that cannot be made, when the transfer
  // fails before the head of a 2xx reply to the whole body and when the
  // reply is not 2xx.
  errors::Error Upload(const UploadCancellation& cancellation,
                       const UploadInstruction& instruction,
                       const std::string& file_name, Reader& file);

  // A handle of the pool, or a new one, set up to check servers against the
  // trusted certificates; call `CheckRoots` first.
  void* TakeHandle();
  void ReturnHandle(void* handle);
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
  // The trusted certificates (PEM), read on the first request.
  std::once_flag roots_once_;
  errors::Result<std::string> roots_ = std::string();
};

// Joins a URL path with "/v2021.05/upload" the way path.Join does: pieces
// joined with "/", "." and ".." resolved, trailing slashes removed.
std::string JoinUploadPath(const std::string& base_path);

}  // namespace kelto::httpintake

#endif  // KELTO_INTAKE_HTTPINTAKE_CLIENT_CLIENT_H_
