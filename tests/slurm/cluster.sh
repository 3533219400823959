#!/usr/bin/env bash
# A Slurm cluster on this one host for tests: munged, slurmctld and four
# slurmd nodes (n1 to n4, partition "main") on loopback, with free ports and
# everything (configuration, keys, sockets, state, spool, logs) in one
# folder; no systemd, no cgroups, no accounting.
#
#   cluster.sh start DIR   starts the daemons, returns when every node is
#                          idle and prints "export SLURM_CONF=DIR/etc/slurm.conf"
#                          for eval; the clients (sbatch, srun, squeue...)
#                          find the cluster through that variable
#   cluster.sh start DIR OWNER
#                          the same, and the cluster is stopped when the
#                          process OWNER (a PID) ends, should it end without
#                          stopping it
#   cluster.sh stop DIR    cancels the cluster's jobs, then stops exactly the
#                          daemons that start recorded in DIR/pids: the Slurm
#                          daemons together, munged (which they use to the
#                          end) last; a daemon that outlives SIGTERM by 30 s
#                          gets SIGKILL. Stopping a stopped cluster does nothing.
#
# Runs as root (slurmd starts each job as its user). Needs Debian's slurmctld,
# slurmd, slurm-client and munge.
set -euo pipefail
set +m # each daemon must be the process started, not a fork of setsid
nodes=4

usage() {
    echo "usage: cluster.sh start DIR [OWNER-PID] | stop DIR" >&2
    exit 2
}
[ $# -ge 2 ] || usage
cmd=$1
dir=$(realpath -m -- "$2")
owner=${3:-}
case $cmd:$# in
start:2 | stop:2) ;;
start:3) [[ $owner =~ ^[0-9]+$ ]] || usage ;;
*) usage ;;
esac

# The start time of a process in clock ticks since boot: with the PID it
# names one process, so a PID taken by another process since is left alone.
started_at() { # pid
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }          # after the command name, which may hold spaces
    awk '{ print $20 }' <<<"$stat" # field 22 of the whole line
}

# The recorded processes whose names match PATTERN and are still the ones
# started, one "pid" a line.
recorded() { # pattern
    local name pid start
    while read -r name pid start; do
        # shellcheck disable=SC2053 # PATTERN is a glob
        if [[ $name == $1 ]] && [ "$(started_at "$pid" || true)" = "$start" ]; then
            echo "$pid"
        fi
    done <"$dir/pids"
}

# Sends SIGTERM to the recorded processes matching PATTERN all at once and
# waits until they are gone.
stop_group() { # pattern
    local pids pid i
    mapfile -t pids < <(recorded "$1")
    [ ${#pids[@]} -gt 0 ] || return 0
    kill -TERM "${pids[@]}" 2>/dev/null || true
    for ((i = 0; i < 600; i++)); do
        mapfile -t pids < <(recorded "$1")
        [ ${#pids[@]} -gt 0 ] || return 0
        sleep 0.05
    done
    echo "cluster.sh: ${pids[*]} outlived SIGTERM, killing" >&2
    kill -KILL "${pids[@]}" 2>/dev/null || true
}

stop() {
    [ -f "$dir/pids" ] || return 0
    # The watchdog, unless this is the watchdog stopping the cluster.
    local watchdog
    watchdog=$(recorded watchdog)
    if [ -n "$watchdog" ] && [ "$watchdog" != $$ ]; then
        kill -TERM "$watchdog" 2>/dev/null || true
    fi
    export SLURM_CONF=$dir/etc/slurm.conf
    # Jobs still running would leave their step daemons and programs behind.
    local jobs i
    if [ -n "$(recorded slurmctld)" ]; then
        jobs=$(squeue -h -o %A 2>/dev/null || true)
        if [ -n "$jobs" ]; then
            # shellcheck disable=SC2086 # one job id a word
            scancel $jobs 2>/dev/null || true
            for ((i = 0; i < 200; i++)); do
                [ -z "$(squeue -h -o %A 2>/dev/null || true)" ] && break
                sleep 0.05
            done
        fi
    fi
    stop_group 'slurm*'
    stop_group munged
    rm -f "$dir/pids"
}

# Ports in use for listening, IPv4 and IPv6, one decimal number a line.
listening_ports() {
    local file _ address state _rest
    for file in /proc/net/tcp /proc/net/tcp6; do
        [ -r "$file" ] || continue
        while read -r _ address _ state _rest; do
            [ "$state" = 0A ] && echo $((16#${address##*:}))
        done < <(tail -n +2 "$file")
    done
}

# A run of COUNT consecutive free ports, its first one on stdout.
free_ports() { # count
    local used base p ok try
    used=$(listening_ports)
    for ((try = 0; try < 50; try++)); do
        base=$((20000 + RANDOM % 30000))
        ok=1
        for ((p = base; p < base + $1; p++)); do
            grep -qx "$p" <<<"$used" && ok=0 && break
        done
        [ $ok = 1 ] && echo "$base" && return 0
    done
    echo "cluster.sh: no $1 free ports found" >&2
    return 1
}

write_config() { # port
    local port=$1
    # Every node claims 4 CPUs whatever the host has (config_overrides), so
    # jobs see the shape of a real cluster; they share the host's processors.
    cat >"$dir/etc/slurm.conf" <<EOF
ClusterName=test
SlurmctldHost=localhost
SlurmctldPort=$port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$dir/run/munge.socket
CredType=cred/munge
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool/%n
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd-%n.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd-%n.log
SlurmdParameters=config_overrides
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
MailProg=/bin/true
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
# A submitted batch job is scheduled at once, not up to 3 s later. Otherwise
# Slurm's defaults: a job whose dependency can no longer be met, for one,
# stays pending (no DependencyParameters=kill_invalid_depend), as on many
# clusters, so scripts that would rely on its cancellation hang here.
SchedulerParameters=batch_sched_delay=0
NodeName=n[1-$nodes] NodeHostname=localhost NodeAddr=127.0.0.1 Port=$((port + 1))-$((port + nodes)) CPUs=4 RealMemory=1000 State=UNKNOWN
PartitionName=main Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
}

# Runs a daemon in the background in a session of its own (a terminal's
# Ctrl-C does not reach it) and records its name, PID and start time.
daemon() { # name log command...
    local name=$1 log=$2
    shift 2
    setsid "$@" </dev/null >>"$log" 2>&1 &
    local pid=$! start=
    # The start time is there once the child exists, before it has exec'ed.
    start=$(started_at "$pid") || true
    echo "$name $pid $start" >>"$dir/pids"
}

# Polls COMMAND every 50 ms for up to SECONDS; fails with the logs' tails.
await() { # what seconds command...
    local what=$1 i
    local tries=$(($2 * 20))
    shift 2
    for ((i = 0; i < tries; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    echo "cluster.sh: $what did not happen within $((tries / 20)) s; the logs:" >&2
    tail -n 5 "$dir"/log/* >&2 || true
    return 1
}

# Stops the cluster once the process PID has ended: a test killed before
# it could stop the cluster leaves no daemons behind.
watch() { # pid
    daemon watchdog "$dir/log/watchdog.out" bash -c \
        'while kill -0 "$1" 2>/dev/null; do sleep 1; done; exec "$2" stop "$3"' \
        watchdog "$1" "$(realpath -- "$0")" "$dir"
}

slurmctld_up() {
    scontrol ping | grep -q 'is UP'
}

# A start that failed stops what it started.
abandon() {
    stop
    exit 1
}

nodes_idle() {
    [ "$(sinfo -h -N -o %T | grep -cx idle)" = "$nodes" ]
}

start() {
    if [ -s "$dir/pids" ]; then
        echo "cluster.sh: $dir/pids exists: a cluster started there is still up" >&2
        exit 1
    fi
    for tool in munged mungekey munge slurmctld slurmd sinfo scontrol; do
        command -v "$tool" >/dev/null ||
            { echo "cluster.sh: $tool not found (Debian packages slurmctld slurmd slurm-client munge)" >&2; exit 1; }
    done
    mkdir -p "$dir"/{etc,run,log,state,munge}
    chmod 700 "$dir/munge"
    chmod 755 "$dir/run" # munged wants its socket reachable by every user
    # slurmd binds its socket in its spool folder before it would create it.
    for ((k = 1; k <= nodes; k++)); do mkdir -p "$dir/spool/n$k"; done
    local port
    port=$(free_ports $((nodes + 1)))
    write_config "$port"
    export SLURM_CONF=$dir/etc/slurm.conf

    [ -s "$dir/munge/munge.key" ] || mungekey --create --keyfile="$dir/munge/munge.key" >&2
    chmod 600 "$dir/munge/munge.key"
    # --force: munged wants every folder above its socket open to all users,
    # which a private temporary folder is not.
    daemon munged "$dir/log/munged.out" munged -F --force --key-file="$dir/munge/munge.key" \
        --socket="$dir/run/munge.socket" --pid-file="$dir/run/munged.pid" \
        --log-file="$dir/log/munged.log" --seed-file="$dir/munge/munged.seed"
    await "munged answering" 10 munge -S "$dir/run/munge.socket" -n || abandon

    daemon slurmctld "$dir/log/slurmctld.out" slurmctld -D -f "$SLURM_CONF"
    await "slurmctld answering" 20 slurmctld_up || abandon
    for ((k = 1; k <= nodes; k++)); do
        daemon "slurmd-n$k" "$dir/log/slurmd-n$k.out" slurmd -D -f "$SLURM_CONF" -N "n$k"
    done
    await "every node idle" 30 nodes_idle || abandon
    [ -z "$owner" ] || watch "$owner"
    echo "export SLURM_CONF=$SLURM_CONF"
}

case $cmd in
start) start ;;
stop) stop ;;
*) usage ;;
esac
