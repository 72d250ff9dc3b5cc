#include "cli/internal/prepare_workers.h"

#include <google/protobuf/type.pb.h>

#include "api/utf8_check.h"
#include "base/memory/heap.h"
#include "crypto/hashes/content_digest.h"
#include "intake/httpintake/api/intake.pb.h"
#include "intake/httpintake/api/request_json.h"

namespace kelto::cli {

void PrepareWorkers(const WorkerUse& use) {
  memory::LoadUnwinder();
  if (use.content_digests) hashes::PrepareContentDigests();
  if (use.intake_json) {
    namespace intake = ::orrindale::plinthwork::intake::http::api;
    api::PrepareReflection(intake::ObjectIntakeRequest::descriptor());
    api::PrepareReflection(google::protobuf::Type::descriptor());
    api::PrepareReflection(google::protobuf::Enum::descriptor());
    httpintake::EncodeObjectIntakeRequest(intake::ObjectIntakeRequest())
        .error()
        .IgnoreError();
  }
}

}  // namespace kelto::cli
