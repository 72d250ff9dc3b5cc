// The fake of the frontend's Tags service: every method answered by the
// fake server's script, in the schema's method order.
#ifndef KELTO_TESTING_FAKES_FAKE_TAGS_H_
#define KELTO_TESTING_FAKES_FAKE_TAGS_H_

#include "plinthwork/frontend/api/tags.grpc.pb.h"
#include "testing/fakes/fake_service.h"

namespace kelto::fakes {

// Passes each Tags call on to the `FakeServer` that the object was made with, and keeps no script
// or record of its own. The inherited constructor takes that server by reference, which is the
// form `AddService` needs; the server then owns the fake, so the reference stays valid while calls
// are served. Each override hands over its method path, the request and the response to fill, and
// returns the status that `HandleUnary` gives.
class FakeTags final
    : public FakeService<::orrindale::plinthwork::frontend::api::Tags> {
 public:
  using FakeService::FakeService;

  // The method name becomes part of the path, here
  // "/orrindale.plinthwork.frontend.api.Tags/CreateTag", and replies must be scripted under
  // exactly that string to be found.
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Tags, CreateTag,
                   ::orrindale::plinthwork::frontend::api::CreateTagRequest,
                   ::orrindale::api::Tag)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Tags, BatchCreateTags,
      ::orrindale::plinthwork::frontend::api::BatchCreateTagsRequest,
      ::orrindale::plinthwork::frontend::api::BatchCreateTagsResponse)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Tags, DeleteTag,
                   ::orrindale::plinthwork::frontend::api::DeleteTagRequest,
                   ::google::protobuf::Empty)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Tags, BatchDeleteTags,
      ::orrindale::plinthwork::frontend::api::BatchDeleteTagsRequest,
      ::google::protobuf::Empty)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Tags, QueryTags,
                   ::orrindale::plinthwork::frontend::api::QueryTagsRequest,
                   ::orrindale::plinthwork::frontend::api::QueryTagsResponse)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Tags, BatchQueryTags,
      ::orrindale::plinthwork::frontend::api::BatchQueryTagsRequest,
      ::orrindale::plinthwork::frontend::api::BatchQueryTagsResponse)
};

}  // namespace kelto::fakes

#endif  // KELTO_TESTING_FAKES_FAKE_TAGS_H_
