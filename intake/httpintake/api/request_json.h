// The JSON body of the upload request.
//
// The request travels in the standard JSON mapping of the schema with its
// default options: JSON names as keys, fields holding their zero value left
// out, enumeration values by name, 64-bit integers as decimal text, bytes as
// Base64, all on one line. Text that is not valid UTF-8 cannot be carried by
// JSON, so it is refused before anything is written.
#ifndef KELTO_INTAKE_HTTPINTAKE_API_REQUEST_JSON_H_
#define KELTO_INTAKE_HTTPINTAKE_API_REQUEST_JSON_H_

#include <string>

#include "base/errors/error.h"
#include "intake/httpintake/api/intake.pb.h"

namespace kelto::httpintake {

// The JSON text of `request`. Fails, naming the field and wrapping
// api::ErrInvalidUtf8, when a text field anywhere in the request is not
// valid UTF-8; fails with the JSON printer's explanation should it refuse
// the message.
errors::Result<std::string> EncodeObjectIntakeRequest(
    const orrindale::plinthwork::intake::http::api::ObjectIntakeRequest&
        request);

}  // namespace kelto::httpintake

#endif  // KELTO_INTAKE_HTTPINTAKE_API_REQUEST_JSON_H_
