#include "intake/httpintake/api/request_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "api/utf8_check.h"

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
  request.mutable_asset()->set_id(token);
  pb::File* file = request.add_files();
  pb::ExpectedAttributes* expected = file->mutable_expected_attributes();
  expected->add_identifiers()->set_sha256(kSha256);
  expected->set_size(size);
  file->set_file_path(path);
  file->set_format(format);
  file->set_password(password);
  return request;
}

std::string Identifiers() {
  return std::string(R"("identifiers":[{"sha256":")") + kSha256 + R"("}])";
}

TEST(EncodeObjectIntakeRequestTest, WritesOnlyWhatIsFilled) {
  struct Case {
    std::string name;
    pb::ObjectIntakeRequest request;
    std::string want;
  };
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
    EXPECT_EQ(got->find("RAW"), std::string::npos);
  }
}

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

}  // namespace
}  // namespace kelto::httpintake
