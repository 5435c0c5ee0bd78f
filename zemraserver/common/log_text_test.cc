/*
 * Tests the log and reply text helpers: escape_control_chars against a table of inputs,
 * EscapingFormatter through a logger that writes into a string stream so its lines can be counted,
 * and cap_reply_text below, at and past kMaxReplyText, including a two-byte character that
 * straddles the limit.
 */
#include "zemraserver/common/log_text.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

namespace zemra {
namespace {

TEST(LogText, EscapesControlCharactersOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"nqn.x", "nqn.x"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {R"(\\?\scsi#disk)", R"(\\?\scsi#disk)"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  // Streaming `want` names the failing row, because `want` is printable even where the input is
  // not.
  for (const auto& [in, want] : cases) EXPECT_EQ(escape_control_chars(in), want) << want;
}

// A request text with a line break and a forged line stays on the line of
// the call that logged it.
TEST(LogText, FormatterKeepsOneCallOnOneLine) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  spdlog::logger logger("escape_test", sink);
  logger.set_formatter(std::make_unique<EscapingFormatter>());
  logger.warn("PDCreate: Invalid GUID {}",
              "nqn.x\n[2026-01-01 00:00:00.000] [zemra_server] [info] FAKE LINE");
  logger.info("plain {}", 1);
  const std::string text = out.str();
  std::istringstream lines(text);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  // Exactly two lines: the injected newline reaches the stream as a backslash followed by n, so
  // the forged text stays inside the warning line.
  ASSERT_EQ(got.size(), 2u) << text;
  EXPECT_NE(got[0].find("[warning] PDCreate: Invalid GUID nqn.x\\n[2026-01-01"), std::string::npos)
      << got[0];
  EXPECT_NE(got[1].find("[info] plain 1"), std::string::npos) << got[1];
}

TEST(LogText, ReplyTextIsCutAtACharacterBoundary) {
  EXPECT_EQ(cap_reply_text("short"), "short");
  const std::string exact(kMaxReplyText, 'a');
  EXPECT_EQ(cap_reply_text(exact), exact);

  const std::string long_text = "Invalid GUID " + std::string(70000, 'g');
  const std::string cut = cap_reply_text(long_text);
  // 70013 is 13 prefix bytes plus 70000; the byte at index 400 is ASCII, not a continuation byte,
  // so the cut stays at 400.
  EXPECT_EQ(cut, long_text.substr(0, kMaxReplyText) + "... (70013 bytes)");

  // A two-byte character across the limit is left out whole.
  std::string wide(kMaxReplyText - 1, 'a');
  wide += "\xc3\xa9";
  wide += "tail";
  // The size is 399 + 2 + 4 = 405; byte 400 is 0xa9, a continuation byte, so the cut backs up to
  // 399, where 0xc3 starts the character, and both of its bytes are dropped.
  EXPECT_EQ(cap_reply_text(wide), std::string(kMaxReplyText - 1, 'a') + "... (405 bytes)");
}

}  // namespace
}  // namespace zemra
