#include "intake/httpintake/api/request_json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "api/utf8_check.h"

namespace kelto::httpintake {
namespace {

namespace pb = ::google::protobuf;

constexpr char kTypeUrlPrefix[] = "type.googleapis.com";

// The types of the generated schemas as the JSON printer reads them; made
// once, on first use.
pb::util::TypeResolver* Resolver() {
  static pb::util::TypeResolver* const resolver =
      pb::util::NewTypeResolverForDescriptorPool(
          kTypeUrlPrefix, pb::DescriptorPool::generated_pool());
  return resolver;
}

}  // namespace

errors::Result<std::string> EncodeObjectIntakeRequest(
    const orrindale::plinthwork::intake::http::api::ObjectIntakeRequest&
        request) {
  RETURN_IF_ERROR(api::CheckUtf8(request));
  const std::string binary = request.SerializeAsString();
  const std::string type_url =
      std::string(kTypeUrlPrefix) + "/" + request.GetDescriptor()->full_name();
  pb::util::JsonPrintOptions options;
  // The printer writes into room made here and never grows it itself: a
  // growth that finds no memory inside the printer leaves its output
  // stream broken, and unwinding it then crashes. Text that fills the room
  // may be cut short, so it is printed again into twice as much.
  std::string out(std::max<size_t>(256, 2 * binary.size()), '\0');
  while (true) {
    pb::io::ArrayInputStream input(binary.data(),
                                   static_cast<int>(binary.size()));
    pb::io::ArrayOutputStream output(out.data(), static_cast<int>(out.size()));
    const pb::util::Status status = pb::util::BinaryToJsonStream(
        Resolver(), type_url, &input, &output, options);
    if (output.ByteCount() < static_cast<int64_t>(out.size())) {
      if (!status.ok()) {
        return errors::Errorf("proto: {}", std::string(status.message()));
      }
      out.resize(static_cast<size_t>(output.ByteCount()));
      return out;
    }
    out.assign(2 * out.size(), '\0');
  }
}

}  // namespace kelto::httpintake
