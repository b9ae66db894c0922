// Clicks the left mouse button at X Y on $DISPLAY as a user would, through the X
// server's XTEST extension: the click goes through the window system, so the
// program's own rules (a modal dialog) apply to it; "xclick close WINDOW" asks a
// window to close as a title bar's button would. libX11 and libXtst are loaded
// at run time: only their run-time libraries are installed.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// The window manager's close request (WM_DELETE_WINDOW), as a title bar's close
// button sends it. Xlib's event layout, declared here since only the run-time
// libraries are installed.
struct ClientMessage {
  int type;
  unsigned long serial;
  int send_event;
  void* display;
  unsigned long window;
  unsigned long message_type;
  int format;
  long l[5];
};
union Event {
  int type;
  ClientMessage client;
  long pad[24];
};

int closeWindow(void* x11, unsigned long window) {
  using OpenFn = void* (*)(const char*);
  using AtomFn = unsigned long (*)(void*, const char*, int);
  using SendFn = int (*)(void*, unsigned long, int, long, Event*);
  using FlushFn = int (*)(void*);
  using CloseFn = int (*)(void*);
  auto open = reinterpret_cast<OpenFn>(dlsym(x11, "XOpenDisplay"));
  auto atom = reinterpret_cast<AtomFn>(dlsym(x11, "XInternAtom"));
  auto send = reinterpret_cast<SendFn>(dlsym(x11, "XSendEvent"));
  auto flush = reinterpret_cast<FlushFn>(dlsym(x11, "XFlush"));
  auto close = reinterpret_cast<CloseFn>(dlsym(x11, "XCloseDisplay"));
  if (!open || !atom || !send || !flush || !close) return 1;
  void* d = open(nullptr);
  if (!d) return 1;
  Event e{};
  e.client.type = 33;  // ClientMessage
  e.client.window = window;
  e.client.message_type = atom(d, "WM_PROTOCOLS", 0);
  e.client.format = 32;
  e.client.l[0] = static_cast<long>(atom(d, "WM_DELETE_WINDOW", 0));
  e.client.l[1] = 0;  // CurrentTime
  int ok = send(d, window, 0, 0, &e);
  flush(d);
  close(d);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "close") {
    void* x11 = dlopen("libX11.so.6", RTLD_NOW);
    if (!x11) return 1;
    return closeWindow(x11, std::strtoul(argv[2], nullptr, 0));
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: xclick X Y | xclick close WINDOW\n");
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
