#!/usr/bin/env bash
# The package's postinst and postrm, run as dpkg runs them but on a temporary root (DPKG_ROOT)
# holding what the package installs, with a stand-in apparmor_parser first on the PATH that
# records its arguments and accepts, refuses or fails to load as each case asks:
#   maintainer_scripts_test.sh CMAKE BUILD_DIR SCRIPTS_DIR
set -euo pipefail
cmake=$1 build=$2 scripts=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if command -v shellcheck >/dev/null; then
  shellcheck "$scripts/postinst" "$scripts/postrm" || fail "shellcheck finds faults in the scripts"
else
  echo "note: shellcheck is not installed; the scripts are not checked by it" >&2
fi

"$cmake" --install "$build" --prefix "$tmp/installed/usr" >/dev/null
shipped=$tmp/installed/usr/share/pelmar/apparmor/pelmar
[[ -f $shipped ]] || fail "the profile is not installed as /usr/share/pelmar/apparmor/pelmar"

# The stand-in: parsing alone (--skip-kernel-load) succeeds when PARSER_ACCEPTS is yes, anything
# else (loading, unloading) when PARSER_LOADS is yes.
mkdir "$tmp/bin"
cat >"$tmp/bin/apparmor_parser" <<'EOF'
#!/bin/sh
printf '%s\n' "$*" >>"$PARSER_LOG"
case " $* " in
  *" --skip-kernel-load "*) [ "$PARSER_ACCEPTS" = yes ] ;;
  *) [ "$PARSER_LOADS" = yes ] ;;
esac
EOF
chmod +x "$tmp/bin/apparmor_parser"

# name | abi/4.0 there | parser on the PATH | parser accepts | parser loads | profile installed
cases=(
  "AppArmor 4                |yes|yes|yes|yes|yes"
  "AppArmor 4, load fails    |yes|yes|yes|no |yes"
  "a parser that refuses it  |yes|yes|no |yes|no"
  "no abi/4.0 (AppArmor 3)   |no |yes|yes|yes|no"
  "no apparmor_parser        |yes|no |yes|yes|no"
  "no AppArmor at all        |no |no |yes|yes|no"
)
n=0
for line in "${cases[@]}"; do
  IFS='|' read -r name abi parser accepts loads installed <<<"$line"
  name=${name%"${name##*[! ]}"} abi=${abi// /} parser=${parser// /} accepts=${accepts// /}
  loads=${loads// /} installed=${installed// /}
  n=$((n + 1))
  root=$tmp/root$n
  cp -a "$tmp/installed" "$root"
  if [[ $abi == yes ]]; then
    mkdir -p "$root/etc/apparmor.d/abi"
    : >"$root/etc/apparmor.d/abi/4.0"
  fi
  (cd "$root" && find . -printf '%P %s\n' | sort) >"$tmp/before"
  log=$tmp/parser$n.log
  : >"$log"
  path=/usr/bin:/bin  # the real parser, if any, is in /usr/sbin
  if [[ $parser == yes ]]; then path=$tmp/bin:$path; fi
  run() {
    env -i DPKG_ROOT="$root" PATH="$path" PARSER_LOG="$log" PARSER_ACCEPTS="$accepts" \
      PARSER_LOADS="$loads" "$scripts/$1" "${@:2}" </dev/null >"$tmp/out" 2>&1 || {
      local status=$?
      cat "$tmp/out" >&2
      fail "$name: $1 $2 exited with status $status"
    }
  }

  run postinst configure
  profile=$root/etc/apparmor.d/pelmar
  if [[ $installed == yes ]]; then
    cmp -s "$shipped" "$profile" || fail "$name: the profile was not installed as shipped"
    grep -qx -- "-r -T -W --base $root/etc/apparmor.d $profile" "$log" ||
      fail "$name: the profile was not loaded: $(cat "$log")"
    [[ $loads == yes ]] || grep -q "did not load" "$tmp/out" || fail "$name: no word of the failure"
  else
    (cd "$root" && find . -printf '%P %s\n' | sort) | cmp -s - "$tmp/before" ||
      fail "$name: postinst changed the root"
    if grep -q -- "-r " "$log"; then fail "$name: the parser was asked to load: $(cat "$log")"; fi
  fi
  if [[ $abi == no ]] && [[ -s $log ]]; then fail "$name: the parser was asked: $(cat "$log")"; fi

  # Upgrades keep the profile; removing and purging take it away.
  run postrm upgrade 0.1.0
  [[ $installed == no || -f $profile ]] || fail "$name: postrm upgrade removed the profile"
  run postrm remove
  [[ ! -e $profile ]] || fail "$name: postrm remove left the profile"
  if [[ $installed == yes && $parser == yes ]]; then
    grep -qx -- "-R --base $root/etc/apparmor.d $profile" "$log" ||
      fail "$name: the profile was not unloaded: $(cat "$log")"
  fi
  run postrm purge
  echo "$name: fine"
done
