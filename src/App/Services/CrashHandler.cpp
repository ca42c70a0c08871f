#include "App/Services/CrashHandler.h"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace quendrix::crash {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr int kMaximumFrames = 128;
constexpr std::size_t kAlternateStackBytes = 64 * 1024;

// What the handler reads, prepared by install() and never freed while a
// handler might read it: a re-install publishes a new one and keeps the old.
struct Prepared {
  char directory[PATH_MAX];
  std::size_t directoryLength;
  std::string preamble;  // "quendrix-crash 1\nversion ...\nbuild-id ...\n"
  std::string modules;   // "module ..." lines
};

std::atomic<const Prepared*> gPrepared{nullptr};
std::atomic<bool> gHandling{false};
bool gInstalled = false;
struct sigaction gPrevious[kSignalCount];
void* gFrames[kMaximumFrames];
char* gAlternateStack = nullptr;

// --- async-signal-safe writing ---------------------------------------------

class SafeWriter {
 public:
  explicit SafeWriter(int fd) : fd_(fd) {}
  ~SafeWriter() { flush(); }

  void text(const char* s, std::size_t n) {
    while (n > 0) {
      if (used_ == sizeof buffer_) flush();
      const std::size_t part = std::min(n, sizeof buffer_ - used_);
      std::memcpy(buffer_ + used_, s, part);
      used_ += part;
      s += part;
      n -= part;
    }
  }
  void text(const char* s) { text(s, std::strlen(s)); }
  void decimal(std::uint64_t value) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) text(&digits[--n], 1);
  }
  void hex(std::uint64_t value) {
    static const char kDigits[] = "0123456789abcdef";
    char digits[16];
    int n = 0;
    do {
      digits[n++] = kDigits[value & 0xf];
      value >>= 4;
    } while (value != 0);
    text("0x", 2);
    while (n > 0) text(&digits[--n], 1);
  }
  void flush() {
    std::size_t done = 0;
    while (done < used_) {
      const ssize_t n = ::write(fd_, buffer_ + done, used_ - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    used_ = 0;
  }

 private:
  int fd_;
  char buffer_[512];
  std::size_t used_ = 0;
};

// Copies `parts` one after another into `out` (of `size` bytes), NUL-ended.
bool join(char* out, std::size_t size, std::initializer_list<std::string_view> parts) {
  std::size_t used = 0;
  for (auto part : parts) {
    if (used + part.size() + 1 > size) return false;
    std::memcpy(out + used, part.data(), part.size());
    used += part.size();
  }
  out[used] = '\0';
  return true;
}

std::string_view decimalText(std::uint64_t value, char (&digits)[24]) {
  int n = 24;
  do {
    digits[--n] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && n > 0);
  return {digits + n, static_cast<std::size_t>(24 - n)};
}

std::uintptr_t programCounter(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (uc == nullptr) return 0;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  return 0;
#endif
}

void writeRecord(const Prepared& prepared, int signal, void* context) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char secondsDigits[24];
  char pidDigits[24];
  const auto seconds = decimalText(static_cast<std::uint64_t>(now.tv_sec), secondsDigits);
  const auto pid = decimalText(static_cast<std::uint64_t>(::getpid()), pidDigits);
  const std::string_view directory(prepared.directory, prepared.directoryLength);
  char temporary[PATH_MAX + 64];
  char final[PATH_MAX + 64];
  if (!join(temporary, sizeof temporary, {directory, "/", seconds, "-", pid, ".crash.tmp"}) ||
      !join(final, sizeof final, {directory, "/", seconds, "-", pid, ".crash"})) {
    return;
  }
  const int fd = ::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  {
    SafeWriter out(fd);
    out.text(prepared.preamble.data(), prepared.preamble.size());
    out.text("signal ");
    out.decimal(static_cast<std::uint64_t>(signal));
    out.text("\ntime ");
    out.text(seconds.data(), seconds.size());
    const std::uintptr_t pc = programCounter(context);
    out.text("\npc ");
    out.hex(pc);
    out.text("\n");
    // backtrace() was called once by install(), so its unwinder is loaded
    // and it allocates nothing here. The frames of this handler come first:
    // skip to the one where the signal struck when it is there.
    const int count = ::backtrace(gFrames, kMaximumFrames);
    int first = 0;
    for (int i = 0; i < count; ++i) {
      if (reinterpret_cast<std::uintptr_t>(gFrames[i]) == pc) {
        first = i;
        break;
      }
    }
    for (int i = first; i < count; ++i) {
      out.text("frame ");
      out.hex(reinterpret_cast<std::uintptr_t>(gFrames[i]));
      out.text("\n");
    }
    out.text(prepared.modules.data(), prepared.modules.size());
  }
  ::fsync(fd);
  ::close(fd);
  ::rename(temporary, final);
}

void onFatalSignal(int signal, siginfo_t*, void* context) {
  if (gHandling.exchange(true)) {
    // Another thread is writing its record and will end the process: give
    // it time, then die with the default action all the same.
    for (int i = 0; i < 300; ++i) {
      const timespec pause{0, 10 * 1000 * 1000};
      ::nanosleep(&pause, nullptr);
    }
  } else if (const Prepared* prepared = gPrepared.load()) {
    writeRecord(*prepared, signal, context);
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  // Blocked while this handler runs: delivered with the default action as
  // soon as it returns. A fault would strike again anyway; a signal sent by
  // kill() would not.
  ::raise(signal);
}

// --- the module map -----------------------------------------------------------

std::string hexBytes(const unsigned char* bytes, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xf];
  }
  return text;
}

std::string buildIdOf(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const auto& header = info.dlpi_phdr[i];
    if (header.p_type != PT_NOTE) continue;
    const auto* note = reinterpret_cast<const unsigned char*>(info.dlpi_addr + header.p_vaddr);
    std::size_t offset = 0;
    while (offset + sizeof(ElfW(Nhdr)) <= header.p_memsz) {
      const auto* n = reinterpret_cast<const ElfW(Nhdr)*>(note + offset);
      const std::size_t nameAt = offset + sizeof(ElfW(Nhdr));
      const std::size_t descAt = nameAt + ((n->n_namesz + 3) & ~3u);
      const std::size_t next = descAt + ((n->n_descsz + 3) & ~3u);
      if (next > header.p_memsz) break;
      if (n->n_type == NT_GNU_BUILD_ID && n->n_namesz == 4 && std::memcmp(note + nameAt, "GNU", 4) == 0) {
        return hexBytes(note + descAt, n->n_descsz);
      }
      offset = next;
    }
  }
  return "-";
}

std::string programPath() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

struct Module {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::string buildId;
  std::string path;
};

std::vector<Module> loadedModules() {
  std::vector<Module> modules;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* list = static_cast<std::vector<Module>*>(data);
        Module module;
        std::uintptr_t low = UINTPTR_MAX;
        std::uintptr_t high = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& header = info->dlpi_phdr[i];
          if (header.p_type != PT_LOAD) continue;
          low = std::min<std::uintptr_t>(low, info->dlpi_addr + header.p_vaddr);
          high = std::max<std::uintptr_t>(high, info->dlpi_addr + header.p_vaddr + header.p_memsz);
        }
        if (high == 0) return 0;
        module.start = low;
        module.end = high;
        module.buildId = buildIdOf(*info);
        // The program itself comes first, without a name.
        module.path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name
                      : list->empty()                                          ? programPath()
                                                                               : std::string();
        if (module.path.empty()) return 0;
        for (char& c : module.path) {
          if (c == '\n' || c == '\r') c = '?';
        }
        list->push_back(std::move(module));
        return 0;
      },
      &modules);
  return modules;
}

std::string hexAddress(std::uintptr_t value) {
  char digits[24];
  int n = 0;
  static const char kDigits[] = "0123456789abcdef";
  do {
    digits[n++] = kDigits[value & 0xf];
    value >>= 4;
  } while (value != 0);
  std::string text = "0x";
  while (n > 0) text += digits[--n];
  return text;
}

}  // namespace

std::string moduleLines() {
  std::string lines;
  for (const auto& m : loadedModules()) {
    lines += "module " + hexAddress(m.start) + " " + hexAddress(m.end) + " " + m.buildId + " " + m.path + "\n";
  }
  return lines;
}

std::string programBuildId() {
  const auto modules = loadedModules();
  return modules.empty() ? "-" : modules.front().buildId;
}

bool install(const std::filesystem::path& directory, const std::string& version) {
  const std::string folder = directory.string();
  auto* prepared = new Prepared();
  if (folder.size() + 1 > sizeof prepared->directory) {
    delete prepared;
    return false;
  }
  std::memcpy(prepared->directory, folder.c_str(), folder.size() + 1);
  prepared->directoryLength = folder.size();
  prepared->preamble = "quendrix-crash 1\nversion " + version + "\nbuild-id " + programBuildId() + "\n";
  prepared->modules = moduleLines();
  // Loads the unwinder now: the first backtrace() may allocate.
  void* warmUp[2];
  ::backtrace(warmUp, 2);
  // Kept for the life of the process: a handler may still be reading an
  // earlier one.
  gPrepared.store(prepared);

  if (gInstalled) return true;
  // A stack of its own, so a stack overflow of the main thread still gets a
  // record.
  if (gAlternateStack == nullptr) {
    gAlternateStack = new char[kAlternateStackBytes];
    stack_t stack{};
    stack.ss_sp = gAlternateStack;
    stack.ss_size = kAlternateStackBytes;
    ::sigaltstack(&stack, nullptr);
  }
  struct sigaction action {};
  action.sa_sigaction = &onFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) {
    if (::sigaction(kSignals[i], &action, &gPrevious[i]) != 0) {
      for (int j = 0; j < i; ++j) ::sigaction(kSignals[j], &gPrevious[j], nullptr);
      return false;
    }
  }
  gInstalled = true;
  return true;
}

void remove() {
  if (!gInstalled) return;
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &gPrevious[i], nullptr);
  gInstalled = false;
  gPrepared.store(nullptr);
}

bool installed() { return gInstalled; }

}  // namespace quendrix::crash
