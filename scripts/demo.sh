#!/usr/bin/env bash
# The built-in demo: installs what is missing, builds, makes the demo installer with
# `bxbundle bundle` and runs it the way a user would.
#   1. the first start of the installer installs the updater, the runtime and the demo
#      application (with a splash and its progress when there is a display), then starts the
#      updater, which starts the application through its launcher;
#   2. the second start runs what is installed, without extracting anything;
#   3. the installed application is started through its launcher directly;
#   4. (offline and online) the desktop: the menu entry the installation registered (checked
#      with desktop-file-validate), the handler of the demo's URL scheme (xdg-mime), and a link
#      of that scheme opened with xdg-open, which starts the installed application with it (a
#      private X server stands in for a missing display, a private bus for a missing session).
# Each variant also writes the installer as one file to download (DIR/<App>.run).
# Everything goes under one demo folder (default build/demo-run); the installation and its menu
# entry go into its "data" folder (XDG_DATA_HOME), the URL scheme default into its "config"
# folder (XDG_CONFIG_HOME), never into the real home folder unless asked (--data-dir).
#
#   bash scripts/demo.sh             offline installer: the runtime (made with jlink) inside
#   bash scripts/demo.sh --online    online installer: the runtime comes from an update site made
#                                    with `bxbundle site`, served by nginx on 127.0.0.1
#   bash scripts/demo.sh --update    the release cycle with the built-in updater: version 1 from an
#                                    online installer served by nginx, version 2 published with
#                                    `bxbundle site`; the next start downloads it beside the
#                                    running version 1, the start after runs version 2; with nginx
#                                    stopped, a start runs what is installed without delay
# (offline and online start the demo updater, which prints what the wrapper handed it.)
# Options:
#   --dir DIR          the demo folder (default build/demo-run); emptied of earlier demo runs
#   --data-dir DIR     install there instead of DIR/data (e.g. ~/.local/share to install for real)
#   --no-build         use the built tree as it is (no set-up, no build)
#   --build-dir DIR    the built tree (default build)
#   --preset N         xz preset of the archives (default 6; 0 is quickest)
#   --verbose          show the installer's whole output, not just the highlights
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

online=0 update=0 build=1 verbose=0 preset=6
build_dir=$here/build
run_dir="" data_dir=""
while (($#)); do
  case "$1" in
    --online) online=1 ;;
    --update) online=1 update=1 ;;
    --no-build) build=0 ;;
    --verbose) verbose=1 ;;
    --dir) run_dir=$2; shift ;;
    --data-dir) data_dir=$2; shift ;;
    --build-dir) build_dir=$2; shift ;;
    --preset) preset=$2; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown option '$1' (see --help)" >&2; exit 1 ;;
  esac
  shift
done

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
[[ -t 1 ]] || say() { printf '\n== %s\n' "$*"; }
fail() { echo "demo: $*" >&2; exit 1; }
now_ms() { date +%s%3N; }

if ((build)); then
  say "Setting up and building (scripts/setup.sh)"
  bash scripts/setup.sh normal wrapper launcher selfextract bxbundle demo
fi
build_dir=$(cd "$build_dir" && pwd)
bxbundle=$build_dir/tools/bxbundle
for f in "$bxbundle" "$build_dir/wrapper/wrapper" "$build_dir/launcher/launcher" "$build_dir/selfextract/selfextract" \
         "$build_dir/demo/gu/BrindlexLaunch" "$build_dir/demo/app/lib/demo-app.jar"; do
  [[ -e $f ]] || fail "$f is missing: build first (bash scripts/setup.sh)"
done

run_dir=${run_dir:-$build_dir/demo-run}
mkdir -p "$run_dir"
run_dir=$(cd "$run_dir" && pwd)
if [[ -z $data_dir ]]; then
  # The menu entry goes into the data folder; the URL scheme default would go into the real
  # ~/.config/mimeapps.list: the demo folder has its own.
  data_dir=$run_dir/data
  export XDG_CONFIG_HOME=$run_dir/config
  mkdir -p "$XDG_CONFIG_HOME"
fi
mkdir -p "$data_dir"
data_dir=$(cd "$data_dir" && pwd)
export XDG_DATA_HOME=$data_dir

if ((update)); then app_name=DemoUpdate; elif ((online)); then app_name=DemoOnline; else app_name=Demo; fi
app=$run_dir/$app_name.app
one_file=$run_dir/$app_name.run
master=$data_dir/Brindlex-$app_name
site=$run_dir/site
bus_name=com.brindlex.app.$app_name
url_scheme=brindlex-demo
# A fresh demo: only what earlier runs of this demo made goes (an installation with its menu
# entry through its own removal).
if [[ -x $master/$app_name.app/Contents/MacOS/wrapper ]]; then
  env -u DISPLAY "$master/$app_name.app/Contents/MacOS/wrapper" BXREMOVE_INSTALLATION >/dev/null 2>&1 || true
fi
rm -rf "$app" "$one_file" "$master" "$site" "$run_dir/nginx"

# Background helpers (a private session bus, nginx) end with the script.
cleanup_pids=() cleanup_dirs=()
cleanup() {
  local pid
  for pid in "${cleanup_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${cleanup_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ((${#cleanup_dirs[@]})) && rm -rf "${cleanup_dirs[@]}"
  return 0
}
trap cleanup EXIT

say "Signing key"
key=$run_dir/demo.key
if [[ ! -s $key || ! -s $run_dir/demo.pub ]]; then
  "$bxbundle" keygen --private "$key" --public "$run_dir/demo.pub" --force
else
  echo "using $key"
fi

# What the installer and the update site are made from. The release cycle uses the built-in
# updater (no --gu); the other variants the demo updater, which prints what it was handed.
release=(--app-name "$app_name" --app-folder "$build_dir/demo/app"
         --main-class com.brindlex.demo.DemoApp --main-jar lib/demo-app.jar
         --splash "$build_dir/demo/splash.png"
         --key "$key" --public-key "$run_dir/demo.pub" --preset "$preset"
         --launcher "$build_dir/launcher/launcher")
if ((update)); then
  [[ -e $build_dir/updater/gu/bxupdate ]] || fail "the built-in updater is missing: build first"
  version_of() { echo --app-version "$1" --gu-version "$1" --java-option "-Dbrindlex.demo.version=$1"; }
else
  release+=(--gu "$build_dir/demo/gu")
  version_of() { echo --app-version "$1"; }
fi
# shellcheck disable=SC2207
# The installer alone: how the desktop shows it, and the one file to download.
common=("${release[@]}" $(version_of 1) --wrapper "$build_dir/wrapper/wrapper"
        --icon "$build_dir/demo/icon.png" --url-scheme "$url_scheme" --categories Development
        --comment "Shows what reached the Java side when it started" --one-file "$one_file")

if ((online)); then
  if ((update)); then
    say "Update site (bxbundle site: a runtime made with jlink, and version 1 of the application and of the updater)"
    "$bxbundle" site --out "$site" --jlink java.base "${release[@]}" $(version_of 1)
  else
    say "Update site (bxbundle site: a runtime made with jlink, signed)"
    "$bxbundle" site --out "$site" --key "$key" --jlink java.base --preset "$preset"
  fi

  say "Serving the update site with nginx on 127.0.0.1"
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  [[ -x $nginx_bin ]] || fail "nginx is not installed (bash scripts/setup.sh installs it)"
  conf_dir=$run_dir/nginx
  mkdir -p "$conf_dir"
  # Started by root, nginx's workers run as "nobody": they get a world-readable copy of the
  # site (the demo folder itself may be private), removed at the end.
  serve_root=$site
  if (($(id -u) == 0)); then
    serve_root=$(mktemp -d "${TMPDIR:-/tmp}/brindlex-demo-site.XXXXXX")
    cleanup_dirs+=("$serve_root")
  fi
  # What the site folder holds, served (archives first: a version file never names an archive
  # that is not there yet).
  serve_site() {
    [[ $serve_root == "$site" ]] && return 0
    cp -p "$site"/*-archive.p2.l2 "$serve_root/"
    cp -p "$site"/*-version.txt "$serve_root/"
    chmod -R a+rX "$serve_root"
  }
  serve_site
  port=""
  for _ in 1 2 3 4 5; do
    candidate=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat > "$conf_dir/nginx.conf" <<EOF
# The demo's own web server: one worker, the update site folder, on 127.0.0.1 only.
daemon off;
worker_processes 1;
pid $conf_dir/nginx.pid;
error_log $conf_dir/error.log;
events { worker_connections 64; }
http {
  access_log $conf_dir/access.log;
  client_body_temp_path $conf_dir/body;
  proxy_temp_path $conf_dir/proxy;
  fastcgi_temp_path $conf_dir/fastcgi;
  uwsgi_temp_path $conf_dir/uwsgi;
  scgi_temp_path $conf_dir/scgi;
  types { text/plain txt; application/octet-stream l2; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$candidate;
    root $serve_root;
    location / { }
  }
}
EOF
    "$nginx_bin" -p "$conf_dir" -c "$conf_dir/nginx.conf" -e "$conf_dir/error.log" &
    nginx_pid=$!
    for _ in $(seq 50); do
      if curl -sf -o /dev/null "http://127.0.0.1:$candidate/Brindlex-Mac64JRE-version.txt"; then
        port=$candidate
        break
      fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    if [[ -n $port ]]; then cleanup_pids+=("$nginx_pid"); break; fi
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  done
  [[ -n $port ]] || fail "nginx did not start (see $conf_dir/error.log)"
  update_url=http://127.0.0.1:$port/
  echo "nginx (pid $nginx_pid) serves $site at $update_url"

  say "Online installer (bxbundle bundle: no runtime inside, update URL $update_url)"
  "$bxbundle" bundle --out "$app" "${common[@]}" --update-url "$update_url"
else
  say "Offline installer (bxbundle bundle: a runtime made with jlink inside)"
  "$bxbundle" bundle --out "$app" "${common[@]}" --jlink java.base
fi

# URL requests reach a running installer over the session bus. Without a session, a private
# bus lets the demo send one as a desktop would when a link is opened.
if [[ -z ${DBUS_SESSION_BUS_ADDRESS:-} ]] && command -v dbus-daemon >/dev/null; then
  exec {bus_fd}< <(dbus-daemon --session --nofork --print-address=1 --print-pid=1 2>/dev/null)
  read -r bus_address <&"$bus_fd"
  read -r bus_pid <&"$bus_fd"
  cleanup_pids+=("$bus_pid")
  export DBUS_SESSION_BUS_ADDRESS=$bus_address
fi
url_request="$url_scheme://open?from=demo.sh"
send_url_request() {  # while the installer runs, as soon as it answers on the bus
  command -v gdbus >/dev/null || return 0
  for _ in $(seq 300); do
    if gdbus call --session --dest "$bus_name" --object-path "/${bus_name//.//}" \
        --method org.freedesktop.Application.Open "['$url_request']" "{}" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.02
  done
}

highlights='^\[demo (app|updater)\]|Running without extraction|Extracting App|\[JREDownload\] (Fetching|JRE Version is|Extracting JRE|Downloaded)|Extracting JRE archive'
# The built-in updater's lines: which updater the wrapper launched, which version it started.
((update)) && highlights+="|Launching 'Brindlex-Brindlex-|\\[Updater\\] (Starting [^ ]+ version|[^ ]+ version [0-9]+ started|Update check started)"
# Runs the installer as a user would; its whole output goes to a file, the highlights to the
# terminal. Sets `elapsed_ms`. With "url", a URL request is sent while it installs (a start that
# only runs what is installed is over too soon to be sure that a request arrives in time).
start_installer() {  # output file, url|no-url, arguments...
  local out=$1 url=$2; shift 2
  local started status sender=""
  started=$(now_ms)
  if [[ $url == url ]]; then
    send_url_request &
    sender=$!
  fi
  set +e
  "$app/Contents/MacOS/wrapper" "$@" > "$out" 2>&1
  status=$?
  set -e
  elapsed_ms=$(( $(now_ms) - started ))
  if [[ -n $sender ]]; then
    kill "$sender" 2>/dev/null || true
    wait "$sender" 2>/dev/null || true
  fi
  if ((verbose)); then cat "$out"; else grep -E "$highlights" "$out" | sed 's/^+[0-9]* *//' || true; fi
  ((status == 0)) || fail "the installer ended with status $status (its output: $out)"
  grep -q '^\[demo app\] Hello' "$out" || fail "the demo application did not run (see $out)"
}

newest_log() { ls -1t "$master/logs"/Wrapper-*.log 2>/dev/null | head -n 1; }

# The built-in updater checks the site in a process of its own after the application started;
# each check writes a log file of its own (logs/Updater-<time>.log) that ends with this line.
check_logs() { grep -l '\[Updater\] Update check done' "$master/logs"/Updater-*.log 2>/dev/null | sort; }
wait_for_checks() {  # count
  for _ in $(seq 900); do
    (($(check_logs | wc -l) >= $1)) && return 0
    sleep 0.1
  done
  fail "the update check did not end (see $master/logs)"
}
show_check() {
  local log
  log=$(check_logs | tail -n 1)
  grep -E '\[Updater\] .*(site offers|nothing newer|downloading version|downloaded and verified|installed version|could not be downloaded|Removing)' "$log" |
    sed 's/^+[0-9]* *//; s/^/  /' || true
  echo "  (the check's log file: $log)"
}
stop_nginx() {
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  local kept=() pid
  for pid in "${cleanup_pids[@]}"; do [[ $pid == "$nginx_pid" ]] || kept+=("$pid"); done
  cleanup_pids=("${kept[@]}")
}

say "First start: $app/Contents/MacOS/wrapper first-start (and a URL request: $url_request)"
if [[ -n ${DISPLAY:-} ]]; then
  echo "(the splash shows the installation's progress on display $DISPLAY)"
else
  echo "(no DISPLAY: the installer runs without its splash)"
fi
start_installer "$run_dir/first-start.txt" url first-start
first_ms=$elapsed_ms
echo "-- first start took $first_ms ms; its log file: $(newest_log)"

if ((update)); then
  say "The update check after the first start (in the background, beside the application)"
  wait_for_checks 1
  show_check
  say "Version 2 published: bxbundle site with the installer's inputs, --app-version 2 --gu-version 2"
  "$bxbundle" site --out "$site" "${release[@]}" $(version_of 2)
  serve_site
  say "Second start: version 1 runs at once; the updater downloads version 2 beside it"
else
  say "Second start: runs what is installed, extracts nothing"
fi
start_installer "$run_dir/second-start.txt" no-url second-start
second_ms=$elapsed_ms
grep -q 'Running without extraction now' "$run_dir/second-start.txt" ||
  fail "the second start extracted again (see $run_dir/second-start.txt)"
echo "-- second start took $second_ms ms; its log file: $(newest_log)"

app_version=1
if ((update)); then
  wait_for_checks 2
  echo "-- its update check:"
  show_check
  say "Third start: version 2 runs (the application and the updater)"
  start_installer "$run_dir/third-start.txt" no-url third-start
  third_ms=$elapsed_ms
  grep -q '^\[demo app\] version:      2' "$run_dir/third-start.txt" ||
    fail "the third start did not run version 2 (see $run_dir/third-start.txt)"
  echo "-- third start took $third_ms ms; its log file: $(newest_log)"
  wait_for_checks 3

  say "Fourth start: nginx stopped; version 2 starts without waiting for the site"
  stop_nginx
  start_installer "$run_dir/fourth-start.txt" no-url fourth-start
  fourth_ms=$elapsed_ms
  grep -q '^\[demo app\] version:      2' "$run_dir/fourth-start.txt" ||
    fail "the fourth start did not run version 2 (see $run_dir/fourth-start.txt)"
  echo "-- fourth start took $fourth_ms ms (the third, with the site up, $third_ms ms)"
  wait_for_checks 4
  echo "-- its update check:"
  show_check
  app_version=2
fi

kept_wrapper=$master/$app_name.app/Contents/MacOS/wrapper
entry=$data_dir/applications/$bus_name.desktop
if ! ((update)); then
  say "On the desktop: the menu entry and the handler of $url_scheme:// links"
  [[ -f $entry ]] || fail "the installation registered no menu entry ($entry is missing)"
  echo "  menu entry:  $entry"
  sed -n '/^\[Desktop Entry\]/,/^\[Desktop Action/p' "$entry" |
    grep -E '^(Name|Comment|Exec|Icon|Categories|MimeType)=' | sed 's/^/    /'
  echo "    (and the action \"Remove $app_name\")"
  echo "  icons:       $(cd "$data_dir/icons/hicolor" && ls -d */apps/"$bus_name.png" | cut -d/ -f1 | tr '\n' ' ')"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail "desktop-file-validate refused $entry"
    echo "  desktop-file-validate: no complaints"
  fi
  if command -v xdg-mime >/dev/null; then
    echo "  xdg-mime query default x-scheme-handler/$url_scheme: $(xdg-mime query default "x-scheme-handler/$url_scheme")"
  fi

  if command -v xdg-open >/dev/null; then
    link="$url_scheme://open?from=xdg-open"
    # xdg-open hands a link to its scheme's handler only on a display: without one, a private
    # X server (nothing is drawn that anyone sees).
    link_env=()
    if [[ -z ${DISPLAY:-} ]] && command -v Xvfb >/dev/null; then
      Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$run_dir/xvfb.display" >/dev/null 2>&1 &
      cleanup_pids+=("$!")
      for _ in $(seq 100); do [[ -s $run_dir/xvfb.display ]] && break; sleep 0.05; done
      link_env=(DISPLAY=":$(cat "$run_dir/xvfb.display")")
    fi
    say "A link opened with xdg-open: $link (the installer bundle is not needed any more)"
    started=$(now_ms)
    env "${link_env[@]}" xdg-open "$link" > "$run_dir/xdg-open.txt" 2>&1 ||
      fail "xdg-open failed (see $run_dir/xdg-open.txt)"
    # A desktop's own opener may start the handler and return before it has printed.
    for _ in $(seq 300); do grep -q '^\[demo app\] url request' "$run_dir/xdg-open.txt" && break; sleep 0.1; done
    link_ms=$(( $(now_ms) - started ))
    grep -E '^\[demo app\] (process|started by|url request)' "$run_dir/xdg-open.txt" ||
      fail "the link did not reach the application (see $run_dir/xdg-open.txt)"
    grep -qF "[demo app] url request:  $link" "$run_dir/xdg-open.txt" ||
      fail "the application did not receive the link (see $run_dir/xdg-open.txt)"
    echo "-- took $link_ms ms"
  fi
fi

app_folder=$master/Brindlex-$app_name-$app_version-complete
launcher=$app_folder/$app_name.app/Contents/MacOS/launcher
say "The installed application through its launcher"
echo "\$ $launcher -cp $app_folder/lib/demo-app.jar com.brindlex.demo.DemoApp from-launcher"
started=$(now_ms)
"$launcher" -cp "$app_folder/lib/demo-app.jar" com.brindlex.demo.DemoApp from-launcher \
  > "$run_dir/launcher-start.txt" 2>&1 || fail "the launcher failed (see $run_dir/launcher-start.txt)"
launcher_ms=$(( $(now_ms) - started ))
grep '^\[demo app\]' "$run_dir/launcher-start.txt" || fail "the launcher did not run the application"
echo "-- took $launcher_ms ms"

if ((online)); then
  say "What the installer$( ((update)) && echo " and the updater") fetched from nginx"
  sed 's/^/  /' "$run_dir/nginx/access.log"
fi

say "Where everything went"
cat <<EOF
  installer bundle:    $app
  one file to publish: $one_file
  signing key:         $key (public key $run_dir/demo.pub)
EOF
((online)) && echo "  update site:         $site (served by nginx, stopped now)"
cat <<EOF
  installation:        $master
    updater:           $master/Brindlex-Brindlex-$app_version-complete
    runtime:           $(ls -d "$master"/Brindlex-Mac64JRE-*-complete 2>/dev/null | head -n 1)
    application:       $app_folder
    launcher:          $launcher
    log files:         $master/logs
    kept bundle:       $master/$app_name.app (the menu entry starts its wrapper)
  menu entry:          $entry
EOF
if ((update)); then
  cat <<EOF
  versions installed:  $(cd "$master" && ls -d Brindlex-*-[0-9]*-complete | tr '\n' ' ')
  outputs of the runs: $run_dir/first-start.txt, second-start.txt, third-start.txt, fourth-start.txt, launcher-start.txt
  times:               first start $first_ms ms, second $second_ms ms, third $third_ms ms, fourth (site down) $fourth_ms ms, launcher $launcher_ms ms
EOF
else
  cat <<EOF
  outputs of the runs: $run_dir/first-start.txt, second-start.txt, launcher-start.txt
  times:               first start $first_ms ms, second start $second_ms ms, launcher $launcher_ms ms
EOF
fi
cat <<EOF

To remove the installation with its menu entry: '$kept_wrapper' BXREMOVE_INSTALLATION
  (the menu entry's action "Remove $app_name" does the same)
EOF
if [[ $data_dir == "$run_dir/data" ]]; then
  echo "To remove everything: rm -rf '$run_dir'"
else
  echo "To remove everything: the removal above, then rm -rf '$run_dir'"
fi
