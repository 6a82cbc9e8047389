#pragma once
// SSH user authentication: key file, password, keyboard-interactive answered
// with the password, then the agent's keys; the first success wins.

#include <libssh2.h>

#include <string>

#include "app/core/ssh_config.h"
#include "ssh/ssh_core.h"

namespace korvel::ssh {

// On a session whose host key was accepted (the link's socket is waited on
// while a step would block). The session's blocking mode is the
// same afterwards. When every method fails the text lists each attempt joined by
// "; ", followed by " (server accepts: <list>)" when the server sent a list.
// A step that times out or is cancelled stops the sequence there.
bool ssh_authenticate(const SshLink& link, const core::SshConfig& config, std::string& error,
                      const SshCancel& cancel);

// Appends `entry`, with "; " before it unless `list` is empty.
void append_auth_error(std::string& list, const std::string& entry);

}  // namespace korvel::ssh
