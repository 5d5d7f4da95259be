/*
 * Resolves host names with c-ares, driving each lookup to its end in the calling thread. Lookup
 * opens a channel of its own, starts the query and polls the channel's sockets together with the
 * context's descriptor until OnAddrinfo has filled a Query. One class serves both kinds of
 * resolver: an empty server selects the platform's configuration. LookupIPAddresses walks the
 * chain, gives each resolver a child context and decides whether a failure ends the walk or only
 * moves it on.
 */
#include "internal/fetch/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/base/text.h"
#include "internal/fetch/errors.h"

namespace fetch {
namespace {

// Lookups may start on several threads at once; call_once makes the first initialise the library
// while the others wait for it.
void InitAresOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Folds related c-ares statuses into one short text each; anything not listed keeps the library's
// own wording.
std::string AresText(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
      return "no such host";
    case ARES_ESERVFAIL:
    case ARES_EFORMERR:
    case ARES_EBADRESP:
      return "server misbehaving";
    case ARES_ETIMEOUT:
      return "i/o timeout";
    case ARES_ECONNREFUSED:
      return "connection refused";
    case ARES_EREFUSED:
      return "query refused";
    default:
      return ares_strerror(status);
  }
}

struct Query {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addrs;
};

// Completion callback of ares_getaddrinfo. It sets done even on failure, when res can be null,
// since that flag is what ends the poll loop. Addresses keep the order c-ares gave them and
// repeats are dropped; the result list belongs to the callback, which has to free it.
void OnAddrinfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* q = static_cast<Query*>(arg);
  q->done = true;
  q->status = status;
  if (res == nullptr) return;
  for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (n->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (n->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    std::string a(buf);
    if (std::find(q->addrs.begin(), q->addrs.end(), a) == q->addrs.end()) q->addrs.push_back(a);
  }
  ares_freeaddrinfo(res);
}

class AresResolver : public Resolver {
 public:
  // `server` empty: the platform's configuration from `resolv_conf`.
  AresResolver(std::string server, std::string resolv_conf, std::chrono::milliseconds timeout)
      : server_(std::move(server)), resolv_conf_(std::move(resolv_conf)), timeout_(timeout) {}

  std::string Name() const override { return server_.empty() ? "system" : server_; }

  base::Result<std::vector<std::string>> Lookup(const base::Context& ctx,
                                                const std::string& host) const override {
    InitAresOnce();
    if (base::Error e = ctx.Err(); !e.ok()) return e;
    ares_options opts{};
    int mask = 0;
    if (!resolv_conf_.empty()) {
      // The c-ares field is a non-const char*, hence the cast; the member string outlives the call
      // that reads it.
      opts.resolvconf_path = const_cast<char*>(resolv_conf_.c_str());
      mask |= ARES_OPT_RESOLVCONF;
    }
    // In c-ares "b" means DNS queries only, whereas "f" would add the hosts file. It is an array
    // because the option takes a mutable pointer.
    char dns_only[] = "b";
    if (!server_.empty()) {
      // A fixed server answers for the name as given: no search list, no
      // hosts file, one try within the time-out.
      opts.ndomains = 0;
      opts.domains = nullptr;
      opts.lookups = dns_only;
      opts.timeout = static_cast<int>(timeout_.count());
      opts.tries = 1;
      // c-ares reads an option only if its bit is set here; ARES_OPT_TIMEOUTMS also makes it take
      // the time-out as milliseconds.
      mask |= ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    }
    ares_channel ch = nullptr;
    if (int rc = ares_init_options(&ch, &opts, mask); rc != ARES_SUCCESS) {
      return base::Error::New(std::string(kCodeLookup),
                              "resolver setup: " + std::string(ares_strerror(rc)));
    }
    // Destroys the channel on whichever return path is taken from here on.
    struct ChannelCloser {
      ares_channel ch;
      ~ChannelCloser() { ares_destroy(ch); }
    } closer{ch};
    if (!server_.empty()) {
      if (int rc = ares_set_servers_ports_csv(ch, server_.c_str()); rc != ARES_SUCCESS) {
        return base::Error::New(std::string(kCodeLookup),
                                "invalid DNS server address " + base::Quote(server_));
      }
    }
    Query q;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // May call OnAddrinfo before it returns, for instance for a name found in the hosts file;
    // q.done is then already true and the loop is skipped.
    ares_getaddrinfo(ch, host.c_str(), nullptr, &hints, OnAddrinfo, &q);
    int done_fd = ctx.DoneFd();
    while (!q.done) {
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      // The result is a bit mask with a readable and a writable bit per slot of socks; slots with
      // neither bit are left out of the poll set.
      int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
      std::vector<pollfd> fds;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short ev = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
        if (ev != 0) fds.push_back({socks[i], ev, 0});
      }
      // Marks where the c-ares sockets end, so the context's descriptor added next is never passed
      // to ares_process_fd.
      size_t nsocks = fds.size();
      if (done_fd >= 0) fds.push_back({done_fd, POLLIN, 0});
      timeval tv{};
      // Caps a wait at one second, so ctx.Err() is looked at regularly even when there is no
      // descriptor to wake the poll.
      timeval max{1, 0};
      timeval* t = ares_timeout(ch, &max, &tv);
      int wait_ms = static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000);
      // A remaining time of 500 microseconds divides down to 0 ms; raising it to 1 keeps the loop
      // from spinning.
      int n = ::poll(fds.data(), fds.size(), std::max(wait_ms, 1));
      // After EINTR the revents are still the zeros they were created with, so the round goes on
      // to the time-out step below.
      if (n < 0 && errno != EINTR) {
        return base::SyscallError("poll", errno);
      }
      if (base::Error e = ctx.Err(); !e.ok()) {
        ares_cancel(ch);
        return e;
      }
      bool any = false;
      for (size_t i = 0; i < nsocks; ++i) {
        if (fds[i].revents == 0) continue;
        any = true;
        // An error or hang-up counts as both readable and writable, so that c-ares touches the
        // socket and finds the failure itself.
        bool rd = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
        bool wr = fds[i].revents & (POLLOUT | POLLERR | POLLHUP);
        ares_process_fd(ch, rd ? fds[i].fd : ARES_SOCKET_BAD, wr ? fds[i].fd : ARES_SOCKET_BAD);
      }
      // Lets c-ares act on its own time-outs.
      if (!any) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    if (q.status == ARES_SUCCESS) return std::move(q.addrs);
    // A name that exists without addresses is not a resolver failure.
    if (q.status == ARES_ENODATA) return std::vector<std::string>();
    return base::Error::New(std::string(kCodeLookup), Name() + ": " + AresText(q.status));
  }

 private:
  std::string server_;
  std::string resolv_conf_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<const Resolver> NewPlatformResolver(std::string resolv_conf) {
  return std::make_shared<AresResolver>("", std::move(resolv_conf), kResolverTimeout);
}

std::shared_ptr<const Resolver> NewServerResolver(std::string server,
                                                  std::chrono::milliseconds timeout) {
  return std::make_shared<AresResolver>(std::move(server), "", timeout);
}

// The platform's resolver comes first and the servers follow in the order given, which is the
// order they are asked in.
ResolverChain NewResolverChain(const std::vector<std::string>& servers, std::string resolv_conf) {
  ResolverChain chain{NewPlatformResolver(std::move(resolv_conf))};
  for (const std::string& s : servers) chain.push_back(NewServerResolver(s));
  return chain;
}

base::Result<std::vector<std::string>> LookupIPAddresses(const base::Context& ctx,
                                                         const std::string& host,
                                                         const ResolverChain& chain,
                                                         std::chrono::milliseconds per_resolver) {
  // Holds the latest failure only. An empty answer does not clear it: SERVFAIL followed by an
  // empty list still reports "server misbehaving". It stays ok when no resolver failed, or when
  // the chain is empty.
  base::Error last;
  for (const auto& r : chain) {
    base::WithCancelResult child = base::WithTimeout(ctx, per_resolver);
    base::Result<std::vector<std::string>> got = r->Lookup(child.ctx, host);
    // Must be read before cancel(), which ends the child context itself and would make each
    // failure look like an expiry. The caller's context still being alive tells the resolver's own
    // time-out from the caller's deadline.
    bool child_expired = child.ctx.Err().ok() == false && ctx.Err().ok();
    child.cancel();
    if (got.ok() && !got->empty()) return got;
    if (!got.ok()) {
      // A resolver that ran out of its own time failed; the chain goes on.
      last = child_expired && got.error().Is(base::kCodeDeadlineExceeded)
                 ? base::Error::New(std::string(kCodeLookup), r->Name() + ": i/o timeout")
                 : got.error();
    }
    // Once the caller's context has ended, its error is returned unwrapped and no further resolver
    // is asked.
    if (base::Error e = ctx.Err(); !e.ok()) return e;
  }
  if (last.ok())
    return base::Error::New(std::string(kCodeNoAddress),
                            "lookup " + host + ": DNS returned no address");
  return last.Wrap("lookup " + host, std::string(kCodeLookup));
}

}  // namespace fetch
