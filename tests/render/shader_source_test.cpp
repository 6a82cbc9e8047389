// The renderers' GLSL sources are valid GLSL 330 and their two stages link, for
// the reference compiler (glslangValidator), checked without a display.

#include "render/framebuffer_renderer.h"
#include "render/text_grid_renderer.h"
#include "render/ui_renderer.h"
#include "render/ui_text_renderer.h"
#include "tests/support/fixture_util.h"
#include "tests/support/sshd_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(ShaderSources, CompileAndLinkWithTheReferenceCompiler) {
  struct Case {
    const char* name;
    const char* vertex;
    const char* fragment;
  } cases[] = {
      {"panel", korvel::render::UiRenderer::vertex_source(),
       korvel::render::UiRenderer::fragment_source()},
      {"frame", korvel::render::FramebufferRenderer::vertex_source(),
       korvel::render::FramebufferRenderer::fragment_source()},
      {"text", korvel::render::UiTextRenderer::vertex_source(),
       korvel::render::UiTextRenderer::fragment_source()},
      {"grid", korvel::render::TextGridRenderer::vertex_source(),
       korvel::render::TextGridRenderer::fragment_source()},
  };
  const std::string dir = qmtest::make_temp_dir("qm-glsl");
  ASSERT_FALSE(dir.empty());
  for (const Case& c : cases) {
    // The stage comes from the file suffix; -l links the two stages.
    const std::string vert = dir + "/" + c.name + ".vert", frag = dir + "/" + c.name + ".frag";
    std::ofstream(vert) << c.vertex;
    std::ofstream(frag) << c.fragment;
    std::string out;
    EXPECT_EQ(qmtest::run_command({"glslangValidator", "-l", vert, frag}, &out), 0)
        << c.name << ":\n"
        << out;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
