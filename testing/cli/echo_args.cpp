// A stand-in for travolenctl in the launcher tests: prints the argument
// vector it was started with ("arg:" entries) and its environment ("env:"
// entries), each followed by a NUL byte, so a test can compare both exactly.
#include <unistd.h>

#include <string>

extern char** environ;

int main(int argc, char** argv) {
  std::string out;
  for (int i = 0; i < argc; i++) out += std::string("arg:") + argv[i] + '\0';
  for (char** e = environ; *e != nullptr; e++) out += std::string("env:") + *e + '\0';
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = write(1, out.data() + done, out.size() - done);
    if (n <= 0) return 1;
    done += static_cast<size_t>(n);
  }
  return 0;
}
