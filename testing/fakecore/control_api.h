// The stand-in's control API: gRPC-Web over HTTP/1.1 on the scenario's
// listen address, answering the unary procedures and the status, log and
// connection streams from the running state.
#pragma once

namespace fakecore {

// Opens the control API (after the scenario's delay) and serves it for good;
// never returns.
void Listen();

}  // namespace fakecore
