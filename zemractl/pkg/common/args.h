// Shared parsers and checks of command arguments: bounded numbers, id lists
// with ranges ("0-3,5"), prefixed device arguments ("/dev/nvme0-3"),
// attribute/value tables, argument counts and device-identifier prefixes.
// Every function reports through its answer; none prints or logs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zemractl/pkg/common/error.h"

namespace zemractl::common {

// The most ids one range may expand to. The ids the commands take are small
// (drive groups, virtual drives, devices); a wider range is refused instead of
// being expanded into memory.
inline constexpr uint64_t kMaxRangeIds = 4096;

// A plain error (no status code, exit code 2) with the given text.
inline Error GeneralError(std::string text) { return Error::Plain(std::move(text)); }

// Decimal numbers as the flag parser reads them; the error text is the number
// parser's own ("parsing \"x\": invalid syntax" or "... value out of range").
Error ParseInt32(std::string_view text, int32_t* out);
Error ParseUint64(std::string_view text, uint64_t* out);
// A signed decimal that fits in `bits` bits (2 to 64): 4 bits take -8 to 7.
Error ParseIntBits(std::string_view text, int bits, int64_t* out);

// Reads a decimal integer (sign allowed) and checks min <= value <= max.
Error RangedAtoi(std::string_view text, uint32_t min, uint32_t max, uint32_t* out);

// One id or one range "a-b".
Error ExpandRangeId(std::string_view text, uint32_t min, uint32_t max, std::vector<uint32_t>* out);
// Comma-separated ids and ranges, repetitions kept.
Error ExpandRangeIdList(std::string_view text, uint32_t min, uint32_t max,
                        std::vector<uint32_t>* out);
// Every argument as such a list, repetitions removed (first position kept).
Error ExpandRangeIdListArgs(const std::vector<std::string>& texts, uint32_t min, uint32_t max,
                            std::vector<uint32_t>* out);

// Ids and ranges without bounds, de-duplicated; the error text is the
// offending argument.
Error ParseRangedStr2Int32(const std::vector<std::string>& texts, std::vector<int32_t>* out);
Error ParseRangedStr2Uint32(const std::vector<std::string>& texts, std::vector<uint32_t>* out);

// A device argument made of one of the ranged prefixes and an id list expands
// to one text per id; any other text is answered unchanged.
Error ExpandRangeArg(const std::vector<std::string>& ranged_prefixes, const std::string& text,
                     uint32_t min, uint32_t max, std::vector<std::string>* out);

// True when text is "N,M-K,..." (decimal ids and ranges, no blanks).
bool IsIdListText(std::string_view text);

// Attribute name -> allowed values (literal texts or range patterns "N...M").
using AttrTable = std::map<std::string, std::vector<std::string>>;

bool IsValidVal(const std::string& value, const std::string& allowed);
std::string CheckValidAttr(const AttrTable& table, const std::vector<std::string>& args);
std::string GenerateValidAttrStr(const AttrTable& table);
void ReplaceExistIDs(AttrTable& table, const std::vector<std::string>& dg_ids,
                     const std::vector<std::string>& pd_ids);

std::string CheckValidPrefix(const std::vector<std::string>& prefixes,
                             const std::vector<std::string>& args);
std::string MinArgs(const std::vector<std::string>& args, int n);
std::string ExactArgs(const std::vector<std::string>& args, int n);
bool IsValidGUID(std::string_view text);

// Shell-completion directives, as the completion scripts read them.
enum CompDirective : unsigned {
  kCompDefault = 0,
  kCompError = 1,
  kCompNoSpace = 2,
  kCompNoFileComp = 4,
  kCompFilterFileExt = 8,
  kCompFilterDirs = 16,
  kCompKeepOrder = 32,
};

// Completion helpers: candidates and the directive for the shell.
struct Completion {
  std::vector<std::string> candidates;
  unsigned directive = 0;
};
Completion CompleteValidAttr(const AttrTable& table, const std::vector<std::string>& args,
                             const std::string& to_complete);
std::vector<std::string> RemoveExistArgs(std::vector<std::string> candidates,
                                         const std::vector<std::string>& args);
std::vector<std::string> GetAllMatchedPrefix(const std::vector<std::string>& candidates,
                                             const std::string& to_complete);

// "[a b c]": the list form of messages.
std::string ListText(const std::vector<std::string>& items);

}  // namespace zemractl::common
