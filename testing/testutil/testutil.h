// Helpers shared by the tests: scratch directories, running a program and
// collecting its output, running a step in a forked child, files, free
// loopback ports.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets (or, given nullopt, unsets) an environment variable and restores
// what it was when the object goes away.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct RunResult {
  int status = -1;  // exit status, or 128+signal when killed
  std::string out;  // everything on standard output
  std::string err;  // everything on standard error
};

struct RunOptions {
  // Environment changes on top of the test's own environment: a value of
  // nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_data;
  std::string cwd;
  int timeout_seconds = 60;  // the child is killed after this
};

// Runs argv[0] (a path) with the arguments and collects its output.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts = {});
// Runs `path` with exactly `argv` (which may be empty, and whose first element
// need not be the path) and exactly `env` ("NAME=value" entries; opts.env is
// ignored), and collects its output.
RunResult Exec(const std::string& path, const std::vector<std::string>& argv,
               const std::vector<std::string>& env, const RunOptions& opts = {});

// What a forked child reported and how it ended.
struct ChildResult {
  int status = -1;     // exit status, or 128+signal when killed
  std::string report;  // the text `body` returned (what was written before a crash)
};

// Forks; the child runs `body`, hands the text it returns to the parent
// through a pipe and leaves with _exit(0), so no exit handler or test
// teardown runs twice. For steps that change the whole process (namespaces,
// mounts, chroot) or that must not touch the test's own state. Blocks until
// the child has ended.
ChildResult RunInChild(const std::function<std::string()>& body);

void WriteFile(const std::string& path, const std::string& data);  // creates parents
std::string ReadFile(const std::string& path);                     // "" when missing
bool Exists(const std::string& path);

// A port that was free on 127.0.0.1 a moment ago.
int FreePort();

// The path of a program built in the release tree, from the environment
// variable `var` (set by the test registration), or empty.
std::string EnvPath(const char* var);

// A named pipe made at `path` that the code under test must never wait on.
// Every `period` a helper thread opens it for reading and writing at once and
// closes it again: that ends an open of it waiting for a peer, and then a
// read (end of file), so code that wrongly waits on the pipe finishes late
// and fails its test instead of hanging it. The thread stops when the object
// goes away; the pipe stays.
class ReleasedFifo {
 public:
  explicit ReleasedFifo(std::string path,
                        std::chrono::milliseconds period = std::chrono::seconds(3));
  ~ReleasedFifo();
  ReleasedFifo(const ReleasedFifo&) = delete;
  ReleasedFifo& operator=(const ReleasedFifo&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread releaser_;
};

// The pid of a process that has ended and been waited for: no process has it
// (until the kernel hands it out again, which takes a full turn of pids).
int EndedPid();

}  // namespace testutil
