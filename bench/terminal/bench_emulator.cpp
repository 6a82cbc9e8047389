// Throughput of the emulator against libvterm on the same corpora, fed in
// the same chunks, plus snapshot and reflow times. Prints MB/s for both and
// a "ratio <corpus> = X.XX" line (ours over libvterm) per corpus.
#include <benchmark/benchmark.h>
#include <vterm.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "terminal/emu/korvel_term.h"

namespace {

// Both emulators get this same geometry, and the corpora depend on it: cursor positions stay
// within it, and generated text lines are kept narrow enough not to wrap at 200 columns.
constexpr int kRows = 60;
constexpr int kCols = 200;
constexpr int kScrollback = 1000;
constexpr size_t kChunk = 64 * 1024;  // what one read from a pseudo terminal delivers at most

// Xorshift generator with a fixed seed. Each corpus builder starts its own, so every run feeds
// identical bytes. The state must not be 0, or it would stay 0 forever.
struct Rng {
  uint64_t s = 0x2545f4914f6cdd1dull;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 16);
  }
  // Both ends are included: range(0, 3) takes next() modulo 4. hi must not be below lo.
  int range(int lo, int hi) {
    return lo + static_cast<int>(next() % static_cast<uint32_t>(hi - lo + 1));
  }
};

// Encodes code points up to 0xFFFF in one to three bytes; larger ones do not fit the last branch.
// For example 0x4E00 becomes E4 B8 80.
void utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string word(Rng& r) {
  std::string w;
  const int n = r.range(1, 10);
  for (int i = 0; i < n; ++i) w += static_cast<char>(r.range('a', 'z'));
  return w;
}

// 16 MiB. Builders test the size only between whole lines or writes, so a corpus ends slightly
// above it and never in the middle of a sequence.
constexpr size_t kTarget = 16u << 20;

// A line stops growing once it reaches len, so the longest is 119 + 11 = 130 columns and none
// wraps. A len of 0 gives an empty line.
std::string plain_ascii() {
  Rng r;
  std::string s;
  while (s.size() < kTarget) {
    const int len = r.range(0, 120);
    std::string line;
    while (static_cast<int>(line.size()) < len) line += word(r) + ' ';
    s += line + "\r\n";
  }
  return s;
}

// A colour change before each word, mixing basic, bold with bright and background, 256-colour and
// 24-bit forms. Twelve words take at most 132 columns, so parsing the sequences dominates rather
// than wrapping.
std::string sgr_dense() {
  Rng r;
  std::string s;
  while (s.size() < kTarget) {
    for (int i = 0; i < 12; ++i) {
      switch (r.range(0, 3)) {
        case 0: s += "\x1b[" + std::to_string(r.range(30, 37)) + "m"; break;
        case 1:
          s += "\x1b[1;" + std::to_string(r.range(90, 97)) + ";" + std::to_string(r.range(40, 47)) +
               "m";
          break;
        case 2: s += "\x1b[38;5;" + std::to_string(r.range(0, 255)) + "m"; break;
        default:
          s += "\x1b[38;2;" + std::to_string(r.range(0, 255)) + ";" +
               std::to_string(r.range(0, 255)) + ";" + std::to_string(r.range(0, 255)) + "m";
      }
      s += word(r) + ' ';
    }
    s += "\x1b[0m\r\n";
  }
  return s;
}

// At most 90 characters of two cells each, 180 columns, so lines stay unwrapped. About one in ten
// is a plain space, which mixes narrow cells with wide ones.
std::string cjk_wide() {
  Rng r;
  std::string s;
  while (s.size() < kTarget) {
    const int n = r.range(10, 90);
    for (int i = 0; i < n; ++i) {
      if (r.range(0, 9) == 0) s += ' ';
      else utf8(s, static_cast<uint32_t>(r.range(0x4E00, 0x9FA5)));
    }
    s += "\r\n";
  }
  return s;
}

// Mode 1049 switches to the alternate screen and is never switched back. Cursor positions count
// from 1, hence the ranges starting there.
std::string alt_screen_random_writes() {
  Rng r;
  std::string s = "\x1b[?1049h";
  while (s.size() < kTarget) {
    s +=
        "\x1b[" + std::to_string(r.range(1, kRows)) + ";" + std::to_string(r.range(1, kCols)) + "H";
    if (r.range(0, 3) == 0) s += "\x1b[" + std::to_string(r.range(31, 37)) + "m";
    s += word(r);
  }
  return s;
}

// At most ten letters per line, so a line feed comes at least every 12 bytes and scrolling makes
// up much of the work.
std::string scrolling() {
  Rng r;
  std::string s;
  while (s.size() < kTarget) s += word(r) + "\r\n";
  return s;
}

// What full-screen programs wrote to a terminal (dialog, htop, vim, less,
// tmux; recorded for the emulator's tests), one after another, repeated.
std::string full_screen_programs() {
  std::string one;
  for (const char* name : {"dialog_menu", "dialog_boxes", "htop", "vim", "less", "tmux"}) {
    std::ifstream in(std::string(QM_RECORDINGS_DIR) + "/" + name + ".bin", std::ios::binary);
    one.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A recording that cannot be opened adds nothing. If all are absent, the loop below would never
  // grow s and never end, so the empty string goes back to main, which reports it.
  if (one.empty()) return one;
  std::string s;
  while (s.size() < kTarget) s += one;
  return s;
}

// ---- the two emulators behind one face ----

struct Korvel {
  KorvelTerminal* t = korvel_create(kRows, kCols, kScrollback);
  ~Korvel() { korvel_destroy(t); }
  // Takes replies after every chunk, as the libvterm side does, so that both sides include that
  // work. n must fit an int; throughput passes chunks of at most kChunk, and the warm-up is far
  // below the limit.
  void feed(const char* p, size_t n) {
    korvel_feed(t, reinterpret_cast<const uint8_t*>(p), static_cast<int>(n));
    char buf[128];
    korvel_take_replies(t, buf, sizeof buf);
  }
};

// libvterm with a screen and a scroll-back of the same depth, kept the way a
// terminal would keep it (a ring of copied lines).
struct Libvterm {
  VTerm* vt = vterm_new(kRows, kCols);
  VTermScreen* screen = nullptr;
  std::vector<VTermScreenCell> ring =
      std::vector<VTermScreenCell>(static_cast<size_t>(kScrollback) * kCols);
  size_t next = 0;
  VTermScreenCallbacks cb{};

  // Slots are kCols cells wide, so the copy is capped at that to stay inside the ring. user is the
  // pointer registered in the constructor.
  static int push(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<Libvterm*>(user);
    const int n = std::min(cols, kCols);
    std::memcpy(self->ring.data() + (self->next % kScrollback) * kCols, cells,
                sizeof(VTermScreenCell) * n);
    ++self->next;
    return 1;
  }
  Libvterm() {
    vterm_set_utf8(vt, 1);
    screen = vterm_obtain_screen(vt);
    cb.sb_pushline = &Libvterm::push;
    // libvterm keeps the pointers to cb and to this object, so a Libvterm must stay at its address
    // while in use.
    vterm_screen_set_callbacks(screen, &cb, this);
    // Without this libvterm ignores the switch to the alternate screen, and the corpora that use
    // it would not be compared on equal terms.
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
  }
  ~Libvterm() { vterm_free(vt); }
  void feed(const char* p, size_t n) {
    vterm_input_write(vt, p, n);
    char buf[128];
    while (vterm_output_read(vt, buf, sizeof buf) > 0) {}
  }
};

// Each of three rounds uses a fresh emulator, feeds the warm-up untimed, then times the corpus;
// the best round counts, which filters out disturbance from other processes. 16 MiB in 0.1 s is
// about 167.8 MB/s.
template <class Emu>
double throughput(const std::string& corpus, const std::string& warmup) {
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    Emu emu;
    emu.feed(warmup.data(), warmup.size());
    const auto t0 = std::chrono::steady_clock::now();
    // Chunk borders fall anywhere, so an escape sequence or UTF-8 character may be split across
    // two feeds, as with real reads.
    for (size_t off = 0; off < corpus.size(); off += kChunk)
      emu.feed(corpus.data() + off, std::min(kChunk, corpus.size() - off));
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, corpus.size() / secs / 1e6);
  }
  return best;
}

void compare(const char* name, const std::string& corpus, const std::string& warmup = "") {
  const double ours = throughput<Korvel>(corpus, warmup);
  const double ref = throughput<Libvterm>(corpus, warmup);
  std::printf("%-28s korvel %8.1f MB/s   libvterm %8.1f MB/s\n", name, ours, ref);
  std::printf("ratio %s = %.2f\n", name, ours / ref);
  std::fflush(stdout);
}

// Mean time per call in microseconds; reps must be above 0.
double time_us(const std::function<void()>& fn, int reps) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) fn();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
         reps;
}

// 1070 lines: the first 59 line feeds only move the cursor down and the other 1011 scroll, enough
// to fill 1000 lines of history. The longest line is 189 + 11 = 200 columns and just fits.
std::string fill_scrollback() {
  Rng r;
  std::string s;
  for (int i = 0; i < kScrollback + kRows + 10; ++i) {
    const int len = r.range(20, 190);
    std::string line;
    while (static_cast<int>(line.size()) < len) line += word(r) + ' ';
    s += line + "\r\n";
  }
  return s;
}

}  // namespace

int main() {
  // Scrolling with the scroll-back already full: every line feed drops the
  // oldest line.
  const std::string full = fill_scrollback();
  compare("plain_ascii", plain_ascii());
  compare("sgr_dense", sgr_dense());
  compare("cjk_wide", cjk_wide());
  compare("alt_screen_random_writes", alt_screen_random_writes());
  compare("scrolling_full_scrollback", scrolling(), full);
  const std::string programs = full_screen_programs();
  if (programs.empty()) std::printf("no recordings under %s\n", QM_RECORDINGS_DIR);
  else compare("full_screen_programs", programs);

  {
    KorvelTerminal* t = korvel_create(kRows, kCols, kScrollback);
    korvel_feed(t, reinterpret_cast<const uint8_t*>(full.data()), static_cast<int>(full.size()));
    KorvelSnapshot s{};
    const double us = time_us(
        [&] {
          s = korvel_snapshot(t);
          benchmark::DoNotOptimize(s.cells);
        },
        200);
    // The snapshot's row count covers history and screen together, so kRows is subtracted to show
    // them apart: 1060 rows print as 60+1000.
    std::printf("snapshot %dx(%d+%d) rows: %.1f us\n", kCols, kRows, s.rows - kRows, us);
    korvel_destroy(t);
  }
  {
    double total = 0;
    const int reps = 20;
    // A resize changes the terminal, so each repetition builds a new one and only the resize
    // itself is timed. Lines of more than 120 columns have to be split.
    for (int i = 0; i < reps; ++i) {
      KorvelTerminal* t = korvel_create(kRows, kCols, kScrollback);
      korvel_feed(t, reinterpret_cast<const uint8_t*>(full.data()), static_cast<int>(full.size()));
      total += time_us([&] { korvel_resize(t, kRows, 120); }, 1);
      korvel_destroy(t);
    }
    // Microseconds to milliseconds: a total of 40000 over 20 runs prints 2.00 ms.
    std::printf("reflow %d-line scroll-back %d -> 120 columns: %.2f ms\n", kScrollback, kCols,
                total / reps / 1000);
  }
  {
    // What one frame costs a window: the visible rows alone against the
    // whole snapshot, with a deep scroll-back.
    constexpr int kDeep = 10000;
    KorvelTerminal* t = korvel_create(kRows, kCols, kDeep);
    std::string lines;
    // 10060 lines scroll 10001 times, just enough to fill the deep history.
    for (int i = 0; i < kDeep + kRows; ++i)
      lines += "line " + std::to_string(i) + " of the scroll-back\r\n";
    korvel_feed(t, reinterpret_cast<const uint8_t*>(lines.data()), static_cast<int>(lines.size()));
    KorvelSnapshot s{};
    const double full_us = time_us(
        [&] {
          s = korvel_snapshot(t);
          benchmark::DoNotOptimize(s.cells);
        },
        50);
    const double view_us = time_us(
        [&] {
          s = korvel_view(t, 0);
          benchmark::DoNotOptimize(s.cells);
        },
        2000);
    std::printf("%dx%d with %d lines of scroll-back: snapshot %.1f us, visible rows %.2f us\n",
                kRows, kCols, kDeep, full_us, view_us);
    // Snapshot time divided by view time, so higher means a cheaper view: 500 us against 5 us
    // prints 100.00. Both are per-call means, so the different repetition counts do not matter.
    std::printf("ratio visible_rows_over_snapshot = %.2f\n", full_us / view_us);
    korvel_destroy(t);
  }
  return 0;
}
