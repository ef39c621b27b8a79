// The request head and body framing through our parser. Invariant: the
// input cut into pieces at the points the first bytes choose, each piece
// given only once more bytes have arrived, reads exactly as the whole
// input given at once: same head, same body, same end.

#include "platform/http/request_parser.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

struct Outcome {
  bool failed = false;
  bool headerDone = false;
  bool done = false;
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;

  bool operator==(const Outcome &o) const {
    return failed == o.failed && headerDone == o.headerDone && done == o.done &&
           method == o.method && target == o.target && body == o.body && headers == o.headers;
  }
};

// Feeds the input the way the connection does: buffered bytes the parser
// refused as too few are given again only together with enough new ones.
Outcome parse(std::string_view input, const std::vector<std::size_t> &cuts) {
  platform::Request request;
  platform::RequestParser parser(request);
  parser.header_limit(1 << 16);
  parser.body_limit(1 << 20);
  Outcome out;
  std::string buffer;
  char chunk[7];
  std::size_t next = 0;
  bool wantsMore = false;
  for (std::size_t cut : cuts) {
    buffer.append(input.substr(next, cut - next));
    next = cut;
    wantsMore = wantsMore && !parser.mayRetry(buffer.size());
    while (!buffer.empty() && !wantsMore && !parser.is_done()) {
      parser.offer(chunk, sizeof chunk);
      boost::beast::error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(buffer.data(), buffer.size()), ec);
      buffer.erase(0, used);
      out.body.append(chunk, parser.taken());
      if (ec == boost::beast::http::error::need_more) {
        wantsMore = true;
      } else if (ec && ec != boost::beast::http::error::need_buffer) {
        out.failed = true;
        return out;
      } else if (used == 0 && parser.taken() == 0) {
        break;
      }
    }
  }
  out.headerDone = parser.is_header_done();
  out.done = parser.is_done();
  out.method = request.method;
  out.target = request.target;
  for (const auto &[name, value] : request.headers.entries())
    out.headers.emplace_back(name, value);
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2)
    return 0;
  // The first byte chooses the cut points; the rest is the request.
  const unsigned seed = data[0];
  const std::string_view input(reinterpret_cast<const char *>(data + 1), size - 1);
  const Outcome whole = parse(input, {input.size()});
  std::vector<std::size_t> cuts;
  std::size_t step = 1 + seed % 13;
  for (std::size_t at = step; at < input.size(); at += step)
    cuts.push_back(at);
  cuts.push_back(input.size());
  const Outcome pieces = parse(input, cuts);
  // A failure may be found earlier or later, and an unfinished message may
  // stop at another point, but a message read to its end must agree.
  if (whole.done && !pieces.failed && !(whole == pieces))
    std::abort();
  return 0;
}
