/*
 * Compares the encoder's output with exact JSON text, so key order and left-out fields count as
 * much as the values. The table tests build their requests through one helper, which always adds
 * the same SHA-256, and a second helper supplies the matching piece of expected text. The
 * remaining tests cover a set but empty oneof member, the refusal of malformed UTF-8, and
 * encodings in which a single allocation is made to fail.
 */
#include "intake/httpintake/api/request_json.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <new>
#include <string>

#include "api/utf8_check.h"
#include "testing/alloc_fault/alloc_fault.h"

namespace kelto::httpintake {
namespace {

namespace pb = orrindale::plinthwork::intake::http::api;

constexpr char kSha256[] =
    "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The request as the upload command fills it: one file, one SHA-256.
pb::ObjectIntakeRequest UploadRequest(const std::string& token, uint64_t size,
                                      const std::string& path,
                                      pb::File::Format format,
                                      const std::string& password) {
  pb::ObjectIntakeRequest request;
  // Calling mutable_asset() makes the asset present even when the token is empty, which is why an
  // empty token yields "asset":{} instead of no asset key.
  request.mutable_asset()->set_id(token);
  pb::File* file = request.add_files();
  pb::ExpectedAttributes* expected = file->mutable_expected_attributes();
  expected->add_identifiers()->set_sha256(kSha256);
  // Size is a plain proto3 number without presence, so setting it to 0 is the same as not setting
  // it: the key then disappears from the JSON.
  expected->set_size(size);
  file->set_file_path(path);
  file->set_format(format);
  file->set_password(password);
  return request;
}

// The fragment ends right after the identifier array, so a case can go on either with a comma and
// the size or, for size 0, with the closing brace.
std::string Identifiers() {
  return std::string(R"("identifiers":[{"sha256":")") + kSha256 + R"("}])";
}

TEST(EncodeObjectIntakeRequestTest, WritesOnlyWhatIsFilled) {
  struct Case {
    std::string name;
    pb::ObjectIntakeRequest request;
    std::string want;
  };
  // The table pairs filled fields with those at their zero value. The largest size shows why the
  // number is quoted: 18446744073709551615 has more digits than a double can hold exactly.
  const Case cases[] = {
      {"raw file with a path and no password",
       UploadRequest("tok-1", 5, "dir/a.txt", pb::File::RAW, ""),
       R"({"asset":{"id":"tok-1"},"files":[{"expectedAttributes":{)" +
           Identifiers() + R"(,"size":"5"},"filePath":"dir/a.txt"}]})"},
      {"empty zip file with a password",
       UploadRequest("tok-1", 0, "a.zip", pb::File::ZIP, "infected"),
       R"({"asset":{"id":"tok-1"},"files":[{"expectedAttributes":{)" +
           Identifiers() +
           R"(},"filePath":"a.zip","format":"ZIP","password":"infected"}]})"},
      {"seven-zip archive with the largest size",
       UploadRequest("tok-1", UINT64_MAX, "b.7z", pb::File::SEVEN_ZIP, ""),
       R"({"asset":{"id":"tok-1"},"files":[{"expectedAttributes":{)" +
           Identifiers() +
           R"(,"size":"18446744073709551615"},"filePath":"b.7z",)"
           R"("format":"SEVEN_ZIP"}]})"},
      {"empty token leaves an empty asset object",
       UploadRequest("", 7, "c", pb::File::RAW, ""),
       R"({"asset":{},"files":[{"expectedAttributes":{)" + Identifiers() +
           R"(,"size":"7"},"filePath":"c"}]})"},
      {"empty path leaves the path out",
       UploadRequest("tok-1", 7, "", pb::File::RAW, "pw"),
       R"({"asset":{"id":"tok-1"},"files":[{"expectedAttributes":{)" +
           Identifiers() + R"(,"size":"7"},"password":"pw"}]})"},
      {"text that needs escaping",
       UploadRequest("tok-1", 1, "d\"q\\\xc3\xa9.txt", pb::File::RAW, ""),
       R"({"asset":{"id":"tok-1"},"files":[{"expectedAttributes":{)" +
           Identifiers() +
           ","
           R"("size":"1"},"filePath":"d\"q\\)"
           "\xc3\xa9"
           R"(.txt"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EncodeObjectIntakeRequest(c.request);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    // RAW is the zero value of the format, so its name must not be printed. No case holds these
    // letters in its own path, token or password, so a hit could only come from the enumeration.
    EXPECT_EQ(got->find("RAW"), std::string::npos);
  }
}

// Members of a oneof have presence, unlike plain proto3 text fields: set_md5("") selects the
// member, and it is printed with its empty value. The asset was never touched here, so its key is
// missing altogether.
TEST(EncodeObjectIntakeRequestTest, WritesASetOneofMemberEvenWhenEmpty) {
  pb::ObjectIntakeRequest request;
  request.add_files()
      ->mutable_expected_attributes()
      ->add_identifiers()
      ->set_md5("");
  auto got = EncodeObjectIntakeRequest(request);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(
      *got,
      R"({"files":[{"expectedAttributes":{"identifiers":[{"md5":""}]}}]})");
}

TEST(EncodeObjectIntakeRequestTest, RefusesInvalidUtf8NamingTheField) {
  struct Case {
    std::string name;
    pb::ObjectIntakeRequest request;
    std::string want;
  };
  // The bad bytes differ in kind: ff occurs in no UTF-8 text, c3 at the end lacks its second byte,
  // c0 af is a two-byte form of the one-byte slash, and ed a0 80 would be the surrogate U+D800.
  // The expected name is that of the message declaring the field, so the token is reported under
  // UploadToken and not under the request's asset.
  const Case cases[] = {
      {"file path", UploadRequest("tok", 1, "bad\xff.txt", pb::File::RAW, ""),
       "proto: field orrindale.plinthwork.intake.http.api.File.file_path "
       "contains "
       "invalid UTF-8"},
      {"upload token", UploadRequest("t\xc3", 1, "a", pb::File::RAW, ""),
       "proto: field orrindale.api.UploadToken.id contains invalid UTF-8"},
      {"password (overlong form)",
       UploadRequest("tok", 1, "a", pb::File::ZIP, "\xc0\xaf"),
       "proto: field orrindale.plinthwork.intake.http.api.File.password "
       "contains "
       "invalid UTF-8"},
      {"path holding a surrogate",
       UploadRequest("tok", 1, "\xed\xa0\x80", pb::File::RAW, ""),
       "proto: field orrindale.plinthwork.intake.http.api.File.file_path "
       "contains "
       "invalid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EncodeObjectIntakeRequest(c.request);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
    // The message alone would not prove the wrapping that callers rely on to recognise this error.
    EXPECT_TRUE(errors::Is(got.error(), api::ErrInvalidUtf8));
  }
}

TEST(EncodeObjectIntakeRequestTest, AcceptsEveryValidUtf8Length) {
  // One, two, three and four byte characters, including U+10FFFF.
  auto got = EncodeObjectIntakeRequest(UploadRequest(
      "tok", 1, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
      pb::File::RAW, ""));
  EXPECT_TRUE(got.ok()) << got.error().Message();
}

// Whichever allocation of an encoding fails, the encoding either ends
// with std::bad_alloc or gives the whole text, the same as the library's
// own printing into a string: it never crashes as the printer unwinds. The
// path's escapes make the text outgrow the first room it is printed into.
TEST(EncodeObjectIntakeRequestTest, AnyAllocationFails) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the library leaks what it was making when an allocation "
                  "inside it fails, which the leak checker reports";
#endif
  // The path alone prints as 1400 characters, 200 six-character escapes and 200 letters. The
  // binary message is about 500 bytes, so the encoder starts with room for about 1000 and has to
  // print a second time.
  const pb::ObjectIntakeRequest request = UploadRequest(
      "tok-1", 5, std::string(200, '\x01') + std::string(200, 'p'),
      pb::File::ZIP, "infected");
  std::string want;
  ASSERT_TRUE(
      google::protobuf::util::MessageToJsonString(request, &want, {}).ok());
  // This encoding also creates the encoder's static resolver, which is made on first use, so its
  // creation is not among the allocations counted and failed below.
  errors::Result<std::string> got = EncodeObjectIntakeRequest(request);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(*got, want);

  const testutil::AllocFault every_one{.min_size = 0,
                                       .max_size = SIZE_MAX,
                                       .every = INT_MAX,
                                       .this_thread_only = true};
  long allocations = 0;
  {
    // The counting object lives only in this block, so it is gone before the loop installs faults
    // of its own.
    testutil::FailAllocations count(every_one);
    ASSERT_TRUE(EncodeObjectIntakeRequest(request).ok());
    allocations = count.matched();
  }
  // Without a real count the loop below would run hardly at all and prove nothing.
  ASSERT_GT(allocations, 10);
  // The printer's writer says so as it is unwound.
  google::protobuf::LogSilencer quiet;
  int failed = 0;
  for (long n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " +
                 std::to_string(allocations));
    const testutil::AllocFault nth = testutil::OnlyTheNth(every_one, n);
    try {
      // Declared inside the try block, the fault is destroyed during unwinding, before the handler
      // runs. A run that ends without an exception must still give the complete text, even if the
      // library coped with the failed allocation itself.
      testutil::FailAllocations fail(nth);
      errors::Result<std::string> r = EncodeObjectIntakeRequest(request);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, want);
    } catch (const std::bad_alloc&) {
      ++failed;
    }
  }
  // At least one fault must have surfaced as std::bad_alloc, which shows that the faults reach the
  // encoder.
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace kelto::httpintake
