// The intake server's reply to an upload request, as the client reads it.
//
// The reply is read into a plain record of the client's own rather than
// into the schema's response message: keys are matched to record fields
// without regard to letter case (an exact match preferred), keys the record
// lacks are skipped, a JSON null leaves a text field as it is (and empties a
// list or map), a value of another JSON type than the field's is an error,
// and only the first JSON value of the body is read.
#ifndef KELTO_INTAKE_HTTPINTAKE_API_UPLOAD_INSTRUCTIONS_H_
#define KELTO_INTAKE_HTTPINTAKE_API_UPLOAD_INSTRUCTIONS_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

namespace kelto::httpintake {

// The server's instruction for one announced file.
struct UploadInstruction {
  // Name of the multipart form field that carries the file ("fileField").
  std::string file_field;
  // HTTP method of the upload request, used unchanged ("method").
  std::string method;
  // The file's path as the server echoes it ("filePath").
  std::string file_path;
  // URL of the upload request ("uploadUrl").
  std::string upload_url;
  // Form fields to send before the file ("fields").
  std::map<std::string, std::string> fields;
  // Headers of the upload request ("headers").
  std::map<std::string, std::string> headers;
  // A name of the schema's file action; only "UPLOAD" leads to an upload
  // ("action").
  std::string action;

  friend bool operator==(const UploadInstruction&,
                         const UploadInstruction&) = default;
};

// The whole reply.
struct UploadInstructions {
  // One instruction per announced file ("fileActions").
  std::vector<UploadInstruction> file_actions;
  // The server's explanation ("message"); not part of the schema.
  std::string message;

  friend bool operator==(const UploadInstructions&,
                         const UploadInstructions&) = default;
};

// The text of the action that asks for the file's bytes.
inline constexpr std::string_view kActionUpload = "UPLOAD";

// Decodes the first JSON value of `body` into `out`, field by field over
// what `out` already holds. Fails on text that is not JSON and on a value
// whose JSON type does not fit its field; the error names the field by its
// path of JSON names. On failure `out` may be partly filled.
errors::Error DecodeUploadInstructions(std::string_view body,
                                       UploadInstructions& out);

// Decodes the first JSON value of `body` into a fresh record.
errors::Result<UploadInstructions> DecodeUploadInstructions(
    std::string_view body);

}  // namespace kelto::httpintake

#endif  // KELTO_INTAKE_HTTPINTAKE_API_UPLOAD_INSTRUCTIONS_H_
