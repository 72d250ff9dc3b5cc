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
#include <semaphore>
#include <string_view>
#include <thread>

#include "base/concurrency/thread.h"
#include "base/errors/os_error.h"
#include "base/file/path.h"
#include "base/file/regular_file.h"
#include "base/text/strutils/fold.h"
#include "base/text/strutils/lines.h"
#include "base/text/strutils/quote.h"
#include "cli/internal/files.h"
#include "cli/internal/output/line_writer.h"
#include "cli/internal/prepare_workers.h"
#include "crypto/hashes/sha256.h"
#include "intake/httpintake/api/intake.pb.h"
#include "intake/httpintake/client/client.h"

namespace kelto::objects {

namespace api = orrindale::plinthwork::intake::http::api;
using strutils::Quote;

namespace {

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
    in_.resize(256 * 1024);
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) {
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
  // `parallel` slots; the walk takes one before it hands a path over.
  std::counting_semaphore<> limiter;
  // Paths handed to the workers. A list, so that a worker takes a path
  // whole, with the entry that holds it, and can hand it on without an
  // allocation.
  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::list<std::string> queue;
  bool closed = false;
  // The paths that failed for want of memory when there was none to name
  // them either: named once the workers are done.
  std::mutex untold_mu;
  std::list<std::string> untold;
  std::vector<std::thread> workers;

  Job(const UploadOptions& o, httpintake::Client& c, std::ostream& out_stream,
      std::ostream& err_stream)
      : options(o),
        client(c),
        out(out_stream),
        err(err_stream),
        limiter(std::max(o.parallel, 1)) {
    // A thread started but not kept would end the program.
    workers.reserve(static_cast<size_t>(std::max(o.parallel, 1)));
  }
};

errors::Error UploadFile(Job& job,
                         const httpintake::UploadCancellation& cancellation,
                         int fd, const std::string& path) {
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
  std::vector<char> buf(1 << 20);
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
  errors::Error add =
      job.client.AddObject(cancellation, checked, o.asset, file);
  if (!add.ok()) {
    return errors::Errorf("AddObject({}) file upload error: {}", Quote(path),
                          add);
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

void Worker(Job& job, const std::string& path) {
  const UploadOptions& o = job.options;
  for (int attempt = 1; attempt <= o.attempts; ++attempt) {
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
      errors::Result<int> fd = concurrency::CatchOutOfMemory(
          [&] { return OpenForUpload(path, max); });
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
        job.err.Write(fmt::format("os.Open({}) timed out after 10 minutes\n",
                                  Quote(path)));
        job.failures.Append(path);
        return;
      }
      fd = std::move(result->fd);
    }
    if (!fd.ok()) {
      job.err.Write(
          fmt::format("os.Open({}) error: {}\n", Quote(path), fd.error()));
      // A file that could not be opened was not uploaded: say so at the end.
      // A file over the size limit was skipped as asked.
      if (errors::As<TooLargeError>(fd.error()) == nullptr) {
        job.failures.Append(path);
      }
      return;
    }
    errors::Error uploaded = UploadFile(job, cancellation, *fd, path);
    ::close(*fd);
    if (uploaded.ok()) return;
    job.err.Write(fmt::format("uploadFile({}): {}\n", Quote(path), uploaded));
    if (attempt == o.attempts) job.failures.Append(path);
  }
}

// Names `path` among the failures for want of memory: all of that, or
// nothing when there is no memory for it either.
void TellOutOfMemory(Job& job, const std::string& path) {
  const std::string line = fmt::format("uploadFile({}): {}\n", Quote(path),
                                       concurrency::ErrOutOfMemory);
  job.failures.Append(path);
  job.err.Write(line);
}

// Uploads the path that `taken` holds alone: an allocation that fails
// fails that path alone, named among the failures like any other. When
// naming it finds no memory either, the path moves to the job's untold.
void UploadPath(Job& job, std::list<std::string>& taken) {
  const std::string& path = taken.front();
  try {
    Worker(job, path);
    return;
  } catch (const std::bad_alloc&) {
  }
  try {
    TellOutOfMemory(job, path);
  } catch (const std::bad_alloc&) {
    std::lock_guard<std::mutex> lock(job.untold_mu);
    job.untold.splice(job.untold.end(), taken);
  }
}

// A pool thread: takes paths until the queue is closed and empty; each
// path's slot is given back when its work ends.
void PoolThread(Job& job) {
  while (true) {
    std::list<std::string> taken;
    {
      std::unique_lock<std::mutex> lock(job.queue_mu);
      job.queue_cv.wait(lock, [&] { return job.closed || !job.queue.empty(); });
      if (job.queue.empty()) return;
      taken.splice(taken.end(), job.queue, job.queue.begin());
    }
    UploadPath(job, taken);
    job.limiter.release();
  }
}

void StartWorker(Job& job, const std::string& path) {
  job.limiter.acquire();
  bool no_worker = false;
  {
    std::lock_guard<std::mutex> lock(job.queue_mu);
    job.queue.push_back(path);
    if (job.workers.size() <
        static_cast<size_t>(std::max(job.options.parallel, 1))) {
      // When the system has no room for another thread, the pool goes on
      // with the threads it has.
      errors::Result<std::thread> started =
          concurrency::StartThread([&job] { PoolThread(job); });
      if (started.ok()) job.workers.push_back(std::move(*started));
    }
    no_worker = job.workers.empty();
  }
  if (no_worker) {
    // Not even one: the walk uploads the file itself.
    std::list<std::string> taken;
    {
      std::lock_guard<std::mutex> lock(job.queue_mu);
      taken.splice(taken.end(), job.queue, job.queue.begin());
    }
    UploadPath(job, taken);
    job.limiter.release();
    return;
  }
  job.queue_cv.notify_one();
}

// Walks `path` depth first, entries in byte order, links not followed.
errors::Error Walk(Job& job, const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return errors::OsError("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) {
    StartWorker(job, path);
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

  Job job(options, client, out, err);
  cli::PrepareWorkers({.content_digests = true, .intake_json = true});
  for (const std::string& path : paths) {
    errors::Error walked = Walk(job, path);
    if (!walked.ok()) {
      job.err.Write(
          fmt::format("filepath.Walk(<uploadFilePath of {}>, ...): {}\n",
                      Quote(path), walked));
      job.failures.Append(path);
    }
  }
  {
    std::lock_guard<std::mutex> lock(job.queue_mu);
    job.closed = true;
  }
  job.queue_cv.notify_all();
  for (std::thread& t : job.workers) t.join();
  // Their memory is back now.
  for (const std::string& path : job.untold) TellOutOfMemory(job, path);
  if (!job.failures.empty()) {
    return errors::Errorf("failed to upload paths: {}", job.failures.String());
  }
  return errors::OK();
}

}  // namespace kelto::objects
