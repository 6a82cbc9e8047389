#include "render/gl_program.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "platform/fs.h"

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

std::string& program_binary_dir() {
  static std::string dir;  // UI thread only
  return dir;
}

constexpr std::string_view kBinaryMagic = "QMGLPROG1\n";
// Far above any program of ours; a larger file is not one of ours.
constexpr std::size_t kMaxBinaryFile = 16u << 20;

std::string gl_string(GLenum name) {
  const GLubyte* s = glGetString(name);
  return s ? reinterpret_cast<const char*>(s) : "";
}

// What a kept program must match: the driver and both sources, in full, so
// that no hash can pair a file with other sources.
std::string program_key(const char* vertex_source, const char* fragment_source) {
  std::string key;
  for (GLenum name : {GL_VENDOR, GL_RENDERER, GL_VERSION, GL_SHADING_LANGUAGE_VERSION})
    key += gl_string(name) + '\n';
  key += vertex_source;
  key += '\0';
  key += fragment_source;
  return key;
}

// The kept program's file: one per program name, so that a program whose
// sources or driver changed replaces its file instead of adding one. The name
// is ours; anything but letters, digits and '-' is left out of the file name.
std::string program_binary_path(const char* source_name) {
  std::string name;
  for (const char* c = source_name; c && *c; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c)) || *c == '-') name += *c;
  if (name.empty()) name = "program";
  return program_binary_dir() + "/" + name + ".bin";
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool take_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

// The kept program for `key`, or 0 when there is none the driver takes.
GLuint load_program_binary(const std::string& path, const std::string& key) {
  std::error_code size_error;
  const auto file_size = std::filesystem::file_size(path, size_error);
  if (size_error || file_size > kMaxBinaryFile) return 0;  // none, or not one of ours
  std::string file, error;
  if (!platform::read_whole_file(path, file, error)) return 0;
  std::string_view in(file);
  std::uint32_t key_size = 0, format = 0, size = 0;
  if (in.substr(0, kBinaryMagic.size()) != kBinaryMagic) return 0;
  in.remove_prefix(kBinaryMagic.size());
  if (!take_u32(in, key_size) || key_size != key.size() || in.substr(0, key_size) != key) return 0;
  in.remove_prefix(key_size);
  if (!take_u32(in, format) || !take_u32(in, size) || size == 0 || size != in.size()) return 0;
  const GLuint program = glCreateProgram();
  if (!program) return 0;
  glProgramBinary(program, format, in.data(), static_cast<GLsizei>(size));
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok == GL_TRUE) return program;
  // A driver that changed, or a format it no longer offers: build from source.
  glDeleteProgram(program);
  while (glGetError() != GL_NO_ERROR) {}
  return 0;
}

void save_program_binary(GLuint program, const std::string& path, const std::string& key) {
  GLint size = 0;
  glGetProgramiv(program, GL_PROGRAM_BINARY_LENGTH, &size);
  if (size <= 0 || static_cast<std::size_t>(size) > kMaxBinaryFile) return;
  std::string blob(static_cast<std::size_t>(size), '\0');
  GLsizei written = 0;
  GLenum format = 0;
  glGetProgramBinary(program, size, &written, &format, blob.data());
  if (glGetError() != GL_NO_ERROR || written <= 0) return;
  blob.resize(static_cast<std::size_t>(written));
  std::string file(kBinaryMagic);
  put_u32(file, static_cast<std::uint32_t>(key.size()));
  file += key;
  put_u32(file, format);
  put_u32(file, static_cast<std::uint32_t>(blob.size()));
  file += blob;
  std::string error;
  if (platform::ensure_private_dir(program_binary_dir(), error))
    platform::atomic_write_file(path, file, error, 0600);
}

bool driver_keeps_programs() {
  GLint formats = 0;
  glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &formats);
  return formats > 0;
}

}  // namespace

void set_program_binary_dir(std::string dir) { program_binary_dir() = std::move(dir); }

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
  std::string key, kept_path;
  if (!program_binary_dir().empty() && driver_keeps_programs()) {
    key = program_key(vertex_source, fragment_source);
    kept_path = program_binary_path(source_name);
    if (const GLuint kept = load_program_binary(kept_path, key)) return kept;
  }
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
  if (!kept_path.empty()) glProgramParameteri(program, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, GL_TRUE);
  glLinkProgram(program);
  // The program keeps what it needs; the stage objects go once it is linked.
  glDetachShader(program, vs);
  glDetachShader(program, fs);
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok == GL_TRUE) {
    if (!kept_path.empty()) save_program_binary(program, kept_path, key);
    return program;
  }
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
