/*
 * Joins the outcome of a step with that of the close that must follow it, so that neither failure
 * is lost.
 */
#include "base/errors/base_error.h"
#include "base/file/file.h"

namespace kelto::file {

errors::Error WithClose(std::string_view name,
                        const std::function<errors::Error()>& close,
                        const std::function<errors::Error()>& step) {
  errors::Error err = step();
  // Runs before either result is looked at, so no return below can skip it.
  errors::Error close_err = close();
  if (!err.ok() && !close_err.ok()) {
    return errors::Newf("closing {}: {}, while propagating error: {}", name,
                        close_err, errors::W(err));
  }
  if (!err.ok()) return err;
  if (!close_err.ok()) {
    return errors::Newf("closing {}: {}", name, errors::W(close_err));
  }
  return errors::OK();
}

}  // namespace kelto::file
