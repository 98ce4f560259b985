// A driver that rejects a shader says why, on the console.
#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "gpu/GPUDevice.h"
#include "gpu/ShaderProgram.h"

namespace larkspire {
namespace {

constexpr const char* goodVertex =
    "#version 330 core\nout vec3 vColor;\n"
    "void main() { vColor = vec3(1.0); gl_Position = vec4(0.0); }\n";
constexpr const char* goodFragment =
    "#version 330 core\nin vec3 vColor;\nout vec4 c;\n"
    "void main() { c = vec4(vColor, 1.0); }\n";

TEST(ShaderProgram, RejectedShadersReportTheDriversLog) {
  auto device = gpu::Device::systemDefault();
  if (!device) GTEST_SKIP() << "no OpenGL 3.3 device on this machine";
  struct Case {
    const char* label;
    const char* vertex;
    const char* fragment;
    const char* headline;
  } cases[] = {
      {"broken fragment", goodVertex, "#version 330 core\nout vec4 c;\nvoid main() { c = undefinedName; }\n",
       "the fragment shader did not compile"},
      {"broken vertex", "#version 330 core\nvoid main() { gl_Position = 1.0 +; }\n", goodFragment,
       "the vertex shader did not compile"},
      // The stages disagree on the type of the value they pass.
      {"broken link", goodVertex,
       "#version 330 core\nin vec4 vColor;\nout vec4 c;\nvoid main() { c = vColor; }\n",
       "the program did not link"},
  };
  for (const Case& c : cases) {
    testing::ConsoleCapture console;
    unsigned program = 1;
    device->runGL([&] { program = gpu::linkShaderProgram(c.vertex, c.fragment, c.label); });
    EXPECT_EQ(program, 0u) << c.label;
    const auto lines = console.lines();
    ASSERT_GE(lines.size(), 2u) << c.label;
    EXPECT_EQ(lines[0], std::string("[GPU] ") + c.label + ": " + c.headline);
    // The driver's own words follow, one console line each.
    EXPECT_EQ(lines[1].rfind("[GPU]   ", 0), 0u) << lines[1];
    EXPECT_GT(lines[1].size(), std::string("[GPU]   ").size());
  }

  testing::ConsoleCapture console;
  unsigned program = 0;
  device->runGL([&] { program = gpu::linkShaderProgram(goodVertex, goodFragment, "good"); });
  EXPECT_NE(program, 0u);
  EXPECT_TRUE(console.lines().empty());
}

}  // namespace
}  // namespace larkspire
