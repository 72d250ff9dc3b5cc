#include "cli/internal/objects/upload_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>

#include "base/concurrency/room.h"
#include "base/concurrency/thread.h"
#include "base/errors/os_error.h"
#include "base/file/path.h"
#include "base/file/regular_file.h"
#include "base/text/strutils/fold.h"
#include "base/text/strutils/lines.h"
#include "base/text/strutils/quote.h"
#include "cli/internal/files.h"
#include "cli/internal/objects/upload_pool.h"
#include "cli/internal/output/line_writer.h"
#include "cli/internal/prepare_workers.h"
#include "crypto/hashes/sha256.h"
#include "intake/httpintake/api/intake.pb.h"
#include "intake/httpintake/client/client.h"

namespace kelto::objects {

namespace api = orrindale::plinthwork::intake::http::api;
using strutils::Quote;

namespace {

// The buffer through which a file is hashed.
constexpr size_t kHashBuffer = size_t{1} << 20;
// The input buffer of a reader that unpacks a ".gz" file.
constexpr size_t kGzipInput = size_t{256} << 10;

// What one slot of the pool takes at most beside its call of the intake
// client (httpintake::kCallNeeds), measured with the samples of
// /proc/<pid>/status, /proc/<pid>/fd and /proc/<pid>/task of uploads at
// -p 1 to 16 under `ulimit -v` (where every thread allocates from one
// arena), and with strace of the mappings, threads and descriptors of one:
//   - threads: the pool thread, and the thread that opens each file under
//     a time limit (it ends once the file is open);
//   - descriptors: the file;
//   - address space: the stacks of those two threads; the hashing buffer;
//     for a ".gz" file the input buffers of its two readers and their
//     decompressors (about 45 KiB each: counted as 64 KiB); and 1 MiB for
//     what the allocator cannot give again of the pieces freed by the
//     slots (the peak grew by 7.4 MiB for each slot that ran at once,
//     7.1 MiB of it these buffers and stacks and the client's upload
//     buffer).
constexpr concurrency::SlotNeeds kSlotNeeds{
    .threads = 2,
    .descriptors = 1,
    .address_space = 2 * concurrency::kThreadAddressSpace + kHashBuffer +
                     2 * (kGzipInput + (64 << 10)) + (1 << 20),
};

// What the upload takes beside its slots, the intake client's own
// (httpintake::kClientNeeds) aside: the directory that the walk reads, one
// at a time; and the names of a directory's entries, the queue and the
// lines of output (counted as 1 MiB).
constexpr concurrency::SlotNeeds kWalkNeeds{
    .threads = 0,
    .descriptors = 1,
    .address_space = 1 << 20,
};

// What one slot of the pool takes in all.
constexpr concurrency::SlotNeeds kPerSlot = kSlotNeeds + httpintake::kCallNeeds;

// What the upload takes beside its slots in all: the walk's and the
// client's.
constexpr concurrency::SlotNeeds kBeside =
    kWalkNeeds + httpintake::kClientNeeds;

// The failed paths, in the order they were recorded.
class StringList {
 public:
  void Append(const std::string& s) {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(s);
  }
  bool empty() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.empty();
  }
  std::string String() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (size_t i = 0; i < items_.size(); ++i) {
      if (i > 0) out += ", ";
      out += Quote(items_[i]);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> items_;
};

// A file read from offset 0, optionally through a gzip decompressor that
// unpacks every member as one stream.
class ZeroOffsetReader : public httpintake::Reader {
 public:
  static errors::Result<std::unique_ptr<ZeroOffsetReader>> Open(int fd,
                                                                bool unzip) {
    if (lseek(fd, 0, SEEK_SET) < 0) {
      return errors::Errorf("os.File.Seek(0): {}",
                            errors::OsError("seek", "file", errno));
    }
    auto reader =
        std::unique_ptr<ZeroOffsetReader>(new ZeroOffsetReader(fd, unzip));
    if (unzip) RETURN_IF_ERROR(reader->StartGzip());
    return reader;
  }

  ~ZeroOffsetReader() override {
    if (unzip_) inflateEnd(&zs_);
  }

  errors::Result<size_t> Read(char* buf, size_t len) override {
    if (!unzip_) return ReadRaw(buf, len);
    return ReadGzip(buf, len);
  }

 private:
  ZeroOffsetReader(int fd, bool unzip) : fd_(fd), unzip_(unzip) {
    std::memset(&zs_, 0, sizeof(zs_));
  }

  errors::Result<size_t> ReadRaw(char* buf, size_t len) {
    while (true) {
      ssize_t n = ::read(fd_, buf, len);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      return errors::OsError("read", "file", errno);
    }
  }

  // Fills the input buffer; false at the end of the file.
  errors::Result<bool> Fill() {
    ASSIGN_OR_RETURN(size_t n, ReadRaw(in_.data(), in_.size()));
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
    zs_.avail_in = static_cast<uInt>(n);
    return n > 0;
  }

  errors::Error StartGzip() {
    in_.resize(kGzipInput);
    const int started = inflateInit2(&zs_, 16 + MAX_WBITS);
    if (started == Z_MEM_ERROR) {
      return errors::Errorf("gzip: cannot start decompressor: {}",
                            errors::W(concurrency::ErrOutOfMemory));
    }
    if (started != Z_OK) {
      return errors::New("gzip: cannot start decompressor");
    }
    ASSIGN_OR_RETURN(bool more, Fill());
    if (!more) return errors::New("EOF");
    return CheckHeader();
  }

  // A member must start with the gzip magic and the deflate method.
  errors::Error CheckHeader() {
    while (zs_.avail_in < 3) {
      // Too little input to judge: read more, keeping what we have.
      std::string keep(reinterpret_cast<char*>(zs_.next_in), zs_.avail_in);
      std::memcpy(in_.data(), keep.data(), keep.size());
      ASSIGN_OR_RETURN(size_t n, ReadRaw(in_.data() + keep.size(),
                                         in_.size() - keep.size()));
      zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
      zs_.avail_in = static_cast<uInt>(keep.size() + n);
      if (n == 0) {
        return errors::New(keep.empty() ? "EOF" : "unexpected EOF");
      }
    }
    if (zs_.next_in[0] != 0x1f || zs_.next_in[1] != 0x8b ||
        zs_.next_in[2] != 8) {
      return errors::New("gzip: invalid header");
    }
    return errors::OK();
  }

  errors::Result<size_t> ReadGzip(char* buf, size_t len) {
    if (done_ || len == 0) return size_t{0};
    const uInt want = static_cast<uInt>(std::min<size_t>(len, 1u << 30));
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = want;
    while (zs_.avail_out == want) {
      if (zs_.avail_in == 0) {
        ASSIGN_OR_RETURN(bool more, Fill());
        if (!more) return errors::New("unexpected EOF");
      }
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        const size_t produced = want - zs_.avail_out;
        // Another member may follow; it is unpacked as part of one stream.
        if (zs_.avail_in == 0) {
          ASSIGN_OR_RETURN(bool more, Fill());
          if (!more) {
            done_ = true;
            return produced;
          }
        }
        RETURN_IF_ERROR(CheckHeader());
        inflateReset(&zs_);
        if (produced > 0) return produced;
        continue;
      }
      if (rc == Z_DATA_ERROR) {
        std::string msg = zs_.msg ? zs_.msg : "";
        if (msg.find("check") != std::string::npos) {
          return errors::New("gzip: invalid checksum");
        }
        if (msg.find("header") != std::string::npos) {
          return errors::New("gzip: invalid header");
        }
        return errors::Errorf("flate: corrupt input: {}", msg);
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return errors::Errorf("gzip: {}", zs_.msg ? zs_.msg : "error");
      }
    }
    return static_cast<size_t>(want - zs_.avail_out);
  }

  int fd_;
  bool unzip_;
  bool done_ = false;
  z_stream zs_;
  std::string in_;
};

// What shows that a file was written to: its size and its modification and
// change times.
struct FileStamp {
  off_t size;
  timespec modified;
  timespec changed;

  static errors::Result<FileStamp> Of(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errors::OsError("stat", "file", errno);
    return FileStamp{st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const FileStamp& o) const {
    return size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

// The upload pass's reader, which makes sure that the bytes sent are the
// bytes that were hashed: as many of them, from a file that nobody wrote
// to since before the hashing. It fails instead of reporting the end of
// the file, so the multipart body never gets its closing boundary and the
// platform never holds bytes that do not match their digest.
class UnchangedReader : public httpintake::Reader {
 public:
  UnchangedReader(httpintake::Reader& inner, int fd, uint64_t size,
                  const FileStamp& before)
      : inner_(inner), fd_(fd), size_(size), before_(before) {}

  errors::Result<size_t> Read(char* buf, size_t len) override {
    errors::Result<size_t> n = inner_.Read(buf, len);
    // A file cut short under a decompressor fails as damaged data: say why.
    if (!n.ok()) return Unchanged() ? n : Changed();
    sent_ += *n;
    if (sent_ > size_) return Changed();
    if (*n > 0) return n;
    if (sent_ != size_ || !Unchanged()) return Changed();
    return size_t{0};
  }

 private:
  bool Unchanged() const {
    errors::Result<FileStamp> now = FileStamp::Of(fd_);
    return now.ok() && *now == before_;
  }
  static errors::Error Changed() {
    return errors::New("file changed while uploading");
  }

  httpintake::Reader& inner_;
  int fd_;
  uint64_t size_;
  FileStamp before_;
  uint64_t sent_ = 0;
};

bool HasSuffix(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The file is larger than --max_size: skipped on purpose, not a failure.
class TooLargeError : public errors::ErrorObject {
 public:
  TooLargeError(int64_t size, int64_t limit) : size_(size), limit_(limit) {}
  std::string Message() const override {
    return fmt::format(
        "file size is {} which is larger than configured max file size ({} "
        "bytes)",
        size_, limit_);
  }

 private:
  int64_t size_;
  int64_t limit_;
};

// Opens a path for upload: regular files only, so that a named pipe or a
// device met by the walk cannot block or stream forever.
errors::Result<int> OpenForUpload(const std::string& path, int64_t max_size) {
  struct stat st;
  ASSIGN_OR_RETURN(int fd, file::OpenRegularFile(path, &st));
  if (max_size >= 0 && st.st_size > max_size) {
    ::close(fd);
    return errors::Error(std::make_shared<TooLargeError>(
        static_cast<int64_t>(st.st_size), max_size));
  }
  return fd;
}

struct Job {
  const UploadOptions& options;
  httpintake::Client& client;
  cli::output::LineWriter out;
  cli::output::LineWriter err;
  StringList failures;
  // The paths that failed for want of memory when there was none to name
  // them either: named once the workers are done.
  std::mutex untold_mu;
  std::list<UploadItem> untold;
  // Last, so that its threads end before what they use goes.
  UploadPool pool;

  Job(const UploadOptions& o, httpintake::Client& c, std::ostream& out_stream,
      std::ostream& err_stream, int slots);
};

// Whether `err` is that of a limit of the machine that a slot met: no
// memory, no descriptor (of the process's or of the system's), no kernel
// memory for one.
bool IsMachineLimit(const errors::Error& err) {
  if (errors::Is(err, concurrency::ErrOutOfMemory)) return true;
  const int errnum = errors::ErrnoOf(err);
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOMEM;
}

// Uploads the open file `fd`. `sending` is set just before the intake
// client is called, so that what fails before can be given back: nothing
// of it has gone out.
errors::Error UploadFile(Job& job,
                         const httpintake::UploadCancellation& cancellation,
                         int fd, const std::string& path, bool& sending) {
  const UploadOptions& o = job.options;
  const bool unpack = o.format == Format::kGzip && HasSuffix(path, ".gz");

  // How the file looked before hashing, to tell at the end of the upload
  // whether it changed in between.
  errors::Result<FileStamp> before = FileStamp::Of(fd);
  if (!before.ok()) {
    return errors::Errorf("os.File.Stat({}): {}", Quote(path), before.error());
  }

  // First pass: digest and size of the (unpacked) content.
  auto first = ZeroOffsetReader::Open(fd, unpack);
  if (!first.ok()) {
    return errors::Errorf("newZeroOffsetReader({}): {}", Quote(path),
                          first.error());
  }
  hashes::Sha256 sha;
  uint64_t size = 0;
  std::vector<char> buf(kHashBuffer);
  while (true) {
    errors::Result<size_t> n = (*first)->Read(buf.data(), buf.size());
    if (!n.ok()) {
      return errors::Errorf("io.Copy({}): {}", Quote(path), n.error());
    }
    if (*n == 0) break;
    sha.Update(std::string_view(buf.data(), *n));
    size += *n;
  }
  buf.clear();
  buf.shrink_to_fit();
  ASSIGN_OR_RETURN(const std::string hex, sha.Finish());

  api::File file;
  api::ObjectId* id = file.mutable_expected_attributes()->add_identifiers();
  id->set_sha256(hex);
  file.mutable_expected_attributes()->set_size(size);
  file.set_file_path(path);
  file.set_password(o.password);
  if (o.format == Format::kZip) file.set_format(api::File::ZIP);
  if (o.format == Format::kSevz) file.set_format(api::File::SEVEN_ZIP);

  // Second pass: the upload itself.
  auto second = ZeroOffsetReader::Open(fd, unpack);
  if (!second.ok()) {
    return errors::Errorf("newZeroOffsetReader({}): {}", Quote(path),
                          second.error());
  }
  if (!o.store_filename) file.clear_file_path();
  UnchangedReader checked(**second, fd, size, *before);
  sending = true;
  errors::Error add =
      job.client.AddObject(cancellation, checked, o.asset, file);
  if (!add.ok()) {
    return errors::Errorf("AddObject({}) file upload error: {}", Quote(path),
                          errors::W(add));
  }
  if (o.format == Format::kRaw) {
    job.out.Write(fmt::format(
        "Uploaded file {} with content sha256 {} using filename {}\n",
        Quote(path), hex,
        o.store_filename ? Quote(path) : Quote("<unspecified>")));
  } else {
    job.out.Write(fmt::format(
        "Uploaded file {}, which is a compressed format. It will be unpacked "
        "on the server, and its contents will appear in your environment\n",
        Quote(path)));
  }
  return errors::OK();
}

// The result of one opener thread, shared with the worker that waits for it.
struct OpenResult {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  errors::Result<int> fd = errors::New("not opened");
};

// Closes a descriptor when it goes.
class ClosedAtEnd {
 public:
  explicit ClosedAtEnd(int fd) : fd_(fd) {}
  ~ClosedAtEnd() { ::close(fd_); }
  ClosedAtEnd(const ClosedAtEnd&) = delete;
  ClosedAtEnd& operator=(const ClosedAtEnd&) = delete;

 private:
  int fd_;
};

// One attempt at `item`: kDone when the item is done with (uploaded, or
// failed for good), kGiveBack when the slot met a limit of the machine
// before anything of the attempt was sent and is not the `last`, and
// nothing when the attempt failed and the next may follow. `sending` is
// set once the intake client is called.
std::optional<Taken> Attempt(Job& job, const UploadItem& item, bool last,
                             bool& sending) {
  const UploadOptions& o = job.options;
  const std::string& path = item.path;
  httpintake::UploadCancellation cancellation;
  if (o.timeout.count() > 0) {
    cancellation.deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            o.timeout);
  }
  auto result = std::make_shared<OpenResult>();
  auto open = [result, path, max = o.max_size] {
    // Detached: nothing may leave the thread.
    errors::Result<int> fd =
        concurrency::CatchOutOfMemory([&] { return OpenForUpload(path, max); });
    std::lock_guard<std::mutex> lock(result->mu);
    if (result->abandoned) {
      if (fd.ok()) ::close(*fd);
      return;
    }
    result->fd = std::move(fd);
    result->done = true;
    result->cv.notify_one();
  };
  errors::Result<std::thread> opener = concurrency::StartThread(open);
  if (opener.ok()) {
    opener->detach();
  } else {
    // No room for the thread: opened here, without the time limit.
    open();
  }

  errors::Result<int> fd = errors::New("not opened");
  {
    std::unique_lock<std::mutex> lock(result->mu);
    if (!result->cv.wait_for(lock, o.open_limit,
                             [&] { return result->done; })) {
      result->abandoned = true;
      lock.unlock();
      job.err.Write(
          fmt::format("os.Open({}) timed out after 10 minutes\n", Quote(path)));
      job.failures.Append(path);
      return Taken::kDone;
    }
    fd = std::move(result->fd);
  }
  if (!fd.ok()) {
    if (!last && IsMachineLimit(fd.error())) return Taken::kGiveBack;
    job.err.Write(
        fmt::format("os.Open({}) error: {}\n", Quote(path), fd.error()));
    // A file that could not be opened was not uploaded: say so at the end.
    // A file over the size limit was skipped as asked.
    if (errors::As<TooLargeError>(fd.error()) == nullptr) {
      job.failures.Append(path);
    }
    return Taken::kDone;
  }
  errors::Error uploaded;
  {
    ClosedAtEnd closed(*fd);
    uploaded = UploadFile(job, cancellation, *fd, path, sending);
  }
  if (uploaded.ok()) return Taken::kDone;
  if (!last && (sending ? httpintake::MetLimitBeforeSending(uploaded)
                        : IsMachineLimit(uploaded))) {
    return Taken::kGiveBack;
  }
  job.err.Write(fmt::format("uploadFile({}): {}\n", Quote(path), uploaded));
  if (item.attempt == o.attempts) {
    job.failures.Append(path);
    return Taken::kDone;
  }
  return std::nullopt;
}

// The attempts at `item` from its next one on, on a slot that is the
// `last` or not. An allocation that fails before the intake client is
// called is a limit of the machine like any other; one that fails later
// fails the item (the caller names it).
Taken Worker(Job& job, UploadItem& item, bool last) {
  for (; item.attempt <= job.options.attempts; ++item.attempt) {
    bool sending = false;
    try {
      if (std::optional<Taken> taken = Attempt(job, item, last, sending)) {
        return *taken;
      }
    } catch (const std::bad_alloc&) {
      if (!sending && !last) return Taken::kGiveBack;
      throw;
    }
  }
  return Taken::kDone;
}

// Names `path` among the failures for want of memory: all of that, or
// nothing when there is no memory for it either.
void TellOutOfMemory(Job& job, const std::string& path) {
  const std::string line = fmt::format("uploadFile({}): {}\n", Quote(path),
                                       concurrency::ErrOutOfMemory);
  job.failures.Append(path);
  job.err.Write(line);
}

// Uploads the item that `taken` holds alone: an allocation that fails
// fails that item alone, named among the failures like any other. When
// naming it finds no memory either, the path moves to the job's untold.
Taken UploadTaken(Job& job, std::list<UploadItem>& taken, bool last) {
  UploadItem& item = taken.front();
  try {
    return Worker(job, item, last);
  } catch (const std::bad_alloc&) {
  }
  try {
    TellOutOfMemory(job, item.path);
  } catch (const std::bad_alloc&) {
    std::lock_guard<std::mutex> lock(job.untold_mu);
    job.untold.splice(job.untold.end(), taken);
  }
  return Taken::kDone;
}

Job::Job(const UploadOptions& o, httpintake::Client& c,
         std::ostream& out_stream, std::ostream& err_stream, int slots)
    : options(o),
      client(c),
      out(out_stream),
      err(err_stream),
      pool(
          slots,
          [this](std::list<UploadItem>& taken, bool last) {
            return UploadTaken(*this, taken, last);
          },
          // The handles of the slot that ended go back with their
          // connections.
          [this](int left) {
            client.KeepIdleHandles(static_cast<size_t>(left));
          }) {}

// Walks `path` depth first, entries in byte order, links not followed.
errors::Error Walk(Job& job, const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return errors::OsError("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) {
    job.pool.Add(path);
    return errors::OK();
  }
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return errors::OsError("open", path, errno);
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    RETURN_IF_ERROR(Walk(job, file::JoinPath(path, name)));
  }
  return errors::OK();
}

}  // namespace

errors::Result<Format> ParseFormat(const std::string& text) {
  const std::string lower = strutils::ToLowerAscii(text);
  if (lower == "raw") return Format::kRaw;
  if (lower == "zip") return Format::kZip;
  if (lower == "gzip") return Format::kGzip;
  if (lower == "7z") return Format::kSevz;
  return errors::Errorf(
      "--format flag was set to {}, want one of (\"raw\", \"zip\", \"gzip\", "
      "\"7z\")",
      Quote(text));
}

errors::Error ObjectsUpload(const UploadOptions& options,
                            std::vector<std::string> paths,
                            httpintake::Client& client, std::ostream& out,
                            std::ostream& err) {
  if (!options.file_list.empty()) {
    ASSIGN_OR_RETURN(std::vector<std::string> lines,
                     cli::ReadListFile(options.file_list));
    for (std::string& line : lines) paths.push_back(std::move(line));
  }

  cli::PrepareWorkers({.content_digests = true, .intake_json = true});
  // As many slots as the limits leave room for.
  const int asked = std::max(options.parallel, 1);
  const concurrency::Room room = concurrency::RoomFor(
      asked, kPerSlot, kBeside, concurrency::FirstSlot::kOwnThread);
  Job job(options, client, out, err, room.slots);
  if (!room.bound.empty()) job.err.Write(room.Notice(asked));
  for (const std::string& path : paths) {
    errors::Error walked = Walk(job, path);
    if (!walked.ok()) {
      job.err.Write(
          fmt::format("filepath.Walk(<uploadFilePath of {}>, ...): {}\n",
                      Quote(path), walked));
      job.failures.Append(path);
    }
  }
  job.pool.Finish();
  // Their memory is back now.
  for (const UploadItem& item : job.untold) TellOutOfMemory(job, item.path);
  if (!job.failures.empty()) {
    return errors::Errorf("failed to upload paths: {}", job.failures.String());
  }
  return errors::OK();
}

}  // namespace kelto::objects
