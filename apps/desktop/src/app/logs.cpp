#include "app/logs.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "diagnostics/failures.hpp"
#include "quilo/base/encoding.hpp"
#include "quilo/base/error.hpp"
#include "quilo/base/fs.hpp"
#include "quilo/base/thread.hpp"
#include "quilo/base/time.hpp"
#include "quilo/log/log.hpp"
#include "quilo/log/rotate.hpp"

namespace quilo::desktop {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "quilo_desktop_lib::logs";

// The native log's descriptor, set once; the crash handler writes only when it is set.
std::atomic<int> g_native_fd{-1};

std::mutex g_telemetry_mutex;
std::function<void(std::string_view, bool)> g_panic_telemetry;

std::string thread_label(std::string_view name) {
  if (name.empty() || name == "<unnamed>") return "unnamed";
  return std::string(name);
}

// "panic on thread <name>: <file>:<line>:<col>:\n<message>"
std::string panic_text(const PanicInfo& info) {
  return fmt::format("panic on thread {}: {}:{}:{}:\n{}", thread_label(info.thread_name),
                     info.where.file_name(), info.where.line(), info.where.column(), info.message);
}

bool file_contains(const fs::path& path, std::string_view needle) {
  auto text = base::read_file(path);
  if (!text || !base::is_valid_utf8(*text)) return false;
  return text->find(needle) != std::string::npos;
}

// ---- crash handler: fixed buffers and write(2) only ----

struct Buf {
  char data[1024];
  std::size_t len = 0;
  void put(const char* s) {
    while (*s && len < sizeof(data)) data[len++] = *s++;
  }
  void put_dec(unsigned long v) {
    char tmp[24];
    int n = 0;
    do tmp[n++] = static_cast<char>('0' + v % 10), v /= 10;
    while (v);
    while (n && len < sizeof(data)) data[len++] = tmp[--n];
  }
  void put_hex(unsigned long v) {  // upper case, no leading zeros
    char tmp[24];
    int n = 0;
    do tmp[n++] = "0123456789ABCDEF"[v & 0xF], v >>= 4;
    while (v);
    while (n && len < sizeof(data)) data[len++] = tmp[--n];
  }
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV, segmentation fault";
    case SIGBUS: return "SIGBUS, bus error";
    case SIGILL: return "SIGILL, illegal instruction (the CPU lacks one, e.g. AVX2)";
    case SIGFPE: return "SIGFPE, arithmetic fault (e.g. integer divide by zero)";
    case SIGABRT: return "SIGABRT, abort";
    default: return "unknown";
  }
}

void format_crash(Buf& b, int sig, const void* address) {
  b.put("native crash: signal ");
  b.put_dec(static_cast<unsigned long>(sig));
  b.put(" (");
  b.put(signal_name(sig));
  b.put(") at 0x");
  auto addr = reinterpret_cast<unsigned long>(address);
  b.put_hex(addr);
  Dl_info info{};
  if (addr && dladdr(address, &info) && info.dli_fname && info.dli_fbase) {
    b.put(" in ");
    b.put(info.dli_fname);
    b.put(" +0x");
    b.put_hex(addr - reinterpret_cast<unsigned long>(info.dli_fbase));
  }
  b.put("\n");
}

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void crash_handler(int sig, siginfo_t* si, void* uctx) {
  int fd = g_native_fd.load();
  if (fd >= 0) {
    const void* address = si ? si->si_addr : nullptr;
#if defined(__x86_64__)
    if (uctx) {
      auto* uc = static_cast<ucontext_t*>(uctx);
      address = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
    }
#else
    (void)uctx;
#endif
    Buf b;
    format_crash(b, sig, address);
    [[maybe_unused]] auto n = ::write(fd, b.data, b.len);
    ::fsync(fd);
  }
  // The system's own handling follows: default action, signal raised again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}
}  // namespace

std::string native_crash_line(int signal, const void* address) {
  Buf b;
  format_crash(b, signal, address);
  return std::string(b.data, b.len);
}

void install_crash_handler(int fd) {
  int expected = -1;
  if (!g_native_fd.compare_exchange_strong(expected, fd)) return;
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof(alt_stack);
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = crash_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kCrashSignals) ::sigaction(sig, &sa, nullptr);
}

fs::path log_dir(const fs::path& data_dir) { return data_dir / "logs"; }

LogStart start_logs(const fs::path& data_dir) {
  LogStart out;
  const fs::path dir = log_dir(data_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::FILE* log_file = nullptr;
  if (!ec) {
    if (auto f = log::rotate_and_open(dir, "quilo")) log_file = *f;
  }
  if (auto native = log::rotate_and_open(dir, "quilo.native")) {
    int fd = ::fileno(*native);
    if (g_native_fd.load() >= 0) {
      std::fclose(*native);  // the slot keeps the handle stored first
    } else if (::dup2(fd, STDERR_FILENO) >= 0) {
      install_crash_handler(fd);
      out.native_log = true;
    } else {
      std::fclose(*native);
    }
  }

  log::Filter filter = log::init_filter();
  if (log_file) {
    out.log_file = true;
    if (!log::install(std::move(filter), log::Writer::File, log_file)) std::fclose(log_file);
  } else {
    log::install(std::move(filter), log::Writer::Console, nullptr);
  }

  // First panic hook: log the panic, then the hook before it (standard error, so the
  // native log).
  auto previous = base::take_panic_hook();
  base::set_panic_hook([previous = std::move(previous)](const PanicInfo& info) {
    QLOG_ERROR("{}", panic_text(info));
    if (previous) previous(info);
    else base::default_panic_hook(info);
  });
  return out;
}

PreviousRun check_previous_run(const fs::path& data_dir) {
  const fs::path dir = log_dir(data_dir);
  std::error_code ec;
  if (!fs::exists(dir / "running", ec)) return PreviousRun::Clean;
  bool crash = file_contains(dir / "quilo.previous.log", "panic on thread") ||
               file_contains(dir / "quilo.native.previous.log", "native crash");
  diag::record_failure(data_dir, diag::make_failure(crash ? "crash" : "app",
                                                    std::string(crash ? kCrashMessage : kForcedQuitMessage),
                                                    std::string(kPreviousRunDetail)));
  return crash ? PreviousRun::Crash : PreviousRun::ForcedQuit;
}

void mark_running(const fs::path& data_dir) {
  const fs::path dir = log_dir(data_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::string stamp = base::now_rfc3339();
  if (std::FILE* f = std::fopen((dir / "running").c_str(), "we")) {
    std::fwrite(stamp.data(), 1, stamp.size(), f);
    std::fclose(f);
  }
  auto log_hook = base::take_panic_hook();
  base::set_panic_hook([data_dir, log_hook = std::move(log_hook)](const PanicInfo& info) {
    diag::record_failure(data_dir, diag::make_failure("app", panic_text(info)));
    {
      std::function<void(std::string_view, bool)> record;
      {
        std::lock_guard<std::mutex> lock(g_telemetry_mutex);
        record = g_panic_telemetry;
      }
      if (record) record("panic", false);
    }
    if (log_hook) log_hook(info);
    else base::default_panic_hook(info);
  });
}

void clear_running(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(log_dir(data_dir) / "running", ec);
}

LogStart start_run_records(const fs::path& data_dir) {
  LogStart out = start_logs(data_dir);
  out.previous = check_previous_run(data_dir);
  mark_running(data_dir);
  return out;
}

void set_panic_telemetry(std::function<void(std::string_view, bool)> record) {
  std::lock_guard<std::mutex> lock(g_telemetry_mutex);
  if (!g_panic_telemetry) g_panic_telemetry = std::move(record);
}

}  // namespace quilo::desktop
