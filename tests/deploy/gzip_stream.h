#pragma once
// Whether bytes are exactly one gzip member with nothing after it: the tablet's
// `tar -xzf` reads one member and stops.
#include <zlib.h>

#include <string>

namespace tartest {

inline bool oneGzipStream(const std::string& gz) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  // Only the end of the stream matters: one scratch buffer per thread, reused.
  thread_local std::string out(1 << 16, '\0');
  int r;
  do {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    r = inflate(&z, Z_NO_FLUSH);
  } while (r == Z_OK);
  bool ok = r == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return ok;
}

}  // namespace tartest
