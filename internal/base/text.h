// Text conventions shared by the whole system, in the forms Go's standard
// library gives them, because users, logs and the other programs on the device
// see these exact texts: %q quoting, Unicode white space, durations ("1m30s"),
// integer and boolean literals with their strconv error texts, and operating
// system failures in the lower-case errno form ("open /x: no such file or
// directory") with a code that callers can test and the errno kept as a record.
// Every function here is pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace base {

// Codes of the failures produced here.
inline constexpr std::string_view kCodeSyntax = "strconv.syntax";  // not a literal of the kind
inline constexpr std::string_view kCodeRange = "strconv.range";    // does not fit the bit size
inline constexpr std::string_view kCodeBadArgument = "strconv.argument";  // bad base or bit size
inline constexpr std::string_view kCodeInvalidDuration = "time.invalid_duration";
inline constexpr std::string_view kCodeNotFound = "os.not_found";
inline constexpr std::string_view kCodeExist = "os.exist";
inline constexpr std::string_view kCodePermission = "os.permission";
inline constexpr std::string_view kCodeNoSpace = "os.no_space";
inline constexpr std::string_view kCodeIO = "os.io";

// Go's strconv.Quote (fmt's %q of a string): double quotes around s, printable
// runes kept as they are, \a \b \f \n \r \t \v, other control bytes as \xNN,
// invalid UTF-8 bytes as \xNN, other unprintable runes as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);

// Whether r is printable in Go's sense (unicode.IsPrint): a letter, mark,
// number, punctuation or symbol, or the ASCII space. Other spaces are not.
bool IsPrint(char32_t r);

// Go's unicode.IsSpace: ASCII \t \n \v \f \r and space, U+0085, U+00A0 and
// the other Unicode white space (U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);

// s without its leading and trailing white space (IsSpace); a view into s.
std::string_view TrimSpace(std::string_view s);

// Go's strings.Split(s, sep) for one byte: the pieces between the separators,
// views into s; an empty s and a trailing separator give an empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep);

// Go's strings.Fields: the pieces of s between runs of white space
// (IsSpace), views into s; none for a blank s.
std::vector<std::string_view> Fields(std::string_view s);

// Go's time.ParseDuration: an optional sign and one or more decimal numbers,
// each with an optional fraction and a unit among ns, us, µs (U+00B5), μs
// (U+03BC), ms, s, m, h ("1h30m", "-1.5s", "0"). Failures carry
// kCodeInvalidDuration and Go's texts: `time: invalid duration "x"`,
// `time: missing unit in duration "1"`, `time: unknown unit "x" in duration
// "1x"` (non-ASCII bytes inside those quotes are written as \xNN, as Go does).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The proxy core's duration texts: ParseDuration's grammar and failures with
// one more unit, "d" for 24 hours ("1d", "1d12h"). Only for values the core
// reads; everything else of this program keeps Go's units.
Result<std::chrono::nanoseconds> ParseCoreDuration(std::string_view text);

// Go's Duration.String: "1h0m0s", "1m30s", "1.5s", "100ms", "1µs", "-3s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's strconv.ParseInt: an optional sign, then digits in `base` (2..36). Base
// 0 reads a source-code literal: 0x, 0o, 0b prefixes or a leading 0 for octal,
// and underscores between digits. `bits` (0 means 64) is the size the value
// must fit. Failures: kCodeSyntax (`strconv.ParseInt: parsing "x": invalid
// syntax`), kCodeRange (`... value out of range`), kCodeBadArgument (`...
// invalid base 1`, `... invalid bit size 65`).
Result<int64_t> ParseInt(std::string_view text, int base = 10, int bits = 64);

// Go's strconv.ParseUint: as ParseInt without a sign ("strconv.ParseUint"
// in the error texts).
Result<uint64_t> ParseUint(std::string_view text, int base = 10, int bits = 64);

// Go's strconv.ParseBool: "1", "t", "T", "TRUE", "true", "True" and "0", "f",
// "F", "FALSE", "false", "False"; anything else fails with kCodeSyntax and
// `strconv.ParseBool: parsing "x": invalid syntax`.
Result<bool> ParseBool(std::string_view text);

// The lower-case text Go gives an errno on Linux ("no such file or
// directory", "resource temporarily unavailable"); "errno N" for a number
// that has no text.
std::string ErrnoText(int errnum);

// The errno behind a failure from OsError or SyscallError, found with
// err.As<Errno>().
struct Errno {
  int value = 0;
};

// The code that an errno maps to: os.not_found (ENOENT), os.exist (EEXIST and,
// as Go's errors.Is treats it, ENOTEMPTY), os.permission (EACCES, EPERM),
// os.no_space (ENOSPC), os.io for every other errno.
std::string_view ErrnoCode(int errnum);

// A failed operation on a path, in Go's *PathError form "<op> <path>: <errno
// text>" ("open /x: no such file or directory"), with ErrnoCode's code and an
// Errno record.
Error OsError(std::string_view op, std::string_view path, int errnum);

// A failed system call, in Go's os.SyscallError form "<name>: <errno text>"
// ("flock: resource temporarily unavailable"), with ErrnoCode's code and an
// Errno record.
Error SyscallError(std::string_view name, int errnum);

// `s` with the ASCII letters A-Z lower-cased and every other byte kept, as
// Go's strings.ToLower does for ASCII text (header names, schemes, host names).
std::string ToLowerASCII(std::string_view s);
// ToLowerASCII(a) == ToLowerASCII(b), without making either.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace base
