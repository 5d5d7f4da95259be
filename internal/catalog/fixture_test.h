// Building blocks of the catalog's tests: scratch catalog roots, node
// documents and groups written straight to disk, and readers of what a
// group holds afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/catalog/layout.h"
#include "internal/catalog/metadata.h"
#include "internal/provider/document.h"
#include "testing/testutil/testutil.h"

namespace catalog::fixture {

// The context of calls that neither end nor time out.
inline const base::Context kBg = base::Context::Background();

// A shadowsocks node record with `tag`.
inline std::string Node(const std::string& tag, const std::string& server = "192.0.2.7") {
  return R"({"type":"shadowsocks","tag":")" + tag + R"(","server":")" + server +
         R"(","server_port":8388,"method":"aes-128-gcm","password":"pw"})";
}

// A provider document holding one shadowsocks node per tag.
inline std::string Doc(const std::vector<std::string>& tags) {
  std::string out = R"({"outbounds":[)";
  for (size_t i = 0; i < tags.size(); ++i) out += (i ? "," : "") + Node(tags[i]);
  return out + "]}";
}

// A catalog root inside a fresh scratch directory (the lock files lie beside
// the root, so the root must not be the scratch directory itself).
struct Catalog {
  testutil::TempDir dir;
  std::string root = dir.Join("catalog");
  std::string Group(const std::string& id) const { return root + "/" + id; }
  std::string File(const std::string& id, std::string_view name) const {
    return Group(id) + "/" + std::string(name);
  }
};

// Writes <root>/<id>/meta.json from NewMetadata(id, name, type) changed by
// `edit`, and provider.json when given.
inline void WriteGroup(const Catalog& c, const std::string& id, const std::string& name,
                       const std::string& type = "local",
                       std::optional<std::string> provider = std::nullopt,
                       const std::function<void(Metadata&)>& edit = {}) {
  Metadata m = NewMetadata(id, name, type, "", std::chrono::system_clock::from_time_t(1700000000));
  if (edit) edit(m);
  base::Result<std::string> bytes = MarshalMetadata(m);
  ASSERT_TRUE(bytes.ok()) << bytes.error().ToString();
  testutil::WriteFile(c.File(id, kMetaFile), *bytes);
  if (provider) testutil::WriteFile(c.File(id, kProviderFile), *provider);
}

// The node tags of a provider document on disk, outbounds then endpoints.
inline std::vector<std::string> Tags(const std::string& provider_path) {
  base::Result<provider::Document> doc =
      provider::LoadAllowEmpty(base::Context::Background(), provider_path);
  EXPECT_TRUE(doc.ok()) << doc.error().ToString();
  std::vector<std::string> tags;
  if (!doc.ok()) return tags;
  for (const auto& n : doc->outbounds) tags.push_back(n.tag);
  for (const auto& n : doc->endpoints) tags.push_back(n.tag);
  return tags;
}

// Whether `text` has the shape of `pattern`, in which each "#" stands for
// one lower-case hexadecimal digit and every other character for itself.
inline bool HexShape(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (pattern[i] == '#' ? !hex : c != pattern[i]) return false;
  }
  return true;
}

// Everything under `dir` by relative path: a file with its content, a
// directory as "<dir>".
inline std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = std::filesystem::relative(it->path(), dir).native();
    out[rel] = it->is_directory() ? "<dir>" : testutil::ReadFile(it->path().native());
  }
  return out;
}

// Runs `body` in a forked child that exits with its return value; returns
// the child's pid. The child never returns into the test framework.
inline pid_t Fork(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

// Holds forked children until the last one is forked. A child that starts
// work at once makes the parent's threads (a test server answering it)
// allocate while the next fork copies the allocator's locks, and a lock
// copied while held never opens in that child.
class StartGate {
 public:
  StartGate() {
    if (::pipe(fd_) != 0) fd_[0] = fd_[1] = -1;
  }
  ~StartGate() {
    Open();
    if (fd_[0] >= 0) ::close(fd_[0]);
  }
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;
  // In a child: returns once the parent has opened the gate.
  void Pass() {
    if (fd_[1] >= 0) ::close(fd_[1]);
    char c;
    while (::read(fd_[0], &c, 1) < 0 && errno == EINTR) {
    }
  }
  // In the parent, after the last fork.
  void Open() {
    if (fd_[1] >= 0) ::close(fd_[1]);
    fd_[1] = -1;
  }

 private:
  int fd_[2];
};

// Waits for `pid`; the raw wait status.
inline int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace catalog::fixture
