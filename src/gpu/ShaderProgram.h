#pragma once
// GLSL programs built on a GL thread, with the driver's reasons on the console when it refuses one.
#include <initializer_list>
#include <string_view>

namespace larkspire::gpu {

// Compiles and links a program from complete vertex and fragment sources; `captured` names the
// vertex outputs that transform feedback records, interleaved, in order. On failure writes
// "[GPU] <label>: ..." console lines holding the driver's info log and returns 0. GL thread only.
unsigned linkShaderProgram(const char* vertexSource, const char* fragmentSource, std::string_view label,
                           std::initializer_list<const char*> captured = {});

// Writes one "[GPU] OpenGL error 0x... after <what>" console line for every pending GL error and
// returns whether there was any. GL thread only.
bool reportGLErrors(std::string_view what);

}  // namespace larkspire::gpu
