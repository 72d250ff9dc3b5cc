#include "api/enum_text.h"

#include <google/protobuf/descriptor.h>

namespace kelto::api {

std::string EnumText(const google::protobuf::EnumDescriptor* type, int number) {
  if (type != nullptr) {
    // The runtime returns the first declared value among aliases.
    if (const auto* value = type->FindValueByNumber(number)) {
      return std::string(value->name());
    }
  }
  return std::to_string(number);
}

}  // namespace kelto::api
