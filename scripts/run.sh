#!/usr/bin/env bash
# Installs what is missing, builds quillvane and runs it in the foreground on
# the shipped schema and default configuration (127.0.0.1:8080), with the
# modules the build put beside it (build/release/lib/quillvane/modules/, the
# program's default module directory). Extra arguments are passed to the
# program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release quillvane
mkdir -p var/log
# The proxy writes its configuration back (the interface password generated at
# first start, edits from the web interface): it works on a copy of the
# shipped default, never on the file in the repository.
if [[ ! -f var/quillvane.xml ]]; then
  cp etc/quillvane.xml var/quillvane.xml
  chmod 600 var/quillvane.xml
fi
exec build/release/quillvane -f -s etc/section.xml -c var/quillvane.xml \
  -l var/log/quillvane.log -a var/log/access.log -e var/log/extended.log \
  -r var/log/performance.log "$@"
