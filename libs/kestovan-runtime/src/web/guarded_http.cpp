// Guarded requests: every hop resolved once, vetted, and connected to the vetted address.

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <utility>

#include "kestovan/base/ascii.hpp"
#include "kestovan/base/blocking.hpp"
#include "kestovan/runtime/web/ssrf.hpp"
#include "web/url_host.hpp"

namespace kestovan::runtime::web {

namespace {

namespace asio = boost::asio;

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::uint16_t status_of(const base::HttpResponse& r) { return r.status; }
std::uint16_t status_of(const base::HttpStream& s) { return s.status(); }

// The absolute URL a Location header points at, seen from `current`.
std::optional<std::string> redirect_target(const std::string& current, std::string_view location) {
  location = base::ascii_trim(location);
  if (location.starts_with("http://") || location.starts_with("https://")) return std::string(location);
  auto from = boost::urls::parse_uri(current);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!from || !ref) return std::nullopt;
  boost::urls::url dest;
  if (!boost::urls::resolve(*from, *ref, dest)) return std::nullopt;
  return std::string(dest.buffer());
}

// Where a vetted URL's connection goes: the first IPv4 address if any (reachable everywhere),
// else the first one.
std::string pick_address(const std::vector<std::string>& addresses) {
  for (const auto& a : addresses)
    if (a.find(':') == std::string::npos) return a;
  return addresses.front();
}

using Origin = std::tuple<bool, std::string, std::uint16_t>;  // https, host, port

std::optional<Origin> origin_of(std::string_view url) {
  bool https = url.starts_with("https://");
  auto parsed = parse_url_authority(url);
  if (!parsed) return std::nullopt;
  return Origin{https, parsed->host, parsed->port.value_or(https ? 443 : 80)};
}

GuardError request_failed(base::HttpError error) {
  GuardError e;
  e.message = error.message;
  e.http = std::move(error);
  return e;
}

GuardError request_failed(base::HttpErrorKind kind, std::string message) { return request_failed({kind, message}); }

// Turns the request into the next hop's: browsers' method rules, and no credentials for
// another origin.
void follow(base::HttpRequest& req, std::uint16_t status, std::string next, bool same_origin) {
  bool to_get = (status == 303 && req.method != "HEAD") || ((status == 301 || status == 302) && req.method == "POST");
  if (to_get) {
    req.method = "GET";
    req.body.clear();
    std::erase_if(req.headers, [](const base::HttpHeader& h) {
      return base::ascii_iequals(h.name, "content-type") || base::ascii_iequals(h.name, "content-length");
    });
  }
  if (!same_origin) {
    std::erase_if(req.headers, [](const base::HttpHeader& h) {
      return h.sensitive || base::ascii_iequals(h.name, "authorization") || base::ascii_iequals(h.name, "cookie");
    });
  }
  req.url = std::move(next);
}

template <class Response, class Attempt>
asio::awaitable<std::expected<Response, GuardError>> run_hops(base::HttpRequest request, const GuardOptions& options,
                                                              Attempt attempt) {
  const HostResolver& resolver = options.resolver ? options.resolver : system_resolver();
  if (!request.max_body_bytes) request.max_body_bytes = options.max_body_bytes;
  request.follow_redirects = false;
  for (unsigned hop = 0;; ++hop) {
    std::expected<std::expected<SsrfTarget, std::string>, base::BlockingTaskError> vetted;
    if (hop == 0 && options.first_hop) {
      vetted = *options.first_hop;
    } else {
      // Named, not temporaries inside the co_await: GCC 12 destroys such temporaries twice.
      auto vet = [url = request.url, allowed = options.allowed_hosts, &resolver] {
        return vet_url(url, allowed, resolver);
      };
      auto vetting = base::run_blocking(std::move(vet));
      vetted = co_await std::move(vetting);
    }
    if (!vetted) co_return std::unexpected(request_failed(base::HttpErrorKind::Transport, vetted.error().message));
    if (!*vetted) {
      GuardError refused;
      refused.refused = true;
      refused.message = std::move(vetted->error());
      refused.http = {base::HttpErrorKind::InvalidRequest, refused.message};
      co_return std::unexpected(std::move(refused));
    }
    const SsrfTarget& target = **vetted;
    if (!target.parsed) co_return std::unexpected(request_failed(base::HttpErrorKind::InvalidRequest, "invalid URL"));
    if (target.addresses.empty())
      co_return std::unexpected(request_failed(base::HttpErrorKind::Connect, "could not resolve host: " + target.host));
    request.connect_address = pick_address(target.addresses);

    auto sending = attempt(request);
    std::expected<Response, base::HttpError> got = co_await std::move(sending);
    if (!got) co_return std::unexpected(request_failed(std::move(got.error())));
    auto status = status_of(*got);
    auto location = got->header("location");
    if (options.max_redirects == 0 || !is_redirect(status) || !location) co_return std::move(*got);
    if (hop >= options.max_redirects)
      co_return std::unexpected(request_failed(
          base::HttpErrorKind::Transport, "too many redirects (max " + std::to_string(options.max_redirects) + ")"));
    auto next = redirect_target(request.url, *location);
    if (!next)
      co_return std::unexpected(request_failed(base::HttpErrorKind::InvalidRequest, "invalid redirect location"));
    bool same_origin = origin_of(*next) == origin_of(request.url);
    follow(request, status, std::move(*next), same_origin);
  }
}

}  // namespace

asio::awaitable<std::expected<base::HttpResponse, GuardError>> guarded_send(const base::HttpClient& client,
                                                                            base::HttpRequest request,
                                                                            const GuardOptions& options) {
  auto attempt = [&client](base::HttpRequest r) { return client.send(std::move(r)); };
  auto hops = run_hops<base::HttpResponse>(std::move(request), options, attempt);
  co_return co_await std::move(hops);
}

asio::awaitable<std::expected<base::HttpStream, GuardError>> guarded_open(const base::HttpClient& client,
                                                                          base::HttpRequest request,
                                                                          const GuardOptions& options) {
  auto attempt = [&client](base::HttpRequest r) { return client.open(std::move(r)); };
  auto hops = run_hops<base::HttpStream>(std::move(request), options, attempt);
  co_return co_await std::move(hops);
}

}  // namespace kestovan::runtime::web
