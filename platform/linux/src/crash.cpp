#include "quilo/platform/crash.hpp"

#include <dlfcn.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

namespace quilo::platform {
namespace {

// The crash log's descriptor, set once; the handler writes only when it is set.
std::atomic<int> g_crash_fd{-1};

// The handler runs in a damaged process: fixed buffers and write(2) only.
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
  int fd = g_crash_fd.load();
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

bool install_crash_handler(std::FILE* log) {
  int expected = -1;
  if (!g_crash_fd.compare_exchange_strong(expected, ::fileno(log))) return false;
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
  return true;
}

bool crash_handler_installed() { return g_crash_fd.load() >= 0; }

}  // namespace quilo::platform
