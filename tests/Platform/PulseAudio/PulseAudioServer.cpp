#include "PulseAudioServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quendrix::testing {

bool PulseAudioServer::available() { return haveProgram("pulseaudio") && haveProgram("pactl"); }

PulseAudioServer::PulseAudioServer(Microphone microphone) {
  socket_ = dir_ / "native";
  fifo_ = dir_ / "microphone.fifo";
  std::filesystem::create_directories(dir_ / "home");
  std::filesystem::create_directories(dir_ / "runtime");
  std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);

  std::ostringstream script;
  script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_.string() << "\n";
  switch (microphone) {
    case Microphone::virtualMicrophone:
      script << "load-module module-null-sink sink_name=speakers\n"
             << "load-module module-null-source source_name=silence format=float32le rate=48000 channels=1\n"
             << "load-module module-virtual-source source_name=vmic master=silence uplink_sink=micfeed channels=1\n"
             << "set-default-source vmic\n";
      break;
    case Microphone::pipe:
      script << "load-module module-pipe-source source_name=pipemic file=" << fifo_.string()
             << " format=float32le rate=16000 channels=1\n"
             << "set-default-source pipemic\n";
      break;
    case Microphone::outputOnly:
      script << "load-module module-null-sink sink_name=speakers\n";
      break;
    case Microphone::none:
      break;  // not even a sink, whose monitor would be a source
  }
  dir_.write("server.pa", script.str());

  ProcessOptions options;
  options.environment = environment();
  options.logFile = (dir_ / "daemon.log").string();
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"pulseaudio", "-n", "-F", (dir_ / "server.pa").string(), "--daemonize=no",
                               "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes", "--realtime=no",
                               "--high-priority=no", "--log-target=stderr"},
      options);
  const auto env = environment();
  ready_ = waitFor([&] { return runCommand({"pactl", "info"}, nullptr, env, std::chrono::seconds(30)) == 0; },
                   kMustHappenWithin);
  if (ready_ && microphone == Microphone::pipe) {
    // The module holds the FIFO open for reading, so this does not block.
    fifoFd_ = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    ready_ = fifoFd_ >= 0;
  }
}

PulseAudioServer::~PulseAudioServer() {
  if (fifoFd_ >= 0) ::close(fifoFd_);
  stop();
}

std::map<std::string, std::string> PulseAudioServer::environment() const {
  return {{"HOME", (dir_ / "home").string()},
          {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
          {"XDG_CONFIG_HOME", (dir_ / "home" / ".config").string()},
          {"PULSE_SERVER", address()},
          {"PULSE_RUNTIME_PATH", (dir_ / "runtime").string()}};
}

int PulseAudioServer::playIntoMicrophone(const std::filesystem::path& soundFile) {
  return runCommand({"paplay", "--device=micfeed", soundFile.string()}, nullptr, environment(),
                    kMustHappenWithin);
}

bool PulseAudioServer::writeToPipe(std::span<const float> samples) {
  if (fifoFd_ < 0) return false;
  const char* data = reinterpret_cast<const char*>(samples.data());
  std::size_t left = samples.size_bytes();
  while (left > 0) {
    ssize_t n = ::write(fifoFd_, data, left);
    if (n <= 0) return false;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void PulseAudioServer::stop() {
  if (daemon_) daemon_->stop();
}

std::string PulseAudioServer::log() const {
  std::ifstream in(dir_ / "daemon.log");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace quendrix::testing
