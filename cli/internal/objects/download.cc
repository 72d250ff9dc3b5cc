#include "cli/internal/objects/download.h"

#include <fcntl.h>
#include <grpc/impl/codegen/grpc_types.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "base/concurrency/fan_out.h"
#include "base/concurrency/room.h"
#include "base/concurrency/thread.h"
#include "base/errors/os_error.h"
#include "base/file/directory.h"
#include "base/file/path.h"
#include "base/file/temp_file.h"
#include "base/text/strutils/duration.h"
#include "base/text/strutils/fold.h"
#include "base/text/strutils/quote.h"
#include "base/text/strutils/terminal.h"
#include "cli/internal/files.h"
#include "cli/internal/library_start.h"
#include "cli/internal/objects/download_digest.h"
#include "cli/internal/objects/hash_list.h"
#include "cli/internal/output/line_writer.h"
#include "cli/internal/prepare_workers.h"
#include "cli/internal/settings.h"
#include "crypto/hashes/content_digest.h"
#include "kilnary/kilnutil/recv_reader.h"
#include "rpc/stream_reader.h"

namespace kelto::objects {

namespace fe = ::orrindale::plinthwork::frontend::api;
using cli::framework::Command;

namespace {

// Content is written in pieces of this size: a piece just received is
// still in the processor's cache while the system copies it, a whole chunk
// of a MiB or more is not, and writing it is measurably slower.
constexpr size_t kWritePiece = 256 * 1024;

// The messages that a download receives its chunks into, when its content
// is hashed: one being received and written, the others still being hashed.
// With the chunk of a plain download, that bounds a download's memory
// whatever the object's size.
constexpr size_t kRingMessages = 4;

// What one download at a time takes: its worker and the hashing beside it;
// the temporary file; their stacks, the ring of messages and the message
// that the library puts together as it arrives, each as large as the
// library receives (4 MiB), and the library's buffers of the stream's data
// besides. Measured, as the least address space at which a download of
// chunks of 4 MB works, 22 MiB a download.
constexpr concurrency::SlotNeeds kDownloadSlot = {
    .threads = 2,
    .descriptors = 1,
    .address_space =
        2 * concurrency::kThreadAddressSpace +
        (kRingMessages + 1) * GRPC_DEFAULT_MAX_RECV_MESSAGE_LENGTH +
        (uint64_t{2} << 20),
};

// The messages that one download receives its chunks into, and the hashing
// of their data where the content is checked. The data is hashed in place
// beside the download, so a message may be received into again only once
// the hashing is done with it: the ring and the hashing queue are sized
// here, together, from one constant.
class ChunkRing {
 public:
  // With a valid `hashed` kind, the data handed out is hashed; with the
  // invalid kind, nothing is kept past the next chunk and the ring is one
  // message.
  explicit ChunkRing(hashes::HashType hashed)
      : messages_(hashed == hashes::HashType() ? 1 : kRingMessages) {
    if (!(hashed == hashes::HashType())) digest_.emplace(hashed, kPending);
  }

  // The message to receive the next chunk into.
  fe::ObjectChunk& Next() { return messages_[next_]; }
  // The data just received into `Next()`, which holds some, queued for
  // hashing. It stays valid until its message is received into again: after
  // `kRingMessages` - 1 more takes when hashed, at the next receive
  // otherwise.
  std::string_view Take() {
    std::string_view data = messages_[next_].data();
    if (digest_) digest_->Submit(data);
    next_ = (next_ + 1) % messages_.size();
    return data;
  }
  // The digest of all data taken, as lower-case hex, or the hashing's
  // error; only when hashed, and once.
  errors::Result<std::string> Digest() { return digest_->Finish(); }

 private:
  // A message is received into again after `kRingMessages` - 1 more takes,
  // and the hashing is done with a piece once `kPending` more are queued
  // after it: with more pending, it could read a message while it is
  // refilled.
  static constexpr size_t kPending = kRingMessages - 1;
  static_assert(kPending >= 1 && kPending <= kRingMessages - 1,
                "data must be hashed before its message is received into");

  std::vector<fe::ObjectChunk> messages_;
  size_t next_ = 0;
  // Declared after the messages: on every way out, the hashing stops
  // before they go.
  std::optional<BackgroundDigest> digest_;
};

// The chunk receiver of one download: the call's stream received into a
// ring of messages, which keeps the data of a chunk valid while it is
// hashed. Each chunk that brings bytes is the call's progress, so that a
// server that stops sending gives the call up at its stall limit
// (`rpc::CallContext::WatchForStalls`) rather than hanging the download.
class ChunkReceiver : public kilnutil::StreamingChunkReceiver {
 public:
  // Receives from the stream of the call of `context`, which `Open` then
  // opens.
  ChunkReceiver(rpc::CallContext* context, hashes::HashType hashed)
      : ring_(hashed), context_(context) {}

  // Receives from `stream` from now on; once, before `Recv`.
  void Open(rpc::StreamReader<fe::ObjectChunk> stream) {
    stream_.emplace(std::move(stream));
  }

  errors::Result<std::string_view> Recv() override {
    fe::ObjectChunk& chunk = ring_.Next();
    errors::Result<bool> more = stream_->Next(&chunk);
    if (!more.ok()) {
      if (context_->stalled()) {
        return errors::Errorf("no data received for {}",
                              strutils::FormatDuration(stall_limit_));
      }
      return more.error();
    }
    if (!*more) return kilnutil::ErrEndOfStream;
    // Only bytes are progress: a server that sends nothing but empty chunks
    // is as stalled as one that sends nothing. An empty chunk keeps no
    // message, so the next one is received into the same.
    if (chunk.data().empty()) return std::string_view();
    context_->Progress();
    return ring_.Take();
  }

  // Gives the call up once `limit` passes without a byte; before `Open`.
  void WatchForStalls(std::chrono::milliseconds limit, rpc::StallClock now) {
    stall_limit_ = limit;
    context_->WatchForStalls(limit, std::move(now));
  }

  // The digest of the content received, as for `ChunkRing::Digest`.
  errors::Result<std::string> Digest() { return ring_.Digest(); }

  // Whether the stream was started, as `rpc::StreamReader::Started`.
  bool started() const { return stream_ && stream_->Started(); }

 private:
  ChunkRing ring_;
  // Owned by the stream, which it outlives.
  rpc::CallContext* context_;
  std::chrono::milliseconds stall_limit_{0};
  std::optional<rpc::StreamReader<fe::ObjectChunk>> stream_;
};

// Creates "_inprogress<random>_<hash>" in `dir` exclusively with mode 0600.
errors::Result<file::TempFile> CreateTemp(const file::Directory& dir,
                                          const std::string& hash) {
  auto fail = [&](const errors::Error& cause) {
    return errors::Errorf("os.CreateTemp({}, _inprogres*_{}): {}", dir.path(),
                          hash, errors::W(cause));
  };
  if (hash.find('/') != std::string::npos) {
    return fail(errors::New("pattern contains path separator"));
  }
  if (!file::IsPlainFileName(hash)) return fail(errors::Errno(EINVAL));
  errors::Result<file::TempFile> temp =
      file::TempFile::Create(dir, "_inprogress", "_" + hash);
  if (!temp.ok()) return fail(temp.error());
  return temp;
}

errors::Error ObjectsDownload(cli::Settings& settings, Command& cmd,
                              const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(std::string target, cmd.GetString("target_directory"));
  ASSIGN_OR_RETURN(int parallel, settings.GetParallel());

  // Every download's files are made, kept and removed through this one
  // descriptor, whatever becomes of the path meanwhile.
  ASSIGN_OR_RETURN(file::Directory dir, cli::OpenTargetDirectory(target));

  ASSIGN_OR_RETURN(HashWork work, PrepareHashWork(settings, cmd, args));
  const std::vector<std::string>& hashes = work.hashes;

  cli::output::LineWriter out(cmd.Out());
  cli::output::LineWriter err(cmd.Err());
  std::mutex first_mu;
  errors::Error first;
  // The hash texts come from the command line or a list file, the errors
  // carry them and the server's words: none reaches the terminal raw.
  auto report = [&](size_t i, const errors::Error& e) {
    const std::string& hash = hashes[i];
    if (e.ok()) {
      out.Write(strutils::TerminalSafe(hash) + " download complete\n");
      return;
    }
    err.Write(fmt::format("{} download failed: {}\n",
                          strutils::TerminalSafe(hash),
                          strutils::TerminalSafe(e.Message())));
    std::lock_guard<std::mutex> lock(first_mu);
    if (first.ok()) first = e;
  };
  // The outcomes that found no memory for their line when they came, told
  // once every download has ended and given its memory back.
  std::vector<std::optional<errors::Error>> untold(hashes.size());
  cli::PrepareWorkers({.content_digests = true},
                      KELTO_RPC_METHOD(fe::Objects, GetObject));
  // No more at once than there are objects.
  const int asked = static_cast<int>(std::min<size_t>(
      std::max(parallel, 1), std::max<size_t>(hashes.size(), 1)));
  const concurrency::Room room =
      concurrency::RoomFor(asked, kDownloadSlot, cli::internal::kLibraryBeside);
  if (!room.bound.empty()) err.Write(room.Notice(asked));
  concurrency::FanOutGivingBack(
      hashes.size(), room.slots, [&](size_t i, bool last) {
        DownloadReach reach;
        errors::Error e;
        bool out_of_memory = false;
        // A download that runs out of memory fails alone, its partial file
        // removed on the way out.
        try {
          e = DownloadFile(work.auth, *work.channel, hashes[i], dir,
                           kStallLimit, nullptr, &reach);
        } catch (const std::bad_alloc&) {
          e = concurrency::ErrOutOfMemory;
          out_of_memory = true;
        }
        // What met a limit of the machine before its request went out is
        // another worker's to do, while there is another.
        if (!last && !reach.requested &&
            (out_of_memory || reach.short_of_descriptors)) {
          return concurrency::Taken::kGiveBack;
        }
        try {
          report(i, e);
        } catch (const std::bad_alloc&) {
          untold[i] = std::move(e);
        }
        return concurrency::Taken::kDone;
      });
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (untold[i]) report(i, *untold[i]);
  }
  return first;
}

}  // namespace

errors::Error DownloadFile(const cli::CallAuth& auth,
                           grpc::ChannelInterface& channel,
                           const std::string& sha256,
                           const file::Directory& target_directory,
                           std::chrono::milliseconds stall_limit,
                           rpc::StallClock now, DownloadReach* reach) {
  DownloadReach unused;
  if (reach == nullptr) reach = &unused;
  const std::string destination =
      file::JoinPath(target_directory.path(), sha256);
  // A NUL would cut the name short in every system call below. Links are
  // followed, as by stat(2). The destination is looked for through the
  // directory's descriptor, cleaned as the join cleans it and relative to
  // the directory: "" and "." name the directory itself, and a hash that
  // begins with "/" names a path inside it, never one from the root.
  if (sha256.find('\0') == std::string::npos) {
    const std::string relative = file::CleanPath("./" + sha256);
    struct stat st;
    if (fstatat(target_directory.fd(), relative.c_str(), &st, 0) == 0) {
      return errors::Errorf("{} already exists", destination);
    }
  }

  errors::Result<file::TempFile> created = CreateTemp(target_directory, sha256);
  if (!created.ok()) {
    const int e = errors::ErrnoOf(created.error());
    reach->short_of_descriptors = e == EMFILE || e == ENFILE;
    return created.error();
  }
  file::TempFile temp = std::move(*created);

  fe::EnvironmentObjectId request;
  request.set_sha256(sha256);
  std::unique_ptr<rpc::CallContext> context = auth.NewContext();
  rpc::CallContext* raw_context = context.get();
  // A name that is a digest (MD5, SHA-1, SHA-256) is checked against the
  // content: a stream that the library ends as complete though its last
  // message was cut short must not pass. Any other text is taken on trust,
  // as the server gives it.
  const hashes::HashType kind = hashes::ContentDigestType(sha256);
  const bool verify = !(kind == hashes::HashType());
  ChunkReceiver chunks(raw_context, /*hashed=*/kind);
  chunks.WatchForStalls(stall_limit, std::move(now));
  reach->requested = true;
  chunks.Open(rpc::OpenStream(channel, KELTO_RPC_METHOD(fe::Objects, GetObject),
                              std::move(context), request));
  kilnutil::ObjectStreamReader reader(chunks);
  // Each piece is queued for hashing as it is received, so that it is
  // hashed while it is written.
  errors::Error copied = reader.WriteTo(
      [&](std::string_view data) { return temp.Write(data, kWritePiece); });
  if (!copied.ok()) {
    // A call that never went onto a connection (nothing listens there, or
    // its request could not be sent) failed to start; once it did, its
    // failures, the server's status for the object among them, are the
    // copy's.
    if (!chunks.started()) {
      return errors::Errorf("client.GetObject({}): {}", sha256, copied);
    }
    return errors::Errorf("io.Copy({}): {}", temp.path(), copied);
  }
  if (verify) {
    // A stream that ended cleanly with other content (or too little of it)
    // must not pass for the object.
    ASSIGN_OR_RETURN(std::string got, chunks.Digest());
    if (!strutils::EqualFold(got, sha256)) {
      return errors::Errorf("content does not match its {} (got {})",
                            hashes::ContentDigestName(kind), got);
    }
  }
  if (errors::Error closed = temp.Close(); !closed.ok()) {
    return errors::Errorf("{}.Close(): {}", strutils::Quote(temp.path()),
                          errors::W(closed));
  }
  // Keeping the file also takes it out of the registry, so an interruption
  // from here on keeps the object. A file that appeared under the name since
  // it was looked for (the same hash downloaded twice at once, another
  // program) stays as it is.
  if (errors::Error kept = temp.KeepAs(destination, file::Replace::kNo);
      !kept.ok()) {
    if (errors::IsExist(kept)) {
      return errors::Errorf("{} already exists", destination);
    }
    return errors::Errorf("could not rename {}: {}", destination, kept);
  }
  return errors::OK();
}

std::unique_ptr<Command> NewDownloadCmd(cli::Settings& settings,
                                        std::ostream& warn) {
  auto cmd = std::make_unique<Command>(
      "download [...object_hash]",
      "This program downloads objects (as identified by their hash)");
  cmd->Flags()
      .String("target_directory", "t", cli::DefaultTargetDirectory(warn),
              "directory where the files should be downloaded to.")
      .MarkDirname();
  cmd->Flags()
      .String("file", "f", "", "file containing a list of files to download")
      .MarkFilename();
  cmd->set_run([&settings](Command& c, const std::vector<std::string>& args) {
    return ObjectsDownload(settings, c, args);
  });
  return cmd;
}

}  // namespace kelto::objects
