#!/usr/bin/env bash
# scripts/deps.sh against stand-ins for dpkg-query, sudo and apt-get: one query
# for every package, and only what is missing (or only half removed) installed.
set -uo pipefail
deps=$(cd "$(dirname "$0")/../../scripts" && pwd)/deps.sh
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin"

# dpkg-query -W -f=FORMAT names...: FORMAT is ignored; one line per known name
# in the script's own tab-separated form, an error for each unknown one.
cat >"$dir/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
echo call >>"$STUB_DIR/queries"
rc=0
for a in "$@"; do
  case "$a" in -*) continue ;; esac
  if grep -qx "$a" "$STUB_DIR/absent"; then echo "dpkg-query: no packages found matching $a" >&2; rc=1
  elif grep -qx "$a" "$STUB_DIR/removed"; then printf '%s\tdeinstall ok config-files\n' "$a"
  else printf '%s\tinstall ok installed\n' "$a"; fi
done
exit $rc
STUB
printf '#!/usr/bin/env bash\nexec "$@"\n' >"$dir/bin/sudo"
printf '#!/usr/bin/env bash\necho "$*" >>"$STUB_DIR/apt"\n' >"$dir/bin/apt-get"
chmod +x "$dir/bin/"*
export STUB_DIR=$dir PATH="$dir/bin:$PATH"

failures=0
# check NAME ABSENT REMOVED WANT_INSTALL: WANT_INSTALL is the package list
# apt-get install gets, empty when nothing may be installed.
check() {
  local name=$1 want=$4
  printf '%s\n' $2 >"$dir/absent"
  printf '%s\n' $3 >"$dir/removed"
  rm -f "$dir/queries" "$dir/apt"
  local out
  out=$("$deps" 2>&1)
  local rc=$? queries got
  queries=$(wc -l <"$dir/queries" 2>/dev/null || echo 0)
  got=$(sed -n 's/^install -y -qq --no-install-recommends //p' "$dir/apt" 2>/dev/null)
  if [ "$rc" -ne 0 ] || [ "$queries" -ne 1 ] || [ "$got" != "$want" ] ||
     { [ -z "$want" ] && [ -n "$out" ]; }; then
    echo "FAIL $name: rc=$rc queries=$queries installed='$got' want='$want' output='$out'"
    failures=$((failures + 1))
  fi
}

check "everything present: silent, nothing installed" "" "" ""
check "missing packages installed" "xclip valgrind" "" "valgrind xclip"
check "a removed package with its files left counts as missing" "" "openbox" "openbox"
exit $failures
