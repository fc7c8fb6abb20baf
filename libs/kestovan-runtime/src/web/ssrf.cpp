#include "kestovan/runtime/web/ssrf.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "kestovan/base/ascii.hpp"
#include "web/url_host.hpp"

namespace kestovan::runtime::web {

namespace {

// Names under which hosts and cloud platforms answer for the machine itself or its metadata.
constexpr std::array<std::string_view, 11> kRestrictedNames = {
    "localhost",     "ip6-localhost", "169.254.169.254", "100.100.100.200",          "192.0.0.192",
    "0.0.0.0",       "::1",           "[::1]",           "metadata.google.internal", "instance-data.ec2.internal",
    "instance-data",
};

struct Ip {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};  // IPv4 in the first four

  std::size_t bits() const { return v6 ? 128 : 32; }
};

std::optional<Ip> parse_ip(const std::string& text) {
  Ip ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string ip_text(const Ip& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(ip.v6 ? AF_INET6 : AF_INET, ip.bytes.data(), buf, sizeof buf);
  return buf;
}

std::uint32_t v4_value(const Ip& ip) {
  return (std::uint32_t{ip.bytes[0]} << 24) | (std::uint32_t{ip.bytes[1]} << 16) | (std::uint32_t{ip.bytes[2]} << 8) |
         std::uint32_t{ip.bytes[3]};
}

// The IPv4 address an IPv6 one carries and is routed to: mapped (::ffff:0:0/96), compatible
// (::/96) and the NAT64 well-known prefix (64:ff9b::/96).
std::optional<Ip> embedded_v4(const Ip& ip) {
  if (!ip.v6) return std::nullopt;
  static constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::array<unsigned char, 12> kCompatible = {};
  static constexpr std::array<unsigned char, 12> kNat64 = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const auto& prefix : {kMapped, kCompatible, kNat64}) {
    if (std::equal(prefix.begin(), prefix.end(), ip.bytes.begin())) {
      Ip v4;
      std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4.bytes.begin());
      return v4;
    }
  }
  return std::nullopt;
}

bool in_v4_net(std::uint32_t addr, std::uint32_t net, unsigned prefix) {
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (addr & mask) == (net & mask);
}

bool is_metadata_v4(const Ip& ip) {
  auto a = v4_value(ip);
  return a == 0xA9FEA9FE /* 169.254.169.254 */ || a == 0x646464C8 /* 100.100.100.200 */ ||
         a == 0xC00000C0 /* 192.0.0.192 */;
}

bool is_private_v4(const Ip& ip) {
  auto a = v4_value(ip);
  return in_v4_net(a, 0x00000000, 8) || in_v4_net(a, 0x7F000000, 8) || in_v4_net(a, 0x0A000000, 8) ||
         in_v4_net(a, 0xAC100000, 12) || in_v4_net(a, 0xC0A80000, 16) || in_v4_net(a, 0xA9FE0000, 16) ||
         in_v4_net(a, 0x64400000, 10);
}

bool is_private_v6(const Ip& ip) {
  static constexpr std::array<unsigned char, 16> kAny = {};
  static constexpr std::array<unsigned char, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kAny || ip.bytes == kLoopback || (ip.bytes[0] & 0xfe) == 0xfc ||
         (ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80);
}

bool same_leading_bits(const Ip& a, const Ip& b, std::size_t bits) {
  std::size_t whole = bits / 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(whole), b.bytes.begin())) return false;
  std::size_t rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

bool entry_covers(std::string_view entry, const Ip& ip) {
  auto slash = entry.find('/');
  if (slash == std::string_view::npos) {
    auto net = parse_ip(std::string(entry));
    return net && net->v6 == ip.v6 && net->bytes == ip.bytes;
  }
  auto net = parse_ip(std::string(entry.substr(0, slash)));
  auto len_text = entry.substr(slash + 1);
  if (!net || len_text.empty() || len_text.size() > 3 ||
      !std::all_of(len_text.begin(), len_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  std::size_t len = 0;
  for (char c : len_text) len = len * 10 + static_cast<std::size_t>(c - '0');
  if (net->v6 != ip.v6 || len > ip.bits()) return false;
  return same_leading_bits(*net, ip, len);
}

bool covered(std::span<const std::string> allowed, const Ip& ip) {
  auto v4 = embedded_v4(ip);
  for (const auto& entry : allowed) {
    if (entry_covers(entry, ip) || (v4 && entry_covers(entry, *v4))) return true;
  }
  return false;
}

// A fully qualified name with its root dot is the same host.
std::string_view without_root_dot(std::string_view host) {
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  return host;
}

bool is_restricted_name(std::string_view host) {
  auto bare = without_root_dot(host);
  return std::any_of(kRestrictedNames.begin(), kRestrictedNames.end(),
                     [&](std::string_view n) { return n == host || n == bare; });
}

bool allowed_by_name(std::span<const std::string> allowed, std::string_view host) {
  std::string name = base::ascii_lower(without_root_dot(host));
  for (const auto& raw : allowed) {
    std::string entry = base::ascii_lower(raw);
    if (entry == name) return true;
    if (entry.size() >= 2 && entry.starts_with("*.")) {
      std::string_view domain = std::string_view(entry).substr(2);
      if (name == domain) return true;
      if (name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.')
        return true;
    }
  }
  return false;
}

std::string unbracketed(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

const HostResolver& system_resolver() {
  static const HostResolver resolver = [](const std::string& host, std::uint16_t port) {
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (ai->ai_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
      else if (ai->ai_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf, sizeof buf);
      else
        continue;
      std::string text(buf);
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
    freeaddrinfo(list);
    return out;
  };
  return resolver;
}

std::expected<SsrfTarget, std::string> vet_url(std::string_view url, std::span<const std::string> allowed_hosts,
                                               const HostResolver& resolver) {
  bool https = url.starts_with("https://");
  if (!https && !url.starts_with("http://")) return std::unexpected("Only http:// and https:// URLs are allowed");

  SsrfTarget target;
  auto parsed = parse_url_authority(url);
  if (!parsed) return target;
  target.parsed = true;
  target.host = parsed->host;
  target.port = parsed->port ? *parsed->port : std::uint16_t(https ? 443 : 80);
  const std::string& host = target.host;

  if (is_restricted_name(host)) return std::unexpected(fmt::format("SSRF blocked: {} is a restricted hostname", host));

  bool admitted = allowed_by_name(allowed_hosts, host);
  // A literal address is its own resolution.
  std::string lookup = unbracketed(host);
  if (parse_ip(lookup)) {
    target.addresses = {lookup};
  } else if (resolver) {
    target.addresses = resolver(lookup, https ? 443 : 80);
  }
  if (admitted) return target;

  for (const auto& text : target.addresses) {
    auto ip = parse_ip(text);
    if (!ip) return std::unexpected(fmt::format("SSRF blocked: {} resolves to private IP {}", host, text));
    auto v4 = ip->v6 ? embedded_v4(*ip) : std::optional<Ip>(*ip);
    auto shown = ip_text(*ip);
    if (v4 && is_metadata_v4(*v4))
      return std::unexpected(fmt::format("SSRF blocked: {} resolves to metadata IP {}", host, shown));
    bool is_private = v4 ? is_private_v4(*v4) : is_private_v6(*ip);
    if (is_private && !covered(allowed_hosts, *ip))
      return std::unexpected(fmt::format("SSRF blocked: {} resolves to private IP {}", host, shown));
  }
  return target;
}

std::expected<void, std::string> check_ssrf(std::string_view url, std::span<const std::string> allowed_hosts,
                                            const HostResolver& resolver) {
  auto vetted = vet_url(url, allowed_hosts, resolver);
  if (!vetted) return std::unexpected(std::move(vetted.error()));
  return {};
}

}  // namespace kestovan::runtime::web
