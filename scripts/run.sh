#!/usr/bin/env bash
# Installs what is missing, builds quillvane and runs it in the foreground on
# the shipped schema and default configuration (127.0.0.1:8080). Extra
# arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release quillvane
mkdir -p var/log var/modules
exec build/release/quillvane -f -s etc/section.xml -c etc/quillvane.xml \
  -l var/log/quillvane.log -a var/log/access.log -e var/log/extended.log \
  -r var/log/performance.log -m "$PWD/var/modules/" "$@"
