#include "internal/module/policy/google_firewall.h"

#include <bpf/bpf.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/process.h"
#include "internal/base/text.h"
#include "testing/androidtools/fake_android.h"
#include "testing/testutil/namespaces.h"
#include "testing/testutil/testutil.h"

namespace module {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// ---- pure rules ---------------------------------------------------------------

TEST(GoogleFirewallDetectionTest, BrandsAndROMVersions) {
  struct Case {
    std::string brand, rom;
    bool colorOS, iptables;
  };
  // The brand is compared whole and in any letter case, so "zte-mobile" is not ZTE. The version is
  // case-sensitive and needs either the bare "V16" or the dot after it: "V16." passes, while
  // "V160" shares the prefix and must fail.
  const Case cases[] = {
      {"ZTE ", "", false, true},           {" nubia\n", "", false, true},
      {"RedMagic", "", false, true},       {"zte-mobile", "", false, false},
      {"OnePlus", "V16.0.1", true, false}, {"oppo", " V16\n", true, false},
      {"OPPO", "V16.", true, false},       {"OnePlus", "V15.0", false, false},
      {"OnePlus", "v16.0", false, false},  {"OnePlus", "V160", false, false},
      {"realme", "V16.0", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.brand + "|" + c.rom);
    EXPECT_EQ(c.colorOS, colorOS16GoogleFirewall(c.brand, c.rom));
    EXPECT_EQ(c.iptables, googleFirewallBrand(c.brand));
  }
}

TEST(GoogleFirewallDetectionTest, ModuleMarkers) {
  testutil::TempDir dir;
  EXPECT_FALSE(googleFirewallModuleActive(dir.path()));  // no control program
  testutil::WriteFile(dir.Join("bin/travolenctl"), "");
  // This passing check, repeated after the loop, shows that the failures in between come from the
  // markers and not from the rest of the directory.
  EXPECT_TRUE(googleFirewallModuleActive(dir.path()));
  for (const char* marker : {"disable", "remove"}) {
    SCOPED_TRACE(marker);
    // A dangling link is a marker too: it is looked at, not followed.
    ASSERT_EQ(0, ::symlink("/nonexistent", dir.Join(marker).c_str()));
    EXPECT_FALSE(googleFirewallModuleActive(dir.path()));
    // The marker goes before the next one is made, so each is tested alone.
    ASSERT_EQ(0, ::unlink(dir.Join(marker).c_str()));
  }
  EXPECT_TRUE(googleFirewallModuleActive(dir.path()));
}

TEST(GoogleFirewallRuleTest, OnlyTheVendorsBlocksOfTheGivenUIDs) {
  // 4294967295 is the largest 32-bit value. Its neighbour 4294967296 in the cases below must be
  // refused; a parser that clamped it to the maximum would match this entry by mistake.
  const UIDSet uids{10123, 4294967295u};
  struct Case {
    std::string rule;
    bool matches;
  };
  // Length alone does not decide. The plain form has 8 fields and the "--reject-with" form 10, but
  // "-p tcp" also brings a DROP rule to 10 fields, and it must fail because its fields stand in
  // other places. The range "10123-10130" must not be read as its leading number.
  const Case cases[] = {
      {"-A zte_fw_gms -m owner --uid-owner 10123 -j DROP", true},
      {"-A zte_fw_gms -m owner --uid-owner 10123 -j REJECT", true},
      {"-A zte_fw_gms -m owner --uid-owner 10123 -j REJECT --reject-with icmp-port-unreachable",
       true},
      {"-A zte_fw_gms -m owner --uid-owner 4294967295 -j DROP", true},
      {"-A zte_fw_gms -m owner --uid-owner 10123 -j REJECT --reject-with -x", false},
      {"-A zte_fw_gms -m owner --uid-owner 10123 -j DROP --reject-with tcp-reset", false},
      {"-A zte_fw_gms -m owner --uid-owner 10123 -j ACCEPT", false},
      {"-A zte_fw_gms -m owner --uid-owner 10124 -j DROP", false},
      {"-A zte_fw_gms -m owner --uid-owner 0x277b -j DROP", false},
      {"-A zte_fw_gms -m owner --uid-owner 4294967296 -j DROP", false},
      {"-A zte_fw_gms -m owner --uid-owner 10123-10130 -j DROP", false},
      {"-A OUTPUT -m owner --uid-owner 10123 -j DROP", false},
      {"-I zte_fw_gms -m owner --uid-owner 10123 -j DROP", false},
      {"-A zte_fw_gms -p tcp -m owner --uid-owner 10123 -j DROP", false},
      {"-A zte_fw_gms -m owner --uid-owner 10123 -j REJECT --reject-with icmp-port-unreachable x",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    Strings fields;
    // Splits at single spaces. For "-A x" the first round takes "-A" and moves to 3; the second
    // finds no space, takes "x" up to the end at 4 and moves to 5, which ends the loop.
    for (size_t start = 0; start < c.rule.size();) {
      size_t sp = c.rule.find(' ', start);
      if (sp == std::string::npos) sp = c.rule.size();
      fields.push_back(c.rule.substr(start, sp - start));
      start = sp + 1;
    }
    EXPECT_EQ(c.matches, isGoogleFirewallRule(fields, uids));
  }
  // The 10-field form with an empty last field (not something a listing
  // can produce, but the rule allows it).
  EXPECT_TRUE(isGoogleFirewallRule({"-A", "zte_fw_gms", "-m", "owner", "--uid-owner", "10123", "-j",
                                    "REJECT", "--reject-with", ""},
                                   uids));
}

// ---- iptables on real tables -----------------------------------------------------

// Runs `tool` (a path) with arguments; the output, or "" when it failed.
std::string Tool(const std::string& path, const Strings& args) {
  Strings argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testutil::Run(argv);
  // A non-zero exit marks the test as failed but does not stop it, so the caller goes on with
  // whatever was printed.
  EXPECT_EQ(0, r.status) << testing::PrintToString(argv) << r.err;
  return r.out;
}

// The rules of the filter table that are not policies, as -S lists them.
std::string Rules(const std::string& tool) {
  std::string out;
  // "-w 2" waits up to two seconds for the xtables lock rather than failing at once when another
  // call holds it.
  std::string listing = Tool(tool, {"-w", "2", "-t", "filter", "-S"});
  size_t start = 0;
  for (size_t nl; (nl = listing.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = listing.substr(start, nl - start);
    // The "-P" lines give the policies of the built-in chains. Without them the text holds just
    // the "-N" and "-A" lines, in the order of the listing, so it can be compared with a fixed
    // string.
    if (!line.starts_with("-P ")) out += line + "\n";
  }
  return out;
}

// The tests arrange and inspect the tables through these absolute paths, while the repair goes
// through a directory of links or wrappers. A wrapper that fails on purpose therefore cannot
// disturb the checks.
constexpr char kIPTables[] = "/usr/sbin/iptables";
constexpr char kIP6Tables[] = "/usr/sbin/ip6tables";

// Fills both tables with the vendor's chain and some neighbours.
void FillTables() {
  // "-N" fails on a chain that already exists, so this can run just once for a given set of
  // tables.
  for (const char* tool : {kIPTables, kIP6Tables}) {
    Tool(tool, {"-t", "filter", "-N", "zte_fw_gms"});
    Tool(tool, {"-t", "filter", "-N", "other_chain"});
    // For the UIDs 10123 and 10124 the first two rules match and the other four do not, although
    // three of those four name 10123: one accepts, one has a protocol match and one is in another
    // chain. The REJECT rule is listed back with a default "--reject-with" type, so it exercises
    // the 10-field form.
    const Strings rules[] = {
        {"-A", "zte_fw_gms", "-m", "owner", "--uid-owner", "10123", "-j", "DROP"},
        {"-A", "zte_fw_gms", "-m", "owner", "--uid-owner", "10124", "-j", "REJECT"},
        {"-A", "zte_fw_gms", "-m", "owner", "--uid-owner", "10123", "-j", "ACCEPT"},
        {"-A", "zte_fw_gms", "-m", "owner", "--uid-owner", "10999", "-j", "DROP"},
        {"-A", "zte_fw_gms", "-p", "tcp", "-m", "owner", "--uid-owner", "10123", "-j", "DROP"},
        {"-A", "other_chain", "-m", "owner", "--uid-owner", "10123", "-j", "DROP"},
    };
    for (const Strings& r : rules) Tool(tool, r);
  }
}

// What FillTables leaves once the rules of 10123 and 10124 are gone. It serves for IPv6 as well,
// because the REJECT rule, whose listed type differs between the families, is among those removed.
const char kKeptV4[] =
    "-N other_chain\n-N zte_fw_gms\n"
    "-A other_chain -m owner --uid-owner 10123 -j DROP\n"
    "-A zte_fw_gms -m owner --uid-owner 10123 -j ACCEPT\n"
    "-A zte_fw_gms -m owner --uid-owner 10999 -j DROP\n"
    "-A zte_fw_gms -p tcp -m owner --uid-owner 10123 -j DROP\n";

bool HaveIPTables() { return testutil::Exists(kIPTables) && testutil::Exists(kIP6Tables); }

TEST(RepairGoogleFirewallTest, RemovesMatchingRulesOfBothFamilies) {
  if (!HaveIPTables()) GTEST_SKIP() << "iptables is not installed (scripts/setup installs it)";
  if (!testutil::InPrivateNetwork()) return;
  FillTables();
  testutil::TempDir bin;
  // The runner starts <dir>/<tool>, so the links must bear the names the repair asks for.
  ASSERT_EQ(0, ::symlink(kIPTables, bin.Join("iptables").c_str()));
  ASSERT_EQ(0, ::symlink(kIP6Tables, bin.Join("ip6tables").c_str()));

  RepairOutcome outcome = repairGoogleFirewall(
      {10123, 10124}, systemToolRunner(base::Context::Background(), bin.path()));
  EXPECT_TRUE(outcome.error.ok()) << outcome.error.ToString();
  // Two matching rules in each of the two families.
  EXPECT_EQ(4, outcome.removed);
  EXPECT_EQ(kKeptV4, Rules(kIPTables));
  EXPECT_EQ(kKeptV4, Rules(kIP6Tables));

  // Nothing left to remove: a second pass is clean.
  outcome = repairGoogleFirewall({10123, 10124},
                                 systemToolRunner(base::Context::Background(), bin.path()));
  // A listing without a match counts as success with 0 removed, which makes the repair repeatable.
  EXPECT_TRUE(outcome.error.ok());
  EXPECT_EQ(0, outcome.removed);
}

TEST(RepairGoogleFirewallTest, AMissingIP6TablesIsSilent) {
  if (!HaveIPTables()) GTEST_SKIP() << "iptables is not installed (scripts/setup installs it)";
  if (!testutil::InPrivateNetwork()) return;
  FillTables();
  testutil::TempDir bin;
  ASSERT_EQ(0, ::symlink(kIPTables, bin.Join("iptables").c_str()));
  RepairOutcome outcome = repairGoogleFirewall(
      {10123, 10124}, systemToolRunner(base::Context::Background(), bin.path()));
  EXPECT_TRUE(outcome.error.ok()) << outcome.error.ToString();
  // The two IPv4 rules. The missing IPv6 tool adds neither a count nor an error, and the check of
  // the IPv6 table below shows its rules are still there.
  EXPECT_EQ(2, outcome.removed);
  EXPECT_EQ(kKeptV4, Rules(kIPTables));
  EXPECT_NE(std::string::npos, Rules(kIP6Tables).find("--uid-owner 10124 -j REJECT"));
}

TEST(RepairGoogleFirewallTest, ListingAndDeletionFailuresAreJoined) {
  if (!HaveIPTables()) GTEST_SKIP() << "iptables is not installed (scripts/setup installs it)";
  if (!testutil::InPrivateNetwork()) return;
  FillTables();
  // Appended last, so it stands after the rule of 10124 whose deletion will fail. If it survives,
  // the pass really ended at that failure instead of going on to the next rule.
  Tool(kIP6Tables, {"-A", "zte_fw_gms", "-m", "owner", "--uid-owner", "10125", "-j", "DROP"});
  testutil::TempDir bin;
  // iptables cannot list; ip6tables cannot delete the rule of 10124.
  testutil::WriteFile(bin.Join("iptables"),
                      "#!/bin/sh\ncase \"$*\" in *' -S') echo 'iptables: lock busy ' >&2; exit 4;; "
                      "esac\nexec /usr/sbin/iptables \"$@\"\n");
  // The pattern looks for the "-D" part anywhere in the joined arguments, so options in front of
  // it do not matter. Calls that do not match are handed to the real tool, which is why listing
  // and the deletion for 10123 still work.
  testutil::WriteFile(bin.Join("ip6tables"),
                      "#!/bin/sh\ncase \"$*\" in *'-D zte_fw_gms -m owner --uid-owner 10124 '*) "
                      "exit 1;; esac\nexec /usr/sbin/ip6tables \"$@\"\n");
  // The runner executes the scripts directly, so they need the execute bit.
  ASSERT_EQ(0, ::chmod(bin.Join("iptables").c_str(), 0755));
  ASSERT_EQ(0, ::chmod(bin.Join("ip6tables").c_str(), 0755));

  RepairOutcome outcome = repairGoogleFirewall(
      {10123, 10124, 10125}, systemToolRunner(base::Context::Background(), bin.path()));
  // The errors stand in the order the tools ran. The first shows the tool's standard error with
  // its trailing space trimmed; the second tool wrote nothing, so its message ends after the
  // status with no further colon.
  EXPECT_EQ(
      "iptables: 读取规则失败: exit status 4: iptables: lock busy\n"
      "ip6tables: 删除匹配规则失败: exit status 1",
      outcome.error.ToString());
  EXPECT_TRUE(outcome.error.Is(base::kCodeExitStatus));
  // The first IPv6 rule went; the failed deletion ended the pass before 10125.
  EXPECT_EQ(1, outcome.removed);
  EXPECT_EQ(
      "-N other_chain\n-N zte_fw_gms\n"
      "-A other_chain -m owner --uid-owner 10123 -j DROP\n"
      "-A zte_fw_gms -m owner --uid-owner 10124 -j REJECT --reject-with icmp6-port-unreachable\n"
      "-A zte_fw_gms -m owner --uid-owner 10123 -j ACCEPT\n"
      "-A zte_fw_gms -m owner --uid-owner 10999 -j DROP\n"
      "-A zte_fw_gms -p tcp -m owner --uid-owner 10123 -j DROP\n"
      "-A zte_fw_gms -m owner --uid-owner 10125 -j DROP\n",
      Rules(kIP6Tables));
  // The failed listing left the repair without rules to match, so the IPv4 table is unchanged.
  EXPECT_NE(std::string::npos, Rules(kIPTables).find("--uid-owner 10124 -j REJECT"));
}

// ---- ColorOS maps on a private bpffs ------------------------------------------------

// A pinned socket filter and map pair under /sys/fs/bpf, made with libbpf.
// Everything here runs in a child that has its own mount namespace.
struct PinnedPair {
  // Open for as long as the child lives, so a test can read the map back after the repair has
  // worked on it through the pinned path. It stays -1 when Pin fails.
  int map_fd = -1;
  uint64_t tag = 0;
};

// Reads errno, so it must be called right after the call that failed, before another call can
// overwrite it.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Mounts a fresh bpffs over /sys/fs/bpf in a new mount namespace; "" or why not.
std::string PrivateBPFFS() {
  // The "skip: " prefix marks a step the environment may refuse, for example without the needed
  // privilege. An error without it fails the test.
  if (::unshare(CLONE_NEWNS) != 0) return "skip: " + Errno("unshare");
  // A new mount namespace keeps the propagation of the old one. Where the root mount is shared,
  // the bpffs mounted next would also appear in the parent namespace without this step, so it must
  // come between the two.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Errno("rprivate");
  if (::mount("bpf", "/sys/fs/bpf", "bpf", 0, nullptr) != 0) return "skip: " + Errno("mount bpf");
  return "";
}

int NewMap(uint32_t value_size) {
  // Keys are 4-byte UIDs and there is room for 64 entries. The value size is left to the caller so
  // that a test can build a map of the wrong layout.
  return bpf_map_create(BPF_MAP_TYPE_HASH, "uid_limit", 4, value_size, 64, nullptr);
}

// A socket filter that refers to `maps` and accepts nothing.
int NewFilter(const std::vector<int>& maps) {
  std::vector<bpf_insn> insns;
  // Registers are handed out from r1 upwards, as r0 holds the return value. One map uses r1, two
  // use r1 and r2. Nine maps are the limit, since a tenth would write to r10, the read-only frame
  // pointer.
  uint8_t reg = 1;
  for (int fd : maps) {
    // BPF_PSEUDO_MAP_FD tells the kernel that the immediate is a map descriptor. Loading it is
    // enough to tie the map to the program, which is what lets the repair compare the program's
    // map with the pinned one; the loaded value itself is not used.
    insns.push_back(bpf_insn{.code = BPF_LD | BPF_DW | BPF_IMM,
                             .dst_reg = reg++,
                             .src_reg = BPF_PSEUDO_MAP_FD,
                             .off = 0,
                             .imm = fd});
    // A 64-bit immediate load takes two instruction slots, and the second holds the upper half,
    // here zero. A filter with two maps thus has 2 * 2 + 2 = 6 instructions.
    insns.push_back(bpf_insn{});
  }
  // The verifier refuses a program that exits without setting r0. Zero makes the socket filter
  // keep no bytes of a packet.
  insns.push_back(bpf_insn{
      .code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = 0, .src_reg = 0, .off = 0, .imm = 0});
  insns.push_back(bpf_insn{.code = BPF_JMP | BPF_EXIT});
  return bpf_prog_load(BPF_PROG_TYPE_SOCKET_FILTER, "skfilter", "GPL", insns.data(), insns.size(),
                       nullptr);
}

uint64_t TagOf(int prog_fd) {
  bpf_prog_info info{};
  uint32_t len = sizeof info;
  if (bpf_obj_get_info_by_fd(prog_fd, &info, &len) != 0) return 0;
  uint64_t tag = 0;
  // Runs from the last byte to the first, so that tag[0] ends up lowest whatever the byte order of
  // the machine. Bytes 01 02 followed by zeros give 0x0201. This is the form in which
  // kColorOSFilterTag is written. A failed query gives 0 above.
  for (int i = 7; i >= 0; --i) tag = (tag << 8) | info.tag[i];
  return tag;
}

// Pins the vendor's objects of `variant`: a map with `value_size` and a
// filter that uses it (and `extra_maps` more maps).
std::string Pin(const std::string& variant, uint32_t value_size, int extra_maps, PinnedPair& out) {
  int map = NewMap(value_size);
  if (map < 0) return Errno("map create");
  std::vector<int> maps{map};
  // The descriptors are not checked here: a negative one makes the program load below fail, and
  // the error is reported there.
  for (int i = 0; i < extra_maps; ++i) maps.push_back(NewMap(4));
  int prog = NewFilter(maps);
  if (prog < 0) return Errno("prog load");
  if (bpf_obj_pin(
          prog, ("/sys/fs/bpf/prog_oplus-netd_skfilter_reject_" + variant + "_uid").c_str()) != 0 ||
      bpf_obj_pin(
          map, ("/sys/fs/bpf/map_oplus-netd_app_" + variant + "_socket_uid_limit_map").c_str()) !=
          0) {
    return Errno("pin");
  }
  // The caller gets the map's descriptor. The program's own is closed once its tag has been read,
  // because the pin keeps the program loaded.
  out.map_fd = map;
  out.tag = TagOf(prog);
  ::close(prog);
  return "";
}

std::string Put(int map, uint32_t uid, uint32_t value) {
  // BPF_ANY creates the entry or overwrites it, so a test can put a block back after a repair
  // removed it.
  return bpf_map_update_elem(map, &uid, &value, BPF_ANY) == 0 ? "" : Errno("update");
}

// "uid=value" of the given UIDs that the map holds.
std::string Entries(int map, const std::vector<uint32_t>& uids) {
  std::string out;
  // The order follows `uids`, not the map, which keeps the text predictable. An entry of value 0
  // appears as "10124=0" and a missing one not at all, so the two can be told apart. The kernel
  // fills as many bytes as the map's value size, so the map must have 4-byte values.
  for (uint32_t uid : uids) {
    uint32_t value = 0;
    if (bpf_map_lookup_elem(map, &uid, &value) == 0) {
      out += (out.empty() ? "" : " ") + std::to_string(uid) + "=" + std::to_string(value);
    }
  }
  return out;
}

size_t OpenDescriptors() {
  size_t n = 0;
  // The directory being read is itself an open descriptor and is counted. It adds the same one to
  // each call, so differences between two calls are right.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(RepairColorOSMapTest, RemovesBlocksOnlyFromTheRecognisedMap) {
  testutil::ChildResult child = testutil::RunInChild([]() -> std::string {
    if (std::string why = PrivateBPFFS(); !why.empty()) return why;
    PinnedPair wlan, qcom, mtk;
    // The elements of a braced list are evaluated from left to right, so Pin has set map_fd before
    // Put reads it. All steps have run by the time the loop starts, and the first failure is the
    // one reported.
    for (std::string why : {Pin("wlan", 4, 0, wlan), Put(wlan.map_fd, 10123, 1),
                            Put(wlan.map_fd, 10124, 0), Put(wlan.map_fd, 10200, 1)}) {
      if (!why.empty()) return why;
    }
    std::string report;
    const size_t fds = OpenDescriptors();

    // Value 1 removed, value 0 kept, an absent UID skipped, others untouched.
    RepairOutcome one = repairColorOSGoogleMap("wlan", {10123, 10124, 10125}, wlan.tag);
    // Three UIDs are asked for and one is removed: 10123 has value 1, 10124 has 0 and 10125 has no
    // entry. 10200 has value 1 but was not asked for.
    report += "wlan: " + std::to_string(one.removed) + " [" + one.error.ToString() + "] " +
              Entries(wlan.map_fd, {10123, 10124, 10125, 10200}) + "\n";
    // The vendor's own tag is not this test program's.
    RepairOutcome vendor = repairColorOSGoogleMap("wlan", {10200}, kColorOSFilterTag);
    // 10200 is present with value 1, so a count of 0 comes from the refused tag and not from a
    // lack of entries.
    report +=
        "vendor tag: " + std::to_string(vendor.removed) + " [" + vendor.error.ToString() + "]\n";
    RepairOutcome absent = repairColorOSGoogleMap("qcom", {10200}, wlan.tag);
    // Must run before "qcom" is pinned below. The single-map call reports a missing object as an
    // error, while the call over all variants skips it.
    report += "absent: " + std::to_string(absent.removed) + " [" + absent.error.ToString() + "] " +
              std::string(absent.error.Is(base::kCodeNotFound) ? "not_found" : "") + "\n";

    // Covers the success, the refused program and the missing object, as each path has its own
    // point of return.
    size_t leaked = OpenDescriptors() - fds;

    // A map with 8-byte values, and a filter with two maps.
    for (std::string why :
         {Pin("qcom", 8, 0, qcom), Put(qcom.map_fd, 10123, 1), Pin("mtk", 4, 1, mtk),
          Put(mtk.map_fd, 10123, 1), Put(wlan.map_fd, 10123, 1)}) {
      if (!why.empty()) return why;
    }
    // Counted afresh because Pin leaves its map descriptors open here, and those must not look
    // like a leak of the repair.
    const size_t pinned = OpenDescriptors();
    // The kernel leaves map descriptors out of a program's tag, so the "qcom" filter, built like
    // the "wlan" one, carries the same tag. It is therefore the 8-byte value size that gets it
    // refused.
    RepairOutcome all = repairColorOSGoogleFirewall({10123}, wlan.tag);
    leaked += OpenDescriptors() - pinned;
    report += "all: " + std::to_string(all.removed) + " [" + all.error.ToString() + "] " +
              Entries(wlan.map_fd, {10123}) + "|" + Entries(mtk.map_fd, {10123}) + "\n";
    report += "fds left open: " + std::to_string(leaked) + "\n";
    return report;
  });
  ASSERT_EQ(0, child.status) << child.report;
  if (child.report.starts_with("skip: ")) GTEST_SKIP() << "no private bpffs: " << child.report;
  // In the "all" part the text before "|" is empty because the block in the "wlan" map is gone,
  // even though the two later variants failed. The entry in the refused "mtk" map is still there.
  EXPECT_EQ(
      "wlan: 1 [] 10124=0 10200=1\n"
      "vendor tag: 0 [未识别的厂商 BPF 程序或表结构，已跳过]\n"
      "absent: 0 [no such file or directory] not_found\n"
      "all: 1 [ColorOS qcom: 未识别的厂商 BPF 程序或表结构，已跳过\n"
      "ColorOS mtk: 未识别的厂商 BPF 程序或表结构，已跳过] |10123=1\n"
      "fds left open: 0\n",
      child.report);
}

TEST(RepairColorOSMapTest, OnlyWlanPresentIsNoError) {
  testutil::ChildResult child = testutil::RunInChild([]() -> std::string {
    if (std::string why = PrivateBPFFS(); !why.empty()) return why;
    PinnedPair wlan;
    for (std::string why : {Pin("wlan", 4, 0, wlan), Put(wlan.map_fd, 10123, 1)}) {
      if (!why.empty()) return why;
    }
    RepairOutcome all = repairColorOSGoogleFirewall({10123, 10124}, wlan.tag);
    return std::to_string(all.removed) + " [" + all.error.ToString() + "] " +
           Entries(wlan.map_fd, {10123});
  });
  ASSERT_EQ(0, child.status) << child.report;
  if (child.report.starts_with("skip: ")) GTEST_SKIP() << "no private bpffs: " << child.report;
  // The space at the end comes before the list of entries, which is empty.
  EXPECT_EQ("1 [] ", child.report);
}

// ---- the whole repair on a stand-in device ----------------------------------------

// A device in a private root: stand-in getprop, am and settings over
// /system/bin beside recording wrappers of the real iptables and ip6tables,
// the stand-in `cmd` on PATH, and a module directory with its program.
class GoogleRepairTest : public testing::Test {
 protected:
  void SetUp() override {
    module_ = dir_.Join("module");
    testutil::WriteFile(module_ + "/bin/travolenctl", "");
    ASSERT_EQ(0, ::mkdir(dir_.Join("root").c_str(), 0755));
    sysbin_ = androidtools::FakeAndroid::SystemBin(dir_.Join("sysbin"));
    ASSERT_FALSE(sysbin_.empty());
    for (const char* tool : {"iptables", "ip6tables"}) {
      std::string wrapper = sysbin_ + "/" + tool;
      testutil::WriteFile(wrapper,
                          std::string("#!/bin/sh\n{ printf %s ") + tool +
                              "; for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >>" +
                              fake_.CallsFile() + "\nexec /usr/sbin/" + tool + " \"$@\"\n");
      ASSERT_EQ(0, ::chmod(wrapper.c_str(), 0755));
    }
  }

  // Runs `body` in a child inside the private root; its report, or "skip: ...".
  std::string InRoot(const std::function<std::string()>& body) {
    testutil::ChildResult child = testutil::RunInChild([&]() -> std::string {
      std::string entered = testutil::EnterPrivateRoot(
          dir_.Join("root"),
          {{sysbin_, "/system/bin"},
           {androidtools::FakeAndroid::ToolsDir(), androidtools::FakeAndroid::ToolsDir()}});
      // The body must not run outside the private root, so a reason for not entering it becomes
      // the report.
      if (!entered.empty()) return entered;
      return body();
    });
    // EXPECT and not ASSERT, because the fatal form cannot be used in a function that returns a
    // value.
    EXPECT_EQ(0, child.status) << child.report;
    return child.report;
  }

  void Device(const std::string& brand, const std::string& rom = "") {
    fake_.SetOut("getprop", {"ro.product.brand"}, brand + "\n");
    fake_.SetOut("getprop", {"ro.build.version.oplusrom"}, rom + "\n");
  }
  void Packages(const std::string& listing) {
    fake_.SetOut(androidtools::FakeAndroid::PackageList(0), listing);
  }

  // The service log's lines without their time stamps.
  Strings LogLines() const {
    Strings out;
    std::string text = testutil::ReadFile(module_ + "/logs/service.log");
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = text.substr(start, nl - start);
      size_t stamp = line.find("] ");
      // Cuts after the first "] ", which closes the time stamp: "[time] [INFO] text" gives "[INFO]
      // text". A line without that mark is kept whole.
      out.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
    }
    return out;
  }

  Options Opts() const { return NewOptions(module_); }

  // The stand-ins' calls, without the log layer's own time-zone reads.
  Strings Calls() const {
    Strings out;
    for (std::string& c : fake_.AllCalls()) {
      if (c != "getprop[persist.sys.timezone]") out.push_back(std::move(c));
    }
    return out;
  }

  testutil::TempDir dir_;
  androidtools::FakeAndroid fake_;
  std::string module_;
  std::string sysbin_;
};

// Every package has a UID of its own. The last one is not a Google package, so an entry for 10126
// has to survive a repair.
constexpr char kGoogleApps[] =
    "package:com.google.android.gms uid:10123\n"
    "package:com.android.vending uid:10124\n"
    "package:com.google.android.configupdater uid:10125\n"
    "package:com.example.shared uid:10126\n";

const std::string kBrandCall = "getprop[ro.product.brand]";
const std::string kROMCall = "getprop[ro.build.version.oplusrom]";
const std::string kListCall = "cmd[package][list][packages][--user][0][-U]";

TEST_F(GoogleRepairTest, OnlyAnAffectedDeviceWithAnActiveModuleGetsFurther) {
  if (!testutil::InPrivateNetwork()) return;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Strings calls;
  };
  // The expected calls show how far the repair got. An inactive module stops it before the first
  // property is read, an unaffected device after both reads, and a device without a usable UID
  // after the package listing. In the last case both packages share 10123, so blocking or
  // unblocking it would concern another app as well.
  const Case cases[] = {
      {"disabled module",
       [&] {
         Device("ZTE");
         testutil::WriteFile(module_ + "/disable", "");
       },
       {}},
      {"removed module",
       [&] {
         Device("ZTE");
         testutil::WriteFile(module_ + "/remove", "");
       },
       {}},
      {"no control program",
       [&] {
         Device("ZTE");
         ::unlink((module_ + "/bin/travolenctl").c_str());
       },
       {}},
      {"OnePlus on ColorOS 15", [&] { Device("OnePlus", "V15.0"); }, {kBrandCall, kROMCall}},
      {"zte-mobile", [&] { Device("zte-mobile"); }, {kBrandCall, kROMCall}},
      {"brand unreadable",
       [&] {
         Device("ZTE");
         fake_.SetStatus("getprop", {"ro.product.brand"}, 1);
       },
       {kBrandCall, kROMCall}},
      {"no exclusive Google UID",
       [&] {
         Device("ZTE ");
         Packages("package:com.google.android.gms uid:10123\npackage:com.example.x uid:10123\n");
       },
       {kBrandCall, kROMCall, kListCall}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so what an earlier one left is undone here. The control program
    // in particular was deleted by one case and is needed by those after it.
    fake_.ClearCalls();
    fake_.Clear("getprop", {"ro.product.brand"});
    testutil::WriteFile(module_ + "/bin/travolenctl", "");
    c.arrange();
    std::string report = InRoot([&] {
      RepairGoogleConnectivity(base::Context::Background(), 0s, Opts());
      return std::string("done");
    });
    if (report.starts_with("skip: ")) GTEST_SKIP() << report;
    EXPECT_EQ("done", report);
    EXPECT_EQ(c.calls, Calls());
    ::unlink((module_ + "/disable").c_str());
    ::unlink((module_ + "/remove").c_str());
  }
  // Stopping early is not a failure, so none of the cases may write a log line.
  EXPECT_EQ(Strings{}, LogLines());
}

TEST_F(GoogleRepairTest, ZTERulesGoWithOneLogLine) {
  if (!HaveIPTables()) GTEST_SKIP() << "iptables is not installed (scripts/setup installs it)";
  if (!testutil::InPrivateNetwork()) return;
  FillTables();
  Device("ZTE");
  Packages(kGoogleApps);
  // The second run finds the tables already repaired. The single log line expected below shows
  // that a repair with nothing to do stays silent.
  for (int run = 0; run < 2; ++run) {
    std::string report = InRoot([&] {
      RepairGoogleConnectivity(base::Context::Background(), 0s, Opts());
      return std::string("done");
    });
    if (report.starts_with("skip: ")) GTEST_SKIP() << report;
    EXPECT_EQ("done", report);
  }
  EXPECT_EQ(kKeptV4, Rules(kIPTables));
  EXPECT_EQ(kKeptV4, Rules(kIP6Tables));
  // The second run found nothing left and logged nothing.
  EXPECT_EQ(Strings{"[INFO] [service] [module.google_firewall] [success] [-] 已移除 4 项厂商 "
                    "Google 联网拦截"},
            LogLines());
  Strings calls = Calls();
  // Stops the test here when there are fewer calls, since the range of five taken below would
  // otherwise run past the end.
  ASSERT_GE(calls.size(), 5u);
  // The properties and the packages are read before the firewall is touched. The deletion repeats
  // the listed rule with "-D" in place of "-A".
  EXPECT_EQ(
      (Strings{
          kBrandCall, kROMCall, kListCall, "iptables[-w][2][-t][filter][-S]",
          "iptables[-w][2][-t][filter][-D][zte_fw_gms][-m][owner][--uid-owner][10123][-j][DROP]"}),
      Strings(calls.begin(), calls.begin() + 5));
}

TEST_F(GoogleRepairTest, AFailedPackageListingChangesNothing) {
  if (!testutil::InPrivateNetwork()) return;
  Device("nubia");
  fake_.SetStatus(androidtools::FakeAndroid::PackageList(0), 1);
  std::string report = InRoot([&] {
    RepairGoogleConnectivity(base::Context::Background(), 0s, Opts());
    return std::string("done");
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  // The exact list also proves that no firewall tool ran. Without known UIDs the repair gives up
  // instead of guessing.
  EXPECT_EQ((Strings{kBrandCall, kROMCall, kListCall}), Calls());
  EXPECT_EQ(Strings{"[WARN] [service] [module.google_firewall] [failed] [-] 无法确认 Google 应用 "
                    "UID，未修改防火墙"},
            LogLines());
}

TEST_F(GoogleRepairTest, TheDelayAndThePropertyBoundEndTheRepair) {
  if (!testutil::InPrivateNetwork()) return;
  Device("ZTE");
  Packages(kGoogleApps);
  // The boot's context ends during the 60 s wait: nothing runs after it.
  std::string report = InRoot([&] {
    auto ctx = base::WithCancel(base::Context::Background());
    // Ended once both property reads have run, so during (or just before)
    // the wait.
    std::thread boot([&] {
      while (fake_.AllCalls().size() < 2) std::this_thread::sleep_for(10ms);
      // Gives the repair time to get from the second property read into its wait.
      std::this_thread::sleep_for(100ms);
      ctx.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    RepairGoogleConnectivity(ctx.ctx, kBootGoogleRepairDelay, Opts());
    auto took = std::chrono::steady_clock::now() - start;
    // A thread that is still joinable when destroyed ends the process, so it is joined before the
    // report is returned.
    boot.join();
    // 30 s lies far from both outcomes: an ended wait takes a fraction of a second, a full one 60
    // s.
    return std::string(took < 30s ? "ended" : "waited");
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  EXPECT_EQ("ended", report);
  // The package listing comes after the wait, so its absence shows that the repair ended there.
  EXPECT_EQ((Strings{kBrandCall, kROMCall}), Calls());

  // A hanging brand read uses up the bound the two reads share.
  fake_.ClearCalls();
  fake_.SetHang("getprop", {"ro.product.brand"});
  report = InRoot([&] {
    auto start = std::chrono::steady_clock::now();
    RepairGoogleConnectivity(base::Context::Background(), 0s, Opts());
    auto took = std::chrono::steady_clock::now() - start;
    // Accepts 3 s up to just under 8 s. Less would mean that the hanging read was cut short of its
    // bound, more that something went on waiting after it.
    return std::string(took >= kGooglePropertyBound ? "bounded" : "early") +
           (took < kGooglePropertyBound + 5s ? "" : " late");
  });
  EXPECT_EQ("bounded", report);
  // The first read used up the shared bound, so the ROM version is not read.
  EXPECT_EQ(Strings{kBrandCall}, Calls());
  EXPECT_EQ(Strings{}, LogLines());
}

TEST_F(GoogleRepairTest, ColorOSPreconditions) {
  if (!testutil::InPrivateNetwork()) return;
  const Strings secure{"--user", "0", "get", "secure", "google_restric_info"};
  const Strings global1{"get", "global", "oplus_user_change_gms_network_control"};
  const Strings global2{"get", "global", "oplus_comm_trafficmonitor_gms_network_control"};
  struct Case {
    const char* name;
    std::string user, restriction, first, second;
    bool repairs;
  };
  // "null" and "0" both count as a control the user has not set; any other value seen here, "1" or
  // "2", counts as set. Each refused case differs from an accepted one in a single answer, so that
  // answer alone explains the refusal.
  const Case cases[] = {
      {"restriction on, controls unset", "0\n", "1\n", "null\n", "0\n", true},
      {"controls zero", " 0 ", "1", "0", "null", true},
      {"another user in front", "10\n", "1\n", "null\n", "null\n", false},
      {"restriction off", "0\n", "0\n", "null\n", "null\n", false},
      {"the user set the first control", "0\n", "1\n", "1\n", "null\n", false},
      {"the user set the second control", "0\n", "1\n", "null\n", "2\n", false},
      {"a settings read fails", "0\n", "1\n", "null\n", "", false},
      {"am fails", "", "1\n", "null\n", "null\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = [&](const std::string& tool, const Strings& args, const std::string& out) {
      fake_.Clear(tool, args);
      // An empty string leaves the command without an answer, which the cases use for a run that
      // fails.
      if (!out.empty()) fake_.SetOut(tool, args, out);
    };
    set("am", {"get-current-user"}, c.user);
    set("settings", secure, c.restriction);
    set("settings", global1, c.first);
    set("settings", global2, c.second);
    std::string report = InRoot([&] {
      return std::string(canRepairColorOSGoogle(base::Context::Background()) ? "yes" : "no");
    });
    if (report.starts_with("skip: ")) GTEST_SKIP() << report;
    EXPECT_EQ(c.repairs ? "yes" : "no", report);
  }
}

TEST_F(GoogleRepairTest, ColorOSMapThroughTheWholeRepair) {
  if (!testutil::InPrivateNetwork()) return;
  Device("OnePlus", "V16.0.1");
  Packages(kGoogleApps);
  fake_.SetOut("am", {"get-current-user"}, "0\n");
  fake_.SetOut("settings", {"--user", "0", "get", "secure", "google_restric_info"}, "1\n");
  fake_.SetOut("settings", {"get", "global", "oplus_user_change_gms_network_control"}, "null\n");
  fake_.SetOut("settings", {"get", "global", "oplus_comm_trafficmonitor_gms_network_control"},
               "null\n");
  std::string report = InRoot([&]() -> std::string {
    // InRoot has already entered the private root, so the mount is made directly here and not
    // through PrivateBPFFS.
    if (::mount("bpf", "/sys/fs/bpf", "bpf", 0, nullptr) != 0) return "skip: " + Errno("mount bpf");
    PinnedPair wlan;
    for (std::string why : {Pin("wlan", 4, 0, wlan), Put(wlan.map_fd, 10123, 1),
                            Put(wlan.map_fd, 10125, 1), Put(wlan.map_fd, 10126, 1)}) {
      if (!why.empty()) return why;
    }
    // The vendor's tag is not this program's: recognised only with its own.
    RepairGoogleConnectivity(base::Context::Background(), 0s, Opts());
    // The entries after the first repair stand before "|" and those after the second behind it, so
    // one report shows that the refused program left the map alone.
    std::string out = Entries(wlan.map_fd, {10123, 10124, 10125, 10126}) + "|";
    repairGoogleConnectivity(base::Context::Background(), 0s, Opts(), wlan.tag);
    return out + Entries(wlan.map_fd, {10123, 10124, 10125, 10126});
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report;
  // configupdater counts on ColorOS; another app's UID is never touched.
  EXPECT_EQ("10123=1 10125=1 10126=1|10126=1", report);
  // The first run warns with 0 removed. The second removes the entries of 10123 and 10125, which
  // makes 2; 10124 had none. The variants "qcom" and "mtk" are not pinned and add nothing to
  // either line.
  EXPECT_EQ(
      (Strings{"[WARN] [service] [module.google_firewall] [failed] [-] Google 联网修复未完全应用，"
               "已移除 0 项匹配拦截: ColorOS wlan: 未识别的厂商 BPF 程序或表结构，已跳过",
               "[INFO] [service] [module.google_firewall] [success] [-] 已移除 2 项厂商 Google "
               "联网拦截"}),
      LogLines());
}

}  // namespace
}  // namespace module
