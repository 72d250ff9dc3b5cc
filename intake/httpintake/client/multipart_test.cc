/*
 * Checks the multipart body byte for byte against a spelled-out expectation, and the shape of a
 * random boundary. ChunkReader supplies the file from memory, and Drain pulls the body through a
 * buffer of a given size until Read returns 0.
 */
#include "intake/httpintake/client/multipart.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kelto::httpintake {
namespace {

class ChunkReader : public Reader {
 public:
  explicit ChunkReader(std::string data) : data_(std::move(data)) {}
  errors::Result<size_t> Read(char* buf, size_t len) override {
    size_t n = std::min(len, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// The chunk size must be positive: a read into an empty buffer returns 0, which looks like the
// end.
std::string Drain(MultipartBody& body, size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  while (true) {
    auto n = body.Read(buf.data(), buf.size());
    EXPECT_TRUE(n.ok());
    if (!n.ok() || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(MultipartBodyTest, ExactBytesWhateverTheChunkSize) {
  const std::string b(60, 'b');
  std::string want =
      "--" + b +
      "\r\nContent-Disposition: form-data; name=\"acl\"\r\n\r\n"
      "private\r\n--" +
      b +
      "\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\n"
      "v1\r\n--" +
      b +
      "\r\nContent-Disposition: form-data; name=\"blob\"; "
      "filename=\"dir/a\\\"b\\\\c%0D%0A.txt\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\nhello\r\n--" +
      b + "--\r\n";
  // Size 1 splits every delimiter and escape; 4096 exceeds the whole body, yet head, file and tail
  // still come from separate reads.
  for (size_t chunk : {1, 3, 7, 4096}) {
    SCOPED_TRACE(chunk);
    ChunkReader file("hello");
    // The fields are given out of order; the map sorts them, so acl comes before key.
    MultipartBody body(b, {{"key", "v1"}, {"acl", "private"}}, "blob",
                       "dir/a\"b\\c\r\n.txt", &file);
    EXPECT_EQ(body.ContentType(), "multipart/form-data; boundary=" + b);
    EXPECT_EQ(Drain(body, chunk), want);
  }
}

TEST(MultipartBodyTest, RandomBoundary) {
  errors::Result<std::string> a = RandomBoundary();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->size(), 60u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *RandomBoundary());
}

}  // namespace
}  // namespace kelto::httpintake
