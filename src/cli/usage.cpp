// CLI11's parse errors in the user's language. CLI11 words them in English only;
// each known form is recognised by its wording and said again in both languages,
// with the names and values it carries. A form not known here keeps CLI11's words
// behind a translated head, so nothing the user needs is lost.
#include <CLI/CLI.hpp>

#include <regex>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "i18n/i18n.h"

namespace cli {
namespace {

struct Form {
  std::regex pattern;  // the whole of CLI11's message
  const char* zh;      // regex_replace formats: $1, $2 are the pattern's groups
  const char* en;
};

const std::vector<Form>& forms() {
  static const std::vector<Form> table = [] {
    std::vector<Form> t;
    auto add = [&](const char* re, const char* zh, const char* en) { t.push_back({std::regex(re), zh, en}); };
    add(R"(The following arguments? (?:was|were) not expected: (.*))", "不认识的参数: $1", "unexpected argument: $1");
    add(R"(A subcommand is required)", "缺少子命令", "a subcommand is required");
    add(R"((.+) is required)", "缺少 $1", "$1 is required");
    add(R"((.+): (\d+) required .* missing)", "$1 缺少值", "$1 needs a value");
    add(R"((.+): At Most (\d+) required but received (\d+))", "$1 最多接受 $2 个值, 但给了 $3 个",
        "$1 takes at most $2 values, got $3");
    add(R"((.+): At least (\d+) required but received (\d+))", "$1 至少需要 $2 个值, 但只给了 $3 个",
        "$1 needs at least $2 values, got $3");
    add(R"(Expected exactly (\d+) arguments? to (.+), got (\d+))", "$2 需要正好 $1 个值, 但给了 $3 个",
        "$2 takes exactly $1 values, got $3");
    add(R"((.+): (.+) not in \{(.*)\})", "$1: 不支持 $2, 可选: $3", "$1: $2 is not one of $3");
    add(R"((.+): File does not exist: (.*))", "$1: 文件不存在: $2", "$1: no such file: $2");
    add(R"((.+): File is actually a directory: (.*))", "$1: 这是一个目录, 不是文件: $2", "$1: a folder, not a file: $2");
    add(R"((.+): too many inputs for a flag)", "$1 是开关, 不接受值", "$1 is a switch and takes no value");
    add(R"(Could not convert: (.+) = (.*))", "$1 的值无法识别: $2", "$1: value not understood: $2");
    return t;
  }();
  return table;
}

}  // namespace

std::string usageErrorText(const CLI::Error& e) {
  const std::string what = e.what();
  for (const auto& f : forms()) {
    std::smatch m;
    if (std::regex_match(what, m, f.pattern)) return m.format(i18n::T(f.zh, f.en));
  }
  return i18n::T("参数错误: ", "usage error: ") + what;
}

std::string usageHint() {
  return i18n::T("运行 veyra-cli --help 查看用法。", "Run veyra-cli --help for usage.");
}

}  // namespace cli
