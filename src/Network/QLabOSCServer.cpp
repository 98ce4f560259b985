/*
 * Listens for OSC messages on one UDP port and hands them to a dispatcher on the main thread. The
 * socket is opened, read and closed on one serial queue, which also owns the descriptor through
 * its read source. Starting or stopping raises a generation counter, so an opening task or status
 * text overtaken by a later request drops out. Results go back through the main queue, where a
 * weak pointer tells whether the server still exists.
 */
#include "Network/QLabOSCServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "Network/OSCCommandCatalog.h"
#include "Network/OSCParser.h"
#include "Platform/Console.h"

namespace larkspire {

// Allocated once and never deleted, so the destructor does not run at exit.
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
      handoff_("QLabOSCServer", maxPendingMessages, monotonicSeconds, &mainQueue),
      queue_(std::make_unique<SerialQueue>("QLabOSCServer")) {
  state_.setCueServerControl(this);
}

QLabOSCServer::~QLabOSCServer() {
  state_.setCueServerControl(nullptr);
  // Runs after every task queued so far, so that none of them meets a half-destroyed server.
  queue_->sync([this] { closeSocket(); });
  // Joins the worker while the members its tasks use still exist.
  queue_.reset();
}

void QLabOSCServer::startListening() {
  // Raised even when cues are disabled, so an open() still waiting in the queue gives up.
  const uint64_t generation = ++generation_;
  if (!state_.isOSCEnabled()) {
    setStatus("OSC cues: disabled");
    return;
  }
  int64_t port = state_.oscPort();
  // Keeps the cast to uint16_t in open() lossless: 70000 becomes 65535 and -5 becomes 0.
  port = port < 0 ? 0 : (port > 65535 ? 65535 : port);
  queue_->async([this, port, generation] { open(port, generation); });
}

void QLabOSCServer::stopListening() {
  ++generation_;
  queue_->async([this] { closeSocket(); });
}

void QLabOSCServer::setDisabledStatus() {
  setStatus("OSC cues: disabled");
}

void QLabOSCServer::setStatus(std::string text) {
  // Other threads post the write, so that oscStatus changes on the main thread.
  if (MainQueue::isMainThread()) {
    state_.oscStatus = std::move(text);
    return;
  }
  std::weak_ptr<void> alive = alive_;
  mainQueue_.post([this, alive, text = std::move(text)]() mutable {
    if (!alive.expired()) state_.oscStatus = std::move(text);
  });
}

void QLabOSCServer::postStatus(std::string text, uint64_t generation) {
  std::weak_ptr<void> alive = alive_;
  mainQueue_.post([this, alive, generation, text = std::move(text)]() mutable {
    if (alive.expired()) return;
    // A start or stop since the opening task was queued owns the status now.
    if (generation_.load() != generation) return;
    state_.oscStatus = std::move(text);
  });
}

void QLabOSCServer::waitForQueue() {
  // The queue is FIFO, so an empty task finishes after everything queued before it.
  queue_->sync([] {});
}

int QLabOSCServer::socketFdForTesting() {
  int fd = -1;
  queue_->sync([&] { fd = socketFd_; });
  return fd;
}

void QLabOSCServer::closeSocket() {
  if (hasReadSource_) queue_->cancelReadSource(readSource_);  // closes the socket before returning
  hasReadSource_ = false;
  socketFd_ = -1;
}

void QLabOSCServer::open(int64_t port, uint64_t generation) {
  // Frees the old port first; a restart on the same number would otherwise fail in bind().
  closeSocket();
  // A newer start or stop is queued behind this task and decides the port's fate.
  if (generation_.load() != generation) return;
  if (!state_.oscEnabledMirror.load()) {
    postStatus("OSC cues: disabled", generation);
    return;
  }
  if (port == reservedQLabPort) {
    postStatus("OSC cues: port 53000 is QLab's own port, choose another", generation);
    return;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    postStatus("OSC cues: could not create socket", generation);
    return;
  }
  int flags = ::fcntl(fd, F_GETFL, 0);
  // readPackets() reads until nothing is left; a blocking socket would hold up the queue there.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because the string and console work below may change errno.
    const int err = errno;
    const std::string reason = err == EADDRINUSE ? std::string("already in use by another app")
                                                 : "bind failed (errno " + std::to_string(err) + ")";
    const std::string p = std::to_string(port);
    consoleLine("[QLabOSCServer] Could not bind to port " + p + ": " + reason);
    postStatus("OSC cues: port " + p + " " + reason, generation);
    ::close(fd);
    return;
  }

  socketFd_ = fd;
  readSource_ = queue_->addReadSource(fd, [this] { readPackets(); });
  hasReadSource_ = true;
  const std::string p = std::to_string(port);
  consoleLine("[QLabOSCServer] QLab Remote Cue listener active on UDP port " + p);
  postStatus("OSC cues: listening on UDP " + p, generation);
}

void QLabOSCServer::readPackets() {
  if (socketFd_ == -1) return;
  uint8_t buffer[receiveBufferSize];
  for (;;) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // A longer datagram is cut to the buffer; the rest of it is lost.
    ssize_t n =
        ::recvfrom(socketFd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Ends on a drained socket, an error or an empty datagram; the level-triggered source calls
    // again if more is waiting.
    if (n < 1) return;
    std::vector<OSCMessage> messages =
        OSCParser::parsePacket(OSCParser::Bytes(buffer, static_cast<std::size_t>(n)));
    for (OSCMessage& message : messages) {
      std::weak_ptr<void> alive = alive_;
      // Each message takes its own slot, so a packet with several can be dropped in part once the
      // cap is reached.
      handoff_.post([this, alive, message = std::move(message)] {
        if (alive.expired()) return;
        const bool matched = dispatch_(message);
        state_.lastQLabCommand =
            message.address + " " + message.argumentsText() + (matched ? "" : "  (unknown)");
      });
    }
  }
}

}  // namespace larkspire
