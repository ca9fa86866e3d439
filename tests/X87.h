// The x87 unit's precision control, for tests that check a result does not
// depend on the precision its caller left set: 24 bits (some hosts), 53
// (Windows) or 64 (a MinGW C runtime). Only 32-bit x86 builds compute on it.
#ifndef VELKARIN_TESTS_X87_H
#define VELKARIN_TESTS_X87_H

#if defined(__i386__) && defined(__GNUC__)
#define VELKARIN_TESTS_X87 1

#include <cstdint>

namespace x87 {

// Bits 8 and 9 of the control word: 24, 53 and 64 bits.
inline constexpr std::uint16_t kPrecisions[] = {0x000, 0x200, 0x300};

inline std::uint16_t ControlWord() {
  std::uint16_t word = 0;
  __asm__ volatile("fnstcw %0" : "=m"(word));
  return word;
}

inline void SetControlWord(std::uint16_t word) {
  __asm__ volatile("fldcw %0" : : "m"(word));
}

// `word` with its precision control replaced by `precision`.
inline std::uint16_t WithPrecision(std::uint16_t word,
                                   std::uint16_t precision) {
  return static_cast<std::uint16_t>((word & ~0x300u) | precision);
}

}  // namespace x87

#endif  // __i386__ && __GNUC__

#endif  // VELKARIN_TESTS_X87_H
