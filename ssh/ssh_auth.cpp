/*
 * Logs a user in on an SSH session by trying the configured credentials one after another until
 * the server takes one. The server's method list, when it can be had, decides which attempts are
 * made; key file, password and prompts run as non-blocking steps with a time limit, and the agent
 * comes last in blocking mode. Failures gather in one text that becomes the caller's error. A step
 * cut off midway ends the sequence, since the session no longer reaches its socket.
 */
#include "ssh/ssh_auth.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace korvel::ssh {

using core::SshConfig;

namespace {

// Every prompt gets the configured password, whatever it asks; the password
// arrives through the session's abstract pointer, set only for this step.
LIBSSH2_USERAUTH_KBDINT_RESPONSE_FUNC(ssh_answer_prompts_with_password) {
  (void)name;
  (void)name_len;
  (void)instruction;
  (void)instruction_len;
  (void)prompts;
  const std::string* password = abstract ? static_cast<const std::string*>(*abstract) : nullptr;
  for (int i = 0; i < num_prompts; ++i) {
    // Prompts start with an empty answer, which also stands when no password is lent or the copy
    // cannot be allocated.
    responses[i].text = nullptr;
    responses[i].length = 0;
    if (password && !password->empty()) {
      // libssh2 frees each answer after use, so each prompt gets its own copy; the length goes
      // along, so no terminating zero is needed.
      char* copy = static_cast<char*>(std::malloc(password->size()));
      if (!copy) continue;
      std::memcpy(copy, password->data(), password->size());
      responses[i].text = copy;
      responses[i].length = static_cast<unsigned int>(password->size());
    }
  }
}

// Disconnects (when connected) and frees an agent object.
struct AgentClose {
  void operator()(LIBSSH2_AGENT* agent) const {
    libssh2_agent_disconnect(agent);
    libssh2_agent_free(agent);
  }
};

// A substring test on the comma-separated list: "publickey,password" has "password".
bool has(const std::string& list, const char* method) {
  return list.find(method) != std::string::npos;
}

}  // namespace

void append_auth_error(std::string& list, const std::string& entry) {
  if (!list.empty()) list += "; ";
  list += entry;
}

bool ssh_authenticate(const SshLink& link, const SshConfig& config, std::string& error,
                      const SshCancel& cancel) {
  LIBSSH2_SESSION* const session = link.session;
  const std::string& user = config.user;
  std::string methods;
  bool got_list = false;
  // libssh2 gets the list by sending a "none" request, so a null list can mean three things: the
  // server let the user in outright, the call must be repeated, or no list came. The last also
  // returns 0: got_list stays false and the methods below are tried without it.
  auto ssh_step_userauth_list = [&]() -> int {
    char* list =
        libssh2_userauth_list(session, user.c_str(), static_cast<unsigned int>(user.size()));
    if (list) {
      // The list belongs to the session, so it is copied before further calls can replace it.
      methods = list;
      got_list = true;
      return 0;
    }
    if (libssh2_userauth_authenticated(session)) return 0;
    if (libssh2_session_last_errno(session) == LIBSSH2_ERROR_EAGAIN) return LIBSSH2_ERROR_EAGAIN;
    return 0;
  };
  std::string step_error;
  // The step answers only 0 or EAGAIN, so false here means the wait was cut off and the session is
  // detached.
  if (!ssh_run_step(link, ssh_step_userauth_list, kSshStepTimeoutMs, step_error, cancel)) {
    error = step_error;
    return false;
  }
  if (libssh2_userauth_authenticated(session)) return true;

  std::string errors;
  // Returns false so that the exits below can end with it. An empty text means no credential was
  // configured, since each configured one leaves an entry when it fails.
  auto finish = [&]() {
    if (errors.empty()) {
      error = "No SSH authentication configured (set password, key, or agent)";
    } else {
      error = errors;
      if (got_list) error += " (server accepts: " + methods + ")";
    }
    return false;
  };
  // Runs one step. A time-out or cancel has detached the session from its
  // socket, so nothing after it could reach the server: the attempt stops there.
  bool interrupted = false;
  auto attempt = [&](const SshStep& step, const char* prefix) {
    std::string text;
    SshStepOutcome outcome = ssh_run_step_outcome(link, step, kSshStepTimeoutMs, text, cancel);
    if (outcome == SshStepOutcome::Done) return true;
    append_auth_error(errors, prefix + text);
    if (outcome == SshStepOutcome::Interrupted) interrupted = true;
    return false;
  };

  if (!config.private_key_path.empty()) {
    if (got_list && !has(methods, "publickey")) {
      append_auth_error(
          errors,
          "a key is configured but the server does not accept publickey auth for this user");
    } else {
      // A null public key path makes libssh2 derive that half from the private key file.
      const char* pub = config.public_key_path.empty() ? nullptr : config.public_key_path.c_str();
      const char* pass = config.passphrase.empty() ? nullptr : config.passphrase.c_str();
      auto ssh_step_publickey = [&]() {
        return libssh2_userauth_publickey_fromfile_ex(
            session, user.c_str(), static_cast<unsigned int>(std::strlen(user.c_str())), pub,
            config.private_key_path.c_str(), pass);
      };
      if (attempt(ssh_step_publickey, "Public key authentication failed: ")) return true;
      if (interrupted) return finish();
    }
  }

  if (!config.password.empty()) {
    if (!got_list || has(methods, "password")) {
      auto ssh_step_password = [&]() {
        return libssh2_userauth_password_ex(
            session, user.c_str(), static_cast<unsigned int>(std::strlen(user.c_str())),
            config.password.c_str(),
            static_cast<unsigned int>(std::strlen(config.password.c_str())), nullptr);
      };
      if (attempt(ssh_step_password, "Password authentication failed: ")) return true;
      if (interrupted) return finish();
    }
    // A server may refuse the password method yet take the same password through prompts, so with
    // a list of "password,keyboard-interactive" both are tried and both failures reported.
    if (!libssh2_userauth_authenticated(session) &&
        (!got_list || has(methods, "keyboard-interactive"))) {
      // The session's abstract slot lends the password to the prompt callback. It stays set
      // through the attempt, whose draining may still reach the callback, and is cleared before
      // the result is looked at, so that no return leaves the pointer behind.
      void** abstract = libssh2_session_abstract(session);
      *abstract = const_cast<std::string*>(&config.password);
      auto ssh_step_keyboard_interactive = [&]() {
        return libssh2_userauth_keyboard_interactive_ex(session, user.c_str(),
                                                        static_cast<unsigned int>(user.size()),
                                                        &ssh_answer_prompts_with_password);
      };
      bool ok =
          attempt(ssh_step_keyboard_interactive, "Keyboard-interactive authentication failed: ");
      *abstract = nullptr;
      if (ok) return true;
      if (interrupted) return finish();
    }
    if (got_list && !has(methods, "password") && !has(methods, "keyboard-interactive"))
      append_auth_error(errors,
                        "a password is configured but the server accepts neither password nor "
                        "keyboard-interactive auth for this user");
  }

  if (config.use_agent && !libssh2_userauth_authenticated(session)) {
    // Cancel is asked just once here: the agent calls below do not pass through the step loop.
    if (cancel && cancel()) {
      error = "SSH authentication canceled";
      return false;
    }
    const int was_blocking = libssh2_session_get_blocking(session);
    // Each agent call is judged by a single result, so in non-blocking mode an EAGAIN would read
    // as a refusal.
    libssh2_session_set_blocking(session, 1);
    std::string agent_text;
    bool accepted = false;
    // Freed on leaving this block, on success too, and so before the caller can free the session
    // it was made from.
    const std::unique_ptr<LIBSSH2_AGENT, AgentClose> agent(libssh2_agent_init(session));
    if (!agent) {
      agent_text = "ssh-agent unavailable (libssh2_agent_init failed)";
    } else if (libssh2_agent_connect(agent.get()) != 0) {
      agent_text =
          "could not connect to ssh-agent (is SSH_AUTH_SOCK set? for Touch ID, run an agent such "
          "as Secretive)";
    } else {
      if (libssh2_agent_list_identities(agent.get()) == 0) {
        libssh2_agent_publickey* prev = nullptr;
        libssh2_agent_publickey* identity = nullptr;
        // A null prev asks for the first identity; passing the last one back asks for the next, so
        // a refused key leads on to the one after it.
        while (libssh2_agent_get_identity(agent.get(), &identity, prev) == 0) {
          if (libssh2_agent_userauth(agent.get(), user.c_str(), identity) == 0) {
            accepted = true;
            break;
          }
          prev = identity;
        }
      }
      // Also the text when the agent holds no keys or cannot list them.
      if (!accepted) agent_text = "ssh-agent offered no key the server accepted";
    }
    libssh2_session_set_blocking(session, was_blocking);
    if (accepted) return true;
    append_auth_error(errors, "ssh-agent authentication failed: " + agent_text);
  }
  return finish();
}

}  // namespace korvel::ssh
