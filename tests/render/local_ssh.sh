#!/bin/sh
# Stands in for ssh in the split render's test: skips ssh's options and the
# host name, then runs the command on this machine, as ssh runs it on the
# host's shell. GNU parallel calls it as "local_ssh.sh HOST -- COMMAND...".
while [ $# -gt 0 ]; do
    case "$1" in
        -l | -p | -o | -i | -F) shift 2 ;;
        -*) shift ;;
        *)
            shift
            break
            ;;
    esac
done
[ "${1-}" = "--" ] && shift
# sshd gives the login a SHELL from the password file; GNU parallel's worker
# runs the job with $SHELL and, without it, runs nothing and still exits 0.
SHELL=${SHELL:-/bin/sh}
export SHELL
exec sh -c "$*"
