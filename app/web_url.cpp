/*
 * Parses http and https address text into an HttpUrl and serialises it back, following the URL
 * Standard's rules for these two schemes. parse_http_url trims the text and reads the scheme. It
 * then cuts off the fragment and the query, and splits what remains into credentials, port, host
 * and path; each piece goes through its own helper, and any piece that fails makes the whole parse
 * give nothing. Hosts go through percent_decode, ICU's UTS #46 ToASCII and a forbidden-character
 * check, then through the IPv4 parser when the last label is numeric; bracketed hosts go to
 * inet_pton and are re-serialised. Path segments are percent-encoded and their dot segments
 * resolved as they are collected.
 */
#include "app/web_url.hpp"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <vector>

namespace corvalin::desktop {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_slash(char c) { return c == '/' || c == '\\'; }

// Every caller has already checked that c is a hexadecimal digit (or, in parse_ipv4_number, a
// digit of the radix), so 'a' or 'A' maps to 10 and 'f' or 'F' to 15.
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

// Upper-case digits: byte 0xE9 gives 0xE9 >> 4 = 14, which is 'E', and 0xE9 & 0xF = 9, so the
// result is "%E9".
void append_percent_encoded(std::string& out, unsigned char byte) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[byte >> 4];
  out += hex[byte & 0xF];
}

// The text with each byte of the encode set percent-encoded.
std::string percent_encode(std::string_view text, bool (*in_set)(unsigned char)) {
  std::string out;
  for (char c : text) {
    if (in_set(static_cast<unsigned char>(c))) {
      append_percent_encoded(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound i + 2 < size makes sure both digit positions exist, so "%41" gives "A" while a
    // trailing "%4" or a "%zz" stays as it is.
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---- IPv4 -----------------------------------------------------------------------------------

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix);
// values above 2^32 are capped there (they fail either way).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  // A bare "0x" leaves no digits, so the loop does not run and the part is 0.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const bool valid = radix == 16 ? is_ascii_hex(c) : (radix == 8 ? c >= '0' && c <= '7' : is_ascii_digit(c));
    if (!valid) return std::nullopt;
    // The cap of 2^33 keeps the multiply from overflowing on long digit strings, since at most
    // 2^33 × 16 plus one digit is computed. A capped value is still above every limit parse_ipv4
    // accepts, so the address still fails.
    value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(hex_value(c)),
                                    std::uint64_t{1} << 33);
  }
  return value;
}

// Always returns at least one part: "a..b" gives "a", "", "b"; "a." gives "a", ""; empty text
// gives one empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// Whether the host's last label (ignoring one empty label at the end) is a number, which makes
// the whole host an IPv4 address.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  // For "example.1." the parts are "example", "1", "", and dropping the trailing empty label lets
  // "1" decide. A host that is just "" has nothing to drop and is not a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  // A label of "0x" followed only by hexadecimal digits also counts, bare "0x" included, so
  // "foo.0x" goes to parse_ipv4.
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), is_ascii_hex);
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is allowed, so "1.2.3.4." reads as four parts; with two trailing dots an
  // empty part remains and fails in parse_ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  // Every part but the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills the bytes the others leave: with 4 parts it must be below 1 << 8 = 256,
  // with 3 parts below 65536, and with 1 part below 2^32.
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::array<char, 20> text{};
  std::snprintf(text.data(), text.size(), "%u.%u.%u.%u", static_cast<unsigned>(address >> 24),
                static_cast<unsigned>((address >> 16) & 0xFF), static_cast<unsigned>((address >> 8) & 0xFF),
                static_cast<unsigned>(address & 0xFF));
  return std::string(text.data());
}

// ---- IPv6 -----------------------------------------------------------------------------------

bool is_ipv6_code_point(char c) { return is_ascii_hex(c) || c == ':' || c == '.'; }

// "[...]" in the standard's form: lower-case hexadecimal pieces, the first longest run of two or
// more zero pieces written as "::", no embedded IPv4 form.
std::optional<std::string> parse_ipv6(std::string_view inside) {
  // The standard's IPv6 parser refuses every other code point; inet_pton would read only up to
  // a NUL among them, a "%" would name a zone.
  if (!std::all_of(inside.begin(), inside.end(), is_ipv6_code_point)) return std::nullopt;
  // inet_pton expands "::" and any IPv4 tail into 16 bytes, and these are then written out again
  // in canonical form, so "0:0::1" becomes "[::1]".
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, std::string(inside).c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
  // best_start 8 means no run. Because best_length starts at 1, only runs of two or more zero
  // pieces are compressed, and the strict comparison keeps the first of several equal runs.
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    // Jumps past a whole run of zeros at once, or steps one past a non-zero piece.
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The piece before the run has already written its ':', so a run in the middle adds only one
      // more. For pieces 1,0,0,0,0,0,0,0 this gives "1:" then ":", and the skip ends the loop,
      // giving "[1::]".
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    std::array<char, 8> piece{};
    // "%x" writes lower case with no leading zeros, at most four digits plus the NUL.
    std::snprintf(piece.data(), piece.size(), "%x", pieces[i]);
    out += piece.data();
    if (i < 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- Domains --------------------------------------------------------------------------------

// UTS #46 ToASCII with the standard's settings: non-transitional, bidi and joiner checks on,
// hyphen, length and STD3 checks off.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  // The UIDNA object is opened on each call and closed by the unique_ptr on every return.
  std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &status),
      uidna_close);
  if (U_FAILURE(status)) return std::nullopt;
  // If the result is longer than this buffer, ICU reports a buffer overflow in status, which fails
  // the host below.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const auto length = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
  // These errors still appear in info.errors but are not failures: empty labels, over-long labels
  // or names, and hyphens at label edges or in positions 3 and 4.
  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  // An empty result is refused even though empty-label errors are ignored.
  if (out.empty()) return std::nullopt;
  return out;
}

// Applied to the ASCII result, because percent-decoding can yield these bytes: "a%2Fb" decodes to
// "a/b", which is refused here if ToASCII passed it.
bool is_forbidden_domain_code_point(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

std::optional<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    // "[" alone and "[x" fail here; "[]" passes and then fails in parse_ipv6.
    if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Escapes are decoded before ToASCII, so "%41.com" ends up as "a.com".
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii || std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_code_point)) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- Path -----------------------------------------------------------------------------------

bool in_path_encode_set(unsigned char byte) {
  // '%' is not in the set, so existing escapes pass through unchanged; bytes above 0x7e cover
  // every byte of UTF-8 text.
  return byte <= 0x20 || byte > 0x7e || std::string_view("\"#<>?`{}").find(static_cast<char>(byte)) != std::string_view::npos;
}

bool is_single_dot(std::string_view segment) { return segment == "." || segment == "%2e" || segment == "%2E"; }

bool is_double_dot(std::string_view segment) {
  std::string lower(segment);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  // Lower-casing first lets "%2E%2e" and ".%2E" count as ".." as well.
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path after the host (starting with a slash or empty), as the standard serialises it.
std::string parse_path(std::string_view input) {
  // Empty input still gives "/", because its one empty segment is pushed.
  if (!input.empty()) input.remove_prefix(1);  // the slash that ends the host
  std::vector<std::string> segments;
  while (true) {
    // Backslashes split segments just as slashes do; the output always joins them with "/".
    const auto end = std::find_if(input.begin(), input.end(), is_slash);
    const std::string_view raw(input.data(), static_cast<std::size_t>(end - input.begin()));
    const bool last = end == input.end();
    if (is_double_dot(raw)) {
      // A ".." at the root has nothing to remove, so "/.." stays "/". At the end it leaves an
      // empty segment, so "/a/b/.." gives "/a/" and "/a/./b/../c" gives "/a/c".
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(raw)) {
      // A "." in the middle vanishes; at the end it leaves a trailing slash, so "/a/." gives
      // "/a/".
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(raw, in_path_encode_set));
    }
    if (last) break;
    // Skips the segment and the one slash after it, so the empty segment in "a//b" is kept as "".
    input.remove_prefix(raw.size() + 1);
  }
  std::string path;
  for (const auto& segment : segments) path += "/" + segment;
  return path;
}

// ---- Query and fragment ---------------------------------------------------------------------

// The special-query percent-encode set (http and https are special schemes).
bool in_query_encode_set(unsigned char byte) {
  // Unlike the fragment set, it encodes "'" and leaves "`" as it is.
  return byte <= 0x20 || byte > 0x7e || std::string_view("\"#<>'").find(static_cast<char>(byte)) != std::string_view::npos;
}

bool in_fragment_encode_set(unsigned char byte) {
  return byte <= 0x20 || byte > 0x7e || std::string_view("\"<>`").find(static_cast<char>(byte)) != std::string_view::npos;
}

}  // namespace

std::string HttpUrl::serialise_origin_and_path() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out + path;
}

std::string HttpUrl::serialise() const {
  std::string out = serialise_origin_and_path();
  // A query that is present but empty still writes its lone "?", while an absent one writes
  // nothing.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<HttpUrl> parse_http_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go, and every tab and line break.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  // Tabs and line breaks inside the text are dropped, not encoded, so "exa\nmple.com" reads as
  // "example.com".
  std::copy_if(text.begin(), text.end(), std::back_inserter(input), [](char c) { return c != '\t' && c != '\n' && c != '\r'; });

  const auto colon = input.find(':');
  // The first colon ends the scheme, so ":x" and "1http:" both fail.
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(input[0])) return std::nullopt;
  HttpUrl url;
  // "HTTPS:" is accepted and stored as "https".
  for (char c : std::string_view(input).substr(0, colon)) url.scheme += ascii_lower(c);
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string_view rest = std::string_view(input).substr(colon + 1);

  // What follows the path: a query ("?" before any "#") and a fragment.
  const auto hash = rest.find('#');
  // Everything after the first '#' is the fragment, later '#' characters included.
  if (hash != std::string_view::npos) url.fragment = percent_encode(rest.substr(hash + 1), in_fragment_encode_set);
  // The '?' is looked for only before the '#', so a '?' inside the fragment stays there.
  const auto query = rest.substr(0, hash).find('?');
  if (query != std::string_view::npos)
    url.query = percent_encode(rest.substr(query + 1, hash == std::string_view::npos ? hash : hash - query - 1),
                               in_query_encode_set);
  // With neither present, the min of two npos keeps all of rest; otherwise rest ends at whichever
  // comes first.
  rest = rest.substr(0, std::min(hash, query));

  while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  // Any number of leading slashes or backslashes has been skipped, so "https:host" and
  // "https:\\host" read alike; the authority runs to the next slash or backslash.
  const auto authority_end = std::find_if(rest.begin(), rest.end(), is_slash);
  std::string_view authority(rest.data(), static_cast<std::size_t>(authority_end - rest.begin()));
  const std::string_view path_text = rest.substr(authority.size());

  // The last '@' ends the credentials, so in "a@b@host" the host is "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    // An earlier "@" stays in the name or the password (as "%40"), so it makes that one non-empty.
    const auto separator = userinfo.find(':');
    url.has_username = !userinfo.substr(0, separator).empty();
    // "user:@h" has a user name but no password; ":pw@h" has a password but no user name.
    url.has_password = separator != std::string_view::npos && separator + 1 < userinfo.size();
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }

  // The port begins at the first colon outside brackets.
  std::size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    // Tracking brackets keeps the colons of "[::1]:8080" from being taken as the port.
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  const auto host_text = authority.substr(0, port_colon);
  if (host_text.empty()) return std::nullopt;
  if (port_colon != std::string_view::npos) {
    const auto port_text = authority.substr(port_colon + 1);
    if (!std::all_of(port_text.begin(), port_text.end(), is_ascii_digit)) return std::nullopt;
    // An empty port, as in "host:", is allowed and means the default.
    if (!port_text.empty()) {
      std::uint64_t port = 0;
      for (char c : port_text) {
        port = port * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so a long digit string fails before the value can overflow.
        if (port > 65535) return std::nullopt;
      }
      const std::uint64_t default_port = url.scheme == "https" ? 443 : 80;
      if (port != default_port) url.port = static_cast<std::uint16_t>(port);
    }
  }
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  url.path = parse_path(path_text);
  return url;
}

}  // namespace corvalin::desktop
