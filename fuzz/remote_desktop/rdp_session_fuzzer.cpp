// libFuzzer target for what an RDP server sends during a session: the
// fast-path update walk (fragments, bitmaps, pointers) and slow-path share
// PDUs through the client's dispatch, static-channel chunks, clipboard
// messages and text, and dynamic-channel and display-control messages.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "remote_desktop/rdp_channels.h"
#include "remote_desktop/rdp_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace korvel::remote_desktop;
  const std::uint8_t* body = data + 1;
  const std::size_t length = size - 1;
  switch (data[0] % 4) {
    case 0: {
      // Not connected: replies fail quietly, the framebuffer is sized by a
      // Demand Active in the input.
      static RdpClient client;
      client.handle_fast_path_updates(body, length);
      break;
    }
    case 1: {
      static RdpClient client;
      client.dispatch_channel_pdu(1003, body, length);
      break;
    }
    case 2: {
      static RdpChannel channel;
      RdpBytes message;
      if (!reassemble_channel_chunk(channel, body, length, message)) break;
      RdpClipHeader h;
      if (!parse_cliprdr_header(message.data(), message.size(), h)) break;
      parse_format_list(h.data, h.usable, h.flags & 1);
      std::string text;
      parse_format_data_response(h.flags, h.data, h.usable, 1 + (h.type & 1) * 12, text);
      std::uint32_t format = 0;
      parse_format_data_request(h.data, h.usable, format);
      clip_text_to_utf16le(text);
      clip_text_to_latin1(text);
      break;
    }
    default: {
      std::uint16_t version = 0;
      std::uint32_t id = 0;
      std::string name;
      RdpDvcData d;
      RdpDisplayControlCaps caps;
      parse_dvc_caps_request(body, length, version);
      parse_dvc_create_request(body, length, id, name);
      if (parse_dvc_data(body, length, d) && d.offset + d.length > length) __builtin_trap();
      parse_dvc_close_request(body, length, id);
      parse_display_control_caps(body, length, caps);
      break;
    }
  }
  return 0;
}
