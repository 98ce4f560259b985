#include "RunningProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "TestSupport.h"
#include "WirePackets.h"
#include "platform/Defaults.h"

using namespace std::chrono_literals;

namespace larkspire::testing {

RunningProgram::RunningProgram(const std::string& settings, Options options) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  if (options.pipeSize > 0) fcntl(fds[0], F_SETPIPE_SZ, options.pipeSize);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    setenv("LARKSPIRE_DEFAULTS", settings.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("LARKSPIRE_TRACE_POSE", "1", 1);
    unsetenv("ZOL_TMP_SHOW");
    for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
    execl(LARKSPIRE_BINARY, LARKSPIRE_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  outputFd_ = fds[0];
  if (options.readOutput) startReading();
}

RunningProgram::~RunningProgram() {
  stop(SIGTERM);
  closeOutput();
}

void RunningProgram::startReading() {
  if (reader_.joinable() || outputFd_ < 0) return;
  reader_ = std::thread([this, fd = outputFd_] {
    std::string pending;
    char buffer[65536];
    while (!stopReading_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1)) {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, eol));
      }
    }
  });
}

void RunningProgram::closeOutput() {
  stopReading_ = true;
  if (reader_.joinable()) reader_.join();
  if (outputFd_ >= 0) close(outputFd_);
  outputFd_ = -1;
}

int RunningProgram::unreadBytes() const {
  int bytes = 0;
  return outputFd_ >= 0 && ioctl(outputFd_, FIONREAD, &bytes) == 0 ? bytes : 0;
}

bool RunningProgram::reaped(int flags) {
  if (status_) return true;
  int status = 0;
  if (pid_ < 0 || waitpid(pid_, &status, flags) != pid_) return false;
  status_ = status;
  // The rest of the output is in the pipe now.
  if (reader_.joinable()) reader_.join();
  return true;
}

std::optional<int> RunningProgram::waitForExit(std::chrono::milliseconds timeout) {
  for (const auto end = std::chrono::steady_clock::now() + timeout; !reaped(WNOHANG);
       std::this_thread::sleep_for(20ms))
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
  return status_;
}

bool RunningProgram::running() {
  return pid_ >= 0 && !reaped(WNOHANG);
}

int RunningProgram::stop(int signal, std::chrono::seconds timeout) {
  if (pid_ < 0) return -1;
  if (!reaped(WNOHANG)) {
    kill(pid_, signal);
    if (!waitForExit(timeout)) {
      kill(pid_, SIGKILL);
      reaped(0);
    }
  }
  pid_ = -1;
  return *status_;
}

bool RunningProgram::waitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms))
    for (const std::string& line : lines())
      if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

std::vector<std::string> RunningProgram::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::optional<Pose> RunningProgram::poseAfter(std::size_t after, std::chrono::milliseconds timeout,
                                              const std::function<bool(const Pose&)>& wanted,
                                              const std::function<void()>& meanwhile) {
  static const std::regex pose(
      R"(\[PoseTrace\] pitch=(\S+) yaw=(\S+) roll=(\S+) jawOpen=(\S+) key=(\S+) look=(.*))");
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (meanwhile) meanwhile();
    const auto all = lines();
    for (std::size_t i = all.size(); i-- > after;) {
      std::smatch m;
      if (!std::regex_match(all[i], m, pose)) continue;
      Pose p{std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), std::stod(m[5]), m[6]};
      if (wanted(p)) return p;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::optional<LightingSettings> storedLook(const std::string& settings) {
  Defaults stored(settings);
  const auto data = stored.object(LightingSettings::defaultsKey);
  const auto* bytes = data ? data->as<DefaultsValue::Bytes>() : nullptr;
  if (!bytes) return std::nullopt;
  return LightingSettings::decodeJSON(std::string(bytes->begin(), bytes->end()));
}

bool sendCue(uint16_t port, const std::string& address, const std::vector<CueArgument>& arguments) {
  lo_message message = lo_message_new();
  for (const CueArgument& argument : arguments) {
    if (const auto* i = std::get_if<int32_t>(&argument)) lo_message_add_int32(message, *i);
    if (const auto* f = std::get_if<float>(&argument)) lo_message_add_float(message, *f);
    if (const auto* s = std::get_if<std::string>(&argument)) lo_message_add_string(message, s->c_str());
  }
  const std::string datagram = osc::serialise(message, address.c_str());
  lo_message_free(message);
  return sendUdp(port, datagram);
}

}  // namespace larkspire::testing
