// travolenctl-launcher: replaces itself with the control program. Started by
// a path, it runs bin/travolenctl below its own directory; started by a bare
// name (found through the search path) or with no arguments at all, it runs
// the installed module's copy. Arguments and environment pass unchanged, the
// first argument included. It has no output; when the exec fails it exits
// with 126.
//
// The program carries no run-time library: it reads its arguments from the
// initial process stack, uses no heap and makes at most two system calls
// (execve, then exit_group when execve returns), so it starts in the time of
// one exec on any Android root environment.

namespace {

constexpr char kSuffix[] = "bin/travolenctl";
constexpr char kInstalled[] = "/data/adb/modules/travolen/bin/travolenctl";
constexpr long kPathMax = 4096;  // the buffer, its terminating NUL included
constexpr long kExitExecFailed = 126;

#if defined(__x86_64__)
constexpr long kSysExecve = 59;
constexpr long kSysExitGroup = 231;

long Syscall3(long n, long a, long b, long c) {
  long ret;
  asm volatile("syscall" : "=a"(ret) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return ret;
}
#elif defined(__aarch64__)
constexpr long kSysExecve = 221;
constexpr long kSysExitGroup = 94;

long Syscall3(long n, long a, long b, long c) {
  register long x8 asm("x8") = n;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
  return x0;
}
#else
#error "travolenctl-launcher supports x86_64 and aarch64"
#endif

[[noreturn]] void Exit(long status) {
  for (;;) Syscall3(kSysExitGroup, status, 0, 0);
}

}  // namespace

// Called from _start with the initial stack pointer: argc, then argv (ending
// with a null entry), then the environment (ending with a null entry).
extern "C" [[noreturn]] __attribute__((used)) void LauncherMain(long* stack) {
  long argc = stack[0];
  char** argv = reinterpret_cast<char**>(stack + 1);
  char** envp = argv + argc + 1;

  char path[kPathMax];
  const char* target = kInstalled;
  const char* name = argc > 0 ? argv[0] : nullptr;
  if (name != nullptr) {
    long end = 0;       // length of the name
    long dir_len = -1;  // length up to and including its last "/"
    for (; name[end] != '\0'; end++) {
      if (name[end] == '/') dir_len = end + 1;
    }
    if (dir_len >= 0) {
      // A directory part too long for the suffix and the NUL is refused the
      // same way as a failed exec, never written past the buffer.
      if (dir_len + static_cast<long>(sizeof kSuffix) > kPathMax) Exit(kExitExecFailed);
      long i = 0;
      for (; i < dir_len; i++) path[i] = name[i];
      for (long j = 0; j < static_cast<long>(sizeof kSuffix); j++) path[i + j] = kSuffix[j];
      target = path;
    }
  }
  Syscall3(kSysExecve, reinterpret_cast<long>(target), reinterpret_cast<long>(argv),
           reinterpret_cast<long>(envp));
  Exit(kExitExecFailed);
}

#if defined(__x86_64__)
asm(R"(
  .text
  .global _start
  .type _start, @function
_start:
  xor %ebp, %ebp
  mov %rsp, %rdi
  and $-16, %rsp
  call LauncherMain
  hlt
)");
#elif defined(__aarch64__)
asm(R"(
  .text
  .global _start
  .type _start, %function
_start:
  mov x29, #0
  mov x30, #0
  mov x0, sp
  bl LauncherMain
  brk #0
)");
#endif
