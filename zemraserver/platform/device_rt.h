// The device runtime: what the device kernels need of the GPU that runs them.
//
// The kernels are written warp-wide: a kernel body runs once per warp, and a
// warp does the work of its 32 lanes itself. Everything a kernel touches
// besides its own locals goes through here: its identity in the launch
// geometry, the memory behind a GPU pointer, its device variables, atomics,
// and sleeping until a doorbell or completion moves (a GPU would poll; on a
// CPU the warp sleeps).
//
// Waiting follows the wake-sequence protocol: read the sequence of the
// address, look at the memory, sleep unless the sequence moved. Whoever
// stores a doorbell or a completion calls wake() on its address afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zemra::devrt {

inline constexpr unsigned kWarpSize = 32;

// A kernel as the device image registers it: the body runs once per warp,
// with each argument widened to 64 bits.
using KernelBody = void (*)(const uint64_t* args);

// Identity of the calling warp in the launch geometry.
unsigned block_index();
unsigned block_count();
unsigned warp_index();       // within the block
unsigned warps_per_block();

// The memory behind a GPU pointer (`len` bytes from it); null when the range
// is not device-accessible memory.
void* at(uint64_t gpu_pointer, size_t len);
template <class T>
T* at(uint64_t gpu_pointer) {
  return static_cast<T*>(at(gpu_pointer, sizeof(T)));
}

// One of the image's device variables; null for an unknown name.
void* variable(const char* name, size_t* size = nullptr);

// Clears the warp's watchdog word.
void heartbeat(uint32_t* word);

// True once the device has trapped (an assertion): every warp returns.
bool trapped();
// A fatal condition in device code: the printf records written so far stay,
// gpu_assert is the caller's to set, and the launch ends with an error.
void trap();

// Wake sequences of memory the warps and the hardware share.
uint32_t wake_seq(const void* addr);
void wake(const void* addr);
// Sleeps until the sequence of `addr` differs from `seq` or `timeout_ns`
// passed; true when it moved.
bool wait(const void* addr, uint32_t seq, uint64_t timeout_ns);

// Device time in nanoseconds (monotonic).
uint64_t now_ns();

// Atomics on shared and global memory.
template <class T>
T load(const T& v) {
  return std::atomic_ref<T>(const_cast<T&>(v)).load(std::memory_order_acquire);
}
template <class T>
void store(T& v, T x) {
  std::atomic_ref<T>(v).store(x, std::memory_order_release);
}
template <class T>
T atomic_add(T& v, T x) {
  return std::atomic_ref<T>(v).fetch_add(x, std::memory_order_acq_rel);
}
template <class T>
T atomic_or(T& v, T x) {
  return std::atomic_ref<T>(v).fetch_or(x, std::memory_order_acq_rel);
}
template <class T>
bool atomic_cas(T& v, T& expected, T desired) {
  return std::atomic_ref<T>(v).compare_exchange_strong(expected, desired,
                                                       std::memory_order_acq_rel);
}
inline void fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

}  // namespace zemra::devrt
