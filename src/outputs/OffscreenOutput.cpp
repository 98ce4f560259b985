#include "outputs/OffscreenOutput.h"

#include "outputs/OffscreenOutputImpl.h"

namespace larkspire {

std::string syphonStatusText(bool switchOn, bool serverRunning, bool hasClients,
                             const std::optional<std::string>& lastError) {
  if (!switchOn) return "Syphon: off";
  if (serverRunning)
    return hasClients ? "Syphon: sending to a client" : "Syphon: ready, waiting for a client";
  return "Syphon: " + lastError.value_or("unavailable");
}

std::string ndiStatusText(bool switchOn, bool senderRunning, int32_t receivers,
                          const std::optional<std::string>& lastError) {
  if (!switchOn) return "NDI: off";
  if (senderRunning) {
    if (receivers < 1) return "NDI: ready, waiting for a receiver";
    return "NDI: sending to " + std::to_string(receivers) + (receivers == 1 ? " receiver" : " receivers");
  }
  return "NDI: " + lastError.value_or("unavailable");
}

template class BasicOffscreenOutput<GpuOutputBackend>;

std::shared_ptr<OffscreenOutput> installOffscreenOutput(MaskSceneManager& manager, FaceTrackingState& state,
                                                        std::shared_ptr<SyphonOutput> syphon,
                                                        std::shared_ptr<NDIOutput> ndi) {
  auto output = std::make_shared<OffscreenOutput>(manager, state, std::move(syphon), std::move(ndi));
  manager.setOutputHook(output);
  return output;
}

}  // namespace larkspire
