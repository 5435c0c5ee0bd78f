// The liveness check shared by zemra_server and zemractl: the service answers
// a Ping with the request's seed combined with kPingMagic by exclusive or, and
// the client accepts only that answer.
#pragma once

#include <cstdint>

namespace zemra {

inline constexpr uint32_t kPingMagic = 0x5A4D5241u;  // "ZMRA"

constexpr uint32_t ping_answer(uint32_t seed) { return seed ^ kPingMagic; }

}  // namespace zemra
