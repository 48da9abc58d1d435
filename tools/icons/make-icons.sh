#!/usr/bin/env bash
# Renders the application icons and the page's icons from logo.svg. The
# results are committed; run this by hand after changing the logo. Needs
# rsvg-convert (Debian package librsvg2-bin) and python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
web="$root/frontend/dist/corvek/browser"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for size in 16 24 32 48 64 128 256 512; do
  rsvg-convert -w "$size" -h "$size" "$here/logo.svg" -o "$tmp/$size.png"
done
cp "$tmp/32.png" "$root/icons/32x32.png"
cp "$tmp/128.png" "$root/icons/128x128.png"
cp "$tmp/256.png" "$root/icons/128x128@2x.png"
# The 32-pixel image comes first: it is the one a window shows.
python3 "$here/pack_icons.py" ico "$root/icons/icon.ico" "$tmp"/{32,16,24,48,64,256}.png
python3 "$here/pack_icons.py" icns "$root/icons/icon.icns" "$tmp"/{128,256,512}.png

python3 "$here/pack_icons.py" ico "$web/favicon.ico" "$tmp"/{16,24,32,48,64,256}.png
cp "$tmp/128.png" "$web/logo.png"
cp "$here/logo.svg" "$web/logo.svg"
