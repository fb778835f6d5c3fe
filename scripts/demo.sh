#!/usr/bin/env bash
# The built-in demo: installs what is missing, builds, makes the demo installer with
# `bxbundle bundle` and runs it the way a user would.
#   1. the first start of the installer installs the updater, the runtime and the demo
#      application (with a splash and its progress when there is a display), then starts the
#      updater, which starts the application through its launcher;
#   2. the second start runs what is installed, without extracting anything;
#   3. the installed application is started through its launcher directly.
# Everything goes under one demo folder (default build/demo-run); the installation goes into
# its "data" folder (XDG_DATA_HOME), never into the real home folder unless asked.
#
#   bash scripts/demo.sh             offline installer: the runtime (made with jlink) inside
#   bash scripts/demo.sh --online    online installer: the runtime comes from an update site made
#                                    with `bxbundle site`, served by nginx on 127.0.0.1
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

online=0 build=1 verbose=0 preset=6
build_dir=$here/build
run_dir="" data_dir=""
while (($#)); do
  case "$1" in
    --online) online=1 ;;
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
  bash scripts/setup.sh normal wrapper launcher bxbundle demo
fi
build_dir=$(cd "$build_dir" && pwd)
bxbundle=$build_dir/tools/bxbundle
for f in "$bxbundle" "$build_dir/wrapper/wrapper" "$build_dir/launcher/launcher" \
         "$build_dir/demo/gu/BrindlexLaunch" "$build_dir/demo/app/lib/demo-app.jar"; do
  [[ -e $f ]] || fail "$f is missing: build first (bash scripts/setup.sh)"
done

run_dir=${run_dir:-$build_dir/demo-run}
mkdir -p "$run_dir"
run_dir=$(cd "$run_dir" && pwd)
data_dir=${data_dir:-$run_dir/data}
mkdir -p "$data_dir"
data_dir=$(cd "$data_dir" && pwd)
export XDG_DATA_HOME=$data_dir

if ((online)); then app_name=DemoOnline; else app_name=Demo; fi
app=$run_dir/$app_name.app
master=$data_dir/Brindlex-$app_name
site=$run_dir/site
# A fresh demo: only what earlier runs of this demo made goes.
rm -rf "$app" "$master" "$site" "$run_dir/nginx"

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

common=(--app-name "$app_name" --app-folder "$build_dir/demo/app" --app-version 1
        --main-class com.brindlex.demo.DemoApp --main-jar lib/demo-app.jar
        --gu "$build_dir/demo/gu" --splash "$build_dir/demo/splash.png"
        --key "$key" --public-key "$run_dir/demo.pub" --preset "$preset"
        --wrapper "$build_dir/wrapper/wrapper" --launcher "$build_dir/launcher/launcher")

if ((online)); then
  say "Update site (bxbundle site: a runtime made with jlink, signed)"
  "$bxbundle" site --out "$site" --key "$key" --jlink java.base --preset "$preset"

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
    cp -R "$site/." "$serve_root/"
    chmod -R a+rX "$serve_root"
  fi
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
url_request="brindlex-demo://open?from=demo.sh"
bus_name=com.brindlex.app.$app_name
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

say "First start: $app/Contents/MacOS/wrapper first-start (and a URL request: $url_request)"
if [[ -n ${DISPLAY:-} ]]; then
  echo "(the splash shows the installation's progress on display $DISPLAY)"
else
  echo "(no DISPLAY: the installer runs without its splash)"
fi
start_installer "$run_dir/first-start.txt" url first-start
first_ms=$elapsed_ms
echo "-- first start took $first_ms ms; its log file: $(newest_log)"

say "Second start: runs what is installed, extracts nothing"
start_installer "$run_dir/second-start.txt" no-url second-start
second_ms=$elapsed_ms
grep -q 'Running without extraction now' "$run_dir/second-start.txt" ||
  fail "the second start extracted again (see $run_dir/second-start.txt)"
echo "-- second start took $second_ms ms; its log file: $(newest_log)"

app_folder=$master/Brindlex-$app_name-1-complete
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
  say "What the installer fetched from nginx"
  sed 's/^/  /' "$run_dir/nginx/access.log"
fi

say "Where everything went"
cat <<EOF
  installer bundle:    $app
  signing key:         $key (public key $run_dir/demo.pub)
EOF
((online)) && echo "  update site:         $site (served by nginx, stopped now)"
cat <<EOF
  installation:        $master
    updater:           $master/Brindlex-Brindlex-1-complete
    runtime:           $(ls -d "$master"/Brindlex-Mac64JRE-*-complete 2>/dev/null | head -n 1)
    application:       $app_folder
    launcher:          $launcher
    log files:         $master/logs
  outputs of the runs: $run_dir/first-start.txt, second-start.txt, launcher-start.txt
  times:               first start $first_ms ms, second start $second_ms ms, launcher $launcher_ms ms

To remove everything: rm -rf '$run_dir'$( [[ $data_dir != "$run_dir/data" ]] && echo " '$master'")
EOF
