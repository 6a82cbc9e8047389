// The question about an FTPS certificate the system does not trust, asked
// after a connect stopped at it, and what its answer does; and the action of
// a path given in the in-window path field.

#include "files/ftp_cert_pin.h"
#include "ui/shell/tabs/terminal_window.h"
#include "ui/shell/ui_shell_model.h"

namespace korvel::ui {

void TerminalWindow::ask_about_certificate(TerminalTab& tab) {
  const terminal::ConnectionCredentialRequest& r = job.request;
  UiShellModel::CertificateQuestion& q = model.certificate_question;
  q = UiShellModel::CertificateQuestion{};
  q.open = true;
  q.subject = r.certificate_subject;
  q.fingerprint = r.certificate_fingerprint;
  q.reason = r.certificate_reason;
  q.endpoint = r.certificate_endpoint;
  q.pin_file = r.certificate_pin_file;
  q.host = job.host_index;
  const auto host_count = static_cast<std::int32_t>(model.state.hosts.size());
  if (job.host_index >= 0 && job.host_index < host_count)
    q.host_id = model.state.hosts[static_cast<std::size_t>(job.host_index)].id;
  q.tab_id = tab.id;
}

void TerminalWindow::take_certificate_trust() {
  UiShellModel::CertificateQuestion& q = model.certificate_question;
  if (!q.accepted) return;
  const UiShellModel::CertificateQuestion answer = q;
  q = UiShellModel::CertificateQuestion{};
  const bool zh = chinese();
  std::string error;
  if (!files::store_ftps_pin(answer.pin_file, answer.endpoint, answer.fingerprint, error)) {
    model.set_status((zh ? "无法记住证书：" : "Cannot remember the certificate: ") + error);
    return;
  }
  model.set_status(zh ? "已信任 " + answer.endpoint + " 的证书，正在重新连接"
                      : "Trusted the certificate of " + answer.endpoint + "; connecting again");
  // The host is named by its id: the list may have changed meanwhile.
  std::int32_t host = -1;
  for (std::size_t i = 0; i < model.state.hosts.size(); ++i) {
    if (model.state.hosts[i].id == answer.host_id && !answer.host_id.empty())
      host = static_cast<std::int32_t>(i);
  }
  if (answer.host_id.empty()) host = answer.host;
  if (host >= 0) reconnect_after_editor(answer.tab_id, host, false);
}

void TerminalWindow::take_path_prompt_choice() {
  std::string path;
  std::function<void(const std::string&)> chosen;
  if (model.take_path_prompt_choice(path, chosen)) chosen(path);
}

}  // namespace korvel::ui
