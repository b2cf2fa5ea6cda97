#pragma once
// What the server's "no" during the handshake means for the client: whether waiting can mend
// it, and the sentence that tells the user what to do. Pure functions, no I/O.
//
// The kind of the error returned:
//   kRefused      retrying cannot fix it (token, blocked account, subdomain, protocol
//                 version): the client ends with it;
//   kTunnelLimit  the account's concurrent-tunnel limit: another of its tunnels may end, so
//                 the client waits and tries again;
//   kUnavailable  any other refusal (quota, a subdomain the account's own older session still
//                 holds, a server that gives no code): tried again after the delay.
// None of them is tried on another transport: every transport meets the same server.

#include <string_view>

#include "common/error.hpp"
#include "protocol/protocol.hpp"

namespace quorvan::client {

// An "auth_fail" answer.
Error authRefusal(const protocol::ErrorData& answer);
// An "error" answer to "register" (or, with kCodeUnsupportedVersion, to "hello").
Error registrationRefusal(const protocol::ErrorData& answer);

// True for the errors above: the server answered, so no other transport is tried.
bool serverRefused(const Error& error);

}  // namespace quorvan::client
