// A byte reader over a stream of received chunks.
//
// Object content arrives as a server stream of chunks; `ObjectStreamReader`
// turns any such stream into a plain reader whose content is the chunks'
// data joined in order, up to the end of the stream. It never holds more
// than the chunk it is currently delivering: a chunk longer than the
// caller's buffer is handed out over several reads, and the next chunk is
// received only once the current one is used up.
//
//   ObjectStreamReader reader(receiver);
//   char buf[1 << 16];
//   while (true) {
//     ReadResult r = reader.Read(buf);
//     ... use buf[0, r.n) ...
//     if (errors::Is(r.err, ErrEndOfStream)) break;   // done
//     if (!r.err.ok()) return r.err;                  // the stream failed
//   }
//
// `WriteTo` is the same copy without the caller's buffer: each chunk's data
// goes to the caller as it was received, which saves a pass over every byte
// of a large download.
#ifndef KELTO_KILNARY_KILNUTIL_RECV_READER_H_
#define KELTO_KILNARY_KILNUTIL_RECV_READER_H_

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "base/errors/error.h"

namespace kelto::kilnutil {

// The end of a stream of chunks ("EOF"), recognised by identity.
extern const errors::Error ErrEndOfStream;

// A source of chunks, such as the client side of a server stream.
class StreamingChunkReceiver {
 public:
  virtual ~StreamingChunkReceiver() = default;
  // The next chunk's data, which stays valid until the next call; at the
  // end of the stream ErrEndOfStream, otherwise the stream's error.
  virtual errors::Result<std::string_view> Recv() = 0;
};

struct ReadResult {
  size_t n = 0;       // bytes placed at the start of the caller's buffer
  errors::Error err;  // none, the stream's first error, or ErrEndOfStream
};

class ObjectStreamReader {
 public:
  // Reads from `receiver`, which must outlive the reader.
  explicit ObjectStreamReader(StreamingChunkReceiver& receiver)
      : receiver_(receiver) {}
  ObjectStreamReader(const ObjectStreamReader&) = delete;
  ObjectStreamReader& operator=(const ObjectStreamReader&) = delete;

  // Fills `p` from the unread rest of the current chunk and, when that is
  // used up and `p` is not yet full, from at most one newly received chunk.
  // A failed receive is returned with the bytes placed so far, and again
  // (with no bytes) by every later read; nothing is received after it.
  ReadResult Read(std::span<char> p);

  // Passes the rest of the stream to `write` without copying it: the unread
  // rest of the current chunk first, then the data of each chunk received,
  // one call per chunk that holds data (valid as long as the receiver keeps
  // it). Returns OK at the end of the stream, the first failure of `write`
  // (nothing more is received), or the stream's error, which stays as for
  // `Read`.
  errors::Error WriteTo(
      const std::function<errors::Error(std::string_view)>& write);

 private:
  StreamingChunkReceiver& receiver_;
  errors::Error err_;      // sticky: the first failed receive
  std::string_view held_;  // unread tail of the current chunk
};

}  // namespace kelto::kilnutil

#endif  // KELTO_KILNARY_KILNUTIL_RECV_READER_H_
