#include "platform/replace_rules.h"

#include <chrono>
#include <cstdint>

std::string RandomDigits() {
  // They only have to avoid other runs' temporary files, and exclusive
  // creation catches a collision, so the clocks, an address of the stack
  // (randomised on most systems) and a counter are mixed.
  static std::uint64_t counter = 0;
  int local = 0;
  std::uint64_t x =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())
       << 1) ^
      reinterpret_cast<std::uintptr_t>(&local) ^ (++counter * 0x9E3779B97F4A7C15ULL);
  // The finaliser of splitmix64 spreads every input bit over the output.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  x ^= x >> 31;
  std::string digits;
  for (std::size_t i = 0; i < kRandomDigits; ++i, x /= 36) {
    digits += "0123456789abcdefghijklmnopqrstuvwxyz"[x % 36];
  }
  return digits;
}

std::string TemporaryName(std::string_view name, std::string_view digits) {
  constexpr std::string_view kVisible = "tmp";
  const std::size_t suffix = 1 + digits.size() + 4;
  const bool hidden = name.empty() || name.front() == '.';
  const std::size_t room = kMaxNameBytes - suffix - (hidden ? kVisible.size() : 0);
  if (name.size() > room) {
    std::size_t keep = room;
    // A continuation byte of UTF-8 (10xxxxxx) at the cut belongs to the
    // character before it, which goes too.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name = name.substr(0, keep);
  }
  // Appended piece by piece: g++ 12 warns wrongly of overlapping copies in a
  // chain of string sums (-Wrestrict).
  std::string result;
  if (name.empty() || name.front() == '.') result = kVisible;
  result += name;
  result += '.';
  result += digits;
  result += ".tmp";
  return result;
}

std::uint64_t InPlaceMargin(std::uint64_t new_size) {
  constexpr std::uint64_t kReserve = std::uint64_t{64} << 10;
  return new_size / 128 + kReserve;
}

bool FreeSpaceHoldsNewFile(std::uint64_t free_space, std::uint64_t new_size) {
  return free_space >= new_size && free_space - new_size >= InPlaceMargin(new_size);
}

ReplaceDecision DecideAfterFailure(ReplaceStep step, FailureClass failure, bool room_in_place) {
  if (step != ReplaceStep::kCreate) return ReplaceDecision::kGiveUp;
  switch (failure) {
    case FailureClass::kNameTaken:
    case FailureClass::kInterrupted:
      return ReplaceDecision::kTryAnotherName;
    case FailureClass::kNoRight:
    case FailureClass::kNoRoom:
      return room_in_place ? ReplaceDecision::kWriteInPlace : ReplaceDecision::kGiveUp;
    case FailureClass::kOther:
      break;
  }
  return ReplaceDecision::kGiveUp;
}
