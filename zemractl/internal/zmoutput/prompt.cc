/*
 * Asks the user questions on Out and reads the answers. Select and MultiSelect refuse an empty
 * option list, then use numbered line prompts when input is no terminal, or a raw-mode arrow-key
 * menu redrawn with escape sequences when it is. Input and Confirm read plain lines, and
 * ReadSecretLine turns echo off and polls so Ctrl-C can end the read. TerminalMode keeps the saved
 * terminal settings in globals, so its signal handlers can put the terminal back even when a
 * signal ends the process.
 */
#include "zemractl/internal/zmoutput/prompt.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <set>
#include <sstream>

#include "zemractl/internal/zmoutput/output.h"

namespace zemractl::zmoutput {
namespace {

// ---- terminal settings, restored on every way out ----

struct termios g_saved;
// The signal handlers use these, so they are sig_atomic_t; g_saved_valid says whether g_saved
// holds settings to restore.
volatile sig_atomic_t g_saved_valid = 0;
volatile sig_atomic_t g_interrupted = 0;

void RestoreTerminal() {
  if (g_saved_valid) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

// A signal that ends the process: the terminal is put back first.
void EndingSignal(int sig) {
  // Restores first, then goes back to the default action and re-raises, so the process still ends
  // by that signal.
  RestoreTerminal();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Ctrl-C while a secret is read: the read is interrupted and fails.
void InterruptSignal(int) { g_interrupted = 1; }

class TerminalMode {
 public:
  // raw: no echo, no line editing, no signals from keys (menus read keys);
  // otherwise only echo off, and Ctrl-C interrupts the read.
  explicit TerminalMode(bool raw) {
    // If the settings can't be read, nothing changes and no handler is installed; the destructor
    // then does nothing, since g_saved_valid stays 0.
    if (tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
    g_saved_valid = 1;
    g_interrupted = 0;
    struct sigaction end {};
    end.sa_handler = EndingSignal;
    sigemptyset(&end.sa_mask);
    // old_ is indexed by signal number, so each previous action goes back on its own signal.
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &end, &old_[sig]);
    struct sigaction intr {};
    // In raw mode ISIG is off, so Ctrl-C arrives as byte 3; this handler then only meets a SIGINT
    // sent from outside.
    intr.sa_handler = raw ? EndingSignal : InterruptSignal;
    sigemptyset(&intr.sa_mask);  // no SA_RESTART: the read returns EINTR
    sigaction(SIGINT, &intr, &old_[SIGINT]);
    struct termios t = g_saved;
    t.c_lflag &= static_cast<tcflag_t>(~ECHO);
    if (raw) {
      t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ISIG));
      // With VMIN 1 and VTIME 0, each read returns as soon as one byte arrives.
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
  }
  ~TerminalMode() {
    // The terminal is restored while the handlers are still in place; clearing the flag then keeps
    // a late signal from restoring it again.
    RestoreTerminal();
    if (!g_saved_valid) return;
    g_saved_valid = 0;
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) sigaction(sig, &old_[sig], nullptr);
  }
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

 private:
  struct sigaction old_[NSIG] {};
};

// ---- plain lines ----

Error ReadLine(std::string* line) {
  // Any stream failure, end of input included, becomes the plain error "EOF". A CR left by CRLF
  // input is dropped.
  if (!std::getline(In(), *line)) return Error::Plain("EOF");
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return Error();
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool ParseIndex(const std::string& s, size_t n, size_t* out) {
  // Digits only, at most 9 of them, so stoul can neither overflow nor throw; the index must also
  // be below n.
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::stoul(s);
  return *out < n;
}

void ShowOptions(const std::string& message, const std::vector<std::string>& options) {
  Out() << "? " << message << "\n";
  for (size_t i = 0; i < options.size(); ++i) Out() << "  " << i << ") " << options[i] << "\n";
}

Error LineSelect(const std::string& message, const std::vector<std::string>& options, ChosenOption* chosen) {
  ShowOptions(message, options);
  while (true) {
    Out() << "Answer (number): " << std::flush;
    std::string line;
    if (Error e = ReadLine(&line)) return e;
    size_t i = 0;
    // A bad or out-of-range answer asks again; only a read error ends the loop.
    if (ParseIndex(Trim(line), options.size(), &i)) {
      *chosen = {options[i], static_cast<int>(i)};
      return Error();
    }
    Out() << "Not an option: " << Trim(line) << "\n";
  }
}

Error LineMultiSelect(const std::string& message, const std::vector<std::string>& options,
                      std::vector<ChosenOption>* chosen) {
  ShowOptions(message, options);
  while (true) {
    Out() << "Answer (numbers, empty for none): " << std::flush;
    std::string line;
    if (Error e = ReadLine(&line)) return e;
    // Commas and spaces both separate numbers: "2, 0,2" picks 0 and 2.
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream words(line);
    // The set drops duplicates and sorts, so choices come back in option order whatever order was
    // typed.
    std::set<size_t> picked;
    bool ok = true;
    for (std::string w; words >> w;) {
      size_t i = 0;
      if (!ParseIndex(w, options.size(), &i)) {
        Out() << "Not an option: " << w << "\n";
        ok = false;
        break;
      }
      picked.insert(i);
    }
    // One bad number rejects the whole answer; an empty line returns an empty choice.
    if (!ok) continue;
    chosen->clear();
    for (size_t i : picked) chosen->push_back({options[i], static_cast<int>(i)});  // option order
    return Error();
  }
}

// ---- terminal menus ----

enum class Key { kUp, kDown, kSpace, kEnter, kInterrupt, kEnd, kOther };

Key ReadKey() {
  unsigned char c = 0;
  while (true) {
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) break;
    // A read interrupted by a signal is retried; end of input or another error counts as kEnd.
    if (n < 0 && errno == EINTR) continue;
    return Key::kEnd;
  }
  switch (c) {
    // Ctrl-C and Ctrl-D arrive as plain bytes because raw mode turned ISIG and canonical input
    // off.
    case 3: return Key::kInterrupt;
    case 4: return Key::kEnd;
    case '\r':
    case '\n': return Key::kEnter;
    case ' ': return Key::kSpace;
    case 'k': return Key::kUp;
    case 'j': return Key::kDown;
    case 0x1b: {
      unsigned char seq[2] = {0, 0};
      // Up and down move the cursor for ESC [ A and ESC [ B; any other sequence is ignored.
      if (read(STDIN_FILENO, &seq[0], 1) != 1 || read(STDIN_FILENO, &seq[1], 1) != 1) return Key::kOther;
      if (seq[0] == '[' && seq[1] == 'A') return Key::kUp;
      if (seq[0] == '[' && seq[1] == 'B') return Key::kDown;
      return Key::kOther;
    }
    default: return Key::kOther;
  }
}

// One menu for both selects; `checked` is null for a single select.
Error TerminalMenu(const std::string& message, const std::vector<std::string>& options, int page_size,
                   std::vector<bool>* checked, size_t* cursor_out) {
  TerminalMode mode(true);
  // A page size of zero or less uses 7 rows.
  const size_t page = page_size > 0 ? static_cast<size_t>(page_size) : 7;
  size_t cursor = 0, top = 0, drawn = 0;
  auto draw = [&] {
    std::string s;
    // Moves up over the lines drawn last time and clears to the end, so each redraw replaces the
    // menu in place.
    if (drawn) s += "\x1b[" + std::to_string(drawn) + "A";
    s += "\r\x1b[J? " + message +
         (checked ? "  [Use arrows to move, space to select, enter to answer]" : "  [Use arrows to move]") + "\r\n";
    drawn = 1;
    // Scrolls just enough to keep the cursor visible: with page 7 and cursor 9, top becomes 9 - 7
    // + 1 = 3.
    if (cursor < top) top = cursor;
    if (cursor >= top + page) top = cursor - page + 1;
    for (size_t i = top; i < options.size() && i < top + page; ++i) {
      s += i == cursor ? "> " : "  ";
      if (checked) s += (*checked)[i] ? "[x]  " : "[ ]  ";
      s += options[i] + "\r\n";
      ++drawn;
    }
    Out() << s << std::flush;
  };
  draw();
  while (true) {
    switch (ReadKey()) {
      // Both callers refuse empty lists first, so size() - 1 and the modulo are defined; moving
      // past either end wraps.
      case Key::kUp: cursor = cursor == 0 ? options.size() - 1 : cursor - 1; break;
      case Key::kDown: cursor = (cursor + 1) % options.size(); break;
      case Key::kSpace:
        if (checked) (*checked)[cursor] = !(*checked)[cursor];
        break;
      case Key::kEnter: {
        // Enter erases the menu; the caller then prints the answer on one line.
        Out() << "\x1b[" << drawn << "A\r\x1b[J" << std::flush;
        *cursor_out = cursor;
        return Error();
      }
      case Key::kInterrupt:
        Out() << "\r\n" << std::flush;
        // Ctrl-C returns kInterrupt instead of ending the process; the mode object restores the
        // terminal on return.
        return Error::Plain(kInterrupt);
      case Key::kEnd:
        Out() << "\r\n" << std::flush;
        return Error::Plain("EOF");
      case Key::kOther: break;
    }
    draw();
  }
}

}  // namespace

Error Select(const std::string& message, const std::vector<std::string>& options, int page_size,
             ChosenOption* chosen) {
  if (options.empty()) return Error::Plain(kNoOptions);
  if (!InputIsTerminal()) return LineSelect(message, options, chosen);
  size_t cursor = 0;
  if (Error e = TerminalMenu(message, options, page_size, nullptr, &cursor)) return e;
  *chosen = {options[cursor], static_cast<int>(cursor)};
  // Repeats the question with the chosen text as a record of the answer.
  Out() << "? " << message << " " << chosen->text << "\n" << std::flush;
  return Error();
}

Error MultiSelect(const std::string& message, const std::vector<std::string>& options, int page_size,
                  std::vector<ChosenOption>* chosen) {
  if (options.empty()) return Error::Plain(kNoOptions);
  if (!InputIsTerminal()) return LineMultiSelect(message, options, chosen);
  std::vector<bool> checked(options.size(), false);
  size_t cursor = 0;
  if (Error e = TerminalMenu(message, options, page_size, &checked, &cursor)) return e;
  chosen->clear();
  std::string shown;
  for (size_t i = 0; i < options.size(); ++i) {
    if (!checked[i]) continue;
    chosen->push_back({options[i], static_cast<int>(i)});
    // The checked options are shown comma-separated in option order; with none checked the list is
    // empty.
    shown += (shown.empty() ? "" : ", ") + options[i];
  }
  Out() << "? " << message << " " << shown << "\n" << std::flush;
  return Error();
}

Error Input(const std::string& message, std::string* answer) {
  Out() << "? " << message << " " << std::flush;
  return ReadLine(answer);
}

Error Confirm(const std::string& message, bool default_yes, bool* answer) {
  while (true) {
    Out() << "? " << message << (default_yes ? " (Y/n) " : " (y/N) ") << std::flush;
    std::string line;
    if (Error e = ReadLine(&line)) return e;
    std::string a = Trim(line);
    // Trimmed and lower-cased, so " YES " counts; an empty line takes the default.
    std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (a.empty()) {
      *answer = default_yes;
      return Error();
    }
    if (a == "y" || a == "yes" || a == "n" || a == "no") {
      *answer = a[0] == 'y';
      return Error();
    }
    Out() << "Answer y or n.\n";
  }
}

Error ReadSecretLine(const std::string& prompt, std::string* line) {
  if (!InputIsTerminal()) {
    Out() << prompt << std::flush;
    return ReadLine(line);
  }
  // Echo goes off but canonical mode stays, so the terminal gathers the line; Ctrl-C only sets
  // g_interrupted and interrupts the wait.
  TerminalMode mode(false);
  Out() << prompt << std::flush;
  line->clear();
  while (true) {
    // A Ctrl-C that lands between two reads is seen here: the read is only
    // started once the terminal has something to give, so it cannot block
    // past an interrupt that has already happened.
    if (g_interrupted) {
      Out() << "\n" << std::flush;
      return Error::Plain(kInterrupt);
    }
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    // Waits at most 100 ms, so the interrupt flag is checked at least that often even when no key
    // comes.
    int r = poll(&ready, 1, 100);
    // An interrupted poll loops back to the flag check; any other poll failure ends as EOF.
    if (r < 0 && errno != EINTR) return Error::Plain("EOF");
    if (r <= 0) continue;
    char c = 0;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input or a read error ends as EOF, even after part of a line was typed.
    if (n != 1) return Error::Plain("EOF");
    if (c == '\n') break;
    *line += c;
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  Out() << "\n" << std::flush;  // the Enter was not echoed
  return Error();
}

}  // namespace zemractl::zmoutput
