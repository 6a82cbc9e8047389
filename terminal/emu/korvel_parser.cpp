// Byte-stream parser: UTF-8, C0 controls, escape and control sequences, and
// the OSC, DCS, SOS, PM and APC strings.
#include <algorithm>
#include <cstring>

#include "terminal/emu/korvel_impl.h"

namespace korvel::emu {

namespace {

struct CharsetTables {
  uint32_t ascii[256];
  uint32_t graphics[256];
  CharsetTables() {
    for (uint32_t i = 0; i < 256; ++i) ascii[i] = graphics[i] = i;
    struct Map {
      uint8_t in;
      uint32_t out;
    };
    static const Map kMap[] = {
        {0x60, 0x25C6}, {'a', 0x2592}, {'f', 0x00B0}, {'g', 0x00B1}, {'j', 0x2518}, {'k', 0x2510},
        {'l', 0x250C},  {'m', 0x2514}, {'n', 0x253C}, {'q', 0x2500}, {'t', 0x251C}, {'u', 0x2524},
        {'v', 0x2534},  {'w', 0x252C}, {'x', 0x2502}, {'~', 0x00B7},
    };
    for (const Map& m : kMap) graphics[m.in] = m.out;
  }
};

const CharsetTables& tables() {
  static const CharsetTables t;
  return t;
}

inline bool printable_ascii(uint8_t b) { return b >= 0x20 && b <= 0x7F; }

constexpr uint8_t kEsc = 0x1B, kCan = 0x18, kSub = 0x1A;

}  // namespace

void VtParser::reset() {
  state = GROUND;
  param_count = 0;
  current = -1;
  prefix = 0;
  intermediate = 0;
  intermediate_count = 0;
  utf8_value = 0;
  utf8_pending = 0;
  osc_escape = false;
  replies.clear();
  g0 = g1 = shift = 0;
  fg = saved_fg = KORVEL_DEFAULT_FG;
  bg = saved_bg = KORVEL_DEFAULT_BG;
  attrs = saved_attrs = 0;
  saved_g0 = saved_g1 = saved_shift = 0;
  copy_pen_to_grid();
}

void VtParser::copy_pen_to_grid() { emulator.set_pen(fg, bg, attrs); }

void VtParser::append_reply(const char* s, size_t n) {
  if (replies.size() + n > kMaxReplies) return;
  replies.append(s, n);
}

// Inlined into the feed loop: it runs once per non-ASCII character.
[[gnu::always_inline]] inline void VtParser::print(uint32_t cp) {
  if (cp < 0x80 && graphics()) cp = tables().graphics[cp];
  emulator.put_char(cp, char_width(cp));
}

void VtParser::feed(const uint8_t* d, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (state == GROUND && utf8_pending == 0) {
      const uint8_t b = d[i];
      if (printable_ascii(b)) {
        size_t j = i + 1;
        while (j < n && printable_ascii(d[j])) ++j;
        emulator.put_ascii_run(d + i, j - i, graphics() ? tables().graphics : tables().ascii);
        i = j;
        continue;
      }
      // A whole multi-byte character inside this chunk: decode it at once,
      // with the same arithmetic as the byte-by-byte path below.
      if (b >= 0xC0 && b <= 0xF7) {
        const int extra = b < 0xE0 ? 1 : (b < 0xF0 ? 2 : 3);
        if (i + extra < n) {
          uint32_t v = b & (extra == 1 ? 0x1F : (extra == 2 ? 0x0F : 0x07));
          bool ok = true;
          for (int k = 1; k <= extra; ++k) {
            const uint8_t c = d[i + k];
            if ((c & 0xC0) != 0x80) {
              ok = false;
              break;
            }
            v = (v << 6) | (c & 0x3F);
          }
          if (ok) {
            print(v);
            i += extra + 1;
            continue;
          }
        }
      }
    }
    if (state == CSI) {
      // Parameters are most of a control sequence: take their digits and
      // separators in a tight loop.
      while (i < n) {
        const uint8_t c = d[i];
        if (static_cast<uint8_t>(c - '0') <= 9) {
          const int64_t base = current < 0 ? 0 : current;
          current = std::min<int64_t>(base * 10 + (c - '0'), INT32_MAX);
        } else if (c == ';') {
          push_param(false);
        } else {
          break;
        }
        ++i;
      }
      if (i == n) break;
    } else if (state == GROUND && d[i] == kEsc && i + 1 < n && d[i + 1] == '[' &&
               utf8_pending == 0) {
      start_sequence();
      state = CSI;
      i += 2;
      continue;
    }
    byte(d[i++]);
  }
}

void VtParser::byte(uint8_t b) {
  if (state == GROUND) {
    ground_byte(b);
    return;
  }
  // CAN and SUB cancel whatever sequence or string is open; ESC opens a new
  // one (inside an OSC string it may be the start of its terminator).
  if (b < 0x20 && state != OSC) {
    if (b == kCan || b == kSub) {
      state = GROUND;
      return;
    }
    if (b == kEsc) {
      state = ESCAPE;
      return;
    }
  }
  switch (state) {
    case ESCAPE: escape_byte(b); return;
    case CSI:
    case CSI_INTER:
    case CSI_IGNORE: csi_byte(b); return;
    case OSC:
      if (b == 0x07 || (osc_escape && b == '\\') || b == kCan || b == kSub) {
        state = GROUND;
      } else {
        osc_escape = b == kEsc;
      }
      return;
    case ESCAPE_INTER:
      if (b < 0x20) {
        execute_c0(b);
      } else if (b < 0x30) {
        ++intermediate_count;
      } else if (b < 0x7F) {
        escape_dispatch(b);
        state = GROUND;
      }
      return;
    case STRING: return;  // the body of DCS, SOS, PM and APC has no effect; ESC ends it
    default: state = GROUND; return;
  }
}

// The C0 controls that act wherever they appear, even inside a sequence.
// Returns false for a byte that is not one of them.
bool VtParser::execute_c0(uint8_t b) {
  switch (b) {
    case 0x07: ++bell_count; return true;
    case 0x08: emulator.backspace(); return true;
    case 0x09: emulator.horizontal_tab(); return true;
    case 0x0A:
    case 0x0B:
    case 0x0C: emulator.line_feed(); return true;
    case 0x0D: emulator.carriage_return(); return true;
    case 0x0E: shift = 1; return true;
    case 0x0F: shift = 0; return true;
    default: return b < 0x20;  // the other controls are ignored
  }
}

void VtParser::ground_byte(uint8_t b) {
  if (utf8_pending > 0) {
    if (b >= 0x80 && b <= 0xBF) {
      utf8_value = (utf8_value << 6) | (b & 0x3F);
      if (--utf8_pending == 0) print(utf8_value);
      return;
    }
    utf8_pending = 0;
    emulator.put_char(0xFFFD);
  }
  if (b == kEsc) {
    state = ESCAPE;
    return;
  }
  if (b < 0x20) {
    execute_c0(b);
    return;
  }
  if (b <= 0x7F) {
    print(b);
    return;
  }
  if (b >= 0xC0 && b <= 0xDF) {
    utf8_value = b & 0x1F;
    utf8_pending = 1;
    return;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    utf8_value = b & 0x0F;
    utf8_pending = 2;
    return;
  }
  if (b >= 0xF0 && b <= 0xF7) {
    utf8_value = b & 0x07;
    utf8_pending = 3;
    return;
  }
  emulator.put_char(0xFFFD);
}

void VtParser::start_sequence() {
  param_count = 0;
  current = -1;
  prefix = 0;
  intermediate = 0;
  intermediate_count = 0;
}

void VtParser::escape_byte(uint8_t b) {
  if (b < 0x20) {
    execute_c0(b);
    return;
  }  // stays in the escape state
  if (b >= 0x80) {  // not part of any escape sequence: the escape is dropped
    state = GROUND;
    ground_byte(b);
    return;
  }
  state = GROUND;
  if (b < 0x30) {  // an intermediate: ESC ( 0, ESC # 8, ESC SP F and the like
    start_sequence();
    intermediate = b;
    intermediate_count = 1;
    state = ESCAPE_INTER;
    return;
  }
  switch (b) {
    case '[':
      start_sequence();
      state = CSI;
      return;
    case ']':
      osc_escape = false;
      state = OSC;
      return;
    case 'P':  // DCS
    case 'X':  // SOS
    case '^':  // PM
    case '_':  // APC
      state = STRING;
      return;
    case '7': save_cursor(); return;
    case '8': restore_cursor(); return;
    case 'c': full_reset(); return;
    case 'D': emulator.line_feed(); return;
    case 'E':
      emulator.carriage_return();
      emulator.line_feed();
      return;
    case 'H': emulator.set_tab_stop(); return;
    case 'M': emulator.reverse_index(); return;
    default: return;  // consumed without effect
  }
}

void VtParser::escape_dispatch(uint8_t f) {
  if (intermediate_count != 1) return;
  if (intermediate == '(') g0 = f == '0' ? 1 : 0;
  else if (intermediate == ')') g1 = f == '0' ? 1 : 0;
}

void VtParser::save_cursor() {
  emulator.save_cursor();
  saved_fg = fg;
  saved_bg = bg;
  saved_attrs = attrs;
  saved_g0 = g0;
  saved_g1 = g1;
  saved_shift = shift;
}

void VtParser::restore_cursor() {
  emulator.restore_cursor();
  restore_pen();
}

void VtParser::restore_pen() {
  fg = saved_fg;
  bg = saved_bg;
  attrs = saved_attrs;
  g0 = saved_g0;
  g1 = saved_g1;
  shift = saved_shift;
  copy_pen_to_grid();
}

void VtParser::push_param(bool sub) {
  const int32_t v = current < 0 ? 0 : static_cast<int32_t>(current);
  if (param_count < kMaxParams) {
    colon[param_count] = sub ? 1 : 0;
    params[param_count++] = v;
  }
  current = -1;
}

void VtParser::csi_byte(uint8_t b) {
  if (static_cast<uint8_t>(b - '0') <= 9 && state == CSI) {  // the common case first
    // Saturate rather than overflow: a parameter never exceeds INT32_MAX.
    const int64_t base = current < 0 ? 0 : current;
    current = std::min<int64_t>(base * 10 + (b - '0'), INT32_MAX);
    return;
  }
  if (b < 0x20) {
    execute_c0(b);
    return;
  }
  if (b >= 0x80) {  // a sequence never holds these: it is abandoned
    state = GROUND;
    ground_byte(b);
    return;
  }
  if (b >= 0x40 && b <= 0x7E) {  // the final byte
    const int32_t was = state;
    state = GROUND;
    if (was == CSI_IGNORE) return;
    push_param(false);
    if (intermediate_count > 0) {
      if (intermediate_count == 1 && intermediate == '!' && b == 'p' && prefix == 0) soft_reset();
    } else if (prefix == '?') {
      dispatch_private(b);
    } else if (prefix == 0) {
      dispatch_csi(b);
    }
    return;
  }
  if (b == 0x7F) return;
  if (b < 0x30) {  // an intermediate
    if (state == CSI) {
      intermediate = b;
      state = CSI_INTER;
    }
    ++intermediate_count;
    return;
  }
  // A parameter byte 0x30-0x3F.
  if (state != CSI) {  // after an intermediate: malformed
    state = CSI_IGNORE;
    return;
  }
  if (b == ';' || b == ':') {
    push_param(b == ':');
  } else if (b >= '<' && param_count == 0 && current < 0 && prefix == 0) {
    prefix = b;
  } else {
    state = CSI_IGNORE;  // a prefix in the middle of the parameters
  }
}

void VtParser::dispatch_private(uint8_t f) {
  if (f != 'h' && f != 'l') return;
  const bool set = f == 'h';
  for (int i = 0; i < param_count; ++i) {
    switch (params[i]) {
      case 1: emulator.app_cursor_keys = set; break;
      case 47:
      case 1047:
        if (set) emulator.enter_alt_screen();
        else emulator.leave_alt_screen();
        break;
      case 1049:
        // As xterm: the cursor (with the pen and character sets) is saved
        // before the fresh alternate screen and comes back after it, so the
        // shell prompt returns where it was. The main screen's own cursor
        // stood still meanwhile and, unlike the saved position, followed its
        // text through any reflow: it is where the prompt now is.
        if (set) {
          save_cursor();
          emulator.enter_alt_screen();
        } else if (emulator.alt_active) {
          emulator.leave_alt_screen();
          emulator.active().pending_wrap = false;  // as a restore leaves it
          restore_pen();
        } else {
          restore_cursor();
        }
        break;
      case 25: emulator.cursor_visible = set; break;
      case 2004: emulator.bracketed_paste = set; break;
      default: break;  // mouse modes and the rest are accepted without effect
    }
  }
}

// RIS, which `reset` and `tput reset` send to bring a terminal back after a
// program died on its alternate screen or left odd modes behind: the main
// screen shows again, its text moves into the scroll-back as the window's
// own clear does (so nothing the user had is lost), and every mode, the
// pen, the character sets and the tab stops start afresh. Replies owed to
// queries earlier in the stream are still sent.
void VtParser::full_reset() {
  emulator.leave_alt_screen();
  emulator.clear_into_scrollback();
  fg = saved_fg = KORVEL_DEFAULT_FG;
  bg = saved_bg = KORVEL_DEFAULT_BG;
  attrs = saved_attrs = 0;
  g0 = g1 = shift = 0;
  saved_g0 = saved_g1 = saved_shift = 0;
  copy_pen_to_grid();
}

// DECSTR: the modes and the pen go back to their defaults; the screen and
// the cursor position stay.
void VtParser::soft_reset() {
  emulator.cursor_visible = true;
  emulator.insert_mode = false;
  emulator.app_cursor_keys = false;
  emulator.set_scroll_region(0, emulator.active().rows - 1);
  fg = saved_fg = KORVEL_DEFAULT_FG;
  bg = saved_bg = KORVEL_DEFAULT_BG;
  attrs = saved_attrs = 0;
  g0 = g1 = shift = 0;
  saved_g0 = saved_g1 = saved_shift = 0;
  emulator.saved_row = emulator.saved_col = 0;
  copy_pen_to_grid();
}

void VtParser::dispatch_csi(uint8_t f) {
  const int64_t n = p(0) == 0 ? 1 : p(0);
  switch (f) {
    case '@': emulator.insert_chars(n); break;
    case 'A': emulator.cursor_up(n); break;
    case 'B': emulator.cursor_down(n); break;
    case 'C': emulator.cursor_forward(n); break;
    case 'D': emulator.cursor_back(n); break;
    case 'E':
      emulator.cursor_down(n);
      emulator.carriage_return();
      break;
    case 'F':
      emulator.cursor_up(n);
      emulator.carriage_return();
      break;
    case 'G':
    case '`': emulator.cursor_column(n - 1); break;
    case 'a': emulator.cursor_forward(n); break;
    case 'd': emulator.cursor_row_to(n - 1); break;
    case 'e': emulator.cursor_down(n); break;
    case 'H':
    case 'f': {
      const int64_t r = p(0) == 0 ? 0 : int64_t{p(0)} - 1;
      const int64_t c = p(1) == 0 ? 0 : int64_t{p(1)} - 1;
      emulator.cursor_position(r, c);
      break;
    }
    case 'J': emulator.erase_in_display(p(0)); break;
    case 'K': emulator.erase_in_line(p(0)); break;
    case 'L': emulator.insert_lines(n); break;
    case 'M': emulator.delete_lines(n); break;
    case 'P': emulator.delete_chars(n); break;
    case 'S': emulator.scroll_region_up(n); break;
    case 'T':
      if (param_count == 1) emulator.scroll_region_down(n);  // five parameters: mouse highlighting
      break;
    case 'X': emulator.erase_chars(n); break;
    case 'Z': emulator.back_tab(n); break;
    case 'b': {
      const uint32_t cp = emulator.preceding_character();
      if (cp != 0)
        for (int64_t k = std::min(n, kMaxRepeat); k > 0; --k) emulator.put_char(cp);
      break;
    }
    case 'c': append_reply("\x1b[?1;2c", 7); break;
    case 'g':
      if (p(0) == 3) emulator.clear_all_tab_stops();
      else emulator.clear_tab_stop();
      break;
    case 'h':
    case 'l':
      for (int i = 0; i < param_count; ++i)
        if (params[i] == 4) emulator.insert_mode = f == 'h';
      break;
    case 'm': sgr(); break;
    case 'n':
      if (p(0) == 5) {
        append_reply("\x1b[0n", 4);
      } else if (p(0) == 6) {
        const KorvelGrid& g = emulator.active();
        const std::string r = "\x1b[" + std::to_string(g.cursor_row + 1) + ";" +
                              std::to_string(g.cursor_col + 1) + "R";
        append_reply(r.data(), r.size());
      }
      break;
    case 'r': {
      const int rows = emulator.active().rows;
      const int64_t top = p(0) == 0 ? 0 : int64_t{p(0)} - 1;
      const int64_t bot = (param_count < 2 || p(1) == 0) ? rows - 1 : int64_t{p(1)} - 1;
      const int t = static_cast<int>(std::clamp<int64_t>(top, 0, rows - 1));
      const int b = static_cast<int>(std::clamp<int64_t>(bot, 0, rows - 1));
      if (t < b) emulator.set_scroll_region(t, b);
      else emulator.set_scroll_region(0, rows - 1);
      break;
    }
    default: break;
  }
}

void VtParser::sgr() {
  for (int i = 0; i < param_count; ++i) {
    if (colon[i]) {  // a value with ':' sub-parameters: 38:5:n, 38:2::r:g:b, 4:3 ...
      int j = i;
      while (j < param_count - 1 && colon[j]) ++j;
      sgr_group(i, j - i + 1);
      i = j;
      continue;
    }
    const int32_t v = params[i];
    switch (v) {
      case 0:
        fg = KORVEL_DEFAULT_FG;
        bg = KORVEL_DEFAULT_BG;
        attrs = 0;
        continue;
      case 1: attrs |= KORVEL_ATTR_BOLD; continue;
      case 3: attrs |= KORVEL_ATTR_ITALIC; continue;
      case 4:
      case 21: attrs |= KORVEL_ATTR_UNDERLINE; continue;  // double underline shows as underline
      case 7: attrs |= KORVEL_ATTR_INVERSE; continue;
      case 22: attrs &= ~KORVEL_ATTR_BOLD; continue;
      case 23: attrs &= ~KORVEL_ATTR_ITALIC; continue;
      case 24: attrs &= ~KORVEL_ATTR_UNDERLINE; continue;
      case 27: attrs &= ~KORVEL_ATTR_INVERSE; continue;
      case 39: fg = KORVEL_DEFAULT_FG; continue;
      case 49: bg = KORVEL_DEFAULT_BG; continue;
      case 38:
      case 48: {
        uint32_t* target = v == 38 ? &fg : &bg;
        if (i + 1 < param_count && params[i + 1] == 2 && i + 4 < param_count) {
          *target = 0xff000000u | (static_cast<uint32_t>(params[i + 2]) & 0xffu) << 16 |
                    (static_cast<uint32_t>(params[i + 3]) & 0xffu) << 8 |
                    (static_cast<uint32_t>(params[i + 4]) & 0xffu);
          i += 4;
        } else if (i + 1 < param_count && params[i + 1] == 5 && i + 2 < param_count) {
          *target = xterm_color_256(params[i + 2]);
          i += 2;
        }
        continue;
      }
      default: break;  // dim, blink, invisible, strike-out and the rest have no cell bit
    }
    if (v >= 30 && v <= 37) fg = KORVEL_PALETTE16[v - 30];
    else if (v >= 90 && v <= 97) fg = KORVEL_PALETTE16[v - 82];
    else if (v >= 40 && v <= 47) bg = KORVEL_PALETTE16[v - 40];
    else if (v >= 100 && v <= 107) bg = KORVEL_PALETTE16[v - 92];
  }
  copy_pen_to_grid();
}

// One SGR value with its colon sub-parameters, params[first..first+count).
void VtParser::sgr_group(int first, int count) {
  const int32_t* e = params + first;
  switch (e[0]) {
    case 38:
    case 48: {
      uint32_t* target = e[0] == 38 ? &fg : &bg;
      if (count >= 3 && e[1] == 5) {
        *target = xterm_color_256(e[2]);
      } else if (count >= 5 && e[1] == 2) {
        // 38:2:r:g:b, or 38:2:id:r:g:b with a colour-space id (often empty).
        const int k = count >= 6 ? 3 : 2;
        *target = 0xff000000u | (static_cast<uint32_t>(e[k]) & 0xffu) << 16 |
                  (static_cast<uint32_t>(e[k + 1]) & 0xffu) << 8 |
                  (static_cast<uint32_t>(e[k + 2]) & 0xffu);
      }
      return;
    }
    case 4:  // underline style: 0 none, 1-5 single, double, curly, dotted, dashed
      if (e[1] == 0) attrs &= ~KORVEL_ATTR_UNDERLINE;
      else if (e[1] <= 5) attrs |= KORVEL_ATTR_UNDERLINE;
      return;
    default: return;  // underline colour (58) and the rest: no cell field for them
  }
}

}  // namespace korvel::emu
