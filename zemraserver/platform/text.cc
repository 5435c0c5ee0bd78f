#include "zemraserver/platform/text.h"

#include <vector>

#include "zemraserver/platform/win32.h"

namespace zemra {

using namespace win;

std::u16string mb_to_wide(const char* text, unsigned code_page) {
  if (!text || !*text) return {};
  int n = MultiByteToWideChar(code_page, 0, text, -1, nullptr, 0);
  if (n <= 0) return {};
  std::vector<char16_t> buf(static_cast<size_t>(n) + 1, u'\0');
  if (MultiByteToWideChar(code_page, 0, text, -1, buf.data(), n) <= 0) return {};
  return std::u16string(buf.data());
}

std::string wide_to_mb(const char16_t* text, unsigned code_page) {
  if (!text || !*text) return {};
  int n = WideCharToMultiByte(code_page, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::vector<char> buf(static_cast<size_t>(n) + 1, '\0');
  if (WideCharToMultiByte(code_page, 0, text, -1, buf.data(), n, nullptr, nullptr) <= 0) return {};
  return std::string(buf.data());
}

}  // namespace zemra
