// The error values and constants of the pavik record layer (records in
// 2 MiB blocks). Only the values exist in this program.
#ifndef KELTO_FORMATS_PAVIK_RECORD_ERRORS_H_
#define KELTO_FORMATS_PAVIK_RECORD_ERRORS_H_

#include <cstdint>

#include "base/errors/error.h"

namespace kelto::pavik::record {

inline constexpr int kFullChunkType = 1;
inline constexpr int kFirstChunkType = 2;
inline constexpr int kMiddleChunkType = 3;
inline constexpr int kLastChunkType = 4;
inline constexpr int64_t kBlockSize = 2 * 1024 * 1024;
inline constexpr int64_t kBlockSizeMask = kBlockSize - 1;
inline constexpr int64_t kHeaderSize = 8;

extern const errors::Error ErrNotAnIOSeeker;
extern const errors::Error ErrNoLastRecord;
extern const errors::Error ErrBlockAppearsZeroed;

}  // namespace kelto::pavik::record

#endif  // KELTO_FORMATS_PAVIK_RECORD_ERRORS_H_
