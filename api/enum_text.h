// Text of enumeration values: the name of the first declared value with the
// number, or the number's decimal digits when no value has it. (The
// generated `<Enum>_Name` gives the empty text for an unnamed number.)
#ifndef KELTO_API_ENUM_TEXT_H_
#define KELTO_API_ENUM_TEXT_H_

#include <google/protobuf/generated_enum_reflection.h>

#include <string>
#include <type_traits>

namespace kelto::api {

// The text of `number` as a value of the enumeration `type`.
std::string EnumText(const google::protobuf::EnumDescriptor* type, int number);

// The text of a value of a generated enumeration type.
template <typename E>
requires std::is_enum_v<E> std::string EnumText(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(),
                  static_cast<int>(value));
}

}  // namespace kelto::api

#endif  // KELTO_API_ENUM_TEXT_H_
