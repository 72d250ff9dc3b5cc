#include "api/utf8_check.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace kelto::api {
namespace {

namespace pb = google::protobuf;

errors::Error FieldError(const pb::FieldDescriptor* field) {
  // The field's own text, with the sentinel reachable through Is.
  return errors::Error(std::make_shared<errors::internal::FormattedError>(
      fmt::format("proto: field {} contains invalid UTF-8", field->full_name()),
      std::vector<errors::Error>{ErrInvalidUtf8}));
}

errors::Error CheckMessage(const pb::Message& message) {
  const pb::Reflection* refl = message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  refl->ListFields(message, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    if (field->type() == pb::FieldDescriptor::TYPE_STRING) {
      std::string scratch;
      if (field->is_repeated()) {
        for (int i = 0, n = refl->FieldSize(message, field); i < n; ++i) {
          if (!IsValidUtf8(refl->GetRepeatedStringReference(message, field, i,
                                                            &scratch))) {
            return FieldError(field);
          }
        }
      } else if (!IsValidUtf8(
                     refl->GetStringReference(message, field, &scratch))) {
        return FieldError(field);
      }
    } else if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int i = 0, n = refl->FieldSize(message, field); i < n; ++i) {
          RETURN_IF_ERROR(
              CheckMessage(refl->GetRepeatedMessage(message, field, i)));
        }
      } else {
        RETURN_IF_ERROR(CheckMessage(refl->GetMessage(message, field)));
      }
    }
  }
  return errors::OK();
}

}  // namespace

const errors::Error ErrInvalidUtf8 = errors::New("proto: invalid UTF-8");

bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t r;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      r = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      r = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      r = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      uint8_t b = static_cast<uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      r = (r << 6) | (b & 0x3F);
    }
    if ((n == 3 && (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF))) ||
        (n == 4 && (r < 0x10000 || r > 0x10FFFF))) {
      return false;
    }
    i += n;
  }
  return true;
}

errors::Error CheckUtf8(const google::protobuf::Message& message) {
  return CheckMessage(message);
}

errors::Result<std::string> EncodeChecked(
    const google::protobuf::Message& message) {
  RETURN_IF_ERROR(CheckUtf8(message));
  std::string out;
  if (!message.SerializeToString(&out)) {
    return errors::Errorf("proto: cannot encode {}",
                          message.GetDescriptor()->full_name());
  }
  return out;
}

errors::Result<std::string> EncodeJsonChecked(
    const google::protobuf::Message& message) {
  RETURN_IF_ERROR(CheckUtf8(message));
  std::string out;
  pb::util::JsonPrintOptions options;
  options.preserve_proto_field_names = false;
  auto status = pb::util::MessageToJsonString(message, &out, options);
  if (!status.ok()) {
    return errors::Errorf("proto: cannot encode {} as JSON: {}",
                          message.GetDescriptor()->full_name(),
                          std::string(status.message()));
  }
  return out;
}

}  // namespace kelto::api
