#include "intake/httpintake/api/request_json.h"

#include <google/protobuf/util/json_util.h>

#include <string>

#include "api/utf8_check.h"

namespace kelto::httpintake {

errors::Result<std::string> EncodeObjectIntakeRequest(
    const orrindale::plinthwork::intake::http::api::ObjectIntakeRequest&
        request) {
  RETURN_IF_ERROR(api::CheckUtf8(request));
  std::string out;
  google::protobuf::util::JsonPrintOptions options;
  auto status =
      google::protobuf::util::MessageToJsonString(request, &out, options);
  if (!status.ok()) {
    return errors::Errorf("proto: {}", std::string(status.message()));
  }
  return out;
}

}  // namespace kelto::httpintake
