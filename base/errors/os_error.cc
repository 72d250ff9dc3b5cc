/*
 * Turns errno values into errors and back. OsError and OsError2 wrap an ErrnoError in a PathError,
 * and ErrnoOf finds it again at any depth for the predicates. Only the number is stored; its text
 * is looked up on each Message call.
 */
#include "base/errors/os_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace kelto::errors {

std::string ErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  std::string text = strerror_r(errnum, buf, sizeof(buf));
  // Lowers a single leading capital, as in "No such file" to "no such file", but leaves a text
  // that opens with two capitals, such as an acronym. The cast is needed because isupper is
  // undefined for negative char values.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string ErrnoError::Message() const { return ErrnoText(errnum_); }

std::string PathError::Message() const {
  return op_ + " " + path_ + ": " + cause_.Message();
}

Error Errno(int errnum) { return Error(std::make_shared<ErrnoError>(errnum)); }

Error OsError(std::string_view op, std::string_view path, int errnum) {
  return Error(std::make_shared<PathError>(std::string(op), std::string(path),
                                           Errno(errnum)));
}

Error OsError2(std::string_view op, std::string_view from, std::string_view to,
               int errnum) {
  return Error(std::make_shared<PathError>(
      std::string(op), std::string(from) + " " + std::string(to),
      Errno(errnum)));
}

int ErrnoOf(const Error& err) {
  const ErrnoError* e = As<ErrnoError>(err);
  // 0 matches no error constant, so the predicates are false for success and for errors without a
  // number.
  return e == nullptr ? 0 : e->errnum();
}

bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

bool IsExist(const Error& err) {
  int n = ErrnoOf(err);
  return n == EEXIST || n == ENOTEMPTY;
}

bool IsPermission(const Error& err) {
  int n = ErrnoOf(err);
  return n == EACCES || n == EPERM;
}

}  // namespace kelto::errors
