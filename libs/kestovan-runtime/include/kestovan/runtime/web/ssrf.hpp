// The guard on outbound URLs that agents, webhooks and peers can steer.
//
// `check_ssrf` refuses what must never be fetched: schemes other than http:// and https://, a
// fixed list of loopback and cloud-metadata host names, and hosts that resolve to a metadata,
// private, loopback or link-local address unless the operator's allow-list
// (`web.fetch.ssrf_allowed_hosts`) admits them.
//
// A check alone does not make a fetch safe: a name may resolve differently when the HTTP client
// looks it up again. Fetch such URLs with `guarded_send` / `guarded_open`: they resolve once, vet
// the answers, connect to exactly the vetted address, and follow redirects hop by hop with every
// target checked before it is requested.
//
//   web::GuardOptions guard{.allowed_hosts = cfg.web.fetch.ssrf_allowed_hosts};
//   auto res = co_await web::guarded_send(client, base::HttpRequest::get(url), guard);
//   if (!res) return res.error().message;   // a refusal text or "…: <client error>"
//
// Allow-list entries: a host name (any letter case), "*.domain" (the domain and its subdomains),
// an IP address or a network "address/prefix"; addresses and networks admit private addresses
// only, metadata addresses and the restricted names are never admitted.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestovan/base/http_client.hpp"

namespace kestovan::runtime::web {

// Looks up a host name (IPv6 literals without brackets) and answers its addresses as text, in
// the resolver's order; empty when the name does not resolve. The port is the one the system
// resolver is asked with (443 for https, 80 otherwise). Blocking.
using HostResolver = std::function<std::vector<std::string>(const std::string& host, std::uint16_t port)>;

// The system's resolver (getaddrinfo).
const HostResolver& system_resolver();

// Success, or the refusal message ("SSRF blocked: …", "Only http:// and https:// URLs are
// allowed"). A URL that does not parse, or whose host does not resolve, passes: the request that
// follows fails on its own (the guarded calls below report it as a failed request).
std::expected<void, std::string> check_ssrf(std::string_view url, std::span<const std::string> allowed_hosts,
                                            const HostResolver& resolver = system_resolver());

// What a passing check found: the host as parsed (lower case, IPv6 in brackets, IPv4 numbers in
// dotted form), the URL's port (explicit or the scheme's) and the addresses it vetted, in the
// resolver's order. `addresses` is empty when the URL did not parse or the name did not resolve;
// `parsed` tells the two apart. A host admitted by name is resolved here too (unchecked).
struct SsrfTarget {
  bool parsed = false;
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
};

// The check of `check_ssrf`, resolving once and answering what it vetted, so the connection can
// be pinned to it.
std::expected<SsrfTarget, std::string> vet_url(std::string_view url, std::span<const std::string> allowed_hosts,
                                               const HostResolver& resolver = system_resolver());

struct GuardOptions {
  std::vector<std::string> allowed_hosts;
  // Redirects followed, each target checked first. 0 hands a redirect answer back as it came.
  unsigned max_redirects = 10;
  // Response body cap (see base::HttpRequest::max_body_bytes); a request's own cap wins.
  std::optional<std::uint64_t> max_body_bytes;
  // Empty: the system resolver.
  HostResolver resolver;
  // The request URL's own vetting, when the caller already ran vet_url on it: used instead of
  // resolving it a second time.
  std::optional<SsrfTarget> first_hop;
};

struct GuardError {
  // True: the guard refused the URL or a redirect target, and `message` is its refusal text.
  // False: the request failed (`http` says how; `message` is the client's error text, also
  // "could not resolve host: …" and "invalid URL" when the guard found nothing to connect to).
  bool refused = false;
  std::string message;
  base::HttpError http;
};

// One request to an outside URL, vetted and pinned, redirects followed hop by hop (301, 302 and
// 303 turn a POST into a body-less GET, as browsers do; sensitive headers are dropped when a
// redirect leaves the origin). Name resolution runs on the blocking pool.
boost::asio::awaitable<std::expected<base::HttpResponse, GuardError>> guarded_send(const base::HttpClient& client,
                                                                                   base::HttpRequest request,
                                                                                   const GuardOptions& options);

// The same, answering once the final response's head is in; the body follows through the stream.
boost::asio::awaitable<std::expected<base::HttpStream, GuardError>> guarded_open(const base::HttpClient& client,
                                                                                 base::HttpRequest request,
                                                                                 const GuardOptions& options);

}  // namespace kestovan::runtime::web
