// The client's reader of relayed HTTP (what the request log and the inspector see): a
// visitor's requests and the local service's answers. Beyond not crashing, fed the same bytes
// whole or in pieces it must tell the same story, since the network cuts them anywhere.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/http_framing.hpp"

namespace {

using quorvan::client::MessageReader;

class Record : public MessageReader::Sink {
 public:
  bool OnHead(std::string_view head) override {
    events.push_back("head:" + std::string(head));
    return false;
  }
  void OnBody(std::string_view data) override {
    // Pieces of one body may come cut differently: only their sum is the story.
    if (events.empty() || !events.back().starts_with("body:")) events.emplace_back("body:");
    events.back().append(data);
  }
  void OnEnd(std::uint64_t wireBytes) override { events.push_back("end:" + std::to_string(wireBytes)); }
  std::vector<std::string> events;
};

std::vector<std::string> read(MessageReader::Kind kind, std::string_view data, std::size_t piece,
                              MessageReader::State* state) {
  MessageReader reader(kind);
  Record record;
  for (std::size_t at = 0; at < data.size(); at += piece) reader.Feed(data.substr(at, piece), record);
  reader.End(record);
  *state = reader.Current();
  return record.events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  const auto kind = (bytes[0] & 1) ? MessageReader::Kind::kResponse : MessageReader::Kind::kRequest;
  const std::size_t piece = 1 + (bytes[0] >> 1) % 64;
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  MessageReader::State wholeState{}, piecesState{};
  const auto whole = read(kind, data, data.size() + 1, &wholeState);
  const auto pieces = read(kind, data, piece, &piecesState);
  if (whole != pieces || wholeState != piecesState) __builtin_trap();
  return 0;
}
