// The Assets client against the scripted fake server of the tests.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lanternix/api/v202112/assets.grpc.pb.h"
#include "testing/fakes/fake_assets.h"
#include "testing/fakes/fake_server.h"

// The schema's deprecated fields are read and written here on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kelto::fakes {
namespace {

namespace pb = ::orrindale::lanternix::api::v202112;

// gRPC names a method on the wire as "/package.Service/Method". The same string selects the
// scripted reply and is compared with the recorded call.
constexpr char kCreateAsset[] =
    "/orrindale.lanternix.api.v202112.Assets/CreateAsset";

TEST(FakeAssetsTest, CreateAssetIsRecordedAndAnswered) {
  FakeServer fake;
  fake.AddService<FakeAssets>();
  ASSERT_TRUE(fake.Start().ok());
  pb::Asset scripted;
  scripted.set_name("assets/as-9");
  scripted.mutable_id()->set_id("upload-token");
  // The reply has to be scripted before the stub makes its call below.
  fake.Script(kCreateAsset, Reply::Ok(scripted));

  auto stub = pb::Assets::NewStub(::grpc::CreateChannel(
      fake.address(), ::grpc::InsecureChannelCredentials()));
  pb::CreateAssetRequest request;
  request.mutable_asset()->set_label("build-box");
  request.mutable_asset()->mutable_environment_id()->set_id("env-7");
  ::grpc::ClientContext context;
  context.AddMetadata("authorization", "tok");
  pb::Asset reply;
  ::grpc::Status status = stub->CreateAsset(&context, request, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.name(), "assets/as-9");
  EXPECT_EQ(reply.id().id(), "upload-token");

  auto calls = fake.Calls();
  // Ends the test if the count is wrong, since the lines below read calls[0].
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, kCreateAsset);
  // The label takes 2 + 9 bytes and the environment 2 + 7, so the inner length is 20 (0x14) and
  // the total 22. "build-box" and "env-7" stand in literals of their own because "b" and "e" are
  // hex digits and would extend the escape before them.
  EXPECT_EQ(calls[0].RequestAs<pb::CreateAssetRequest>().SerializeAsString(),
            std::string("\x0a\x14"
                        "\x12\x09"
                        "build-box"
                        "\x2a\x07\x0a\x05"
                        "env-7",
                        22));
  // Comparing the whole list also proves that the header arrived exactly once.
  EXPECT_EQ(calls[0].MetadataValues("authorization"),
            std::vector<std::string>{"tok"});
}

}  // namespace
}  // namespace kelto::fakes
