# Shared by the shell scripts in this folder (sourced, not run). The sourcing script sets
# SCRIPT (the name its messages start with) and LOGDIR (where `quiet` keeps its logs).

say() { echo "$SCRIPT: $*"; }
die() { echo "$SCRIPT: error: $*" >&2; exit 1; }

# Run a command with its output in a log; show the log's tail only if it fails.
quiet() {
    local name=$1; shift
    local log="$LOGDIR/$name.log"
    if ! "$@" >"$log" 2>&1 </dev/null; then
        echo "$SCRIPT: error: '$*' failed; last lines of $log:" >&2
        tail -n 150 "$log" >&2
        exit 1
    fi
}

# Install requirements-dev.txt into the venv $1, unless the venv already holds this version
# of the file.
install_dev_requirements() {
    local stamp="$1/.requirements-dev.sha256" hash
    hash=$(sha256sum requirements-dev.txt | cut -d' ' -f1)
    if [ "$(cat "$stamp" 2>/dev/null || true)" != "$hash" ]; then
        say "installing requirements-dev.txt"
        quiet pip-dev "$1/bin/pip" install --disable-pip-version-check -r requirements-dev.txt
        echo "$hash" >"$stamp"
    fi
}
