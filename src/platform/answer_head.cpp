#include "platform/answer_head.hpp"
#include "platform/ascii.hpp"

#include <algorithm>
#include <string>

namespace platform {

namespace {

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

} // namespace

AnswerHeadStep readAnswerHeadLine(std::string_view line, AnswerHeadState &state,
                                  HttpClientResponse &response, std::string_view method) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  HttpClientResponse &r = response;
  // Only a head's first line is its status line: curl also passes on a
  // header whose name merely starts with "http/", which must not replace
  // the status and drop the headers before it.
  const bool statusLine = state.atHeadStart;
  state.atHeadStart = line.empty();
  if (statusLine && startsWithIgnoreCase(line, "http/")) {
    // Each status line starts a new answer: interim 1xx answers are dropped.
    r.headers.clear();
    const auto blank = line.find(' ');
    const std::string_view version = line.substr(0, blank);
    std::string_view rest = blank == std::string_view::npos ? "" : line.substr(blank + 1);
    while (!rest.empty() && rest.front() == ' ')
      rest.remove_prefix(1);
    r.statusLine = std::string(rest);
    r.statusCode = 0;
    for (std::size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
      r.statusCode = r.statusCode * 10 + (rest[i] - '0');
    // curl writes an HTTP/2 answer's status line as "HTTP/2", without a
    // phrase; "HTTP/2.0", or a phrase after "HTTP/2", came in an HTTP/1 head
    // and is kept as received.
    r.http2 = state.mayBeHTTP2 && version == "HTTP/2" &&
              rest.substr(std::min<std::size_t>(3, rest.size())).find_first_not_of(' ') ==
                  std::string_view::npos;
    // A 101 that nothing asked for ends the head: curl reads what follows
    // as the body, so it is the answer, not an interim one.
    state.inFinalHeaders = r.statusCode >= 200 || r.statusCode == 101 || r.statusCode == 0;
    return AnswerHeadStep::more;
  }
  if (line.empty()) {
    if (state.inFinalHeaders && !r.answered) {
      r.answered = true;
      // The answer to HEAD ends with its headers, whatever length they name.
      return method == "HEAD" ? AnswerHeadStep::endedByHeader : AnswerHeadStep::answered;
    }
    return AnswerHeadStep::more;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
    // An obsolete folded continuation belongs to the value above it, with
    // its blanks trimmed like every value's; one of blanks only adds nothing.
    const std::string_view more = trimBlanks(line);
    if (more.empty())
      return AnswerHeadStep::more;
    std::string &value = r.headers.back().second;
    if (!value.empty())
      value.append(" ");
    value.append(more);
    return AnswerHeadStep::more;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos)
    return AnswerHeadStep::more;
  r.headers.emplace_back(std::string(line.substr(0, colon)),
                         std::string(trimBlanks(line.substr(colon + 1))));
  return AnswerHeadStep::more;
}

} // namespace platform
