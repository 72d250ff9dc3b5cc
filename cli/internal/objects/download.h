// `kelto objects download`: fetches objects by SHA-256 from the frontend's
// Objects service into a local directory.
//
// Each object streams chunk by chunk into a temporary file
// "_inprogress<random>_<hash>" of the target directory (created exclusively,
// owner read/write only) that is renamed to the hash once complete; on any
// failure the temporary file is removed, so the directory never holds a
// partial object under its final name. Content is checked against the
// hash while it is written, so an object that arrives whole but wrong is
// never kept under that name either.
#ifndef KELTO_CLI_INTERNAL_OBJECTS_DOWNLOAD_H_
#define KELTO_CLI_INTERNAL_OBJECTS_DOWNLOAD_H_

#include <grpcpp/impl/channel_interface.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>

#include "base/errors/error.h"
#include "base/file/directory.h"
#include "cli/internal/framework/command.h"
#include "plinthwork/frontend/api/objects.grpc.pb.h"
#include "rpc/call_context.h"

namespace kelto::cli {
class Settings;
class CallAuth;
}  // namespace kelto::cli

namespace kelto::objects {

// The download command. Its `--target_directory` default is the working
// directory as read now; when that cannot be read, a notice goes to `warn`
// and the default is ".".
std::unique_ptr<cli::framework::Command> NewDownloadCmd(
    cli::Settings& settings, std::ostream& warn = std::cerr);

// How long a download may go without receiving a byte before it gives up,
// so that a server that stalls mid-stream cannot hang the command.
inline constexpr std::chrono::milliseconds kStallLimit =
    std::chrono::minutes(2);

// How far a download came before it ended: whether another worker may take
// up one that failed, with nothing of it done twice.
struct DownloadReach {
  // Its request was handed to the library: from then on, what befalls it
  // is the object's.
  bool requested = false;
  // Its temporary file found no descriptor (the limit of the process or of
  // the system), before its request.
  bool short_of_descriptors = false;
};

// Downloads the object `sha256` from the Objects service on `channel` into
// the open `target_directory` as a file named by the hash, every step
// through its descriptor, wherever the directory is now. Fails with "%v
// already exists" when the destination (the directory's path joined with
// the hash) exists, and with the texts of the steps that fail (creating
// the temporary file, "client.GetObject(%v): %v" for a stream that could
// not be started, "io.Copy(%v): %v" for the stream or the write,
// "%q.Close(): %w", "could not rename %v: %v"). A hash that is not a
// plain file name ("", ".", "..", or holding "/" or NUL) is refused before
// anything is created or sent. A stream that brings no byte for `stall_limit`
// is given up ("no data received for %v"). When `sha256` is a digest in
// hexadecimal of either case — an MD5 (32 hex digits), a SHA-1 (40) or a
// SHA-256 (64) — content with another digest of that kind fails with
// "content does not match its MD5 (got %v)" ("SHA-1", "SHA-256"; the digest
// received, lower case) and is not kept; other texts are not checked. The
// stall limit is counted on the steady clock, or on `now` when given (a
// test's clock), and looked at by the downloading thread as it waits. An
// allocation that fails throws std::bad_alloc, the temporary file removed by
// then. How far the download came is told in `reach`, when given.
errors::Error DownloadFile(const cli::CallAuth& auth,
                           grpc::ChannelInterface& channel,
                           const std::string& sha256,
                           const file::Directory& target_directory,
                           std::chrono::milliseconds stall_limit = kStallLimit,
                           rpc::StallClock now = nullptr,
                           DownloadReach* reach = nullptr);

}  // namespace kelto::objects

#endif  // KELTO_CLI_INTERNAL_OBJECTS_DOWNLOAD_H_
