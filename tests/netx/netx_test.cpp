/*
 * Tests netx: proxy text normalising and masking, proxy detection from environment variables and
 * registry values, and the HTTPS client against local servers. EnvGuard clears the proxy variables
 * so each detection test starts blank, and fetch collects a GET's head result and its body. The
 * ClientServer fixture starts one HttpsServer for the whole suite, serving v.txt and a 3 MiB
 * big.bin; clients trust it through caFile, and the URL's path (/redirect, /nolen, /slow, /hang)
 * picks how the server answers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "i18n/i18n.h"
#include "netx/netx.h"
#include "servers.h"

using namespace std::chrono_literals;
using nettest::HttpsServer;

namespace {

// An existing value is overwritten: the third argument 1 to setenv asks for that.
void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

// On Windows, _putenv_s with an empty value removes the variable, the counterpart of unsetenv.
void unsetEnv(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

// Windows names environment variables without regard to case; the order of the
// checks still decides, so the same expectations hold there.
struct EnvGuard {
  static constexpr const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy",
                                          "ALL_PROXY",   "http_proxy",  "HTTP_PROXY"};
  // Clearing on entry keeps the user's own proxy settings out of the test; clearing on exit keeps
  // a test's values from reaching the next test.
  EnvGuard() { clear(); }
  ~EnvGuard() { clear(); }
  static void clear() {
    for (const char* n : names) unsetEnv(n);
  }
};

struct Fetched {
  core::Result<netx::Head> head;
  std::string body;
};

// The chunk callback appends and returns true, so the whole body is read; head holds the status
// and length, or the error.
Fetched fetch(netx::Client& c, const std::string& url, const core::Ctx& ctx = core::Context::background()) {
  Fetched f{netx::Head{}, {}};
  f.head = c.get(ctx, url, {}, [&](std::string_view chunk) -> core::Result<bool> {
    f.body.append(chunk);
    return true;
  });
  return f;
}

}  // namespace

TEST(ProxyText, NormalFormAndMask) {
  struct Case {
    const char* in;
    const char* normal;
    const char* masked;
  } cases[] = {
      {"  127.0.0.1:8080 ", "http://127.0.0.1:8080", "127.0.0.1:8080"},
      {"socks5h://h:1080", "socks5://h:1080", "socks5h://h:1080"},
      {"https://p:443", "https://p:443", "https://p:443"},
      {"http://bob:s3cret@p:3128", "http://bob:s3cret@p:3128", "http://***@p:3128"},
      {"bob:pw@p:3128", "http://bob:pw@p:3128", "***@p:3128"},
      {"http://tok3n@p:3128", "http://tok3n@p:3128", "http://***@p:3128"},
      {"http://b:p@ss@p:3128", "http://b:p@ss@p:3128", "http://***@p:3128"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(netx::normalizeProxy(c.in), c.normal) << c.in;
    EXPECT_EQ(netx::maskProxy(c.in), c.masked) << c.in;
  }
}

TEST(DetectProxy, EnvironmentOrderBlanksAndNormalForm) {
  EnvGuard g;
  EXPECT_EQ(netx::DetectProxy(), "");  // no registry outside Windows
  setEnv("HTTP_PROXY", "10.0.0.9:3128");
  EXPECT_EQ(netx::DetectProxy(), "http://10.0.0.9:3128");
  setEnv("https_proxy", "   ");  // blank: skipped
  // ALL_PROXY outranks HTTP_PROXY, and its socks5h scheme becomes socks5.
  setEnv("ALL_PROXY", "socks5h://s:1080");
  EXPECT_EQ(netx::DetectProxy(), "socks5://s:1080");
  setEnv("https_proxy", "http://first:1");
  EXPECT_EQ(netx::DetectProxy(), "http://first:1");
  unsetEnv("https_proxy");
  setEnv("HTTPS_PROXY", "second:2");
  EXPECT_EQ(netx::DetectProxy(), "http://second:2");
}

TEST(DetectProxy, RegistryValues) {
  struct Case {
    std::optional<std::uint32_t> enable;
    std::optional<std::string> server;
    const char* want;
  } cases[] = {
      {0, "127.0.0.1:7890", ""},
      {1, "127.0.0.1:7890", "http://127.0.0.1:7890"},
      {16, "127.0.0.1:7890", ""},  // only the value 1 means on
      {1, "http=127.0.0.1:1;https=127.0.0.1:2;socks=127.0.0.1:3", "http://127.0.0.1:2"},
      {1, "http=127.0.0.1:1;ftp=x:21", "http://127.0.0.1:1"},
      {1, "socks=127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {1, "ftp=x:21;gopher=y:70", ""},
      {1, "HTTPS=a:1;junk;https=b:2", "http://b:2"},  // later entry wins, scheme case folded
      {1, "  10.0.0.1:8080 other", "http://10.0.0.1:8080"},  // first run of non-blanks
      {1, "", ""},
      {1, "   ", ""},
      {1, std::nullopt, ""},  // no ProxyServer value
      {std::nullopt, "127.0.0.1:7890", ""},
  };
  for (const auto& c : cases) {
    // proxyFromRegistry takes a string_view; the view points into the case's string, which
    // outlives the call.
    auto server = c.server ? std::optional<std::string_view>(*c.server) : std::nullopt;
    EXPECT_EQ(netx::proxyFromRegistry(c.enable, server), c.want) << c.server.value_or("(none)");
  }
}

// Empty or blank text means no proxy and is accepted.
TEST(Client, ProxyTextsAcceptedAndRefused) {
  for (const char* ok : {"", "  ", "127.0.0.1:3128", "http://u:p@h:1", "https://h:443", "socks5://h:1080",
                         "socks5h://h:1080"})
    EXPECT_TRUE(netx::Client::make(ok).has_value()) << ok;
  for (const char* bad : {"ftp://h:21", "http://", "http://bad host:80", "socks4://h:1080", "ftp://u:s3cr3t@h:21",
                          "socks5://u:s3cr3t@h:99999", "http://s3cr3t@bad host:80"}) {
    auto c = netx::Client::make(bad);
    ASSERT_FALSE(c.has_value()) << bad;
    // A refusal names the parse and never echoes the password, even when the scheme or the port is
    // what is wrong.
    EXPECT_NE(c.error().text().find("parse"), std::string::npos) << c.error().text();
    EXPECT_EQ(c.error().text().find("s3cr3t"), std::string::npos) << c.error().text();
  }
}

TEST(Client, PlainHttpRefusedBeforeAnyTraffic) {
  // A listener that would see the connection if one were made.
  nettest::Listener l;
  ASSERT_GT(l.port(), 0);
  auto c = netx::Client::make("");
  ASSERT_TRUE(c);
  auto f = fetch(*c, "http://127.0.0.1:" + std::to_string(l.port()) + "/veyra-bundle.zip");
  ASSERT_FALSE(f.head);
  EXPECT_NE(f.head.error().text().find("https"), std::string::npos) << f.head.error().text();
  // The request is refused before a connection is made: the listener saw none.
  EXPECT_FALSE(l.connected());
}

class ClientServer : public ::testing::Test {
 protected:
  // The server is shared by every test in the suite and deleted after the last one; srv is static
  // because these hooks are static.
  static void SetUpTestSuite() {
    srv = new HttpsServer();
    srv->put("v.txt", "v1.3.0\n");
    srv->put("big.bin", std::string(3 << 20, 'x'));
  }
  static void TearDownTestSuite() { delete srv; }
  static HttpsServer* srv;
};
HttpsServer* ClientServer::srv = nullptr;

TEST_F(ClientServer, CertificateIsVerified) {
  auto trusting = netx::Client::make("", {.caFile = srv->caFile()});
  ASSERT_TRUE(trusting);
  auto f = fetch(*trusting, srv->url("/files/v.txt"));
  ASSERT_TRUE(f.head) << f.head.error().text();
  EXPECT_EQ(f.head->status, 200);
  // 7 is the byte count of "v1.3.0\n".
  EXPECT_EQ(f.head->length, 7);
  EXPECT_EQ(f.body, "v1.3.0\n");

  // Without the test authority the server's certificate is unknown: refused.
  auto plain = netx::Client::make("");
  ASSERT_TRUE(plain);
  auto g = fetch(*plain, srv->url("/files/v.txt"));
  ASSERT_FALSE(g.head);
  EXPECT_NE(g.head.error().text().find("certificate"), std::string::npos) << g.head.error().text();
}

TEST_F(ClientServer, RedirectsStayOnHttps) {
  auto c = netx::Client::make("", {.caFile = srv->caFile()});
  auto f = fetch(*c, srv->url("/redirect/v.txt"));
  ASSERT_TRUE(f.head) << f.head.error().text();
  EXPECT_EQ(f.body, "v1.3.0\n");
  // A redirect to plain http fails, and no body is delivered.
  auto g = fetch(*c, srv->url("/redirect-http/v.txt"));
  EXPECT_FALSE(g.head);
  EXPECT_EQ(g.body, "");
}

TEST_F(ClientServer, StatusLengthAndEarlyStop) {
  auto c = netx::Client::make("", {.caFile = srv->caFile()});
  auto nf = fetch(*c, srv->url("/files/none.zip"));
  ASSERT_TRUE(nf.head);
  EXPECT_EQ(nf.head->status, 404);
  auto nolen = fetch(*c, srv->url("/nolen/v.txt"));
  ASSERT_TRUE(nolen.head);
  // The length is -1 when the server gives none, yet the body still arrives in full.
  EXPECT_EQ(nolen.head->length, -1);
  EXPECT_EQ(nolen.body, "v1.3.0\n");
  // Stopping after the first chunk is no error.
  size_t seen = 0;
  // Returning false from the callback stops the transfer. The head still succeeds, and fewer than
  // the 3 MiB were seen.
  auto head = c->get(core::Context::background(), srv->url("/files/big.bin"), {},
                     [&](std::string_view ch) -> core::Result<bool> {
                       seen += ch.size();
                       return false;
                     });
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_LT(seen, size_t(3 << 20));
}

TEST_F(ClientServer, CancelAndTimeLimits) {
  auto c = netx::Client::make("", {.caFile = srv->caFile()});
  auto [ctx, cancel] = core::Context::withCancel(core::Context::background());
  // cancel is copied into the thread, which cancels 300 ms into the slow body.
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto start = core::Clock::now();
  auto f = fetch(*c, srv->url("/slow/big.bin"), ctx);
  t.join();
  ASSERT_FALSE(f.head);
  EXPECT_TRUE(f.head.error().is(core::ErrorKind::Canceled));
  EXPECT_EQ(f.head.error().text(), "context canceled");
  EXPECT_LT(core::Clock::now() - start, 5s);  // the slow body alone takes over 2 s

  // English messages are needed for the exact text checks below.
  i18n::Set("en");
  // responseHeaders caps the wait for a reply's headers at 300 ms.
  auto quick = netx::Client::make("", {.caFile = srv->caFile(), .responseHeaders = 300ms});
  auto h = fetch(*quick, srv->url("/hang"));
  ASSERT_FALSE(h.head);
  EXPECT_NE(h.head.error().text().find("response headers"), std::string::npos) << h.head.error().text();

  // The wait holds for every request sent: after a redirect to a server that
  // never answers, and behind a proxy whose CONNECT reply came at once.
  auto redirected = fetch(*quick, srv->url("/redirect-hang"));
  ASSERT_FALSE(redirected.head);
  EXPECT_EQ(redirected.head.error().text(), "timeout awaiting response headers");
  {
    nettest::Tinyproxy proxy;
    auto viaProxy = netx::Client::make("127.0.0.1:" + std::to_string(proxy.port()),
                                       {.caFile = srv->caFile(), .responseHeaders = 300ms});
    ASSERT_TRUE(viaProxy);
    auto p = fetch(*viaProxy, srv->url("/hang"));
    ASSERT_FALSE(p.head);
    EXPECT_EQ(p.head.error().text(), "timeout awaiting response headers");
    // The proxy's log holds a CONNECT, so the request went through its tunnel.
    EXPECT_NE(proxy.log().find("CONNECT"), std::string::npos) << proxy.log();
    // A good answer through the same proxy is not cut short.
    auto good = fetch(*viaProxy, srv->url("/redirect/v.txt"));
    ASSERT_TRUE(good.head) << good.head.error().text();
    EXPECT_EQ(good.body, "v1.3.0\n");
  }

  // total caps the whole transfer at 300 ms, well under the slow body's time; "imeout" matches
  // both "timeout" and "Timeout".
  auto total = netx::Client::make("", {.caFile = srv->caFile(), .total = 300ms});
  auto s = fetch(*total, srv->url("/slow/big.bin"));
  ASSERT_FALSE(s.head);
  EXPECT_NE(s.head.error().text().find("imeout"), std::string::npos) << s.head.error().text();
  i18n::Set("zh");
}
