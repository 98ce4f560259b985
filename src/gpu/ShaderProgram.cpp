#include "gpu/ShaderProgram.h"

#include <GL/glcorearb.h>

#include <cstdio>
#include <string>

#include "platform/Console.h"

namespace larkspire::gpu {

namespace {

// One console line per line of the driver's log, so that each stays a whole line.
void writeLog(std::string_view label, std::string_view what, const std::string& log) {
  consoleLine("[GPU] " + std::string(label) + ": " + std::string(what));
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\0'))
      line.remove_suffix(1);
    if (!line.empty()) consoleLine("[GPU]   " + escapeForConsole(line));
    start = end + 1;
  }
}

std::string shaderLog(GLuint shader) {
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  std::string log(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) glGetShaderInfoLog(shader, length, nullptr, log.data());
  return log;
}

std::string programLog(GLuint program) {
  GLint length = 0;
  glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
  std::string log(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) glGetProgramInfoLog(program, length, nullptr, log.data());
  return log;
}

GLuint compile(GLenum type, const char* source, std::string_view label) {
  GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    writeLog(label,
             type == GL_VERTEX_SHADER ? "the vertex shader did not compile"
                                      : "the fragment shader did not compile",
             shaderLog(shader));
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

}  // namespace

unsigned linkShaderProgram(const char* vertexSource, const char* fragmentSource, std::string_view label,
                           std::initializer_list<const char*> captured) {
  const GLuint vertex = compile(GL_VERTEX_SHADER, vertexSource, label);
  const GLuint fragment = compile(GL_FRAGMENT_SHADER, fragmentSource, label);
  if (!vertex || !fragment) {
    if (vertex) glDeleteShader(vertex);
    if (fragment) glDeleteShader(fragment);
    return 0;
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, vertex);
  glAttachShader(program, fragment);
  if (captured.size())
    glTransformFeedbackVaryings(program, static_cast<GLsizei>(captured.size()), captured.begin(),
                                GL_INTERLEAVED_ATTRIBS);
  glLinkProgram(program);
  glDeleteShader(vertex);
  glDeleteShader(fragment);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    writeLog(label, "the program did not link", programLog(program));
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

bool reportGLErrors(std::string_view what) {
  bool any = false;
  // A lost context can report errors forever; a handful is all a reader needs.
  for (int i = 0; i < 8; ++i) {
    const GLenum error = glGetError();
    if (error == GL_NO_ERROR) break;
    char code[16];
    std::snprintf(code, sizeof code, "0x%04X", error);
    consoleLine("[GPU] OpenGL error " + std::string(code) + " after " + std::string(what));
    any = true;
  }
  return any;
}

}  // namespace larkspire::gpu
