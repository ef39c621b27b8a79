// The string escaper on fixed texts, the way the proxy drives it: 64 KiB
// slices through message::escapeInto, only the last one final. Wall time on
// a shared machine swings by more than the escaper's differences, so this
// program times nothing itself: run it under an instruction counter
// (bench/escape_bench.sh: cachegrind's Ir, which is exact) or under
// `perf stat -e task-clock`. The texts are built here from a fixed seed, so
// every run escapes the same bytes.
//
// Usage: escape_probe CORPUS ROUNDS [MIB]
//        escape_probe --count CORPUS ROUNDS [MIB]
//        escape_probe --hash [MIB]
//   CORPUS: json (JSON lines as bench/proxy_bench.sh serves them), html (a
//   shop page), base64 (plain text), angles (all "<"), utf8 (prose with
//   accents, CJK and emoji), intl (JSON lines holding such text), or all
//   (each in turn);
//   ROUNDS: how many times the whole text is escaped (0: only built);
//   MIB: the text's size, 4 MiB unless given;
//   --count: the length count (message::escapedLength) instead.
// Prints the sizes; with --hash, one round of every corpus and a hash of
// each escaped text, so that two builds of the escaper can be seen to write
// the same bytes.

#include "json_escape.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t sliceBytes = 64 * 1024;

std::string jsonLines(std::size_t size, std::mt19937 &random) {
  std::string out;
  char line[512];
  for (unsigned i = 1; out.size() < size; ++i) {
    const unsigned cents = random() % 100000;
    const int n = std::snprintf(
        line, sizeof line,
        "{\"id\":%u,\"price\":%u.%02u,\"name\":\"Item \\\"%u\\\" & co\","
        "\"url\":\"https://shop.example/p/%u?a=1&b=%u\",\"tags\":[\"a/b\",\"x&y\",\"%u\"],"
        "\"note\":\"He said \\\"fine\\\" & left / ok\"}\n",
        i, cents / 100, cents % 100, i, i, i % 7, static_cast<unsigned>(random() % 100000));
    out.append(line, static_cast<std::size_t>(n));
  }
  out.resize(size);
  return out;
}

std::string htmlPage(std::size_t size, std::mt19937 &random) {
  static const char *const words[] = {"fresh",  "organic", "handmade", "linen", "ceramic",
                                      "walnut", "compact", "limited",  "blue",  "set of 4"};
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                    "<title>Shop &amp; more</title>\n<link rel=\"stylesheet\" "
                    "href=\"/static/site.css?v=3\">\n</head>\n<body class=\"catalog\">\n";
  char block[1024];
  for (unsigned i = 1; out.size() < size; ++i) {
    const char *a = words[random() % 10];
    const char *b = words[random() % 10];
    const unsigned cents = random() % 100000;
    const int n = std::snprintf(
        block, sizeof block,
        "  <div class=\"card\" data-id=\"%u\">\n"
        "    <a href=\"/p/%u?ref=list&amp;page=%u\" title=\"%s %s\">"
        "<img src=\"/img/%u.jpg\" alt=\"%s\" width=\"240\" height=\"180\"></a>\n"
        "    <h3>%s &amp; %s</h3>\n"
        "    <p>Our %s %s, made to last &mdash; &quot;the best&quot; say 9 of 10 buyers.</p>\n"
        "    <span class=\"price\">$%u.%02u</span> <button type=\"button\" "
        "onclick=\"add(%u)\">Add to cart</button>\n  </div>\n",
        i, i, i % 9, a, b, i, a, a, b, a, b, cents / 100, cents % 100, i);
    out.append(block, static_cast<std::size_t>(n));
    if (i % 50 == 0)
      out += "<script>if (a < b && c > d) { render({\"k\": \"v\"}); }</script>\n";
  }
  out.resize(size);
  return out;
}

std::string base64Text(std::size_t size, std::mt19937 &random) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(size, 'A');
  for (char &c : out)
    c = digits[random() % 64];
  return out;
}

std::string utf8Prose(std::size_t size, std::mt19937 &random) {
  static const char *const words[] = {"the",        "café",
                                      "naïve",      "façade",
                                      "Ærøskøbing", "Müller",
                                      "señor",      "crème brûlée",
                                      "Zürich",     "日本語の文章です。",
                                      "中文文本，", "한국어",
                                      "😀",          "🚀",
                                      "and",        "Ελληνικά",
                                      "Русский",    "—",
                                      "“quoted”",   "plain words here"};
  std::string out;
  while (out.size() < size) {
    out += words[random() % 20];
    out += random() % 12 == 0 ? ".\n" : " ";
  }
  // Cut at a character boundary, so the text stays valid.
  std::size_t end = size;
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80)
    --end;
  out.resize(end);
  return out;
}

// JSON lines of a shop abroad: quotes every few bytes beside text that is
// not ASCII, in every block.
std::string intlLines(std::size_t size, std::mt19937 &random) {
  static const char *const names[] = {
      "Café Müller", "Crème brûlée", "Zürich Straße", "日本語の商品", "中文名称",
      "한국어 상품", "Ελληνικά",     "Русский товар", "señor Ñandú",  "Ærøskøbing 😀"};
  std::string out;
  char line[512];
  for (unsigned i = 1; out.size() < size; ++i) {
    const int n = std::snprintf(line, sizeof line,
                                "{\"id\":%u,\"name\":\"%s\",\"city\":\"%s\",\"note\":\"«%s» — %s\","
                                "\"tags\":[\"%s\",\"%s\"]}\n",
                                i, names[random() % 10], names[random() % 10], names[random() % 10],
                                names[random() % 10], names[random() % 10], names[random() % 10]);
    out.append(line, static_cast<std::size_t>(n));
  }
  // Cut at a character boundary, so the text stays valid.
  std::size_t end = size;
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80)
    --end;
  out.resize(end);
  return out;
}

std::string corpus(std::string_view name, std::size_t size) {
  std::mt19937 random(1);
  if (name == "json")
    return jsonLines(size, random);
  if (name == "html")
    return htmlPage(size, random);
  if (name == "base64")
    return base64Text(size, random);
  if (name == "angles")
    return std::string(size, '<');
  if (name == "utf8")
    return utf8Prose(size, random);
  if (name == "intl")
    return intlLines(size, random);
  std::fprintf(stderr, "unknown corpus %.*s\n", static_cast<int>(name.size()), name.data());
  std::exit(2);
}

// Escapes text as JsonStringPieces does (without the quotes); returns the
// escaped length and folds the bytes into hash.
std::size_t escapeSlices(std::string_view text, char *buffer, std::uint64_t &hash, bool hashIt) {
  std::size_t done = 0, written = 0;
  while (done < text.size()) {
    const std::string_view slice = text.substr(done, sliceBytes);
    const bool final = done + slice.size() == text.size();
    char *o = buffer;
    done += message::escapeInto(o, slice, final);
    const auto n = static_cast<std::size_t>(o - buffer);
    written += n;
    if (hashIt) {
      for (std::size_t k = 0; k < n; ++k)
        hash = (hash ^ static_cast<unsigned char>(buffer[k])) * 0x100000001b3ULL;
    }
  }
  return written;
}

// The counting pass a reply sent with its length makes first: the whole
// text through message::escapedLength, once per round.
void count(std::string_view name, unsigned rounds, std::size_t size) {
  const std::string text = corpus(name, size);
  std::size_t length = 0;
  for (unsigned r = 0; r < rounds; ++r)
    length = message::escapedLength(text);
  std::printf("%-7s in %zu counted %zu\n", std::string(name).c_str(), text.size(), length);
}

void run(std::string_view name, unsigned rounds, std::size_t size, bool hashIt) {
  const std::string text = corpus(name, size);
  const auto buffer = std::make_unique<char[]>(6 * sliceBytes + message::escapeSlack);
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  std::size_t written = 0;
  for (unsigned r = 0; r < rounds; ++r)
    written = escapeSlices(text, buffer.get(), hash, hashIt);
  std::printf("%-7s in %zu out %zu", std::string(name).c_str(), text.size(), written);
  if (hashIt)
    std::printf(" hash %016llx", static_cast<unsigned long long>(hash));
  std::printf("\n");
}

} // namespace

int main(int argc, char **argv) {
  if (argc >= 4 && std::string_view(argv[1]) == "--count") {
    count(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)),
          (argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 4) << 20);
    return 0;
  }
  if (argc < 2 || (std::string_view(argv[1]) != "--hash" && argc < 3)) {
    std::fprintf(stderr, "usage: escape_probe CORPUS ROUNDS [MIB] | escape_probe --hash [MIB]\n");
    return 2;
  }
  const bool hashIt = std::string_view(argv[1]) == "--hash";
  const std::string_view name = hashIt ? "all" : argv[1];
  const auto rounds = hashIt ? 1u : static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const char *mib = hashIt ? (argc > 2 ? argv[2] : nullptr) : (argc > 3 ? argv[3] : nullptr);
  const std::size_t size = (mib != nullptr ? std::strtoul(mib, nullptr, 10) : 4) << 20;
  if (name == "all") {
    for (const char *c : {"json", "html", "base64", "angles", "utf8", "intl"})
      run(c, rounds, size, hashIt);
  } else {
    run(name, rounds, size, hashIt);
  }
  return 0;
}
