// A Secret Service that never answers: it takes the service's name on the session
// bus and drops every call made to it, as a keychain waiting on an unlock prompt
// nobody sees. Prints "READY" once it holds the name. With a file name as its
// argument it appends the name of each call it drops there, one a line, so a
// test knows the call reached it and is still waiting.
#include <gio/gio.h>

#include <cstdio>

namespace {

const char* gCallsFile = nullptr;

GDBusMessage* dropCalls(GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    if (gCallsFile) {
      if (FILE* f = std::fopen(gCallsFile, "a")) {
        const char* member = g_dbus_message_get_member(m);
        std::fprintf(f, "%s\n", member ? member : "?");
        std::fclose(f);
      }
    }
    g_object_unref(m);
    return nullptr;
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gCallsFile = argv[1];
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", err ? err->message : "?");
    return 1;
  }
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!r) {
    std::fprintf(stderr, "cannot take the name: %s\n", err ? err->message : "?");
    return 1;
  }
  g_variant_unref(r);
  g_dbus_connection_add_filter(bus, dropCalls, nullptr, nullptr);
  std::printf("READY\n");
  std::fflush(stdout);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
