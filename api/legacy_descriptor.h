// Legacy descriptor access: the gzip-compressed serialized descriptor of a
// type's schema file together with the type's index path in that file.
//
// The compressed bytes of a file are made on the first request for any of
// its types, once, under a once-only guard, and kept for the life of the
// process; every later request returns the same bytes.
#ifndef KELTO_API_LEGACY_DESCRIPTOR_H_
#define KELTO_API_LEGACY_DESCRIPTOR_H_

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

#include <string_view>
#include <type_traits>
#include <vector>

namespace kelto::api {

struct LegacyDescriptor {
  // The gzip stream of the file's serialized FileDescriptorProto; the bytes
  // live for the life of the process.
  std::string_view compressed;
  // Positions leading to the type: among the file's top-level messages or
  // enumerations, then among the enclosing message's nested ones.
  std::vector<int> index_path;
};

// The compressed serialized descriptor of `file`.
std::string_view CompressedFileDescriptor(
    const google::protobuf::FileDescriptor* file);

LegacyDescriptor LegacyDescriptorOf(const google::protobuf::Descriptor* type);
LegacyDescriptor LegacyDescriptorOf(
    const google::protobuf::EnumDescriptor* type);

// For a generated message type or enumeration type T.
template <typename T>
LegacyDescriptor LegacyDescriptorOf() {
  if constexpr (std::is_enum_v<T>) {
    return LegacyDescriptorOf(google::protobuf::GetEnumDescriptor<T>());
  } else {
    return LegacyDescriptorOf(T::descriptor());
  }
}

}  // namespace kelto::api

#endif  // KELTO_API_LEGACY_DESCRIPTOR_H_
