# Shell support of the tests that run programs inside network namespaces of
# their own (sourced). The caller deletes what it made (netns_del) on exit.

# netns_add NAME: a namespace with loopback up and its own hosts file and an
# empty resolv.conf, so that name lookups inside it stay inside it. On
# failure NETNS_ERROR holds ip's reason.
netns_add() {
    mkdir -p "/etc/netns/$1"
    printf '127.0.0.1 localhost\n' >"/etc/netns/$1/hosts"
    : >"/etc/netns/$1/resolv.conf"
    NETNS_ERROR=$(ip netns add "$1" 2>&1) || return 1
    ip -n "$1" link set lo up
}

# netns_del NAME...: the namespaces and their files, whether made or not.
netns_del() {
    local ns
    for ns in "$@"; do
        ip netns del "$ns" 2>/dev/null
        rm -rf "/etc/netns/$ns"
    done
}

# await "$@": runs the command every 50 ms until it succeeds, for up to 30 s
# (only a hang takes longer); fails when it never does.
await() {
    local _
    for _ in $(seq 600); do "$@" && return 0; sleep 0.05; done
    return 1
}
