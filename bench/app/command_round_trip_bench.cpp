// Page -> native -> page round trips through the real web view and the molvex:// scheme: a JSON
// command and a 1 MiB raw body. Run under tests/tools/with-xvfb. Each benchmark iteration is one
// batch of calls made by the page; the time per call is reported.
#include <benchmark/benchmark.h>

#include "tests/platform/webview/shell_fixture.hpp"

namespace {

using molvex_app::CommandCall;
using molvex_app::CommandMode;
using molvex_app::CommandResult;
using molvex_test::Json;

// A function-local static, so the window and commands are set up once and shared by both
// benchmarks.
molvex_test::ShellFixture& fixture() {
  static molvex_test::ShellFixture f;
  static bool ready = [] {
    // Echoes the argument back, or null when it is absent, so each call costs a full JSON round
    // trip.
    f.table().add({"b_echo", std::nullopt, CommandMode::sync, {{"v"}}, [](const CommandCall& c) {
                     return CommandResult::value_of(c.arg("v") ? *c.arg("v") : Json());
                   }});
    // The empty name with raw_body takes the request body unparsed. The reply is only its size, so
    // the time mostly measures the 1 MiB upload.
    f.table().add({"b_raw", std::nullopt, CommandMode::async, {{"", molvex_app::ArgForm::raw_body}},
                   [](const CommandCall& c) { return CommandResult::value_of(c.raw ? c.raw->size() : 0); }});
    // runBatch times n sequential awaited calls and reports the elapsed milliseconds under "done"
    // plus seq.
    f.script_page("/b/page.html", R"JS(
const shell = window.__molvexShell;
window.runBatch = async (kind, n, seq) => {
  const raw = new Uint8Array(1024 * 1024);
  const t0 = performance.now();
  for (let i = 0; i < n; i++) {
    if (kind === 'json') await shell.invoke('b_echo', {v: {i, text: '远程控制'}});
    else await shell.invoke('b_raw', raw, {headers: {'molvex-ch': 'file'}});
  }
  await shell.invoke('t_report', {key: 'done' + seq, value: performance.now() - t0});
};
shell.listen('run', (e) => window.runBatch(e.payload.kind, e.payload.n, e.payload.seq));
shell.invoke('t_report', {key: 'ready', value: true});
)JS");
    molvex_test::webview::WindowSpec spec;
    spec.label = "main";
    spec.page = "b/page.html";
    f.shell().create_window(spec);
    // Returns only after the page's script has registered its listener.
    f.wait_report("main", "ready");
    return true;
  }();
  (void)ready;
  return f;
}

void run(benchmark::State& state, const char* kind, int n) {
  auto& f = fixture();
  // Shared by both benchmarks, so every batch uses a fresh key and never reads an earlier batch's
  // report.
  static int seq = 0;
  for (auto _ : state) {
    const std::string key = "done" + std::to_string(++seq);
    f.shell().emit("main", "run", Json{{"kind", kind}, {"n", n}, {"seq", seq}});
    if (!f.wait_report("main", key)) {
      state.SkipWithError("the page did not finish");
      return;
    }
    // Converts the page's milliseconds to seconds per call. For example, 400 ms for 200 JSON calls
    // gives 0.002 s, shown as 2000 µs.
    state.SetIterationTime(f.report("main", key)->get<double>() / 1000.0 / n);
  }
}

void BM_JsonCommandRoundTrip(benchmark::State& state) { run(state, "json", 200); }
void BM_RawMebibyteRoundTrip(benchmark::State& state) { run(state, "raw", 20); }

// UseManualTime reports the page-measured time, which leaves out the emit and the wait for the
// report.
BENCHMARK(BM_JsonCommandRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);
BENCHMARK(BM_RawMebibyteRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
