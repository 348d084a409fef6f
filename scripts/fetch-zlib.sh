#!/usr/bin/env bash
# fetch-zlib.sh FOLDER
# Fetches Debian's zlib source from the machine's own package sources and unpacks it as FOLDER/source.
# apt keeps all of its state for this in FOLDER, so the system is not changed and root is not needed.
set -euo pipefail

version=1:1.2.13.dfsg-1
archive=zlib_1.2.13.dfsg.orig.tar.bz2
sha256=71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1

mkdir -p "$1"
cd "$1"
rm -rf apt unpacked
mkdir -p apt/sources.list.d apt/lists/partial apt/cache unpacked

eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
for file in "$list" "$parts"*.list "$parts"*.sources; do
  [ -r "$file" ] || continue
  sed -E -e '/^\s*deb-src\s/d' -e 's/^\s*deb\s/deb-src /' -e 's/^Types:.*/Types: deb-src/' "$file" \
    >"apt/sources.list.d/$(basename "$file")"
done

apt=(apt-get -qq -o Dir::Etc::sourcelist=/dev/null -o Dir::Etc::sourceparts="$PWD/apt/sources.list.d"
  -o Dir::State::lists="$PWD/apt/lists" -o Dir::Cache="$PWD/apt/cache" -o APT::Sandbox::User="$(id -un)")
"${apt[@]}" update || echo "Some package sources have no source index; trying those that do." >&2
"${apt[@]}" source --download-only "zlib=$version"
rm -rf apt

echo "$sha256  $archive" | sha256sum --check --quiet
tar -xjf "$archive" -C unpacked --strip-components=1 --no-same-owner
mv unpacked source
