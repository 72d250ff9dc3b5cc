/*
 * Checks what DecodeUploadInstructions makes of a server's JSON reply, down to the exact text of
 * its errors. Three tests run tables of replies through the overload that returns a result:
 * replies it accepts, values of the wrong JSON type, and text that does not parse. The last test
 * calls the overload that decodes into the caller's record twice, to show what a second reply
 * replaces and what it leaves.
 */
#include "intake/httpintake/api/upload_instructions.h"

#include <gtest/gtest.h>

#include <string>

namespace kelto::httpintake {
namespace {

// Must match the JSON of the first row below value for value, as the two are compared as whole
// records. The expectedAttributes of that JSON have no counterpart here.
UploadInstruction FullUpload() {
  UploadInstruction want;
  want.file_field = "file";
  want.method = "POST";
  want.file_path = "dir/a.txt";
  want.upload_url = "https://upload.example/put?x=1";
  want.fields = {{"key", "objects/abc"}, {"policy", "p"}};
  want.headers = {{"X-Trace", "t1"}};
  want.action = "UPLOAD";
  return want;
}

// Whole records are compared, so a row also fails when the decoder fills a field that the reply
// did not name. A null entry in fileActions still takes its place in the list, as an empty
// instruction.
TEST(DecodeUploadInstructionsTest, ReadsReplies) {
  struct Case {
    std::string name;
    std::string body;
    UploadInstructions want;
  };
  UploadInstruction exists;
  exists.action = "NO_ACTION_ALREADY_EXISTS";
  UploadInstruction only_url;
  only_url.upload_url = "u";
  const Case cases[] = {
      {"one upload instruction",
       R"({"fileActions":[{"filePath":"dir/a.txt","expectedAttributes":{"size":"5"},)"
       R"("uploadUrl":"https://upload.example/put?x=1","fileField":"file",)"
       R"("method":"POST","fields":{"key":"objects/abc","policy":"p"},)"
       R"("headers":{"X-Trace":"t1"},"action":"UPLOAD"}]})",
       {{FullUpload()}, ""}},
      {"only a message",
       R"({"message":"asset not found"})",
       {{}, "asset not found"}},
      {"keys in other letter cases",
       R"({"FileActions":[{"ACTION":"NO_ACTION_ALREADY_EXISTS"}],"MESSAGE":"m"})",
       {{exists}, "m"}},
      {"unknown keys skipped, whatever their type",
       R"({"fileActions":[{"uploadUrl":"u","expectedAttributes":{"identifiers":[1]},)"
       R"("extra":[true,null]}],"code":3,"details":{"a":"b"}})",
       {{only_url}, ""}},
      {"nulls leave fields empty",
       R"({"fileActions":null,"message":null})",
       {{}, ""}},
      {"null fields of an instruction",
       R"({"fileActions":[null,{"uploadUrl":"u","fields":null,"action":null}]})",
       {{UploadInstruction{}, only_url}, ""}},
      {"a null form field value is the empty text",
       R"({"fileActions":[{"fields":{"a":null}}]})",
       {{UploadInstruction{.fields = {{"a", ""}}}}, ""}},
      {"the later of two keys for one field wins",
       R"({"message":"first","Message":"second"})",
       {{}, "second"}},
      {"only the first JSON value is read",
       R"({"message":"first"} {"message":"second"} not json)",
       {{}, "first"}},
      {"a null reply", "null", {{}, ""}},
      {"an empty object", " {} ", {{}, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeUploadInstructions(c.body);
    // Reading *got needs a success, hence ASSERT: a row that does not decode ends the test, while
    // a mere mismatch lets the later rows run.
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// The path in a message uses the field's own spelling, not the reply's: the key Headers is
// reported as headers, while a map key such as X-N is kept. List positions count from 0, so the
// second entry is fileActions[1].
TEST(DecodeUploadInstructionsTest, RefusesValuesOfTheWrongType) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"number as the action", R"({"fileActions":[{"action":1}]})",
       "json: cannot decode number into fileActions[0].action of type string"},
      {"object as the message", R"({"message":{"text":"x"}})",
       "json: cannot decode object into message of type string"},
      {"instruction list as an object",
       R"({"fileActions":{"action":"UPLOAD"}})",
       "json: cannot decode object into fileActions of type array"},
      {"instruction as text", R"({"fileActions":[{},"UPLOAD"]})",
       "json: cannot decode string into fileActions[1] of type object"},
      {"form fields as a list", R"({"fileActions":[{"fields":["a"]}]})",
       "json: cannot decode array into fileActions[0].fields of type object"},
      {"header value as a number", R"({"fileActions":[{"Headers":{"X-N":5}}]})",
       "json: cannot decode number into fileActions[0].headers.X-N of type "
       "string"},
      {"bool as the upload URL", R"({"fileActions":[{"uploadUrl":true}]})",
       "json: cannot decode bool into fileActions[0].uploadUrl of type string"},
      {"a reply that is a list", R"([{"message":"x"}])",
       "json: cannot decode array into the reply of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeUploadInstructions(c.body);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(DecodeUploadInstructionsTest, RefusesTextThatIsNotJson) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  // Columns count from 1, and input that ends too soon is reported one past its last character:
  // the cut-short body has 16 characters, so its error is at column 17. The parser's wording is
  // compared too.
  const Case cases[] = {
      {"empty body", "",
       "json: parse error at line 1, column 1: syntax error while parsing "
       "value - unexpected end of input; expected '[', '{', or a literal"},
      {"HTML page", "<html>",
       "json: parse error at line 1, column 1: syntax error while parsing "
       "value - invalid literal; last read: '<'"},
      {"cut short", R"({"fileActions":[)",
       "json: parse error at line 1, column 17: syntax error while parsing "
       "value - unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeUploadInstructions(c.body);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(DecodeUploadInstructionsTest, DecodesOverARecordThatHoldsValues) {
  // A later reply replaces the list and adds to form fields, and keeps a
  // message that it does not mention.
  UploadInstructions record;
  ASSERT_TRUE(
      DecodeUploadInstructions(
          R"({"fileActions":[{"action":"UPLOAD"},{}],"message":"m"})", record)
          .ok());
  ASSERT_TRUE(
      DecodeUploadInstructions(R"({"fileActions":[{"uploadUrl":"u"}]})", record)
          .ok());
  // The first reply left two entries, so a size of 1 shows that the list was replaced and not
  // appended to.
  ASSERT_EQ(record.file_actions.size(), 1u);
  EXPECT_EQ(record.file_actions[0].upload_url, "u");
  // Entry 0 held UPLOAD before; the empty text shows that it was built afresh, not merged.
  EXPECT_EQ(record.file_actions[0].action, "");
  EXPECT_EQ(record.message, "m");
}

}  // namespace
}  // namespace kelto::httpintake
