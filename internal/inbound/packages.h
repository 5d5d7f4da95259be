// App references ("<user>:<package>", such as 0:com.example.app) and their
// resolution to Linux UIDs through Android's package service. The service is
// asked by running `cmd package list packages --user <N> -U` (the `cmd` tool
// found on PATH) once per Android user, under the caller's context; its
// listing is read whole and strictly. Nothing is cached between calls. Every
// failure is a ValidationError with field "app", but the context's own
// error, which is returned as it is. Thread-safe; each call runs its own tool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/process.h"

namespace inbound {

struct PackageRef {
  uint32_t UserID = 0;
  std::string Package;  // A-Z, a-z, 0-9, "." and "_"

  // The user in decimal without leading zeros, ":", the package.
  std::string String() const;
  bool operator==(const PackageRef&) const = default;
};

// Reads one reference. Failures: "inbound.package_invalid" (no colon, an
// empty part, a bad package character; checked first),
// "inbound.android_user_invalid" (a non-digit in the user part, or a number
// above 4294967295). Leading zeros are allowed.
base::Result<PackageRef> ParsePackageRef(std::string_view text);

// Reads every text; duplicates dropped (first occurrence kept, order
// otherwise kept). The first parse failure is returned.
base::Result<std::vector<PackageRef>> packageRefs(const std::vector<std::string>& texts);

// Package name to UID for one Android user.
using PackageTable = std::map<std::string, uint32_t>;

struct Resolution {
  std::vector<uint32_t> UIDs;        // found, ascending, each once
  std::vector<PackageRef> NotFound;  // in input order
  bool operator==(const Resolution&) const = default;
};

// Looks up one user's package table.
using PackageLookup = std::function<base::Result<PackageTable>(uint32_t user)>;

// Resolves `refs` with one `lookup` call per distinct user, in the order of
// first occurrence; an empty list calls nothing. The first lookup failure
// ends the resolution.
base::Result<Resolution> resolvePackageUIDs(const std::vector<PackageRef>& refs,
                                            const PackageLookup& lookup);
// resolvePackageUIDs over listPackageUIDs under `ctx`; a context that has
// already ended gives its error and runs nothing.
base::Result<Resolution> ResolvePackageUIDs(const base::Context& ctx,
                                            const std::vector<PackageRef>& refs);

// The listing is read whole up to this size; a longer one is a read failure,
// never a shorter table.
inline constexpr size_t kMaxPackageListBytes = 16 << 20;

// Runs the package service tool for `user` and reads its table. Failures:
// "inbound.package_list_failed" (the tool did not start, exited non-zero or
// wrote to standard error; the listing could not be read),
// "inbound.package_list_invalid" (see parsePackageUIDs), or the context's
// error when it ended while the tool ran (the tool is then killed). Blocks.
base::Result<PackageTable> listPackageUIDs(const base::Context& ctx, uint32_t user);

// Judges a finished run of the tool (or its start failure in `run`).
base::Result<PackageTable> parsePackageUIDCommandResult(uint32_t user,
                                                        const base::Result<base::RunResult>& run);

// Reads "package:<name> uid:<uid>" lines (other lines skipped). Failures:
// "inbound.package_list_failed" for a line of 65536 bytes or more,
// "inbound.package_list_invalid" for a "package:" line without a "uid:"
// field, a bad UID or name, or one package listed with two UIDs.
base::Result<PackageTable> parsePackageUIDs(std::string_view output);

// The UIDs (10000 and above) that belong to the given packages of `user` and
// to no other package.
base::Result<std::set<uint32_t>> ResolveExclusivePackageUIDs(
    const base::Context& ctx, uint32_t user, const std::vector<std::string>& packages);
std::set<uint32_t> exclusivePackageUIDs(const PackageTable& table,
                                        const std::vector<std::string>& packages);

// A sorted copy of `in` with each value once.
std::vector<uint32_t> uniqueUint32(const std::vector<uint32_t>& in);

}  // namespace inbound
