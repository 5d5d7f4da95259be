#include "testing/fakecore/scenario.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file.h"

namespace fakecore {

std::string g_dir;
// Keeps the appends of different threads apart.
std::mutex g_record_mu;
// Taken from the steady clock, so changes to the system time do not disturb the counter in log
// lines.
auto g_start = std::chrono::steady_clock::now();

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `entry` must have "event" as its first member, since RecordEvents matches the start of the line.
// The line is built in full and handed over in one write on an O_APPEND descriptor, so it lands at
// the end of the file even when an earlier run left records there.
void Record(json::object entry) {
  std::string line = json::serialize(entry) + "\n";
  std::lock_guard<std::mutex> lock(g_record_mu);
  int fd = ::open((g_dir + "/fakecore-record.jsonl").c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

void Out(int fd, const std::string& text) {
  size_t off = 0;
  // write may take only part of the text, for example on a pipe, so the loop goes on from where it
  // stopped. On an error the rest is dropped.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// The counter of the core's plain log form: seconds since start.
std::string Stamp() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - g_start)
          .count();
  char buf[16];
  // Padded to four digits: 7 seconds give "[0007]".
  std::snprintf(buf, sizeof buf, "[%04lld]", static_cast<long long>(secs));
  return buf;
}

void LogLine(const std::string& level, const std::string& message) {
  Out(1, level + Stamp() + " " + message + "\n");
}

// Records first, as nothing runs after _exit: no destructors and no exit handlers, so threads
// still at work never see globals being destroyed.
[[noreturn]] void Exit(int code) {
  Record({{"event", "exit"}, {"code", code}});
  ::_exit(code);
}

[[noreturn]] void Fatal(const std::string& message) {
  LogLine("FATAL", message);
  Exit(1);
}

[[noreturn]] void Panic(const std::string& message) {
  Out(2,
      "panic: " + message + "\n\ngoroutine 1 [running]:\nmain.main()\n\t/src/main.go:10 +0x1d\n");
  Exit(2);
}

// The ways the core ends with a message of its own, as the scenario members
// of that name ask (the first present wins): "fatal" (the plain log form),
// "fatal_zone" (the log form with zone, date and time), "fatal_error" (the
// runtime's own abort) and "panic".
bool HasDeath(const boost::json::object* o) {
  for (const char* key : {"fatal", "fatal_zone", "fatal_error", "panic"}) {
    if (o && o->find(key) != o->end()) return true;
  }
  return false;
}

// Accepts comments and trailing commas on top of plain JSON. On failure `ec` is set and the value
// is null, so callers test `ec` before using the result.
json::value ParseLoose(const std::string& text, std::error_code* ec) {
  json::parse_options opts;
  opts.allow_comments = true;
  opts.allow_trailing_commas = true;
  boost::system::error_code bec;
  json::value v = json::parse(text, bec, {}, opts);
  *ec = bec;
  return v;
}

json::object LoadScenario() {
  auto text = base::ReadFile(g_dir + "/fakecore-scenario.json");
  // Having no scenario file is normal and leaves each setting at its default.
  if (!text.ok()) return {};
  std::error_code ec;
  json::value v = ParseLoose(*text, &ec);
  // A file that parses but is not an object is refused too. This path skips Exit, so code 97 comes
  // without an exit record and stands apart from a scripted death.
  if (ec || !v.is_object()) {
    Out(2, "fakecore: bad scenario: " + ec.message() + "\n");
    ::_exit(97);
  }
  return v.as_object();
}

// Scenario accessors with defaults.
const json::object* Obj(const json::object& o, const char* key) {
  // A member of another type counts as absent. The pointer leads into `o`, so it is valid only
  // while that object lives unchanged.
  auto it = o.find(key);
  return it != o.end() && it->value().is_object() ? &it->value().as_object() : nullptr;
}
std::string Str(const json::object* o, const char* key, const std::string& def) {
  if (!o) return def;
  auto it = o->find(key);
  return it != o->end() && it->value().is_string() ? std::string(it->value().as_string()) : def;
}
int64_t Int(const json::object* o, const char* key, int64_t def) {
  if (!o) return def;
  auto it = o->find(key);
  if (it == o->end()) return def;
  // The parser stores an integer as int64 when it fits, and as uint64 only above that range. A
  // number written as 5.0 is a double and yields the default.
  if (it->value().is_int64()) return it->value().as_int64();
  if (it->value().is_uint64()) return static_cast<int64_t>(it->value().as_uint64());
  return def;
}
// Presence alone counts, whatever the type: a member set to null or false is still there.
bool Has(const json::object* o, const char* key) { return o && o->find(key) != o->end(); }
bool Bool(const json::object* o, const char* key) {
  if (!o) return false;
  auto it = o->find(key);
  return it != o->end() && it->value().is_bool() && it->value().as_bool();
}

// Tests the members in the same order as HasDeath. Callers ask HasDeath first, because an object
// with none of them would end up in Panic.
[[noreturn]] void Die(const json::object* o) {
  if (Has(o, "fatal")) Fatal(Str(o, "fatal"));
  if (Has(o, "fatal_zone")) {
    // The date and time are fixed, so tests can compare the whole line.
    Out(1, "+0800 2024-05-01 10:00:00 FATAL " + Str(o, "fatal_zone") + "\n");
    Exit(1);
  }
  if (Has(o, "fatal_error")) {
    Out(2,
        "fatal error: " + Str(o, "fatal_error") + "\n\ngoroutine 1 [running]:\nruntime.throw()\n");
    Exit(2);
  }
  Panic(Str(o, "panic"));
}

// About `kib` KiB of ordinary log lines on standard output.
void Noise(int64_t kib) {
  if (kib <= 0) return;
  std::string noise;
  int64_t i = 0;
  // Adds whole lines until the size is reached, so the output is never shorter than asked: 17 KiB
  // stops at the first line end at or past 17408 bytes.
  while (static_cast<int64_t>(noise.size()) < kib * 1024) {
    noise += "DEBUG[0000] noise line " + std::to_string(i++) +
             " ..........................................\n";
  }
  Out(1, noise);
}

void SleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 0x80 up do not become negative indexes. 0xaf gives 10 and 15,
  // hence "af".
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Unhex(std::string_view s) {
  std::string out;
  // Takes two digits at a time and ignores an odd one at the end: "0a1" gives the single byte
  // 0x0a. A pair such as "zz" makes std::stoi throw.
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// What the stand-in saw when it started.
void RecordStart(int argc, char** argv) {
  json::array fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      // The descriptor opened for this very listing is left out, as the process did not inherit
      // it.
      if (fd == own) continue;
      char target[4096];
      ssize_t n = ::readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target,
                             sizeof target - 1);
      fds.push_back(json::object{
          {"fd", fd}, {"target", n > 0 ? std::string(target, static_cast<size_t>(n)) : ""}});
    }
    ::closedir(d);
  }
  json::array args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  char cwd[4096] = "";
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  struct stat in {
  }, null{};
  // Compares device numbers instead of path names, so the null device is recognised however it was
  // opened. The character-device test comes first because st_rdev has meaning only for device
  // files.
  bool stdin_null = ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 &&
                    S_ISCHR(in.st_mode) && in.st_rdev == null.st_rdev;
  Record({{"event", "start"},
          {"args", args},
          {"cwd", cwd},
          {"pid", ::getpid()},
          {"ppid", ::getppid()},
          {"sid", ::getsid(0)},
          {"pgid", ::getpgid(0)},
          {"stdin_null", stdin_null},
          {"fds", fds}});
}

}  // namespace fakecore
