// Speed units (powers of 1024) and their display text.
#pragma once

#include <cstdint>
#include <string>

namespace ploz {

inline constexpr uint64_t kb = 1024;
inline constexpr uint64_t mb = kb << 10;
inline constexpr uint64_t gb = kb << 20;
inline constexpr uint64_t tb = kb << 30;
inline constexpr uint64_t pb = kb << 40;

inline constexpr const char* tooDamnFast = "Too fast to test";
inline constexpr const char* unitBB = "bits/sec";
inline constexpr const char* unitKB = "Kilobit/sec";
inline constexpr const char* unitMB = "Megabit/sec";
inline constexpr const char* unitGB = "Gigabit/sec";
inline constexpr const char* unitTB = "Terabit/sec";

std::string HumanSpeed(uint64_t bps);
std::string HumanSpeedUnit(uint64_t bps);

}  // namespace ploz
