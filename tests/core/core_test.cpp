/*
 * Checks core pieces: which language i18n picks, printf-style formatting and `%w` error wrapping,
 * cancellation contexts (child trees, deadlines, done callbacks, cross-thread waits), the compiled
 * patterns, and size text against a shared JSON table. The language set by `i18n::Set` outlasts a
 * test, so tests that change it hold a `LangGuard` that puts "zh" back however the test ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "i18n/i18n.h"

using namespace std::chrono_literals;
using core::Context;
using core::Error;
using core::ErrorKind;

namespace {
struct LangGuard {
  ~LangGuard() { i18n::Set("zh"); }
};
}  // namespace

TEST(I18n, OnlyLowerCaseEnSelectsEnglish) {
  LangGuard g;
  struct Case {
    const char* lang;
    const char* want;
    const char* code;
  } cases[] = {{"en", "hello", "en"}, {"EN", "你好", "zh"}, {"", "你好", "zh"}, {"zh", "你好", "zh"}, {"en-US", "你好", "zh"}};
  for (auto& c : cases) {
    i18n::Set(c.lang);
    EXPECT_EQ(i18n::T("你好", "hello"), c.want) << c.lang;
    EXPECT_EQ(i18n::Lang(), c.code) << c.lang;
  }
}

TEST(ErrorFormat, FillsVerbsInOrder) {
  // `%%` prints one percent sign, a lone trailing `%` is kept as it is, and a verb with no
  // argument left prints nothing: "%s and %s" with only "one" gives "one and ".
  EXPECT_EQ(core::format("%s has %d files (100%%)", "a.zip", 3), "a.zip has 3 files (100%)");
  EXPECT_EQ(core::format("trailing %"), "trailing %");
  EXPECT_EQ(core::format("%s and %s", "one"), "one and ");
}

TEST(ErrorFormat, WrappingKeepsCauseAndKind) {
  Error bad("permission denied", ErrorKind::BadPassword);
  // `%w` prints the wrapped error's text like `%s` and also keeps that error as the cause, so
  // `is()` finds the inner kind through the wrapper.
  Error wrapped = core::errorf("dial %s: %w", "10.0.0.2", bad);
  EXPECT_EQ(wrapped.text(), "dial 10.0.0.2: permission denied");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->text(), "permission denied");
  EXPECT_TRUE(wrapped.is(ErrorKind::BadPassword));
  EXPECT_FALSE(wrapped.isCancellation());

  // Cancellation is still recognised through two layers of wrapping around `canceledError()`.
  Error twice = core::errorf("task: %w", core::errorf("step: %w", Context::canceledError()));
  EXPECT_EQ(twice.text(), "task: step: context canceled");
  EXPECT_TRUE(twice.isCancellation());
  EXPECT_FALSE(core::errorf("plain %s", "text").isCancellation());
}

TEST(ErrorFormat, BilingualTextIsFixedWhenMade) {
  LangGuard g;
  i18n::Set("en");
  // `errorT` picks its text when the error is made; switching to "zh" afterwards leaves `e` in
  // English.
  Error e = core::errorT("未连接设备", "no device connected");
  i18n::Set("zh");
  EXPECT_EQ(e.text(), "no device connected");
  EXPECT_EQ(core::errorT("未连接设备", "no device connected").text(), "未连接设备");
}

TEST(Context, CancelEndsChildrenNotParents) {
  auto root = Context::background();
  auto [parent, cancelParent] = Context::withCancel(root);
  auto [child, cancelChild] = Context::withCancel(parent);
  auto [sibling, cancelSibling] = Context::withCancel(parent);
  EXPECT_FALSE(child->done());
  EXPECT_FALSE(child->err());

  // Cancelling a child ends it alone: the parent and the sibling keep running.
  cancelChild();
  EXPECT_TRUE(child->done());
  EXPECT_EQ(child->err()->text(), "context canceled");
  EXPECT_TRUE(child->err()->is(ErrorKind::Canceled));
  EXPECT_FALSE(parent->done());
  EXPECT_FALSE(sibling->done());

  cancelParent();
  EXPECT_TRUE(sibling->done());
  EXPECT_FALSE(root->done());
  // Calling a cancel function again, or after its context was ended through its parent, has no
  // further effect.
  cancelParent();  // twice is harmless
  cancelSibling();
}

TEST(Context, DeadlineEndsWithDeadlineErrorAndReachesChildren) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
  auto [child, cancelChild] = Context::withCancel(ctx);
  ASSERT_TRUE(child->deadline().has_value());
  // The 1 ms wait runs out before the 50 ms deadline and returns false. The child's 5 s wait
  // returns true because the parent's deadline ends it.
  EXPECT_FALSE(ctx->waitFor(1ms));
  EXPECT_TRUE(child->waitFor(5s));
  EXPECT_EQ(ctx->err()->text(), "context deadline exceeded");
  EXPECT_EQ(child->err()->text(), "context deadline exceeded");
  EXPECT_TRUE(child->err()->isCancellation());
  // The first reason a context ends is kept: a later cancel does not turn a deadline error into a
  // cancel.
  cancel();  // after the deadline: stays a deadline error
  EXPECT_TRUE(ctx->err()->is(ErrorKind::DeadlineExceeded));
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::withCancel(Context::background());
  cancel();
  auto [child, c2] = Context::withCancel(parent);
  EXPECT_TRUE(child->done());
  // A deadline already in the past makes the context start out ended, with the deadline error.
  auto [past, c3] = Context::withDeadline(Context::background(), core::Clock::now() - 1s);
  EXPECT_EQ(past->err()->text(), "context deadline exceeded");
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = Context::withTimeout(Context::background(), 1s);
  auto [child, c2] = Context::withTimeout(parent, 1h);
  // A child that asks for 1 h under a parent with 1 s gets the parent's deadline.
  EXPECT_EQ(child->deadline(), parent->deadline());
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<int> ran{0}, removed{0};
  ctx->onDone([&] { ran++; });
  auto h = ctx->onDone([&] { removed++; });
  ctx->removeOnDone(h);
  // The context is cancelled from another thread, then again here: the kept callback runs once and
  // the removed one never runs.
  std::thread t([c = cancel] { c(); });
  t.join();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  int late = 0;
  // `onDone` on a context that has already ended runs its callback at once, on the calling thread.
  ctx->onDone([&] { late++; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(ctx->waitFor(10s));
  t.join();
}

TEST(Context, ManyShortLivedChildrenDoNotPileUpOnParent) {
  auto [parent, cancel] = Context::withCancel(Context::background());
  std::atomic<int> fired{0};
  // Each child cancels itself and fires its own callback. Cancelling the parent afterwards fires
  // none of them again.
  for (int i = 0; i < 1000; ++i) {
    auto [child, c] = Context::withTimeout(parent, 1h);
    child->onDone([&] { fired++; });
    c();
  }
  EXPECT_EQ(fired.load(), 1000);
  cancel();
  EXPECT_EQ(fired.load(), 1000);
}

#include "core/patterns.h"

TEST(Patterns, CompileAndMatchTheirExamples) {
  using namespace core::patterns;
  for (const RE2* re : {&releaseTag(), &urlInText(), &secret()}) EXPECT_TRUE(re->ok()) << re->error();
  struct Case {
    const char* tag;
    bool ok;
  } tags[] = {{"v1.2.1", true}, {"v1.2.1-rc.1", true}, {"v10", true}, {"1.2.1", false}, {"v1.2.", false}, {"v1.2.1\n", false}, {"<html>", false}};
  for (auto& c : tags) EXPECT_EQ(RE2::FullMatch(c.tag, releaseTag()), c.ok) << c.tag;
  std::string url;
  // The pattern is wrapped in a group so it can be captured; the captured URL stops before the
  // closing quote.
  EXPECT_TRUE(RE2::PartialMatch("Get \"https://h.example/x?a=1\": EOF", "(" + urlInText().pattern() + ")", &url));
  EXPECT_EQ(url, "https://h.example/x?a=1");
  std::string word;
  // Passing `nullptr` skips the first group, and the second group captures the label "Password: ".
  // The next line checks that token-like text also matches.
  EXPECT_TRUE(RE2::PartialMatch("Password: hunter2", secret(), nullptr, &word));
  EXPECT_EQ(word, "Password: ");
  EXPECT_TRUE(RE2::PartialMatch("x eyJhbGciOiJIUzI1.abc", secret()));
}

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/text.h"

// The page formats sizes by the same rule and reads the same table: a size in the
// log, on a card and in a plan reads the same wherever it shows.
TEST(SizeText, OneRuleWithThePage) {
  // `VEYRA_SIZE_CASES` is a path the build defines, to a file whose "cases" are [bytes, text]
  // pairs. Requiring more than 10 cases stops an empty table from passing.
  std::ifstream in(VEYRA_SIZE_CASES);
  ASSERT_TRUE(in) << VEYRA_SIZE_CASES;
  auto doc = nlohmann::json::parse(in);
  ASSERT_GT(doc["cases"].size(), 10u);
  for (const auto& c : doc["cases"]) EXPECT_EQ(core::sizeText(c[0].get<std::int64_t>()), c[1].get<std::string>()) << c[0];
}
