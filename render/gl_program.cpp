#include "render/gl_program.h"

#include <cstring>

namespace korvel::render {

namespace {

// The info log of a shader or program, or "no diagnostics" when it is empty.
template <class GetIv, class GetLog>
std::string info_log(GLuint object, GetIv get_iv, GetLog get_log) {
  GLint len = 0;
  get_iv(object, GL_INFO_LOG_LENGTH, &len);
  std::string log(len > 0 ? static_cast<size_t>(len) : 0, '\0');
  if (len > 0) get_log(object, len, nullptr, log.data());
  while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
  return log.empty() ? "no diagnostics" : log;
}

}  // namespace

GLuint compile_gl_stage(GLenum stage, const char* source, const char* entry, std::string& error) {
  GLuint shader = glCreateShader(stage);
  if (!shader) {
    error = "CreateVertex/PixelShader failed";
    return 0;
  }
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok == GL_TRUE) return shader;
  error = std::string("GLSL compile failed (") + entry +
          "): " + info_log(shader, glGetShaderiv, glGetShaderInfoLog);
  glDeleteShader(shader);
  return 0;
}

GLuint build_gl_program(const char* source_name, const char* vertex_source,
                        const char* fragment_source, std::string& error) {
  GLuint vs = compile_gl_stage(GL_VERTEX_SHADER, vertex_source, "vs_main", error);
  if (!vs) return 0;
  GLuint fs = compile_gl_stage(GL_FRAGMENT_SHADER, fragment_source, "fs_main", error);
  if (!fs) {
    glDeleteShader(vs);
    return 0;
  }
  GLuint program = glCreateProgram();
  if (!program) {
    glDeleteShader(vs);
    glDeleteShader(fs);
    error = "CreateVertex/PixelShader failed";
    return 0;
  }
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glLinkProgram(program);
  // The program keeps what it needs; the stage objects go once it is linked.
  glDetachShader(program, vs);
  glDetachShader(program, fs);
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok == GL_TRUE) return program;
  error = std::string("GLSL link failed (") + source_name +
          "): " + info_log(program, glGetProgramiv, glGetProgramInfoLog);
  glDeleteProgram(program);
  return 0;
}

void make_instance_arrays(GLuint& vertex_array, GLuint& buffer, int groups, GLsizei stride) {
  // A core profile draws only with a vertex array bound; this one maps each
  // group of the record to a vec4 attribute that advances once per instance.
  glGenVertexArrays(1, &vertex_array);
  glGenBuffers(1, &buffer);
  glBindVertexArray(vertex_array);
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  for (int i = 0; i < groups; ++i) {
    glEnableVertexAttribArray(i);
    glVertexAttribPointer(i, 4, GL_FLOAT, GL_FALSE, stride,
                          reinterpret_cast<const void*>(static_cast<std::uintptr_t>(i * 16)));
    glVertexAttribDivisor(i, 1);
  }
  glBindVertexArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

bool reserve_instances(std::uint64_t& capacity, std::uint64_t n, std::uint64_t initial,
                       GLsizeiptr stride) {
  if (capacity >= n) return true;
  std::uint64_t cap = capacity ? capacity : initial;
  while (cap < n) cap *= 2;
  while (glGetError() != GL_NO_ERROR) {}
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(cap) * stride, nullptr, GL_DYNAMIC_DRAW);
  if (glGetError() != GL_NO_ERROR) {
    // The old storage is gone as well: the next call starts again.
    capacity = 0;
    return false;
  }
  capacity = cap;
  return true;
}

void write_instances(const void* data, GLsizeiptr bytes) {
  // Rewritten whole each call: invalidating lets the driver hand out fresh storage.
  if (void* dst = glMapBufferRange(GL_ARRAY_BUFFER, 0, bytes,
                                   GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT)) {
    std::memcpy(dst, data, static_cast<size_t>(bytes));
    glUnmapBuffer(GL_ARRAY_BUFFER);
  }
}

GLuint make_linear_clamp_sampler() {
  GLuint sampler = 0;
  glGenSamplers(1, &sampler);
  if (!sampler) return 0;
  glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return sampler;
}

}  // namespace korvel::render
