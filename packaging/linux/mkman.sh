#!/bin/sh
# Writes the manual page velcord(1) from the program's own usage text.
# Usage: mkman.sh PROGRAM VERSION > velcord.1
set -eu
program=$1
version=$2
usage=$("$program" help)

cat <<HEAD
.TH VELCORD 1 "" "velcord $version" "User Commands"
.SH NAME
velcord \- share USB devices between machines over an encrypted tunnel
.SH SYNOPSIS
.B velcord
[\fB\-\-dir\fR \fIDIR\fR] \fIcommand\fR [\fIarguments\fR]
.SH DESCRIPTION
Every machine that shares or uses USB devices runs a node,
.BR "velcord daemon" ,
normally as a system service.
The node on the machine with a USB device shares it; a paired node attaches it,
and the device then works there as if plugged in locally.
Device traffic is USB/IP inside mutually authenticated TLS 1.3 between the two nodes.
All other commands talk to the local node through its control socket.
.SH COMMANDS
HEAD

# Entries have the command from column 3 and the description from column
# 32; lines indented further continue the entry above.
printf '%s\n' "$usage" | awk '
function esc(s) {
  gsub(/\\/, "\\e", s)
  gsub(/-/, "\\-", s)
  if (s ~ /^[.\047]/) s = "\\&" s
  return s
}
function trim(s) { sub(/^ +/, "", s); sub(/ +$/, "", s); return s }
function flush() {
  if (cmd != "") {
    print ".TP"
    print cmd
    if (desc != "") print desc
  }
  cmd = ""; desc = ""
}
function add_desc(text, sep) {
  text = esc(trim(text))
  if (text == "") return
  desc = desc == "" ? text : desc sep text
}
# Splits a line into the command part and the description beside it.
function split_line(line,   c) {
  part_cmd = line; part_desc = ""
  if (length(line) > 31 && substr(line, 31, 1) == " " && substr(line, 32, 1) != " ") {
    part_cmd = substr(line, 1, 31); part_desc = substr(line, 32)
  }
  part_cmd = trim(part_cmd)
}
BEGIN { para = 1 }
NR <= 4 { next }  # the title and the synopsis, written above
/^$/ { flush(); para = 1; next }
/^[^ ]/ {
  flush()
  # A heading is a one-line paragraph that ends in a colon.
  if (para && $0 ~ /:$/) { sub(/:$/, ""); print ".SS " esc($0); para = 0; next }
  if (para) print ".PP"
  para = 0
  print esc($0)
  next
}
/^                               / { add_desc($0, " "); next }
/^   / {
  # A further line of the command; with its own description, that starts
  # a paragraph of its own.
  split_line($0)
  cmd = cmd "\n.TQ\n\\fB" esc(part_cmd) "\\fR"
  add_desc(part_desc, "\n.br\n")
  next
}
{
  flush()
  para = 0
  split_line($0)
  cmd = "\\fB" esc(part_cmd) "\\fR"
  add_desc(part_desc, " ")
}
END { flush() }
'

cat <<'TAIL'
.SH EXIT STATUS
0 when the command did what it was asked, and otherwise 1, or 2 for some
mistakes in how the command was written; the reason follows
\fBvelcord:\fR on standard error.
.B velcord wait
exits with 1 when its time\-out passes first.
Notes such as \fBnote: ...\fR go to standard error, so that scripts can read
standard output as it is; \fB\-\-json\fR gives the control API's records.
.SH FILES
.TP
.I /var/lib/velcord
The state directory: config.json, the node key and certificate, and the
control socket ctl.sock.
Members of the group \fBvelcord\fR may use the control socket without root.
.TP
.I /usr/share/bash-completion/completions/velcord
Completion of commands, options, peer names and device specs in bash; the
names come from the running node.
.TP
.I /usr/lib/systemd/system/velcord.service
The packaged service;
.B velcord service install
writes /etc/systemd/system/velcord.service with its own options instead;
.B velcord service uninstall
removes only that file and hands the service back to the packaged unit.
.SH ENVIRONMENT
.TP
.B VELCORD_BACKEND
\fBusbipd\-win\fR makes the node drive usbipd.exe and usbip.exe from the
program search path instead of the kernel's USB/IP drivers.
.TP
.BR VELCORD_SYSTEMD_UNIT_DIR ", " VELCORD_SYSTEMCTL
The unit directory and the systemctl program that
.B velcord service
uses, for testing.
.SH SEE ALSO
.BR systemctl (1),
.BR usbip (8)
TAIL
