#pragma once
// The inspector's JSON: what the page and scripts read (a summary per entry for the list, the
// whole entry for the detail view) and the edits a replay request may carry. Bodies travel as
// base64 with their size and a `truncated` flag (the inspector keeps only the first 64 KiB).
// Pure functions over values.
//
// Summary: {id, replay, replayOf, time, method, target, status, websocket, complete,
//           firstByteMs, totalMs, requestBytes, responseBytes}
//           (time: UTC, "2026-12-17T01:02:03.456Z"; firstByteMs null without an answer)
// Detail:  Summary plus request {line, headers: [[name, value], …], body} and
//          response {line, headers, body}, body = {base64, size, truncated}
// Replay:  {method?, path?, headers?: [[name, value], …] or {name: value}, body?: text}

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/capture.hpp"
#include "common/error.hpp"

namespace quorvan::inspect {

nlohmann::json Summary(const client::CapturedExchange& entry);
nlohmann::json Detail(const client::CapturedExchange& entry);

// What a replay changes; an unset part is taken from the captured request.
struct ReplayEdit {
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<client::HeaderLines> headers;
  std::optional<std::string> body;
};

// An empty text is no edit at all. Fails with a message for the user: JSON that does not
// parse, a part of the wrong type, a method that is not a token, a path that does not start
// with "/" or holds spaces or control characters, a header name that is not a token or a value
// with a line break.
Result<ReplayEdit> ParseReplayEdit(std::string_view text);

// The request a replay sends: the captured one with the edits applied, as bytes for the wire.
// Hop-by-hop headers (Connection, Keep-Alive, Transfer-Encoding, Upgrade, TE, Trailer) and
// Content-Length are set afresh (the body goes with its length, and the connection closes after
// the answer); secret headers the inspector masked are left out, since their values are not
// known. Fails when the body would be the captured one but that was cut at the cap.
Result<std::string> BuildReplayRequest(const client::CapturedExchange& original,
                                       const ReplayEdit& edit);

}  // namespace quorvan::inspect
