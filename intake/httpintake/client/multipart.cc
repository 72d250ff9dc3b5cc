/*
 * Builds a multipart/form-data body as two prepared strings with a streamed file between them. The
 * constructor writes everything before the file into head_ and the closing boundary into tail_.
 * Read then steps through the head, file, tail and done stages, with CopyPending serving both
 * strings through one shared offset. The file's Reader is borrowed, so it must stay alive while
 * the body is read.
 */
#include "intake/httpintake/client/multipart.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace kelto::httpintake {

errors::Result<std::string> RandomBoundary() {
  unsigned char bytes[30];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    // It fails when it finds no memory for its state (each thread's first
    // use sets up its own): that upload fails, the others go on.
    const unsigned long code = ERR_get_error();
    std::string reason = "no reason given";
    if (code != 0) {
      char text[256];
      ERR_error_string_n(code, text, sizeof(text));
      reason = text;
    }
    // ERR_get_error took only the oldest entry of this thread's queue; the rest go too, or a later
    // OpenSSL call could report them as its own.
    ERR_clear_error();
    return errors::Errorf("multipart boundary: no random bytes: {}", reason);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(60);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string EscapeQuotes(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

MultipartBody::MultipartBody(std::string boundary,
                             const std::map<std::string, std::string>& fields,
                             const std::string& file_field,
                             const std::string& file_name, Reader* file)
    : boundary_(std::move(boundary)), file_(file) {
  bool first = true;
  auto open_part = [&] {
    // This CRLF belongs to the delimiter, not to the value before it; the first part has none, so
    // the body starts with "--".
    if (!first) head_ += "\r\n";
    first = false;
    head_ += "--" + boundary_ + "\r\n";
  };
  for (const auto& [key, value] : fields) {
    open_part();
    head_ += "Content-Disposition: form-data; name=\"" + EscapeQuotes(key) +
             "\"\r\n\r\n";
    head_ += value;
  }
  open_part();
  head_ += "Content-Disposition: form-data; name=\"" +
           EscapeQuotes(file_field) + "\"; filename=\"" +
           EscapeQuotes(file_name) + "\"\r\n";
  head_ += "Content-Type: application/octet-stream\r\n\r\n";
  tail_ = "\r\n--" + boundary_ + "--\r\n";
}

std::string MultipartBody::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

// Runs only in the head and tail stages. Neither string is empty, so a positive len yields at
// least 1 byte and never looks like the end: a 10-byte tail read with len 7 gives 7, then 3.
size_t MultipartBody::CopyPending(char* buf, size_t len) {
  const std::string& src = stage_ == Stage::kHead ? head_ : tail_;
  size_t n = std::min(len, src.size() - offset_);
  std::memcpy(buf, src.data() + offset_, n);
  offset_ += n;
  if (offset_ == src.size()) {
    offset_ = 0;
    stage_ = stage_ == Stage::kHead ? Stage::kFile : Stage::kDone;
  }
  return n;
}

errors::Result<size_t> MultipartBody::Read(char* buf, size_t len) {
  while (len > 0) {
    switch (stage_) {
      case Stage::kHead:
      case Stage::kTail:
        return CopyPending(buf, len);
      case Stage::kFile: {
        errors::Result<size_t> n = file_->Read(buf, len);
        if (!n.ok()) {
          // Skips the tail, so a body cut short never gets its closing boundary; later reads
          // return 0.
          stage_ = Stage::kDone;
          return n.error();
        }
        if (*n > 0) return *n;
        // The file's 0 is not passed on, as the caller would take it for the end of the body; the
        // loop continues with the tail.
        stage_ = Stage::kTail;
        break;
      }
      case Stage::kDone:
        return size_t{0};
    }
  }
  return size_t{0};
}

}  // namespace kelto::httpintake
