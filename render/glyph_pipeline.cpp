/*
 * Keeps a font atlas mirrored in a GL texture and feeds instance records to the program that
 * samples it. `create` makes the GL objects and fills the texture first; when the atlas changes
 * later, `refresh_atlas_texture` copies it again. For a draw, `upload` puts the records into the
 * instance buffer, `bind` sets the program, uniforms and atlas, and `unbind` clears the bindings
 * after the caller's draw call. The two sides use different texture units: copying goes through
 * unit 0, drawing samples from unit 1.
 */
#include "render/glyph_pipeline.h"

#include "render/gl_program.h"

namespace korvel::render {

namespace {

// Rows of a texture that holds `rows` of an atlas `atlas_height` tall.
int texture_rows_for(int rows, int atlas_height) {
  // Doubling stops at the atlas height, which caps the result: with a 2048-row atlas, 0 rows give
  // 256 and 300 rows give 512.
  int h = 256;
  while (h < rows && h < atlas_height) h *= 2;
  return h < atlas_height ? h : atlas_height;
}

}  // namespace

bool upload_atlas_texture(AtlasTexture& tex, const FontAtlas& atlas) {
  if (!atlas.pixels() || atlas.width() <= 0 || atlas.height() <= 0) return false;
  glActiveTexture(GL_TEXTURE0);
  const int rows = atlas.used_rows();
  if (!tex.texture || tex.width != atlas.width() || tex.height < rows) {
    const int height = texture_rows_for(rows, atlas.height());
    // Clears the name too, so if creation fails below, the next call sees no texture and tries
    // again despite the old size still being stored.
    release_atlas_texture(tex);
    GLuint t = 0;
    glGenTextures(1, &t);
    if (!t) return false;
    glBindTexture(GL_TEXTURE_2D, t);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    // Empties the error queue so that the check after the allocation reports only that allocation.
    while (glGetError() != GL_NO_ERROR) {}
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, atlas.width(), height, 0, GL_RED, GL_UNSIGNED_BYTE,
                 nullptr);
    if (glGetError() != GL_NO_ERROR) {
      glBindTexture(GL_TEXTURE_2D, 0);
      glDeleteTextures(1, &t);
      return false;
    }
    tex.texture = t;
    tex.width = atlas.width();
    tex.height = height;
  } else {
    glBindTexture(GL_TEXTURE_2D, tex.texture);
  }
  // With a 2048-row atlas in a 512-row texture the scale is 4, so row 256, v = 0.125 in the atlas,
  // is sampled at 0.5.
  tex.v_scale = static_cast<float>(atlas.height()) / static_cast<float>(tex.height);
  // Only the rows that hold glyphs: nothing samples below them (every glyph's
  // rectangle, and the gap row its lower edge reads, lies within), and a fresh
  // atlas is mostly empty, so a whole 4 MB copy per upload is what made the
  // first frame wait.
  // One coverage byte per pixel, rows exactly the atlas width apart.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Unpack state belongs to the context, so a row length set by another upload would otherwise
  // skew these rows.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  if (rows > 0)
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, atlas.width(), rows, GL_RED, GL_UNSIGNED_BYTE,
                    atlas.pixels());
  glBindTexture(GL_TEXTURE_2D, 0);
  ++tex.uploads;
  return true;
}

bool refresh_atlas_texture(AtlasTexture& tex, const FontAtlas& atlas) {
  // The texture test matters on its own: the noted generation starts at 0 and survives a release,
  // so equal numbers do not prove that a texture exists.
  if (tex.texture && tex.generation == atlas.generation()) return true;
  if (!upload_atlas_texture(tex, atlas)) return false;
  tex.generation = atlas.generation();
  return true;
}

void release_atlas_texture(AtlasTexture& tex) {
  if (tex.texture) glDeleteTextures(1, &tex.texture);
  tex.texture = 0;
}

bool GlyphPipeline::create(const GpuDevice& gpu, const FontAtlas& font, const char* owner,
                           const char* prefix, const char* source_name, const char* vertex_source,
                           const char* fragment_source, int groups, GLsizei stride,
                           std::string& error) {
  if (!make_gpu_current(gpu)) {
    error = std::string(owner) + ": null OpenGL device/context";
    return false;
  }
  // Stored before any GL object is made, because the destructor needs the device to delete
  // whatever a later failed step leaves in the members.
  device = gpu;
  atlas = &font;
  program = build_gl_program(source_name, vertex_source, fragment_source, error);
  if (!program) return false;
  screen_loc = glGetUniformLocation(program, "screen");
  atlas_loc = glGetUniformLocation(program, "atlas");
  v_scale_loc = glGetUniformLocation(program, "atlas_v_scale");
  make_instance_arrays(vertex_array, instances, groups, stride);
  sampler = make_linear_clamp_sampler();
  if (!sampler) {
    error = std::string(prefix) + " CreateSamplerState failed";
    return false;
  }
  if (!refresh_atlas_texture(atlas_tex, font)) {
    error = std::string(prefix) + " atlas texture creation failed";
    return false;
  }
  return true;
}

// On success the vertex array and buffer stay bound. `stride` must match the one given to
// `create`, which fixed the attribute layout, and `initial` must be above 0 because growth doubles
// it: from 256, 600 records reserve 1024.
bool GlyphPipeline::upload(const void* records, std::uint64_t n, std::uint64_t initial,
                           GLsizei stride) {
  glBindVertexArray(vertex_array);
  glBindBuffer(GL_ARRAY_BUFFER, instances);
  if (!reserve_instances(capacity, n, initial, stride)) {
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return false;
  }
  write_instances(records, static_cast<GLsizeiptr>(n) * stride);
  return true;
}

void GlyphPipeline::bind(int width, int height) const {
  glUseProgram(program);
  glUniform2f(screen_loc, static_cast<float>(width), static_cast<float>(height));
  bind_atlas();
  glBindVertexArray(vertex_array);
}

// The uniform calls act on the program in use, so this pipeline's program must be current. Unit 1
// is left active.
void GlyphPipeline::bind_atlas() const {
  glUniform1i(atlas_loc, 1);
  glUniform1f(v_scale_loc, atlas_tex.v_scale);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, atlas_tex.texture);
  glBindSampler(1, sampler);
}

// Expects unit 1 to be still active, since the texture is unbound from whichever unit is current.
// The program stays in use.
void GlyphPipeline::unbind() const {
  glBindSampler(1, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// Also cleans up after a `create` that stopped halfway, hence the test of each name. Without a
// current context nothing is deleted.
GlyphPipeline::~GlyphPipeline() {
  if (!make_gpu_current(device)) return;
  release_atlas_texture(atlas_tex);
  if (sampler) glDeleteSamplers(1, &sampler);
  if (instances) glDeleteBuffers(1, &instances);
  if (vertex_array) glDeleteVertexArrays(1, &vertex_array);
  if (program) glDeleteProgram(program);
}

}  // namespace korvel::render
