#include "x11_errors.hpp"

#include <mutex>
#include <set>

namespace molvex_platform::injector {
namespace {

std::mutex g_mutex;
std::set<Display*> g_watched;
XErrorHandler g_previous = nullptr;
bool g_installed = false;

int on_x_error(Display* display, XErrorEvent* error) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_mutex);
    if (g_watched.contains(display)) return 0;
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
  g_watched.insert(display);
}

void unwatch_x_errors(Display* display) {
  std::lock_guard lock(g_mutex);
  g_watched.erase(display);
}

}  // namespace molvex_platform::injector
