#!/bin/bash
# Veyra's own xochitl drop-in (module search path for compiled apps). It goes into
# the memory layer of /etc only: the persistent layer gets it together with the
# injection drop-in once xochitl proved itself with both (six-stage script), so
# an install that does not finish leaves the next boot stock.
trap '' PIPE HUP
set -eu
D=/etc/systemd/system/xochitl.service.d
mkdir -p "$D"
cp /tmp/zz-veyra.conf "$D/.zz-veyra.conf.new"
chmod 644 "$D/.zz-veyra.conf.new"
mv -f "$D/.zz-veyra.conf.new" "$D/zz-veyra.conf"
rm -f /tmp/zz-veyra.conf
systemctl daemon-reload
