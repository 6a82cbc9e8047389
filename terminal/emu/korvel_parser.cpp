// Byte-stream parser: UTF-8, C0 controls, ESC, CSI and OSC sequences.
#include <algorithm>
#include <cstring>

#include "terminal/emu/korvel_impl.h"

namespace {

struct CharsetTables {
  uint32_t ascii[256];
  uint32_t graphics[256];
  CharsetTables() {
    for (uint32_t i = 0; i < 256; ++i) ascii[i] = graphics[i] = i;
    struct Map { uint8_t in; uint32_t out; };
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

}  // namespace

void VtParser::reset() {
  state = GROUND;
  param_count = 0;
  current = -1;
  private_flag = false;
  utf8_value = 0;
  utf8_pending = 0;
  osc_escape = false;
  replies.clear();
  g0 = g1 = shift = 0;
  intermediate = '(';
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

void VtParser::print(uint32_t cp) {
  if (cp < 0x80 && graphics()) cp = tables().graphics[cp];
  emulator.put_char(cp);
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
            if ((c & 0xC0) != 0x80) { ok = false; break; }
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
    const uint8_t b = d[i++];
    switch (state) {
      case GROUND: ground_byte(b); break;
      case ESCAPE: escape_byte(b); break;
      case CSI: csi_byte(b); break;
      case OSC:
        if (b == 0x07) {
          state = GROUND;
        } else if (b == 0x1B) {
          osc_escape = true;
        } else if (osc_escape && b == '\\') {
          state = GROUND;
        } else {
          osc_escape = false;
        }
        break;
      case DESIGNATE:
        if (intermediate == '(') g0 = (b == '0') ? 1 : 0;
        else if (intermediate == ')') g1 = (b == '0') ? 1 : 0;
        state = GROUND;
        break;
      default:
        state = GROUND;
        break;
    }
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
  switch (b) {
    case 0x07: ++bell_count; return;
    case 0x08: emulator.backspace(); return;
    case 0x09: emulator.horizontal_tab(); return;
    case 0x0A:
    case 0x0B:
    case 0x0C: emulator.line_feed(); return;
    case 0x0D: emulator.carriage_return(); return;
    case 0x0E: shift = 1; return;
    case 0x0F: shift = 0; return;
    case 0x1B: state = ESCAPE; return;
    default: break;
  }
  if (b < 0x20) return;
  if (b <= 0x7F) { print(b); return; }
  if (b >= 0xC0 && b <= 0xDF) { utf8_value = b & 0x1F; utf8_pending = 1; return; }
  if (b >= 0xE0 && b <= 0xEF) { utf8_value = b & 0x0F; utf8_pending = 2; return; }
  if (b >= 0xF0 && b <= 0xF7) { utf8_value = b & 0x07; utf8_pending = 3; return; }
  emulator.put_char(0xFFFD);
}

void VtParser::escape_byte(uint8_t b) {
  state = GROUND;
  switch (b) {
    case '[':
      param_count = 0;
      current = -1;
      private_flag = false;
      state = CSI;
      return;
    case ']':
      osc_escape = false;
      state = OSC;
      return;
    case '7':
      emulator.save_cursor();
      saved_fg = fg;
      saved_bg = bg;
      saved_attrs = attrs;
      saved_g0 = g0;
      saved_g1 = g1;
      saved_shift = shift;
      return;
    case '8':
      emulator.restore_cursor();
      fg = saved_fg;
      bg = saved_bg;
      attrs = saved_attrs;
      g0 = saved_g0;
      g1 = saved_g1;
      shift = saved_shift;
      copy_pen_to_grid();
      return;
    case 'D': emulator.line_feed(); return;
    case 'H': emulator.set_tab_stop(); return;
    case 'M': emulator.reverse_index(); return;
    default: break;
  }
  if (b >= 0x28 && b <= 0x2F && b != 0x2C) {
    intermediate = b;
    state = DESIGNATE;
  }
}

void VtParser::push_param() {
  const int32_t v = current < 0 ? 0 : static_cast<int32_t>(current);
  if (param_count < kMaxParams) params[param_count++] = v;
  current = -1;
}

void VtParser::csi_byte(uint8_t b) {
  if (b >= '0' && b <= '9') {
    // Saturate rather than overflow: a parameter never exceeds INT32_MAX.
    const int64_t base = current < 0 ? 0 : current;
    current = std::min<int64_t>(base * 10 + (b - '0'), INT32_MAX);
    return;
  }
  if (b == ';') {
    push_param();
    return;
  }
  if (b == '?' && param_count == 0 && current < 0) {
    private_flag = true;
    return;
  }
  push_param();
  if (private_flag) dispatch_private(b);
  else dispatch_csi(b);
  param_count = 0;
  current = -1;
  private_flag = false;
  state = GROUND;
}

void VtParser::dispatch_private(uint8_t f) {
  if (f != 'h' && f != 'l') return;
  const bool set = f == 'h';
  for (int i = 0; i < param_count; ++i) {
    switch (params[i]) {
      case 47:
      case 1047:
      case 1049:
        if (set) emulator.enter_alt_screen();
        else emulator.leave_alt_screen();
        break;
      case 25: emulator.cursor_visible = set; break;
      default: break;  // mouse and paste modes are accepted without effect
    }
  }
}

void VtParser::dispatch_csi(uint8_t f) {
  const int64_t n = p(0) == 0 ? 1 : p(0);
  switch (f) {
    case '@': emulator.insert_chars(n); break;
    case 'A': emulator.cursor_up(n); break;
    case 'B': emulator.cursor_down(n); break;
    case 'C': emulator.cursor_forward(n); break;
    case 'D': emulator.cursor_back(n); break;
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
    case 'X': emulator.erase_chars(n); break;
    case 'c': append_reply("\x1b[?1;2c", 7); break;
    case 'g':
      if (p(0) == 3) emulator.clear_all_tab_stops();
      else emulator.clear_tab_stop();
      break;
    case 'm': sgr(); break;
    case 'n':
      if (p(0) == 5) {
        append_reply("\x1b[0n", 4);
      } else if (p(0) == 6) {
        const KorvelGrid& g = emulator.active();
        const std::string r = "\x1b[" + std::to_string(g.cursor_row + 1) + ";" + std::to_string(g.cursor_col + 1) + "R";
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
    const int32_t v = params[i];
    switch (v) {
      case 0: fg = KORVEL_DEFAULT_FG; bg = KORVEL_DEFAULT_BG; attrs = 0; continue;
      case 1: attrs |= KORVEL_ATTR_BOLD; continue;
      case 3: attrs |= KORVEL_ATTR_ITALIC; continue;
      case 4: attrs |= KORVEL_ATTR_UNDERLINE; continue;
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
                    (static_cast<uint32_t>(params[i + 3]) & 0xffu) << 8 | (static_cast<uint32_t>(params[i + 4]) & 0xffu);
          i += 4;
        } else if (i + 1 < param_count && params[i + 1] == 5 && i + 2 < param_count) {
          *target = xterm_color_256(params[i + 2]);
          i += 2;
        }
        continue;
      }
      default: break;
    }
    if (v >= 30 && v <= 37) fg = KORVEL_PALETTE16[v - 30];
    else if (v >= 90 && v <= 97) fg = KORVEL_PALETTE16[v - 82];
    else if (v >= 40 && v <= 47) bg = KORVEL_PALETTE16[v - 40];
    else if (v >= 100 && v <= 107) bg = KORVEL_PALETTE16[v - 92];
  }
  copy_pen_to_grid();
}
