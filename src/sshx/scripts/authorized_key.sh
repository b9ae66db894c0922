#!/bin/sh
# Adds the assistant's public key to root's authorized_keys once.
# Environment: KEY (the Base64 key field), LINE (the whole authorized-keys line).
# A line with the same key under another comment or type counts as present.
set -e
d=/home/root/.ssh
f=$d/authorized_keys
mkdir -p "$d"
[ -e "$f" ] || : >"$f"
if grep -qF -- "$KEY" "$f"; then
  echo present
else
  # A last line without its line feed would swallow the new key.
  if [ -s "$f" ] && [ -n "$(tail -c 1 "$f")" ]; then echo >>"$f"; fi
  printf '%s\n' "$LINE" >>"$f"
  echo installed
fi
chown -R root:root "$d"
chmod 700 "$d"
chmod 600 "$f"
