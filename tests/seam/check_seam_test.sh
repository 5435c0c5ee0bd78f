#!/usr/bin/env bash
# scripts/check-seam on a small tree: it names exactly the files that reach
# the simulated host around the seam, and passes once they are gone.
set -uo pipefail
check="$1"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
cd "$tree" && git init -q .

put() { mkdir -p "$(dirname "$1")" && printf '%s\n' "$2" > "$1"; }
# Allowed: the host itself, system tests, benchmarks, the seam, unit tests
# and their environments, text that is not C++.
put hostsim/host.cc 'namespace hostsim {}'
put tests/service/x_system_test.cc '#include "hostsim/testing.h"'
put bench/host_bench.cc '#include "hostsim/testing.h"'
put zemraserver/platform/win32.h '#include "hostsim/win.h"'
put zemraserver/platform/gpu_libs.h '#include "hostsim/cuda.h"'
put zemraserver/platform/device_rt.cc '#include "hostsim/gpu_sim.h"'
put zemraserver/raid/drive_group_test.cc '#include "hostsim/testing.h"'
put zemraserver/raid/drive_test_env.h 'hostsim::ScopedHost host_;'
put zemractl/internal/subcmd/restore/test_images.h '#include "hostsim/storage.h"'
put zemraserver/gpu/device/device_rig.h 'hostsim::dma::wake(db);'
put README.md 'served by hostsim'
put zemraserver/service/CMakeLists.txt 'zemra_hostsim'
# Not allowed.
put zemraserver/service/entry.cc 'namespace win = hostsim::win;'
put zemractl/internal/subcmd/restore/windowslib/windowslib.h 'using hostsim::win::DWORD;'
put zemraserver/platform/disk.cc '#include "hostsim/win.h"'
put zemraserver/gpu/device/kernels.cc 'hostsim::dma::wake(db);'

fail=0
out="$("$check" "$tree" 2>&1)"; rc=$?
if [[ $rc -eq 0 ]]; then echo "FAIL: passed a tree with offenders"; fail=1; fi
for f in zemraserver/service/entry.cc zemractl/internal/subcmd/restore/windowslib/windowslib.h \
         zemraserver/platform/disk.cc zemraserver/gpu/device/kernels.cc; do
  grep -qF "  $f" <<<"$out" || { echo "FAIL: $f not named"; fail=1; }
done
n=$(grep -c '^  ' <<<"$out")
if [[ $n -ne 4 ]]; then echo "FAIL: $n files named, 4 expected"; fail=1; fi

rm zemraserver/service/entry.cc zemractl/internal/subcmd/restore/windowslib/windowslib.h \
   zemraserver/platform/disk.cc zemraserver/gpu/device/kernels.cc
"$check" "$tree" >/dev/null 2>&1 || { echo "FAIL: refused a clean tree"; fail=1; }
[[ $fail -eq 0 ]] && echo "ok"
printf '%s\n' "$out"
exit $fail
