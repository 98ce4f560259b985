#pragma once
// GLSL programs built on a GL thread, with the driver's reasons on the console when it refuses one.
#include <string_view>

namespace larkspire::gpu {

// Compiles and links a program from complete vertex and fragment sources; `captured`, when given,
// names the one vertex output that transform feedback records. On failure writes
// "[GPU] <label>: ..." console lines holding the driver's info log and returns 0. GL thread only.
unsigned linkShaderProgram(const char* vertexSource, const char* fragmentSource, std::string_view label,
                           const char* captured = nullptr);

// Writes one "[GPU] OpenGL error 0x... after <what>" console line for every pending GL error and
// returns whether there was any. GL thread only.
bool reportGLErrors(std::string_view what);

}  // namespace larkspire::gpu
