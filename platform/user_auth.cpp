/*
 * Checks through PAM the password of the account the process runs as. authenticate_current_user
 * keeps a Conversation on its stack, and PAM hands it back to conversation() with each batch of
 * messages. That callback answers through the prompt and records a cancel, which is read once PAM
 * returns. The installed prompt and the service name are process-wide and share one mutex.
 */
#include "platform/user_auth.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace korvel::platform {

namespace {

constexpr const char* kDefaultService = "quillmere";

// Function-local statics are built on first use, so the setters also work during another file's
// static initialisation.
std::mutex& state_mutex() {
  static std::mutex mu;
  return mu;
}
PasswordPrompt& prompt_slot() {
  static PasswordPrompt p;
  return p;
}
std::string& service_slot() {
  static std::string s;
  return s;
}

void wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

// Carries a cancel past PAM, whose return code alone would not tell it from a refused password.
// `base` holds the fixed parts copied into each question.
struct Conversation {
  const PasswordPrompt* prompt = nullptr;
  PasswordQuestion base;
  bool cancelled = false;
};

// Takes the whole array even when only partly filled: calloc left the unanswered entries null, and
// those are skipped.
void free_responses(pam_response* resp, int n) {
  if (!resp) return;
  for (int i = 0; i < n; ++i) {
    if (resp[i].resp) {
      ::explicit_bzero(resp[i].resp, std::strlen(resp[i].resp));
      std::free(resp[i].resp);
    }
  }
  std::free(resp);
}

// One call may bring several messages, and replies[i] answers msg[i]. On success PAM takes over
// the array and its strings; on failure they are freed here and *resp is not set.
extern "C" int conversation(int num_msg, const struct pam_message** msg, struct pam_response** resp,
                            void* appdata) {
  auto* conv = static_cast<Conversation*>(appdata);
  if (num_msg <= 0 || num_msg > PAM_MAX_NUM_MSG || !conv) return PAM_CONV_ERR;
  auto* replies =
      static_cast<pam_response*>(std::calloc(static_cast<size_t>(num_msg), sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  for (int i = 0; i < num_msg; ++i) {
    const pam_message* m = msg[i];
    switch (m->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
      case PAM_PROMPT_ECHO_ON: {
        PasswordQuestion q = conv->base;
        q.pam_text = m->msg ? m->msg : "";
        q.echo = m->msg_style == PAM_PROMPT_ECHO_ON;
        std::string answer;
        bool entered = false;
        // An exception must not unwind through PAM's C frames, so a prompt that throws counts as a
        // cancel.
        try {
          entered = (*conv->prompt)(q, answer);
        } catch (...) { entered = false; }
        if (!entered) {
          wipe(answer);
          conv->cancelled = true;
          free_responses(replies, num_msg);
          return PAM_CONV_ERR;
        }
        replies[i].resp = ::strdup(answer.c_str());
        wipe(answer);
        if (!replies[i].resp) {
          free_responses(replies, num_msg);
          return PAM_BUF_ERR;
        }
        break;
      }
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO: break;  // informational; nothing to answer
      default: free_responses(replies, num_msg); return PAM_CONV_ERR;
    }
  }
  *resp = replies;
  return PAM_SUCCESS;
}

bool current_user_name(std::string& name) {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
      !found->pw_name)
    return false;
  // pw_name points into buf, which is gone after the return, so the name is copied out.
  name = found->pw_name;
  return !name.empty();
}

}  // namespace

void set_password_prompt(PasswordPrompt prompt) {
  std::lock_guard<std::mutex> lock(state_mutex());
  prompt_slot() = std::move(prompt);
}

PasswordPrompt installed_password_prompt() {
  std::lock_guard<std::mutex> lock(state_mutex());
  // Returns a copy, so the prompt can run without the mutex held.
  return prompt_slot();
}

void set_pam_service(const std::string& service) {
  std::lock_guard<std::mutex> lock(state_mutex());
  service_slot() = service;
}

std::string pam_service() {
  std::lock_guard<std::mutex> lock(state_mutex());
  return service_slot().empty() ? std::string(kDefaultService) : service_slot();
}

UserAuthResult verify_biometric(std::string& error) {
  error = "Biometric verification is not configured or available";
  return UserAuthResult::Unavailable;
}

UserAuthResult authenticate_current_user(const std::string& message, const PasswordPrompt& prompt,
                                         std::string& error) {
  // Calling an empty std::function throws, which conversation() would report as a cancel; testing
  // here gives Failed instead.
  if (!prompt) {
    error = "no password prompt is available";
    return UserAuthResult::Failed;
  }
  std::string user;
  if (!current_user_name(user)) {
    error = "the current user could not be determined";
    return UserAuthResult::Failed;
  }
  Conversation conv;
  conv.prompt = &prompt;
  conv.base.message = message;
  conv.base.user = user;
  struct pam_conv pc {
    conversation, &conv
  };
  pam_handle_t* handle = nullptr;
  const std::string service = pam_service();
  int rc = ::pam_start(service.c_str(), user.c_str(), &pc, &handle);
  if (rc != PAM_SUCCESS || !handle) {
    error = "PAM credential prompt failed (code " + std::to_string(rc) + ")";
    if (handle) ::pam_end(handle, rc);
    return UserAuthResult::Failed;
  }
  rc = ::pam_authenticate(handle, 0);
  // A right password is not enough: the account check can still refuse, for example an expired
  // account. A cancel skips it and is tested first below, whatever rc holds.
  if (rc == PAM_SUCCESS && !conv.cancelled) rc = ::pam_acct_mgmt(handle, 0);
  UserAuthResult result = UserAuthResult::Failed;
  if (conv.cancelled) {
    result = UserAuthResult::Cancelled;
  } else if (rc != PAM_SUCCESS) {
    error = "PAM password verification failed (code " + std::to_string(rc) + ")";
  } else {
    // A module may change the user; only the account this process runs as counts.
    const void* item = nullptr;
    // The item is PAM's own storage, so it is compared before pam_end releases it.
    if (::pam_get_item(handle, PAM_USER, &item) == PAM_SUCCESS && item &&
        user == static_cast<const char*>(item)) {
      result = UserAuthResult::Verified;
    } else {
      error = "the verified account is not the current Linux user";
    }
  }
  ::pam_end(handle, rc);
  return result;
}

}  // namespace korvel::platform
