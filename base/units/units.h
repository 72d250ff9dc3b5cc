// Byte counts with named sizes: `Kibibyte` and up are powers of 1024,
// `Kilobyte` and up powers of 1000 (so 128 * Mebibyte is 134217728 bytes).
#ifndef KELTO_BASE_UNITS_UNITS_H_
#define KELTO_BASE_UNITS_UNITS_H_

#include <cstdint>

namespace kelto::units {

class Size {
 public:
  constexpr Size() = default;
  constexpr explicit Size(int64_t bytes) : bytes_(bytes) {}
  // The count in bytes, unchanged.
  constexpr int64_t Bytes() const { return bytes_; }

  friend constexpr Size operator*(int64_t n, Size s) {
    return Size(n * s.bytes_);
  }
  friend constexpr Size operator*(Size s, int64_t n) {
    return Size(n * s.bytes_);
  }
  friend constexpr auto operator<=>(Size a, Size b) = default;

 private:
  int64_t bytes_ = 0;
};

inline constexpr Size Byte{1};
inline constexpr Size Kibibyte{int64_t{1} << 10};
inline constexpr Size Mebibyte{int64_t{1} << 20};
inline constexpr Size Gibibyte{int64_t{1} << 30};
inline constexpr Size Tebibyte{int64_t{1} << 40};
inline constexpr Size Pebibyte{int64_t{1} << 50};
inline constexpr Size Exbibyte{int64_t{1} << 60};
inline constexpr Size Kilobyte{1000};
inline constexpr Size Megabyte{1000000};
inline constexpr Size Gigabyte{1000000000};
inline constexpr Size Terabyte{1000000000000};
inline constexpr Size Petabyte{1000000000000000};
inline constexpr Size Exabyte{1000000000000000000};

}  // namespace kelto::units

#endif  // KELTO_BASE_UNITS_UNITS_H_
