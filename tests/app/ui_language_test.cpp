/*
 * Pins how the startup language is chosen and how interface texts are looked up. The locale
 * variables give a system language, which `pick_startup_language` then weighs against a saved
 * preference and an override. The chosen language is state of the whole process, so the lookup
 * tests set it themselves before they read any text.
 */
#include "app/core/ui_language.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/temp_home.h"

namespace {

// Null and "" differ here: null removes the variable, while "" leaves it set but empty, which the
// detection must pass over.
void set_or_unset(const char* name, const char* value) {
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

// The order is LC_ALL, LC_MESSAGES, LANG, and the first non-empty value settles it even when it is
// not Chinese: "C" in LC_ALL gives English although LANG is zh_CN. The match is case-sensitive, so
// "ZH_CN" is English. With nothing set, or all three empty, the result is Chinese.
TEST(DetectSystemLanguage, FirstNonEmptyVariableDecides) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    int expected;
  } cases[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", korvel::core::UiLanguageChinese},
      {"C", nullptr, "zh_CN.UTF-8", korvel::core::UiLanguageEnglish},
      {"", nullptr, "en_US.UTF-8", korvel::core::UiLanguageEnglish},
      {nullptr, nullptr, "ZH_CN", korvel::core::UiLanguageEnglish},
      {nullptr, nullptr, nullptr, korvel::core::UiLanguageChinese},
      {"", "", "", korvel::core::UiLanguageChinese},
      {nullptr, "en_GB", "zh_TW", korvel::core::UiLanguageEnglish},
      {"", "zh_HK", "en_US", korvel::core::UiLanguageChinese},
  };
  for (const Case& c : cases) {
    qmtest::TempHome home;
    set_or_unset("LC_ALL", c.lc_all);
    set_or_unset("LC_MESSAGES", c.lc_messages);
    set_or_unset("LANG", c.lang);
    EXPECT_EQ(korvel::core::detect_system_language(), c.expected)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

// A preference counts when it is exactly "en" or "zh"; "EN" and "zh-CN" fall through to the system
// language. The variable is looser, since "english" and "e" both mean English, but "x", "Z" and ""
// are ignored and leave the choice to the preference.
TEST(PickStartupLanguage, VariableBeatsPreferenceBeatsLocale) {
  constexpr int en = korvel::core::UiLanguageEnglish, zh = korvel::core::UiLanguageChinese;
  struct Case {
    int system;
    const char* preference;
    const char* korvel_lang;
    int expected;
  } cases[] = {
      {zh, "", nullptr, zh},   {en, "", nullptr, en},     {zh, "en", nullptr, en},
      {en, "zh", nullptr, zh}, {zh, "EN", nullptr, zh},   {en, "zh-CN", nullptr, en},
      {en, "en", "zh", zh},    {zh, "zh", "english", en}, {en, "en", "x", en},
      {zh, "en", "", en},      {en, "", "Z", en},         {zh, "", "e", en},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(korvel::core::pick_startup_language(c.system, c.preference, c.korvel_lang),
              c.expected)
        << c.system << " '" << c.preference << "' " << (c.korvel_lang ? c.korvel_lang : "(unset)");
  }
}

TEST(UiLanguage, ToggleAndLookup) {
  korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
  EXPECT_STREQ(korvel::core::translate_ui_text(korvel::core::UiTextNavHosts), "Hosts");
  EXPECT_STREQ(korvel::core::translate_ui_text(korvel::core::UiTextColumnHosts), "Hosts");
  EXPECT_STREQ(korvel::core::translate_ui_text(korvel::core::UiTextConnectionHistoryTitle),
               "Connection history");
  EXPECT_FALSE(korvel::core::ui_language_is_chinese());

  korvel::core::toggle_ui_language();
  EXPECT_EQ(korvel::core::get_ui_language(), korvel::core::UiLanguageChinese);
  // Literal ids pin the row order of the table: a row inserted before them would make these
  // lookups return a neighbour's text. Ids 0 and 17 also need separate Chinese texts.
  EXPECT_STREQ(korvel::core::translate_ui_text(0), "远程主机");
  EXPECT_STREQ(korvel::core::translate_ui_text(17), "主机");
  EXPECT_STREQ(korvel::core::translate_ui_text(3), "命令历史");
  EXPECT_STREQ(korvel::core::translate_ui_text(68), "连接历史");
  EXPECT_STREQ(korvel::core::translate_ui_text(50), "留空＝保留已存密码");
  korvel::core::toggle_ui_language();
  EXPECT_EQ(korvel::core::get_ui_language(), korvel::core::UiLanguageEnglish);

  // Any value other than 1 shows English, and only 0 toggles to Chinese.
  korvel::core::set_ui_language(7);
  EXPECT_STREQ(korvel::core::translate_ui_text(9), "Quick connect: ssh user@hostname -p port");
  korvel::core::toggle_ui_language();
  EXPECT_EQ(korvel::core::get_ui_language(), korvel::core::UiLanguageEnglish);

  // Ids just outside both ends of the table give an empty string, not null, which EXPECT_STREQ
  // would tell apart.
  EXPECT_STREQ(korvel::core::translate_ui_text(-1), "");
  EXPECT_STREQ(korvel::core::translate_ui_text(korvel::core::UiTextCount), "");
}

TEST(UiLanguage, EveryRowHasBothTexts) {
  // A row added with one translation left empty fails here, and the printed id names it.
  for (int lang : {korvel::core::UiLanguageEnglish, korvel::core::UiLanguageChinese}) {
    korvel::core::set_ui_language(lang);
    for (int id = 0; id < korvel::core::UiTextCount; ++id)
      EXPECT_GT(std::strlen(korvel::core::translate_ui_text(id)), 0u) << id;
  }
  korvel::core::set_ui_language(korvel::core::UiLanguageChinese);
  EXPECT_STREQ(korvel::core::translate_ui_text(9), "快速连接：ssh 用户@主机 -p 端口");
  EXPECT_STREQ(korvel::core::translate_ui_text(67), "无");
  korvel::core::set_ui_language(korvel::core::UiLanguageEnglish);
  EXPECT_STREQ(korvel::core::translate_ui_text(38), "+ Add forward");
  EXPECT_STREQ(korvel::core::translate_ui_text(56), "Keep-alive (s)");
}

}  // namespace
