// Decoder of the printf records the device kernels write into the printf
// buffer. Device text is never used as a format: each conversion is parsed
// here, its flags, width and precision bounded, and formatted from a fmt_text
// built by this code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zemra {

inline constexpr uint16_t kPrintfMagic = 0xC811;
inline constexpr size_t kPrintfRecordSize = 256;
inline constexpr size_t kPrintfBufferSize = 65536;
inline constexpr int kPrintfMaxWidth = 64;      // width and precision are capped here
inline constexpr size_t kPrintfMaxLine = 1024;  // longest line produced

enum class PrintfRecordKind {
  kLine,      // a decoded line
  kOverflow,  // a record lost to buffer overflow: "Printf buffer overflow"
  kEnd,       // not a record (bad magic or text offset): reading ends
  kCorrupt,   // an argument slot of impossible size: reading ends
};

struct PrintfRecord {
  PrintfRecordKind kind = PrintfRecordKind::kEnd;
  std::string text;
};

// Decodes one 256-byte record. Bytes 0-1 magic, 2-3 offset of the format
// text (text at byte 8 + offset), arguments at byte 8 in 16-byte slots
// {uint32 size, 4 padding, 8 value} up to the text. A conversion without a
// slot prints as text; nothing outside the record is read.
PrintfRecord decode_printf_record(const uint8_t* record);

}  // namespace zemra
