// The gRPC intake schema file and its generated client.
#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "intake/grpcintake/api/intake.grpc.pb.h"
#include "intake/grpcintake/api/intake.pb.h"

namespace {

namespace pb = ::orrindale::plinthwork::intake::grpc::api;
namespace core = ::orrindale::api;
using ::google::protobuf::DescriptorPool;
using ::google::protobuf::MethodDescriptor;

// Records the path of every call that reaches the server.
class PathLog {
 public:
  void Add(std::string path) {
    std::lock_guard<std::mutex> lock(mu_);
    paths_.push_back(std::move(path));
  }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
};

class PathInterceptor : public ::grpc::experimental::Interceptor {
 public:
  explicit PathInterceptor(::grpc::experimental::ServerRpcInfo* info,
                           PathLog* log) {
    log->Add(info->method());
  }
  void Intercept(
      ::grpc::experimental::InterceptorBatchMethods* methods) override {
    methods->Proceed();
  }
};

class PathInterceptorFactory
    : public ::grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit PathInterceptorFactory(PathLog* log) : log_(log) {}
  ::grpc::experimental::Interceptor* CreateServerInterceptor(
      ::grpc::experimental::ServerRpcInfo* info) override {
    return new PathInterceptor(info, log_);
  }

 private:
  PathLog* log_;
};

// Answers ListFilters with one filter for the environment "env-ok" and
// refuses every other environment.
class FakeIntake : public pb::Intake::Service {
 public:
  ::grpc::Status ListFilters(::grpc::ServerContext*,
                             const core::ListFiltersRequest* request,
                             core::ListFiltersResponse* response) override {
    if (request->env_id().id() != "env-ok") {
      return ::grpc::Status(::grpc::StatusCode::NOT_FOUND,
                            "no such environment");
    }
    core::Filter* filter = response->add_filters();
    filter->set_name("skip-logs");
    filter->set_filter("path ends with .log");
    return ::grpc::Status::OK;
  }
};

class IntakeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(),
                             &port);
    builder.RegisterService(&service_);
    std::vector<std::unique_ptr<
        ::grpc::experimental::ServerInterceptorFactoryInterface>>
        factories;
    factories.push_back(std::make_unique<PathInterceptorFactory>(&log_));
    builder.experimental().SetInterceptorCreators(std::move(factories));
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                     ::grpc::InsecureChannelCredentials());
  }
  void TearDown() override { server_->Shutdown(); }

  FakeIntake service_;
  PathLog log_;
  std::unique_ptr<::grpc::Server> server_;
  std::shared_ptr<::grpc::Channel> channel_;
};

TEST_F(IntakeClientTest, ListFiltersCallsItsPathAndReturnsTheReply) {
  auto stub = pb::Intake::NewStub(channel_);
  core::ListFiltersRequest request;
  request.mutable_env_id()->set_id("env-ok");
  core::ListFiltersResponse response;
  ::grpc::ClientContext context;
  ::grpc::Status status = stub->ListFilters(&context, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(response.filters_size(), 1);
  EXPECT_EQ(response.filters(0).name(), "skip-logs");
  EXPECT_EQ(response.filters(0).filter(), "path ends with .log");
  EXPECT_EQ(log_.paths(),
            (std::vector<std::string>{
                "/orrindale.plinthwork.intake.grpc.api.Intake/ListFilters"}));
}

TEST_F(IntakeClientTest, AFailingCallReturnsItsStatusAndNoReply) {
  auto stub = pb::Intake::NewStub(channel_);
  core::ListFiltersRequest request;
  request.mutable_env_id()->set_id("env-missing");
  core::ListFiltersResponse response;
  ::grpc::ClientContext context;
  ::grpc::Status status = stub->ListFilters(&context, request, &response);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no such environment");
  EXPECT_EQ(response.filters_size(), 0);
}

TEST_F(IntakeClientTest, MethodsTheServerDoesNotImplementAreUnimplemented) {
  auto stub = pb::Intake::NewStub(channel_);
  core::CreateFilterRequest request;
  core::Filter response;
  ::grpc::ClientContext context;
  ::grpc::Status status = stub->CreateFilter(&context, request, &response);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(log_.paths(),
            (std::vector<std::string>{
                "/orrindale.plinthwork.intake.grpc.api.Intake/CreateFilter"}));
}

TEST(IntakeSchemaTest, ServiceListsItsMethodsInOrder) {
  const auto* service = DescriptorPool::generated_pool()->FindServiceByName(
      "orrindale.plinthwork.intake.grpc.api.Intake");
  ASSERT_NE(service, nullptr);
  struct Row {
    std::string name, input, output;
    bool client_streaming, server_streaming;
  };
  const std::vector<Row> want = {
      {"AddObject", "orrindale.plinthwork.intake.grpc.api.ObjectChunk",
       "orrindale.plinthwork.intake.grpc.api.AddObjectAck", true, true},
      {"ListFilters", "orrindale.api.ListFiltersRequest",
       "orrindale.api.ListFiltersResponse", false, false},
      {"GetFilter", "orrindale.api.GetFilterRequest", "orrindale.api.Filter",
       false, false},
      {"CreateFilter", "orrindale.api.CreateFilterRequest",
       "orrindale.api.Filter", false, false},
      {"UpdateFilter", "orrindale.api.UpdateFilterRequest",
       "orrindale.api.Filter", false, false},
      {"DeleteFilter", "orrindale.api.DeleteFilterRequest",
       "google.protobuf.Empty", false, false},
  };
  ASSERT_EQ(service->method_count(), static_cast<int>(want.size()));
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* m = service->method(i);
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(m->name(), want[i].name);
    EXPECT_EQ(m->input_type()->full_name(), want[i].input);
    EXPECT_EQ(m->output_type()->full_name(), want[i].output);
    EXPECT_EQ(m->client_streaming(), want[i].client_streaming);
    EXPECT_EQ(m->server_streaming(), want[i].server_streaming);
    EXPECT_EQ(m->options().SerializeAsString(), "");
  }
  const auto* file = service->file();
  EXPECT_EQ(file->name(), "intake/grpcintake/api/intake.proto");
  std::vector<std::string> imports;
  for (int i = 0; i < file->dependency_count(); ++i) {
    imports.push_back(file->dependency(i)->name());
  }
  EXPECT_EQ(imports, (std::vector<std::string>{
                         "api/intake.proto", "api/identifier.proto",
                         "api/behavior.proto", "google/protobuf/empty.proto",
                         "google/protobuf/timestamp.proto"}));
  std::vector<std::string> messages;
  for (int i = 0; i < file->message_type_count(); ++i) {
    messages.push_back(file->message_type(i)->name());
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{"ExpectedAttributes", "ArchiveAttributes",
                                      "ObjectIntakeMetadata", "ObjectChunk",
                                      "AddObjectAck"}));
}

TEST(IntakeSchemaTest, EnumerationsAndJsonNames) {
  EXPECT_EQ(pb::ArchiveAttributes::Type_Name(pb::ArchiveAttributes::SEVEN_ZIP),
            "SEVEN_ZIP");
  EXPECT_EQ(pb::ArchiveAttributes::RAW, 0);
  EXPECT_EQ(pb::AddObjectAck::Message_Name(pb::AddObjectAck::FILTERED_OUT),
            "FILTERED_OUT");
  EXPECT_EQ(pb::AddObjectAck::READY_FOR_DATA, 1);
  EXPECT_EQ(pb::AddObjectAck::ALREADY_EXISTS, 2);
  const auto* expected = pb::ExpectedAttributes::descriptor();
  EXPECT_EQ(expected->FindFieldByName("has_crc32c")->json_name(), "hasCrc32c");
  EXPECT_EQ(expected->FindFieldByName("first8_bytes")->json_name(),
            "first8Bytes");
  EXPECT_EQ(
      expected->FindFieldByName("identifiers")->message_type()->full_name(),
      "orrindale.api.ObjectId");
  // Distinct from the namesakes of the HTTP intake schema and the frontend.
  EXPECT_EQ(pb::ObjectChunk::descriptor()->field_count(), 2);
}

}  // namespace
