// Following the page tokens of a listing.
//
// Every listing of the program pages the same way: the first request
// carries an empty page token, each reply's `next_page_token` becomes the
// next request's token, and the listing ends when that token is empty or is
// one that this listing already sent. A server that repeats a token, or
// hands out tokens in a cycle (A, B, A, ...), would otherwise be asked for
// pages without end.
//
//   rpc::PageTokens tokens;
//   do {
//     request.set_page_token(tokens.token());
//     ... call, use the reply ...
//   } while (tokens.Next(reply.next_page_token()));
#ifndef KELTO_RPC_PAGING_H_
#define KELTO_RPC_PAGING_H_

#include <functional>
#include <string>
#include <unordered_set>

#include "base/errors/error.h"

namespace kelto::rpc {

// The page tokens of one listing.
class PageTokens {
 public:
  // The token to send with the next request; empty for the first page.
  const std::string& token() const { return token_; }

  // Takes a reply's next page token. Returns true when another page is to
  // be asked for (with `token()`), false when the listing is complete.
  bool Next(const std::string& next_page_token);

 private:
  std::string token_;
  std::unordered_set<std::string> sent_ = {""};
};

// Asks for every page of a listing: calls `page` with the token to send
// (empty first) until it returns an empty or already sent next token, or
// fails. Returns the first failure, or success.
errors::Error ForEachPage(
    const std::function<errors::Result<std::string>(const std::string& token)>&
        page);

}  // namespace kelto::rpc

#endif  // KELTO_RPC_PAGING_H_
