#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the installation as a user meets it:
# exactly the files of the layout, a valid desktop entry, icons of their sizes, and the host
# started from its desktop entry, with nothing but the installation on its PATH, finding its
# bundle and serving its socket.
#   install_test.sh CMAKE BUILD_DIR APP_ID
set -euo pipefail
cmake=$1 build=$2 id=$3
tmp=$(mktemp -d)
host_pid=
cleanup() {
  if [[ -n $host_pid ]]; then kill -KILL "$host_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  if [[ -f $tmp/host.log ]]; then sed 's/^/host: /' "$tmp/host.log" >&2; fi
  exit 1
}

prefix=$tmp/prefix
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

# Exactly the layout: nothing of the tests, the benchmarks or the build tools.
unexpected=$(cd "$prefix" && find . -type f -printf '%P\n' | grep -Ev \
  -e '^bin/(pelmar|pelmarctl)$' \
  -e '^libexec/pelmar/[a-z-]+$' \
  -e '^share/pelmar/Contents/Info\.json$' \
  -e "^share/pelmar/Contents/Resources/${id//./\\.}\\.png$" \
  -e '^share/pelmar/Contents/Resources/flutter_assets/.+$' \
  -e "^share/applications/${id//./\\.}\\.desktop$" \
  -e "^share/icons/hicolor/[0-9]+x[0-9]+/apps/${id//./\\.}\\.png$" \
  -e "^share/polkit-1/actions/${id//./\\.}\\.[a-z-]+\\.policy$" \
  -e '^share/man/man1/(pelmar|pelmarctl)\.1\.gz$' \
  -e '^share/doc/pelmar/(copyright|changelog\.gz)$' \
  -e '^share/pelmar/apparmor/pelmar$' || true)
[[ -z $unexpected ]] || fail "installed beyond the layout: $unexpected"
for file in bin/pelmar bin/pelmarctl share/pelmar/Contents/Info.json \
  "share/applications/$id.desktop" share/man/man1/pelmar.1.gz share/man/man1/pelmarctl.1.gz \
  share/doc/pelmar/copyright share/doc/pelmar/changelog.gz share/pelmar/apparmor/pelmar; do
  [[ -f $prefix/$file ]] || fail "not installed: $file"
done
[[ -d $prefix/share/pelmar/Contents/Resources ]] || fail "no Resources folder in the bundle"

# Each manual page names every option its program's --help names, and man finds nothing wrong
# in it (what lintian asks of a package's pages).
for program in pelmar pelmarctl; do
  page=$prefix/share/man/man1/$program.1.gz
  text=$(zcat "$page")
  for option in $("$prefix/bin/$program" --help | grep -o -- '--[a-z-]*[a-z]' | sort -u); do
    [[ $text == *"${option//-/\\-}"* ]] || fail "$program.1 does not name $option"
  done
  if command -v man >/dev/null; then
    complaints=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 \
      >/dev/null) || fail "man cannot show $program.1"
    [[ -z $complaints ]] || fail "man finds faults in $program.1: $complaints"
  fi
done

entry=$prefix/share/applications/$id.desktop
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" || fail "the desktop entry does not validate"
else
  echo "note: desktop-file-validate is not installed (desktop-file-utils); not validated" >&2
fi
grep -qx "Icon=$id" "$entry" || fail "the desktop entry names another icon"
grep -qx "StartupWMClass=$id" "$entry" || fail "the desktop entry does not match the window's class"

# Every icon is a PNG of the size its folder names.
icons=0
for icon in "$prefix"/share/icons/hicolor/*/apps/"$id".png; do
  size=$(basename "$(dirname "$(dirname "$icon")")")
  header=$(od -An -tx1 -N24 -v "$icon" | tr -d ' \n')
  [[ ${header:0:16} == 89504e470d0a1a0a ]] || fail "$icon is no PNG"
  [[ "$((16#${header:32:8}))x$((16#${header:40:8}))" == "$size" ]] || fail "$icon is not $size"
  icons=$((icons + 1))
done
((icons >= 4)) || fail "only $icons icon sizes installed"

# Started as the desktop starts it: the entry's command line, on a session with nothing but
# the installation on the PATH (no bus, no display: the host serves headless).
command_line=$(sed -n 's/^Exec=//p' "$entry")
[[ $command_line != *%* ]] || fail "the entry passes field codes: $command_line"
mkdir -m 0700 "$tmp/run" "$tmp/home"
session=(HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/run" PATH="$prefix/bin:/usr/bin:/bin")
for variable in ASAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS UBSAN_OPTIONS; do
  if [[ -n ${!variable:-} ]]; then session+=("$variable=${!variable}"); fi
done
# shellcheck disable=SC2086  # the entry's command line is split into words as the desktop does
env -i "${session[@]}" $command_line </dev/null >"$tmp/host.log" 2>&1 &
host_pid=$!
ctl() { env -i "${session[@]}" timeout 10 pelmarctl "$@"; }
for _ in $(seq 100); do
  if ctl call pelmar/singbox isRunning >/dev/null 2>&1; then break; fi
  kill -0 "$host_pid" 2>/dev/null || fail "the host ended at start"
  sleep 0.1
done
[[ -S $tmp/run/pelmar/ui.sock ]] || fail "no socket at \$XDG_RUNTIME_DIR/pelmar/ui.sock"
info=$(ctl call pelmar/package_info getAll) || fail "package_info: $info"
[[ $info == *"\"packageName\":\"$id\""* ]] || fail "the host did not find its bundle: $info"
version=$(env -i "${session[@]}" pelmar --version)
[[ $info == *"\"version\":\"${version##* }\""* ]] || fail "versions differ: $version, $info"

ctl call pelmar/window destroy >/dev/null || fail "could not quit the host"
for _ in $(seq 100); do
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$host_pid" 2>/dev/null; then fail "the host did not quit"; fi
wait "$host_pid" || fail "the host exited with status $?"
host_pid=

# On a display, the installed host finds its window program and shows its window.
window=
if [[ -x /usr/bin/Xvfb && -x /usr/bin/xdotool ]]; then
  exec {displayfd}<> <(:)
  /usr/bin/Xvfb -displayfd "$displayfd" -nolisten tcp -screen 0 800x600x24 2>/dev/null &
  xvfb_pid=$!
  trap 'kill -KILL "$xvfb_pid" 2>/dev/null || true; cleanup' EXIT
  read -r -t 20 -u "$displayfd" display || fail "Xvfb did not start"
  shown=(DISPLAY=":$display" XDG_CACHE_HOME="$tmp/home/cache" NO_AT_BRIDGE=1)
  # LeakSanitizer's tracer crashes (SIGSEGV) stopping a process that runs WebKitGTK's
  # JavaScriptCore threads: in the sanitizer build the host with its window is checked for
  # everything but leaks.
  if [[ -n ${ASAN_OPTIONS:-} ]]; then shown+=("ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0"); fi
  # WebKit's sandbox cannot start in a chroot (bubblewrap: "Failed to make / slave"), and WebKit
  # then ends the program: only there the test turns the sandbox off.
  if ! /usr/bin/bwrap --ro-bind / / /bin/true >/dev/null 2>&1; then
    shown+=(WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1)
  fi
  # shellcheck disable=SC2086
  env -i "${session[@]}" "${shown[@]}" $command_line </dev/null >"$tmp/host.log" 2>&1 &
  host_pid=$!
  for _ in $(seq 600); do
    if env DISPLAY=":$display" xdotool search --onlyvisible --classname "$id" >/dev/null 2>&1; then
      window=", its window"
      break
    fi
    kill -0 "$host_pid" 2>/dev/null || fail "the host on a display ended at start"
    sleep 0.1
  done
  [[ -n $window ]] || fail "the installed host showed no window"
  ctl call pelmar/window destroy >/dev/null || fail "could not quit the host on a display"
  wait "$host_pid" || fail "the host on a display exited with status $?"
  host_pid=
fi
echo "installed layout, desktop entry, $icons icons and the installed host$window: fine"
