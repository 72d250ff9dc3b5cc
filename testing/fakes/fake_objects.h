// The fake of the frontend's Objects service: every method answered by the
// fake server's script, in the schema's method order.
#ifndef KELTO_TESTING_FAKES_FAKE_OBJECTS_H_
#define KELTO_TESTING_FAKES_FAKE_OBJECTS_H_

#include "plinthwork/frontend/api/objects.grpc.pb.h"
#include "testing/fakes/fake_service.h"

namespace kelto::fakes {

// Joins the Objects methods to the fake server's script and adds no state of its own; queues and
// recorded calls live in `FakeServer`. A test queues a reply under the full path, as
// `FakeFrontend::Path("Objects/GetStrings")`, and calls of that method use up its queue in order.
// With the queue empty, a handler set by `Handle` answers, and without one the call ends as
// UNIMPLEMENTED and is reported as a test failure when the server is destroyed. Inheriting the
// constructors keeps this class in step with whatever `FakeService` needs to be built.
class FakeObjects final
    : public FakeService<::orrindale::plinthwork::frontend::api::Objects> {
 public:
  using FakeService::FakeService;

  // GetObject is the streaming method here, so its reply may hold many `ObjectChunk` messages:
  // three chunks are written in order, each after its own pause, and a last pause comes before the
  // status. The methods below it are unary and accept at most one message; two scripted messages
  // fail the test and give the client INTERNAL. Note the close request names: GetObject and
  // GetStrings take `EnvironmentObjectId`, while GetObjectsRuleMatches and GetAssetCountForObjects
  // take `EnvironmentObjectsId`. `RequestAs` in a test must name the one listed for the method.
  KELTO_FAKE_SERVER_STREAM(
      ::orrindale::plinthwork::frontend::api::Objects, GetObject,
      ::orrindale::plinthwork::frontend::api::EnvironmentObjectId,
      ::orrindale::plinthwork::frontend::api::ObjectChunk)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Objects, GetObjectMetadata,
      ::orrindale::plinthwork::frontend::api::GetObjectMetadataRequest,
      ::orrindale::api::Object)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Objects, GetStrings,
                   ::orrindale::plinthwork::frontend::api::EnvironmentObjectId,
                   ::orrindale::plinthwork::frontend::api::Strings)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Objects, GetExtractedMetadata,
      ::orrindale::plinthwork::frontend::api::GetExtractedMetadataRequest,
      ::orrindale::api::ExtractedMetadata)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Objects, GetExtractedMetadatas,
      ::orrindale::plinthwork::frontend::api::GetExtractedMetadatasRequest,
      ::orrindale::api::ExtractedMetadatas)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Objects, GetAllMetadataForObjects,
      ::orrindale::plinthwork::frontend::api::GetAllMetadataForObjectsRequest,
      ::orrindale::api::AllMetadataForObjects)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Objects, CreateDetonation,
      ::orrindale::plinthwork::frontend::api::CreateDetonationRequest,
      ::orrindale::api::Detonation)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Objects, BatchCreateDetonations,
      ::orrindale::plinthwork::frontend::api::BatchCreateDetonationsRequest,
      ::orrindale::plinthwork::frontend::api::BatchCreateDetonationsResponse)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Objects,
                   GetDetonation,
                   ::orrindale::plinthwork::frontend::api::GetDetonationRequest,
                   ::orrindale::api::Detonation)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Objects, ListDetonationRecords,
      ::orrindale::plinthwork::frontend::api::ListDetonationRecordsRequest,
      ::orrindale::plinthwork::frontend::api::ListDetonationRecordsResponse)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Objects,
                   GetObjectsRuleMatches,
                   ::orrindale::plinthwork::frontend::api::EnvironmentObjectsId,
                   ::orrindale::plinthwork::frontend::api::ObjectsRuleMatches)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Objects,
                   GetAssetCountForObjects,
                   ::orrindale::plinthwork::frontend::api::EnvironmentObjectsId,
                   ::orrindale::api::AssetCountForObjects)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Objects, GetObjectRelationships,
      ::orrindale::plinthwork::frontend::api::GetObjectRelationshipsRequest,
      ::orrindale::api::ObjectRelationships)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Objects,
                   GetDetonationRawReport,
                   ::orrindale::api::GetDetonationRawReportRequest,
                   ::orrindale::api::GetDetonationRawReportResponse)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Objects, CopyObject,
                   ::orrindale::plinthwork::frontend::api::CopyObjectRequest,
                   ::google::protobuf::Empty)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Objects, ListObjectsHashes,
      ::orrindale::plinthwork::frontend::api::ListObjectsHashesRequest,
      ::orrindale::plinthwork::frontend::api::ListObjectsHashesResponse)
};

}  // namespace kelto::fakes

#endif  // KELTO_TESTING_FAKES_FAKE_OBJECTS_H_
