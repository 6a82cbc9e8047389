// Through XCB rather than Xlib: an error on this connection (an owner that
// went away, say) comes back as a reply instead of ending the process.
#include "ui/shell/x_clipboard.h"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace korvel::ui {

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(
          c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
      &std::free);
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The next event for `window` of the wanted kind: the selection's answer, or
// a new value of `property`; null after `quiet_ms` without one or when the
// connection failed.
Reply<xcb_generic_event_t> next_event(xcb_connection_t* c, xcb_window_t window, bool selection,
                                      xcb_atom_t property, int quiet_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(quiet_ms);
  for (;;) {
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
      Reply<xcb_generic_event_t> ev(raw, &std::free);
      const uint8_t type = ev->response_type & 0x7f;
      if (selection && type == XCB_SELECTION_NOTIFY) {
        auto* s = reinterpret_cast<xcb_selection_notify_event_t*>(ev.get());
        if (s->requestor == window) return ev;
      }
      if (!selection && type == XCB_PROPERTY_NOTIFY) {
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev.get());
        if (p->window == window && p->atom == property && p->state == XCB_PROPERTY_NEW_VALUE)
          return ev;
      }
    }
    if (xcb_connection_has_error(c)) return {nullptr, &std::free};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return {nullptr, &std::free};
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0) return {nullptr, &std::free};
  }
}

// Takes (deletes) the property off the window, appending its bytes to `out`;
// `type` and `got` tell what it held.
bool take_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t& type,
                   std::size_t& got, std::string& out, std::size_t limit) {
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(
          c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
          nullptr),
      &std::free);
  if (!r) return false;
  type = r->type;
  got = 0;
  if (r->format != 8) return true;
  got = static_cast<std::size_t>(xcb_get_property_value_length(r.get()));
  if (out.size() + got > limit) return false;
  out.append(static_cast<const char*>(xcb_get_property_value(r.get())), got);
  return true;
}

}  // namespace

bool read_x_clipboard(std::uint32_t own_window, std::string& out, int quiet_ms, std::size_t limit) {
  out.clear();
  if (own_window == 0) return false;
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> conn(xcb_connect(nullptr, nullptr),
                                                                    &xcb_disconnect);
  xcb_connection_t* c = conn.get();
  if (xcb_connection_has_error(c)) return false;
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_atom_t clipboard = intern(c, "CLIPBOARD");
  const xcb_atom_t utf8 = intern(c, "UTF8_STRING");
  const xcb_atom_t incr = intern(c, "INCR");
  const xcb_atom_t property = intern(c, "KORVEL_CLIPBOARD");
  if (!clipboard || !utf8 || !incr || !property) return false;
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr), &std::free);
  if (!owner || owner->owner == XCB_WINDOW_NONE) return false;
  // Every window of one client shares the bits above the server's mask.
  const uint32_t client = ~setup->resource_id_mask;
  if ((owner->owner & client) == (own_window & client)) return false;

  xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  if (!screen) return false;
  // Property changes are watched from the start: the pieces of a large copy
  // come as new values of the property once its first value is taken.
  const xcb_window_t window = xcb_generate_id(c);
  const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  xcb_convert_selection(c, window, clipboard, utf8, property, XCB_CURRENT_TIME);
  xcb_flush(c);
  auto answer = next_event(c, window, true, property, quiet_ms);
  if (!answer ||
      reinterpret_cast<xcb_selection_notify_event_t*>(answer.get())->property == XCB_ATOM_NONE)
    return false;
  xcb_atom_t type = XCB_ATOM_NONE;
  std::size_t got = 0;
  std::string first;
  if (!take_property(c, window, property, type, got, first, limit)) return false;
  xcb_flush(c);
  if (type != incr) {
    out = std::move(first);
    return type == utf8 || type == XCB_ATOM_STRING;
  }
  // In pieces: each is a new value of the property, taken (deleted) to ask
  // for the next; an empty one ends the text.
  for (;;) {
    if (!next_event(c, window, false, property, quiet_ms)) return false;
    if (!take_property(c, window, property, type, got, out, limit)) return false;
    xcb_flush(c);
    if (got == 0) return true;
  }
}

}  // namespace korvel::ui
