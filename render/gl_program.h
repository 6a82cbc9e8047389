#pragma once
// Building the renderers' GLSL programs at start-up.
//
// Threads: UI thread, with the device's context current.
// Error texts (into `error`, the program is then 0):
//   "GLSL compile failed (" + entry + "): " + the compiler's log, or "no diagnostics"
//   "GLSL link failed (" + source name + "): " + the linker's log, or "no diagnostics"
//   "CreateVertex/PixelShader failed" (the driver gave no shader or program object)
// `entry` names the stage: "vs_main" for the vertex stage, "fs_main" for the fragment stage.

#include "platform/gl/gl_context.h"

#include <string>

namespace korvel::render {

// Compiles one stage; returns the shader object, or 0 with `error` set.
GLuint compile_gl_stage(GLenum stage, const char* source, const char* entry, std::string& error);

// Compiles both stages and links them; the shader objects are deleted either way.
// Returns the program, or 0 with `error` set.
GLuint build_gl_program(const char* source_name, const char* vertex_source, const char* fragment_source,
                        std::string& error);

}  // namespace korvel::render
