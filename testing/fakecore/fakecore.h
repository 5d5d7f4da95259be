// Helpers for tests that use the stand-in core (testing/fakecore/main.cpp): a
// compiled program that tests copy to <module>/bin/sing-box, so that the
// service code recognises it through /proc/<pid>/exe. It reads the scenario
// "fakecore-scenario.json" beside itself (again on SIGHUP) and appends one
// JSON object per line to "fakecore-record.jsonl" beside itself.
//
// It speaks the control API with a codec of its own (codec.h), never the
// system's, and refuses a request it cannot read.
//
// Commands: "run --disable-color -c <cfg>", "check --disable-color -c <cfg>"
// ("-c stdin" reads standard input), "tools ebpf status ... --json".
//
// Record lines ("event" first):
//   start:   args, cwd, pid, ppid, sid, pgid, stdin_null, fds [{fd, target}]
//   listen:  address ("127.0.0.1:<port>", the bound address)
//   signal:  signal ("SIGHUP", "SIGTERM", "SIGINT")
//   request: method, path, procedure, headers {name: value}, body_hex,
//            message_hex (the request frame's payload)
//   decode_error: procedure, error, body_hex: a request the stand-in could
//            not read (it answers with gRPC status 13)
//   exit:    code
//
// Scenario members (all optional):
//   listen: "host:port" of the control API (default "127.0.0.1:9090"; port 0
//           picks one, see the listen record)
//   secret: when set, requests without "Authorization: Bearer <secret>" get
//           HTTP 401
//   mode:   the current mode at start (else the configuration's
//           experimental.clash_api.default_mode, else "Rule")
//   stream_interval_ms: how often group/outbound streams repeat (1000)
//   status: {memory, goroutines, connections_in, connections_out, uplink,
//           downlink, uplink_total, downlink_total}; the totals grow with each
//           message of a status stream
//   url_test_delays: {member tag: delay ms} given by URLTest (else 100+10*i)
//   provider_delay_ms: a changed provider file of a local provider shows in
//           Outbounds only that long after the stand-in first saw the change
//   provider_withhold: [provider tags] whose changed files never show until
//           the next start or reload (these two are read again on every
//           Outbounds request)
//   run: {fatal: "start service: ..." (a "FATAL[0000] <msg>" line, exit 1),
//         fatal_zone: message of a "+0800 <date> <time> FATAL <msg>" line
//         (exit 1), fatal_error: message of a "fatal error: <msg>" abort on
//         standard error (exit 2), panic: message of a "panic: <msg>" on
//         standard error (exit 2); the first of these present ends the core
//         before it listens, or with fatal_after_ms that long after,
//         noise_kib (that many KiB of log lines first),
//         listen_delay_ms (SIGTERM and SIGHUP are handled meanwhile),
//         version ("1.12.0"), api_version (1),
//         started_at (fixed Unix ms; default the start time),
//         sighup: "renew" (default: new start time) | "keep" | "fatal"
//         | "drop_streams" (keeps the start time; every open stream ends
//         at once without a trailer, as on a broken connection)
//         (sighup_fatal: its message), sighup_delay_ms (the renewal comes
//         that long after the signal), sigterm: "exit" | "ignore",
//         sigterm_delay_ms}
//   api: {<procedure>: {http_status, body, body_repeat (body repeated N
//         times), hang: true | "after_headers" | "before_headers", delay_ms,
//         grpc_status, grpc_message (as written on the wire), trailer (raw
//         trailer text), bad_flag (flag of the data frames), oversize (a frame
//         header declaring 32 MiB + 1), no_trailer, empty_body (status only in
//         HTTP headers), payload_hex (replaces each data payload), messages
//         (a stream sends N messages back to back, then status 0),
//         informational ([codes] of 1xx answers sent before the real one),
//         body_stall (with http_status: the body is sent, more is promised,
//         then the connection stays silent), renew_started_at (the start
//         time is renewed as the procedure answers: a core replaced
//         mid-operation)}}
//   check: {sleep_ms, noise_kib (that much output first), fatal, fatal_zone,
//           fatal_error, panic (as for run), exit (bare exit code)};
//           otherwise the configuration must be JSON (else a FATAL "decode
//           config" line)
//   ebpf:  {sleep_ms, report (JSON printed on one line), stdout, stderr, exit}
//
// Outbounds lists the configuration's outbounds, then "<provider tag>/<node
// tag>" for each node (outbounds, then endpoints) of each "local" provider's
// file, read by the stand-in itself as the real core does.
//
// Streams: SubscribeStatus sends at the requested interval; SubscribeGroups
// and SubscribeOutbounds at stream_interval_ms and on every change of groups
// or mode; SubscribeClashMode sends the current mode, then each change.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace fakecore {

// The path of the built stand-in core.
std::string BinaryPath();

// Copies the stand-in to `path` (mode 0755), creating parent directories.
base::Error Install(const std::string& path);

// The scenario and record files beside an installed copy at `exe`.
std::string ScenarioPath(const std::string& exe);
std::string RecordPath(const std::string& exe);

// Writes the scenario beside `exe` (replacing the file atomically, so that a
// running core that re-reads it on SIGHUP never sees half of it).
base::Error WriteScenario(const std::string& exe, std::string_view json);

// The record lines beside `exe`, oldest first; none when there is no record.
std::vector<std::string> RecordLines(const std::string& exe);

// The record lines whose "event" is `event` (a plain text match on the line's
// start, which the stand-in always writes first).
std::vector<std::string> RecordEvents(const std::string& exe, std::string_view event);

}  // namespace fakecore
