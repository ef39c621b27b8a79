#include "platform/http/request_parser.hpp"

#include <algorithm>

namespace platform {

namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
    return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// What user info may hold: unreserved characters, percent escapes, sub-delims
// and ":" (and "@", as the host starts after the last one).
bool isUserInfoChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  return std::string_view("-._~%!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

} // namespace

bool parseTarget(std::string_view target, Request &r) {
  if (target == "*") {
    r.path.assign(1, '*');
    return true;
  }
  std::string_view rest = target;
  if (rest.empty())
    return false;
  if (rest.front() != '/') {
    std::size_t i = 0;
    while (i < rest.size() && isSchemeChar(rest[i], i == 0))
      ++i;
    if (i == 0 || i >= rest.size() || rest[i] != ':')
      return false;
    rest.remove_prefix(i + 1);
    if (rest.substr(0, 2) != "//")
      return false;
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      // The user info is dropped unread, so it must be user info: after a
      // "#" or "\" other readers of the same target see the authority end
      // there, and a host before the "@" that the Host guard never judged.
      const std::string_view userInfo = authority.substr(0, at);
      if (!std::all_of(userInfo.begin(), userInfo.end(), isUserInfoChar))
        return false;
      authority.remove_prefix(at + 1);
    }
    r.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  const auto q = rest.find('?');
  if (q != std::string_view::npos) {
    r.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  return percentDecode(rest, r.path, false);
}

} // namespace platform
