// Small text helpers of the remote shell: quoting, line splitting, byte sources.
#include <algorithm>
#include <cstring>
#include <memory>

#include "i18n/i18n.h"
#include "sshx/client.h"

namespace sshx {

std::string shellQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'')
      out.append("'\\''");
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

Source fromString(std::string data) {
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(data), 0);
  return [state](char* buf, size_t cap) -> core::Result<size_t> {
    auto& [text, pos] = *state;
    size_t n = std::min(cap, text.size() - pos);
    std::memcpy(buf, text.data() + pos, n);
    pos += n;
    return n;
  };
}

core::Error BadPasswordError() {
  return core::Error(i18n::T("SSH 密码不对 (设备上 设置 → 帮助 → 版权与许可 最底部)",
                             "Wrong SSH password (on the device: Settings → Help → Copyrights and licenses, at the bottom)"),
                     core::ErrorKind::BadPassword);
}

core::Error KeyRefusedError() {
  return core::Error(i18n::T("设备拒绝了密钥登录, 请填写 SSH 密码 (设备上 设置 → 帮助 → 版权与许可 最底部)",
                             "The device refused the key login; enter the SSH password (on the device: Settings → Help → "
                             "Copyrights and licenses, at the bottom)"),
                     core::ErrorKind::BadPassword);
}

LineWriter::LineWriter(Logger emit) : emit_(std::move(emit)) {}

size_t LineWriter::Write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  buf_.append(bytes);
  size_t start = 0;
  for (size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
    size_t end = nl;
    // Only trailing carriage returns go: inner ones belong to progress output.
    while (end > start && buf_[end - 1] == '\r') --end;
    if (end > start && emit_) emit_(std::string_view(buf_).substr(start, end - start));
  }
  buf_.erase(0, start);
  // Output with no line feed for a long stretch is passed on in pieces rather
  // than kept: a logged command holds no more than one such piece.
  while (buf_.size() >= kMaxLine) {
    if (emit_) emit_(std::string_view(buf_).substr(0, kMaxLine));
    buf_.erase(0, kMaxLine);
  }
  return bytes.size();
}

void LineWriter::flush() {
  std::lock_guard lk(mu_);
  size_t end = buf_.size();
  while (end > 0 && (buf_[end - 1] == '\r' || buf_[end - 1] == '\n')) --end;
  if (end > 0 && emit_) emit_(std::string_view(buf_).substr(0, end));
  buf_.clear();
}

}  // namespace sshx
