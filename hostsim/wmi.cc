// WMI of the simulated host (hostsim/win_wmi.h): COM start and stop, the
// locator, the two namespaces the service uses and Microsoft_IPMI.
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostsim/enclosure.h"
#include "hostsim/handles.h"
#include "hostsim/host.h"
#include "hostsim/win_wmi.h"

namespace hostsim {

using namespace win;

namespace {

// Per-thread count of successful CoInitializeEx calls not yet undone by CoUninitialize.
// CoInitializeSecurity and CoCreateInstance refuse with CO_E_NOTINITIALIZED while it is zero.
thread_local int t_com_depth = 0;
// Process-wide count of Counted objects constructed and not yet destroyed, on any thread;
// wmi_live_objects reads it so tests can see leaked references.
std::atomic<int> g_live{0};

constexpr const char* kIpmiClass = "Microsoft_IPMI";
// The only object path ExecMethod accepts (compared exactly). It is also the __RelPath of the
// single IPMI instance, so a caller can pass that property back unchanged.
constexpr const char* kIpmiPath = "Microsoft_IPMI.InstanceName=\"ROOT\\SYSTEM\\0001_0\"";

// Values with the top bit set are taken as an HRESULT; a nonzero value below it is a Win32 error,
// e.g. 5 becomes 0x80070005. Zero becomes E_FAIL, so a matching rule always fails the step.
HRESULT hr_of(const FaultRule& r) {
  if (r.error >= 0x80000000u) return static_cast<HRESULT>(r.error);
  return r.error ? HRESULT_FROM_WIN32(r.error) : E_FAIL;
}

// The HRESULT an injected fault answers for this step, or S_OK.
HRESULT fault(std::string_view step, std::string_view target) {
  auto host = Host::current();
  // Without a current host there are no fault rules, so every step proceeds.
  if (!host) return S_OK;
  if (auto r = host->faults().check(step, target)) return hr_of(*r);
  return S_OK;
}

// A null pointer yields an empty string, so callers go on to compare an empty name instead of
// dereferencing null.
std::string narrow(const char16_t* s) { return s ? utf16_to_utf8(std::u16string_view(s, wlen(s))) : ""; }

// Adds reference counting to a COM-shaped interface. A new object starts at one reference, owned
// by whoever receives the pointer, and Release deletes it at zero. The destructor is protected, so
// only Release destroys.
template <class Base>
class Counted : public Base {
 public:
  Counted() { ++g_live; }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because `this` may already be deleted when it is returned.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  ~Counted() override { --g_live; }

 private:
  std::atomic<ULONG> refs_{1};
};

// Deep copy: a BSTR is reallocated and a byte array gets its own storage. VT_NULL and VT_EMPTY
// carry only vt. dst is reset without being cleared, so a caller must VariantClear it first if it
// owns data, as set does.
void copy_variant(VARIANT* dst, const VARIANT& src) {
  VariantInit(dst);
  dst->vt = src.vt;
  if (src.vt == VT_BSTR) {
    dst->bstrVal = SysAllocString(src.bstrVal);
  } else if (src.vt == (VT_ARRAY | VT_UI1) && src.parray) {
    // The bound is copied whole, so the lower bound carries over as well as the count.
    SAFEARRAYBOUND b = src.parray->rgsabound[0];
    dst->parray = SafeArrayCreate(VT_UI1, 1, &b);
    if (dst->parray && b.cElements)
      std::memcpy(dst->parray->pvData, src.parray->pvData, b.cElements);
  } else if (src.vt == VT_UI1) {
    dst->bVal = src.bVal;
  } else if (src.vt == VT_I4) {
    dst->lVal = src.lVal;
  }
}

// An instance, a class definition or a method's parameter object.
class ClassObject : public Counted<IWbemClassObject> {
 public:
  // is_class_ marks the class definition that GetObject returns, the only kind on which GetMethod
  // answers.
  ClassObject(std::string cls, bool is_class) : cls_(std::move(cls)), is_class_(is_class) {}

  void set(const std::string& name, const VARIANT& v) {
    VARIANT& slot = props_[name];  // a new entry is value-initialised: VT_EMPTY
    // Frees any BSTR or array the slot already owns before the copy replaces it.
    VariantClear(&slot);
    copy_variant(&slot, v);
  }
  void set_null(const std::string& name) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_NULL;
    set(name, v);
  }
  void set_text(const std::string& name, const std::string& text) {
    std::u16string w = utf8_to_utf16(text);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // set copies through SysAllocString, so the temporary u16string may end when this returns.
    v.bstrVal = const_cast<char16_t*>(w.c_str());
    set(name, v);
  }
  void set_int(const std::string& name, LONG n) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
    set(name, v);
  }
  const VARIANT* find(const std::string& name) const {
    auto it = props_.find(name);
    return it == props_.end() ? nullptr : &it->second;
  }
  const std::string& class_name() const { return cls_; }

  // The caller receives its own copy and must VariantClear it. The type reports the stored vt as
  // the CIMTYPE.
  HRESULT Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE* type, LONG* flavor) override {
    if (!name || !value) return WBEM_E_INVALID_PARAMETER;
    std::string n = narrow(name);
    if (HRESULT hr = fault("Get", n)) return hr;
    const VARIANT* v = find(n);
    if (!v) return WBEM_E_NOT_FOUND;
    copy_variant(value, *v);
    if (type) *type = v->vt;
    if (flavor) *flavor = 0;
    return S_OK;
  }
  HRESULT Put(LPCWSTR name, LONG, VARIANT* value, CIMTYPE) override {
    if (!name || !value) return WBEM_E_INVALID_PARAMETER;
    std::string n = narrow(name);
    if (HRESULT hr = fault("Put", n)) return hr;
    // Only existing names can be written. Parameter objects from GetMethod list every parameter as
    // VT_NULL, so Put can fill exactly those.
    if (!find(n)) return WBEM_E_NOT_FOUND;  // not a parameter of the method
    set(n, *value);
    return S_OK;
  }
  HRESULT GetMethod(LPCWSTR name, LONG, IWbemClassObject** in_sig,
                    IWbemClassObject** out_sig) override {
    std::string n = narrow(name);
    if (HRESULT hr = fault("GetMethod", n)) return hr;
    // Answers only for a Microsoft_IPMI class object from GetObject and the method
    // RequestResponse; instances and other classes get WBEM_E_NOT_FOUND.
    if (!is_class_ || cls_ != kIpmiClass || n != "RequestResponse") return WBEM_E_NOT_FOUND;
    // Each signature is a new object with one reference, which the caller must Release. Every
    // parameter starts as VT_NULL.
    if (in_sig) {
      auto* in = new ClassObject("__PARAMETERS", false);
      for (const char* p : {"Command", "NetworkFunction", "Lun", "ResponderAddress",
                            "RequestDataSize", "RequestData"})
        in->set_null(p);
      *in_sig = in;
    }
    if (out_sig) {
      auto* out = new ClassObject("__PARAMETERS", false);
      for (const char* p : {"CompletionCode", "ResponseDataSize", "ResponseData"}) out->set_null(p);
      *out_sig = out;
    }
    return S_OK;
  }

 protected:
  ~ClassObject() override {
    for (auto& [name, v] : props_) VariantClear(&v);
  }

 private:
  std::string cls_;
  bool is_class_;
  std::map<std::string, VARIANT> props_;
};

class Enumerator : public Counted<IEnumWbemClassObject> {
 public:
  Enumerator(std::string cls, std::vector<ClassObject*> objects)
      : cls_(std::move(cls)), objects_(std::move(objects)) {}

  // Hands out up to `count` objects, each AddRef'd for the caller. Returns WBEM_S_FALSE when fewer
  // are returned; with three instances and count 2, the calls return 2 then 1 then 0. *returned is
  // zeroed before the fault check, so a failed call reports none.
  HRESULT Next(LONG, ULONG count, IWbemClassObject** out, ULONG* returned) override {
    if (!out || !returned) return WBEM_E_INVALID_PARAMETER;
    *returned = 0;
    if (HRESULT hr = fault("Next", cls_)) return hr;
    while (*returned < count && pos_ < objects_.size()) {
      objects_[pos_]->AddRef();
      out[(*returned)++] = objects_[pos_++];
    }
    return *returned == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }

 protected:
  ~Enumerator() override {
    // The enumerator owns the initial reference of each instance built by instances_of.
    for (auto* o : objects_) o->Release();
  }

 private:
  std::string cls_;
  std::vector<ClassObject*> objects_;
  size_t pos_ = 0;
};

bool ipmi_present(const json& m) {
  // "bmc" must be an object. A missing "driver" counts as true, so only an explicit false hides
  // the class.
  return m.contains("bmc") && m["bmc"].is_object() && m["bmc"].value("driver", true);
}

// Instances of a class as the machine describes them.
std::vector<ClassObject*> instances_of(const std::string& ns, const std::string& cls) {
  std::vector<ClassObject*> out;
  auto host = Host::current();
  if (!host) return out;
  json m = host->machine();
  if (iequals(ns, "ROOT\\WMI")) {
    if (iequals(cls, kIpmiClass) && ipmi_present(m) && m["bmc"].value("instance", true)) {
      auto* o = new ClassObject(kIpmiClass, false);
      o->set_text("__RelPath", kIpmiPath);
      o->set_text("InstanceName", "ROOT\\SYSTEM\\0001_0");
      out.push_back(o);
    }
    return out;
  }
  json classes = m.value("wmi", json::object()).value(ns, json::object());
  for (auto it = classes.begin(); it != classes.end(); ++it) {
    if (!iequals(it.key(), cls)) continue;
    for (const auto& inst : it.value()) {
      // The object takes the class name as spelled in machine.json, not as spelled in the query.
      auto* o = new ClassObject(it.key(), false);
      for (auto p = inst.begin(); p != inst.end(); ++p) {
        // Strings become VT_BSTR and numbers VT_I4. Booleans, objects, arrays and null all become
        // VT_NULL.
        if (p.value().is_string()) o->set_text(p.key(), p.value().get<std::string>());
        else if (p.value().is_number()) o->set_int(p.key(), p.value().get<LONG>());
        else o->set_null(p.key());
      }
      out.push_back(o);
    }
  }
  return out;
}

// Mirrors instances_of, but the IPMI class exists even when "instance" is false, so its query
// succeeds with an empty enumerator.
bool class_exists(const std::string& ns, const std::string& cls) {
  auto host = Host::current();
  if (!host) return false;
  json m = host->machine();
  if (iequals(ns, "ROOT\\WMI")) return iequals(cls, kIpmiClass) && ipmi_present(m);
  json classes = m.value("wmi", json::object()).value(ns, json::object());
  for (auto it = classes.begin(); it != classes.end(); ++it)
    if (iequals(it.key(), cls)) return true;
  return false;
}

// Only a byte SAFEARRAY yields bytes; any other value, including VT_NULL left from the signature,
// gives none. The lower bound is ignored.
std::vector<uint8_t> bytes_of(const VARIANT* v) {
  std::vector<uint8_t> out;
  if (!v || v->vt != (VT_ARRAY | VT_UI1) || !v->parray) return out;
  const auto* p = static_cast<const uint8_t*>(v->parray->pvData);
  out.assign(p, p + v->parray->rgsabound[0].cElements);
  return out;
}

// -1 means missing or of another type. VT_I4 keeps only its low byte, e.g. 0x1234 gives 0x34.
int byte_of(const VARIANT* v) {
  if (!v) return -1;
  if (v->vt == VT_UI1) return v->bVal;
  if (v->vt == VT_I4) return v->lVal & 0xFF;
  return -1;
}

class Services : public Counted<IWbemServices> {
 public:
  explicit Services(std::string ns) : ns_(std::move(ns)) {}

  HRESULT ExecQuery(BSTR language, BSTR query, LONG, IWbemContext*,
                    IEnumWbemClassObject** result) override {
    if (!result) return WBEM_E_INVALID_PARAMETER;
    std::string q = narrow(query);
    // Recorded before the query is checked, so rejected queries are journaled too.
    if (auto host = Host::current())
      host->journal().record("WmiQuery", {{"namespace", ns_}, {"query", q}});
    const std::string prefix = "SELECT * FROM ";
    // The language must be exactly "WQL". The prefix matches ignoring case, and the rest is taken
    // verbatim as the class name: "select * from Win32_BIOS" gives "Win32_BIOS". A WHERE clause
    // would become part of the name and fail class_exists.
    if (narrow(language) != "WQL" || q.size() <= prefix.size() ||
        !iequals(q.substr(0, prefix.size()), prefix))
      return WBEM_E_INVALID_QUERY;
    std::string cls = q.substr(prefix.size());
    if (HRESULT hr = fault("ExecQuery", cls)) return hr;
    if (!class_exists(ns_, cls)) return WBEM_E_INVALID_CLASS;
    *result = new Enumerator(cls, instances_of(ns_, cls));
    return S_OK;
  }
  HRESULT GetObject(BSTR path, LONG, IWbemContext*, IWbemClassObject** object,
                    IWbemCallResult**) override {
    if (!object) return WBEM_E_INVALID_PARAMETER;
    std::string cls = narrow(path);
    if (HRESULT hr = fault("GetObject", cls)) return hr;
    if (!class_exists(ns_, cls)) return WBEM_E_NOT_FOUND;
    *object = new ClassObject(iequals(cls, kIpmiClass) ? kIpmiClass : cls, true);
    return S_OK;
  }
  HRESULT CreateInstanceEnum(BSTR class_name, LONG, IWbemContext*,
                             IEnumWbemClassObject** result) override {
    if (!result) return WBEM_E_INVALID_PARAMETER;
    std::string cls = narrow(class_name);
    if (HRESULT hr = fault("CreateInstanceEnum", cls)) return hr;
    if (!class_exists(ns_, cls)) return WBEM_E_INVALID_CLASS;
    *result = new Enumerator(cls, instances_of(ns_, cls));
    return S_OK;
  }
  HRESULT ExecMethod(BSTR object_path, BSTR method, LONG, IWbemContext*, IWbemClassObject* in,
                     IWbemClassObject** out, IWbemCallResult**) override {
    std::string path = narrow(object_path), m = narrow(method);
    auto host = Host::current();
    // Journaled before the fault and host checks, so even failing calls appear.
    if (host) host->journal().record("WmiExecMethod", {{"path", path}, {"method", m}});
    if (HRESULT hr = fault("ExecMethod", m)) return hr;
    if (!host) return WBEM_E_FAILED;
    // The namespace matches ignoring case, but the path and method name must match exactly.
    if (!iequals(ns_, "ROOT\\WMI") || path != kIpmiPath) return WBEM_E_NOT_FOUND;
    if (m != "RequestResponse") return WBEM_E_INVALID_METHOD;
    // `in` must be a ClassObject from this file, typically GetMethod's in-signature filled by Put.
    auto* params = dynamic_cast<ClassObject*>(in);
    if (!params || !out) return WBEM_E_INVALID_PARAMETER;
    int cmd = byte_of(params->find("Command")), netfn = byte_of(params->find("NetworkFunction"));
    int lun = byte_of(params->find("Lun")), sa = byte_of(params->find("ResponderAddress"));
    const VARIANT* size = params->find("RequestDataSize");
    std::vector<uint8_t> data = bytes_of(params->find("RequestData"));
    // All four byte parameters are required. RequestDataSize must be a VT_I4 between 0 and the
    // array length; with size 2 and three bytes, only the first two are sent.
    if (cmd < 0 || netfn < 0 || lun < 0 || sa < 0 || !size || size->vt != VT_I4 ||
        size->lVal < 0 || static_cast<size_t>(size->lVal) > data.size())
      return WBEM_E_INVALID_PARAMETER;
    data.resize(static_cast<size_t>(size->lVal));
    BmcAnswer a = bmc_request(*host, uint8_t(netfn), uint8_t(cmd), uint8_t(lun), uint8_t(sa), data);
    auto* o = new ClassObject("__PARAMETERS", false);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI1;
    v.bVal = a.completion_code;
    o->set("CompletionCode", v);
    o->set_int("ResponseDataSize", a.response_size);
    // ResponseData is the completion code followed by the answer bytes, e.g. code 0 with data
    // {0x20,0x01} gives {0x00,0x20,0x01}. ResponseDataSize is a.response_size as bmc_request gave
    // it.
    std::vector<uint8_t> all{a.completion_code};
    all.insert(all.end(), a.data.begin(), a.data.end());
    SAFEARRAYBOUND b{static_cast<ULONG>(all.size()), 0};
    VARIANT arr;
    VariantInit(&arr);
    arr.vt = VT_ARRAY | VT_UI1;
    arr.parray = SafeArrayCreate(VT_UI1, 1, &b);
    std::memcpy(arr.parray->pvData, all.data(), all.size());
    o->set("ResponseData", arr);
    // set made its own copy, so the local array is freed here.
    VariantClear(&arr);
    *out = o;
    return S_OK;
  }

 private:
  std::string ns_;
};

class Locator : public Counted<IWbemLocator> {
 public:
  HRESULT ConnectServer(BSTR resource, BSTR, BSTR, BSTR, LONG, BSTR, IWbemContext*,
                        IWbemServices** services) override {
    if (!services) return WBEM_E_INVALID_PARAMETER;
    std::string ns = narrow(resource);
    if (HRESULT hr = fault("ConnectServer", ns)) return hr;
    // Only these two namespaces are accepted, ignoring case. The Services object keeps the
    // caller's spelling, which instances_of later uses as a machine.json key.
    if (!iequals(ns, "ROOT\\CIMV2") && !iequals(ns, "ROOT\\WMI")) return WBEM_E_INVALID_NAMESPACE;
    *services = new Services(ns);
    return S_OK;
  }
};

}  // namespace

int wmi_com_depth() { return t_com_depth; }
int wmi_live_objects() { return g_live.load(); }

namespace win {

const GUID CLSID_WbemLocator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const GUID IID_IWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

void VariantInit(VARIANT* v) {
  if (!v) return;
  // Zeroing the whole struct leaves the union's pointers null, so clearing an initialised variant
  // frees nothing.
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_POINTER;
  // What is freed depends only on vt; any VT_ARRAY value is taken as a SAFEARRAY made by
  // SafeArrayCreate.
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  else if (v->vt & VT_ARRAY) SafeArrayDestroy(v->parray);
  VariantInit(v);
  return S_OK;
}

// Plain new[] of n+1 units including the terminator, with no length prefix, so only SysFreeString
// may free it.
BSTR SysAllocString(const char16_t* text) {
  if (!text) return nullptr;
  size_t n = wlen(text);
  auto* p = new char16_t[n + 1];
  std::memcpy(p, text, (n + 1) * sizeof(char16_t));
  return p;
}

void SysFreeString(BSTR text) { delete[] text; }

SAFEARRAY* SafeArrayCreate(VARTYPE vt, uint32_t dims, SAFEARRAYBOUND* bounds) {
  // Only one-dimensional byte arrays are supported; anything else returns null.
  if (vt != VT_UI1 || dims != 1 || !bounds) return nullptr;
  if (fault("SafeArrayCreate", "") != S_OK) return nullptr;
  auto* a = new SAFEARRAY{};
  a->cDims = 1;
  a->cbElements = 1;
  a->rgsabound[0] = bounds[0];
  // At least one zeroed byte is allocated, so pvData is non-null even for zero elements.
  a->pvData = new uint8_t[bounds[0].cElements ? bounds[0].cElements : 1]();
  return a;
}

HRESULT SafeArrayDestroy(SAFEARRAY* a) {
  if (!a) return S_OK;
  // Frees the storage whatever cLocks says.
  delete[] static_cast<uint8_t*>(a->pvData);
  delete a;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* a, void** data) {
  if (!a || !data) return E_INVALIDARG;
  // cLocks only counts accesses; SafeArrayUnaccessData refuses when it is already zero.
  ++a->cLocks;
  *data = a->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* a) {
  if (!a || a->cLocks == 0) return E_INVALIDARG;
  --a->cLocks;
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* a, uint32_t dim, LONG* bound) {
  if (!a || dim != 1 || !bound) return E_INVALIDARG;
  *bound = a->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* a, uint32_t dim, LONG* bound) {
  if (!a || dim != 1 || !bound) return E_INVALIDARG;
  *bound = a->rgsabound[0].lLbound + static_cast<LONG>(a->rgsabound[0].cElements) - 1;
  return S_OK;
}

HRESULT CoInitializeEx(void*, DWORD) {
  // A fault answers before the count rises, so a failed call needs no CoUninitialize. The
  // threading model is ignored.
  if (HRESULT hr = fault("CoInitializeEx", "")) return hr;
  ++t_com_depth;
  return S_OK;
}

void CoUninitialize() {
  // Extra calls at depth zero are ignored, so the count never goes negative.
  if (t_com_depth > 0) --t_com_depth;
}

HRESULT CoInitializeSecurity(void*, LONG, void*, void*, DWORD, DWORD, void*, DWORD, void*) {
  // The depth is checked before any fault, so an uninitialised thread always gets
  // CO_E_NOTINITIALIZED.
  if (t_com_depth == 0) return CO_E_NOTINITIALIZED;
  return fault("CoInitializeSecurity", "");
}

HRESULT CoCreateInstance(const GUID& clsid, IUnknown*, DWORD, const GUID& iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (t_com_depth == 0) return CO_E_NOTINITIALIZED;
  if (HRESULT hr = fault("CoCreateInstance", "")) return hr;
  if (!(clsid == CLSID_WbemLocator)) return REGDB_E_CLASSNOTREG;
  if (!(iid == IID_IWbemLocator)) return E_NOINTERFACE;
  *object = static_cast<IWbemLocator*>(new Locator);
  return S_OK;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD, DWORD, LPWSTR, DWORD, DWORD, void*, DWORD) {
  // Only a non-null proxy is required; no blanket settings are stored.
  if (!proxy) return E_INVALIDARG;
  return fault("CoSetProxyBlanket", "");
}

}  // namespace win

}  // namespace hostsim
