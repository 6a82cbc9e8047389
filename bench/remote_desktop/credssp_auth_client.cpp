// A small program that connects once with network-level authentication and
// exits: 0 when the connection came up, 1 with the error on standard error.
// The CredSSP benchmark starts it the way it starts `xfreerdp +auth-only`.
//
// usage: credssp_auth_client HOST PORT USER   (the password comes from the
// environment variable QM_RDP_PASSWORD, not the command line)

#include <cstdio>
#include <cstdlib>
#include <string>

#include "remote_desktop/rdp_client.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: credssp_auth_client HOST PORT USER\n");
    return 2;
  }
  const char* password = std::getenv("QM_RDP_PASSWORD");
  korvel::remote_desktop::RdpClientConfig config;
  config.host = argv[1];
  config.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  config.user = argv[3];
  config.password = password ? password : "";
  korvel::remote_desktop::RdpClient client;
  std::string error;
  if (!client.connect(config, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  client.disconnect();
  return 0;
}
