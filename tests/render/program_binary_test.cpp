// Linked programs kept between runs: loaded only for their own sources, and
// built from source when the file is damaged, cut or another program's.
//
// Mesa offers program binaries only with its shader cache on, so this process
// keeps the cache in a folder of its own instead of the harness's "no cache".

#include "render/gl_program.h"
#include "tests/support/fixture_util.h"
#include "tests/support/gl/gl_harness.h"
#include "tests/support/temp_home.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

class MesaCacheFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = qmtest::make_temp_dir("qmtest-mesa-cache");
    ASSERT_FALSE(dir_.empty());
    ::setenv("MESA_SHADER_CACHE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
};

const auto* const kMesaCache = ::testing::AddGlobalTestEnvironment(new MesaCacheFolder);

// Draws a full-target triangle with `program`, its uniform `level` at 1, and
// returns the middle pixel.
qmtest::Rgba draw_middle_pixel(GLuint program) {
  qmtest::OffscreenTarget target(8, 8);
  EXPECT_TRUE(target.ok());
  target.clear(0, 0, 0, 1);
  GLuint vertex_array = 0;
  glGenVertexArrays(1, &vertex_array);
  glBindVertexArray(vertex_array);
  glUseProgram(program);
  const GLint level = glGetUniformLocation(program, "level");
  EXPECT_GE(level, 0);
  glUniform1f(level, 1.0f);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glViewport(0, 0, 8, 8);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glUseProgram(0);
  glBindVertexArray(0);
  glDeleteVertexArrays(1, &vertex_array);
  return qmtest::pixel_at(target.read_rgba(), 8, 4, 4);
}

std::vector<std::filesystem::path> kept_files(const std::string& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) files.push_back(e.path());
  return files;
}

ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(GlProgram, KeptProgramsLoadOnlyForTheirOwnSourcesAndBadFilesBuildFromSource) {
  qmtest::TempHome home;
  qmtest::TestGpu gpu;
  ASSERT_TRUE(gpu.ok) << gpu.error;
  const std::string dir = home.file("programs");
  korvel::render::set_program_binary_dir(dir);
  const char* vs =
      "#version 330 core\n"
      "void main() {\n"
      "  vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);\n"
      "  gl_Position = vec4(p, 0.0, 1.0);\n"
      "}\n";
  const char* green =
      "#version 330 core\nuniform float level;\nout vec4 o;\n"
      "void main() { o = vec4(0.0, level, 0.0, 1.0); }\n";
  const char* red =
      "#version 330 core\nuniform float level;\nout vec4 o;\n"
      "void main() { o = vec4(level, 0.0, 0.0, 1.0); }\n";
  std::string error;

  // Built from source, then kept; the second build loads the kept file and
  // leaves it as it is.
  const GLuint built = korvel::render::build_gl_program("green", vs, green, error);
  ASSERT_NE(built, 0u) << error;
  auto files = kept_files(dir);
  ASSERT_EQ(files.size(), 1u);
  const std::filesystem::path green_file = files[0];
  EXPECT_EQ(green_file.filename(), "green.bin");
  const ino_t first = inode_of(green_file);
  const GLuint loaded = korvel::render::build_gl_program("green", vs, green, error);
  ASSERT_NE(loaded, 0u) << error;
  EXPECT_EQ(inode_of(green_file), first);
  EXPECT_EQ(draw_middle_pixel(built).g, 255);
  EXPECT_EQ(draw_middle_pixel(loaded).g, 255);

  // Another program gets a file of its own.
  const GLuint red_program = korvel::render::build_gl_program("red", vs, red, error);
  ASSERT_NE(red_program, 0u) << error;
  EXPECT_EQ(kept_files(dir).size(), 2u);
  const std::filesystem::path red_file = std::filesystem::path(dir) / "red.bin";

  // A file that holds another program under this one's name is not used: the
  // red sources draw red, and the file is replaced by their own.
  qmtest::write_file(red_file, qmtest::read_file(green_file));
  const ino_t planted = inode_of(red_file);
  const GLuint not_green = korvel::render::build_gl_program("red", vs, red, error);
  ASSERT_NE(not_green, 0u) << error;
  EXPECT_EQ(draw_middle_pixel(not_green).r, 255);
  EXPECT_EQ(draw_middle_pixel(not_green).g, 0);
  EXPECT_NE(inode_of(red_file), planted);

  // A damaged or cut file builds from source, leaves no GL error behind and is
  // replaced.
  for (const bool cut : {false, true}) {
    std::string bytes = qmtest::read_file(green_file);
    if (cut) bytes.resize(bytes.size() - 9);
    else
      for (std::size_t i = bytes.size() - 64; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(~bytes[i]);
    qmtest::write_file(green_file, bytes);
    const ino_t damaged = inode_of(green_file);
    const GLuint rebuilt = korvel::render::build_gl_program("green", vs, green, error);
    ASSERT_NE(rebuilt, 0u) << error;
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(draw_middle_pixel(rebuilt).g, 255) << "cut " << cut;
    EXPECT_NE(inode_of(green_file), damaged) << "cut " << cut;
    glDeleteProgram(rebuilt);
  }

  // A folder that cannot be made keeps nothing and builds all the same.
  qmtest::write_file(home.file("plain"), "x");
  korvel::render::set_program_binary_dir(home.file("plain/programs"));
  const GLuint unkept = korvel::render::build_gl_program("green", vs, green, error);
  EXPECT_NE(unkept, 0u) << error;
  korvel::render::set_program_binary_dir("");
  for (GLuint p : {built, loaded, red_program, not_green, unkept}) glDeleteProgram(p);
}

}  // namespace
