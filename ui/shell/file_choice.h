#pragma once
// Asking for a file to open: the desktop's picker where one can run, else the
// window's own path field (UiShellModel::open_path_prompt). Never nothing:
// with no picker the person is still asked.
//
// Threads: UI thread only.

#include <functional>
#include <string>

#include "ui/shell/ui_shell_model.h"

namespace korvel::ui {

// Starts in the home folder (joined with `folder` when given). With a picker,
// `then` runs at once with the chosen path (not at all after a cancel);
// without one, the path field opens and `then` runs in a later frame.
void ask_for_file(UiShellModel& model, const std::string& title, const std::string& folder,
                  std::function<void(const std::string&)> then);

}  // namespace korvel::ui
