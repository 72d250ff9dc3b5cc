// libFuzzer target for the decoder of the intake's upload instructions.
//
// Besides crashes, hangs and sanitizer reports it checks that a failure
// carries a message and that decoding is deterministic.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "intake/httpintake/api/upload_instructions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto first = kelto::httpintake::DecodeUploadInstructions(body);
  auto second = kelto::httpintake::DecodeUploadInstructions(body);
  if (first.ok() != second.ok()) std::abort();
  if (!first.ok()) {
    if (first.error().Message().empty()) std::abort();
    if (first.error().Message() != second.error().Message()) std::abort();
    return 0;
  }
  if (!(*first == *second)) std::abort();
  return 0;
}
