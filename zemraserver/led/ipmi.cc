// IPMI through WMI: Microsoft_IPMI.RequestResponse, raw command texts and
// Dell's OEM drive-bay commands.
#include "zemraserver/led/ipmi.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "zemraserver/platform/win32.h"
#include "zemraserver/common/log.h"

namespace zemra {

using namespace win;

namespace {

// The process's connection to Microsoft_IPMI.
struct IpmiConnection {
  // Set only after every step of ipmi_open_ms has succeeded, and cleared first by ipmi_close_ms.
  bool open = false;
  // When true, trace_line echoes each step to stdout. Each open and each raw request overwrites it
  // with its own trace argument.
  bool trace = false;
  bool com = false;  // COM initialised by the open
  // The COM interfaces the open obtains, in this order. ipmi_close_ms releases them in reverse
  // order and nulls each one.
  IWbemLocator* locator = nullptr;
  IWbemServices* services = nullptr;
  IWbemClassObject* klass = nullptr;
  IEnumWbemClassObject* enumerator = nullptr;
  IWbemClassObject* instance = nullptr;
  // The instance's __RelPath, the object path every RequestResponse call runs against.
  std::u16string path;
};

// One connection for the whole process. ipmi_cmdraw_ms opens it on demand, and send_one closes it
// after each request.
IpmiConnection g_conn;
// The server type byte learned from the system-info reply. 0 means not yet known, and only types
// that dell_type_bytes recognises are stored.
uint32_t g_server_type = 0;

// Serialises the request sequences of send_ipmi_raw and dell_set_drive_state.
std::mutex& sequence_mutex() {
  // A function-local static, built on first use.
  static std::mutex m;
  return m;
}

// Failures go to stdout whether or not tracing is on, and the flush writes them out at once.
void console(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void trace_line(const std::string& line) {
  if (g_conn.trace) console(line);
}

template <class T>
void release(T*& p) {
  // Nulling the pointer turns a second release, as a repeated close would make, into a no-op.
  if (p) p->Release();
  p = nullptr;
}

std::string wmi_error_name(uint32_t hr) {
  switch (hr) {
    case 0x80041001: return "WBEM_E_FAILED";
    case 0x80041002: return "WBEM_E_NOT_FOUND";
    case 0x80041003: return "WBEM_E_ACCESS_DENIED";
    case 0x80041004: return "WBEM_E_PROVIDER_FAILURE";
    case 0x80041005: return "WBEM_E_TYPE_MISMATCH";
    case 0x80041006: return "WBEM_E_OUT_OF_MEMORY";
    case 0x80041007: return "WBEM_E_INVALID_CONTEXT";
    case 0x80041008: return "WBEM_E_INVALID_PARAMETER";
    case 0x80041009: return "WBEM_E_NOT_AVAILABLE";
    case 0x8004100A: return "WBEM_E_CRITICAL_ERROR";
    // Other codes get an empty name, so the message shows only the hexadecimal value.
    default: return "";
  }
}

// A BSTR that frees itself.
class Bstr {
 public:
  explicit Bstr(const char16_t* s) : p_(SysAllocString(s)) {}
  ~Bstr() { SysFreeString(p_); }
  // Copying is refused because two copies would free the same string.
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator BSTR() const { return p_; }

 private:
  BSTR p_;
};

HRESULT put_byte(IWbemClassObject* o, const char16_t* name, uint8_t v) {
  VARIANT var;
  VariantInit(&var);
  var.vt = VT_UI1;
  var.bVal = v;
  HRESULT hr = o->Put(name, 0, &var, 0);
  // Put copies the value, so the local VARIANT is cleared straight away.
  VariantClear(&var);
  return hr;
}

// A number that a value of the output parameters holds; false when none.
bool variant_number(const VARIANT& v, int64_t& out) {
  // CompletionCode and ResponseDataSize are accepted as a byte or a 32-bit integer. Any other type
  // makes the caller fail with -1.
  if (v.vt == VT_UI1) out = v.bVal;
  else if (v.vt == VT_I4) out = v.lVal;
  else return false;
  return true;
}

std::string hex_list(const uint8_t* p, size_t n) {
  std::string s;
  // Each byte gets a leading space: {0x0a, 0xff} gives " 0a ff".
  for (size_t i = 0; i < n; ++i) s += fmt::format(" {:02x}", p[i]);
  return s;
}

}  // namespace

bool ipmi_is_open() { return g_conn.open; }

void ipmi_close_ms() {
  // open is cleared first, then the interfaces are released in reverse order of acquisition.
  // Because release skips null pointers, a partly built or already closed connection can be closed
  // again.
  g_conn.open = false;
  g_conn.path.clear();
  release(g_conn.instance);
  release(g_conn.enumerator);
  release(g_conn.klass);
  release(g_conn.services);
  release(g_conn.locator);
  // Only an initialisation made by the open is undone.
  if (g_conn.com) CoUninitialize();
  g_conn.com = false;
}

int ipmi_open_ms(bool trace) {
  g_conn.trace = trace;
  // S_FALSE, meaning this thread was already initialised the same way, also counts as success. It
  // still needs the CoUninitialize that the close makes.
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    trace_line("ipmi_open_ms: CoInitializeEx error");
    return -1;
  }
  g_conn.com = true;
  void* loc = nullptr;
  if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                              &loc))) {
    // No interface exists yet, so the open undoes COM itself instead of going through
    // ipmi_close_ms.
    CoUninitialize();
    g_conn.com = false;
    trace_line("ipmi_open_ms: CreateInstance(WbemLoc) error");
    return -1;
  }
  g_conn.locator = static_cast<IWbemLocator*>(loc);
  Bstr ns(u"ROOT\\WMI");
  // Connects to the ROOT\WMI namespace. On failure, services is reset to null so the later close
  // does not release whatever the failed call left in it.
  if (FAILED(g_conn.locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                           &g_conn.services))) {
    g_conn.services = nullptr;
    release(g_conn.locator);
    CoUninitialize();
    g_conn.com = false;
    trace_line("ipmi_open_ms: ConnectServer error");
    return -1;
  }
  // From here on, each failure goes through ipmi_close_ms, which releases whatever has been set so
  // far.
  if (FAILED(CoSetProxyBlanket(g_conn.services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                               RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                               EOAC_NONE))) {
    trace_line("ipmi_open_ms: Cannot SetProxyBlanket");
    ipmi_close_ms();
    return -1;
  }
  Bstr cls(u"Microsoft_IPMI");
  // The class object is kept because ipmi_cmdraw_ms takes the RequestResponse input signature from
  // it.
  if (FAILED(g_conn.services->GetObject(cls, 0, nullptr, &g_conn.klass, nullptr))) {
    g_conn.klass = nullptr;
    ipmi_close_ms();
    trace_line("ipmi_open_ms: cannot open microsoft_ipmi driver (ipmidrv.sys)");
    return -1;
  }
  Bstr lower_cls(u"microsoft_ipmi");
  if (FAILED(g_conn.services->CreateInstanceEnum(lower_cls, 0, nullptr, &g_conn.enumerator))) {
    g_conn.enumerator = nullptr;
    ipmi_close_ms();
    trace_line("ipmi_open_ms: cannot open microsoft_ipmi Enum");
    return -1;
  }
  ULONG got = 0;
  // Only the first instance is taken. WBEM_INFINITE waits until one arrives or the enumeration
  // ends, and got 0 means there is none.
  HRESULT hr = g_conn.enumerator->Next(WBEM_INFINITE, 1, &g_conn.instance, &got);
  if (FAILED(hr) || got == 0) {
    g_conn.instance = nullptr;
    trace_line("ipmi_open_ms: Cannot get microsoft_ipmi instance");
    ipmi_close_ms();
    return -1;
  }
  VARIANT path;
  VariantInit(&path);
  if (FAILED(g_conn.instance->Get(u"__RelPath", 0, &path, nullptr, nullptr)) ||
      path.vt != VT_BSTR || !path.bstrVal) {
    VariantClear(&path);
    trace_line("ipmi_open_ms: Cannot get instance Path __RelPath");
    ipmi_close_ms();
    return -1;
  }
  // The path is copied before VariantClear frees the BSTR.
  g_conn.path.assign(path.bstrVal);
  VariantClear(&path);
  // Each UTF-16 unit is narrowed to a char, for this trace only.
  trace_line(fmt::format("ipmi_open_ms: ObjectPath: {}",
                         std::string(g_conn.path.begin(), g_conn.path.end())));
  g_conn.open = true;
  return 0;
}

int ipmi_cmdraw_ms(uint8_t cmd, uint8_t netfn, uint8_t lun, uint8_t sa, uint8_t /*bus*/,
                   const uint8_t* sdata, int slen, uint8_t* resp, int* resp_len, uint8_t* ccode,
                   bool trace) {
  g_conn.trace = trace;
  // A negative length, or a positive length with no data pointer, fails before any connection is
  // made.
  if (slen < 0 || (slen > 0 && !sdata)) return -1;
  if (!g_conn.open) {
    // The first request, or the first one after a close, opens the connection.
    int rc = ipmi_open_ms(trace);
    if (rc != 0) return rc;
  }
  IWbemClassObject* in = nullptr;
  // GetMethod gives an input-parameter object for this call, and every later exit must release it.
  if (FAILED(g_conn.klass->GetMethod(u"RequestResponse", 0, &in, nullptr)) || !in) {
    trace_line("ipmi_cmdraw_ms: Cannot get RequestResponse method");
    return -1;
  }
  auto fail = [&]() {
    release(in);
    return -1;
  };
  // The || chain stops at the first Put that fails.
  if (FAILED(put_byte(in, u"Command", cmd)) || FAILED(put_byte(in, u"NetworkFunction", netfn)) ||
      FAILED(put_byte(in, u"Lun", lun)) || FAILED(put_byte(in, u"ResponderAddress", sa)))
    return fail();
  VARIANT size;
  VariantInit(&size);
  size.vt = VT_I4;
  size.lVal = slen;
  if (FAILED(in->Put(u"RequestDataSize", 0, &size, 0))) return fail();
  // Lower bound 0 with slen elements, so slen 0 sends an empty array.
  SAFEARRAYBOUND bound{static_cast<ULONG>(slen), 0};
  VARIANT data;
  VariantInit(&data);
  data.parray = SafeArrayCreate(VT_UI1, 1, &bound);
  if (!data.parray) {
    console("ipmi_cmdraw_ms: SafeArrayCreate failed");
    return fail();
  }
  // vt is set only once the array exists, so VariantClear(&data) never sees an array type without
  // an array.
  data.vt = VT_ARRAY | VT_UI1;
  void* raw = nullptr;
  // Bytes are copied only for a nonzero length, and only while the array is locked.
  if (slen > 0 && SUCCEEDED(SafeArrayAccessData(data.parray, &raw))) {
    std::memcpy(raw, sdata, static_cast<size_t>(slen));
    SafeArrayUnaccessData(data.parray);
  }
  HRESULT hr = in->Put(u"RequestData", 0, &data, 0);
  if (FAILED(hr)) {
    console(fmt::format("Put(RequestData) error {:x}", static_cast<uint32_t>(hr)));
    VariantClear(&data);
    return fail();
  }
  IWbemClassObject* out = nullptr;
  Bstr path(g_conn.path.c_str());
  Bstr method(u"RequestResponse");
  // The method runs on the instance path taken at open time, not on the class.
  hr = g_conn.services->ExecMethod(path, method, 0, nullptr, in, &out, nullptr);
  trace_line(fmt::format(
      "ipmi_cmdraw_ms(cmd={:x},netfn={:x},lun={:x},sa={:x},sdata={}) RequestResponse ret={:x}", cmd,
      netfn, lun, sa, slen, static_cast<uint32_t>(hr)));
  if (slen > 0)
    trace_line(fmt::format("ipmi_cmdraw_ms: req data({}):{}", slen,
                           hex_list(sdata, static_cast<size_t>(slen))));
  // From here on, both parameter objects and the request array are freed on every exit.
  auto done = [&](int rc) {
    release(in);
    release(out);
    VariantClear(&data);
    return rc;
  };
  if (FAILED(hr) || !out) {
    console(fmt::format("ipmi_cmdraw_ms: RequestResponse error {:x} {}", static_cast<uint32_t>(hr),
                        wmi_error_name(static_cast<uint32_t>(hr))));
    return done(-1);
  }
  VARIANT v;
  VariantInit(&v);
  int64_t number = 0;
  // The completion code is required. It reaches ccode before the later steps, so the caller sees
  // it even when one of those steps fails.
  if (FAILED(out->Get(u"CompletionCode", 0, &v, nullptr, nullptr)) || !variant_number(v, number)) {
    VariantClear(&v);
    return done(-1);
  }
  VariantClear(&v);
  uint8_t cc = static_cast<uint8_t>(number);
  trace_line(fmt::format("ipmi_cmdraw_ms: CompletionCode {:x} returned", cc));
  if (ccode) *ccode = cc;
  if (FAILED(out->Get(u"ResponseDataSize", 0, &v, nullptr, nullptr)) ||
      !variant_number(v, number)) {
    VariantClear(&v);
    return done(-1);
  }
  VariantClear(&v);
  // The caller's capacity comes in through *resp_len. If either pointer is null, nothing is
  // copied.
  int buffer = resp_len && resp ? std::max(*resp_len, 0) : 0;
  // The size counts one byte more than is copied, so 9 means 8 data bytes; a size of 0 gives 0.
  int64_t count = std::max<int64_t>(number - 1, 0);
  if (count > buffer) {
    trace_line(fmt::format("ResponseData truncated from {} to {}", count, buffer));
    count = buffer;
  }
  // Only bytes the answer really holds reach the caller's buffer.
  int stored = 0;
  hr = out->Get(u"ResponseData", 0, &v, nullptr, nullptr);
  // A missing or mistyped array is only traced; the call still succeeds with 0 bytes stored.
  if (FAILED(hr) || v.vt != (VT_ARRAY | VT_UI1) || !v.parray) {
    trace_line(fmt::format("Get ResponseData error {:x}", static_cast<uint32_t>(hr)));
  } else {
    const auto* bytes = static_cast<const uint8_t*>(v.parray->pvData);
    int64_t held = v.parray->rgsabound[0].cElements;
    // stored is the smaller of the wanted count and what the array holds past its first byte: a
    // count of 8 with a 5-element array stores 4.
    stored = static_cast<int>(std::min<int64_t>(count, std::max<int64_t>(held - 1, 0)));
    // Copying starts at byte 1, matching the one byte the size count drops.
    if (stored > 0) std::memcpy(resp, bytes + 1, static_cast<size_t>(stored));
    trace_line(fmt::format("ipmi_cmdraw_ms: resp data({}):{}", count + 1,
                           hex_list(bytes, static_cast<size_t>(std::min<int64_t>(count + 1, held)))));
  }
  VariantClear(&v);
  if (resp_len) *resp_len = stored;
  // A nonzero completion code still returns 0; callers check ccode themselves.
  return done(0);
}

namespace {

// A number token: "0x" and hexadecimal digits, or decimal digits; what
// follows the digits is ignored. False when the token starts with neither.
bool token_number(const std::string& t, uint8_t& out) {
  const char* s = t.c_str();
  int base = 10;
  // Only a "0x" or "0X" prefix switches to hexadecimal; "0x" alone then fails the digit check
  // below.
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    s += 2;
    base = 16;
  }
  // The first-digit check also refuses signs, which strtoull would otherwise accept.
  if (!(base == 16 ? std::isxdigit(static_cast<unsigned char>(*s))
                   : std::isdigit(static_cast<unsigned char>(*s))))
    return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, base);  // saturates far above 8 bits
  // Only the low byte is kept: "0x1FF" gives 0xFF and "300" gives 44.
  out = static_cast<uint8_t>(v & 0xFF);
  return true;
}

}  // namespace

std::vector<IpmiRawCommand> parse_ipmi_raw(std::string_view text,
                                           std::vector<std::string>* dropped) {
  std::vector<IpmiRawCommand> out;
  size_t start = 0;
  // The <= lets the piece after the last '&' be read even when it is empty; start then moves past
  // the end, which stops the loop.
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string_view piece =
        text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? text.size() + 1 : amp + 1;
    std::vector<uint8_t> numbers;
    bool bad = false, any = false;
    size_t p = 0;
    while (p < piece.size()) {
      size_t sp = piece.find(' ', p);
      std::string tok(piece.substr(p, sp == std::string_view::npos ? std::string_view::npos : sp - p));
      p = sp == std::string_view::npos ? piece.size() : sp + 1;
      if (tok.empty()) continue;
      any = true;
      // Tokens starting with "ipmitool" or "raw" are skipped by prefix, yet they still make the
      // piece count as non-empty.
      if (tok.rfind("ipmitool", 0) == 0 || tok.rfind("raw", 0) == 0) continue;
      uint8_t v = 0;
      // A token that is not a number marks the whole piece to be dropped.
      if (!token_number(tok, v)) bad = true;
      numbers.push_back(v);
    }
    // For example, the middle of "&&" or the part after a trailing '&'.
    if (!any) continue;  // an empty piece
    if (bad || numbers.size() < 2) {
      if (dropped) {
        // The dropped text is trimmed of spaces. Any piece that reaches here has a non-space
        // token, so b and e are always found.
        size_t b = piece.find_first_not_of(' '), e = piece.find_last_not_of(' ');
        dropped->emplace_back(piece.substr(b, e - b + 1));
      }
      continue;
    }
    IpmiRawCommand c;
    // The first number is the network function, the second the command, and the rest are data:
    // "raw 0x06 0x01 5" gives 0x06, 0x01 and {5}.
    c.netfn = numbers[0];
    c.cmd = numbers[1];
    c.data.assign(numbers.begin() + 2, numbers.end());
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// One request of a sequence, in its own open-request-close cycle; logs the
// request and a failure. Answers the request's result.
int send_one(uint8_t netfn, uint8_t cmd, const std::vector<uint8_t>& data, uint8_t* resp,
             int* resp_len, uint8_t* ccode, bool info) {
  std::string text = fmt::format("netfn 0x{:02x} cmd 0x{:02x} data [{}]", netfn, cmd,
                                 hex_list(data.data(), data.size()));
  if (info) log()->info("Send IPMI command: {}", text);
  else log()->debug("Send IPMI command: {}", text);
  *ccode = 0xFF;
  // ccode was preset to 0xFF, so a request that fails before a completion code arrives still reads
  // as failed. Every request uses logical unit 0 and responder 0x20, with tracing off.
  int rc = ipmi_cmdraw_ms(cmd, netfn, 0, 0x20, 0, data.data(), static_cast<int>(data.size()), resp,
                          resp_len, ccode, false);
  if (rc < 0 || *ccode != 0)
    log()->debug("Send IPMI raw command failed. rc = {}, ccode = {}", rc, *ccode);
  // The connection is closed after each request, so every request of a sequence opens its own.
  if (ipmi_is_open()) {
    ipmi_close_ms();
    g_conn.open = false;
  }
  return rc;
}

}  // namespace

int send_ipmi_raw(const std::string& text) {
  // The lock spans the whole sequence, so the requests of two callers do not interleave on the
  // shared connection.
  std::lock_guard<std::mutex> g(sequence_mutex());
  std::vector<std::string> dropped;
  auto commands = parse_ipmi_raw(text, &dropped);
  bool failed = false;
  // Dropped pieces make the result -1, but the valid commands are still sent.
  for (const auto& d : dropped) {
    log()->warn("IPMI raw command \"{}\" is not a network function, a command and data bytes; not sent",
                d);
    failed = true;
  }
  for (const auto& c : commands) {
    uint8_t resp[256];
    // Each reply lands in a 256-byte buffer preset to 0xFF and is then discarded; only rc and the
    // completion code count.
    std::memset(resp, 0xFF, sizeof resp);
    int len = sizeof resp;
    uint8_t cc = 0xFF;
    int rc = send_one(c.netfn, c.cmd, c.data, resp, &len, &cc, true);
    if (rc < 0 || cc != 0) failed = true;
  }
  // Text that yields no commands and no dropped pieces answers 0.
  return failed ? -1 : 0;
}

uint16_t dell_drive_state_word(zmapi::LedPattern p) {
  switch (p) {
    case zmapi::LP_NORMAL: return 0x0002;
    case zmapi::LP_FAILURE: return 0x0022;
    case zmapi::LP_REBUILD: return 0x0012;
    case zmapi::LP_LOCATE: return 0x000A;
    case zmapi::LP_HOTSPARE: return 0x0006;
    // A missing drive gets the same word as a normal one, and unlisted patterns get 0.
    case zmapi::LP_MISSING: return 0x0002;
    default: return 0x0000;
  }
}

uint32_t dell_server_type() { return g_server_type; }
void dell_reset_server_type() {
  // Taken under the sequence lock, so a reset cannot land in the middle of a state change.
  std::lock_guard<std::mutex> g(sequence_mutex());
  g_server_type = 0;
}

namespace {

bool dell_type_bytes(uint32_t type, uint8_t& query, uint8_t& set) {
  switch (type) {
    case 0x10: case 0x11: query = 0x07, set = 0x04; return true;
    case 0x20: case 0x21: query = 0x17, set = 0x14; return true;
    case 0x30: case 0x31: case 0x40: case 0x41: case 0x50: case 0x51:
      query = 0x37, set = 0x34; return true;
    // Unlisted types have no command bytes and are never stored as the server type.
    default: return false;
  }
}

}  // namespace

int dell_set_drive_state(uint8_t bus, uint8_t device, uint8_t function, uint16_t state) {
  std::lock_guard<std::mutex> g(sequence_mutex());
  uint8_t resp[20];
  int len = 0;
  uint8_t cc = 0xFF;
  // The type is learned once and kept until a reset. A failed lookup stores nothing, so the next
  // call tries again.
  if (g_server_type == 0) {
    std::memset(resp, 0xFF, sizeof resp);
    len = sizeof resp;
    int rc = send_one(0x06, 0x59, {0x00, 0xDD, 0x02, 0x00}, resp, &len, &cc, false);
    if (rc < 0) {
      log()->debug("Unable to issue IPMI command GetSystemInfo");
      // Every path of this function returns 0; failures show only in the log.
      return 0;
    }
    uint8_t q = 0, s = 0;
    // A reply too short to hold the type byte names no type.
    if (len <= 10 || !dell_type_bytes(resp[10], q, s)) {
      log()->debug("Unable to determine Dell Server type");
      return 0;
    }
    // Only a recognised type is cached, so the lookup below cannot fail.
    g_server_type = resp[10];
  }
  uint8_t query_byte = 0, set_byte = 0;
  dell_type_bytes(g_server_type, query_byte, set_byte);
  // Text for the log messages: bus 3, device 0, function 1 gives "03:00.1".
  std::string drive = fmt::format("{:02x}:{:02x}.{:x}", bus, device, function);

  std::memset(resp, 0xFF, sizeof resp);
  len = sizeof resp;
  // The last byte packs the device's low 5 bits above the function's low 3 bits: device 2,
  // function 1 gives 0x11.
  std::vector<uint8_t> query = {0x01, query_byte, 0x06, 0x00, 0x00, 0x00, bus,
                                static_cast<uint8_t>(((device & 0x1F) << 3) | (function & 0x07))};
  // The completion code of this query is not checked; only rc and the two reply bytes decide.
  int rc = send_one(0x30, 0xD5, query, resp, &len, &cc, false);
  // Bytes the reply did not cover stay 0xFF and so read as "unknown".
  uint8_t bay = len > 7 ? resp[7] : 0xFF, slot = len > 8 ? resp[8] : 0xFF;
  if (rc < 0 || bay == 0xFF || slot == 0xFF) {
    log()->error("Failed to get the bay and slot of drive {}: the bay and slot cannot be determined",
                 drive);
    return 0;
  }
  // Bytes not set below stay 0.
  std::vector<uint8_t> set(20, 0);
  set[0] = 0x00;
  set[1] = set_byte;
  set[2] = 0x0E;
  set[6] = 0x0E;
  set[8] = bay;
  set[9] = slot;
  // The state word goes low byte first: 0x0022 gives 0x22, then 0x00.
  set[10] = static_cast<uint8_t>(state & 0xFF);
  set[11] = static_cast<uint8_t>(state >> 8);
  std::memset(resp, 0xFF, sizeof resp);
  len = sizeof resp;
  rc = send_one(0x30, 0xD5, set, resp, &len, &cc, false);
  // Only rc < 0 is logged here; send_one logs a nonzero completion code at debug level.
  if (rc < 0) log()->error("Failed to issue SetDriveState for drive {}", drive);
  return 0;
}

}  // namespace zemra
