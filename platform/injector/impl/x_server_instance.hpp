#pragma once
// Which X server instance a connection talks to, so that a record of held keys applies only to the
// server it was written for and never to a later server of the same display number (after an X
// crash or a logout). The identity is a random token kept in a property of the root window: the
// first of our processes on a server puts it there, every later one reads it, and it dies with the
// server (and with a server reset, which drops every held key too). A display name, a socket's
// peer process or the server's clock would not do: the name is reused, the process listening on
// the socket may outlive the server (a compositor restarting its X server) or sit in another pid
// namespace, and the server's time is the machine's. A client that deletes the property only makes
// records unusable: keys are then left held rather than lifted for the wrong server.
// Header-only: the guard program includes it without the rest of the injector.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/random.h>

#include <optional>
#include <string>

namespace molvex_platform::injector {

inline constexpr const char* kServerInstanceProperty = "_MOLVEX_X_SERVER_INSTANCE";
inline constexpr std::size_t kServerInstanceChars = 32;

namespace detail {

enum class InstanceRead { absent, found, unusable };

inline InstanceRead read_instance_property(Display* display, Atom property, std::string& out) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, DefaultRootWindow(display), property, 0, kServerInstanceChars / 4,
                                        False, AnyPropertyType, &type, &format, &items, &after, &data);
  if (status != Success) return InstanceRead::unusable;
  InstanceRead result = InstanceRead::unusable;
  if (type == None) {
    result = InstanceRead::absent;
  } else if (type == XA_STRING && format == 8 && items >= kServerInstanceChars && data) {
    out.assign(reinterpret_cast<const char*>(data), kServerInstanceChars);
    result = out.find_first_not_of("0123456789abcdef") == std::string::npos ? InstanceRead::found
                                                                              : InstanceRead::unusable;
  }
  if (data) XFree(data);
  return result;
}

}  // namespace detail

// The identity of the server `display` is connected to, without creating one: none when no process
// of ours has given it one (then no record can be of this server) or the property is not ours.
inline std::optional<std::string> read_x_server_instance(Display* display) {
  const Atom property = XInternAtom(display, kServerInstanceProperty, True);
  if (property == None) return std::nullopt;
  std::string token;
  if (detail::read_instance_property(display, property, token) != detail::InstanceRead::found) return std::nullopt;
  return token;
}

// The identity of the server, given first if it has none. Two processes doing so at once both
// append their token and both take the first one in the property, so they agree without a server
// grab. None when the property holds something else or the server could not be asked.
inline std::optional<std::string> x_server_instance(Display* display) {
  const Atom property = XInternAtom(display, kServerInstanceProperty, False);
  if (property == None) return std::nullopt;
  std::string token;
  switch (detail::read_instance_property(display, property, token)) {
    case detail::InstanceRead::found: return token;
    case detail::InstanceRead::unusable: return std::nullopt;
    case detail::InstanceRead::absent: break;
  }
  unsigned char random[kServerInstanceChars / 2];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string mine;
  for (unsigned char b : random) {
    mine += kHex[b >> 4];
    mine += kHex[b & 15];
  }
  XChangeProperty(display, DefaultRootWindow(display), property, XA_STRING, 8, PropModeAppend,
                  reinterpret_cast<const unsigned char*>(mine.data()), static_cast<int>(mine.size()));
  if (detail::read_instance_property(display, property, token) != detail::InstanceRead::found) return std::nullopt;
  return token;
}

}  // namespace molvex_platform::injector
