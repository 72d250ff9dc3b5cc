#include "kilnary/kilnutil/recv_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kelto::kilnutil {

const errors::Error ErrEndOfStream = errors::New("EOF");

ReadResult ObjectStreamReader::Read(std::span<char> p) {
  if (!err_.ok()) return {0, err_};
  size_t n = std::min(held_.size(), p.size());
  if (n > 0) {
    std::memcpy(p.data(), held_.data(), n);
    held_.remove_prefix(n);
  }
  if (n == p.size()) return {n, errors::OK()};

  // The held tail is used up: this read may receive one chunk.
  errors::Result<std::string_view> chunk = receiver_.Recv();
  if (!chunk.ok()) {
    err_ = chunk.error();
    return {n, err_};
  }
  std::string_view data = *chunk;
  size_t take = std::min(data.size(), p.size() - n);
  if (take > 0) std::memcpy(p.data() + n, data.data(), take);
  data.remove_prefix(take);
  // The receiver keeps the chunk alive until the next Recv, which happens
  // only after this tail has been delivered.
  held_ = data;
  return {n + take, errors::OK()};
}

errors::Error ObjectStreamReader::WriteTo(
    const std::function<errors::Error(std::string_view)>& write) {
  auto ended = [this] {
    return errors::Is(err_, ErrEndOfStream) ? errors::OK() : err_;
  };
  if (!err_.ok()) return ended();
  if (!held_.empty()) {
    std::string_view rest = std::exchange(held_, std::string_view());
    RETURN_IF_ERROR(write(rest));
  }
  while (true) {
    errors::Result<std::string_view> chunk = receiver_.Recv();
    if (!chunk.ok()) {
      err_ = chunk.error();
      return ended();
    }
    if (!chunk->empty()) RETURN_IF_ERROR(write(*chunk));
  }
}

}  // namespace kelto::kilnutil
