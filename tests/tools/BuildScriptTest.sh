#!/usr/bin/env bash
# Runs a copy of build.sh with stand-ins for the package query, cmake, ctest and the program, and
# checks which settings file each command hands on: `run` the user's own (LARKSPIRE_DEFAULTS as the
# user set it, or unset so that the program finds its standard file), `test` always a temporary one.
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree/build/release" "$work/bin" "$work/home"
cp "$script" "$work/tree/build.sh"
cat >"$work/tree/build/release/larkspire" <<'STUB'
#!/usr/bin/env bash
echo "program LARKSPIRE_DEFAULTS=${LARKSPIRE_DEFAULTS-unset}"
STUB
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
printf 'install ok installed'
STUB
printf '#!/usr/bin/env bash\n' >"$work/bin/cmake"
cat >"$work/bin/ctest" <<'STUB'
#!/usr/bin/env bash
echo "ctest LARKSPIRE_DEFAULTS=${LARKSPIRE_DEFAULTS-unset}"
STUB
chmod +x "$work/tree/build/release/larkspire" "$work/bin/"*

fail=0
expect() {  # what, output, expected line (a pattern)
  if ! grep -qx -- "$3" <<<"$2"; then
    echo "FAIL: $1: expected a line matching '$3' in:"
    echo "$2"
    fail=1
  fi
}
run() { env -u LARKSPIRE_DEFAULTS HOME="$work/home" TMPDIR="$work" PATH="$work/bin:$PATH" "$@" bash "$work/tree/build.sh" "${cmd[@]}" 2>&1; }

cmd=(run)
expect "run without LARKSPIRE_DEFAULTS" "$(run)" "program LARKSPIRE_DEFAULTS=unset"
expect "run with LARKSPIRE_DEFAULTS" "$(run LARKSPIRE_DEFAULTS=/chosen/file.json)" \
  "program LARKSPIRE_DEFAULTS=/chosen/file.json"
cmd=(test)
expect "test without LARKSPIRE_DEFAULTS" "$(run)" "ctest LARKSPIRE_DEFAULTS=$work/.*/defaults.json"
leftover=$(find "$work" -mindepth 1 -maxdepth 1 -name 'tmp.*')
if [ -n "$leftover" ]; then
  echo "FAIL: test left its settings folder behind: $leftover"
  fail=1
fi
exit $fail
