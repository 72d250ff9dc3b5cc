// The fake of the frontend's Query service: every method answered by the
// fake server's script, in the schema's method order.
#ifndef KELTO_TESTING_FAKES_FAKE_QUERY_H_
#define KELTO_TESTING_FAKES_FAKE_QUERY_H_

#include "plinthwork/frontend/api/query.grpc.pb.h"
#include "testing/fakes/fake_service.h"

namespace kelto::fakes {

// Serves the Query methods from canned replies, so nothing here evaluates a query: a test decides
// the result by what it scripts and checks the request through `Calls`. For an answer that depends
// on the request, set a handler with `Handle`; it gets the recorded call, can read the request
// with `RequestAs`, and runs without the server's lock. Scripted replies go first, so with one
// reply queued and a handler set, the first call gets the queued reply and the second reaches the
// handler.
class FakeQuery final
    : public FakeService<::orrindale::plinthwork::frontend::api::Query> {
 public:
  using FakeService::FakeService;

  // Singular and plural names are separate methods with separate queues and types.
  // GetHostnameMetadata answers the frontend `HostnameMetadata`, while GetHostnamesMetadata
  // answers `::orrindale::api::HostnamesMetadata`; GetIpMetadata and BatchGetIpMetadata differ in
  // the same way by path and reply. Request names do not always follow the method either:
  // ValidateCELQuery takes `ValidateCELRequest`, and GetProcessedNLPQuery takes
  // `::orrindale::api::ProcessNLPQueryRequest`. Replies are compared by exact descriptor, so a
  // message that merely has similar fields is refused. The methods are unary, so a long result
  // list belongs in one response message, not in several scripted ones.
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Query, QueryAssets,
                   ::orrindale::plinthwork::frontend::api::QueryAssetsRequest,
                   ::orrindale::plinthwork::frontend::api::QueryAssetsResponse)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Query, QueryObjects,
                   ::orrindale::plinthwork::frontend::api::QueryObjectsRequest,
                   ::orrindale::plinthwork::frontend::api::QueryObjectsResponse)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Query, QuerySimilarObjects,
      ::orrindale::plinthwork::frontend::api::QuerySimilarObjectsRequest,
      ::orrindale::plinthwork::frontend::api::QuerySimilarObjectsResponse)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Query, BatchQuerySimilarObjects,
      ::orrindale::plinthwork::frontend::api::BatchQuerySimilarObjectsRequest,
      ::orrindale::plinthwork::frontend::api::BatchQuerySimilarObjectsResponse)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Query, QueryYaraRules,
      ::orrindale::plinthwork::frontend::api::QueryYaraRulesRequest,
      ::orrindale::plinthwork::frontend::api::QueryYaraRulesResponse)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Query, QueryIPAddresses,
      ::orrindale::plinthwork::frontend::api::QueryIPAddressesRequest,
      ::orrindale::plinthwork::frontend::api::QueryIPAddressesResponse)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Query, QueryHostnames,
      ::orrindale::plinthwork::frontend::api::QueryHostnamesRequest,
      ::orrindale::plinthwork::frontend::api::QueryHostnamesResponse)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Query,
                   ValidateCELQuery,
                   ::orrindale::plinthwork::frontend::api::ValidateCELRequest,
                   ::orrindale::plinthwork::frontend::api::ValidateCELResponse)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Query,
                   GetProcessedNLPQuery,
                   ::orrindale::api::ProcessNLPQueryRequest,
                   ::orrindale::api::ProcessNLPQueryResponse)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Query, ListRulesPaginated,
      ::orrindale::plinthwork::frontend::api::ListRulesPaginatedRequst,
      ::orrindale::plinthwork::frontend::api::ListRulesPaginatedResponse)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Query, BatchGetRulesMatchCounts,
      ::orrindale::plinthwork::frontend::api::BatchGetRulesMatchCountsRequest,
      ::orrindale::plinthwork::frontend::api::BatchGetRulesMatchCountsResponse)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Query, ListEnvironmentMatchCounts,
      ::orrindale::plinthwork::frontend::api::ListEnvironmentMatchCountsRequest,
      ::orrindale::plinthwork::frontend::api::
          ListEnvironmentMatchCountsResponse)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Query, GetAssetSummary,
      ::orrindale::plinthwork::frontend::api::GetAssetSummaryRequest,
      ::orrindale::plinthwork::frontend::api::AssetSummary)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Query, GetAdvancedQuery,
      ::orrindale::plinthwork::frontend::api::GetAdvancedQueryRequest,
      ::orrindale::api::AdvancedQuery)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Query, GetHostnamesMetadata,
      ::orrindale::plinthwork::frontend::api::GetHostnamesMetadataRequest,
      ::orrindale::api::HostnamesMetadata)
  KELTO_FAKE_UNARY(::orrindale::plinthwork::frontend::api::Query, GetIpMetadata,
                   ::orrindale::plinthwork::frontend::api::GetIpMetadataRequest,
                   ::orrindale::plinthwork::frontend::api::IpMetadata)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Query, BatchGetIpMetadata,
      ::orrindale::plinthwork::frontend::api::BatchGetIpMetadataRequest,
      ::orrindale::plinthwork::frontend::api::BatchGetIpMetadataResponse)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Query, GetHostnameMetadata,
      ::orrindale::plinthwork::frontend::api::GetHostnameMetadataRequest,
      ::orrindale::plinthwork::frontend::api::HostnameMetadata)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Query, BatchGetHostnameMetadata,
      ::orrindale::plinthwork::frontend::api::BatchGetHostnameMetadataRequest,
      ::orrindale::plinthwork::frontend::api::BatchGetHostnameMetadataResponse)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Query, GetIPsByHostnames,
      ::orrindale::plinthwork::frontend::api::GetIPsByHostnamesRequest,
      ::orrindale::api::HostnamesIPs)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Query, GetHostnamesByIPs,
      ::orrindale::plinthwork::frontend::api::GetHostnamesByIPsRequest,
      ::orrindale::api::IPsHostnames)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Query, GetHostnamesByRange,
      ::orrindale::plinthwork::frontend::api::GetHostnamesByRangeRequest,
      ::orrindale::api::HostnameList)
  KELTO_FAKE_UNARY(
      ::orrindale::plinthwork::frontend::api::Query, GetHostnameDNSHistory,
      ::orrindale::plinthwork::frontend::api::GetHostnameDNSHistoryRequest,
      ::orrindale::api::FullDNSHistory)
};

}  // namespace kelto::fakes

#endif  // KELTO_TESTING_FAKES_FAKE_QUERY_H_
