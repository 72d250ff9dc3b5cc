// A check that every text field of a message holds valid UTF-8.
#ifndef KELTO_INTAKE_HTTPINTAKE_API_UTF8_CHECK_H_
#define KELTO_INTAKE_HTTPINTAKE_API_UTF8_CHECK_H_

#include <google/protobuf/message.h>

#include "base/errors/error.h"

namespace kelto::httpintake::internal {

// Fails for the first string field (singular, repeated, map key or value,
// in nested messages too) whose text is not valid UTF-8, naming the field by
// its full name. Bytes fields are not text and are not checked.
errors::Error CheckUtf8(const google::protobuf::Message& message);

}  // namespace kelto::httpintake::internal

#endif  // KELTO_INTAKE_HTTPINTAKE_API_UTF8_CHECK_H_
