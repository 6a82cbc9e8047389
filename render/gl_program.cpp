#include "render/gl_program.h"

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
    error = std::string("GLSL compile failed (") + entry + "): " + info_log(shader, glGetShaderiv, glGetShaderInfoLog);
    glDeleteShader(shader);
    return 0;
}

GLuint build_gl_program(const char* source_name, const char* vertex_source, const char* fragment_source,
                        std::string& error) {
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
    error = std::string("GLSL link failed (") + source_name + "): " + info_log(program, glGetProgramiv, glGetProgramInfoLog);
    glDeleteProgram(program);
    return 0;
}

}  // namespace korvel::render
