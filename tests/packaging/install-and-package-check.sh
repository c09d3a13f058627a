#!/usr/bin/env bash
# What a person installing Quorvel meets: `cmake --install` into a temporary prefix and the
# installed programs started from there, then the Debian packages built, checked by lintian,
# desktop-file-validate and appstreamcli, unpacked and run.
#   install-and-package-check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1"
build="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

# A user with nothing configured: fresh home and XDG folders, no Quorvel variables.
clean_env=(env -i "PATH=/usr/bin:/bin" "HOME=$work/home" "XDG_CONFIG_HOME=$work/home/.config"
  "XDG_DATA_HOME=$work/home/.local/share" "XDG_CACHE_HOME=$work/home/.cache"
  "XDG_RUNTIME_DIR=$work/runtime" "QT_QPA_PLATFORM=offscreen" "LANG=C.UTF-8")
mkdir -p "$work/home" "$work/runtime"
chmod 700 "$work/runtime"

step "cmake --install into a temporary prefix"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/quorvel bin/quorvel-transcribe bin/quorvel-server \
  share/applications/app.quorvel.Quorvel.desktop share/metainfo/app.quorvel.Quorvel.metainfo.xml \
  share/icons/hicolor/scalable/apps/app.quorvel.Quorvel.svg \
  share/icons/hicolor/48x48/apps/app.quorvel.Quorvel.png \
  share/man/man1/quorvel.1.gz share/man/man1/quorvel-transcribe.1.gz share/man/man1/quorvel-server.1.gz; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done
[ ! -e "$prefix/etc" ] || fail "a prefix install wrote a system configuration folder"
# Nothing installed may point back into the build or source tree.
if readelf -d "$prefix/bin/quorvel" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
  fail "the installed quorvel keeps the build tree in its library path"
fi

step "the installed application runs offscreen"
set +e
(cd "$work" && "${clean_env[@]}" timeout -s TERM 6 "$prefix/bin/quorvel" >"$work/app.log" 2>&1)
rc=$?
set -e
cat "$work/app.log"
[ "$rc" -eq 124 ] || fail "the installed quorvel ended by itself within 6 s (exit status $rc)"
# What a missing runtime part looks like: a Qt plugin (window system, SQL driver) or a library.
if grep -Ei 'qt platform plugin|cannot load library|driver not loaded|error while loading shared libraries' "$work/app.log"; then
  fail "the installed quorvel reported a missing part"
fi

step "the installed server starts"
set +e
"${clean_env[@]}" timeout -s TERM 20 "$prefix/bin/quorvel-server" serve --insecure-http \
  --listen 127.0.0.1:0 --data-dir "$work/server-data" >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 1 100); do
  grep -q "listening on http://127.0.0.1:" "$work/server.log" && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.2
done
grep -q "listening on http://127.0.0.1:" "$work/server.log"
listening=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
set -e
[ "$listening" -eq 0 ] || { cat "$work/server.log"; fail "the installed quorvel-server did not listen"; }

step "scripts/package"
bash "$src/scripts/package" "$build"
app_deb="$(ls "$build"/packages/quorvel_*.deb)"
server_deb="$(ls "$build"/packages/quorvel-server_*.deb)"

step "lintian"
lintian --fail-on error --tag-display-limit 0 "$app_deb" "$server_deb"

step "package contents"
app_root="$work/quorvel-deb"
server_root="$work/quorvel-server-deb"
dpkg-deb -x "$app_deb" "$app_root"
dpkg-deb -x "$server_deb" "$server_root"
desktop-file-validate "$app_root/usr/share/applications/app.quorvel.Quorvel.desktop"
appstreamcli validate --no-net "$app_root/usr/share/metainfo/app.quorvel.Quorvel.metainfo.xml"
# Screenshots are named by their path in the repository; each must be there and be a PNG.
screenshots="$(grep -o '<image>[^<]*</image>' "$src/packaging/app.quorvel.Quorvel.metainfo.xml" |
  sed -E 's#<image>https://[^/]+/source/raw/main/(.*)</image>#\1#')"
[ -n "$screenshots" ] || fail "the metainfo names no screenshot"
for shot in $screenshots; do
  [ "$(head -c 8 "$src/$shot" | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] ||
    fail "screenshot $shot is not a PNG in the repository"
done
for size in 16 32 48 256; do
  png="$app_root/usr/share/icons/hicolor/${size}x${size}/apps/app.quorvel.Quorvel.png"
  # Width and height are the two big-endian words at offset 16 of a PNG.
  read -r w h < <(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4, $7*256+$8}')
  [ "$w" = "$size" ] && [ "$h" = "$size" ] || fail "the ${size}px icon is ${w}x${h}"
done
dpkg-deb -f "$app_deb" Depends | grep -q 'libqt6widgets6' || fail "dpkg-shlibdeps did not run for quorvel"
dpkg-deb -f "$app_deb" Recommends | grep -q 'fonts-noto-cjk' || fail "quorvel does not recommend the fonts"
dpkg-deb -f "$server_deb" Recommends | grep -q 'apertium-en-es' || fail "quorvel-server does not recommend Apertium pairs"
unit="$server_root/lib/systemd/system/quorvel-server.service"
for line in 'User=quorvel-server' 'ProtectSystem=strict' 'NoNewPrivileges=yes' 'StateDirectory=quorvel-server'; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
[ -f "$server_root/etc/quorvel-server/quorvel-server.conf" ] || fail "no configuration in /etc"
dpkg-deb --ctrl-tarfile "$server_deb" | tar -xO ./conffiles | grep -qx /etc/quorvel-server/quorvel-server.conf ||
  fail "the configuration is not a conffile"

step "programs run from the unpacked package"
# The whole help is read first: grep -q stops reading at its match, and the program writing the
# rest would then fail on the closed pipe.
transcribe_help="$("${clean_env[@]}" "$app_root/usr/bin/quorvel-transcribe" --help)"
grep -q -- '--model' <<<"$transcribe_help"
server_help="$("${clean_env[@]}" "$server_root/usr/bin/quorvel-server" --help)"
grep -q -- '--data-dir' <<<"$server_help"
echo "install and package checks passed"
