# shellcheck shell=bash
# How many CTest tests run at once (sourced by test.sh and load-test.sh). Most of
# them wait on simulated tablets booting and on timeouts, not on the CPU; beyond
# this level on two cores the tablets' boots and the Chromium/Qt pages start to
# queue for the CPU and the run gets no shorter. VEYRA_TEST_JOBS overrides it.
test_jobs() {
  local cores
  cores=$(nproc)
  echo "${VEYRA_TEST_JOBS:-$((cores * 2))}"
}
