// Clicks the left mouse button at X Y on $DISPLAY as a user would, through the X
// server's XTEST extension: the click goes through the window system, so the
// program's own rules (a modal dialog) apply to it. libX11 and libXtst are loaded
// at run time: only their run-time libraries are installed.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: xclick X Y\n");
    return 2;
  }
  void* x11 = dlopen("libX11.so.6", RTLD_NOW);
  void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
  if (!x11 || !xtst) {
    std::fprintf(stderr, "libX11.so.6 or libXtst.so.6 missing\n");
    return 1;
  }
  using OpenFn = void* (*)(const char*);
  using FlushFn = int (*)(void*);
  using CloseFn = int (*)(void*);
  using MotionFn = int (*)(void*, int, int, int, unsigned long);
  using ButtonFn = int (*)(void*, unsigned, int, unsigned long);
  auto open = reinterpret_cast<OpenFn>(dlsym(x11, "XOpenDisplay"));
  auto flush = reinterpret_cast<FlushFn>(dlsym(x11, "XFlush"));
  auto close = reinterpret_cast<CloseFn>(dlsym(x11, "XCloseDisplay"));
  auto motion = reinterpret_cast<MotionFn>(dlsym(xtst, "XTestFakeMotionEvent"));
  auto button = reinterpret_cast<ButtonFn>(dlsym(xtst, "XTestFakeButtonEvent"));
  if (!open || !flush || !close || !motion || !button) return 1;
  void* d = open(nullptr);
  if (!d) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  motion(d, -1, std::atoi(argv[1]), std::atoi(argv[2]), 0);
  flush(d);
  usleep(50'000);
  button(d, 1, 1, 0);
  flush(d);
  usleep(50'000);
  button(d, 1, 0, 0);
  flush(d);
  close(d);
  return 0;
}
