// A multipart/form-data body generated on the fly.
//
// The body is the form fields first, in key order, then the file part, then
// the closing boundary. The file's bytes are pulled from a `Reader` as the
// HTTP client asks for body bytes, so a file is never held in memory whole.
#ifndef KELTO_INTAKE_HTTPINTAKE_CLIENT_MULTIPART_H_
#define KELTO_INTAKE_HTTPINTAKE_CLIENT_MULTIPART_H_

#include <cstddef>
#include <map>
#include <string>

#include "base/errors/error.h"

namespace kelto::httpintake {

// A source of bytes. `Read` fills up to `len` bytes and returns how many it
// wrote; 0 means the end of the data.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual errors::Result<size_t> Read(char* buf, size_t len) = 0;
};

// 30 random bytes as 60 lower-case hexadecimal digits; fails, with the
// cryptography library's reason, when its random source gives none.
errors::Result<std::string> RandomBoundary();

// Escapes a name for a quoted Content-Disposition parameter: backslash and
// double quote get a backslash; CR and LF, which would end the header line,
// become %0D and %0A.
std::string EscapeQuotes(const std::string& s);

class MultipartBody {
 public:
  MultipartBody(std::string boundary,
                const std::map<std::string, std::string>& fields,
                const std::string& file_field, const std::string& file_name,
                Reader* file);

  // "multipart/form-data; boundary=<boundary>".
  std::string ContentType() const;

  // Fills up to `len` bytes of the body; 0 at the end. A read error of the
  // file is returned and ends the body.
  errors::Result<size_t> Read(char* buf, size_t len);

 private:
  enum class Stage { kHead, kFile, kTail, kDone };

  size_t CopyPending(char* buf, size_t len);

  std::string boundary_;
  std::string head_;
  std::string tail_;
  Reader* file_;
  Stage stage_ = Stage::kHead;
  size_t offset_ = 0;
};

}  // namespace kelto::httpintake

#endif  // KELTO_INTAKE_HTTPINTAKE_CLIENT_MULTIPART_H_
