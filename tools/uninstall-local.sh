#!/usr/bin/env bash
# Takes away what `cmake --install build/release` put in /usr/local: every file
# its manifest lists, the directories that leaves empty, and the manifest
# itself (written by root into the build tree). Run as root, or as a user who
# may use sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
manifest=build/release/install_manifest.txt
if [ ! -f "$manifest" ]; then
    echo "uninstall-local.sh: no $manifest: nothing was installed from this build" >&2
    exit 1
fi
as_root=(bash tools/as-root.sh)
"${as_root[@]}" xargs -d '\n' rm -f -- <"$manifest"
# The directories the install may have made go when they are left empty;
# /usr/local/bin and /usr/local/share/man come with Debian itself.
for dir in /usr/local/share/doc/torvanel /usr/local/share/doc /usr/local/share/man/man1; do
    if [ -d "$dir" ] && [ -z "$(ls -A "$dir")" ]; then "${as_root[@]}" rmdir "$dir"; fi
done
"${as_root[@]}" rm -f "$manifest"
