#!/bin/sh
# Stands in for ssh where there is no other machine (the split render's
# test, the README's recipes tried on one machine): skips ssh's options and
# the host name, then runs the command on this machine in the home folder,
# as ssh runs it in the host's shell after logging in. GNU parallel calls it
# as "local_ssh.sh HOST -- COMMAND...".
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
cd || exit 255
exec sh -c "$*"
