#pragma once
// Verifying that the person at the keyboard is the signed-in user, before a saved
// secret is shown: PAM authentication of the current user (getpwuid(getuid())),
// with the password collected by a prompt that the caller supplies (the window's
// own dialog). It fails closed: only a PAM success for the same user verifies.

#include <functional>
#include <string>

namespace korvel::platform {

// Same numbering as the reveal's verification steps.
enum class UserAuthResult : int { Verified = 0, Unavailable = 2, Cancelled = 3, Failed = 4 };

// One question that PAM asks during the check.
struct PasswordQuestion {
  std::string message;  // why the program asks (shown by the window)
  std::string user;  // the account being verified
  std::string pam_text;  // the module's own prompt, such as "Password: "
  bool echo = false;  // true when the answer may be shown while typed
};

// Fills `answer` and returns true, or returns false when the user cancels.
using PasswordPrompt = std::function<bool(const PasswordQuestion& question, std::string& answer)>;

// The prompt that the window installs for verifications that don't bring their own.
void set_password_prompt(PasswordPrompt prompt);
PasswordPrompt installed_password_prompt();

// PAM service used for the check; "quillmere" by default (tests point it at a
// pam_wrapper service). An empty name restores the default.
void set_pam_service(const std::string& service);
std::string pam_service();

// The platform's biometric check; there is none here, so always Unavailable with
// "Biometric verification is not configured or available" in `error`.
UserAuthResult verify_biometric(std::string& error);

// Authenticates the current user through PAM, asking `prompt` for every answer
// the modules need. Cancelled when the prompt cancelled; Verified only on PAM
// success for the current user; Failed otherwise (an empty prompt fails), with
// "PAM credential prompt failed (code N)" when PAM cannot start, "PAM password
// verification failed (code N)" when it refuses, and "the verified account is
// not the current Linux user" when a module switched the user.
UserAuthResult authenticate_current_user(const std::string& message, const PasswordPrompt& prompt,
                                         std::string& error);

}  // namespace korvel::platform
