/*
 * Checks when a listing stops asking for pages. The tests play the server themselves: ForEachPage
 * gets a lambda that returns the next tokens, and the tokens it is called with, or the number of
 * calls, show how far it went. PageTokens, the state for a loop written by hand, is also driven
 * directly.
 */
#include "rpc/paging.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::rpc {
namespace {

// The tokens sent for a server whose replies carry `replies` as their next
// page tokens in order (a reply past the end fails the listing).
TEST(PagingTest, StopsOnEmptyOrAlreadySentToken) {
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    std::vector<std::string> want_sent;
  };
  const Case cases[] = {
      {"one page", {""}, {""}},
      {"pages until empty", {"a", "b", ""}, {"", "a", "b"}},
      {"token repeated at once", {"a", "a"}, {"", "a"}},
      {"cycle of two", {"a", "b", "a"}, {"", "a", "b"}},
      {"back to an early token", {"a", "b", "c", "b"}, {"", "a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sent;
    errors::Error err = ForEachPage(
        [&](const std::string& token) -> errors::Result<std::string> {
          // Checked before recording, so that one request too many surfaces as a failed listing
          // instead of an index past the end of `replies`.
          if (sent.size() >= c.replies.size()) {
            return errors::New("asked for a page too many");
          }
          sent.push_back(token);
          return c.replies[sent.size() - 1];
        });
    EXPECT_TRUE(err.ok()) << err.Message();
    EXPECT_EQ(sent, c.want_sent);
  }
}

TEST(PagingTest, FailingPageEndsTheListing) {
  int calls = 0;
  errors::Error err =
      ForEachPage([&](const std::string&) -> errors::Result<std::string> {
        // The first call hands out "next", a token not sent before, so only the failure of the
        // second can end the listing.
        if (++calls == 2) return errors::New("boom");
        return std::string("next");
      });
  EXPECT_EQ(err.Message(), "boom");
  EXPECT_EQ(calls, 2);
}

TEST(PagingTest, TokensOfOneListing) {
  PageTokens tokens;
  EXPECT_EQ(tokens.token(), "");
  EXPECT_TRUE(tokens.Next("x"));
  EXPECT_EQ(tokens.token(), "x");
  EXPECT_FALSE(tokens.Next("x"));
  // The empty token counts as sent from the start, since `sent_` begins with it.
  EXPECT_FALSE(tokens.Next(""));
}

}  // namespace
}  // namespace kelto::rpc
