/*
 * Drives ObjectStreamReader over a scripted receiver and checks the bytes delivered, the errors
 * and the number of receives. The count matters as much as the data: it shows that nothing is
 * received before the current chunk is used up or after the stream has ended. Two tests run tables
 * of cases, and another joins generated chunks through buffers of several sizes.
 */
#include "kilnary/kilnutil/recv_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::kilnutil {
namespace {

// Hands out scripted chunks, then `end`; counts the receives.
class ScriptedReceiver : public StreamingChunkReceiver {
 public:
  ScriptedReceiver(std::vector<std::string> chunks, errors::Error end)
      : chunks_(std::move(chunks)), end_(std::move(end)) {}

  errors::Result<std::string_view> Recv() override {
    ++receives;
    if (next_ < chunks_.size()) {
      // Overwrite the previous chunk, as a reused message would, so a
      // reader that keeps a stale view sees garbage.
      if (next_ > 0) chunks_[next_ - 1].assign(chunks_[next_ - 1].size(), '#');
      return std::string_view(chunks_[next_++]);
    }
    // Each receive past the last chunk gives the same end and is still counted, so a reader that
    // goes on after the end shows up in the count.
    return end_;
  }

  int receives = 0;

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
  errors::Error end_;
};

struct Step {
  size_t buf_size;
  std::string want_data;
  bool want_eof;
  int want_receives;  // total receives after this read
};

// In the first case, reads of 3 take "abc" and "def" from the first chunk and leave "gh". The
// third read copies "gh", receives "ij", takes "i" and holds "j"; the fourth copies "j", has room
// left, and so meets the end in the same call. A buffer filled exactly returns before receiving,
// so there the end appears only on the next read.
TEST(ObjectStreamReaderTest, Reads) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<Step> steps;
  } cases[] = {
      {"long chunk over several reads without receiving",
       {"abcdefgh", "ij"},
       {{3, "abc", false, 1},
        {3, "def", false, 1},
        {3, "ghi", false, 2},  // the tail, then the start of "ij"
        {3, "j", true, 3},     // the held "j" with the end
        {3, "", true, 3}}},
      {"tail and next chunk in one read",
       {"abcde", "fg"},
       {{4, "abcd", false, 1}, {4, "efg", false, 2}, {4, "", true, 3}}},
      {"empty chunk gives nothing and no error",
       {"", "xy"},
       {{4, "", false, 1}, {4, "xy", false, 2}, {4, "", true, 3}}},
      {"no chunks at all", {}, {{4, "", true, 1}, {4, "", true, 1}}},
      {"exactly full buffer does not receive",
       {"abcd"},
       {{4, "abcd", false, 1}, {4, "", true, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReceiver receiver(c.chunks, ErrEndOfStream);
    ObjectStreamReader reader(receiver);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("read " + std::to_string(i));
      const Step& s = c.steps[i];
      std::string buf(s.buf_size, '\0');
      ReadResult r = reader.Read(buf);
      EXPECT_EQ(buf.substr(0, r.n), s.want_data);
      EXPECT_EQ(r.err == ErrEndOfStream, s.want_eof);
      if (!s.want_eof) {
        EXPECT_TRUE(r.err.ok()) << r.err.Message();
      }
      EXPECT_EQ(receiver.receives, s.want_receives);
    }
  }
}

// The first read leaves "c" held. The second places it, then receives the error, and must return
// both. The total stays at 2 receives, one for the chunk and one for the error, however often the
// caller reads again.
TEST(ObjectStreamReaderTest, ErrorAfterBytesIsStickyAndKeepsTheBytes) {
  errors::Error broken = errors::New("rpc error: code = Internal desc = x");
  ScriptedReceiver receiver({"abc"}, broken);
  ObjectStreamReader reader(receiver);
  std::string buf(2, '\0');
  ReadResult r = reader.Read(buf);
  EXPECT_EQ(buf.substr(0, r.n), "ab");
  EXPECT_TRUE(r.err.ok());
  buf.assign(8, '\0');
  r = reader.Read(buf);
  EXPECT_EQ(buf.substr(0, r.n), "c");
  EXPECT_EQ(r.err, broken);
  for (int i = 0; i < 2; ++i) {
    r = reader.Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err, broken);
  }
  EXPECT_EQ(receiver.receives, 2);
}

TEST(ObjectStreamReaderTest, EveryByteOnceInOrderForAnyBufferSize) {
  std::vector<std::string> chunks;
  std::string want;
  for (int i = 0; i < 40; ++i) {
    std::string chunk;
    // Lengths run through all values from 0 to 22, since 7 and 23 share no factor, so empty chunks
    // occur too. The starting letter shifts with i, which makes swapped chunks visible.
    for (int j = 0; j < (i * 7) % 23; ++j)
      chunk += static_cast<char>('a' + (i + j) % 26);
    chunks.push_back(chunk);
    want += chunk;
  }
  // Sizes 22 to 24 lie at and just above the longest chunk; 1000 exceeds the whole content, yet a
  // read still receives at most one chunk.
  for (size_t size : {1u, 2u, 5u, 22u, 23u, 24u, 1000u}) {
    SCOPED_TRACE(size);
    ScriptedReceiver receiver(chunks, ErrEndOfStream);
    ObjectStreamReader reader(receiver);
    std::string got;
    std::string buf(size, '\0');
    while (true) {
      ReadResult r = reader.Read(buf);
      // Append before looking at the error, as the last bytes can arrive together with the end.
      got.append(buf, 0, r.n);
      if (r.err == ErrEndOfStream) break;
      ASSERT_TRUE(r.err.ok());
    }
    EXPECT_EQ(got, want);
  }
}

// WriteTo hands over each chunk with data as received (the unread rest of
// the current one first), skips empty ones and ends at the end of the
// stream, at the stream's error or at the first failure of the writer.
TEST(ObjectStreamReaderTest, WriteTo) {
  const errors::Error kCut = errors::New("stream cut");
  const errors::Error kFull = errors::New("disk full");
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    errors::Error end;
    size_t read_first;  // bytes taken by one Read before WriteTo
    int fail_on_write;  // the write (from 1) that fails; 0 for none
    std::vector<std::string> want_writes;
    errors::Error want;
    int want_receives;
  } cases[] = {
      {"chunks, empty ones skipped",
       {"ab", "", "cde", ""},
       ErrEndOfStream,
       0,
       0,
       {"ab", "cde"},
       errors::OK(),
       5},
      {"no chunks", {}, ErrEndOfStream, 0, 0, {}, errors::OK(), 1},
      {"rest of a chunk after a Read",
       {"abcdef", "gh"},
       ErrEndOfStream,
       4,
       0,
       {"ef", "gh"},
       errors::OK(),
       3},
      {"stream error after data",
       {"ab", "cd"},
       kCut,
       0,
       0,
       {"ab", "cd"},
       kCut,
       3},
      {"writer fails: nothing more received",
       {"ab", "cd", "ef"},
       ErrEndOfStream,
       0,
       2,
       {"ab", "cd"},
       kFull,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReceiver receiver(c.chunks, c.end);
    ObjectStreamReader reader(receiver);
    // The first chunk must hold at least read_first bytes, or the read would come back short when
    // the next chunk does not fill it.
    if (c.read_first > 0) {
      std::string buf(c.read_first, '\0');
      ASSERT_EQ(reader.Read(buf).n, c.read_first);
    }
    std::vector<std::string> writes;
    errors::Error err = reader.WriteTo([&](std::string_view data) {
      // The view is copied into a string because the receiver overwrites the chunk on a later
      // receive. Recording comes before the failure, so the failed write is listed in want_writes
      // too.
      writes.emplace_back(data);
      if (static_cast<int>(writes.size()) == c.fail_on_write) return kFull;
      return errors::OK();
    });
    EXPECT_EQ(writes, c.want_writes);
    EXPECT_EQ(err.ok(), c.want.ok()) << err.Message();
    if (!c.want.ok()) {
      EXPECT_TRUE(errors::Is(err, c.want)) << err.Message();
    }
    EXPECT_EQ(receiver.receives, c.want_receives);
    // A writer's failure is not kept in the reader, so another WriteTo would go on receiving; the
    // checks below hold only for an ended stream.
    if (c.fail_on_write != 0) continue;
    // Once ended, later calls receive nothing more and end the same way.
    errors::Error again = reader.WriteTo([&](std::string_view) {
      ADD_FAILURE() << "no data after the end";
      return errors::OK();
    });
    EXPECT_EQ(again.ok(), c.want.ok());
    EXPECT_EQ(receiver.receives, c.want_receives);
    // The stored error is tested before the buffer size, so even an empty read reports it. Read
    // still gives ErrEndOfStream where WriteTo turns it into OK.
    EXPECT_TRUE(errors::Is(reader.Read(std::span<char>()).err,
                           c.want.ok() ? ErrEndOfStream : c.want));
  }
}

}  // namespace
}  // namespace kelto::kilnutil
