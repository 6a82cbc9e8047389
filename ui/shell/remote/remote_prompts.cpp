// The bridge between the connect thread's question about an unencrypted RDP
// session and the frame loop, and the warning sheet itself.

#include "ui/shell/remote/remote_prompts.h"

#include <condition_variable>
#include <mutex>
#include <string>

#include "app/core/ui_language.h"
#include "remote_desktop/rdp_session.h"
#include "ui/dialogs/confirm_sheet.h"
#include "ui/screens/hosts_common.h"

namespace korvel::ui {

// Shared by the UI thread and the connect thread, always under `mutex`.
struct RemotePrompts::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool closing = false;  // every question from now on is refused
  bool asking = false;  // the connect thread waits
  bool shown = false;  // the sheet shows the question
  std::string host_port;
  bool answered = false;
  bool accepted = false;
};

RemotePrompts::RemotePrompts() : shared_(std::make_shared<Shared>()) {
  // Held weakly: a question asked after the window went away is refused
  // instead of waiting for a frame that never comes.
  std::weak_ptr<Shared> weak = shared_;
  remote_desktop::set_unencrypted_rdp_prompt([weak](const std::string& host_port) {
    const std::shared_ptr<Shared> s = weak.lock();
    if (!s) return false;
    std::unique_lock<std::mutex> lock(s->mutex);
    if (s->closing) return false;
    s->host_port = host_port;
    s->asking = true;
    s->shown = false;
    s->answered = false;
    s->accepted = false;
    s->changed.wait(lock, [&] { return s->answered || s->closing; });
    s->asking = false;
    return s->answered && s->accepted;
  });
}

RemotePrompts::~RemotePrompts() {
  shutdown();
  remote_desktop::set_unencrypted_rdp_prompt({});
}

void RemotePrompts::shutdown() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->closing = true;
  }
  shared_->changed.notify_all();
}

void RemotePrompts::frame(UiShellModel& model) {
  UiShellState& s = model.state;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  Shared& sh = *shared_;
  if (sh.asking && !sh.shown) {
    s.unencrypted_prompt_open = true;
    s.unencrypted_prompt_host = sh.host_port;
    s.unencrypted_prompt_accepted = false;
    sh.shown = true;
  } else if (sh.asking && !s.unencrypted_prompt_open && !sh.answered) {
    // Closed: only "Connect" goes on.
    sh.accepted = s.unencrypted_prompt_accepted;
    sh.answered = true;
    s.unencrypted_prompt_accepted = false;
    sh.changed.notify_all();
  }
}

void draw_unencrypted_prompt_overlay(UiShellModel& model, const UiRect& window,
                                     render::FontAtlas& font, PanelList& panels, GlyphList& glyphs,
                                     bool enabled) {
  using hosts_ui::tr;
  UiShellState& s = model.state;
  UiInputEnabledGuard guard(model.input, enabled);
  const std::string& host = s.unencrypted_prompt_host;
  const std::string body =
      core::ui_language_is_chinese()
          ? host +
                " 不提供 TLS，本次会话不加密：屏幕内容和你输入的每个按键（包括在远程登录界面输入"
                "的密码）都将以明文经过网络，途中任何人都能看到。已保存的密码不会发送。仅在可信"
                "的网络中继续。"
          : host +
                " offers no TLS, so this session would not be encrypted: the screen and every "
                "key you type (a password typed at the remote logon screen included) cross the "
                "network in the clear, readable by anyone on the way. The saved password is not "
                "sent. Connect only on a network you trust.";
  const int code = draw_warning_sheet(model.layer_breaks, window,
                                      tr("Connect without encryption?", "不加密连接？"), body,
                                      tr("Connect", "连接"), font, model.input, panels, glyphs);
  if (code == 1) s.unencrypted_prompt_accepted = true;
  if (code != 0) s.unencrypted_prompt_open = false;
}

}  // namespace korvel::ui
