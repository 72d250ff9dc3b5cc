#include "cli/internal/prepare_workers.h"

#include "crypto/hashes/content_digest.h"
#include "intake/httpintake/api/intake.pb.h"
#include "intake/httpintake/api/request_json.h"

namespace kelto::cli {

void PrepareWorkers(const WorkerUse& use) {
  if (use.content_digests) hashes::PrepareContentDigests();
  if (use.intake_json) {
    namespace intake = ::orrindale::plinthwork::intake::http::api;
    // The printer resolves the type of each field it meets, with its
    // options, on every call: a request that holds every message the
    // workers' requests hold (see UploadFile) meets them all. The packing
    // of a compressed upload, an enumeration, stays at its default:
    // printing it sets up nothing that a worker could find half made.
    intake::ObjectIntakeRequest request;
    request.mutable_asset()->set_id("-");
    intake::File* file = request.add_files();
    file->mutable_expected_attributes()->add_identifiers()->set_sha256("-");
    file->mutable_expected_attributes()->set_size(1);
    file->set_file_path("-");
    file->set_password("-");
    httpintake::EncodeObjectIntakeRequest(request).error().IgnoreError();
  }
}

}  // namespace kelto::cli
