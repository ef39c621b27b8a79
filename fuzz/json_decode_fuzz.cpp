// JSON body decoding. Invariant: the body read in pieces of any size gives
// the same result and the same fields as the whole text in one read.

#include "message.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Hands out a text it does not own in reads of at most piece_ bytes, so the caller must keep that
// text alive while reading.
class PieceBody : public platform::BodyReader {
public:
  PieceBody(std::string_view text, std::size_t piece) : text_(text), piece_(piece) {}
  platform::Result<std::size_t> readSome(char *data, std::size_t size) override {
    // Seven bytes with a piece of 3 and enough room come as 3, 3, 1 and then 0, the end. A piece
    // of 0 would look like the end at once, so callers pass at least 1.
    const std::size_t n = std::min({size, piece_, text_.size() - at_});
    text_.copy(data, n, at_);
    at_ += n;
    return n;
  }

private:
  std::string_view text_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

struct Fields {
  std::string id, command;
  bool enabled = false;
  message::TextMap headers;
  message::JsonAny pid;
};

std::string decode(std::string_view text, std::size_t piece, Fields &f) {
  PieceBody body(text, piece);
  const auto r = message::decodeJSONBody(body, {{"id", &f.id},
                                                {"command", &f.command},
                                                {"enabled", &f.enabled},
                                                {"headers", &f.headers},
                                                {"pid", &f.pid}});
  return r.ok() ? "ok" : r.error();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  Fields whole, pieces;
  const std::string a = decode(text, 1 << 20, whole);
  // Pieces are 1 to 5 bytes (12 bytes of input give 3), small enough to split escapes and
  // multi-byte characters between reads.
  const std::string b = decode(text, 1 + size % 5, pieces);
  // Only success or failure has to agree, not the error's wording, and the fields are compared
  // only after success.
  if ((a == "ok") != (b == "ok"))
    std::abort();
  if (a == "ok" && (whole.id != pieces.id || whole.command != pieces.command ||
                    whole.enabled != pieces.enabled || whole.headers != pieces.headers ||
                    whole.pid.kind != pieces.pid.kind || whole.pid.text != pieces.pid.text))
    std::abort();
  // Decoded text is always valid UTF-8: writing it changes nothing.
  if (message::toValidUTF8(whole.id) != whole.id)
    std::abort();
  // The result is ignored: this call only exercises the text entry point for crashes.
  std::string any;
  (void)message::decodeJSONText(text, {{"id", &any}});
  return 0;
}
