#pragma once
// The native crash handler: on a crash signal it writes one line to the crash log, then lets
// the system's own handling follow (the default action, the signal raised again).

#include <cstdio>
#include <string>

namespace quilo::platform {

// "native crash: signal 11 (SIGSEGV, segmentation fault) at 0x4A2F in /usr/bin/quilo +0x2F\n"
// (the module part only when the address lies in a loaded file).
std::string native_crash_line(int signal, const void* address);

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, writing to `log`,
// which must stay open for the life of the process. Only the first call counts: false when
// a handler was installed before.
bool install_crash_handler(std::FILE* log);
bool crash_handler_installed();

}  // namespace quilo::platform
