#include "core/network/QLabOSCServer.h"

#include <cerrno>

#include "core/network/OSCCommandCatalog.h"
#include "core/network/OSCParser.h"
#include "platform/Console.h"
#include "platform/ThreadCheck.h"
#include "platform/UDPSocket.h"

namespace larkspire {

namespace {

// What a message waiting on the main queue holds on the heap.
std::size_t heapBytes(const OSCMessage& message) {
  std::size_t bytes = message.address.capacity() + message.arguments.capacity() * sizeof(OSCArgument);
  for (const OSCArgument& argument : message.arguments)
    if (const std::string* text = std::get_if<std::string>(&argument)) bytes += text->capacity();
  return bytes;
}

}  // namespace

QLabOSCServer& QLabOSCServer::shared() {
  static QLabOSCServer* server =
      new QLabOSCServer(FaceTrackingState::shared(),
                        [](const OSCMessage& message) { return OSCCommandCatalog::dispatch(message); });
  return *server;
}

QLabOSCServer::QLabOSCServer(FaceTrackingState& state, Dispatcher dispatch, MainQueue& mainQueue)
    : state_(state),
      dispatch_(std::move(dispatch)),
      mainQueue_(mainQueue),
      handoff_(
          "QLabOSCServer", "message", {maxPendingMessages, maxPendingBytes},
          [this](double seconds, MainQueue::Task task) { queue_->asyncAfter(seconds, std::move(task)); },
          mainQueue),
      queue_(std::make_unique<SerialQueue>("QLabOSCServer")) {}

QLabOSCServer::~QLabOSCServer() {
  if (state_.cueServerControl() == this) state_.setCueServerControl(nullptr);
  // Runs after every task queued so far, so that none of them meets a half-destroyed server.
  queue_->sync([this] { closeSocket(); });
  queue_.reset();
}

void QLabOSCServer::startListening() {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  const uint64_t generation = ++generation_;
  if (!state_.isOSCEnabled()) {
    setStatus(std::string(disabledStatus));
    return;
  }
  int64_t port = state_.oscPort();
  port = port < 0 ? 0 : (port > 65535 ? 65535 : port);
  queue_->async([this, port, generation] { open(port, generation); });
}

void QLabOSCServer::stopListening() {
  LARKSPIRE_ASSERT_MAIN_THREAD();
  ++generation_;
  queue_->async([this] { closeSocket(); });
}

void QLabOSCServer::setDisabledStatus() {
  setStatus(std::string(disabledStatus));
}

void QLabOSCServer::setStatus(std::string text) {
  if (MainQueue::isMainThread()) {
    state_.oscStatus = std::move(text);
    return;
  }
  mainQueue_.post(
      alive_.guard([this, text = std::move(text)]() mutable { state_.oscStatus = std::move(text); }));
}

void QLabOSCServer::postStatus(std::string text, uint64_t generation) {
  mainQueue_.post(alive_.guard([this, generation, text = std::move(text)]() mutable {
    // A start or stop since the opening task was queued owns the status now.
    if (generation_.load() != generation) return;
    state_.oscStatus = std::move(text);
  }));
}

void QLabOSCServer::waitForQueue() {
  queue_->sync([] {});
}

int QLabOSCServer::socketFdForTesting() {
  int fd = -1;
  queue_->sync([&] { fd = socketFd_; });
  return fd;
}

void QLabOSCServer::closeSocket() {
  LARKSPIRE_ASSERT_ON_QUEUE(*queue_);
  if (hasReadSource_) queue_->cancelReadSource(readSource_);  // closes the socket before returning
  hasReadSource_ = false;
  socketFd_ = -1;
}

void QLabOSCServer::open(int64_t port, uint64_t generation) {
  LARKSPIRE_ASSERT_ON_QUEUE(*queue_);
  closeSocket();
  // A newer start or stop is queued behind this task and decides the port's fate.
  if (generation_.load() != generation) return;
  if (!state_.oscEnabledMirror.load()) {
    postStatus(std::string(disabledStatus), generation);
    return;
  }
  if (port == reservedQLabPort) {
    postStatus("OSC cues: port 53000 is QLab's own port, choose another", generation);
    return;
  }
  const UDPSocket socket = UDPSocket::open(static_cast<uint16_t>(port), false);
  if (socket.failure == UDPSocket::Failure::create) {
    postStatus("OSC cues: could not create socket", generation);
    return;
  }
  const std::string p = std::to_string(port);
  if (socket.failure == UDPSocket::Failure::bind) {
    const std::string reason = socket.error == EADDRINUSE
                                   ? std::string("already in use by another app")
                                   : "bind failed (errno " + std::to_string(socket.error) + ")";
    consoleLine("[QLabOSCServer] Could not bind to port " + p + ": " + reason);
    postStatus("OSC cues: port " + p + " " + reason, generation);
    return;
  }

  socketFd_ = socket.fd;
  readSource_ = queue_->addReadSource(socketFd_, [this] { readPackets(); });
  hasReadSource_ = true;
  consoleLine("[QLabOSCServer] QLab Remote Cue listener active on UDP port " + p);
  postStatus("OSC cues: listening on UDP " + p, generation);
}

void QLabOSCServer::readPackets() {
  LARKSPIRE_ASSERT_ON_QUEUE(*queue_);
  if (socketFd_ == -1) return;
  uint8_t buffer[receiveBufferSize];
  // A longer datagram is cut to the buffer; the rest of it is lost. The sender is not used.
  while (const auto datagram = receiveDatagram(socketFd_, buffer)) {
    std::vector<OSCMessage> messages = OSCParser::parsePacket(OSCParser::Bytes(buffer, datagram->size));
    for (OSCMessage& message : messages) {
      const std::size_t bytes = heapBytes(message);
      handoff_.post(alive_.guard([this, message = std::move(message)] {
        const bool matched = dispatch_(message);
        state_.lastQLabCommand =
            message.address + " " + message.argumentsText() + (matched ? "" : "  (unknown)");
      }),
                    bytes);
    }
  }
}

}  // namespace larkspire
