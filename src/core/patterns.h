#pragma once
// The program's fixed patterns, compiled once and shared by every thread.
#include <re2/re2.h>

namespace core::patterns {

// A release tag such as v1.2.1 or v1.2.1-rc.1.
const RE2& releaseTag();
// A web address inside an error text.
const RE2& urlInText();
// A web token, or a credential word (a JSON key's closing quote allowed) with = or
// : and its value; group 2 is the word with its separator.
const RE2& secret();

}  // namespace core::patterns
