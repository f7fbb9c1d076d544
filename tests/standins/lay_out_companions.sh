#!/bin/sh
# Lays out the stand-in companion programs where the desktop shell looks for the packaged ones:
#   <resource dir>/runtime/mirelo-zandit-runtime/mirelo-zandit-runtime
#   <resource dir>/runtime/coach-sidecar
#   <resource dir>/runtime/knowledge/ and <resource dir>/runtime/coach-system.md
# The resource directory is the folder of the mirelo-zandit-desktop executable.
# Usage: lay_out_companions.sh <resource dir>
set -eu
[ $# -eq 1 ] || { echo "usage: $0 <resource dir>" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root="$1/runtime"
# The system interpreter starts in a fraction of the time a version-manager shim takes.
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)

mkdir -p "$root/mirelo-zandit-runtime" "$root/knowledge"
[ -e "$root/coach-system.md" ] || printf 'Stand-in coach prompt.\n' > "$root/coach-system.md"
for role in runtime sidecar; do
  if [ "$role" = runtime ]; then target="$root/mirelo-zandit-runtime/mirelo-zandit-runtime"; else target="$root/coach-sidecar"; fi
  printf '#!/bin/sh\nexec "%s" "%s" --role %s "$@"\n' "$python" "$here/companion.py" "$role" > "$target"
  chmod 755 "$target"
done
echo "stand-in companions laid out under $root"
