#pragma once
// One way to report a failure: an Error carries a kind, a text already in the
// user's language, and the error it wraps, so callers can still ask whether a
// cancellation or a refused login lies underneath.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace core {

enum class ErrorKind {
  Plain,
  Canceled,          // "context canceled"
  DeadlineExceeded,  // "context deadline exceeded"
  BadPassword,       // every offered login method was refused
  HostKeyRejected,   // the user refused a changed host key
  NotFound,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Plain)
      : kind_(kind), text_(std::move(text)) {}
  Error(std::string text, ErrorKind kind, Error cause)
      : kind_(kind), text_(std::move(text)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the kind.
  bool is(ErrorKind k) const;
  bool isCancellation() const { return is(ErrorKind::Canceled) || is(ErrorKind::DeadlineExceeded); }

 private:
  ErrorKind kind_ = ErrorKind::Plain;
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

namespace detail {
inline std::string toText(std::string_view s) { return std::string(s); }
inline std::string toText(const std::string& s) { return s; }
inline std::string toText(const char* s) { return s ? s : ""; }
inline std::string toText(const Error& e) { return e.text(); }
template <class N>
  requires std::is_arithmetic_v<N>
std::string toText(N n) {
  return std::to_string(n);
}
std::string substitute(std::string_view pattern, const std::string* args, size_t n);
template <class A>
void findCause(const Error*& out, const A& a) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) out = &a;
}
}  // namespace detail

// Fills %s, %d and %w in order with the arguments; "%%" is a literal percent.
template <class... A>
std::string format(std::string_view pattern, const A&... args) {
  const std::string texts[] = {std::string(), detail::toText(args)...};
  return detail::substitute(pattern, texts + 1, sizeof...(A));
}

// An error whose text is the filled pattern; an Error argument (the %w) becomes its
// cause and lends its kind, so a cancellation stays recognisable after wrapping.
template <class... A>
Error errorf(std::string_view pattern, const A&... args) {
  const Error* cause = nullptr;
  (detail::findCause(cause, args), ...);
  std::string text = format(pattern, args...);
  if (cause) return Error(std::move(text), ErrorKind::Plain, *cause);
  return Error(std::move(text));
}

// Bilingual shortcut: picks the pattern by the language flag, then errorf.
template <class... A>
Error errorT(std::string_view zh, std::string_view en, const A&... args);

}  // namespace core

#include "i18n/i18n.h"

namespace core {
template <class... A>
Error errorT(std::string_view zh, std::string_view en, const A&... args) {
  return errorf(i18n::T(zh, en), args...);
}
}  // namespace core
