// The keychain page and the Add key sheet without a window: the sheet's model
// (checks, Tab order, typing), the summaries, the page widths, and clicks on the
// page drawn by the main view, checked through the requests and state they leave.

#include "ui/screens/keychain_page.h"

#include "app/core/ui_language.h"
#include "native/ssh_keys.h"
#include "tests/support/temp_home.h"
#include "tests/ui/screens/main_view_page_util.h"
#include "tests/ui/ui_test_util.h"
#include "ui/dialogs/list_sheets.h"
#include "ui/screens/main_view.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

using namespace korvel::ui;
using korvel::native::IdentityKind;
using korvel::native::KeyItem;
using uitest::at;
using uitest::press;
using uitest::release;

KeyItem key(const std::string& name, IdentityKind kind, const std::string& path = "/k/x") {
  KeyItem k;
  k.name = name;
  k.type_label = "Ed25519";
  k.public_key = "ssh-ed25519 AAAA " + name;
  k.install_command = "install " + name;
  k.private_key_path = path;
  k.kind = kind;
  return k;
}

// [SECTION] Summaries and the sheet's model

TEST(KeySheet, SummaryCutsOnACharacterBoundaryAndCountsLines) {
  struct Case {
    std::string text, summary;
  } cases[] = {
      {"", ""},
      {std::string(30, 'a'), std::string(30, 'a')},
      {std::string(31, 'a'), std::string(30, 'a') + "…"},
      {"ls\n-la\n", "ls  (3 行)"},
      {"one line\r\nsecond", "one line  (2 行)"},
      // 29 ASCII bytes and a 3-byte character straddling byte 30: the cut
      // falls before the character, never inside it.
      {std::string(29, 'a') + "中文", std::string(29, 'a') + "…"},
      // Ten 3-byte characters fill exactly 30 bytes.
      {"中文中文中文中文中文中", "中文中文中文中文中文…"},
  };
  for (const Case& c : cases) EXPECT_EQ(summarize_pasted_text(c.text), c.summary) << c.text;
}

TEST(KeySheet, SaveNeedsTheTextsOfItsMode) {
  struct Case {
    bool certificate;
    const char *priv, *pub, *cert;
    bool saves;
  } cases[] = {
      {false, "", "ssh-ed25519 AAAA p", "", true},
      {false, "-----BEGIN OPENSSH PRIVATE KEY-----", "", "", true},
      {false, "", "", "cert", false},
      {false, "", "", "", false},
      {true, "", "", "ssh-ed25519-cert-v01@openssh.com AAAA", true},
      {true, "priv", "pub", "", false},
  };
  for (const Case& c : cases) {
    UiShellModel model{UiShellState{}};
    model.state.open_key_sheet();
    model.state.key_sheet_certificate = c.certificate;
    model.state.key_label = "label";
    model.state.key_private_key = c.priv;
    model.state.key_public_key = c.pub;
    model.state.key_certificate = c.cert;
    model.submit_key_sheet();
    KeySaveRequest request;
    EXPECT_EQ(model.take_save_key(request), c.saves) << c.priv << c.pub << c.cert;
    EXPECT_EQ(model.state.key_sheet_open, !c.saves);
    if (c.saves) {
      EXPECT_EQ(request.label, "label");
      EXPECT_EQ(request.private_key, c.priv);
      EXPECT_EQ(request.public_key, c.pub);
      EXPECT_EQ(request.certificate, c.cert);
      EXPECT_EQ(request.certificate_mode, c.certificate);
      // The sheet no longer holds the private key; the other texts stay.
      EXPECT_EQ(model.state.key_private_key, "");
      EXPECT_EQ(model.state.key_label, "label");
      EXPECT_FALSE(model.take_save_key(request));
    }
  }
}

TEST(KeySheet, TabOrderPerModeAndTypingIntoTheFocusedField) {
  UiShellModel model{UiShellState{}};
  UiShellState& s = model.state;
  s.open_key_sheet();
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    order.push_back(s.key_sheet_focus);
    model.key_sheet_next_field();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 0}));

  s.key_sheet_certificate = true;
  s.key_sheet_focus = 0;
  order.clear();
  for (int i = 0; i < 4; ++i) {
    order.push_back(s.key_sheet_focus);
    model.key_sheet_next_field();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 3, 0, 3}));

  // The label drops control bytes; key texts keep their line breaks.
  s.key_sheet_certificate = false;
  s.key_sheet_focus = 0;
  model.key_sheet_insert("a\tb\nc");
  EXPECT_EQ(s.key_label, "abc");
  s.key_sheet_focus = 1;
  model.key_sheet_insert("line1\r\nline2\n");
  EXPECT_EQ(s.key_private_key, "line1\r\nline2\n");
  s.key_sheet_focus = 0;
  model.key_sheet_insert("中");
  model.key_sheet_backspace();
  EXPECT_EQ(s.key_label, "abc");
  model.key_sheet_backspace();
  EXPECT_EQ(s.key_label, "ab");

  // Closing wipes the private key; reopening empties everything.
  model.close_key_sheet();
  EXPECT_FALSE(s.key_sheet_open);
  EXPECT_EQ(s.key_private_key, "");
  EXPECT_EQ(s.key_label, "ab");
  s.open_key_sheet();
  EXPECT_EQ(s.key_label, "");
}

// The summaries the sheet draws are kept between frames; every change of a
// text, also one that keeps its length, shows in the next one.
TEST(KeySheet, KeptSummariesFollowEveryChangeOfTheTexts) {
  UiShellModel model{UiShellState{}};
  UiShellState& s = model.state;
  const auto check = [&](const char* step) {
    EXPECT_EQ(model.key_sheet_summary(1), summarize_pasted_text(s.key_private_key)) << step;
    EXPECT_EQ(model.key_sheet_summary(2), summarize_pasted_text(s.key_public_key)) << step;
    EXPECT_EQ(model.key_sheet_summary(3), summarize_pasted_text(s.key_certificate)) << step;
  };
  s.open_key_sheet();
  check("opened");
  s.key_sheet_focus = 3;
  model.key_sheet_insert("ab");
  check("typed");
  model.key_sheet_backspace();
  model.key_sheet_insert("c");
  EXPECT_EQ(model.key_sheet_summary(3), "ac");
  model.key_sheet_append_certificate("\nmore");
  EXPECT_EQ(model.key_sheet_summary(3), "ac  (2 行)");
  s.key_sheet_focus = 1;
  model.key_sheet_insert("-----BEGIN OPENSSH PRIVATE KEY-----\n");
  check("private key");
  model.close_key_sheet();
  check("closed");
  s.open_key_sheet();
  check("reopened");
  s.key_public_key = "ssh-ed25519 AAAA set\n";
  check("set directly");
}

TEST(KeySheet, KeyRowsAppendSelectAndRemoveKeepingTheExpandedKey) {
  UiShellModel model{UiShellState{}};
  UiShellState& s = model.state;
  s.biometric_sheet_open = true;
  model.append_key_row(key("a", IdentityKind::Key));
  model.append_key_row(key("b", IdentityKind::Key));
  model.append_key_row(key("c", IdentityKind::Key));
  EXPECT_EQ(s.selected_key, 2);
  EXPECT_FALSE(s.biometric_sheet_open);
  s.expanded_key = 2;
  model.remove_key_row(0);
  EXPECT_EQ(s.expanded_key, 1);
  EXPECT_EQ(s.selected_key, -1);
  model.remove_key_row(5);
  EXPECT_EQ(s.keys.size(), 2u);
  model.remove_key_row(1);
  EXPECT_EQ(s.expanded_key, -1);
}

TEST(KeySheet, PageWidthsFollowTheSheets) {
  UiShellState s;
  struct Case {
    bool key_sheet, bio_sheet;
    float content, sheet, available, page;
  } cases[] = {
      {false, false, 1020, 0, 1020, 880}, {false, false, 600, 0, 600, 600},
      {true, false, 1020, 380, 640, 640}, {false, true, 1020, 340, 680, 680},
      {true, true, 1600, 380, 1220, 880},
  };
  for (const Case& c : cases) {
    s.key_sheet_open = c.key_sheet;
    s.biometric_sheet_open = c.bio_sheet;
    const KeychainWidths w = keychain_widths(s, c.content);
    EXPECT_FLOAT_EQ(w.sheet, c.sheet);
    EXPECT_FLOAT_EQ(w.available, c.available);
    EXPECT_FLOAT_EQ(w.page, c.page);
  }
}

// [SECTION] The page drawn by the main view

// Content rect of a sidebar page at 1280 x 800: (236, 64, 1020, 708).
constexpr float kX = 236, kY = 64;

class KeychainPage : public uitest::MainViewPage {
 protected:
  void SetUp() override {
    MainViewPage::SetUp();
    model.state.page = UiPage::Keychain;
  }
  float width(const char* label) { return measure_text(*font, label, false, false, 0.58f); }
  // The centre of segment i of the segmented control.
  float segment_x(int i) {
    const char* labels[] = {"Keys", "Certificates", "Built-in key", "FIDO2"};
    float x = kX + 2;
    for (int k = 0; k < i; ++k) x += width(labels[k]) + 28;
    return x + (width(labels[i]) + 28) / 2;
  }
  // The action button's centre for a page of 880.
  float action_x(const char* label, bool chevron) {
    const float w = width(label) + 30 + (chevron ? 32 : 14);
    return kX + 880 - w / 2;
  }
};

TEST_F(KeychainPage, EmptySegmentDrawsNoCardAndTheAddMenuLeavesRequests) {
  frame(at(0, 0));
  const std::size_t empty_panels = panels.size();
  EXPECT_GT(glyphs.size(), 0u);
  // One key adds a row and its card.
  model.state.keys = {key("a", IdentityKind::Key)};
  frame(at(0, 0));
  EXPECT_GT(panels.size(), empty_panels);
  model.state.keys.clear();

  click(action_x("Add", true), kY + 19);
  EXPECT_EQ(model.state.key_add_menu, 0);
  // Items at (max(x + 880 - 196, x) + 5, y + 45 + 30 i).
  click(kX + 880 - 196 + 90, kY + 45 + 15);
  EXPECT_EQ(model.state.key_add_menu, -1);
  EXPECT_TRUE(model.take_generate_ed25519_key());

  click(action_x("Add", true), kY + 19);
  click(kX + 880 - 196 + 90, kY + 45 + 30 + 15);
  EXPECT_TRUE(model.state.key_sheet_open);
  EXPECT_FALSE(model.state.key_sheet_certificate);
  EXPECT_EQ(model.state.key_sheet_focus, 0);

  // A click beside the open menu only closes it.
  model.state.key_sheet_open = false;
  click(action_x("Add", true), kY + 19);
  click(kX + 300, kY + 400);
  EXPECT_EQ(model.state.key_add_menu, -1);
  EXPECT_FALSE(model.take_generate_ed25519_key());
}

TEST_F(KeychainPage, SegmentActionsAndSwitchingClosesTheMenuAndCollapses) {
  model.state.keys = {key("a", IdentityKind::Key)};
  model.state.expanded_key = 0;
  model.state.key_add_menu = 0;
  click(segment_x(1), kY + 19);  // the backdrop takes this click: menu closes first
  click(segment_x(1), kY + 19);
  EXPECT_EQ(model.state.keychain_tab, 1);
  EXPECT_EQ(model.state.key_add_menu, -1);
  EXPECT_EQ(model.state.expanded_key, -1);

  click(action_x("Add certificate", false), kY + 19);
  EXPECT_TRUE(model.state.key_sheet_open);
  EXPECT_TRUE(model.state.key_sheet_certificate);
  EXPECT_EQ(model.state.key_sheet_focus, 3);
  // Save with no certificate: the sheet stays, no request. Buttons at the
  // sheet's bottom: y = 64 + 708 - 52, Save's right edge at 1256 - 20.
  click(1256 - 20 - 30, kY + 708 - 52 + 16);
  EXPECT_TRUE(model.state.key_sheet_open);
  KeySaveRequest request;
  EXPECT_FALSE(model.take_save_key(request));
  model.state.key_certificate = "ssh-ed25519-cert-v01@openssh.com AAAA";
  click(1256 - 20 - 30, kY + 708 - 52 + 16);
  EXPECT_FALSE(model.state.key_sheet_open);
  ASSERT_TRUE(model.take_save_key(request));
  EXPECT_TRUE(request.certificate_mode);

  click(segment_x(2), kY + 19);
  click(action_x("Generate key", false), kY + 19);
  EXPECT_TRUE(model.state.biometric_sheet_open);
  // Generate: right-aligned 20 inside the sheet at cy + 140, cy = y + 134
  // unless the text runs lower.
  const float sx = 1256 - 340;
  bool generated = false;
  for (float y = kY + 274; y < kY + 420 && !generated; y += 8) {
    click(sx + 340 - 40, y);
    generated = model.take_generate_biometric_key();
  }
  EXPECT_TRUE(generated);

  click(sx + 340 - 29, kY + 29);  // the sheet's close button
  EXPECT_FALSE(model.state.biometric_sheet_open);
  click(segment_x(3), kY + 19);
  click(action_x("Generate FIDO2 key", false), kY + 19);
  EXPECT_TRUE(model.take_generate_fido2_key());
}

TEST_F(KeychainPage, RowsExpandOneAtATimeAndTheirButtonsLeaveRequests) {
  qmtest::TempHome home;
  model.state.keys = {key("a", IdentityKind::Key), key("cert", IdentityKind::Certificate),
                      key("b", IdentityKind::Key)};
  // Rows of segment 0 from y + 78: "a" then "b".
  click(kX + 300, kY + 78 + 28);
  EXPECT_EQ(model.state.expanded_key, 0);
  // Expanded below row "a" (public key, path and command are one line each):
  // the buttons stand at y = 142 + 56 + 22 + 34 + 10 + 18 + 6 + 22 + 34 + 12.
  const float by = kY + 78 + 56 + 22 + 34 + 10 + 18 + 6 + 22 + 34 + 12 + 15;
  const float tx = kX + 60;
  click(tx + (width("Copy command") + 28) / 2, by);
  EXPECT_EQ(model.take_copy_text(), "install a");
  const float key_x = tx + width("Copy command") + 28 + 8;
  click(key_x + 10, by);
  EXPECT_EQ(model.take_copy_text(), "ssh-ed25519 AAAA a");
  const float delete_x = key_x + width("Copy key") + 28 + 8;
  click(delete_x + 10, by);
  EXPECT_EQ(model.take_delete_key(), 0);  // its files stay on disk: no question
  EXPECT_FALSE(model.state.key_delete_confirm_open);

  // The second row starts 46 below the buttons' top; clicking it collapses the first.
  click(kX + 300, by - 15 + 46 + 28);
  EXPECT_EQ(model.state.expanded_key, 2);
  click(kX + 300, kY + 78 + 56 + 28);
  EXPECT_EQ(model.state.expanded_key, -1);
}

TEST_F(KeychainPage, DeletingTheBuiltinKeyAsksFirst) {
  qmtest::TempHome home;
  model.state.keys = {
      key("SSH key", IdentityKind::BuiltIn, korvel::native::resolve_builtin_key_path())};
  model.state.keychain_tab = 2;
  click(kX + 300, kY + 78 + 28);
  ASSERT_EQ(model.state.expanded_key, 0);
  // The key path line wraps at the column width: find the Delete button by trying.
  const float tx = kX + 60;
  const float delete_x = tx + width("Copy command") + 28 + 8 + width("Copy key") + 28 + 8 + 10;
  for (float y = kY + 300; y < kY + 420 && !model.state.key_delete_confirm_open; y += 6)
    click(delete_x, y);
  ASSERT_TRUE(model.state.key_delete_confirm_open);
  EXPECT_EQ(model.take_delete_key(), -1);
  // Confirm sheet 400 x 184 centred in 1280 x 800: Delete at (724, 434, 92, 38).
  click(770, 453);
  EXPECT_FALSE(model.state.key_delete_confirm_open);
  EXPECT_EQ(model.take_delete_key(), 0);

  // Esc-like close and Cancel leave no request.
  model.state.key_delete_confirm_open = true;
  model.state.key_delete_index = 0;
  model.state.key_delete_path = model.state.keys[0].private_key_path;
  EXPECT_TRUE(model.close_top_overlay());
  EXPECT_FALSE(model.state.key_delete_confirm_open);
  EXPECT_EQ(model.take_delete_key(), -1);
}

}  // namespace

// In the smallest window (720 x 480) the Add key and Add certificate sheets keep their buttons
// above the status bar, in both languages, and Save there saves.
// In the smallest window at every interface text size the segmented control
// and the action button beside it keep their texts apart: the control drawn
// at its full width ran under the button, and their labels overlapped.
TEST_F(KeychainPage, SegmentsAndActionStayApartInTheSmallestWindow) {
  view_w = 720;
  view_h = 480;
  // Interface text sizes 11, 14, 17 and 20.
  each_size_and_language({19, 24, 29, 34}, [&](int px, bool chinese) {
    for (const std::int32_t tab : {0, 1, 2, 3}) {
      model.state.keychain_tab = tab;
      frame(at(-1, -1));
      std::vector<korvel::render::GlyphQuad> row;
      for (const korvel::render::GlyphQuad& q : glyphs) {
        const float mid = q.dest[1] + q.dest[3] / 2;
        if (mid >= kY + 4 && mid < kY + 34 && q.dest[2] > 0 && q.dest[0] >= kX) row.push_back(q);
      }
      std::sort(row.begin(), row.end(),
                [](const auto& a, const auto& b) { return a.dest[0] < b.dest[0]; });
      ASSERT_FALSE(row.empty());
      for (std::size_t i = 1; i < row.size(); ++i)
        EXPECT_LE(row[i - 1].dest[0] + row[i - 1].dest[2], row[i].dest[0] + 1.0f)
            << "px " << px << " zh " << chinese << " tab " << tab << " glyph " << i;
      EXPECT_LE(row.back().dest[0] + row.back().dest[2], 720 - 24 + 1.0f) << px;
    }
  });
}

// The empty states of every segment stay inside the page in the smallest window at every
// interface text size, in both languages: the built-in key's description, drawn on one line,
// ran over both edges of the page.
TEST_F(KeychainPage, EmptyStatesStayInsideThePageInTheSmallestWindow) {
  view_w = 720;
  view_h = 480;
  const float right = 720 - 24;
  // The smallest and largest interface text sizes.
  each_size_and_language({19, 34}, [&](int px, bool chinese) {
    for (const std::int32_t tab : {0, 1, 2, 3}) {
      model.state.keychain_tab = tab;
      frame(at(-1, -1));
      int below_row = 0;
      for (const korvel::render::GlyphQuad& q : glyphs) {
        // Below the segment row; the sidebar's own labels end at its edge (212).
        if (q.dest[1] < kY + 40 || q.dest[2] <= 0 || q.dest[0] + q.dest[2] <= 212) continue;
        ++below_row;
        EXPECT_GE(q.dest[0], kX) << "px " << px << " zh " << chinese << " tab " << tab;
        EXPECT_LE(q.dest[0] + q.dest[2], right)
            << "px " << px << " zh " << chinese << " tab " << tab;
      }
      EXPECT_GT(below_row, 0) << "px " << px << " zh " << chinese << " tab " << tab;
    }
  });
}

// With a sheet open in the smallest window the page keeps inside its content rect and its
// segment row keeps its texts apart: the action button, right-aligned to the little room the
// sheet leaves, landed on the segments and out over the sidebar, and so did the empty state's
// title.
TEST_F(KeychainPage, SheetsInTheSmallestWindowKeepThePageOffTheSidebar) {
  view_w = 720;
  view_h = 480;
  const float sidebar_right = 212;
  each_size_and_language({19, 34}, [&](int px, bool chinese) {
    for (const bool builtin_sheet : {false, true}) {
      model.state.key_sheet_open = !builtin_sheet;
      model.state.biometric_sheet_open = builtin_sheet;
      const float sheet_left = 720 - 24 - (builtin_sheet ? 340 : 380);
      for (const std::int32_t tab : {0, 1, 2, 3}) {
        model.state.keychain_tab = tab;
        frame(at(-1, -1));
        const std::string where = "px " + std::to_string(px) + " zh " + std::to_string(chinese) +
                                  " builtin sheet " + std::to_string(builtin_sheet) + " tab " +
                                  std::to_string(tab);
        std::vector<korvel::render::GlyphQuad> row;
        for (const korvel::render::GlyphQuad& q : glyphs) {
          if (q.dest[2] <= 0 || q.dest[1] < kY) continue;
          EXPECT_FALSE(q.dest[0] < kX && q.dest[0] + q.dest[2] > sidebar_right) << where;
          const float mid = q.dest[1] + q.dest[3] / 2;
          if (mid >= kY + 4 && mid < kY + 34 && q.dest[0] >= kX && q.dest[0] < sheet_left)
            row.push_back(q);
        }
        std::sort(row.begin(), row.end(),
                  [](const auto& a, const auto& b) { return a.dest[0] < b.dest[0]; });
        for (std::size_t i = 1; i < row.size(); ++i)
          EXPECT_LE(row[i - 1].dest[0] + row[i - 1].dest[2], row[i].dest[0] + 1.0f) << where;
      }
    }
  });
  model.state.key_sheet_open = model.state.biometric_sheet_open = false;
}

// The Add menu shows both its items whole at every interface text size, in both languages:
// at a fixed width the largest size cut them to "Generate new…" and "Import identit…".
TEST_F(KeychainPage, AddMenuItemsStayWholeAtEveryTextSize) {
  view_w = 720;
  view_h = 480;
  struct Label {
    const char* text;
    std::size_t glyphs;  // drawn code points other than spaces
  };
  each_size_and_language({19, 34}, [&](int px, bool chinese) {
    const Label items[2] = {chinese ? Label{"生成新密钥", 5} : Label{"Generate new key", 14},
                            chinese ? Label{"导入身份…", 5} : Label{"Import identity…", 15}};
    model.state.keychain_tab = 0;
    model.state.key_add_menu = 0;
    frame(at(-1, -1));
    for (int i = 0; i < 2; ++i) {
      const float top = kY + 45 + 30.0f * i;
      std::size_t n = 0;
      for (const korvel::render::GlyphQuad& q : glyphs) {
        const float mid = q.dest[1] + q.dest[3] / 2;
        if (q.dest[2] > 0 && mid >= top && mid < top + 30 && q.dest[0] + q.dest[2] > 212) {
          ++n;
          EXPECT_LE(q.dest[0] + q.dest[2], 720.0f) << items[i].text << " px " << px;
        }
      }
      EXPECT_EQ(n, items[i].glyphs) << items[i].text << " px " << px;
    }
  });
  model.state.key_add_menu = -1;
}

// An expanded key in the narrowest page at the largest interface text size keeps its buttons
// inside the card, in both languages: side by side the third ran out past the page's edge.
TEST_F(KeychainPage, ExpandedKeyButtonsStayInsideTheNarrowestPage) {
  view_w = 720;
  view_h = 1000;  // tall enough that nothing scrolls
  const float right = 720 - 24;
  KeyItem k = key("laptop", IdentityKind::Key);
  k.public_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPdcGHYIjKKX9mVzpbIHe laptop";
  k.install_command =
      "mkdir -p ~/.ssh && printf '%s\\n' '" + k.public_key + "' >> ~/.ssh/authorized_keys";
  model.state.keys = {k};
  model.state.keychain_tab = 0;
  model.state.expanded_key = 0;
  each_size_and_language({19, 34}, [&](int px, bool chinese) {
    frame(at(-1, -1));
    int inside = 0;
    for (const korvel::render::GlyphQuad& q : glyphs) {
      if (q.dest[2] <= 0 || q.dest[0] + q.dest[2] <= 212 || q.dest[1] < kY) continue;
      ++inside;
      EXPECT_LE(q.dest[0] + q.dest[2], right)
          << "px " << px << " zh " << chinese << " at " << q.dest[0] << "," << q.dest[1];
    }
    EXPECT_GT(inside, 0);
    for (const PanelInstance& p : panels) {
      if (p.rect[0] >= kX && p.rect[1] >= kY) {
        EXPECT_LE(p.rect[0] + p.rect[2], right + 0.5f) << "px " << px << " zh " << chinese;
      }
    }
  });
}

TEST_F(KeychainPage, AddKeySheetSavesInTheSmallestWindow) {
  view_w = 720;
  view_h = 480;
  const float bottom = 480 - 28;  // the status bar's top
  const float save_x = 720 - 24 - 20 - 88;  // Save: 88 wide, 20 in from the sheet's right edge
  for (const bool chinese : {false, true}) {
    korvel::core::set_ui_language(chinese ? korvel::core::UiLanguageChinese
                                          : korvel::core::UiLanguageEnglish);
    for (const bool certificate : {false, true}) {
      const std::string what =
          std::string(certificate ? "certificate" : "key") + (chinese ? " zh" : " en");
      model.state.open_key_sheet();
      model.state.key_sheet_certificate = certificate;
      model.state.key_public_key = "ssh-ed25519 AAAA p";
      model.state.key_certificate = "ssh-ed25519-cert-v01@openssh.com AAAA";
      frame(at(-1, -1));
      const PanelInstance* save = nullptr;
      for (const PanelInstance* p : sheet_panels(720 - 24 - 380)) {
        EXPECT_LE(p->rect[1] + p->rect[3], bottom + 0.5f) << what;
        if (p->rect[0] == save_x && p->rect[2] == 88 && p->rect[3] == 32) save = p;
      }
      ASSERT_NE(save, nullptr) << what;
      click(save_x + 44, save->rect[1] + 16);
      KeySaveRequest request;
      EXPECT_TRUE(model.take_save_key(request)) << what;
      EXPECT_FALSE(model.state.key_sheet_open) << what;
    }
  }
  korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
}

// The Add key sheet over a narrow keychain page covers the page: the segment labels and the empty
// state's texts under the sheet belong to an earlier layer than the sheet instead of showing
// through it.
TEST_F(KeychainPage, AddKeySheetCoversThePageInTheSmallestWindow) {
  view_w = 720;
  view_h = 480;
  auto layer_of = [&](auto count_of, std::size_t index) {
    int n = 0;
    for (const LayerBreak& b : model.layer_breaks)
      if (count_of(b) <= index) ++n;
    return n;
  };
  model.state.open_key_sheet();
  const float left = 720 - 24 - 380;
  frame(at(-1, -1));
  std::size_t sheet_panel = panels.size();
  for (std::size_t i = 0; i < panels.size() && sheet_panel == panels.size(); ++i)
    if (panels[i].rect[0] == left && panels[i].rect[1] == kY) sheet_panel = i;
  ASSERT_LT(sheet_panel, panels.size());
  const int sheet_layer = layer_of([](const LayerBreak& b) { return b.panel_count; }, sheet_panel);
  int covered = 0;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    // The page's glyphs that run from left of the sheet in under it.
    if (glyphs[i].dest[0] >= left || glyphs[i].dest[0] + glyphs[i].dest[2] <= left ||
        glyphs[i].dest[1] < kY)
      continue;
    ++covered;
    EXPECT_LT(layer_of([](const LayerBreak& b) { return b.glyph_count; }, i), sheet_layer)
        << "glyph " << i;
  }
  EXPECT_GT(covered, 0);
}
