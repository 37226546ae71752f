#include "x11_errors.hpp"

#include <map>
#include <mutex>

namespace molvex_platform::injector {
namespace {

std::mutex g_mutex;
std::map<Display*, unsigned long> g_watched;
XErrorHandler g_previous = nullptr;
bool g_installed = false;

int on_x_error(Display* display, XErrorEvent* error) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_mutex);
    if (auto it = g_watched.find(display); it != g_watched.end()) {
      ++it->second;
      return 0;
    }
    previous = g_previous;
  }
  return previous ? previous(display, error) : 0;
}

}  // namespace

void watch_x_errors(Display* display) {
  std::lock_guard lock(g_mutex);
  if (!g_installed) {
    g_previous = XSetErrorHandler(on_x_error);
    g_installed = true;
  }
  g_watched[display] = 0;
}

void unwatch_x_errors(Display* display) {
  std::lock_guard lock(g_mutex);
  g_watched.erase(display);
}

unsigned long x_error_count(Display* display) {
  std::lock_guard lock(g_mutex);
  auto it = g_watched.find(display);
  return it == g_watched.end() ? 0 : it->second;
}

}  // namespace molvex_platform::injector
