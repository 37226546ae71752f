/*
 * Keeps each thread's given name in a thread-local string for reports and hands the kernel a cut
 * copy; the id mark_main_thread stores lets the unnamed main thread read as "main".
 */
#include "core/base/thread_name.hpp"

#include <pthread.h>

#include <atomic>
#include <thread>

namespace molvex_core {
namespace {

thread_local std::string t_name;
std::atomic<std::thread::id> g_main_thread{};

}  // namespace

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

void set_thread_name(std::string_view name) {
  t_name.assign(name);
  // The kernel keeps 15 bytes and a terminator; cut on a UTF-8 character boundary.
  std::string kernel(name.substr(0, 15));
  while (!kernel.empty() && (static_cast<unsigned char>(kernel.back()) & 0xC0) == 0x80) kernel.pop_back();
  // A lead byte left last has lost its tail: 14 ASCII bytes then "é" keep é's first byte, dropped
  // here.
  if (!kernel.empty() && (static_cast<unsigned char>(kernel.back()) & 0x80)) kernel.pop_back();
  pthread_setname_np(pthread_self(), kernel.c_str());
}

std::string current_thread_name() {
  if (!t_name.empty()) return t_name;
  if (std::this_thread::get_id() == g_main_thread.load()) return "main";
  return "?";
}

}  // namespace molvex_core
