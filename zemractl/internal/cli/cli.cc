/*
 * Implements a small command-line parser for a tree of commands. Each Command knows its parent,
 * owns its children and two flag lists, local and persistent, and a descendant sees its ancestors'
 * persistent flags as inherited. ExecuteC either answers a shell completion request or resolves
 * the command path with Find and hands the remaining words to Execute. Execute parses flags into
 * Flag objects, handles help, stray words and argument counts, then runs the nearest persistent
 * pre-run hook, pre_run, run and the nearest persistent post-run hook. Flag values and changed
 * marks stay set after parsing; nothing here resets them.
 */
#include "zemractl/internal/cli/cli.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zemractl::cli {
namespace {

// compare returns nonzero when p is longer than s, so that case is false; an empty prefix matches
// anything.
bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

// Only these twelve spellings are accepted; anything else, including "yes", fails with "parsing
// \"<text>\": invalid syntax", which Flag::Set wraps.
Error ParseBoolText(const std::string& t, bool* out) {
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
    *out = true;
    return Error();
  }
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    *out = false;
    return Error();
  }
  return Error::Plain(fmt::format("parsing \"{}\": invalid syntax", t));
}

// Splits a comma-separated flag value (no quoting).
std::vector<std::string> SplitCommas(const std::string& s) {
  // An empty value gives no elements; "a,,b" gives {"a", "", "b"} and a trailing comma gives an
  // empty last element.
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(',', start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

// Hidden flags are dropped and the rest sorted by name; each left column, such as "  -c, --count
// int32" or "      --format string", is padded to the longest plus three blanks.
std::string FlagUsages(const std::vector<Flag*>& flags) {
  std::vector<Flag*> sorted;
  for (Flag* f : flags) {
    if (!f->hidden()) sorted.push_back(f);
  }
  std::sort(sorted.begin(), sorted.end(), [](Flag* a, Flag* b) { return a->name() < b->name(); });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t maxlen = 0;
  for (Flag* f : sorted) {
    std::string left = f->shorthand().empty() ? "      --" + f->name()
                                               : "  -" + f->shorthand() + ", --" + f->name();
    if (!f->TypeName().empty()) left += " " + f->TypeName();
    maxlen = std::max(maxlen, left.size());
    std::string right = f->usage();
    // A non-zero default is appended, quoted only for string flags.
    if (!f->DefaultIsZero()) {
      right += f->type() == FlagType::kString ? fmt::format(" (default \"{}\")", f->default_text())
                                              : fmt::format(" (default {})", f->default_text());
    }
    lines.emplace_back(left, right);
  }
  std::string out;
  for (const auto& [left, right] : lines) {
    out += left + std::string(maxlen - left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

}  // namespace

// The first line of the parent process's /proc comm entry; an empty name when it cannot be read.
std::string ParentProgramName() {
  std::ifstream comm("/proc/" + std::to_string(getppid()) + "/comm");
  std::string name;
  if (comm) std::getline(comm, name);
  return name;
}

bool IsDesktopShell(const std::string& parent_program) { return parent_program == "explorer.exe"; }

// ---- Flag ----

Error Flag::Set(const std::string& text, bool* int_conversion) {
  *int_conversion = false;
  // Every conversion error is wrapped with the raw text and the flag's display name, e.g. invalid
  // argument "x" for "-c, --count" flag: followed by the parser's own message.
  auto fail = [&](const Error& e) {
    return Error::Plain(
        fmt::format("invalid argument \"{}\" for \"{}\" flag: {}", text, DisplayName(), e.message()));
  };
  switch (type_) {
    case FlagType::kBool: {
      bool v = false;
      if (Error e = ParseBoolText(text, &v)) return fail(e);
      bool_value_ = v;
      break;
    }
    case FlagType::kString:
      string_value_ = text;
      break;
    case FlagType::kInt32: {
      int32_t v = 0;
      if (Error e = common::ParseInt32(text, &v)) {
        *int_conversion = true;
        return fail(e);
      }
      int_value_ = v;
      break;
    }
    case FlagType::kStringSlice: {
      std::vector<std::string> parts = SplitCommas(text);
      // The first Set of a slice flag replaces its default; later ones append, so "--x a,b --x c"
      // gives {a, b, c}.
      if (!changed_) list_value_.clear();
      list_value_.insert(list_value_.end(), parts.begin(), parts.end());
      break;
    }
  }
  // Reached only on success; completion uses this mark to stop offering flags already given.
  changed_ = true;
  return Error();
}

std::string Flag::DisplayName() const {
  return shorthand_.empty() ? "--" + name_ : "-" + shorthand_ + ", --" + name_;
}

std::string Flag::TypeName() const {
  switch (type_) {
    case FlagType::kBool: return "";
    case FlagType::kString: return "string";
    case FlagType::kInt32: return "int32";
    case FlagType::kStringSlice: return "strings";
  }
  return "";
}

// Compares the default's text form, so FlagUsages can skip "(default ...)" for zero values.
bool Flag::DefaultIsZero() const {
  switch (type_) {
    case FlagType::kBool: return default_text_ == "false";
    case FlagType::kString: return default_text_.empty();
    case FlagType::kInt32: return default_text_ == "0";
    case FlagType::kStringSlice: return default_text_ == "[]";
  }
  return true;
}

// ---- Command ----

Command::Command() = default;

// The first word of use: "leaf <x>" gives "leaf".
std::string Command::Name() const {
  size_t sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

// The parent takes ownership; the returned pointer stays valid while the parent lives.
Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

// Stable, so children with equal names keep their registration order.
std::vector<const Command*> Command::SortedCommands() const {
  std::vector<const Command*> v;
  for (const auto& c : children_) v.push_back(c.get());
  std::stable_sort(v.begin(), v.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return v;
}

// Hidden children do not count; a command with only hidden children shows no command section.
bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return !c->hidden; });
}

// No duplicate check: LookupFlag finds the first flag added under a name.
Flag& Command::AddFlag(std::unique_ptr<Flag> f, bool persistent) {
  auto& list = persistent ? persistent_flags_ : local_flags_;
  list.push_back(std::move(f));
  return *list.back();
}

Flag& Command::AddBoolFlag(const std::string& name, const std::string& shorthand, bool def,
                           const std::string& usage, bool persistent) {
  Flag& f = AddFlag(std::make_unique<Flag>(name, shorthand, usage, FlagType::kBool), persistent);
  f.SetDefault(def);
  return f;
}

Flag& Command::AddStringFlag(const std::string& name, const std::string& shorthand, std::string def,
                             const std::string& usage, bool persistent) {
  Flag& f = AddFlag(std::make_unique<Flag>(name, shorthand, usage, FlagType::kString), persistent);
  f.SetDefault(std::move(def));
  return f;
}

Flag& Command::AddInt32Flag(const std::string& name, const std::string& shorthand, int32_t def,
                            const std::string& usage, bool persistent) {
  Flag& f = AddFlag(std::make_unique<Flag>(name, shorthand, usage, FlagType::kInt32), persistent);
  f.SetDefault(def);
  return f;
}

Flag& Command::AddStringSliceFlag(const std::string& name, const std::string& shorthand,
                                  const std::string& usage, bool persistent) {
  Flag& f =
      AddFlag(std::make_unique<Flag>(name, shorthand, usage, FlagType::kStringSlice), persistent);
  f.SetDefaultList();
  return f;
}

// Adds -h/--help as a local boolean flag the first time the command's flags are listed, so every
// lookup sees a help flag.
void Command::EnsureHelpFlag() {
  for (const auto& f : local_flags_) {
    if (f->name() == "help") return;
  }
  AddBoolFlag("help", "h", false, "help for " + Name());
}

// A command's own persistent flags come after its local ones and count as local for it.
std::vector<Flag*> Command::LocalFlags() {
  EnsureHelpFlag();
  std::vector<Flag*> v;
  for (const auto& f : local_flags_) v.push_back(f.get());
  for (const auto& f : persistent_flags_) v.push_back(f.get());
  return v;
}

// Nearest ancestor first, so LookupFlag prefers a parent's flag over a grandparent's one with the
// same name.
std::vector<Flag*> Command::InheritedFlags() {
  std::vector<Flag*> v;
  for (Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->persistent_flags_) v.push_back(f.get());
  }
  return v;
}

Flag* Command::LookupFlag(const std::string& name) {
  for (Flag* f : LocalFlags()) {
    if (f->name() == name) return f;
  }
  for (Flag* f : InheritedFlags()) {
    if (f->name() == name) return f;
  }
  return nullptr;
}

Flag* Command::LookupShorthand(char c) {
  std::string s(1, c);
  for (Flag* f : LocalFlags()) {
    if (f->shorthand() == s) return f;
  }
  for (Flag* f : InheritedFlags()) {
    if (f->shorthand() == s) return f;
  }
  return nullptr;
}

// Names joined from the root down, e.g. "zemractl probe leaf".
std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

// The full use text after the parent's path, e.g. "zemractl probe leaf <x> [flags]".
std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  if (!disable_flags_in_use_line && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::UsageString() {
  std::string s = "Usage:";
  bool subs = HasAvailableSubCommands();
  // The use line is shown for a runnable command or one without visible subcommands.
  if (Runnable() || !subs) s += "\n  " + UseLine();
  if (subs) s += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) {
    s += "\n\nAliases:\n  " + Name();
    for (const auto& a : aliases) s += ", " + a;
  }
  if (!example.empty()) s += "\n\nExamples:\n" + example;
  if (subs) {
    // The name column is at least 11 wide and widens to the longest child name, hidden children
    // included.
    size_t pad = 11;
    for (const auto& c : children_) pad = std::max(pad, c->Name().size());
    s += "\n\nAvailable Commands:";
    for (const Command* c : SortedCommands()) {
      if (c->hidden) continue;
      s += "\n  " + c->Name() + std::string(pad - c->Name().size(), ' ') + " " + c->short_help;
    }
  }
  std::string local = FlagUsages(LocalFlags());
  if (!local.empty()) s += "\n\nFlags:\n" + TrimRight(local);
  std::string inherited = FlagUsages(InheritedFlags());
  if (!inherited.empty()) s += "\n\nGlobal Flags:\n" + TrimRight(inherited);
  if (subs) {
    s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  return s + "\n";
}

std::string Command::HelpString() {
  std::string text = TrimRight(long_help.empty() ? short_help : long_help);
  std::string s;
  if (!text.empty()) s = text + "\n\n";
  return s + UsageString();
}

// Exact name or alias match; the first matching child in registration order wins.
Command* Command::FindNext(const std::string& word) {
  for (const auto& c : children_) {
    if (c->Name() == word) return c.get();
    for (const auto& a : c->aliases) {
      if (a == word) return c.get();
    }
  }
  return nullptr;
}

// Descends one level per pass, skipping flags and their values by the current command's flags. For
// {"probe", "--format", "leaf", "--verbosity", "leaf", "x"}: the root takes "probe"; at probe
// "--format" consumes the first "leaf" as its value, boolean "--verbosity" consumes nothing, and
// the second "leaf" is taken; at leaf "x" names no child, so rest is {"--format", "leaf",
// "--verbosity", "x"}.
Command* Command::Find(const Args& args, Args* rest) {
  Command* c = this;
  Args inner = args;
  while (true) {
    // The first word that is neither a flag nor a flag's value.
    std::string next;
    bool found = false;
    size_t at = 0;
    for (size_t i = 0; i < inner.size(); ++i) {
      const std::string& a = inner[i];
      if (a == "--") break;
      if (StartsWith(a, "--") && a.size() > 2) {
        if (a.find('=') == std::string::npos) {
          Flag* f = c->LookupFlag(a.substr(2));
          // An unknown long flag without "=" is assumed to take the next word.
          if (!f || f->type() != FlagType::kBool) ++i;  // the flag's value
        }
        continue;
      }
      if (StartsWith(a, "-") && a.size() > 1) {
        // Only a lone "-c" can take the next word; clusters such as "-vc" never do here.
        if (a.size() == 2) {
          Flag* f = c->LookupShorthand(a[1]);
          if (!f || f->type() != FlagType::kBool) ++i;
        }
        continue;
      }
      next = a;
      at = i;
      found = true;
      break;
    }
    if (!found) break;
    Command* sub = c->FindNext(next);
    // The first plain word that names no child ends the descent and stays in rest as a positional
    // argument.
    if (!sub) break;
    // The word itself, not an earlier flag value that reads the same.
    inner.erase(inner.begin() + static_cast<long>(at));
    c = sub;
  }
  *rest = inner;
  return c;
}

// Flags and positional arguments may be interleaved; everything after "--" is positional. On
// error, failure holds the message and the integer-conversion mark for the flag-error handler.
Error Command::ParseFlags(const Args& args, Args* positional, FlagFailure* failure) {
  auto fail = [&](std::string msg, bool int_conv) {
    failure->message = std::move(msg);
    failure->int_conversion = int_conv;
    return Error::Plain(failure->message);
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      positional->insert(positional->end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (StartsWith(a, "--") && a.size() > 2) {
      std::string name = a.substr(2), value;
      bool has_value = false;
      if (size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        has_value = true;
      }
      Flag* f = LookupFlag(name);
      if (!f) return fail("unknown flag: --" + name, false);
      if (!has_value) {
        // A boolean long flag takes no separate value: "--verbosity false" leaves "false" as a
        // positional argument; only "--verbosity=false" sets it.
        if (f->type() == FlagType::kBool) {
          value = "true";
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return fail("flag needs an argument: --" + name, false);
        }
      }
      bool int_conv = false;
      if (Error e = f->Set(value, &int_conv)) return fail(e.message(), int_conv);
      continue;
    }
    if (StartsWith(a, "-") && a.size() > 1) {
      std::string shorts = a.substr(1);
      // In a cluster such as "-abc" each letter is a flag; a boolean letter followed by "=" takes
      // the cluster's rest as its value, and a non-boolean letter takes the rest ("-c5" or "-c=5")
      // or the next word, and ends the cluster.
      for (size_t k = 0; k < shorts.size(); ++k) {
        char ch = shorts[k];
        Flag* f = LookupShorthand(ch);
        if (!f) return fail(fmt::format("unknown shorthand flag: '{}' in -{}", ch, shorts), false);
        std::string value;
        std::string remainder = shorts.substr(k + 1);
        if (f->type() == FlagType::kBool) {
          if (!remainder.empty() && remainder[0] == '=') {
            value = remainder.substr(1);
            k = shorts.size();
          } else {
            value = "true";
          }
        } else {
          if (!remainder.empty()) {
            value = remainder[0] == '=' ? remainder.substr(1) : remainder;
          } else if (i + 1 < args.size()) {
            value = args[++i];
          } else {
            return fail(fmt::format("flag needs an argument: '{}' in -{}", ch, shorts), false);
          }
          k = shorts.size();
        }
        bool int_conv = false;
        if (Error e = f->Set(value, &int_conv)) return fail(e.message(), int_conv);
      }
      continue;
    }
    // Anything else, including a lone "-", is positional.
    positional->push_back(a);
  }
  return Error();
}

Error Command::Execute(const Args& args, std::ostream& out) {
  // Cleared on every call, so a second Execute does not see the previous arguments.
  positional_.clear();
  FlagFailure failure;
  if (ParseFlags(args, &positional_, &failure)) {
    // The nearest handler on the way to the root answers, called with the failing command rather
    // than the one that owns the handler.
    for (Command* c = this; c; c = c->parent_) {
      if (c->flag_error_handler) return c->flag_error_handler(*this, failure);
    }
    return Error::Plain(failure.message);
  }
  // Help is checked after parsing, so a bad flag wins over --help, but --help wins over missing or
  // extra arguments.
  Flag* help = LookupFlag("help");
  if (help && help->bool_value()) {
    out << HelpString();
    return Error();
  }
  // A word that names no subcommand, at any depth: refused like an unknown
  // first word, never answered with the help and success.
  if (!children_.empty() && !positional_.empty()) {
    out << "Unknown command " << positional_[0] << "\n" << std::flush;
    return Error::Status(kUnknownCommandCode,
                         fmt::format("unknown command \"{}\" for \"{}\"", positional_[0], CommandPath()));
  }
  // A command that cannot run, such as a group given no subcommand, prints its help and succeeds.
  if (!Runnable()) {
    out << HelpString();
    return Error();
  }
  // A negative max_args means no limit; with max_args 1 and arguments "x y z" the message reads
  // "Unexpected argument(s): y z (leaf takes at most 1)".
  if (max_args >= 0 && positional_.size() > static_cast<size_t>(max_args)) {
    FlagFailure extra;
    std::vector<std::string> left(positional_.begin() + max_args, positional_.end());
    extra.message = fmt::format("Unexpected argument(s): {} ({} takes at most {})", fmt::join(left, " "),
                                Name(), max_args);
    for (Command* c = this; c; c = c->parent_) {
      if (c->flag_error_handler) return c->flag_error_handler(*this, extra);
    }
    return Error::Status(kUnknownCommandCode, extra.message);
  }
  if (args_check) {
    if (Error e = args_check(*this, positional_)) return e;
  }
  // Only the nearest persistent pre-run hook runs; a hook further up is skipped.
  for (Command* c = this; c; c = c->parent_) {
    if (c->persistent_pre_run) {
      if (Error e = c->persistent_pre_run(*this, positional_)) return e;
      break;
    }
  }
  if (pre_run) {
    if (Error e = pre_run(*this, positional_)) return e;
  }
  if (Error e = run(*this, positional_)) return e;
  // The post-run hook runs only when run succeeded, and again only the nearest one.
  for (Command* c = this; c; c = c->parent_) {
    if (c->persistent_post_run) {
      if (Error e = c->persistent_post_run(*this, positional_)) return e;
      break;
    }
  }
  return Error();
}

Command::Outcome Command::ExecuteC(const Args& args, std::ostream& out, std::ostream& err) {
  Outcome o;
  // Only the root checks, and only when a parent_program callback is set; under a desktop shell
  // the notice is shown, the process waits and exits with 1 without returning.
  if (!parent_ && parent_program && IsDesktopShell(parent_program())) {
    err << kDesktopShellNotice << std::flush;
    std::this_thread::sleep_for(desktop_shell_pause);
    std::exit(1);
  }
  // Completion requests skip Find and Execute, so no hooks or flag-error handlers run and the
  // reported command is the root.
  if (!args.empty() && (args[0] == kCompleteCmd || args[0] == kCompleteNoDescCmd)) {
    RunCompletion(Args(args.begin() + 1, args.end()), args[0] == kCompleteCmd, out, err);
    o.command = this;
    return o;
  }
  Args rest;
  o.command = Find(args, &rest);
  o.error = o.command->Execute(rest, out);
  return o;
}

// The error bit alone decides the text; otherwise the set bits are named in this order, joined by
// ", ", and no bits give the default name.
std::string DirectiveText(unsigned d) {
  if (d & common::kCompError) return "ShellCompDirectiveError";
  std::vector<std::string> names;
  if (d & common::kCompNoSpace) names.push_back("ShellCompDirectiveNoSpace");
  if (d & common::kCompNoFileComp) names.push_back("ShellCompDirectiveNoFileComp");
  if (d & common::kCompFilterFileExt) names.push_back("ShellCompDirectiveFilterFileExt");
  if (d & common::kCompFilterDirs) names.push_back("ShellCompDirectiveFilterDirs");
  if (d & common::kCompKeepOrder) names.push_back("ShellCompDirectiveKeepOrder");
  if (names.empty()) return "ShellCompDirectiveDefault";
  return fmt::format("{}", fmt::join(names, ", "));
}

// Writes one candidate per line, with a tab and the first line of its description when asked, then
// a ":<directive>" line on out and a readable directive line on err.
void Command::RunCompletion(const Args& args, bool with_desc, std::ostream& out,
                            std::ostream& err) {
  struct Candidate {
    std::string value, desc;
  };
  std::vector<Candidate> cands;
  unsigned directive = common::kCompDefault;
  auto finish = [&]() {
    for (const auto& c : cands) {
      out << c.value;
      if (with_desc && !c.desc.empty()) {
        // One line per candidate: descriptions stay on it.
        std::string d = c.desc.substr(0, c.desc.find('\n'));
        out << "\t" << d;
      }
      out << "\n";
    }
    out << ":" << directive << "\n";
    err << "Completion ended with directive: " << DirectiveText(directive) << "\n";
  };

  Args words = args;
  std::string to_complete;
  // The last word is the partial word being completed, possibly ""; the words before it are
  // complete.
  if (!words.empty()) {
    to_complete = words.back();
    words.pop_back();
  }
  Args rest;
  Command* cmd = Find(words, &rest);

  // A flag waiting for its value: the flag's own values when it has some.
  auto offer_values = [&](Flag* f, const std::string& prefix, const std::string& typed) {
    for (const auto& v : f->completion_values()) {
      if (StartsWith(v, typed)) cands.push_back({prefix + v, ""});
    }
    if (!f->completion_values().empty()) directive = common::kCompNoFileComp;
    finish();
  };
  // The previous word is a non-boolean flag waiting for its value: {"--format", ""} offers default
  // and json.
  if (!rest.empty() && to_complete.find('=') == std::string::npos) {
    const std::string& last = rest.back();
    Flag* f = nullptr;
    if (StartsWith(last, "--") && last.size() > 2 && last.find('=') == std::string::npos) {
      f = cmd->LookupFlag(last.substr(2));
    } else if (StartsWith(last, "-") && last.size() == 2) {
      f = cmd->LookupShorthand(last[1]);
    }
    if (f && f->type() != FlagType::kBool) {
      offer_values(f, "", to_complete);
      return;
    }
  }
  // "--format=d" keeps the "--format=" prefix on each value and yields "--format=default".
  if (StartsWith(to_complete, "--") && to_complete.find('=') != std::string::npos) {
    size_t eq = to_complete.find('=');
    Flag* f = cmd->LookupFlag(to_complete.substr(2, eq - 2));
    if (f && f->type() != FlagType::kBool) {
      offer_values(f, to_complete.substr(0, eq + 1), to_complete.substr(eq + 1));
      return;
    }
    finish();
    return;
  }

  // Before the first command word only the global flags are admitted (with
  // their values); anything else there leads nowhere.
  if (cmd == this && !parent_ && !rest.empty()) {
    Args leading;
    FlagFailure failure;
    if (ParseFlags(rest, &leading, &failure) || !leading.empty()) {
      directive = common::kCompNoFileComp;
      finish();
      return;
    }
  }

  Args positional;
  FlagFailure failure;
  // A parse error in the complete words ends with the error directive and no candidates.
  if (cmd->ParseFlags(rest, &positional, &failure)) {
    directive = common::kCompError;
    finish();
    return;
  }

  if (StartsWith(to_complete, "-")) {
    if (to_complete.find('=') != std::string::npos) {
      finish();  // a flag value given with "=": nothing to offer
      return;
    }
    // At the root, help comes first, then the global flags not yet given, sorted by name.
    if (cmd == this && !parent_) {
      // Before the first command word: the help flag and the global flags.
      for (std::string h : {"--help", "-h"}) {
        if (StartsWith(h, to_complete)) cands.push_back({h, "help for " + Name()});
      }
      std::vector<Flag*> global;
      for (const auto& f : persistent_flags_) global.push_back(f.get());
      std::sort(global.begin(), global.end(), [](Flag* a, Flag* b) { return a->name() < b->name(); });
      for (Flag* f : global) {
        if (!f->hidden() && !f->changed() && StartsWith("--" + f->name(), to_complete))
          cands.push_back({"--" + f->name(), f->usage()});
      }
      directive = common::kCompNoFileComp;
      finish();
      return;
    }
    std::vector<Flag*> flags = cmd->LocalFlags();
    std::vector<Flag*> inh = cmd->InheritedFlags();
    flags.insert(flags.end(), inh.begin(), inh.end());
    std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->name() < b->name(); });
    for (Flag* f : flags) {
      // Flags already given are not offered again, except slices, which may repeat.
      if (f->hidden() || (f->changed() && f->type() != FlagType::kStringSlice)) continue;
      std::string lf = "--" + f->name();
      if (StartsWith(lf, to_complete)) cands.push_back({lf, f->usage()});
      // Shorthands are offered only while the typed word does not start with "--".
      if (!f->shorthand().empty() && !StartsWith(to_complete, "--")) {
        std::string sf = "-" + f->shorthand();
        if (StartsWith(sf, to_complete)) cands.push_back({sf, f->usage()});
      }
    }
    directive = common::kCompNoFileComp;
    finish();
    return;
  }

  // Subcommand names are offered only before any positional argument.
  if (cmd->HasAvailableSubCommands() && positional.empty()) {
    for (const Command* c : cmd->SortedCommands()) {
      if (c->hidden) continue;
      if (StartsWith(c->Name(), to_complete)) cands.push_back({c->Name(), c->short_help});
    }
    directive = common::kCompNoFileComp;
    finish();
    return;
  }
  // A fixed list names the first argument only; later ones are the
  // completion function's.
  if (!cmd->valid_args.empty() && (positional.empty() || !cmd->valid_args_function)) {
    if (positional.empty()) {
      for (const auto& v : cmd->valid_args) {
        if (StartsWith(v, to_complete)) cands.push_back({v, ""});
      }
    }
    directive = common::kCompNoFileComp;
    finish();
    return;
  }
  if (cmd->valid_args_function) {
    Command* root = cmd->Root();
    // The root's before_completion hook runs only on this path, just before the command's
    // completion function.
    if (root->before_completion) root->before_completion(*cmd);
    common::Completion c = cmd->valid_args_function(*cmd, positional, to_complete);
    for (auto& v : c.candidates) cands.push_back({v, ""});
    // The function's directive replaces the default one.
    directive = c.directive;
  }
  finish();
}

}  // namespace zemractl::cli

namespace zemractl::cli {

// Each pair becomes "  # <description>" followed by the indented command line, with blank lines
// between pairs; an empty list gives "".
std::string Examples(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += "\n\n";
    s += "  # " + items[i].first + "\n    " + items[i].second;
  }
  return s;
}

}  // namespace zemractl::cli
