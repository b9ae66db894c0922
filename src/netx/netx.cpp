#include <curl/curl.h>

#include <mutex>
#include <utility>

#include "core/text.h"
#include "i18n/i18n.h"
#include "netx/netx.h"

namespace netx {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trim(std::string_view s) { return std::string(core::trimSpace(s)); }

struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  std::string part(CURLUPart p) const {
    char* out = nullptr;
    if (curl_url_get(u, p, &out, 0) != CURLUE_OK || !out) return {};
    std::string s = out;
    curl_free(out);
    return s;
  }
};

// The proxy URL as curl takes it. socks5 hands host names to the proxy to resolve,
// as users behind a SOCKS proxy expect when local name lookup is blocked.
core::Result<std::string> proxyForCurl(std::string_view text) {
  std::string norm = normalizeProxy(text);
  // Errors quote the text without its user-info: they reach the log.
  std::string shown = maskProxy(norm);
  UrlHandle h;
  CURLUcode rc = curl_url_set(h.u, CURLUPART_URL, norm.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return core::fail(core::errorf("parse \"%s\": %s", shown, curl_url_strerror(rc)));
  std::string scheme = core::lowerAscii(h.part(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https" && scheme != "socks5")
    return core::fail(core::errorf("parse \"%s\": unsupported proxy scheme \"%s\"", shown, scheme));
  if (h.part(CURLUPART_HOST).empty()) return core::fail(core::errorf("parse \"%s\": missing host", shown));
  if (scheme == "socks5") return "socks5h" + norm.substr(norm.find("://"));
  return norm;
}

}  // namespace

struct Client::Impl {
  std::string proxy;  // empty: direct
  ClientOptions opts;
  CURLM* multi = nullptr;  // owns the connection cache shared by this client's requests
  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

core::Result<Client> Client::make(std::string_view proxy, ClientOptions opts) {
  globalInit();
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  if (!trim(proxy).empty()) {
    auto p = proxyForCurl(proxy);
    if (!p) return core::fail(p.error());
    impl->proxy = *p;
  }
  impl->multi = curl_multi_init();
  if (!impl->multi) return core::fail(core::Error("cannot start the HTTP client"));
  return Client(std::move(impl));
}

namespace {

// One transfer's state, reached from curl's callbacks.
struct Transfer {
  const HeadFn* onHead;
  const BodyFn* onBody;
  CURL* easy;
  Head head;
  bool headDone = false;      // onHead called
  // When the last request went out (to the server, after a redirect, or a CONNECT
  // to the proxy) and its response's headers are not complete yet.
  std::optional<core::Clock::time_point> awaitingSince;
  bool stoppedByCaller = false;
  std::optional<core::Error> callbackError;

  // Reports the final response's head once, before its first body byte.
  bool deliverHead() {
    if (headDone) return true;
    headDone = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
    curl_off_t len = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    head.length = len;
    if (*onHead) {
      if (auto st = (*onHead)(head); !st) {
        callbackError = st.error();
        return false;
      }
    }
    return true;
  }

  // The blank line ends one response's headers: a proxy's CONNECT reply, a
  // redirect, or the final response.
  static size_t onHeader(char* p, size_t size, size_t n, void* self) {
    std::string_view line(p, size * n);
    if (line == "\r\n" || line == "\n") static_cast<Transfer*>(self)->awaitingSince.reset();
    return size * n;
  }

  // Every request curl sends starts the wait for its response's headers anew.
  static int onDebug(CURL*, curl_infotype type, char*, size_t, void* self) {
    if (type == CURLINFO_HEADER_OUT) static_cast<Transfer*>(self)->awaitingSince = core::Clock::now();
    return 0;
  }

  static size_t onWrite(char* p, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    if (!t->deliverHead()) return CURL_WRITEFUNC_ERROR;
    if (!*t->onBody) return len;
    auto more = (*t->onBody)(std::string_view(p, len));
    if (!more) {
      t->callbackError = more.error();
      return CURL_WRITEFUNC_ERROR;
    }
    if (!*more) {
      t->stoppedByCaller = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
};

core::Error httpsOnly(const std::string& url) {
  return core::errorT("只允许 https 地址: %s", "only https addresses are allowed: %s", url);
}

}  // namespace

core::Result<Head> Client::get(const core::Ctx& ctx, const std::string& url, const HeadFn& onHead,
                               const BodyFn& onBody) {
  // Refused before any traffic: the scheme is checked here, and curl itself is
  // limited to https for the request and every redirect.
  auto parts = parseURL(url);
  if (!parts || core::lowerAscii(parts->scheme) != "https") return core::fail(httpsOnly(url));
  if (auto e = ctx->err()) return core::fail(*e);

  const ClientOptions& o = impl_->opts;
  Transfer t{&onHead, &onBody, curl_easy_init(), {}};
  if (!t.easy) return core::fail(core::Error("cannot start the HTTP client"));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easyGuard(t.easy, curl_easy_cleanup);
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!o.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, o.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, o.caFile.c_str());
  }
  // "" turns proxies off, the environment's included.
  curl_easy_setopt(e, CURLOPT_PROXY, impl_->proxy.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.tlsHandshake.count()));
  if (o.total) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total->count()));
  curl_easy_setopt(e, CURLOPT_USERAGENT, o.userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  // The debug hook is the one place curl tells of each request it sends; nothing
  // is printed.
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &Transfer::onDebug);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, &t);
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  CURLM* m = impl_->multi;
  curl_multi_add_handle(m, e);
  // Cancellation wakes the wait below at once instead of at its next timeout.
  auto wake = ctx->onDone([m] { curl_multi_wakeup(m); });

  std::optional<core::Error> ownError;
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      ownError = core::Error(curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx->done()) break;
    if (t.awaitingSince && core::Clock::now() - *t.awaitingSince > o.responseHeaders) {
      ownError = core::errorT("等待响应头超时", "timeout awaiting response headers");
      break;
    }
    curl_multi_poll(m, nullptr, 0, 100, nullptr);
  }
  ctx->removeOnDone(wake);
  curl_multi_remove_handle(m, e);

  if (t.callbackError) return core::fail(*t.callbackError);
  if (t.stoppedByCaller) return t.head;
  if (!finished) {
    if (auto err = ctx->err()) return core::fail(*err);
    return core::fail(ownError.value_or(core::Error("transfer stopped")));
  }
  if (result != CURLE_OK) {
    std::string text = curl_easy_strerror(result);
    if (errbuf[0]) text += std::string(": ") + errbuf;
    return core::fail(core::Error(text));
  }
  // A response without a body still reports its head.
  if (!t.deliverHead()) return core::fail(*t.callbackError);
  return t.head;
}

std::optional<URLParts> parseURL(std::string_view url) {
  globalInit();
  UrlHandle h;
  std::string s(url);
  if (curl_url_set(h.u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  URLParts p{h.part(CURLUPART_SCHEME), h.part(CURLUPART_HOST), h.part(CURLUPART_PORT), h.part(CURLUPART_PATH)};
  if (p.host.empty()) return std::nullopt;
  return p;
}

}  // namespace netx
