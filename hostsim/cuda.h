// CUDA driver and runtime interface of the simulated host.
//
// The calls carry the vendor's names and semantics as far as the service uses
// them. The GPUs are those of the host description (machine.json "gpus", one
// object per device ordinal; none is a real case). Kernels and device
// variables are named by text, as registered by the device image
// (cudaRegisterFatBinary ... cudaRegisterFatBinaryEnd); the kernels run on
// CPU threads, one per warp (gpu_sim.h).
//
// Device pointers never equal host pointers: memory from cudaMalloc and the
// device variables live at tagged addresses that are not valid host
// addresses, and the device pointer of registered host memory is its host
// address with a tag added. A device pointer is only usable through these
// calls; passing a host pointer where a device pointer belongs (or the other
// way round) fails with cudaErrorInvalidValue.
//
// Failure injection: every call consults the host's fault rules with the
// operation "cuda" and the target "<call>" (symbol calls "<call> <symbol>",
// launches "cudaLaunchKernel <kernel>"); a matching rule makes the call
// answer the rule's error as a cudaError_t (a CUresult for cu* calls).
#pragma once

#include <vector>

#include <cstddef>
#include <cstdint>

namespace hostsim::cuda {

enum cudaError_t : int {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidSymbol = 13,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorMissingConfiguration = 52,
  cudaErrorInvalidDeviceFunction = 98,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorAssert = 710,
  cudaErrorHostMemoryAlreadyRegistered = 712,
  cudaErrorHostMemoryNotRegistered = 713,
  cudaErrorLaunchFailure = 719,
  cudaErrorNotPermitted = 800,
  cudaErrorNotSupported = 801,
  cudaErrorUnknown = 999,
};

const char* cudaGetErrorString(cudaError_t e);
const char* cudaGetErrorName(cudaError_t e);

struct CUstream_st;
using cudaStream_t = CUstream_st*;

struct dim3 {
  unsigned x = 1, y = 1, z = 1;
  constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1) : x(vx), y(vy), z(vz) {}
};

struct cudaDeviceProp {
  char name[256] = {};
  uint8_t uuid[16] = {};
  size_t totalGlobalMem = 0;
  size_t sharedMemPerBlock = 0;
  size_t sharedMemPerBlockOptin = 0;
  int major = 0;
  int minor = 0;
  int multiProcessorCount = 0;
  int pciDomainID = 0;
  int pciBusID = 0;
  int pciDeviceID = 0;
};

enum cudaDeviceAttr : int {
  cudaDevAttrMaxSharedMemoryPerBlock = 8,
  cudaDevAttrMultiProcessorCount = 16,
  cudaDevAttrMaxSharedMemoryPerBlockOptin = 97,
};

enum cudaLimit : int { cudaLimitStackSize = 0 };

enum cudaMemcpyKind : int {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
};

enum cudaFuncAttribute : int {
  cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
  cudaFuncAttributePreferredSharedMemoryCarveout = 9,
};

struct cudaFuncAttributes {
  size_t sharedSizeBytes = 0;
  int maxThreadsPerBlock = 0;
  int maxDynamicSharedSizeBytes = 0;
  int preferredShmemCarveout = 0;
};

inline constexpr unsigned cudaDeviceMapHost = 0x08;
inline constexpr unsigned cudaHostRegisterPortable = 0x01;
inline constexpr unsigned cudaHostRegisterMapped = 0x02;
inline constexpr unsigned cudaHostRegisterIoMemory = 0x04;

// Runtime: devices.
cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDeviceFlags(unsigned flags);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);
cudaError_t cudaDeviceGetLimit(size_t* value, cudaLimit limit);
cudaError_t cudaDeviceSetLimit(cudaLimit limit, size_t value);
cudaError_t cudaDriverGetVersion(int* version);
cudaError_t cudaDeviceSynchronize();
// The last error of a launch on this thread; reading it clears it.
cudaError_t cudaGetLastError();

// Runtime: memory.
cudaError_t cudaMalloc(void** dev_ptr, size_t size);
cudaError_t cudaFree(void* dev_ptr);
cudaError_t cudaMemset(void* dev_ptr, int value, size_t count);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream);
cudaError_t cudaMemsetAsync(void* dev_ptr, int value, size_t count, cudaStream_t stream);
cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned flags);
cudaError_t cudaHostUnregister(void* ptr);
cudaError_t cudaHostGetDevicePointer(void** dev_ptr, void* host_ptr, unsigned flags);

// Runtime: device variables (by name).
cudaError_t cudaGetSymbolAddress(void** dev_ptr, const char* symbol);
cudaError_t cudaMemcpyToSymbol(const char* symbol, const void* src, size_t count,
                               size_t offset = 0, cudaMemcpyKind kind = cudaMemcpyHostToDevice);
cudaError_t cudaMemcpyToSymbolAsync(const char* symbol, const void* src, size_t count,
                                    size_t offset, cudaMemcpyKind kind, cudaStream_t stream);
cudaError_t cudaMemcpyFromSymbol(void* dst, const char* symbol, size_t count, size_t offset = 0,
                                 cudaMemcpyKind kind = cudaMemcpyDeviceToHost);
cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const char* symbol, size_t count, size_t offset,
                                      cudaMemcpyKind kind, cudaStream_t stream);

// Runtime: streams.
cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamQuery(cudaStream_t stream);

// Runtime: kernels (by name). `args` points to one pointer per kernel
// argument, each to the argument's value.
cudaError_t cudaFuncSetAttribute(const char* func, cudaFuncAttribute attr, int value);
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const char* func);
cudaError_t cudaLaunchKernel(const char* func, dim3 grid, dim3 block, void** args,
                             size_t shared_mem, cudaStream_t stream);

// Registration of a device image (what the compiler emits for each module).
using FatBinaryHandle = void**;
FatBinaryHandle cudaRegisterFatBinary(const char* image);
// A kernel's body as the simulated GPU runs it: once per warp of the launch,
// on a thread of its own, with each argument widened to 64 bits.
using DeviceEntry = void (*)(const uint64_t* args);
void cudaRegisterFunction(FatBinaryHandle h, const char* device_name, DeviceEntry body = nullptr,
                          std::vector<size_t> arg_sizes = {});
void cudaRegisterVar(FatBinaryHandle h, const char* name, size_t size, bool constant,
                     const void* init = nullptr);
void cudaRegisterFatBinaryEnd(FatBinaryHandle h);
void cudaUnregisterFatBinary(FatBinaryHandle h);

// Driver API.
enum CUresult : int {
  CUDA_SUCCESS = 0,
  CUDA_ERROR_INVALID_VALUE = 1,
  CUDA_ERROR_OUT_OF_MEMORY = 2,
  CUDA_ERROR_NOT_INITIALIZED = 3,
  CUDA_ERROR_NO_DEVICE = 100,
  CUDA_ERROR_INVALID_DEVICE = 101,
  CUDA_ERROR_INVALID_CONTEXT = 201,
  CUDA_ERROR_NOT_SUPPORTED = 801,
};
using CUdevice = int;
struct CUctx_st;
using CUcontext = CUctx_st*;
using CUdeviceptr = uint64_t;
enum CUpointer_attribute : int {
  CU_POINTER_ATTRIBUTE_P2P_TOKENS = 5,
  CU_POINTER_ATTRIBUTE_SYNC_MEMOPS = 6,
};
struct CUDA_POINTER_ATTRIBUTE_P2P_TOKENS {
  unsigned long long p2pToken = 0;
  unsigned vaSpaceToken = 0;
};

CUresult cuDeviceGet(CUdevice* device, int ordinal);
CUresult cuDevicePrimaryCtxRetain(CUcontext* ctx, CUdevice device);
CUresult cuDevicePrimaryCtxRelease(CUdevice device);
CUresult cuMemAlloc(CUdeviceptr* dptr, size_t size);
CUresult cuMemFree(CUdeviceptr dptr);
CUresult cuPointerGetAttribute(void* data, CUpointer_attribute attr, CUdeviceptr ptr);

}  // namespace hostsim::cuda
