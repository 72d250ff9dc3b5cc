// The generated Assets client against a fake server on the loopback.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lanternix/api/v202112/assets.grpc.pb.h"
#include "lanternix/api/v202112/assets.pb.h"

// The schema's deprecated fields are read and written here on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

namespace pb = ::orrindale::lanternix::api::v202112;

// Keeps the bytes of each CreateAsset request and answers with a fixed
// asset, or refuses the label "refused".
class FakeAssets : public pb::Assets::Service {
 public:
  ::grpc::Status CreateAsset(::grpc::ServerContext* context,
                             const pb::CreateAssetRequest* request,
                             pb::Asset* reply) override {
    {
      // Handlers run on threads of the server while the test reads from its own. Both vectors grow
      // under one lock, so the same index in each belongs to the same call.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request->SerializeAsString());
      // Metadata values are views that need not end in a null byte, so the copy uses the explicit
      // size. A call without the header stores an empty string, which keeps the two vectors
      // equally long.
      auto token = context->client_metadata().find("authorization");
      tokens_.push_back(
          token == context->client_metadata().end()
              ? ""
              : std::string(token->second.data(), token->second.size()));
    }
    // The refusal comes after the recording, so a refused request is still found in requests().
    if (request->asset().label() == "refused") {
      return ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED,
                            "not allowed");
    }
    reply->set_name("assets/as-1");
    reply->set_label(request->asset().label());
    // The two tokens differ so that a test can tell which of the fields it has read.
    reply->mutable_id()->set_id("upload-token");
    reply->mutable_upload_token()->set_id("other-token");
    return ::grpc::Status::OK;
  }

  // Returns a copy made under the lock, which the caller can compare while the server is still
  // running.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::vector<std::string> tokens() {
    std::lock_guard<std::mutex> lock(mu_);
    return tokens_;
  }

 private:
  // Guards requests_ and tokens_.
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> tokens_;
};

// Each test gets its own fake, server and stub, so the recorded calls start out empty.
class AssetsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free port. The number is written to `port` by
    // BuildAndStart(), so the channel can only be created after that call.
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(),
                             &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = pb::Assets::NewStub(
        ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                              ::grpc::InsecureChannelCredentials()));
  }
  void TearDown() override { server_->Shutdown(); }

  // The request that onboarding and the asset command build.
  static pb::CreateAssetRequest Request(const std::string& label) {
    pb::CreateAssetRequest request;
    request.mutable_asset()->set_label(label);
    request.mutable_asset()->mutable_environment_id()->set_id("env-1");
    return request;
  }

  // RegisterService() does not take ownership, so the service must outlive the server. Members are
  // destroyed in reverse order, which means this one has to be declared before server_.
  FakeAssets service_;
  std::unique_ptr<::grpc::Server> server_;
  std::unique_ptr<pb::Assets::Stub> stub_;
};

TEST_F(AssetsClientTest, CreateAssetSendsOnlyLabelAndEnvironment) {
  ::grpc::ClientContext context;
  // Metadata has to be added before the call starts, and gRPC requires its keys to be lowercase.
  context.AddMetadata("authorization", "tok");
  pb::Asset reply;
  ::grpc::Status status =
      stub_->CreateAsset(&context, Request("laptop"), &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // asset (1) { label (2) "laptop", environment_id (5) { id (1) "env-1" } }
  const std::string want(
      "\x0a\x11"
      "\x12\x06laptop"
      "\x2a\x07\x0a\x05"
      "env-1",
      19);
  // The label takes 2 + 6 bytes and the environment 2 + 7, giving the inner length 17 (0x11); the
  // outer tag and length make 19. The literal is split before "env-1" because the "e" would
  // otherwise be read as part of the hex escape.
  EXPECT_EQ(service_.requests(), std::vector<std::string>{want});
  EXPECT_EQ(service_.tokens(), std::vector<std::string>{"tok"});
  EXPECT_EQ(reply.name(), "assets/as-1");
  EXPECT_EQ(reply.label(), "laptop");
  EXPECT_EQ(reply.id().id(), "upload-token");
  EXPECT_EQ(reply.upload_token().id(), "other-token");
}

TEST_F(AssetsClientTest, AFailedCreateAssetReturnsTheStatus) {
  ::grpc::ClientContext context;
  pb::Asset reply;
  ::grpc::Status status =
      stub_->CreateAsset(&context, Request("refused"), &reply);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(status.error_message(), "not allowed");
  // A failed call delivers no message, so the reply stays as empty as it was created.
  EXPECT_EQ(reply.ByteSizeLong(), 0u);
}

TEST_F(AssetsClientTest, ListAssetsIsUnimplementedByTheFake) {
  ::grpc::ClientContext context;
  pb::ListAssetsResponse reply;
  ::grpc::Status status =
      stub_->ListAssets(&context, pb::ListAssetsRequest(), &reply);
  // FakeAssets does not override ListAssets, and the generated base class answers such methods
  // with this status.
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
