#include "platform/http/request_parser.hpp"

namespace platform {

namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
    return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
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
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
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
