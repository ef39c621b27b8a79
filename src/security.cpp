#include "security.hpp"

#include "message.hpp"
#include "platform/system.hpp"
#include "server.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <string>

namespace {

using message::JsonValue;
using platform::Handler;
using platform::Request;
using platform::ResponseWriter;

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  });
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits at the last colon. A bracketed host must close right before that
// colon; an unbracketed host may hold no colon; stray brackets fail.
bool splitHostPort(std::string_view text, HostPort &out) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return false;
  std::string_view host;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 != colon)
      return false;
    host = text.substr(1, close - 1);
    if (text.substr(1).find('[') != std::string_view::npos ||
        text.substr(close + 1).find(']') != std::string_view::npos)
      return false;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
      return false;
    if (text.find_first_of("[]") != std::string_view::npos)
      return false;
  }
  out.host = host;
  out.port = text.substr(colon + 1);
  return true;
}

} // namespace

bool isValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5)
    return false;
  int value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool validLoopbackHost(std::string_view host) {
  if (host.empty())
    return true;
  if (host.find_first_of(std::string_view("@/\\?# \t\r\n")) != std::string_view::npos)
    return false;
  const std::string lower = toLowerASCII(host);
  if (lower == "localhost" || lower == "127.0.0.1" || lower == "[::1]" || lower == "::1")
    return true;
  HostPort parts;
  if (!splitHostPort(lower, parts) || !isValidPort(parts.port))
    return false;
  if (lower.front() == '[')
    return parts.host == "::1";
  return parts.host == "localhost" || parts.host == "127.0.0.1";
}

bool isAllowedOrigin(std::string_view origin, bool devMode) {
  if (origin.empty())
    return true;
  const auto url = boost::urls::parse_uri_reference(origin);
  if (!url)
    return false;
  // The host without port; an IPv6 literal comes without its brackets.
  const std::string host = toLowerASCII(url->host_address());
  if (host.empty())
    return false;
  const std::string domain = appDomain;
  if (host == domain || host == "www." + domain)
    return true;
  if (host == "localhost" || host == "127.0.0.1" || host == "::1")
    return true;
  if (devMode && (endsWith(host, "." + domain) || endsWith(host, previewHostSuffix)))
    return true;
  return false;
}

Handler hostMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter &w, Request &r) {
    if (!validLoopbackHost(r.host)) {
      message::writeJSONReply(
          w, 403,
          JsonValue::map({{"error", "host not allowed: agent only accepts loopback Host "
                                    "headers"}}));
      return;
    }
    next(w, r);
  };
}

Handler corsMiddleware(const AgentServer &server, Handler next) {
  return [&server, next = std::move(next)](ResponseWriter &w, Request &r) {
    const std::string_view origin = r.headers.get("Origin");
    if (!isAllowedOrigin(origin, server.DevMode)) {
      message::writeJSONReply(w, 403, JsonValue::map({{"error", "origin not allowed"}}));
      return;
    }
    auto &h = w.header();
    if (!origin.empty())
      h.set("Access-Control-Allow-Origin", origin);
    h.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    h.set("Access-Control-Allow-Headers",
          "Content-Type, X-QV-Token, Authorization, Access-Control-Request-Private-Network");
    h.set("Access-Control-Allow-Credentials", "true");
    h.set("Access-Control-Allow-Private-Network", "true");
    if (r.method == "OPTIONS") {
      w.writeHeader(204);
      return;
    }
    next(w, r);
  };
}

Handler authMiddleware(const AgentServer &server, Handler next) {
  return [&server, next = std::move(next)](ResponseWriter &w, Request &r) {
    if (server.Token.empty()) {
      message::writeJSONReply(
          w, 401,
          JsonValue::map({{"error", "agent has no security token configured; refusing to "
                                    "serve protected endpoints"}}));
      return;
    }
    std::string_view presented = r.headers.get("X-QV-Token");
    if (presented.empty()) {
      constexpr std::string_view bearer = "Bearer ";
      const std::string_view authorization = r.headers.get("Authorization");
      if (authorization.substr(0, bearer.size()) == bearer)
        presented = authorization.substr(bearer.size());
    }
    if (!platform::constantTimeEqual(presented, server.Token)) {
      message::writeJSONReply(
          w, 401,
          JsonValue::map({{"error", "Unauthorized. Missing or invalid X-QV-Token header."},
                          {"hint", "Pair this browser session using the token printed in your "
                                   "local-agent console."}}));
      return;
    }
    next(w, r);
  };
}

// ---- Cron schedule and job validation --------------------------------------

#include <re2/re2.h>

#include <limits>

const re2::RE2
    specialSchedulePattern("(?i)^@(reboot|yearly|annually|monthly|weekly|daily|midnight|hourly)$");

namespace {

// The UTF-8 forms of the white space characters above ASCII. None of them
// starts with a continuation byte, so scanning byte by byte finds them
// exactly where a decoder would.
constexpr std::string_view wideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Length in bytes of the white space character at text[i], 0 if none.
std::size_t unicodeSpaceLengthAt(std::string_view text, std::size_t i) {
  const char c = text[i];
  if (c == ' ' || (c >= '\t' && c <= '\r'))
    return 1;
  const std::string_view tail = text.substr(i);
  for (const auto space : wideSpaces) {
    if (tail.substr(0, space.size()) == space)
      return space.size();
  }
  return 0;
}

struct CronFieldSpec {
  std::int64_t minimum;
  std::int64_t maximum;
  const std::vector<std::string> *names;
};

const std::vector<std::string> noCronNames;
const std::vector<std::string> monthNames{"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
const std::vector<std::string> weekdayNames{"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

// Minute, hour, day of month, month, day of week. Day of week takes 7 as
// another Sunday, though no name stands for it.
const CronFieldSpec cronFieldSpecs[] = {
    {0, 59, &noCronNames}, {0, 23, &noCronNames}, {1, 31, &noCronNames},
    {1, 12, &monthNames},  {0, 7, &weekdayNames},
};

std::vector<std::string_view> splitAt(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool validateCronItem(std::string_view item, std::int64_t minimum, std::int64_t maximum,
                      const std::vector<std::string> &names) {
  if (item.empty())
    return false;
  std::string_view base = item;
  if (item.find('/') != std::string_view::npos) {
    const auto pieces = splitAt(item, '/');
    std::int64_t step = 0;
    if (pieces.size() != 2 || !parseDecimalInt64(pieces[1], step) || step < 1)
      return false;
    base = pieces[0];
    if (base == "*")
      return true;
  }
  if (base.find('-') != std::string_view::npos) {
    const auto ends = splitAt(base, '-');
    if (ends.size() != 2)
      return false;
    const CronValue low = parseValOrName(ends[0], minimum, maximum, names);
    const CronValue high = parseValOrName(ends[1], minimum, maximum, names);
    return low.ok && high.ok && high.value >= low.value;
  }
  return parseValOrName(base, minimum, maximum, names).ok;
}

bool hasLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

} // namespace

std::string_view trimUnicodeSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = unicodeSpaceLengthAt(text, begin);
    if (n == 0)
      break;
    begin += n;
  }
  // The end of the last byte that is not part of a white space character.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const std::size_t n = unicodeSpaceLengthAt(text, i);
    if (n == 0)
      end = ++i;
    else
      i += n;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> splitUnicodeFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = unicodeSpaceLengthAt(text, i);
    if (n == 0) {
      if (start == std::string_view::npos)
        start = i;
      ++i;
      continue;
    }
    if (start != std::string_view::npos) {
      fields.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += n;
  }
  if (start != std::string_view::npos)
    fields.push_back(text.substr(start));
  return fields;
}

bool parseDecimalInt64(std::string_view text, std::int64_t &value) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty())
    return false;
  // Accumulated as a negative number, whose range reaches one further.
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  std::int64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return false;
    const int digit = c - '0';
    if (n < (lowest + digit) / 10)
      return false;
    n = n * 10 - digit;
  }
  if (!negative) {
    if (n == lowest)
      return false;
    n = -n;
  }
  value = n;
  return true;
}

CronValue parseValOrName(std::string_view text, std::int64_t minimum, std::int64_t maximum,
                         const std::vector<std::string> &names) {
  std::string upper(trimUnicodeSpace(text));
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) {
    return static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
  });
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (upper == names[i])
      return {minimum + static_cast<std::int64_t>(i), true};
  }
  std::int64_t value = 0;
  if (!parseDecimalInt64(upper, value) || value < minimum || value > maximum)
    return {};
  return {value, true};
}

bool validateCronField(std::string_view field, std::int64_t minimum, std::int64_t maximum,
                       const std::vector<std::string> &names) {
  if (field == "*")
    return true;
  for (const auto item : splitAt(field, ',')) {
    if (!validateCronItem(item, minimum, maximum, names))
      return false;
  }
  return true;
}

bool isValidCronSchedule(std::string_view schedule) {
  const std::string_view trimmed = trimUnicodeSpace(schedule);
  if (trimmed.empty())
    return false;
  if (re2::RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()),
                             specialSchedulePattern))
    return true;
  const auto fields = splitUnicodeFields(trimmed);
  if (fields.size() != std::size(cronFieldSpecs))
    return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto &spec = cronFieldSpecs[i];
    if (!validateCronField(fields[i], spec.minimum, spec.maximum, *spec.names))
      return false;
  }
  return true;
}

platform::Result<void> validateCronJobInput(std::string_view /*id*/, std::string_view schedule,
                                            std::string_view command, std::string_view comment,
                                            bool /*enabled*/) {
  if (trimUnicodeSpace(command).empty())
    return platform::makeError("command cannot be empty");
  if (hasLineBreakOrNul(command))
    return platform::makeError("command cannot contain newline or null characters");
  if (hasLineBreakOrNul(schedule))
    return platform::makeError("schedule cannot contain newline or null characters");
  if (hasLineBreakOrNul(comment))
    return platform::makeError("comment cannot contain newline or null characters");
  if (!isValidCronSchedule(schedule))
    return platform::makeError("invalid cron schedule expression");
  return {};
}
