#include "api/opinion_verdict.h"

namespace kelto::api {

bool IsSafe(orrindale::api::OpinionVerdict verdict) {
  // The enumeration is open: a switch on it must not assume that only the
  // named values arrive, so unnamed numbers fall through to false.
  switch (verdict) {
    case orrindale::api::BENIGN:
    case orrindale::api::TRUSTED:
      return true;
    default:
      return false;
  }
}

}  // namespace kelto::api
