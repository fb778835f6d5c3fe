#!/usr/bin/env bash
# Runs scripts/demo.sh headless (no display, a private session bus, a temporary home and demo
# folder) against a built tree and checks what the demo application printed on each start.
#   check_demo.sh SOURCE_DIR BUILD_DIR offline|online|update
set -uo pipefail
source_dir=$1 build_dir=$2 variant=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/brindlex-demo-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # description, command...
  local what=$1; shift
  if "$@"; then echo "ok:   $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
has() { grep -qF -- "$2" "$1"; }
lacks() { ! grep -qF -- "$2" "$1"; }

options=(--no-build --build-dir "$build_dir" --dir "$work/run" --preset 0)
app_name=Demo
case $variant in
  online) options+=(--online); app_name=DemoOnline ;;
  update) options+=(--update); app_name=DemoUpdate ;;
esac
env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME="$work/home" \
  bash "$source_dir/scripts/demo.sh" "${options[@]}" > "$work/demo.txt" 2>&1
status=$?
run=$work/run
master=$run/data/Brindlex-$app_name
app_folder=$master/Brindlex-$app_name-1-complete
runtime=$master/Brindlex-Mac64JRE-17-complete
updater1=$master/Brindlex-Brindlex-1-complete

check "demo.sh ends with status 0" test "$status" -eq 0
first=$run/first-start.txt second=$run/second-start.txt direct=$run/launcher-start.txt
# First start: installed, then the updater started the application through its launcher, in
# the installed runtime, with the installer's arguments and the URL request sent over the bus.
check "first start installs" has "$first" "[Extractor] Extracting App..."
if [[ $variant == update ]]; then
  check "first start: the built-in updater started version 1" has "$first" "[demo app] started by:   $updater1/bxupdate"
  check "first start: version 1, given as a JVM option" has "$first" "[demo app] version:      1"
else
  check "first start: the updater got the launch properties" has "$first" "[demo updater]   bxstat_app_name = $app_name"
  check "first start: started from the installer" has "$first" "[demo app] started by:   $run/$app_name.app/Contents/MacOS/wrapper"
fi
check "first start: the app runs in its launcher" has "$first" "[demo app] process:      $app_folder/$app_name.app/Contents/MacOS/launcher"
check "first start: its arguments" has "$first" "[demo app] arguments:    [first-start]"
check "first start: the private runtime" has "$first" "[demo app] java.home:    $runtime"
check "first start: the URL request" has "$first" "[demo app] url request:  brindlex-demo://open?from=demo.sh"
# Second start: nothing extracted.
check "second start runs what is installed" has "$second" "[Extractor] Running without extraction now"
check "second start extracts nothing" lacks "$second" "Extracting App"
check "second start: its arguments" has "$second" "[demo app] arguments:    [second-start]"
if [[ $variant == update ]]; then
  # Version 2 published after the first start: the second start still runs 1 and downloads 2,
  # the third runs 2 (and the updater 2), the fourth runs 2 with nginx stopped.
  third=$run/third-start.txt fourth=$run/fourth-start.txt
  app2=$master/Brindlex-$app_name-2-complete updater2=$master/Brindlex-Brindlex-2-complete
  check "second start: still version 1" has "$second" "[demo app] version:      1"
  check "nginx served version 2 of the application" grep -q '"GET /Brindlex-DemoUpdate-2-archive.p2.l2 HTTP/1.1" 200' "$run/nginx/access.log"
  check "nginx served version 2 of the updater" grep -q '"GET /Brindlex-Brindlex-2-archive.p2.l2 HTTP/1.1" 200' "$run/nginx/access.log"
  check "third start: version 2" has "$third" "[demo app] version:      2"
  check "third start: from its version folder" has "$third" "[demo app] process:      $app2/$app_name.app/Contents/MacOS/launcher"
  check "third start: the updater of version 2" has "$third" "[demo app] started by:   $updater2/bxupdate"
  check "third start: the wrapper launched updater 2" has "$third" "Launching 'Brindlex-Brindlex-2-complete'"
  check "fourth start (nginx stopped): version 2" has "$fourth" "[demo app] version:      2"
  check "fourth start's check: no site" has "$work/demo.txt" "DemoUpdate: no update: the version file could not be downloaded"
  check "version 1 stays to fall back to" test -x "$app_folder/$app_name.app/Contents/MacOS/launcher"
  runtime_checked_by=$app2
else
  runtime_checked_by=$app_folder
fi
# Last: the launcher alone.
check "launcher start: the app" has "$direct" "[demo app] arguments:    [from-launcher]"
check "launcher start: the newest version" has "$direct" "[demo app] process:      $runtime_checked_by/$app_name.app/Contents/MacOS/launcher"
check "launcher start: the private runtime" has "$direct" "[demo app] java.home:    $runtime"
check "launcher start: no URL request" has "$direct" "[demo app] url request:  (none)"
check "the installation stays in the demo folder" test ! -e "$work/home/.local/share/Brindlex-$app_name"
check "the summary says how to remove it" has "$work/demo.txt" "To remove everything: rm -rf '$run'"
# The desktop: the menu entry, the scheme's handler, a link opened with xdg-open (Xvfb and the
# private bus of the demo), all inside the demo folder; and the one file to download.
entry=$run/data/applications/com.brindlex.app.$app_name.desktop
check "the one file to download" test -x "$run/$app_name.run"
check "the summary says how to remove the installation" has "$work/demo.txt" "'$master/$app_name.app/Contents/MacOS/wrapper' BXREMOVE_INSTALLATION"
if [[ $variant != update ]]; then
  check "the menu entry starts the kept wrapper" has "$entry" "Exec=$master/$app_name.app/Contents/MacOS/wrapper %u"
  check "the menu entry validates" desktop-file-validate "$entry"
  check "the scheme default is the demo folder's" has "$run/config/mimeapps.list" "x-scheme-handler/brindlex-demo=com.brindlex.app.$app_name.desktop;"
  check "the icon in the demo folder's theme" test -s "$run/data/icons/hicolor/256x256/apps/com.brindlex.app.$app_name.png"
  check "xdg-open: the link reached the installed application" has "$run/xdg-open.txt" "[demo app] url request:  brindlex-demo://open?from=xdg-open"
  check "xdg-open: through the kept wrapper" has "$run/xdg-open.txt" "[demo app] started by:   $master/$app_name.app/Contents/MacOS/wrapper"
  check "nothing registered in the home folder" test ! -e "$work/home/.config/mimeapps.list" -a ! -e "$work/home/.local/share/applications"
fi
if [[ $variant != offline ]]; then
  check "the runtime was downloaded" has "$first" "[JREDownload] Downloaded JRE is now ready."
  check "nginx served the signed archive" grep -q '"GET /Brindlex-Mac64JRE-17-archive.p2.l2 HTTP/1.1" 200' "$run/nginx/access.log"
  port=$(grep -o 'listen 127.0.0.1:[0-9]*' "$run/nginx/nginx.conf" | cut -d: -f2)
  check "nginx is stopped at the end" bash -c "! curl -s -o /dev/null http://127.0.0.1:$port/"
else
  check "no download for the offline installer" lacks "$first" "[JREDownload] Fetching"
fi
if ((failures)); then
  echo "--- demo.sh output"; cat "$work/demo.txt"
  echo "--- first start"; cat "$first" 2>/dev/null | tail -50
  exit 1
fi
