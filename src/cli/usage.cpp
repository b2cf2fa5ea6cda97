/*
 * Holds the usage text as one compile-time constant and hands out a view of it.
 */
#include "cli/usage.hpp"

namespace quorvan::cli {

// Spelled out in full (rather than assembled around kExampleHost) so that the text reads
// exactly as it prints; a test checks that every example uses kExampleHost.
std::string_view UsageText() {
  // static gives the text storage for the whole run, so the returned view never dangles. Adjacent
  // literals are joined at compile time into one string, so the example lines that are split
  // across two literals for source width still print as single lines; only the \n escapes end a
  // line.
  static constexpr std::string_view kText =
      "Quorvan \u2014 local-to-internet tunnel (single binary)\n"
      "\n"
      "Usage:\n"
      "  quorvan server [--env .env]\n"
      "  quorvan client --server tunnel.quorvan.ir [options]\n"
      "  quorvan cert --name my-laptop [--out ./client-certs]\n"
      "  quorvan backup [--env .env]\n"
      "  quorvan ssl-renew [--env .env] [--force]\n"
      "  quorvan version\n"
      "\n"
      "Client:\n"
      "  --server        server host (e.g. tunnel.quorvan.ir)\n"
      "  --token         API token (or QUORVAN_TOKEN / QUORVAN_TOKEN_FILE)\n"
      "  --port          local port (default 8080)\n"
      "  --host          local host (default 127.0.0.1)\n"
      "  --subdomain     fixed subdomain (empty = random)\n"
      "  --transport     auto | ws | quic | tcp   (default auto)\n"
      "  --insecure      skip TLS verification (testing only)\n"
      "  --ca            CA path for server verification (QUIC/TCP)\n"
      "  --client-cert   client certificate (required for tcp)\n"
      "  --client-key    client key (required for tcp)\n"
      "  --quiet         no line per relayed request\n"
      "  --basic-auth    user:password visitors must sign in with (repeatable)\n"
      "  --allow-ip      CIDR[,CIDR…] of visitor addresses let in (repeatable)\n"
      "  --inspect       request inspector address, or off (default 127.0.0.1:4040)\n"
      "  --inspect-keep  requests the inspector keeps (default 200)\n"
      "  --inspect-show-secrets  show Authorization and cookie values in the inspector\n"
      "\n"
      "Examples:\n"
      "  quorvan client --server tunnel.quorvan.ir --token \"$QUORVAN_TOKEN\" --port 3000 "
      "--transport ws\n"
      "  quorvan client --server tunnel.quorvan.ir --subdomain myapp --transport quic --ca "
      "./data/ca.crt\n";
  // Callers get a view of the same constant on every call; nothing is allocated or copied.
  return kText;
}

}  // namespace quorvan::cli
