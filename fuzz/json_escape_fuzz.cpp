// The string escaper against the escaping rules written out one byte at a
// time (tests/unit/json_escape_reference.hpp). Invariant: the text escaped
// in slices of any size, arriving a few bytes at a time, gives exactly the
// reference's text, no call writes past its room, and the counted length
// is the reference's. The first two bytes choose the slice size, the level
// of block paths (any the processor has) and the arrival step; the rest is
// the text.

#include "../tests/unit/json_escape_reference.hpp"
#include "json_escape.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2)
    return 0;
  const std::size_t slice = 16 + data[0] % 80;
  const int level = data[0] / 80 % (message::detail::bestEscapeLevel() + 1);
  const std::size_t arrive = 1 + data[1];
  const std::string_view text(reinterpret_cast<const char *>(data + 2), size - 2);
  constexpr char untouched = '\x5A';
  std::string out;
  std::size_t done = 0, arrived = 0;
  for (;;) {
    arrived = std::min(text.size(), arrived + arrive);
    const bool whole = arrived == text.size();
    while (done < arrived) {
      const std::string_view piece = text.substr(done, std::min(slice, arrived - done));
      const bool final = whole && done + piece.size() == text.size();
      // Its own copy, so that a read past the slice is caught.
      const std::vector<char> own(piece.begin(), piece.end());
      const std::size_t room = 6 * piece.size() + message::escapeSlack;
      std::vector<char> buffer(room + 64, untouched);
      char *o = buffer.data();
      const std::size_t used = message::detail::escapeIntoAtLevel(
          level, o, std::string_view(own.data(), own.size()), final);
      if (std::any_of(buffer.begin() + static_cast<std::ptrdiff_t>(room), buffer.end(),
                      [](char c) { return c != untouched; }))
        std::abort();
      if (used > piece.size() || (final && used != piece.size()) || used + 3 < piece.size())
        std::abort();
      out.append(buffer.data(), static_cast<std::size_t>(o - buffer.data()));
      done += used;
      if (used < piece.size() && done + (piece.size() - used) == arrived)
        break;
    }
    if (whole)
      break;
  }
  const std::string want = escape_reference::escaped(text);
  if (out != want || message::detail::escapedLengthAtLevel(level, text) != want.size())
    std::abort();
  return 0;
}
