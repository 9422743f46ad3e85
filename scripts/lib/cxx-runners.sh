# The C++ stage of scripts/test, sourced by it (and by scripts/check-test-runners, which runs it on stand-in
# runners). run_cxx_runners BUILD_DIR JOBS LOGS runs every runner under BUILD_DIR/tests, TESSELLAR_TEST_JOBS at
# once, and adds to the caller's `passed`, `failed`, `status` and `flaky`.
#
# Each runner writes to a log of its own; its summary (and what failed in it) is printed when it ends. The longest
# runners start first, so that none is left to run alone at the end. A failing runner's failed tests run once more
# on their own; a test that passes then is reported as flaky (by name, so it is mended rather than forgotten) and
# does not fail the run. A test that fails twice fails it, as does a runner that fails without naming a failed test
# (a crash).

# The failed tests a GoogleTest log names. --gtest_brief prints a "[  FAILED  ] Suite.Name (N ms)" line for each
# and no closing list, so the names are read from those lines.
cxx_failed_tests() {
  sed -nE 's/^\[  FAILED  \] ([A-Za-z0-9_/.]+)(, where .*)? \([0-9]+ ms\)$/\1/p' "$1" | sort -u
}

run_cxx_runners() {
  local build_dir=$1 jobs=$2 logs=$3
  declare -A started=() running=() rerun_command=()

  report() {
    local name=$1 code=$2 log="$logs/$1.log" ran bad names
    echo "== $name ($((SECONDS - started[$name])) s)"
    echo "$name $((SECONDS - started[$name]))" >>"$logs/durations"
    if [ "$code" -ne 0 ]; then
      # --gtest_brief prints only the failing tests' output, so all of it is worth showing.
      cat "$log"
    else
      tail -n 4 "$log"
    fi
    ran=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\..*/\1/p' "$log" | tail -n 1)
    names=$(cxx_failed_tests "$log")
    bad=$(grep -c . <<<"$names")
    passed=$((passed + ${ran:-0}))
    [ "$code" -eq 0 ] && return
    if [ "$bad" -gt 0 ] && rerun_failed "$name" "$names"; then
      passed=$((passed + bad))
      return
    fi
    status=1
    failed=$((failed + (bad > 0 ? bad : 1)))
  }

  rerun_failed() {
    local name=$1 filter
    filter=$(paste -sd: - <<<"$2")
    [ -n "${rerun_command[$name]:-}" ] || return 1
    echo "== $name: once more, alone: $filter"
    eval "${rerun_command[$name]}" --gtest_brief=1 "--gtest_filter=$filter" >"$logs/$name.again" 2>&1 || {
      cat "$logs/$name.again"
      return 1
    }
    tail -n 2 "$logs/$name.again"
    flaky+=("$name: ${filter//:/ }")
  }

  # Each runner's exit code goes to a file of its own, read when the runner is done: `wait -n -p` loses jobs that
  # ended while a command substitution ran ("no such job"), and with them their codes.
  finish_one() {
    local pid name
    while :; do
      for pid in "${!running[@]}"; do
        name=${running[$pid]}
        # A runner gone without writing its code counts as crashed rather than being waited for forever.
        if [ ! -s "$logs/$name.rc" ] && ! kill -0 "$pid" 2>/dev/null; then
          sleep 0.1
          [ -s "$logs/$name.rc" ] || echo 1 >"$logs/$name.rc"
        fi
        [ -s "$logs/$name.rc" ] || continue
        wait "$pid" 2>/dev/null
        unset "running[$pid]"
        report "$name" "$(cat "$logs/$name.rc")"
        return
      done
      wait -n 2>/dev/null || sleep 0.25
    done
  }

  start_runner() {
    local name=$1
    shift
    while [ "${#running[@]}" -ge "$jobs" ]; do finish_one; done
    started[$name]=$SECONDS
    [ -n "${rerun_command[$name]:-}" ] || rerun_command[$name]=$(printf '%q ' "$@")
    rm -f "$logs/$name.rc"
    (
      "$@" --gtest_brief=1 </dev/null >"$logs/$name.log" 2>&1
      echo $? >"$logs/$name.rc"
    ) &
    running[$!]=$name
  }

  # Every runner, every suite of the whole-process tests as a runner of its own (a suite shares its started binary
  # between its tests) and every unit runner in shards, in one queue: the jobs take the next as one ends, so that no
  # long runner is left to run alone at the end. The slowest of the last run go first; without one (a clean clone),
  # the window tests, then the whole-process suites, then the unit runners' shards by the runners' size.
  local durations="$build_dir/test-durations" integration="$build_dir/tests/integration/integration_tests"
  local window_runner="$build_dir/tests/window/window_e2e" name target
  # Each unit runner runs as this many processes, so that the stage's end is not one long runner alone on a core.
  local unit_shards=4
  while read -r name target; do
    case $name in
      integration_tests.*)
        rerun_command[$name]=$(printf '%q ' "$integration")
        start_runner "$name" "$integration" "--gtest_filter=$target.*" ;;
      # The native window tests need a display and a session bus: a virtual one and a bus of their own.
      window_e2e)
        start_runner window_e2e env TESSELLAR_WINDOW_SCREENSHOTS="$(realpath -m "$build_dir/window-screenshots")" \
          xvfb-run -a -n 430 -s "-screen 0 1920x1080x24" dbus-run-session -- "$window_runner" ;;
      # A shard of a unit runner: GoogleTest's own split, every SHARDS-th test; its failed tests run again unsplit.
      *.shard*)
        rerun_command[$name]=$(printf '%q ' "$target")
        start_runner "$name" env GTEST_TOTAL_SHARDS="$unit_shards" GTEST_SHARD_INDEX="${name##*.shard}" "$target" ;;
      *) start_runner "$name" "$target" ;;
    esac
  done < <({
    # The window tests first: one process of the longest, which started last would end the stage alone.
    [ -x "$window_runner" ] && echo "window_e2e $window_runner"
    if [ -x "$integration" ]; then
      # A parameterized suite is named "Prefix/Suite": its runner's name, which names its log files, has no slash.
      "$integration" --gtest_list_tests | sed -nE 's/^([^ #][^ ]*)\.( .*)?$/\1/p' |
        awk '{ name = $1; gsub("/", "-", name); print "integration_tests." name, $1 }'
    fi
    find "$build_dir/tests" -type f -name '*_tests' -perm -u+x ! -path "$integration" -printf '%s %f %p\n' |
      sort -k1,1nr | cut -d' ' -f2- |
      awk -v shards="$unit_shards" '{ for (i = 0; i < shards; i++) print $1 ".shard" i, $2 }'
  } | awk -v known="$durations" 'BEGIN { while ((getline line < known) > 0) { split(line, f, " "); took[f[1]] = f[2] } }
      { print (took[$1] + 0), NR, $0 }' | sort -k1,1nr -k2,2n | cut -d' ' -f3-)
  while [ "${#running[@]}" -gt 0 ]; do finish_one; done
  cp "$logs/durations" "$durations" 2>/dev/null
  if [ "$passed" -eq 0 ]; then
    echo "no C++ test ran"
    status=1
  fi
}
