#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::gpu {
class Device;
class Texture;
}  // namespace larkspire::gpu

namespace larkspire {

// The output self-test of "--output-selftest DIR": switches both outputs on, renders frames,
// receives its own Syphon frame as another application would, saves it as a PNG and looks for its
// own NDI source. Reports in "[selftest] " lines. Main thread, before any window.
namespace OutputSelfTest {

inline constexpr std::string_view receivedFileName = "syphon_received.png";
// Grey 0.35 in 8 bits: what is transparent in the output shows as this in the saved file.
inline constexpr uint8_t backgroundGrey = 89;

// Copies `texture` through a staging texture on a new command queue of `device`, composes it over
// opaque grey 0.35 and writes it as a PNG at `path`. The file is written under a temporary name in
// the same directory and renamed into place, so a link planted at `path` is replaced, never
// followed. Returns whether the file was written.
bool writePNG(const std::shared_ptr<gpu::Texture>& texture, const std::string& path,
              const std::shared_ptr<gpu::Device>& device);

// Premultiplied B,G,R,A pixels drawn over opaque `backgroundGrey`, in place.
void composeOverGrey(std::span<uint8_t> bgra);

// `["a", "b"]`: each label quoted with its quotes, backslashes and control characters escaped, so
// that names from other processes or the network cannot forge a line or drive the terminal.
std::string labelList(const std::vector<std::string>& labels);

}  // namespace OutputSelfTest
}  // namespace larkspire
