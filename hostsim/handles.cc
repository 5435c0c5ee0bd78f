// The process's handle table (handles.h).
#include <mutex>
#include <unordered_map>

#include "hostsim/handles.h"
#include "hostsim/host.h"
#include "hostsim/win.h"

namespace hostsim {

using namespace win;

// ---------------------------------------------------------------------------
// Handle table.
namespace {

struct HandleTable {
  std::mutex mu;
  std::unordered_map<uintptr_t, std::shared_ptr<Object>> map;
  // Values start at 0x1000, grow by 4 and are never reused, so a handle is never null and a closed
  // one is not handed out again.
  uintptr_t next = 0x1000;
};

HandleTable& table() {
  static HandleTable* t = new HandleTable;  // lives past static destructors
  return *t;
}

}  // namespace

HANDLE add_handle(std::shared_ptr<Object> object) {
  auto& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  uintptr_t v = t.next;
  t.next += 4;
  t.map.emplace(v, std::move(object));
  return reinterpret_cast<HANDLE>(v);
}

std::shared_ptr<Object> find_handle(HANDLE h) {
  auto& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.map.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.map.end()) return nullptr;
  return it->second;
}

bool remove_handle(HANDLE h) {
  // keep is declared before the guard, so it is destroyed after the mutex is released; an object
  // whose destructor uses the handle table then does not block on it.
  std::shared_ptr<Object> keep;  // destroyed outside the lock
  auto& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = t.map.find(reinterpret_cast<uintptr_t>(h));
  if (it == t.map.end()) return false;
  keep = std::move(it->second);
  t.map.erase(it);
  return true;
}

size_t open_handle_count() {
  auto& t = table();
  std::lock_guard<std::mutex> g(t.mu);
  return t.map.size();
}

std::shared_ptr<Host> host_or_fail() {
  auto h = Host::current();
  // Callers test for null and return their failure with the error already set.
  if (!h) SetLastError(ERROR_NOT_READY);
  return h;
}

}  // namespace hostsim
