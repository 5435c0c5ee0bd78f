// COM-shaped Windows Management Instrumentation of the simulated host: COM
// start and stop, the WMI locator, services, class objects, enumerators,
// method calls, VARIANTs, BSTRs and byte SAFEARRAYs, with Windows' names and
// results (HRESULT).
//
// What answers:
//   ROOT\CIMV2  every class of machine.json "wmi" (hostsim/enclosure.h,
//               set_wmi_class / set_system_identity): ExecQuery
//               "SELECT * FROM <class>" yields its instances in order; Get
//               of a listed property answers a text (VT_BSTR), a number
//               (VT_I4) or VT_NULL, an unlisted one WBEM_E_NOT_FOUND.
//   ROOT\WMI    class Microsoft_IPMI while machine.json "bmc" is present and
//               its "driver" is not false; one instance unless "instance" is
//               false. Its method RequestResponse is answered by the
//               simulated baseboard controller (hostsim/bmc.cc).
//
// Failure injection: every step below can be failed with a fault rule whose
// op is the step's name ("CoInitializeEx", "CoInitializeSecurity",
// "CoCreateInstance", "ConnectServer", "CoSetProxyBlanket", "ExecQuery",
// "GetObject", "CreateInstanceEnum", "Next", "Get", "GetMethod", "Put",
// "ExecMethod", "SafeArrayCreate"); the target is the namespace, class,
// property or method named by the call (empty for the COM calls). The
// rule's `error` is the HRESULT answered (a value below 0x80000000 is taken
// as a Win32 error and answered as HRESULT_FROM_WIN32).
//
// Journal: "WmiQuery" (namespace, query), "WmiExecMethod" (path, method).
#pragma once

#include <cstdint>

#include "hostsim/win.h"

namespace hostsim::win {

using HRESULT = int32_t;
using BSTR = char16_t*;
using VARTYPE = uint16_t;
using CIMTYPE = int32_t;
using SCODE = int32_t;

inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }
inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr HRESULT HRESULT_FROM_WIN32(DWORD e) {
  return e == 0 ? 0 : static_cast<HRESULT>((e & 0xFFFF) | 0x80070000u);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT WBEM_S_NO_ERROR = 0;
inline constexpr HRESULT WBEM_S_FALSE = 1;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001u);
inline constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002u);
inline constexpr HRESULT WBEM_E_TYPE_MISMATCH = static_cast<HRESULT>(0x80041005u);
inline constexpr HRESULT WBEM_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80041008u);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = static_cast<HRESULT>(0x8004100Eu);
inline constexpr HRESULT WBEM_E_INVALID_CLASS = static_cast<HRESULT>(0x80041010u);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = static_cast<HRESULT>(0x80041017u);
inline constexpr HRESULT WBEM_E_INVALID_METHOD = static_cast<HRESULT>(0x8004102Eu);

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD RPC_C_AUTHN_WINNT = 10;
inline constexpr DWORD RPC_C_AUTHZ_NONE = 0;
inline constexpr DWORD EOAC_NONE = 0;
inline constexpr LONG WBEM_FLAG_RETURN_IMMEDIATELY = 0x10;
inline constexpr LONG WBEM_FLAG_FORWARD_ONLY = 0x20;
inline constexpr LONG WBEM_INFINITE = -1;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_ARRAY = 0x2000;
inline constexpr CIMTYPE CIM_UINT8 = 17;
inline constexpr CIMTYPE CIM_SINT32 = 3;

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

// One-dimensional arrays only.
struct SAFEARRAY {
  uint16_t cDims;
  uint16_t fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

struct VARIANT {
  VARTYPE vt;
  union {
    BYTE bVal;
    LONG lVal;
    BSTR bstrVal;
    SAFEARRAY* parray;
  };
};

void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);
BSTR SysAllocString(const char16_t* text);
void SysFreeString(BSTR text);
SAFEARRAY* SafeArrayCreate(VARTYPE vt, uint32_t dims, SAFEARRAYBOUND* bounds);
HRESULT SafeArrayDestroy(SAFEARRAY* array);
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
HRESULT SafeArrayGetLBound(SAFEARRAY* array, uint32_t dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, uint32_t dim, LONG* bound);

struct IUnknown {
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

struct IWbemClassObject : IUnknown {
  virtual HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;
  virtual HRESULT Put(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE type) = 0;
  virtual HRESULT GetMethod(LPCWSTR name, LONG flags, IWbemClassObject** in_signature,
                            IWbemClassObject** out_signature) = 0;
};

struct IEnumWbemClassObject : IUnknown {
  virtual HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects,
                       ULONG* returned) = 0;
};

struct IWbemCallResult;
struct IWbemContext;

struct IWbemServices : IUnknown {
  virtual HRESULT ExecQuery(BSTR language, BSTR query, LONG flags, IWbemContext* context,
                            IEnumWbemClassObject** result) = 0;
  virtual HRESULT GetObject(BSTR path, LONG flags, IWbemContext* context,
                            IWbemClassObject** object, IWbemCallResult** call_result) = 0;
  virtual HRESULT CreateInstanceEnum(BSTR class_name, LONG flags, IWbemContext* context,
                                     IEnumWbemClassObject** result) = 0;
  virtual HRESULT ExecMethod(BSTR object_path, BSTR method, LONG flags, IWbemContext* context,
                             IWbemClassObject* in_params, IWbemClassObject** out_params,
                             IWbemCallResult** call_result) = 0;
};

struct IWbemLocator : IUnknown {
  virtual HRESULT ConnectServer(BSTR network_resource, BSTR user, BSTR password, BSTR locale,
                                LONG security_flags, BSTR authority, IWbemContext* context,
                                IWbemServices** services) = 0;
};

extern const GUID CLSID_WbemLocator;
extern const GUID IID_IWbemLocator;

// COM of the calling thread. CoInitializeEx counts per thread; every
// successful call needs its CoUninitialize.
HRESULT CoInitializeEx(void* reserved, DWORD model);
void CoUninitialize();
HRESULT CoInitializeSecurity(void* descriptor, LONG auth_count, void* auth_services,
                             void* reserved1, DWORD authn_level, DWORD imp_level,
                             void* auth_list, DWORD capabilities, void* reserved3);
HRESULT CoCreateInstance(const GUID& clsid, IUnknown* outer, DWORD context, const GUID& iid,
                         void** object);
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authn, DWORD authz, LPWSTR principal,
                          DWORD authn_level, DWORD imp_level, void* identity, DWORD capabilities);

}  // namespace hostsim::win

namespace hostsim {

// Test checks: COM initialisations of the calling thread not yet undone, and
// WMI objects (locators, services, class objects, enumerators) still alive
// in this process.
int wmi_com_depth();
int wmi_live_objects();

}  // namespace hostsim
