// Errors of operating-system calls, in the program's usual form
// "open /p: no such file or directory".
//
// `Errno` is the bare system error (its text is the system's description in
// lower case); `OsError` names the call and its path and wraps that error,
// so `ErrnoOf`, `IsNotExist` and friends see through any further wrapping.
#ifndef KELTO_BASE_ERRORS_OS_ERROR_H_
#define KELTO_BASE_ERRORS_OS_ERROR_H_

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace kelto::errors {

// A system error number with its text.
class ErrnoError : public ErrorObject {
 public:
  explicit ErrnoError(int errnum) : errnum_(errnum) {}
  std::string Message() const override;
  int errnum() const { return errnum_; }

 private:
  int errnum_;
};

// A failed call on a path: "<op> <path>: <cause>".
class PathError : public ErrorObject {
 public:
  PathError(std::string op, std::string path, Error cause)
      : op_(std::move(op)), path_(std::move(path)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<Error> Unwrapped() const override { return {cause_}; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_;
  std::string path_;
  Error cause_;
};

// The system's description of `errnum`, starting in lower case.
std::string ErrnoText(int errnum);

// The bare error of `errnum`.
Error Errno(int errnum);

// "<op> <path>: <errno text>", wrapping Errno(errnum).
Error OsError(std::string_view op, std::string_view path, int errnum);

// "<op> <from> <to>: <errno text>" for calls on two paths (rename, link).
Error OsError2(std::string_view op, std::string_view from, std::string_view to,
               int errnum);

// The error number reachable from `err`, or 0.
int ErrnoOf(const Error& err);
bool IsNotExist(const Error& err);    // ENOENT
bool IsExist(const Error& err);       // EEXIST, ENOTEMPTY
bool IsPermission(const Error& err);  // EACCES, EPERM

}  // namespace kelto::errors

#endif  // KELTO_BASE_ERRORS_OS_ERROR_H_
