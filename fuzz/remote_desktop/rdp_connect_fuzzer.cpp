// libFuzzer target for what an RDP server sends while a connection is set up:
// the X.224 Connection Confirm, the MCS Connect Response, Attach User and
// Channel Join confirms, Send Data Indications and the Demand Active with its
// capability sets.

#include <cstddef>
#include <cstdint>

#include "remote_desktop/rdp_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace korvel::remote_desktop;
  const std::uint8_t* body = data + 1;
  const std::size_t length = size - 1;
  switch (data[0] % 6) {
    case 0: parse_x224_connection_confirm(body, length); break;
    case 1: {
      RdpConnectResponse r;
      parse_mcs_connect_response(body, length, r);
      break;
    }
    case 2: {
      std::uint16_t id = 0;
      parse_attach_user_confirm(body, length, id);
      parse_channel_join_confirm(body, length, id);
      break;
    }
    case 3: {
      std::uint16_t channel = 0;
      std::size_t offset = 0, n = 0;
      if (parse_mcs_send_data_indication(body, length, channel, offset, n)) {
        RdpDemandActive d;
        parse_demand_active(body + offset, n, d);
      }
      break;
    }
    default: {
      RdpDemandActive d;
      if (parse_demand_active(body, length, d)) {
        for (const auto& set : d.sets)
          if (set.offset + set.length > length) __builtin_trap();
        find_capability_set(d, 2);
      }
      is_license_request(body, length);
      break;
    }
  }
  return 0;
}
