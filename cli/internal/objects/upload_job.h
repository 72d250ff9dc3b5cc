// The work of `kelto objects upload`, apart from its command-line wiring.
//
// `ObjectsUpload` walks the given paths, hashes each file found (unpacking
// ".gz" files locally for the gzip format) and adds it to the asset through
// the HTTP intake client, with `parallel` workers at once and up to
// `attempts` attempts per file. It prints one line per uploaded file on
// `out`, one line per failure on `err`, and fails at the end with the list
// of failed paths.
//
// Where the limits of the process (`ulimit -u`, `-n`, `-v`) leave room for
// fewer workers than `parallel`, it runs as many as fit, at least one, and
// says so once on `err` ("running 6 at once, not 32: ulimit -n 48"). A
// worker that meets a limit of the machine all the same before anything of
// its file went out gives the file back for another worker and ends; the
// last worker's failure is the file's own.
#ifndef KELTO_CLI_INTERNAL_OBJECTS_UPLOAD_JOB_H_
#define KELTO_CLI_INTERNAL_OBJECTS_UPLOAD_JOB_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/errors/error.h"

namespace kelto::httpintake {
class Client;
}

namespace kelto::objects {

// The packing of uploaded files, chosen by --format.
enum class Format { kRaw = 0, kZip = 1, kGzip = 2, kSevz = 3 };

// Maps a --format text (any letter case) to its format.
errors::Result<Format> ParseFormat(const std::string& text);

struct UploadOptions {
  std::string asset;
  std::string password;
  std::string file_list;
  Format format = Format::kRaw;
  int attempts = 2;
  int64_t max_size = 128 * 1024 * 1024;
  bool store_filename = true;
  std::chrono::nanoseconds timeout = std::chrono::minutes(10);
  int parallel = 1;
  // The limit on opening one file.
  std::chrono::nanoseconds open_limit = std::chrono::minutes(10);
};

// Uploads `paths` (and the lines of `options.file_list`) with `client`.
errors::Error ObjectsUpload(const UploadOptions& options,
                            std::vector<std::string> paths,
                            httpintake::Client& client, std::ostream& out,
                            std::ostream& err);

}  // namespace kelto::objects

#endif  // KELTO_CLI_INTERNAL_OBJECTS_UPLOAD_JOB_H_
