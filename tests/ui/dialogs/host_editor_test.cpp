// The host editor, its model operations and the window's text fields without a
// window: field ids per tab, the protocol's default port, submit and close,
// editing and duplicating a saved host, field filters and limits, and the
// confirm and name-prompt sheets.

#include <gtest/gtest.h>

#include "render/font_discovery.h"
#include "tests/ui/screens/hosts_test_util.h"
#include "ui/dialogs/confirm_sheet.h"
#include "ui/dialogs/host_editor.h"
#include "ui/screens/hosts_page.h"
#include "ui/screens/search_bar.h"

namespace {

using namespace korvel::ui;
using hoststest::row;
using hoststest::state_with;

// The sheet in a 1280 x 800 window: 760 x 500 at (260, 150); the content
// column starts at x 467.6 and is 528.4 wide; rows are 54 apart from y 234.
constexpr UiRect kWindow{0, 0, 1280, 800};
constexpr float kColumnX = 467.6f, kColumnW = 528.4f;
float row_box_y(int row) { return 234 + 54.0f * static_cast<float>(row) + 18 + 16; }
float segment_x(int index, int count) {
  return kColumnX + kColumnW / static_cast<float>(count) * (static_cast<float>(index) + 0.5f);
}

class HostEditor : public uitest::ToolkitState {
 protected:
  std::unique_ptr<korvel::render::FontAtlas> font = uitest::make_mono_atlas();
  hoststest::English english;
  HostEditorAction last = HostEditorAction::None;

  hoststest::Frames frames(UiShellModel& model) {
    return hoststest::Frames(model, [this](UiShellModel& m, PanelList& p, GlyphList& g) {
      last = HostEditorAction::None;
      if (!m.state.host_editor_open) return;
      last = draw_host_editor(kWindow, m, m.field_edit, *font, m.input, p, g);
      apply_host_editor_action(m, last);
    });
  }
};

TEST_F(HostEditor, FieldIdsPerTab) {
  struct Case {
    const char* name;
    std::function<void(HostDraft&)> set;
    std::int32_t tab;
    std::vector<std::int32_t> want;
  };
  const std::vector<Case> cases = {
      {"connection", [](HostDraft&) {}, 0, {0, 1, 2}},
      {"password", [](HostDraft&) {}, 1, {3, 4}},
      {"unknown method shows the password",
       [](HostDraft& d) { d.auth_method = "none"; },
       1,
       {3, 4}},
      {"public key", [](HostDraft& d) { d.auth_method = "publicKey"; }, 1, {3, 5}},
      {"public key with passphrase",
       [](HostDraft& d) {
         d.auth_method = "publicKey";
         d.uses_passphrase = true;
       },
       1,
       {3, 5, 6}},
      {"biometric", [](HostDraft& d) { d.auth_method = "biometric"; }, 1, {3}},
      {"terminal", [](HostDraft&) {}, 2, {7, 8}},
      {"advanced", [](HostDraft&) {}, 3, {9, 10, 11}},
      {"jump off", [](HostDraft&) {}, 4, {}},
      {"jump on", [](HostDraft& d) { d.jump_enabled = true; }, 4, {12, 13, 14}},
      {"jump key",
       [](HostDraft& d) {
         d.jump_enabled = true;
         d.jump_auth_method = "publicKey";
       },
       4,
       {12, 13, 14, 15}},
      {"no proxy", [](HostDraft&) {}, 5, {}},
      {"proxy", [](HostDraft& d) { d.proxy_type = "http"; }, 5, {16, 17}},
      {"other tab", [](HostDraft&) {}, 6, {}},
  };
  for (const Case& c : cases) {
    HostDraft d;
    c.set(d);
    EXPECT_EQ(host_editor_field_ids(d, c.tab), c.want) << c.name;
  }
}

TEST_F(HostEditor, ProtocolChangeFollowsTheDefaultPort) {
  struct Case {
    const char* from_protocol;
    const char* port;
    const char* want;
  };
  const Case cases[] = {{"ssh", "22", "3389"}, {"ssh", "2222", "2222"}, {"ssh", "", "3389"},
                        {"ssh", "0", "3389"},  {"sftp", "22", "3389"},  {"telnet", "22", "22"}};
  for (const Case& c : cases) {
    UiShellModel model(state_with({}));
    model.begin_new_host();
    model.state.host_form.protocol = c.from_protocol;
    model.state.host_form.port = c.port;
    auto f = frames(model);
    f.click(segment_x(2, 7), 268);  // RDP
    EXPECT_EQ(model.state.host_form.protocol, "rdp");
    EXPECT_EQ(model.state.host_form.port, c.want) << c.from_protocol << " " << c.port;
  }
}

TEST_F(HostEditor, SubmitRules) {
  UiShellModel model(state_with({row("a")}));
  model.begin_new_host();
  model.submit_host_editor();
  EXPECT_TRUE(model.state.host_editor_open);
  EXPECT_FALSE(model.pending_add_host);

  model.state.host_form.host = "h1";
  model.state.host_form.port = "70000";
  model.submit_host_editor();
  EXPECT_TRUE(model.state.host_editor_open);
  EXPECT_FALSE(model.pending_add_host);
  EXPECT_FALSE(model.state.host_editor_notice.empty());

  model.state.host_form.port = "";
  model.submit_host_editor();
  EXPECT_FALSE(model.state.host_editor_open);
  HostDraft d;
  ASSERT_TRUE(model.take_add_host(d));
  EXPECT_EQ(d.name, "h1");
  EXPECT_EQ(model.state.host_form.host, "");  // reset by the take

  model.begin_edit_host(0);
  EXPECT_EQ(model.take_load_host_draft(), 0);
  model.submit_host_editor();
  std::int32_t index = -1;
  ASSERT_TRUE(model.take_save_host(index, d));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(d.host, "10.1.1.1");
}

// A host that could never resolve is refused at the host field with its reason;
// unusual hosts that do work (IPv6 literals, a trailing dot, an SMB share with a
// blank) are saved as typed.
TEST_F(HostEditor, HostTextRules) {
  struct Case {
    std::string host, protocol;
    bool saved;
    std::string notice_part;
  };
  const std::vector<Case> cases = {
      {"::1", "ssh", true, ""},
      {"[::1]", "ssh", true, ""},
      {"fe80::1%lo", "ssh", true, ""},
      {"localhost.", "ssh", true, ""},
      {"srv/Shared Docs", "smb", true, ""},
      {"\xE4\xBE\x8B\xE5\xAD\x90.test", "ssh", true, ""},
      {" example.org", "ssh", false, "spaces"},
      {"example.org ", "ssh", false, "spaces"},
      {"exa mple.org", "ssh", false, "spaces"},
      {"srv name/share", "smb", false, "spaces"},
      {"a\x7F", "ssh", false, "spaces"},
      {"[::1]:2222", "ssh", false, "Port field"},
      {"example.org:22", "ssh", false, "Port field"},
      {"[::1", "ssh", false, "Port field"},
      {"[]", "ssh", false, "Port field"},
      {"::1]", "ssh", false, "Port field"},
      {"root@example.org", "ssh", false, "user name"},
  };
  for (const Case& c : cases) {
    UiShellModel model(state_with({}));
    model.begin_new_host();
    model.set_host_editor_tab(3);
    model.state.host_form.host = c.host;
    model.state.host_form.protocol = c.protocol;
    model.submit_host_editor();
    EXPECT_EQ(model.pending_add_host, c.saved) << c.host;
    EXPECT_EQ(model.state.host_editor_open, !c.saved) << c.host;
    if (c.saved) {
      HostDraft d;
      ASSERT_TRUE(model.take_add_host(d));
      EXPECT_EQ(d.host, c.host);
      continue;
    }
    EXPECT_NE(model.state.host_editor_notice.find(c.notice_part), std::string::npos)
        << c.host << ": " << model.state.host_editor_notice;
    EXPECT_EQ(model.state.host_editor_tab, 0) << c.host;  // the field is shown
    EXPECT_EQ(model.state.host_editor_focus, 1) << c.host;
    EXPECT_EQ(model.state.host_form.host, c.host);  // nothing typed is lost
  }
}

TEST_F(HostEditor, EditPrefillsFromTheRow) {
  korvel::core::SessionItem r = row("x");
  r.host.clear();
  r.port = 0;
  r.subtitle = "bob@example.org:2200";
  korvel::core::SessionItem plain = r;
  plain.subtitle = "example.org";
  korvel::core::SessionItem demo = row("demo");
  demo.saved = false;
  UiShellModel model(state_with({r, plain, demo}));
  model.begin_edit_host(0);
  EXPECT_EQ(model.state.host_form.port, "2200");
  EXPECT_EQ(model.state.host_form.host, "example.org");
  EXPECT_EQ(model.state.host_form.username, "bob");
  EXPECT_EQ(model.field_edit.caret, 1);  // end of the name "x"
  model.begin_edit_host(1);
  EXPECT_EQ(model.state.host_form.port, "22");
  EXPECT_EQ(model.state.host_form.username, "");
  model.close_host_editor();
  model.begin_edit_host(2);  // a demonstration row is never edited
  EXPECT_FALSE(model.state.host_editor_open);
}

TEST_F(HostEditor, DuplicateAddsACopy) {
  UiShellModel model(state_with({row("web")}));
  model.duplicate_host(0);
  EXPECT_EQ(model.state.host_form.name, "web copy");
  EXPECT_EQ(model.state.host_editor_index, -1);
  EXPECT_EQ(model.take_load_host_draft(), 0);
  HostDraft loaded;
  loaded.name = "web";
  loaded.host = "10.1.1.1";
  model.apply_loaded_draft(loaded);
  EXPECT_EQ(model.state.host_form.name, "web copy");
  EXPECT_FALSE(model.duplicate_host_pending);
  model.submit_host_editor();
  EXPECT_TRUE(model.pending_add_host);
  EXPECT_FALSE(model.pending_save_host);

  korvel::core::set_ui_language(korvel::core::UiLanguageChinese);
  model.duplicate_host(0);
  EXPECT_EQ(model.state.host_form.name, "web 副本");
}

TEST_F(HostEditor, FieldFiltersAndLimits) {
  struct Case {
    const char* name;
    std::int32_t field;
    std::string before, typed, want;
  };
  const std::vector<Case> cases = {
      {"letters into the port", 2, "22", "ab", "22"},
      {"digits into the port", 2, "", "8080", "8080"},
      {"a sixth digit", 2, "12345", "6", "12345"},
      {"keep-alive digits only", 10, "", "6a0", "60"},
      {"control characters dropped", 0, "", "a\tb\x01", "ab"},
      {"255 bytes at most", 0, std::string(250, 'x'), "123456", std::string(250, 'x')},
      {"proxy port", 17, "", "10 80", "1080"},
  };
  for (const Case& c : cases) {
    UiShellModel model(state_with({}));
    model.begin_new_host();
    model.focus_host_field(c.field);
    *host_draft_text_field(model.state.host_form, c.field) = c.before;
    model.caret_to_end();
    model.host_field_insert(c.typed);
    EXPECT_EQ(*host_draft_text_field(model.state.host_form, c.field), c.want) << c.name;
  }

  UiShellModel model(state_with({}));
  model.state.name_prompt_open = true;
  model.name_prompt_insert("a/b");
  EXPECT_EQ(model.state.name_prompt_text, "ab");
  model.state.name_prompt_text.clear();
  model.field_edit = {};
  model.submit_name_prompt();
  EXPECT_TRUE(model.state.name_prompt_open);
  EXPECT_FALSE(model.pending_name_change);

  model.host_search_insert("a\tb\nc\r");
  EXPECT_EQ(model.state.host_query, "abc");
  model.state.host_query = "x\xE4\xBD\xA0";  // x 你
  model.host_search_backspace();
  EXPECT_EQ(model.state.host_query, "x");
}

TEST_F(HostEditor, TabKeyAndTabs) {
  UiShellModel model(state_with({}));
  model.begin_new_host();
  EXPECT_EQ(model.state.host_editor_focus, 0);
  model.host_next_field();
  model.host_next_field();
  model.host_next_field();
  EXPECT_EQ(model.state.host_editor_focus, 0);  // wrapped
  model.set_host_editor_tab(4);
  EXPECT_EQ(model.state.host_editor_focus, -1);
  model.host_next_field();
  EXPECT_EQ(model.state.host_editor_focus, -1);
  const TextEditState before = model.field_edit;
  model.set_host_key_path(3, "/k");
  EXPECT_EQ(model.field_edit.caret, before.caret);
  EXPECT_EQ(model.state.host_form.key_path, "");
  model.set_host_key_path(1, "/home/me/.ssh/id");
  EXPECT_EQ(model.state.host_editor_focus, 5);
  EXPECT_EQ(model.field_edit.caret, 16);
}

TEST_F(HostEditor, TurningThePassphraseOffMovesTheFocus) {
  UiShellModel model(state_with({}));
  model.begin_new_host();
  model.state.host_form.auth_method = "publicKey";
  model.state.host_form.uses_passphrase = true;
  model.set_host_editor_tab(1);
  model.focus_host_field(6);
  auto f = frames(model);
  // Rows: user 234, method 288, key 342, toggle 396.
  f.click(kColumnX + 20, 396 + 13);
  EXPECT_FALSE(model.state.host_form.uses_passphrase);
  EXPECT_EQ(model.state.host_editor_focus, 3);
}

TEST_F(HostEditor, RevealAndHide) {
  UiShellModel model(state_with({row("a")}));
  model.begin_edit_host(0);
  model.set_host_editor_tab(1);
  auto f = frames(model);
  const float button_x = kColumnX + kColumnW - 46, button_y = row_box_y(2);
  f.click(button_x, button_y);
  EXPECT_TRUE(model.take_reveal_password());
  model.state.host_password_revealed = true;
  model.state.host_form.password = "s3cret";
  f.click(button_x, button_y);
  EXPECT_FALSE(model.state.host_password_revealed);
  EXPECT_FALSE(model.take_reveal_password());
  // Changing the tab masks a revealed password; closing drops it.
  model.state.host_password_revealed = true;
  model.set_host_editor_tab(0);
  EXPECT_FALSE(model.state.host_password_revealed);
  model.state.host_password_revealed = true;
  model.close_host_editor();
  EXPECT_EQ(model.state.host_form.password, "");
}

TEST_F(HostEditor, FooterAndBackdrop) {
  UiShellModel model(state_with({row("a")}));
  auto f = frames(model);
  model.begin_new_host();
  f.click(330, 609);  // where Delete would be: a new host has none
  EXPECT_TRUE(model.state.host_editor_open);
  f.click(836, 609);  // Cancel
  EXPECT_FALSE(model.state.host_editor_open);

  model.begin_edit_host(0);
  // A press inside the sheet released on the backdrop does not cancel.
  f.frame(uitest::at(300, 300));
  f.frame(uitest::press(300, 300));
  f.frame(uitest::release(100, 100));
  EXPECT_TRUE(model.state.host_editor_open);
  f.click(330, 609);  // Delete…
  EXPECT_FALSE(model.state.host_editor_open);
  EXPECT_TRUE(model.state.delete_host_confirm_open);
  EXPECT_EQ(model.state.delete_host_index, 0);
  EXPECT_FALSE(model.confirm_armed);

  model.state.delete_host_confirm_open = false;
  model.begin_edit_host(0);
  model.state.host_editor_connect_after_save = true;
  UiShellModel editing(state_with({row("a")}));
  editing.begin_edit_host(0);
  f.click(330, 609);  // no Delete in connect-after-save mode
  EXPECT_TRUE(model.state.host_editor_open);
  f.click(100, 100);  // the backdrop
  EXPECT_FALSE(model.state.host_editor_open);
}

TEST_F(HostEditor, ConfirmAndNamePromptCodes) {
  UiInput input;
  PanelList panels;
  GlyphList glyphs;
  std::vector<LayerBreak> breaks;
  std::string text;
  TextEditState edit;
  auto prompt = [&](const UiFrameInput& in) {
    input.begin_frame(in, UiNavKey::None);
    return draw_name_prompt(breaks, kWindow, "Rename", text, edit, *font, input, panels, glyphs);
  };
  auto click = [&](auto draw, float x, float y) {
    draw(uitest::at(x, y));
    draw(uitest::press(x, y));
    return draw(uitest::release(x, y));
  };
  // Sheet 420 x 196 at (430, 302): OK at (734, 440), Cancel at (630, 440).
  EXPECT_EQ(click(prompt, 780, 459), 0);  // empty text: OK ignored
  text = "new";
  EXPECT_EQ(click(prompt, 780, 459), 1);
  EXPECT_EQ(click(prompt, 676, 459), 2);
  EXPECT_EQ(click(prompt, 500, 330), 0);  // inside, off the buttons
  EXPECT_EQ(click(prompt, 10, 10), 2);

  auto confirm = [&](const UiFrameInput& in) {
    input.begin_frame(in, UiNavKey::None);
    return draw_confirm_sheet(breaks, kWindow, std::string(200, 'T'), "m", "Delete", *font, input,
                              panels, glyphs);
  };
  // Sheet 400 x 184 at (440, 308): action at (724, 434), Cancel at (620, 434).
  EXPECT_EQ(click(confirm, 770, 453), 1);
  EXPECT_EQ(click(confirm, 666, 453), 2);
}

// At the largest interface text size (20, the UI font at 34 px as the window
// sets it) the labels of the fixed-width buttons stay inside their buttons: the
// glyphs drawn in a button row all lie within one of the row's buttons.
TEST_F(HostEditor, ButtonLabelsStayInsideAtTheLargestTextSize) {
  korvel::render::FontAtlas ui_font;
  std::string error;
  ASSERT_TRUE(ui_font.init(korvel::render::default_ui_font_path(), {uitest::kCjk}, 24, error))
      << error;
  ui_font.set_pixel_size(34);
  ui_font.set_base_size(1.0f);

  struct Case {
    const char* name;
    std::function<void(PanelList&, GlyphList&)> draw;
    std::vector<UiRect>
        buttons;  // one row of buttons; glyphs centred from 12 px left of the first one on
  };
  std::vector<LayerBreak> breaks;
  UiInput input;
  std::string text = "name";
  TextEditState edit;
  UiShellModel model(state_with({}));
  model.begin_new_host();
  model.state.host_editor_connect_after_save = true;
  UiShellModel editing(state_with({row("a")}));
  editing.begin_edit_host(0);
  const std::vector<Case> cases = {
      {"confirm sheet",
       [&](PanelList& p, GlyphList& g) {
         draw_confirm_sheet(breaks, kWindow, "End this session?", "m", "Disconnect", ui_font, input,
                            p, g);
       },
       {{620, 434, 92, 38}, {724, 434, 92, 38}}},
      {"name prompt",
       [&](PanelList& p, GlyphList& g) {
         draw_name_prompt(breaks, kWindow, "Rename", text, edit, ui_font, input, p, g);
       },
       {{630, 440, 92, 38}, {734, 440, 92, 38}}},
      {"search bar",
       [&](PanelList& p, GlyphList& g) {
         draw_search_bar({0, 0, 800, 44}, "", false, true, input, ui_font, p, g);
       },
       {{724, 5, 76, 34}}},
      {"host editor",
       [&](PanelList& p, GlyphList& g) {
         draw_host_editor(kWindow, model, model.field_edit, ui_font, input, p, g);
       },
       {{750, 590, 92, 38}, {852, 590, 144, 38}}},
      {"host editor on a saved host",
       [&](PanelList& p, GlyphList& g) {
         draw_host_editor(kWindow, editing, editing.field_edit, ui_font, input, p, g);
       },
       {{284, 590, 96, 38}, {790, 590, 92, 38}, {892, 590, 104, 38}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PanelList panels;
    GlyphList glyphs;
    input.begin_frame(uitest::at(-100, -100), UiNavKey::None);
    c.draw(panels, glyphs);
    const UiRect& first = c.buttons.front();
    int seen = 0;
    for (const auto& q : glyphs) {
      const float cx = q.dest[0] + q.dest[2] / 2, cy = q.dest[1] + q.dest[3] / 2;
      if (cy < first.y || cy > first.y + first.h || cx < first.x - 12) continue;
      ++seen;
      bool inside = false;
      for (const UiRect& b : c.buttons)
        inside = inside || (q.dest[0] >= b.x - 0.5f && q.dest[0] + q.dest[2] <= b.x + b.w + 0.5f);
      EXPECT_TRUE(inside) << "glyph at x " << q.dest[0] << " width " << q.dest[2];
    }
    EXPECT_GT(seen, 0);
  }
}

// In the smallest window at the largest interface text size every tab of the host editor shows
// its whole name, in both languages: the fixed tab column cut "Authentication" short.
TEST_F(HostEditor, TabNamesStayWholeInTheSmallestWindowAtTheLargestTextSize) {
  korvel::render::FontAtlas ui_font;
  std::string error;
  ASSERT_TRUE(ui_font.init(korvel::render::default_ui_font_path(), {uitest::kCjk}, 24, error))
      << error;
  ui_font.set_pixel_size(34);
  ui_font.set_base_size(1.0f);
  struct Case {
    korvel::core::UiLanguage language;
    std::size_t glyphs;  // the six names' code points other than spaces
  } cases[] = {{korvel::core::UiLanguageEnglish, 10 + 14 + 8 + 8 + 8 + 5},
               {korvel::core::UiLanguageChinese, 2 + 2 + 2 + 2 + 3 + 2}};
  for (const Case& c : cases) {
    korvel::core::set_ui_language(c.language);
    UiShellModel model(state_with({}));
    model.begin_new_host();
    UiInput input;
    PanelList panels;
    GlyphList glyphs;
    input.begin_frame(uitest::at(-100, -100), UiNavKey::None);
    draw_host_editor({0, 0, 720, 480}, model, model.field_edit, ui_font, input, panels, glyphs);
    // The tab column ends at the 1 px line between it and the rows.
    float line_x = -1;
    for (const PanelInstance& p : panels)
      if (p.rect[2] == 1 && p.rect[3] > 200) line_x = p.rect[0];
    ASSERT_GT(line_x, 0);
    std::size_t n = 0;
    for (const auto& q : glyphs)
      if (q.dest[2] > 0 && q.dest[1] >= 100 && q.dest[0] + q.dest[2] <= line_x) ++n;
    EXPECT_EQ(n, c.glyphs) << "language " << c.language;
  }
  korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
}

}  // namespace

// A confirmation's message longer than its line runs on below instead of
// losing its middle: the English clear-history sentence and the name of what a
// delete removes are shown whole, inside the sheet and above its buttons.
TEST_F(HostEditor, ConfirmMessagesLongerThanALineAreShownWhole) {
  korvel::render::FontAtlas ui_font;
  std::string error;
  ASSERT_TRUE(ui_font.init(korvel::render::default_ui_font_path(), {uitest::kCjk}, 24, error))
      << error;
  const char* messages[] = {
      "All records will be removed. This cannot be undone.",
      "Delete production-database-eu-west-primary and all folder contents? This cannot be "
      "undone.",
      "确定删除 生产环境数据库主节点备份目录二零二六年十二月及目录内全部内容？此操作不可撤销。",
      "Delete a? This cannot be undone.",
  };
  std::vector<LayerBreak> breaks;
  UiInput input;
  // The 400 x 184 sheet is centred in the window; its buttons start at y 434.
  const UiRect sheet{440, 308, 400, 184};
  for (const char* message : messages) {
    SCOPED_TRACE(message);
    PanelList panels;
    GlyphList glyphs;
    input.begin_frame(uitest::at(-100, -100), UiNavKey::None);
    draw_confirm_sheet(breaks, kWindow, "T", message, "Delete", ui_font, input, panels, glyphs);
    std::size_t drawn = 0;
    for (const auto& q : glyphs) {
      const float cy = q.dest[1] + q.dest[3] / 2;
      if (cy < sheet.y + 50 || cy > sheet.y + 120) continue;  // the title and the buttons
      ++drawn;
      EXPECT_GE(q.dest[0], sheet.x + 24 - 0.5f);
      EXPECT_LE(q.dest[0] + q.dest[2], sheet.x + 376 + 0.5f);
      EXPECT_LE(q.dest[1] + q.dest[3], 434.0f);
    }
    std::size_t letters = 0;  // code points other than spaces
    for (const char* p = message; *p; ++p)
      if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80 && *p != ' ') ++letters;
    EXPECT_EQ(drawn, letters);
  }
}

namespace {

// The sheet in the smallest window (720 x 480): 688 x 448 at (16, 16), the rows' column from
// x 208.48, 471.52 wide, rows from y 100, the footer's line at y 394.
class SmallHostEditor : public HostEditor {
 protected:
  static constexpr UiRect kSmall{0, 0, 720, 480};
  static constexpr float kFooter = 394, kColumnLeft = 208.48f, kColumnRight = 680;
  hoststest::Frames small_frames(UiShellModel& model) {
    return hoststest::Frames(model, [this](UiShellModel& m, PanelList& p, GlyphList& g) {
      last = HostEditorAction::None;
      if (!m.state.host_editor_open) return;
      last = draw_host_editor(kSmall, m, m.field_edit, *font, m.input, p, g);
      apply_host_editor_action(m, last);
    });
  }
  // Nothing of the rows reaches into the 8 px above the footer's line.
  static void expect_rows_above_the_footer(const PanelList& panels, const char* what) {
    for (const PanelInstance& p : panels) {
      if (p.rect[0] < kColumnLeft || p.rect[0] >= kColumnRight) continue;
      const float top = p.rect[1], bottom = p.rect[1] + p.rect[3];
      EXPECT_FALSE(top < kFooter && bottom > kFooter - 8 + 0.5f)
          << what << ": a panel at " << p.rect[0] << "," << top << " " << p.rect[2] << "x"
          << p.rect[3];
    }
  }
};

}  // namespace

// The tabs whose rows are taller than a small window's sheet keep them above the footer and
// scroll them with the wheel: the jump host's key button, last, can be reached and clicked.
TEST_F(SmallHostEditor, TallTabsScrollAboveTheFooter) {
  UiShellModel model(state_with({}));
  auto f = small_frames(model);
  model.begin_new_host();
  model.state.host_form.auth_method = "publicKey";
  model.state.host_form.key_path = "/home/ann/.ssh/id_ed25519";
  model.state.host_form.uses_passphrase = true;
  model.set_host_editor_tab(1);
  f.frame(uitest::at(-1, -1));
  expect_rows_above_the_footer(f.panels, "authentication");

  model.state.host_form.jump_enabled = true;
  model.state.host_form.jump_auth_method = "publicKey";
  model.set_host_editor_tab(4);
  f.frame(uitest::at(-1, -1));
  expect_rows_above_the_footer(f.panels, "jump host");
  // Wheel notches over the rows until the key row's button stands whole above the footer.
  const PanelInstance* button = nullptr;
  for (int notch = 0; notch < 20 && !button; ++notch) {
    UiFrameInput wheel = uitest::at(400, 250);
    wheel.wheel_units = -40;
    f.frame(wheel);
    for (const PanelInstance& p : f.panels)
      if (p.rect[0] == kColumnRight - 92 && p.rect[2] == 92 && p.rect[3] == 32 &&
          p.rect[1] + 32 <= kFooter - 8)
        button = &p;
  }
  ASSERT_NE(button, nullptr) << "the key row's button never came into view";
  const float y = button->rect[1] + 16;
  f.frame(uitest::at(kColumnRight - 46, y));
  f.frame(uitest::press(kColumnRight - 46, y));
  f.frame(uitest::release(kColumnRight - 46, y));
  EXPECT_EQ(last, HostEditorAction::ChooseJumpKey);
  expect_rows_above_the_footer(f.panels, "jump host, scrolled");
}
