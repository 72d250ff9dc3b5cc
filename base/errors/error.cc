/*
 * Builds plain text errors and walks the tree of wrapped causes, comparing error objects by
 * identity, not by text.
 */
#include "base/errors/error.h"

namespace kelto::errors {

std::vector<Error> ErrorObject::Unwrapped() const { return {}; }

bool ErrorObject::IsTarget(const Error&) const { return false; }

namespace {

class PlainError : public ErrorObject {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

Error New(std::string text) {
  return Error(std::make_shared<PlainError>(std::move(text)));
}

Error Unwrap(const Error& err) {
  std::vector<Error> inner = err.Unwrapped();
  // Two or more causes give the empty error, just as none do.
  if (inner.size() != 1) return Error();
  return inner.front();
}

bool Is(const Error& err, const Error& target) {
  // Success matches only an empty target. Returning here also keeps the IsTarget call below off a
  // null object.
  if (err.ok()) return target.ok();
  if (err == target) return true;
  if (err.get()->IsTarget(target)) return true;
  for (const Error& inner : err.Unwrapped()) {
    if (Is(inner, target)) return true;
  }
  return false;
}

}  // namespace kelto::errors
