// Verdict helpers for user opinions.
//
// The schema's OpinionVerdict enumeration names what a user thinks of an
// entity; callers that only need to know whether a verdict clears the entity
// use IsSafe rather than comparing values themselves.

#ifndef KELTO_API_OPINION_VERDICT_H_
#define KELTO_API_OPINION_VERDICT_H_

#include "api/ugc.pb.h"

namespace kelto::api {

// Returns true for BENIGN and TRUSTED only; every other value, numbers that
// no value names included, is not safe.
bool IsSafe(orrindale::api::OpinionVerdict verdict);

}  // namespace kelto::api

#endif  // KELTO_API_OPINION_VERDICT_H_
