// One config.json save with a full device list: it runs under the core's lock, so it bounds how
// long a settings change holds every other caller.
#include <filesystem>

#include <benchmark/benchmark.h>

#include "core/config_store.hpp"

namespace molvex_core {
namespace {

void BM_SaveFullDeviceList(benchmark::State& st) {
  auto dir = std::filesystem::temp_directory_path() / ("molvex-bench-save-" + std::to_string(::getpid()));
  Store store = store_load(dir);
  for (int i = 0; i < 200; ++i) {
    store.config.devices.push_back(Device{.id = std::to_string(100000000 + i),
                                          .name = "设备名称",
                                          .remark = "备注",
                                          .saved_pw = "kc:" + std::string(60, 'A'),
                                          .last_connected_at = 1.7e12 + i});
  }
  for (auto _ : st) {
    if (store_save_config(store)) st.SkipWithError("save failed");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_SaveFullDeviceList)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace molvex_core
