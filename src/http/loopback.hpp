#pragma once
// Whether a listening address or a Host header stays on this machine. The loopback listeners
// (the server's dashboard, the client's request inspector) answer only to loopback names, so a
// web page that rebinds its own name to 127.0.0.1 (DNS rebinding) reaches the port but is
// refused: its requests carry that name. Pure functions.

#include <string_view>

namespace quorvan::http {

// A listening address on loopback: it starts with "127.", "localhost" or "[::1]".
bool LoopbackAddress(std::string_view address);

// A Host header naming this machine's loopback: "localhost" or a name under it, an address of
// 127.0.0.0/8, or "[::1]", each with or without a port (digits only).
bool LoopbackHost(std::string_view host);

}  // namespace quorvan::http
