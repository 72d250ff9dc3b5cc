// The fake of the public API's Assets service, served beside the frontend
// services on the frontend address: every method answered by the fake
// server's script, in the schema's method order.
#ifndef KELTO_TESTING_FAKES_FAKE_ASSETS_H_
#define KELTO_TESTING_FAKES_FAKE_ASSETS_H_

#include "lanternix/api/v202112/assets.grpc.pb.h"
#include "testing/fakes/fake_service.h"

namespace kelto::fakes {

class FakeAssets final
    : public FakeService<::orrindale::lanternix::api::v202112::Assets> {
 public:
  using FakeService::FakeService;

  KELTO_FAKE_UNARY(::orrindale::lanternix::api::v202112::Assets, CreateAsset,
                   ::orrindale::lanternix::api::v202112::CreateAssetRequest,
                   ::orrindale::lanternix::api::v202112::Asset)
  KELTO_FAKE_UNARY(::orrindale::lanternix::api::v202112::Assets, ListAssets,
                   ::orrindale::lanternix::api::v202112::ListAssetsRequest,
                   ::orrindale::lanternix::api::v202112::ListAssetsResponse)
};

}  // namespace kelto::fakes

#endif  // KELTO_TESTING_FAKES_FAKE_ASSETS_H_
