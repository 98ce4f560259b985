#pragma once
// The real program as the end-to-end tests drive it: on the offscreen platform with the pose trace
// on, its standard output and error on one pipe, its settings in a file of the test's.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/LightingSettings.h"

namespace larkspire::testing {

struct Pose {
  double pitch, yaw, roll, jawOpen, key;
  std::string look;
};

class RunningProgram {
 public:
  struct Options {
    // Added to the program's environment last, so that it may choose another platform.
    std::vector<std::pair<std::string, std::string>> environment;
    // Whether a thread reads the output from the start; otherwise it waits for startReading().
    bool readOutput = true;
    // The pipe's capacity in bytes (F_SETPIPE_SZ), or the system's default.
    int pipeSize = 0;
  };

  RunningProgram(const std::string& settings, Options options);
  explicit RunningProgram(const std::string& settings) : RunningProgram(settings, Options{}) {}
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Sends `signal` unless the program has ended and waits up to `timeout` for it to end, then kills
  // it. Its wait status (once; -1 afterwards).
  int stop(int signal, std::chrono::seconds timeout = std::chrono::seconds(60));
  // Waits up to `timeout` for the program to end by itself; its wait status.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  bool running();

  // The pipe's read end while it is open.
  int outputFd() const { return outputFd_; }
  // Bytes written into the pipe and not yet read.
  int unreadBytes() const;
  void startReading();
  // Stops reading and closes the read end: the program's next write finds no reader.
  void closeOutput();

  // Waits up to `timeout` for a line that starts with `prefix`.
  bool waitForLine(const std::string& prefix, std::chrono::milliseconds timeout);
  std::vector<std::string> lines();
  // The last pose line that arrived after `after` lines and is `wanted`, waiting up to `timeout`
  // and calling `meanwhile` between looks.
  std::optional<Pose> poseAfter(
      std::size_t after, std::chrono::milliseconds timeout,
      const std::function<bool(const Pose&)>& wanted = [](const Pose&) { return true; },
      const std::function<void()>& meanwhile = {});

 private:
  // Whether the program has ended (waitpid with `flags`); keeps its status.
  bool reaped(int flags);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int outputFd_ = -1;
  std::thread reader_;
  std::atomic<bool> stopReading_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The look stored in a settings file, if any.
std::optional<LightingSettings> storedLook(const std::string& settings);

// Sends one OSC message to a cue port on 127.0.0.1.
using CueArgument = std::variant<int32_t, float, std::string>;
bool sendCue(uint16_t port, const std::string& address, const std::vector<CueArgument>& arguments = {});

}  // namespace larkspire::testing
