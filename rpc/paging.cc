/*
 * Fetches pages in turn, each with the token the previous one returned, until a token repeats or a
 * page fails.
 */
#include "rpc/paging.h"

namespace kelto::rpc {

bool PageTokens::Next(const std::string& next_page_token) {
  // Inserting both tests and records the token, so a cycle such as A, B, A ends at the second A.
  if (!sent_.insert(next_page_token).second) return false;
  token_ = next_page_token;
  return true;
}

errors::Error ForEachPage(
    const std::function<errors::Result<std::string>(const std::string& token)>&
        page) {
  PageTokens tokens;
  for (;;) {
    ASSIGN_OR_RETURN(std::string next, page(tokens.token()));
    // A repeated token counts as the normal end, not an error.
    if (!tokens.Next(next)) return errors::OK();
  }
}

}  // namespace kelto::rpc
