# The programs an end-to-end bench runs, from the release tree unless MOLVEX_BIN_DIR names another.
# Sourced by the bench scripts after they set `here` to their own folder.
root="$(cd "$here/../.." && pwd)"
release="${MOLVEX_BIN_DIR:-$root/build/release}"
program="$release/app/molvex"
server_bin="$release/tools/molvex-signal-server"
bar_bin="$release/bench/e2e/molvex_latency_bar"
probe_bin="$release/bench/e2e/molvex_latency_probe"
fidelity_bin="$release/bench/e2e/molvex_fidelity_probe"
